// What the desktop's media controls are shown of the playback, read from the real Player on the
// simulated service, and which of it changes with each state report.

#include "mpris/now_playing.h"

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/player_fixture.h"

namespace tolvane::testing {
namespace {

constexpr const char* morningTide = "1000000001";  // 214.0 s, everything
constexpr const char* paperLanterns = "1000000002";
constexpr const char* tinyClick = "1000000011";  // 2.5 s

using mpris::Metadata;
using mpris::NowPlaying;

class NowPlayingTest : public PlayerFixture {
 protected:
  NowPlaying now() const { return mpris::nowPlaying(*player); }
};

TEST_F(NowPlayingTest, StatusIsPlayingPausedOrStoppedAndNothingLoadedIsStopped) {
  struct Row {
    const char* name;
    std::function<void()> act;  // from a queue of two songs playing
    const char* status;
    bool loaded;
  };
  const Row rows[] = {
      {"playing", [] {}, "Playing", true},
      {"paused", [this] { send(R"({"type":"pause"})"); }, "Paused", true},
      // The desktop has no word for an interruption: it is a pause that resumes by itself.
      {"interrupted", [this] { simPlayer().setStatus(PlaybackStatus::interrupted); }, "Paused", true},
      {"seeking forward", [this] { simPlayer().setStatus(PlaybackStatus::seekingForward); }, "Playing", true},
      {"stopped by the player, queue still loaded", [this] { simPlayer().setStatus(PlaybackStatus::stopped); },
       "Stopped", true},
      // The player's own status would say "paused" on the first entry here.
      {"the queue played out",
       [this] {
         send(R"({"type":"play","ids":["1000000011"]})");
         advance(5s);
       },
       "Stopped", false},
      {"stopped by the parent", [this] { send(R"({"type":"stop"})"); }, "Stopped", false},
  };
  EXPECT_EQ(now(), NowPlaying{}) << "before any play";
  EXPECT_EQ(now().metadata.trackId, "/org/mpris/MediaPlayer2/TrackList/NoTrack");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    playStarted({morningTide, paperLanterns});
    row.act();
    loop.runUntilIdle();
    EXPECT_EQ(now().playbackStatus, row.status);
    EXPECT_EQ(now().loaded, row.loaded);
    EXPECT_EQ(now().metadata.trackId == mpris::noTrack, !row.loaded);
  }
}

TEST_F(NowPlayingTest, MetadataHoldsWhatTheEntryHasAndLeavesOutWhatItLacks) {
  Song numbered;
  numbered.id = "2000000001";
  numbered.title = "Numbered";
  numbered.artistName = "";  // no artist: no artist list at all, not a list of one empty name
  numbered.duration = std::numeric_limits<double>::infinity();
  numbered.trackNumber = 3;
  numbered.discNumber = 2;
  numbered.albumArtistName = "Various Artists";
  numbered.genre = "Jazz";
  service.addSong(numbered);

  Metadata full;
  full.trackId = "/org/tolvane/track/0";
  full.length = 214'000'000;
  full.artUrl = "https://artwork.example/1000000001/600x600bb.jpg";
  full.title = "Morning Tide";
  full.artists = {"Harbor Lights"};
  full.album = "Coastlines";
  full.url = "https://music.example/us/song/1000000001";

  struct Row {
    const char* name;
    const char* id;
    std::function<void(Metadata&)> expect;  // from Morning Tide's
  };
  const Row rows[] = {
      {"every member", morningTide, [](Metadata&) {}},
      {"no duration", "1000000007",
       [](Metadata& m) {
         m.length.reset();
         m.title = "Open Air";
         m.artists = {"Pirate Frequency"};
         m.album = "Broadcasts";
         m.artUrl = "https://artwork.example/1000000007/600x600bb.jpg";
         m.url = "https://music.example/us/song/1000000007";
       }},
      {"no album", "1000000006",
       [](Metadata& m) {
         m.length = 132'000'000;
         m.title = "She Said \"Later\"";
         m.artists = {"Basement Tapes Collective"};
         m.album.reset();
         m.artUrl = "https://artwork.example/1000000006/600x600bb.jpg";
         m.url = "https://music.example/us/song/1000000006";
       }},
      {"no artwork", "1000000008",
       [](Metadata& m) {
         m.length = 305'000'000;
         m.title = "Quiet Room";
         m.artists = {"Mira Sol"};
         m.album = "Interiors";
         m.artUrl.reset();
         m.url = "https://music.example/us/song/1000000008";
       }},
      {"no link", "1000000009",
       [](Metadata& m) {
         m.length = 95'000'000;
         m.title = "Field Recording";
         m.artists = {"Mira Sol"};
         m.album = "Interiors";
         m.artUrl = "https://artwork.example/1000000009/600x600bb.jpg";
         m.url.reset();
       }},
      // An infinite length is no length; the numbers a library's tags give are kept.
      {"numbers, no artist, endless", "2000000001",
       [](Metadata& m) {
         m = Metadata{};
         m.trackId = "/org/tolvane/track/0";
         m.title = "Numbered";
         m.trackNumber = 3;
         m.discNumber = 2;
         m.albumArtists = {"Various Artists"};
         m.genres = {"Jazz"};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    playStarted(Json::array({row.id}));
    Metadata expected = full;
    row.expect(expected);
    EXPECT_EQ(now().metadata, expected);
  }

  // An entry that is no catalog song: its title and subtitle.
  simPlayer().setEntries({QueueEntry{"A Station", std::string("Its Host"), std::nullopt}});
  Metadata other;
  other.trackId = "/org/tolvane/track/0";
  other.title = "A Station";
  other.artists = {"Its Host"};
  EXPECT_EQ(now().metadata, other);
}

TEST_F(NowPlayingTest, TrackIdsNameQueuePositionsSoTheSameSongTwiceIsTwoTracks) {
  playStarted({morningTide, morningTide, paperLanterns});
  EXPECT_EQ(now().metadata.trackId, "/org/tolvane/track/0");
  const Metadata first = now().metadata;
  send(R"({"type":"next"})");
  advance(100ms);
  EXPECT_EQ(now().metadata.trackId, "/org/tolvane/track/1");
  EXPECT_EQ(now().metadata.title, first.title);
  EXPECT_NE(now().metadata, first) << "the same song at another place is another track";
  send(R"({"type":"next"})");
  advance(100ms);
  EXPECT_EQ(now().metadata.trackId, "/org/tolvane/track/2");
  // A play that starts later in its list: the queue begins with the start song.
  send(R"({"type":"play","ids":["1000000001","1000000002"],"start":1})");
  advance(200ms);
  EXPECT_EQ(now().metadata.trackId, "/org/tolvane/track/0");
  EXPECT_EQ(now().metadata.title, "Paper Lanterns");
}

// As the bus object does: after each state report, the properties that changed since the last.
TEST_F(NowPlayingTest, EachReportTellsWhatChangedAndASongChangeCarriesItsStatus) {
  NowPlaying shown = now();
  std::vector<std::set<std::string>> told;
  Cancellable watch = player->reported.sink([&] {
    const NowPlaying current = now();
    const std::vector<const char*> names = mpris::changedProperties(shown, current);
    if (!names.empty()) told.emplace_back(names.begin(), names.end());
    shown = current;
  });
  const std::set<std::string> loading = {"PlaybackStatus", "Metadata", "CanGoNext", "CanGoPrevious",
                                         "CanPlay",        "CanPause", "CanSeek"};

  // A play from nothing: the new song and its status together, never the song while "Stopped".
  playStarted({morningTide, paperLanterns});
  EXPECT_EQ(told, std::vector<std::set<std::string>>{loading});
  EXPECT_EQ(shown.playbackStatus, "Playing");

  struct Step {
    const char* name;
    const char* command;
    std::vector<std::set<std::string>> changes;
  };
  const Step steps[] = {
      {"pause", R"({"type":"pause"})", {{"PlaybackStatus"}}},
      // Positions are read when asked; a seek is told by its own signal.
      {"seek", R"({"type":"seek","ms":5000})", {}},
      {"next while paused", R"({"type":"next"})", {{"Metadata"}}},
      {"volume", R"({"type":"volume","level":0.5})", {{"Volume"}}},
      {"the same volume again", R"({"type":"volume","level":0.5})", {}},
      {"resume", R"({"type":"resume"})", {{"PlaybackStatus"}}},
      {"check", R"({"type":"check"})", {}},
      {"stop", R"({"type":"stop"})", {loading}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    told.clear();
    send(step.command);
    advance(100ms);
    EXPECT_EQ(told, step.changes);
  }
  // The report timer's ticks while a queue plays change nothing that is shown.
  playStarted({morningTide});
  told.clear();
  advance(20s);
  EXPECT_EQ(told, std::vector<std::set<std::string>>{});
}

TEST_F(NowPlayingTest, MicrosecondsAndPositions) {
  EXPECT_EQ(mpris::microseconds(1.5), 1'500'000);
  EXPECT_EQ(mpris::microseconds(-0.0000015), -1);
  EXPECT_EQ(mpris::microseconds(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(mpris::microseconds(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(mpris::microseconds(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(mpris::microseconds(-1e300), std::numeric_limits<std::int64_t>::min());

  EXPECT_EQ(mpris::positionOf(*player), 0) << "nothing loaded";
  playStarted({morningTide});
  send(R"({"type":"pause"})");
  simPlayer().setRawPlaybackTime(12.345678);
  EXPECT_EQ(mpris::positionOf(*player), 12'345'678);
  simPlayer().setRawPlaybackTime(-3.0);
  EXPECT_EQ(mpris::positionOf(*player), 0) << "a position before the start shows as the start";
}

}  // namespace
}  // namespace tolvane::testing

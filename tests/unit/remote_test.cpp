// Requests from a controller other than the parent (the desktop's media keys): each is carried out
// as its command and followed by the state report, with no answer; the "volume" command; and the
// Player's word that a seek moved within its entry.

#include "commands/remote.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/player_fixture.h"

namespace tolvane::testing {
namespace {

constexpr const char* morningTide = "1000000001";    // 214.0 s
constexpr const char* paperLanterns = "1000000002";  // 187.5 s
constexpr const char* tinyClick = "1000000011";      // 2.5 s

class RemoteTest : public PlayerFixture {
 protected:
  RemoteTest() {
    soughtWatch = player->sought.sink([this] { sought.push_back(simPlayer().playbackTime()); });
  }

  // Hands a request over as the bus does (a job of its own), and runs the loop until idle.
  void request(std::function<Task<>()> body) {
    launcher.launch(std::move(body));
    loop.runUntilIdle();
  }
  void request(remote::Request what) {
    request([p = player, what] { return remote::carryOut(p, what); });
  }

  std::string currentId() {
    const auto entry = simPlayer().queue()->currentEntry();
    return entry && entry->song ? entry->song->id : "";
  }

  std::vector<double> sought;  // where each seek that `sought` told of landed
  Cancellable soughtWatch;
};

TEST_F(RemoteTest, RequestsActAsTheirCommandsAndAreFollowedByTheStateReportWithoutAnAnswer) {
  struct Row {
    const char* name;
    std::function<void()> before;  // from playing the first of two songs, 10 s in
    remote::Request request;
    const char* status;  // of the state report written right after the request
    const char* song;
  };
  const Row rows[] = {
      {"pause while playing", {}, remote::Request::pause, "paused", morningTide},
      {"play-pause while playing pauses", {}, remote::Request::playPause, "paused", morningTide},
      // A play-pause that looked at the state report's words instead of the player would resume.
      {"play-pause while interrupted resumes", [this] { simPlayer().setStatus(PlaybackStatus::interrupted); },
       remote::Request::playPause, "playing", morningTide},
      {"play-pause while paused resumes", [this] { send(R"({"type":"pause"})"); }, remote::Request::playPause,
       "playing", morningTide},
      {"play while paused resumes", [this] { send(R"({"type":"pause"})"); }, remote::Request::play, "playing",
       morningTide},
      {"next", {}, remote::Request::next, "playing", paperLanterns},
      // More than 3 s in: "previous" restarts the song.
      {"previous", {}, remote::Request::previous, "playing", morningTide},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    playStarted({morningTide, paperLanterns}, {{"token", "tk"}});
    advance(10s);
    if (row.before) row.before();
    loop.runUntilIdle();
    take();

    request(row.request);
    advance(100ms);  // the player's waits

    const std::vector<Json> written = take();
    EXPECT_TRUE(ofType("answer").empty());
    for (const Json& line : written) EXPECT_EQ(line["type"], "state") << line.dump();
    ASSERT_FALSE(written.empty()) << "a request is followed by a state report";
    EXPECT_EQ(written.back()["status"], row.status);
    EXPECT_EQ(written.back()["token"], "tk");
    EXPECT_EQ(written.back()["song"]["id"], row.song);
    EXPECT_EQ(currentId(), row.song);
  }
}

TEST_F(RemoteTest, RequestsWithNothingLoadedChangeNothingAndWriteNothing) {
  const std::vector<std::pair<const char*, std::function<Task<>()>>> requests = {
      {"play", [this] { return remote::carryOut(player, remote::Request::play); }},
      {"pause", [this] { return remote::carryOut(player, remote::Request::pause); }},
      {"play-pause", [this] { return remote::carryOut(player, remote::Request::playPause); }},
      {"next", [this] { return remote::carryOut(player, remote::Request::next); }},
      {"previous", [this] { return remote::carryOut(player, remote::Request::previous); }},
      {"seek by", [this] { return remote::seekBy(player, 5.0); }},
      {"seek to", [this] { return remote::seekTo(player, 5.0); }},
  };
  // Before any play, and after a queue was stopped: its entries are still in the player.
  for (const bool stoppedFirst : {false, true}) {
    SCOPED_TRACE(stoppedFirst ? "after a stop" : "before any play");
    if (stoppedFirst) {
      playStarted({morningTide, paperLanterns});
      send(R"({"type":"stop"})");
    }
    take();
    for (const auto& [name, body] : requests) {
      SCOPED_TRACE(name);
      const std::size_t calls = simPlayer().calls();
      request(body);
      advance(1s);
      EXPECT_EQ(simPlayer().calls(), calls);
      EXPECT_EQ(take(), std::vector<Json>{});
      EXPECT_TRUE(sought.empty());
    }
  }
}

TEST_F(RemoteTest, StopWritesOneStoppedLineWithTheTokenAndSongThenNothing) {
  playStarted({morningTide, paperLanterns}, {{"token", Json::array({1, "two"})}});
  send(R"({"type":"next"})");
  advance(5s);
  take();

  request(remote::Request::stop);
  const std::vector<Json> written = take();
  ASSERT_EQ(written.size(), 1u) << "one line, and no answer";
  EXPECT_EQ(written[0]["type"], "state");
  EXPECT_EQ(written[0]["status"], "stopped");
  EXPECT_EQ(written[0]["token"], Json::array({1, "two"}));
  EXPECT_EQ(written[0]["index"], 1);
  EXPECT_EQ(written[0]["song"]["id"], paperLanterns);
  EXPECT_EQ(written[0]["song"]["title"], "Paper Lanterns");
  EXPECT_EQ(simPlayer().playbackStatus(), PlaybackStatus::stopped);

  // As after "stop": nothing until the next play, and the guarded commands find nothing loaded.
  advance(30s);
  EXPECT_EQ(take(), std::vector<Json>{});
  send(R"({"type":"pause","id":1})");
  EXPECT_EQ(take(), (std::vector<Json>{{{"type", "answer"}, {"id", 1}, {"error", "nothingLoaded"}}}));
  // A second stop from outside has no queue to tell of.
  request(remote::Request::stop);
  EXPECT_EQ(take(), std::vector<Json>{});
}

TEST_F(RemoteTest, SeekByMovesFromWhereTheEntryStandsAndNotBelowZero) {
  struct Row {
    const char* name;
    double offset;
    double lands;  // seconds into Morning Tide
  };
  const Row rows[] = {
      {"forward", 5.0, 25.0},
      {"back", -7.5, 12.5},
      // An absolute seek would land at the offset itself.
      {"back past the start", -100.0, 0.0},
  };
  playStarted({morningTide, paperLanterns});
  send(R"({"type":"pause"})");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    simPlayer().setRawPlaybackTime(20.0);
    take();
    request([p = player, offset = row.offset] { return remote::seekBy(p, offset); });
    const std::vector<Json> written = take();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["type"], "state");
    EXPECT_EQ(written[0]["positionMs"], static_cast<std::int64_t>(row.lands * 1000));
    EXPECT_DOUBLE_EQ(simPlayer().playbackTime(), row.lands);
  }
}

TEST_F(RemoteTest, SoughtIsToldAfterEverySeekWithinTheEntryAndNeverOnAChangeOfEntry) {
  struct Row {
    const char* name;
    bool paused;
    std::function<void()> act;
    std::optional<double> told;  // where the seek landed, when told of
    bool oneSong = false;        // a queue of Morning Tide alone
  };
  const Row rows[] = {
      {"the parent's seek", false, [this] { send(R"({"type":"seek","ms":30500})"); }, 30.5},
      {"a seek from outside", false, [this] { request([p = player] { return remote::seekTo(p, 42.0); }); }, 42.0},
      {"a relative seek from outside", false, [this] { request([p = player] { return remote::seekBy(p, 3.0); }); },
       13.0},
      // At or past the end of a song that plays, the seek ends it: the next song plays.
      {"past the end while playing", false, [this] { send(R"({"type":"seek","ms":214000})"); }, std::nullopt},
      {"past the end from outside", false, [this] { request([p = player] { return remote::seekBy(p, 1000.0); }); },
       std::nullopt},
      // Paused, the position is only stored: the song stays.
      {"past the end while paused", true, [this] { send(R"({"type":"seek","ms":300000})"); }, 300.0},
      // The queue ends and stands on its first entry again: the same place, yet no seek.
      {"past the end of the only song", false, [this] { send(R"({"type":"seek","ms":214000})"); }, std::nullopt, true},
      {"next", false, [this] { send(R"({"type":"next"})"); }, std::nullopt},
      {"previous, restarting the song", false, [this] { send(R"({"type":"previous"})"); }, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    playStarted(row.oneSong ? Json::array({morningTide}) : Json::array({morningTide, paperLanterns}));
    advance(10s);
    simPlayer().setRawPlaybackTime(10.0);
    if (row.paused) send(R"({"type":"pause"})");
    sought.clear();

    row.act();
    advance(100ms);

    if (row.told) {
      ASSERT_EQ(sought.size(), 1u);
      EXPECT_DOUBLE_EQ(sought[0], *row.told);
    } else {
      EXPECT_EQ(sought.size(), 0u);
    }
  }
}

TEST_F(RemoteTest, VolumeSetsTheLevelWithinRangeAndTellsIt) {
  struct Row {
    const char* name;
    std::optional<Json> level;
    std::optional<double> set;  // the player's volume afterwards; none: unchanged
    bool invalid;
  };
  const Row rows[] = {
      {"a half", Json(0.5), 0.5, false},
      {"an integer", Json(0), 0.0, false},
      {"silence", Json(0.0), 0.0, false},
      {"full", Json(1.0), 1.0, false},
      // Out of range: the nearest end, not refused and not stored as given.
      {"above the range", Json(2.5), 1.0, false},
      {"below the range", Json(-0.25), 0.0, false},
      {"far above, as an unsigned integer", Json(std::numeric_limits<std::uint64_t>::max()), 1.0, false},
      // Our JSON layer counts none of these as a number.
      {"a numeric string", Json("0.5"), std::nullopt, true},
      {"null", Json(nullptr), std::nullopt, true},
      {"true", Json(true), std::nullopt, true},
      {"an array", Json::array({0.5}), std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    simPlayer().setVolume(0.7);
    take();
    Json command = {{"type", "volume"}, {"id", "v"}};
    if (row.level) command["level"] = *row.level;

    send(command);

    Json answer = {{"type", "answer"}, {"id", "v"}};
    if (row.invalid) answer["error"] = "invalidArgument";
    EXPECT_EQ(take(), std::vector<Json>{answer}) << "nothing is loaded: no state line";
    EXPECT_DOUBLE_EQ(simPlayer().volume(), row.set.value_or(0.7));
  }

  // Without a level the answer tells it, exactly.
  simPlayer().setVolume(0.3);
  send(R"({"type":"volume","id":"r"})");
  EXPECT_EQ(take(), (std::vector<Json>{{{"type", "answer"}, {"id", "r"}, {"level", 0.3}}}));
}

TEST_F(RemoteTest, VolumeIsKeptAcrossPlaysAndStopsAndFollowedByTheReportWhileLoaded) {
  send(R"({"type":"volume","level":0.25})");
  playStarted({tinyClick});
  take();
  send(R"({"type":"volume","id":1,"level":0.5})");
  const std::vector<Json> written = take();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1]["type"], "state");
  EXPECT_EQ(written[1].count("level"), 0u) << "state lines do not change";

  advance(5s);  // the queue played out
  send(R"({"type":"stop"})");
  playStarted({morningTide});
  take();
  request([p = player] { return remote::setVolume(p, 0.75); });
  EXPECT_DOUBLE_EQ(simPlayer().volume(), 0.75);
  const std::vector<Json> afterRemote = take();
  ASSERT_EQ(afterRemote.size(), 1u);
  EXPECT_EQ(afterRemote[0]["type"], "state");
  send(R"({"type":"volume","id":2})");
  EXPECT_EQ(take().at(0), (Json{{"type", "answer"}, {"id", 2}, {"level", 0.75}}));
  // Not a number from outside (a D-Bus double may be NaN) changes nothing.
  request([p = player] { return remote::setVolume(p, std::nan("")); });
  EXPECT_DOUBLE_EQ(simPlayer().volume(), 0.75);
}

}  // namespace
}  // namespace tolvane::testing

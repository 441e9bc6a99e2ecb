// The gain each entry of a queue is played with, for each mode: the fallbacks, the neighbours that
// make an album in the automatic mode, and the peak that holds a gain back from clipping.

#include "music_service/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::testing {
namespace {

// Turns decibels into an amplitude factor: 20 dB gives 10, 0 dB gives 1, and 6 dB gives about
// 1.995.
double factorOf(double decibels) { return std::pow(10.0, decibels / 20.0); }

// Members are in brace order: album, album artist, artist, gain. A row such as {"A", "X", "P",
// gain} is album A, album artist X, artist P.
struct Tagged {
  std::optional<std::string> album;
  std::optional<std::string> albumArtist;
  std::string artist = "Artist";
  std::optional<ReplayGain> gain;
};

// Each song gets its position ("0", "1", ...) as its id and "Title" as its title. Only the album,
// the artists and the ReplayGain vary.
std::shared_ptr<const EntryList> queueOf(const std::vector<Tagged>& songs) {
  std::vector<std::shared_ptr<const Song>> shared;
  for (std::size_t i = 0; i < songs.size(); ++i) {
    Song song{std::to_string(i), "Title", songs[i].artist, songs[i].album};
    song.albumArtistName = songs[i].albumArtist;
    song.replayGain = songs[i].gain;
    shared.push_back(std::make_shared<const Song>(song));
  }
  return EntryList::ofSongs(shared);
}

TEST(LoudnessTest, EachModeTakesItsGainAndFallsBackInOrder) {
  const ReplayGain both{.trackGain = -6.0, .albumGain = -12.0};
  const ReplayGain trackOnly{.trackGain = 3.0};
  const ReplayGain albumOnly{.albumGain = -9.0};
  struct Row {
    const char* name;
    ReplayGainMode mode;
    std::optional<ReplayGain> gain;
    double expectedDb;
  };
  const Row rows[] = {
      {"track, with both", ReplayGainMode::track, both, -6.0},
      {"album, with both", ReplayGainMode::album, both, -12.0},
      {"album, the track's when it has no album gain", ReplayGainMode::album, trackOnly, 3.0},
      {"track, the album's when it has no track gain", ReplayGainMode::track, albumOnly, -9.0},
      // Untagged songs take the fallback (here -4 dB), not some other song's gain.
      {"track, untagged", ReplayGainMode::track, std::nullopt, -4.0},
      {"album, untagged", ReplayGainMode::album, ReplayGain{}, -4.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto queue = queueOf({{.gain = row.gain}});
    // The second argument of Loudness is the fallback in decibels, used only when the chosen mode
    // finds no gain.
    EXPECT_DOUBLE_EQ(gainOf(*queue, 0, Loudness{row.mode, -4.0}), factorOf(row.expectedDb));
  }
}

TEST(LoudnessTest, OffIsExactlyOneWhateverTheTags) {
  const auto queue = queueOf({{.gain = ReplayGain{.trackGain = -6.0, .trackPeak = 2.0}}, {}});
  // Exactly 1.0 (EXPECT_EQ, not an approximate check), despite a peak of 2 and a fallback of 6 dB.
  EXPECT_EQ(gainOf(*queue, 0, Loudness{ReplayGainMode::off, 6.0}), 1.0);
  EXPECT_EQ(gainOf(*queue, 1, Loudness{ReplayGainMode::off, 6.0}), 1.0);
}

TEST(LoudnessTest, TheAutomaticModeTakesTheAlbumGainBesideASongOfTheSameAlbum) {
  const ReplayGain gain{.trackGain = -3.0, .albumGain = -8.0};
  struct Row {
    const char* name;
    std::vector<Tagged> queue;
    std::size_t entry;
    double expectedDb;
  };
  // Rows: a neighbour on either side with the same album title and album artist brings in the
  // album gain. Without album artists, the artists must be equal. With no album title, there is
  // never an album. Entry 2 of the last row has only entry 1 (album B) beside it, so it keeps its
  // track gain.
  const Row rows[] = {
      {"the next song of its album", {{"A", "X", "P", gain}, {"A", "X", "Q", gain}}, 0, -8.0},
      {"the song before of its album", {{"A", "X", "P", gain}, {"A", "X", "Q", gain}}, 1, -8.0},
      {"alone", {{"A", "X", "P", gain}}, 0, -3.0},
      // Same title, another album artist: another album (a compilation's title used twice).
      {"another album artist", {{"A", "X", "P", gain}, {"A", "Y", "P", gain}}, 0, -3.0},
      // Without album artists, the artists decide.
      {"same artist, no album artist", {{"A", {}, "P", gain}, {"A", {}, "P", gain}}, 0, -8.0},
      {"other artists, no album artist", {{"A", {}, "P", gain}, {"A", {}, "Q", gain}}, 0, -3.0},
      {"no album title", {{{}, {}, "P", gain}, {{}, {}, "P", gain}}, 0, -3.0},
      {"separated by another album", {{"A", "X", "P", gain}, {"B", "X", "P", gain}, {"A", "X", "P", gain}}, 2, -3.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto queue = queueOf(row.queue);
    // The fallback of 0 dB never applies, since every song here is tagged.
    EXPECT_DOUBLE_EQ(gainOf(*queue, row.entry, Loudness{ReplayGainMode::automatic, 0.0}), factorOf(row.expectedDb));
  }
}

TEST(LoudnessTest, AKnownPeakHoldsTheGainBackFromClippingAndAnUnknownOneDoesNot) {
  struct Row {
    const char* name;
    ReplayGain gain;
    double expected;
  };
  // The factor is capped at 1 / peak. At 6 dB the factor is about 1.995: a peak of 1.0 caps it at
  // 1.0, 0.25 caps it at 4 (no effect), and 0.8 caps it at 1.25. A gain that is not a number gives
  // 1.0.
  const Row rows[] = {
      {"a full-scale peak and a positive gain", {.trackGain = 6.0, .trackPeak = 1.0}, 1.0},
      {"a peak that leaves room", {.trackGain = 6.0, .trackPeak = 0.25}, factorOf(6.0)},
      {"a peak that leaves some room", {.trackGain = 6.0, .trackPeak = 0.8}, 1.0 / 0.8},
      {"no peak: the gain as it is", {.trackGain = 6.0}, factorOf(6.0)},
      // The peak of the gain taken: the album's does not hold back a track gain.
      {"only the album's peak", {.trackGain = 6.0, .albumGain = 6.0, .albumPeak = 1.0}, factorOf(6.0)},
      {"a gain that is not a number", {.trackGain = std::numeric_limits<double>::quiet_NaN()}, 1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto queue = queueOf({{.gain = row.gain}});
    EXPECT_DOUBLE_EQ(gainOf(*queue, 0, Loudness{ReplayGainMode::track, 0.0}), row.expected);
  }
}

}  // namespace
}  // namespace tolvane::testing

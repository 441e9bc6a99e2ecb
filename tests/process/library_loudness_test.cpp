// Loudness normalisation through the real process: files of every format tagged with ReplayGain
// values (and an Opus file with R128 gains over a header gain of its own) are indexed, queued and
// played gapless into a capture of float samples; each song must come out as its own decoded
// samples at the gain the mode gives it, from its first sample to its last.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/helper_process.h"
#include "support/library_fixture.h"

namespace tolvane::testing {
namespace {

std::vector<float> floatsIn(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

double rms(const float* samples, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(count));
}

TEST(LibraryLoudnessTest, EachSongIsPlayedAtTheGainItsTagsAndTheModeGiveIt) {
  Library library;
  struct File {
    const char* name;
    AudioFormat format;
    double frequency;
    Tags tags;
  };
  // A and B of one album; C without tags; D an Opus file whose header lowers it by 3 dB, which the
  // decoder applies, and whose R128 gains (-25 dB to -23 LUFS) make -20 dB to ReplayGain's
  // reference; E loud, its peak at full scale.
  const std::vector<File> files = {
      {"a.flac",
       AudioFormat::flac,
       440,
       {.title = "A",
        .artist = "Band",
        .album = "Same",
        .more = {{"REPLAYGAIN_TRACK_GAIN", "-6.00 dB"}, {"REPLAYGAIN_ALBUM_GAIN", "-12.00 dB"}}}},
      {"b.mp3",
       AudioFormat::mp3,
       550,
       {.title = "B", .artist = "Band", .album = "Same", .more = {{"REPLAYGAIN_TRACK_GAIN", "+3.00 dB"}}}},
      {"c.ogg", AudioFormat::vorbis, 660, {.title = "C", .artist = "Other"}},
      {"d.opus",
       AudioFormat::opus,
       770,
       {.title = "D", .artist = "Quiet", .more = {{"R128_TRACK_GAIN", "-6400"}, {"R128_ALBUM_GAIN", "-6400"}}}},
      {"e.flac",
       AudioFormat::flac,
       880,
       {.title = "E",
        .artist = "Loud",
        .more = {{"REPLAYGAIN_TRACK_GAIN", "+6.00 dB"}, {"REPLAYGAIN_TRACK_PEAK", "1.000000"}}}},
  };
  std::vector<std::vector<float>> alone;
  for (const File& file : files) {
    const std::string path = library.path(file.name);
    makeAudioFile(path, file.format, 0.6, file.frequency);
    if (file.format == AudioFormat::opus) setOpusOutputGain(path, -3 * 256);
    tagFile(path, file.tags);
    const std::string decoded = library.cache.file(std::string(file.name) + ".raw");
    ASSERT_TRUE(runPipeline("filesrc location=\"" + path +
                            "\" ! decodebin ! audioconvert ! audio/x-raw,format=F32LE ! filesink location=\"" +
                            decoded + "\""));
    alone.push_back(floatsIn(decoded));
    ASSERT_FALSE(alone.back().empty()) << file.name;
  }
  std::map<std::string, Json> songs = library.list();
  Json ids = Json::array();
  for (const File& file : files) ids.push_back(songs[*file.tags.title]["id"]);

  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::vector<double> expectedDb;  // per song
  };
  const Row rows[] = {
      {"off", {}, {0, 0, 0, 0, 0}},
      // C falls back to 0 dB, never to the gain of the song before it; E is held at full scale.
      {"track", {"--replaygain", "track"}, {-6, 3, 0, -20, 0}},
      {"track, untagged songs at -3 dB", {"--replaygain", "track", "--replaygain-fallback", "-3"}, {-6, 3, -3, -20, 0}},
      {"album: B has no album gain, so its own", {"--replaygain", "album"}, {-12, 3, 0, -20, 0}},
      // A's neighbour B is of its album: A takes the album's gain; the others their own.
      {"auto", {"--replaygain", "auto"}, {-12, 3, 0, -20, 0}},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string capture = library.cache.file("capture-" + std::to_string(++run) + ".raw");
    // In real time, as to a device: the end of the queue is told by a report that sees its last song at
    // its end, which a queue written faster than it plays may never give.
    SpawnOptions options = library.helperOptions("audioconvert ! audio/x-raw,format=F32LE ! filesink location=\"" +
                                                 capture + "\" sync=true");
    options.arguments.insert(options.arguments.end(), row.options.begin(), row.options.end());
    HelperProcess helper(options);
    helper.sendLine({{"id", 1}, {"type", "play"}, {"ids", ids}});
    const std::optional<Json> answer = helper.readUntil(isAnswerTo(1), soon);
    ASSERT_TRUE(answer && !answer->contains("error")) << (answer ? answer->dump() : "no answer");
    // Played out, the queue ends.
    ASSERT_TRUE(helper.readUntil([](const Json& m) { return isState(m) && m.value("status", "") == "playing"; }, soon));
    ASSERT_TRUE(
        helper.readUntil([](const Json& m) { return isState(m) && m.value("status", "") == "ended"; }, Millis(30000)))
        << "the queue did not play out";
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(soon), 0);
    EXPECT_EQ(helper.stderrText(), "");

    const std::vector<float> played = floatsIn(capture);
    std::size_t at = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].name);
      ASSERT_LE(at + alone[i].size(), played.size()) << "samples missing";
      const double db =
          20.0 * std::log10(rms(played.data() + at, alone[i].size()) / rms(alone[i].data(), alone[i].size()));
      EXPECT_NEAR(db, row.expectedDb[i], 0.05);
      // Sample by sample: its own samples times its gain, from the first; off, the very same samples.
      const float factor = static_cast<float>(std::pow(10.0, row.expectedDb[i] / 20.0));
      std::size_t unlike = 0;
      float worst = 0;
      for (std::size_t k = 0; k < alone[i].size(); ++k) {
        const float expected = row.expectedDb[i] == 0 ? alone[i][k] : alone[i][k] * factor;
        const float error = std::fabs(played[at + k] - expected);
        if (row.options.empty() ? error != 0 : error > 1e-5f) ++unlike;
        worst = std::max(worst, error);
      }
      EXPECT_EQ(unlike, 0u) << "samples off by up to " << worst;
      at += alone[i].size();
    }
    EXPECT_EQ(at, played.size()) << "samples added";
  }
}

}  // namespace
}  // namespace tolvane::testing

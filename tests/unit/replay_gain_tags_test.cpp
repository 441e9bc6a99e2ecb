// Loudness values read from the files' tags (ReplayGain in each tag format, Opus's R128 gains) and
// kept in the library's index, also by an index made before it kept them.

#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "music_service/library/artwork_store.h"
#include "music_service/library/library_index.h"
#include "music_service/library/scanner.h"
#include "music_service/library/sqlite.h"
#include "music_service/library/tag_reader.h"
#include "support/audio_files.h"

namespace tolvane::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The gains and peaks of a file that carries them.
std::optional<ReplayGain> gain(std::optional<double> trackGain, std::optional<double> trackPeak,
                               std::optional<double> albumGain, std::optional<double> albumPeak) {
  return ReplayGain{trackGain, trackPeak, albumGain, albumPeak};
}

void expectNear(const std::optional<double>& actual, const std::optional<double>& expected, const char* what) {
  ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
  if (expected) {
    EXPECT_NEAR(*actual, *expected, 1e-9) << what;
  }
}

void expectGains(const std::optional<ReplayGain>& actual, const std::optional<ReplayGain>& expected) {
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!expected) return;
  expectNear(actual->trackGain, expected->trackGain, "track gain");
  expectNear(actual->trackPeak, expected->trackPeak, "track peak");
  expectNear(actual->albumGain, expected->albumGain, "album gain");
  expectNear(actual->albumPeak, expected->albumPeak, "album peak");
}

TEST(ReplayGainTagsTest, GainsAndPeaksAreReadFromEachTagFormat) {
  TemporaryFolder folder;
  // An MP3 whose only tag is an APE tag, as some taggers write them.
  const auto apeOnly = [](const std::string& path, const Pairs& items) {
    TagLib::MPEG::File file(path.c_str());
    file.strip();
    TagLib::PropertyMap properties;
    for (const auto& [key, value] : items) properties.replace(key, TagLib::StringList(TagLib::String(value)));
    file.APETag(true)->setProperties(properties);
    ASSERT_TRUE(file.save(TagLib::MPEG::File::APE, TagLib::File::StripOthers));
  };
  // An MP4 file (PCM in a QuickTime container, which GStreamer can write without an AAC encoder)
  // with freeform items under the names iTunes gives them, in the case taggers write them.
  const auto mp4 = [](const std::string& path, const Pairs& items) {
    ASSERT_TRUE(
        runPipeline("audiotestsrc num-buffers=20 ! audio/x-raw,format=S16LE,rate=44100,channels=1 ! qtmux ! "
                    "filesink location=\"" +
                    path + "\""));
    TagLib::MP4::File file(path.c_str());
    ASSERT_TRUE(file.isValid());
    for (const auto& [key, value] : items) {
      file.tag()->setItem("----:com.apple.iTunes:" + TagLib::String(key), TagLib::StringList(TagLib::String(value)));
    }
    ASSERT_TRUE(file.save());
  };
  struct Row {
    const char* name;
    AudioFormat format;
    Pairs tags;
    std::optional<ReplayGain> expected;
    std::function<void(const std::string&, const Pairs&)> write;  // else tagFile
    const char* made = nullptr;                                   // the extension of a file `write` makes itself
  };
  const std::vector<Row> rows = {
      {"FLAC: Xiph comments",
       AudioFormat::flac,
       {{"REPLAYGAIN_TRACK_GAIN", "-6.00 dB"},
        {"REPLAYGAIN_TRACK_PEAK", "0.500000"},
        {"REPLAYGAIN_ALBUM_GAIN", "-12.25 dB"},
        {"REPLAYGAIN_ALBUM_PEAK", "0.988"}},
       gain(-6.0, 0.5, -12.25, 0.988)},
      {"Ogg Vorbis: a sign, no unit, spaces",
       AudioFormat::vorbis,
       {{"REPLAYGAIN_TRACK_GAIN", " +3.5 "}},
       gain(3.5, std::nullopt, std::nullopt, std::nullopt)},
      {"MP3: ID3v2 TXXX frames",
       AudioFormat::mp3,
       {{"REPLAYGAIN_TRACK_GAIN", "+3.10 dB"}, {"REPLAYGAIN_ALBUM_GAIN", "-1.00 dB"}},
       gain(3.1, std::nullopt, -1.0, std::nullopt)},
      {"MP3: an APE tag",
       AudioFormat::mp3,
       {{"REPLAYGAIN_TRACK_GAIN", "-7.5 dB"}, {"REPLAYGAIN_TRACK_PEAK", "1.2"}},
       gain(-7.5, 1.2, std::nullopt, std::nullopt),
       apeOnly},
      {"MP4: freeform items",
       AudioFormat::flac,
       {{"replaygain_track_gain", "-4.20 dB"}, {"REPLAYGAIN_ALBUM_PEAK", "0.75"}},
       gain(-4.2, std::nullopt, std::nullopt, 0.75),
       mp4,
       "m4a"},
      // R128 gains are to -23 LUFS, 5 dB below ReplayGain's reference; they win over ReplayGain's
      // tags in an Opus file, whose peaks are still read.
      {"Opus: R128 gains",
       AudioFormat::opus,
       {{"R128_TRACK_GAIN", "-6400"},
        {"R128_ALBUM_GAIN", "-1280"},
        {"REPLAYGAIN_TRACK_GAIN", "-1.00 dB"},
        {"REPLAYGAIN_TRACK_PEAK", "0.7"}},
       gain(-20.0, 0.7, 0.0, std::nullopt)},
      {"Opus: ReplayGain's tags alone",
       AudioFormat::opus,
       {{"REPLAYGAIN_TRACK_GAIN", "-2 dB"}},
       gain(-2.0, std::nullopt, std::nullopt, std::nullopt)},
      {"no loudness tags", AudioFormat::vorbis, {}, std::nullopt},
      // What cannot be a gain or a peak is left out, and the rest is kept.
      {"values that are not numbers or out of range",
       AudioFormat::flac,
       {{"REPLAYGAIN_TRACK_GAIN", "loud"},
        {"REPLAYGAIN_TRACK_PEAK", "-0.5"},
        {"REPLAYGAIN_ALBUM_GAIN", "1e9 dB"},
        {"REPLAYGAIN_ALBUM_PEAK", "0.25"}},
       gain(std::nullopt, std::nullopt, std::nullopt, 0.25)},
      {"Opus: R128 gains that are not whole numbers",
       AudioFormat::opus,
       {{"R128_TRACK_GAIN", "-6.5"}, {"R128_ALBUM_GAIN", "99999"}},
       std::nullopt},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = folder.file(std::to_string(++n) + "." + extensionOf(row.format));
    makeAudioFile(path, row.format, 0.3);
    if (row.write) {
      row.write(path, row.tags);
    } else {
      tagFile(path, {.title = "Song", .more = row.tags});
    }
    const TagRead read = readFileTags(path);
    ASSERT_EQ(read.outcome, TagRead::Outcome::song);
    expectGains(read.tags->replayGain, row.expected);
  }
}

class ReplayGainIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("a.flac", AudioFormat::flac,
        {.title = "A",
         .more = {{"REPLAYGAIN_TRACK_GAIN", "-6 dB"},
                  {"REPLAYGAIN_TRACK_PEAK", "0.9"},
                  {"REPLAYGAIN_ALBUM_GAIN", "-12 dB"},
                  {"REPLAYGAIN_ALBUM_PEAK", "1.0"}}});
    add("b.opus", AudioFormat::opus, {.title = "B", .more = {{"R128_TRACK_GAIN", "512"}}});
    add("c.mp3", AudioFormat::mp3, {.title = "C"});
    scan();
  }

  void add(const std::string& name, AudioFormat format, const Tags& tags) {
    const std::string path = library.file(name);
    makeAudioFile(path, format, 0.3);
    tagFile(path, tags);
  }

  std::string indexFile() const { return cache.path() + "/index.sqlite"; }

  ScanCounts scan() {
    Result<ScanCounts> counts = scanLibrary(library.path(), indexFile(), artwork);
    EXPECT_TRUE(counts) << (counts ? "" : counts.error().description());
    return counts ? counts.value() : ScanCounts{};
  }

  // The songs of the index by title, as the catalog gives them.
  std::map<std::string, Song> songs() {
    Result<LibraryIndex> index = LibraryIndex::open(indexFile(), library.path());
    EXPECT_TRUE(index) << (index ? "" : index.error().description());
    std::map<std::string, Song> found;
    if (!index) return found;
    // As the catalog does, whichever connection finds an index of an earlier schema upgrades it.
    const Result<void> upgraded = index.value().upgrade();
    EXPECT_TRUE(upgraded) << (upgraded ? "" : upgraded.error().description());
    Result<IndexPage<IndexedSong>> page = index.value().searchSongs("", 0, 100);
    EXPECT_TRUE(page) << (page ? "" : page.error().description());
    if (page) {
      for (const IndexedSong& song : page.value().items) found[song.title] = index.value().songOf(song);
    }
    return found;
  }

  void expectTaggedGains() {
    std::map<std::string, Song> found = songs();
    ASSERT_EQ(found.size(), 3u);
    expectGains(found["A"].replayGain, gain(-6.0, 0.9, -12.0, 1.0));
    expectGains(found["B"].replayGain, gain(7.0, std::nullopt, std::nullopt, std::nullopt));
    expectGains(found["C"].replayGain, std::nullopt);
  }

  TemporaryFolder library;
  TemporaryFolder cache;
  ArtworkStore artwork{cache.path() + "/artwork"};
};

TEST_F(ReplayGainIndexTest, TheIndexKeepsEachSongsGainsAndPeaks) { expectTaggedGains(); }

TEST_F(ReplayGainIndexTest, AnIndexMadeBeforeGainsWereKeptLearnsThemAtTheNextScan) {
  {
    // The index as the previous version wrote it: no gains, every song read for what it kept.
    Result<Database> db = Database::open(indexFile());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db.value().execute(R"(
      ALTER TABLE songs DROP COLUMN track_gain;
      ALTER TABLE songs DROP COLUMN track_peak;
      ALTER TABLE songs DROP COLUMN album_gain;
      ALTER TABLE songs DROP COLUMN album_peak;
      UPDATE songs SET tag_version = 3;
      UPDATE meta SET value = '3' WHERE key = 'schema';
    )"));
  }
  // Opened, it is upgraded at once: its songs are all there, without gains yet.
  std::map<std::string, Song> before = songs();
  ASSERT_EQ(before.size(), 3u);
  for (const auto& [title, song] : before) EXPECT_EQ(song.replayGain, std::nullopt) << title;
  // The next scan reads every song's file again, though none changed; the one after, none.
  EXPECT_EQ(scan().read, 3u);
  expectTaggedGains();
  EXPECT_EQ(scan().read, 0u);
}

}  // namespace
}  // namespace tolvane::testing

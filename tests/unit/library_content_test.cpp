// The music library on what a library may hold by accident or by malice: covers that cannot be
// read or would decode to gigabytes, files that hold the scan up, MP3s whose length their first
// frame does not tell, folders that cannot be read, albums in disc folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "music_service/library/artwork_store.h"
#include "music_service/library/library_index.h"
#include "music_service/library/scanner.h"
#include "music_service/library/text.h"
#include "support/audio_files.h"
#include "support/hostile_files.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;

// Each test builds its own library and cache folders and scans them itself; nothing is scanned
// beforehand.
class LibraryContentTest : public ::testing::Test {
 protected:
  std::string indexFile() const { return cache.path() + "/index.sqlite"; }

  // Default limits and progress unless a test passes its own, as the slow-file and tag tests do.
  ScanCounts scan(const TagReadLimits& limits = {}, const ScanProgress& progress = {}) {
    Result<ScanCounts> counts = scanLibrary(library.path(), indexFile(), artwork, progress, limits);
    EXPECT_TRUE(counts) << (counts ? "" : counts.error().description());
    return counts ? counts.value() : ScanCounts{};
  }

  // The songs of the index by path.
  std::map<std::string, IndexedSong> songs() {
    std::map<std::string, IndexedSong> byPath;
    Result<LibraryIndex> index = LibraryIndex::open(indexFile(), library.path());
    EXPECT_TRUE(index);
    if (!index) return byPath;
    Result<std::vector<IndexedSong>> all = index.value().songs();
    EXPECT_TRUE(all);
    if (all) {
      for (const IndexedSong& song : all.value()) byPath[song.path] = song;
    }
    return byPath;
  }

  // An untagged FLAC of 0.3 s, written where library.file() places the relative path.
  void addSong(const std::string& relative, double seconds = 0.3) {
    makeAudioFile(library.file(relative), AudioFormat::flac, seconds);
  }

  TemporaryFolder library;
  TemporaryFolder cache;
  ArtworkStore artwork{cache.path() + "/artwork"};
};

TEST_F(LibraryContentTest, CoversThatCannotBeReadOrAreTooLargeAreSkippedAndCounted) {
  struct Row {
    const char* folder;
    std::function<void(const std::string& path)> make;
  };
  const Row rows[] = {
      {"unreadable", [](const std::string& path) { fs::create_symlink("/proc/self/mem", path + "/cover.jpg"); }},
      {"huge file", [](const std::string& path) { writeSparseFile(path + "/cover.jpg", 2ull << 30); }},
      {"bomb", [](const std::string& path) { writePngBomb(path + "/cover.png", 30000, 30000); }},
      {"jpeg without an image",
       [](const std::string& path) {
         // A frame header of 100 x 100, then the end: nothing to decode.
         writeFile(path + "/cover.jpg", std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x64\x00\x64\x03\x01\x22\x00"
                                                    "\x02\x11\x01\x03\x11\x01\xFF\xD9",
                                                    23));
       }},
      {"svg",
       [](const std::string& path) {
         // SVG markup under a .png name, so the name does not match what the file holds.
         writeFile(path + "/cover.png", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>");
       }},
  };
  // Each row puts a song and its bad cover in a folder of its own.
  for (const Row& row : rows) {
    addSong(std::string(row.folder) + "/song.flac");
    row.make(library.path() + "/" + row.folder);
  }
  // A picture bomb embedded in the file itself.
  addSong("embedded/song.flac");
  const std::string bytes = [&] {
    // 20000 by 20000, 400 million pixels, read into memory to be embedded.
    writePngBomb(cache.path() + "/bomb.png", 20000, 20000);
    std::ifstream in(cache.path() + "/bomb.png", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  embedPicture(library.path() + "/embedded/song.flac", bytes, "image/png");
  // And one that is fine, in a disc folder below the album's cover.
  addSong("fine/CD1/song.flac");
  // 700 by 700 in the album folder, one level above the disc folder that holds the song.
  writeFile(library.path() + "/fine/folder.jpg", makePicture(700, 700, "jpeg"));

  const ScanCounts counts = scan();
  // Every song is indexed whatever its cover: five bad folders, the embedded bomb and the fine
  // one.
  EXPECT_EQ(counts.indexed, 7u);
  EXPECT_EQ(counts.pictures, 6u);
  for (const auto& [path, song] : songs()) {
    SCOPED_TRACE(path);
    // Only the song in the fine album may end with artwork.
    EXPECT_EQ(song.artworkPath.has_value(), path == "fine/CD1/song.flac");
  }
  ASSERT_TRUE(songs()["fine/CD1/song.flac"].artworkPath);
  // The 700 by 700 cover is stored at 600 by 600.
  EXPECT_EQ(pictureSize(*songs()["fine/CD1/song.flac"].artworkPath), (std::pair{600, 600}));
}

TEST(DiscFolderTest, NamesOfDiscFolders) {
  // Accepted: CD, Disc or Disk in any case, a number after a space, underscore, hyphen or nothing,
  // and optional words after it.
  for (const char* name :
       {"CD1", "cd 2", "Disc 2", "disc_03", "Disk 1", "DISK-4", "CD1 - Live", "Disc 1 (Remastered)"}) {
    EXPECT_TRUE(isDiscFolderName(name)) << name;
  }
  // Rejected: no number, a longer word starting with a disc word, letters glued to the number, the
  // word inside another, a five-digit number, and plain names.
  for (const char* name : {"CD", "Discography", "Disco 1", "CD1X", "Abcd1", "Disc 12345", "Album"}) {
    EXPECT_FALSE(isDiscFolderName(name)) << name;
  }
}

TEST_F(LibraryContentTest, DiscFoldersShowTheAlbumsCoverAndOtherFoldersDoNot) {
  const std::string albumCover = makePicture(100, 100, "jpeg");
  writeFile(library.file("Album/folder.jpg"), albumCover);
  // Bonus is not a disc folder name, so it must not take the album's cover.
  for (const char* folder : {"Album/CD1", "Album/Disc 2", "Album/Bonus"}) addSong(std::string(folder) + "/song.flac");
  writeFile(library.file("Album/Disc 2/cover.png"), makePicture(50, 50));
  scan();
  auto byPath = songs();
  ASSERT_TRUE(byPath["Album/CD1/song.flac"].artworkPath);
  EXPECT_EQ(pictureSize(*byPath["Album/CD1/song.flac"].artworkPath), (std::pair{100, 100}));
  {
    // A JPEG that fits is kept as it is.
    std::ifstream in(*byPath["Album/CD1/song.flac"].artworkPath, std::ios::binary);
    // Compared whole with == so that a failure does not print the picture's bytes.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == albumCover);
  }
  ASSERT_TRUE(byPath["Album/Disc 2/song.flac"].artworkPath);
  // Disc 2 has its own cover.png, which wins over the album's folder.jpg.
  EXPECT_EQ(pictureSize(*byPath["Album/Disc 2/song.flac"].artworkPath), (std::pair{50, 50})) << "its own comes first";
  EXPECT_FALSE(byPath["Album/Bonus/song.flac"].artworkPath);
}

TEST_F(LibraryContentTest, FileThatHoldsTheScanUpIsGivenUpRememberedAndHoldsNothingElseUp) {
  addSong("a.flac");
  addSong("b.flac");
  // Zeros named as an MP3: TagLib looks for a frame in all of them.
  writeSparseFile(library.path() + "/z.mp3", 2ull << 30);

  // Each time a file is slow (every file here: the allowance is nothing), what the scan did is
  // in the index, and the lock is free for others.
  struct Seen {
    std::size_t songs = 0;
    bool lockFree = false;
  };
  std::vector<Seen> seen;
  TagReadLimits limits;
  // The byte limit is set to its maximum so that only CPU time can stop the read of z.mp3.
  limits.cpu = std::chrono::milliseconds(300);
  limits.bytes = ~std::uint64_t{0};
  // Zero means every file counts as slow, so onSlow runs once for each: a, b and z.
  limits.slowAfter = std::chrono::milliseconds(0);
  // Runs during the scan: it opens the index from outside and tries a non-blocking exclusive lock
  // on the scan's lock file, recording whether both succeed.
  limits.onSlow = [&] {
    Seen now;
    Result<LibraryIndex> index = LibraryIndex::open(indexFile(), library.path());
    if (index) {
      Result<std::vector<IndexedSong>> all = index.value().songs();
      if (all) now.songs = all.value().size();
    }
    const int fd = ::open((indexFile() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    now.lockFree = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    seen.push_back(now);
  };
  ScanCounts counts = scan(limits);
  EXPECT_EQ(counts.indexed, 2u);
  EXPECT_EQ(counts.skipped, 1u);
  // Three files, three calls; the third is taken while z.mp3 is being read.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].songs, 2u) << "a.flac and b.flac were committed before z.mp3 held the scan up";
  EXPECT_TRUE(seen[2].lockFree);

  // Given up once, it is not read again while it stays as it is.
  counts = scan();
  EXPECT_EQ(counts.read, 0u);
  EXPECT_EQ(counts.skipped, 1u);

  // With the default limits, a file of 20 GB of zeros is given up too.
  writeSparseFile(library.path() + "/zz.mp3", 20ull << 30);
  counts = scan();
  EXPECT_EQ(counts.read, 1u);
  EXPECT_EQ(counts.skipped, 2u);
  // Neither zero-filled file became a song.
  EXPECT_EQ(songs().size(), 2u);
}

TEST_F(LibraryContentTest, Mp3WithoutALengthHeaderIsMeasuredByItsFrames) {
  // GStreamer's LAME encoder at a variable bit rate writes no Xing or VBRI header: quiet, then loud.
  const std::string path = library.file("vbr.mp3");
  // Each source is 100 buffers of 441 samples at 44100 Hz, 44100 samples or one second, and concat
  // joins them: two seconds in all.
  ASSERT_TRUE(runPipeline(
      "audiotestsrc wave=sine volume=0.01 num-buffers=100 samplesperbuffer=441 ! audio/x-raw,rate=44100,channels=1 ! "
      "queue ! concat name=c ! lamemp3enc target=quality quality=0 ! filesink location=\"" +
      path +
      "\" audiotestsrc wave=white-noise num-buffers=100 samplesperbuffer=441 ! "
      "audio/x-raw,rate=44100,channels=1 ! queue ! c."));
  const std::optional<std::int64_t> samples = decodedSamples(path);
  ASSERT_TRUE(samples);
  // Samples to milliseconds: 88200 samples at 44100 Hz would be 2000 ms.
  const double decodedMs = static_cast<double>(*samples) * 1000.0 / 44100.0;
  ASSERT_NEAR(decodedMs, 2000.0, 100.0);
  scan();
  const auto byPath = songs();
  ASSERT_EQ(byPath.count("vbr.mp3"), 1u);
  // The scanned length must come within 1% of the decoded length.
  EXPECT_NEAR(static_cast<double>(byPath.at("vbr.mp3").durationMs), decodedMs, decodedMs * 0.01);
}

TEST_F(LibraryContentTest, FolderThatCannotBeReadKeepsItsSongsUntilItIsGone) {
  addSong("open/one.flac");
  addSong("locked/two.flac");
  addSong("locked/deeper/three.flac");
  scan();
  // All three are indexed while every folder can be read.
  ASSERT_EQ(songs().size(), 3u);
  ::chmod((library.path() + "/locked").c_str(), 0);
  // Permissions do not stop root: the scan then runs in a child as nobody, on a library and cache
  // that nobody may use.
  const bool asNobody = ::geteuid() == 0;
  if (asNobody) {
    // Hands every entry and both top folders to uid and gid 65534 so the child can write the
    // cache; lchown changes the links themselves.
    for (const std::string& path : {library.path(), cache.path()}) {
      for (const auto& entry : fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied)) {
        ::lchown(entry.path().c_str(), 65534, 65534);
      }
      ::chown(path.c_str(), 65534, 65534);
    }
    ::chown((library.path() + "/locked").c_str(), 0, 0);
  }
  // Either scans here or forks; the child drops the group before the user, since after setuid it
  // could no longer call setgid.
  const auto scanned = [&]() -> std::optional<ScanCounts> {
    if (!asNobody) return scan();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      // Exit codes 3 and 4 tell a failed switch of user from a failed scan, as seen in the status
      // the parent prints.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      Result<ScanCounts> counts = scanLibrary(library.path(), indexFile(), artwork);
      if (!counts) ::_exit(4);
      const ScanCounts c = counts.value();
      // The child sends six counts through the pipe in this order, and the parent rebuilds
      // ScanCounts from them in the same order.
      const std::size_t values[] = {c.seen, c.indexed, c.read, c.skipped, c.removed, c.unreadable};
      (void)!::write(pipeFds[1], values, sizeof values);
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::size_t values[6] = {};
    // Anything shorter than the six counts means the child did not report, and gives no counts.
    const bool got = ::read(pipeFds[0], values, sizeof values) == static_cast<ssize_t>(sizeof values);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (!got) return std::nullopt;
    // The seventh field is not sent and is left 0.
    return ScanCounts{values[0], values[1], values[2], values[3], values[4], values[5], 0};
  };
  std::optional<ScanCounts> counts = scanned();
  ASSERT_TRUE(counts);
  // The songs under the locked folder stay in the index, and none is removed.
  EXPECT_EQ(counts->indexed, 3u);
  EXPECT_EQ(counts->unreadable, 2u);
  EXPECT_EQ(counts->removed, 0u);
  ::chmod((library.path() + "/locked").c_str(), 0755);
  EXPECT_EQ(songs().size(), 3u);

  // Readable again: nothing to read. Gone: its songs go.
  counts = scanned();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->unreadable, 0u);
  EXPECT_EQ(counts->read, 0u);
  fs::remove_all(library.path() + "/locked");
  counts = scanned();
  ASSERT_TRUE(counts);
  // Deleting the folder removes its two songs, two.flac and deeper/three.flac.
  EXPECT_EQ(counts->removed, 2u);
  EXPECT_EQ(songs().size(), 1u);
}

TEST_F(LibraryContentTest, TagTooLargeToReadWholeStillGivesItsTitlesFirstCharacters) {
  // The limit on one piece made small, so that small tags stand for huge ones.
  TagReadLimits limits;
  // 4096 bytes per piece; every title below is longer than that in its encoding.
  limits.piece = 4096;
  makeAudioFile(cache.path() + "/plain.mp3", AudioFormat::mp3, 0.5);
  // One triple is 7 bytes in UTF-8 and 8 in UTF-16, so 7000 and 8000 bytes in all.
  std::string text;  // 3,000 characters of one, two and four bytes in UTF-8
  for (int i = 0; i < 1000; ++i) text += "a\u00e9\U0001D11E";
  // Turns UTF-8 into UTF-16 bytes, taking its input as well formed. For U+1D11E: 0x1D11E minus
  // 0x10000 is 0xD11E, giving the pair 0xD834 and 0xDC00 + 0x11E = 0xDD1E.
  const auto utf16 = [](const std::string& utf8, bool bigEndian) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
      const auto byte = static_cast<unsigned char>(utf8[i]);
      char32_t c = byte;
      int length = 1;
      if (byte >= 0xF0) {
        c = byte & 0x07, length = 4;
      } else if (byte >= 0xE0) {
        c = byte & 0x0F, length = 3;
      } else if (byte >= 0xC0) {
        c = byte & 0x1F, length = 2;
      }
      for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      i += static_cast<std::size_t>(length);
      const auto unit = [&](char16_t u) {
        // The high byte goes first for big-endian and second for little-endian.
        out += static_cast<char>(bigEndian ? u >> 8 : u & 0xff);
        out += static_cast<char>(bigEndian ? u & 0xff : u >> 8);
      };
      if (c >= 0x10000) {
        unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      } else {
        unit(static_cast<char16_t>(c));
      }
    }
    return out;
  };
  std::string latin1;
  // Raw Latin-1 bytes, 5000 of them; latin1Text below is the same text in UTF-8, for the expected
  // title.
  for (int i = 0; i < 2500; ++i) latin1 += "a\xE9";
  std::string latin1Text;
  for (int i = 0; i < 2500; ++i) latin1Text += "a\u00e9";
  struct Row {
    const char* name;
    std::string content;
    std::string expected;
    int version;
  };
  // The first byte is the ID3v2 text encoding: 0 Latin-1, 1 UTF-16 with a byte order mark, 2
  // UTF-16BE, 3 UTF-8. The last two exist only in ID3v2.4, hence version 4.
  const Row rows[] = {
      {"latin1.mp3", std::string(1, '\0') + latin1, cutText(latin1Text), 3},
      {"utf16.mp3", std::string(1, '\1') + "\xFF\xFE" + utf16(text, false), cutText(text), 3},
      {"utf16be.mp3", std::string(1, '\2') + utf16(text, true), cutText(text), 4},
      {"utf8.mp3", std::string(1, '\3') + text, cutText(text), 4},
  };
  for (const Row& row : rows)
    writeMp3WithTitleFrame(library.file(row.name), cache.path() + "/plain.mp3", row.content, row.version);
  scan(limits);
  const auto byPath = songs();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(byPath.count(row.name), 1u);
    // Compared with == so that a failure prints only the first 40 bytes of the title, not
    // thousands.
    EXPECT_TRUE(byPath.at(row.name).title == row.expected) << byPath.at(row.name).title.substr(0, 40);
  }
}

TEST_F(LibraryContentTest, LongTagsAreCutToTheLongestText) {
  addSong("long.flac");
  std::string title;
  // 3000 two-byte characters: 6000 bytes.
  for (int i = 0; i < 3000; ++i) title += "\u00e9";
  tagFile(library.path() + "/long.flac", {.title = title, .artist = std::string(5000, 'x')});
  scan();
  const IndexedSong song = songs()["long.flac"];
  // Cut to 2048 bytes, which is 1024 whole é, while the 5000-byte artist is cut to 1024 bytes.
  EXPECT_EQ(song.title, title.substr(0, 2 * 1024));
  EXPECT_EQ(song.artist, std::string(1024, 'x'));
}

}  // namespace
}  // namespace tolvane::testing

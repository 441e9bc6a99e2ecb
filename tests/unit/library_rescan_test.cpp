// Rescans of the folders a watcher names: only those folders' files are looked at, and only the new
// and changed ones read; new folders are read whole, folders gone leave the index; a scan stops when
// asked and leaves out what the watcher says is a second way in.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "music_service/library/artwork_store.h"
#include "music_service/library/library_index.h"
#include "music_service/library/scanner.h"
#include "support/audio_files.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;

class LibraryRescanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeAudioFile(cache.path() + "/t.flac", AudioFormat::flac, 0.3);
    for (const char* path : {"A/a1.flac", "A/a2.flac", "A/Sub/s.flac", "B/b.flac", "B/Deep/d.flac"}) add(path);
    ASSERT_EQ(scan().read, 5u);
  }

  // A file titled after its name.
  void add(const std::string& relative, const std::string& album = "") {
    const std::string path = library.file(relative);
    fs::copy_file(cache.path() + "/t.flac", path, fs::copy_options::overwrite_existing);
    tagFile(path, {.title = fs::path(relative).stem().string(),
                   .album = album.empty() ? std::nullopt : std::optional(album)});
  }

  std::string indexFile() const { return cache.path() + "/index.sqlite"; }

  ScanCounts scan(const ScanHooks& hooks = {}) {
    Result<ScanCounts> counts = scanLibrary(library.path(), indexFile(), artwork, {}, {}, hooks);
    EXPECT_TRUE(counts) << (counts ? "" : counts.error().description());
    return counts ? counts.value() : ScanCounts{};
  }

  ScanCounts rescan(const FolderChanges& changes, const ScanHooks& hooks = {}) {
    Result<ScanCounts> counts = rescanFolders(library.path(), indexFile(), artwork, changes, hooks);
    EXPECT_TRUE(counts) << (counts ? "" : counts.error().description());
    return counts ? counts.value() : ScanCounts{};
  }

  // The songs' ids by title.
  std::map<std::string, std::int64_t> songs() {
    std::map<std::string, std::int64_t> ids;
    Result<LibraryIndex> index = LibraryIndex::open(indexFile(), library.path());
    EXPECT_TRUE(index);
    if (!index) return ids;
    Result<std::vector<IndexedSong>> all = index.value().songs();
    EXPECT_TRUE(all);
    if (all) {
      for (const IndexedSong& song : all.value()) ids[song.title] = song.id;
    }
    return ids;
  }

  static std::set<std::string> titles(const std::map<std::string, std::int64_t>& songs) {
    std::set<std::string> result;
    for (const auto& [title, id] : songs) result.insert(title);
    return result;
  }

  TemporaryFolder library;
  TemporaryFolder cache;
  ArtworkStore artwork{cache.path() + "/artwork"};
};

TEST_F(LibraryRescanTest, OnlyTheNamedFoldersAreLookedAtAndOnlyWhatChangedIsRead) {
  const auto before = songs();
  add("A/a3.flac");             // new in A
  add("B/b.flac", "Retagged");  // changed in B
  fs::remove_all(library.path() + "/A/Sub");
  add("C/D/c.flac");          // a new folder, with one below it
  add("B/Deep/unseen.flac");  // in a folder the watcher does not name
  const ScanCounts counts = rescan({.folders = {"A", "B"}, .trees = {"C"}});
  EXPECT_EQ(counts.read, 3u) << "a3, the retagged b and c; nothing else is opened";
  EXPECT_EQ(counts.removed, 1u);
  const auto after = songs();
  EXPECT_EQ(titles(after), (std::set<std::string>{"a1", "a2", "a3", "b", "c", "d"}));
  for (const char* unchanged : {"a1", "a2", "b", "d"})
    EXPECT_EQ(after.at(unchanged), before.at(unchanged)) << unchanged;
  // The folder left out is read when it is named.
  EXPECT_EQ(rescan({.folders = {"B/Deep"}}).read, 1u);
  EXPECT_TRUE(songs().contains("unseen"));
}

TEST_F(LibraryRescanTest, FoldersThatWentLeaveTheIndexWithEverythingBelowThem) {
  fs::remove_all(library.path() + "/B");
  // Named themselves (their parent's event came first, or not at all), or through their parent.
  EXPECT_EQ(rescan({.folders = {"B/Deep"}}).removed, 1u);
  EXPECT_EQ(rescan({.folders = {""}}).removed, 1u);
  EXPECT_EQ(titles(songs()), (std::set<std::string>{"a1", "a2", "s"}));
  // A folder replaced by a file: what was below it goes, the file is read as the folder above's.
  fs::remove_all(library.path() + "/A/Sub");
  fs::copy_file(cache.path() + "/t.flac", library.path() + "/A/Sub");
  EXPECT_EQ(rescan({.folders = {"A/Sub"}}).removed, 1u);
  // The library's own folder gone: nothing is taken out.
  EXPECT_EQ(rescan({.folders = {"", "A"}, .trees = {""}}).removed, 0u);
  fs::rename(library.path(), library.path() + ".away");
  const ScanCounts gone = rescan({.folders = {""}, .trees = {""}});
  fs::rename(library.path() + ".away", library.path());
  EXPECT_EQ(gone.removed, 0u);
  EXPECT_EQ(titles(songs()), (std::set<std::string>{"a1", "a2"}));
}

TEST_F(LibraryRescanTest, ADiscFolderReadAloneShowsTheCoverOfTheAlbumAbove) {
  writeFile(library.file("Album/cover.jpg"), makePicture(100, 100, "jpeg"));
  add("Album/CD1/one.flac");
  EXPECT_EQ(rescan({.trees = {"Album"}}).read, 1u);
  add("Album/CD1/two.flac");
  EXPECT_EQ(rescan({.folders = {"Album/CD1"}}).read, 1u);
  Result<LibraryIndex> index = LibraryIndex::open(indexFile(), library.path());
  ASSERT_TRUE(index);
  Result<std::vector<IndexedSong>> all = index.value().songs({"two"});
  ASSERT_TRUE(all);
  ASSERT_EQ(all.value().size(), 1u);
  ASSERT_TRUE(all.value()[0].artworkPath);
  EXPECT_EQ(pictureSize(*all.value()[0].artworkPath), (std::pair{100, 100}));
}

TEST_F(LibraryRescanTest, TheWatcherLeavesOutSecondWaysInAndStopsAScan) {
  // A link to A: the watcher knows A under its own path.
  fs::create_directory_symlink(library.path() + "/A", library.path() + "/B/ToA");
  std::vector<std::string> entered;
  const ScanHooks watcher{[&](const std::string& folder) {
                            entered.push_back(folder);
                            return folder != "B/ToA";
                          },
                          {}};
  EXPECT_EQ(rescan({.folders = {"B"}}, watcher).read, 0u);
  EXPECT_EQ(entered, (std::vector<std::string>{"B", "B/ToA"}));
  EXPECT_EQ(songs().size(), 5u);

  // Asked to stop once it has read two files, a scan ends there with what it read kept.
  fs::remove(indexFile());
  bool stop = false;
  Result<ScanCounts> stopped = scanLibrary(
      library.path(), indexFile(), artwork, [&](const ScanCounts& counts) { stop = counts.read >= 2; }, {},
      ScanHooks{{}, [&] { return stop; }});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped.value().read, 2u);
  EXPECT_EQ(songs().size(), 2u);
  EXPECT_EQ(scan().read, 3u);
}

}  // namespace
}  // namespace tolvane::testing

// The music library's index as the user's data sees it: what is at the index's path is never taken
// for an index, only our own damaged index is set aside (under a name that replaces nothing), a
// failing disk is an error and not damage, openers take turns, readers follow a replaced index, and
// the cache folder is the user's alone.

#include "music_service/library/library_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "music_service/library/artwork_store.h"
#include "music_service/library/cache_folder.h"
#include "music_service/library/index_file.h"
#include "music_service/library/library_service.h"
#include "music_service/library/scanner.h"
#include "music_service/library/text.h"
#include "music_service/simulated/simulated_service.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/task.h"
#include "support/audio_files.h"
#include "support/faulty_vfs.h"
#include "support/manual_worker.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class IndexSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeAudioFile(library.file("one.flac"), AudioFormat::flac, 0.5);
    tagFile(library.path() + "/one.flac", {.title = "One"});
  }

  std::string indexFile() const { return cache.path() + "/index.sqlite"; }

  Result<ScanCounts> scan(const std::string& file) { return scanLibrary(library.path(), file, artwork); }

  std::vector<std::string> titles(const std::string& file) {
    Result<LibraryIndex> index = LibraryIndex::open(file, library.path());
    EXPECT_TRUE(index) << (index ? "" : index.error().description());
    std::vector<std::string> result;
    if (!index) return result;
    Result<std::vector<IndexedSong>> all = index.value().songs();
    EXPECT_TRUE(all);
    if (all) {
      for (const IndexedSong& song : all.value()) result.push_back(song.title);
    }
    return result;
  }

  // Our header kept, every byte after it overwritten: SQLite reports the file damaged.
  static void damage(const std::string& file) {
    const auto size = static_cast<std::size_t>(fs::file_size(file));
    std::fstream data(file, std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(100);
    data.write(std::string(size - 100, '\x7f').data(), static_cast<std::streamsize>(size - 100));
  }

  TemporaryFolder library;
  TemporaryFolder cache;
  ArtworkStore artwork{cache.path() + "/artwork"};
};

// What the user may name with --index by mistake: each refused as it is, and left exactly so.
struct NotAnIndex {
  const char* name;
  std::function<void(const std::string& path, const std::string& library)> make;
  const char* said;
};

const NotAnIndex notIndexes[] = {
    {"a folder with the user's files",
     [](const std::string& path, const std::string&) {
       fs::create_directory(path);
       writeFile(path + "/song.flac", "precious");
     },
     "a folder"},
    {"a text", [](const std::string& path, const std::string&) { writeFile(path, "my thesis\n"); },
     "not an SQLite database"},
    {"a FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
     "a FIFO"},
    {"another program's database",
     [](const std::string& path, const std::string&) {
       Result<Database> db = Database::open(path);
       ASSERT_TRUE(db);
       ASSERT_TRUE(db.value().execute("PRAGMA journal_mode=WAL; CREATE TABLE theirs(x); INSERT INTO theirs VALUES(1)"));
     },
     "another program's SQLite database"},
    {"the index of another library",
     [](const std::string& path, const std::string&) {
       ASSERT_TRUE(LibraryIndex::openOrCreate(path, "/some/other/library"));
     },
     "another library"},
};

// A snapshot of what is at a path, to see that nothing was touched.
std::string snapshot(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "gone";
  std::string state = std::to_string(info.st_mode) + ":" + std::to_string(info.st_ino);
  if (S_ISREG(info.st_mode)) state += ":" + contentsOf(path);
  if (S_ISDIR(info.st_mode)) {
    for (const auto& entry : fs::directory_iterator(path)) state += ":" + entry.path().filename().string();
  }
  return state;
}

TEST_F(IndexSafetyTest, WhatIsNotThisLibrarysIndexIsRefusedAndLeftAsItIs) {
  for (const NotAnIndex& row : notIndexes) {
    SCOPED_TRACE(row.name);
    const std::string path = cache.path() + "/" + std::to_string(&row - notIndexes);
    row.make(path, library.path());
    if (HasFatalFailure()) return;
    const std::string before = snapshot(path);

    Result<void> checked = LibraryIndex::checkPath(path, library.path(), false);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().localizedDescription.find(row.said), std::string::npos)
        << checked.error().localizedDescription;
    // Nor does a scan or a reader take it, should one be pointed at it all the same.
    EXPECT_FALSE(scan(path));
    EXPECT_FALSE(LibraryIndex::open(path, library.path()));
    EXPECT_EQ(snapshot(path), before);
    EXPECT_FALSE(fs::exists(path + ".bad"));
  }
}

TEST_F(IndexSafetyTest, DeviceIsRefusedUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node takes root";
  // A node of /dev/null's kind, made here: a test never risks the real one.
  const std::string device = cache.path() + "/null";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const std::string before = snapshot(device);
  Result<void> checked = LibraryIndex::checkPath(device, library.path(), false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().localizedDescription, "it is a device");
  EXPECT_FALSE(scan(device));
  EXPECT_EQ(snapshot(device), before);
}

TEST_F(IndexSafetyTest, InTheHelpersOwnFolderWhatIsNotAnIndexIsSetAsideUnderFreshNames) {
  const std::string path = indexFile();
  writeFile(path, "first");
  ASSERT_TRUE(LibraryIndex::checkPath(path, library.path(), true));
  writeFile(path, "second");
  ASSERT_TRUE(LibraryIndex::checkPath(path, library.path(), true));
  EXPECT_EQ(contentsOf(path + ".bad"), "first");
  EXPECT_EQ(contentsOf(path + ".bad.1"), "second");
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(scan(path));
  EXPECT_EQ(titles(path), std::vector<std::string>{"One"});
  // This library's index is kept.
  ASSERT_TRUE(LibraryIndex::checkPath(path, library.path(), true));
  EXPECT_EQ(titles(path), std::vector<std::string>{"One"});
  EXPECT_FALSE(fs::exists(path + ".bad.2"));
}

TEST_F(IndexSafetyTest, OurDamagedIndexIsSetAsideWithoutReplacingAnythingAndRebuilt) {
  const std::string path = indexFile();
  // A .bad that is a folder full of something, and a .bad.1 from an earlier time: both stay.
  writeFile(cache.file("index.sqlite.bad/keep"), "kept");
  writeFile(path + ".bad.1", "earlier");
  ASSERT_TRUE(scan(path));
  damage(path);
  const std::string damaged = contentsOf(path);
  ASSERT_TRUE(LibraryIndex::checkPath(path, library.path(), false)) << "damage is not refused: it is dealt with";

  Result<ScanCounts> counts = scan(path);
  ASSERT_TRUE(counts) << counts.error().description();
  EXPECT_EQ(counts.value().indexed, 1u);
  EXPECT_EQ(titles(path), std::vector<std::string>{"One"});
  EXPECT_EQ(contentsOf(path + ".bad/keep"), "kept");
  EXPECT_EQ(contentsOf(path + ".bad.1"), "earlier");
  EXPECT_TRUE(contentsOf(path + ".bad.2") == damaged) << "every byte of the damaged index is kept";
}

TEST_F(IndexSafetyTest, OpeningReadsLittleAndDamageIsHandledWhenAPageIsRead) {
  // Enough rows for the tables to span many pages.
  const std::string path = indexFile();
  {
    Result<LibraryIndex> index = LibraryIndex::openOrCreate(path, library.path());
    ASSERT_TRUE(index);
    ASSERT_TRUE(index.value().begin());
    for (int i = 0; i < 3000; ++i) {
      FileTags tags{.title = "Song " + std::to_string(i), .artist = std::string(100, 'a')};
      ASSERT_TRUE(index.value().putSong("gone/" + std::to_string(10000 + i) + ".flac", FileStamp{1, i}, tags, {}));
    }
    ASSERT_TRUE(index.value().commit());
  }
  // Every page past the first 64 KiB (the header, the schema, the tables' first pages) is damaged.
  const auto size = static_cast<std::size_t>(fs::file_size(path));
  ASSERT_GT(size, 200'000u);
  {
    std::fstream data(path, std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(65536);
    const std::string junk(size - 65536, '\x7f');
    data.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Opening does not read the file page by page: it opens (where a check of every page fails).
  Result<LibraryIndex> opened = LibraryIndex::open(path, library.path());
  ASSERT_TRUE(opened) << opened.error().description();
  opened = Error{};
  // The scan reads the damaged pages, and deals with them: set aside, rebuilt.
  Result<ScanCounts> counts = scan(path);
  ASSERT_TRUE(counts) << counts.error().description();
  EXPECT_TRUE(fs::exists(path + ".bad"));
  EXPECT_EQ(titles(path), std::vector<std::string>{"One"});
}

TEST_F(IndexSafetyTest, FullDiskAndFailingReadsAreErrorsThatLeaveTheIndexAsItWas) {
  ASSERT_TRUE(scan(indexFile()));
  for (int i = 0; i < 3; ++i) {
    makeAudioFile(library.file("new" + std::to_string(i) + ".flac"), AudioFormat::flac, 0.3);
  }
  FaultyVfs disk;
  for (const FaultyVfs::Fault fault : {FaultyVfs::Fault::diskFull, FaultyVfs::Fault::readError}) {
    SCOPED_TRACE(fault == FaultyVfs::Fault::diskFull ? "disk full" : "read error");
    disk.inject(fault);
    Result<ScanCounts> failed = scan(indexFile());
    ASSERT_FALSE(failed);
    EXPECT_FALSE(isDamage(failed.error())) << failed.error().description();
    if (fault == FaultyVfs::Fault::diskFull) {
      EXPECT_NE(failed.error().localizedDescription.find("full"), std::string::npos) << failed.error().description();
    }
    if (fault == FaultyVfs::Fault::readError) {
      Result<LibraryIndex> reader = LibraryIndex::open(indexFile(), library.path());
      ASSERT_FALSE(reader);
      EXPECT_FALSE(isDamage(reader.error())) << reader.error().description();
    }
    disk.inject(FaultyVfs::Fault::none);
    EXPECT_FALSE(fs::exists(indexFile() + ".bad"));
    EXPECT_EQ(titles(indexFile()), std::vector<std::string>{"One"});
  }
  // Space is back: only the new files are read, nothing is rescanned from scratch.
  Result<ScanCounts> after = scan(indexFile());
  ASSERT_TRUE(after);
  EXPECT_EQ(after.value().read, 3u);
  EXPECT_EQ(after.value().indexed, 4u);
}

TEST_F(IndexSafetyTest, OpenersTakeTurnsMakingANewIndex) {
  // The first opener stops between making the tables and writing the id; a second arrives then.
  const std::string path = indexFile();
  std::atomic<bool> paused{false};
  std::atomic<bool> release{false};
  LibraryIndex::setCreationPauseForTesting([&] {
    paused = true;
    while (!release) std::this_thread::yield();
  });
  std::optional<Result<ScanCounts>> first, second;
  std::thread one([&] { first.emplace(scan(path)); });
  while (!paused) std::this_thread::yield();
  // A reader meanwhile sees no index yet (an empty catalog), not another program's file.
  Result<LibraryIndex> reader = LibraryIndex::open(path, library.path());
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().code, LibraryErrorCode::noIndexYet) << reader.error().description();
  EXPECT_TRUE(LibraryIndex::checkPath(path, library.path(), true));
  std::atomic<bool> secondDone{false};
  std::thread two([&] {
    second.emplace(scan(path));
    secondDone = true;
  });
  // The second waits on the lock for as long as the first is paused: seen in the kernel's list of
  // locks as a waiter, never as a finished scan.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  struct stat lockFile {};
  ASSERT_EQ(::stat((path + ".lock").c_str(), &lockFile), 0);
  const std::string inode = ":" + std::to_string(lockFile.st_ino) + " ";
  bool waiting = false;
  while (!waiting && !secondDone && std::chrono::steady_clock::now() < deadline) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) waiting = true;
    }
    std::this_thread::yield();
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(secondDone) << "the second opener went ahead while the first was making the index";
  release = true;
  one.join();
  two.join();
  LibraryIndex::setCreationPauseForTesting({});
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(first->value().read + second->value().read, 1u);
  EXPECT_FALSE(fs::exists(path + ".bad"));
  EXPECT_EQ(titles(path), std::vector<std::string>{"One"});
}

TEST_F(IndexSafetyTest, AReaderWhileAnIndexIsMadeFindsNoIndexYetOrTheIndexNeverAnError) {
  // The catalog of a live library asks while the scan at its start makes the index. Whenever the
  // reader looks (before the file is there, between its header and its tables, between its tables
  // and its id, after), it finds no index yet or the whole index. A race: each round gives the
  // reader many chances to fall between two steps of the making.
  const std::string path = indexFile();
  for (int round = 0; round < 100; ++round) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    std::atomic<bool> made{false};
    std::atomic<int> looks{0};
    std::vector<std::string> errors;  // the reader's alone until it is joined
    std::thread reader([&] {
      while (!made) {
        Result<LibraryIndex> index = LibraryIndex::open(path, library.path());
        if (!index && index.error().code != LibraryErrorCode::noIndexYet) errors.push_back(index.error().description());
        ++looks;
      }
    });
    while (looks == 0) std::this_thread::yield();
    const bool created = LibraryIndex::openOrCreate(path, library.path()).ok();
    made = true;
    reader.join();
    ASSERT_TRUE(created);
    ASSERT_TRUE(errors.empty()) << errors.front();
  }
}

// The library's service on a manual clock, its worker stepped by the test.
struct ServiceRig {
  ServiceRig(const std::string& root, const std::string& index)
      : service(loop, worker, root, index, simulated.player(), [this] {
          Completer<Result<Subscription>> completer(never);
          return completer.future();
        }) {}
  ManualClock clock;
  RunLoop loop{clock};
  RunLoop never{clock};
  ManualWorker worker;
  SimulatedService simulated{loop};
  LibraryService service;
};

template <typename T>
Task<> keep(Future<T> future, std::optional<T>* out) {
  out->emplace(co_await future);
}

TEST_F(IndexSafetyTest, ReaderFollowsAnIndexSetAsideAndMadeAnew) {
  ASSERT_TRUE(scan(indexFile()));
  ServiceRig rig(library.path(), indexFile());
  LibraryService& service = rig.service;
  ManualWorker& worker = rig.worker;
  RunLoop& loop = rig.loop;
  const std::string oneId = std::to_string(songIdOf("one.flac"));
  std::optional<Result<std::vector<Song>>> before, after;
  Task<> first = keep(service.catalogSongs({oneId}), &before);
  Task<> second = keep(service.catalogSongs({oneId}), &after);
  worker.runOne();  // the first request opens the index, and keeps it for the second
  loop.runUntilIdle();
  ASSERT_TRUE(before && *before);
  EXPECT_EQ(before->value().size(), 1u);

  // Another process sets the index aside and makes it anew, with the song retitled.
  {
    Result<IndexLock> lock = IndexLock::acquire(indexFile());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(setIndexAside(indexFile(), lock.value()));
  }
  tagFile(library.path() + "/one.flac", {.title = "One, again"});
  ASSERT_TRUE(scan(indexFile()));
  worker.runOne();
  loop.runUntilIdle();
  ASSERT_TRUE(after && *after);
  ASSERT_EQ(after->value().size(), 1u);
  EXPECT_EQ(after->value()[0].title, "One, again");
}

TEST_F(IndexSafetyTest, CatalogFailsWithTheErrorOfAFailingDisk) {
  ASSERT_TRUE(scan(indexFile()));
  ServiceRig rig(library.path(), indexFile());
  LibraryService& service = rig.service;
  ManualWorker& worker = rig.worker;
  RunLoop& loop = rig.loop;
  FaultyVfs disk;
  disk.inject(FaultyVfs::Fault::readError);
  std::optional<Result<std::vector<Song>>> songs;
  std::optional<Result<void>> probe;
  Task<> lookup = keep(service.catalogSongs({std::to_string(songIdOf("one.flac"))}), &songs);
  Task<> search = keep(service.searchCatalog("x", 1), &probe);
  worker.runOne();
  worker.runOne();
  loop.runUntilIdle();
  disk.inject(FaultyVfs::Fault::none);
  ASSERT_TRUE(songs && probe);
  ASSERT_FALSE(*songs);
  EXPECT_EQ(songs->error().domain, "tolvane.library");
  ASSERT_FALSE(*probe);
  EXPECT_FALSE(fs::exists(indexFile() + ".bad"));
  EXPECT_EQ(titles(indexFile()), std::vector<std::string>{"One"});
}

// The environment of one case of the cache folder, put back afterwards.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(CacheFolderTest, IsTheUsersAloneOrRefused) {
  TemporaryFolder runtime;
  {
    // Neither XDG_CACHE_HOME nor HOME: the runtime folder, a tolvane folder of 0700 in it.
    Environment environment(
        {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.path()}});
    Result<std::string> folder = cacheFolder();
    ASSERT_TRUE(folder) << folder.error().description();
    EXPECT_EQ(folder.value(), runtime.path() + "/tolvane");
    struct stat info {};
    ASSERT_EQ(::lstat(folder.value().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  {
    // An XDG_CACHE_HOME that does not exist yet is made, as ~/.cache would be.
    Environment environment({{"XDG_CACHE_HOME", runtime.path() + "/cache"}});
    Result<std::string> folder = cacheFolder();
    ASSERT_TRUE(folder) << folder.error().description();
    EXPECT_EQ(folder.value(), runtime.path() + "/cache/tolvane");
    EXPECT_TRUE(fs::is_directory(folder.value()));
  }
  // A shared folder (mode 1777) in which someone else got there first.
  TemporaryFolder shared;
  ::chmod(shared.path().c_str(), 01777);
  TemporaryFolder victim;
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> plant;
  };
  std::vector<Case> cases = {
      {"a symbolic link into the victim's files",
       [&](const std::string& folder) { fs::create_directory_symlink(victim.path(), folder); }},
      {"a folder open to everyone",
       [](const std::string& folder) {
         fs::create_directory(folder);
         ::chmod(folder.c_str(), 0777);
       }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a folder of another user's", [](const std::string& folder) {
                       fs::create_directory(folder);
                       ::chmod(folder.c_str(), 0700);
                       ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& planted : cases) {
    SCOPED_TRACE(planted.name);
    fs::remove_all(shared.path() + "/tolvane");
    planted.plant(shared.path() + "/tolvane");
    for (const auto& variables : std::vector<std::map<std::string, std::optional<std::string>>>{
             {{"XDG_CACHE_HOME", shared.path()}},
             {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", std::nullopt}, {"XDG_RUNTIME_DIR", shared.path()}}}) {
      Environment environment(variables);
      Result<std::string> folder = cacheFolder();
      ASSERT_FALSE(folder) << folder.value();
      EXPECT_EQ(
          folder.error().localizedDescription.rfind("cannot use the cache folder " + shared.path() + "/tolvane: ", 0),
          0u)
          << folder.error().localizedDescription;
    }
    EXPECT_TRUE(fs::is_empty(victim.path())) << "nothing was made through the link";
  }
}

}  // namespace
}  // namespace tolvane::testing

// tolvane --library through the real process, on what an unlucky user's machine holds: an --index
// that names something else, a cache folder someone else made, a library of hostile files, several
// helpers starting at once. The user's data is never touched, memory stays bounded, and the helper
// leaves its index closed when it ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_files.h"
#include "support/helper_process.h"
#include "support/hostile_files.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> environmentFor(const std::string& cache) {
  return {{"XDG_CACHE_HOME", cache}, {"GST_REGISTRY", gstreamerRegistry()}};
}

struct Finished {
  std::optional<int> status;
  std::vector<Json> lines;
  std::string error;
};

Finished runToEnd(const std::vector<std::string>& arguments,
                  const std::vector<std::pair<std::string, std::string>>& environment) {
  HelperProcess helper(SpawnOptions{.arguments = arguments, .environment = environment});
  helper.closeInput();
  Finished finished;
  for (auto line = helper.readLine(Millis(60000)); line; line = helper.readLine(Millis(60000))) {
    finished.lines.push_back(Json::parse(*line, nullptr, false));
  }
  finished.status = helper.waitExit(Millis(60000));
  finished.error = helper.stderrText();
  return finished;
}

// Runs the helper to its end with its output thrown away: its exit status and the peak resident
// memory of the library program, read from its own high-water mark while it runs (the kernel's
// maxrss of a child started with vfork counts the test's own memory too).
struct Peak {
  int status = -1;
  long peakKiB = 0;
};
Peak runForPeak(std::vector<std::string> arguments,
                const std::vector<std::pair<std::string, std::string>>& environment) {
  HelperProcess helper(SpawnOptions{.arguments = std::move(arguments), .environment = environment});
  helper.closeInput();
  const std::string comm = "/proc/" + std::to_string(helper.pid()) + "/comm";
  Peak peak;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::optional<int> status;
  while (!(status = helper.waitExit(Millis(0))) && std::chrono::steady_clock::now() < deadline) {
    std::string name;
    std::getline(std::ifstream(comm), name);
    if (name == "tolvane-library") peak.peakKiB = std::max(peak.peakKiB, helper.residentKiB("VmHWM:"));
    helper.readLinesFor(Millis(1));  // the song lines, drained
  }
  peak.status = status.value_or(-1);
  return peak;
}

// What is at a path, to see that nothing was touched.
std::string snapshot(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "gone";
  std::string state =
      std::to_string(info.st_mode) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_rdev);
  if (S_ISREG(info.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    state += ":" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (S_ISDIR(info.st_mode)) {
    for (const auto& entry : fs::directory_iterator(path)) state += ":" + entry.path().filename().string();
  }
  return state;
}

TEST(LibrarySafetyTest, IndexThatNamesSomethingElseIsRefusedBeforeAnythingIsTouched) {
  TemporaryFolder library, cache, user;
  makeAudioFile(library.file("one.flac"), AudioFormat::flac, 0.3);
  struct Row {
    std::string path;
    std::string said;
  };
  writeFile(user.file("Music/song.flac"), "the user's music");
  writeFile(user.file("thesis.txt"), "years of work");
  ASSERT_EQ(::mkfifo(user.file("pipe").c_str(), 0600), 0);
  std::vector<Row> rows = {{user.path() + "/Music", "it is a folder"},
                           {user.path() + "/thesis.txt", "it is a file that is not an SQLite database"},
                           {user.path() + "/pipe", "it is a FIFO"}};
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod(user.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    rows.push_back({user.path() + "/null", "it is a device"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string before = snapshot(row.path);
    for (const bool listing : {true, false}) {
      std::vector<std::string> arguments = {"--library", library.path(), "--index", row.path};
      if (listing) arguments.push_back("--list");
      const Finished refused = runToEnd(arguments, environmentFor(cache.path()));
      EXPECT_EQ(refused.status, 2);
      EXPECT_TRUE(refused.lines.empty());
      EXPECT_EQ(refused.error, "tolvane: cannot use '" + row.path + "' as the index: " + row.said + "\n");
      EXPECT_EQ(snapshot(row.path), before);
    }
    EXPECT_FALSE(fs::exists(row.path + ".bad"));
  }
}

TEST(LibrarySafetyTest, CacheFolderSomeoneElseMadeIsRefused) {
  TemporaryFolder library, shared, victim;
  makeAudioFile(library.file("one.flac"), AudioFormat::flac, 0.3);
  ::chmod(shared.path().c_str(), 01777);
  // Without a cache folder or a home of its own, the helper uses its runtime folder.
  std::vector<std::pair<std::string, std::string>> environment = {
      {"XDG_CACHE_HOME", ""}, {"HOME", ""}, {"XDG_RUNTIME_DIR", shared.path()}};
  fs::create_directory_symlink(victim.path(), shared.path() + "/tolvane");
  const Finished refused = runToEnd({"--library", library.path(), "--list"}, environment);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.error,
            "tolvane: cannot use the cache folder " + shared.path() + "/tolvane: it is a symbolic link\n");
  EXPECT_TRUE(fs::is_empty(victim.path()));

  fs::remove(shared.path() + "/tolvane");
  const Finished listed = runToEnd({"--library", library.path(), "--list"}, environment);
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.lines.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::lstat((shared.path() + "/tolvane").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(LibrarySafetyTest, HostileLibraryIsListedWithBoundedMemoryAndTheHelperStaysUp) {
  TemporaryFolder library, cache;
  for (const char* folder : {"mem", "huge", "bomb", "svg", "fine"}) {
    makeAudioFile(library.file(std::string(folder) + "/song.flac"), AudioFormat::flac, 0.3);
  }
  fs::create_symlink("/proc/self/mem", library.path() + "/mem/cover.jpg");
  writeSparseFile(library.path() + "/huge/cover.jpg", 2ull << 30);
  writePngBomb(library.path() + "/bomb/cover.png", 30000, 30000);
  writeFile(library.path() + "/svg/cover.png", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>");
  makeAudioFile(cache.path() + "/plain.mp3", AudioFormat::mp3, 0.5);
  writeMp3WithHugeTitle(library.path() + "/fine/title.mp3", cache.path() + "/plain.mp3", 100u << 20);
  writeSparseFile(library.path() + "/fine/zeros.mp3", 20ull << 30);

  // The helper first, on a fresh cache: it answers, and the scan of these files does not end it.
  HelperProcess helper(SpawnOptions{.arguments = {"--library", library.path(), "--audio-sink", "fakesink"},
                                    .environment = environmentFor(cache.path())});
  helper.sendLine({{"type", "check"}, {"id", 1}});
  EXPECT_TRUE(helper.readUntil(isAnswerTo(1), Millis(30000)));

  // The listing waits for nothing the helper holds up, and stays small.
  const Peak listing = runForPeak({"--library", library.path(), "--list"}, environmentFor(cache.path()));
  EXPECT_EQ(listing.status, 0);
  if (!helperSanitized()) {  // the sanitizers' own memory is not the helper's
    EXPECT_LT(listing.peakKiB, 100 * 1024);
  }
  const Finished listed = runToEnd({"--library", library.path(), "--list"}, environmentFor(cache.path()));
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.error, "tolvane: 7 audio files seen, 6 songs indexed, 1 skipped (0 read, 0 removed)\n");
  ASSERT_EQ(listed.lines.size(), 6u);
  int hugeTitles = 0;
  for (const Json& song : listed.lines) {
    EXPECT_FALSE(song.contains("artwork")) << song.dump().substr(0, 200);
    // The hundred-megabyte title, cut to its first 1,024 characters.
    if (song.value("title", "").rfind("aaa", 0) == 0) {
      ++hugeTitles;
      EXPECT_EQ(song.value("title", ""), std::string(1024, 'a'));
    }
  }
  EXPECT_EQ(hugeTitles, 1);
  for (const auto& entry : fs::directory_iterator(cache.path() + "/tolvane")) {
    if (entry.is_regular_file()) {
      EXPECT_LT(entry.file_size(), 1u << 20) << entry.path();
    }
  }

  helper.sendLine({{"type", "check"}, {"id", 2}});
  EXPECT_TRUE(helper.readUntil(isAnswerTo(2), Millis(30000)));
  EXPECT_TRUE(helper.running());
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(Millis(30000)), 0);
  EXPECT_EQ(helper.stderrText(), "");
}

// A small tmpfs mounted on a folder for the test's time; not mounted where the test may not mount.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& at) : at_(at) {
    mounted_ = ::mount("tolvane-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

  // Fills what is left with one file; `fill` again after `empty` fills it anew.
  void fill() {
    const int fd = ::open((at_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(64 * 1024, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    for (std::size_t size = 4096; fd >= 0 && size > 0; size /= 2) {
      while (::write(fd, block.data(), size) > 0) {
      }
    }
    if (fd >= 0) ::close(fd);
  }
  void empty() { ::unlink((at_ + "/filler").c_str()); }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST(LibrarySafetyTest, FullCacheFileSystemIsAnErrorAndTheIndexSurvivesIt) {
  TemporaryFolder library, cache;
  SmallFileSystem disk(cache.path());
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  for (int i = 0; i < 20; ++i)
    makeAudioFile(library.file("a/" + std::to_string(10 + i) + ".flac"), AudioFormat::flac, 0.2);
  const auto environment = environmentFor(cache.path());
  ASSERT_EQ(runToEnd({"--library", library.path(), "--list"}, environment).lines.size(), 20u);

  for (int i = 0; i < 10; ++i)
    makeAudioFile(library.file("b/" + std::to_string(10 + i) + ".flac"), AudioFormat::flac, 0.2);
  disk.fill();
  const Finished full = runToEnd({"--library", library.path(), "--list"}, environment);
  EXPECT_EQ(full.status, 1);
  EXPECT_TRUE(full.lines.empty());
  // SQLite's words for it, with the system's: "disk I/O error (No space left on device)".
  EXPECT_NE(full.error.find("No space left on device"), std::string::npos) << full.error;
  EXPECT_EQ(full.error.find('\n'), full.error.size() - 1) << "one line: " << full.error;

  // The helper answers from the index as it is, and sets nothing aside either.
  {
    HelperProcess helper(SpawnOptions{.arguments = {"--library", library.path(), "--audio-sink", "fakesink"},
                                      .environment = environment});
    helper.sendLine({{"type", "check"}, {"id", 1}});
    EXPECT_TRUE(helper.readUntil(isAnswerTo(1), Millis(30000)));
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(Millis(10000)), 0);
  }
  for (const auto& entry : fs::recursive_directory_iterator(cache.path())) {
    EXPECT_EQ(entry.path().string().find(".bad"), std::string::npos) << entry.path();
  }

  // Space is back: every song, and only the new files are read.
  disk.empty();
  const Finished after = runToEnd({"--library", library.path(), "--list"}, environment);
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.lines.size(), 30u);
  EXPECT_NE(after.error.find("(10 read, 0 removed)"), std::string::npos) << after.error;
}

// The threads of a process with their I/O class (ioprio_get) and nice value.
struct ThreadPriority {
  int ioClass = 0;
  long nice = 0;
};
std::vector<ThreadPriority> threadPriorities(pid_t pid) {
  std::vector<ThreadPriority> threads;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    const int tid = std::stoi(task.path().filename().string());
    ThreadPriority priority;
    const long value = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, tid);
    priority.ioClass = value < 0 ? -1 : static_cast<int>(value >> 13);
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) priority.nice = std::stol(field);
    }
    threads.push_back(priority);
  }
  return threads;
}

TEST(LibrarySafetyTest, HelperRescansAtIdlePriorityAndEndsWithItsIndexClosed) {
  TemporaryFolder library, cache;
  makeAudioFile(library.file("one.flac"), AudioFormat::flac, 0.3);
  const std::string index = cache.path() + "/index.sqlite";
  ASSERT_EQ(runToEnd({"--library", library.path(), "--index", index, "--list"}, environmentFor(cache.path())).status,
            0);
  makeAudioFile(library.file("two.flac"), AudioFormat::flac, 0.3);

  HelperProcess helper(
      SpawnOptions{.arguments = {"--library", library.path(), "--index", index, "--audio-sink", "fakesink"},
                   .environment = environmentFor(cache.path())});
  helper.sendLine({{"type", "check"}, {"id", 1}});
  ASSERT_TRUE(helper.readUntil(isAnswerTo(1), Millis(30000)));
  // The scan's thread: idle I/O class (3), nice 10.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    for (const ThreadPriority& thread : threadPriorities(helper.pid())) {
      if (thread.ioClass == 3 && thread.nice == 10) found = true;
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(found) << "no thread of the helper runs at idle I/O priority and nice 10";

  // Once the scan is over (its lock free, two.flac listed), a request reads the index; then the
  // end of input ends the helper at once, with the index closed: no journal files left.
  const auto scanned = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < scanned) {
    const int fd = ::open((index + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (free) {
      const Finished listed =
          runToEnd({"--library", library.path(), "--index", index, "--list"}, environmentFor(cache.path()));
      done = listed.lines.size() == 2 && listed.error.find("(0 read") != std::string::npos;
    }
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done);
  helper.sendLine({{"type", "play"}, {"id", 2}, {"ids", {std::to_string(0)}}});
  ASSERT_TRUE(helper.readUntil(isAnswerTo(2), Millis(30000)));
  const auto closed = std::chrono::steady_clock::now();
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(Millis(10000)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(index + "-wal"));
  EXPECT_FALSE(fs::exists(index + "-shm"));
  EXPECT_EQ(helper.stderrText(), "");
}

TEST(LibrarySafetyTest, HelpersAndAListingStartingTogetherNeverSetTheIndexAside) {
  TemporaryFolder library;
  for (int i = 0; i < 40; ++i) {
    makeAudioFile(library.file("album/" + std::to_string(10 + i) + ".flac"), AudioFormat::flac, 0.2);
  }
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    TemporaryFolder cache;  // fresh: nobody has made the index yet
    const auto environment = environmentFor(cache.path());
    std::vector<std::unique_ptr<HelperProcess>> helpers;
    for (int i = 0; i < 2; ++i) {
      helpers.push_back(std::make_unique<HelperProcess>(SpawnOptions{
          .arguments = {"--library", library.path(), "--audio-sink", "fakesink"}, .environment = environment}));
    }
    const Finished listed = runToEnd({"--library", library.path(), "--list"}, environment);
    EXPECT_EQ(listed.status, 0);
    ASSERT_EQ(listed.lines.size(), 40u) << listed.error;
    // Every song the listing printed is known to both helpers.
    for (auto& helper : helpers) {
      helper->sendLine({{"type", "play"}, {"id", 7}, {"ids", {listed.lines.front()["id"], listed.lines.back()["id"]}}});
      const std::optional<Json> answer = helper->readUntil(isAnswerTo(7), Millis(30000));
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->contains("error")) << answer->dump();
      helper->closeInput();
      EXPECT_EQ(helper->waitExit(Millis(10000)), 0);
      EXPECT_EQ(helper->stderrText(), "");
    }
    for (const auto& entry : fs::recursive_directory_iterator(cache.path())) {
      EXPECT_EQ(entry.path().string().find(".bad"), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace tolvane::testing

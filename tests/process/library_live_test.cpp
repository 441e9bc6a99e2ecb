// A live library through the real process: files and folders added, changed, renamed and removed
// below the library's folder while the helper runs are seen through "search" within two seconds;
// the watcher sleeps while nothing changes; a user out of inotify watches gets no message and still
// a catalog that follows what is watched.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_files.h"
#include "support/helper_process.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The sanitizers make the scans several times slower.
const Millis withinTwoSeconds(helperSanitized() ? 6000 : 2000);
// Time for an answer, and for the scan at start.
constexpr Millis soon(10000);

class LiveLibraryTest : public ::testing::Test {
 protected:
  // A half-second template that addSong copies for every song.
  void SetUp() override { makeAudioFile(cache.path() + "/template.flac", AudioFormat::flac, 0.5); }

  // Only a started helper is checked: a live run must write nothing to stderr.
  void TearDown() override {
    if (helper) {
      EXPECT_EQ(helper->stderrText(), "") << "the helper wrote to stderr";
    }
  }

  // A song file at `path` titled `title`, written aside and moved in, or written in place.
  void addSong(const std::string& path, const std::string& title) {
    // The copy is tagged aside first, so the file arrives in the library with its title already
    // set.
    const std::string aside = cache.path() + "/aside.flac";
    // overwrite_existing because the same aside file is reused by every call.
    fs::copy_file(cache.path() + "/template.flac", aside, fs::copy_options::overwrite_existing);
    tagFile(aside, {.title = title, .artist = "Live"});
    // Creates any missing folders, which gives the "folder made with a folder in it" step two new
    // folders at once.
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(aside, path, fs::copy_options::overwrite_existing);
  }

  // `before` is a command that starts the helper: its first element becomes the binary, and the
  // rest, then the helper's own binary, go ahead of the arguments;
  // {"unshare","-Ur","sh","-c",script} runs sh with $0 set to the helper and "$@" set to its
  // arguments.
  void start(const std::vector<std::string>& before = {}) {
    SpawnOptions options{.arguments = {"--library", library.path(), "--audio-sink", "fakesink"},
                         .environment = {{"XDG_CACHE_HOME", cache.path()}}};
    if (!before.empty()) {
      options.arguments.insert(options.arguments.begin(), options.binary);
      options.arguments.insert(options.arguments.begin(), before.begin() + 1, before.end());
      options.binary = before.front();
    }
    helper = std::make_unique<HelperProcess>(options);
  }

  // The songs of the catalog: title to song object.
  std::map<std::string, Json> catalog() {
    // A limit of 1000 gets the whole catalog in one page.
    helper->sendLine({{"type", "search"}, {"id", ++lastId}, {"limit", 1000}});
    const std::optional<Json> answer = helper->readUntil(isAnswerTo(lastId), soon);
    EXPECT_TRUE(answer && answer->contains("songs")) << (answer ? answer->dump() : "no answer");
    std::map<std::string, Json> songs;
    if (answer && answer->contains("songs")) {
      // Keyed by title, so two songs with one title would leave only the later one; every title in
      // these tests is distinct.
      for (const Json& song : (*answer)["songs"]) songs[song.value("title", "")] = song;
    }
    return songs;
  }

  // Asks until the catalog satisfies `holds`, for at most `timeout`: how long it took, or nullopt.
  std::optional<Millis> until(const std::function<bool(const std::map<std::string, Json>&)>& holds,
                              Millis timeout = withinTwoSeconds) {
    // Polls every 20 ms; the condition is tested before the time is, so a catalog that holds on
    // the last poll still counts.
    const auto started = Clock::now();
    for (;;) {
      const bool held = holds(catalog());
      const auto took = std::chrono::duration_cast<Millis>(Clock::now() - started);
      if (held) return took;
      if (took > timeout) return std::nullopt;
      std::this_thread::sleep_for(Millis(20));
    }
  }

  TemporaryFolder library;
  TemporaryFolder outside;
  TemporaryFolder cache;
  std::unique_ptr<HelperProcess> helper;
  int lastId = 0;
};

// The "link" of the song titled `title`, or an empty string when there is no such song.
std::string linkOf(const std::map<std::string, Json>& songs, const std::string& title) {
  const auto song = songs.find(title);
  return song == songs.end() ? "" : song->second.value("link", "");
}

TEST_F(LiveLibraryTest, ChangesBelowTheLibraryShowInSearchWithinTwoSeconds) {
  const std::string root = library.path();
  addSong(root + "/A/one.flac", "One");
  addSong(root + "/B/two.flac", "Two");
  addSong(root + "/B/three.flac", "Three");
  // These files sit outside the library until a later step links or moves their folders in.
  addSong(outside.path() + "/Linked/eight.flac", "Eight");
  addSong(outside.path() + "/Away/six.flac", "Six");
  start();
  // Only the three songs below the library are found by the first scan.
  ASSERT_TRUE(until([](const auto& songs) { return songs.size() == 3; }, soon)) << "the scan at start";
  const std::map<std::string, Json> first = catalog();

  struct Step {
    const char* name;
    std::function<void()> change;
    std::function<bool(const std::map<std::string, Json>&)> seen;
  };
  const Step steps[] = {
      {"a file added to a folder", [&] { addSong(root + "/A/four.flac", "Four"); },
       [](const auto& songs) { return songs.contains("Four"); }},
      {"a file re-tagged in place", [&] { tagFile(root + "/B/two.flac", {.title = "Two (remastered)"}); },
       [&](const auto& songs) {
         // A re-tagged file keeps its path and so keeps the id "Two" had before.
         return songs.contains("Two (remastered)") && !songs.contains("Two") &&
                songs.at("Two (remastered)")["id"] == first.at("Two")["id"];
       }},
      {"a file renamed", [&] { fs::rename(root + "/B/three.flac", root + "/B/tres.flac"); },
       [&](const auto& songs) { return linkOf(songs, "Three") == "file://" + root + "/B/tres.flac"; }},
      {"a folder made with a folder in it", [&] { addSong(root + "/C/D/five.flac", "Five"); },
       [](const auto& songs) { return songs.contains("Five"); }},
      {"a folder moved in from outside", [&] { fs::rename(outside.path() + "/Away", root + "/E"); },
       [&](const auto& songs) { return linkOf(songs, "Six") == "file://" + root + "/E/six.flac"; }},
      {"a folder renamed", [&] { fs::rename(root + "/C", root + "/C2"); },
       [&](const auto& songs) { return linkOf(songs, "Five") == "file://" + root + "/C2/D/five.flac"; }},
      {"a file added in the renamed folder", [&] { addSong(root + "/C2/D/seven.flac", "Seven"); },
       [&](const auto& songs) { return linkOf(songs, "Seven") == "file://" + root + "/C2/D/seven.flac"; }},
      {"a link to a folder outside", [&] { fs::create_directory_symlink(outside.path() + "/Linked", root + "/L"); },
       [](const auto& songs) { return songs.contains("Eight"); }},
      {"a file added behind the link", [&] { addSong(outside.path() + "/Linked/nine.flac", "Nine"); },
       [&](const auto& songs) { return linkOf(songs, "Nine") == "file://" + root + "/L/nine.flac"; }},
      {"a file removed", [&] { fs::remove(root + "/A/four.flac"); },
       [](const auto& songs) { return !songs.contains("Four"); }},
      {"a folder removed with its songs", [&] { fs::remove_all(root + "/B"); },
       [](const auto& songs) { return !songs.contains("Two (remastered)") && !songs.contains("Three"); }},
      {"a folder moved out of the library", [&] { fs::rename(root + "/E", outside.path() + "/Back"); },
       [](const auto& songs) { return !songs.contains("Six"); }},
  };
  // The steps build on each other in order: "Seven" goes into the renamed C2, and "Nine" behind
  // the link made just before it.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::optional<Millis> took = until(step.seen);
    EXPECT_TRUE(took) << "not seen within " << withinTwoSeconds.count() << " ms";
  }
  const std::map<std::string, Json> last = catalog();
  // What remains: One, Five, Seven, Eight and Nine.
  EXPECT_EQ(last.size(), 5u) << "One, Five, Seven, Eight, Nine";
  EXPECT_EQ(last.at("One"), first.at("One")) << "an untouched song keeps its id and all";
}

TEST_F(LiveLibraryTest, AQueuedSongThatLeavesTheCatalogIsPassedOverWhenItsTurnComes) {
  // Three seconds long, so the file can be removed while the first song is still playing.
  makeAudioFile(cache.path() + "/long.flac", AudioFormat::flac, 3.0);
  fs::copy_file(cache.path() + "/long.flac", library.path() + "/1.flac");
  tagFile(library.path() + "/1.flac", {.title = "First"});
  for (const char* title : {"Second", "Third", "Leaving", "Last"})
    addSong(library.path() + "/" + title + ".flac", title);
  helper = std::make_unique<HelperProcess>(
      SpawnOptions{.arguments = {"--library", library.path(), "--audio-sink", "fakesink sync=true"},
                   .environment = {{"XDG_CACHE_HOME", cache.path()}}});
  ASSERT_TRUE(until([](const auto& songs) { return songs.size() == 5; }, soon));
  const std::map<std::string, Json> songs = catalog();
  const std::string leaving = songs.at("Leaving")["id"];
  Json ids = Json::array();
  for (const char* title : {"First", "Second", "Third", "Leaving", "Last"}) ids.push_back(songs.at(title)["id"]);
  // The five songs queued in this order, "Leaving" fourth.
  helper->sendLine({{"type", "play"}, {"id", "p"}, {"ids", ids}});
  ASSERT_TRUE(helper->readUntil(isAnswerTo("p"), soon));
  // Gone while the first song plays, its turn three songs away.
  fs::remove(library.path() + "/Leaving.flac");
  EXPECT_TRUE(until([](const auto& now) { return !now.contains("Leaving"); }));
  std::vector<Json> seen;
  // Reads until the queue has ended, keeping every line before that in `seen`.
  ASSERT_TRUE(
      helper->readUntil([](const Json& line) { return line.value("status", "") == "ended"; }, Millis(30000), &seen));
  bool lastPlayed = false;
  for (const Json& line : seen) {
    // No line may name the removed song, whatever its kind.
    EXPECT_NE(songIdOf(line), leaving) << line.dump();
    if (isState(line) && line.value("status", "") == "playing" &&
        songIdOf(line) == std::string(songs.at("Last")["id"])) {
      lastPlayed = true;
    }
  }
  EXPECT_TRUE(lastPlayed) << "the song after the one that left did not play";
}

// The context switches of the helper's thread named `name` (0 when there is none).
long switchesOf(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    long switches = 0;
    for (std::string line; std::getline(status, line);) {
      // 24 and 27 are the lengths of the two labels, colon included; stol skips the spaces that
      // follow.
      if (line.starts_with("voluntary_ctxt_switches:")) switches += std::stol(line.substr(24));
      if (line.starts_with("nonvoluntary_ctxt_switches:")) switches += std::stol(line.substr(27));
    }
    return switches;
  }
  // 0 when no thread has that name, which the caller takes as there being no watcher.
  return 0;
}

TEST_F(LiveLibraryTest, TheWatcherSleepsWhileNothingChanges) {
  for (int i = 0; i < 3; ++i) addSong(library.path() + "/F" + std::to_string(i) + "/s.flac", "S" + std::to_string(i));
  start();
  ASSERT_TRUE(until([](const auto& songs) { return songs.size() == 3; }, soon));
  // Past the scan at start and its last write to the index.
  std::this_thread::sleep_for(Millis(500));
  const long before = switchesOf(helper->pid(), "tolvane-watch");
  ASSERT_GT(before, 0) << "no watcher thread";
  // Over ten quiet seconds the count must not change at all: a single wake-up fails the test.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(switchesOf(helper->pid(), "tolvane-watch"), before) << "the watcher woke while nothing changed";
  // And it wakes for a change.
  addSong(library.path() + "/F0/t.flac", "T");
  EXPECT_TRUE(until([](const auto& songs) { return songs.contains("T"); }));
}

TEST_F(LiveLibraryTest, AUserOutOfWatchesGetsNoMessageAndTheWatchedFoldersStillFollow) {
  // The helper in a user namespace of its own, whose limit of inotify watches is two: the library's
  // folder and its first subfolder.
  if (::access("/usr/bin/unshare", X_OK) != 0 ||
      std::system("unshare -Ur sh -c 'echo 2 > /proc/sys/user/max_inotify_watches' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no user namespace with a limit of watches of its own";
  }
  addSong(library.path() + "/A/one.flac", "One");
  addSong(library.path() + "/B/two.flac", "Two");
  addSong(library.path() + "/C/three.flac", "Three");
  // The prefix from start() runs the helper in that namespace with the limit of two watches.
  start({"/usr/bin/unshare", "-Ur", "sh", "-c", "echo 2 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""});
  // The scan at start still finds all three songs, even those in folders it cannot watch.
  ASSERT_TRUE(until([](const auto& songs) { return songs.size() == 3; }, soon));
  // A, the first subfolder, and the library's root are both watched, so both new files must show
  // up.
  addSong(library.path() + "/A/four.flac", "Four");
  addSong(library.path() + "/new.flac", "New");
  EXPECT_TRUE(until([](const auto& songs) { return songs.contains("Four") && songs.contains("New"); }));
  // Closing input must end the helper with status 0; TearDown then checks that stderr stayed
  // empty.
  helper->closeInput();
  EXPECT_EQ(helper->waitExit(soon), 0);
}

}  // namespace
}  // namespace tolvane::testing

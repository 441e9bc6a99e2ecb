// The live library's bookkeeping of its folders' watches, driven by hand: what inotify's events make
// it read again, when (a burst read once it is quiet, a long one no later than its cap), and the
// fallback of rereading everything while some folder goes unwatched.

#include "music_service/library/folder_watches.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// Folders as paths to inodes; a watch is an inode's, whatever the path it was asked by.
class FakeWatchSystem final : public WatchSystem {
 public:
  WatchResult add(const std::string& path) override {
    ++adds;
    const auto inode = inodes.find(path);
    if (inode == inodes.end()) return WatchResult{std::nullopt, true};  // not there
    if (const auto watch = watches.find(inode->second); watch != watches.end()) {
      return WatchResult{watch->second, !untold.contains(path)};
    }
    if (watches.size() >= limit) return WatchResult{std::nullopt, false};
    const int descriptor = next++;
    watches[inode->second] = descriptor;
    return WatchResult{descriptor, !untold.contains(path)};
  }
  void remove(int descriptor) override {
    removed.insert(descriptor);
    std::erase_if(watches, [&](const auto& watch) { return watch.second == descriptor; });
  }
  int descriptorOf(const std::string& path) const { return watches.at(inodes.at(path)); }

  std::map<std::string, int> inodes;  // path -> inode
  std::map<int, int> watches;         // inode -> descriptor
  std::set<std::string> untold;       // paths on a file system that does not tell its changes
  std::set<int> removed;
  std::size_t limit = 1000;
  std::size_t adds = 0;
  int next = 1;
};

class FolderWatchesTest : public ::testing::Test {
 protected:
  FolderWatchesTest() {
    system.inodes = {{"/lib", 1}, {"/lib/A", 2}, {"/lib/A/B", 3}, {"/lib/A/B/C", 4}, {"/lib/D", 5}};
  }

  // A scan of the whole library, at `now`.
  void wholeScan(TimePoint now, const std::vector<std::string>& folders = {"", "A", "A/B", "A/B/C", "D"}) {
    watches.wholeScanStarting();
    for (const std::string& folder : folders) EXPECT_TRUE(watches.entering(folder)) << folder;
    watches.wholeScanDone(now);
  }

  FolderEvent event(const std::string& folder, std::uint32_t mask, const std::string& name = "") {
    return FolderEvent{system.descriptorOf(folder.empty() ? "/lib" : "/lib/" + folder), mask, name};
  }

  FakeWatchSystem system;
  WatchTiming timing{.quiet = 250ms, .longest = 5s, .fallback = 5min};
  FolderWatches watches{"/lib", system, timing};
  TimePoint start{std::chrono::hours(1)};
};

TEST_F(FolderWatchesTest, EventsNameTheFoldersToReadAgain) {
  struct Row {
    const char* name;
    std::vector<std::tuple<std::string, std::uint32_t, std::string>> events;  // folder, mask, entry
    bool everything;
    std::set<std::string> folders, trees;
  };
  const Row rows[] = {
      {"a file made, then written", {{"A", IN_CREATE, "x.flac"}, {"A", IN_CLOSE_WRITE, "x.flac"}}, false, {"A"}, {}},
      {"files changed in two folders",
       {{"A/B", IN_MODIFY, "x.flac"}, {"", IN_ATTRIB, "y.mp3"}},
       false,
       {"A/B", ""},
       {}},
      {"a file moved between folders", {{"A", IN_MOVED_FROM, "x"}, {"D", IN_MOVED_TO, "x"}}, false, {"A", "D"}, {}},
      {"a file removed", {{"D", IN_DELETE, "x.flac"}}, false, {"D"}, {}},
      {"a folder made or moved in is read whole",
       {{"A", IN_CREATE | IN_ISDIR, "New"}, {"D", IN_MOVED_TO | IN_ISDIR, "In"}},
       false,
       {},
       {"A/New", "D/In"}},
      {"a folder made readable is read whole", {{"A", IN_ATTRIB | IN_ISDIR, "B"}}, false, {}, {"A/B"}},
      {"a folder removed: the folder it was in", {{"A", IN_DELETE | IN_ISDIR, "B"}}, false, {"A"}, {}},
      {"a file system unmounted from a folder", {{"A/B", IN_UNMOUNT, ""}}, false, {}, {"A/B"}},
      {"the events were too many", {{"A", IN_CREATE, "x"}, {"", IN_Q_OVERFLOW, ""}}, true, {}, {}},
      {"the library's folder moved away", {{"", IN_MOVE_SELF, ""}}, true, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    wholeScan(start);
    for (const auto& [folder, mask, name] : row.events) {
      FolderEvent e = mask == IN_Q_OVERFLOW ? FolderEvent{-1, IN_Q_OVERFLOW, ""} : event(folder, mask, name);
      watches.take(e, start);
    }
    ASSERT_TRUE(watches.due());
    const Rescan rescan = watches.takeRescan(*watches.due());
    EXPECT_EQ(rescan.everything, row.everything);
    EXPECT_EQ(rescan.changes.folders, row.folders);
    EXPECT_EQ(rescan.changes.trees, row.trees);
    EXPECT_EQ(watches.due(), std::nullopt) << "nothing more to wait for";
  }
}

TEST_F(FolderWatchesTest, WhatTheScanLeavesOutTellsNothing) {
  wholeScan(start);
  struct Row {
    const char* name;
    FolderEvent event;
  };
  const Row rows[] = {
      {"a hidden file", event("A", IN_CLOSE_WRITE, ".x.flac.part")},
      {"a hidden folder", event("A", IN_CREATE | IN_ISDIR, ".cache")},
      {"a folder that goes: its parent tells it", event("A/B", IN_DELETE_SELF)},
      {"a descriptor that is not ours", FolderEvent{99, IN_CREATE, "x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    watches.take(row.event, start);
    EXPECT_EQ(watches.due(), std::nullopt);
  }
}

TEST_F(FolderWatchesTest, AFolderThatGoesTakesTheWatchesBelowItAlong) {
  wholeScan(start);
  const int b = system.descriptorOf("/lib/A/B"), c = system.descriptorOf("/lib/A/B/C");
  watches.take(event("A", IN_MOVED_FROM | IN_ISDIR, "B"), start);
  EXPECT_EQ(system.removed, (std::set<int>{b, c}));
  EXPECT_EQ(watches.watched(), 3u);
  // What the moved folders tell from where they went is not the library's.
  watches.takeRescan(start + 1s);
  watches.take(FolderEvent{c, IN_CREATE, "x"}, start + 2s);
  EXPECT_EQ(watches.due(), std::nullopt);
  // A watch the system dropped (its folder deleted) is forgotten.
  const int d = system.descriptorOf("/lib/D");
  watches.take(FolderEvent{d, IN_IGNORED, ""}, start + 3s);
  watches.take(FolderEvent{d, IN_CREATE, "x"}, start + 3s);
  EXPECT_EQ(watches.due(), std::nullopt);
  EXPECT_EQ(watches.watched(), 2u);
}

TEST_F(FolderWatchesTest, ABurstIsReadOnceQuietAndALongOneNoLaterThanItsCap) {
  wholeScan(start);
  watches.take(event("A", IN_CREATE, "x"), start);
  EXPECT_EQ(watches.due(), start + 250ms);
  watches.take(event("A", IN_CLOSE_WRITE, "x"), start + 200ms);
  EXPECT_EQ(watches.due(), start + 450ms) << "each change puts it off";
  // Changes that never stop: read five seconds after the first, and the next burst starts anew.
  for (auto t = 400ms; t < 7s; t += 100ms) watches.take(event("A", IN_MODIFY, "x"), start + t);
  EXPECT_EQ(watches.due(), start + 5s);
  EXPECT_EQ(watches.takeRescan(start + 5s).changes.folders, std::set<std::string>{"A"});
  watches.take(event("D", IN_MODIFY, "y"), start + 7s);
  EXPECT_EQ(watches.due(), start + 7s + 250ms);
}

TEST_F(FolderWatchesTest, WhileSomeFolderGoesUnwatchedEverythingIsReadAgainEveryFiveMinutes) {
  struct Row {
    const char* name;
    std::function<void(FakeWatchSystem&)> limit;
  };
  const Row rows[] = {
      {"the user's watches run out", [](FakeWatchSystem& s) { s.limit = 3; }},
      {"a folder on a network's file system", [](FakeWatchSystem& s) { s.untold = {"/lib/A/B/C"}; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeWatchSystem limited;
    limited.inodes = system.inodes;
    row.limit(limited);
    FolderWatches live("/lib", limited, timing);
    live.wholeScanStarting();
    for (const char* folder : {"", "A", "A/B", "A/B/C", "D"}) EXPECT_TRUE(live.entering(folder)) << "read all the same";
    live.wholeScanDone(start);
    EXPECT_FALSE(live.complete());
    EXPECT_EQ(live.due(), start + 5min);
    // Changes in the folders watched are read at once all the same.
    live.take(FolderEvent{limited.descriptorOf("/lib/A"), IN_CREATE, "x"}, start + 1min);
    EXPECT_EQ(live.due(), start + 1min + 250ms);
    const Rescan changes = live.takeRescan(start + 1min + 250ms);
    EXPECT_FALSE(changes.everything);
    EXPECT_EQ(changes.changes.folders, std::set<std::string>{"A"});
    EXPECT_EQ(live.due(), start + 5min);
    EXPECT_TRUE(live.takeRescan(start + 5min).everything);
    // The next scan of everything finds every folder watched: the fallback ends.
    limited.limit = 1000;
    limited.untold.clear();
    live.wholeScanStarting();
    for (const char* folder : {"", "A", "A/B", "A/B/C", "D"}) live.entering(folder);
    live.wholeScanDone(start + 5min + 1s);
    EXPECT_TRUE(live.complete());
    EXPECT_EQ(live.due(), std::nullopt);
  }
}

TEST_F(FolderWatchesTest, ASecondWayIntoAWatchedFolderIsLeftOutUnlessTheFirstIsGone) {
  wholeScan(start);
  // A link made in D to A/B: the same folder, which A/B still leads to.
  system.inodes["/lib/D/L"] = 3;
  EXPECT_FALSE(watches.entering("D/L"));
  // A/B moved away from under a watch that is still there: the link is the way in now.
  system.inodes.erase("/lib/A/B");
  EXPECT_TRUE(watches.entering("D/L"));
  watches.take(FolderEvent{3, IN_CREATE, "x"}, start);
  ASSERT_TRUE(watches.due());
  EXPECT_EQ(watches.takeRescan(*watches.due()).changes.folders, std::set<std::string>{"D/L"});
  // A scan of everything takes the path it finds first without asking.
  system.inodes["/lib/A/B"] = 3;
  const std::size_t adds = system.adds;
  watches.wholeScanStarting();
  EXPECT_TRUE(watches.entering("A/B"));
  EXPECT_EQ(system.adds, adds + 1);
}

}  // namespace
}  // namespace tolvane::testing

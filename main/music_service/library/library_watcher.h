#pragma once

// A live library: its index is brought up to date when the watcher starts, and then again whenever
// files or folders below the library's folder change, as inotify tells it: only the folders that
// changed are read again, once a burst of changes has been quiet for a moment. Where inotify cannot
// watch every folder (the user's limit of watches reached, a network's file system), the whole
// library is read again every few minutes besides. Nothing is written to standard error.
//
// All of it runs on a thread of its own, at low CPU and idle disk priority, asleep while nothing
// changes: the main loop is never woken and never waits for it. The catalog reads what the scans
// commit.

#include <atomic>
#include <string>
#include <thread>

#include "music_service/library/folder_watches.h"

namespace tolvane {

class LibraryWatcher {
 public:
  // Watches the library in `root` (absolute), its index in `indexFile` and its cover pictures in
  // `artworkFolder`.
  LibraryWatcher(std::string root, std::string indexFile, std::string artworkFolder, WatchTiming timing = {});
  // Ends the scan in progress after the file it reads, and the thread with it.
  ~LibraryWatcher();
  LibraryWatcher(const LibraryWatcher&) = delete;
  LibraryWatcher& operator=(const LibraryWatcher&) = delete;

  // The name of the watcher's thread, as the system shows it.
  static constexpr const char* threadName = "tolvane-watch";

 private:
  void run();

  const std::string root_;
  const std::string indexFile_;
  const std::string artworkFolder_;
  const WatchTiming timing_;
  std::atomic<bool> stopping_{false};
  int wake_ = -1;       // an eventfd: readable once the watcher is to stop
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace tolvane

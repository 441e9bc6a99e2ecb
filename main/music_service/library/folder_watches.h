#pragma once

// What a live library knows of its folders' watches, and what it makes of their events: which
// folders to read again and when. The watches themselves are the system's (inotify); this keeps
// their bookkeeping and the timing, and touches no file, so that it can be driven by hand.
//
// Used by one thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "music_service/library/scanner.h"
#include "platform/clock.h"

namespace tolvane {

// What watching one folder gave.
struct WatchResult {
  std::optional<int> descriptor;  // none when the folder is not watched
  // False when changes below the folder may go untold: the user's limit of watches was reached, or
  // the folder is on a file system that does not tell changes made elsewhere (a network's).
  bool complete = true;
};

// The system's watches of folders.
class WatchSystem {
 public:
  virtual ~WatchSystem() = default;
  // Watches the folder at `path` (absolute; a link is followed). The same folder watched again, by
  // any path, gives the same descriptor.
  virtual WatchResult add(const std::string& path) = 0;
  virtual void remove(int descriptor) = 0;
};

// One event of a watched folder, as inotify tells it (its mask's IN_* flags; the name of the entry
// it concerns, or "" for the folder itself).
struct FolderEvent {
  int descriptor = -1;
  std::uint32_t mask = 0;
  std::string name;
};

struct WatchTiming {
  // A burst of changes is read once it has been quiet this long, but no later than `longest` after
  // its first change, however long it goes on.
  Duration quiet = std::chrono::milliseconds(250);
  Duration longest = std::chrono::seconds(5);
  // While some folder goes unwatched, the whole library is read again this often.
  Duration fallback = std::chrono::minutes(5);
};

// What to read again.
struct Rescan {
  bool everything = false;  // the whole library (and every folder watched anew)
  FolderChanges changes;    // else these
};

class FolderWatches {
 public:
  // The folders of the library at `root` (absolute), watched through `system`.
  FolderWatches(std::string root, WatchSystem& system, WatchTiming timing = {});
  FolderWatches(const FolderWatches&) = delete;
  FolderWatches& operator=(const FolderWatches&) = delete;

  // A scan of the whole library begins: every folder it enters is watched, and what is not is
  // counted anew.
  void wholeScanStarting();
  void wholeScanDone(TimePoint now);

  // The scan's hook (ScanHooks::entering): watches the folder `relative` before it is read. False
  // when a scan of some folders reaches a folder watched already under another path that still leads
  // to it: a second way into it, left out as a scan of the whole library leaves it out.
  bool entering(const std::string& relative);

  // An event read at `now`.
  void take(const FolderEvent& event, TimePoint now);

  // When the next rescan is due: when the changes seen have been quiet long enough, or, while some
  // folder goes unwatched, when the whole library is due to be read again; none while there is
  // nothing to wait for.
  std::optional<TimePoint> due() const;
  // What to read again at `now`, and forgets it: everything when the events were too many to tell
  // (the queue overflowed), when the library's folder itself went, or when the fallback's time has
  // come; else the folders that changed.
  Rescan takeRescan(TimePoint now);

  // Whether every folder of the last scan of the whole library is watched, and tells its changes.
  bool complete() const { return complete_; }
  std::size_t watched() const { return folders_.size(); }

 private:
  std::string pathOf(const std::string& relative) const;
  void noteChange(TimePoint now);
  // Stops watching `relative` and every folder below it.
  void forgetBelow(const std::string& relative);
  void forget(int descriptor);

  std::string root_;
  WatchSystem& system_;
  WatchTiming timing_;
  std::map<int, std::string> folders_;      // watched folder by descriptor
  std::map<std::string, int> descriptors_;  // and the other way, in path order
  bool wholeScan_ = false;
  bool complete_ = true;
  std::optional<TimePoint> lastWholeScan_;
  bool everything_ = false;
  FolderChanges changes_;
  std::optional<TimePoint> firstChange_, lastChange_;
};

}  // namespace tolvane

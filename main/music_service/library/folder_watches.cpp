#include "music_service/library/folder_watches.h"

#include <sys/inotify.h>

#include <algorithm>
#include <utility>

namespace tolvane {

namespace {

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

FolderWatches::FolderWatches(std::string root, WatchSystem& system, WatchTiming timing)
    : root_(std::move(root)), system_(system), timing_(timing) {}

std::string FolderWatches::pathOf(const std::string& relative) const {
  return relative.empty() ? root_ : root_ + "/" + relative;
}

void FolderWatches::wholeScanStarting() {
  wholeScan_ = true;
  complete_ = true;
}

void FolderWatches::wholeScanDone(TimePoint now) {
  wholeScan_ = false;
  lastWholeScan_ = now;
}

bool FolderWatches::entering(const std::string& relative) {
  const WatchResult watch = system_.add(pathOf(relative));
  if (!watch.complete) complete_ = false;
  if (!watch.descriptor) return true;  // read all the same, and again by the fallback's rescans
  const int descriptor = *watch.descriptor;
  if (const auto known = folders_.find(descriptor); known != folders_.end() && known->second != relative) {
    // The same folder under another path. A scan of the whole library leaves out second ways in
    // itself, so that the first way its order finds is the folder's path; a scan of some folders
    // asks whether the other path still leads to it.
    if (!wholeScan_) {
      const WatchResult other = system_.add(pathOf(known->second));
      if (other.descriptor == descriptor) return false;
    }
    descriptors_.erase(known->second);
  }
  if (const auto before = descriptors_.find(relative); before != descriptors_.end() && before->second != descriptor) {
    folders_.erase(before->second);
  }
  folders_[descriptor] = relative;
  descriptors_[relative] = descriptor;
  return true;
}

void FolderWatches::forget(int descriptor) {
  if (const auto known = folders_.find(descriptor); known != folders_.end()) {
    descriptors_.erase(known->second);
    folders_.erase(known);
  }
}

void FolderWatches::forgetBelow(const std::string& relative) {
  auto it = descriptors_.lower_bound(relative);
  while (it != descriptors_.end() && (it->first == relative || it->first.starts_with(relative + "/"))) {
    system_.remove(it->second);
    folders_.erase(it->second);
    it = descriptors_.erase(it);
  }
}

void FolderWatches::noteChange(TimePoint now) {
  if (!firstChange_) firstChange_ = now;
  lastChange_ = now;
}

void FolderWatches::take(const FolderEvent& event, TimePoint now) {
  if (event.mask & IN_Q_OVERFLOW) {
    // Events were lost: nothing tells which folders changed.
    everything_ = true;
    noteChange(now);
    return;
  }
  const auto known = folders_.find(event.descriptor);
  if (known == folders_.end()) return;  // a watch forgotten since
  const std::string folder = known->second;
  if (event.mask & IN_IGNORED) {
    forget(event.descriptor);  // the folder went, or its watch was removed
    return;
  }
  if (event.name.empty()) {
    // The folder itself: the folder it is in tells of its going, but the library's folder is in no
    // watched folder. An unmounted file system leaves the folder it was mounted on to be read.
    if (folder.empty() && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
      everything_ = true;
      noteChange(now);
    } else if (event.mask & IN_UNMOUNT) {
      changes_.trees.insert(folder);
      noteChange(now);
    }
    return;
  }
  if (event.name.front() == '.') return;  // hidden, as the scan leaves it
  const std::string entry = join(folder, event.name);
  if (event.mask & IN_ISDIR) {
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      // Gone from here (into another folder of the library, it is read there anew).
      forgetBelow(entry);
      changes_.folders.insert(folder);
    } else {
      // Made, moved in, or given other permissions: read whole.
      changes_.trees.insert(entry);
    }
  } else {
    changes_.folders.insert(folder);
  }
  noteChange(now);
}

std::optional<TimePoint> FolderWatches::due() const {
  if (firstChange_) return std::min(*lastChange_ + timing_.quiet, *firstChange_ + timing_.longest);
  if (!complete_) return lastWholeScan_.value_or(TimePoint{}) + timing_.fallback;
  return std::nullopt;
}

Rescan FolderWatches::takeRescan(TimePoint now) {
  Rescan rescan;
  const bool fallbackDue = !complete_ && now >= lastWholeScan_.value_or(TimePoint{}) + timing_.fallback;
  rescan.everything = everything_ || fallbackDue;
  if (!rescan.everything) rescan.changes = std::move(changes_);
  changes_ = {};
  everything_ = false;
  firstChange_.reset();
  lastChange_.reset();
  return rescan;
}

}  // namespace tolvane

#include "music_service/library/library_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "music_service/library/artwork_store.h"
#include "music_service/library/scanner.h"
#include "platform/background_priority.h"
#include "platform/memory.h"

namespace tolvane {

namespace {

// What a folder's watch is told: entries made, gone, moved, written or given other attributes (a
// touch, a chmod that makes a file readable), and the folder itself going.
constexpr std::uint32_t watchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                        IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose changes made by other machines inotify does not tell (from the kernel's
// magic.h and the file systems' own headers).
bool changesGoUntold(const struct statfs& system) {
  switch (static_cast<std::uint32_t>(system.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs, rclone, ...)
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
      return true;
    default: return false;
  }
}

// inotify's watches, on the descriptor `fd` (none when inotify could not be had).
class InotifyWatches final : public WatchSystem {
 public:
  explicit InotifyWatches(int fd) : fd_(fd) {}

  WatchResult add(const std::string& path) override {
    if (fd_ < 0) return WatchResult{std::nullopt, false};
    const int descriptor = ::inotify_add_watch(fd_, path.c_str(), watchedEvents);
    if (descriptor < 0) {
      // The watch limit (ENOSPC) or the kernel's memory: the folder goes unwatched. A folder that
      // cannot be read or is gone tells its changes through the folder it is in.
      return WatchResult{std::nullopt, errno != ENOSPC && errno != ENOMEM};
    }
    struct statfs system {};
    const bool complete = ::statfs(path.c_str(), &system) != 0 || !changesGoUntold(system);
    return WatchResult{descriptor, complete};
  }

  void remove(int descriptor) override { (void)::inotify_rm_watch(fd_, descriptor); }

 private:
  int fd_;
};

// Reads the events waiting on `fd` into `watches`: true when there were some.
bool readEvents(int fd, FolderWatches& watches) {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  bool any = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return any;
    const TimePoint now = SteadyClock().now();
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event header;
      std::memcpy(&header, buffer.data() + at, sizeof header);
      const char* name = buffer.data() + at + sizeof header;
      watches.take(
          FolderEvent{header.wd, header.mask, header.len > 0 ? std::string(name, ::strnlen(name, header.len)) : ""},
          now);
      at += sizeof header + header.len;
      any = true;
    }
  }
}

int millisecondsUntil(std::optional<TimePoint> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock().now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

}  // namespace

LibraryWatcher::LibraryWatcher(std::string root, std::string indexFile, std::string artworkFolder, WatchTiming timing)
    : root_(std::move(root)),
      indexFile_(std::move(indexFile)),
      artworkFolder_(std::move(artworkFolder)),
      timing_(timing),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { run(); }) {}

LibraryWatcher::~LibraryWatcher() {
  stopping_ = true;
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

void LibraryWatcher::run() {
  ::pthread_setname_np(::pthread_self(), threadName);
  // Playback, commands and the catalog's reads of the index come first, on the processor and on the
  // disk.
  enterBackgroundPriority();
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  InotifyWatches system(inotify);
  FolderWatches watches(root_, system, timing_);
  const ArtworkStore artwork(artworkFolder_);
  const ScanHooks hooks{[&watches](const std::string& relative) { return watches.entering(relative); },
                        [this] { return stopping_.load(); }};
  const auto scanEverything = [&] {
    watches.wholeScanStarting();
    // A scan that fails leaves the index as it was: the catalog is what it holds, and the next
    // change (or the fallback's time) tries again.
    (void)scanLibrary(root_, indexFile_, artwork, {}, {}, hooks);
    watches.wholeScanDone(SteadyClock().now());
  };
  scanEverything();
  // What the scan held (the known files, the picture buffers) goes back to the system.
  returnFreeMemory();

  std::array<pollfd, 2> waits{pollfd{wake_, POLLIN, 0}, pollfd{inotify, POLLIN, 0}};
  while (!stopping_) {
    const int ready = ::poll(waits.data(), inotify >= 0 ? 2 : 1, millisecondsUntil(watches.due()));
    if (ready < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (ready > 0 && inotify >= 0 && (waits[1].revents & POLLIN)) readEvents(inotify, watches);
    const std::optional<TimePoint> due = watches.due();
    if (!due || SteadyClock().now() < *due) continue;
    const Rescan rescan = watches.takeRescan(SteadyClock().now());
    if (rescan.everything) {
      scanEverything();
    } else {
      (void)rescanFolders(root_, indexFile_, artwork, rescan.changes, hooks);
    }
    returnFreeMemory();
  }
  if (inotify >= 0) ::close(inotify);
}

}  // namespace tolvane

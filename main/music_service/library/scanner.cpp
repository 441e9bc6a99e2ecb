#include "music_service/library/scanner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "music_service/library/tag_reader.h"

namespace tolvane {

namespace {

constexpr std::size_t batchFiles = 256;
constexpr auto batchTime = std::chrono::seconds(1);

FileStamp stampOf(const struct stat& info) {
  return FileStamp{static_cast<std::int64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isCoverName(const std::string& name) {
  static const std::set<std::string> names = {"cover.jpg",  "cover.jpeg", "cover.png",  "folder.jpg", "folder.jpeg",
                                              "folder.png", "front.jpg",  "front.jpeg", "front.png"};
  return names.contains(lower(name));
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// What one folder holds on disk, as far as it can be read.
struct FolderOnDisk {
  std::vector<std::pair<std::string, FileStamp>> audioFiles;  // by name, sorted
  std::vector<std::string> folders;                           // sorted
  std::set<std::string> unreadable;                           // entries that are there but cannot be looked at
  std::optional<std::string> cover;                           // the path of its cover picture file
};

// How deep a folder is read: its own entries (the subfolders the index knows are not looked into),
// or everything below it.
enum class Depth { ownEntries, whole };

class Scan {
 public:
  Scan(std::string root, LibraryIndex& index, IndexLock& lock, const ArtworkStore& artwork,
       const ScanProgress& progress, const TagReadLimits& limits, const ScanHooks& hooks)
      : root_(std::move(root)),
        index_(index),
        lock_(lock),
        artwork_(artwork),
        progress_(progress),
        limits_(limits),
        hooks_(hooks) {
    limits_.onSlow = [this, alsoTell = limits.onSlow] {
      stalled();
      if (alsoTell) alsoTell();
    };
  }

  Result<ScanCounts> run() {
    struct stat info {};
    if (::stat(root_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      // The library's folder itself cannot be looked at: everything is kept as it was.
      if (auto r = keepUnreadable(""); !r) return r.error();
    } else if (entering("")) {
      if (auto r = visit("", info, std::nullopt, Depth::whole); !r) return r.error();
    }
    return finish();
  }

  Result<ScanCounts> run(const FolderChanges& changes) {
    const auto within = [](const std::string& folder, const std::string& tree) {
      return tree.empty() || folder == tree || folder.starts_with(tree + "/");
    };
    const auto inOtherTree = [&](const std::string& folder) {
      return std::any_of(changes.trees.begin(), changes.trees.end(),
                         [&](const std::string& tree) { return tree != folder && within(folder, tree); });
    };
    for (const std::string& tree : changes.trees) {
      if (inOtherTree(tree)) continue;  // read with the tree it is in
      if (auto r = look(tree, Depth::whole); !r) return r.error();
    }
    for (const std::string& folder : changes.folders) {
      if (inOtherTree(folder) || changes.trees.contains(folder)) continue;
      if (auto r = look(folder, Depth::ownEntries); !r) return r.error();
    }
    return finish();
  }

 private:
  Result<ScanCounts> finish() {
    if (auto r = commitIfDue(true); !r) return r.error();
    if (progress_) progress_(counts_);
    return counts_;
  }

  bool entering(const std::string& relative) const { return !hooks_.entering || hooks_.entering(relative); }
  bool stopping() {
    stopping_ = stopping_ || (hooks_.stopping && hooks_.stopping());
    return stopping_;
  }

  // A folder a watcher named: read as deep as `depth` says, or out of the index when it is gone.
  Result<void> look(const std::string& relative, Depth depth) {
    if (stopping()) return {};
    struct stat info {};
    const bool found = ::stat(pathOf(relative).c_str(), &info) == 0;
    const int problem = found ? (S_ISDIR(info.st_mode) ? 0 : ENOTDIR) : errno;
    if (relative.empty() && problem != 0) return keepUnreadable("");  // never the whole library
    if (problem == ENOENT || problem == ENOTDIR) return removeFolder(relative);
    if (problem != 0) return keepUnreadable(relative);
    if (visited_.contains({info.st_dev, info.st_ino}) || !entering(relative)) return {};
    return visit(relative, info, coverAbove(relative), depth);
  }

  // The cover of the folder above a disc folder (which shows it when it has none of its own).
  std::optional<std::string> coverAbove(const std::string& relative) {
    const auto slash = relative.rfind('/');
    if (relative.empty() || !isDiscFolderName(relative.substr(slash == std::string::npos ? 0 : slash + 1))) {
      return std::nullopt;
    }
    std::optional<FolderOnDisk> above = list(slash == std::string::npos ? "" : relative.substr(0, slash));
    return above ? above->cover : std::nullopt;
  }

  std::string pathOf(const std::string& relative) const { return relative.empty() ? root_ : root_ + "/" + relative; }

  // The songs of a folder that cannot be read stay in the index until it can be read again, or is
  // gone.
  Result<void> keepUnreadable(const std::string& relative) {
    Result<std::int64_t> songs = index_.songsBelow(relative);
    if (!songs) return songs.error();
    counts_.indexed += static_cast<std::size_t>(songs.value());
    counts_.unreadable += static_cast<std::size_t>(songs.value());
    return {};
  }

  // Every entry of the folder, or nullopt when it cannot be listed.
  std::optional<FolderOnDisk> list(const std::string& relative) {
    const std::string path = pathOf(relative);
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);  // hidden, and . and ..
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    if (!complete) return std::nullopt;
    std::sort(names.begin(), names.end());  // the same order on every scan
    FolderOnDisk folder;
    for (const std::string& name : names) {
      const std::string child = path + "/" + name;
      struct stat info {};
      if (::stat(child.c_str(), &info) != 0) {
        // A dangling link is nothing; an entry that cannot be looked at is kept as it was.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) folder.unreadable.insert(name);
        continue;
      }
      if (S_ISDIR(info.st_mode)) {
        folder.folders.push_back(name);
      } else if (S_ISREG(info.st_mode)) {
        if (isAudioFileName(name)) {
          folder.audioFiles.emplace_back(name, stampOf(info));
        } else if (isCoverName(name) && !folder.cover) {
          folder.cover = child;
        }
      }
    }
    return folder;
  }

  Result<void> visit(const std::string& relative, const struct stat& info,
                     const std::optional<std::string>& parentCover, Depth depth) {
    visited_.emplace(info.st_dev, info.st_ino);
    std::optional<FolderOnDisk> disk = list(relative);
    if (!disk) return keepUnreadable(relative);
    Result<FolderEntries> known = index_.entriesOf(relative);
    if (!known) return known.error();
    FolderEntries& entries = known.value();

    // A disc of an album ("CD1") without a cover of its own shows the album's.
    const std::string name = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);
    std::optional<std::string> coverFile = disk->cover;
    if (!coverFile && !relative.empty() && isDiscFolderName(name)) coverFile = parentCover;
    std::optional<std::optional<std::string>> storedCover;  // made at the first song that needs it
    const auto folderCover = [&]() -> std::optional<std::string> {
      if (!storedCover) {
        storedCover.emplace();
        if (coverFile) {
          Result<std::string> stored = artwork_.storeFile(*coverFile);
          if (stored) {
            *storedCover = stored.value();
          } else {
            ++counts_.pictures;
          }
        }
      }
      return *storedCover;
    };

    for (const auto& [fileName, stamp] : disk->audioFiles) {
      ++counts_.seen;
      std::optional<KnownFile> before;
      if (const auto it = entries.files.find(fileName); it != entries.files.end()) {
        before = it->second;
        entries.files.erase(it);
      }
      if (auto r = file(join(relative, fileName), stamp, before, folderCover); !r) return r;
      if (stopping()) return {};
    }
    // Files the index knows that are no longer there; those that cannot be looked at are kept.
    for (const auto& [fileName, knownFile] : entries.files) {
      if (disk->unreadable.contains(fileName)) {
        if (knownFile.song) {
          ++counts_.indexed;
          ++counts_.unreadable;
        }
        continue;
      }
      if (auto r = write(); !r) return r;
      if (auto r = index_.remove(join(relative, fileName)); !r) return r;
      ++counts_.removed;
      if (auto r = commitIfDue(false); !r) return r;
    }
    const std::set<std::string> foldersOnDisk(disk->folders.begin(), disk->folders.end());
    for (const std::string& folderName : entries.folders) {
      if (foldersOnDisk.contains(folderName)) continue;
      if (disk->unreadable.contains(folderName)) {
        if (auto r = keepUnreadable(join(relative, folderName)); !r) return r;
        continue;
      }
      if (auto r = removeFolder(join(relative, folderName)); !r) return r;
    }
    for (const std::string& folderName : disk->folders) {
      if (stopping()) return {};
      // The index's folders are looked into by a scan of the whole tree; a watcher names the ones
      // that changed.
      if (depth == Depth::ownEntries && entries.folders.contains(folderName)) continue;
      const std::string child = join(relative, folderName);
      struct stat childInfo {};
      if (::stat(pathOf(child).c_str(), &childInfo) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
          if (auto r = removeFolder(child); !r) return r;
        } else if (auto r = keepUnreadable(child); !r) {
          return r;
        }
        continue;
      }
      // Seen already (a link loop, or a second way into a folder indexed under its first), here or
      // as the watcher knows it.
      if (visited_.contains({childInfo.st_dev, childInfo.st_ino}) || !entering(child)) {
        if (entries.folders.contains(folderName)) {
          if (auto r = removeFolder(child); !r) return r;
        }
        continue;
      }
      if (auto r = visit(child, childInfo, disk->cover, Depth::whole); !r) return r;
    }
    return {};
  }

  Result<void> removeFolder(const std::string& relative) {
    if (auto r = write(); !r) return r;
    Result<std::int64_t> removed = index_.removeFolder(relative);
    if (!removed) return removed.error();
    counts_.removed += static_cast<std::size_t>(removed.value());
    return commitIfDue(false);
  }

  template <typename Cover>
  Result<void> file(const std::string& relative, FileStamp stamp, const std::optional<KnownFile>& before,
                    const Cover& folderCover) {
    const bool wasSong = before && before->song;
    if (before && before->stamp == stamp && before->current) {  // unchanged: not opened
      ++(wasSong ? counts_.indexed : counts_.skipped);
      return {};
    }
    const std::string path = root_ + "/" + relative;
    if (::access(path.c_str(), R_OK) != 0) {
      // Not remembered as skipped: it is read as soon as it may be, without waiting for a change.
      ++(wasSong ? counts_.indexed : counts_.skipped);
      if (wasSong) ++counts_.unreadable;
      return {};
    }
    ++counts_.read;
    const TagRead tags = readFileTags(path, limits_);
    if (!lock_.held()) {
      // The file held the scan up and the lock was let go meanwhile: taken again to write.
      if (auto r = lock_.retake(); !r) return r;
    }
    if (stallError_) return *std::exchange(stallError_, std::nullopt);
    if (tags.outcome == TagRead::Outcome::readError) {
      // Kept as it was, and read again next time.
      ++(wasSong ? counts_.indexed : counts_.skipped);
      if (wasSong) ++counts_.unreadable;
      if (progress_) progress_(counts_);
      return {};
    }
    if (auto r = write(); !r) return r;
    if (tags.outcome != TagRead::Outcome::song) {
      ++counts_.skipped;
      if (progress_) progress_(counts_);
      if (auto r = index_.putSkipped(relative, stamp); !r) return r;
      return commitIfDue(false);
    }
    ++counts_.indexed;
    if (progress_) progress_(counts_);
    std::optional<std::string> cover;
    if (!tags.tags->picture.empty()) {
      Result<std::string> stored = artwork_.store(tags.tags->picture);
      if (stored) {
        cover = stored.value();
      } else {
        ++counts_.pictures;
      }
    }
    if (!cover) cover = folderCover();
    if (auto r = index_.putSong(relative, stamp, *tags.tags, cover); !r) return r;
    return commitIfDue(false);
  }

  // One file has held the scan up: what is done is committed and the lock let go, so that the
  // catalog shows it and another scan or listing need not wait for this file.
  void stalled() {
    if (inBatch_ > 0) {
      if (auto r = index_.commit(); !r) {
        stallError_ = r.error();
        return;
      }
      inBatch_ = 0;
      if (progress_) progress_(counts_);
    }
    lock_.release();
  }

  Result<void> write() {
    if (inBatch_++ == 0) {
      batchStarted_ = std::chrono::steady_clock::now();
      return index_.begin();
    }
    return {};
  }

  Result<void> commitIfDue(bool force) {
    if (inBatch_ == 0) return {};
    if (!force && inBatch_ < batchFiles && std::chrono::steady_clock::now() - batchStarted_ < batchTime) return {};
    if (auto r = index_.commit(); !r) return r;
    inBatch_ = 0;
    if (progress_) progress_(counts_);
    return {};
  }

  std::string root_;
  LibraryIndex& index_;
  IndexLock& lock_;
  const ArtworkStore& artwork_;
  const ScanProgress& progress_;
  TagReadLimits limits_;
  const ScanHooks& hooks_;
  bool stopping_ = false;
  ScanCounts counts_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::size_t inBatch_ = 0;
  std::chrono::steady_clock::time_point batchStarted_;
  std::optional<Error> stallError_;
};

}  // namespace

bool isDiscFolderName(const std::string& name) {
  const std::string text = lower(name);
  std::size_t at = 0;
  for (const char* prefix : {"disc", "disk", "cd"}) {
    if (text.rfind(prefix, 0) == 0) {
      at = std::char_traits<char>::length(prefix);
      break;
    }
  }
  if (at == 0) return false;
  while (at < text.size() && (text[at] == ' ' || text[at] == '_' || text[at] == '-' || text[at] == '.')) ++at;
  const std::size_t digits = at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  if (at == digits || at - digits > 3) return false;
  // "Disc 1", or "Disc 1 - Its Title"; not "CD1X" nor "Discography".
  return at == text.size() || !std::isalnum(static_cast<unsigned char>(text[at]));
}

namespace {

// Runs `scan` on the index of `root`, under its lock, making the index when there is none.
template <typename Run>
Result<ScanCounts> scanUnderLock(const std::string& root, const std::string& indexFile, const Run& scan) {
  Result<IndexLock> lock = IndexLock::acquire(indexFile);
  if (!lock) return lock.error();
  for (int attempt = 0;; ++attempt) {
    Result<ScanCounts> counts = [&]() -> Result<ScanCounts> {
      Result<LibraryIndex> index = LibraryIndex::openOrCreate(indexFile, root, lock.value());
      if (!index) return index.error();
      return scan(index.value(), lock.value());
    }();
    // Damage that SQLite finds only once the scan reads or writes a page: the index is set aside
    // and made anew, once. Any other failure leaves it as it is.
    if (counts || attempt > 0 || !isDamage(counts.error())) return counts;
    if (auto r = lock.value().retake(); !r) return r.error();
    if (Result<std::string> aside = setIndexAside(indexFile, lock.value()); !aside) return aside.error();
  }
}

}  // namespace

Result<ScanCounts> scanLibrary(const std::string& root, const std::string& indexFile, const ArtworkStore& artwork,
                               const ScanProgress& progress, const TagReadLimits& limits, const ScanHooks& hooks) {
  return scanUnderLock(root, indexFile, [&](LibraryIndex& index, IndexLock& lock) {
    return Scan(root, index, lock, artwork, progress, limits, hooks).run();
  });
}

Result<ScanCounts> rescanFolders(const std::string& root, const std::string& indexFile, const ArtworkStore& artwork,
                                 const FolderChanges& changes, const ScanHooks& hooks, const TagReadLimits& limits) {
  const ScanProgress noProgress;
  return scanUnderLock(root, indexFile, [&](LibraryIndex& index, IndexLock& lock) {
    return Scan(root, index, lock, artwork, noProgress, limits, hooks).run(changes);
  });
}

}  // namespace tolvane

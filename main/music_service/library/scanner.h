#pragma once

// Brings a library's index up to date with its folder, one folder at a time: new and changed audio
// files are read, files gone from disk leave the index, unchanged ones are not opened. Memory
// follows the largest folder, not the library.

#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include "music_service/library/artwork_store.h"
#include "music_service/library/library_index.h"

namespace tolvane {

struct ScanCounts {
  std::size_t seen = 0;        // audio files found (by name)
  std::size_t indexed = 0;     // songs in the index after the scan
  std::size_t read = 0;        // files opened because they were new or changed
  std::size_t skipped = 0;     // files that could not be read or are not audio after all
  std::size_t removed = 0;     // files gone from disk since the last scan
  std::size_t unreadable = 0;  // songs kept as they were because their file or folder cannot be read
  std::size_t pictures = 0;    // cover pictures that could not be read or decoded, skipped
};

using ScanProgress = std::function<void(const ScanCounts&)>;

// What a scan tells a watcher of the library's folders, and asks it. Both are called on the
// scanning thread.
struct ScanHooks {
  // Called before a folder (relative to the root; "" for the root) is listed: false leaves it out,
  // as a second way into a folder the library holds under another path.
  std::function<bool(const std::string& relative)> entering;
  // Asked before every folder and after every file: true ends the scan there, what it did committed.
  std::function<bool()> stopping;
};

// The folders of a library whose entries changed, as a watcher saw them (relative to the root).
struct FolderChanges {
  // Read for their own files and subfolders: a subfolder that appeared is read whole, one that
  // went leaves the index, and the others are not looked into.
  std::set<std::string> folders;
  // Read whole, with everything below them.
  std::set<std::string> trees;
  friend bool operator==(const FolderChanges&, const FolderChanges&) = default;
};

// Scans the folder `root` (absolute) into the index file `indexFile`, making the index when there is
// none. Only one scan of an index runs at a time: a second one waits for the first and then finds
// little to do; but while one file holds a scan up, what it did before is committed and the others
// may go on (`limits.onSlow` is called after that). Progress is reported every few hundred files. Runs on the calling
// thread, which must not be the main loop's.
Result<ScanCounts> scanLibrary(const std::string& root, const std::string& indexFile, const ArtworkStore& artwork,
                               const ScanProgress& progress = {}, const TagReadLimits& limits = {},
                               const ScanHooks& hooks = {});

// The same for the folders `changes` names alone: their files are read when new or changed, and
// leave the index when gone, as in a scan of the whole library; a folder that is gone leaves the
// index with everything below it. The counts are those of the folders read.
Result<ScanCounts> rescanFolders(const std::string& root, const std::string& indexFile, const ArtworkStore& artwork,
                                 const FolderChanges& changes, const ScanHooks& hooks = {},
                                 const TagReadLimits& limits = {});

// The name of a folder that holds one disc of an album ("CD1", "Disc 2", "disk_03"): its cover is
// looked for in the album's folder above it too.
bool isDiscFolderName(const std::string& name);

}  // namespace tolvane

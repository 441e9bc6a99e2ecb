#pragma once

// The path of a library's index and what may be done to it. What is there is looked at before
// anything is opened or made (a folder, a device or someone's document is never taken for an
// index); one opener at a time creates an index or sets one aside, under a lock beside it; and a
// file set aside keeps every byte, under a name that replaces nothing.

#include <string>

#include "platform/error.h"

namespace tolvane {

// What is at an index's path.
enum class IndexFileKind {
  missing,        // nothing: an index may be made there
  empty,          // a file of no bytes, or an SQLite database without tables: nothing to lose
  index,          // a database that says it is one of ours (its application id)
  otherDatabase,  // an SQLite database of another program
  notDatabase,    // a file that is not an SQLite database
  folder,
  device,
  fifo,
  socket,
  other,
};

// Looks at `path` (following a symbolic link) without changing anything: its type, its first bytes
// and, for an SQLite database that does not say whose it is, whether it holds any table. Fails when
// the path cannot be looked at (a folder on the way that cannot be searched, say).
Result<IndexFileKind> inspectIndexFile(const std::string& path);

// What a kind is, for people: "a folder", "a file that is not an SQLite database", ...
std::string describeIndexFileKind(IndexFileKind kind);

// An exclusive lock on an index, held by the one opener that may create it or set it aside, and by
// a scan while it writes: a file beside the index, FILE.lock. The lock goes with its owner.
class IndexLock {
 public:
  // Waits until the lock is free, then takes it.
  static Result<IndexLock> acquire(const std::string& indexFile);
  IndexLock(IndexLock&& other) noexcept;
  IndexLock& operator=(IndexLock&& other) noexcept;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  ~IndexLock();

  // Lets another opener in until `retake`: for a scan held up by one slow file, so that nobody waits
  // on it meanwhile.
  void release();
  Result<void> retake();
  bool held() const { return held_; }

 private:
  IndexLock(int fd, std::string file) : fd_(fd), file_(std::move(file)), held_(true) {}
  int fd_ = -1;
  std::string file_;
  bool held_ = false;
};

// Moves the index at `path` with its -wal and -shm files to `path`.bad, or else to the first of
// `path`.bad.1, `path`.bad.2 ... whose three names are all free. Nothing is replaced and nothing is
// deleted. The caller holds `lock`. Returns the name the index now has.
Result<std::string> setIndexAside(const std::string& path, const IndexLock& lock);

}  // namespace tolvane

#include "music_service/library/index_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "music_service/library/library_error.h"
#include "music_service/library/sqlite.h"

namespace tolvane {

namespace {

constexpr char sqliteMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes

Error systemError(const std::string& what, int code) {
  return libraryError(LibraryErrorCode::indexPath, what + ": " + std::strerror(code));
}

// The application id and table count of an SQLite database, read through SQLite (an id written in a
// transaction may still be in the write-ahead log); nullopt when SQLite cannot read it.
std::optional<std::pair<std::int64_t, std::int64_t>> readIdAndTables(const std::string& path) {
  Result<Database> db = Database::open(path, Database::Mode::readOnly);
  if (!db) return std::nullopt;
  Result<Statement> id = db.value().prepare("PRAGMA application_id");
  if (!id || !id.value().step()) return std::nullopt;
  const std::int64_t applicationId = id.value().integer(0);
  Result<Statement> tables = db.value().prepare("SELECT count(*) FROM sqlite_schema");
  if (!tables || !tables.value().step()) return std::nullopt;
  return std::pair{applicationId, tables.value().integer(0)};
}

}  // namespace

Result<IndexFileKind> inspectIndexFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      // Missing is fine when its folder is there to hold a new index.
      const auto slash = path.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      struct stat parent {};
      if (::stat(folder.c_str(), &parent) != 0) return systemError("its folder " + folder, errno);
      if (!S_ISDIR(parent.st_mode)) return systemError("its folder " + folder, ENOTDIR);
      return IndexFileKind::missing;
    }
    return systemError("cannot look at it", errno);
  }
  if (S_ISDIR(info.st_mode)) return IndexFileKind::folder;
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return IndexFileKind::device;
  if (S_ISFIFO(info.st_mode)) return IndexFileKind::fifo;
  if (S_ISSOCK(info.st_mode)) return IndexFileKind::socket;
  if (!S_ISREG(info.st_mode)) return IndexFileKind::other;
  if (info.st_size == 0) return IndexFileKind::empty;

  // O_NONBLOCK: should the file have become a FIFO since, opening it does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return systemError("cannot read it", errno);
  std::array<unsigned char, 100> header{};
  const ssize_t got = ::pread(fd, header.data(), header.size(), 0);
  const int readError = errno;
  struct stat opened {};
  const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  ::close(fd);
  if (got < 0) return systemError("cannot read it", readError);
  if (!regular) return IndexFileKind::other;
  if (got < static_cast<ssize_t>(header.size()) || std::memcmp(header.data(), sqliteMagic, sizeof sqliteMagic) != 0) {
    return IndexFileKind::notDatabase;
  }
  const std::int64_t headerId = (std::int64_t{header[68]} << 24) | (header[69] << 16) | (header[70] << 8) | header[71];
  if (headerId == indexApplicationId) return IndexFileKind::index;
  // The header on disk may predate the last transactions: SQLite itself says whose it is.
  const auto idAndTables = readIdAndTables(path);
  if (!idAndTables) return IndexFileKind::otherDatabase;
  if (idAndTables->first == indexApplicationId) return IndexFileKind::index;
  if (idAndTables->first == 0 && idAndTables->second == 0) return IndexFileKind::empty;
  return IndexFileKind::otherDatabase;
}

std::string describeIndexFileKind(IndexFileKind kind) {
  switch (kind) {
    case IndexFileKind::missing: return "nothing";
    case IndexFileKind::empty: return "an empty file";
    case IndexFileKind::index: return "an index";
    case IndexFileKind::otherDatabase: return "another program's SQLite database";
    case IndexFileKind::notDatabase: return "a file that is not an SQLite database";
    case IndexFileKind::folder: return "a folder";
    case IndexFileKind::device: return "a device";
    case IndexFileKind::fifo: return "a FIFO";
    case IndexFileKind::socket: return "a socket";
    case IndexFileKind::other: return "not a regular file";
  }
  return "unknown";
}

Result<IndexLock> IndexLock::acquire(const std::string& indexFile) {
  const std::string file = indexFile + ".lock";
  // Never through a symbolic link: the lock file is ours to create and nothing else.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return systemError("cannot open the lock " + file, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return systemError("cannot use the lock " + file, EINVAL);
  }
  IndexLock lock(fd, file);
  lock.held_ = false;
  if (auto r = lock.retake(); !r) return r.error();
  return lock;
}

IndexLock::IndexLock(IndexLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)), held_(std::exchange(other.held_, false)) {}

IndexLock& IndexLock::operator=(IndexLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

IndexLock::~IndexLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

void IndexLock::release() {
  if (held_) ::flock(fd_, LOCK_UN);
  held_ = false;
}

Result<void> IndexLock::retake() {
  if (held_) return {};
  int result = 0;
  while ((result = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (result != 0) return systemError("cannot lock " + file_, errno);
  held_ = true;
  return {};
}

Result<std::string> setIndexAside(const std::string& path, const IndexLock& lock) {
  if (!lock.held()) return libraryError(LibraryErrorCode::indexPath, "the index is not locked");
  static constexpr std::array<const char*, 3> suffixes = {"", "-wal", "-shm"};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string target = path + ".bad" + (attempt == 0 ? std::string() : "." + std::to_string(attempt));
    bool free = true;
    for (const char* suffix : suffixes) {
      struct stat info {};
      if (::lstat((target + suffix).c_str(), &info) == 0 || errno != ENOENT) free = false;
    }
    if (!free) continue;
    // The index first, refusing to replace a file that appeared since; then its journals, which
    // must not stay behind to be replayed into a new index.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      if (errno != EINVAL) return systemError("cannot set the index " + path + " aside", errno);
      // A file system without RENAME_NOREPLACE: a second name, which fails if taken, then the first
      // name goes; the bytes stay under the second.
      if (::link(path.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST) continue;
        return systemError("cannot set the index " + path + " aside", errno);
      }
      ::unlink(path.c_str());
    }
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string from = path + suffix;
      const std::string to = target + suffix;
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) continue;
      if (errno == EINVAL && ::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        continue;
      }
      return systemError("cannot set the journal " + from + " aside", errno);
    }
    return target;
  }
  return systemError("cannot set the index " + path + " aside", EEXIST);
}

}  // namespace tolvane

/*
 * Wraps SQLite's default VFS with one that forwards every file call to it, except that reads and
 * writes first check a process-wide fault setting. Each open file is laid out as a File header
 * holding this wrapper's method table, followed directly by the base VFS's own file, which
 * openFile lets the base open in place. The constructor registers the wrapper as the default VFS,
 * and the destructor clears the fault and unregisters it. inject changes the fault at any time in
 * between.
 */
#include "support/faulty_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace tolvane::testing {

namespace {

// Atomic, so inject can run on a different thread from the one SQLite runs on.
std::atomic<FaultyVfs::Fault> fault{FaultyVfs::Fault::none};
sqlite3_vfs* base = nullptr;
sqlite3_vfs faulty{};

// Our file: the methods, then the base VFS's own file right after.
struct File {
  sqlite3_file header;
  // The base file starts right after the header; szOsFile reserves that room.
  sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
File* fileOf(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
sqlite3_file* inner(sqlite3_file* file) { return fileOf(file)->inner(); }

int closeFile(sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); }
int readFile(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  if (fault == FaultyVfs::Fault::readError) return SQLITE_IOERR_READ;
  return inner(f)->pMethods->xRead(inner(f), data, amount, offset);
}
int writeFile(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  // Only reads and writes see a fault. Sync, truncate, locking and opening pass through, so the
  // database stays lockable while its writes fail.
  if (fault == FaultyVfs::Fault::diskFull) return SQLITE_FULL;
  return inner(f)->pMethods->xWrite(inner(f), data, amount, offset);
}
int truncateFile(sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); }
int syncFile(sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); }
int lockFile(sqlite3_file* f, int level) { return inner(f)->pMethods->xLock(inner(f), level); }
int unlockFile(sqlite3_file* f, int level) { return inner(f)->pMethods->xUnlock(inner(f), level); }
int checkLock(sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); }
int control(sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); }
int sectorSize(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
int characteristics(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
int shmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return inner(f)->pMethods->xShmMap(inner(f), page, size, extend, out);
}
int shmLock(sqlite3_file* f, int offset, int n, int flags) {
  return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
}
void shmBarrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
int shmUnmap(sqlite3_file* f, int deleteFlag) { return inner(f)->pMethods->xShmUnmap(inner(f), deleteFlag); }
int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return inner(f)->pMethods->xFetch(inner(f), offset, amount, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return inner(f)->pMethods->xUnfetch(inner(f), offset, page);
}

// Version 3 makes SQLite use the shared-memory and memory-map entries as well, each forwarded to
// the base file.
const sqlite3_io_methods methods = {3,        closeFile,  readFile,  writeFile, truncateFile, syncFile,        fileSize,
                                    lockFile, unlockFile, checkLock, control,   sectorSize,   characteristics, shmMap,
                                    shmLock,  shmBarrier, shmUnmap,  fetch,     unfetch};

int openFile(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  File* ours = fileOf(file);
  // Left null until the base open succeeds, because SQLite calls xClose after a failed open only
  // when pMethods is set.
  ours->header.pMethods = nullptr;
  const int code = base->xOpen(base, name, ours->inner(), flags, outFlags);
  // If the base open succeeded but left its pMethods null, ours stays null too, so close is never
  // forwarded to a file without methods.
  if (code == SQLITE_OK && ours->inner()->pMethods) ours->header.pMethods = &methods;
  return code;
}

}  // namespace

FaultyVfs::FaultyVfs() {
  base = sqlite3_vfs_find(nullptr);
  // Copying the base keeps its other entry points and pAppData; only the name, the file size and
  // open are changed.
  faulty = *base;
  faulty.zName = "tolvane-faulty";
  // SQLite allocates szOsFile bytes for each file, so the header and the base file fit together.
  faulty.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
  faulty.xOpen = openFile;
  faulty.pNext = nullptr;
  // The argument 1 makes it the default VFS, so connections opened without naming a VFS use it.
  sqlite3_vfs_register(&faulty, 1);
}

FaultyVfs::~FaultyVfs() {
  fault = Fault::none;
  sqlite3_vfs_unregister(&faulty);
}

void FaultyVfs::inject(Fault next) { fault = next; }

}  // namespace tolvane::testing

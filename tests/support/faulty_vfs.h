#pragma once

// Faults of the disk under SQLite, on demand: an SQLite VFS over the default one, made the default
// for its lifetime, that fails writes as a full disk does, or reads as a failing disk does, while
// it is told to.

namespace tolvane::testing {

class FaultyVfs {
 public:
  enum class Fault { none, diskFull, readError };
  FaultyVfs();
  ~FaultyVfs();
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

  void inject(Fault fault);
};

}  // namespace tolvane::testing

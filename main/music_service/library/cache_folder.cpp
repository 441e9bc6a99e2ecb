#include "music_service/library/cache_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "music_service/library/library_error.h"
#include "music_service/library/text.h"

namespace tolvane {

namespace {

Error folderError(const std::string& folder, const std::string& why) {
  return libraryError(LibraryErrorCode::cacheFolder, "cannot use the cache folder " + folder + ": " + why);
}

// Makes `folder` (mode 0700) when missing, then checks it without following a link: a folder of
// this user's, closed to others when `closed`.
Result<void> ownFolder(const std::string& folder, bool closed) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return folderError(folder, std::strerror(errno));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return folderError(folder, std::strerror(errno));
  if (S_ISLNK(info.st_mode)) return folderError(folder, "it is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return folderError(folder, "it is not a folder");
  if (info.st_uid != ::geteuid()) return folderError(folder, "it belongs to another user");
  if (closed && (info.st_mode & 077) != 0) return folderError(folder, "others may use it (its mode is not 0700)");
  return {};
}

// True when others than its owner may create entries in `folder` (a shared folder such as /tmp).
bool sharedFolder(const std::string& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0;
}

std::string absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value == '/' ? std::string(value) : std::string();
}

}  // namespace

Result<std::string> cacheFolder() {
  std::string base = absoluteVariable("XDG_CACHE_HOME");
  if (base.empty()) {
    if (const std::string home = absoluteVariable("HOME"); !home.empty()) base = home + "/.cache";
  }
  // The user's cache folder (XDG_CACHE_HOME or ~/.cache) is made when missing, 0700, as the XDG base
  // directories are.
  if (!base.empty() && ::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    return folderError(base, std::strerror(errno));
  if (base.empty()) {
    base = absoluteVariable("XDG_RUNTIME_DIR");
    if (!base.empty()) {
      const std::string folder = base + "/tolvane";
      if (auto r = ownFolder(folder, sharedFolder(base)); !r) return r.error();
      return folder;
    }
    // A folder of the user's own in the shared /tmp, under a name nobody else can take from us
    // unnoticed: if someone made it first, it is not ours, and it is refused.
    const std::string folder = "/tmp/tolvane-" + std::to_string(::geteuid());
    if (auto r = ownFolder(folder, true); !r) return r.error();
    return folder;
  }
  const std::string folder = base + "/tolvane";
  if (auto r = ownFolder(folder, sharedFolder(base)); !r) return r.error();
  return folder;
}

std::string defaultIndexFile(const std::string& cache, const std::string& root) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(songIdOf(root)));
  return cache + "/library-" + hex + ".sqlite";
}

std::string artworkFolder(const std::string& cache) { return cache + "/artwork"; }

}  // namespace tolvane

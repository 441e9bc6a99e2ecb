#pragma once

// Where the music library keeps what it makes: the indexes and the cover pictures. The folder is
// the user's alone; one that another user could reach is refused, never used.

#include <string>

#include "platform/error.h"

namespace tolvane {

// The folder of tolvane's cache, made when missing with mode 0700 (and the user's cache folder
// with it): $XDG_CACHE_HOME/tolvane (an absolute XDG_CACHE_HOME), else $HOME/.cache/tolvane, else
// $XDG_RUNTIME_DIR/tolvane, else /tmp/tolvane-UID. Every folder it makes or uses on the way must be
// owned by this user and not be a symbolic link; in a folder others may write to (/tmp, or a
// runtime folder that is not 0700) the folder must also be closed to others. Fails, touching
// nothing in it, when that does not hold.
Result<std::string> cacheFolder();

// The index file of the library at `root` in the cache folder `cache`, named after the library's
// absolute path.
std::string defaultIndexFile(const std::string& cache, const std::string& root);

// The folder of the stored cover pictures in the cache folder `cache`.
std::string artworkFolder(const std::string& cache);

}  // namespace tolvane

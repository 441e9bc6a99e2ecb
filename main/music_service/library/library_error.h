#pragma once

// The music library's errors: the domain "tolvane.library". SQLite's failures carry SQLite's own
// result codes (sqlite.h), all below 1000; the library's own failures carry the codes below.

#include <cstdint>
#include <string>
#include <utility>

#include "platform/error.h"

namespace tolvane {

inline constexpr const char* libraryErrorDomain = "tolvane.library";

struct LibraryErrorCode {
  static constexpr std::int64_t picture = 0;          // a cover picture cannot be read or stored
  static constexpr std::int64_t indexUnusable = 3;    // the catalog cannot read its index
  static constexpr std::int64_t noTerritory = 4;      // the locale names no territory
  static constexpr std::int64_t noIndexYet = 1001;    // nothing has made the index yet
  static constexpr std::int64_t notAnIndex = 1002;    // the file is not one of our indexes
  static constexpr std::int64_t otherLibrary = 1003;  // the index of another library
  static constexpr std::int64_t indexPath = 1004;     // the index's path cannot be used
  static constexpr std::int64_t cacheFolder = 1005;   // no private cache folder can be had
};

inline Error libraryError(std::int64_t code, std::string text) {
  return Error{libraryErrorDomain, code, std::move(text)};
}

}  // namespace tolvane

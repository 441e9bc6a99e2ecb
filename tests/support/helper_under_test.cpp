/*
 * Picks the helper binary the process tests start and the sanitizer it was built with, preferring
 * TOLVANE_HELPER and TOLVANE_HELPER_SANITIZER over the build's own values.
 */
#include "support/helper_under_test.h"

#include <cstdlib>
#include <string_view>

namespace tolvane::testing {

// Read once, on the first call; later changes to the environment are not seen.
const std::string& helperBinary() {
  static const std::string path = [] {
    const char* named = std::getenv("TOLVANE_HELPER");
    return std::string(named && *named ? named : TOLVANE_BINARY);
  }();
  return path;
}

Sanitizer helperSanitizer() {
  const char* named = std::getenv("TOLVANE_HELPER");
  const char* sanitizer = std::getenv("TOLVANE_HELPER_SANITIZER");
  // The build's own helper was built as the tests were.
  const std::string_view word = named && *named ? (sanitizer ? sanitizer : "") : TOLVANE_SANITIZER;
  if (word.find("address") != std::string_view::npos) return Sanitizer::address;
  if (word.find("thread") != std::string_view::npos) return Sanitizer::thread;
  return Sanitizer::none;
}

std::string gstreamerRegistry() { return TOLVANE_GSTREAMER_REGISTRY; }

}  // namespace tolvane::testing

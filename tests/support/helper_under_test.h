#pragma once

// Which helper the process tests drive, and how it was built. By default the helper of the tests'
// own build; a run of the same tests against another build of it (a sanitizer's) names that one in
// the environment: TOLVANE_HELPER its path, TOLVANE_HELPER_SANITIZER "address", "thread" or "".

#include <string>

namespace tolvane::testing {

enum class Sanitizer { none, address, thread };

// The path of the helper (`tolvane`) the tests start.
const std::string& helperBinary();
// The sanitizer the helper was built with.
Sanitizer helperSanitizer();
inline bool helperSanitized() { return helperSanitizer() != Sanitizer::none; }
// GStreamer's registry of plugins, shared by every helper the tests start (made once by the suite's
// fixture, before them).
std::string gstreamerRegistry();

}  // namespace tolvane::testing

#pragma once

// The definition of a search key, computed with GLib's Unicode functions on a whole text. The
// table that searchKey looks code points up in is made from it at build time, and the tests hold
// searchKey to it; the helper itself never calls it.

#include <string>
#include <string_view>

namespace tolvane {

// `text` (valid UTF-8) compatibility-decomposed, with every combining mark removed and case
// folded; letters that do not decompose written as the plain letters they are read as.
std::string referenceSearchKey(std::string_view text);

}  // namespace tolvane

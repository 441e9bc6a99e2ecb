#pragma once

// The form in which the catalogs compare texts when searching and sorting.

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// `text` compatibility-decomposed, with every combining mark removed and case folded, in any
// script ("Kōyō" and "KOYO" both give "koyo"); letters that do not decompose are written as the
// letters they are read as ("Þórsson" gives "thorsson", "Ærø" gives "aero", "Łódź" gives "lodz").
// `text` should be valid UTF-8; a byte that does not decode is kept as it is.
std::string searchKey(std::string_view text);

// The search keys of the words of `terms`: separated by white space (after folding, which makes
// every kind of space a plain one), empty words left out.
std::vector<std::string> searchKeysOfTerms(std::string_view terms);

}  // namespace tolvane

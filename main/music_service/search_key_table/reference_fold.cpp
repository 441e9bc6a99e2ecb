#include "music_service/search_key_table/reference_fold.h"

#include <glib.h>

#include <memory>

namespace tolvane {

namespace {
struct FreeGLib {
  void operator()(gchar* text) const { g_free(text); }
};
using GLibText = std::unique_ptr<gchar, FreeGLib>;

// Letters that compatibility decomposition leaves whole, as they are spelt in plain Latin letters;
// lower case, as they are looked up after case folding. Others (Ĳ, ŉ, ǆ, ſ, ß) decompose or fold.
const char* spellingOf(gunichar c) {
  switch (c) {
    case 0x00E6: return "ae";  // æ
    case 0x00F0: return "d";   // ð
    case 0x00F8: return "o";   // ø
    case 0x00FE: return "th";  // þ
    case 0x0111: return "d";   // đ
    case 0x0127: return "h";   // ħ
    case 0x0131: return "i";   // ı
    case 0x0138: return "k";   // ĸ
    case 0x0142: return "l";   // ł
    case 0x014B: return "ng";  // ŋ
    case 0x0153: return "oe";  // œ
    case 0x0167: return "t";   // ŧ
    case 0x0180: return "b";   // ƀ
    case 0x0183: return "b";   // ƃ
    case 0x0188: return "c";   // ƈ
    case 0x018C: return "d";   // ƌ
    case 0x0192: return "f";   // ƒ
    case 0x0199: return "k";   // ƙ
    case 0x019A: return "l";   // ƚ
    case 0x01A5: return "p";   // ƥ
    case 0x01AB: return "t";   // ƫ
    case 0x01AD: return "t";   // ƭ
    case 0x01B4: return "y";   // ƴ
    case 0x01B6: return "z";   // ƶ
    case 0x01E5: return "g";   // ǥ
    case 0x0221: return "d";   // ȡ
    case 0x0234: return "l";   // ȴ
    case 0x0235: return "n";   // ȵ
    case 0x0236: return "t";   // ȶ
    case 0x0237: return "j";   // ȷ
    case 0x023C: return "c";   // ȼ
    case 0x0247: return "e";   // ɇ
    case 0x0249: return "j";   // ɉ
    case 0x024D: return "r";   // ɍ
    case 0x024F: return "y";   // ɏ
    case 0x0253: return "b";   // ɓ
    case 0x0257: return "d";   // ɗ
    case 0x0268: return "i";   // ɨ
    case 0x0289: return "u";   // ʉ
    case 0x1D6B: return "ue";  // ᵫ
    case 0x1E9E: return "ss";  // ẞ (folded already; kept for completeness)
    case 0xA733: return "aa";  // ꜳ
    default: return nullptr;
  }
}
}  // namespace

std::string referenceSearchKey(std::string_view text) {
  GLibText decomposed(g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFKD));
  if (!decomposed) return {};
  std::string bare;
  for (const gchar* p = decomposed.get(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (g_unichar_ismark(c)) continue;
    char bytes[6];
    bare.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
  }
  GLibText folded(g_utf8_casefold(bare.data(), static_cast<gssize>(bare.size())));
  if (!folded) return {};
  std::string key;
  key.reserve(bare.size());
  for (const gchar* p = folded.get(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (const char* spelt = c >= 0x80 ? spellingOf(c) : nullptr) {
      key += spelt;
    } else {
      key.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
  }
  return key;
}

}  // namespace tolvane

/*
 * Folds text into search keys one code point at a time. ASCII bytes are lower-cased directly, and
 * other sequences are decoded. Hangul syllables are split by formula, and other code points are
 * replaced by their entry in the generated searchKeyFolds table or kept as they are.
 * searchKeysOfTerms folds a whole query first, then splits it at ASCII white space.
 */
#include "music_service/search_key.h"

#include <algorithm>
#include <cstdint>

namespace tolvane {

namespace {

// The key of one code point beyond ASCII, where it is not the code point itself: `length` bytes of
// searchKeyTexts from `offset`.
struct SearchKeyFold {
  char32_t code;
  std::uint16_t offset;
  std::uint8_t length;
};

#include "search_key_table.inc"

// The code point at `at` and its length in bytes, or a length of 0 when the bytes there do not
// decode.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  // The lead byte gives the length; stray continuation bytes and 0xC0 or 0xC1, which could only
  // start overlong two-byte forms, get 0.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (lead > 0xF4 || length == 0 || at + length > text.size()) return {0, 0};
  // Keeps the lead's payload bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07 for
  // four.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, values past U+10FFFF and surrogates, so a code
  // point decodes from only one byte form.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {code, length};
}

void encode(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A Hangul syllable decomposes into its leading consonant, vowel and trailing consonant by the
// Unicode Standard's formula (section 3.12), not by a table.
constexpr char32_t hangulFirst = 0xAC00, hangulLast = 0xD7A3;
void decomposeHangul(char32_t syllable, std::string& out) {
  // For U+AC00 the index is 0, which gives U+1100 and U+1161 and, with no trailing consonant,
  // nothing more.
  const char32_t index = syllable - hangulFirst;
  encode(0x1100 + index / 588, out);
  encode(0x1161 + (index % 588) / 28, out);
  if (index % 28 != 0) encode(0x11A7 + index % 28, out);
}

}  // namespace

std::string searchKey(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto first = static_cast<unsigned char>(text[at]);
    if (first < 0x80) {
      key += static_cast<char>(first >= 'A' && first <= 'Z' ? first + ('a' - 'A') : first);
      ++at;
      continue;
    }
    const auto [code, length] = decode(text, at);
    // An undecodable byte is copied and the scan moves on by one byte, so the next byte may still
    // start a valid sequence.
    if (length == 0) {
      key += text[at++];
      continue;
    }
    if (code >= hangulFirst && code <= hangulLast) {
      decomposeHangul(code, key);
    } else if (const auto* fold =
                   std::lower_bound(std::begin(searchKeyFolds), std::end(searchKeyFolds), code,
                                    [](const SearchKeyFold& entry, char32_t wanted) { return entry.code < wanted; });
               fold != std::end(searchKeyFolds) && fold->code == code) {
      // The lower_bound search needs searchKeyFolds sorted by code; a hit appends `length` bytes
      // of searchKeyTexts from `offset`.
      key.append(searchKeyTexts + fold->offset, fold->length);
    } else {
      key.append(text.substr(at, length));
    }
    at += length;
  }
  return key;
}

std::vector<std::string> searchKeysOfTerms(std::string_view terms) {
  const std::string folded = searchKey(terms);
  std::vector<std::string> keys;
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = folded.find_first_not_of(" \t\n\v\f\r", at);
    if (start == std::string::npos) break;
    // For the last word find_first_of gives npos, which min turns into the text's end.
    const std::size_t end = std::min(folded.find_first_of(" \t\n\v\f\r", start), folded.size());
    keys.push_back(folded.substr(start, end - start));
    at = end;
  }
  return keys;
}

}  // namespace tolvane

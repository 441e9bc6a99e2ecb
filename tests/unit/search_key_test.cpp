// Search keys: the table-driven folding the catalogs use agrees with its definition on GLib for
// every code point and for texts that mix them; terms are split into words after folding.

#include "music_service/search_key.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "music_service/search_key_table/reference_fold.h"

namespace tolvane::testing {
namespace {

std::string utf8(char32_t code) {
  std::string text;
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (code >> 18));
    text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
  return text;
}

TEST(SearchKeyTest, EveryCodePointFoldsAsItsDefinitionSays) {
  std::size_t differing = 0;
  for (char32_t code = 1; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    const std::string text = utf8(code);
    if (searchKey(text) != referenceSearchKey(text) && ++differing <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(code);
    }
  }
  EXPECT_EQ(differing, 0u);
}

TEST(SearchKeyTest, TextsMixingScriptsMarksAndSyllablesFoldAsTheirDefinitionSays) {
  // Decomposition and case folding act on whole texts: a mark after a letter, a letter whose
  // decomposition brings marks of its own, Hangul syllables beside their own jamo.
  const std::vector<char32_t> pool = {'A',    'z',    ' ',    0xC5,   0x301,  0x308,  0x1E9E, 0x130,  0x3A3,   0x3C2,
                                      0xFB01, 0xFF21, 0xAC00, 0xD7A3, 0x1100, 0x1161, 0x11A8, 0x671D, 0x1F305, 0x1D400,
                                      0xFE,   0x142,  0x2160, 0x3300, 0x0E33, 0x0F77, 0x1E0A, 0x323,  0x345,   0x3000};
  std::mt19937 random(20240522);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) text += utf8(pool[random() % pool.size()]);
    ASSERT_EQ(searchKey(text), referenceSearchKey(text)) << text;
  }
}

TEST(SearchKeyTest, BytesThatDoNotDecodeAreKeptAndTheRestFolded) {
  EXPECT_EQ(searchKey("A\xFF"
                      "B\xC3"),
            "a\xFF"
            "b\xC3");
  EXPECT_EQ(searchKey("\xE2\x82"
                      "\xC3\x89"),
            "\xE2\x82"
            "e");
}

TEST(SearchKeyTest, TermsAreTheFoldedWordsOfTheText) {
  struct Row {
    const char* name;
    std::string terms;
    std::vector<std::string> keys;
  };
  const Row rows[] = {
      {"empty", "", {}},
      {"spaces only", " \t ", {}},
      {"two words, folded", "Caf\u00e9 K\u014dY\u014d", {"cafe", "koyo"}},
      {"runs of white space at both ends", "  a \t\n b  ", {"a", "b"}},
      // Spaces of other kinds decompose into plain ones before the split.
      {"no-break and ideographic spaces", "a\u00a0b\u3000c", {"a", "b", "c"}},
      {"a word of another script", "\u671d", {"\u671d"}},
  };
  for (const Row& row : rows) EXPECT_EQ(searchKeysOfTerms(row.terms), row.keys) << row.name;
}

}  // namespace
}  // namespace tolvane::testing

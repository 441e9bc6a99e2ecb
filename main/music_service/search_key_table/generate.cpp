// Writes the table that searchKey looks code points up in: for every code point beyond ASCII whose
// search key is not itself (Hangul syllables aside, which searchKey decomposes by their formula),
// the key, as the reference definition gives it with this system's GLib.
//
//   tolvane_search_key_table OUTPUT

#include <glib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "music_service/search_key_table/reference_fold.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tolvane_search_key_table OUTPUT\n";
    return 2;
  }
  std::ostringstream entries;
  std::string texts;
  std::size_t count = 0;
  for (gunichar c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates are not characters
    char bytes[6];
    const std::string text(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
    const std::string key = tolvane::referenceSearchKey(text);
    if (c < 0x80) {
      // searchKey lower-cases ASCII itself: the definition must agree.
      const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      if (key != std::string(1, lower)) {
        std::cerr << "tolvane_search_key_table: ASCII " << c << " does not fold to its lower case\n";
        return 1;
      }
      continue;
    }
    if ((c >= 0xAC00 && c <= 0xD7A3) || key == text) continue;
    if (texts.size() + key.size() > std::numeric_limits<std::uint16_t>::max() ||
        key.size() > std::numeric_limits<std::uint8_t>::max()) {
      std::cerr << "tolvane_search_key_table: the keys do not fit the table's fields\n";
      return 1;
    }
    char entry[48];
    std::snprintf(entry, sizeof entry, "{0x%X, %zu, %zu},", static_cast<unsigned>(c), texts.size(), key.size());
    entries << entry << (++count % 6 == 0 ? "\n" : " ");
    texts += key;
  }
  std::ostringstream out;
  out << "// Made at build time from GLib " << glib_major_version << "." << glib_minor_version << "."
      << glib_micro_version << "'s Unicode data by tolvane_search_key_table; not to be edited.\n\n"
      << "constexpr SearchKeyFold searchKeyFolds[] = {\n"
      << entries.str() << "\n};\n\nconstexpr char searchKeyTexts[] =\n\"";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto byte = static_cast<unsigned char>(texts[i]);
    char escaped[8];
    // Quotes, backslashes and question marks (which could start a trigraph) escaped too.
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\' && byte != '?') {
      escaped[0] = static_cast<char>(byte);
      escaped[1] = '\0';
    } else {
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
    }
    out << escaped;
    if (i % 64 == 63) out << "\"\n\"";
  }
  out << "\";\n";
  std::ofstream file(argv[1]);
  file << out.str();
  return file.good() ? 0 : 1;
}

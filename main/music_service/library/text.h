#pragma once

// Text made from what a library holds: cut texts, song and album ids and file URLs. (Search keys:
// music_service/search_key.h.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "music_service/search_key.h"

namespace tolvane {

// The most characters a text of the library keeps (a title, an artist, an album).
inline constexpr std::size_t longestText = 1024;

// `text` (valid UTF-8) cut to at most `characters` characters, never inside one.
std::string cutText(std::string text, std::size_t characters = longestText);

// The id of the file at `relativePath` (its bytes, relative to the library's folder), as a positive
// 63-bit number. `attempt` 0 is the file's own; a later attempt is tried only when an earlier one is
// taken by another path, so ids stay put for as long as files keep their paths.
std::int64_t songIdOf(std::string_view relativePath, int attempt = 0);

// The id of the album `title` whose artist (its album artist, else its songs' artist) is `artist`,
// as a positive 63-bit number; `attempt` as for songIdOf, so that an album keeps its id for as long
// as its title and artist stay the same.
std::int64_t albumIdOf(std::string_view artist, std::string_view title, int attempt = 0);

// The id a song's or an album's id text names: only its canonical decimal form does ("+5", "05" and
// " 5" do not name 5).
std::optional<std::int64_t> idOfText(std::string_view text);

// The file:// URL of an absolute path, every byte outside the unreserved set and "/" written as
// %XX (so a path that is not UTF-8 still gives a valid URL).
std::string fileUrl(std::string_view absolutePath);

}  // namespace tolvane

#pragma once

// tolvane --list: the songs of a catalog, one JSON object a line on standard output, each the
// "song" object a state report carries, as the "search" command finds them: those whose title,
// artist, album or album artist contains every word of the terms (ignoring case and diacritics),
// ordered by album artist (else artist), album, disc, track and title. A music library's listing is
// the library program's (library_program/library_listing.h).

#include <string>
#include <vector>

#include "music_service/music_service.h"

namespace tolvane {

// Writes the line of `song` to standard output, made in `buffer`; false when standard output fails.
// A song that cannot be written as JSON is left out.
bool printSong(const Song& song, std::string& buffer);

// The simulated catalog's songs. Returns the exit status.
int listSimulatedCatalog(const std::vector<std::string>& terms);

}  // namespace tolvane

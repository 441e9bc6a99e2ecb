#pragma once

// tolvane --list: the songs of a catalog, one JSON object a line on standard output, each the
// "song" object a state report carries, as the "search" command finds them: those whose title,
// artist, album or album artist contains every word of the terms (ignoring case and diacritics),
// ordered by album artist (else artist), album, disc, track and title.

#include <string>
#include <vector>

namespace tolvane {

// The simulated catalog. Returns the exit status.
int listSimulatedCatalog(const std::vector<std::string>& terms);

// The library in `root` (absolute), whose index `indexFile` is brought up to date first, its cover
// pictures stored in `artworkFolder`. While it scans, a line on stderr counts what it has seen when
// stderr is a terminal; a summary line ends the scan in any case. The songs are printed as they are
// read from the index, none held. Returns the exit status.
int listLibrary(const std::string& root, const std::string& indexFile, const std::string& artworkFolder,
                const std::vector<std::string>& terms);

}  // namespace tolvane

#pragma once

// tolvane --library DIR --list: the songs of a music library, in the lines and order of every
// listing (music/song_listing.h).

#include <string>
#include <vector>

namespace tolvane {

// The library in `root` (absolute), whose index `indexFile` is brought up to date first, its cover
// pictures stored in `artworkFolder`. While it scans, a line on stderr counts what it has seen when
// stderr is a terminal; a summary line ends the scan in any case. The songs are printed as they are
// read from the index, none held. Returns the exit status.
int listLibrary(const std::string& root, const std::string& indexFile, const std::string& artworkFolder,
                const std::vector<std::string>& terms);

}  // namespace tolvane

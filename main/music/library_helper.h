#pragma once

// The helper on a music library: the library's index as the catalog, its songs played by GStreamer.

#include <optional>
#include <string>

#include "mpris/media_player.h"

namespace tolvane {

// Runs the helper on the library in `root` (absolute) with its index in `indexFile` and its cover
// pictures in `artworkFolder`, playing to the audio output `audioOutput`. The index is brought up to
// date at start and then whenever the library's files change (LibraryWatcher), on a thread of its
// own at low CPU and idle disk priority; catalog requests meanwhile read what it holds. With
// `mediaControls`, the playback is a media player on the session bus when one is reachable
// (mpris/media_player.h). Returns only if the main loop does.
int runLibraryHelper(const std::string& root, const std::string& indexFile, const std::string& artworkFolder,
                     const std::string& audioOutput, const std::optional<mpris::Options>& mediaControls);

}  // namespace tolvane

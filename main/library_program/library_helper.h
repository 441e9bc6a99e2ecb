#pragma once

// The helper on a music library: the library's index as the catalog, its songs played by GStreamer.

#include <optional>
#include <string>

#include "mpris/media_player.h"
#include "music_service/loudness.h"

namespace tolvane {

struct LibraryHelperOptions {
  std::string root;           // the library's folder, absolute
  std::string indexFile;      // its index
  std::string artworkFolder;  // where its cover pictures are kept
  std::string audioOutput;    // the audio output's description (audio_output.h)
  Loudness loudness;          // the gain each song is played with
  // With a value, the playback is a media player on the session bus when one is reachable
  // (mpris/media_player.h).
  std::optional<mpris::Options> mediaControls;
};

// Runs the helper on the library. The index is brought up to date at start and then whenever the
// library's files change (LibraryWatcher), on a thread of its own at low CPU and idle disk priority;
// catalog requests meanwhile read what it holds. Returns only if the main loop does.
int runLibraryHelper(const LibraryHelperOptions& options);

}  // namespace tolvane

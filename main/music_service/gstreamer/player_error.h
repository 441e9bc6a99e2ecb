#pragma once

// The GStreamer player's own errors, for what GStreamer does not report itself.

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace tolvane {

inline constexpr const char* playerErrorDomain = "tolvane.player";

enum class PlayerError : std::int64_t {
  emptyQueue = 1,   // nothing to play
  noGStreamer = 2,  // GStreamer, or a plugin the player needs, is missing
  noOutput = 3,     // the audio output cannot be made or opened, or there is none
  noFile = 4,       // the entry has no file, or its file is not one that can be played
  failed = 5,       // playback failed, and GStreamer said nothing more (Engine::nothingPlayableCode)
  stalled = 6,      // the output or the file did not answer in time
};

inline Error playerError(PlayerError code, std::string text) {
  return Error{playerErrorDomain, static_cast<std::int64_t>(code), std::move(text)};
}

}  // namespace tolvane

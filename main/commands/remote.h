#pragma once

// What a controller other than the parent asks of the playback (the desktop's media keys and its
// now-playing panel, through the session bus). Each request is carried out as the protocol command
// it stands for, with the same transport operation and the same guard, and is followed by the state
// report that follows a command's answer. Nothing is answered on the output: the parent asked
// nothing, and learns of the change from the state report as it learns of any other.
//
// Main loop only. Each task keeps the Player alive and finishes once its operation has.

#include <memory>

#include "platform/task.h"
#include "player/player.h"

namespace tolvane::remote {

enum class Request {
  play,       // "resume"; nothing loaded: nothing happens
  pause,      // "pause"
  playPause,  // "pause" while playing, else "resume"
  stop,       // "stop", after a state report with the status "stopped" while a queue is loaded
  next,       // "next"
  previous,   // "previous"
};

Task<> carryOut(std::shared_ptr<Player> player, Request request);
// "seek" to where the current entry stands plus `offset` seconds (at least 0).
Task<> seekBy(std::shared_ptr<Player> player, double offset);
// "seek" to `seconds` into the current entry.
Task<> seekTo(std::shared_ptr<Player> player, double seconds);
// "volume" with the level `level`.
Task<> setVolume(std::shared_ptr<Player> player, double level);

}  // namespace tolvane::remote

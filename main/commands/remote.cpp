/*
 * Turns each request into the transport operation of its command, guarded by the Player's `loaded`
 * as that command is, and ends every path with a state report. Only a stop runs with nothing
 * loaded, and it first reports the stopping. Results of the operations that can fail are dropped
 * through `await`.
 */
#include "commands/remote.h"

#include <cmath>

#include "commands/transport.h"

namespace tolvane::remote {

namespace {

// Seeking in either direction counts as playing, so a play-pause during a seek pauses.
bool plays(PlaybackStatus status) {
  return status == PlaybackStatus::playing || status == PlaybackStatus::seekingForward ||
         status == PlaybackStatus::seekingBackward;
}

// Ignores the result, as the parent learns the outcome from the state report.
Task<> await(Task<Result<void>> operation) { (void)co_await operation; }

}  // namespace

Task<> carryOut(std::shared_ptr<Player> player, Request request) {
  if (request == Request::stop) {
    player->reportStopping();
    transport::stop(*player);
  } else if (player->loaded) {
    switch (request) {
      case Request::pause: transport::pause(*player); break;
      case Request::playPause:
        if (plays(player->player.playbackStatus())) {
          transport::pause(*player);
        } else {
          co_await await(transport::resume(*player));
        }
        break;
      case Request::play: co_await await(transport::resume(*player)); break;
      case Request::next: co_await await(transport::next(*player)); break;
      case Request::previous: co_await await(transport::previous(*player)); break;
      // Reached only for completeness of the switch: a stop is taken before the `loaded` test.
      case Request::stop: break;
    }
  }
  player->report();
}

Task<> seekBy(std::shared_ptr<Player> player, double offset) {
  if (player->loaded) {
    const double at = player->player.playbackTime();
    // A playback time that is not finite counts as 0, so an offset of 10 from it seeks to 10; a
    // negative sum is brought to 0 by seekTo.
    transport::seekTo(*player, (std::isfinite(at) ? at : 0.0) + offset);
  }
  player->report();
  co_return;
}

Task<> seekTo(std::shared_ptr<Player> player, double seconds) {
  if (player->loaded) transport::seekTo(*player, seconds);
  player->report();
  co_return;
}

Task<> setVolume(std::shared_ptr<Player> player, double level) {
  transport::setVolume(*player, level);
  player->report();
  co_return;
}

}  // namespace tolvane::remote

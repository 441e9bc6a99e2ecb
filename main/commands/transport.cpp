#include "commands/transport.h"

#include <algorithm>
#include <cmath>

namespace tolvane::transport {

void stop(Player& player) { player.stop(); }

void pause(Player& player) { player.player.pause(); }

Task<Result<void>> resume(Player& player) {
  Result<void> result = co_await player.player.play();
  if (result) player.keepReporting();  // even if a stop came meanwhile: `loaded` is not looked at again
  co_return result;
}

Task<Result<void>> next(Player& player) { co_return co_await player.player.skipToNextEntry(); }

Task<Result<void>> previous(Player& player) {
  if (player.player.playbackTime() > restartThreshold) {
    player.player.restartCurrentEntry();
    co_return Result<void>{};
  }
  co_return co_await player.player.skipToPreviousEntry();
}

void seek(Player& player, const Json& command) {
  double seconds = 0.0;
  if (const Json* ms = member(command, "ms"); ms && ms->is_number()) seconds = ms->to_number<double>() / 1000.0;
  seekTo(player, seconds);
}

void seekTo(Player& player, double seconds) {
  if (!(seconds >= 0.0)) seconds = 0.0;
  MusicPlayer& music = player.player;
  const std::shared_ptr<MusicQueue> queue = music.queue();
  const std::optional<std::size_t> position = queue->currentPosition();
  const std::optional<QueueEntry> entry = queue->currentEntry();
  // Past the end of an entry that plays, the seek ends it: a change of entry, not a move within it.
  // (The entry may stay current a moment longer, until the next one's first samples play.)
  const bool ends = music.playbackStatus() == PlaybackStatus::playing && entry && entry->song &&
                    entry->song->duration && seconds >= *entry->song->duration;
  music.setPlaybackTime(seconds);
  if (!ends && position && music.queue() == queue && queue->currentPosition() == position) player.sought.send();
}

void setVolume(Player& player, double level) {
  if (std::isnan(level)) return;
  player.player.setVolume(std::clamp(level, 0.0, 1.0));
}

}  // namespace tolvane::transport

/*
 * Writes the player's "state" messages. report() writes one and then sends `reported`. writeReport
 * reads status, position and current entry from the music player and decides when the queue has
 * ended; reportStopping writes the same shape with the status "stopped".
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/word.h"
#include "player/player.h"
#include "player/song_object.h"

namespace tolvane {

namespace {

// Negative or non-finite positions become 0, e.g. -0.3 s gives 0.
std::int64_t positionMilliseconds(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  return wholeMilliseconds(std::max(seconds, 0.0));
}

std::optional<double> usable(const std::optional<double>& duration) {
  if (duration && std::isfinite(*duration)) return duration;
  return std::nullopt;
}

}  // namespace

void Player::report() {
  writeReport();
  reported.send();
}

void Player::describeEntry(JsonObject& event, const QueueEntry& entry) const {
  JsonObject song;
  song.emplace("title", entry.title);
  if (entry.subtitle) song["artist"] = *entry.subtitle;
  if (entry.song) {
    addSongMembers(song, *entry.song);
    // The first matching position wins for a duplicated id; a song not among the requested ids
    // gets no index.
    for (std::size_t i = 0; i < requested.size(); ++i) {
      if (requested[i] == entry.song->id) {
        event["index"] = i;
        break;
      }
    }
  }
  event["song"] = std::move(song);
}

void Player::writeReport() {
  if (!loaded) return;

  const PlaybackStatus status = player.playbackStatus();
  const double t = player.playbackTime();
  const bool playing = status == PlaybackStatus::playing;

  JsonObject event;
  event.reserve(6);
  event.emplace("type", "state");
  event.emplace("status", word(status));
  event.emplace("positionMs", positionMilliseconds(t));
  if (token) event.emplace("token", *token);
  // started latches once playing is seen. Before that, a missing entry or a paused status never
  // ends the queue.
  if (playing) started = true;

  const std::optional<QueueEntry> entry = player.queue()->currentEntry();
  if (!entry) {
    if (started) {
      end(event);
      write(Json(std::move(event)));
    }
    return;
  }

  if (entry->song) {
    const Song& catalogSong = *entry->song;
    const std::optional<double> d = usable(catalogSong.duration);
    // Recorded only while playing with a finite duration, so it holds the last position seen
    // before a pause.
    if (d && playing) lastPlayed = LastPlayed{catalogSong.id, t, *d};

    if (started && !playing) {
      const std::string* last = queued.empty() ? nullptr : &queued.back();
      // A: the last song stands at (or within a second of) its end.
      const bool lastAtEnd = last && *last == catalogSong.id && d && t >= *d - 1.0;
      // B: the position is back near zero after the last song was last seen near its end.
      const bool wrappedAfterLast =
          t < 1.0 && lastPlayed && last && *last == lastPlayed->id && lastPlayed->seconds >= lastPlayed->duration - 7.0;
      // Example: the last song is 180 s long and was seen playing at 176 s (≥ 173). A paused
      // report at t = 0.2 then ends the queue, as does one paused at 179.3 s (≥ 179).
      if (lastAtEnd || wrappedAfterLast) end(event);
    }
  }

  describeEntry(event, *entry);
  write(Json(std::move(event)));
}

void Player::reportStopping() {
  if (!loaded) return;
  JsonObject event;
  event.reserve(6);
  event.emplace("type", "state");
  event.emplace("status", word(PlaybackStatus::stopped));
  event.emplace("positionMs", positionMilliseconds(player.playbackTime()));
  if (token) event.emplace("token", *token);
  // Unlike writeReport, this ignores started and never marks an end.
  if (const std::optional<QueueEntry> entry = player.queue()->currentEntry()) describeEntry(event, *entry);
  write(Json(std::move(event)));
}

}  // namespace tolvane

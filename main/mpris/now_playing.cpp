/*
 * Computes what the media controls show from the Player: nowPlaying() takes a snapshot of status,
 * metadata, volume and whether a queue is loaded, and changedProperties() compares two snapshots
 * to name the player properties that differ. microseconds() converts song lengths and the playback
 * time into the interface's integer unit.
 */
#include "mpris/now_playing.h"

#include <cmath>
#include <limits>

namespace tolvane::mpris {

std::string trackIdAt(std::size_t position) { return "/org/tolvane/track/" + std::to_string(position); }

std::int64_t microseconds(double seconds) {
  // Infinity or NaN cannot be converted, so 0 is returned.
  if (!std::isfinite(seconds)) return 0;
  const double us = seconds * 1e6;
  // 2^63 is exact as a double; INT64_MAX is 2^63-1, so anything at or above 2^63 saturates.
  // Casting an out-of-range double to an integer is undefined, which these checks avoid.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (us >= limit) return std::numeric_limits<std::int64_t>::max();
  if (us <= -limit) return std::numeric_limits<std::int64_t>::min();
  // Truncates toward zero, e.g. 1.5000007 s gives 1500000.
  return static_cast<std::int64_t>(us);
}

namespace {

std::string statusName(PlaybackStatus status) {
  switch (status) {
    case PlaybackStatus::playing:
    case PlaybackStatus::seekingForward:
    // Seeking counts as Playing and an interruption as Paused.
    case PlaybackStatus::seekingBackward: return "Playing";
    case PlaybackStatus::paused:
    case PlaybackStatus::interrupted: return "Paused";
    case PlaybackStatus::stopped: return "Stopped";
  }
  // Only reached for a value outside the enumerators.
  return "Stopped";
}

Metadata metadataOf(const QueueEntry& entry, std::size_t position) {
  Metadata metadata;
  metadata.trackId = trackIdAt(position);
  metadata.title = entry.title;
  // An entry without a song has only its title, its subtitle taken as the artist, and its track
  // id.
  if (!entry.song) {
    if (entry.subtitle) metadata.artists.push_back(*entry.subtitle);
    return metadata;
  }
  const Song& song = *entry.song;
  if (!song.artistName.empty()) metadata.artists.push_back(song.artistName);
  metadata.album = song.albumTitle;
  // A missing, non-finite or negative duration leaves the length absent.
  if (song.duration && std::isfinite(*song.duration) && *song.duration >= 0) {
    metadata.length = microseconds(*song.duration);
  }
  if (song.artwork) metadata.artUrl = song.artwork->url(600, 600);
  metadata.url = song.url;
  metadata.trackNumber = song.trackNumber;
  metadata.discNumber = song.discNumber;
  if (song.albumArtistName) metadata.albumArtists.push_back(*song.albumArtistName);
  if (song.genre) metadata.genres.push_back(*song.genre);
  return metadata;
}

}  // namespace

NowPlaying nowPlaying(const Player& player) {
  NowPlaying now;
  // The volume is read even with nothing loaded, so changes to it are published then too.
  now.volume = player.player.volume();
  if (!player.loaded) return now;
  now.loaded = true;
  now.playbackStatus = statusName(player.player.playbackStatus());
  const std::shared_ptr<MusicQueue> queue = player.player.queue();
  const std::optional<std::size_t> position = queue->currentPosition();
  const std::optional<QueueEntry> entry = queue->currentEntry();
  // Both a position and an entry are needed; otherwise the metadata keeps its defaults, with the
  // noTrack id.
  if (position && entry) now.metadata = metadataOf(*entry, *position);
  return now;
}

std::vector<const char*> changedProperties(const NowPlaying& before, const NowPlaying& after) {
  std::vector<const char*> names;
  if (before.playbackStatus != after.playbackStatus) names.push_back("PlaybackStatus");
  if (before.metadata != after.metadata) names.push_back("Metadata");
  if (before.volume != after.volume) names.push_back("Volume");
  // All five Can* properties read `loaded`, so a change of it names all five.
  if (before.loaded != after.loaded) {
    for (const char* name : {"CanGoNext", "CanGoPrevious", "CanPlay", "CanPause", "CanSeek"}) names.push_back(name);
  }
  return names;
}

std::int64_t positionOf(const Player& player) {
  if (!player.loaded) return 0;
  const double seconds = player.player.playbackTime();
  // A non-finite or negative playback time reads as 0.
  return std::isfinite(seconds) && seconds > 0 ? microseconds(seconds) : 0;
}

}  // namespace tolvane::mpris

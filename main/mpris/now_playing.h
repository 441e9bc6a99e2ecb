#pragma once

// What the desktop's media controls are shown of the playback: the values of the media player's
// properties that change, read from the Player as they stand now. No D-Bus here: the bus object
// (media_player.h) sends what this computes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player/player.h"

namespace tolvane::mpris {

// The track id of nothing loaded, as the media player interface names it.
inline constexpr const char* noTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// The track id of the entry at `position` in the queue: one object path per position, so that the
// same song at two places of the queue is two tracks.
std::string trackIdAt(std::size_t position);

// Seconds as whole microseconds, truncated toward zero; not finite gives 0, values outside the
// 64-bit range saturate.
std::int64_t microseconds(double seconds);

// The current entry as the "Metadata" property describes it; members the entry lacks are absent.
struct Metadata {
  std::string trackId = noTrack;            // mpris:trackid
  std::optional<std::int64_t> length;       // mpris:length, in microseconds
  std::optional<std::string> artUrl;        // mpris:artUrl
  std::optional<std::string> title;         // xesam:title
  std::vector<std::string> artists;         // xesam:artist
  std::optional<std::string> album;         // xesam:album
  std::vector<std::string> albumArtists;    // xesam:albumArtist
  std::vector<std::string> genres;          // xesam:genre
  std::optional<std::int64_t> trackNumber;  // xesam:trackNumber
  std::optional<std::int64_t> discNumber;   // xesam:discNumber
  std::optional<std::string> url;           // xesam:url
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct NowPlaying {
  // "Playing", "Paused" (also while interrupted) or "Stopped" (also while nothing is loaded).
  std::string playbackStatus = "Stopped";
  Metadata metadata;
  double volume = 1.0;
  // While a queue is loaded the player can play, pause, seek and go to the next and previous
  // entries.
  bool loaded = false;
  friend bool operator==(const NowPlaying&, const NowPlaying&) = default;
};

NowPlaying nowPlaying(const Player& player);

// The names of the player interface's properties whose values differ from `before` to `after`, in
// the order the interface lists them.
std::vector<const char*> changedProperties(const NowPlaying& before, const NowPlaying& after);

// Where the current entry stands, in microseconds (0 while nothing is loaded).
std::int64_t positionOf(const Player& player);

}  // namespace tolvane::mpris

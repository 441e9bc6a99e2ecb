/*
 * Builds the JSON objects that describe catalog songs and albums, and turns durations in seconds
 * into whole milliseconds. songObject writes the title and then adds everything else through
 * addSongMembers, the same helper a state report applies to its own song object. Optional fields
 * appear only when present, and durations only when finite.
 */
#include "player/song_object.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tolvane {

// The range checks come before the cast because converting an out-of-range double to an integer is
// undefined. For example, 1.2345 s becomes 1234.5 ms, which the cast truncates to 1234; NaN gives
// 0.
std::int64_t wholeMilliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (std::isnan(ms)) return 0;
  // 2^63 itself does not fit in int64, hence >=.
  if (ms >= limit) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

void addSongMembers(JsonObject& object, const Song& song) {
  object["id"] = song.id;
  object["artist"] = song.artistName;
  if (song.albumTitle) object["album"] = *song.albumTitle;
  // Infinite durations are left out rather than written as saturated values.
  if (song.duration && std::isfinite(*song.duration)) object["durationMs"] = wholeMilliseconds(*song.duration);
  if (song.artwork) {
    if (auto url = song.artwork->url(600, 600)) object["artwork"] = *url;
  }
  if (song.url) object["link"] = *song.url;
  if (song.albumArtistName) object["albumArtist"] = *song.albumArtistName;
  if (song.trackNumber) object["trackNumber"] = *song.trackNumber;
  if (song.discNumber) object["discNumber"] = *song.discNumber;
  if (song.year) object["year"] = *song.year;
  if (song.genre) object["genre"] = *song.genre;
}

JsonObject songObject(const Song& song, const JsonStorage& storage) {
  JsonObject object(storage);
  object.emplace("title", song.title);
  addSongMembers(object, song);
  return object;
}

JsonObject albumObject(const Album& album, const JsonStorage& storage) {
  JsonObject object(storage);
  object.emplace("id", album.id);
  object.emplace("title", album.title);
  object.emplace("artist", album.artistName);
  object.emplace("songCount", album.songCount);
  if (album.year) object.emplace("year", *album.year);
  if (album.artwork) {
    if (auto url = album.artwork->url(600, 600)) object.emplace("artwork", *url);
  }
  if (album.duration && std::isfinite(*album.duration))
    object.emplace("durationMs", wholeMilliseconds(*album.duration));
  return object;
}

}  // namespace tolvane

/*
 * Prints songs as JSON lines on standard output. listSimulatedCatalog joins the terms into one
 * search string, asks for a page as large as the whole embedded catalog, and hands each song to
 * printSong, which reuses one buffer and ends the listing when a write fails.
 */
#include "music/song_listing.h"

#include <unistd.h>

#include "music/write.h"
#include "music_service/simulated/catalog.h"
#include "music_service/simulated/catalog_queries.h"
#include "player/song_object.h"

namespace tolvane {

bool printSong(const Song& song, std::string& buffer) {
  // Cleared, not replaced, so each line reuses the same allocation.
  buffer.clear();
  if (!appendMessage(buffer, songObject(song))) return true;  // cannot be written as JSON: left out
  buffer += '\n';
  return writeAll(STDOUT_FILENO, buffer);
}

int listSimulatedCatalog(const std::vector<std::string>& terms) {
  std::string words;
  // Each term is followed by a space, so {"a", "b c"} becomes "a b c ".
  for (const std::string& term : terms) words += term + " ";
  const CatalogPage<Song> songs =
      searchSongsIn(embeddedCatalog(), words, PageRange{0, static_cast<std::int64_t>(embeddedCatalog().size())});
  std::string buffer;
  for (const Song& song : songs.items) {
    if (!printSong(song, buffer)) return 0;  // nobody reads any more
  }
  return 0;
}

}  // namespace tolvane

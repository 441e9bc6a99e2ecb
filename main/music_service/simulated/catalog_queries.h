#pragma once

// The searches of a catalog held in memory, as the simulated service answers them: songs and
// albums found by the words of a search, in the catalog's order, and the songs of an album.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "music_service/music_service.h"

namespace tolvane {

// The albums of `catalog`: one for each album title and album artist (else artist), songs without
// an album title in none, ordered by artist then title. Their ids are 2000000001, 2000000002 ... in
// the order of their first songs in `catalog`, so that they stay the same while the catalog does.
std::vector<Album> albumsOf(const std::vector<Song>& catalog);

// The songs of `catalog` whose title, artist, album title or album artist contains every word of
// `terms` (as search keys), in the order album artist (else artist), album, disc, track, title;
// the page `range` of them.
CatalogPage<Song> searchSongsIn(const std::vector<Song>& catalog, std::string_view terms, PageRange range);

// The albums of `catalog` whose title or artist contains every word of `terms`, in their order; the
// page `range` of them.
CatalogPage<Album> searchAlbumsIn(const std::vector<Song>& catalog, std::string_view terms, PageRange range);

// The songs of the album `albumId` in disc, then track order (then title); none for an unknown id.
std::vector<Song> albumSongsIn(const std::vector<Song>& catalog, std::string_view albumId);

}  // namespace tolvane

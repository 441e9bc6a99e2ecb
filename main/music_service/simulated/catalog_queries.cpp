/*
 * Answers catalog searches over songs held in memory, rebuilding its maps from the catalog on each
 * call. albumIdsOf numbers the albums in the order they first appear, and albumsOf groups songs
 * under those ids. The searches filter by search keys, sort, and cut a page with pageOf. Results
 * are copies of the catalog's songs.
 */
#include "music_service/simulated/catalog_queries.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "music_service/search_key.h"

namespace tolvane {

namespace {

// The artist an album is filed under: its album artist, else its songs' artist.
const std::string& albumOwnerOf(const Song& song) {
  return song.albumArtistName ? *song.albumArtistName : song.artistName;
}

// A song's album as a key: its title and artist; none without an album title.
using AlbumKey = std::pair<std::string, std::string>;
std::optional<AlbumKey> albumKeyOf(const Song& song) {
  if (!song.albumTitle) return std::nullopt;
  return AlbumKey{*song.albumTitle, albumOwnerOf(song)};
}

bool containsEvery(const std::string& text, const std::vector<std::string>& keys) {
  return std::all_of(keys.begin(), keys.end(),
                     [&](const std::string& key) { return text.find(key) != std::string::npos; });
}

// The part of `all` that `range` asks for.
template <typename T>
CatalogPage<T> pageOf(std::vector<T> all, PageRange range) {
  CatalogPage<T> page;
  page.total = static_cast<std::int64_t>(all.size());
  // Clamping keeps both bounds inside the vector. With 5 found, offset 3 and limit 10 give items 3
  // and 4. A negative offset starts at 0, and an offset past the end gives an empty page with
  // total still 5.
  const std::int64_t from = std::clamp<std::int64_t>(range.offset, 0, page.total);
  const std::int64_t to = from + std::clamp<std::int64_t>(range.limit, 0, page.total - from);
  page.items.assign(std::make_move_iterator(all.begin() + from), std::make_move_iterator(all.begin() + to));
  return page;
}

// The albums of the catalog with their ids, in the order of their first songs.
std::map<AlbumKey, std::string> albumIdsOf(const std::vector<Song>& catalog) {
  std::map<AlbumKey, std::string> ids;
  for (const Song& song : catalog) {
    if (const std::optional<AlbumKey> key = albumKeyOf(song); key && !ids.contains(*key)) {
      // The id is 2000000001 plus the number of albums seen so far, so the third new album key
      // gets 2000000003.
      ids.emplace(*key, std::to_string(2000000001 + static_cast<std::int64_t>(ids.size())));
    }
  }
  return ids;
}

// Songs in disc, then track order (then title), the catalog's order between equals.
void sortWithinAlbum(std::vector<const Song*>& songs) {
  std::stable_sort(songs.begin(), songs.end(), [](const Song* a, const Song* b) {
    // A missing disc or track counts as 0, so it sorts before numbered ones; titles compare by
    // search key.
    return std::make_tuple(a->discNumber.value_or(0), a->trackNumber.value_or(0), searchKey(a->title)) <
           std::make_tuple(b->discNumber.value_or(0), b->trackNumber.value_or(0), searchKey(b->title));
  });
}

}  // namespace

std::vector<Album> albumsOf(const std::vector<Song>& catalog) {
  const std::map<AlbumKey, std::string> ids = albumIdsOf(catalog);
  std::map<std::string, std::vector<const Song*>> songsById;
  for (const Song& song : catalog) {
    if (const std::optional<AlbumKey> key = albumKeyOf(song)) songsById[ids.at(*key)].push_back(&song);
  }
  std::vector<Album> albums;
  for (auto& [id, songs] : songsById) {
    sortWithinAlbum(songs);
    Album album;
    album.id = id;
    // songs is never empty, because an entry exists only once a song is pushed. After sorting, the
    // front song gives the title and artist, and artwork comes from the first song in that order
    // that has one.
    album.title = *songs.front()->albumTitle;
    album.artistName = albumOwnerOf(*songs.front());
    album.songCount = static_cast<std::int64_t>(songs.size());
    for (const Song* song : songs) {
      // The duration sums only songs that have one and stays absent when none does; the year is
      // the latest among the songs.
      if (song->duration) album.duration = album.duration.value_or(0.0) + *song->duration;
      if (song->year) album.year = std::max(album.year.value_or(*song->year), *song->year);
      if (!album.artwork) album.artwork = song->artwork;
    }
    albums.push_back(std::move(album));
  }
  // Ties on folded artist and title, such as titles differing only in case, are broken by id.
  std::stable_sort(albums.begin(), albums.end(), [](const Album& a, const Album& b) {
    return std::make_tuple(searchKey(a.artistName), searchKey(a.title), a.id) <
           std::make_tuple(searchKey(b.artistName), searchKey(b.title), b.id);
  });
  return albums;
}

CatalogPage<Song> searchSongsIn(const std::vector<Song>& catalog, std::string_view terms, PageRange range) {
  const std::vector<std::string> keys = searchKeysOfTerms(terms);
  const std::map<AlbumKey, std::string> albumIds = albumIdsOf(catalog);
  struct Found {
    std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t, std::string> order;
    const Song* song;
  };
  std::vector<Found> found;
  for (const Song& song : catalog) {
    // The fields are joined by newlines, which searchKeysOfTerms always splits at, so no word can
    // match across two fields.
    std::string text = searchKey(song.title) + "\n" + searchKey(song.artistName) + "\n" +
                       searchKey(song.albumTitle.value_or("")) + "\n" + searchKey(song.albumArtistName.value_or(""));
    if (!containsEvery(text, keys)) continue;
    const std::optional<AlbumKey> album = albumKeyOf(song);
    // The album id sits between album title and disc, so songs of two albums whose owner and title
    // fold alike stay grouped instead of interleaving.
    found.push_back({{searchKey(albumOwnerOf(song)), searchKey(song.albumTitle.value_or("")),
                      album ? albumIds.at(*album) : std::string(), song.discNumber.value_or(0),
                      song.trackNumber.value_or(0), searchKey(song.title)},
                     &song});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.order < b.order; });
  std::vector<Song> songs;
  songs.reserve(found.size());
  for (const Found& each : found) songs.push_back(*each.song);
  return pageOf(std::move(songs), range);
}

CatalogPage<Album> searchAlbumsIn(const std::vector<Song>& catalog, std::string_view terms, PageRange range) {
  const std::vector<std::string> keys = searchKeysOfTerms(terms);
  std::vector<Album> albums = albumsOf(catalog);
  std::erase_if(albums, [&](const Album& album) {
    return !containsEvery(searchKey(album.title) + "\n" + searchKey(album.artistName), keys);
  });
  return pageOf(std::move(albums), range);
}

std::vector<Song> albumSongsIn(const std::vector<Song>& catalog, std::string_view albumId) {
  const std::map<AlbumKey, std::string> ids = albumIdsOf(catalog);
  std::vector<const Song*> members;
  for (const Song& song : catalog) {
    // ids.at cannot throw, because the map was built from this same catalog; an unknown albumId
    // matches nothing and gives an empty list.
    if (const std::optional<AlbumKey> key = albumKeyOf(song); key && ids.at(*key) == albumId) members.push_back(&song);
  }
  sortWithinAlbum(members);
  std::vector<Song> songs;
  songs.reserve(members.size());
  for (const Song* song : members) songs.push_back(*song);
  return songs;
}

}  // namespace tolvane

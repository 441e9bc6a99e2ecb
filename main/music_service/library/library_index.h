#pragma once

// The index of one music library: an SQLite database of the library's songs, by path relative to
// the library's folder, with each file's size and modification time so that a rescan reads only
// what changed. One connection per thread; WAL mode lets readers see a consistent state while a
// scan writes. Opening reads the database's header and one row: nothing is checked page by page,
// and damage is dealt with when SQLite reports it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "music_service/library/index_file.h"
#include "music_service/library/sqlite.h"
#include "music_service/library/tag_reader.h"
#include "music_service/music_service.h"

namespace tolvane {

// Size and modification time of a file, as the index saw them.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file the index knows: a song, or a file that was skipped. A song read before the index kept
// all it keeps now is not current: it is read again even when unchanged.
struct KnownFile {
  FileStamp stamp;
  bool song = false;
  bool current = true;
};

// What the index holds in one folder: its files by name, and the names of its subfolders that hold
// indexed files.
struct FolderEntries {
  std::map<std::string, KnownFile> files;
  std::set<std::string> folders;
};

struct IndexedSong {
  std::int64_t id = 0;
  std::string path;  // relative to the library's folder, as bytes
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  std::int64_t disc = 0;
  std::int64_t track = 0;
  std::int64_t durationMs = 0;
  std::optional<std::string> artworkPath;  // the stored JPEG
  std::optional<std::string> albumArtist;
  std::optional<std::int64_t> year;
  std::optional<std::string> genre;
  std::optional<std::int64_t> albumId;  // none for a song without an album title
  std::optional<ReplayGain> replayGain;
};

// An album: the songs with the same album title and album artist (else artist).
struct IndexedAlbum {
  std::int64_t id = 0;
  std::string title;
  std::string artist;  // the album artist, else the songs' artist
  std::int64_t songCount = 0;
  std::int64_t durationMs = 0;             // the sum of its songs' known durations
  std::optional<std::int64_t> year;        // the latest its songs give
  std::optional<std::string> artworkPath;  // of its first song, in disc and track order, that has one
};

// One page of what a search found, and how many it found in all.
template <typename T>
struct IndexPage {
  std::vector<T> items;
  std::int64_t total = 0;
};

class LibraryIndex {
 public:
  // Opens the index `file` of the library whose absolute folder is `root`, to read and write its
  // rows. Makes nothing and sets nothing aside: fails with LibraryErrorCode::noIndexYet when no
  // index has been made there yet, with notAnIndex or otherLibrary when the file is not this
  // library's index, and with SQLite's error otherwise (isDamage tells damage).
  static Result<LibraryIndex> open(const std::string& file, const std::string& root);

  // The same for the one opener that may make the index, holding `lock`: a missing or empty file
  // becomes a new index, and an index of ours that SQLite reports damaged is set aside
  // (setIndexAside) and made anew. Whatever else is there is refused, untouched.
  static Result<LibraryIndex> openOrCreate(const std::string& file, const std::string& root, const IndexLock& lock);
  // The same, taking the lock for the time it opens.
  static Result<LibraryIndex> openOrCreate(const std::string& file, const std::string& root);

  // Whether `file` may hold the index of the library `root`, looked at before anything opens or
  // makes it: nothing there, an empty file or this library's index is fine; whatever else is there
  // is refused (an error saying what it is), untouched, unless `ownFolder` says the path is in the
  // helper's own cache folder, where it is set aside instead.
  static Result<void> checkPath(const std::string& file, const std::string& root, bool ownFolder);

  // Brings an index of an earlier schema to this one, in one transaction (looked at again inside
  // it, so that two connections may try at once); does nothing to a current index. Songs read by an
  // earlier schema keep their rows, ids and search keys, and are read again at the next scan for
  // what the index keeps now.
  Result<void> upgrade();
  const std::string& root() const { return root_; }
  const std::string& file() const { return file_; }
  // True when the file at the index's path is no longer the one this connection reads (it was set
  // aside and another made): the caller opens it again.
  bool replaced() const;

  // What the index holds in the folder `folder` (relative to the root; "" for the root itself).
  Result<FolderEntries> entriesOf(const std::string& folder);
  // The songs in `folder` and every folder below it.
  Result<std::int64_t> songsBelow(const std::string& folder);

  // Writes go in transactions, so that an interrupted scan leaves what it committed.
  Result<void> begin();
  Result<void> commit();
  // Adds or replaces the song at `path`; a new path gets its id here.
  Result<void> putSong(const std::string& path, FileStamp stamp, const FileTags& tags,
                       const std::optional<std::string>& artworkPath);
  // Remembers a file that is not a song, so that it is not read again while it stays unchanged.
  Result<void> putSkipped(const std::string& path, FileStamp stamp);
  Result<void> remove(const std::string& path);
  // Removes everything in `folder` and below it: the number of songs and skipped files removed.
  Result<std::int64_t> removeFolder(const std::string& folder);

  // Calls `each` with every song whose title, artist, album or album artist contains every word of
  // `terms` (compared as search keys), in the catalog's order (album artist, else artist; album;
  // disc; track; title), one row at a time; `each` returns false to stop.
  Result<void> forEachSong(const std::vector<std::string>& terms, const std::function<bool(const IndexedSong&)>& each);
  // The same songs gathered in a list.
  Result<std::vector<IndexedSong>> songs(const std::vector<std::string>& terms = {});
  // The same songs from the `offset`th, at most `limit` of them, and how many there are in all.
  Result<IndexPage<IndexedSong>> searchSongs(std::string_view terms, std::int64_t offset, std::int64_t limit);
  // The albums whose title or artist contains every word of `terms`, ordered by artist then title,
  // from the `offset`th, at most `limit` of them, and how many there are in all.
  Result<IndexPage<IndexedAlbum>> searchAlbums(std::string_view terms, std::int64_t offset, std::int64_t limit);
  // The songs of the album `albumId` in disc, then track order (then title); none when there is no
  // such album.
  Result<std::vector<IndexedSong>> albumSongs(std::int64_t albumId);
  // The songs with these ids, each once, in no particular order; ids that are not numbers or not
  // known are left out.
  Result<std::vector<IndexedSong>> lookup(const std::vector<std::string>& ids);
  // Reads the index once: succeeds when it can be read.
  Result<void> probe();

  // The song as the music service gives it.
  Song songOf(const IndexedSong& song) const;
  // The album as the music service gives it.
  Album albumOf(const IndexedAlbum& album) const;

  // For tests: called while a new index is being made, after its tables and before its id.
  static void setCreationPauseForTesting(std::function<void()> pause);

 private:
  LibraryIndex(Database db, std::string file, std::string root);
  static Result<LibraryIndex> create(const std::string& file, const std::string& root);
  Result<std::int64_t> schemaFound();
  Result<void> upgradeRows();
  Result<std::int64_t> freeIdFor(const std::string& path);
  Result<std::int64_t> freeAlbumIdFor(const std::string& artist, const std::string& album);
  // The statement of `sql`, prepared at its first use and kept for the connection's life, reset
  // and without bindings.
  Result<Statement*> prepared(const std::string& sql);
  static IndexedSong rowOf(const Statement& statement);
  // Runs `read` in one read transaction: what its statements read is one state of the index.
  template <typename T, typename Read>
  Result<T> inOneRead(Read&& read);
  // Calls `each` with the row id of every song whose search keys contain every one of `keys`, in
  // the catalog's order; `each` returns false to stop.
  Result<void> forEachMatch(const std::vector<std::string>& keys, const std::function<bool(std::int64_t rowid)>& each);
  Result<IndexedSong> songAt(std::int64_t rowid);

  Database db_;
  std::map<std::string, Statement> statements_;  // finalised before the connection closes
  std::string file_;
  std::string root_;
  std::int64_t device_ = 0;
  std::int64_t inode_ = 0;
};

}  // namespace tolvane

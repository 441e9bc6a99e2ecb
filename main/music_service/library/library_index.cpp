#include "music_service/library/library_index.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "music_service/library/library_error.h"
#include "music_service/library/text.h"
#include "platform/utf8.h"

namespace tolvane {

namespace {

// 2: search keys fold the letters that have no decomposition (þ, æ, ø, ł ...); texts are cut.
// 3: album artist, year and genre; albums and their ids; songs in the order album artist (else
//    artist), album, disc, track, title; the album artist searched too.
// 4: the ReplayGain values.
constexpr std::int64_t schemaVersion = 4;
// What the tags read for a song's row hold, by the schema that began to keep it: a song whose row
// was read for less is read again, even when its file is unchanged.
constexpr std::int64_t tagVersion = 4;

constexpr const char* schema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE songs(
  path BLOB PRIMARY KEY,
  id INTEGER NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  modified_ns INTEGER NOT NULL,
  title TEXT NOT NULL,
  artist TEXT NOT NULL,
  album TEXT,
  disc INTEGER NOT NULL,
  track INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  artwork TEXT,
  search TEXT NOT NULL,
  sort_artist TEXT NOT NULL,
  sort_album TEXT NOT NULL,
  sort_title TEXT NOT NULL,
  album_artist TEXT,
  year INTEGER,
  genre TEXT,
  album_id INTEGER,
  sort_album_artist TEXT NOT NULL DEFAULT '',
  tag_version INTEGER NOT NULL DEFAULT 0,
  track_gain REAL,
  track_peak REAL,
  album_gain REAL,
  album_peak REAL);
CREATE TABLE skipped(path BLOB PRIMARY KEY, size INTEGER NOT NULL, modified_ns INTEGER NOT NULL);
)";

// The catalog's order, whose rows hold what a search compares (so that a search reads the index
// alone, and the table only for the songs it gives), and the songs of each album. Songs equal in
// every key are ordered by their ids, which are shorter than their paths and as stable.
constexpr const char* songIndexes = R"(
CREATE INDEX IF NOT EXISTS songs_order
  ON songs(sort_album_artist, sort_album, album_id, disc, track, sort_title, id, search);
CREATE INDEX IF NOT EXISTS songs_by_album ON songs(album_id, disc, track) WHERE album_id IS NOT NULL;
)";

// An earlier index is given the columns added since (those it lacks). Those of schema 3 are filled
// in by upgradeRows, with the indexes of schema 3 (songs_order in another order than before); the
// rest wait for the next scan, which reads every song's file again (its tag_version says so).
constexpr std::pair<const char*, const char*> addedColumns[] = {
    {"album_artist", "ALTER TABLE songs ADD COLUMN album_artist TEXT"},
    {"year", "ALTER TABLE songs ADD COLUMN year INTEGER"},
    {"genre", "ALTER TABLE songs ADD COLUMN genre TEXT"},
    {"album_id", "ALTER TABLE songs ADD COLUMN album_id INTEGER"},
    {"sort_album_artist", "ALTER TABLE songs ADD COLUMN sort_album_artist TEXT NOT NULL DEFAULT ''"},
    {"tag_version", "ALTER TABLE songs ADD COLUMN tag_version INTEGER NOT NULL DEFAULT 0"},
    {"track_gain", "ALTER TABLE songs ADD COLUMN track_gain REAL"},
    {"track_peak", "ALTER TABLE songs ADD COLUMN track_peak REAL"},
    {"album_gain", "ALTER TABLE songs ADD COLUMN album_gain REAL"},
    {"album_peak", "ALTER TABLE songs ADD COLUMN album_peak REAL"},
};
constexpr const char* indexesBefore3 = "DROP INDEX IF EXISTS songs_order";

// Every connection: commits that survive a crash of the process (the log is synced at
// checkpoints), and a page cache of at most 512 KiB, so that memory does not grow with the
// library (the scan and the listing read the index in order, and gain little from more).
constexpr const char* connectionSettings = "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-512";

constexpr const char* songColumns =
    "id, path, title, artist, album, disc, track, duration_ms, artwork, album_artist, year, genre, album_id, "
    "track_gain, track_peak, album_gain, album_peak";
constexpr const char* catalogOrder = "sort_album_artist, sort_album, album_id, disc, track, sort_title, id";

std::function<void()>& creationPause() {
  static std::function<void()> pause;
  return pause;
}

// The file name without its folder and extension, for a song without a title tag.
std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// The texts of a song's row, as its tags give them, cut.
struct SongTexts {
  std::string title, artist;
  std::optional<std::string> album, albumArtist;
  // The artist of its album: the album artist, else the artist.
  const std::string& albumOwner() const { return albumArtist ? *albumArtist : artist; }
};

// The keys a song is searched and sorted by.
struct SongKeys {
  std::string search, artist, album, title, albumArtist;
};
SongKeys keysOf(const SongTexts& texts) {
  SongKeys keys{{},
                searchKey(texts.artist),
                searchKey(texts.album.value_or("")),
                searchKey(texts.title),
                searchKey(texts.albumOwner())};
  keys.search = keys.title + "\n" + keys.artist + "\n" + keys.album;
  if (texts.albumArtist) keys.search += "\n" + keys.albumArtist;
  return keys;
}

// The rows of a folder and of everything below it: paths from "folder/" up to, not including,
// "folder0" ('0' follows '/'). The root's range is every path.
struct PathRange {
  std::string from, to;
};
PathRange rangeOf(const std::string& folder) {
  if (folder.empty()) return {};
  return PathRange{folder + "/", folder + "0"};
}

Result<std::int64_t> singleInteger(Database& db, const char* sql) {
  Result<Statement> query = db.prepare(sql);
  if (!query) return query.error();
  if (!query.value().step()) return query.value().failure().value_or(db.lastError());
  return query.value().integer(0);
}

}  // namespace

LibraryIndex::LibraryIndex(Database db, std::string file, std::string root)
    : db_(std::move(db)), file_(std::move(file)), root_(std::move(root)) {
  struct stat info {};
  if (::stat(file_.c_str(), &info) == 0) {
    device_ = static_cast<std::int64_t>(info.st_dev);
    inode_ = static_cast<std::int64_t>(info.st_ino);
  }
}

void LibraryIndex::setCreationPauseForTesting(std::function<void()> pause) { creationPause() = std::move(pause); }

bool LibraryIndex::replaced() const {
  struct stat info {};
  if (::stat(file_.c_str(), &info) != 0) return true;
  return static_cast<std::int64_t>(info.st_dev) != device_ || static_cast<std::int64_t>(info.st_ino) != inode_;
}

Result<LibraryIndex> LibraryIndex::open(const std::string& file, const std::string& root) {
  struct stat info {};
  const bool existed = ::stat(file.c_str(), &info) == 0;
  const bool missing = !existed && errno == ENOENT;
  if (existed) {
    // A folder, a device or a FIFO is never opened: reading one could wait forever.
    if (!S_ISREG(info.st_mode)) return libraryError(LibraryErrorCode::notAnIndex, file + " is not a regular file");
    if (info.st_size == 0) return libraryError(LibraryErrorCode::noIndexYet, "the index has not been made yet");
  }
  Result<Database> opened = Database::open(file, Database::Mode::existing);
  if (!opened) {
    // Not there when it was looked at (a scan may be making it now), or gone since.
    if (missing || (::stat(file.c_str(), &info) != 0 && errno == ENOENT)) {
      return libraryError(LibraryErrorCode::noIndexYet, "the index has not been made yet");
    }
    return opened.error();
  }
  Database db = std::move(opened.value());
  // The header (the application id) and the schema's first page, in one read transaction: an index
  // being made is seen before or after the transaction that makes it, never between its tables and
  // its id. Each statement is gone before the next begins.
  if (auto r = db.execute("BEGIN"); !r) return r.error();
  Result<std::int64_t> id = singleInteger(db, "PRAGMA application_id");
  if (!id) return id.error();
  if (id.value() != indexApplicationId) {
    Result<std::int64_t> tables = singleInteger(db, "SELECT count(*) FROM sqlite_schema");
    if (!tables) return tables.error();
    if (id.value() == 0 && tables.value() == 0) {
      return libraryError(LibraryErrorCode::noIndexYet, "the index has not been made yet");
    }
    return libraryError(LibraryErrorCode::notAnIndex, file + " is not an index of this program");
  }
  {
    Result<Statement> meta = db.prepare("SELECT value FROM meta WHERE key = 'root'");
    if (!meta) return meta.error();
    if (!meta.value().step()) {
      return meta.value().failure().value_or(libraryError(LibraryErrorCode::notAnIndex, "the index names no library"));
    }
    if (const std::string other = meta.value().text(0); other != root) {
      return libraryError(LibraryErrorCode::otherLibrary, file + " is the index of another library: " + other);
    }
  }
  if (auto r = db.execute("COMMIT"); !r) return r.error();
  if (auto r = db.execute(connectionSettings); !r) return r.error();
  return LibraryIndex(std::move(db), file, root);
}

Result<LibraryIndex> LibraryIndex::create(const std::string& file, const std::string& root) {
  Result<Database> opened = Database::open(file, Database::Mode::create);
  if (!opened) return opened.error();
  Database& db = opened.value();
  if (auto r = db.execute("PRAGMA journal_mode=WAL"); !r) return r.error();
  if (auto r = db.execute(connectionSettings); !r) return r.error();
  // One transaction: another reader sees either no tables or the whole index with its id.
  if (auto r = db.execute("BEGIN IMMEDIATE"); !r) return r.error();
  const auto rollBack = [&db](Error error) {
    (void)db.execute("ROLLBACK");
    return error;
  };
  if (auto r = db.execute(schema); !r) return rollBack(r.error());
  if (auto r = db.execute(songIndexes); !r) return rollBack(r.error());
  if (creationPause()) creationPause()();
  Result<Statement> meta = db.prepare("INSERT INTO meta(key, value) VALUES('root', ?1), ('schema', ?2)");
  if (!meta) return rollBack(meta.error());
  meta.value().bind(1, std::string_view(root)).bind(2, std::to_string(schemaVersion));
  if (auto r = meta.value().run(); !r) return rollBack(r.error());
  meta = db.prepare("PRAGMA application_id=" + std::to_string(indexApplicationId));
  if (!meta) return rollBack(meta.error());
  if (auto r = meta.value().run(); !r) return rollBack(r.error());
  if (auto r = db.execute("COMMIT"); !r) return rollBack(r.error());
  return LibraryIndex(std::move(db), file, root);
}

Result<LibraryIndex> LibraryIndex::openOrCreate(const std::string& file, const std::string& root) {
  Result<IndexLock> lock = IndexLock::acquire(file);
  if (!lock) return lock.error();
  return openOrCreate(file, root, lock.value());
}

Result<LibraryIndex> LibraryIndex::openOrCreate(const std::string& file, const std::string& root,
                                                const IndexLock& lock) {
  Result<IndexFileKind> kind = inspectIndexFile(file);
  if (!kind) return kind.error();
  switch (kind.value()) {
    case IndexFileKind::missing:
    case IndexFileKind::empty: return create(file, root);
    case IndexFileKind::index: break;
    default:
      return libraryError(LibraryErrorCode::notAnIndex,
                          file + " is " + describeIndexFileKind(kind.value()) + ", not an index");
  }
  Result<LibraryIndex> index = open(file, root);
  if (index) {
    if (auto r = index.value().upgrade(); !r) return r.error();
    return index;
  }
  if (index.error().code == LibraryErrorCode::noIndexYet) return create(file, root);
  if (!isDamage(index.error())) return index.error();
  // Ours, and damaged as SQLite reports it: kept aside for whoever wants to look, and made anew.
  if (Result<std::string> aside = setIndexAside(file, lock); !aside) return aside.error();
  return create(file, root);
}

Result<void> LibraryIndex::checkPath(const std::string& file, const std::string& root, bool ownFolder) {
  Result<IndexFileKind> kind = inspectIndexFile(file);
  if (!kind) return kind.error();
  std::optional<Error> refused;
  switch (kind.value()) {
    case IndexFileKind::missing:
    case IndexFileKind::empty: return {};
    case IndexFileKind::index: {
      Result<LibraryIndex> index = open(file, root);
      // Damage and passing failures are dealt with when the index is opened to be written.
      if (index || index.error().code != LibraryErrorCode::otherLibrary) return {};
      refused = index.error();
      break;
    }
    default:
      refused = libraryError(LibraryErrorCode::notAnIndex, "it is " + describeIndexFileKind(kind.value()));
      break;
  }
  if (!ownFolder) return *refused;
  Result<IndexLock> lock = IndexLock::acquire(file);
  if (!lock) return lock.error();
  // Looked at again under the lock: another opener may have made the index meanwhile.
  kind = inspectIndexFile(file);
  if (!kind) return kind.error();
  if (kind.value() == IndexFileKind::missing || kind.value() == IndexFileKind::empty) return {};
  if (kind.value() == IndexFileKind::index) {
    Result<LibraryIndex> index = open(file, root);
    if (index || index.error().code != LibraryErrorCode::otherLibrary) return {};
  }
  if (Result<std::string> aside = setIndexAside(file, lock.value()); !aside) return aside.error();
  return {};
}

Result<std::int64_t> LibraryIndex::schemaFound() {
  Result<Statement> version = db_.prepare("SELECT value FROM meta WHERE key = 'schema'");
  if (!version) return version.error();
  std::int64_t found = 0;
  if (version.value().step()) {
    const std::string text = version.value().text(0);
    std::from_chars(text.data(), text.data() + text.size(), found);
  }
  if (version.value().failure()) return *version.value().failure();
  return found;
}

Result<void> LibraryIndex::upgrade() {
  Result<std::int64_t> found = schemaFound();
  if (!found) return found.error();
  if (found.value() >= schemaVersion) return {};
  if (auto r = begin(); !r) return r;
  const auto rollBack = [this](Error error) -> Result<void> {
    (void)db_.execute("ROLLBACK");
    return error;
  };
  // Another connection may have upgraded it since it was looked at.
  found = schemaFound();
  if (!found) return rollBack(found.error());
  if (found.value() >= schemaVersion) return commit();
  std::set<std::string> columns;
  {
    Result<Statement> info = db_.prepare("SELECT name FROM pragma_table_info('songs')");
    if (!info) return rollBack(info.error());
    while (info.value().step()) columns.insert(info.value().text(0));
    if (info.value().failure()) return rollBack(*info.value().failure());
  }
  for (const auto& [name, addition] : addedColumns) {
    if (columns.contains(name)) continue;
    if (auto r = db_.execute(addition); !r) return rollBack(r.error());
  }
  if (found.value() < 3) {
    if (auto r = db_.execute(indexesBefore3); !r) return rollBack(r.error());
    if (auto r = db_.execute(songIndexes); !r) return rollBack(r.error());
    if (auto r = upgradeRows(); !r) return rollBack(r.error());
  }
  Result<Statement> mark = db_.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('schema', ?1)");
  if (!mark) return rollBack(mark.error());
  mark.value().bind(1, std::to_string(schemaVersion));
  if (auto r = mark.value().run(); !r) return rollBack(r.error());
  return commit();
}

Result<void> LibraryIndex::upgradeRows() {
  // Everything a row's texts give is made again from them: the search keys of the current folding
  // (an earlier one left some letters as they were), the cut texts, the album and its id. What the
  // earlier schema did not read (the album artist, year and genre) waits for the next scan, which
  // reads the file again (its tag_version says so).
  Result<Statement> rows = db_.prepare("SELECT path, title, artist, album FROM songs");
  Result<Statement> update = db_.prepare(
      "UPDATE songs SET title = ?2, artist = ?3, album = ?4, search = ?5, sort_artist = ?6, sort_album = ?7, "
      "sort_title = ?8, sort_album_artist = ?9, album_id = ?10 WHERE path = ?1");
  if (!rows) return rows.error();
  if (!update) return update.error();
  std::vector<std::pair<std::string, SongTexts>> changed;
  while (rows.value().step()) {
    const Statement& row = rows.value();
    changed.push_back({row.blob(0),
                       {cutText(row.text(1)), cutText(row.text(2)),
                        row.isNull(3) ? std::nullopt : std::optional(cutText(row.text(3))), std::nullopt}});
  }
  if (rows.value().failure()) return *rows.value().failure();
  for (const auto& [path, texts] : changed) {
    const SongKeys keys = keysOf(texts);
    std::optional<std::int64_t> albumId;
    if (texts.album) {
      Result<std::int64_t> id = freeAlbumIdFor(texts.albumOwner(), *texts.album);
      if (!id) return id.error();
      albumId = id.value();
    }
    Statement& s = update.value();
    s.reset();
    s.bindBlob(1, path).bind(2, texts.title).bind(3, texts.artist).bind(4, texts.album);
    s.bind(5, keys.search).bind(6, keys.artist).bind(7, keys.album).bind(8, keys.title);
    s.bind(9, keys.albumArtist).bind(10, albumId);
    if (auto r = s.run(); !r) return r;
  }
  return {};
}

Result<Statement*> LibraryIndex::prepared(const std::string& sql) {
  if (const auto it = statements_.find(sql); it != statements_.end()) {
    it->second.reset();
    return &it->second;
  }
  Result<Statement> statement = db_.prepare(sql);
  if (!statement) return statement.error();
  return &statements_.emplace(sql, std::move(statement.value())).first->second;
}

Result<FolderEntries> LibraryIndex::entriesOf(const std::string& folder) {
  FolderEntries entries;
  const PathRange range = rangeOf(folder);
  const std::size_t prefix = range.from.size();
  for (const bool song : {true, false}) {
    // Whether a song's row holds all that is read of a song now.
    const std::string columns =
        song ? "path, size, modified_ns, tag_version >= " + std::to_string(tagVersion) : "path, size, modified_ns, 1";
    const std::string table = song ? "songs" : "skipped";
    Result<Statement*> query = prepared(
        folder.empty() ? "SELECT " + columns + " FROM " + table + " WHERE path >= ?1 ORDER BY path"
                       : "SELECT " + columns + " FROM " + table + " WHERE path >= ?1 AND path < ?2 ORDER BY path");
    if (!query) return query.error();
    // Files of the folder itself are read one by one; a subfolder's rows are stepped over with a
    // new query that starts past them, so that the cost follows the folder, not what is below it.
    std::string from = range.from;
    for (bool more = true; more;) {
      more = false;
      Statement& rows = *query.value();
      rows.reset();
      rows.bindBlob(1, from);
      if (!folder.empty()) rows.bindBlob(2, range.to);
      while (rows.step()) {
        const std::string path = rows.blob(0);
        const std::string rest = path.substr(prefix);
        if (const auto slash = rest.find('/'); slash != std::string::npos) {
          const std::string name = rest.substr(0, slash);
          entries.folders.insert(name);
          from = range.from + name + "0";
          more = true;
          break;
        }
        entries.files[rest] = KnownFile{FileStamp{rows.integer(1), rows.integer(2)}, song, rows.integer(3) != 0};
      }
      if (rows.failure()) return *rows.failure();
      rows.reset();  // no read left open
    }
  }
  return entries;
}

Result<std::int64_t> LibraryIndex::songsBelow(const std::string& folder) {
  const PathRange range = rangeOf(folder);
  Result<Statement> query = db_.prepare(folder.empty() ? "SELECT count(*) FROM songs"
                                                       : "SELECT count(*) FROM songs WHERE path >= ?1 AND path < ?2");
  if (!query) return query.error();
  if (!folder.empty()) query.value().bindBlob(1, range.from).bindBlob(2, range.to);
  if (!query.value().step()) return query.value().failure().value_or(db_.lastError());
  return query.value().integer(0);
}

Result<void> LibraryIndex::begin() { return db_.execute("BEGIN IMMEDIATE"); }
Result<void> LibraryIndex::commit() { return db_.execute("COMMIT"); }

Result<std::int64_t> LibraryIndex::freeIdFor(const std::string& path) {
  Result<Statement*> query = prepared("SELECT path FROM songs WHERE id = ?1");
  if (!query) return query.error();
  Statement& s = *query.value();
  for (int attempt = 0;; ++attempt) {
    const std::int64_t id = songIdOf(path, attempt);
    s.reset();
    s.bind(1, id);
    if (!s.step()) {
      if (s.failure()) return *s.failure();
      return id;
    }
    if (s.blob(0) == path) {
      s.reset();
      return id;
    }
  }
}

Result<std::int64_t> LibraryIndex::freeAlbumIdFor(const std::string& artist, const std::string& album) {
  Result<Statement*> query =
      prepared("SELECT album, coalesce(album_artist, artist) FROM songs WHERE album_id = ?1 LIMIT 1");
  if (!query) return query.error();
  Statement& s = *query.value();
  for (int attempt = 0;; ++attempt) {
    const std::int64_t id = albumIdOf(artist, album, attempt);
    s.reset();
    s.bind(1, id);
    if (!s.step()) {
      if (s.failure()) return *s.failure();
      return id;
    }
    const bool same = s.text(0) == album && s.text(1) == artist;
    s.reset();
    if (same) return id;
  }
}

Result<void> LibraryIndex::putSong(const std::string& path, FileStamp stamp, const FileTags& tags,
                                   const std::optional<std::string>& artworkPath) {
  const auto optionalText = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional(cutText(text));
  };
  SongTexts texts;
  texts.title = cutText(tags.title.empty() ? decodeUtf8Lossy(baseName(path)) : tags.title);
  texts.artist = cutText(!tags.artist.empty() ? tags.artist : tags.albumArtist);
  texts.album = optionalText(tags.album);
  texts.albumArtist = optionalText(tags.albumArtist);
  Result<std::int64_t> id = freeIdFor(path);
  if (!id) return id.error();
  if (auto r = remove(path); !r) return r;
  std::optional<std::int64_t> albumId;
  if (texts.album) {
    Result<std::int64_t> found = freeAlbumIdFor(texts.albumOwner(), *texts.album);
    if (!found) return found.error();
    albumId = found.value();
  }
  Result<Statement*> insert = prepared(
      "INSERT INTO songs(path, id, size, modified_ns, title, artist, album, disc, track, duration_ms, artwork, "
      "search, sort_artist, sort_album, sort_title, album_artist, year, genre, album_id, sort_album_artist, "
      "tag_version, track_gain, track_peak, album_gain, album_peak) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25)");
  if (!insert) return insert.error();
  const SongKeys keys = keysOf(texts);
  Statement& s = *insert.value();
  s.bindBlob(1, path).bind(2, id.value()).bind(3, stamp.size).bind(4, stamp.modifiedNs);
  s.bind(5, texts.title).bind(6, texts.artist).bind(7, texts.album);
  s.bind(8, tags.disc).bind(9, tags.track).bind(10, tags.durationMs).bind(11, artworkPath);
  s.bind(12, keys.search).bind(13, keys.artist).bind(14, keys.album).bind(15, keys.title);
  s.bind(16, texts.albumArtist).bind(17, tags.year > 0 ? std::optional(tags.year) : std::nullopt);
  s.bind(18, optionalText(tags.genre)).bind(19, albumId).bind(20, keys.albumArtist).bind(21, tagVersion);
  const ReplayGain gain = tags.replayGain.value_or(ReplayGain{});
  s.bind(22, gain.trackGain).bind(23, gain.trackPeak).bind(24, gain.albumGain).bind(25, gain.albumPeak);
  return s.run();
}

Result<void> LibraryIndex::putSkipped(const std::string& path, FileStamp stamp) {
  if (auto r = remove(path); !r) return r;
  Result<Statement*> insert = prepared("INSERT INTO skipped(path, size, modified_ns) VALUES(?1, ?2, ?3)");
  if (!insert) return insert.error();
  insert.value()->bindBlob(1, path).bind(2, stamp.size).bind(3, stamp.modifiedNs);
  return insert.value()->run();
}

Result<void> LibraryIndex::remove(const std::string& path) {
  for (const char* sql : {"DELETE FROM songs WHERE path = ?1", "DELETE FROM skipped WHERE path = ?1"}) {
    Result<Statement*> statement = prepared(sql);
    if (!statement) return statement.error();
    statement.value()->bindBlob(1, path);
    if (auto r = statement.value()->run(); !r) return r;
  }
  return {};
}

Result<std::int64_t> LibraryIndex::removeFolder(const std::string& folder) {
  const PathRange range = rangeOf(folder);
  std::int64_t removed = 0;
  for (const char* sql :
       {"DELETE FROM songs WHERE path >= ?1 AND path < ?2", "DELETE FROM skipped WHERE path >= ?1 AND path < ?2"}) {
    Result<Statement> statement = db_.prepare(sql);
    if (!statement) return statement.error();
    statement.value().bindBlob(1, range.from).bindBlob(2, range.to);
    if (auto r = statement.value().run(); !r) return r.error();
    removed += db_.changes();
  }
  return removed;
}

IndexedSong LibraryIndex::rowOf(const Statement& s) {
  IndexedSong song;
  song.id = s.integer(0);
  song.path = s.blob(1);
  song.title = s.text(2);
  song.artist = s.text(3);
  song.album = s.optionalText(4);
  song.disc = s.integer(5);
  song.track = s.integer(6);
  song.durationMs = s.integer(7);
  song.artworkPath = s.optionalText(8);
  song.albumArtist = s.optionalText(9);
  if (!s.isNull(10)) song.year = s.integer(10);
  song.genre = s.optionalText(11);
  if (!s.isNull(12)) song.albumId = s.integer(12);
  ReplayGain gain{s.optionalReal(13), s.optionalReal(14), s.optionalReal(15), s.optionalReal(16)};
  if (gain != ReplayGain{}) song.replayGain = gain;
  return song;
}

namespace {

// The words of every one of `terms` as search keys, in one list.
std::vector<std::string> keysOfTerms(const std::vector<std::string>& terms) {
  std::vector<std::string> keys;
  for (const std::string& term : terms) {
    for (std::string& key : searchKeysOfTerms(term)) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

namespace {

bool containsEvery(std::string_view text, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (text.find(key) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

template <typename T, typename Read>
Result<T> LibraryIndex::inOneRead(Read&& read) {
  if (auto r = db_.execute("BEGIN"); !r) return r.error();
  Result<T> result = read();
  (void)db_.execute("COMMIT");  // a read: nothing is lost if it fails
  return result;
}

Result<void> LibraryIndex::forEachMatch(const std::vector<std::string>& keys,
                                        const std::function<bool(std::int64_t rowid)>& each) {
  // Read off the songs_order index alone, which holds every song's search keys: the words are
  // compared here, whatever their number, and the table is read only for the songs they find.
  Result<Statement*> query = prepared(std::string("SELECT rowid, search FROM songs ORDER BY ") + catalogOrder);
  if (!query) return query.error();
  Statement& rows = *query.value();
  while (rows.step()) {
    if (!containsEvery(rows.textView(1), keys)) continue;
    if (!each(rows.integer(0))) break;
  }
  std::optional<Error> failure = rows.failure();
  rows.reset();  // no read left open
  if (failure) return *failure;
  return {};
}

Result<IndexedSong> LibraryIndex::songAt(std::int64_t rowid) {
  Result<Statement*> query = prepared(std::string("SELECT ") + songColumns + " FROM songs WHERE rowid = ?1");
  if (!query) return query.error();
  Statement& row = *query.value();
  row.bind(1, rowid);
  if (!row.step()) return row.failure().value_or(db_.lastError());
  IndexedSong song = rowOf(row);
  row.reset();
  return song;
}

Result<void> LibraryIndex::forEachSong(const std::vector<std::string>& terms,
                                       const std::function<bool(const IndexedSong&)>& each) {
  const std::vector<std::string> keys = keysOfTerms(terms);
  if (keys.empty()) {
    // Every song: the rows straight off the songs_order index, in one statement.
    Result<Statement> query =
        db_.prepare(std::string("SELECT ") + songColumns + " FROM songs ORDER BY " + catalogOrder);
    if (!query) return query.error();
    while (query.value().step()) {
      if (!each(rowOf(query.value()))) return {};
    }
    if (query.value().failure()) return *query.value().failure();
    return {};
  }
  return inOneRead<void>([&]() -> Result<void> {
    std::optional<Error> failure;
    Result<void> listed = forEachMatch(keys, [&](std::int64_t rowid) {
      Result<IndexedSong> song = songAt(rowid);
      if (!song) failure = song.error();
      return song && each(song.value());
    });
    if (failure) return *failure;
    return listed;
  });
}

Result<std::vector<IndexedSong>> LibraryIndex::songs(const std::vector<std::string>& terms) {
  std::vector<IndexedSong> result;
  if (auto r = forEachSong(terms,
                           [&result](const IndexedSong& song) {
                             result.push_back(song);
                             return true;
                           });
      !r) {
    return r.error();
  }
  return result;
}

Result<IndexPage<IndexedSong>> LibraryIndex::searchSongs(std::string_view terms, std::int64_t offset,
                                                         std::int64_t limit) {
  const std::vector<std::string> keys = searchKeysOfTerms(terms);
  return inOneRead<IndexPage<IndexedSong>>([&]() -> Result<IndexPage<IndexedSong>> {
    IndexPage<IndexedSong> page;
    std::vector<std::int64_t> rowids;
    Result<void> counted = forEachMatch(keys, [&](std::int64_t rowid) {
      if (page.total >= offset && page.total - offset < limit) rowids.push_back(rowid);
      ++page.total;
      return true;
    });
    if (!counted) return counted.error();
    page.items.reserve(rowids.size());
    for (const std::int64_t rowid : rowids) {
      Result<IndexedSong> song = songAt(rowid);
      if (!song) return song.error();
      page.items.push_back(std::move(song.value()));
    }
    return page;
  });
}

Result<IndexPage<IndexedAlbum>> LibraryIndex::searchAlbums(std::string_view terms, std::int64_t offset,
                                                           std::int64_t limit) {
  const std::vector<std::string> keys = searchKeysOfTerms(terms);
  return inOneRead<IndexPage<IndexedAlbum>>([&]() -> Result<IndexPage<IndexedAlbum>> {
    IndexPage<IndexedAlbum> page;
    std::vector<std::int64_t> ids;
    {
      // One row an album, in order, off the songs_order index.
      Result<Statement*> query = prepared(
          "SELECT album_id, sort_album || char(10) || sort_album_artist FROM songs WHERE album_id IS NOT NULL "
          "GROUP BY sort_album_artist, sort_album, album_id ORDER BY sort_album_artist, sort_album, album_id");
      if (!query) return query.error();
      Statement& albums = *query.value();
      while (albums.step()) {
        if (!containsEvery(albums.textView(1), keys)) continue;
        if (page.total >= offset && page.total - offset < limit) ids.push_back(albums.integer(0));
        ++page.total;
      }
      std::optional<Error> failure = albums.failure();
      albums.reset();
      if (failure) return *failure;
    }
    Result<Statement*> summary = prepared(
        "SELECT album, coalesce(album_artist, artist), count(*), sum(duration_ms), max(year) FROM songs "
        "WHERE album_id = ?1");
    if (!summary) return summary.error();
    Result<Statement*> cover = prepared(
        "SELECT artwork FROM songs WHERE album_id = ?1 AND artwork IS NOT NULL ORDER BY disc, track, sort_title, "
        "id LIMIT 1");
    if (!cover) return cover.error();
    page.items.reserve(ids.size());
    for (const std::int64_t id : ids) {
      Statement& s = *summary.value();
      s.reset();
      s.bind(1, id);
      if (!s.step()) return s.failure().value_or(db_.lastError());
      IndexedAlbum album;
      album.id = id;
      album.title = s.text(0);
      album.artist = s.text(1);
      album.songCount = s.integer(2);
      album.durationMs = s.integer(3);
      if (!s.isNull(4)) album.year = s.integer(4);
      s.reset();
      Statement& picture = *cover.value();
      picture.reset();
      picture.bind(1, id);
      if (picture.step()) album.artworkPath = picture.text(0);
      if (picture.failure()) return *picture.failure();
      picture.reset();
      page.items.push_back(std::move(album));
    }
    return page;
  });
}

Result<std::vector<IndexedSong>> LibraryIndex::albumSongs(std::int64_t albumId) {
  Result<Statement*> query = prepared(std::string("SELECT ") + songColumns +
                                      " FROM songs WHERE album_id = ?1 ORDER BY disc, track, sort_title, id");
  if (!query) return query.error();
  Statement& rows = *query.value();
  rows.bind(1, albumId);
  std::vector<IndexedSong> songs;
  while (rows.step()) songs.push_back(rowOf(rows));
  std::optional<Error> failure = rows.failure();
  rows.reset();
  if (failure) return *failure;
  return songs;
}

Result<std::vector<IndexedSong>> LibraryIndex::lookup(const std::vector<std::string>& ids) {
  std::unordered_set<std::int64_t> wanted;
  for (const std::string& text : ids) {
    if (const std::optional<std::int64_t> id = idOfText(text)) wanted.insert(*id);
  }
  std::vector<IndexedSong> result;
  if (wanted.empty()) return result;
  // A few ids are looked up one by one; many are picked out of one pass over the table. The
  // table's size is read off its last row id (no count, which would read every page).
  Result<std::int64_t> rows = singleInteger(db_, "SELECT coalesce(max(rowid), 0) FROM songs");
  if (!rows) return rows.error();
  const bool onePass = static_cast<std::int64_t>(wanted.size()) * 16 > rows.value();
  Result<Statement> query =
      db_.prepare(std::string("SELECT ") + songColumns + " FROM songs" + (onePass ? "" : " WHERE id = ?1"));
  if (!query) return query.error();
  Statement& s = query.value();
  if (onePass) {
    while (s.step()) {
      if (wanted.contains(s.integer(0))) result.push_back(rowOf(s));
    }
  } else {
    for (const std::int64_t id : wanted) {
      s.reset();
      s.bind(1, id);
      if (s.step()) result.push_back(rowOf(s));
      if (s.failure()) break;
    }
  }
  if (s.failure()) return *s.failure();
  return result;
}

Result<void> LibraryIndex::probe() {
  // One row, not a count: a count reads the whole table.
  Result<Statement> query = db_.prepare("SELECT 1 FROM songs LIMIT 1");
  if (!query) return query.error();
  if (!query.value().step() && query.value().failure()) return *query.value().failure();
  return {};
}

Song LibraryIndex::songOf(const IndexedSong& indexed) const {
  Song song;
  song.id = std::to_string(indexed.id);
  song.title = indexed.title;
  song.artistName = indexed.artist;
  song.albumTitle = indexed.album;
  if (indexed.durationMs > 0) song.duration = static_cast<double>(indexed.durationMs) / 1000.0;
  if (indexed.artworkPath) song.artwork = Artwork{fileUrl(*indexed.artworkPath)};
  song.url = fileUrl(root_ + "/" + indexed.path);
  song.albumArtistName = indexed.albumArtist;
  if (indexed.track > 0) song.trackNumber = indexed.track;
  if (indexed.disc > 0) song.discNumber = indexed.disc;
  song.year = indexed.year;
  song.genre = indexed.genre;
  song.replayGain = indexed.replayGain;
  return song;
}

Album LibraryIndex::albumOf(const IndexedAlbum& indexed) const {
  Album album;
  album.id = std::to_string(indexed.id);
  album.title = indexed.title;
  album.artistName = indexed.artist;
  album.songCount = indexed.songCount;
  if (indexed.durationMs > 0) album.duration = static_cast<double>(indexed.durationMs) / 1000.0;
  album.year = indexed.year;
  if (indexed.artworkPath) album.artwork = Artwork{fileUrl(*indexed.artworkPath)};
  return album;
}

}  // namespace tolvane

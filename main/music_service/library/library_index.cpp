#include "music_service/library/library_index.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "music_service/library/text.h"
#include "platform/utf8.h"

namespace tolvane {

namespace {

// 2: search keys fold the letters that have no decomposition (þ, æ, ø, ł ...); texts are cut.
constexpr std::int64_t schemaVersion = 2;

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
  sort_title TEXT NOT NULL);
CREATE INDEX songs_order ON songs(sort_artist, sort_album, disc, track, sort_title, path);
CREATE TABLE skipped(path BLOB PRIMARY KEY, size INTEGER NOT NULL, modified_ns INTEGER NOT NULL);
)";

// Every connection: commits that survive a crash of the process (the log is synced at
// checkpoints), and a page cache of at most 512 KiB, so that memory does not grow with the
// library (the scan and the listing read the index in order, and gain little from more).
constexpr const char* connectionSettings = "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-512";

constexpr const char* songColumns = "id, path, title, artist, album, disc, track, duration_ms, artwork";

std::function<void()>& creationPause() {
  static std::function<void()> pause;
  return pause;
}

Error libraryError(std::int64_t code, std::string text) { return Error{libraryErrorDomain, code, std::move(text)}; }

// The file name without its folder and extension, for a song without a title tag.
std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// The keys a song is searched and sorted by.
struct SongKeys {
  std::string search, artist, album, title;
};
SongKeys keysOf(const std::string& title, const std::string& artist, const std::optional<std::string>& album) {
  SongKeys keys{{}, searchKey(artist), searchKey(album.value_or("")), searchKey(title)};
  keys.search = keys.title + "\n" + keys.artist + "\n" + keys.album;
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
  if (::stat(file.c_str(), &info) == 0) {
    // A folder, a device or a FIFO is never opened: reading one could wait forever.
    if (!S_ISREG(info.st_mode)) return libraryError(LibraryErrorCode::notAnIndex, file + " is not a regular file");
    if (info.st_size == 0) return libraryError(LibraryErrorCode::noIndexYet, "the index has not been made yet");
  }
  Result<Database> opened = Database::open(file, Database::Mode::existing);
  if (!opened) {
    if (::stat(file.c_str(), &info) != 0 && errno == ENOENT) {
      return libraryError(LibraryErrorCode::noIndexYet, "the index has not been made yet");
    }
    return opened.error();
  }
  Database db = std::move(opened.value());
  // The header (the application id) and the schema's first page: each statement is gone before
  // the next begins, as one left open keeps a read transaction open.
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

Result<void> LibraryIndex::upgrade() {
  std::int64_t found = 0;
  {
    Result<Statement> version = db_.prepare("SELECT value FROM meta WHERE key = 'schema'");
    if (!version) return version.error();
    if (version.value().step()) {
      const std::string text = version.value().text(0);
      std::from_chars(text.data(), text.data() + text.size(), found);
    }
  }
  if (found >= schemaVersion) return {};
  // Search keys of an older folding, and texts that were not cut: both made again from the rows.
  if (auto r = begin(); !r) return r;
  Result<Statement> rows = db_.prepare("SELECT path, title, artist, album FROM songs");
  Result<Statement> update = db_.prepare(
      "UPDATE songs SET title = ?2, artist = ?3, album = ?4, search = ?5, sort_artist = ?6, sort_album = ?7, "
      "sort_title = ?8 WHERE path = ?1");
  if (!rows) return rows.error();
  if (!update) return update.error();
  std::vector<std::pair<std::string, std::array<std::optional<std::string>, 3>>> changed;
  while (rows.value().step()) {
    changed.push_back({rows.value().blob(0),
                       {cutText(rows.value().text(1)), cutText(rows.value().text(2)),
                        rows.value().isNull(3) ? std::nullopt : std::optional(cutText(rows.value().text(3)))}});
  }
  if (rows.value().failure()) return *rows.value().failure();
  for (const auto& [path, texts] : changed) {
    const SongKeys keys = keysOf(*texts[0], *texts[1], texts[2]);
    Statement& s = update.value();
    s.reset();
    s.bindBlob(1, path).bind(2, *texts[0]).bind(3, *texts[1]).bind(4, texts[2]);
    s.bind(5, keys.search).bind(6, keys.artist).bind(7, keys.album).bind(8, keys.title);
    if (auto r = s.run(); !r) return r;
  }
  Result<Statement> mark = db_.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('schema', ?1)");
  if (!mark) return mark.error();
  mark.value().bind(1, std::to_string(schemaVersion));
  if (auto r = mark.value().run(); !r) return r;
  return commit();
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
    const std::string table = song ? "songs" : "skipped";
    Result<Statement*> query =
        prepared(folder.empty() ? "SELECT path, size, modified_ns FROM " + table + " WHERE path >= ?1 ORDER BY path"
                                : "SELECT path, size, modified_ns FROM " + table +
                                      " WHERE path >= ?1 AND path < ?2 ORDER BY path");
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
        entries.files[rest] = KnownFile{FileStamp{rows.integer(1), rows.integer(2)}, song};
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

Result<void> LibraryIndex::putSong(const std::string& path, FileStamp stamp, const FileTags& tags,
                                   const std::optional<std::string>& artworkPath) {
  const std::string title = cutText(tags.title.empty() ? decodeUtf8Lossy(baseName(path)) : tags.title);
  const std::string artist = cutText(!tags.artist.empty() ? tags.artist : tags.albumArtist);
  const std::optional<std::string> album = tags.album.empty() ? std::nullopt : std::optional(cutText(tags.album));
  Result<std::int64_t> id = freeIdFor(path);
  if (!id) return id.error();
  if (auto r = remove(path); !r) return r;
  Result<Statement*> insert = prepared(
      "INSERT INTO songs(path, id, size, modified_ns, title, artist, album, disc, track, duration_ms, artwork, "
      "search, sort_artist, sort_album, sort_title) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15)");
  if (!insert) return insert.error();
  const SongKeys keys = keysOf(title, artist, album);
  Statement& s = *insert.value();
  s.bindBlob(1, path).bind(2, id.value()).bind(3, stamp.size).bind(4, stamp.modifiedNs);
  s.bind(5, std::string_view(title)).bind(6, std::string_view(artist)).bind(7, album);
  s.bind(8, tags.disc).bind(9, tags.track).bind(10, tags.durationMs).bind(11, artworkPath);
  s.bind(12, keys.search).bind(13, keys.artist).bind(14, keys.album).bind(15, keys.title);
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
  return song;
}

Result<void> LibraryIndex::forEachSong(const std::vector<std::string>& terms,
                                       const std::function<bool(const IndexedSong&)>& each) {
  std::string sql = std::string("SELECT ") + songColumns + " FROM songs";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += "instr(search, ?" + std::to_string(i + 1) + ") > 0";
  }
  // The order of the songs_order index: rows come straight off it, nothing is sorted in memory.
  sql += " ORDER BY sort_artist, sort_album, disc, track, sort_title, path";
  Result<Statement> query = db_.prepare(sql);
  if (!query) return query.error();
  for (std::size_t i = 0; i < terms.size(); ++i) query.value().bind(static_cast<int>(i + 1), searchKey(terms[i]));
  while (query.value().step()) {
    if (!each(rowOf(query.value()))) return {};
  }
  if (query.value().failure()) return *query.value().failure();
  return {};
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

Result<std::vector<IndexedSong>> LibraryIndex::lookup(const std::vector<std::string>& ids) {
  std::unordered_set<std::int64_t> wanted;
  for (const std::string& text : ids) {
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Only the canonical decimal form names a song: "+5", "05" and " 5" do not.
    if (error != std::errc{} || end != text.data() + text.size() || id <= 0 || text[0] == '0') continue;
    wanted.insert(id);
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
  if (indexed.track > 0) song.trackNumber = indexed.track;
  if (indexed.disc > 0) song.discNumber = indexed.disc;
  return song;
}

}  // namespace tolvane

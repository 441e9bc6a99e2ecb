// The music library's catalog on a generated library of nested Artist/Album folders, a two-disc
// album, a compilation, two albums of one title and one album in two folders: the order and folding
// of searches, their pages, the albums and their ids, an album's songs in order, the members songs
// carry, and an index of the previous schema brought up to date.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "music_service/library/artwork_store.h"
#include "music_service/library/library_index.h"
#include "music_service/library/library_service.h"
#include "music_service/library/scanner.h"
#include "music_service/library/text.h"
#include "music_service/simulated/simulated_service.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/task.h"
#include "support/audio_files.h"
#include "support/manual_worker.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;

// A file of the generated library: where it is and how it is tagged.
struct LibraryFile {
  // Relative to the library folder; add() passes it to library.file() to get where the template is
  // copied.
  std::string path;
  Tags tags;
  // Picks which template is copied: FLAC unless set, so only b.mp3 and a.ogg use another format.
  AudioFormat format = AudioFormat::flac;
};

// In the catalog's order (album artist, else artist; album; disc; track; title), which the files'
// paths do not follow.
const std::vector<LibraryFile>& libraryFiles() {
  // Built once on first call and shared by every test, so SetUp and allTitles read the same list.
  // Its order is the one tests expect from a full listing: in First Light, c.flac (track 1), b.mp3
  // (track 2) and a.ogg (track 10) run against their file names, and track 10 after track 2 shows
  // tracks compare as numbers. Single, with no album, is listed first under Alpha Band.
  static const std::vector<LibraryFile> files = {
      {"Alpha Band/single.flac", {.title = "Single", .artist = "Alpha Band"}},
      {"Alpha Band/First Light/c.flac",
       {.title = "Zenith",
        .artist = "Alpha Band",
        .album = "First Light",
        .track = 1,
        .date = "1999",
        .genres = {"Rock", "Pop"}}},
      {"Alpha Band/First Light/b.mp3",
       {.title = "Apex", .artist = "Alpha Band", .album = "First Light", .track = 2, .date = "2001-05-03"},
       AudioFormat::mp3},
      {"Alpha Band/First Light/a.ogg",
       {.title = "Middle", .artist = "Alpha Band", .album = "First Light", .track = 10},
       AudioFormat::vorbis},
      {"Beta/Double/CD1/01.flac", {.title = "Zulu", .artist = "Beta", .album = "Double", .track = 1, .disc = 1}},
      {"Beta/Double/CD1/02.flac", {.title = "Yankee", .artist = "Beta", .album = "Double", .track = 2, .disc = 1}},
      {"Beta/Double/CD2/01.flac", {.title = "Alpha", .artist = "Beta", .album = "Double", .track = 1, .disc = 2}},
      {"Delta/Hits/x.flac", {.title = "Delta Hit", .artist = "Delta", .album = "Greatest Hits"}},
      // One album in two folders.
      {"Epsilon/Live/b.flac", {.title = "Opening", .artist = "Epsilon", .album = "Live", .track = 1}},
      {"Epsilon/Live (bonus)/a.flac", {.title = "Encore", .artist = "Epsilon", .album = "Live", .track = 2}},
      // Another album of the same title, by another artist.
      {"Gamma/Hits/x.flac", {.title = "Gamma Hit", .artist = "Gamma", .album = "Greatest Hits"}},
      {"K/a.flac", {.title = "Caf\u00e9 \u00d8rsted", .artist = "K\u014dy\u014d", .album = "\u671d"}},
      // A compilation: each track by another artist, filed under its album artist.
      {"Compilations/Summer/e.flac",
       {.title = "One", .artist = "Zed", .albumArtist = "Various Artists", .album = "Summer Compilation", .track = 1}},
      {"Compilations/Summer/a.flac",
       {.title = "Two", .artist = "Abe", .albumArtist = "Various Artists", .album = "Summer Compilation", .track = 2}},
      {"Compilations/Summer/d.flac",
       {.title = "Three",
        .artist = "Mia",
        .albumArtist = "Various Artists",
        .album = "Summer Compilation",
        .track = 3}},
      {"Compilations/Summer/b.flac",
       {.title = "Four", .artist = "Bo", .albumArtist = "Various Artists", .album = "Summer Compilation", .track = 4}},
      {"Compilations/Summer/c.flac",
       {.title = "Five", .artist = "Lu", .albumArtist = "Various Artists", .album = "Summer Compilation", .track = 5}},
  };
  return files;
}

// Keeps the songs' order, so comparing its result checks order as well as membership.
std::vector<std::string> titlesOf(const std::vector<IndexedSong>& songs) {
  std::vector<std::string> titles;
  for (const IndexedSong& song : songs) titles.push_back(song.title);
  return titles;
}

// The expected order of an unfiltered search; it dereferences each title, so every entry above
// must carry a title tag.
std::vector<std::string> allTitles() {
  std::vector<std::string> titles;
  for (const LibraryFile& file : libraryFiles()) titles.push_back(*file.tags.title);
  return titles;
}

// Each test gets new library and cache folders, since these are members, and SetUp fills and scans
// them; only the template files outlive a test.
class LibraryCatalogTest : public ::testing::Test {
 protected:
  // One short file of each format, copied and tagged for every file of every test.
  static void SetUpTestSuite() {
    // Static, so the templates are made once for the whole suite, not for each test.
    templates = std::make_unique<TemporaryFolder>();
    for (AudioFormat format : {AudioFormat::flac, AudioFormat::mp3, AudioFormat::vorbis}) {
      // Half a second each, which makes First Light's three songs about 1500 ms in all, as the
      // album test checks.
      makeAudioFile(templates->path() + "/t." + extensionOf(format), format, 0.5);
    }
  }
  // Releases the folder made in SetUpTestSuite once every test has run.
  static void TearDownTestSuite() { templates.reset(); }

  void SetUp() override {
    // All files are written before the one scan, so each test starts from an index that holds all
    // 17 songs.
    for (const LibraryFile& file : libraryFiles()) add(file);
    // The picture goes only into Apex, the second track of First Light, which the album test
    // expects to become that album's artwork.
    embedPicture(library.path() + "/Alpha Band/First Light/b.mp3", makePicture(64, 64), "image/png");
    scan();
  }

  void add(const LibraryFile& file) {
    const std::string path = library.file(file.path);
    // Overwriting lets add() replace a file already in the library, as the album id test does when
    // it re-tags Gamma's song.
    fs::copy_file(templates->path() + "/t." + extensionOf(file.format), path, fs::copy_options::overwrite_existing);
    tagFile(path, file.tags);
  }

  // The tests remove this file and its -wal and -shm companions to rebuild the index from nothing.
  std::string indexFile() const { return cache.path() + "/index.sqlite"; }

  // A failed scan is recorded as a non-fatal failure and gives zero counts, so the test goes on to
  // its own checks.
  ScanCounts scan() {
    Result<ScanCounts> counts = scanLibrary(library.path(), indexFile(), artwork);
    EXPECT_TRUE(counts) << (counts ? "" : counts.error().description());
    return counts ? counts.value() : ScanCounts{};
  }

  // Opened on first use and kept in opened; tests reset opened after a scan or a direct write so
  // that the next call opens the index again and reads its current state.
  LibraryIndex& index() {
    if (!opened) {
      Result<LibraryIndex> made = LibraryIndex::open(indexFile(), library.path());
      EXPECT_TRUE(made) << (made ? "" : made.error().description());
      if (made) opened.emplace(std::move(made.value()));
    }
    return *opened;
  }

  // The default limit of 1000 is above the 17 songs, so an unpaged search returns every match.
  IndexPage<IndexedSong> search(const std::string& terms, std::int64_t offset = 0, std::int64_t limit = 1000) {
    Result<IndexPage<IndexedSong>> found = index().searchSongs(terms, offset, limit);
    EXPECT_TRUE(found) << (found ? "" : found.error().description());
    return found ? found.value() : IndexPage<IndexedSong>{};
  }

  IndexPage<IndexedAlbum> albums(const std::string& terms = "", std::int64_t offset = 0, std::int64_t limit = 1000) {
    Result<IndexPage<IndexedAlbum>> found = index().searchAlbums(terms, offset, limit);
    EXPECT_TRUE(found) << (found ? "" : found.error().description());
    return found ? found.value() : IndexPage<IndexedAlbum>{};
  }

  // The albums' ids by their titles and artists.
  std::map<std::pair<std::string, std::string>, std::int64_t> albumIds() {
    std::map<std::pair<std::string, std::string>, std::int64_t> ids;
    for (const IndexedAlbum& album : albums().items) ids[{album.title, album.artist}] = album.id;
    return ids;
  }

  // Keyed by title, which is enough because no two files above share a title.
  std::map<std::string, std::int64_t> songIds() {
    std::map<std::string, std::int64_t> ids;
    for (const IndexedSong& song : search("").items) ids[song.title] = song.id;
    return ids;
  }

  // Inline, so this static member needs no definition outside the class.
  static inline std::unique_ptr<TemporaryFolder> templates;
  TemporaryFolder library;
  TemporaryFolder cache;
  // Declared after cache, so cache exists and has its path when this store is built.
  ArtworkStore artwork{cache.path() + "/artwork"};
  std::optional<LibraryIndex> opened;
};

// 17 is the number of entries in libraryFiles.
TEST_F(LibraryCatalogTest, EverySongInTheOrderOfAlbumArtistAlbumDiscTrackAndTitle) {
  const IndexPage<IndexedSong> all = search("");
  EXPECT_EQ(all.total, 17);
  EXPECT_EQ(titlesOf(all.items), allTitles());
  // The listing reads the same order.
  Result<std::vector<IndexedSong>> listed = index().songs();
  ASSERT_TRUE(listed);
  EXPECT_EQ(titlesOf(listed.value()), allTitles());
}

// Each song is converted with songOf and looked up by title below.
TEST_F(LibraryCatalogTest, SongsCarryAlbumArtistTrackDiscYearAndFirstGenre) {
  std::map<std::string, Song> songs;
  for (const IndexedSong& song : search("").items) songs[song.title] = index().songOf(song);
  const Song& zenith = songs["Zenith"];
  EXPECT_EQ(zenith.trackNumber, 1);
  // Zenith has no disc tag, so no disc number is made up.
  EXPECT_EQ(zenith.discNumber, std::nullopt);
  EXPECT_EQ(zenith.year, 1999);
  EXPECT_EQ(zenith.genre, "Rock") << "the first of its genres";
  EXPECT_EQ(zenith.albumArtistName, std::nullopt) << "no album artist tag";
  // The year comes from the leading part of the date 2001-05-03.
  EXPECT_EQ(songs["Apex"].year, 2001) << "the year of a full date, from an MP3";
  EXPECT_EQ(songs["Middle"].trackNumber, 10) << "from Ogg Vorbis";
  EXPECT_EQ(songs["Alpha"].discNumber, 2);
  EXPECT_EQ(songs["Alpha"].trackNumber, 1);
  EXPECT_EQ(songs["Two"].albumArtistName, "Various Artists");
  EXPECT_EQ(songs["Two"].artistName, "Abe");
  // Single has only a title and an artist, so every other field stays empty.
  const Song& single = songs["Single"];
  EXPECT_EQ(single.trackNumber, std::nullopt);
  EXPECT_EQ(single.year, std::nullopt);
  EXPECT_EQ(single.genre, std::nullopt);
  EXPECT_EQ(single.albumTitle, std::nullopt);
}

TEST_F(LibraryCatalogTest, TermsMatchEveryWordInTitleArtistAlbumOrAlbumArtistIgnoringCaseAndAccents) {
  struct Row {
    const char* name;
    std::string terms;
    std::vector<std::string> titles;
  };
  // Each row gives the titles expected in catalog order; the total must equal their count, as no
  // row reaches the 1000 limit.
  const Row rows[] = {
      {"the album artist of a compilation", "various artists", {"One", "Two", "Three", "Four", "Five"}},
      {"folded, in any script", "CAFE k\u014dyo", {"Caf\u00e9 \u00d8rsted"}},
      {"a letter spelt out", "orsted", {"Caf\u00e9 \u00d8rsted"}},
      {"words from two fields, in any order", "hit gamma", {"Gamma Hit"}},
      {"the album and a track's own artist", "summer MIA", {"Three"}},
      {"a word in titles and artists, in the catalog's order",
       "alpha",
       {"Single", "Zenith", "Apex", "Middle", "Alpha"}},
      {"part of a word", "ench", {}},
      {"a word of no song", "zz", {}},
      {"white space alone", " \t ", allTitles()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const IndexPage<IndexedSong> found = search(row.terms);
    EXPECT_EQ(titlesOf(found.items), row.titles);
    // The total counts every match, not just the returned page; here the two agree.
    EXPECT_EQ(found.total, static_cast<std::int64_t>(row.titles.size()));
  }
}

TEST_F(LibraryCatalogTest, PagesCutTheOrderedMatchesAndTellTheirTotal) {
  const std::vector<std::string> titles = allTitles();
  struct Row {
    const char* name;
    std::int64_t offset, limit;
    std::size_t from, count;
  };
  // from and count slice allTitles: offset 15 with limit 5 gives songs 15 and 16 only, as there
  // are 17; offsets 17 and 1000 give nothing; limit 0 gives nothing. The total stays 17 in every
  // row.
  const Row rows[] = {
      {"the first page", 0, 5, 0, 5}, {"a page in the middle", 3, 4, 3, 4}, {"the last page, short", 15, 5, 15, 2},
      {"past the end", 17, 5, 17, 0}, {"far past the end", 1000, 5, 17, 0}, {"nothing asked for", 4, 0, 4, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const IndexPage<IndexedSong> page = search("", row.offset, row.limit);
    EXPECT_EQ(page.total, 17);
    // from plus count never exceeds 17 in any row, so both iterators stay within titles.
    EXPECT_EQ(titlesOf(page.items),
              std::vector<std::string>(titles.begin() + static_cast<std::ptrdiff_t>(row.from),
                                       titles.begin() + static_cast<std::ptrdiff_t>(row.from + row.count)));
  }
  // "various" matches the five compilation songs; offset 1 and limit 2 skip One and keep Two and
  // Three, while the total still counts all five.
  const IndexPage<IndexedSong> compilation = search("various", 1, 2);
  EXPECT_EQ(titlesOf(compilation.items), (std::vector<std::string>{"Two", "Three"}));
  EXPECT_EQ(compilation.total, 5);
}

TEST_F(LibraryCatalogTest, AlbumsAreTheSongsOfOneTitleAndArtistInOrderOfArtistThenTitle) {
  // Single has no album tag, so it forms no album: 17 songs make 7 albums.
  const IndexPage<IndexedAlbum> all = albums();
  std::vector<std::pair<std::string, std::string>> listed;
  for (const IndexedAlbum& album : all.items) listed.emplace_back(album.artist, album.title);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"Alpha Band", "First Light"},
                        {"Beta", "Double"},
                        {"Delta", "Greatest Hits"},
                        {"Epsilon", "Live"},  // one album, from two folders
                        {"Gamma", "Greatest Hits"},
                        {"K\u014dy\u014d", "\u671d"},
                        {"Various Artists", "Summer Compilation"},
                    }));
  EXPECT_EQ(all.total, 7);
  std::map<std::string, IndexedAlbum> byArtist;
  for (const IndexedAlbum& album : all.items) byArtist[album.artist] = album;
  const IndexedAlbum& firstLight = byArtist["Alpha Band"];
  EXPECT_EQ(firstLight.songCount, 3);
  // Three songs of 0.5 s each: 1500 ms, with a tenth of that allowed either way.
  EXPECT_NEAR(static_cast<double>(firstLight.durationMs), 1500.0, 150.0);
  // Zenith is dated 1999, Apex 2001 and Middle has no date, so the latest is 2001.
  EXPECT_EQ(firstLight.year, 2001) << "the latest of its songs'";
  // The picture of its first song in track order that has one (the second).
  ASSERT_TRUE(firstLight.artworkPath);
  EXPECT_EQ(pictureSize(*firstLight.artworkPath), (std::pair{64, 64}));
  EXPECT_EQ(byArtist["Epsilon"].songCount, 2);
  EXPECT_EQ(byArtist["Various Artists"].songCount, 5);
  // No song of Double has a date or a picture, so the album has neither.
  EXPECT_EQ(byArtist["Beta"].year, std::nullopt);
  EXPECT_FALSE(byArtist["Beta"].artworkPath);

  struct Row {
    const char* name;
    std::string terms;
    std::vector<std::string> artists;
  };
  // Album searches look at the album title and artist only: a track's own artist or a song title
  // finds nothing.
  const Row rows[] = {
      {"a title of two albums", "GREATEST", {"Delta", "Gamma"}},
      {"title and artist", "hits gamma", {"Gamma"}},
      {"the album artist of a compilation", "various", {"Various Artists"}},
      {"a track's own artist is not the album's", "mia", {}},
      {"a song's title is not the album's", "apex", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> artists;
    for (const IndexedAlbum& album : albums(row.terms).items) artists.push_back(album.artist);
    EXPECT_EQ(artists, row.artists);
  }
  // Offset 5 of 7 albums leaves the sixth and seventh, Kōyō's and the compilation, though 10 were
  // asked for.
  const IndexPage<IndexedAlbum> page = albums("", 5, 10);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].artist, "K\u014dy\u014d");
  EXPECT_EQ(page.total, 7);
}

TEST_F(LibraryCatalogTest, AnAlbumsSongsComeInDiscThenTrackOrder) {
  const auto ids = albumIds();
  // ids.at throws if no album has that title and artist, rather than inventing an id.
  const auto songsOf = [&](const std::string& title, const std::string& artist) {
    Result<std::vector<IndexedSong>> songs = index().albumSongs(ids.at({title, artist}));
    EXPECT_TRUE(songs);
    return songs ? titlesOf(songs.value()) : std::vector<std::string>{};
  };
  // Zulu and Yankee on disc 1 come before Alpha on disc 2, though Alpha is track 1 and sorts first
  // by title.
  EXPECT_EQ(songsOf("Double", "Beta"), (std::vector<std::string>{"Zulu", "Yankee", "Alpha"}));
  EXPECT_EQ(songsOf("First Light", "Alpha Band"), (std::vector<std::string>{"Zenith", "Apex", "Middle"}));
  EXPECT_EQ(songsOf("Summer Compilation", "Various Artists"),
            (std::vector<std::string>{"One", "Two", "Three", "Four", "Five"}));
  EXPECT_EQ(songsOf("Live", "Epsilon"), (std::vector<std::string>{"Opening", "Encore"}));
  // An id that names no album here gives an empty success, not an error.
  Result<std::vector<IndexedSong>> unknown = index().albumSongs(12345);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown.value().empty());
}

TEST_F(LibraryCatalogTest, AlbumIdsStayAcrossRescansAndARebuiltIndexAndFollowTheirSongsTags) {
  const auto albums = albumIds();
  const auto songs = songIds();
  EXPECT_EQ(albums.size(), 7u);
  // Nothing changed since SetUp's scan, so no file is read again.
  EXPECT_EQ(scan().read, 0u);
  opened.reset();
  EXPECT_EQ(albumIds(), albums);

  // Made anew from nothing: the same ids, as the songs' own.
  opened.reset();
  // Deletes the database with its write-ahead log and shared-memory files, so the next scan starts
  // with no index.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(indexFile() + suffix);
  // All 17 files are read again, yet the ids checked next must equal those taken before.
  EXPECT_EQ(scan().read, 17u);
  EXPECT_EQ(albumIds(), albums);
  EXPECT_EQ(songIds(), songs);

  // A song given another album leaves its album, whose id stays; the album it joins is new.
  add({"Gamma/Hits/x.flac", {.title = "Gamma Hit", .artist = "Gamma", .album = "B-Sides"}});
  // Only the changed file is read.
  EXPECT_EQ(scan().read, 1u);
  opened.reset();
  auto now = albumIds();
  // That album had no other song, so it is gone from the list.
  EXPECT_FALSE(now.contains({"Greatest Hits", "Gamma"}));
  ASSERT_TRUE(now.contains({"B-Sides", "Gamma"}));
  now.erase({"B-Sides", "Gamma"});
  // Once the album that went and the one that came are set aside, every other album must keep its
  // id.
  auto before = albums;
  before.erase({"Greatest Hits", "Gamma"});
  EXPECT_EQ(now, before);
  EXPECT_EQ(songIds(), songs) << "a re-tagged song keeps its id";
}

TEST_F(LibraryCatalogTest, AnIndexOfTheSchemaBeforeIsUpgradedAtOnceAndItsSongsReadAgainAtTheNextScan) {
  const auto albums = albumIds();
  const auto songs = songIds();
  opened.reset();
  {
    // The index as the previous version wrote it: no album artist, year, genre or album.
    Result<Database> db = Database::open(indexFile());
    ASSERT_TRUE(db);
    // Run on a connection of its own; opened was reset above, and the block closes this connection
    // before the service opens the file.
    ASSERT_TRUE(db.value().execute(R"(
      DROP INDEX songs_order;
      DROP INDEX songs_by_album;
      ALTER TABLE songs DROP COLUMN album_artist;
      ALTER TABLE songs DROP COLUMN year;
      ALTER TABLE songs DROP COLUMN genre;
      ALTER TABLE songs DROP COLUMN album_id;
      ALTER TABLE songs DROP COLUMN sort_album_artist;
      ALTER TABLE songs DROP COLUMN tag_version;
      ALTER TABLE songs DROP COLUMN track_gain;
      ALTER TABLE songs DROP COLUMN track_peak;
      ALTER TABLE songs DROP COLUMN album_gain;
      ALTER TABLE songs DROP COLUMN album_peak;
      CREATE INDEX songs_order ON songs(sort_artist, sort_album, disc, track, sort_title, path);
      UPDATE meta SET value = '2' WHERE key = 'schema';
    )"));
  }
  // The catalog upgrades it as it opens it, and answers at once: every song with its id, albums by
  // artist until the album artists are read.
  ManualClock clock;
  RunLoop loop{clock};
  ManualWorker worker;
  SimulatedService simulated{loop};
  // The last argument returns a future whose completer is never completed, so no subscription is
  // ever delivered here.
  LibraryService service(loop, worker, library.path(), indexFile(), simulated.player(), [&] {
    Completer<Result<Subscription>> never(loop);
    return never.future();
  });
  std::optional<Result<CatalogPage<Album>>> found;
  // The future and the output pointer are parameters rather than captures, because a coroutine
  // keeps its parameters in its frame while the temporary lambda's captures would not outlive this
  // statement.
  Task<> asking = [](Future<Result<CatalogPage<Album>>> future,
                     std::optional<Result<CatalogPage<Album>>>* out) -> Task<> {
    out->emplace(co_await future);
  }(service.searchAlbums("", {0, 100}), &found);
  // The service's jobs go to the manual worker, and only after runAll and the loop's run does the
  // coroutine receive its answer.
  worker.runAll();
  loop.runUntilIdle();
  ASSERT_TRUE(found && *found) << (found && !*found ? found->error().description() : "no answer");
  // 11 albums: the six albums without an album artist, plus the compilation once for each of Zed,
  // Abe, Mia, Bo and Lu.
  EXPECT_EQ(found->value().total, 11) << "the compilation under each of its five artists";
  EXPECT_EQ(songIds(), songs);

  // The next scan reads every song again, and learns what the earlier schema did not keep.
  opened.reset();
  // The upgrade leaves every song to be read again, which fills in the columns dropped above.
  EXPECT_EQ(scan().read, 17u);
  opened.reset();
  EXPECT_EQ(albumIds(), albums);
  EXPECT_EQ(songIds(), songs);
  EXPECT_EQ(search("various").total, 5);
  // Once read, no song needs reading again.
  EXPECT_EQ(scan().read, 0u);
}

// The same pattern as the lambda above, for any future: the answer is stored where out points.
template <typename T>
Task<> capture(Future<T> future, std::optional<T>* out) {
  out->emplace(co_await future);
}

TEST_F(LibraryCatalogTest, TheServiceGivesSongsAndAlbumsOfTheCatalogAndNoneWithoutAnIndex) {
  ManualClock clock;
  RunLoop loop{clock};
  ManualWorker worker;
  SimulatedService simulated{loop};
  const auto serviceOn = [&](const std::string& file) {
    return std::make_unique<LibraryService>(loop, worker, library.path(), file, simulated.player(), [&] {
      Completer<Result<Subscription>> never(loop);
      return never.future();
    });
  };
  const auto run = [&] {
    worker.runAll();
    loop.runUntilIdle();
  };
  const auto service = serviceOn(indexFile());
  std::optional<Result<CatalogPage<Song>>> songs;
  std::optional<Result<CatalogPage<Album>>> albums;
  // The page is offset 1 and limit 2 of the five songs of Summer Compilation, so Two and Three
  // come back.
  Task<> a = capture(service->searchSongs("summer", {1, 2}), &songs);
  Task<> b = capture(service->searchAlbums("light", {0, 100}), &albums);
  run();
  ASSERT_TRUE(songs && *songs && albums && *albums);
  ASSERT_EQ(songs->value().items.size(), 2u);
  EXPECT_EQ(songs->value().total, 5);
  const Song& two = songs->value().items[0];
  EXPECT_EQ(two.title, "Two");
  EXPECT_EQ(two.albumArtistName, "Various Artists");
  // Two is the song tagged into Compilations/Summer/a.flac.
  EXPECT_EQ(two.url, fileUrl(library.path() + "/Compilations/Summer/a.flac"));
  ASSERT_EQ(albums->value().items.size(), 1u);
  const Album& firstLight = albums->value().items[0];
  EXPECT_EQ(firstLight.title, "First Light");
  ASSERT_TRUE(firstLight.artwork);
  // rfind from position 0 tests for a prefix: the URL must point into the cache's artwork folder.
  EXPECT_EQ(firstLight.artwork->url(600, 600)->rfind("file://" + cache.path() + "/artwork/", 0), 0u);

  std::optional<Result<std::vector<Song>>> album, notAnId;
  Task<> c = capture(service->albumSongs(firstLight.id), &album);
  // The same number with a leading zero is not accepted as that album's id.
  Task<> d = capture(service->albumSongs("0" + firstLight.id), &notAnId);
  run();
  ASSERT_TRUE(album && *album && notAnId && *notAnId);
  EXPECT_EQ(album->value().size(), 3u);
  EXPECT_TRUE(notAnId->value().empty()) << "only the canonical form of an id names an album";

  // No index made yet: an empty catalog.
  const auto empty = serviceOn(cache.path() + "/none.sqlite");
  songs.reset();
  albums.reset();
  Task<> e = capture(empty->searchSongs("", {}), &songs);
  Task<> f = capture(empty->searchAlbums("", {}), &albums);
  run();
  ASSERT_TRUE(songs && *songs && albums && *albums);
  EXPECT_EQ(songs->value().total, 0);
  EXPECT_EQ(albums->value().total, 0);
}

}  // namespace
}  // namespace tolvane::testing

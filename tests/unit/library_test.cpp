// The music library: scanning a folder into its index, rescans, the index's own faults, and the
// catalog operations on top of it. Audio files are made by the test (support/audio_files.h).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// The expected title carries these bytes where the file name has its byte that is not UTF-8 (the
// "caf\xE9.flac" song below).
const std::string replacement = "\xEF\xBF\xBD";

// One audio file of the tree: where, what format, and how it is tagged.
void addSong(const TemporaryFolder& root, const std::string& relative, AudioFormat format, const Tags& tags = {}) {
  const std::string path = root.file(relative);
  makeAudioFile(path, format);
  // The file is tagged only when at least one of the six fields is set. With default Tags it keeps
  // what makeAudioFile wrote, and the scan then takes the title from the file name ("untagged
  // tone").
  if (tags.title || tags.artist || tags.albumArtist || tags.album || tags.track || tags.disc) tagFile(path, tags);
}

// Each test gets fresh library and cache folders. The index file and the artwork store both live
// under the cache, so the library folder holds only what the test puts there.
class LibraryTest : public ::testing::Test {
 protected:
  std::string indexFile() const { return cache.path() + "/index.sqlite"; }

  // Scans the library into the index file. On failure it records a non-fatal failure with the
  // error's description and returns a default ScanCounts, so the caller's count checks fail
  // instead of reading an empty Result.
  ScanCounts scan() {
    Result<ScanCounts> counts = scanLibrary(library.path(), indexFile(), artwork);
    EXPECT_TRUE(counts) << (counts ? "" : counts.error().description());
    return counts ? counts.value() : ScanCounts{};
  }

  // Opens a new LibraryIndex on each call, so it sees only what a scan has committed to the file.
  // Empty terms list every song. Any failure is recorded and gives an empty list.
  std::vector<IndexedSong> listed(const std::vector<std::string>& terms = {}) {
    Result<LibraryIndex> index = LibraryIndex::open(indexFile(), library.path());
    EXPECT_TRUE(index);
    if (!index) return {};
    Result<std::vector<IndexedSong>> songs = index.value().songs(terms);
    EXPECT_TRUE(songs);
    return songs ? songs.value() : std::vector<IndexedSong>{};
  }

  // Titles are the keys, so two songs with one title would keep only the later id. The tests that
  // use this give each title once.
  std::map<std::string, std::int64_t> idsByTitle() {
    std::map<std::string, std::int64_t> ids;
    for (const IndexedSong& song : listed()) ids[song.title] = song.id;
    return ids;
  }

  TemporaryFolder library;
  TemporaryFolder cache;
  // Declared after cache because it is built from cache.path(); members are initialised in
  // declaration order.
  ArtworkStore artwork{cache.path() + "/artwork"};
};

TEST_F(LibraryTest, ScanIndexesTheAudioFilesOfATree) {
  // Reached only through the "Outside" link below, so its song's URL runs through the link's path,
  // not this folder.
  TemporaryFolder outside;
  addSong(library, "Artist A/Album/01 First.flac", AudioFormat::flac,
          {.title = "First", .artist = "Artist A", .album = "Album", .track = 1});
  // 1200 x 800 is scaled by half to fit 600 x 600, which gives the 600 x 400 checked below.
  embedPicture(library.path() + "/Artist A/Album/01 First.flac", makePicture(1200, 800), "image/png");
  // No artist tag: the album artist stands in. No picture of its own: the folder's cover.
  addSong(library, "Artist A/Album/02 Second.ogg", AudioFormat::vorbis,
          {.title = "Second", .albumArtist = "Artist A", .album = "Album", .track = 2});
  // Upper-case name and extension; the second song, which has no embedded picture, is expected to
  // take this file.
  writeFile(library.file("Artist A/Album/Cover.JPG"), makePicture(300, 300, "jpeg"));
  addSong(library, "Loose/untagged tone.opus", AudioFormat::opus);
  addSong(library, "Loose/same.mp3", AudioFormat::mp3, {.title = "Same", .artist = "Mid", .album = "One"});
  addSong(library, "Other/same.flac", AudioFormat::flac, {.title = "Same", .artist = "Mid", .album = "Two"});
  addSong(library, "Loose/caf\xE9.flac", AudioFormat::flac);  // a name that is not UTF-8
  addSong(outside, "far.mp3", AudioFormat::mp3, {.title = "Far", .artist = "Zed"});
  fs::create_directory_symlink(outside.path(), library.path() + "/Outside");
  fs::create_directory_symlink("..", library.file("Loop/x") + "-up");  // Loop/x-up leads back to the root
  // A hidden folder: its file is not counted even as seen.
  addSong(library, ".hidden/secret.flac", AudioFormat::flac, {.title = "Secret"});
  // These three are found but cannot be read as audio, so they count as skipped.
  addSong(library, "Broken/truncated.flac", AudioFormat::flac);
  fs::resize_file(library.path() + "/Broken/truncated.flac", 20);
  writeFile(library.file("Broken/empty.mp3"), "");
  writeFile(library.file("Broken/text.flac"), "this is not audio\n");
  // Not an audio file: not counted at all.
  writeFile(library.file("notes.txt"), "ignored");

  // Seen is 10: the seven good files (one of them through the Outside link) plus the three broken
  // ones. The hidden file, notes.txt and the cover are not counted, and the Loop link adds nothing
  // twice. Then 10 = 7 indexed + 3 skipped.
  const ScanCounts counts = scan();
  EXPECT_EQ(counts.seen, 10u);
  EXPECT_EQ(counts.indexed, 7u);
  EXPECT_EQ(counts.skipped, 3u);

  struct Expected {
    std::string title, artist;
    std::optional<std::string> album;
    std::string pathEnd;
  };
  // Ordered by artist, album, track and title (empty artists first).
  const std::vector<Expected> expected = {
      {"caf" + replacement, "", std::nullopt, "/Loose/caf%E9.flac"},
      {"untagged tone", "", std::nullopt, "/Loose/untagged%20tone.opus"},
      {"First", "Artist A", "Album", "/Artist%20A/Album/01%20First.flac"},
      {"Second", "Artist A", "Album", "/Artist%20A/Album/02%20Second.ogg"},
      {"Same", "Mid", "One", "/Loose/same.mp3"},
      {"Same", "Mid", "Two", "/Other/same.flac"},
      {"Far", "Zed", std::nullopt, "/Outside/far.mp3"},
  };
  // Compared by position, so the listing's order is checked against the order above.
  const std::vector<IndexedSong> songs = listed();
  ASSERT_EQ(songs.size(), expected.size());
  // A second open of the same index, needed for songOf, which turns an IndexedSong into the Song
  // handed to callers.
  Result<LibraryIndex> index = LibraryIndex::open(indexFile(), library.path());
  ASSERT_TRUE(index);
  std::set<std::int64_t> ids;
  for (std::size_t i = 0; i < songs.size(); ++i) {
    SCOPED_TRACE(expected[i].pathEnd);
    const Song song = index.value().songOf(songs[i]);
    EXPECT_EQ(song.title, expected[i].title);
    EXPECT_EQ(song.artistName, expected[i].artist);
    EXPECT_EQ(song.albumTitle, expected[i].album);
    // The root's file URL followed by the percent-encoded relative path. The non-UTF-8 byte
    // becomes %E9 and spaces become %20.
    EXPECT_EQ(song.url, fileUrl(library.path()) + expected[i].pathEnd);
    ASSERT_TRUE(song.duration);
    // The test expects each generated file to last about one second, within 0.1 s.
    EXPECT_NEAR(*song.duration, 1.0, 0.1);
    // A Song's id is the decimal text of the index's integer id.
    EXPECT_EQ(song.id, std::to_string(songs[i].id));
    ids.insert(songs[i].id);
  }
  EXPECT_EQ(ids.size(), songs.size()) << "two songs share an id";

  // Covers: the embedded one scaled to fit 600 x 600, the folder's one kept at its size.
  ASSERT_TRUE(songs[2].artworkPath);
  // songs[2] is "First" in the order above: its embedded 1200 x 800 picture, stored at 600 x 400.
  EXPECT_EQ(pictureSize(*songs[2].artworkPath), (std::pair{600, 400}));
  ASSERT_TRUE(songs[3].artworkPath);
  // songs[3] is "Second": the folder's 300 x 300 cover, already within 600 x 600, stored unscaled.
  EXPECT_EQ(pictureSize(*songs[3].artworkPath), (std::pair{300, 300}));
  // Whatever size is asked for, the artwork URL is the stored picture's file URL.
  EXPECT_EQ(index.value().songOf(songs[3]).artwork->url(600, 600), fileUrl(*songs[3].artworkPath));
  // The song with the non-UTF-8 name has no embedded picture, and its Loose folder has no cover.
  EXPECT_FALSE(songs[0].artworkPath);
}

TEST_F(LibraryTest, SearchMatchesEveryTermIgnoringCaseAndDiacritics) {
  addSong(library, "a.flac", AudioFormat::flac,
          {.title = "Caf\u00e9 Nights", .artist = "K\u014dy\u014d", .album = "Road"});
  addSong(library, "b.flac", AudioFormat::flac,
          {.title = "Morning", .artist = "K\u014dy\u014d", .album = "Caf\u00e9s"});
  addSong(library, "c.flac", AudioFormat::flac, {.title = "Evening", .artist = "Other"});
  scan();
  // Gives the titles of a search in the listing's order.
  const auto titles = [&](const std::vector<std::string>& terms) {
    std::vector<std::string> result;
    for (const IndexedSong& song : listed(terms)) result.push_back(song.title);
    return result;
  };
  EXPECT_EQ(titles({"cafe"}),
            (std::vector<std::string>{"Morning", "Caf\u00e9 Nights"}));  // album "Cafés" before "Road"
  EXPECT_EQ(titles({"KOYO", "night"}), (std::vector<std::string>{"Caf\u00e9 Nights"}));
  // Every term must match: no song has both "koyo" and "evening", so the result is empty.
  EXPECT_EQ(titles({"koyo", "evening"}), (std::vector<std::string>{}));
  // Album titles are searched too.
  EXPECT_EQ(titles({"ROAD"}), (std::vector<std::string>{"Caf\u00e9 Nights"}));
}

TEST_F(LibraryTest, IndexOfAnEarlierFoldingIsGivenNewSearchKeysWithoutReadingFiles) {
  addSong(library, "a.flac", AudioFormat::flac, {.title = "\u00de\u00f3rsson", .artist = "\u00c6r\u00f8"});
  scan();
  {
    // As an index written before letters such as \u00fe were spelt out: other keys, schema 1.
    Result<Database> db = Database::open(indexFile());
    // Rewrites every song's search and sort keys and marks the index as schema 1, as an older
    // index would be.
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db.value().execute("UPDATE songs SET search = 'old', sort_title = 'old'; "
                           "UPDATE meta SET value = '1' WHERE key = 'schema'"));
  }
  // The old keys hold nothing that matches the term, so the search finds nothing.
  EXPECT_TRUE(listed({"thorsson"}).empty());
  // A schema below the current one makes the next scan rebuild the keys from what the index
  // already holds, so no audio file is opened.
  EXPECT_EQ(scan().read, 0u);
  // Both terms now match the rebuilt keys of the one song.
  ASSERT_EQ(listed({"thorsson", "aero"}).size(), 1u);
}

TEST_F(LibraryTest, RescansReadOnlyWhatChangedAndKeepIds) {
  addSong(library, "keep.flac", AudioFormat::flac, {.title = "Keep"});
  addSong(library, "retag.ogg", AudioFormat::vorbis, {.title = "Before"});
  addSong(library, "rename.mp3", AudioFormat::mp3, {.title = "Moving"});
  addSong(library, "remove.opus", AudioFormat::opus, {.title = "Leaving"});
  // A first scan opens every file: 4 of 4.
  EXPECT_EQ(scan().read, 4u);
  const auto first = idsByTitle();

  EXPECT_EQ(scan().read, 0u) << "an unchanged library opens no audio file";
  EXPECT_EQ(idsByTitle(), first);

  // The same bytes written again with the old modification time: not opened either.
  const std::string keep = library.path() + "/keep.flac";
  // The file is rewritten with the same bytes. utimensat then puts back its earlier access and
  // modification times, so it looks as it did at the last scan. The read count of 3 below shows it
  // is not opened.
  struct stat before {};
  ASSERT_EQ(::stat(keep.c_str(), &before), 0);
  const std::string bytes = [&] {
    std::ifstream in(keep, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  writeFile(keep, bytes);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, keep.c_str(), times, 0), 0);

  tagFile(library.path() + "/retag.ogg", {.title = "After"});
  fs::rename(library.path() + "/rename.mp3", library.path() + "/renamed.mp3");
  fs::remove(library.path() + "/remove.opus");
  addSong(library, "new.flac", AudioFormat::flac, {.title = "New"});
  const ScanCounts counts = scan();
  EXPECT_EQ(counts.read, 3u) << "the re-tagged, the renamed and the new file";
  // A rename counts as the old path removed and a new path read.
  EXPECT_EQ(counts.removed, 2u) << "the removed file and the renamed one's old path";
  const auto second = idsByTitle();
  EXPECT_EQ(second.size(), 4u);
  EXPECT_EQ(second.at("Keep"), first.at("Keep"));
  EXPECT_EQ(second.at("After"), first.at("Before")) << "a re-tagged file keeps its id";
  // Ids come from paths, so the new path gives a new id and the title now maps to that id.
  EXPECT_NE(second.at("Moving"), first.at("Moving")) << "a renamed file is another song";
  EXPECT_FALSE(second.contains("Leaving"));

  // Ids come from the paths: an index rebuilt from nothing gives the same ones.
  fs::remove(indexFile());
  // All four files are read again. The ids match the previous map because each comes from its
  // path, not from the index.
  EXPECT_EQ(scan().read, 4u);
  EXPECT_EQ(idsByTitle(), second);
}

TEST_F(LibraryTest, ScanKilledMidwayLeavesAnIndexTheNextScanCompletes) {
  constexpr int files = 300;
  // A short template (0.2 s) copied 300 times keeps the setup quick.
  makeAudioFile(cache.path() + "/template.flac", AudioFormat::flac, 0.2);
  for (int i = 0; i < files; ++i) {
    fs::copy_file(cache.path() + "/template.flac", library.file("many/" + std::to_string(1000 + i) + ".flac"));
  }
  // A child scans and is killed, with no chance to tidy up, once it has read 280 files: after
  // its first batch of 256 was committed, in the middle of the second.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)scanLibrary(library.path(), indexFile(), artwork, [](const ScanCounts& counts) {
      // The progress callback runs as files are read. Once 280 are read, the child dies with no
      // chance to finish or roll back.
      if (counts.read >= 280) ::raise(SIGKILL);
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A normal exit means the kill never happened, and the rest would test nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the scan ended before it was killed";
  // The next scan indexes all 300 but reads only what was not committed. If exactly the first 256
  // were kept, it reads the other 44, which is less than 300 and more than 0.
  const ScanCounts counts = scan();
  EXPECT_EQ(counts.indexed, static_cast<std::size_t>(files));
  EXPECT_LT(counts.read, static_cast<std::size_t>(files)) << "what the killed scan committed is kept";
  EXPECT_GT(counts.read, 0u);
  EXPECT_EQ(listed().size(), static_cast<std::size_t>(files));
}

TEST_F(LibraryTest, TwoScansAtOnceLeaveOneGoodIndex) {
  for (int i = 0; i < 6; ++i) addSong(library, "s" + std::to_string(i) + ".flac", AudioFormat::flac);
  std::vector<ScanCounts> counts(2);
  std::array<bool, 2> ok{};  // not vector<bool>: its elements share bytes
  std::vector<std::thread> scans;
  for (int i = 0; i < 2; ++i) {
    // Captures i by value and the rest by reference. Each thread writes only its own slot of ok
    // and counts.
    scans.emplace_back([&, i] {
      Result<ScanCounts> result = scanLibrary(library.path(), indexFile(), artwork);
      ok[i] = result.ok();
      if (result) counts[i] = result.value();
    });
  }
  // Joined before ok and counts are read, so both threads have finished writing them.
  for (auto& scan : scans) scan.join();
  EXPECT_TRUE(ok[0] && ok[1]);
  // Each of the six files is read by exactly one of the two scans, whichever order they ran in.
  EXPECT_EQ(counts[0].read + counts[1].read, 6u) << "the second finds the first's work done";
  EXPECT_EQ(listed().size(), 6u);
}

TEST(LibraryTextTest, SearchKeysFoldCaseAndMarksInAnyScript) {
  const std::pair<const char*, const char*> rows[] = {
      {"Caf\u00e9", "cafe"},
      {"K\u014dy\u014d", "koyo"},
      {"KOYO", "koyo"},
      {"\u00c5ngstr\u00f6m", "angstrom"},
      {"\u0395\u03bb\u03bb\u03ac\u03b4\u03b1", "\u03b5\u03bb\u03bb\u03b1\u03b4\u03b1"},
      {"\u671d", "\u671d"},
      {"\uff21\uff22", "ab"},
      {"Stra\u00dfe", "strasse"},
      // Letters that do not decompose, written as they are read.
      {"\u00de\u00f3rsson", "thorsson"},
      {"\u00d0\u00e6r \u00d8ster", "daer oster"},
      {"\u0141\u00f3d\u017a", "lodz"},
      {"\u0152uvre \u0110or\u0111e", "oeuvre dorde"},
      {"\u1e9e \u0126\u0131", "ss hi"},
  };
  // Each row's text must give exactly its key; the text is printed when it does not.
  for (const auto& [text, key] : rows) EXPECT_EQ(searchKey(text), key) << text;
}

TEST(LibraryTextTest, TextsAreCutAtACharacterBoundary) {
  const std::string four = "\U0001F305";  // four bytes, one character
  // The default limit is 1024 characters: 2000 ASCII bytes are cut to 1024.
  EXPECT_EQ(cutText(std::string(2000, 'a')), std::string(1024, 'a'));
  std::string mixed;
  for (int i = 0; i < 600; ++i) mixed += "\u00e9" + four;  // 1,200 characters
  const std::string cut = cutText(mixed);
  // The default cut keeps 1024 of the 1200 characters, which is 512 pairs of 2 + 4 bytes, so 3072
  // bytes.
  EXPECT_EQ(cut.size(), 512u * (2 + 4));
  // The limit counts characters, not bytes: 3 keeps the two-byte character, the four-byte one and
  // another two-byte one.
  EXPECT_EQ(cutText(mixed, 3), "\u00e9" + four + "\u00e9");
  EXPECT_EQ(cutText("short"), "short");
}

TEST(LibraryTextTest, FileUrlsPercentEncodeEveryByteButTheUnreserved) {
  // The space, the raw 0xE9 byte and '%' itself are encoded. The slashes are kept.
  EXPECT_EQ(fileUrl("/music/A b/caf\xE9%.flac"), "file:///music/A%20b/caf%E9%25.flac");
  // ~ _ - . stay as they are. A two-byte character is encoded byte by byte.
  EXPECT_EQ(fileUrl("/x/K\u014d~_-.mp3"), "file:///x/K%C5%8D~_-.mp3");
}

TEST(LibraryTextTest, IdsArePositiveAndDifferForDifferentPathsAndAttempts) {
  EXPECT_EQ(songIdOf("a/b.flac"), songIdOf("a/b.flac"));
  EXPECT_NE(songIdOf("a/b.flac"), songIdOf("a/c.flac"));
  // The second argument is an attempt number: the same path with another attempt gives another id.
  EXPECT_NE(songIdOf("a/b.flac"), songIdOf("a/b.flac", 1));
  for (const char* path : {"", "x", "a/b.flac", "\xff\xfe"}) EXPECT_GT(songIdOf(path), 0) << path;
}

template <typename T>
Task<> capture(Future<T> future, std::optional<T>* out) {
  out->emplace(co_await future);
}

// SetUp indexes two songs, "One" (with an album) and "Two" (without), and keeps their ids as
// decimal strings keyed by title.
class LibraryServiceTest : public LibraryTest {
 protected:
  void SetUp() override {
    addSong(library, "one.flac", AudioFormat::flac, {.title = "One", .artist = "A", .album = "X"});
    addSong(library, "two.ogg", AudioFormat::vorbis, {.title = "Two", .artist = "A"});
    scan();
    for (const IndexedSong& song : listed()) ids[song.title] = std::to_string(song.id);
  }

  // Runs an operation to its end: the worker's job, then the main loop's delivery.
  template <typename T>
  T await(Future<T> future) {
    // Creating the task runs it up to its co_await. The first check shows nothing was answered at
    // once. The worker's job must run before the loop, because the loop only delivers what the
    // worker produced.
    std::optional<T> value;
    Task<> task = capture(std::move(future), &value);
    EXPECT_FALSE(value) << "answered before the worker ran";
    worker.runAll();
    loop.runUntilIdle();
    EXPECT_TRUE(value);
    return std::move(*value);
  }

  LibraryService makeService(const std::string& root, const std::string& index) {
    // The subscription future it hands out is tied to the never loop, which these tests never run.
    return LibraryService(loop, worker, root, index, simulated.player(), [this] {
      Completer<Result<Subscription>> completer(never);
      return completer.future();
    });
  }

  ManualClock clock;
  // Both loops run on one manual clock, which is declared first so it is built before them.
  RunLoop loop{clock};
  RunLoop never{clock};
  ManualWorker worker;
  SimulatedService simulated{loop};
  std::map<std::string, std::string> ids;
};

TEST_F(LibraryServiceTest, CatalogRequestAnswersKnownIdsOnceOnTheMainLoop) {
  LibraryService service = makeService(library.path(), indexFile());
  Result<std::vector<Song>> songs =
      await(service.catalogSongs({ids["Two"], "42", ids["One"], ids["Two"], "not a number", "0" + ids["One"]}));
  ASSERT_TRUE(songs);
  std::vector<std::string> titles;
  for (const Song& song : songs.value()) titles.push_back(song.title);
  // Sorted because only the set of songs is checked, not their order.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"One", "Two"}));
  // An empty request gives an empty list.
  EXPECT_TRUE(await(service.catalogSongs({})).value().empty());
}

TEST_F(LibraryServiceTest, SearchProbeSucceedsWhenTheIndexCanBeRead) {
  LibraryService readable = makeService(library.path(), indexFile());
  // The probe succeeds on a readable index even when nothing matches.
  EXPECT_TRUE(await(readable.searchCatalog("no such song", 1)));
  // An index that cannot even be made: its folder is a file.
  writeFile(cache.path() + "/blocked", "");
  // The index path runs through a plain file, so the index cannot be created.
  LibraryService broken = makeService(library.path(), cache.path() + "/blocked/index.sqlite");
  Result<void> probe = await(broken.searchCatalog("x", 1));
  ASSERT_FALSE(probe);
  // Both the probe and the catalog request fail with the library's error domain.
  EXPECT_EQ(probe.error().domain, "tolvane.library");
  Result<std::vector<Song>> songs = await(broken.catalogSongs({ids["One"]}));
  ASSERT_FALSE(songs);
  EXPECT_EQ(songs.error().domain, "tolvane.library");
}

TEST_F(LibraryServiceTest, AuthorizationFollowsTheFolder) {
  EXPECT_EQ(makeService(library.path(), indexFile()).authorizationStatus(), AuthorizationStatus::authorized);
  // A root that does not exist is not determined, rather than denied.
  EXPECT_EQ(makeService(library.path() + "/missing", indexFile()).authorizationStatus(),
            AuthorizationStatus::notDetermined);
  LibraryService service = makeService(library.path(), indexFile());
  EXPECT_EQ(await(service.requestAuthorization()), AuthorizationStatus::authorized);
  if (::geteuid() != 0) {  // permissions do not stop root
    const std::string locked = library.file("locked/x");
    ::chmod((library.path() + "/locked").c_str(), 0);
    // A folder with mode 0 cannot be read, so it is denied.
    EXPECT_EQ(LibraryService::authorizationOf(library.path() + "/locked"), AuthorizationStatus::denied);
  }
}

TEST(LibraryCountryTest, TheTerritoryOfTheLocale) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"en_US.UTF-8", "us"},       {"de_DE@euro", "de"}, {"pt_BR", "br"},
      {"sr_RS.UTF-8@latin", "rs"}, {"C", std::nullopt},  {"POSIX", std::nullopt},
      {"C.UTF-8", std::nullopt},   {"", std::nullopt},   {"en_", std::nullopt},
  };
  // The territory is the lower-cased part after '_' and before any '.' or '@'. C, POSIX, C.UTF-8,
  // an empty name and "en_" have none.
  for (const auto& [locale, territory] : rows) EXPECT_EQ(LibraryService::territoryOf(locale), territory) << locale;
}

}  // namespace
}  // namespace tolvane::testing

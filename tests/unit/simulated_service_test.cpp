/*
 * Tests the simulated music service against a manual clock. Each test builds a ManualClock, a
 * RunLoop on it and a SimulatedService on that loop, starts asynchronous operations, then advances
 * the loop to exact instants to see when answers arrive and what state they leave behind.
 * Operations return Futures; Awaited wraps each one in a coroutine Task that stores the value once
 * the Future resumes it, so ready() tells whether the answer has come yet. Small helpers look
 * songs up in the embedded catalog by id. Table rows drive the checks on the catalog, search,
 * latency, failure, player and notifications.
 */
#include "music_service/simulated/simulated_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "music_service/simulated/catalog.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/task.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// Constructs the awaited value in place in *out, at whatever moment the Future resumes the
// coroutine, so out must stay valid for as long as the task can still run.
template <typename T>
Task<> fill(Future<T> future, std::optional<T>* out) {
  out->emplace(co_await future);
}

// What an asynchronous operation gave, once its Future has resumed the waiter.
template <typename T>
class Awaited {
 public:
  // The task gets a pointer to this object's own value_, which is why copying is deleted: a copy
  // would share a task that still writes into the original's value_.
  explicit Awaited(Future<T> future) : task_(fill(std::move(future), &value_)) {}
  Awaited(const Awaited&) = delete;
  Awaited& operator=(const Awaited&) = delete;

  // operator* and operator-> dereference the optional without a check, so call them only after
  // ready() is true, as the tests do with ASSERT_TRUE(ready()).
  bool ready() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  // Declared before task_, so value_ exists before the task can write to it and is destroyed only
  // after the task.
  std::optional<T> value_;
  Task<> task_;
};

// Throws the result away and only records that an answer came; used where a row checks timing and
// not content.
template <typename T>
Task<> markDone(Future<T> future, bool* done) {
  (void)co_await future;
  *done = true;
}

// Writes *error only for a failed Result and sets *done either way, so "done with no error" means
// a successful answer and "not done" means no answer yet.
template <typename T>
Task<> errorOf(Future<Result<T>> future, std::optional<Error>* error, bool* done) {
  auto result = co_await future;
  if (!result) *error = result.error();
  *done = true;
}

// Linear scan of the embedded catalog; an unknown id throws invalid_argument, so a mistyped id in
// a test fails loudly instead of producing some other song.
const Song& catalogSong(const std::string& id) {
  for (const Song& song : embeddedCatalog()) {
    if (song.id == id) return song;
  }
  throw std::invalid_argument("no song " + id);
}

// Keeps the order of ids, duplicates included, and copies each song out of the catalog.
std::vector<Song> catalogSongs(std::initializer_list<const char*> ids) {
  std::vector<Song> songs;
  for (const char* id : ids) songs.push_back(catalogSong(id));
  return songs;
}

std::vector<std::string> idsOf(const std::vector<Song>& songs) {
  std::vector<std::string> ids;
  for (const Song& song : songs) ids.push_back(song.id);
  return ids;
}

// Each test gets a fresh clock, loop and service, so timers left pending by one test cannot fire
// in another.
class SimulatedServiceTest : public ::testing::Test {
 protected:
  MusicPlayer& player() { return service.player(); }
  SimulatedPlayer& simulated() { return service.simulatedPlayer(); }

  void queueSongs(std::initializer_list<const char*> ids) { simulated().setQueue(catalogSongs(ids)); }

  // The id of the current entry's song; "" when there is no current entry.
  std::string currentId() {
    // An empty optional means there is no current entry; a present entry without a song gets a
    // marker so it is not confused with that case.
    const auto entry = player().queue()->currentEntry();
    if (!entry) return "";
    return entry->song ? entry->song->id : "(not a song)";
  }

  // Starts playback and lets its latency pass.
  void startPlaying() {
    // Play's default latency is 50 ms, so advancing exactly 50 ms reaches the first instant at
    // which the answer exists. A fatal ASSERT inside this void helper leaves only the helper, not
    // the calling test.
    Awaited<Result<void>> played(player().play());
    loop.advance(50ms);
    ASSERT_TRUE(played.ready());
    ASSERT_TRUE(played->ok());
    ASSERT_EQ(player().playbackStatus(), PlaybackStatus::playing);
  }

  // Members are built in declaration order, so the clock exists before the loop that reads it, and
  // the loop before the service that schedules on it.
  ManualClock clock;
  RunLoop loop{clock};
  SimulatedService service{loop};
};

// ---- catalog ----

TEST_F(SimulatedServiceTest, EmbeddedCatalogHoldsTheKnownSongsInOrder) {
  // A missing album or duration means the catalog song has none; artwork and url say only whether
  // that optional is set.
  struct Row {
    const char* id;
    const char* title;
    const char* artist;
    std::optional<std::string> album;
    std::optional<double> duration;
    bool artwork;
    bool url;
  };
  // Rows are in catalog order; the song at each index must match the row at the same index.
  const Row rows[] = {
      {"1000000001", "Morning Tide", "Harbor Lights", "Coastlines", 214.0, true, true},
      {"1000000002", "Paper Lanterns", "Harbor Lights", "Coastlines", 187.5, true, true},
      {"1000000003", "Northbound", "Harbor Lights", "Coastlines", 241.2, true, true},
      {"1000000004", "Café Ørsted", "Lía Montaño", "Ciudad Lenta", 198.0, true, true},
      {"1000000005", "Night/Day", "The Slashes", "Either/Or", 176.3, true, true},
      {"1000000006", "She Said \"Later\"", "Basement Tapes Collective", std::nullopt, 132.0, true, true},
      {"1000000007", "Open Air", "Pirate Frequency", "Broadcasts", std::nullopt, true, true},
      {"1000000008", "Quiet Room", "Mira Sol", "Interiors", 305.0, false, true},
      {"1000000009", "Field Recording", "Mira Sol", "Interiors", 95.0, true, false},
      {"1000000010", "Sunrise 🌅", "Kōyō", "朝", 222.0, true, true},
      {"1000000011", "Tiny Click", "Test Signals", "Calibration", 2.5, true, true},
      {"1000000012", "Short Bell", "Test Signals", "Calibration", 4.0, true, true},
      {"1000000013", "Short Chime", "Test Signals", "Calibration", 6.0, true, true},
      {"1000000014", "Short Gong", "Test Signals", "Calibration", 9.0, true, true},
      {"1000000015", "Long Form", "Slow Radio", "Hours", 3600.0, true, true},
      {"1000000016", "Back\\Slash", "Escape Sequence", "Control", 150.0, true, true},
  };
  const std::vector<Song>& catalog = embeddedCatalog();
  // Checked before the loop so that rows[i] never goes out of bounds.
  ASSERT_EQ(catalog.size(), std::size(rows));
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const Row& row = rows[i];
    const Song& song = catalog[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(song.id, row.id);
    EXPECT_EQ(song.title, row.title);
    EXPECT_EQ(song.artistName, row.artist);
    EXPECT_EQ(song.albumTitle, row.album);
    EXPECT_EQ(song.duration, row.duration);
    ASSERT_EQ(song.artwork.has_value(), row.artwork);
    if (row.artwork) {
      EXPECT_EQ(song.artwork->url(600, 600), "https://artwork.example/" + std::string(row.id) + "/600x600bb.jpg");
      // Width and height each go to their own place.
      EXPECT_EQ(song.artwork->url(300, 200), "https://artwork.example/" + std::string(row.id) + "/300x200bb.jpg");
    }
    ASSERT_EQ(song.url.has_value(), row.url);
    if (row.url) {
      EXPECT_EQ(*song.url, "https://music.example/us/song/" + std::string(row.id));
    }
  }
  // The service starts with exactly the embedded catalog.
  EXPECT_EQ(service.catalog(), catalog);
}

TEST_F(SimulatedServiceTest, CatalogRequestAnswersKnownIdsOnceEachInCatalogOrder) {
  struct Row {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> expected;
  };
  // In the first row, six ids name three distinct known songs. The answer lists them by catalog
  // position (1, 2, 16) and drops "nope", the empty id and the second 1000000016.
  const Row rows[] = {
      // The answer follows the catalog's order, not the request's; the caller must reorder.
      {"reversed, repeated and unknown",
       {"1000000016", "nope", "1000000002", "1000000016", "", "1000000001"},
       {"1000000001", "1000000002", "1000000016"}},
      {"only unknown ids", {"0", "1000000017", " 1000000001"}, {}},
      {"empty request", {}, {}},
  };
  // Recording has to be on before the requests are made, or catalogRequests stays empty, as the
  // next test shows.
  service.recordRequests(true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Awaited<Result<std::vector<Song>>> answer(service.catalogSongs(row.ids));
    // Advancing 1 ns short of 100 ms and then 1 ns pins the answer to exactly the catalog latency.
    loop.advance(100ms - 1ns);
    EXPECT_FALSE(answer.ready());
    loop.advance(1ns);
    ASSERT_TRUE(answer.ready());
    ASSERT_TRUE(answer->ok());
    EXPECT_EQ(idsOf(answer->value()), row.expected);
    // Whole Song values are compared, so every field of the answer must match the catalog entry.
    for (const Song& song : answer->value()) EXPECT_EQ(song, catalogSong(song.id)) << "whole songs, every field";
    // The recorded request is the ids as sent, with unknowns, duplicates and their order kept.
    EXPECT_EQ(service.catalogRequests().back(), row.ids);
  }
}

// A running helper must not keep what every command asked for: the ids of a million-id play would
// stay in memory for good.
TEST_F(SimulatedServiceTest, KeepsRequestsOnlyWhileRecording) {
  // Both requests are made while recording is off; one second covers their latencies of 100 ms and
  // 50 ms.
  Awaited<Result<std::vector<Song>>> unrecorded(service.catalogSongs({"1000000001"}));
  Awaited<Result<void>> probe(service.searchCatalog("music", 1));
  loop.advance(1s);
  ASSERT_TRUE(unrecorded.ready());
  EXPECT_TRUE(service.catalogRequests().empty());
  EXPECT_TRUE(service.searchTerms().empty());

  // Switching recording on does not record earlier requests after the fact; only the later request
  // shows up.
  service.recordRequests(true);
  Awaited<Result<std::vector<Song>>> recorded(service.catalogSongs({"1000000002"}));
  loop.advance(1s);
  EXPECT_EQ(service.catalogRequests(), std::vector<std::vector<std::string>>{{"1000000002"}});
}

TEST_F(SimulatedServiceTest, SearchesFindSongsAndAlbumsOfTheCatalogByTheirWords) {
  // Waits out the 100 ms latency of a song search. On failure it returns an empty page, so the
  // checks after it report a mismatch instead of reading a missing value.
  const auto songsFound = [&](const std::string& terms, PageRange range = {}) {
    Awaited<Result<CatalogPage<Song>>> found(service.searchSongs(terms, range));
    loop.advance(100ms);
    EXPECT_TRUE(found.ready() && found->ok());
    return found.ready() && found->ok() ? found->value() : CatalogPage<Song>{};
  };
  // Everything, in the order album artist (else artist), album, disc, track, title: the catalog
  // has no album artists, discs or tracks.
  const CatalogPage<Song> all = songsFound("");
  // An empty term matches all 16 catalog songs.
  EXPECT_EQ(all.total, 16);
  ASSERT_EQ(all.items.size(), 16u);
  EXPECT_EQ(all.items.front().id, "1000000006");  // Basement Tapes Collective
  // Sorted by artist, the songs fall as Basement Tapes (index 0), Escape Sequence (1), Harbor
  // Lights (2 to 4), Kōyō (5), Lía Montaño (6), Mira Sol (7 to 8), Pirate Frequency (9), Slow
  // Radio (10), Test Signals (11 to 14) and The Slashes (15). Within Test Signals the order is by
  // title.
  EXPECT_EQ(idsOf({all.items.begin() + 11, all.items.begin() + 15}),
            (std::vector<std::string>{"1000000012", "1000000013", "1000000014", "1000000011"}));  // Test Signals
  EXPECT_EQ(all.items[0], catalogSong("1000000006"));
  struct Row {
    const char* name;
    std::string terms;
    PageRange range;
    std::vector<std::string> ids;
    std::int64_t total;
  };
  // In "a page", the three Harbor Lights songs sorted by title are Morning Tide, Northbound and
  // Paper Lanterns; the page holds only the second, while total still counts all three. Every word
  // must match within a single song, so "harbor signals" finds nothing.
  const Row rows[] = {
      {"case and accents folded", "CAFE orsted", {}, {"1000000004"}, 1},
      {"a word of the album", "calibration gong", {}, {"1000000014"}, 1},
      {"words in any field and order", "sol quiet", {}, {"1000000008"}, 1},
      {"other scripts", "k\u014dy\u014d \u671d", {}, {"1000000010"}, 1},
      {"a page", "harbor", {1, 1}, {"1000000003"}, 3},
      {"a page past the end", "harbor", {5, 10}, {}, 3},
      {"nothing matches", "harbor signals", {}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CatalogPage<Song> page = songsFound(row.terms, row.range);
    EXPECT_EQ(idsOf(page.items), row.ids);
    EXPECT_EQ(page.total, row.total);
  }

  Awaited<Result<CatalogPage<Album>>> albums(service.searchAlbums("", {}));
  loop.advance(100ms);
  ASSERT_TRUE(albums.ready() && albums->ok());
  std::vector<std::pair<std::string, std::string>> listed;
  // Album ids are numbered by each album's first song in the catalog: Coastlines (song 1) is
  // 2000000001, Ciudad Lenta (song 4) is 2, and so on up to Control (song 16), which is 9. The
  // list is then sorted by artist, so Control (Escape Sequence) comes first.
  for (const Album& album : albums->value().items) listed.emplace_back(album.id, album.title);
  // Ids by their first songs in the catalog; order by artist, then title. A song without an album
  // is in none.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"2000000009", "Control"},
                                                                      {"2000000001", "Coastlines"},
                                                                      {"2000000006", "\u671d"},
                                                                      {"2000000002", "Ciudad Lenta"},
                                                                      {"2000000005", "Interiors"},
                                                                      {"2000000004", "Broadcasts"},
                                                                      {"2000000008", "Hours"},
                                                                      {"2000000007", "Calibration"},
                                                                      {"2000000003", "Either/Or"}}));
  // Index 4 is Interiors in the list above.
  const Album& interiors = albums->value().items[4];
  EXPECT_EQ(interiors.artistName, "Mira Sol");
  EXPECT_EQ(interiors.songCount, 2);
  // 400 s is the sum of its two songs, 305 s plus 95 s.
  EXPECT_EQ(interiors.duration, 400.0);
  // The first song of the album in its order has no artwork: the next one's.
  EXPECT_EQ(interiors.artwork, catalogSong("1000000009").artwork);

  Awaited<Result<CatalogPage<Album>>> byArtist(service.searchAlbums("test signals", {}));
  Awaited<Result<CatalogPage<Album>>> bySongTitle(service.searchAlbums("bell", {}));
  // An album's songs come back in title order, just as in the song search.
  Awaited<Result<std::vector<Song>>> calibration(service.albumSongs("2000000007"));
  Awaited<Result<std::vector<Song>>> unknown(service.albumSongs("2000000099"));
  loop.advance(100ms);
  // All four requests started at the same instant, so one advance of 100 ms covers each of them.
  ASSERT_TRUE(byArtist.ready() && bySongTitle.ready() && calibration.ready() && unknown.ready());
  EXPECT_EQ(byArtist->value().total, 1);
  EXPECT_EQ(bySongTitle->value().total, 0) << "album searches do not look at song titles";
  // No track numbers: title order.
  EXPECT_EQ(idsOf(calibration->value()),
            (std::vector<std::string>{"1000000012", "1000000013", "1000000014", "1000000011"}));
  // An unknown album id is answered with an empty list, not an error.
  EXPECT_TRUE(unknown->value().empty());
}

// ---- latencies and failures of every operation ----

struct OperationRow {
  // The row name, used in SCOPED_TRACE output.
  const char* name;
  Operation operation;
  // The expected default latency of the operation.
  Duration latency;
  // Starts the operation on the given service and returns the Task that sets *done when the answer
  // arrives. The caller holds that Task while it waits.
  std::function<Task<>(SimulatedService&, bool* done)> start;
};

// A function-local static, built on first use and shared by every row of the latency test.
const std::vector<OperationRow>& operationRows() {
  static const std::vector<OperationRow> rows{
      {"catalog request", Operation::catalogRequest, 100ms,
       [](SimulatedService& s, bool* done) { return markDone(s.catalogSongs({"1000000001"}), done); }},
      {"search probe", Operation::searchProbe, 50ms,
       [](SimulatedService& s, bool* done) { return markDone(s.searchCatalog("a", 1), done); }},
      {"song search", Operation::songSearch, 100ms,
       [](SimulatedService& s, bool* done) { return markDone(s.searchSongs("a", {}), done); }},
      {"album search", Operation::albumSearch, 100ms,
       [](SimulatedService& s, bool* done) { return markDone(s.searchAlbums("a", {}), done); }},
      {"album request", Operation::albumRequest, 100ms,
       [](SimulatedService& s, bool* done) { return markDone(s.albumSongs("2000000001"), done); }},
      {"authorization request", Operation::authorizationRequest, 20ms,
       [](SimulatedService& s, bool* done) { return markDone(s.requestAuthorization(), done); }},
      {"country code", Operation::countryCode, 10ms,
       [](SimulatedService& s, bool* done) { return markDone(s.currentCountryCode(), done); }},
      {"subscription", Operation::subscription, 10ms,
       [](SimulatedService& s, bool* done) { return markDone(s.currentSubscription(), done); }},
      {"play", Operation::play, 50ms,
       [](SimulatedService& s, bool* done) { return markDone(s.player().play(), done); }},
      {"skip to next", Operation::skipToNextEntry, 20ms,
       [](SimulatedService& s, bool* done) { return markDone(s.player().skipToNextEntry(), done); }},
      {"skip to previous", Operation::skipToPreviousEntry, 20ms,
       [](SimulatedService& s, bool* done) { return markDone(s.player().skipToPreviousEntry(), done); }},
  };
  return rows;
}

// Each row gets its own clock, loop and service. The two-song queue gives play and both skips
// something to act on.
TEST(SimulatedServiceLatencyTest, EachOperationAnswersExactlyAtItsLatency) {
  for (const OperationRow& row : operationRows()) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    RunLoop loop{clock};
    SimulatedService service{loop};
    service.simulatedPlayer().setQueue(catalogSongs({"1000000001", "1000000002"}));
    EXPECT_EQ(SimulatedService::defaultLatency(row.operation), row.latency);

    bool done = false;
    Task<> first = row.start(service, &done);
    // Proves the answer is never delivered while the starting call is still running.
    EXPECT_FALSE(done) << "never inside the call";
    loop.advance(row.latency - 1ns);
    EXPECT_FALSE(done) << "nothing before the latency";
    loop.advance(1ns);
    EXPECT_TRUE(done) << "the answer at the latency";

    // A latency set for tests replaces the default, zero included.
    for (Duration latency : {Duration{7ms}, Duration{0}}) {
      service.setLatency(row.operation, latency);
      done = false;
      Task<> again = row.start(service, &done);
      EXPECT_FALSE(done) << "never inside the call, even without a latency";
      // With zero latency there is no earlier instant to check, and latency - 1ns would be
      // negative.
      if (latency > Duration{0}) {
        loop.advance(latency - 1ns);
        EXPECT_FALSE(done);
      }
      // Even advance(0) lets the loop run, and that is when a zero-latency answer arrives, since
      // it was never delivered inside the call.
      loop.advance(latency);
      EXPECT_TRUE(done);
    }
  }
}

TEST(SimulatedServiceFailureTest, ConfiguredFailureAnswersWithTheErrorAndChangesNothing) {
  struct Row {
    const char* name;
    Operation operation;
    std::function<Task<>(SimulatedService&, std::optional<Error>*, bool*)> start;
  };
  // Authorization requests are not in this table: their Future yields an AuthorizationStatus, not
  // a Result, so errorOf cannot take them.
  const Row rows[] = {
      {"catalog request", Operation::catalogRequest,
       [](SimulatedService& s, std::optional<Error>* e, bool* d) {
         return errorOf(s.catalogSongs({"1000000001"}), e, d);
       }},
      {"search probe", Operation::searchProbe,
       [](SimulatedService& s, std::optional<Error>* e, bool* d) { return errorOf(s.searchCatalog("a", 1), e, d); }},
      {"song search", Operation::songSearch,
       [](SimulatedService& s, std::optional<Error>* e, bool* d) { return errorOf(s.searchSongs("", {}), e, d); }},
      {"album search", Operation::albumSearch,
       [](SimulatedService& s, std::optional<Error>* e, bool* d) { return errorOf(s.searchAlbums("", {}), e, d); }},
      {"album request", Operation::albumRequest,
       [](SimulatedService& s, std::optional<Error>* e, bool* d) { return errorOf(s.albumSongs("2000000001"), e, d); }},
      {"country code", Operation::countryCode,
       [](SimulatedService& s, std::optional<Error>* e, bool* d) { return errorOf(s.currentCountryCode(), e, d); }},
      {"subscription", Operation::subscription,
       [](SimulatedService& s, std::optional<Error>* e, bool* d) { return errorOf(s.currentSubscription(), e, d); }},
      // A failed player operation must not make its change anyway.
      {"play", Operation::play,
       [](SimulatedService& s, std::optional<Error>* e, bool* d) { return errorOf(s.player().play(), e, d); }},
      {"skip to next", Operation::skipToNextEntry,
       [](SimulatedService& s, std::optional<Error>* e, bool* d) {
         return errorOf(s.player().skipToNextEntry(), e, d);
       }},
      {"skip to previous", Operation::skipToPreviousEntry,
       [](SimulatedService& s, std::optional<Error>* e, bool* d) {
         return errorOf(s.player().skipToPreviousEntry(), e, d);
       }},
  };
  const Error failure{"test.domain", 42, "simulated failure"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    RunLoop loop{clock};
    SimulatedService service{loop};
    SimulatedPlayer& player = service.simulatedPlayer();
    // The entry at index 1 (Paper Lanterns), a position of 12 s and the stopped status are the
    // state that a failed operation must leave untouched.
    player.setQueue(catalogSongs({"1000000001", "1000000002", "1000000003"}));
    player.setCurrentIndex(1);
    player.setRawPlaybackTime(12.0);

    service.setFailure(row.operation, failure);
    std::optional<Error> error;
    bool done = false;
    Task<> failing = row.start(service, &error, &done);
    // A failure still answers at the operation's normal default latency.
    loop.advance(SimulatedService::defaultLatency(row.operation));
    ASSERT_TRUE(done);
    EXPECT_EQ(error, failure);
    // A failed play has not started playback, and a failed skip has not moved the entry or reset
    // the position.
    EXPECT_EQ(player.playbackStatus(), PlaybackStatus::stopped);
    EXPECT_EQ(player.queue()->currentEntry()->title, "Paper Lanterns");
    EXPECT_DOUBLE_EQ(player.playbackTime(), 12.0);

    // Once the failure is cleared, the same operation succeeds, so the earlier error came from the
    // setting and not from the state.
    service.clearFailure(row.operation);
    error.reset();
    done = false;
    Task<> succeeding = row.start(service, &error, &done);
    loop.advance(SimulatedService::defaultLatency(row.operation));
    ASSERT_TRUE(done);
    EXPECT_EQ(error, std::nullopt);
  }
}

TEST_F(SimulatedServiceTest, AuthorizationSubscriptionAndCountryFollowTheTestSettings) {
  // The defaults are authorized, country "us", catalog playback allowed and a search probe that
  // succeeds.
  EXPECT_EQ(service.authorizationStatus(), AuthorizationStatus::authorized);
  {
    Awaited<AuthorizationStatus> asked(service.requestAuthorization());
    Awaited<Result<std::string>> country(service.currentCountryCode());
    Awaited<Result<Subscription>> subscription(service.currentSubscription());
    Awaited<Result<void>> search(service.searchCatalog("x", 1));
    // 100 ms covers the longest of these latencies, the 50 ms search probe. The block ends their
    // Awaited objects before the settings change.
    loop.advance(100ms);
    ASSERT_TRUE(asked.ready() && country.ready() && subscription.ready() && search.ready());
    EXPECT_EQ(*asked, AuthorizationStatus::authorized);
    EXPECT_EQ(country->value(), "us");
    EXPECT_TRUE(subscription->value().canPlayCatalogContent);
    EXPECT_TRUE(search->ok());
  }

  // The settings apply to requests made after them; requestAuthorization answers with the status
  // as it is set.
  service.setCountryCode("se");
  service.setCanPlayCatalogContent(false);
  service.setAuthorizationStatus(AuthorizationStatus::restricted);
  Awaited<AuthorizationStatus> asked(service.requestAuthorization());
  Awaited<Result<std::string>> country(service.currentCountryCode());
  Awaited<Result<Subscription>> subscription(service.currentSubscription());
  loop.advance(100ms);
  ASSERT_TRUE(asked.ready() && country.ready() && subscription.ready());
  EXPECT_EQ(*asked, AuthorizationStatus::restricted);
  EXPECT_EQ(service.authorizationStatus(), AuthorizationStatus::restricted);
  EXPECT_EQ(country->value(), "se");
  EXPECT_FALSE(subscription->value().canPlayCatalogContent);
}

// With a status set for after the request, the request changes the service's status only when it
// answers, at 20 ms, and answers with that new status.
TEST_F(SimulatedServiceTest, AuthorizationRequestChangesTheStatusWhenItAnswersOnce) {
  service.setAuthorizationStatus(AuthorizationStatus::notDetermined);
  service.setStatusAfterRequest(AuthorizationStatus::denied);

  Awaited<AuthorizationStatus> first(service.requestAuthorization());
  loop.advance(20ms - 1ns);
  EXPECT_EQ(service.authorizationStatus(), AuthorizationStatus::notDetermined) << "the user has not answered yet";
  loop.advance(1ns);
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(*first, AuthorizationStatus::denied);
  EXPECT_EQ(service.authorizationStatus(), AuthorizationStatus::denied);

  // The change belonged to that one request: the next answers with whatever the status is.
  service.setAuthorizationStatus(AuthorizationStatus::authorized);
  Awaited<AuthorizationStatus> second(service.requestAuthorization());
  loop.advance(20ms);
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(*second, AuthorizationStatus::authorized);
}

// ---- the player ----

TEST_F(SimulatedServiceTest, PlayerStartsEmptyAndStopped) {
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::stopped);
  ASSERT_NE(player().queue(), nullptr);
  // The queue object exists from the start, even though it has no current entry.
  EXPECT_EQ(player().queue()->currentEntry(), std::nullopt);
  EXPECT_EQ(player().playbackTime(), 0.0);
}

TEST_F(SimulatedServiceTest, SetQueueMakesANewQueueStoppedAtItsFirstEntry) {
  queueSongs({"1000000011", "1000000012"});
  const auto first = player().queue();
  startPlaying();
  // One second into the 2.5 s Tiny Click, so that entry would end 1.5 s later.
  loop.advance(1s);

  int oldQueueSends = 0;
  Cancellable oldQueueWatch = first->objectWillChange().sink([&] { ++oldQueueSends; });
  const auto next = std::make_shared<const Song>(catalogSong("1000000005"));
  // Replacing the queue through MusicPlayer with shared songs works like simulated().setQueue: a
  // new queue object, stopped, at position 0 on its first entry.
  player().setQueue({next, std::make_shared<const Song>(catalogSong("1000000013"))});
  const auto second = player().queue();

  EXPECT_NE(second, first) << "a new queue object";
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::stopped);
  EXPECT_EQ(player().playbackTime(), 0.0);
  const auto entry = second->currentEntry();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->title, "Night/Day");
  EXPECT_EQ(entry->subtitle, "The Slashes");
  EXPECT_EQ(entry->song, catalogSong("1000000005"));

  // The end of the old queue's entry, 1.5 s away, must not reach the new queue.
  loop.advance(10s);
  EXPECT_EQ(currentId(), "1000000005");
  EXPECT_EQ(player().playbackTime(), 0.0);

  Awaited<Result<void>> skipped(player().skipToNextEntry());
  loop.advance(20ms);
  EXPECT_EQ(currentId(), "1000000013");
  // Changes in the new queue send nothing on the old queue's publisher.
  EXPECT_EQ(oldQueueSends, 0) << "the old queue hears nothing of the new one";
}

TEST_F(SimulatedServiceTest, PlayStartsAfterItsLatencyFromThePausedPosition) {
  queueSongs({"1000000015"});
  Awaited<Result<void>> first(player().play());
  loop.advance(50ms - 1ns);
  EXPECT_FALSE(first.ready());
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::stopped);
  loop.advance(1ns);
  ASSERT_TRUE(first.ready());
  EXPECT_TRUE(first->ok());
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::playing);
  // Position 0 at the moment play answers: the 50 ms latency adds no playback time.
  EXPECT_DOUBLE_EQ(player().playbackTime(), 0.0);

  loop.advance(10s);
  EXPECT_DOUBLE_EQ(player().playbackTime(), 10.0);

  player().pause();
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::paused);
  loop.advance(5s);
  EXPECT_DOUBLE_EQ(player().playbackTime(), 10.0) << "a paused position stands still";

  Awaited<Result<void>> second(player().play());
  loop.advance(50ms);
  ASSERT_TRUE(second.ready());
  EXPECT_TRUE(second->ok());
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::playing);
  // The 50 ms of latency on resume is not added either, so the position picks up exactly at 10 s.
  EXPECT_DOUBLE_EQ(player().playbackTime(), 10.0) << "resumes where it paused, the latency not counted";
  loop.advance(1s);
  EXPECT_DOUBLE_EQ(player().playbackTime(), 11.0);
}

TEST_F(SimulatedServiceTest, PauseOrStopWhilePlayIsStartingWins) {
  struct Row {
    const char* name;
    std::function<void(MusicPlayer&)> request;
    PlaybackStatus expected;
  };
  const Row rows[] = {
      {"stop", [](MusicPlayer& p) { p.stop(); }, PlaybackStatus::stopped},
      {"pause", [](MusicPlayer& p) { p.pause(); }, PlaybackStatus::paused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock rowClock;
    RunLoop rowLoop{rowClock};
    SimulatedService rowService{rowLoop};
    MusicPlayer& rowPlayer = rowService.player();
    rowService.simulatedPlayer().setQueue(catalogSongs({"1000000015"}));
    Awaited<Result<void>> played(rowPlayer.play());
    // The stop or pause arrives 20 ms into play's 50 ms latency; the next 30 ms reach play's
    // answer.
    rowLoop.advance(20ms);
    row.request(rowPlayer);
    rowLoop.advance(30ms);
    ASSERT_TRUE(played.ready());
    EXPECT_TRUE(played->ok()) << "the start itself still succeeds";
    EXPECT_EQ(rowPlayer.playbackStatus(), row.expected);
    rowLoop.advance(10s);
    // Whatever play had in progress is dropped: neither stopped nor paused does the position move
    // from 0.
    EXPECT_EQ(rowPlayer.playbackTime(), 0.0) << "nothing plays";
    // A play asked for after the request is honoured as usual.
    Awaited<Result<void>> again(rowPlayer.play());
    rowLoop.advance(50ms);
    ASSERT_TRUE(again.ready());
    EXPECT_EQ(rowPlayer.playbackStatus(), PlaybackStatus::playing);
  }
}

// On an empty queue, play still waits its full 50 ms before failing, with the simulator's error
// domain.
TEST_F(SimulatedServiceTest, PlayFailsOnAnEmptyQueueWithAPlayerError) {
  Awaited<Result<void>> played(player().play());
  loop.advance(50ms - 1ns);
  EXPECT_FALSE(played.ready());
  loop.advance(1ns);
  ASSERT_TRUE(played.ready());
  ASSERT_FALSE(played->ok());
  EXPECT_EQ(played->error().domain, "tolvane.simulator");
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::stopped);
  EXPECT_EQ(player().queue()->currentEntry(), std::nullopt);
}

TEST_F(SimulatedServiceTest, StopResetsThePositionAndKeepsTheQueueAndItsEntry) {
  queueSongs({"1000000001", "1000000002"});
  const auto queue = player().queue();
  startPlaying();
  // The skip lands at 20 ms, so 1000000002 has been playing for about 2.98 s by the check.
  Awaited<Result<void>> skipped(player().skipToNextEntry());
  loop.advance(3s);
  ASSERT_EQ(currentId(), "1000000002");

  player().stop();
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::stopped);
  EXPECT_EQ(player().playbackTime(), 0.0);
  // Stop keeps the same queue object and its current entry; only the status and position reset.
  EXPECT_EQ(player().queue(), queue);
  EXPECT_EQ(currentId(), "1000000002");
  loop.advance(1000s);
  EXPECT_EQ(currentId(), "1000000002") << "a stopped entry never ends";
  EXPECT_EQ(player().playbackTime(), 0.0);

  startPlaying();
  // Starting again after a stop begins at position 0, not at the stopped position.
  EXPECT_EQ(player().playbackTime(), 0.0) << "from the start when stopped";
  loop.advance(2s);
  EXPECT_DOUBLE_EQ(player().playbackTime(), 2.0);
}

TEST_F(SimulatedServiceTest, EntriesPlayOutIntoTheNextAndTheLastIntoTheFirstPaused) {
  // 2.5 s, then no duration (30 s), then 4 s.
  queueSongs({"1000000011", "1000000007", "1000000012"});
  startPlaying();

  loop.advance(2500ms - 1ns);
  EXPECT_EQ(currentId(), "1000000011");
  loop.advance(1ns);
  // At exactly 2.5 s the next entry takes over at position 0, and playback goes on.
  EXPECT_EQ(currentId(), "1000000007");
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::playing);
  EXPECT_EQ(player().playbackTime(), 0.0);

  loop.advance(30s - 1ns);
  EXPECT_EQ(currentId(), "1000000007") << "a song without a duration plays 30 s";
  loop.advance(1ns);
  EXPECT_EQ(currentId(), "1000000012");

  loop.advance(4s - 1ns);
  EXPECT_EQ(currentId(), "1000000012");
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::playing);
  loop.advance(1ns);
  // Playing out the last entry goes back to the first, paused at 0, and from there nothing
  // advances.
  EXPECT_EQ(currentId(), "1000000011") << "back to the first entry";
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::paused);
  EXPECT_EQ(player().playbackTime(), 0.0);

  loop.advance(100s);
  EXPECT_EQ(currentId(), "1000000011");
  EXPECT_EQ(player().playbackTime(), 0.0);
}

TEST_F(SimulatedServiceTest, SongRepeatedInTheQueuePlaysOncePerPlace) {
  const auto click = std::make_shared<const Song>(catalogSong("1000000011"));
  const auto bell = std::make_shared<const Song>(catalogSong("1000000012"));
  // The same shared song sits in two places, so moving from the first place to the second is still
  // a change of entry.
  player().setQueue({click, click, bell});
  int queueSends = 0;
  Cancellable watch = player().queue()->objectWillChange().sink([&] { ++queueSends; });
  startPlaying();

  loop.advance(2500ms);
  EXPECT_EQ(currentId(), "1000000011");
  EXPECT_EQ(queueSends, 1) << "the second place is a change of the current entry";
  EXPECT_EQ(player().playbackTime(), 0.0);
  // The second place plays its own full 2.5 s, so Short Bell starts 5 s in.
  loop.advance(2500ms);
  EXPECT_EQ(currentId(), "1000000012");
}

TEST_F(SimulatedServiceTest, EntryThatIsNotACatalogSongPlaysThirtySeconds) {
  // An entry with no song and no subtitle stands for something that is not a catalog song.
  simulated().setEntries({QueueEntry{"Radio", std::nullopt, std::nullopt},
                          QueueEntry{"Tiny Click", "Test Signals", catalogSong("1000000011")}});
  startPlaying();
  EXPECT_EQ(currentId(), "(not a song)");
  loop.advance(30s - 1ns);
  EXPECT_EQ(currentId(), "(not a song)");
  loop.advance(1ns);
  EXPECT_EQ(currentId(), "1000000011");
}

TEST_F(SimulatedServiceTest, SkipsMoveAfterTheirLatencyIncludingAtTheEnds) {
  queueSongs({"1000000001", "1000000002", "1000000003"});
  // Five seconds into Morning Tide, so the first skip leaves a position that is not zero.
  startPlaying();
  loop.advance(5s);

  struct Step {
    const char* name;
    bool next;
    const char* expectedId;
    PlaybackStatus expectedStatus;
  };
  const Step steps[] = {
      {"next from the first", true, "1000000002", PlaybackStatus::playing},
      {"previous from the second", false, "1000000001", PlaybackStatus::playing},
      // On the first entry, previous plays that entry again from its start.
      {"previous on the first", false, "1000000001", PlaybackStatus::playing},
      {"next", true, "1000000002", PlaybackStatus::playing},
      {"next to the last", true, "1000000003", PlaybackStatus::playing},
      // Past the last entry: as when the queue plays out.
      {"next on the last", true, "1000000001", PlaybackStatus::paused},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = currentId();
    const PlaybackStatus statusBefore = player().playbackStatus();
    const double positionBefore = player().playbackTime();
    Awaited<Result<void>> skipped(step.next ? player().skipToNextEntry() : player().skipToPreviousEntry());
    // Until 20 ms have passed, a skip changes nothing: the entry and status stay, and a playing
    // position keeps growing.
    loop.advance(20ms - 1ns);
    EXPECT_FALSE(skipped.ready());
    EXPECT_EQ(currentId(), before);
    EXPECT_EQ(player().playbackStatus(), statusBefore);
    if (statusBefore == PlaybackStatus::playing) {
      EXPECT_GT(player().playbackTime(), positionBefore);
    }
    loop.advance(1ns);
    ASSERT_TRUE(skipped.ready());
    EXPECT_TRUE(skipped->ok());
    EXPECT_EQ(currentId(), step.expectedId);
    EXPECT_EQ(player().playbackStatus(), step.expectedStatus);
    // Each skip that lands starts its entry at position 0, even a previous on the first entry and
    // a next past the last.
    EXPECT_EQ(player().playbackTime(), 0.0);
    // Gives the entry a non-zero position, so the next step's reset to 0 actually shows.
    loop.advance(1s);  // somewhere into the entry before the next step
  }
}

TEST_F(SimulatedServiceTest, SkipsFailOnAnEmptyQueueWithAPlayerError) {
  Awaited<Result<void>> next(player().skipToNextEntry());
  Awaited<Result<void>> previous(player().skipToPreviousEntry());
  // Both failed skips answer at the 20 ms skip latency and leave the queue without a current
  // entry.
  loop.advance(20ms);
  ASSERT_TRUE(next.ready());
  ASSERT_TRUE(previous.ready());
  ASSERT_FALSE(next->ok());
  ASSERT_FALSE(previous->ok());
  EXPECT_EQ(next->error().domain, "tolvane.simulator");
  EXPECT_EQ(previous->error().domain, "tolvane.simulator");
  EXPECT_EQ(player().queue()->currentEntry(), std::nullopt);
}

TEST_F(SimulatedServiceTest, RestartGoesBackToTheStartAndTheEntryPlaysItsFullLengthAgain) {
  queueSongs({"1000000012", "1000000013"});
  startPlaying();
  loop.advance(3s);
  // Three seconds into the 4 s Short Bell; the restart zeroes the position and keeps playing.
  player().restartCurrentEntry();
  EXPECT_EQ(player().playbackTime(), 0.0);
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::playing);

  // The entry now ends 4 s after the restart, not 1 s after it.
  loop.advance(4s - 1ns);
  EXPECT_EQ(currentId(), "1000000012") << "the end moved with the restart";
  loop.advance(1ns);
  EXPECT_EQ(currentId(), "1000000013");
}

TEST_F(SimulatedServiceTest, PlaybackTimeWriteStoresTheValueAndEndsAPlayingEntryAtOrPastItsLength) {
  struct Row {
    const char* name;
    bool playing;
    double write;
    const char* expectedId;
    double expectedTime;
    std::optional<Duration> nextEndsAfter;  // when the current entry then ends; none: never
  };
  // Setup puts playback 1 s into the 4 s Short Bell (50 ms of latency, then 1 s). Writing 3.0
  // leaves 1 s to go, and 0.5 leaves 3.5 s. Writing 4.0 or more moves at once to the 6 s Short
  // Chime at 0.
  const Row rows[] = {
      // At the length exactly: the entry is over, at once, not on the loop's next turn.
      {"at the length while playing", true, 4.0, "1000000013", 0.0, 6s},
      {"past the length while playing", true, 50.0, "1000000013", 0.0, 6s},
      // A write inside the entry moves its end.
      {"inside while playing", true, 3.0, "1000000012", 3.0, 1s},
      {"backwards while playing", true, 0.5, "1000000012", 0.5, 3500ms},
      // Paused, the value is only stored.
      {"past the length while paused", false, 50.0, "1000000012", 50.0, std::nullopt},
      {"negative while paused", false, -2.0, "1000000012", -2.0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock rowClock;
    RunLoop rowLoop{rowClock};
    SimulatedService rowService{rowLoop};
    MusicPlayer& rowPlayer = rowService.player();
    rowService.simulatedPlayer().setQueue(catalogSongs({"1000000012", "1000000013"}));
    Awaited<Result<void>> played(rowPlayer.play());
    rowLoop.advance(1050ms);
    if (!row.playing) rowPlayer.pause();
    // Assumes a current entry that has a song, which holds for every row here.
    auto id = [&] { return rowPlayer.queue()->currentEntry()->song->id; };

    rowPlayer.setPlaybackTime(row.write);
    EXPECT_EQ(id(), row.expectedId);
    EXPECT_DOUBLE_EQ(rowPlayer.playbackTime(), row.expectedTime);
    EXPECT_EQ(rowPlayer.playbackStatus(), row.playing ? PlaybackStatus::playing : PlaybackStatus::paused);

    // With an end expected, the entry must still be current 1 ns before it and gone at it. With
    // none, 100 s must change neither the entry nor the stored value.
    if (row.nextEndsAfter) {
      rowLoop.advance(*row.nextEndsAfter - 1ns);
      EXPECT_EQ(id(), row.expectedId);
      rowLoop.advance(1ns);
      EXPECT_NE(id(), row.expectedId);
    } else {
      rowLoop.advance(100s);
      EXPECT_EQ(id(), row.expectedId);
      EXPECT_DOUBLE_EQ(rowPlayer.playbackTime(), row.expectedTime);
    }
  }
}

TEST_F(SimulatedServiceTest, SongWithAnInfiniteDurationNeverEnds) {
  Song endless;
  endless.id = "9000000001";
  endless.title = "Endless";
  endless.artistName = "Drone";
  endless.duration = INFINITY;
  // Adds the song to the service's catalog, so a catalog request finds it like an embedded song.
  service.addSong(endless);

  Awaited<Result<std::vector<Song>>> found(service.catalogSongs({"9000000001"}));
  loop.advance(100ms);
  ASSERT_TRUE(found.ready());
  ASSERT_TRUE(found->ok());
  ASSERT_EQ(idsOf(found->value()), std::vector<std::string>{"9000000001"});

  simulated().setQueue(std::vector<Song>{endless, catalogSong("1000000011")});
  startPlaying();
  // The position is counted from play's answer, so 1000 hours gives exactly 3.6e6 s, and the
  // infinite duration never ends the entry.
  loop.advance(std::chrono::hours(1000));
  EXPECT_EQ(currentId(), "9000000001");
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::playing);
  EXPECT_DOUBLE_EQ(player().playbackTime(), 3.6e6);
}

TEST_F(SimulatedServiceTest, DestroyingTheServiceDropsOperationsInFlight) {
  ManualClock ownClock;
  RunLoop ownLoop{ownClock};
  auto own = std::make_unique<SimulatedService>(ownLoop);
  own->simulatedPlayer().setQueue(catalogSongs({"1000000001"}));
  Awaited<Result<void>> played(own->player().play());
  Awaited<Result<std::vector<Song>>> found(own->catalogSongs({"1000000001"}));

  // Destroying the service before any deadline means neither answer ever arrives and the loop has
  // no deadlines left, so nothing scheduled by the service survives it.
  own.reset();
  ownLoop.advance(1s);
  EXPECT_FALSE(played.ready());
  EXPECT_FALSE(found.ready());
  EXPECT_EQ(ownLoop.nextDeadline(), std::nullopt);
}

// ---- notifications ----

TEST_F(SimulatedServiceTest, StatePublisherSendsRightBeforeEachStatusChange) {
  std::vector<PlaybackStatus> seen;
  // Records the status in effect when each notification is sent.
  Cancellable watch = player().stateWillChange().sink([&] { seen.push_back(player().playbackStatus()); });

  // Setting a queue on a stopped player sends nothing, so the first status seen comes from play.
  queueSongs({"1000000011"});
  startPlaying();
  player().pause();
  simulated().setStatus(PlaybackStatus::interrupted);
  player().stop();
  startPlaying();
  // The six sends follow play, pause, setStatus, stop, play, and the play-out of the single entry,
  // which pauses on it.
  loop.advance(2500ms);  // plays out: paused on the first entry

  // Each receiver call sees the status as it was before the change.
  EXPECT_EQ(seen, (std::vector<PlaybackStatus>{PlaybackStatus::stopped, PlaybackStatus::playing, PlaybackStatus::paused,
                                               PlaybackStatus::interrupted, PlaybackStatus::stopped,
                                               PlaybackStatus::playing}));
  EXPECT_EQ(player().playbackStatus(), PlaybackStatus::paused);
}

TEST_F(SimulatedServiceTest, QueuePublisherSendsRightBeforeEachChangeOfTheCurrentEntry) {
  queueSongs({"1000000011", "1000000012", "1000000013"});
  std::vector<std::string> seen;
  // Records the title of the current entry when each notification is sent.
  Cancellable watch =
      player().queue()->objectWillChange().sink([&] { seen.push_back(player().queue()->currentEntry()->title); });
  startPlaying();

  loop.advance(2500ms);  // plays out into the second
  Awaited<Result<void>> next(player().skipToNextEntry());
  loop.advance(20ms);
  Awaited<Result<void>> previous(player().skipToPreviousEntry());
  loop.advance(20ms);
  Awaited<Result<void>> last(player().skipToNextEntry());
  // 20 ms for the skip onto Short Chime, then its 6 s length plays out and wraps to the first
  // entry.
  loop.advance(20ms + 6s);  // plays out past the last, into the first

  // Each receiver call sees the entry that is about to be left.
  EXPECT_EQ(seen, (std::vector<std::string>{"Tiny Click", "Short Bell", "Short Chime", "Short Bell", "Short Chime"}));
  EXPECT_EQ(currentId(), "1000000011");
}

// Records the status as it stands when the coroutine resumes after play's answer.
Task<> answerOfPlay(MusicPlayer& player, std::vector<std::string>& order) {
  (void)co_await player.play();
  order.push_back(std::string("answer, status ") + describe(player.playbackStatus()));
}

TEST_F(SimulatedServiceTest, WaiterOfPlayResumesBeforeWorkQueuedByTheChangeNotification) {
  queueSongs({"1000000001"});
  std::vector<std::string> order;
  // Each status change posts a job to the loop instead of writing to order straight away.
  Cancellable watch = player().stateWillChange().sink([&] { loop.post([&] { order.push_back("report"); }); });
  Task<> waiter = answerOfPlay(player(), order);
  // The waiter of play resumes before the job that the notification posted, and it already sees
  // the status as playing.
  loop.advance(50ms);
  // The caller's answer leads the reports the change causes, and already finds the change made.
  EXPECT_EQ(order, (std::vector<std::string>{"answer, status playing", "report"}));
}

}  // namespace
}  // namespace tolvane::testing

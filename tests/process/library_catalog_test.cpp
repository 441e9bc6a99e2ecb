// The catalog's commands through the real process: "search", "albums" and "album" on a library made
// by the test (a compilation, a two-disc album) and on the simulated catalog; the song members they
// share with the state lines and with --list.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/helper_process.h"

namespace tolvane::testing {
namespace {

// How long an answer may take on a loaded machine under the sanitizers.
constexpr Millis soon(10000);

// Collects each song's "title" in order, putting "(none)" for a song without one so that a missing
// title shows up in a failed comparison instead of shortening the vector.
std::vector<std::string> titlesIn(const Json& songs) {
  std::vector<std::string> titles;
  for (const Json& song : songs) titles.push_back(song.value("title", "(none)"));
  return titles;
}

// Collects each item's "id" in order, or an empty string when it has none; the result is used both
// to compare answers and as the "ids" array of a play command.
std::vector<std::string> idsIn(const Json& items) {
  std::vector<std::string> ids;
  for (const Json& item : items) ids.push_back(item.value("id", ""));
  return ids;
}

// A helper to ask: each command gets a fresh id, and its answer must come with no line before it.
class Asker {
 public:
  explicit Asker(const SpawnOptions& options) : helper(options) {}

  // Stamps the command with the next id (1 for the first ask, then 2, and so on), so readUntil can
  // pick out its answer and the simulated test can expect "id":2 in the second answer.
  Json ask(Json command) {
    command["id"] = ++lastId;
    helper.sendLine(command);
    std::vector<Json> before;
    const std::optional<Json> answer = helper.readUntil(isAnswerTo(lastId), soon, &before);
    EXPECT_TRUE(answer) << "no answer to " << command.dump();
    // The streamed message is built only when the expectation fails, so front() is read only when
    // `before` holds a line.
    EXPECT_TRUE(before.empty()) << "a line before the answer: " << before.front().dump();
    // When no answer came, an empty object is returned so the caller's lookups fail as
    // expectations rather than ending the test on a missing value.
    return answer.value_or(Json::object());
  }

  // Public so a test can send lines with ids of its own and read state lines directly, as the play
  // and mid-queue search steps do.
  HelperProcess helper;
  int lastId = 0;
};

// Builds a library of seven FLAC files, all copies of one template tagged differently, below a
// fresh folder, with its own cache folder.
class LibraryCatalogProcessTest : public ::testing::Test {
 protected:
  // Paths are listed out of their tag order (c before a, CD2 before CD1, track 2 before track 1),
  // so any order the process gives must come from the tags, not from file names or creation order.
  void SetUp() override {
    struct File {
      const char* path;
      Tags tags;
    };
    const File files[] = {
        {"Comp/c.flac",
         {.title = "Third",
          .artist = "Mia",
          .albumArtist = "Various Artists",
          .album = "Summer Compilation",
          .track = 3,
          .date = "2019",
          .genres = {"Pop", "Dance"}}},
        {"Comp/a.flac",
         {.title = "First",
          .artist = "Zed",
          .albumArtist = "Various Artists",
          .album = "Summer Compilation",
          .track = 1,
          .date = "2020"}},
        {"Comp/b.flac",
         {.title = "Second",
          .artist = "Abe",
          .albumArtist = "Various Artists",
          .album = "Summer Compilation",
          .track = 2}},
        {"Beta/Double/CD2/01.flac", {.title = "Alpha", .artist = "Beta", .album = "Double", .track = 1, .disc = 2}},
        {"Beta/Double/CD1/02.flac", {.title = "Yankee", .artist = "Beta", .album = "Double", .track = 2, .disc = 1}},
        {"Beta/Double/CD1/01.flac", {.title = "Zulu", .artist = "Beta", .album = "Double", .track = 1, .disc = 1}},
        {"Loose/caf\u00e9.flac", {.title = "Caf\u00e9 \u00d8rsted", .artist = "K\u014dy\u014d"}},
    };
    // One second long, so each song's duration is about 1000 ms and the three compilation songs
    // add up to about 3000 ms.
    makeAudioFile(cache.path() + "/template.flac", AudioFormat::flac, 1.0);
    for (const File& file : files) {
      const std::string path = library.file(file.path);
      std::filesystem::copy_file(cache.path() + "/template.flac", path);
      tagFile(path, file.tags);
    }
  }

  // XDG_CACHE_HOME points at the test's own cache folder, so each test indexes into an empty
  // cache.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"XDG_CACHE_HOME", cache.path()}, {"GST_REGISTRY", gstreamerRegistry()}};
  }

  // --list of the library, which indexes it first: its lines.
  std::vector<Json> list(const std::vector<std::string>& terms = {}) {
    // Terms placed after --list filter the songs, as the "various ARTISTS" check below relies on.
    std::vector<std::string> arguments = {"--library", library.path(), "--list"};
    arguments.insert(arguments.end(), terms.begin(), terms.end());
    HelperProcess lister(SpawnOptions{.arguments = arguments, .environment = environment()});
    // Closing input leaves the lister nothing to wait for, so it writes its lines and exits.
    lister.closeInput();
    std::vector<Json> songs;
    // Reads until readLine gives nothing, either at end of output or after 30 seconds without a
    // line, and parses each line as one song.
    for (auto line = lister.readLine(Millis(30000)); line; line = lister.readLine(Millis(30000))) {
      songs.push_back(Json::parse(*line));
    }
    EXPECT_EQ(lister.waitExit(Millis(30000)), 0);
    return songs;
  }

  // "sync=true" makes the sink play in real time, so a song stays "playing" long enough for its
  // state line and the later search to happen during play.
  std::unique_ptr<Asker> start() {
    return std::make_unique<Asker>(
        SpawnOptions{.arguments = {"--library", library.path(), "--audio-sink", "fakesink sync=true"},
                     .environment = environment()});
  }

  TemporaryFolder library;
  TemporaryFolder cache;
};

TEST_F(LibraryCatalogProcessTest, SearchAlbumsAndAlbumAnswerFromTheLibraryInTheirOrder) {
  const std::vector<Json> listed = list();
  // Seven songs: the compilation's three, the double album's three and the loose file.
  ASSERT_EQ(listed.size(), 7u);
  // --list orders as "search" does: album artist (else artist), album, disc, track, title.
  EXPECT_EQ(titlesIn(listed),
            (std::vector<std::string>{"Zulu", "Yankee", "Alpha", "Caf\u00e9 \u00d8rsted", "First", "Second", "Third"}));
  // Every term must match and case is ignored: both words hit the album artist, leaving the three
  // compilation songs in track order.
  EXPECT_EQ(titlesIn(list({"various", "ARTISTS"})), (std::vector<std::string>{"First", "Second", "Third"}));

  const auto asker = start();
  // A search without terms answers with the whole catalog.
  const Json all = asker->ask({{"type", "search"}});
  EXPECT_EQ(all["total"], 7);
  EXPECT_EQ(all["songs"], Json(listed)) << "the same song objects as --list";
  // Index 6 is "Third" in the order checked above, the only song with a date of 2019 and two
  // genres.
  const Json third = all["songs"][6];
  EXPECT_EQ(third["albumArtist"], "Various Artists");
  EXPECT_EQ(third["artist"], "Mia");
  EXPECT_EQ(third["trackNumber"], 3);
  EXPECT_EQ(third["year"], 2019);
  // Of the two genres only the first, "Pop", is given.
  EXPECT_EQ(third["genre"], "Pop");
  // Members whose tag is missing are left out: "Third" has no disc, while index 2 ("Alpha") has
  // disc 2 and index 3 (the loose song) has no track.
  EXPECT_FALSE(third.contains("discNumber"));
  EXPECT_EQ(all["songs"][2]["discNumber"], 2);
  EXPECT_FALSE(all["songs"][3].contains("trackNumber"));

  // "cafe" without its accent and a lowercase "ø" both find "Café Ørsted"; offset 0 and limit 1
  // give one page, and total counts the matches.
  const Json page = asker->ask({{"type", "search"}, {"terms", "cafe \u00f8rsted"}, {"offset", 0}, {"limit", 1}});
  EXPECT_EQ(titlesIn(page["songs"]), std::vector<std::string>{"Caf\u00e9 \u00d8rsted"});
  EXPECT_EQ(page["total"], 1);

  // Two albums: the loose song, which has no album tag, makes none.
  const Json albums = asker->ask({{"type", "albums"}});
  EXPECT_EQ(albums["total"], 2);
  ASSERT_EQ(albums["albums"].size(), 2u);
  const Json compilation = albums["albums"][1];
  EXPECT_EQ(compilation["title"], "Summer Compilation");
  EXPECT_EQ(compilation["artist"], "Various Artists");
  EXPECT_EQ(compilation["songCount"], 3);
  // The compilation's year is 2020 here, although "Third" carries 2019 and "Second" carries no
  // date.
  EXPECT_EQ(compilation["year"], 2020);
  // Three one-second songs: about 3000 ms, within 100 ms.
  EXPECT_NEAR(compilation.value("durationMs", 0), 3000, 100);
  const std::string albumId = compilation["id"];
  // Album ids are strings of digits only, as song ids are.
  EXPECT_EQ(albumId.find_first_not_of("0123456789"), std::string::npos) << albumId;
  EXPECT_EQ(asker->ask({{"type", "albums"}, {"terms", "double beta"}})["albums"][0]["title"], "Double");

  // The album's songs come in track order, 1 to 3, though their files were made in the order c, a,
  // b.
  const Json songs = asker->ask({{"type", "album"}, {"album", albumId}});
  EXPECT_EQ(titlesIn(songs["songs"]), (std::vector<std::string>{"First", "Second", "Third"}));
  // An album id that is not in the catalog gets this exact error text rather than an empty song
  // list.
  const Json unknown = asker->ask({{"type", "album"}, {"album", "1"}});
  EXPECT_EQ(unknown["error"], R"(Error Domain=tolvane Code=1 "notFound" UserInfo={NSLocalizedDescription=notFound})");

  // An album's songs play as any ids do; its first song's state line carries the same members.
  const Json played = asker->ask({{"type", "play"}, {"ids", Json(idsIn(songs["songs"]))}});
  EXPECT_FALSE(played.contains("error"));
  // Waits for the first state line whose status is "playing"; lines before it are not checked.
  const auto playing = asker->helper.readUntil(
      [](const Json& line) { return isState(line) && line.value("status", "") == "playing"; }, soon);
  ASSERT_TRUE(playing);
  // The state line's song equals the first song of the album answer, member for member.
  EXPECT_EQ((*playing)["song"], songs["songs"][0]);

  // The state lines go on for the queue; a search in the middle is answered and adds none.
  Json search = {{"type", "search"}, {"terms", "zulu"}, {"id", "s"}};
  asker->helper.sendLine(search);
  std::vector<Json> before;
  const auto answer = asker->helper.readUntil(isAnswerTo("s"), soon, &before);
  ASSERT_TRUE(answer);
  // Every line before the answer is a state line, so the search itself writes nothing but its
  // answer.
  for (const Json& line : before) EXPECT_TRUE(isState(line));
  EXPECT_EQ((*answer)["total"], 1);
  EXPECT_EQ(asker->helper.stderrText(), "");
}

TEST(SimulatedCatalogProcessTest, SearchAlbumsAndAlbumAnswerFromTheEmbeddedCatalog) {
  // Without --library the process answers from its simulated catalog.
  Asker asker(SpawnOptions{});
  // Case is ignored; the three matches come back in an order that is not the order of their ids.
  const Json harbor = asker.ask({{"type", "search"}, {"terms", "HARBOR lights"}});
  EXPECT_EQ(idsIn(harbor["songs"]), (std::vector<std::string>{"1000000001", "1000000003", "1000000002"}));
  EXPECT_EQ(harbor["total"], 3);
  // A catalog song carries exactly these members, with no track, disc or album artist.
  EXPECT_EQ(harbor["songs"][0], Json::parse(R"({"album":"Coastlines","artist":"Harbor Lights",
              "artwork":"https://artwork.example/1000000001/600x600bb.jpg","durationMs":214000,"id":"1000000001",
              "link":"https://music.example/us/song/1000000001","title":"Morning Tide"})"));
  const Json albums = asker.ask({{"type", "albums"}, {"terms", "coast"}});
  // The whole answer is compared, so its "type", the id 2 of this second ask and the album's
  // members must match exactly.
  EXPECT_EQ(albums, Json::parse(R"({"type":"answer","id":2,"total":1,"albums":[{"id":"2000000001","title":"Coastlines",
              "artist":"Harbor Lights","songCount":3,"durationMs":642700,
              "artwork":"https://artwork.example/1000000001/600x600bb.jpg"}]})"));
  const Json album = asker.ask({{"type", "album"}, {"album", "2000000001"}});
  EXPECT_EQ(idsIn(album["songs"]), (std::vector<std::string>{"1000000001", "1000000003", "1000000002"}));
  // No state line follows any of them, nor a play that comes after them.
  EXPECT_EQ(asker.helper.readLinesFor(Millis(300)), std::vector<std::string>{});
  // Closing input ends the process, which must exit with status 0 and nothing on stderr.
  asker.helper.closeInput();
  EXPECT_EQ(asker.helper.waitExit(), 0);
  EXPECT_EQ(asker.helper.stderrText(), "");
}

}  // namespace
}  // namespace tolvane::testing

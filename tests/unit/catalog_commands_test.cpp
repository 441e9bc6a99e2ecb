// The catalog's commands through the dispatcher on the simulated service: "search", "albums" and
// "album" answer from the catalog after its latency, with their arguments' defaults, and leave the
// player, the queue and the state lines alone.

#include <string>
#include <vector>

#include "music_service/simulated/catalog.h"
#include "player/song_object.h"
#include "support/player_fixture.h"

namespace tolvane::testing {
namespace {

using CatalogCommandsTest = PlayerFixture;

const Song& catalogSong(const std::string& id) {
  for (const Song& song : embeddedCatalog()) {
    if (song.id == id) return song;
  }
  // Fails the test but still returns a song, so the caller can go on comparing.
  ADD_FAILURE() << "no song " << id;
  return embeddedCatalog().front();
}

std::vector<std::string> idsIn(const Json& list) {
  std::vector<std::string> ids;
  // A missing id becomes "", so the list keeps one entry per item.
  for (const Json& item : list) ids.push_back(item.value("id", ""));
  return ids;
}

TEST_F(CatalogCommandsTest, AnswersComeAfterTheCatalogsLatencyWithoutAStateLineAndTouchNothing) {
  playStarted({"1000000001", "1000000002"}, {{"token", "t"}});
  // Clears what starting playback sent, so the next take() holds only the answers to these
  // commands.
  take();
  const std::size_t calls = simPlayer().calls();
  const auto queue = simPlayer().queue();
  const std::vector<std::string> queued = player->queued;

  send(R"({"type":"search","id":1,"terms":"bell"})");
  send(R"({"type":"albums","id":2,"terms":"signals"})");
  send(R"({"type":"album","id":3,"album":"2000000007"})");
  // They wait on the catalog: a transport command behind them is not held up.
  send(R"({"type":"pause","id":4})");
  // The pause is answered at once, ahead of the three catalog commands sent before it.
  std::vector<Json> messages = take();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], (Json{{"type", "answer"}, {"id", 4}}));
  // The catalog answers after 100 ms: none at 99 ms, all three at 100 ms.
  advance(99ms);
  EXPECT_TRUE(ofType("answer").empty()) << "nothing before the catalog's latency";
  advance(1ms);
  messages = take();
  ASSERT_EQ(messages.size(), 3u) << "three answers and nothing else";
  // The songs are the objects a state line carries.
  Json bell = seen(tolvane::Json(songObject(catalogSong("1000000012"))));
  EXPECT_EQ(messages[0], (Json{{"type", "answer"}, {"id", 1}, {"songs", Json::array({bell})}, {"total", 1}}));
  EXPECT_EQ(messages[1]["id"], 2);
  EXPECT_EQ(messages[1]["albums"],
            Json::parse(R"([{"id":"2000000007","title":"Calibration","artist":"Test Signals","songCount":4,
              "durationMs":21500,"artwork":"https://artwork.example/1000000012/600x600bb.jpg"}])"));
  EXPECT_EQ(messages[1]["total"], 1);
  EXPECT_EQ(messages[2]["id"], 3);
  // The album's songs in the catalog's order for it, not in order of id.
  EXPECT_EQ(idsIn(messages[2]["songs"]),
            (std::vector<std::string>{"1000000012", "1000000013", "1000000014", "1000000011"}));
  // Only the pause reached the player.
  EXPECT_EQ(simPlayer().calls(), calls + 1);
  EXPECT_EQ(simPlayer().queue(), queue);
  EXPECT_EQ(player->queued, queued);
}

TEST_F(CatalogCommandsTest, PagingArgumentsOfTheWrongKindFallBackToTheirDefaults) {
  // 1,200 more songs, so that the default limit and the largest one show.
  for (int i = 0; i < 1200; ++i) {
    Song song;
    song.id = std::to_string(3000000000 + i);
    song.title = "Extra " + std::to_string(i);
    song.artistName = "Zed";
    service.addSong(song);
  }
  struct Row {
    const char* name;
    const char* arguments;
    std::size_t songs;
    std::string first;
  };
  // Some worked rows: a limit of 2.0 is taken as 2, while 2.5 and "5" fall back to 100; 5000 is
  // cut to the largest, 1000. A limit of 0 or below gives no songs, whereas a negative or null
  // offset gives all three "harbor" songs, and an offset of 3 is already past them.
  const Row rows[] = {
      {"no arguments: every song, the first 100", "", 100, "1000000006"},
      {"terms not a string", R"(,"terms":["harbor"])", 100, "1000000006"},
      {"a page", R"(,"terms":"extra","offset":1198,"limit":5)", 2, "3000000998"},
      {"an integral double", R"(,"terms":"harbor","limit":2.0)", 2, "1000000001"},
      {"a fractional limit", R"(,"terms":"extra","limit":2.5)", 100, "3000000000"},
      {"a limit written as text", R"(,"terms":"extra","limit":"5")", 100, "3000000000"},
      {"a limit above the largest", R"(,"terms":"extra","limit":5000)", 1000, "3000000000"},
      {"a limit of 0 counts", R"(,"limit":0)", 0, ""},
      {"a negative limit", R"(,"terms":"harbor","limit":-3)", 0, ""},
      {"a negative offset", R"(,"terms":"harbor","offset":-2)", 3, "1000000001"},
      {"an offset past the end", R"(,"terms":"harbor","offset":3)", 0, ""},
      {"an offset of null", R"(,"terms":"harbor","offset":null)", 3, "1000000001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    send(Json::parse(std::string(R"({"type":"search","id":"s")") + row.arguments + "}"));
    // Long enough for the catalog's latency, so each row's answer is in before the next row.
    advance(100ms);
    const std::vector<Json> answers = take();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].contains("songs")) << answers[0].dump();
    EXPECT_EQ(answers[0]["songs"].size(), row.songs);
    if (!row.first.empty()) {
      EXPECT_EQ(answers[0]["songs"][0]["id"], row.first);
    }
    EXPECT_FALSE(answers[0].contains("error"));
  }
  send(R"({"type":"search","id":"t","terms":"EXTRA 11"})");
  send(R"({"type":"albums","id":"a","limit":true,"offset":"x"})");
  advance(100ms);
  const std::vector<Json> answers = take();
  ASSERT_EQ(answers.size(), 2u);
  // The count adds up as 1 + 10 + 8 (211, 311 ... 911) + 1 + 100 = 120, so "11" matches anywhere
  // in the number and the case of "EXTRA" does not matter.
  EXPECT_EQ(answers[0]["total"], 120) << "Extra 11, 110 to 119, 211 to 911 by the hundred, 1011, 1100 to 1199";
  // A limit of true and an offset of "x" fall back to the defaults, so all nine albums fit in the
  // page.
  EXPECT_EQ(answers[1]["albums"].size(), 9u);
  EXPECT_EQ(answers[1]["total"], 9);
}

TEST_F(CatalogCommandsTest, AnUnknownAlbumAndAFailingCatalogAnswerTheirErrors) {
  struct Row {
    const char* name;
    const char* command;
    std::string error;
  };
  // Every row here gets this same notFound text: an unknown id, a song's id, no album and a
  // numeric album id alike.
  const std::string notFound = R"(Error Domain=tolvane Code=1 "notFound" UserInfo={NSLocalizedDescription=notFound})";
  const Row rows[] = {
      {"an album id the catalog does not have", R"({"type":"album","id":1,"album":"2000000099"})", notFound},
      {"a song's id", R"({"type":"album","id":1,"album":"1000000001"})", notFound},
      {"no album", R"({"type":"album","id":1})", notFound},
      {"an album id that is not a string", R"({"type":"album","id":1,"album":2000000001})", notFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    send(row.command);
    advance(100ms);
    EXPECT_EQ(take(), (std::vector<Json>{{{"type", "answer"}, {"id", 1}, {"error", row.error}}}));
  }
  const Error failure{"test.catalog", 7, "the catalog is away"};
  // The failure is set for all three operations, so that each command below answers with the
  // failure's description and no result.
  service.setFailure(Operation::songSearch, failure);
  service.setFailure(Operation::albumSearch, failure);
  service.setFailure(Operation::albumRequest, failure);
  for (const char* command : {R"({"type":"search","id":2})", R"({"type":"albums","id":2})",
                              R"({"type":"album","id":2,"album":"2000000001"})"}) {
    SCOPED_TRACE(command);
    send(command);
    advance(100ms);
    EXPECT_EQ(take(), (std::vector<Json>{{{"type", "answer"}, {"id", 2}, {"error", failure.description()}}}));
  }
}

}  // namespace
}  // namespace tolvane::testing

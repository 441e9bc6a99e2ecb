// The helper on a library when things go wrong around the engine, through the real process: storms
// of transport commands over very short songs, a song that is a FIFO, an output that blocks, outputs
// that cannot play, a capture file that a check must leave alone, the memory of a large queue.
// Every command must be answered, and the end of input and SIGTERM must work at once, whatever the
// engine is doing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_files.h"
#include "support/helper_process.h"
#include "support/library_fixture.h"

namespace tolvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Answers that need nothing of the engine come at once; this allows for a loaded machine.
constexpr Millis atOnce(1500);

class EngineFaultTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (helper) {
      EXPECT_EQ(helper->stderrText(), "") << "the helper wrote to stderr";
    }
  }

  void start(const std::string& output = realTime, std::vector<std::pair<std::string, std::string>> extra = {}) {
    SpawnOptions options = library.helperOptions(output);
    for (auto& variable : extra) options.environment.push_back(std::move(variable));
    helper = std::make_unique<HelperProcess>(options);
  }

  // Sends `command` with a fresh id and returns its answer (null when none came within `timeout`).
  Json send(Json command, Millis timeout = soon) {
    command["id"] = ++lastId;
    helper->sendLine(command);
    return helper->readUntil(isAnswerTo(lastId), timeout).value_or(Json());
  }

  std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  Library library;
  std::unique_ptr<HelperProcess> helper;
  int lastId = 0;
};

TEST_F(EngineFaultTest, StormsOfTransportCommandsOverVeryShortSongsAreAllAnswered) {
  // Songs of 50 ms and 300 ms in every format: each ends, and the next is handed over, while the
  // commands come.
  library.add("1.flac", AudioFormat::flac, 0.05, "One");
  library.add("2.ogg", AudioFormat::vorbis, 0.05, "Two");
  library.add("3.opus", AudioFormat::opus, 0.05, "Three");
  library.add("4.mp3", AudioFormat::mp3, 0.05, "Four");
  library.add("5.flac", AudioFormat::flac, 0.3, "Five");
  library.add("6.flac", AudioFormat::flac, 0.3, "Six");
  Json ids = Json::array();
  for (const auto& [title, song] : library.list()) ids.push_back(song["id"]);
  ASSERT_EQ(ids.size(), 6u);
  struct Row {
    const char* name;
    std::vector<std::string> pattern;
  };
  const Row rows[] = {
      {"play, seek, next, stop", {"play", "seek", "next", "stop"}},
      {"previous", {"play", "previous", "previous", "previous", "previous"}},
      {"seek and next", {"play", "seek", "next", "seek", "next", "next", "stop"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start();
    const auto began = Clock::now();
    for (std::size_t i = 0; i < 1200; ++i) {
      const std::string& type = row.pattern[i % row.pattern.size()];
      Json command = {{"type", type}};
      if (type == "play") command["ids"] = ids;
      if (type == "seek") command["ms"] = 100;
      const Json answer = send(command);
      ASSERT_TRUE(answer.is_object()) << "no answer to command " << i << " (" << type << ")";
    }
    EXPECT_LT(Clock::now() - began, std::chrono::minutes(2));
    helper->closeInput();
    EXPECT_EQ(helper->waitExit(soon), 0);
  }
}

TEST_F(EngineFaultTest, ASongThatIsAFifoIsPassedOverAndHoldsNothingUp) {
  library.add("1-first.flac", AudioFormat::flac, 1.0, "First");
  library.add("2-fifo.flac", AudioFormat::flac, 1.0, "Fifo");
  library.add("3-last.flac", AudioFormat::flac, 1.0, "Last");
  std::map<std::string, Json> songs = library.list();
  std::filesystem::remove(library.path("2-fifo.flac"));
  ASSERT_EQ(::mkfifo(library.path("2-fifo.flac").c_str(), 0600), 0);
  for (const bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "SIGTERM" : "end of input");
    start();
    const Json played = send({{"type", "play"}, {"ids", {songs["Fifo"]["id"], songs["Last"]["id"]}}}, atOnce);
    ASSERT_TRUE(played.is_object()) << "the play was not answered";
    EXPECT_FALSE(played.contains("error")) << played.dump();
    const auto playing = helper->readUntil(
        [&](const Json& line) { return isState(line) && line.value("status", "") == "playing"; }, soon);
    ASSERT_TRUE(playing);
    EXPECT_EQ(songIdOf(*playing), songs["Last"]["id"]) << "the FIFO was never current";
    for (const char* type : {"check", "pause", "seek", "next", "previous"}) {
      EXPECT_TRUE(send({{"type", type}}, atOnce).is_object()) << type;
    }
    const auto asked = Clock::now();
    if (terminate) {
      helper->signal(SIGTERM);
      EXPECT_TRUE(helper->readUntil([](const Json& line) { return line.value("type", "") == "quit"; }, atOnce));
    } else {
      helper->closeInput();
      EXPECT_EQ(helper->waitExit(atOnce), 0);
    }
    EXPECT_LT(Clock::now() - asked, atOnce);
    helper->signal(SIGKILL);
  }
}

TEST_F(EngineFaultTest, AnOutputThatBlocksHoldsNothingUp) {
  // A FIFO that nobody reads as the file the output writes to: opening it blocks for ever.
  library.add("one.flac", AudioFormat::flac, 1.0, "One");
  std::map<std::string, Json> songs = library.list();
  const std::string fifo = library.cache.file("output.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "SIGTERM" : "end of input");
    start("filesink location=" + fifo);
    const int play = lastId + 1;
    helper->sendLine({{"type", "play"}, {"id", play}, {"ids", {songs["One"]["id"]}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const char* type : {"check", "pause", "seek", "stop", "authorize"}) {
      EXPECT_TRUE(send({{"type", type}}, atOnce).is_object()) << type;
    }
    const auto asked = Clock::now();
    if (terminate) {
      helper->signal(SIGTERM);
      EXPECT_TRUE(helper->readUntil([](const Json& line) { return line.value("type", "") == "quit"; }, atOnce));
    } else {
      helper->closeInput();
      EXPECT_EQ(helper->waitExit(atOnce), 0);
    }
    EXPECT_LT(Clock::now() - asked, atOnce);
    helper->signal(SIGKILL);
  }
}

TEST_F(EngineFaultTest, OutputsThatCannotPlayAreSaidSoAtCheckAndPlay) {
  library.add("one.flac", AudioFormat::flac, 1.0, "One");
  std::map<std::string, Json> songs = library.list();
  // A sound server that cannot be reached, and no sound device: nothing is heard anywhere.
  const std::string runtime = library.cache.file("runtime/");
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::string clientConfig = library.cache.file("client.conf");
  writeFile(clientConfig, "autospawn = no\n");
  struct Row {
    const char* name;
    std::string output;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string reason;
  };
  const Row rows[] = {
      {"no sound server and no device",
       "autoaudiosink",
       {{"XDG_RUNTIME_DIR", runtime},
        {"PULSE_SERVER", "unix:" + runtime + "no-server"},
        {"PULSE_CLIENTCONFIG", clientConfig}},
       "no audio output was found"},
      {"a chain that ends in no sink", "audioconvert", {}, "does not end in a sink"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start(row.output, row.environment);
    const Json check = send({{"type", "check"}});
    EXPECT_EQ(check["canPlay"], false) << check.dump();
    const std::string reason = check.value("reason", "");
    EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
    const Json played = send({{"type", "play"}, {"ids", {songs["One"]["id"]}}});
    EXPECT_EQ(played.value("error", ""), reason);
    helper->closeInput();
    EXPECT_EQ(helper->waitExit(soon), 0);
  }
}

TEST_F(EngineFaultTest, ACheckNeverOpensTheFileAnOutputWritesTo) {
  library.add("one.flac", AudioFormat::flac, 0.5, "One");
  std::map<std::string, Json> songs = library.list();
  const std::string capture = library.cache.file("capture.raw");
  writeFile(capture, "what was captured before\n");
  start("audioconvert ! audio/x-raw,format=S16LE ! filesink location=" + capture);
  EXPECT_EQ(send({{"type", "check"}})["canPlay"], true);
  EXPECT_EQ(readAll(capture), "what was captured before\n");

  ASSERT_FALSE(send({{"type", "play"}, {"ids", {songs["One"]["id"]}}}).contains("error"));
  // Half a second of 16-bit mono samples, written as fast as they decode.
  const auto deadline = Clock::now() + soon;
  while (readAll(capture).size() < 44100 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string played = readAll(capture);
  EXPECT_GE(played.size(), 44100u);
  EXPECT_EQ(send({{"type", "check"}})["canPlay"], true);
  EXPECT_EQ(readAll(capture), played) << "the check emptied the capture";
}

TEST_F(EngineFaultTest, TheMemoryOfALargeQueueGoesBackOnceItIsStopped) {
  if (helperSanitized()) GTEST_SKIP() << "the sanitizers keep freed memory on purpose";
  // Ten thousand songs (one file under ten thousand names), played ten times over: the queue holds
  // megabytes of songs, which the player must let go.
  library.add("00000.flac", AudioFormat::flac, 1.0, "Song");
  for (int i = 1; i < 10000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d.flac", i);
    std::filesystem::create_hard_link(library.path("00000.flac"), library.path(name));
  }
  HelperProcess lister(
      SpawnOptions{.arguments = {"--library", library.folder.path(), "--index", library.index(), "--list"},
                   .environment = library.environment()});
  lister.closeInput();
  Json ids = Json::array();
  for (auto line = lister.readLine(Millis(60000)); line; line = lister.readLine(Millis(30000))) {
    ids.push_back(Json::parse(*line)["id"]);
  }
  ASSERT_EQ(ids.size(), 10000u);
  start();
  // Warm: GStreamer's plugins loaded, a pipeline made and released.
  ASSERT_FALSE(send({{"type", "play"}, {"ids", {ids[0]}}}).contains("error"));
  send({{"type", "stop"}});
  const long before = helper->residentKiB();
  Json many = Json::array();
  for (int round = 0; round < 10; ++round) {
    for (const Json& id : ids) many.push_back(id);
  }
  ASSERT_FALSE(send({{"type", "play"}, {"ids", many}}, Millis(60000)).contains("error"));
  const long playing = helper->residentKiB();
  send({{"type", "stop"}});
  // The engine's thread lets go of its share of the queue soon after the answer.
  long after = helper->residentKiB();
  for (int i = 0; i < 40 && after - before >= 3 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = helper->residentKiB();
  }
  EXPECT_LT(after - before, 3 * 1024) << "KiB before " << before << ", playing " << playing << ", after " << after;
}

}  // namespace
}  // namespace tolvane::testing

// The helper on a library playing to a real sound server: a PulseAudio server of the test's own with
// null sinks, whose monitor records what is heard. What a user hears is checked from the recording:
// songs in order without a gap, silence while paused; and what the helper says when the server dies
// or stops. Margins hold on a loaded machine; nothing asserts a speed.

#include "support/sound_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/helper_process.h"
#include "support/library_fixture.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr Millis atOnce(1500);

class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready()) << "the test's sound server did not start"; }
  void TearDown() override {
    if (helper) {
      EXPECT_EQ(helper->stderrText(), "") << "the helper wrote to stderr";
    }
  }

  // The helper on the library, playing to the default output, which finds the test's server.
  void start() {
    SpawnOptions options = library.helperOptions("autoaudiosink");
    for (auto& variable : server.clientEnvironment()) options.environment.push_back(variable);
    helper = std::make_unique<HelperProcess>(options);
  }

  Json send(Json command, Millis timeout = soon) {
    command["id"] = ++lastId;
    helper->sendLine(command);
    return helper->readUntil(isAnswerTo(lastId), timeout).value_or(Json());
  }

  // What was read on the way, kept for the message of a wait that fails.
  std::optional<Json> stateWhere(const std::function<bool(const Json&)>& pred, Millis timeout = soon) {
    passed.clear();
    return helper->readUntil([&](const Json& line) { return isState(line) && pred(line); }, timeout, &passed);
  }
  std::string passedText() const {
    std::string text;
    for (const Json& line : passed) text += line.dump() + "\n";
    return text;
  }
  static std::function<bool(const Json&)> status(const std::string& word) {
    return [word](const Json& line) { return line.value("status", "") == word; };
  }

  // The runs of sound at least 50 ms long (what lies between, a window where one tone gives way to
  // the next, is dropped), with the silences between them.
  static std::vector<ToneRun> heard(const std::vector<float>& samples) {
    std::vector<ToneRun> runs;
    for (const ToneRun& run : toneRuns(samples)) {
      if (run.seconds < 0.05) continue;
      if (!runs.empty() && runs.back().hertz == run.hertz) {
        runs.back().seconds += run.seconds;
      } else {
        runs.push_back(run);
      }
    }
    // Silence before the first sound and after the last is the recording's, not the helper's.
    while (!runs.empty() && runs.front().hertz == 0) runs.erase(runs.begin());
    while (!runs.empty() && runs.back().hertz == 0) runs.pop_back();
    return runs;
  }

  static std::string describe(const std::vector<ToneRun>& runs) {
    std::string text;
    for (const ToneRun& run : runs) text += std::to_string(run.hertz) + " Hz " + std::to_string(run.seconds) + " s; ";
    return text;
  }

  SoundServer server;
  Library library;
  std::unique_ptr<HelperProcess> helper;
  int lastId = 0;
  std::vector<Json> passed;
};

TEST_F(SoundServerTest, SongsAreHeardInOrderWithoutAGapAndAPauseIsSilent) {
  library.add("1.flac", AudioFormat::flac, 1.5, "A", 440.0);
  library.add("2.flac", AudioFormat::flac, 1.0, "B", 880.0);
  library.add("3.flac", AudioFormat::flac, 1.0, "C", 1320.0);
  std::map<std::string, Json> songs = library.list();
  start();
  ASSERT_TRUE(server.startRecording());
  ASSERT_FALSE(
      send({{"type", "play"}, {"ids", {songs["A"]["id"], songs["B"]["id"], songs["C"]["id"]}}}).contains("error"));
  std::this_thread::sleep_for(500ms);
  const Json paused = send({{"type", "pause"}});
  ASSERT_FALSE(paused.contains("error")) << paused.dump();
  std::this_thread::sleep_for(1000ms);
  const Json resumed = send({{"type", "resume"}});
  ASSERT_FALSE(resumed.contains("error")) << resumed.dump();
  const bool ended = stateWhere(status("ended")).has_value();
  std::this_thread::sleep_for(500ms);
  const std::vector<ToneRun> runs = heard(server.stopRecording());
  ASSERT_TRUE(ended) << passedText() << "heard: " << describe(runs);

  // A in two parts around a silence, then B and C without a gap.
  ASSERT_EQ(runs.size(), 5u) << describe(runs);
  EXPECT_EQ(runs[0].hertz, 440);
  EXPECT_EQ(runs[1].hertz, 0);
  EXPECT_GT(runs[1].seconds, 0.6) << "the pause was not silent: " << describe(runs);
  EXPECT_EQ(runs[2].hertz, 440);
  EXPECT_NEAR(runs[0].seconds + runs[2].seconds, 1.5, 0.1) << "A not whole across the pause: " << describe(runs);
  EXPECT_EQ(runs[3].hertz, 880);
  EXPECT_NEAR(runs[3].seconds, 1.0, 0.06) << describe(runs);
  EXPECT_EQ(runs[4].hertz, 1320);
  EXPECT_NEAR(runs[4].seconds, 1.0, 0.06) << describe(runs);
}

TEST_F(SoundServerTest, ASeekInTheLastSecondKeepsTheJoinGapless) {
  library.add("1.flac", AudioFormat::flac, 3.0, "A", 440.0);
  library.add("2.flac", AudioFormat::flac, 1.0, "B", 880.0);
  std::map<std::string, Json> songs = library.list();
  start();
  ASSERT_TRUE(server.startRecording());
  ASSERT_FALSE(send({{"type", "play"}, {"ids", {songs["A"]["id"], songs["B"]["id"]}}}).contains("error"));
  std::this_thread::sleep_for(2200ms);
  ASSERT_FALSE(send({{"type", "seek"}, {"ms", 2500}}).contains("error"));
  const bool ended = stateWhere(status("ended")).has_value();
  std::this_thread::sleep_for(500ms);
  const std::vector<ToneRun> runs = heard(server.stopRecording());
  ASSERT_TRUE(ended) << passedText() << "heard: " << describe(runs);
  ASSERT_EQ(runs.size(), 2u) << "a gap or a lost song: " << describe(runs);
  EXPECT_EQ(runs[0].hertz, 440);
  EXPECT_EQ(runs[1].hertz, 880);
  EXPECT_NEAR(runs[1].seconds, 1.0, 0.06) << describe(runs);
}

TEST_F(SoundServerTest, AKilledServerInterruptsWhereTheSoundStoppedAndAResumeAfterItsReturnIsHeard) {
  library.add("1.flac", AudioFormat::flac, 10.0, "A", 440.0);
  std::map<std::string, Json> songs = library.list();
  start();
  ASSERT_TRUE(server.startRecording());
  ASSERT_FALSE(send({{"type", "play"}, {"ids", {songs["A"]["id"]}}}).contains("error"));
  std::this_thread::sleep_for(2s);
  server.kill();
  const std::vector<ToneRun> before = heard(server.stopRecording());
  ASSERT_EQ(before.size(), 1u) << describe(before);
  const auto interrupted = stateWhere(status("interrupted"), Millis(5000));
  ASSERT_TRUE(interrupted) << "the loss was not reported";
  const double at = (*interrupted)["positionMs"].get<double>() / 1000.0;
  // Where the sound stopped: the output takes samples up to its buffer ahead of what is heard.
  EXPECT_NEAR(at, before[0].seconds, 0.25) << describe(before);

  // While the server is away, a resume fails and the queue stays interrupted there.
  const Json refused = send({{"type", "resume"}}, Millis(15000));
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
  const auto still = helper->readMessage(atOnce);
  EXPECT_EQ(still.value("status", ""), "interrupted") << still.dump();
  EXPECT_EQ(still.value("positionMs", 0), (*interrupted)["positionMs"].get<int>());

  ASSERT_TRUE(server.restart());
  ASSERT_TRUE(server.startRecording());
  const Json resumed = send({{"type", "resume"}});
  EXPECT_FALSE(resumed.contains("error")) << resumed.dump();
  ASSERT_TRUE(stateWhere(status("ended"), Millis(20000)));
  std::this_thread::sleep_for(500ms);
  const std::vector<ToneRun> after = heard(server.stopRecording());
  ASSERT_EQ(after.size(), 1u) << describe(after);
  EXPECT_EQ(after[0].hertz, 440);
  EXPECT_NEAR(after[0].seconds, 10.0 - at, 0.25) << "not from where it stood: " << describe(after);
}

TEST_F(SoundServerTest, AStoppedServerLeavesCommandsAnsweredAndTheEndOfInputWorking) {
  library.add("1.flac", AudioFormat::flac, 10.0, "A", 440.0);
  library.add("2.flac", AudioFormat::flac, 10.0, "B", 880.0);
  std::map<std::string, Json> songs = library.list();
  start();
  ASSERT_FALSE(send({{"type", "play"}, {"ids", {songs["A"]["id"], songs["B"]["id"]}}}).contains("error"));
  std::this_thread::sleep_for(500ms);
  server.freeze();
  for (const char* type : {"pause", "next", "seek", "check", "previous", "stop"}) {
    EXPECT_TRUE(send({{"type", type}}, atOnce).is_object()) << type << " was not answered";
  }
  const auto closed = Clock::now();
  helper->closeInput();
  EXPECT_EQ(helper->waitExit(atOnce), 0);
  EXPECT_LT(Clock::now() - closed, atOnce);
  server.thaw();
}

TEST_F(SoundServerTest, AServerThatStopsTakingSamplesCountsAsLostAndAResumeAfterItsReturnGoesOn) {
  library.add("1.flac", AudioFormat::flac, 2.0, "A", 440.0);
  library.add("2.flac", AudioFormat::flac, 1.0, "B", 880.0);
  std::map<std::string, Json> songs = library.list();
  start();
  ASSERT_FALSE(send({{"type", "play"}, {"ids", {songs["A"]["id"], songs["B"]["id"]}}}).contains("error"));
  std::this_thread::sleep_for(500ms);
  server.freeze();
  // The song does not reach its end: 3 s after it should have, the helper tries a new stream from
  // where it stopped, which the frozen server does not start within 10 s either.
  const auto lost = stateWhere(status("interrupted"), Millis(30000));
  server.thaw();
  ASSERT_TRUE(lost) << passedText();
  EXPECT_EQ(songIdOf(*lost), songs["A"]["id"]);
  EXPECT_LT((*lost)["positionMs"].get<double>(), 1500) << "the position went on without the output";
  const Json resumed = send({{"type", "resume"}}, Millis(15000));
  ASSERT_FALSE(resumed.contains("error")) << resumed.dump();
  EXPECT_TRUE(stateWhere(status("ended"))) << passedText();
}

TEST_F(SoundServerTest, APlayOpensOneStreamAndACheckNone) {
  library.add("1.flac", AudioFormat::flac, 1.0, "A", 440.0);
  std::map<std::string, Json> songs = library.list();
  start();
  const std::string events = server.eventsDuring([&] {
    EXPECT_EQ(send({{"type", "check"}})["canPlay"], true);
    ASSERT_FALSE(send({{"type", "play"}, {"ids", {songs["A"]["id"]}}}).contains("error"));
    EXPECT_EQ(send({{"type", "check"}})["canPlay"], true);
    ASSERT_TRUE(stateWhere(status("ended")));
  });
  std::size_t streams = 0;
  for (std::size_t at = events.find("'new' on sink-input"); at != std::string::npos;
       at = events.find("'new' on sink-input", at + 1)) {
    ++streams;
  }
  EXPECT_EQ(streams, 1u) << events;
}

}  // namespace
}  // namespace tolvane::testing

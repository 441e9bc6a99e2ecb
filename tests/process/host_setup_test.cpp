// Parents that set the helper's process up in unusual ways: standard descriptors closed at spawn, a
// blocked SIGTERM in the inherited mask, a non-blocking input pipe, a parent that stops reading, and
// a termination request racing the end of input.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/helper_process.h"
#include "support/hostile_support.h"

namespace tolvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Margins for "at once" that hold under sanitizers on a loaded machine.
constexpr Millis atOnce{5000};
const std::string quitLine = R"({"type":"quit"})";

void awaitReady(HelperProcess& helper) {
  helper.sendLine({{"type", "stop"}, {"id", "ready"}});
  ASSERT_EQ(helper.readMessage(atOnce), Json({{"type", "answer"}, {"id", "ready"}}));
}

TEST(HostSetupTest, ClosedInputIsTheEndOfInput) {
  HelperProcess helper(SpawnOptions{.closeInput = true});
  EXPECT_EQ(helper.waitExit(atOnce), 0);
  EXPECT_EQ(helper.readLine(Millis(200)), std::nullopt);
  EXPECT_EQ(helper.stderrText(), "");
}

TEST(HostSetupTest, ClosedOutputEndsTheHelperAtItsFirstWrite) {
  HelperProcess helper(SpawnOptions{.closeOutput = true});
  // Alive while it has nothing to write: no descriptor of its own was taken for its output.
  helper.sendLine({{"type", "check"}, {"id", 1}});
  EXPECT_EQ(helper.waitExit(atOnce), 0);
  EXPECT_EQ(helper.stderrText(), "");
}

TEST(HostSetupTest, BlockedTerminationSignalIsUnblocked) {
  HelperProcess helper(SpawnOptions{.blockTermination = true});
  awaitReady(helper);
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.readLine(atOnce), quitLine);
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(atOnce), 0);
  EXPECT_EQ(helper.stderrText(), "");
}

TEST(HostSetupTest, ClosedInputDoesNotSwallowTerminationRequests) {
  // With descriptor 0 closed, a pipe the helper makes for itself would land there and be read as
  // its input. The helper must end at once instead, whatever signals come.
  for (int run = 0; run < 5; ++run) {
    HelperProcess helper(SpawnOptions{.closeInput = true});
    helper.signal(SIGTERM);
    const auto status = helper.waitExit(atOnce);
    // Either the request came before the helper's handler was installed (the default action kills
    // it) or the end of input ended it; never alive.
    ASSERT_TRUE(status == 0 || status == 128 + SIGTERM) << "run " << run << ": " << status.value_or(-1);
  }
}

TEST(HostSetupTest, NonBlockingInputWaitsForInput) {
  HelperProcess helper(SpawnOptions{.nonBlockingInput = true});
  awaitReady(helper);
  // Nothing to read for a while: a helper that takes that for the end of input is gone by now.
  EXPECT_EQ(helper.readLinesFor(Millis(300)), std::vector<std::string>{});
  EXPECT_TRUE(helper.running());
  // A line that arrives in pieces, with an empty pipe between them.
  helper.send(R"({"type":"stop",)");
  EXPECT_EQ(helper.readLinesFor(Millis(100)), std::vector<std::string>{});
  helper.send(R"("id":2})"
              "\n");
  EXPECT_EQ(helper.readMessage(atOnce), Json({{"type", "answer"}, {"id", 2}}));
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(atOnce), 0);
  EXPECT_EQ(helper.stderrText(), "");
}

// A parent that stops reading: 200 answers of a kilobyte each fill the pipe and hold the helper's
// main thread in a write.
class BlockedOutputTest : public ::testing::Test {
 protected:
  static Json stopWithLongId(int n) { return {{"type", "stop"}, {"id", std::to_string(n) + ":" + patternText(1024)}}; }

  void SetUp() override {
    awaitReady(helper);
    for (int n = 0; n < 200; ++n) helper.sendLine(stopWithLongId(n));
    // Until the pipe is full and the helper blocked; it cannot be seen from here, so wait well past
    // the time the answers take.
    std::this_thread::sleep_for(Millis(500));
    ASSERT_TRUE(helper.running());
  }

  // What did go out, read after the helper ended: whole answers, in order, none missing between.
  void expectWholeAnswersInOrder() {
    int next = 0;
    for (auto line = helper.readLine(Millis(1000)); line; line = helper.readLine(Millis(1000))) {
      if (*line == quitLine) continue;
      ASSERT_EQ(Json::parse(*line, nullptr, false), Json({{"type", "answer"}, {"id", stopWithLongId(next)["id"]}}));
      ++next;
    }
    EXPECT_GT(next, 0);
    EXPECT_LT(next, 200) << "the output was not blocked";
    EXPECT_EQ(helper.pendingOutput(), "");
    EXPECT_EQ(helper.stderrText(), "");
  }

  HelperProcess helper;
};

TEST_F(BlockedOutputTest, TerminationEndsTheProcessTenSecondsAfterTheRequest) {
  // ThreadSanitizer holds a signal back from a thread that sits in write(2) until the call
  // returns, and the kernel gives SIGTERM to the main thread, which sits there: the handler that
  // starts the deadline never runs while the parent does not read. Without the sanitizer it runs
  // at once, in the kernel's own way.
  if (helperSanitizer() == Sanitizer::thread) {
    GTEST_SKIP() << "signals are deferred under ThreadSanitizer while the main thread blocks in write";
  }
  const auto requested = Clock::now();
  helper.signal(SIGTERM);
  const auto since = [&](Millis offset) {
    return std::chrono::duration_cast<Millis>(requested + offset - Clock::now());
  };
  EXPECT_EQ(helper.waitExit(since(Millis(9500))), std::nullopt) << "ended before 10 s";
  EXPECT_EQ(helper.waitExit(since(Millis(11000))), 0);
  expectWholeAnswersInOrder();
}

TEST_F(BlockedOutputTest, EndOfInputEndsTheProcessAtOnce) {
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(atOnce), 0);
  expectWholeAnswersInOrder();
}

TEST(TerminationThenEndOfInputTest, QuitIsWrittenBeforeTheExit) {
  if (helperSanitizer() == Sanitizer::thread) {
    // ThreadSanitizer runs a signal's handler at a later point of its own choosing, so the end of
    // input sent just after the signal can overtake it; without the sanitizer the handler runs as the
    // kernel delivers the signal, before the end of input can be read.
    GTEST_SKIP() << "signal handlers run late under ThreadSanitizer";
  }
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    HelperProcess helper;
    awaitReady(helper);
    if (::testing::Test::HasFatalFailure()) return;
    helper.signal(SIGTERM);
    helper.closeInput();
    ASSERT_EQ(helper.waitExit(atOnce), 0);
    ASSERT_EQ(helper.readLine(Millis(1000)), quitLine);
    EXPECT_EQ(helper.readLine(Millis(100)), std::nullopt);
    EXPECT_EQ(helper.pendingOutput(), "");
  }
}

TEST(SurrogateEscapeTest, UnpairedSurrogateEscapesBecomeReplacementCharacters) {
  HelperProcess helper;
  awaitReady(helper);
  // Each line is answered; an echoed id shows the replacement.
  helper.send(R"({"type":"stop","id":1,"note":"\ud800"})"
              "\n");
  EXPECT_EQ(helper.readMessage(atOnce), Json({{"type", "answer"}, {"id", 1}}));
  helper.send(R"({"type":"check","id":3,"x":{"\ud83d":0}})"
              "\n");
  EXPECT_TRUE(helper.readUntil(isAnswerTo(3), atOnce));
  helper.send(R"({"type":"stop","id":"a\udfffb\ud83d\ude00"})"
              "\n");
  EXPECT_EQ(helper.readMessage(atOnce), Json({{"type", "answer"},
                                              {"id",
                                               "a\xEF\xBF\xBD"
                                               "b\xF0\x9F\x98\x80"}}));
  helper.send(R"({"type":"play","id":2,"ids":["1000000001","\udfff"]})"
              "\n");
  EXPECT_TRUE(helper.readUntil(isAnswerTo(2), atOnce));
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(atOnce), 0);
}

TEST(MemoryReturnTest, MemoryOfAHugeQueueGoesBackAfterItIsStopped) {
  // The sanitizers' allocators keep freed memory on purpose: this holds for the plain build only.
  if (helperSanitized()) GTEST_SKIP() << "the sanitizers keep freed memory on purpose";
  HelperProcess helper;
  awaitReady(helper);
  const long atStart = helper.residentKiB();
  ASSERT_GT(atStart, 0);
  Json ids = Json::array();
  for (int i = 0; i < 1'000'000; ++i) ids.push_back(std::to_string(1000000001 + i % 16));
  for (int round = 0; round < 2; ++round) {
    helper.sendLine({{"type", "play"}, {"id", "play"}, {"ids", ids}});
    ASSERT_TRUE(helper.readUntil(isAnswerTo("play"), Millis(60000)));
    helper.sendLine({{"type", "stop"}, {"id", "stop"}});
    ASSERT_TRUE(helper.readUntil(isAnswerTo("stop"), Millis(60000)));
  }
  const long afterStop = helper.residentKiB();
  RecordProperty("rssKiB", std::to_string(atStart) + " -> " + std::to_string(afterStop));
  EXPECT_LT(afterStop - atStart, 8 * 1024) << "from " << atStart << " KiB to " << afterStop << " KiB";
}

}  // namespace
}  // namespace tolvane::testing

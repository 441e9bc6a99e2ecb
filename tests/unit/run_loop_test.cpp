#include "platform/run_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/counted.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

class RunLoopTest : public ::testing::Test {
 protected:
  // Time since the test began, as the loop sees it.
  Duration elapsed() const { return loop.now() - start; }

  ManualClock clock;
  RunLoop loop{clock};
  TimePoint start = loop.now();
};

TEST_F(RunLoopTest, JobsRunInPostOrderAndRunUntilIdleRunsWhatTheyPost) {
  std::vector<std::string> ran;
  loop.post([&] {
    ran.push_back("a");
    loop.post([&] {
      ran.push_back("a, posted by a");
      loop.post([&] { ran.push_back("posted two levels down"); });
    });
  });
  loop.post([&] { ran.push_back("b"); });
  loop.post([&] { ran.push_back("c"); });
  EXPECT_TRUE(ran.empty()) << "post() must only queue the job";

  EXPECT_EQ(loop.runUntilIdle(), 5u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "a, posted by a", "posted two levels down"}));
  EXPECT_EQ(loop.runUntilIdle(), 0u);
}

TEST_F(RunLoopTest, RunUntilIdleFiresWhatIsDueNowButNothingLater) {
  std::vector<std::string> ran;
  std::vector<Timer> timers;
  loop.post([&] {
    timers.push_back(loop.schedule(0s, [&] {
      ran.push_back("timer made due by a job");
      loop.post([&] { ran.push_back("job posted by that timer"); });
    }));
    timers.push_back(loop.schedule(1ns, [&] { ran.push_back("not due yet"); }));
  });

  EXPECT_EQ(loop.runUntilIdle(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"timer made due by a job", "job posted by that timer"}));
  EXPECT_EQ(elapsed(), 0s) << "runUntilIdle must not move the clock";
  EXPECT_EQ(loop.nextDeadline(), start + 1ns);
}

TEST_F(RunLoopTest, TimersFireInDeadlineOrderAndEqualDeadlinesInSchedulingOrder) {
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](std::string name) { return [&fired, this, name] { fired.emplace_back(name, elapsed()); }; };
  std::vector<Timer> timers;
  timers.push_back(loop.schedule(3s, record("c")));
  timers.push_back(loop.schedule(1s, [&, rec = record("a1")] {
    rec();
    // Due at 2 s like "b", but scheduled after it: must fire after it.
    timers.push_back(loop.schedule(1s, record("scheduled by a1")));
  }));
  timers.push_back(loop.schedule(2s, record("b")));
  timers.push_back(loop.schedule(1s, record("a2")));
  loop.runAfter(1s, record("a3"));
  timers.push_back(loop.schedule(0s, record("zero")));
  timers.push_back(loop.schedule(-1s, record("negative delay counts as zero")));

  loop.advance(3s);

  const std::vector<std::pair<std::string, Duration>> expected{
      {"zero", 0s},
      {"negative delay counts as zero", 0s},
      {"a1", 1s},
      {"a2", 1s},
      {"a3", 1s},
      {"b", 2s},
      {"scheduled by a1", 2s},
      {"c", 3s},
  };
  EXPECT_EQ(fired, expected);
}

TEST_F(RunLoopTest, ManyTimersOfOneDeadlineFireInSchedulingOrder) {
  // A heap orders by deadline only; with enough equal deadlines mixed among others, a missing
  // tie-break shows as a shuffled order.
  std::vector<int> fired;
  std::vector<Timer> timers;
  for (int i = 0; i < 64; ++i) {
    timers.push_back(loop.schedule(1s, [&fired, i] { fired.push_back(i); }));
    timers.push_back(loop.schedule(i % 2 ? 500ms : 2s, [] {}));
  }
  loop.advance(2s);
  ASSERT_EQ(fired.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(fired[i], i);
}

TEST_F(RunLoopTest, AdvanceSetsTheClockToEachDeadlineBeforeFiring) {
  std::vector<Duration> seen;
  std::vector<Timer> timers;
  timers.push_back(loop.schedule(1s, [&] {
    seen.push_back(elapsed());
    // Work queued by an action runs before the clock moves on.
    loop.post([&] { seen.push_back(elapsed()); });
    timers.push_back(loop.schedule(250ms, [&] { seen.push_back(elapsed()); }));
  }));
  timers.push_back(loop.schedule(2500ms, [&] { seen.push_back(elapsed()); }));
  timers.push_back(loop.schedule(4s, [&] { seen.push_back(elapsed()); }));

  loop.advance(3s);
  EXPECT_EQ(seen, (std::vector<Duration>{1s, 1s, 1250ms, 2500ms}));
  EXPECT_EQ(elapsed(), 3s);

  loop.advance(1s);
  EXPECT_EQ(seen.back(), 4s) << "a deadline exactly at the end of the step fires in it";
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(RunLoopTest, RepeatingTimerKeepsItsBeatFromThePreviousDeadline) {
  std::vector<Duration> ticks;
  Timer timer = loop.scheduleRepeating(1s, [&] { ticks.push_back(elapsed()); });

  loop.advance(3500ms);
  EXPECT_EQ(ticks, (std::vector<Duration>{1s, 2s, 3s}));

  // The loop comes round 0.7 s late: the tick is late, the next one stays on the beat.
  clock.set(start + 4700ms);
  loop.runUntilIdle();
  EXPECT_EQ(ticks.back(), 4700ms);
  EXPECT_EQ(loop.nextDeadline(), start + 5s);

  // Several beats missed at once: one late tick, then back on the beat, not a burst of catch-ups.
  clock.set(start + 8300ms);
  loop.runUntilIdle();
  EXPECT_EQ(ticks, (std::vector<Duration>{1s, 2s, 3s, 4700ms, 8300ms}));
  EXPECT_EQ(loop.nextDeadline(), start + 9s);
}

TEST_F(RunLoopTest, CancelledTimerNeverRunsEvenWhenDueAndReleasesItsAction) {
  struct Row {
    const char* name;
    bool repeating;
    std::function<void(std::optional<Timer>&)> cancel;
  };
  const Row rows[] = {
      // A loop that checks cancellation only when scheduling, not when firing, would run these.
      {"invalidate()", false, [](std::optional<Timer>& t) { t->invalidate(); }},
      {"invalidate() of a repeating timer", true, [](std::optional<Timer>& t) { t->invalidate(); }},
      // A handle whose destructor only drops its reference would leave the timer armed.
      {"handle destroyed", false, [](std::optional<Timer>& t) { t.reset(); }},
      {"handle destroyed, repeating", true, [](std::optional<Timer>& t) { t.reset(); }},
      // Move-assignment must cancel what the handle held before.
      {"an empty handle assigned over it", false, [](std::optional<Timer>& t) { *t = Timer{}; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock rowClock;
    RunLoop rowLoop{rowClock};
    int live = 0;
    bool ran = false;
    auto action = [&ran, &live] { return [&ran, guard = Counted(live)] { ran = true; }; };
    std::optional<Timer> timer =
        row.repeating ? rowLoop.scheduleRepeating(1s, action()) : rowLoop.schedule(1s, action());
    ASSERT_EQ(live, 1) << "only the loop holds the action";

    rowClock.set(rowClock.now() + 2s);  // due, not yet fired
    row.cancel(timer);
    EXPECT_EQ(live, 0) << "the cancelled action must be released at once";
    EXPECT_FALSE(timer && timer->isValid());

    rowLoop.runUntilIdle();
    EXPECT_FALSE(ran);
    EXPECT_EQ(rowLoop.nextDeadline(), std::nullopt);
  }
}

TEST_F(RunLoopTest, TimerCancelledByAnEarlierActionOfTheSameMomentDoesNotRun) {
  std::vector<std::string> ran;
  Timer second;
  Timer first = loop.schedule(1s, [&] {
    ran.push_back("first");
    second.invalidate();
  });
  second = loop.schedule(1s, [&] { ran.push_back("second"); });

  loop.advance(1s);
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
}

TEST_F(RunLoopTest, TimerMayInvalidateItselfFromItsOwnAction) {
  int live = 0;
  int ticks = 0;
  int liveInsideAfterInvalidate = -1;
  Timer timer;
  timer = loop.scheduleRepeating(1s, [&, guard = Counted(live)] {
    if (++ticks == 3) {
      timer.invalidate();
      // The action that is running must not have been destroyed under its own feet.
      liveInsideAfterInvalidate = live;
    }
  });

  loop.advance(10s);
  EXPECT_EQ(ticks, 3);
  EXPECT_GE(liveInsideAfterInvalidate, 1);
  EXPECT_EQ(live, 0) << "the action is released once it has returned";
  EXPECT_FALSE(timer.isValid());
}

TEST_F(RunLoopTest, TimerMayReplaceItselfFromItsOwnAction) {
  // The pattern of a timer that reschedules itself with a new period.
  std::vector<std::pair<std::string, Duration>> fired;
  Timer timer;
  timer = loop.scheduleRepeating(1s, [&] {
    fired.emplace_back("repeating", elapsed());
    timer = loop.schedule(500ms, [&] { fired.emplace_back("replacement", elapsed()); });
  });

  loop.advance(5s);
  const std::vector<std::pair<std::string, Duration>> expected{{"repeating", 1s}, {"replacement", 1500ms}};
  EXPECT_EQ(fired, expected);
}

TEST_F(RunLoopTest, TimerHandleMayOutliveItsLoop) {
  int live = 0;
  auto ownLoop = std::make_unique<RunLoop>(clock);
  Timer timer = ownLoop->schedule(1s, [guard = Counted(live)] {});
  ASSERT_EQ(live, 1);

  ownLoop.reset();
  EXPECT_EQ(live, 0) << "the loop releases the actions it still holds";
  EXPECT_FALSE(timer.isValid());
  timer.invalidate();  // does nothing, and must not touch the gone loop
}

// Timers cancelled long before their deadline must not pile up: a player that reschedules its
// end-of-song timer on every command would otherwise hold one entry per command for up to an hour.
// Live timers around them keep their order.
TEST_F(RunLoopTest, CancelledTimersAreSweptOutLongBeforeTheirDeadline) {
  std::vector<int> fired;
  Timer early = loop.schedule(10min, [&] { fired.push_back(1); });
  Timer late = loop.schedule(2h, [&] { fired.push_back(2); });
  for (int i = 0; i < 100'000; ++i) {
    Timer cancelled = loop.schedule(1h, [&] { fired.push_back(0); });
    cancelled.invalidate();
    if (i % 1000 == 0) loop.runAfter(90min, [&] { fired.push_back(3); });  // never cancellable
  }
  EXPECT_LE(loop.heldTimers(), 300u);

  loop.advance(3h);
  EXPECT_EQ(fired.size(), 102u);
  EXPECT_EQ(fired.front(), 1);
  EXPECT_EQ(fired.back(), 2);
  EXPECT_EQ(std::count(fired.begin(), fired.end(), 3), 100);
}

// Two ends of a pipe, closed at the end of the test.
class Pipe {
 public:
  Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    readEnd = fds[0];
    writeEnd = fds[1];
  }
  ~Pipe() {
    closeWriteEnd();
    ::close(readEnd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void put(char byte = 'x') { EXPECT_EQ(::write(writeEnd, &byte, 1), 1); }
  // Reads what is there: the number of bytes taken.
  int take() {
    char bytes[64];
    const ssize_t n = ::read(readEnd, bytes, sizeof bytes);
    return n > 0 ? static_cast<int>(n) : 0;
  }
  void closeWriteEnd() {
    if (writeEnd >= 0) ::close(std::exchange(writeEnd, -1));
  }

  int readEnd = -1;
  int writeEnd = -1;
};

TEST_F(RunLoopTest, WatchedDescriptorRunsItsActionWhenReadyAndOnlyThen) {
  Pipe pipe;
  std::vector<std::string> ran;
  std::vector<int> taken;
  DescriptorWatch watch = loop.watch(pipe.readEnd, POLLIN, [&](short ready) {
    ran.push_back(ready == POLLIN ? "readable" : "something else");
    taken.push_back(pipe.take());
    loop.post([&] { ran.push_back("job posted by the action"); });
  });

  EXPECT_EQ(loop.runUntilIdle(), 0u) << "nothing to read yet";
  pipe.put();
  pipe.put();
  EXPECT_EQ(loop.runUntilIdle(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"readable", "job posted by the action"}));
  EXPECT_EQ(taken, std::vector<int>{2}) << "both bytes were there for one run of the action";

  // Taken: the level is low again, and the action is not run again until more comes.
  EXPECT_EQ(loop.runUntilIdle(), 0u);
  pipe.put();
  loop.advance(1s);  // advance() looks at the descriptors too
  EXPECT_EQ(ran.size(), 4u);
}

TEST_F(RunLoopTest, DescriptorsFoundReadyTogetherRunInTheOrderTheirWatchesWereMade) {
  Pipe first, second, third;
  std::vector<int> ran;
  std::vector<DescriptorWatch> watches;
  for (auto [pipe, name] : {std::pair{&third, 3}, std::pair{&first, 1}, std::pair{&second, 2}}) {
    watches.push_back(loop.watch(pipe->readEnd, POLLIN, [&ran, pipe, name](short) {
      pipe->take();
      ran.push_back(name);
    }));
  }
  first.put();
  second.put();
  third.put();
  loop.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<int>{3, 1, 2}));
}

TEST_F(RunLoopTest, StoppedWatchNeverRunsEvenWhenReadyAndReleasesItsAction) {
  struct Row {
    const char* name;
    std::function<void(std::optional<DescriptorWatch>&)> stop;
    bool released;  // the action is let go; otherwise it waits to be watched again
  };
  const Row rows[] = {
      // A loop that looks at cancellation only when it polls, not when it runs actions, would run
      // an action found ready in the same round as its cancellation; these cancel before polling.
      {"cancel()", [](std::optional<DescriptorWatch>& w) { w->cancel(); }, true},
      // A handle whose destructor only drops its reference would leave the descriptor watched.
      {"handle destroyed", [](std::optional<DescriptorWatch>& w) { w.reset(); }, true},
      {"an empty handle assigned over it", [](std::optional<DescriptorWatch>& w) { *w = DescriptorWatch{}; }, true},
      // Nothing watched for: not polled at all, so not even a hang-up is reported.
      {"setEvents(0)", [](std::optional<DescriptorWatch>& w) { w->setEvents(0); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock rowClock;
    RunLoop rowLoop{rowClock};
    Pipe pipe;
    int live = 0;
    bool ran = false;
    std::optional<DescriptorWatch> watch = rowLoop.watch(pipe.readEnd, POLLIN, [&, guard = Counted(live)](short) {
      pipe.take();
      ran = true;
    });
    pipe.put();

    row.stop(watch);
    EXPECT_EQ(live, row.released ? 0 : 1);
    EXPECT_EQ(rowLoop.runUntilIdle(), 0u);
    EXPECT_FALSE(ran);
    if (row.released) {
      EXPECT_EQ(rowLoop.heldWatches(), 0u) << "a cancelled watch is swept out";
    } else {
      watch->setEvents(POLLIN);
      rowLoop.runUntilIdle();
      EXPECT_TRUE(ran) << "watched again";
      watch->cancel();
    }
  }
}

TEST_F(RunLoopTest, WatchCancelledByAnEarlierActionOfTheSameRoundDoesNotRun) {
  Pipe first, second;
  std::vector<std::string> ran;
  DescriptorWatch secondWatch;
  DescriptorWatch firstWatch = loop.watch(first.readEnd, POLLIN, [&](short) {
    first.take();
    ran.push_back("first");
    secondWatch.cancel();
  });
  secondWatch = loop.watch(second.readEnd, POLLIN, [&](short) { ran.push_back("second"); });
  first.put();
  second.put();

  loop.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
}

TEST_F(RunLoopTest, WatchMayCancelItselfAndWatchAnotherFromItsAction) {
  Pipe first, second;
  int live = 0;
  int liveInsideAfterCancel = -1;
  std::vector<std::string> ran;
  DescriptorWatch replacement;
  DescriptorWatch watch;
  watch = loop.watch(first.readEnd, POLLIN, [&, guard = Counted(live)](short) {
    first.take();
    ran.push_back("first");
    watch.cancel();
    // The action that is running must not have been destroyed under its own feet.
    liveInsideAfterCancel = live;
    replacement = loop.watch(second.readEnd, POLLIN, [&](short) {
      second.take();
      ran.push_back("second");
    });
  });
  first.put();
  second.put();

  loop.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_GE(liveInsideAfterCancel, 1);
  EXPECT_EQ(live, 0) << "the action is released once it has returned";
  first.put();
  loop.runUntilIdle();
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(RunLoopTest, WatchReportsWritingRoomAndAHangUp) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  std::vector<short> seen;
  DescriptorWatch watch;
  // Level-triggered: an action that has nothing more to write stops watching for room.
  watch = loop.watch(ends[0], POLLOUT, [&](short ready) {
    seen.push_back(ready);
    watch.setEvents(0);
  });
  loop.runUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], POLLOUT);

  // Watched for reading; the peer goes away: the hang-up is reported although not asked for.
  ::close(ends[1]);
  seen.clear();
  watch = loop.watch(ends[0], POLLIN, [&](short ready) {
    seen.push_back(ready);
    watch.cancel();
  });
  loop.runUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0] & POLLHUP) << seen[0];
  ::close(ends[0]);
}

TEST_F(RunLoopTest, WatchHandleMayOutliveItsLoop) {
  Pipe pipe;
  int live = 0;
  auto ownLoop = std::make_unique<RunLoop>(clock);
  DescriptorWatch watch = ownLoop->watch(pipe.readEnd, POLLIN, [guard = Counted(live)](short) {});
  ASSERT_EQ(live, 1);

  ownLoop.reset();
  EXPECT_EQ(live, 0) << "the loop releases the actions it still holds";
  EXPECT_FALSE(watch.isActive());
  watch.setEvents(POLLOUT);  // do nothing, and must not touch the gone loop
  watch.cancel();
}

// The loop's thread-facing side: real threads and a real clock, but nothing waits on time. A guard
// timer bounds each test should the loop fail to wake or to quit.
class RunLoopThreadTest : public ::testing::Test {
 protected:
  RunLoopThreadTest()
      : guard(loop.schedule(30s, [this] {
          timedOut = true;
          loop.quit();
        })) {}

  SteadyClock clock;
  RunLoop loop{clock};
  bool timedOut = false;
  Timer guard;
};

TEST_F(RunLoopThreadTest, PostFromOtherThreadsWhileTheLoopRunsKeepsEachThreadsOrder) {
  constexpr int jobsPerThread = 20000;
  std::vector<int> seen[2];
  int finished = 0;
  auto poster = [&](int which) {
    for (int i = 0; i < jobsPerThread; ++i) loop.post([&seen, which, i] { seen[which].push_back(i); });
    loop.post([&] {
      if (++finished == 2) loop.quit();
    });
  };
  std::thread first(poster, 0);
  std::thread second(poster, 1);
  loop.run();
  first.join();
  second.join();

  ASSERT_FALSE(timedOut) << "the loop did not see every job";
  for (const auto& jobs : seen) {
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(jobsPerThread));
    for (int i = 0; i < jobsPerThread; ++i) ASSERT_EQ(jobs[i], i);
  }
}

TEST_F(RunLoopThreadTest, QuitReturnsFromRunAfterTheRunningJobAndRunCanResume) {
  std::vector<std::string> ran;
  loop.post([&] {
    ran.push_back("first");
    loop.quit();
  });
  loop.post([&] { ran.push_back("second"); });
  loop.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));

  // Running again picks up the queued job and a timer that is already due on the real clock.
  Timer due = loop.schedule(0s, [&] {
    ran.push_back("timer");
    loop.quit();
  });
  loop.run();
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "timer"}));
}

TEST_F(RunLoopThreadTest, PostFromAnotherThreadWakesAnIdleLoop) {
  std::thread waker([this] { loop.post([this] { loop.quit(); }); });
  loop.run();
  waker.join();
  EXPECT_FALSE(timedOut);
}

// A loop that spins before sleeping still sees every job posted from outside, still ends on quit(),
// and never lets the spin hold back a timer: the spin is far longer than the test may take.
TEST_F(RunLoopThreadTest, SpinningLoopRunsPostedJobsAndTimersOnTimeAndQuits) {
  loop.setSpinBeforeSleep(60s);
  constexpr int jobs = 1000;
  std::vector<int> seen;
  std::thread poster([&] {
    for (int i = 0; i < jobs; ++i) loop.post([&seen, i] { seen.push_back(i); });
  });
  Timer timer;
  std::atomic<bool> timerFired{false};
  // Posted from outside, so the loop spins afterwards; the timer must fire 1 ms later regardless.
  std::thread starter([&] { loop.post([&] { timer = loop.schedule(1ms, [&] { timerFired = true; }); }); });
  // Quits from outside, while the loop spins.
  std::thread quitter([&] {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!timerFired && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    loop.quit();
  });
  const auto began = std::chrono::steady_clock::now();
  loop.run();
  poster.join();
  starter.join();
  quitter.join();
  const auto took = std::chrono::steady_clock::now() - began;

  ASSERT_FALSE(timedOut) << "the loop missed the quit";
  EXPECT_TRUE(timerFired);
  EXPECT_LT(took, 20s) << "the spin held back the timer or the quit";
  // Jobs posted before the quit have all run, in order, once the loop is run to the end.
  loop.post([this] { loop.quit(); });
  loop.run();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(jobs));
  for (int i = 0; i < jobs; ++i) ASSERT_EQ(seen[i], i);
}

// A loop asleep with descriptors watched is woken by each of its three sources: a descriptor that
// becomes ready, a job posted from another thread, and a timer's deadline.
TEST_F(RunLoopThreadTest, ASleepingLoopWakesForADescriptorAPostAndATimer) {
  Pipe pipe;
  std::vector<std::string> ran;
  DescriptorWatch watch = loop.watch(pipe.readEnd, POLLIN, [&](short) {
    pipe.take();
    ran.push_back("descriptor");
    loop.quit();
  });
  std::thread writer([&] { pipe.put(); });
  loop.run();
  writer.join();

  std::thread poster([&] {
    loop.post([&] {
      ran.push_back("post");
      loop.quit();
    });
  });
  loop.run();
  poster.join();

  Timer timer = loop.schedule(1ms, [&] {
    ran.push_back("timer");
    loop.quit();
  });
  loop.run();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(ran, (std::vector<std::string>{"descriptor", "post", "timer"}));
}

// Descriptors and posts race: every byte written from another thread is seen, and every job run,
// while the loop goes to sleep and wakes many times.
TEST_F(RunLoopThreadTest, DescriptorsAndPostsFromOtherThreadsAreAllSeen) {
  constexpr int rounds = 2000;
  Pipe pipe;
  int bytes = 0;
  int jobs = 0;
  DescriptorWatch watch = loop.watch(pipe.readEnd, POLLIN, [&](short) {
    bytes += pipe.take();
    if (bytes == rounds && jobs == rounds) loop.quit();
  });
  std::thread writer([&] {
    for (int i = 0; i < rounds; ++i) {
      pipe.put();
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  std::thread poster([&] {
    for (int i = 0; i < rounds; ++i) {
      loop.post([&] {
        if (++jobs == rounds && bytes == rounds) loop.quit();
      });
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  loop.run();
  writer.join();
  poster.join();
  ASSERT_FALSE(timedOut) << "the loop missed a wake-up: " << bytes << " bytes, " << jobs << " jobs";
  EXPECT_EQ(bytes, rounds);
  EXPECT_EQ(jobs, rounds);
}

}  // namespace
}  // namespace tolvane::testing

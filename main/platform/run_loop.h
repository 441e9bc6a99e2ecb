#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace tolvane {

class RunLoop;

namespace detail {
struct TimerEntry;
struct WatchEntry;
}  // namespace detail

// A move-only handle to a timer scheduled on a RunLoop.
// After invalidate(), or after the handle is destroyed, the timer's action never runs again, even
// if its deadline has already passed, and the action (with whatever it captured) is released.
// A handle may outlive its loop; it then does nothing.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  void invalidate();
  bool isValid() const;

 private:
  friend class RunLoop;
  explicit Timer(std::weak_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}
  std::weak_ptr<detail::TimerEntry> entry_;
};

// A move-only handle to a file descriptor watched by a RunLoop.
// After cancel(), or after the handle is destroyed, the watch's action never runs again, even if
// the descriptor was found ready in the same round, and the action (with whatever it captured) is
// released; an action may cancel its own watch while it runs. A handle may outlive its loop; it
// then does nothing. Main loop only, like the loop's timers.
class DescriptorWatch {
 public:
  DescriptorWatch() = default;
  DescriptorWatch(DescriptorWatch&&) noexcept = default;
  DescriptorWatch& operator=(DescriptorWatch&& other) noexcept;
  DescriptorWatch(const DescriptorWatch&) = delete;
  DescriptorWatch& operator=(const DescriptorWatch&) = delete;
  ~DescriptorWatch();

  // What the descriptor is watched for from the next round on, as poll(2)'s flags (POLLIN,
  // POLLOUT, POLLPRI); 0 leaves it unwatched until set again.
  void setEvents(short events);
  void cancel();
  bool isActive() const;

 private:
  friend class RunLoop;
  explicit DescriptorWatch(std::weak_ptr<detail::WatchEntry> entry) : entry_(std::move(entry)) {}
  std::weak_ptr<detail::WatchEntry> entry_;
};

// The main loop: one queue of jobs, a heap of timers and the file descriptors it watches, run on
// the thread that calls run().
//
// Thread safety: only post() and quit() may be called from other threads. Everything else, timers
// and watches included, belongs to the loop's own thread.
//
// Jobs run in the order they were posted. Timers fire in deadline order; equal deadlines fire in
// the order they were scheduled. A repeating timer keeps its beat from its previous deadline.
// With a real clock the loop sleeps in poll(2) when it has nothing to do, on its watched
// descriptors and one of its own that post() and quit() wake it through; it never polls on a beat.
class RunLoop {
 public:
  using Job = std::function<void()>;
  // Called with what a watched descriptor is ready for, as poll(2) reports it: the events watched
  // for, and POLLERR, POLLHUP or POLLNVAL, which are always reported.
  using DescriptorAction = std::function<void(short ready)>;

  explicit RunLoop(Clock& clock);
  // With a real clock: when the loop runs out of work after running jobs posted from other threads,
  // it yields the processor for up to `spin`, watching for a job, before it goes to sleep. A job
  // that follows the previous one closely (the next command of a parent that waits for each
  // answer) then finds the loop awake, and needs neither a wake-up system call nor a sleeping
  // processor to be woken. Work of the loop's own (timers, jobs it posts itself) never makes it
  // spin, nor does the loop spin past the deadline of a timer. Zero (the default) never spins.
  void setSpinBeforeSleep(Duration spin) { spinBeforeSleep_ = spin; }
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  Clock& clock() const { return clock_; }
  TimePoint now() const { return clock_.now(); }

  // Thread-safe. Queues `job` to run on the loop's thread and wakes the loop.
  void post(Job job);

  // Runs `action` once, `delay` from now. The returned handle can cancel it.
  [[nodiscard]] Timer schedule(Duration delay, Job action);
  // Runs `action` every `interval`, the first time `interval` from now, until invalidated.
  [[nodiscard]] Timer scheduleRepeating(Duration interval, Job action);
  // Runs `action` once, `delay` from now, with no way to cancel it.
  void runAfter(Duration delay, Job action);

  // Runs `action` whenever `fd` is ready for `events` (poll(2)'s POLLIN, POLLOUT, POLLPRI), or has
  // failed or hung up. Level-triggered: the action must take what is ready (read, write) or change
  // the events it watches for, or it runs again in the next round. Actions of descriptors found
  // ready together run in the order the watches were made, after the jobs and due timers. The
  // descriptor stays the caller's: cancel the watch before closing it.
  [[nodiscard]] DescriptorWatch watch(int fd, short events, DescriptorAction action);

  // Runs jobs, due timers and the actions of ready descriptors until quit() is called. Sleeps
  // while idle.
  void run();
  // Thread-safe. Makes run() return once the job, timer or watch action that is running has
  // finished.
  void quit();

  // For manually clocked loops and tests. Runs every queued job, every timer that is due now and
  // the action of every watched descriptor that is ready now, including the work they queue in
  // turn, without waiting. Returns the number of jobs, timer and watch actions run.
  std::size_t runUntilIdle();
  // For manually clocked loops. Visits each deadline up to now + `duration` in order, setting the
  // clock to it before firing what is due, and runs the loop until idle at each step. The clock
  // ends at now + `duration`.
  void advance(Duration duration);

  // The earliest deadline of a live timer, if any.
  std::optional<TimePoint> nextDeadline();

  // The timers the loop holds, including cancelled ones not yet swept out (for tests).
  std::size_t heldTimers() const { return timers_.size(); }
  // The watches the loop holds, including cancelled ones not yet swept out (for tests).
  std::size_t heldWatches() const { return watches_.size(); }

 private:
  struct HeapItem {
    TimePoint deadline;
    std::uint64_t sequence;
    std::shared_ptr<detail::TimerEntry> entry;
  };
  struct Later {
    bool operator()(const HeapItem& a, const HeapItem& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
    }
  };

  Timer add(Duration delay, Duration interval, Job action);
  void push(TimePoint deadline, std::shared_ptr<detail::TimerEntry> entry);
  bool runOneJob();
  bool fireOneTimer();
  void dropDeadTimers();
  void sweepCancelledTimers();
  bool awaitAttentionBriefly(std::optional<TimePoint> deadline);
  bool takePostedFromOutside();
  // Whether the loop's thread sleeps in poll() or only looks at what is ready now.
  enum class Wait { no, untilWoken };
  // Polls the watched descriptors (and, when it waits, the wake-up descriptor) until one is ready,
  // until `deadline` when given, or not at all; then runs the actions of those that are ready.
  // Returns the number of actions run.
  std::size_t pollDescriptors(Wait wait, std::optional<TimePoint> deadline);
  // Any thread: makes the wake-up descriptor readable, which ends the loop's sleep.
  void signalWake();

  Clock& clock_;
  std::mutex mutex_;
  int wakeFd_ = -1;        // an eventfd, readable once post() or quit() has woken the sleeping loop
  bool sleeping_ = false;  // guarded by mutex_; the loop sleeps, or is about to, in poll()
  std::deque<Job> jobs_;   // guarded by mutex_
  bool quitting_ = false;  // guarded by mutex_
  // Set by post() and quit(), cleared by the loop before it looks for work; read while it spins.
  std::atomic<bool> attention_{false};
  Duration spinBeforeSleep_{0};
  std::thread::id loopThread_;      // guarded by mutex_
  bool postedFromOutside_ = false;  // guarded by mutex_; since the loop last asked
  std::vector<HeapItem> timers_;    // a heap ordered by Later: the earliest deadline at the front
  std::size_t heldAfterSweep_ = 0;
  std::uint64_t nextSequence_ = 0;
  std::vector<std::shared_ptr<detail::WatchEntry>> watches_;  // in the order they were made
};

}  // namespace tolvane

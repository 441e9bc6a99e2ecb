#include "platform/run_loop.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>

namespace tolvane {

namespace detail {
struct TimerEntry {
  RunLoop::Job action;
  Duration interval{0};  // zero for a one-shot timer
  bool cancelled = false;

  // Releases the action outside of any access to the entry, so that destructors of its captures
  // may safely invalidate this very timer again.
  void cancel() {
    cancelled = true;
    RunLoop::Job released = std::move(action);
    action = nullptr;
  }
};

struct WatchEntry {
  int fd = -1;
  short events = 0;
  RunLoop::DescriptorAction action;
  bool cancelled = false;
  bool running = false;  // the action runs: a cancel from inside it releases it once it returns

  void cancel() {
    cancelled = true;
    if (running) return;
    RunLoop::DescriptorAction released = std::move(action);
    action = nullptr;
  }
};
}  // namespace detail

DescriptorWatch& DescriptorWatch::operator=(DescriptorWatch&& other) noexcept {
  if (this != &other) {
    cancel();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

DescriptorWatch::~DescriptorWatch() { cancel(); }

void DescriptorWatch::setEvents(short events) {
  if (auto entry = entry_.lock()) entry->events = events;
}

void DescriptorWatch::cancel() {
  if (auto entry = entry_.lock()) entry->cancel();
  entry_.reset();
}

bool DescriptorWatch::isActive() const {
  auto entry = entry_.lock();
  return entry && !entry->cancelled;
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    invalidate();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Timer::~Timer() { invalidate(); }

void Timer::invalidate() {
  if (auto entry = entry_.lock()) entry->cancel();
  entry_.reset();
}

bool Timer::isValid() const {
  auto entry = entry_.lock();
  return entry && !entry->cancelled;
}

RunLoop::RunLoop(Clock& clock) : clock_(clock), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunLoop::~RunLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void RunLoop::post(Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (std::this_thread::get_id() != loopThread_) postedFromOutside_ = true;
    attention_.store(true, std::memory_order_release);
    // Only a sleeping loop needs the system call; one that is awake looks at the queue before it
    // sleeps again.
    wake = std::exchange(sleeping_, false);
  }
  if (wake) signalWake();
}

void RunLoop::signalWake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

DescriptorWatch RunLoop::watch(int fd, short events, DescriptorAction action) {
  auto entry = std::make_shared<detail::WatchEntry>();
  entry->fd = fd;
  entry->events = events;
  entry->action = std::move(action);
  DescriptorWatch handle{entry};
  watches_.push_back(std::move(entry));
  return handle;
}

std::size_t RunLoop::pollDescriptors(Wait wait, std::optional<TimePoint> deadline) {
  std::erase_if(watches_, [](const auto& entry) { return entry->cancelled; });
  std::vector<pollfd> polled;
  std::vector<std::shared_ptr<detail::WatchEntry>> polledEntries;
  polled.reserve(watches_.size() + 1);
  polledEntries.reserve(watches_.size());
  if (wait == Wait::untilWoken) polled.push_back(pollfd{wakeFd_, POLLIN, 0});
  const std::size_t firstWatch = polled.size();
  for (const auto& entry : watches_) {
    if (entry->events == 0) continue;
    polled.push_back(pollfd{entry->fd, entry->events, 0});
    polledEntries.push_back(entry);
  }
  if (polled.empty()) return 0;

  timespec timeout{0, 0};
  timespec* timeoutOrForever = &timeout;
  if (wait == Wait::untilWoken) {
    std::optional<Duration> left;
    if (deadline) left = std::max(*deadline - now(), Duration{0});
    // Without its wake-up descriptor (none could be made) the loop looks at its queue every
    // millisecond instead.
    if (wakeFd_ < 0)
      left = std::min(left.value_or(std::chrono::milliseconds(1)), Duration{std::chrono::milliseconds(1)});
    if (left) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*left);
      timeout.tv_sec = static_cast<time_t>(seconds.count());
      timeout.tv_nsec = static_cast<long>((*left - seconds).count());
    } else {
      timeoutOrForever = nullptr;
    }
  }
  const int ready = ::ppoll(polled.data(), polled.size(), timeoutOrForever, nullptr);
  if (wait == Wait::untilWoken) {
    std::lock_guard lock(mutex_);
    sleeping_ = false;
  }
  if (ready <= 0) return 0;  // the deadline, or a signal
  if (wait == Wait::untilWoken && polled.front().revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t taken = ::read(wakeFd_, &count, sizeof count);
  }

  std::size_t ran = 0;
  for (std::size_t i = 0; i < polledEntries.size(); ++i) {
    const short revents = polled[firstWatch + i].revents;
    detail::WatchEntry& entry = *polledEntries[i];
    // An action that ran before may have cancelled this watch, or changed what it waits for.
    if (revents == 0 || entry.cancelled) continue;
    entry.running = true;
    entry.action(revents);
    entry.running = false;
    if (entry.cancelled) entry.cancel();
    ++ran;
  }
  return ran;
}

Timer RunLoop::schedule(Duration delay, Job action) { return add(delay, Duration{0}, std::move(action)); }

Timer RunLoop::scheduleRepeating(Duration interval, Job action) {
  assert(interval > Duration{0});
  return add(interval, interval, std::move(action));
}

void RunLoop::runAfter(Duration delay, Job action) {
  // The loop's heap keeps the entry alive; dropping the handle's weak reference cancels nothing.
  auto entry = std::make_shared<detail::TimerEntry>();
  entry->action = std::move(action);
  push(now() + std::max(delay, Duration{0}), std::move(entry));
}

Timer RunLoop::add(Duration delay, Duration interval, Job action) {
  auto entry = std::make_shared<detail::TimerEntry>();
  entry->action = std::move(action);
  entry->interval = interval;
  Timer handle{entry};
  push(now() + std::max(delay, Duration{0}), std::move(entry));
  return handle;
}

void RunLoop::push(TimePoint deadline, std::shared_ptr<detail::TimerEntry> entry) {
  timers_.push_back(HeapItem{deadline, nextSequence_++, std::move(entry)});
  std::push_heap(timers_.begin(), timers_.end(), Later{});
  // A cancelled timer leaves the heap when it comes to the front, which for a far deadline may be
  // an hour away. Once the heap has doubled since it was last swept, the cancelled ones go at once:
  // a linear sweep per doubling, so a constant cost per timer.
  if (timers_.size() >= 2 * heldAfterSweep_ + 64) sweepCancelledTimers();
}

void RunLoop::sweepCancelledTimers() {
  std::erase_if(timers_, [](const HeapItem& item) { return item.entry->cancelled; });
  std::make_heap(timers_.begin(), timers_.end(), Later{});
  heldAfterSweep_ = timers_.size();
}

void RunLoop::dropDeadTimers() {
  while (!timers_.empty() && timers_.front().entry->cancelled) {
    std::pop_heap(timers_.begin(), timers_.end(), Later{});
    timers_.pop_back();
  }
  heldAfterSweep_ = std::min(heldAfterSweep_, timers_.size());
}

std::optional<TimePoint> RunLoop::nextDeadline() {
  dropDeadTimers();
  if (timers_.empty()) return std::nullopt;
  return timers_.front().deadline;
}

bool RunLoop::runOneJob() {
  Job job;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  job();
  return true;
}

bool RunLoop::fireOneTimer() {
  dropDeadTimers();
  if (timers_.empty()) return false;
  const TimePoint current = now();
  if (timers_.front().deadline > current) return false;
  std::pop_heap(timers_.begin(), timers_.end(), Later{});
  HeapItem item = std::move(timers_.back());
  timers_.pop_back();
  heldAfterSweep_ = std::min(heldAfterSweep_, timers_.size());
  auto& entry = *item.entry;
  if (entry.interval > Duration{0}) {
    // Keep the beat from the previous deadline; beats missed while the loop was busy are skipped.
    TimePoint next = item.deadline + entry.interval;
    if (next <= current) next += entry.interval * ((current - next) / entry.interval + 1);
    Job action = entry.action;  // a copy: the action may invalidate its own timer while it runs
    push(next, item.entry);
    action();
  } else {
    Job action = std::move(entry.action);
    entry.cancel();
    action();
  }
  return true;
}

void RunLoop::run() {
  {
    std::lock_guard lock(mutex_);
    loopThread_ = std::this_thread::get_id();
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (quitting_) {
        quitting_ = false;
        return;
      }
    }
    attention_.store(false, std::memory_order_relaxed);
    if (runOneJob() || fireOneTimer()) continue;
    const std::optional<TimePoint> deadline = clock_.isManual() ? std::nullopt : nextDeadline();
    if (!clock_.isManual() && takePostedFromOutside() && awaitAttentionBriefly(deadline)) continue;
    {
      std::lock_guard lock(mutex_);
      if (!jobs_.empty() || quitting_) continue;
      sleeping_ = true;
    }
    pollDescriptors(Wait::untilWoken, deadline);
  }
}

bool RunLoop::takePostedFromOutside() {
  std::lock_guard lock(mutex_);
  return std::exchange(postedFromOutside_, false);
}

bool RunLoop::awaitAttentionBriefly(std::optional<TimePoint> deadline) {
  if (spinBeforeSleep_ <= Duration{0}) return false;
  TimePoint until = now() + spinBeforeSleep_;
  if (deadline && *deadline < until) until = *deadline;
  while (!attention_.load(std::memory_order_acquire)) {
    if (now() >= until) return false;
    sched_yield();  // lets the thread that will post, or any other, run on this processor first
  }
  return true;
}

void RunLoop::quit() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
    attention_.store(true, std::memory_order_release);
    wake = std::exchange(sleeping_, false);
  }
  if (wake) signalWake();
}

std::size_t RunLoop::runUntilIdle() {
  std::size_t count = 0;
  for (;;) {
    if (runOneJob() || fireOneTimer()) {
      ++count;
      continue;
    }
    const std::size_t ran = pollDescriptors(Wait::no, std::nullopt);
    if (ran == 0) return count;
    count += ran;
  }
}

void RunLoop::advance(Duration duration) {
  auto* manual = dynamic_cast<ManualClock*>(&clock_);
  assert(manual != nullptr && "advance() needs a manual clock");
  const TimePoint target = now() + duration;
  for (;;) {
    runUntilIdle();
    const auto next = nextDeadline();
    if (!next || *next > target) break;
    manual->set(*next);
  }
  manual->set(target);
  runUntilIdle();
}

}  // namespace tolvane

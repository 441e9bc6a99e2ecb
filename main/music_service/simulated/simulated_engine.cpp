/*
 * Simulates playback without sound. The position is an anchored value that advances with the run
 * loop's clock while running, and every change of position or running state re-anchors it and
 * reschedules a single end timer. When that timer fires, the next entry starts at 0 or, after the
 * last entry, the queue ends; each is reported through the event handler. Admissions of play and
 * skips answer through timers after each operation's latency, from maps owned by the service and
 * read by reference at each use.
 */
#include "music_service/simulated/simulated_engine.h"

#include <algorithm>
#include <cmath>

#include "music_service/simulated/catalog.h"
#include "music_service/simulated/simulated_error.h"

namespace tolvane {

namespace {

// A delay given in seconds as a Duration, without overflowing for long or odd values.
Duration delayOf(double seconds) {
  constexpr double longest = 1.0e9;  // about 31 years
  // Written as a negated comparison so that NaN fails it too: zero, negative and NaN delays all
  // become an immediate timer.
  if (!(seconds > 0.0)) return Duration{0};
  return std::chrono::duration_cast<Duration>(Seconds{std::min(seconds, longest)});
}

Operation operationOf(Admission admission) {
  switch (admission) {
    case Admission::play: return Operation::play;
    case Admission::skipToNextEntry: return Operation::skipToNextEntry;
    case Admission::skipToPreviousEntry: return Operation::skipToPreviousEntry;
  }
  return Operation::play;
}

}  // namespace

Duration defaultLatency(Operation operation) {
  using std::chrono::milliseconds;
  switch (operation) {
    case Operation::catalogRequest: return milliseconds(100);
    case Operation::searchProbe: return milliseconds(50);
    case Operation::songSearch: return milliseconds(100);
    case Operation::albumSearch: return milliseconds(100);
    case Operation::albumRequest: return milliseconds(100);
    case Operation::authorizationRequest: return milliseconds(20);
    case Operation::countryCode: return milliseconds(10);
    case Operation::subscription: return milliseconds(10);
    case Operation::play: return milliseconds(50);
    case Operation::skipToNextEntry: return milliseconds(20);
    case Operation::skipToPreviousEntry: return milliseconds(20);
  }
  return Duration{0};
}

SimulatedEngine::SimulatedEngine(RunLoop& loop, const std::map<Operation, Duration>& latencies,
                                 const std::map<Operation, Error>& failures)
    : loop_(loop), latencies_(latencies), failures_(failures), anchorTime_(loop.now()) {}

void SimulatedEngine::admit(Admission admission, Completion done) {
  const Operation operation = operationOf(admission);
  std::erase_if(pending_, [](const Timer& t) { return !t.isValid(); });
  // The latency is read now, at admission, while the failure is read only when the timer fires, so
  // a failure set during the wait still applies.
  const auto latency = latencies_.find(operation);
  pending_.push_back(loop_.schedule(latency == latencies_.end() ? defaultLatency(operation) : latency->second,
                                    [this, operation, done = std::move(done)] {
                                      const auto failure = failures_.find(operation);
                                      done(failure != failures_.end() ? Result<void>(failure->second) : Result<void>{});
                                    }));
}

// While paused, the anchor is the position; while running, elapsed loop time is added. For
// example, anchored at 12.0 s and read 3.5 s later gives 15.5 s.
double SimulatedEngine::seconds() const {
  if (!running_) return anchorSeconds_;
  return anchorSeconds_ + std::chrono::duration_cast<Seconds>(loop_.now() - anchorTime_).count();
}

void SimulatedEngine::anchor(double seconds) {
  anchorSeconds_ = seconds;
  anchorTime_ = loop_.now();
}

double SimulatedEngine::length() const {
  if (entries_ && entry_ < entries_->size()) {
    const QueueEntry& entry = entries_->at(entry_);
    if (entry.song && entry.song->duration) return *entry.song->duration;
  }
  return defaultPlayingSeconds;
}

void SimulatedEngine::rescheduleEnd() {
  endTimer_.invalidate();
  if (!running_ || !entries_ || entry_ >= entries_->size()) return;
  // For example, a length of 200 s at position 185 s schedules playedOut in 15 s; a position
  // already past the length gives a negative value, which delayOf turns into an immediate timer.
  const double remaining = length() - seconds();
  if (std::isnan(remaining) || remaining == INFINITY) return;  // plays for ever
  endTimer_ = loop_.schedule(delayOf(remaining), [this] { playedOut(); });
}

void SimulatedEngine::playedOut() {
  if (entry_ + 1 < entries_->size()) {
    ++entry_;
    // Position and end timer are set for the new entry before the event goes out, because the
    // handler may call back into the engine and must find it at 0 of that entry.
    anchor(0.0);
    rescheduleEnd();
    onEvent_(engine_event::StreamStarted{entry_});
    return;
  }
  running_ = false;
  onEvent_(engine_event::QueueEnded{});
}

void SimulatedEngine::load(std::shared_ptr<const EntryList> entries, std::size_t entry, double seconds) {
  entries_ = std::move(entries);
  entry_ = entry;
  running_ = false;
  started_ = false;
  anchor(seconds);
  endTimer_.invalidate();
}

void SimulatedEngine::play(Completion started) {
  if (!entries_) {
    started(emptyQueueError());
    return;
  }
  // Folds any elapsed running time into the anchor before running_ changes, so the clock restarts
  // from the current position rather than from the last anchor.
  anchor(seconds());
  running_ = true;
  rescheduleEnd();
  // StreamStarted goes out only on the first play after a load, so resuming after a pause doesn't
  // repeat it; the completion follows within the call.
  if (!std::exchange(started_, true)) onEvent_(engine_event::StreamStarted{entry_});
  started(Result<void>{});
}

void SimulatedEngine::pause() {
  anchor(seconds());
  running_ = false;
  endTimer_.invalidate();
}

void SimulatedEngine::seek(std::size_t, double seconds) {
  anchor(seconds);
  rescheduleEnd();
}

void SimulatedEngine::setRawPosition(double seconds) {
  anchor(seconds);
  rescheduleEnd();
}

void SimulatedEngine::unload() {
  entries_.reset();
  running_ = false;
  started_ = false;
  endTimer_.invalidate();
  anchor(0.0);
}

std::optional<EnginePosition> SimulatedEngine::position() const {
  if (!entries_) return std::nullopt;
  return EnginePosition{entry_, seconds()};
}

Error SimulatedEngine::emptyQueueError() const {
  return simulatedPlayerError(SimulatedPlayerError::emptyQueue, "The queue is empty");
}

// Matches the fallback in length(), so the transport's idea of an entry's length agrees with when
// the end timer fires.
std::optional<double> SimulatedEngine::lengthWithoutDuration() const { return defaultPlayingSeconds; }

}  // namespace tolvane

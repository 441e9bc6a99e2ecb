#pragma once

// The simulated service's engine: plays in time on the main loop's clock, without sound. Each
// operation is admitted after its configured latency, or fails with its configured failure; an entry
// plays for its song's duration (30 s when it has none) and the next one follows at once.
//
// Main loop only. Its waits are timers, so it costs nothing while it waits.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "music_service/transport/engine.h"
#include "platform/run_loop.h"

namespace tolvane {

// The asynchronous operations of the simulated service, to name one in its test interface.
enum class Operation {
  catalogRequest,
  searchProbe,
  songSearch,
  albumSearch,
  albumRequest,
  authorizationRequest,
  countryCode,
  subscription,
  play,
  skipToNextEntry,
  skipToPreviousEntry,
};

class SimulatedEngine final : public Engine {
 public:
  // `latencies` and `failures` belong to the service and are read at each operation.
  SimulatedEngine(RunLoop& loop, const std::map<Operation, Duration>& latencies,
                  const std::map<Operation, Error>& failures);

  void setEventHandler(EventHandler handler) override { onEvent_ = std::move(handler); }
  void admit(Admission operation, Completion done) override;
  void load(std::shared_ptr<const EntryList> entries, std::size_t entry, double seconds) override;
  void play(Completion started) override;
  void pause() override;
  void seek(std::size_t entry, double seconds) override;
  void unload() override;
  std::optional<EnginePosition> position() const override;
  // Nothing is heard: the volume only has to be kept, which the player does.
  void setVolume(double) override {}
  Error emptyQueueError() const override;
  std::optional<double> lengthWithoutDuration() const override;

  // For tests: the position jumps as an event of the platform would move it, without ending the
  // entry.
  void setRawPosition(double seconds);

 private:
  double seconds() const;
  void anchor(double seconds);
  void rescheduleEnd();
  void playedOut();
  double length() const;

  RunLoop& loop_;
  const std::map<Operation, Duration>& latencies_;
  const std::map<Operation, Error>& failures_;
  EventHandler onEvent_;
  std::shared_ptr<const EntryList> entries_;  // what is loaded, if anything
  std::size_t entry_ = 0;
  bool running_ = false;
  bool started_ = false;        // the loaded entry has been announced as started
  double anchorSeconds_ = 0.0;  // the position at anchorTime_
  TimePoint anchorTime_{};
  Timer endTimer_;
  std::vector<Timer> pending_;  // admissions in flight
};

// The latency of an operation when the test interface sets none.
Duration defaultLatency(Operation operation);

}  // namespace tolvane

#pragma once

// The seam between the transport (transport_player.h: what a player does with its queue) and an
// engine, which makes the sound: GStreamer's, the simulated one, or a scripted one in tests.
//
// Threads: every member function is called on the main loop, and every event and completion is
// delivered there. An engine never blocks the caller: what takes time happens elsewhere and is
// reported later, through the event handler or a completion.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "music_service/entry_list.h"
#include "platform/error.h"

namespace tolvane {

// The operations whose acceptance an engine decides on (Engine::admit).
enum class Admission { play, skipToNextEntry, skipToPreviousEntry };

// What an engine reports on its own, as it happens.
namespace engine_event {
// The first samples of `entry` reach the output: the entry loaded, or one that followed it.
struct StreamStarted {
  std::size_t entry = 0;
};
// The last entry of the list has played out and nothing follows it.
struct QueueEnded {};
// `entry` cannot be played (missing, unreadable, not audio, no decoder, opened too slowly). The
// engine goes on with the entries after it, as if it had played out.
struct EntryFailed {
  std::size_t entry = 0;
  Error error;
};
// The output failed: the engine has dropped what it had loaded. `at`: where the output stood in the
// entry it played when it stopped taking samples, when known.
struct OutputLost {
  Error error;
  std::optional<double> at;
};
// Another program holds the output (a call, say) and playback should wait, or has let it go.
struct OutputHeld {
  bool held = false;
};
// The stream of `entry` is `seconds` long, which is not what its song says.
struct DurationLearned {
  std::size_t entry = 0;
  double seconds = 0;
};
}  // namespace engine_event

using EngineEvent = std::variant<engine_event::StreamStarted, engine_event::QueueEnded, engine_event::EntryFailed,
                                 engine_event::OutputLost, engine_event::OutputHeld, engine_event::DurationLearned>;

// Where the output stands: the entry whose samples it plays, and how far into it (seconds).
struct EnginePosition {
  std::size_t entry = 0;
  double seconds = 0;
};

class Engine {
 public:
  using EventHandler = std::function<void(const EngineEvent& event)>;
  using Completion = std::function<void(const Result<void>& result)>;

  virtual ~Engine() = default;

  // The transport's receiver of events, set once before anything else is asked. The handler may
  // call the engine back.
  virtual void setEventHandler(EventHandler handler) = 0;

  // Decides whether `operation` may take effect now: answers `done` once it may, or with the reason
  // it cannot. An engine that needs no time answers within the call.
  virtual void admit(Admission operation, Completion done) = 0;

  // Drops what was loaded and loads entry `entry` of `entries` at `seconds` into it, paused. Once it
  // plays, the entries after it follow without a gap until the list ends (QueueEnded); entries that
  // cannot be played are reported (EntryFailed) and passed over.
  virtual void load(std::shared_ptr<const EntryList> entries, std::size_t entry, double seconds) = 0;
  // Plays what is loaded. `started` is answered once the output plays; with the output's error when
  // it cannot; with success when a pause() or unload() comes first.
  virtual void play(Completion started) = 0;
  virtual void pause() = 0;
  // Moves to `seconds` into `entry`, the entry the transport holds current. When the output has
  // moved on from it meanwhile, the engine loads it again there.
  virtual void seek(std::size_t entry, double seconds) = 0;
  // Drops what is loaded and releases the output.
  virtual void unload() = 0;

  // Where the output stands while it plays what is loaded; nullopt when that is not known (nothing
  // loaded, a load or a seek on its way).
  virtual std::optional<EnginePosition> position() const = 0;

  // The player's volume, linear from 0.0 to 1.0, for what plays now and later.
  virtual void setVolume(double level) = 0;

  // The error of an operation asked of an empty queue, in the engine's own domain.
  virtual Error emptyQueueError() const = 0;
  // The code, in that domain, of a play() of which nothing could be played while no entry's failure
  // said why. Every engine's domain keeps it for that.
  static constexpr std::int64_t nothingPlayableCode = 5;
  // How long an entry whose song gives no duration plays, when the engine decides it.
  virtual std::optional<double> lengthWithoutDuration() const { return std::nullopt; }
};

}  // namespace tolvane

#pragma once

// The transport: what a music player does with its queue, written once, over an Engine that makes
// the sound (engine.h).
//
// Main loop only. The rules it keeps:
// - Every change of the status is announced on stateWillChange() just before it is made, and every
//   change of the current entry on the queue's publisher, in the order they happen.
// - play() completes once the output plays. A pause() or stop() asked for meanwhile wins: the play()
//   completes without error and changes nothing. Operations on an empty queue fail.
// - When the entry that plays has played out, the next one becomes current once its first samples
//   reach the output; an entry that cannot be played is passed over and is never current. After the
//   last entry the queue stands on its first entry, at 0, paused. A play() fails only when no entry
//   from the current one on can be played, with the first one's error.
// - skipToNextEntry() on the last entry does what playing out does; skipToPreviousEntry() on the
//   first entry starts it again.
// - Setting the position at or past the end of the entry that plays ends that entry.
// - A lost output makes the status "interrupted" at the position where the output stopped; play()
//   goes on from there with a new output, and fails while none can be opened (the status stays).
//   An output held by another program makes it "interrupted" until it is let go.
// - stop() keeps the queue object and its current entry; the entries after and before it go, since
//   nothing can reach them before the next queue.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "music_service/entry_list.h"
#include "music_service/music_service.h"
#include "music_service/transport/engine.h"
#include "platform/future.h"
#include "platform/publisher.h"
#include "platform/run_loop.h"

namespace tolvane {

class TransportPlayer : public MusicPlayer {
 public:
  TransportPlayer(RunLoop& loop, std::unique_ptr<Engine> engine);
  ~TransportPlayer() override;
  TransportPlayer(const TransportPlayer&) = delete;
  TransportPlayer& operator=(const TransportPlayer&) = delete;

  PlaybackStatus playbackStatus() const override { return status_; }
  Publisher& stateWillChange() override { return stateWillChange_; }
  std::shared_ptr<MusicQueue> queue() const override { return queue_; }
  void setQueue(const std::vector<std::shared_ptr<const Song>>& songs) override;
  Future<Result<void>> play() override;
  void pause() override;
  void stop() override;
  void restartCurrentEntry() override;
  Future<Result<void>> skipToNextEntry() override;
  Future<Result<void>> skipToPreviousEntry() override;
  double playbackTime() const override;
  void setPlaybackTime(double seconds) override;
  double volume() const override { return volume_; }
  void setVolume(double level) override;

 protected:
  // For players that add test hooks of their own (the simulated player).
  Engine& engine() const { return *engine_; }
  EntryQueue& entryQueue() const { return *queue_; }
  // A new queue object over `entries`, its first entry current, at 0; the status is left as it is.
  void replaceEntries(std::shared_ptr<const EntryList> entries);
  // Announces and makes a change of the status, or of the current entry.
  void changeStatus(PlaybackStatus status);
  void moveTo(std::optional<std::size_t> entry);
  // Whether the engine holds a load of the current queue.
  bool engineLoaded() const { return engineLoaded_; }
  // Loads the current entry at `seconds` into the engine, then leaves it paused or plays it.
  enum class AfterLoad { stayPaused, play };
  void loadCurrent(double seconds, AfterLoad then);
  // The position kept while the engine does not tell it (paused, stopped, loading, seeking).
  void holdPosition(double seconds) { heldPosition_ = seconds; }
  // Drops what the engine holds.
  void unloadEngine();

 private:
  void onEvent(const EngineEvent& event);
  void onStreamStarted(std::size_t entry);
  void onQueueEnded();
  void onOutputLost(const engine_event::OutputLost& lost);
  void onOutputHeld(bool held);
  void onDurationLearned(std::size_t entry, double seconds);

  // Makes the output play what is loaded, loading the current entry first when nothing is;
  // `completer`, when given, is completed once it plays (or fails).
  void startOutput(std::optional<Completer<Result<void>>> completer);
  void outputStarted(std::uint64_t load, const Result<void>& result);
  // Completes the play() calls waiting for the output.
  void settleStarts(const Result<void>& result);
  bool wantsToPlay() const { return status_ == PlaybackStatus::playing || !starting_.empty(); }

  // Makes `entry` current at its start, playing if the player plays (or is asked to).
  void goTo(std::size_t entry);
  // The entry that plays has ended early (a skip, a seek past its end): on to the one after it.
  void goOnFrom(std::size_t next);
  // After the last entry: back to the first, paused at its start.
  void endQueue();
  // The last entries could not be played: the last one is shown at its end, playing, until the
  // reports of that have run, then the queue ends as if it had played out.
  void passOverLastEntry();

  // How long the current entry is: what its stream said, else its song's duration, else what the
  // engine decides; nullopt when nobody knows.
  std::optional<double> currentLength() const;
  std::optional<double> songLength(std::size_t entry) const;

  RunLoop& loop_;
  std::unique_ptr<Engine> engine_;
  Publisher stateWillChange_;
  std::shared_ptr<EntryQueue> queue_;
  PlaybackStatus status_ = PlaybackStatus::stopped;
  double heldPosition_ = 0.0;
  double volume_ = 1.0;
  // Pauses and stops: a play() admitted after one of them changes nothing.
  std::uint64_t laterRequests_ = 0;
  std::vector<Completer<Result<void>>> starting_;  // play() calls waiting for the output to play

  bool engineLoaded_ = false;
  std::uint64_t load_ = 0;  // counts the engine's loads, to tell whose completion arrives
  bool streamStartedSinceLoad_ = false;
  std::optional<std::size_t> lastStarted_;  // the entry whose samples reached the output last
  std::optional<Error> firstFailure_;       // of the entries that failed since the load
  bool holding_ = false;                    // interrupted because another program holds the output
  std::map<std::size_t, double> learnedLengths_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvane

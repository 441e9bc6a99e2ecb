#pragma once

// The engine on GStreamer: plays the files of the queue's songs, gapless, to an audio output.
//
// Main loop only, and it never waits there: the pipeline runs on a thread of its own (pipeline.h)
// and what it learns comes back as posted events. A pipeline that gets stuck in a call (a file system
// that stalls, an output that blocks) is abandoned for a new one as soon as something more is asked
// of it, and never waited for:
// - a load that has not started to play within 10 s: when its file was found and handed over, the
//   output is taken as lost ("interrupted"); otherwise the entry is passed over as failing;
// - an entry that does not follow within 3 s of the end of the one before it is passed over too;
// - an entry that has not reached its end 3 s after it should have (the output stopped taking its
//   samples, or the pipeline's thread is stuck in GStreamer) goes on from where it stopped on a new
//   pipeline; the last entry, once at its end, ends the queue.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "music_service/gstreamer/gstreamer_runtime.h"
#include "music_service/gstreamer/pipeline.h"
#include "music_service/transport/engine.h"
#include "platform/run_loop.h"

namespace tolvane {

class GStreamerEngine final : public Engine {
 public:
  // Plays to the audio output that `outputDescription` describes (audio_output.h), once `runtime` has
  // initialised GStreamer; each song with the gain `loudness` gives it (loudness.h).
  GStreamerEngine(RunLoop& loop, GStreamerRuntime& runtime, std::string outputDescription, Loudness loudness = {});
  // Abandons the pipeline, giving its thread a few seconds to release it.
  ~GStreamerEngine() override;
  GStreamerEngine(const GStreamerEngine&) = delete;
  GStreamerEngine& operator=(const GStreamerEngine&) = delete;

  void setEventHandler(EventHandler handler) override { onEvent_ = std::move(handler); }
  void admit(Admission, Completion done) override { done(Result<void>{}); }
  void load(std::shared_ptr<const EntryList> entries, std::size_t entry, double seconds) override;
  void play(Completion started) override;
  void pause() override;
  void seek(std::size_t entry, double seconds) override;
  void unload() override;
  std::optional<EnginePosition> position() const override;
  void setVolume(double level) override;
  Error emptyQueueError() const override;

  // Whether the output can play now. At once when it has played since it was last lost; otherwise
  // it is opened and closed again on a thread of its own (a file it writes to is only looked at),
  // and an output that does not answer within 5 s cannot play.
  void checkOutput(Completion done);

  // How long a load may take to start playing, and an entry to follow the one before it.
  static constexpr Duration startGrace = std::chrono::seconds(10);
  static constexpr Duration handoverGrace = std::chrono::seconds(3);
  // A pipeline inside one call for this long is taken as stuck.
  static constexpr std::chrono::steady_clock::duration stuckAfter = std::chrono::seconds(2);
  static constexpr Duration probeGrace = std::chrono::seconds(5);

 private:
  // Where playback stands, to load again on a new pipeline.
  struct Load {
    std::shared_ptr<const EntryList> entries;
    std::size_t entry = 0;
    double seconds = 0.0;
  };
  struct Probe;

  void onPipelineEvent(std::uint64_t serial, std::uint64_t gate, const PipelineEvent& event);
  void forward(const EngineEvent& event);
  // The output plays, and an entry's samples have reached it.
  void startedPlaying();
  // The pipeline, made when there is none; a stuck one is given up for a new one.
  Pipeline& pipeline();
  bool usable() const;
  void abandonPipeline();
  void sendLoad();
  void settle(const Result<void>& result);
  void watchStart();
  void watchHandover();
  void onStartOverdue();
  void onHandoverOverdue(std::size_t playing);
  // `entry` is passed over as failing with `error`, on a new pipeline.
  void passOver(std::size_t entry, const Error& error);
  // Playback goes on from `seconds` into `entry`, on a new pipeline.
  void resumeAt(std::size_t entry, double seconds);
  // The length of `entry`'s song: its stream's when the pipeline learned it, else the catalog's.
  std::optional<double> lengthOf(std::size_t entry) const;
  void startProbe();

  RunLoop& loop_;
  GStreamerRuntime& runtime_;
  const std::string outputDescription_;
  const Loudness loudness_;
  EventHandler onEvent_;
  std::shared_ptr<Pipeline> pipeline_;
  std::uint64_t serial_ = 0;  // the load the pipeline's events must be of
  std::uint64_t seeks_ = 0;   // the seeks asked for: the position waits for the last to land
  std::optional<Load> load_;
  bool wantsPlay_ = false;
  bool playing_ = false;  // the output plays this load
  std::vector<Completion> starting_;
  std::optional<std::size_t> opened_;             // the last entry whose file was handed to GStreamer
  std::optional<std::size_t> streaming_;          // the entry whose samples the output takes
  std::map<std::size_t, double> learnedLengths_;  // of this load's entries, from their streams
  Timer watchdog_;
  bool outputWorks_ = false;  // the output has played since it was last lost
  double volume_ = 1.0;
  std::shared_ptr<Probe> probe_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvane

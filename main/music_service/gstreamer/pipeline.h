#pragma once

// The one owner of a GStreamer pipeline, on a thread of its own: every call into GStreamer that can
// block (state changes, seeks, opening the output or a file, queries) runs there, never on the main
// loop.
//
// The pipeline: for each entry, a source (its file, decoded) feeding `concat`, which plays them one
// after the other without a gap; then the conversions, the gain, the volume and the audio output.
// The sources of the entries that follow the one that plays are made ahead, so that each is ready
// when the one before it ends. No state change is ever made from a streaming thread: the callbacks
// of GStreamer's threads copy what they learnt and post it, to the pipeline's thread or to the main
// loop.
//
// Threads: the member functions may be called from any thread (the main loop calls them); they only
// queue work for the pipeline's thread. Whatever the pipeline learns is handed to the Listener, on
// the pipeline's or GStreamer's threads, with the serial of the load it is about; the listener must
// only post it on. A pipeline stuck in a call (a file system that stalls, an output that blocks) may
// be abandoned: it then releases itself once the call returns, and reports nothing more.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "music_service/entry_list.h"
#include "music_service/gstreamer/gst_ref.h"
#include "music_service/loudness.h"
#include "music_service/transport/engine.h"

namespace tolvane {

// What a pipeline reports, besides the engine's own events.
namespace pipeline_event {
// The output plays.
struct Playing {};
// The file of `entry` was found, a regular file, and handed to GStreamer.
struct Opened {
  std::size_t entry = 0;
};
}  // namespace pipeline_event

using PipelineEvent = std::variant<EngineEvent, pipeline_event::Playing, pipeline_event::Opened>;

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  // Any of the pipeline's threads, with the serial of the load the event is about and the last seek
  // taken up when it happened (see seek()).
  using Listener = std::function<void(std::uint64_t serial, std::uint64_t gate, PipelineEvent event)>;

  // Starts the pipeline's thread; the pipeline itself is made by the first load, once GStreamer is
  // initialised. `outputDescription` describes the audio output (audio_output.h); each song is played
  // with the gain `loudness` gives it (loudness.h).
  static std::shared_ptr<Pipeline> start(std::string outputDescription, Loudness loudness, double volume,
                                         Listener listener);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Drops what was loaded and loads entry `entry` of `entries` at `seconds`, paused, or playing with
  // `playing`; the entries after it follow. Events of this load carry `serial`.
  void load(std::uint64_t serial, std::uint64_t gate, std::shared_ptr<const EntryList> entries, std::size_t entry,
            double seconds, bool playing);
  void play(std::uint64_t serial);
  void pause(std::uint64_t serial);
  // Moves within `entry`; loads it again there when the output has moved on from it. Until it has
  // landed, position() asked with `gate` tells nothing.
  void seek(std::uint64_t serial, std::uint64_t gate, std::size_t entry, double seconds);
  // Drops what is loaded and releases the output.
  void unload();
  void setVolume(double level);
  // Gives the pipeline up: its thread ends once its work in hand returns, releasing the pipeline, and
  // nothing more is reported.
  void abandon();

  // True when the pipeline's thread has been inside one call for longer than `limit`.
  bool stuckFor(std::chrono::steady_clock::duration limit) const;
  // Waits up to `limit` for the pipeline's thread to have ended after abandon(); true if it has.
  bool awaitEnd(std::chrono::steady_clock::duration limit) const;
  // Where the output stands in load `serial`, when it plays something it knows and the seek `gate`
  // (0: none) has landed. Within an entry it only moves on, until the next seek or load.
  std::optional<EnginePosition> position(std::uint64_t serial, std::uint64_t gate) const;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  Pipeline(Key, std::string outputDescription, Loudness loudness, double volume, Listener listener);

 private:
  using Job = std::function<void()>;

  // One entry's file, decoded, feeding one of concat's inputs.
  struct Source {
    std::size_t entry = 0;
    guint group = 0;  // the group id its stream carries, which tells the output whose samples come
    GstRef<GstElement> bin;
    GstPad* ghost = nullptr;  // the bin's output, owned by the bin
    GstRef<GstPad> concatPad;
    bool started = false;  // its own state set, after the pipeline's
    bool failed = false;   // reported as failing
  };

  // Any thread.
  void post(Job job);
  void run();

  // The pipeline's thread.
  void report(std::uint64_t serial, std::uint64_t gate, PipelineEvent event);
  void report(std::uint64_t serial, PipelineEvent event);
  void report(PipelineEvent event) { report(serial_, std::move(event)); }
  Result<void> build();
  bool openOutput();
  void doLoad(std::uint64_t serial, std::shared_ptr<const EntryList> entries, std::size_t entry, double seconds,
              bool playing);
  void doSeek(std::uint64_t serial, std::uint64_t gate, std::size_t entry, double seconds);
  void startSources();
  void forgetPosition();
  void reloadAt(std::size_t entry, double seconds);
  void topUp();
  bool addSource(std::size_t entry);
  void removeSource(std::deque<Source>::iterator source);
  // concat's input for the next source: the one requested ahead when the last source ended first,
  // else a new one.
  GstRef<GstPad> nextConcatPad();
  void dropSpareConcatPad();
  void dropSources();
  void setState(GstState state);
  void setPendingSeek(std::optional<double> seconds);
  bool seekWithin(double seconds);
  void applyVolume();
  void sample();
  bool clockLeapt();
  void onClockLeap();
  bool isActive(const Source& source) const;
  void tidy();
  Source* sourceContaining(GstObject* object);
  void onAsyncDone();
  void onStreamStarted(std::size_t entry);
  void onError(GstObject* from, const Error& error);
  void onSourceFailed(GstElement* bin, const Error& error);
  void onOutputFailed(const Error& error);
  void onEndOfStream();
  void release();
  // Sharing mutex held.
  std::optional<EnginePosition> estimate() const;

  // GStreamer's threads.
  static GstBusSyncReply onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
  static GstPadProbeReturn onOutputData(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn onSourceEvent(GstPad* pad, GstPadProbeInfo* info, gpointer group);
  static GstPadProbeReturn onGainInput(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn onSourceEnd(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static void onDecodedPad(GstElement* decoder, GstPad* pad, gpointer ghost);
  static void onNoMorePads(GstElement* decoder, gpointer ghost);

  const std::string outputDescription_;
  const Loudness loudness_;
  const Listener listener_;

  // The job queue, and the thread's state as others see it.
  mutable std::mutex jobsMutex_;
  std::condition_variable jobsReady_;
  std::deque<Job> jobs_;
  bool abandoned_ = false;                    // guarded by jobsMutex_
  std::atomic<std::int64_t> callStarted_{0};  // steady-clock nanoseconds of the job in hand, 0 when idle

  // What the pipeline's thread alone touches.
  GstRef<GstElement> pipeline_;
  GstElement* concat_ = nullptr;  // owned by the pipeline
  GstElement* gain_ = nullptr;
  GstElement* volume_ = nullptr;
  GstElement* output_ = nullptr;
  GstElement* streamVolume_ = nullptr;  // the output's own volume (a sound server's stream), when it has one
  GstRef<GstPad> outputPad_;
  gulong outputProbe_ = 0;
  bool outputOpen_ = false;
  double level_ = 1.0;
  std::uint64_t serial_ = 0;
  std::shared_ptr<const EntryList> entries_;
  std::size_t nextToAdd_ = 0;
  std::deque<Source> sources_;
  guint nextGroup_ = 1;
  GstState target_ = GST_STATE_PAUSED;
  std::optional<double> pendingSeek_;
  bool settling_ = false;  // a state change or a seek has yet to complete
  bool playing_ = false;   // the pipeline has reached the playing state since it was last asked to pause
  std::chrono::steady_clock::time_point playingSince_{};  // when it last reached the playing state

  bool prerolled_ = false;  // the load has prerolled since it was made
  // Where the last load or seek takes the output: where a load made again before it landed starts.
  EnginePosition headedFor_{};
  bool playedOut_ = false;  // the load has reported the queue's end
  // The pipeline's clock as last read, and when.
  struct ClockReading {
    GstRef<GstClock> clock;
    GstClockTime time = GST_CLOCK_TIME_NONE;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<ClockReading> startOf(GstClock* clock, GstClockTime time) const;
  std::optional<ClockReading> clockRead_;
  std::chrono::steady_clock::time_point builtAt_{};  // when the pipeline and its output were made

  // What GStreamer's threads, the pipeline's thread and the main loop share, under sharedMutex_.
  mutable std::mutex sharedMutex_;
  std::uint64_t sharedSerial_ = 0;  // the load whose events are reported; 0 while none
  // Group id -> the entry whose stream carries it, and the gain it is played with.
  struct Group {
    std::size_t entry = 0;
    double gain = 1.0;
  };
  std::map<guint, Group> groups_;
  // concat, for the streaming threads; its input for the last source made; whether entries remain
  // to be made sources of; and an input requested for the next source before it was made (when the
  // last one ended first, so that concat waits for it rather than ending).
  GstElement* sharedConcat_ = nullptr;
  GstPad* lastConcatPad_ = nullptr;
  bool moreToMake_ = false;
  GstRef<GstPad> spareConcatPad_;
  std::optional<std::size_t> awaiting_;     // whose stream began at the output, before its first sample
  std::optional<std::size_t> outputEntry_;  // whose samples the output takes
  GstSegment segment_{};
  double lastEnd_ = 0.0;  // where the last samples the output took end, in the stream of outputEntry_
  double sampled_ = 0.0;  // the position last read from the pipeline
  std::chrono::steady_clock::time_point sampledAt_{};
  bool running_ = false;                        // the output is playing: the position moves on from sampled_
  bool known_ = false;                          // the position can be told
  bool seekPending_ = false;                    // a seek waits for the load to preroll
  std::optional<std::size_t> seekingIn_;        // a seek on its way, within this entry
  std::uint64_t gate_ = 0;                      // the last seek taken up
  mutable std::optional<EnginePosition> told_;  // the position last told, which the next may not be below

  mutable std::mutex endMutex_;
  mutable std::condition_variable endReached_;
  bool ended_ = false;
};

}  // namespace tolvane

#include "music_service/gstreamer/pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "music_service/gstreamer/audio_output.h"
#include "music_service/gstreamer/player_error.h"
#include "platform/memory.h"

namespace tolvane {

namespace {

using SteadyTime = std::chrono::steady_clock;

// The entry that plays and the two after it are made ahead; a source prerolls in milliseconds, so
// even very short songs find the next one ready.
constexpr std::size_t sourcesAhead = 3;
// A queue of this many entries or more is large: its memory is given back when it goes.
constexpr std::size_t largeQueue = 10'000;
// While the output plays, the position is read this often, and moves on with the clock in between.
constexpr auto sampleInterval = std::chrono::milliseconds(250);
// For the first moments of playing, when an output's clock is most likely to fail (see
// Pipeline::clockLeapt()), the clock and position are read this often, so that a failed clock is
// replaced before much is heard.
constexpr auto startingSampleInterval = std::chrono::milliseconds(20);
constexpr auto startingPeriod = std::chrono::seconds(1);
// An output's clock never runs this much ahead of the time that passes between two readings of it;
// one that does has failed (see Pipeline::clockLeapt()).
constexpr auto clockLeapLimit = std::chrono::seconds(10);

gint64 nanosecondsOf(double seconds) {
  constexpr double latest = static_cast<double>(std::numeric_limits<gint64>::max() / GST_SECOND);
  if (!(seconds > 0.0)) return 0;
  return static_cast<gint64>(std::min(seconds, latest) * static_cast<double>(GST_SECOND));
}

double secondsOf(guint64 nanoseconds) { return static_cast<double>(nanoseconds) / static_cast<double>(GST_SECOND); }

// The error of a file that cannot be read, as GStreamer's file source words it.
Error unreadable(int error) {
  if (error == ENOENT || error == ENOTDIR) {
    return Error{g_quark_to_string(GST_RESOURCE_ERROR), GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found."};
  }
  return Error{g_quark_to_string(GST_RESOURCE_ERROR), GST_RESOURCE_ERROR_OPEN_READ,
               std::string("Could not open resource for reading: ") + std::strerror(error)};
}

// A reference that jobs can carry (they are copied).
template <typename T>
std::shared_ptr<T> sharedRef(T* object) {
  return std::shared_ptr<T>(static_cast<T*>(gst_object_ref(object)), [](T* held) { gst_object_unref(held); });
}

bool isWithin(GstObject* object, GstElement* element) {
  return object == GST_OBJECT(element) || gst_object_has_as_ancestor(object, GST_OBJECT(element));
}

Pipeline* ownerOf(GstPad* ghost) {
  return static_cast<Pipeline*>(g_object_get_data(G_OBJECT(ghost), "tolvane-pipeline"));
}

}  // namespace

// ---- the thread and its queue ----

std::shared_ptr<Pipeline> Pipeline::start(std::string outputDescription, Loudness loudness, double volume,
                                          Listener listener) {
  auto pipeline =
      std::make_shared<Pipeline>(Key{}, std::move(outputDescription), loudness, volume, std::move(listener));
  // The thread holds the pipeline until it ends, which it may do after everyone else has let go
  // (an abandoned pipeline releases itself once its stuck call returns).
  std::thread([self = pipeline] { self->run(); }).detach();
  return pipeline;
}

Pipeline::Pipeline(Key, std::string outputDescription, Loudness loudness, double volume, Listener listener)
    : outputDescription_(std::move(outputDescription)),
      loudness_(loudness),
      listener_(std::move(listener)),
      level_(volume) {
  gst_segment_init(&segment_, GST_FORMAT_TIME);
}

Pipeline::~Pipeline() = default;

void Pipeline::post(Job job) {
  {
    std::lock_guard lock(jobsMutex_);
    if (abandoned_) return;
    jobs_.push_back(std::move(job));
  }
  jobsReady_.notify_one();
}

void Pipeline::abandon() {
  {
    std::lock_guard lock(jobsMutex_);
    abandoned_ = true;
    jobs_.clear();
  }
  jobsReady_.notify_one();
}

bool Pipeline::stuckFor(SteadyTime::duration limit) const {
  const std::int64_t started = callStarted_.load(std::memory_order_acquire);
  if (started == 0) return false;
  return SteadyTime::now().time_since_epoch() - std::chrono::nanoseconds(started) > limit;
}

bool Pipeline::awaitEnd(SteadyTime::duration limit) const {
  std::unique_lock lock(endMutex_);
  return endReached_.wait_for(lock, limit, [this] { return ended_; });
}

void Pipeline::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobsMutex_);
      const auto ready = [this] { return abandoned_ || !jobs_.empty(); };
      if (playing_) {
        const bool starting = SteadyTime::now() - playingSince_ < startingPeriod;
        jobsReady_.wait_for(lock, starting ? startingSampleInterval : sampleInterval, ready);
      } else {
        jobsReady_.wait(lock, ready);
      }
      if (abandoned_) break;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    callStarted_.store(SteadyTime::now().time_since_epoch().count(), std::memory_order_release);
    if (job) {
      job();
    } else {
      sample();
    }
    callStarted_.store(0, std::memory_order_release);
  }
  release();
  {
    std::lock_guard lock(endMutex_);
    ended_ = true;
  }
  endReached_.notify_all();
}

void Pipeline::report(std::uint64_t serial, std::uint64_t gate, PipelineEvent event) {
  {
    std::lock_guard lock(jobsMutex_);
    if (abandoned_) return;
  }
  listener_(serial, gate, std::move(event));
}

void Pipeline::report(std::uint64_t serial, PipelineEvent event) {
  std::uint64_t gate = 0;
  {
    std::lock_guard lock(sharedMutex_);
    gate = gate_;
  }
  report(serial, gate, std::move(event));
}

// ---- what the main loop asks ----

void Pipeline::load(std::uint64_t serial, std::uint64_t gate, std::shared_ptr<const EntryList> entries,
                    std::size_t entry, double seconds, bool playing) {
  post([this, serial, gate, entries = std::move(entries), entry, seconds, playing]() mutable {
    {
      std::lock_guard lock(sharedMutex_);
      gate_ = gate;
    }
    doLoad(serial, std::move(entries), entry, seconds, playing);
  });
}

void Pipeline::play(std::uint64_t serial) {
  post([this, serial] {
    if (serial != serial_ || !pipeline_) return;
    target_ = GST_STATE_PLAYING;
    if (!pendingSeek_) setState(GST_STATE_PLAYING);
  });
}

void Pipeline::pause(std::uint64_t serial) {
  post([this, serial] {
    if (serial != serial_ || !pipeline_) return;
    target_ = GST_STATE_PAUSED;
    playing_ = false;
    setState(GST_STATE_PAUSED);
    sample();
  });
}

void Pipeline::seek(std::uint64_t serial, std::uint64_t gate, std::size_t entry, double seconds) {
  post([this, serial, gate, entry, seconds] { doSeek(serial, gate, entry, seconds); });
}

void Pipeline::unload() {
  post([this] { release(); });
}

void Pipeline::setVolume(double level) {
  post([this, level] {
    level_ = level;
    applyVolume();
  });
}

std::optional<EnginePosition> Pipeline::position(std::uint64_t serial, std::uint64_t gate) const {
  std::lock_guard lock(sharedMutex_);
  if (serial != sharedSerial_ || gate != gate_ || !known_) return std::nullopt;
  const std::optional<EnginePosition> now = estimate();
  if (now) told_ = now;
  return now;
}

std::optional<EnginePosition> Pipeline::estimate() const {
  if (!outputEntry_) return std::nullopt;
  double seconds = sampled_;
  if (running_) seconds += std::chrono::duration<double>(SteadyTime::now() - sampledAt_).count();
  // Never past the samples the output has taken: when it stops taking them (a sound server that
  // stalls), the position stops there.
  if (lastEnd_ >= sampled_) seconds = std::min(seconds, lastEnd_);
  seconds = std::max(seconds, 0.0);
  // A reading of the pipeline may come in a little behind the clock's estimate: the position does
  // not go back for it.
  if (told_ && told_->entry == *outputEntry_) seconds = std::max(seconds, told_->seconds);
  return EnginePosition{*outputEntry_, seconds};
}

// Sharing mutex held: until the pipeline is read again, the position is not known.
void Pipeline::forgetPosition() {
  known_ = false;
  told_.reset();
}

// ---- the pipeline's thread ----

Result<void> Pipeline::build() {
  // concat ! audioconvert ! audioresample [! audio/x-raw,format=F32LE] ! volume (the gain) ! volume
  // [! audioconvert] ! the output. With loudness normalisation the gain works on float samples (so
  // that a song's samples are its own times its gain) and the output is given what it takes after
  // it; without it, the chain is left as it has always been, so that the samples pass untouched.
  const bool normalising = loudness_.mode != ReplayGainMode::off;
  GstRef<GstElement> pipeline = sinkRef(gst_pipeline_new("tolvane"));
  std::vector<GstElement*> chain = {gst_element_factory_make("concat", nullptr),
                                    gst_element_factory_make("audioconvert", nullptr),
                                    gst_element_factory_make("audioresample", nullptr)};
  if (normalising) {
    GstElement* const floats = gst_element_factory_make("capsfilter", nullptr);
    if (floats) {
      GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", nullptr);
      g_object_set(floats, "caps", caps, nullptr);
      gst_caps_unref(caps);
    }
    chain.push_back(floats);
  }
  GstElement* const gain = gst_element_factory_make("volume", "gain");
  GstElement* const volume = gst_element_factory_make("volume", "volume");
  chain.push_back(gain);
  chain.push_back(volume);
  if (normalising) chain.push_back(gst_element_factory_make("audioconvert", nullptr));
  bool complete = true;
  for (GstElement* element : chain) {
    if (element) {
      gst_bin_add(GST_BIN(pipeline.get()), element);
    } else {
      complete = false;
    }
  }
  if (!complete) {
    return playerError(PlayerError::noGStreamer,
                       "GStreamer lacks the elements that play a queue (gstreamer1.0-plugins-base is missing)");
  }
  Result<GstRef<GstElement>> output = makeAudioOutput(outputDescription_);
  if (!output) return output.error();
  GstElement* const sink = output.value().get();
  gst_bin_add(GST_BIN(pipeline.get()), sink);
  chain.push_back(sink);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i], chain[i + 1])) {
      return playerError(PlayerError::noOutput, "the audio output '" + outputDescription_ + "' takes no audio");
    }
  }
  pipeline_ = std::move(pipeline);
  builtAt_ = SteadyTime::now();
  concat_ = chain.front();
  {
    std::lock_guard lock(sharedMutex_);
    sharedConcat_ = concat_;
  }
  gain_ = gain;
  volume_ = volume;
  output_ = sink;
  if (normalising) {
    // Each stream's gain is set as its start passes into the gain stage, ahead of its first sample.
    GstRef<GstPad> gainInput = adoptRef(gst_element_get_static_pad(gain, "sink"));
    gst_pad_add_probe(gainInput.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onGainInput, this, nullptr);
  }
  outputPad_ = adoptRef(gst_element_get_static_pad(sink, "sink"));
  outputProbe_ = gst_pad_add_probe(
      outputPad_.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      onOutputData, this, nullptr);
  GstRef<GstBus> bus = adoptRef(gst_element_get_bus(pipeline_.get()));
  gst_bus_set_sync_handler(bus.get(), onBusMessage, this, nullptr);
  return {};
}

// Releases the pipeline and everything in it: the output is closed, every thread of GStreamer's
// stopped. Nothing loaded, nothing reported afterwards until the next load.
void Pipeline::release() {
  {
    std::lock_guard lock(sharedMutex_);
    sharedSerial_ = 0;
  }
  serial_ = 0;
  if (!pipeline_) return;
  dropSources();
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  GstRef<GstBus> bus = adoptRef(gst_element_get_bus(pipeline_.get()));
  gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  if (outputProbe_ != 0) gst_pad_remove_probe(outputPad_.get(), outputProbe_);
  outputProbe_ = 0;
  outputPad_.reset();
  streamVolume_ = nullptr;
  {
    std::lock_guard lock(sharedMutex_);
    sharedConcat_ = nullptr;
  }
  concat_ = gain_ = volume_ = output_ = nullptr;
  clockRead_.reset();
  pipeline_.reset();
  outputOpen_ = false;
  // The queue's entries may go here, after the player has let them go: a large queue's memory goes
  // back to the system from here then.
  const bool large = entries_ && entries_.use_count() == 1 && entries_->size() >= largeQueue;
  entries_.reset();
  if (large) returnFreeMemory();
}

bool Pipeline::openOutput() {
  // Ready, the output has connected to its sound server or opened its device; a failure comes as an
  // error message.
  if (gst_element_set_state(pipeline_.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) return false;
  if (std::optional<Error> none = silentStandIn(output_)) {
    report(engine_event::OutputLost{*none, std::nullopt});
    release();
    return false;
  }
  // A sound server's stream has a volume of its own, the one its mixer shows: it is the player's.
  // (The interface is registered by the audio library the output's plugin brings, if any; its
  // "volume" property is linear.)
  const GType streamVolume = g_type_from_name("GstStreamVolume");
  streamVolume_ = streamVolume != 0 ? gst_bin_get_by_interface(GST_BIN(output_), streamVolume) : nullptr;
  if (streamVolume_) g_object_unref(streamVolume_);  // owned by the output
  answerFormatsFromTemplates(output_);
  outputOpen_ = true;
  applyVolume();
  return true;
}

void Pipeline::applyVolume() {
  if (!pipeline_) return;
  g_object_set(streamVolume_ ? streamVolume_ : volume_, "volume", level_, nullptr);
}

void Pipeline::setPendingSeek(std::optional<double> seconds) {
  pendingSeek_ = seconds;
  std::lock_guard lock(sharedMutex_);
  seekPending_ = seconds.has_value();
}

void Pipeline::setState(GstState state) {
  if (state == GST_STATE_PLAYING) playing_ = false;  // until the pipeline says it is there
  gst_element_set_state(pipeline_.get(), state);
}

void Pipeline::doLoad(std::uint64_t serial, std::shared_ptr<const EntryList> entries, std::size_t entry, double seconds,
                      bool playing) {
  if (!pipeline_) {
    if (Result<void> built = build(); !built) {
      report(serial, engine_event::OutputLost{built.error(), std::nullopt});
      release();
      return;
    }
  }
  dropSources();
  serial_ = serial;
  {
    std::lock_guard lock(sharedMutex_);
    sharedSerial_ = serial;
  }
  if (!outputOpen_ && !openOutput()) return;
  entries_ = std::move(entries);
  nextToAdd_ = entry;
  headedFor_ = EnginePosition{entry, seconds};
  playedOut_ = false;
  target_ = playing ? GST_STATE_PLAYING : GST_STATE_PAUSED;
  setPendingSeek(seconds > 0.0 ? std::optional<double>(seconds) : std::nullopt);
  prerolled_ = false;
  topUp();
  if (sources_.empty()) {
    report(engine_event::QueueEnded{});
    return;
  }
  // A start within the entry prerolls paused, seeks, then plays.
  setState(pendingSeek_ ? GST_STATE_PAUSED : target_);
  startSources();
}

void Pipeline::dropSources() {
  {
    std::lock_guard lock(sharedMutex_);
    sharedSerial_ = 0;
    groups_.clear();
    awaiting_.reset();
    outputEntry_.reset();
    forgetPosition();
    running_ = false;
    lastEnd_ = 0.0;
    seekingIn_.reset();
  }
  playing_ = false;
  prerolled_ = false;
  setPendingSeek(std::nullopt);
  if (!pipeline_) return;
  dropSpareConcatPad();
  {
    std::lock_guard lock(sharedMutex_);
    lastConcatPad_ = nullptr;
    moreToMake_ = false;
  }
  // Ready, every streaming thread has stopped (concat lets those that wait for their turn go) and the
  // output stays open for the next load.
  GstState state = GST_STATE_NULL;
  GstState pending = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline_.get(), &state, &pending, 0);
  if (state > GST_STATE_READY || pending > GST_STATE_READY) gst_element_set_state(pipeline_.get(), GST_STATE_READY);
  while (!sources_.empty()) removeSource(sources_.begin());
}

void Pipeline::topUp() {
  if (!entries_) return;
  // The sources concat has yet to finish: the one it plays and those after it (ended ones wait to be
  // dropped until the pipeline plays).
  const auto unfinished = [this] {
    GstPad* active = nullptr;
    g_object_get(concat_, "active-pad", &active, nullptr);
    GstRef<GstPad> owned(active);
    const auto current = std::find_if(sources_.begin(), sources_.end(),
                                      [active](const Source& s) { return s.concatPad.get() == active; });
    return static_cast<std::size_t>(std::distance(current, sources_.end()));
  };
  while (unfinished() < sourcesAhead && nextToAdd_ < entries_->size()) addSource(nextToAdd_++);
  {
    std::lock_guard lock(sharedMutex_);
    moreToMake_ = nextToAdd_ < entries_->size();
  }
  // An input requested ahead for a source that none of the remaining entries could become.
  if (nextToAdd_ >= entries_->size()) dropSpareConcatPad();
  if (prerolled_ || playing_) startSources();
}

GstRef<GstPad> Pipeline::nextConcatPad() {
  {
    std::lock_guard lock(sharedMutex_);
    if (spareConcatPad_) return std::move(spareConcatPad_);
  }
  GstRef<GstPad> pad = adoptRef(gst_element_request_pad_simple(concat_, "sink_%u"));
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onSourceEnd, this, nullptr);
  std::lock_guard lock(sharedMutex_);
  lastConcatPad_ = pad.get();
  return pad;
}

void Pipeline::dropSpareConcatPad() {
  GstRef<GstPad> spare;
  {
    std::lock_guard lock(sharedMutex_);
    spare = std::move(spareConcatPad_);
    if (spare && lastConcatPad_ == spare.get()) lastConcatPad_ = nullptr;
  }
  if (spare) gst_element_release_request_pad(concat_, spare.get());
}

bool Pipeline::addSource(std::size_t entry) {
  const QueueEntry& queued = entries_->at(entry);
  if (!queued.song || !queued.song->url) {
    report(engine_event::EntryFailed{entry, playerError(PlayerError::noFile, "the song has no file to play")});
    return false;
  }
  GError* failure = nullptr;
  GCharRef path(g_filename_from_uri(queued.song->url->c_str(), nullptr, &failure));
  GErrorRef invalid(failure);
  if (!path) {
    report(engine_event::EntryFailed{entry, playerError(PlayerError::noFile, "the song's link is not a file")});
    return false;
  }
  // Only a regular file is handed to GStreamer: a FIFO, a device or a folder would hold it up or
  // make no sense.
  struct stat file {};
  if (::stat(path.get(), &file) != 0) {
    report(engine_event::EntryFailed{entry, unreadable(errno)});
    return false;
  }
  if (!S_ISREG(file.st_mode)) {
    report(engine_event::EntryFailed{entry, playerError(PlayerError::noFile, "the song's file is not a regular file")});
    return false;
  }
  report(pipeline_event::Opened{entry});

  GstElement* const reader = gst_element_factory_make("filesrc", nullptr);
  GstElement* const decoder = gst_element_factory_make("decodebin", nullptr);
  if (!reader || !decoder) {
    if (reader) gst_object_unref(gst_object_ref_sink(reader));
    if (decoder) gst_object_unref(gst_object_ref_sink(decoder));
    report(engine_event::EntryFailed{
        entry,
        playerError(PlayerError::noGStreamer, "GStreamer lacks filesrc or decodebin (gstreamer1.0-plugins-base)")});
    return false;
  }
  g_object_set(reader, "location", path.get(), nullptr);
  // Audio only: a picture or video stream in the file is left undecoded.
  GstCaps* audio = gst_caps_new_empty_simple("audio/x-raw");
  g_object_set(decoder, "caps", audio, nullptr);
  gst_caps_unref(audio);

  Source source;
  source.entry = entry;
  source.group = nextGroup_++;
  // A source is a bin of its own, beside the pipeline rather than in it: its state is its own, so
  // that the pipeline's state changes never wait for a source nor fail with one; its messages go to
  // the pipeline's bus all the same.
  source.bin = sinkRef(gst_bin_new(nullptr));
  gst_bin_add_many(GST_BIN(source.bin.get()), reader, decoder, nullptr);
  gst_element_link(reader, decoder);
  source.ghost = gst_ghost_pad_new_no_target("src", GST_PAD_SRC);
  g_object_set_data(G_OBJECT(source.ghost), "tolvane-pipeline", this);
  gst_element_add_pad(source.bin.get(), source.ghost);
  gst_pad_add_probe(source.ghost, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onSourceEvent, GUINT_TO_POINTER(source.group),
                    nullptr);
  g_signal_connect(decoder, "pad-added", G_CALLBACK(onDecodedPad), source.ghost);
  g_signal_connect(decoder, "no-more-pads", G_CALLBACK(onNoMorePads), source.ghost);
  {
    std::lock_guard lock(sharedMutex_);
    groups_[source.group] = Group{entry, gainOf(*entries_, entry, loudness_)};
  }
  source.concatPad = nextConcatPad();
  GstRef<GstBus> bus = adoptRef(gst_element_get_bus(pipeline_.get()));
  gst_element_set_bus(source.bin.get(), bus.get());
  gst_pad_link_full(source.ghost, source.concatPad.get(), GST_PAD_LINK_CHECK_NOTHING);
  sources_.push_back(std::move(source));
  return true;
}

// Once concat takes data (the pipeline paused or playing), the sources not yet started start.
void Pipeline::startSources() {
  for (Source& source : sources_) {
    if (!std::exchange(source.started, true)) gst_element_set_state(source.bin.get(), GST_STATE_PAUSED);
  }
}

void Pipeline::removeSource(std::deque<Source>::iterator source) {
  // concat lets go of the source first (its thread may wait there for its turn), then the source
  // stops.
  gst_element_release_request_pad(concat_, source->concatPad.get());
  source->concatPad.reset();
  gst_element_set_state(source->bin.get(), GST_STATE_NULL);
  gst_element_set_bus(source->bin.get(), nullptr);
  {
    std::lock_guard lock(sharedMutex_);
    groups_.erase(source->group);
  }
  sources_.erase(source);
}

bool Pipeline::isActive(const Source& source) const {
  GstPad* active = nullptr;
  g_object_get(concat_, "active-pad", &active, nullptr);
  GstRef<GstPad> owned(active);
  return active != nullptr && active == source.concatPad.get();
}

Pipeline::Source* Pipeline::sourceContaining(GstObject* object) {
  for (Source& source : sources_) {
    if (isWithin(object, source.bin.get())) return &source;
  }
  return nullptr;
}

void Pipeline::doSeek(std::uint64_t serial, std::uint64_t gate, std::size_t entry, double seconds) {
  {
    std::lock_guard lock(sharedMutex_);
    gate_ = gate;
    forgetPosition();
  }
  if (serial != serial_ || !pipeline_) return;
  headedFor_ = EnginePosition{entry, seconds};
  const auto source =
      std::find_if(sources_.begin(), sources_.end(), [entry](const Source& s) { return s.entry == entry; });
  if (source == sources_.end() || !isActive(*source)) {
    // The output has moved on from the entry (its last samples are still on their way out): it is
    // loaded again at the position, followed by the same entries.
    reloadAt(entry, seconds);
    return;
  }
  if (!prerolled_) {
    setPendingSeek(seconds);
    return;
  }
  if (!seekWithin(seconds)) reloadAt(entry, seconds);
}

void Pipeline::reloadAt(std::size_t entry, double seconds) {
  doLoad(serial_, entries_, entry, seconds, target_ == GST_STATE_PLAYING);
}

void Pipeline::sample() {
  if (!pipeline_) return;
  if (clockLeapt()) {
    onClockLeap();
    return;
  }
  gint64 at = -1;
  const bool known = gst_element_query_position(pipeline_.get(), GST_FORMAT_TIME, &at) && at >= 0;
  std::lock_guard lock(sharedMutex_);
  running_ = playing_;
  if (!known || !outputEntry_) return;
  sampled_ = secondsOf(static_cast<guint64>(at));
  sampledAt_ = SteadyTime::now();
  known_ = prerolled_;
}

// Reads the pipeline's clock: true when it has run far ahead of the time that passed since it was
// last read. The clock of an output that plays on a sound server is the server's account of the
// stream, and PulseAudio's client library has been seen to answer, as a stream resumes under load,
// a time centuries ahead. An audio clock never goes back, so it stays there: the position can no
// longer be read and the output never reports its end, though its samples play on.
bool Pipeline::clockLeapt() {
  GstRef<GstClock> clock = adoptRef(gst_element_get_clock(pipeline_.get()));
  if (!clock) return false;
  // The time that passed between two readings is at most from the moment before the first to the
  // moment after the second, however long either call took.
  const SteadyTime::time_point before = SteadyTime::now();
  const GstClockTime time = gst_clock_get_time(clock.get());
  const SteadyTime::time_point after = SteadyTime::now();
  std::optional<ClockReading> last = std::exchange(clockRead_, ClockReading{std::move(clock), time, before});
  if (!last || last->clock != clockRead_->clock) last = startOf(clockRead_->clock.get(), time);
  if (!last || !GST_CLOCK_TIME_IS_VALID(time) || !GST_CLOCK_TIME_IS_VALID(last->time) || time <= last->time) {
    return false;
  }
  // (Counted unsigned: the leap may be as large as a clock time can be.)
  const GstClockTime passed = time - last->time;
  const auto plausible = std::chrono::duration_cast<std::chrono::nanoseconds>(after - last->at + clockLeapLimit);
  return passed > static_cast<GstClockTime>(plausible.count());
}

// What a clock that reads `time` is known to have read before it was first read. The output's own
// clock counts, for most outputs, the time it has played, from zero when the output was made; some
// (PipeWire's) tell the machine's time instead, and of those, as of the system's clock, nothing is
// known. A first reading far from both is a leap.
std::optional<Pipeline::ClockReading> Pipeline::startOf(GstClock* clock, GstClockTime time) const {
  if (!output_) return std::nullopt;
  GstRef<GstClock> own = adoptRef(gst_element_provide_clock(output_));
  const GstRef<GstClock> system = adoptRef(gst_system_clock_obtain());
  if (!own || own.get() != clock || own == system) return std::nullopt;
  const GstClockTime machine = gst_clock_get_time(system.get());
  const auto near = std::chrono::duration_cast<std::chrono::nanoseconds>(clockLeapLimit).count();
  if ((time > machine ? time - machine : machine - time) < static_cast<GstClockTime>(near)) return std::nullopt;
  return ClockReading{std::move(own), 0, builtAt_};
}

// The clock has leapt: the load is made again where the output stands, or, while a load or a seek
// has yet to land, where it was headed. The output's new stream keeps the clock's time, which then
// goes on from there as it should.
void Pipeline::onClockLeap() {
  if (playedOut_ || !entries_) return;  // nothing more to play
  std::optional<EnginePosition> at;
  {
    std::lock_guard lock(sharedMutex_);
    if (known_ && !seekPending_) at = estimate();
  }
  const EnginePosition from = at.value_or(headedFor_);
  reloadAt(from.entry, from.seconds);
}

void Pipeline::onAsyncDone() {
  prerolled_ = true;
  if (pendingSeek_) {
    const double seconds = *pendingSeek_;
    setPendingSeek(std::nullopt);
    seekWithin(seconds);
    return;
  }
  {
    std::lock_guard lock(sharedMutex_);
    seekingIn_.reset();  // landed
  }
  GstState state = GST_STATE_NULL;
  gst_element_get_state(pipeline_.get(), &state, nullptr, 0);
  if (target_ == GST_STATE_PLAYING && state != GST_STATE_PLAYING) setState(GST_STATE_PLAYING);
  sample();
}

// Seeks within the entry the last load or seek is headed for (the one that plays, or is about to).
bool Pipeline::seekWithin(double seconds) {
  {
    std::lock_guard lock(sharedMutex_);
    seekingIn_ = headedFor_.entry;
  }
  prerolled_ = false;
  return gst_element_seek_simple(pipeline_.get(), GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                 nanosecondsOf(seconds));
}

void Pipeline::onStreamStarted(std::size_t entry) {
  bool overtaken = false;
  {
    std::lock_guard lock(sharedMutex_);
    overtaken = seekingIn_ && *seekingIn_ != entry;
  }
  if (overtaken) {
    // The next entry began at the output while a seek within the one before was on its way: the
    // seek went to a source that had ended, and is lost. The entry is loaded again where the seek
    // was headed, followed by the same entries.
    reloadAt(headedFor_.entry, headedFor_.seconds);
    return;
  }
  const auto started =
      std::find_if(sources_.begin(), sources_.end(), [entry](const Source& s) { return s.entry == entry; });
  if (started == sources_.end()) return;
  Source& source = *started;
  gint64 length = -1;
  if (gst_pad_query_duration(source.ghost, GST_FORMAT_TIME, &length) && length > 0) {
    const double seconds = secondsOf(static_cast<guint64>(length));
    const QueueEntry& queued = entries_->at(entry);
    const std::optional<double> said = queued.song ? queued.song->duration : std::nullopt;
    if (!said || std::fabs(*said - seconds) >= 0.001) report(engine_event::DurationLearned{entry, seconds});
  }
  tidy();
  sample();
}

// Drops the sources that are done with, and makes the next ones. A source whose thread may be held
// by the output (the one that plays, or one that has just ended and whose end is on its way out) is
// dropped only while the pipeline plays: paused, the output holds that thread until it plays, and
// dropping the source would wait for it.
void Pipeline::tidy() {
  GstPad* active = nullptr;
  g_object_get(concat_, "active-pad", &active, nullptr);
  GstRef<GstPad> owned(active);
  const auto current =
      std::find_if(sources_.begin(), sources_.end(), [active](const Source& s) { return s.concatPad.get() == active; });
  for (auto source = sources_.begin(); source != sources_.end();) {
    const bool waiting = current != sources_.end() && std::distance(current, source) > 0;
    const bool ended = !waiting && source != current;
    const bool drop = (waiting && source->failed) || (playing_ && (ended || (source == current && source->failed)));
    if (!drop) {
      ++source;
      continue;
    }
    const bool wasCurrent = source == current;
    const std::size_t at = static_cast<std::size_t>(std::distance(sources_.begin(), source));
    removeSource(source);
    if (wasCurrent) return tidy();  // concat has moved on: look again
    source = sources_.begin() + static_cast<std::ptrdiff_t>(at);
  }
  topUp();
}

void Pipeline::onError(GstObject* from, const Error& error) {
  if (!pipeline_) return;
  if (Source* source = sourceContaining(from)) {
    onSourceFailed(source->bin.get(), error);
  } else if (isWithin(from, pipeline_.get())) {
    onOutputFailed(error);
  }
  // Otherwise it is the last word of a source already dropped.
}

void Pipeline::onSourceFailed(GstElement* bin, const Error& error) {
  const auto failed =
      std::find_if(sources_.begin(), sources_.end(), [bin](const Source& s) { return s.bin.get() == bin; });
  if (failed == sources_.end()) return;
  if (std::exchange(failed->failed, true)) return;  // said already
  report(engine_event::EntryFailed{failed->entry, error});
  const bool last = std::next(failed) == sources_.end() && nextToAdd_ >= entries_->size();
  if (last && isActive(*failed)) {
    // Nothing follows: the queue has ended (concat is left alone, since its end would have to wait
    // for a paused output).
    playedOut_ = true;
    report(engine_event::QueueEnded{});
    return;
  }
  tidy();
}

void Pipeline::onOutputFailed(const Error& error) {
  std::optional<double> at;
  {
    std::lock_guard lock(sharedMutex_);
    if (outputEntry_) at = lastEnd_;
  }
  report(engine_event::OutputLost{error, at});
  // A new output is made for the next load: one that failed may not recover.
  release();
}

void Pipeline::onEndOfStream() {
  if (entries_ && nextToAdd_ < entries_->size()) {
    // The entries made ahead ran out before the next could follow: the rest is loaded afresh.
    reloadAt(nextToAdd_, 0.0);
    return;
  }
  playedOut_ = true;
  report(engine_event::QueueEnded{});
}

// ---- GStreamer's threads ----

GstBusSyncReply Pipeline::onBusMessage(GstBus*, GstMessage* given, gpointer data) {
  // A handler that drops a message owns it, and must release it.
  const GstMessageRef owned(given);
  GstMessage* const message = owned.get();
  auto* const self = static_cast<Pipeline*>(data);
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(self->sharedMutex_);
    serial = self->sharedSerial_;
  }
  if (serial == 0) return GST_BUS_DROP;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE:
      if (!GST_IS_PIPELINE(GST_MESSAGE_SRC(message))) break;  // the pipeline's own, not a part's
      self->post([self, serial] {
        if (serial == self->serial_ && self->pipeline_) self->onAsyncDone();
      });
      break;
    case GST_MESSAGE_STATE_CHANGED: {
      if (!GST_IS_PIPELINE(GST_MESSAGE_SRC(message))) break;  // the pipeline's own, not a part's
      GstState now = GST_STATE_NULL;
      gst_message_parse_state_changed(message, nullptr, &now, nullptr);
      if (now != GST_STATE_PLAYING) break;
      self->post([self, serial] {
        if (serial != self->serial_ || !self->pipeline_) return;
        self->playing_ = true;
        self->playingSince_ = SteadyTime::now();
        self->tidy();
        self->sample();
      });
      self->report(serial, pipeline_event::Playing{});
      break;
    }
    case GST_MESSAGE_EOS:
      self->post([self, serial] {
        if (serial == self->serial_ && self->pipeline_) self->onEndOfStream();
      });
      break;
    case GST_MESSAGE_ERROR: {
      GError* failure = nullptr;
      gst_message_parse_error(message, &failure, nullptr);
      GErrorRef error(failure);
      Error reported = error ? errorOf(*error) : playerError(PlayerError::failed, "playback failed");
      self->post([self, serial, from = sharedRef(GST_MESSAGE_SRC(message)), reported = std::move(reported)] {
        if (serial == self->serial_) self->onError(from.get(), reported);
      });
      break;
    }
    case GST_MESSAGE_REQUEST_STATE: {
      GstState wanted = GST_STATE_PLAYING;
      gst_message_parse_request_state(message, &wanted);
      self->report(serial, engine_event::OutputHeld{wanted != GST_STATE_PLAYING});
      break;
    }
    default: break;
  }
  return GST_BUS_DROP;
}

GstPadProbeReturn Pipeline::onSourceEvent(GstPad*, GstPadProbeInfo* info, gpointer group) {
  // Each source's stream carries the source's group id to the output, which so learns whose samples
  // come.
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_STREAM_START) {
    GstEvent* event = gst_event_make_writable(GST_PAD_PROBE_INFO_EVENT(info));
    gst_event_set_group_id(event, GPOINTER_TO_UINT(group));
    GST_PAD_PROBE_INFO_DATA(info) = event;
  }
  return GST_PAD_PROBE_OK;
}

// A source's end reaching concat. When it is the last source made and entries remain, concat would
// end the whole stream here: it is given an input for the next source first, which it waits on.
GstPadProbeReturn Pipeline::onSourceEnd(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  auto* const self = static_cast<Pipeline*>(data);
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(self->sharedMutex_);
    if (pad != self->lastConcatPad_ || !self->moreToMake_ || !self->sharedConcat_ || self->spareConcatPad_) {
      return GST_PAD_PROBE_OK;
    }
    self->spareConcatPad_ = adoptRef(gst_element_request_pad_simple(self->sharedConcat_, "sink_%u"));
    if (self->spareConcatPad_) {
      gst_pad_add_probe(self->spareConcatPad_.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onSourceEnd, self, nullptr);
    }
    self->lastConcatPad_ = self->spareConcatPad_.get();
    serial = self->sharedSerial_;
  }
  self->post([self, serial] {
    if (serial == self->serial_ && self->pipeline_) self->topUp();
  });
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Pipeline::onGainInput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  guint group = 0;
  if (GST_EVENT_TYPE(event) != GST_EVENT_STREAM_START || !gst_event_parse_group_id(event, &group)) {
    return GST_PAD_PROBE_OK;
  }
  auto* const self = static_cast<Pipeline*>(data);
  double gain = 1.0;
  {
    std::lock_guard lock(self->sharedMutex_);
    if (const auto found = self->groups_.find(group); found != self->groups_.end()) gain = found->second.gain;
  }
  // The samples of the stream before this one have all passed the gain stage; this stream's come
  // after its start, through the same pad.
  GstRef<GstElement> stage = adoptRef(gst_pad_get_parent_element(pad));
  if (stage) g_object_set(stage.get(), "volume", gain, nullptr);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Pipeline::onOutputData(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* const self = static_cast<Pipeline*>(data);
  const GstPadProbeType type = GST_PAD_PROBE_INFO_TYPE(info);
  std::optional<std::size_t> started;
  std::optional<std::size_t> empty;  // a stream that ended without a sample
  bool overtaken = false;            // a stream that began while a seek within another was on its way
  std::uint64_t serial = 0;
  std::uint64_t gate = 0;
  {
    std::lock_guard lock(self->sharedMutex_);
    serial = self->sharedSerial_;
    gate = self->gate_;
    if ((type & (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) != 0) {
      GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
      switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_STREAM_START: {
          guint group = 0;
          if (gst_event_parse_group_id(event, &group)) {
            const auto entry = self->groups_.find(group);
            if (entry != self->groups_.end()) {
              empty = std::exchange(self->awaiting_, entry->second.entry);
              if (empty == entry->second.entry) empty.reset();  // the same stream again
            }
          }
          break;
        }
        case GST_EVENT_EOS: empty = std::exchange(self->awaiting_, std::nullopt); break;
        case GST_EVENT_SEGMENT: gst_event_copy_segment(event, &self->segment_); break;
        default: break;
      }
    }
  }
  if (empty && serial != 0) {
    self->report(serial, engine_event::EntryFailed{
                             *empty, playerError(PlayerError::noFile, "the file holds no audio that can be decoded")});
  }
  if ((type & (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) != 0) return GST_PAD_PROBE_OK;
  {
    std::lock_guard lock(self->sharedMutex_);
    GstBuffer* buffer = (type & GST_PAD_PROBE_TYPE_BUFFER) != 0
                            ? GST_PAD_PROBE_INFO_BUFFER(info)
                            : gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0);
    if (!buffer) return GST_PAD_PROBE_OK;
    const GstClockTime start = GST_BUFFER_PTS(buffer);
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);
    if (self->awaiting_) {
      // The first samples of a stream: from here on the output plays its entry.
      started = std::exchange(self->awaiting_, std::nullopt);
      self->outputEntry_ = started;
      guint64 from = 0;
      if (GST_CLOCK_TIME_IS_VALID(start) &&
          gst_segment_to_stream_time_full(&self->segment_, GST_FORMAT_TIME, start, &from) == 1) {
        self->sampled_ = secondsOf(from);
      } else {
        self->sampled_ = 0.0;
      }
      self->sampledAt_ = SteadyTime::now();
      // Not known while a seek has yet to take the output where it goes: once it has landed. (A stream
      // that begins while a seek within another entry is on its way has overtaken it: its start is
      // not told; the pipeline's thread loads the entry of the seek again.)
      overtaken = self->seekingIn_ && *self->seekingIn_ != *started;
      self->known_ = !self->seekPending_ && !overtaken;
    }
    if (GST_CLOCK_TIME_IS_VALID(start)) {
      guint64 end = 0;
      const GstClockTime last = start + (GST_CLOCK_TIME_IS_VALID(duration) ? duration : 0);
      if (gst_segment_to_stream_time_full(&self->segment_, GST_FORMAT_TIME, last, &end) == 1) {
        self->lastEnd_ = secondsOf(end);
      }
    }
  }
  if (started && serial != 0) {
    if (!overtaken) self->report(serial, gate, engine_event::StreamStarted{*started});
    self->post([self, serial, entry = *started] {
      if (serial == self->serial_ && self->pipeline_) self->onStreamStarted(entry);
    });
  }
  return GST_PAD_PROBE_OK;
}

void Pipeline::onDecodedPad(GstElement*, GstPad* pad, gpointer data) {
  auto* const ghost = static_cast<GstPad*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const bool audio = caps && gst_caps_get_size(caps) > 0 &&
                     g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/x-raw");
  if (caps) gst_caps_unref(caps);
  if (!audio) return;
  GstRef<GstPad> target = adoptRef(gst_ghost_pad_get_target(GST_GHOST_PAD(ghost)));
  if (!target) gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), pad);
}

void Pipeline::onNoMorePads(GstElement* decoder, gpointer data) {
  auto* const ghost = static_cast<GstPad*>(data);
  GstRef<GstPad> target = adoptRef(gst_ghost_pad_get_target(GST_GHOST_PAD(ghost)));
  if (target) return;
  Pipeline* const self = ownerOf(ghost);
  GstRef<GstElement> parent(GST_ELEMENT(gst_object_get_parent(GST_OBJECT(decoder))));
  if (!self || !parent) return;
  const std::shared_ptr<GstElement> bin = sharedRef(parent.get());
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(self->sharedMutex_);
    serial = self->sharedSerial_;
  }
  self->post([self, serial, bin] {
    if (serial == self->serial_ && self->pipeline_) {
      self->onSourceFailed(bin.get(), playerError(PlayerError::noFile, "the file holds no audio"));
    }
  });
}

}  // namespace tolvane

#include "music_service/gstreamer/gstreamer_engine.h"

#include <algorithm>
#include <thread>

#include "music_service/gstreamer/audio_output.h"
#include "music_service/gstreamer/player_error.h"

namespace tolvane {

// A readiness check of the output in progress on a thread of its own, and who waits for it.
struct GStreamerEngine::Probe {
  TimePoint started;
  std::vector<Completion> waiting;
  Timer overdue;
};

GStreamerEngine::GStreamerEngine(RunLoop& loop, GStreamerRuntime& runtime, std::string outputDescription,
                                 Loudness loudness)
    : loop_(loop), runtime_(runtime), outputDescription_(std::move(outputDescription)), loudness_(loudness) {
  runtime_.whenReady([this, alive = std::weak_ptr<bool>(alive_)](const Result<void>& initialised) {
    if (!alive.lock()) return;
    if (!initialised) {
      settle(initialised.error());
      return;
    }
    if (load_) sendLoad();
  });
}

GStreamerEngine::~GStreamerEngine() {
  if (!pipeline_) return;
  std::shared_ptr<Pipeline> pipeline = std::exchange(pipeline_, nullptr);
  pipeline->abandon();
  (void)pipeline->awaitEnd(std::chrono::seconds(5));
}

bool GStreamerEngine::usable() const { return runtime_.isReady(); }

Pipeline& GStreamerEngine::pipeline() {
  if (pipeline_ && pipeline_->stuckFor(stuckAfter)) abandonPipeline();
  if (!pipeline_) {
    pipeline_ = Pipeline::start(outputDescription_, loudness_, volume_,
                                [&loop = loop_, alive = std::weak_ptr<bool>(alive_), this](
                                    std::uint64_t serial, std::uint64_t gate, PipelineEvent event) {
                                  loop.post([alive, this, serial, gate, event = std::move(event)] {
                                    if (alive.lock()) onPipelineEvent(serial, gate, event);
                                  });
                                });
  }
  return *pipeline_;
}

void GStreamerEngine::abandonPipeline() {
  if (!pipeline_) return;
  pipeline_->abandon();
  pipeline_.reset();
}

void GStreamerEngine::sendLoad() {
  if (!load_ || !usable()) return;
  Pipeline& current = pipeline();
  current.load(serial_, seeks_, load_->entries, load_->entry, load_->seconds, wantsPlay_);
}

void GStreamerEngine::settle(const Result<void>& result) {
  for (const Completion& done : std::exchange(starting_, {})) done(result);
}

// ---- what the transport asks ----

void GStreamerEngine::load(std::shared_ptr<const EntryList> entries, std::size_t entry, double seconds) {
  ++serial_;
  settle(Result<void>{});  // plays asked for an earlier load are overtaken
  load_ = Load{std::move(entries), entry, seconds};
  wantsPlay_ = false;
  playing_ = false;
  opened_.reset();
  streaming_.reset();
  learnedLengths_.clear();
  watchdog_.invalidate();
  sendLoad();
}

void GStreamerEngine::play(Completion started) {
  if (!load_) {
    started(emptyQueueError());
    return;
  }
  if (playing_) {
    started(Result<void>{});
    return;
  }
  starting_.push_back(std::move(started));
  if (wantsPlay_) return;  // on its way already
  wantsPlay_ = true;
  watchStart();
  if (!usable()) return;
  if (pipeline_ && !pipeline_->stuckFor(stuckAfter)) {
    pipeline_->play(serial_);
  } else {
    sendLoad();  // on a new pipeline, from where playback stands
  }
}

void GStreamerEngine::pause() {
  if (const std::optional<EnginePosition> at = position(); at && load_) {
    load_->entry = at->entry;
    load_->seconds = at->seconds;
  }
  wantsPlay_ = false;
  playing_ = false;
  settle(Result<void>{});
  watchdog_.invalidate();
  if (pipeline_ && pipeline_->stuckFor(stuckAfter)) {
    abandonPipeline();  // the next play loads a new one from here
  } else if (pipeline_) {
    pipeline_->pause(serial_);
  }
}

void GStreamerEngine::seek(std::size_t entry, double seconds) {
  if (!load_) return;
  load_->entry = entry;
  load_->seconds = seconds;
  if (!usable()) return;
  if (pipeline_ && !pipeline_->stuckFor(stuckAfter)) {
    pipeline_->seek(serial_, ++seeks_, entry, seconds);
  } else {
    sendLoad();
  }
  if (playing_) watchHandover();
}

void GStreamerEngine::unload() {
  ++serial_;
  settle(Result<void>{});
  load_.reset();
  wantsPlay_ = false;
  playing_ = false;
  opened_.reset();
  streaming_.reset();
  watchdog_.invalidate();
  if (pipeline_ && pipeline_->stuckFor(stuckAfter)) {
    abandonPipeline();
  } else if (pipeline_) {
    pipeline_->unload();
  }
}

std::optional<EnginePosition> GStreamerEngine::position() const {
  if (!pipeline_ || !load_) return std::nullopt;
  return pipeline_->position(serial_, seeks_);
}

void GStreamerEngine::setVolume(double level) {
  volume_ = level;
  if (pipeline_) pipeline_->setVolume(level);
}

Error GStreamerEngine::emptyQueueError() const { return playerError(PlayerError::emptyQueue, "The queue is empty"); }

// ---- what the pipeline reports ----

void GStreamerEngine::forward(const EngineEvent& event) {
  if (onEvent_) onEvent_(event);
}

void GStreamerEngine::onPipelineEvent(std::uint64_t serial, std::uint64_t gate, const PipelineEvent& event) {
  if (serial != serial_ || !load_) return;
  // A song that began, or an end reached, before the pipeline took up the last seek is news of where
  // the output was before it: the seek (which loads the entry again if the output had moved on)
  // decides what comes now.
  if (gate < seeks_ && std::holds_alternative<EngineEvent>(event)) {
    const EngineEvent& reported = std::get<EngineEvent>(event);
    if (std::holds_alternative<engine_event::StreamStarted>(reported) ||
        std::holds_alternative<engine_event::QueueEnded>(reported)) {
      return;
    }
  }
  if (std::holds_alternative<pipeline_event::Playing>(event)) {
    if (!wantsPlay_) return;
    playing_ = true;
    // Playing means sound once an entry's samples have reached the output; an output that runs on
    // a load whose files hold nothing plays nothing.
    if (streaming_) startedPlaying();
    return;
  }
  if (const auto* opened = std::get_if<pipeline_event::Opened>(&event)) {
    opened_ = opened->entry;
    return;
  }
  const EngineEvent& reported = std::get<EngineEvent>(event);
  if (const auto* learned = std::get_if<engine_event::DurationLearned>(&reported)) {
    learnedLengths_[learned->entry] = learned->seconds;
    forward(reported);
    if (playing_ && streaming_ == learned->entry) watchHandover();
    return;
  }
  if (const auto* started = std::get_if<engine_event::StreamStarted>(&reported)) {
    const bool first = !streaming_;
    streaming_ = started->entry;
    outputWorks_ = true;
    load_->entry = started->entry;
    load_->seconds = 0.0;
    forward(reported);
    if (playing_ && first) {
      startedPlaying();
    } else if (playing_) {
      watchHandover();
    }
    return;
  }
  if (const auto* lost = std::get_if<engine_event::OutputLost>(&reported)) {
    outputWorks_ = false;
    playing_ = false;
    watchdog_.invalidate();
    // The pipeline has released the output: a play waiting for it fails with the reason; otherwise
    // the transport hears of the loss.
    if (!starting_.empty()) {
      wantsPlay_ = false;
      settle(lost->error);
    } else {
      forward(reported);
    }
    return;
  }
  forward(reported);
}

void GStreamerEngine::startedPlaying() {
  outputWorks_ = true;
  watchdog_.invalidate();
  settle(Result<void>{});
  watchHandover();
}

// ---- watchdogs ----

void GStreamerEngine::watchStart() {
  watchdog_ = loop_.schedule(startGrace, [this] { onStartOverdue(); });
}

void GStreamerEngine::onStartOverdue() {
  if (!wantsPlay_ || playing_ || !load_) return;
  if (opened_) {
    // The file was handed over and nothing plays: the output does not answer.
    abandonPipeline();
    const Error error = playerError(PlayerError::stalled, "the audio output did not start within 10 seconds");
    outputWorks_ = false;
    wantsPlay_ = false;
    if (!starting_.empty()) {
      settle(error);
    } else {
      forward(engine_event::OutputLost{error, std::nullopt});
    }
    return;
  }
  passOver(load_->entry, playerError(PlayerError::stalled, "the song's file could not be opened within 10 seconds"));
}

std::optional<double> GStreamerEngine::lengthOf(std::size_t entry) const {
  if (const auto learned = learnedLengths_.find(entry); learned != learnedLengths_.end()) return learned->second;
  const QueueEntry& queued = load_->entries->at(entry);
  if (!queued.song || !queued.song->duration) return std::nullopt;
  return *queued.song->duration;
}

void GStreamerEngine::watchHandover() {
  watchdog_.invalidate();
  if (!playing_ || !streaming_ || !load_) return;
  const std::optional<double> length = lengthOf(*streaming_);
  if (!length || !(*length > 0.0)) return;
  const std::optional<EnginePosition> at = position();
  const double left = std::max(*length - (at ? at->seconds : 0.0), 0.0);
  constexpr double longest = 24.0 * 3600.0;
  watchdog_ = loop_.schedule(std::chrono::duration_cast<Duration>(Seconds{std::min(left, longest)}) + handoverGrace,
                             [this, playing = *streaming_] { onHandoverOverdue(playing); });
}

void GStreamerEngine::onHandoverOverdue(std::size_t playing) {
  if (!playing_ || streaming_ != playing || !load_) return;
  const std::optional<EnginePosition> at = position();
  const std::optional<double> length = lengthOf(playing);
  // Short of its end by more than the output's buffer: the song stopped where it stands.
  constexpr double atItsEnd = 0.5;
  if (at && at->entry == playing && length && at->seconds + atItsEnd < *length) {
    resumeAt(playing, at->seconds);
    return;
  }
  if (playing + 1 >= load_->entries->size()) {
    // The last entry played to its end and the end never came through: it is played out.
    abandonPipeline();
    forward(engine_event::QueueEnded{});
    return;
  }
  passOver(playing + 1, playerError(PlayerError::stalled, "the song did not start after the one before it"));
}

void GStreamerEngine::resumeAt(std::size_t entry, double seconds) {
  abandonPipeline();
  ++serial_;  // whatever the old pipeline still says is of the past
  load_->entry = entry;
  load_->seconds = seconds;
  opened_.reset();
  playing_ = false;
  if (wantsPlay_) watchStart();
  sendLoad();
}

void GStreamerEngine::passOver(std::size_t entry, const Error& error) {
  abandonPipeline();
  forward(engine_event::EntryFailed{entry, error});
  if (!load_) return;
  if (entry + 1 >= load_->entries->size()) {
    forward(engine_event::QueueEnded{});
    return;
  }
  load_->entry = entry + 1;
  load_->seconds = 0.0;
  opened_.reset();
  playing_ = false;
  if (wantsPlay_) watchStart();
  sendLoad();
}

// ---- the output's readiness ----

void GStreamerEngine::checkOutput(Completion done) {
  if (outputWorks_) {
    done(Result<void>{});
    return;
  }
  runtime_.whenReady([this, alive = std::weak_ptr<bool>(alive_), done = std::move(done)](const Result<void>& ready) {
    if (!alive.lock()) return;
    if (!ready) {
      done(ready.error());
      return;
    }
    if (probe_ && loop_.now() - probe_->started >= probeGrace) {
      // One check has not come back: the output does not answer.
      done(playerError(PlayerError::stalled, "the audio output does not answer"));
      return;
    }
    const bool running = probe_ != nullptr;
    if (!running) probe_ = std::make_shared<Probe>();
    probe_->waiting.push_back(done);
    if (!running) startProbe();
  });
}

void GStreamerEngine::startProbe() {
  std::shared_ptr<Probe> probe = probe_;
  probe->started = loop_.now();
  const auto finish = [this, probe](const Result<void>& result) {
    for (const Completion& done : std::exchange(probe->waiting, {})) done(result);
    probe->overdue.invalidate();
  };
  probe->overdue = loop_.schedule(
      probeGrace, [finish] { finish(playerError(PlayerError::stalled, "the audio output does not answer")); });
  std::thread([&loop = loop_, alive = std::weak_ptr<bool>(alive_), this, probe, finish,
               description = outputDescription_] {
    Result<void> opened = probeAudioOutput(description);
    loop.post([alive, this, probe, finish, opened = std::move(opened)] {
      if (!alive.lock()) return;
      finish(opened);
      if (probe_ == probe) probe_.reset();
    });
  }).detach();
}

}  // namespace tolvane

#include "music_service/transport/transport_player.h"

#include <algorithm>
#include <utility>

namespace tolvane {

TransportPlayer::TransportPlayer(RunLoop& loop, std::unique_ptr<Engine> engine)
    : loop_(loop),
      engine_(std::move(engine)),
      queue_(std::make_shared<EntryQueue>(std::make_shared<const EntryList>())) {
  engine_->setEventHandler([this](const EngineEvent& event) { onEvent(event); });
}

TransportPlayer::~TransportPlayer() = default;

// ---- status, current entry, position ----

void TransportPlayer::changeStatus(PlaybackStatus status) {
  if (status == status_) return;
  stateWillChange_.send();
  status_ = status;
}

void TransportPlayer::moveTo(std::optional<std::size_t> entry) {
  if (queue_->current == entry) return;
  queue_->willChange.send();
  queue_->current = entry;
  const auto learned = entry ? learnedLengths_.find(*entry) : learnedLengths_.end();
  queue_->currentLength = learned != learnedLengths_.end() ? std::optional<double>(learned->second) : std::nullopt;
}

std::optional<double> TransportPlayer::songLength(std::size_t entry) const {
  if (const auto learned = learnedLengths_.find(entry); learned != learnedLengths_.end()) return learned->second;
  if (entry < queue_->entries->size()) {
    const QueueEntry& queued = queue_->entries->at(entry);
    if (queued.song && queued.song->duration) return queued.song->duration;
  }
  return engine_->lengthWithoutDuration();
}

std::optional<double> TransportPlayer::currentLength() const {
  if (!queue_->current) return std::nullopt;
  return songLength(*queue_->current);
}

double TransportPlayer::playbackTime() const {
  // Only an output that plays the current queue tells where it is; otherwise the position is where
  // it was left, or asked to be.
  if (status_ != PlaybackStatus::playing || !engineLoaded_ || !queue_->current) return heldPosition_;
  const std::optional<EnginePosition> at = engine_->position();
  if (!at) return heldPosition_;
  if (at->entry != *queue_->current) {
    // The output has begun the next entry, and the news is on its way here: the current one has
    // played out.
    return currentLength().value_or(heldPosition_);
  }
  // A stream may run a little past the length its stream gave.
  if (const auto learned = learnedLengths_.find(at->entry); learned != learnedLengths_.end()) {
    return std::min(at->seconds, learned->second);
  }
  return at->seconds;
}

void TransportPlayer::setVolume(double level) {
  volume_ = level;
  engine_->setVolume(level);
}

// ---- the queue ----

void TransportPlayer::replaceEntries(std::shared_ptr<const EntryList> entries) {
  // A new queue object: the old one, and whoever listens to it, hears nothing more.
  unloadEngine();
  queue_ = std::make_shared<EntryQueue>(std::move(entries));
  learnedLengths_.clear();
  heldPosition_ = 0.0;
}

void TransportPlayer::setQueue(const std::vector<std::shared_ptr<const Song>>& songs) {
  replaceEntries(EntryList::ofSongs(songs));
  changeStatus(PlaybackStatus::stopped);
  // A play() still waiting plays the new queue, as it would have played the old one.
  if (!starting_.empty()) startOutput(std::nullopt);
}

// ---- playback ----

Future<Result<void>> TransportPlayer::play() {
  Completer<Result<void>> completer(loop_);
  Future<Result<void>> future = completer.future();
  engine_->admit(Admission::play, [this, alive = std::weak_ptr<bool>(alive_), completer,
                                   request = laterRequests_](const Result<void>& admitted) {
    if (!alive.lock()) return;
    if (!admitted) {
      completer.complete(admitted.error());
    } else if (queue_->entries->empty()) {
      completer.complete(engine_->emptyQueueError());
    } else if (laterRequests_ != request || status_ == PlaybackStatus::playing) {
      // A pause or a stop asked for since wins: the play succeeds and changes nothing.
      completer.complete(Result<void>{});
    } else {
      if (!queue_->current) {
        moveTo(0);
        heldPosition_ = 0.0;
      }
      startOutput(completer);
    }
  });
  return future;
}

void TransportPlayer::startOutput(std::optional<Completer<Result<void>>> completer) {
  if (completer) starting_.push_back(std::move(*completer));
  holding_ = false;
  if (!engineLoaded_) loadCurrent(heldPosition_, AfterLoad::stayPaused);
  if (!engineLoaded_) {
    settleStarts(engine_->emptyQueueError());
    return;
  }
  engine_->play([this, alive = std::weak_ptr<bool>(alive_), load = load_](const Result<void>& result) {
    if (alive.lock()) outputStarted(load, result);
  });
}

void TransportPlayer::outputStarted(std::uint64_t load, const Result<void>& result) {
  // Answers for a load that has been replaced, or after the waiting plays were settled otherwise
  // (a pause, a stop, a lost output), change nothing.
  if (load != load_ || starting_.empty()) return;
  if (!result) {
    unloadEngine();
    settleStarts(result);
    return;
  }
  // The callers' answers go ahead of the reports of the change.
  settleStarts(Result<void>{});
  changeStatus(PlaybackStatus::playing);
}

void TransportPlayer::settleStarts(const Result<void>& result) {
  for (const Completer<Result<void>>& completer : std::exchange(starting_, {})) completer.complete(result);
}

void TransportPlayer::pause() {
  ++laterRequests_;
  settleStarts(Result<void>{});
  const double at = playbackTime();
  changeStatus(PlaybackStatus::paused);
  heldPosition_ = at;
  holding_ = false;
  if (engineLoaded_) engine_->pause();
}

void TransportPlayer::stop() {
  ++laterRequests_;
  settleStarts(Result<void>{});
  changeStatus(PlaybackStatus::stopped);
  unloadEngine();
  heldPosition_ = 0.0;
  holding_ = false;
  // Only the current entry can be seen after a stop, until the next queue replaces it: the others
  // (a large queue's memory) go.
  if (queue_->current && queue_->entries->size() > 1) {
    const std::size_t current = *queue_->current;
    std::vector<std::shared_ptr<const QueueEntry>> kept{
        std::make_shared<const QueueEntry>(queue_->entries->at(current))};
    queue_->entries = EntryList::ofEntries(std::move(kept));
    queue_->current = 0;
    std::map<std::size_t, double> learned;
    if (const auto length = learnedLengths_.find(current); length != learnedLengths_.end()) {
      learned.emplace(0, length->second);
    }
    learnedLengths_ = std::move(learned);
  }
}

void TransportPlayer::restartCurrentEntry() {
  heldPosition_ = 0.0;
  if (engineLoaded_ && queue_->current) engine_->seek(*queue_->current, 0.0);
}

void TransportPlayer::setPlaybackTime(double seconds) {
  if (status_ == PlaybackStatus::playing && queue_->current) {
    const std::optional<double> length = currentLength();
    if (length && seconds >= *length) {
      goOnFrom(*queue_->current + 1);
      return;
    }
  }
  heldPosition_ = seconds;
  if (engineLoaded_ && queue_->current) engine_->seek(*queue_->current, seconds);
}

Future<Result<void>> TransportPlayer::skipToNextEntry() {
  Completer<Result<void>> completer(loop_);
  Future<Result<void>> future = completer.future();
  engine_->admit(Admission::skipToNextEntry,
                 [this, alive = std::weak_ptr<bool>(alive_), completer](const Result<void>& admitted) {
                   if (!alive.lock()) return;
                   if (!admitted) {
                     completer.complete(admitted.error());
                   } else if (queue_->entries->empty()) {
                     completer.complete(engine_->emptyQueueError());
                   } else {
                     // The caller's answer goes ahead of the reports of the change.
                     completer.complete(Result<void>{});
                     goOnFrom(queue_->current ? *queue_->current + 1 : 0);
                   }
                 });
  return future;
}

Future<Result<void>> TransportPlayer::skipToPreviousEntry() {
  Completer<Result<void>> completer(loop_);
  Future<Result<void>> future = completer.future();
  engine_->admit(Admission::skipToPreviousEntry,
                 [this, alive = std::weak_ptr<bool>(alive_), completer](const Result<void>& admitted) {
                   if (!alive.lock()) return;
                   if (!admitted) {
                     completer.complete(admitted.error());
                   } else if (queue_->entries->empty()) {
                     completer.complete(engine_->emptyQueueError());
                   } else {
                     completer.complete(Result<void>{});
                     const std::size_t current = queue_->current.value_or(0);
                     goTo(current > 0 ? current - 1 : 0);
                   }
                 });
  return future;
}

// ---- moving through the queue ----

void TransportPlayer::goTo(std::size_t entry) {
  moveTo(entry);
  heldPosition_ = 0.0;
  if (wantsToPlay()) {
    loadCurrent(0.0, AfterLoad::play);
  } else {
    unloadEngine();
  }
}

void TransportPlayer::goOnFrom(std::size_t next) {
  if (next < queue_->entries->size()) {
    goTo(next);
  } else {
    endQueue();
  }
}

void TransportPlayer::endQueue() {
  unloadEngine();
  moveTo(0);
  heldPosition_ = 0.0;
  changeStatus(PlaybackStatus::paused);
  // A play() still waiting starts the queue again.
  if (!starting_.empty()) startOutput(std::nullopt);
}

void TransportPlayer::passOverLastEntry() {
  unloadEngine();
  const std::size_t last = queue_->entries->size() - 1;
  if (queue_->current == last) {
    queue_->willChange.send();  // the entry stays; where it stands changes
  } else {
    moveTo(last);
  }
  heldPosition_ = currentLength().value_or(0.0);
  loop_.post([this, alive = std::weak_ptr<bool>(alive_), queue = std::weak_ptr<EntryQueue>(queue_), last] {
    // Unless something else happened meanwhile (a stop, a skip, a new queue).
    if (!alive.lock() || queue.lock() != queue_ || engineLoaded_ || status_ != PlaybackStatus::playing ||
        queue_->current != last) {
      return;
    }
    endQueue();
  });
}

void TransportPlayer::loadCurrent(double seconds, AfterLoad then) {
  if (!queue_->current || *queue_->current >= queue_->entries->size()) return;
  ++load_;
  engine_->load(queue_->entries, *queue_->current, seconds);
  engineLoaded_ = true;
  streamStartedSinceLoad_ = false;
  lastStarted_.reset();
  firstFailure_.reset();
  heldPosition_ = seconds;
  if (then == AfterLoad::play) startOutput(std::nullopt);
}

void TransportPlayer::unloadEngine() {
  ++load_;  // what the engine answers for the load it held changes nothing now
  if (engineLoaded_) engine_->unload();
  engineLoaded_ = false;
  streamStartedSinceLoad_ = false;
  lastStarted_.reset();
  firstFailure_.reset();
}

// ---- what the engine reports ----

void TransportPlayer::onEvent(const EngineEvent& event) {
  std::visit(
      [this](const auto& what) {
        using Kind = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<Kind, engine_event::StreamStarted>) {
          onStreamStarted(what.entry);
        } else if constexpr (std::is_same_v<Kind, engine_event::QueueEnded>) {
          onQueueEnded();
        } else if constexpr (std::is_same_v<Kind, engine_event::EntryFailed>) {
          if (engineLoaded_ && !firstFailure_) firstFailure_ = what.error;
        } else if constexpr (std::is_same_v<Kind, engine_event::OutputLost>) {
          onOutputLost(what);
        } else if constexpr (std::is_same_v<Kind, engine_event::OutputHeld>) {
          onOutputHeld(what.held);
        } else if constexpr (std::is_same_v<Kind, engine_event::DurationLearned>) {
          onDurationLearned(what.entry, what.seconds);
        }
      },
      event);
}

void TransportPlayer::onStreamStarted(std::size_t entry) {
  if (!engineLoaded_ || entry >= queue_->entries->size()) return;
  streamStartedSinceLoad_ = true;
  lastStarted_ = entry;
  // The entry that followed (or the first one that could be played) is current from its first
  // sample on.
  if (queue_->current != entry) {
    moveTo(entry);
    heldPosition_ = 0.0;
  }
}

void TransportPlayer::onQueueEnded() {
  if (!engineLoaded_) return;
  if (!starting_.empty() && !streamStartedSinceLoad_) {
    // Nothing from the current entry on could be played: the play() fails with the first reason.
    const Error reason = firstFailure_.value_or(
        Error{engine_->emptyQueueError().domain, Engine::nothingPlayableCode, "nothing in the queue could be played"});
    unloadEngine();
    settleStarts(reason);
    return;
  }
  const std::size_t last = queue_->entries->size() - 1;
  if (status_ == PlaybackStatus::playing && lastStarted_ != last) {
    passOverLastEntry();
  } else {
    endQueue();
  }
}

void TransportPlayer::onOutputLost(const engine_event::OutputLost& lost) {
  if (!engineLoaded_) return;
  const double at = lost.at.value_or(playbackTime());
  unloadEngine();
  heldPosition_ = at;
  holding_ = false;
  if (!starting_.empty()) {
    settleStarts(lost.error);
    return;
  }
  // Playback goes on from here once asked to (play()).
  if (status_ == PlaybackStatus::playing) changeStatus(PlaybackStatus::interrupted);
}

void TransportPlayer::onOutputHeld(bool held) {
  if (held) {
    if (status_ != PlaybackStatus::playing || !engineLoaded_) return;
    heldPosition_ = playbackTime();
    holding_ = true;
    engine_->pause();
    changeStatus(PlaybackStatus::interrupted);
  } else if (holding_ && status_ == PlaybackStatus::interrupted && engineLoaded_) {
    startOutput(std::nullopt);
    changeStatus(PlaybackStatus::playing);
  }
}

void TransportPlayer::onDurationLearned(std::size_t entry, double seconds) {
  if (!engineLoaded_ || entry >= queue_->entries->size()) return;
  learnedLengths_[entry] = seconds;
  if (queue_->current == entry) queue_->currentLength = seconds;
}

}  // namespace tolvane

/*
 * SimulatedPlayer counts each transport call before forwarding it to TransportPlayer, and adds
 * test hooks that drive the transport and engine directly, as platform events would.
 * SimulatedService answers every request through answerLater: the answer is computed in a timer
 * callback after the operation's latency, so failures, catalog contents and statuses are read when
 * it answers, not when asked. The service owns the latency and failure maps that the player's
 * engine reads by reference. They are declared before player_, so they are constructed before the
 * player that refers to them.
 */
#include "music_service/simulated/simulated_service.h"

#include <cstdint>
#include <unordered_set>

#include "music_service/simulated/catalog.h"
#include "music_service/simulated/catalog_queries.h"

namespace tolvane {

// ---- player ----

SimulatedPlayer::SimulatedPlayer(RunLoop& loop, const std::map<Operation, Duration>& latencies,
                                 const std::map<Operation, Error>& failures)
    : TransportPlayer(loop, std::make_unique<SimulatedEngine>(loop, latencies, failures)) {}

// Includes positionWrites_, which has no getter of its own, so setPlaybackTime calls show up only
// in this total.
std::size_t SimulatedPlayer::calls() const {
  return stopCalls_ + pauseCalls_ + restartCalls_ + playCalls_ + skipNextCalls_ + skipPreviousCalls_ + setQueueCalls_ +
         positionWrites_;
}

void SimulatedPlayer::setQueue(const std::vector<std::shared_ptr<const Song>>& songs) {
  ++setQueueCalls_;
  TransportPlayer::setQueue(songs);
}

Future<Result<void>> SimulatedPlayer::play() {
  ++playCalls_;
  return TransportPlayer::play();
}

void SimulatedPlayer::pause() {
  ++pauseCalls_;
  TransportPlayer::pause();
}

void SimulatedPlayer::stop() {
  ++stopCalls_;
  TransportPlayer::stop();
}

void SimulatedPlayer::restartCurrentEntry() {
  ++restartCalls_;
  TransportPlayer::restartCurrentEntry();
}

Future<Result<void>> SimulatedPlayer::skipToNextEntry() {
  ++skipNextCalls_;
  return TransportPlayer::skipToNextEntry();
}

Future<Result<void>> SimulatedPlayer::skipToPreviousEntry() {
  ++skipPreviousCalls_;
  return TransportPlayer::skipToPreviousEntry();
}

void SimulatedPlayer::setPlaybackTime(double seconds) {
  ++positionWrites_;
  TransportPlayer::setPlaybackTime(seconds);
}

// Each song is copied into its own shared pointer and passed through the counting overload, so
// this counts as one setQueue call.
void SimulatedPlayer::setQueue(const std::vector<Song>& songs) {
  std::vector<std::shared_ptr<const Song>> shared;
  shared.reserve(songs.size());
  for (const Song& song : songs) shared.push_back(std::make_shared<const Song>(song));
  setQueue(shared);
}

// Without a current entry the engine is unloaded; with one, it is reloaded from `seconds` only
// while the status is playing, and a paused or stopped player just keeps the held position.
void SimulatedPlayer::keepPlaying(double seconds) {
  holdPosition(seconds);
  if (!entryQueue().current) {
    unloadEngine();
  } else if (playbackStatus() == PlaybackStatus::playing) {
    loadCurrent(seconds, AfterLoad::play);
  }
}

void SimulatedPlayer::setStatus(PlaybackStatus status) {
  // Read before anything changes, so the position the old status left off at is the one held
  // afterwards.
  const double at = playbackTime();
  if (status == PlaybackStatus::playing && playbackStatus() != PlaybackStatus::playing) {
    loadCurrent(at, AfterLoad::stayPaused);
    // Plays the engine directly, skipping the admission latency and the transport's completers;
    // the result is ignored.
    simulatedEngine().play([](const Result<void>&) {});
  } else if (status != PlaybackStatus::playing && engineLoaded()) {
    simulatedEngine().pause();
  }
  holdPosition(at);
  changeStatus(status);
}

void SimulatedPlayer::setEntries(std::vector<QueueEntry> entries) {
  std::vector<std::shared_ptr<const QueueEntry>> shared;
  shared.reserve(entries.size());
  for (QueueEntry& entry : entries) shared.push_back(std::make_shared<const QueueEntry>(std::move(entry)));
  // replaceEntries unloads the engine and resets learned lengths and position, so playback
  // restarts at 0 if the player was playing.
  replaceEntries(EntryList::ofEntries(std::move(shared)));
  keepPlaying(0.0);
}

void SimulatedPlayer::setCurrentIndex(std::optional<std::size_t> index) {
  // An index past the end becomes no current entry, for example index 3 of a three-entry queue.
  if (index && *index >= entryQueue().entries->size()) index.reset();
  moveTo(index);
  keepPlaying(0.0);
}

void SimulatedPlayer::setRawPlaybackTime(double seconds) {
  holdPosition(seconds);
  // Unlike setPlaybackTime, this skips the transport's check that sends a position at or past the
  // length on to the next entry.
  if (engineLoaded()) simulatedEngine().setRawPosition(seconds);
}

// ---- service ----

SimulatedService::SimulatedService(RunLoop& loop)
    : loop_(loop),
      player_(std::make_unique<SimulatedPlayer>(loop, latencies_, failures_)),
      catalog_(embeddedCatalog()) {}

SimulatedService::~SimulatedService() = default;

template <typename T>
Future<T> SimulatedService::answerLater(Operation operation, std::function<T()> answer) {
  Completer<T> completer(loop_);
  auto future = completer.future();
  // Timers that are no longer valid are swept out first, so pending_ keeps only answers still
  // waiting.
  std::erase_if(pending_, [](const Timer& t) { return !t.isValid(); });
  const auto latency = latencies_.find(operation);
  pending_.push_back(loop_.schedule(latency == latencies_.end() ? defaultLatency(operation) : latency->second,
                                    [completer, answer = std::move(answer)] { completer.complete(answer()); }));
  return future;
}

Future<Result<std::vector<Song>>> SimulatedService::catalogSongs(const std::vector<std::string>& ids) {
  // Recorded at call time, before the wait, so a request that later fails is still recorded.
  if (recording_) catalogRequests_.push_back(ids);
  // A set removes repeated ids, and the songs come back in catalog order with unknown ids dropped.
  // For example, ids b, a, b over a catalog a, b, c give a then b; an id added to the catalog
  // twice returns both copies.
  std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  return answerLater<Result<std::vector<Song>>>(
      Operation::catalogRequest, [this, wanted = std::move(wanted)]() -> Result<std::vector<Song>> {
        if (auto failure = failures_.find(Operation::catalogRequest); failure != failures_.end())
          return failure->second;
        std::vector<Song> found;
        for (const Song& song : catalog_) {
          if (wanted.contains(song.id)) found.push_back(song);
        }
        return found;
      });
}

Future<Result<void>> SimulatedService::searchCatalog(const std::string& term, int /*limit*/) {
  if (recording_) searchTerms_.push_back(term);
  // Nothing is searched: the probe only answers success, or the failure set for searchProbe, after
  // that operation's latency.
  return answerLater<Result<void>>(Operation::searchProbe, [this]() -> Result<void> {
    if (auto failure = failures_.find(Operation::searchProbe); failure != failures_.end()) return failure->second;
    return {};
  });
}

// The searches answer from the catalog as it is when they answer, after the latency of a catalog
// request.
Future<Result<CatalogPage<Song>>> SimulatedService::searchSongs(const std::string& terms, PageRange range) {
  // Uses songSearch's own latency and failure; albumSearch below works the same way with its own.
  return answerLater<Result<CatalogPage<Song>>>(
      Operation::songSearch, [this, terms, range]() -> Result<CatalogPage<Song>> {
        if (auto failure = failures_.find(Operation::songSearch); failure != failures_.end()) return failure->second;
        return searchSongsIn(catalog_, terms, range);
      });
}

Future<Result<CatalogPage<Album>>> SimulatedService::searchAlbums(const std::string& terms, PageRange range) {
  return answerLater<Result<CatalogPage<Album>>>(
      Operation::albumSearch, [this, terms, range]() -> Result<CatalogPage<Album>> {
        if (auto failure = failures_.find(Operation::albumSearch); failure != failures_.end()) return failure->second;
        return searchAlbumsIn(catalog_, terms, range);
      });
}

Future<Result<std::vector<Song>>> SimulatedService::albumSongs(const std::string& albumId) {
  return answerLater<Result<std::vector<Song>>>(
      Operation::albumRequest, [this, albumId]() -> Result<std::vector<Song>> {
        if (auto failure = failures_.find(Operation::albumRequest); failure != failures_.end()) return failure->second;
        return albumSongsIn(catalog_, albumId);
      });
}

Future<AuthorizationStatus> SimulatedService::requestAuthorization() {
  return answerLater<AuthorizationStatus>(Operation::authorizationRequest, [this] {
    // A pending status is applied once: exchange clears it, so the status it sets stays, and later
    // requests answer it unchanged.
    if (statusAfterRequest_) authorization_ = *std::exchange(statusAfterRequest_, std::nullopt);
    return authorization_;
  });
}

Future<Result<std::string>> SimulatedService::currentCountryCode() {
  // Counted when asked, so failed requests count too; currentSubscription counts the same way.
  ++countryCodeRequests_;
  return answerLater<Result<std::string>>(Operation::countryCode, [this]() -> Result<std::string> {
    if (auto failure = failures_.find(Operation::countryCode); failure != failures_.end()) return failure->second;
    return countryCode_;
  });
}

Future<Result<Subscription>> SimulatedService::currentSubscription() {
  ++subscriptionRequests_;
  return answerLater<Result<Subscription>>(Operation::subscription, [this]() -> Result<Subscription> {
    if (auto failure = failures_.find(Operation::subscription); failure != failures_.end()) return failure->second;
    // Only the play capability comes from the test state.
    return Subscription{canPlayCatalogContent_};
  });
}

}  // namespace tolvane

#pragma once

// The simulated music service: an embedded catalog and a player that plays in time on the main
// loop's clock. Its waits are timers, so it costs nothing while it waits.
//
// The part of the interface below "For tests" lets tests change latencies, statuses, failures and
// songs. Nothing in the helper's input, arguments or environment reaches it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "music_service/entry_list.h"
#include "music_service/music_service.h"
#include "music_service/simulated/simulated_engine.h"
#include "music_service/simulated/simulated_error.h"
#include "music_service/transport/transport_player.h"
#include "platform/run_loop.h"

namespace tolvane {

// The simulated service's player: the transport over the simulated engine, with a test interface.
class SimulatedPlayer final : public TransportPlayer {
 public:
  SimulatedPlayer(RunLoop& loop, const std::map<Operation, Duration>& latencies,
                  const std::map<Operation, Error>& failures);

  void setQueue(const std::vector<std::shared_ptr<const Song>>& songs) override;
  Future<Result<void>> play() override;
  void pause() override;
  void stop() override;
  void restartCurrentEntry() override;
  Future<Result<void>> skipToNextEntry() override;
  Future<Result<void>> skipToPreviousEntry() override;
  void setPlaybackTime(double seconds) override;

  // For tests.
  // A queue of copies of `songs`.
  void setQueue(const std::vector<Song>& songs);
  // Sets the status as a platform event would (an interruption, say), with its notification.
  void setStatus(PlaybackStatus status);
  // Replaces the queue with arbitrary entries (non-catalog items included), current entry first.
  void setEntries(std::vector<QueueEntry> entries);
  // Moves the current queue to entry `index` at 0 (no current entry when out of range), with the
  // queue's notification.
  void setCurrentIndex(std::optional<std::size_t> index);
  // Sets the position as a platform event would, without ending the entry.
  void setRawPlaybackTime(double seconds);
  std::size_t stopCalls() const { return stopCalls_; }
  std::size_t pauseCalls() const { return pauseCalls_; }
  std::size_t restartCalls() const { return restartCalls_; }
  std::size_t playCalls() const { return playCalls_; }
  std::size_t skipNextCalls() const { return skipNextCalls_; }
  std::size_t skipPreviousCalls() const { return skipPreviousCalls_; }
  std::size_t setQueueCalls() const { return setQueueCalls_; }
  // Every call that touches the player, counted together.
  std::size_t calls() const;

 private:
  SimulatedEngine& simulatedEngine() const { return static_cast<SimulatedEngine&>(engine()); }
  // Keeps the engine going on the current entry from `seconds` when the player plays.
  void keepPlaying(double seconds);

  std::size_t stopCalls_ = 0, pauseCalls_ = 0, restartCalls_ = 0, playCalls_ = 0, skipNextCalls_ = 0,
              skipPreviousCalls_ = 0, setQueueCalls_ = 0, positionWrites_ = 0;
};

class SimulatedService final : public MusicService {
 public:
  explicit SimulatedService(RunLoop& loop);
  SimulatedService(const SimulatedService&) = delete;
  SimulatedService& operator=(const SimulatedService&) = delete;
  ~SimulatedService() override;

  MusicPlayer& player() override { return *player_; }
  Future<Result<std::vector<Song>>> catalogSongs(const std::vector<std::string>& ids) override;
  Future<Result<void>> searchCatalog(const std::string& term, int limit) override;
  Future<Result<CatalogPage<Song>>> searchSongs(const std::string& terms, PageRange range) override;
  Future<Result<CatalogPage<Album>>> searchAlbums(const std::string& terms, PageRange range) override;
  Future<Result<std::vector<Song>>> albumSongs(const std::string& albumId) override;
  AuthorizationStatus authorizationStatus() const override { return authorization_; }
  Future<AuthorizationStatus> requestAuthorization() override;
  Future<Result<std::string>> currentCountryCode() override;
  Future<Result<Subscription>> currentSubscription() override;

  // For tests.
  SimulatedPlayer& simulatedPlayer() { return *player_; }
  static Duration defaultLatency(Operation operation) { return tolvane::defaultLatency(operation); }
  void setLatency(Operation operation, Duration latency) { latencies_[operation] = latency; }
  // Makes every later call of `operation` fail with `error`, until cleared.
  void setFailure(Operation operation, Error error) { failures_[operation] = std::move(error); }
  void clearFailure(Operation operation) { failures_.erase(operation); }
  void setAuthorizationStatus(AuthorizationStatus status) { authorization_ = status; }
  // The status that the next authorization request sets before it answers.
  void setStatusAfterRequest(std::optional<AuthorizationStatus> status) { statusAfterRequest_ = status; }
  void setCountryCode(std::string code) { countryCode_ = std::move(code); }
  void setCanPlayCatalogContent(bool canPlay) { canPlayCatalogContent_ = canPlay; }
  // Appends a song to the catalog (its id may repeat one already there).
  void addSong(Song song) { catalog_.push_back(std::move(song)); }
  const std::vector<Song>& catalog() const { return catalog_; }
  // Keeps the ids of every catalog request and the term of every search from now on. Off unless a
  // test turns it on: a running helper must not hold on to what every command asked for.
  void recordRequests(bool on) { recording_ = on; }
  // The catalog requests and searches recorded, in order.
  const std::vector<std::vector<std::string>>& catalogRequests() const { return catalogRequests_; }
  const std::vector<std::string>& searchTerms() const { return searchTerms_; }
  std::size_t subscriptionRequests() const { return subscriptionRequests_; }
  std::size_t countryCodeRequests() const { return countryCodeRequests_; }

  // Simulated errors.
  static Error playerError(std::int64_t code, std::string text) { return simulatedPlayerError(code, std::move(text)); }

 private:
  template <typename T>
  Future<T> answerLater(Operation operation, std::function<T()> answer);

  RunLoop& loop_;
  std::map<Operation, Duration> latencies_;
  std::map<Operation, Error> failures_;
  std::unique_ptr<SimulatedPlayer> player_;
  std::vector<Song> catalog_;
  AuthorizationStatus authorization_ = AuthorizationStatus::authorized;
  std::optional<AuthorizationStatus> statusAfterRequest_;
  std::string countryCode_ = "us";
  bool canPlayCatalogContent_ = true;
  bool recording_ = false;
  std::vector<std::vector<std::string>> catalogRequests_;
  std::vector<std::string> searchTerms_;
  std::size_t subscriptionRequests_ = 0;
  std::size_t countryCodeRequests_ = 0;
  std::vector<Timer> pending_;
};

}  // namespace tolvane

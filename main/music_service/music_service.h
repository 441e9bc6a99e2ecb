#pragma once

// The operations of the music service that the helper uses, and the value types they exchange.
// Everything here is used on the main loop only. Asynchronous operations return a Future that
// resumes its awaiter on the main loop; those that can fail yield a Result.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/future.h"
#include "platform/publisher.h"

namespace tolvane {

enum class PlaybackStatus { stopped, playing, paused, interrupted, seekingForward, seekingBackward };

enum class AuthorizationStatus { notDetermined, denied, restricted, authorized };

// The case names, as the default textual description of the values gives them.
std::string describe(PlaybackStatus status);
std::string describe(AuthorizationStatus status);

// Artwork of a catalog item, able to give a URL for a wanted size.
struct Artwork {
  // The URL with "{w}" and "{h}" standing for the width and height in pixels.
  std::string urlTemplate;
  std::optional<std::string> url(int width, int height) const;
  friend bool operator==(const Artwork&, const Artwork&) = default;
};

// A song's ReplayGain values: gains in dB that bring it (or its album) to the reference loudness of
// 89 dB, and peaks as a fraction of full scale.
struct ReplayGain {
  std::optional<double> trackGain;
  std::optional<double> trackPeak;
  std::optional<double> albumGain;
  std::optional<double> albumPeak;
  friend bool operator==(const ReplayGain&, const ReplayGain&) = default;
};

// A song of the catalog. Everything but the id and the artist's name may be absent.
struct Song {
  std::string id;
  std::string title;
  std::string artistName;
  std::optional<std::string> albumTitle;
  std::optional<double> duration;  // seconds
  std::optional<Artwork> artwork;
  std::optional<std::string> url;
  std::optional<std::string> albumArtistName;
  std::optional<std::int64_t> trackNumber;  // on its album, from 1
  std::optional<std::int64_t> discNumber;   // from 1
  std::optional<std::int64_t> year;
  std::optional<std::string> genre;  // the first, when the song has several
  std::optional<ReplayGain> replayGain;
  friend bool operator==(const Song&, const Song&) = default;
};

// An album of the catalog: the songs with the same album title and album artist (else artist).
struct Album {
  std::string id;
  std::string title;
  std::string artistName;  // the album artist, else its songs' artist
  std::int64_t songCount = 0;
  std::optional<double> duration;  // seconds: the sum of its songs' durations
  std::optional<std::int64_t> year;
  std::optional<Artwork> artwork;
  friend bool operator==(const Album&, const Album&) = default;
};

// Which part of what a search finds is wanted: from the `offset`th (counted from 0), at most
// `limit` of them.
struct PageRange {
  std::int64_t offset = 0;
  std::int64_t limit = 100;
};

// The part of what a search found that was asked for, and how many it found in all.
template <typename T>
struct CatalogPage {
  std::vector<T> items;
  std::int64_t total = 0;
};

// One entry of the player's queue. `song` is set when the entry's item is a catalog song; other
// kinds of item are not told apart.
struct QueueEntry {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<Song> song;
};

struct Subscription {
  bool canPlayCatalogContent = false;
};

// The player's queue object. A new queue given to the player is a new object; subscriptions to
// the old one stay with the old one.
class MusicQueue {
 public:
  virtual ~MusicQueue() = default;
  virtual std::optional<QueueEntry> currentEntry() const = 0;
  // Where the current entry stands in the queue, counted from 0; none when there is no current
  // entry. Entries of the same song at two places have two positions.
  virtual std::optional<std::size_t> currentPosition() const = 0;
  // Sent right before each change of the current entry or of the entries.
  virtual Publisher& objectWillChange() = 0;
};

// The application's music player: one for the life of the process.
class MusicPlayer {
 public:
  virtual ~MusicPlayer() = default;

  virtual PlaybackStatus playbackStatus() const = 0;
  // Sent right before each change of the playback status.
  virtual Publisher& stateWillChange() = 0;

  virtual std::shared_ptr<MusicQueue> queue() const = 0;
  // Makes a new queue of `songs` in this order, starting with the first. Songs are shared, not
  // copied: a queue that repeats a song a million times holds it once.
  virtual void setQueue(const std::vector<std::shared_ptr<const Song>>& songs) = 0;

  // Starts or continues playback of the queue; completes once playback has (re)started.
  virtual Future<Result<void>> play() = 0;
  virtual void pause() = 0;
  virtual void stop() = 0;
  virtual void restartCurrentEntry() = 0;
  virtual Future<Result<void>> skipToNextEntry() = 0;
  virtual Future<Result<void>> skipToPreviousEntry() = 0;

  // Seconds into the current entry; may be negative or not finite.
  virtual double playbackTime() const = 0;
  virtual void setPlaybackTime(double seconds) = 0;

  // The loudness of what plays, linear from 0.0 (silent) to 1.0 (as recorded, the start value),
  // kept across queues and plays for the life of the player. `level` is within that range.
  virtual double volume() const = 0;
  virtual void setVolume(double level) = 0;
};

// The music service: its player, the catalog, authorization and subscription.
class MusicService {
 public:
  virtual ~MusicService() = default;

  virtual MusicPlayer& player() = 0;

  // One request for all the ids: the songs found, in any order, maybe fewer or none.
  virtual Future<Result<std::vector<Song>>> catalogSongs(const std::vector<std::string>& ids) = 0;
  // A catalog search for songs; success or an error, its content is not read.
  virtual Future<Result<void>> searchCatalog(const std::string& term, int limit) = 0;
  // The songs whose title, artist, album title or album artist contains every word of `terms`
  // (ignoring case and marks; no words: every song), in the catalog's order: album artist (else
  // artist), album, disc, track, title.
  virtual Future<Result<CatalogPage<Song>>> searchSongs(const std::string& terms, PageRange range) = 0;
  // The albums whose title or artist contains every word of `terms`, ordered by artist then title.
  virtual Future<Result<CatalogPage<Album>>> searchAlbums(const std::string& terms, PageRange range) = 0;
  // The songs of the album `albumId` in disc, then track order (then title); none when the catalog
  // has no such album.
  virtual Future<Result<std::vector<Song>>> albumSongs(const std::string& albumId) = 0;

  virtual AuthorizationStatus authorizationStatus() const = 0;
  // May ask the user; never fails.
  virtual Future<AuthorizationStatus> requestAuthorization() = 0;
  virtual Future<Result<std::string>> currentCountryCode() = 0;
  virtual Future<Result<Subscription>> currentSubscription() = 0;
};

}  // namespace tolvane

/*
 * Works out the linear gain each queue entry plays with, keeping no state between calls. gainOf
 * finds the song and, in automatic mode, its neighbours through songAt, compares them with
 * sameAlbum, picks a gain and peak with choose, and turns decibels into a factor capped by the
 * peak.
 */
#include "music_service/loudness.h"

#include <cmath>

namespace tolvane {

namespace {

// Null for an index past the end or for an entry that is not a catalog song, so gainOf can pass
// entry + 1 at the queue's end unchecked.
const Song* songAt(const EntryList& entries, std::size_t entry) {
  if (entry >= entries.size()) return nullptr;
  const QueueEntry& queued = entries.at(entry);
  return queued.song ? &*queued.song : nullptr;
}

// Songs of one album: the same album title and album artist (else artist).
bool sameAlbum(const Song* one, const Song* other) {
  if (!one || !other || !one->albumTitle || !other->albumTitle) return false;
  const std::string& oneArtist = one->albumArtistName ? *one->albumArtistName : one->artistName;
  const std::string& otherArtist = other->albumArtistName ? *other->albumArtistName : other->artistName;
  return *one->albumTitle == *other->albumTitle && oneArtist == otherArtist;
}

struct Chosen {
  double gainDb = 0.0;
  std::optional<double> peak;
};

// Tries the wanted kind first, then the other; a peak travels only with its own gain, and the
// fallback gain has no peak, so it is never capped.
Chosen choose(const std::optional<ReplayGain>& values, bool album, double fallbackDb) {
  if (values) {
    const auto& first = album ? values->albumGain : values->trackGain;
    const auto& firstPeak = album ? values->albumPeak : values->trackPeak;
    if (first) return {*first, firstPeak};
    const auto& second = album ? values->trackGain : values->albumGain;
    const auto& secondPeak = album ? values->trackPeak : values->albumPeak;
    if (second) return {*second, secondPeak};
  }
  return {fallbackDb, std::nullopt};
}

}  // namespace

std::optional<ReplayGainMode> replayGainModeNamed(std::string_view name) {
  if (name == "off") return ReplayGainMode::off;
  if (name == "track") return ReplayGainMode::track;
  if (name == "album") return ReplayGainMode::album;
  if (name == "auto") return ReplayGainMode::automatic;
  return std::nullopt;
}

double gainOf(const EntryList& entries, std::size_t entry, const Loudness& loudness) {
  if (loudness.mode == ReplayGainMode::off) return 1.0;
  const Song* song = songAt(entries, entry);
  bool album = loudness.mode == ReplayGainMode::album;
  if (loudness.mode == ReplayGainMode::automatic) {
    album = sameAlbum(song, entry > 0 ? songAt(entries, entry - 1) : nullptr) ||
            sameAlbum(song, songAt(entries, entry + 1));
  }
  const Chosen chosen = choose(song ? song->replayGain : std::nullopt, album, loudness.fallbackDb);
  // From decibels to amplitude: -6 dB gives about 0.501; +6 dB gives 1.995, and with a peak of
  // 0.8, 1.995 × 0.8 > 1, so it is lowered to 1 / 0.8 = 1.25.
  double factor = std::pow(10.0, chosen.gainDb / 20.0);
  if (!std::isfinite(factor) || factor < 0.0) return 1.0;
  // Clipping prevention, where the peak is known.
  if (chosen.peak && *chosen.peak > 0.0 && factor * *chosen.peak > 1.0) factor = 1.0 / *chosen.peak;
  return factor;
}

}  // namespace tolvane

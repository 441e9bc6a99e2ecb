#pragma once

// Loudness normalisation: the gain each entry of a queue is played with, from its song's ReplayGain
// values. A pure function of the queue, so that any engine applies the same gains.

#include <cstddef>
#include <optional>
#include <string_view>

#include "music_service/entry_list.h"

namespace tolvane {

// Which gain a song is played with: none; its own (track); its album's (album); or its album's when
// the song before or after it in the queue is of the same album (same album title and album
// artist, else artist), its own otherwise (automatic).
enum class ReplayGainMode { off, track, album, automatic };

struct Loudness {
  ReplayGainMode mode = ReplayGainMode::off;
  // The gain, in dB, of a song without the values the mode wants (none of its own, nor its album's).
  double fallbackDb = 0.0;
};

// The mode named `name` on the command line ("off", "track", "album", "auto").
std::optional<ReplayGainMode> replayGainModeNamed(std::string_view name);

// The linear factor entry `entry` (< entries.size()) is played with. A song without the gain the
// mode wants falls back: album, then track, then the fallback (in track mode: track, album,
// fallback). With the chosen gain's peak known, the factor is lowered so that the peak stays at or
// below full scale; without it, the gain is applied as it is. 1.0 exactly when the mode is off.
double gainOf(const EntryList& entries, std::size_t entry, const Loudness& loudness);

}  // namespace tolvane

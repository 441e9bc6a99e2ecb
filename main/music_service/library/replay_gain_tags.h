#pragma once

// The loudness values an audio file's tags carry: ReplayGain's gains and peaks, in any of the tag
// formats that hold them, and Opus's R128 gains brought to ReplayGain's reference.

#include <optional>

#include "music_service/music_service.h"

namespace TagLib {
class File;
class PropertyMap;
}  // namespace TagLib

namespace tolvane {

// The ReplayGain values of `file`, whose properties are `properties`; nullopt when it has none.
// Values that cannot be read as numbers, or are out of any sensible range, are left out.
std::optional<ReplayGain> replayGainOf(TagLib::File& file, const TagLib::PropertyMap& properties);

}  // namespace tolvane

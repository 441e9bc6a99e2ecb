#pragma once

// The length of an MPEG audio stream (MP3) counted from its frames: for files without a header
// (Xing, Info, VBRI) that gives it, where the bit rate of the first frame says nothing of the rest.

#include <cstdint>
#include <functional>
#include <optional>

namespace tolvane {

// Counts the frames of the stream in the file `fd` from `start` (the first frame's offset) up to
// `end`, following each frame header to the next; a gap is searched for the next header. Returns
// the length in milliseconds, or nullopt when no frame is there or `keepGoing` (asked every few
// thousand frames) says to stop.
std::optional<std::int64_t> countMpegMilliseconds(int fd, std::int64_t start, std::int64_t end,
                                                  const std::function<bool()>& keepGoing);

}  // namespace tolvane

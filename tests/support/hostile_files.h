#pragma once

// Files made to hurt a music library's scan: a picture that decodes to gigabytes, a tag of a
// hundred megabytes, a file of nothing but zeros. Each is made by streaming, without holding what
// it describes in memory.

#include <cstdint>
#include <string>

namespace tolvane::testing {

// A PNG of `width` x `height` black pixels at one bit per pixel: a few hundred kilobytes on disk,
// gigabytes once decoded to RGB.
void writePngBomb(const std::string& path, std::uint32_t width, std::uint32_t height);

// An MP3 whose ID3v2.4 tag holds a title of `titleBytes` bytes of 'a' (UTF-8), followed by the
// audio of the MP3 file `audio`.
void writeMp3WithHugeTitle(const std::string& path, const std::string& audio, std::uint64_t titleBytes);

// The same with a title frame of the given content (its encoding byte first), in an ID3v2 tag of
// `version` (3 or 4).
void writeMp3WithTitleFrame(const std::string& path, const std::string& audio, const std::string& content, int version);

// A file of `bytes` zero bytes that takes no room on disk.
void writeSparseFile(const std::string& path, std::uint64_t bytes);

}  // namespace tolvane::testing

#include "music_service/library/mpeg_frames.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tolvane {

namespace {

struct FrameHeader {
  int version = 0;  // 1, 2 or 25 (MPEG 2.5)
  int layer = 0;    // 1, 2 or 3
  int sampleRate = 0;
  int samples = 0;  // per frame
  int length = 0;   // bytes, header included
};

// The frame header in the four bytes at `b`, or nullopt when they are not one (free-format frames,
// whose length is not in the header, included).
std::optional<FrameHeader> parseHeader(const unsigned char* b) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
  const int versionBits = (b[1] >> 3) & 3;
  const int layerBits = (b[1] >> 1) & 3;
  const int bitrateIndex = b[2] >> 4;
  const int rateIndex = (b[2] >> 2) & 3;
  if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
    return std::nullopt;
  }
  static constexpr int bitrates[2][3][15] = {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                              {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                                              {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
                                             {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                              {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                              {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static constexpr int rates[3] = {44100, 48000, 32000};
  FrameHeader header;
  header.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
  header.layer = 4 - layerBits;
  header.sampleRate = rates[rateIndex] / (header.version == 1 ? 1 : header.version == 2 ? 2 : 4);
  const int kbps = bitrates[header.version == 1 ? 0 : 1][header.layer - 1][bitrateIndex];
  const bool padding = (b[2] & 0x02) != 0;
  if (header.layer == 1) {
    header.samples = 384;
    header.length = (12 * kbps * 1000 / header.sampleRate + (padding ? 1 : 0)) * 4;
  } else {
    header.samples = header.layer == 3 && header.version != 1 ? 576 : 1152;
    header.length = header.samples / 8 * kbps * 1000 / header.sampleRate + (padding ? 1 : 0);
  }
  if (header.length < 4) return std::nullopt;
  return header;
}

// Sequential reads of a file through a buffer, from any offset.
class Reader {
 public:
  Reader(int fd, std::int64_t end) : fd_(fd), end_(end), buffer_(256 * 1024) {}

  // The `count` bytes at `offset` (count <= 4096), or nullptr past the end or on an error.
  const unsigned char* at(std::int64_t offset, std::size_t count) {
    if (offset < 0 || offset + static_cast<std::int64_t>(count) > end_) return nullptr;
    if (offset < start_ || offset + static_cast<std::int64_t>(count) > start_ + static_cast<std::int64_t>(filled_)) {
      if (!fill(offset)) return nullptr;
      if (offset + static_cast<std::int64_t>(count) > start_ + static_cast<std::int64_t>(filled_)) return nullptr;
    }
    return buffer_.data() + (offset - start_);
  }

 private:
  bool fill(std::int64_t offset) {
    start_ = offset;
    filled_ = 0;
    while (filled_ < buffer_.size()) {
      const ssize_t got = ::pread(fd_, buffer_.data() + filled_, buffer_.size() - filled_,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(filled_)));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled_ += static_cast<std::size_t>(got);
    }
    return filled_ > 0;
  }

  int fd_;
  std::int64_t end_;
  std::vector<unsigned char> buffer_;
  std::int64_t start_ = 0;
  std::size_t filled_ = 0;
};

// How far past a broken frame the next header is searched for.
constexpr std::int64_t resyncWindow = 64 * 1024;

}  // namespace

std::optional<std::int64_t> countMpegMilliseconds(int fd, std::int64_t start, std::int64_t end,
                                                  const std::function<bool()>& keepGoing) {
  Reader reader(fd, end);
  std::optional<FrameHeader> first;
  std::int64_t samples = 0;
  std::int64_t frames = 0;
  std::int64_t at = start;
  while (at + 4 <= end) {
    const unsigned char* bytes = reader.at(at, 4);
    if (!bytes) break;
    std::optional<FrameHeader> header = parseHeader(bytes);
    // Frames of another stream kind are not this stream's: a tag or junk that looks like a header.
    if (header && first &&
        (header->version != first->version || header->layer != first->layer ||
         header->sampleRate != first->sampleRate)) {
      header.reset();
    }
    if (!header) {
      // A tag at the end (ID3v1, APE) or junk: the next header within reach, else the end.
      if (const unsigned char* tag = reader.at(at, 3); tag && std::memcmp(tag, "TAG", 3) == 0) break;
      std::int64_t next = at + 1;
      const std::int64_t limit = std::min(end - 4, at + resyncWindow);
      for (; next <= limit; ++next) {
        const unsigned char* candidate = reader.at(next, 4);
        if (!candidate) break;
        if (candidate[0] != 0xFF) continue;
        std::optional<FrameHeader> found = parseHeader(candidate);
        if (found && (!first || (found->version == first->version && found->layer == first->layer &&
                                 found->sampleRate == first->sampleRate))) {
          break;
        }
      }
      if (next > limit) break;
      at = next;
      continue;
    }
    if (!first) first = header;
    samples += header->samples;
    at += header->length;
    if (++frames % 4096 == 0 && keepGoing && !keepGoing()) return std::nullopt;
  }
  if (!first || frames == 0) return std::nullopt;
  return samples * 1000 / first->sampleRate;
}

}  // namespace tolvane

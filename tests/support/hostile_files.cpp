/*
 * Writes test files meant to strain a library scan, each by streaming. One is a PNG whose rows are
 * deflated zeros, and others are MP3s behind a hand-built ID3v2 tag with a single title frame. The
 * last is a sparse file. Headers are assembled byte by byte with big-endian or sync-safe sizes,
 * and large bodies go out in fixed-size pieces, so memory stays small.
 */
#include "support/hostile_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace tolvane::testing {

namespace {

// Most significant byte first: 258 gives the bytes 00 00 01 02.
std::string bigEndian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The length field counts only `data`; the CRC covers type and data but not the length.
void writeChunk(std::ofstream& out, const std::string& type, const std::string& data) {
  out << bigEndian32(static_cast<std::uint32_t>(data.size())) << type << data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  out << bigEndian32(static_cast<std::uint32_t>(crc));
}

}  // namespace

void writePngBomb(const std::string& path, std::uint32_t width, std::uint32_t height) {
  std::ofstream out(path, std::ios::binary);
  out << "\x89PNG\r\n\x1a\n";
  // One bit per pixel, grey.
  writeChunk(out, "IHDR", bigEndian32(width) + bigEndian32(height) + std::string{1, 0, 0, 0, 0});
  // Every row: filter byte 0 and zeros, deflated as a stream.
  z_stream stream{};
  // On failure ASSERT_EQ returns from this function, leaving a file with only the signature and
  // header.
  ASSERT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
  // A filter byte plus one bit per pixel, rounded up: width 100000 gives 1 + 12500 = 12501 bytes.
  const std::vector<unsigned char> row(1 + (width + 7) / 8, 0);
  std::vector<unsigned char> buffer(1 << 20);
  std::string compressed;
  // One pass more than there are rows: the last feeds no input and finishes the stream.
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    stream.next_in = const_cast<unsigned char*>(row.data());
    stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
    // A buffer filled to its end may mean deflate has more to give, so it is drained until a call
    // stops short.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  writeChunk(out, "IDAT", compressed);
  writeChunk(out, "IEND", "");
}

namespace {

// An MP3 with an ID3v2 tag of one title frame of `contentBytes` bytes, written by `writeContent`,
// then the audio of the MP3 file `audio`.
template <typename Write>
void writeMp3WithTitle(const std::string& path, const std::string& audio, int version, std::uint64_t contentBytes,
                       const Write& writeContent) {
  std::ifstream in(audio, std::ios::binary);
  const std::string frames((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(frames.empty());
  // Seven bits per byte with the top bit clear, so bits above the 28th are lost: 200 gives 00 00
  // 01 48.
  const auto syncSafe = [](std::uint64_t value) {
    return std::string{static_cast<char>((value >> 21) & 0x7f), static_cast<char>((value >> 14) & 0x7f),
                       static_cast<char>((value >> 7) & 0x7f), static_cast<char>(value & 0x7f)};
  };
  std::ofstream out(path, std::ios::binary);
  // The tag's size is sync-safe in both versions; a frame's only in 2.4.
  out << "ID3" << static_cast<char>(version) << '\x00' << '\x00' << syncSafe(10 + contentBytes);
  out << "TIT2" << (version == 4 ? syncSafe(contentBytes) : bigEndian32(static_cast<std::uint32_t>(contentBytes)))
      << '\x00' << '\x00';
  writeContent(out);
  // The audio without its own tag, if it has one.
  std::size_t start = 0;
  // A leading tag's sync-safe size plus its ten-byte header is where the audio frames begin.
  if (frames.compare(0, 3, "ID3") == 0 && frames.size() > 10) {
    start =
        10 + ((static_cast<std::size_t>(frames[6] & 0x7f) << 21) | (static_cast<std::size_t>(frames[7] & 0x7f) << 14) |
              (static_cast<std::size_t>(frames[8] & 0x7f) << 7) | static_cast<std::size_t>(frames[9] & 0x7f));
  }
  out.write(frames.data() + start, static_cast<std::streamsize>(frames.size() - start));
}

}  // namespace

void writeMp3WithHugeTitle(const std::string& path, const std::string& audio, std::uint64_t titleBytes) {
  // One byte more than the title, for the encoding byte written first.
  writeMp3WithTitle(path, audio, 4, 1 + titleBytes, [titleBytes](std::ofstream& out) {
    out << '\x03';  // UTF-8
    // Written one mebibyte at a time: a 100 MiB title takes 100 writes and never sits in memory
    // whole.
    const std::string block(1 << 20, 'a');
    for (std::uint64_t left = titleBytes; left > 0;) {
      const std::uint64_t now = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(now));
      left -= now;
    }
  });
}

void writeMp3WithTitleFrame(const std::string& path, const std::string& audio, const std::string& content,
                            int version) {
  writeMp3WithTitle(path, audio, version, content.size(), [&content](std::ofstream& out) { out << content; });
}

void writeSparseFile(const std::string& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Extending an empty file leaves a hole that reads as zeros with no blocks behind it.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  ::close(fd);
}

}  // namespace tolvane::testing

#include "music_service/library/id3_texts.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "music_service/library/text.h"
#include "platform/utf8.h"

namespace tolvane {

namespace {

bool readAt(int fd, std::int64_t offset, unsigned char* into, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, into + got, count - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t syncSafe(const unsigned char* b) {
  return (static_cast<std::uint32_t>(b[0] & 0x7f) << 21) | (static_cast<std::uint32_t>(b[1] & 0x7f) << 14) |
         (static_cast<std::uint32_t>(b[2] & 0x7f) << 7) | static_cast<std::uint32_t>(b[3] & 0x7f);
}

std::uint32_t plain(const unsigned char* b) {
  return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
         (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
}

// A text frame's content (its encoding byte first) as UTF-8, up to its first terminator.
std::string decode(const std::vector<unsigned char>& content) {
  if (content.empty()) return {};
  const char* from = nullptr;
  switch (content[0]) {
    case 0: from = "ISO-8859-1"; break;
    case 1: from = "UTF-16"; break;  // with its byte order mark
    case 2: from = "UTF-16BE"; break;
    default: from = nullptr; break;  // UTF-8
  }
  const char* bytes = reinterpret_cast<const char*>(content.data() + 1);
  std::size_t size = content.size() - 1;
  // Cut short on a whole unit: a UTF-16 text has an even number of bytes.
  if (content[0] == 1 || content[0] == 2) size &= ~std::size_t{1};
  if (!from) return decodeUtf8Lossy(std::string(bytes, strnlen(bytes, size)));
  // A text cut inside a character (half of a UTF-16 pair) is cut a unit shorter.
  for (int attempt = 0; attempt < 3 && size > 0; ++attempt, size -= std::min<std::size_t>(size, 2)) {
    gsize written = 0;
    GError* error = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> converted(
        g_convert_with_fallback(bytes, static_cast<gssize>(size), "UTF-8", from, "\xEF\xBF\xBD", nullptr, &written,
                                &error),
        &g_free);
    if (error) g_error_free(error);
    if (!converted) continue;
    const std::string text(converted.get(), written);
    return text.substr(0, text.find('\0'));
  }
  return {};
}

std::int64_t leading(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && value > 0 ? value : 0;
}

}  // namespace

Id3Texts readLargeId3Texts(int fd, std::size_t characters) {
  Id3Texts texts;
  unsigned char header[10];
  if (!readAt(fd, 0, header, sizeof header) || std::memcmp(header, "ID3", 3) != 0) return texts;
  const int version = header[3];
  // Version 2.2's frames are of another shape, and an unsynchronised tag cannot be read in place.
  if ((version != 3 && version != 4) || (header[5] & 0x80) != 0) return texts;
  const std::int64_t end = 10 + static_cast<std::int64_t>(syncSafe(header + 6));
  std::int64_t at = 10;
  if ((header[5] & 0x40) != 0) {  // an extended header, stepped over
    unsigned char size[4];
    if (!readAt(fd, at, size, sizeof size)) return texts;
    at += version == 4 ? syncSafe(size) : 4 + plain(size);
  }
  // Enough bytes for the characters kept in any encoding (four bytes each at most), and a marker.
  const std::size_t keep = 4 * characters + 3;
  while (at + 10 <= end) {
    unsigned char frame[10];
    if (!readAt(fd, at, frame, sizeof frame) || frame[0] == 0) break;  // padding
    const std::int64_t size = version == 4 ? syncSafe(frame + 4) : plain(frame + 4);
    const std::string id(reinterpret_cast<const char*>(frame), 4);
    std::string* text = id == "TIT2"   ? &texts.title
                        : id == "TPE1" ? &texts.artist
                        : id == "TPE2" ? &texts.albumArtist
                        : id == "TALB" ? &texts.album
                                       : nullptr;
    const bool number = id == "TRCK" || id == "TPOS";
    // Compressed or encrypted frames are stepped over.
    if ((text || number) && (frame[9] & 0x0C) == 0 && size > 0) {
      std::vector<unsigned char> content(
          static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(keep))));
      if (readAt(fd, at + 10, content.data(), content.size())) {
        const std::string decoded = decode(content);
        if (text && text->empty()) *text = cutText(decodeUtf8Lossy(decoded), characters);
        if (id == "TRCK") texts.track = leading(decoded);
        if (id == "TPOS") texts.disc = leading(decoded);
      }
    }
    at += 10 + size;
  }
  return texts;
}

}  // namespace tolvane

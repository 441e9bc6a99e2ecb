#include "music_service/library/text.h"

#include <charconv>

namespace tolvane {

std::string cutText(std::string text, std::size_t characters) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A character starts at every byte that does not continue one (10xxxxxx).
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count++ == characters) {
      text.resize(at);
      break;
    }
  }
  return text;
}

namespace {

// FNV-1a over the key's bytes, then the attempt's, kept to 63 bits and never 0.
std::int64_t stableIdOf(std::string_view key, int attempt) {
  std::uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  for (const char c : key) mix(static_cast<unsigned char>(c));
  if (attempt > 0) {
    mix(0);
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<unsigned char>(attempt >> shift));
  }
  // A final avalanche, so that keys that differ in their last byte differ in every digit.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  const auto id = static_cast<std::int64_t>(hash & 0x7fffffffffffffffull);
  return id == 0 ? 1 : id;
}

}  // namespace

std::int64_t songIdOf(std::string_view relativePath, int attempt) { return stableIdOf(relativePath, attempt); }

std::int64_t albumIdOf(std::string_view artist, std::string_view title, int attempt) {
  // No path holds a zero byte: an album's key is never a song's.
  std::string key = "album";
  key += '\0';
  key.append(artist);
  key += '\0';
  key.append(title);
  return stableIdOf(key, attempt);
}

std::optional<std::int64_t> idOfText(std::string_view text) {
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc{} || end != text.data() + text.size() || id <= 0 || text[0] == '0') return std::nullopt;
  return id;
}

std::string fileUrl(std::string_view absolutePath) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : absolutePath) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (plain) {
      url += c;
    } else {
      url += '%';
      url += hex[byte >> 4];
      url += hex[byte & 0xF];
    }
  }
  return url;
}

}  // namespace tolvane

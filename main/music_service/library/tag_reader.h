#pragma once

// What an audio file says about itself, read with TagLib, within limits: a file cannot make the
// reading take more than its share of memory or time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "music_service/music_service.h"

namespace tolvane {

struct FileTags {
  // Texts as the tags give them, in UTF-8, cut to longestText characters; empty when absent.
  std::string title;
  std::string artist;
  std::string albumArtist;
  std::string album;
  std::string genre;  // the first genre
  std::int64_t disc = 0;
  std::int64_t track = 0;
  std::int64_t year = 0;        // 0 when unknown
  std::int64_t durationMs = 0;  // 0 when unknown
  // The encoded bytes of the embedded front cover, else of the first embedded picture; empty when
  // the file has none.
  std::string picture;
  std::optional<ReplayGain> replayGain;
};

struct TagReadLimits {
  // CPU time of the reading thread one file may take; past it, the file is given up.
  std::chrono::nanoseconds cpu = std::chrono::seconds(10);
  // Bytes read from one file in all, and in one piece (a tag or picture larger than that is left
  // unread: the file's other tags are still read).
  std::uint64_t bytes = 64u << 20;
  std::uint64_t piece = 16u << 20;
  // Called once, on the reading thread, when one file has taken longer than `slowAfter`.
  std::chrono::milliseconds slowAfter = std::chrono::seconds(1);
  std::function<void()> onSlow;
};

struct TagRead {
  enum class Outcome {
    song,       // tags read: `tags` holds them
    notAudio,   // not a file of audio we can play
    tooCostly,  // given up: it needed more time or bytes than allowed
    readError,  // the file could not be read (`error` is the errno)
  };
  Outcome outcome = Outcome::notAudio;
  std::optional<FileTags> tags;
  int error = 0;
};

// True when TagLib can read files named like `path` (by extension, in any case).
bool isAudioFileName(const std::string& path);

// The tags of the audio file at `path`. Runs on the calling thread.
TagRead readFileTags(const std::string& path, const TagReadLimits& limits = {});

}  // namespace tolvane

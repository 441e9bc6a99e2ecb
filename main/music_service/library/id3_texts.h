#pragma once

// The texts of an ID3v2 tag (at the start of an MP3) too large to be read whole: each text frame's
// first characters are read where it lies, and the rest of the tag is stepped over, so that a tag
// of a hundred megabytes costs a few kilobytes.

#include <cstdint>
#include <string>

namespace tolvane {

struct Id3Texts {
  std::string title, artist, albumArtist, album;  // UTF-8, at most `characters` characters each
  std::int64_t track = 0, disc = 0;
};

// Reads the tag at the start of the file `fd`, keeping at most `characters` characters of each
// text; empty texts when there is no such tag or it cannot be read.
Id3Texts readLargeId3Texts(int fd, std::size_t characters);

}  // namespace tolvane

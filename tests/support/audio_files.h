#pragma once

// Audio files made at test time: sine tones encoded with Debian's command-line encoders, tagged and
// given pictures with TagLib. Nothing is downloaded and nothing is committed.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::testing {

// Starts a program (found on PATH) with its standard output and error thrown away: its pid, or -1.
pid_t startQuietly(std::vector<std::string> words);

enum class AudioFormat { flac, vorbis, opus, mp3 };

// The usual file name extension of the format, without the dot.
const char* extensionOf(AudioFormat format);

// A 16-bit WAV file of a sine tone at 44.1 kHz, the same in each of its `channels`.
void writeToneWav(const std::string& path, double seconds, double frequency = 440.0, int channels = 1);

// An audio file of `format` at `path` holding a tone; the test fails when the encoder does.
void makeAudioFile(const std::string& path, AudioFormat format, double seconds = 1.0, double frequency = 440.0,
                   int channels = 1);

struct Tags {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> albumArtist;
  std::optional<std::string> album;
  int track = 0;
  int disc = 0;
  std::optional<std::string> date;  // "2001", "2001-05-03"
  std::vector<std::string> genres;
  // Other tags by their names as TagLib calls them ("REPLAYGAIN_TRACK_GAIN": a TXXX frame in an
  // MP3, a comment in Ogg and FLAC).
  std::vector<std::pair<std::string, std::string>> more;
};

// Replaces the file's tags with `tags` (absent ones removed).
void tagFile(const std::string& path, const Tags& tags);

// Sets the output gain of the Ogg Opus file at `path`, which its decoder applies to every sample, in
// 1/256 dB.
void setOpusOutputGain(const std::string& path, std::int16_t gain);

// The encoded bytes of a picture of one colour ("png" or "jpeg").
std::string makePicture(int width, int height, const char* type = "png", std::uint32_t rgba = 0x3366ccff);

// Embeds `bytes` (of `mime` type) in the file as its front cover, or as another kind of picture.
void embedPicture(const std::string& path, const std::string& bytes, const std::string& mime, bool frontCover = true);

// Width and height of a picture file, or nullopt when it cannot be decoded.
std::optional<std::pair<int, int>> pictureSize(const std::string& path);

// Runs a GStreamer pipeline in gst-launch syntax to its end; false when it cannot be made or fails.
bool runPipeline(const std::string& description);

// The number of samples (per channel, at the file's own rate) the audio file at `path` decodes to
// with GStreamer; nullopt when it cannot be decoded.
std::optional<std::int64_t> decodedSamples(const std::string& path);

// A fresh folder below the system's temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }
  // `relative` below the folder, its parent folders made.
  std::string file(const std::string& relative) const;

 private:
  std::string path_;
};

// Writes `bytes` to `path`.
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace tolvane::testing

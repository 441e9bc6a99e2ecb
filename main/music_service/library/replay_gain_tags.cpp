#include "music_service/library/replay_gain_tags.h"

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/opusfile.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace tolvane {

namespace {

// Gains further than this from the reference are not a loudness correction but a broken tag.
constexpr double largestGainDb = 60.0;
constexpr double largestPeak = 100.0;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

bool endsWithDecibels(std::string_view text) {
  if (text.size() < 2) return false;
  const std::string_view unit = text.substr(text.size() - 2);
  return (unit[0] == 'd' || unit[0] == 'D') && (unit[1] == 'b' || unit[1] == 'B');
}

// A number as taggers write it: "-6.25 dB", "+3.1 dB", "0.988", with a decimal point.
std::optional<double> numberIn(std::string_view text) {
  text = trimmed(text);
  if (endsWithDecibels(text)) text = trimmed(text.substr(0, text.size() - 2));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> gainIn(std::string_view text) {
  const std::optional<double> gain = numberIn(text);
  if (!gain || std::fabs(*gain) > largestGainDb) return std::nullopt;
  return gain;
}

std::optional<double> peakIn(std::string_view text) {
  const std::optional<double> peak = numberIn(text);
  if (!peak || *peak <= 0 || *peak > largestPeak) return std::nullopt;
  return peak;
}

// Opus's R128 gains: a whole number of 1/256 dB relative to the stream's output gain (which the
// decoder applies), bringing it to −23 LUFS; ReplayGain's reference is 5 dB louder.
std::optional<double> r128GainIn(std::string_view text) {
  text = trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < -32768 || value > 32767) return std::nullopt;
  return value / 256.0 + 5.0;
}

// The first value of `key` among the properties, else of the file's MP4 freeform item of that
// name, compared without case (taggers write "replaygain_track_gain" as often as the capitals).
std::optional<std::string> valueOf(TagLib::File& file, const TagLib::PropertyMap& properties, const char* key) {
  if (const auto it = properties.find(key); it != properties.end() && !it->second.isEmpty())
    return it->second.front().to8Bit(true);
  auto* mp4 = dynamic_cast<TagLib::MP4::File*>(&file);
  if (!mp4 || !mp4->tag()) return std::nullopt;
  const TagLib::String wanted = (TagLib::String("----:com.apple.iTunes:") + key).upper();
  for (const auto& [name, item] : mp4->tag()->itemMap()) {
    if (name.upper() != wanted) continue;
    const TagLib::StringList texts = item.toStringList();
    if (!texts.isEmpty()) return texts.front().to8Bit(true);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReplayGain> replayGainOf(TagLib::File& file, const TagLib::PropertyMap& properties) {
  const auto read = [&](const char* key, auto parse) -> std::optional<double> {
    const std::optional<std::string> text = valueOf(file, properties, key);
    return text ? parse(*text) : std::nullopt;
  };
  ReplayGain gain;
  if (dynamic_cast<TagLib::Ogg::Opus::File*>(&file)) {
    gain.trackGain = read("R128_TRACK_GAIN", r128GainIn);
    gain.albumGain = read("R128_ALBUM_GAIN", r128GainIn);
  }
  if (!gain.trackGain) gain.trackGain = read("REPLAYGAIN_TRACK_GAIN", gainIn);
  if (!gain.albumGain) gain.albumGain = read("REPLAYGAIN_ALBUM_GAIN", gainIn);
  gain.trackPeak = read("REPLAYGAIN_TRACK_PEAK", peakIn);
  gain.albumPeak = read("REPLAYGAIN_ALBUM_PEAK", peakIn);
  if (!gain.trackGain && !gain.albumGain && !gain.trackPeak && !gain.albumPeak) return std::nullopt;
  return gain;
}

}  // namespace tolvane

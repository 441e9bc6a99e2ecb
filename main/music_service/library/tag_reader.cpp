#include "music_service/library/tag_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/tag.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xingheader.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <set>

#include "music_service/library/id3_texts.h"
#include "music_service/library/mpeg_frames.h"
#include "music_service/library/replay_gain_tags.h"
#include "music_service/library/text.h"
#include "platform/utf8.h"

namespace tolvane {

namespace {

std::string utf8(const TagLib::String& text) {
  // TagLib decodes each tag's own encoding; what it could not decode still passes through the
  // lossy decoder, so that nothing but valid UTF-8 leaves here. A text longer than we keep is cut
  // before it is converted (twice the characters: a pair of UTF-16 halves may be one).
  const TagLib::String kept = text.size() > 2 * longestText ? text.substr(0, 2 * longestText) : text;
  return cutText(decodeUtf8Lossy(kept.to8Bit(true)));
}

std::chrono::nanoseconds threadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The file as TagLib reads it, within the limits: once one is passed, every read gives nothing, so
// that TagLib's search for a frame in a sea of zeros ends at once. Read errors are kept, not hidden
// as a short file.
class BoundedStream final : public TagLib::IOStream {
 public:
  BoundedStream(const std::string& path, const TagReadLimits& limits)
      : path_(path),
        limits_(limits),
        fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)),
        cpuStart_(threadCpuTime()),
        wallStart_(std::chrono::steady_clock::now()) {
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      error_ = ::fstat(fd_, &info) != 0 ? errno : EINVAL;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    length_ = static_cast<long>(info.st_size);
  }
  ~BoundedStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundedStream(const BoundedStream&) = delete;
  BoundedStream& operator=(const BoundedStream&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }
  bool exhausted() const { return exhausted_; }
  // True when a piece larger than allowed was asked for, and not read.
  bool refusedPiece() const { return refusedPiece_; }

  // True while the file may take more time; calls onSlow once the wall-clock allowance is gone.
  bool withinTime() {
    if (exhausted_) return false;
    if (!slowReported_ && std::chrono::steady_clock::now() - wallStart_ > limits_.slowAfter) {
      slowReported_ = true;
      if (limits_.onSlow) limits_.onSlow();
    }
    if (threadCpuTime() - cpuStart_ > limits_.cpu) exhausted_ = true;
    return !exhausted_;
  }

  TagLib::FileName name() const override { return path_.c_str(); }

  TagLib::ByteVector readBlock(unsigned long length) override {
    if (fd_ < 0 || exhausted_ || error_ != 0 || length == 0) return {};
    // A single piece larger than allowed (a tag of a hundred megabytes) is not read; TagLib takes
    // it for a short file and goes on with the rest.
    if (length > limits_.piece) {
      refusedPiece_ = true;
      return {};
    }
    if (read_ + length > limits_.bytes) {
      exhausted_ = true;
      return {};
    }
    if (++reads_ % 16 == 1 && !withinTime()) return {};
    TagLib::ByteVector data(static_cast<unsigned int>(length), 0);
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n =
          ::pread(fd_, data.data() + got, length - got, static_cast<off_t>(position_ + static_cast<long>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    read_ += got;
    position_ += static_cast<long>(got);
    data.resize(static_cast<unsigned int>(got));
    return data;
  }

  // Never written to.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return fd_ >= 0; }

  void seek(long offset, Position from) override {
    const long base = from == Beginning ? 0 : from == Current ? position_ : length_;
    position_ = std::max(0L, base + offset);
  }
  void clear() override {}
  long tell() const override { return position_; }
  long length() override { return length_; }
  void truncate(long) override {}

 private:
  std::string path_;
  const TagReadLimits& limits_;
  int fd_;
  int error_ = 0;
  long length_ = 0;
  long position_ = 0;
  std::uint64_t read_ = 0;
  std::uint64_t reads_ = 0;
  bool exhausted_ = false;
  bool slowReported_ = false;
  bool refusedPiece_ = false;
  std::chrono::nanoseconds cpuStart_;
  std::chrono::steady_clock::time_point wallStart_;
};

// The length of an MP3 without a header that gives it, counted from its frames; TagLib's own guess
// from the first frame's bit rate is far off for a variable bit rate.
std::optional<std::int64_t> countedLength(TagLib::MPEG::File& mpeg, BoundedStream& stream) {
  const auto* properties = mpeg.audioProperties();
  if (!properties) return std::nullopt;
  if (const TagLib::MPEG::XingHeader* xing = properties->xingHeader();
      xing && xing->type() != TagLib::MPEG::XingHeader::Invalid && xing->totalFrames() > 0) {
    return std::nullopt;
  }
  const long start = mpeg.firstFrameOffset();
  if (start < 0) return std::nullopt;
  long end = stream.length();
  if (mpeg.hasID3v1Tag()) end -= 128;
  return countMpegMilliseconds(stream.fd(), start, end, [&stream] { return stream.withinTime(); });
}

std::string bytesOf(const TagLib::ByteVector& data) { return std::string(data.data(), data.size()); }

// The leading number of "3" or "3/12".
std::int64_t leadingNumber(const TagLib::String& text) {
  const std::string digits = text.to8Bit(false);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc{} && value > 0 ? value : 0;
}

std::string pictureOf(const TagLib::ID3v2::Tag* tag) {
  if (!tag) return {};
  const auto& frames = tag->frameListMap()["APIC"];
  std::string first;
  for (const auto* frame : frames) {
    const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (!picture) continue;
    if (picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) return bytesOf(picture->picture());
    if (first.empty()) first = bytesOf(picture->picture());
  }
  return first;
}

std::string pictureOf(const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  std::string first;
  for (const auto* picture : pictures) {
    if (picture->type() == TagLib::FLAC::Picture::FrontCover) return bytesOf(picture->data());
    if (first.empty()) first = bytesOf(picture->data());
  }
  return first;
}

std::string pictureOf(TagLib::Ogg::XiphComment* comment) {
  return comment ? pictureOf(comment->pictureList()) : std::string();
}

std::string embeddedPicture(TagLib::File* file) {
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
    std::string picture = pictureOf(flac->pictureList());
    if (picture.empty()) picture = pictureOf(flac->xiphComment());
    if (picture.empty() && flac->hasID3v2Tag()) picture = pictureOf(flac->ID3v2Tag());
    return picture;
  }
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file))
    return mpeg->hasID3v2Tag() ? pictureOf(mpeg->ID3v2Tag()) : "";
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    if (!mp4->tag() || !mp4->tag()->contains("covr")) return {};
    const auto covers = mp4->tag()->item("covr").toCoverArtList();
    return covers.isEmpty() ? std::string() : bytesOf(covers.front().data());
  }
  if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) return pictureOf(vorbis->tag());
  if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) return pictureOf(opus->tag());
  if (auto* oggFlac = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) return pictureOf(oggFlac->tag());
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file))
    return wav->hasID3v2Tag() ? pictureOf(wav->ID3v2Tag()) : "";
  if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file))
    return aiff->hasID3v2Tag() ? pictureOf(aiff->tag()) : "";
  return {};
}

std::string lowerExtension(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

}  // namespace

bool isAudioFileName(const std::string& path) {
  static const std::set<std::string> extensions = [] {
    std::set<std::string> names;
    for (const auto& name : TagLib::FileRef::defaultFileExtensions()) names.insert(name.to8Bit(false));
    return names;
  }();
  return extensions.contains(lowerExtension(path));
}

// TagLib's complaints about odd files would go to standard error, which is not ours to write.
class SilentListener final : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

TagRead readFileTags(const std::string& path, const TagReadLimits& limits) {
  static SilentListener silent;
  static const bool silenced = (TagLib::setDebugListener(&silent), true);
  (void)silenced;
  BoundedStream stream(path, limits);
  const auto failed = [&stream]() {
    if (stream.exhausted()) return TagRead{TagRead::Outcome::tooCostly, std::nullopt, 0};
    if (stream.error() != 0) return TagRead{TagRead::Outcome::readError, std::nullopt, stream.error()};
    return TagRead{TagRead::Outcome::notAudio, std::nullopt, 0};
  };
  if (!stream.isOpen()) return failed();
  TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
  if (ref.isNull() || !ref.file()->isValid() || !ref.audioProperties()) return failed();
  const TagLib::AudioProperties* audio = ref.audioProperties();
  // A file whose headers give neither a sample rate nor a length holds no audio we could play.
  if (audio->sampleRate() <= 0 && audio->lengthInMilliseconds() <= 0) return failed();

  FileTags tags;
  std::optional<Id3Texts> large;
  tags.durationMs = std::max(0, audio->lengthInMilliseconds());
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
    if (const std::optional<std::int64_t> counted = countedLength(*mpeg, stream)) tags.durationMs = *counted;
    // A tag too large to read whole still gives its texts' first characters.
    if (stream.refusedPiece()) large = readLargeId3Texts(stream.fd(), longestText);
  }
  if (const TagLib::Tag* tag = ref.tag()) {
    tags.title = utf8(tag->title());
    tags.artist = utf8(tag->artist());
    tags.album = utf8(tag->album());
    tags.track = tag->track();
    tags.year = tag->year();
  }
  const TagLib::PropertyMap properties = ref.file()->properties();
  if (const auto it = properties.find("ALBUMARTIST"); it != properties.end() && !it->second.isEmpty()) {
    tags.albumArtist = utf8(it->second.front());
  }
  if (const auto it = properties.find("GENRE"); it != properties.end() && !it->second.isEmpty()) {
    tags.genre = utf8(it->second.front());
  }
  if (const auto it = properties.find("DISCNUMBER"); it != properties.end() && !it->second.isEmpty()) {
    tags.disc = leadingNumber(it->second.front());
  }
  if (large) {
    for (auto [into, from] :
         {std::pair{&tags.title, &large->title}, std::pair{&tags.artist, &large->artist},
          std::pair{&tags.albumArtist, &large->albumArtist}, std::pair{&tags.album, &large->album}}) {
      if (into->empty()) *into = *from;
    }
    if (tags.track == 0) tags.track = large->track;
    if (tags.disc == 0) tags.disc = large->disc;
  }
  tags.replayGain = replayGainOf(*ref.file(), properties);
  tags.picture = embeddedPicture(ref.file());
  // Given up on the way (a read failed, or the limits were passed): what was read cannot be trusted
  // to be the file's.
  if (stream.exhausted() || stream.error() != 0) return failed();
  return TagRead{TagRead::Outcome::song, std::move(tags), 0};
}

}  // namespace tolvane

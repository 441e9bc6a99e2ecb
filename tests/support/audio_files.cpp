/*
 * Builds audio fixtures at test time. writeToneWav renders a sine tone as PCM WAV. makeAudioFile
 * hands that WAV to an external encoder started through startQuietly and runProgram. tagFile,
 * embedPicture and setOpusOutputGain then rewrite the encoded file in place. makePicture and
 * pictureSize go through gdk-pixbuf, while runPipeline and decodedSamples decode through
 * GStreamer, which is initialised once on first use. TemporaryFolder gives a test a private
 * directory that its destructor removes, even after a test has taken permissions away.
 */
#include "support/audio_files.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

// posix_spawnp is given this so that the child inherits the test's whole environment, including
// PATH.
extern char** environ;

namespace tolvane::testing {

namespace {

// Runs a program and waits for it; false unless it exits with status 0.
bool runProgram(std::vector<std::string> words) {
  const pid_t pid = startQuietly(std::move(words));
  if (pid < 0) return false;
  int status = 0;
  // waitpid is retried when a signal interrupts it. The status counts only when the child exited
  // normally, so a crash or a kill is a failure.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// TagLib's std::string constructor otherwise assumes Latin-1; naming UTF8 keeps non-ASCII tag text
// intact.
TagLib::String utf8(const std::string& text) { return TagLib::String(text, TagLib::String::UTF8); }

}  // namespace

pid_t startQuietly(std::vector<std::string> words) {
  std::vector<char*> argv;
  // The pointers borrow from `words`, which this function owns by value, so they stay valid for
  // the whole spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout and stderr are redirected; standard input is inherited from the test process.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number instead of setting errno; any nonzero result becomes -1.
  return spawned == 0 ? pid : -1;
}

const char* extensionOf(AudioFormat format) {
  switch (format) {
    case AudioFormat::flac: return "flac";
    case AudioFormat::vorbis: return "ogg";
    case AudioFormat::opus: return "opus";
    case AudioFormat::mp3: return "mp3";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

void writeToneWav(const std::string& path, double seconds, double frequency, int channels) {
  constexpr int rate = 44100;
  // Frames are truncated, not rounded: 1.0 s gives 44100 frames and 0.25 s gives 11025. Each
  // sample is 16 bits, so a stereo frame is 4 bytes.
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const auto frameBytes = static_cast<std::uint32_t>(2 * channels);
  std::string data;
  data.reserve(frames * frameBytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // Amplitude 8000 is about a quarter of the 32767 maximum. Each channel gets the same sample,
    // written low byte first.
    const auto sample = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * frequency * i / rate)));
    for (int channel = 0; channel < channels; ++channel) {
      data += static_cast<char>(sample & 0xff);
      data += static_cast<char>((sample >> 8) & 0xff);
    }
  }
  const auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const auto le16 = [](std::uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  // Canonical 44-byte PCM header. The RIFF size is 36 plus the data size, the fmt chunk is 16
  // bytes with format 1 (PCM), and the byte rate is rate times frame size. For 1 s mono this gives
  // 88200 data bytes, RIFF size 88236, byte rate 88200 and block align 2.
  const std::string header = "RIFF" + le32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + le32(16) +
                             le16(1) + le16(static_cast<std::uint32_t>(channels)) + le32(rate) +
                             le32(rate * frameBytes) + le16(frameBytes) + le16(16) + "data" +
                             le32(static_cast<std::uint32_t>(data.size()));
  writeFile(path, header + data);
}

void makeAudioFile(const std::string& path, AudioFormat format, double seconds, double frequency, int channels) {
  // The temporary WAV goes next to the target, so the target's folder must exist before
  // writeToneWav runs; the suffix ties the WAV to this one target.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string wav = path + ".source.wav";
  writeToneWav(wav, seconds, frequency, channels);
  bool ok = false;
  switch (format) {
    // Argument order differs per encoder: flac and oggenc take -o before the input, while opusenc
    // and lame take the input and then the output. flac's -f lets it overwrite an existing target.
    case AudioFormat::flac: ok = runProgram({"flac", "-s", "-f", "-o", path, wav}); break;
    case AudioFormat::vorbis: ok = runProgram({"oggenc", "-Q", "-o", path, wav}); break;
    case AudioFormat::opus: ok = runProgram({"opusenc", "--quiet", wav, path}); break;
    case AudioFormat::mp3: ok = runProgram({"lame", "--silent", "-b", "128", wav, path}); break;
  }
  // The WAV is removed before the assertion, so a failed encode leaves no source file behind.
  std::filesystem::remove(wav);
  ASSERT_TRUE(ok) << "encoding " << path << " failed";
}

void tagFile(const std::string& path, const Tags& tags) {
  // FileRef picks the format from the file. A null ref means TagLib could not open or recognise
  // it, and the assertion returns from this function.
  TagLib::FileRef ref(path.c_str());
  ASSERT_FALSE(ref.isNull()) << path;
  // A fresh map is set as a whole, so any property already in the file and not named here is
  // dropped.
  TagLib::PropertyMap properties;
  const auto set = [&](const char* key, const std::optional<std::string>& value) {
    if (value) properties.replace(key, TagLib::StringList(utf8(*value)));
  };
  set("TITLE", tags.title);
  set("ARTIST", tags.artist);
  set("ALBUMARTIST", tags.albumArtist);
  set("ALBUM", tags.album);
  // Zero or less means no track or disc number, so the key is left out and thereby removed.
  if (tags.track > 0) properties.replace("TRACKNUMBER", TagLib::StringList(TagLib::String::number(tags.track)));
  if (tags.disc > 0) properties.replace("DISCNUMBER", TagLib::StringList(TagLib::String::number(tags.disc)));
  set("DATE", tags.date);
  if (!tags.genres.empty()) {
    TagLib::StringList genres;
    for (const std::string& genre : tags.genres) genres.append(utf8(genre));
    properties.replace("GENRE", genres);
  }
  // Entries of `more` are applied last, so one named TITLE overrides tags.title; a repeated key
  // keeps only its last value.
  for (const auto& [key, value] : tags.more) properties.replace(utf8(key), TagLib::StringList(utf8(value)));
  ref.file()->setProperties(properties);
  ASSERT_TRUE(ref.save()) << path;
}

void setOpusOutputGain(const std::string& path, std::int16_t gain) {
  // The identification header is the first page's only packet: "OpusHead", then the gain (16-bit,
  // little-endian) at its byte 16. The page's checksum is made again over the changed page.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // The fixed Ogg page header is 27 bytes; its last byte is the number of segment lacing values
  // that follow.
  std::string page(27, '\0');
  ASSERT_TRUE(file.read(page.data(), 27)) << path;
  ASSERT_EQ(page.substr(0, 4), "OggS") << path;
  std::string lacing(static_cast<unsigned char>(page[26]), '\0');
  ASSERT_TRUE(file.read(lacing.data(), static_cast<std::streamsize>(lacing.size())));
  std::size_t length = 0;
  // The packet length is the sum of the lacing values: values 255 and 10 would give 265 bytes.
  for (const char lace : lacing) length += static_cast<unsigned char>(lace);
  std::string packet(length, '\0');
  ASSERT_TRUE(file.read(packet.data(), static_cast<std::streamsize>(length)));
  ASSERT_EQ(packet.substr(0, 8), "OpusHead") << path;
  // The signed gain is stored as its two's-complement bits, so -256 (-1 dB) is written as 0x00 and
  // then 0xff.
  const auto bits = static_cast<std::uint16_t>(gain);
  packet[16] = static_cast<char>(bits & 0xff);
  packet[17] = static_cast<char>(bits >> 8);
  page += lacing + packet;
  // The checksum field, bytes 22 to 25, must be zero while the CRC is computed over the whole
  // page.
  page.replace(22, 4, 4, '\0');
  std::uint32_t crc = 0;  // Ogg's CRC-32: polynomial 0x04c11db7, no reflection, starting at 0
  for (const char byte : page) {
    crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(byte)) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  // The CRC is stored least significant byte first.
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  // Only the first page is rewritten. Its length is unchanged, so the rest of the file stays in
  // place.
  file.seekp(0);
  ASSERT_TRUE(file.write(page.data(), static_cast<std::streamsize>(page.size()))) << path;
}

std::string makePicture(int width, int height, const char* type, std::uint32_t rgba) {
  // The pixbuf has no alpha channel, so the fill ignores the low byte of rgba.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr);
  g_object_unref(pixbuf);
  // A failed save gives an empty string; g_free also accepts a null buffer.
  std::string bytes = saved ? std::string(buffer, size) : std::string();
  g_free(buffer);
  return bytes;
}

void embedPicture(const std::string& path, const std::string& bytes, const std::string& mime, bool frontCover) {
  // The bytes are copied once into a ByteVector that every branch below shares.
  const TagLib::ByteVector data(bytes.data(), static_cast<unsigned>(bytes.size()));
  // TagLib takes ownership of what is added to a file.
  const auto flacPicture = [&] {
    auto picture = std::make_unique<TagLib::FLAC::Picture>();
    picture->setType(frontCover ? TagLib::FLAC::Picture::FrontCover : TagLib::FLAC::Picture::Artist);
    picture->setMimeType(mime);
    picture->setData(data);
    return picture.release();
  };
  TagLib::FileRef ref(path.c_str());
  ASSERT_FALSE(ref.isNull()) << path;
  // FLAC is tested first. Vorbis and Opus store the same FLAC picture structure inside their Xiph
  // comment, and MP3 uses an ID3v2 attached-picture frame instead.
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(ref.file())) {
    flac->addPicture(flacPicture());
  } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(ref.file())) {
    vorbis->tag()->addPicture(flacPicture());
  } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(ref.file())) {
    opus->tag()->addPicture(flacPicture());
  } else if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
    auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
    frame->setType(frontCover ? TagLib::ID3v2::AttachedPictureFrame::FrontCover
                              : TagLib::ID3v2::AttachedPictureFrame::Artist);
    frame->setMimeType(mime);
    frame->setPicture(data);
    // ID3v2Tag(true) creates the ID3v2 tag when the file has none.
    mpeg->ID3v2Tag(true)->addFrame(frame.release());
  } else {
    // FAIL returns from the function, so the file is not saved.
    FAIL() << "no picture support for " << path;
  }
  ASSERT_TRUE(ref.save()) << path;
}

std::optional<std::pair<int, int>> pictureSize(const std::string& path) {
  int width = 0, height = 0;
  // A file gdk-pixbuf cannot read or does not recognise gives nullopt.
  if (!gdk_pixbuf_get_file_info(path.c_str(), &width, &height)) return std::nullopt;
  return std::pair{width, height};
}

bool runPipeline(const std::string& description) {
  // A function-local static runs gst_init once, on the first call, even when several threads call
  // at once.
  static const bool initialised = (gst_init(nullptr, nullptr), true);
  (void)initialised;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error) g_error_free(error);
  if (!pipeline) return false;
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Blocks up to 60 s for end of stream or an error. A timeout returns null, which counts as
  // failure just as an error does.
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  // The pipeline is brought to NULL before the last unref so that its elements release their files
  // and threads.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ended;
}

std::optional<std::int64_t> decodedSamples(const std::string& path) {
  const std::string raw = path + ".decoded.raw";
  // channels=1 downmixes, and there is no resampler in the chain, so the count is per channel at
  // the source rate.
  if (!runPipeline("filesrc location=\"" + path +
                   "\" ! decodebin ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! "
                   "filesink location=\"" +
                   raw + "\"")) {
    return std::nullopt;
  }
  std::error_code ignored;
  const auto bytes = std::filesystem::file_size(raw, ignored);
  std::filesystem::remove(raw, ignored);
  if (ignored) return std::nullopt;
  // S16LE mono is 2 bytes per sample: 1 s at 44100 Hz decodes to 88200 bytes, hence 44100 samples.
  return static_cast<std::int64_t>(bytes / 2);
}

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer with the name it created, so `pattern` then holds
  // the final path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // The error-code overloads below keep the destructor from throwing.
  std::error_code ignored;
  // Folders a test made unreadable are made readable again, so that they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // A directory gets owner permissions when the iterator reaches it, before increment descends
    // into it, so a folder made unreadable can still be walked.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::file(const std::string& relative) const {
  const std::filesystem::path full = std::filesystem::path(path_) / relative;
  // Only the parent folders are made; the file itself is not created.
  std::filesystem::create_directories(full.parent_path());
  return full.string();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tolvane::testing

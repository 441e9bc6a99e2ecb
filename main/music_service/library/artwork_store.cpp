#include "music_service/library/artwork_store.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "music_service/library/library_error.h"
#include "music_service/library/text.h"

namespace tolvane {

namespace {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Loader = std::unique_ptr<GdkPixbufLoader, Unref>;
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};

Error pictureError(std::string text) { return libraryError(LibraryErrorCode::picture, std::move(text)); }

struct Dimensions {
  std::int64_t width = 0, height = 0;
};

std::uint32_t bigEndian(const std::string& bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// A PNG's size from its first chunk, which the format puts first (IHDR).
std::optional<Dimensions> pngDimensions(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) return std::nullopt;
  return Dimensions{bigEndian(bytes, 16, 4), bigEndian(bytes, 20, 4)};
}

// A JPEG's size from its frame header (SOFn), found by walking the segments before it.
std::optional<Dimensions> jpegDimensions(const std::string& bytes) {
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    const std::size_t length = bigEndian(bytes, at + 2, 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > bytes.size()) return std::nullopt;
      return Dimensions{bigEndian(bytes, at + 7, 2), bigEndian(bytes, at + 5, 2)};
    }
    if (marker == 0xD9 || marker == 0xDA || length < 2) return std::nullopt;  // image data before a frame
    at += 2 + length;
  }
  return std::nullopt;
}

// What a picture is, by its first bytes and its header.
struct PictureKind {
  const char* type = nullptr;  // the GdkPixbuf loader's name
  Dimensions size;
};

Result<PictureKind> kindOf(const std::string& bytes) {
  PictureKind kind;
  std::optional<Dimensions> size;
  if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    kind.type = "png";
    size = pngDimensions(bytes);
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0) {
    kind.type = "jpeg";
    size = jpegDimensions(bytes);
  } else {
    return pictureError("not a JPEG or PNG picture");
  }
  if (!size || size->width <= 0 || size->height <= 0) return pictureError("the picture's size cannot be read");
  if (size->width * size->height > ArtworkStore::mostPixels) return pictureError("the picture has too many pixels");
  kind.size = *size;
  return kind;
}

// `size` scaled to fit `side` by `side`, keeping its proportions; never enlarged.
Dimensions fitted(Dimensions size, std::int64_t side) {
  if (size.width <= side && size.height <= side) return size;
  const double scale = std::min(static_cast<double>(side) / static_cast<double>(size.width),
                                static_cast<double>(side) / static_cast<double>(size.height));
  return Dimensions{std::clamp<std::int64_t>(std::lround(static_cast<double>(size.width) * scale), 1, side),
                    std::clamp<std::int64_t>(std::lround(static_cast<double>(size.height) * scale), 1, side)};
}

// Asks the loader for the size in `target` (a Dimensions) while it loads, where it can (JPEG is
// decoded at a fraction of its size).
void scaleWhileLoading(GdkPixbufLoader* loader, int width, int height, gpointer target) {
  const auto* wanted = static_cast<const Dimensions*>(target);
  if (wanted->width == width && wanted->height == height) return;
  gdk_pixbuf_loader_set_size(loader, static_cast<int>(wanted->width), static_cast<int>(wanted->height));
}

// The picture decoded at the size `target`, or why not. Only the loader of its own type is used.
Result<Pixbuf> decode(const std::string& bytes, const PictureKind& kind, Dimensions target) {
  GError* raw = nullptr;
  Loader loader(gdk_pixbuf_loader_new_with_type(kind.type, &raw));
  std::unique_ptr<GError, FreeError> typeError(raw);
  if (!loader) return pictureError("no loader for the picture");
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(scaleWhileLoading), &target);
  raw = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &raw);
  std::unique_ptr<GError, FreeError> error(raw);
  raw = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &raw);
  std::unique_ptr<GError, FreeError> closeError(raw);
  if (!written || !closed) return pictureError("the picture cannot be decoded");
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return pictureError("the picture cannot be decoded");
  Pixbuf picture(GDK_PIXBUF(g_object_ref(pixbuf)));
  // A loader that does not scale while loading leaves it to be done here.
  if (gdk_pixbuf_get_width(picture.get()) == target.width && gdk_pixbuf_get_height(picture.get()) == target.height) {
    return picture;
  }
  Pixbuf scaled(gdk_pixbuf_scale_simple(picture.get(), static_cast<int>(target.width), static_cast<int>(target.height),
                                        GDK_INTERP_BILINEAR));
  if (!scaled) return pictureError("the picture cannot be scaled");
  return scaled;
}

std::string hexOf(std::int64_t value) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  return digits;
}

Result<void> writeWhole(const std::string& path, const char* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return pictureError(std::string("cannot store the picture: ") + std::strerror(errno));
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int problem = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return pictureError(std::string("cannot store the picture: ") + std::strerror(problem));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return pictureError("cannot store the picture");
  }
  return {};
}

// The picture encoded as a JPEG; one with an alpha channel is flattened onto white first.
Result<std::string> jpegOf(Pixbuf fitted) {
  if (gdk_pixbuf_get_has_alpha(fitted.get())) {
    const int width = gdk_pixbuf_get_width(fitted.get());
    const int height = gdk_pixbuf_get_height(fitted.get());
    fitted = Pixbuf(gdk_pixbuf_composite_color_simple(fitted.get(), width, height, GDK_INTERP_NEAREST, 255, 8,
                                                      0xffffffff, 0xffffffff));
    if (!fitted) return pictureError("the picture cannot be flattened");
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* raw = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(fitted.get(), &buffer, &size, "jpeg", &raw, "quality", "90", nullptr);
  std::unique_ptr<GError, FreeError> error(raw);
  std::unique_ptr<gchar, decltype(&g_free)> owned(buffer, &g_free);
  if (!saved) return pictureError("the picture cannot be encoded");
  return std::string(buffer, size);
}

}  // namespace

Result<std::string> ArtworkStore::store(const std::string& picture) const {
  if (picture.empty()) return pictureError("no picture");
  if (static_cast<std::int64_t>(picture.size()) > largestFile) return pictureError("the picture is too large");
  // Named after the picture's bytes: the same cover in a thousand files is decoded once.
  const std::string path = folder_ + "/" + hexOf(songIdOf(picture)) + hexOf(songIdOf(picture, 1)) + ".jpg";
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && existing.st_size > 0) return path;

  Result<PictureKind> kind = kindOf(picture);
  if (!kind) return kind.error();
  const Dimensions size = kind.value().size;
  ::mkdir(folder_.c_str(), 0700);
  const std::string temporary = path + ".part" + std::to_string(::getpid()) + "-" + std::to_string(gettid());
  if (std::strcmp(kind.value().type, "jpeg") == 0 && size.width <= largestSide && size.height <= largestSide) {
    // A JPEG that fits already is kept as it is, once it is seen to decode (at an eighth of its
    // size, which costs little).
    Result<Pixbuf> check =
        decode(picture, kind.value(),
               Dimensions{std::max<std::int64_t>(1, size.width / 8), std::max<std::int64_t>(1, size.height / 8)});
    if (!check) return check.error();
    if (auto r = writeWhole(temporary, picture.data(), picture.size()); !r) return r.error();
  } else {
    Result<Pixbuf> decoded = decode(picture, kind.value(), fitted(size, largestSide));
    if (!decoded) return decoded.error();
    Result<std::string> encoded = jpegOf(std::move(decoded.value()));
    if (!encoded) return encoded.error();
    if (auto r = writeWhole(temporary, encoded.value().data(), encoded.value().size()); !r) return r.error();
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return pictureError("cannot store the picture");
  }
  return path;
}

Result<std::string> ArtworkStore::storeFile(const std::string& path) const {
  // O_NONBLOCK: a FIFO named like a cover does not hold the scan; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return pictureError(std::string("cannot open the picture: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return pictureError("the picture is not a regular file");
  }
  if (info.st_size > largestFile) {
    ::close(fd);
    return pictureError("the picture file is too large");
  }
  // Up to one byte past the limit: a file that says it is small (as /proc's do) and is not, is
  // still not read whole.
  std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(info.st_size, 4096)), '\0');
  std::size_t got = 0;
  int problem = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (static_cast<std::int64_t>(got) > largestFile) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, static_cast<std::size_t>(largestFile) + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (problem != 0) return pictureError(std::string("cannot read the picture: ") + std::strerror(problem));
  if (static_cast<std::int64_t>(got) > largestFile) return pictureError("the picture file is too large");
  bytes.resize(got);
  return store(bytes);
}

}  // namespace tolvane

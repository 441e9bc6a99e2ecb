#pragma once

// Cover pictures, scaled to fit 600 x 600 and kept once each as a JPEG in a folder of the cache.
// Only JPEG and PNG pictures are decoded, each with its own GdkPixbuf loader, and only when the
// size in its header is within bounds: a picture cannot make the scan take unbounded memory.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace tolvane {

class ArtworkStore {
 public:
  static constexpr int largestSide = 600;
  // A picture file larger than this is not read.
  static constexpr std::int64_t largestFile = 20 << 20;
  // A picture of more pixels than this (by its header) is not decoded.
  static constexpr std::int64_t mostPixels = 50'000'000;

  // Pictures are kept in `folder`, which is made (mode 0700) when the first picture is stored.
  explicit ArtworkStore(std::string folder) : folder_(std::move(folder)) {}

  // The path of the stored JPEG of the picture whose encoded bytes are `picture`; the same picture
  // is decoded and stored once. A JPEG that fits already is stored as it is, once it is seen to
  // decode. Fails (a picture to skip) when it is not a JPEG or PNG, is too
  // large, cannot be decoded or cannot be stored. Thread-safe: pictures are written under a
  // temporary name and renamed.
  Result<std::string> store(const std::string& picture) const;

  // The same for a picture file on disk, read with the limits above; a file that cannot be read
  // fails the same way.
  Result<std::string> storeFile(const std::string& path) const;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace tolvane

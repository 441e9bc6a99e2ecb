/*
 * Scans the library into its index, then prints the index's songs for the given terms, with
 * progress, the summary and any failure on stderr. Each failure is one line and exit status 1; the
 * index is opened only after the scan has succeeded, so it lists what the scan wrote.
 */
#include "library_program/library_listing.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "music/song_listing.h"
#include "music/write.h"
#include "music_service/library/artwork_store.h"
#include "music_service/library/library_index.h"
#include "music_service/library/scanner.h"

namespace tolvane {

namespace {

void printToError(const std::string& text) { writeAll(STDERR_FILENO, text); }

std::string countsText(const ScanCounts& counts) {
  std::string text = std::to_string(counts.seen) + " audio files seen, " + std::to_string(counts.indexed) +
                     " songs indexed, " + std::to_string(counts.skipped) + " skipped";
  // The unreadable and picture counts appear only when above 0.
  if (counts.unreadable > 0) text += ", " + std::to_string(counts.unreadable) + " unreadable";
  if (counts.pictures > 0) text += ", " + std::to_string(counts.pictures) + " pictures skipped";
  return text;
}

}  // namespace

int listLibrary(const std::string& root, const std::string& indexFile, const std::string& artworkFolder,
                const std::vector<std::string>& terms) {
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  // Starting one second back lets the first progress call print at once instead of waiting 250 ms.
  auto shown = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const ScanProgress progress = [&](const ScanCounts& counts) {
    if (!terminal) return;
    const auto now = std::chrono::steady_clock::now();
    // At most four progress lines a second, however often the scanner reports.
    if (now - shown < std::chrono::milliseconds(250)) return;
    shown = now;
    // The carriage return and the erase-line escape overwrite the same terminal line on each
    // update.
    printToError("\r\033[Kscanning: " + countsText(counts));
  };
  const ArtworkStore artwork(artworkFolder);
  Result<ScanCounts> scanned = scanLibrary(root, indexFile, artwork, progress);
  // Clears the progress line so the summary or the error starts on a clean line.
  if (terminal) printToError("\r\033[K");
  if (!scanned) {
    printToError("tolvane: cannot index " + root + ": " + scanned.error().localizedDescription + "\n");
    return 1;
  }
  const ScanCounts& counts = scanned.value();
  printToError("tolvane: " + countsText(counts) + " (" + std::to_string(counts.read) + " read, " +
               std::to_string(counts.removed) + " removed)\n");

  Result<LibraryIndex> index = LibraryIndex::open(indexFile, root);
  if (!index) {
    printToError("tolvane: cannot read the index of " + root + ": " + index.error().localizedDescription + "\n");
    return 1;
  }
  // One buffer is passed to printSong for every song, so its storage is reused across the listing.
  std::string buffer;
  Result<void> listed = index.value().forEachSong(
      terms, [&](const IndexedSong& song) { return printSong(index.value().songOf(song), buffer); });
  if (!listed) {
    printToError("tolvane: cannot read the index of " + root + ": " + listed.error().localizedDescription + "\n");
    return 1;
  }
  return 0;  // a reader that went away ends the listing quietly, as it ends the helper
}

}  // namespace tolvane

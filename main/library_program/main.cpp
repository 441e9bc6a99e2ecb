// The library program (music/start_library_program.h): the whole command line, with the music
// library and its player linked in.

#include <unistd.h>

#include <optional>
#include <string>

#include "library_program/library_helper.h"
#include "library_program/library_listing.h"
#include "music/command_line.h"
#include "music/write.h"
#include "music_service/gstreamer/audio_output.h"
#include "music_service/library/cache_folder.h"
#include "music_service/library/library_index.h"

int main(int argc, char** argv) {
  using namespace tolvane;
  return runCommandLine(argc, argv, [](const CommandLine& line, const std::string& root) {
    // Nothing is made or opened before the places the library keeps its index and pictures in are
    // known to be fit: a refusal is one line on stderr and status 2, as for a bad command line.
    const auto refuse = [](const std::string& message) {
      writeAll(STDERR_FILENO, "tolvane: " + message + "\n");
      return 2;
    };
    Result<std::string> cache = cacheFolder();
    if (!cache) return refuse(cache.error().localizedDescription);
    const std::string indexFile = line.index ? *line.index : defaultIndexFile(cache.value(), root);
    if (auto r = LibraryIndex::checkPath(indexFile, root, !line.index); !r) {
      return refuse("cannot use '" + indexFile + "' as the index: " + r.error().localizedDescription);
    }
    const std::string artwork = artworkFolder(cache.value());
    if (line.action == CommandLine::Action::listSongs) return listLibrary(root, indexFile, artwork, line.terms);
    LibraryHelperOptions options{root,          indexFile,
                                 artwork,       line.audioSink.value_or(std::string(defaultAudioOutput)),
                                 line.loudness, std::nullopt};
    if (line.mpris) {
      options.mediaControls.emplace();
      if (line.mprisIdentity) options.mediaControls->identity = *line.mprisIdentity;
      options.mediaControls->desktopEntry = line.mprisDesktopEntry;
    }
    return runLibraryHelper(options);
  });
}

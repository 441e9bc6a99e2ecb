#include "music/library_helper.h"

#include <memory>

#include "music/helper.h"
#include "music_service/gstreamer/gstreamer_player.h"
#include "music_service/gstreamer/gstreamer_runtime.h"
#include "music_service/library/library_service.h"
#include "music_service/library/library_watcher.h"
#include "platform/worker.h"

namespace tolvane {

namespace {

// What the helper on a library runs on, kept together for the life of the process. Members go in
// the reverse order of their declaration: the workers stop before what their jobs reach.
struct LibraryPlayback {
  LibraryPlayback(RunLoop& loop, const std::string& root, const std::string& indexFile,
                  const std::string& artworkFolder, std::string audioOutput)
      : runtime(loop),
        player(loop, runtime, std::move(audioOutput)),
        service(loop, catalogWorker, root, indexFile, player, [this] { return player.subscription(); }),
        watcher(root, indexFile, artworkFolder) {}

  GStreamerRuntime runtime;
  GStreamerPlayer player;
  LibraryService service;
  WorkerThread catalogWorker;
  // Brings the index up to date at start, then whenever the library changes.
  LibraryWatcher watcher;
};

}  // namespace

int runLibraryHelper(const std::string& root, const std::string& indexFile, const std::string& artworkFolder,
                     const std::string& audioOutput, const std::optional<mpris::Options>& mediaControls) {
  const auto makeService = [&](RunLoop& loop) {
    auto playback = std::make_shared<LibraryPlayback>(loop, root, indexFile, artworkFolder, audioOutput);
    return std::shared_ptr<MusicService>(playback, &playback->service);
  };
  // No session bus: nothing is said, and the helper plays as it would without one.
  const auto publishMediaPlayer = [&](RunLoop& loop, const std::shared_ptr<Player>& player,
                                      TaskLauncher& launcher) -> std::shared_ptr<void> {
    const std::optional<std::string> address = mpris::sessionBusAddress();
    if (!mediaControls || !address) return nullptr;
    return mpris::MediaPlayerObject::publish(loop, player, launcher, *mediaControls, *address);
  };
  return Helper::main(makeService, publishMediaPlayer);
}

}  // namespace tolvane

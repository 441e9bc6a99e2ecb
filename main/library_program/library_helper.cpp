#include "library_program/library_helper.h"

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
  LibraryPlayback(RunLoop& loop, const LibraryHelperOptions& options)
      : runtime(loop),
        player(loop, runtime, options.audioOutput, options.loudness),
        service(loop, catalogWorker, options.root, options.indexFile, player, [this] { return player.subscription(); }),
        watcher(options.root, options.indexFile, options.artworkFolder) {}

  GStreamerRuntime runtime;
  GStreamerPlayer player;
  LibraryService service;
  WorkerThread catalogWorker;
  // Brings the index up to date at start, then whenever the library changes.
  LibraryWatcher watcher;
};

}  // namespace

int runLibraryHelper(const LibraryHelperOptions& options) {
  const auto makeService = [&](RunLoop& loop) {
    auto playback = std::make_shared<LibraryPlayback>(loop, options);
    return std::shared_ptr<MusicService>(playback, &playback->service);
  };
  // No session bus: nothing is said, and the helper plays as it would without one.
  const auto publishMediaPlayer = [&](RunLoop& loop, const std::shared_ptr<Player>& player,
                                      TaskLauncher& launcher) -> std::shared_ptr<void> {
    const std::optional<std::string> address = mpris::sessionBusAddress();
    if (!options.mediaControls || !address) return nullptr;
    return mpris::MediaPlayerObject::publish(loop, player, launcher, *options.mediaControls, *address);
  };
  return Helper::main(makeService, publishMediaPlayer);
}

}  // namespace tolvane

#pragma once

// The music player of a music library: the transport (transport_player.h) over the GStreamer engine,
// which plays the files of the queue's songs without gaps between them to an audio output.
//
// Main loop only; nothing here waits for GStreamer.

#include <memory>
#include <string>

#include "music_service/gstreamer/gstreamer_engine.h"
#include "music_service/gstreamer/gstreamer_runtime.h"
#include "music_service/music_service.h"
#include "music_service/transport/transport_player.h"
#include "platform/future.h"
#include "platform/run_loop.h"

namespace tolvane {

class GStreamerPlayer final : public TransportPlayer {
 public:
  // Plays to the audio output that `outputDescription` describes (audio_output.h), each song with the
  // gain `loudness` gives it (loudness.h).
  GStreamerPlayer(RunLoop& loop, GStreamerRuntime& runtime, std::string outputDescription, Loudness loudness = {});

  // Whether the library's songs can be played: they can while the audio output can be opened (or
  // plays already); otherwise the output's error.
  Future<Result<Subscription>> subscription();

 private:
  GStreamerEngine& gstreamerEngine() const { return static_cast<GStreamerEngine&>(engine()); }

  RunLoop& loop_;
};

}  // namespace tolvane

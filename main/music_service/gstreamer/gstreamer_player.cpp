/*
 * Builds the transport player over a GStreamer engine it owns, and answers whether songs can be
 * played by having that engine check the audio output and settling a future with the result.
 */
#include "music_service/gstreamer/gstreamer_player.h"

namespace tolvane {

GStreamerPlayer::GStreamerPlayer(RunLoop& loop, GStreamerRuntime& runtime, std::string outputDescription,
                                 Loudness loudness)
    : TransportPlayer(loop, std::make_unique<GStreamerEngine>(loop, runtime, std::move(outputDescription), loudness)),
      loop_(loop) {}

Future<Result<Subscription>> GStreamerPlayer::subscription() {
  Completer<Result<Subscription>> completer(loop_);
  Future<Result<Subscription>> future = completer.future();
  gstreamerEngine().checkOutput([completer](const Result<void>& opened) {
    // An output that opens gives a subscription of true; otherwise the future carries the output's
    // own error.
    completer.complete(opened ? Result<Subscription>(Subscription{true}) : Result<Subscription>(opened.error()));
  });
  return future;
}

}  // namespace tolvane

#pragma once

// The audio output: a GStreamer sink with its properties, or a chain of elements ending in a sink,
// given as a description in gst-launch syntax ("autoaudiosink", "fakesink sync=true",
// "audioconvert ! audio/x-raw,format=S16LE ! filesink location=out.raw").
//
// Every function here belongs to a thread that may block (the engine's, a probe's), never to the main
// loop: making an output loads plugins, opening one talks to a sound server or a device.

#include <gst/gst.h>

#include <optional>
#include <string>

#include "music_service/gstreamer/gst_ref.h"
#include "platform/error.h"

namespace tolvane {

// The output chosen when none is given: PipeWire, PulseAudio or ALSA, whichever the desktop has.
inline constexpr const char* defaultAudioOutput = "autoaudiosink";

// After GStreamer's initialisation. The description as one bin with a "sink" pad and no unlinked
// output, or why not: the parser's error (an unknown element, a property that does not take the
// value, a chain that does not link), or the player's when the chain does not end in a sink.
Result<GstRef<GstElement>> makeAudioOutput(const std::string& description);

// Whether the output writes to a file (a sink with a "location"): opening it for a check would
// truncate the file.
bool writesToFile(GstElement* output);

// For an output that has been opened (READY or further): the reason it has no real output when
// autoaudiosink found none and stands in for one with a silent sink.
std::optional<Error> silentStandIn(GstElement* output);

// For an output that has been opened: its sound-server sinks (pulsesink) answer which raw audio they
// take from their own templates. Asked while no stream of theirs is open, they would otherwise open
// one on the server to learn it, which makes two server streams for every play.
void answerFormatsFromTemplates(GstElement* output);

// Whether the output can play, without making a sound and without opening a stream on a sound
// server: it is made and opened (READY) and closed again; a file it writes to is only looked at.
// The output's own error when it cannot.
Result<void> probeAudioOutput(const std::string& description);

}  // namespace tolvane

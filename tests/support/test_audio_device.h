#pragma once

// A stand-in for a sound card, for the playback tests: the output "tolvanetestdevice" takes samples
// in real time, whatever the pipeline's clock says, and keeps a clock of its own, which the pipeline
// plays by, as an audio output's clock does (from zero, never going back, going on from where it stands
// when a new stream starts). Its clock can be made to fail the way a sound server's has been seen
// to: as playback starts or resumes, it answers once a time centuries ahead, and stays there.

namespace tolvane::testing {

// Makes the output known to GStreamer (initialised already); once per process is enough, more does
// no harm.
void registerTestAudioDevice();

// The next reading of a device's clock leaps ahead.
void leapClockAtOnce();
// The next time a device's samples flow again after a pause, its clock leaps ahead.
void leapClockOnNextResume();

// How long, in seconds, the samples that the devices have taken since the process started last.
double takenByTestAudioDevices();

}  // namespace tolvane::testing

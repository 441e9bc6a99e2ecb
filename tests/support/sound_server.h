#pragma once

// A PulseAudio server of the test's own, in a folder of its own, with two null sinks ("out1", the
// default, and "out2"), and a recorder of what is heard on one of them. Nothing of the user's sound
// set-up is touched: the server and its clients are pointed at the folder through their environment.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/audio_files.h"

namespace tolvane::testing {

class SoundServer {
 public:
  // Starts the server and waits until it answers; `ready()` says whether it did.
  SoundServer();
  // Stops the server and whatever the test started against it.
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool ready() const { return ready_; }
  // The variables a client needs to reach this server (and no other).
  std::vector<std::pair<std::string, std::string>> clientEnvironment() const;

  // The server killed (SIGKILL), and started again on the same socket.
  void kill();
  bool restart();
  // The server stopped (SIGSTOP) and let go on (SIGCONT).
  void freeze();
  void thaw();

  // Records what out1 plays, as 32-bit float stereo at 44.1 kHz, from now on, into a file of its
  // own; a silent stream keeps the sink running, so that the recording holds silence as it passes.
  // Returns once samples arrive.
  bool startRecording();
  // Stops the recording; the left channel's samples.
  std::vector<float> stopRecording();

  // The server's events ("Event 'new' on sink-input #3" ...) while `during` runs.
  std::string eventsDuring(const std::function<void()>& during);

  // Runs a client command against the server (pactl, pacat ...) and returns its standard output.
  std::string run(const std::vector<std::string>& words) const;

  const std::string& folder() const { return folder_.path(); }
  pid_t pid() const { return server_; }

 private:
  bool start();
  pid_t spawnClient(const std::vector<std::string>& words, const std::string& output) const;

  TemporaryFolder folder_;
  pid_t server_ = -1;
  pid_t recorder_ = -1;
  pid_t keepAwake_ = -1;
  std::string recording_;
  bool ready_ = false;
};

// Runs of sound in `samples` (44.1 kHz), each with its frequency rounded to `step` Hz, by zero
// crossings in 10 ms windows; silence has frequency 0.
struct ToneRun {
  int hertz = 0;
  double seconds = 0;
};
std::vector<ToneRun> toneRuns(const std::vector<float>& samples, int step = 110);

}  // namespace tolvane::testing

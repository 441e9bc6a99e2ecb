/*
 * Runs a PulseAudio server of the test's own from a script written into the temporary folder, with
 * two null sinks and a socket in that folder, and starts every client, the server included,
 * through spawnClient, which points its home, runtime and config folders and its PulseAudio
 * variables at the folder. start() polls `pactl info` until the server answers; kill() and
 * restart() reuse the same script and socket. A recording pairs a pacat that plays zeros into
 * out1, keeping the sink running, with a parec that writes out1's monitor into a file, and
 * stopRecording() reads the file back as left-channel floats. toneRuns() then turns such samples
 * into runs of one frequency, estimated by zero crossings.
 */
#include "support/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace tolvane::testing {

namespace {

using namespace std::chrono_literals;

// Reaps the child with waitpid so no zombie is left, and sets the pid to -1 so that a second call
// does nothing. The guard also keeps a pid of 0 away from kill(), which would signal the whole
// process group.
void stopProcess(pid_t& pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// 0 when stat fails, as when the client has not created its output file yet.
std::size_t sizeOf(const std::string& path) {
  struct stat file {};
  return ::stat(path.c_str(), &file) == 0 ? static_cast<std::size_t>(file.st_size) : 0;
}

}  // namespace

SoundServer::SoundServer() {
  for (const char* sub : {"/home", "/runtime", "/config"}) std::filesystem::create_directories(folder() + sub);
  ::chmod((folder() + "/runtime").c_str(), 0700);
  // The socket named here is the one PULSE_SERVER gives each client; -n in start() skips the
  // default script, so these four lines are the whole set-up.
  writeFile(folder() + "/null.pa", "load-module module-native-protocol-unix auth-anonymous=1 socket=" + folder() +
                                       "/native\n"
                                       "load-module module-null-sink sink_name=out1\n"
                                       "load-module module-null-sink sink_name=out2\n"
                                       "set-default-sink out1\n");
  ready_ = start();
}

// The recording's clients go first; SIGCONT comes before SIGTERM because a frozen server would
// only act on the signal once let go on, and the waitpid in stopProcess would block until then.
SoundServer::~SoundServer() {
  stopProcess(recorder_);
  stopProcess(keepAwake_);
  if (server_ > 0) ::kill(server_, SIGCONT);
  stopProcess(server_);
}

std::vector<std::pair<std::string, std::string>> SoundServer::clientEnvironment() const {
  // Without the cookie variable every client writes ~/.config/pulse/cookie.
  return {{"PULSE_SERVER", "unix:" + folder() + "/native"}, {"PULSE_COOKIE", folder() + "/cookie"}};
}

pid_t SoundServer::spawnClient(const std::vector<std::string>& words, const std::string& output) const {
  const pid_t pid = ::fork();
  // In the parent this returns the child's pid, or -1 when fork failed, which stopProcess then
  // skips.
  if (pid != 0) return pid;
  // The child: its own session (so that it is stopped with its pid alone), the server's folder as
  // its home, standard output to `output`.
  ::setsid();
  ::setenv("HOME", (folder() + "/home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (folder() + "/runtime").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder() + "/config").c_str(), 1);
  for (const auto& [name, value] : clientEnvironment()) ::setenv(name.c_str(), value.c_str(), 1);
  // If `output` cannot be opened, standard output goes to /dev/null. O_CLOEXEC closes both
  // originals at exec; only the dup2 copies, which do not keep the flag, survive.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null, STDIN_FILENO);
  ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// --daemonize=no keeps the pid in server_ that of the server itself, so that stop, freeze and kill
// reach it. The wait below lasts at most 200 tries of 50 ms, ten seconds.
bool SoundServer::start() {
  server_ = spawnClient({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=yes",
                         "-n", "-F", folder() + "/null.pa"},
                        "/dev/null");
  for (int tries = 0; tries < 200; ++tries) {
    if (run({"pactl", "info"}).find("Server Name") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void SoundServer::kill() {
  stopProcess(recorder_, SIGKILL);
  stopProcess(keepAwake_, SIGKILL);
  stopProcess(server_, SIGKILL);
}

bool SoundServer::restart() {
  ready_ = start();
  return ready_;
}

void SoundServer::freeze() { ::kill(server_, SIGSTOP); }
void SoundServer::thaw() { ::kill(server_, SIGCONT); }

bool SoundServer::startRecording() {
  // Both at a low latency: a stream that asks for a large buffer makes the server rewind what the
  // sink has mixed when a low-latency one (the helper's) arrives, and the recording would lose it.
  keepAwake_ = spawnClient({"pacat", "--playback", "--latency-msec=20", "--device=out1", "--format=s16le",
                            "--rate=44100", "--channels=2", "--raw", "/dev/zero"},
                           "/dev/null");
  recording_ = folder() + "/recording.raw";
  recorder_ = spawnClient({"parec", "--latency-msec=20", "--device=out1.monitor", "--format=float32le", "--rate=44100",
                           "--channels=2", "--raw"},
                          recording_);
  for (int tries = 0; tries < 200; ++tries) {
    // 44,100 bytes over 8 bytes per stereo float frame is 5,512 frames, an eighth of 44,100 per
    // second; the wait gives up after 200 tries of 25 ms, five seconds.
    if (sizeOf(recording_) > 44100) return true;  // an eighth of a second has come
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

std::vector<float> SoundServer::stopRecording() {
  stopProcess(recorder_);
  stopProcess(keepAwake_);
  std::ifstream in(recording_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> left;
  left.reserve(bytes.size() / 8);
  // Each frame is two 4-byte floats, left first; only the first is kept. A partial frame at the
  // end is dropped: 44,104 bytes give 5,513 samples.
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    float sample = 0;
    std::memcpy(&sample, bytes.data() + at, sizeof sample);
    left.push_back(sample);
  }
  return left;
}

std::string SoundServer::eventsDuring(const std::function<void()>& during) {
  const std::string events = folder() + "/events.txt";
  // The file is truncated at each call, so the text returned holds this call's events alone.
  pid_t watcher = spawnClient({"pactl", "subscribe"}, events);
  std::this_thread::sleep_for(300ms);  // subscribed before anything happens
  during();
  std::this_thread::sleep_for(300ms);
  stopProcess(watcher);
  std::ifstream in(events);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string SoundServer::run(const std::vector<std::string>& words) const {
  const std::string output = folder() + "/client-output.txt";
  pid_t pid = spawnClient(words, output);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(output);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<ToneRun> toneRuns(const std::vector<float>& samples, int step) {
  constexpr std::size_t window = 441;  // 10 ms
  std::vector<ToneRun> runs;
  // Windows of 441 samples, 10 ms at 44.1 kHz; samples left over at the end are ignored, and
  // crossings between two windows are not counted.
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    float loudest = 0;
    int crossings = 0;
    for (std::size_t i = at; i < at + window; ++i) {
      loudest = std::max(loudest, std::fabs(samples[i]));
      if (i > at && (samples[i] < 0) != (samples[i - 1] < 0)) ++crossings;
    }
    // A tone of f Hz crosses zero 2f times a second, 2f/100 times in 10 ms, so f is crossings ×
    // 50. With step 110 and 9 crossings, 450 / 110 rounds to 4, giving 440 Hz. A window peaking
    // below 0.001 counts as silence.
    const int hertz = loudest < 1e-3F ? 0 : static_cast<int>(std::lround(crossings * 50.0 / step)) * step;
    // Windows that agree with the last run lengthen it by 10 ms instead of starting a new one.
    if (!runs.empty() && runs.back().hertz == hertz) {
      runs.back().seconds += 0.01;
    } else {
      runs.push_back({hertz, 0.01});
    }
  }
  return runs;
}

}  // namespace tolvane::testing

// Real audio measured: the helper on a music library plays local files (FLAC, MP3, Ogg Vorbis, Opus)
// with GStreamer, and Debian's mpv (the player a user would run instead) plays the same files in the
// same run, driven over its JSON IPC. Both play in real time without a sound device (the helper to
// "fakesink sync=true", mpv to its null output), then to a PulseAudio server the benchmark starts,
// whose monitor tells when the first sound comes. Writes its figures as Markdown.
//
//   tolvane_playback_bench --helper build-bench/tolvane --out bench/PLAYBACK.md

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/child.h"
#include "support/audio_files.h"
#include "support/session_bus.h"
#include "support/sound_server.h"

namespace tolvane::bench {
namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr double songSeconds = 40.0;
constexpr double windowSeconds = 10.0;
constexpr double loudnessWindowSeconds = 8.0;

double millisecondsSince(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The value of `"key":` in a JSON line, as text up to the next comma or brace (enough for ids and
// statuses the helper writes).
std::string member(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  const auto at = line.find(marker);
  if (at == std::string::npos) return {};
  auto from = at + marker.size();
  if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
  return line.substr(from, line.find_first_of(",}", from) - from);
}

std::vector<std::string> withMore(std::vector<std::string> words, const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// The helper on the library, playing to a fake output that keeps time.
class Helper {
 public:
  Helper(const std::string& binary, const std::string& library, const std::string& index,
         const std::string& output = "fakesink sync=true", const std::vector<std::string>& more = {})
      : child_(Child::spawn(binary, std::nullopt,
                            withMore({"--library", library, "--index", index, "--audio-sink", output}, more))) {}
  Child& child() { return child_; }
  // Sends a command with a fresh id; returns the time to its answer in ms (the lines on the way are
  // kept for `untilState`).
  double command(const std::string& body) {
    const std::string id = std::to_string(++lastId_);
    const auto start = BenchClock::now();
    child_.send("{\"id\":" + id + "," + body + "}\n");
    while (auto line = child_.readLine()) {
      if (line->find("\"type\":\"answer\"") != std::string::npos && member(*line, "id") == id) {
        return millisecondsSince(start);
      }
    }
    return NAN;
  }
  // Reads until a state line with one of these statuses; true when one came.
  bool untilState(const std::string& status, const std::string& orStatus = "") {
    while (auto line = child_.readLine()) {
      if (line->find("\"type\":\"state\"") == std::string::npos) continue;
      const std::string said = member(*line, "status");
      if (said == status || (!orStatus.empty() && said == orStatus)) return true;
    }
    return false;
  }

 private:
  Child child_;
  int lastId_ = 0;
};

// mpv, idle, with its JSON IPC on a UNIX socket.
class Mpv {
 public:
  explicit Mpv(const std::string& socketPath, const std::string& output = "null")
      : child_(Child::spawn("mpv", std::nullopt,
                            {"--no-config", "--ao=" + output, "--vo=null", "--idle=yes", "--really-quiet",
                             "--input-ipc-server=" + socketPath})) {
    for (int attempt = 0; attempt < 500 && fd_ < 0; ++attempt) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
        std::this_thread::sleep_for(Millis(10));
      }
    }
  }
  ~Mpv() {
    if (fd_ >= 0) {
      send(R"({"command":["quit"]})");
      ::close(fd_);
    }
    child_.finish();
  }
  bool ready() const { return fd_ >= 0; }
  pid_t pid() const { return child_.pid(); }
  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  }
  // Reads events until one named `event`; false at the end of the connection.
  bool untilEvent(const std::string& event) {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (member(line, "event") == event) return true;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  Child child_;
  int fd_ = -1;
  std::string pending_;
};

struct Window {
  double cpuSecondsPerSecond = NAN;
  std::int64_t wakeUps = 0;
  std::int64_t rssKiB = 0;
};

// What `pid` does over `seconds`: CPU time (all threads), context switches, resident memory at the end.
Window watch(pid_t pid, double seconds) {
  const Activity before = activityOf(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Activity after = activityOf(pid);
  Window window;
  window.cpuSecondsPerSecond = static_cast<double>(after.runNanoseconds - before.runNanoseconds) / 1e9 / seconds;
  window.wakeUps =
      (after.voluntarySwitches + after.involuntarySwitches) - (before.voluntarySwitches + before.involuntarySwitches);
  window.rssKiB = statusKiB(pid, "VmRSS");
  return window;
}

std::string met(bool ok) { return ok ? "met" : "**missed**"; }

// CPU time of a whole process so far, threads that have ended included, in seconds.
double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Loudness normalisation's cost, as CPU time per second of audio with `options`: while the helper
// plays the song `id` in real time (to "fakesink sync=true"), over a window; and while it plays a
// queue of `copies` times the song as fast as it can (to "fakesink sync=false"), from "play" to the
// queue's end, threads that ended on the way included.
struct LoudnessCost {
  double realTime = NAN;
  double asFastAsItCan = NAN;
};

LoudnessCost loudnessCost(const std::string& binary, const std::string& library, const std::string& index,
                          const std::string& id, int copies, const std::vector<std::string>& options) {
  LoudnessCost cost;
  {
    Helper helper(binary, library, index, "fakesink sync=true", options);
    helper.command("\"type\":\"play\",\"ids\":[\"" + id + "\"]");
    if (helper.untilState("playing")) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::thread drain([&] {
        while (helper.child().readLine()) {
        }
      });
      cost.realTime = watch(helper.child().pid(), loudnessWindowSeconds).cpuSecondsPerSecond;
      helper.child().finish();
      drain.join();
    }
  }
  Helper helper(binary, library, index, "fakesink sync=false", options);
  helper.command("\"type\":\"stop\"");
  std::string ids;
  for (int i = 0; i < copies; ++i) ids += (i == 0 ? "\"" : ",\"") + id + "\"";
  const double before = processCpuSeconds(helper.child().pid());
  helper.command("\"type\":\"play\",\"ids\":[" + ids + "]");
  // Played out, the queue stops: "ended" is said only when the last song was seen near its end,
  // which songs that go by faster than real time are not, so its first entry paused counts too.
  if (helper.untilState("playing") && helper.untilState("ended", "paused")) {
    cost.asFastAsItCan = (processCpuSeconds(helper.child().pid()) - before) / (copies * songSeconds);
  }
  helper.child().finish();
  return cost;
}

// What the monitor of the test server's sink hears, read on a thread of its own: when the first
// sound comes after it is armed, and whether it is silent.
class Monitor {
 public:
  Monitor()
      : parec_(Child::spawn("parec", std::nullopt,
                            {"--latency-msec=10", "--device=out1.monitor", "--format=float32le", "--rate=44100",
                             "--channels=2", "--raw"})),
        keepAwake_(Child::spawn("pacat", std::nullopt,
                                {"--playback", "--latency-msec=10", "--device=out1", "--format=s16le", "--rate=44100",
                                 "--channels=2", "--raw", "/dev/zero"})),
        reader_([this] { read(); }) {}
  ~Monitor() {
    ::kill(parec_.pid(), SIGTERM);
    ::kill(keepAwake_.pid(), SIGTERM);
    reader_.join();
    parec_.finish();
    keepAwake_.finish();
  }
  void arm() {
    soundAt_ = 0;
    armed_ = true;
  }
  // The time of the first sound since arm(), waiting up to `timeout`.
  std::optional<BenchClock::time_point> sound(std::chrono::milliseconds timeout) {
    const auto until = BenchClock::now() + timeout;
    while (BenchClock::now() < until) {
      if (const auto at = soundAt_.load()) return BenchClock::time_point(BenchClock::duration(at));
      std::this_thread::sleep_for(Millis(1));
    }
    return std::nullopt;
  }
  // Waits until 300 ms have passed without a sound.
  void awaitSilence() {
    for (int i = 0; i < 500; ++i) {
      if (BenchClock::now() - BenchClock::time_point(BenchClock::duration(lastSound_.load())) > Millis(300)) return;
      std::this_thread::sleep_for(Millis(10));
    }
  }

 private:
  void read() {
    std::string carry;
    for (;;) {
      const std::string_view chunk = parec_.readSome();
      if (chunk.empty()) return;
      const auto now = BenchClock::now().time_since_epoch().count();
      carry.append(chunk);
      const std::size_t whole = carry.size() / sizeof(float) * sizeof(float);
      bool loud = false;
      for (std::size_t at = 0; at < whole && !loud; at += sizeof(float)) {
        float sample = 0;
        std::memcpy(&sample, carry.data() + at, sizeof sample);
        loud = std::fabs(sample) > 1e-3F;
      }
      carry.erase(0, whole);
      if (!loud) continue;
      lastSound_ = now;
      if (armed_.exchange(false)) soundAt_ = now;
    }
  }

  Child parec_;
  Child keepAwake_;
  std::atomic<bool> armed_{false};
  std::atomic<BenchClock::rep> soundAt_{0};
  std::atomic<BenchClock::rep> lastSound_{0};
  std::thread reader_;
};

// Plays `id` `plays` times in a fresh helper: the medians of "play" to its answer and to the
// "playing" state line; CPU, memory and wake-ups over a window while playing.
struct Played {
  double answerMs = NAN;
  double playingMs = NAN;
  Window window;
  std::int64_t peakKiB = 0;
};

Played playHelper(const std::string& binary, const std::string& library, const std::string& index,
                  const std::string& id, int plays) {
  const std::string play = "\"type\":\"play\",\"ids\":[\"" + id + "\"]";
  Helper helper(binary, library, index);
  helper.command(play);  // GStreamer's first pipeline is made here
  helper.untilState("playing");
  std::vector<double> answers, playing;
  for (int i = 0; i < plays; ++i) {
    helper.command("\"type\":\"stop\"");
    const auto start = BenchClock::now();
    answers.push_back(helper.command(play));
    if (helper.untilState("playing")) playing.push_back(millisecondsSince(start));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::thread drain([&] {
    while (helper.child().readLine()) {
    }
  });
  Played played;
  played.answerMs = median(answers);
  played.playingMs = median(playing);
  played.window = watch(helper.child().pid(), windowSeconds);
  played.peakKiB = statusKiB(helper.child().pid(), "VmHWM");
  helper.child().finish();
  drain.join();
  return played;
}

std::optional<Played> playMpv(const std::string& socket, const std::string& file, int plays) {
  Mpv mpv(socket);
  if (!mpv.ready()) return std::nullopt;
  const std::string load = R"({"command":["loadfile",")" + file + R"(","replace"]})";
  mpv.send(load);
  mpv.untilEvent("playback-restart");
  std::vector<double> restarts;
  for (int i = 0; i < plays; ++i) {
    mpv.send(R"({"command":["stop"]})");
    mpv.untilEvent("idle");
    const auto start = BenchClock::now();
    mpv.send(load);
    if (mpv.untilEvent("playback-restart")) restarts.push_back(millisecondsSince(start));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Played played;
  played.answerMs = median(restarts);
  played.window = watch(mpv.pid(), windowSeconds);
  played.peakKiB = statusKiB(mpv.pid(), "VmHWM");
  return played;
}

// CPU time of two processes together over `seconds`, per second.
double cpuOfBoth(pid_t one, pid_t two, double seconds) {
  const Activity a0 = activityOf(one), b0 = activityOf(two);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Activity a1 = activityOf(one), b1 = activityOf(two);
  return static_cast<double>((a1.runNanoseconds - a0.runNanoseconds) + (b1.runNanoseconds - b0.runNanoseconds)) / 1e9 /
         seconds;
}

struct Heard {
  double firstSoundMs = NAN;  // median, "play" (or loadfile) to the first sound at the monitor
  double cpuPerSecond = NAN;  // player and server together
  bool ran = false;
};

Heard hearHelper(const std::string& binary, const std::string& library, const std::string& index, const std::string& id,
                 int plays, pid_t server) {
  const std::string play = "\"type\":\"play\",\"ids\":[\"" + id + "\"]";
  Helper helper(binary, library, index, "autoaudiosink");
  helper.command(play);
  helper.untilState("playing");
  std::vector<double> sounds;
  {
    // The monitor's streams cost the server CPU of their own: gone before the CPU is measured.
    Monitor monitor;
    for (int i = 0; i < plays; ++i) {
      helper.command("\"type\":\"stop\"");
      monitor.awaitSilence();
      monitor.arm();
      const auto start = BenchClock::now();
      helper.command(play);
      if (const auto at = monitor.sound(Millis(5000))) {
        sounds.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
      }
    }
  }
  std::thread drain([&] {
    while (helper.child().readLine()) {
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Heard heard;
  heard.ran = true;
  heard.firstSoundMs = median(sounds);
  heard.cpuPerSecond = cpuOfBoth(helper.child().pid(), server, windowSeconds);
  helper.child().finish();
  drain.join();
  return heard;
}

Heard hearMpv(const std::string& socket, const std::string& file, int plays, pid_t server) {
  Mpv mpv(socket, "pulse");
  Heard heard;
  if (!mpv.ready()) return heard;
  const std::string load = R"({"command":["loadfile",")" + file + R"(","replace"]})";
  mpv.send(load);
  mpv.untilEvent("playback-restart");
  std::vector<double> sounds;
  {
    Monitor monitor;
    for (int i = 0; i < plays; ++i) {
      mpv.send(R"({"command":["stop"]})");
      mpv.untilEvent("idle");
      monitor.awaitSilence();
      monitor.arm();
      const auto start = BenchClock::now();
      mpv.send(load);
      if (const auto at = monitor.sound(Millis(5000))) {
        sounds.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
      }
    }
    mpv.send(load);  // a fresh start to measure over
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  heard.ran = true;
  heard.firstSoundMs = median(sounds);
  heard.cpuPerSecond = cpuOfBoth(mpv.pid(), server, windowSeconds);
  return heard;
}

// Where the helpers started from here find a session bus: the private one at `address`, or none
// at all (no address, and a runtime folder without a bus in it).
void useSessionBus(const std::optional<std::string>& address, const std::string& emptyRuntime) {
  if (address) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", emptyRuntime.c_str(), 1);
  }
}

// Whether the helper `pid` owns its media player's name on the bus at `address`, waiting up to 10 s.
bool ownsItsName(const std::string& address, pid_t pid) {
  const tolvane::testing::ToolRun run = tolvane::testing::runToolUntil(
      {"gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
       "org.mpris.MediaPlayer2.tolvane.instance" + std::to_string(pid)},
      {}, [](const tolvane::testing::ToolRun& r) { return r.output.find("true") != std::string::npos; });
  return run.output.find("true") != std::string::npos;
}

// The desktop's media controls: what a reachable session bus costs the helper on a library.
struct BusCost {
  double startUpWithout = NAN, startUpWith = NAN;  // ms, a command written at once to its answer
  double rssWithout = NAN, rssWith = NAN;          // MiB, idle, once the name is owned
  std::int64_t idleWakeUps = -1;                   // in the window, idle with the bus
  bool named = true;                               // every helper with the bus owned its name
};

BusCost measureBusCost(const std::string& binary, const std::string& library, const std::string& index, int plays,
                       double window) {
  BusCost cost;
  tolvane::testing::SessionBus bus;
  tolvane::testing::TemporaryFolder emptyRuntime;
  if (bus.address().empty()) return cost;
  const char* savedAddress = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* savedRuntime = ::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> keptAddress = savedAddress ? std::optional<std::string>(savedAddress) : std::nullopt;
  const std::optional<std::string> keptRuntime = savedRuntime ? std::optional<std::string>(savedRuntime) : std::nullopt;
  const std::vector<std::string> arguments = {"--library", library,        "--index",
                                              index,       "--audio-sink", "fakesink sync=true"};

  // Alternately, so that the machine's load falls on both alike.
  std::vector<double> without, with, rssWithout, rssWith;
  for (int i = 0; i < plays; ++i) {
    for (const bool onTheBus : {false, true}) {
      useSessionBus(onTheBus ? std::optional<std::string>(bus.address()) : std::nullopt, emptyRuntime.path());
      const auto start = BenchClock::now();
      Child helper = Child::spawn(binary, std::nullopt, arguments);
      helper.send("{\"type\":\"stop\",\"id\":0}\n");
      if (helper.readLine()) (onTheBus ? with : without).push_back(millisecondsSince(start));
      if (i < 5) {
        // Memory once the connection is made and the name owned (or would have been).
        if (onTheBus) cost.named = ownsItsName(bus.address(), helper.pid()) && cost.named;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (onTheBus ? rssWith : rssWithout).push_back(static_cast<double>(statusKiB(helper.pid(), "VmRSS")) / 1024);
      }
      helper.finish();
    }
  }
  cost.startUpWithout = median(without);
  cost.startUpWith = median(with);
  cost.rssWithout = median(rssWithout);
  cost.rssWith = median(rssWith);

  useSessionBus(bus.address(), emptyRuntime.path());
  {
    Child helper = Child::spawn(binary, std::nullopt, arguments);
    helper.send("{\"type\":\"stop\",\"id\":0}\n");
    helper.readLine();
    cost.named = ownsItsName(bus.address(), helper.pid()) && cost.named;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cost.idleWakeUps = watch(helper.pid(), window).wakeUps;
    helper.finish();
  }
  if (keptAddress) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keptAddress->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  if (keptRuntime) {
    ::setenv("XDG_RUNTIME_DIR", keptRuntime->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  return cost;
}

}  // namespace
}  // namespace tolvane::bench

int main(int argc, char** argv) {
  using namespace tolvane::bench;
  using tolvane::testing::AudioFormat;
  std::string helperBinary = "build-bench/tolvane";
  std::string out = "bench/PLAYBACK.md";
  int plays = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--helper") helperBinary = argv[i + 1];
    if (option == "--out") out = argv[i + 1];
    if (option == "--plays") plays = std::stoi(argv[i + 1]);
  }
  tolvane::testing::TemporaryFolder work;
  const std::string library = work.path() + "/library";
  fs::create_directories(library);
  // Stereo tones, as most music is, one file per format.
  struct Format {
    const char* name;
    AudioFormat format;
    std::string file;
    std::string id;
  };
  std::vector<Format> formats = {{"FLAC", AudioFormat::flac, "", ""},
                                 {"MP3", AudioFormat::mp3, "", ""},
                                 {"Ogg Vorbis", AudioFormat::vorbis, "", ""},
                                 {"Opus", AudioFormat::opus, "", ""}};
  for (Format& format : formats) {
    format.file = library + "/song." + tolvane::testing::extensionOf(format.format);
    tolvane::testing::makeAudioFile(format.file, format.format, songSeconds, 440.0, 2);
  }
  ::setenv("XDG_CACHE_HOME", (work.path() + "/cache").c_str(), 1);
  const std::string index = work.path() + "/index.sqlite";

  // The songs' ids, from the listing (which also indexes the library).
  {
    Child lister = Child::spawn(helperBinary, std::nullopt, {"--library", library, "--index", index, "--list"});
    while (auto line = lister.readLine()) {
      for (Format& format : formats) {
        if (line->find(fs::path(format.file).filename().string()) != std::string::npos) format.id = member(*line, "id");
      }
    }
    lister.finish();
  }
  for (const Format& format : formats) {
    if (format.id.empty()) {
      std::cerr << "playback bench: the library could not be listed\n";
      return 1;
    }
  }
  const std::string flacPlay = "\"type\":\"play\",\"ids\":[\"" + formats[0].id + "\"]";

  // Start-up: a command written at once, answered.
  std::vector<double> startUps;
  for (int i = 0; i < plays; ++i) {
    const auto start = BenchClock::now();
    Helper helper(helperBinary, library, index);
    helper.child().send("{\"type\":\"stop\",\"id\":0}\n");
    if (helper.child().readLine()) startUps.push_back(millisecondsSince(start));
    helper.child().finish();
  }

  // Idle with nothing loaded.
  Window idle;
  {
    Helper helper(helperBinary, library, index);
    helper.command("\"type\":\"stop\"");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle = watch(helper.child().pid(), windowSeconds);
    helper.child().finish();
  }

  // Paused, in a helper of its own: only the report timer's lines may wake the main loop.
  Window paused;
  std::int64_t pausedReports = 0;
  {
    Helper pausing(helperBinary, library, index);
    pausing.command(flacPlay);
    pausing.untilState("playing");
    pausing.command("\"type\":\"pause\"");
    std::atomic<bool> counting{false};
    std::atomic<std::int64_t> reports{0};
    std::thread reader([&] {
      while (auto line = pausing.child().readLine()) {
        if (counting && line->find("\"type\":\"state\"") != std::string::npos) ++reports;
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    counting = true;
    paused = watch(pausing.child().pid(), windowSeconds);
    counting = false;
    pausedReports = reports;
    pausing.child().finish();
    reader.join();
  }

  // Each format, by the helper and by mpv.
  struct Row {
    Played helper;
    std::optional<Played> mpv;
  };
  std::vector<Row> rows;
  for (const Format& format : formats) {
    rows.push_back({playHelper(helperBinary, library, index, format.id, plays),
                    playMpv(work.path() + "/mpv.socket", format.file, plays)});
  }

  // A real sound server: the first sound heard, and the CPU of player and server together.
  Heard helperHeard, mpvHeard;
  {
    tolvane::testing::SoundServer server;
    if (server.ready()) {
      for (const auto& [name, value] : server.clientEnvironment()) ::setenv(name.c_str(), value.c_str(), 1);
      const int hearings = std::max(plays / 2, 5);
      helperHeard = hearHelper(helperBinary, library, index, formats[0].id, hearings, server.pid());
      mpvHeard = hearMpv(work.path() + "/mpv-pulse.socket", formats[0].file, hearings, server.pid());
      ::unsetenv("PULSE_SERVER");
      ::unsetenv("PULSE_COOKIE");
    }
  }

  // Loudness normalisation on and off, alternately, on each format.
  constexpr int loudnessRounds = 3;
  constexpr int loudnessCopies = 25;
  struct LoudnessRow {
    std::vector<double> realTime[2];
    std::vector<double> asFastAsItCan[2];
  };
  std::vector<LoudnessRow> loudness(formats.size());
  for (int round = 0; round < loudnessRounds; ++round) {
    for (std::size_t i = 0; i < formats.size(); ++i) {
      for (int on = 0; on < 2; ++on) {
        const LoudnessCost cost =
            loudnessCost(helperBinary, library, index, formats[i].id, loudnessCopies,
                         on ? std::vector<std::string>{"--replaygain", "track", "--replaygain-fallback", "-6"}
                            : std::vector<std::string>{});
        loudness[i].realTime[on].push_back(cost.realTime);
        loudness[i].asFastAsItCan[on].push_back(cost.asFastAsItCan);
      }
    }
  }

  const BusCost bus = measureBusCost(helperBinary, library, index, plays, windowSeconds);

  const double startUp = median(startUps);
  std::ostringstream md;
  char row[768];
  md << "# Playback benchmark\n\nWritten by `make bench` (`build-bench/bench/tolvane_playback_bench --helper "
        "build-bench/tolvane --out bench/PLAYBACK.md`) on this machine: "
     << std::thread::hardware_concurrency() << " CPUs. One local file per format made for the run (" << songSeconds
     << " s, stereo, 44.1 kHz), in a library of their own. The helper runs `tolvane --library DIR "
        "--audio-sink \"fakesink sync=true\"`; mpv runs `mpv --no-config --ao=null --vo=null --idle=yes` and is "
        "driven over its JSON IPC. Both play in real time with no sound device. Medians of "
     << plays << " unless said otherwise.\n\n| measure | helper | mpv | target | |\n|---|---|---|---|---|\n";
  std::snprintf(row, sizeof row,
                "| start-up with `--library`: a command written at once, to its answer | %.1f ms | | <= 50 ms | %s |\n",
                startUp, met(startUp <= 50).c_str());
  md << row;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const Played& helper = rows[i].helper;
    const Played mpv = rows[i].mpv.value_or(Played{});
    const bool mpvRan = rows[i].mpv.has_value();
    std::snprintf(row, sizeof row,
                  "| %s: \"play\" to its answer (helper); `loadfile` to `playback-restart` (mpv) | %.1f ms | %.1f ms "
                  "| <= 50 ms and no slower than mpv | %s |\n",
                  formats[i].name, helper.answerMs, mpv.answerMs,
                  met(helper.answerMs <= 50 && (!mpvRan || helper.answerMs <= mpv.answerMs)).c_str());
    md << row;
    std::snprintf(row, sizeof row, "| %s: \"play\" to the \"playing\" state line | %.1f ms | | <= 50 ms | %s |\n",
                  formats[i].name, helper.playingMs, met(helper.playingMs <= 50).c_str());
    md << row;
    std::snprintf(row, sizeof row,
                  "| %s: CPU time per second of audio while playing (all threads, %.0f s window) | %.4f s | %.4f s | "
                  "<= 0.03 s and below mpv | %s |\n",
                  formats[i].name, windowSeconds, helper.window.cpuSecondsPerSecond, mpv.window.cpuSecondsPerSecond,
                  met(helper.window.cpuSecondsPerSecond <= 0.03 &&
                      (!mpvRan || helper.window.cpuSecondsPerSecond < mpv.window.cpuSecondsPerSecond))
                      .c_str());
    md << row;
    std::snprintf(
        row, sizeof row, "| %s: RSS while playing (peak) | %.1f MiB (%.1f MiB) | %.1f MiB | <= 40 MiB | %s |\n",
        formats[i].name, static_cast<double>(helper.window.rssKiB) / 1024, static_cast<double>(helper.peakKiB) / 1024,
        static_cast<double>(mpv.window.rssKiB) / 1024, met(helper.peakKiB <= 40 * 1024).c_str());
    md << row;
  }
  std::snprintf(row, sizeof row, "| wake-ups in %.0f s, nothing loaded | %lld | | 0 | %s |\n", windowSeconds,
                static_cast<long long>(idle.wakeUps), met(idle.wakeUps == 0).c_str());
  md << row;
  std::snprintf(row, sizeof row,
                "| wake-ups in %.0f s, paused (state lines the report timer wrote meanwhile) | %lld (%lld) | | none "
                "beyond the reports | %s |\n",
                windowSeconds, static_cast<long long>(paused.wakeUps), static_cast<long long>(pausedReports),
                met(paused.wakeUps <= pausedReports).c_str());
  md << row;
  md << "\nThe wake-ups are context switches of all the process's threads, read from /proc: a timed report is "
        "one (the main loop's). CPU time is the sum over threads of /proc's schedstat run time.\n";
  md << "\n## On a real sound server\n\nA PulseAudio server of the benchmark's own, with a null sink whose monitor "
        "is recorded (`parec --latency-msec=10`) while a silent stream keeps the sink running. The helper plays "
        "the FLAC file to its default output (`autoaudiosink`, which finds the server), mpv with `--ao=pulse`. The "
        "first sound is the time from \"play\" (helper) or `loadfile` (mpv) to the first sample above silence at "
        "the monitor; both include the monitor's own latency. CPU is the player's and the server's together, "
        "over a window while playing, without the monitor.\n\n| measure | helper | mpv | target | "
        "|\n|---|---|---|---|---|\n";
  if (helperHeard.ran) {
    std::snprintf(row, sizeof row, "| \"play\" to the first sound | %.1f ms | %.1f ms | no later than mpv | %s |\n",
                  helperHeard.firstSoundMs, mpvHeard.firstSoundMs,
                  met(!mpvHeard.ran || helperHeard.firstSoundMs <= mpvHeard.firstSoundMs).c_str());
    md << row;
    std::snprintf(row, sizeof row,
                  "| CPU time per second of audio, player and server | %.4f s | %.4f s | no more than mpv | %s |\n",
                  helperHeard.cpuPerSecond, mpvHeard.cpuPerSecond,
                  met(!mpvHeard.ran || helperHeard.cpuPerSecond <= mpvHeard.cpuPerSecond).c_str());
    md << row;
  } else {
    md << "\nThe sound server could not be started: its figures are missing.\n";
  }
  md << "\n## Loudness normalisation\n\nThe helper without loudness normalisation (off) and with `--replaygain "
        "track --replaygain-fallback -6` (on; the files carry no ReplayGain tags, so each song is played at the "
        "fallback's gain: the same work as a tagged one), started alternately, "
     << loudnessRounds
     << " times each way per format. CPU time per second of audio: in real time (`fakesink "
        "sync=true`, all threads over a "
     << loudnessWindowSeconds
     << " s window while playing, as the rows above), and as fast as it can (`fakesink sync=false`, a queue of "
     << loudnessCopies
     << " copies of the file, the whole process's CPU time from \"play\" to the queue's end, which shows the "
        "gain stage's own cost against the decoder's alone). Medians.\n\n| format | real time: off | on | on adds | "
        "target | | as fast as it can: off | on | on adds |\n|---|---|---|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const double off = median(loudness[i].realTime[0]), on = median(loudness[i].realTime[1]);
    const double fastOff = median(loudness[i].asFastAsItCan[0]), fastOn = median(loudness[i].asFastAsItCan[1]);
    std::snprintf(row, sizeof row, "| %s | %.4f s | %.4f s | %+.1f %% | < 10 %% | %s | %.5f s | %.5f s | %+.1f %% |\n",
                  formats[i].name, off, on, 100.0 * (on / off - 1.0), met(on / off - 1.0 < 0.10).c_str(), fastOff,
                  fastOn, 100.0 * (fastOn / fastOff - 1.0));
    md << row;
  }
  md << "\n## The desktop's media controls\n\nThe helper on the same library with a private session bus "
        "(`dbus-daemon --session`, its address in DBUS_SESSION_BUS_ADDRESS) and with none (no address, and "
        "XDG_RUNTIME_DIR a folder without a bus), started alternately. With the bus it connects, says Hello and "
        "asks for its name while it answers; memory is read once it owns the name (checked with gdbus) or, "
        "without the bus, after the same wait. Medians of "
     << plays
     << " start-ups and of 5 memory readings each way.\n\n| measure | no bus | session bus | bus adds | target | |\n"
        "|---|---|---|---|---|---|\n";
  std::snprintf(row, sizeof row,
                "| start-up with `--library`: a command written at once, to its answer | %.1f ms | %.1f ms | %.1f ms "
                "| <= 5 ms added | %s |\n",
                bus.startUpWithout, bus.startUpWith, bus.startUpWith - bus.startUpWithout,
                met(bus.startUpWith - bus.startUpWithout <= 5.0).c_str());
  md << row;
  std::snprintf(row, sizeof row, "| RSS, idle | %.1f MiB | %.1f MiB | %.2f MiB | | |\n", bus.rssWithout, bus.rssWith,
                bus.rssWith - bus.rssWithout);
  md << row;
  std::snprintf(row, sizeof row, "| wake-ups in %.0f s, nothing loaded | | %lld | | 0 | %s |\n", windowSeconds,
                static_cast<long long>(bus.idleWakeUps), met(bus.idleWakeUps == 0).c_str());
  md << row;
  if (!bus.named) md << "\nA helper did not own its name on the bus in time: the figures with the bus are in doubt.\n";
  std::ofstream(out) << md.str();
  std::cout << md.str();
  return 0;
}

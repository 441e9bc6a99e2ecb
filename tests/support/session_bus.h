#pragma once

// A private D-Bus session bus for a test, and the command-line clients that talk to it (playerctl,
// gdbus, dbus-monitor). The bus is a dbus-daemon of its own, listening in a temporary folder, and
// stops with the object.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/audio_files.h"

namespace tolvane::testing {

using Environment = std::vector<std::pair<std::string, std::string>>;

class SessionBus {
 public:
  // Starts `dbus-daemon --session` listening on the socket "bus" in a folder of its own, and waits
  // for the address it prints; address() is empty when it could not be started.
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  // The folder that holds the socket "bus": what XDG_RUNTIME_DIR names on a desktop.
  const std::string& folder() const { return folder_.path(); }
  // DBUS_SESSION_BUS_ADDRESS set to this bus.
  Environment environment() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }
  // Stops the bus now (its clients lose their connections).
  void stop();

 private:
  TemporaryFolder folder_;
  pid_t pid_ = -1;
  std::string address_;
};

struct ToolRun {
  int status = -1;  // the exit status; -1 when killed or not started
  std::string output;
  std::string errors;
};

// Runs `words` (the program found on PATH) with `environment` added to ours, to its end or until
// `timeout`, capturing what it writes.
ToolRun runTool(const std::vector<std::string>& words, const Environment& environment,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// Runs `words` until `done` holds for what it printed, trying again every 50 ms; the last run.
ToolRun runToolUntil(const std::vector<std::string>& words, const Environment& environment,
                     const std::function<bool(const ToolRun&)>& done,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// dbus-monitor watching the bus's signals on a path, in the background. Its messages are kept as
// they come: the first line of each, then its body with every run of blanks made one space. A
// message is taken as whole once a signal the monitor sends itself afterwards has been seen.
class BusMonitor {
 public:
  struct Message {
    std::string header;  // "signal time=... path=...; interface=...; member=..."
    std::string body;

    bool is(const std::string& member) const { return header.find("member=" + member) != std::string::npos; }
    bool has(const std::string& text) const { return body.find(text) != std::string::npos; }
  };

  // Watches the signals on `path`; returns once dbus-monitor is watching.
  BusMonitor(const SessionBus& bus, const std::string& path);
  ~BusMonitor();
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  // The whole messages seen so far: those seen before the monitor's own last signal.
  std::vector<Message> messages();
  // Sends a signal of the monitor's own on the path and waits until it is seen: every message the
  // monitor saw before it is whole. False when it is not seen within `timeout`.
  bool sync(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Waits until one of the messages seen (from `from` on) satisfies `pred`: its index.
  std::optional<std::size_t> waitFor(const std::function<bool(const Message&)>& pred, std::size_t from = 0,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  void read();
  // Every message seen, the monitor's own signals included, the last one maybe not whole yet.
  std::vector<Message> allMessages();
  std::string address_;
  std::string path_;
  int syncs_ = 0;
  pid_t pid_ = -1;
  int output_ = -1;
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::thread reader_;
};

}  // namespace tolvane::testing

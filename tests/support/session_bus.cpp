/*
 * Runs a private D-Bus session bus and the bus's command-line tools for tests. SessionBus starts
 * dbus-daemon on a socket in its own folder and reads back the address it prints. runTool and
 * runToolUntil start a tool with its output captured, under a deadline. BusMonitor runs
 * dbus-monitor on one object path, with a reader thread that stores its lines under a mutex. Its
 * sync sends a marker signal whose arrival shows that every message before it is complete.
 */
#include "support/session_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>

extern char** environ;

namespace tolvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Our environment with `changes` applied, as execve takes it.
class EnvironmentBlock {
 public:
  // Later entries win: a change replaces an inherited variable of the same name, entries without
  // '=' are dropped, and the result comes out sorted by name.
  explicit EnvironmentBlock(const Environment& changes) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) values[name] = value;
    for (const auto& [name, value] : values) texts_.push_back(name + "=" + value);
    // Pointers are taken only once texts_ stops growing, since a reallocation could move short
    // strings' characters.
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Starts `words` with its standard output on a pipe, and its standard error too when
// `captureErrors` (else thrown away): its pid, or -1.
pid_t spawn(const std::vector<std::string>& words, const Environment& environment, int& output, int& errors,
            bool captureErrors) {
  // Both pipes are close-on-exec, so the child keeps only the ends duplicated onto its standard
  // descriptors.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (captureErrors && ::pipe2(err, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (captureErrors) {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> copies = words;
  std::vector<char*> argv;
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);
  EnvironmentBlock block(environment);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), block.get());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (captureErrors) ::close(err[1]);
  output = out[0];
  errors = err[0];
  if (spawned != 0) {
    ::close(output);
    if (captureErrors) ::close(errors);
    return -1;
  }
  return pid;
}

int waitStatus(pid_t pid) {
  int status = 0;
  // Retries only on interruption; a child that ends by a signal yields -1, not an exit code.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collapses each run of spaces and tabs to one space and drops leading and trailing ones: "  int32
// 5 " gives "int32 5".
std::string squeezed(const std::string& text) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

SessionBus::SessionBus() {
  int output = -1, errors = -1;
  pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
                "--address=unix:path=" + folder_.path() + "/bus"},
               {}, output, errors, false);
  if (pid_ < 0) {
    ADD_FAILURE() << "dbus-daemon could not be started";
    return;
  }
  // The address, on a line of its own, once the bus listens.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string text;
  // Polls in 100 ms steps for up to 20 seconds until a newline arrives; end of file or a read
  // error stops it early.
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd ready{output, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(output, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(output);
  if (const auto end = text.find('\n'); end != std::string::npos) address_ = text.substr(0, end);
  if (address_.empty()) ADD_FAILURE() << "dbus-daemon printed no address";
}

SessionBus::~SessionBus() { stop(); }

// Guarded by pid_, so the destructor's call after an explicit stop does nothing.
void SessionBus::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitStatus(pid_);
  pid_ = -1;
}

// Reads stdout and stderr together through poll, so neither pipe can fill and stall the child.
// Past the deadline the child is killed and status becomes -1. If the tool cannot start, errors
// says so.
ToolRun runTool(const std::vector<std::string>& words, const Environment& environment,
                std::chrono::milliseconds timeout) {
  ToolRun run;
  int output = -1, errors = -1;
  const pid_t pid = spawn(words, environment, output, errors, true);
  if (pid < 0) {
    run.errors = "could not start " + words.front();
    return run;
  }
  const auto deadline = Clock::now() + timeout;
  pollfd fds[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
  std::string* into[2] = {&run.output, &run.errors};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents; the read then returns 0, and that stream is closed and
      // counted off.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        into[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  // Reaped even after a kill, so no zombie is left.
  const int status = waitStatus(pid);
  run.status = killed ? -1 : status;
  return run;
}

ToolRun runToolUntil(const std::vector<std::string>& words, const Environment& environment,
                     const std::function<bool(const ToolRun&)>& done, std::chrono::milliseconds timeout) {
  // Each attempt gets the whole timeout, so the last one can run past the deadline; its result is
  // returned whether or not done accepts it.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    ToolRun run = runTool(words, environment, timeout);
    if (done(run) || Clock::now() >= deadline) return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {
// The member of the marker signal that sync sends; messages() splits the monitor's output at it.
constexpr const char* syncMember = "TolvaneTestMonitorSync";
}  // namespace

BusMonitor::BusMonitor(const SessionBus& bus, const std::string& path) : address_(bus.address()), path_(path) {
  int errors = -1;
  // The match rule takes only signals on `path`, which include the marker signals that sync sends
  // to the same path.
  pid_ = spawn({"dbus-monitor", "--address", bus.address(), "type='signal',path='" + path + "'"}, {}, output_, errors,
               false);
  if (pid_ < 0) {
    ADD_FAILURE() << "dbus-monitor could not be started";
    return;
  }
  // The reader starts before the wait below, which sees only what the reader has stored.
  reader_ = std::thread([this] { read(); });
  // dbus-monitor tells of its own name as it becomes a monitor; from then on it sees everything.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  const auto watching = [this] {
    const std::vector<Message> seen = allMessages();
    return std::any_of(seen.begin(), seen.end(), [](const Message& m) { return m.is("NameLost"); });
  };
  while (!watching() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!watching()) ADD_FAILURE() << "dbus-monitor did not start";
}

// Each call raises syncs_ and then waits for that many marker signals, so a marker from an earlier
// call cannot satisfy a later one. It returns false if dbus-send fails or no marker arrives in
// time.
bool BusMonitor::sync(std::chrono::milliseconds timeout) {
  const int number = ++syncs_;
  const ToolRun sent = runTool(
      {"dbus-send", "--address=" + address_, "--type=signal", path_, std::string("org.tolvane.test.") + syncMember}, {},
      timeout);
  if (sent.status != 0) return false;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const std::vector<Message> seen = allMessages();
    if (std::count_if(seen.begin(), seen.end(), [](const Message& m) { return m.is(syncMember); }) >= number) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

BusMonitor::~BusMonitor() {
  // The monitor is stopped first: its pipe then reaches end of file, which ends the reader thread
  // so that the join can return.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitStatus(pid_);
  }
  if (reader_.joinable()) reader_.join();
  if (output_ >= 0) ::close(output_);
}

void BusMonitor::read() {
  std::string pending;
  const auto moreWaiting = [this] {
    pollfd more{output_, POLLIN, 0};
    return ::poll(&more, 1, 0) > 0;
  };
  // Partial lines stay in pending across passes; only complete lines are published.
  for (bool open = true; open;) {
    // dbus-monitor writes each message at once: what is in the pipe when it runs dry is whole
    // messages, which are then published together.
    do {
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
        break;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
    } while (moreWaiting());
    std::lock_guard lock(mutex_);
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
}

// Only messages followed by a marker are returned, with the markers left out: for A, marker, B,
// marker, C it returns A and B.
std::vector<BusMonitor::Message> BusMonitor::messages() {
  std::vector<Message> whole;
  std::vector<Message> since;  // after the last of the monitor's own signals: maybe not whole yet
  for (Message& message : allMessages()) {
    if (!message.is(syncMember)) {
      since.push_back(std::move(message));
      continue;
    }
    whole.insert(whole.end(), std::make_move_iterator(since.begin()), std::make_move_iterator(since.end()));
    since.clear();
  }
  return whole;
}

std::vector<BusMonitor::Message> BusMonitor::allMessages() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock so that parsing does not hold up the reader thread.
    lines = lines_;
  }
  std::vector<Message> messages;
  for (const std::string& line : lines) {
    // A line that does not start with a space begins a message, and indented lines join its body,
    // squeezed; lines before any header are dropped.
    if (!line.empty() && line[0] != ' ') {
      messages.push_back(Message{line, ""});
    } else if (!messages.empty()) {
      messages.back().body += squeezed(line) + "\n";
    }
  }
  return messages;
}

// Each pass syncs first so that messages() covers all that was sent so far, then searches from
// index `from`. The index returned is into messages(), and the caller can pass it back to resume
// after it.
std::optional<std::size_t> BusMonitor::waitFor(const std::function<bool(const Message&)>& pred, std::size_t from,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    sync(timeout);
    const std::vector<Message> seen = messages();
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (pred(seen[i])) return i;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tolvane::testing

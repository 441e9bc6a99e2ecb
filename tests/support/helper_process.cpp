/*
 * Runs the helper as a child process and talks to it as a client would. JSON commands go in as
 * lines on its standard input, replies come back as lines on its standard output, and its standard
 * error is gathered on demand. The constructor forks and execs with pipes, or a raw
 * pseudo-terminal for standard error, and applies the SpawnOptions in the child before exec.
 * Output is read in chunks into buffer_, from which readLine cuts whole lines, so all the read
 * helpers share that buffer. waitExit caches the exit status, and the destructor kills any child
 * that was never reaped.
 */
#include "support/helper_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tolvane::testing {

namespace {
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

HelperProcess::HelperProcess(const SpawnOptions& options) {
  // A helper that dies must not kill the test with SIGPIPE when we write to it.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the test's own pipe ends out of the exec'd helper; dup2 in the child clears
  // the flag on the copies that become fds 0 to 2.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.errorOnTerminal) {
    // The terminal's far end is read like the pipe's; no line discipline translations on output.
    if (::openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios raw{};
    ::tcgetattr(err[1], &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(err[1], TCSANOW, &raw);
    ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> words{options.binary};
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  // argv is built before fork; its pointers borrow from `words`, which outlives the execv.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // O_NONBLOCK goes on the child's input description, which only the child holds once the parent
    // closes in[0].
    if (options.nonBlockingInput) ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    // Closing after dup2 starts the helper with no fd 0 (or fd 1), so it sees a closed stream.
    if (options.closeInput) ::close(STDIN_FILENO);
    if (options.closeOutput) ::close(STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    for (const std::string& name : options.unset) ::unsetenv(name.c_str());
    sigset_t mask;
    sigemptyset(&mask);
    // The signal mask survives exec, so a SIGTERM blocked here stays pending in the helper until
    // it unblocks it. Every other signal starts unblocked, whatever the test's own mask is.
    if (options.blockTermination) sigaddset(&mask, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execv(options.binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends were closed above, so out_ reaches end of file once every holder of the write
  // end has closed it.
  in_ = in[1];
  out_ = out[0];
  // err_ is made non-blocking next, so stderrText can drain it without waiting.
  err_ = err[0];
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

HelperProcess::~HelperProcess() {
  // A status already taken by waitExit means the child has been reaped. Otherwise it is killed and
  // reaped here, so no zombie remains.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

void HelperProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Partial writes resume from where they stopped. With SIGPIPE ignored, a dead helper shows up
    // here as an error.
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "writing to the helper failed: errno " << errno;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HelperProcess::sendLine(const Json& command) { send(command.dump() + "\n"); }

void HelperProcess::closeInput() { closeFd(in_); }

void HelperProcess::closeOutput() { closeFd(out_); }

bool HelperProcess::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    // The remainder is truncated to whole milliseconds, so with under 1 ms left, poll still runs
    // once with timeout 0.
    if (left < 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    // One read per call, up to 64 KiB, which may hold several lines or part of one.
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the helper closed its output
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> HelperProcess::readLine(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A partial line stays in buffer_ for the next call; at end of output it is never returned.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

Json HelperProcess::readMessage(Millis timeout) {
  auto line = readLine(timeout);
  if (!line) {
    ADD_FAILURE() << "no output line within " << timeout.count() << " ms";
    return Json();
  }
  // Parsing without exceptions yields a discarded value for bad JSON, which is returned after the
  // failure is recorded.
  Json message = Json::parse(*line, nullptr, false);
  if (message.is_discarded()) ADD_FAILURE() << "output line is not JSON: " << *line;
  return message;
}

std::vector<std::string> HelperProcess::readLinesFor(Millis period) {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + period;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    // Lines are collected until the period ends or the output closes, so the whole period passes
    // while the helper stays silent.
    if (left.count() <= 0) break;
    auto line = readLine(left);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

std::vector<Json> HelperProcess::readMessagesFor(Millis period) {
  std::vector<Json> messages;
  // Unparsable lines become discarded values here, with no failure recorded.
  for (const std::string& line : readLinesFor(period)) messages.push_back(Json::parse(line, nullptr, false));
  return messages;
}

std::optional<int> HelperProcess::waitExit(Millis timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A killed child is reported as 128 plus the signal number, as shells do: SIGKILL gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling the child's status is the one wait that has no descriptor to block on.
    std::this_thread::sleep_for(Millis(5));
  }
}

void HelperProcess::signal(int signal) { ::kill(pid_, signal); }

long HelperProcess::residentKiB(const char* field) const {
  // The resident set as the page tables have it. The kernel's running count (VmRSS in status) is
  // kept per CPU and was seen lagging by 16 MiB on a busy machine after memory went back.
  const bool resident = std::string_view(field) == "VmRSS:";
  // Any other field, for example "VmHWM:", is read from status. The figure follows the label and
  // is in KiB; a missing process or field gives 0.
  std::ifstream file("/proc/" + std::to_string(pid_) + (resident ? "/smaps_rollup" : "/status"));
  std::string word;
  while (file >> word) {
    if (word == (resident ? "Rss:" : field)) {
      long kib = 0;
      file >> kib;
      return kib;
    }
  }
  return 0;
}

std::string HelperProcess::stderrText() {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(err_, chunk, sizeof chunk);
    // read returns -1 when the non-blocking descriptor is empty and 0 at end of file; either ends
    // the drain. errText_ keeps all the text read so far across calls.
    if (n <= 0) break;
    errText_.append(chunk, static_cast<std::size_t>(n));
  }
  return errText_;
}

}  // namespace tolvane::testing

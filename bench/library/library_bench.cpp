// The music library measured on generated libraries of small tagged files (one in twenty with a
// cover), of 10,000 and 100,000 files: the first scan, a rescan with nothing changed, the listing,
// the helper's start, its "search" and "album" answers, each beside Debian's mpd doing the same on
// the same library in the same run; the time from a file's creation to its appearance in "search",
// and the helper's memory with its watcher on; lookups in the 100,000-song index; the first
// answers after a cold start, the page cache of the index (and of mpd's database) dropped. Writes
// its figures as Markdown.
//
//   tolvane_library_bench --helper build-bench/tolvane --files 10000,100000 --out bench/LIBRARY.md
//     [--keep DIR]  (make the libraries in DIR and keep them there for the next run)

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "music_service/library/artwork_store.h"
#include "music_service/library/library_index.h"
#include "music_service/library/scanner.h"
#include "music_service/library/text.h"
#include "process/child.h"
#include "support/audio_files.h"

namespace tolvane::bench {
namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;
using testing::AudioFormat;

double secondsSince(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Runs a program to its end; its exit status (-1 when it could not start).
struct Ran {
  int status = -1;
  long peakKiB = 0;  // measured by runForPeak only
};
Ran run(const std::vector<std::string>& words) {
  const pid_t pid = testing::startQuietly(words);
  if (pid < 0) return {};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0};
}

// The same for the helper, with its peak RSS: the high-water mark of its own memory once it is the
// library program, read every millisecond while it runs. (The kernel's maxrss of a child started
// with vfork, as posix_spawn does, counts this benchmark's own memory too.)
Ran runForPeak(const std::vector<std::string>& words) {
  const pid_t pid = testing::startQuietly(words);
  if (pid < 0) return {};
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  Ran ran;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    std::string name;
    std::getline(std::ifstream(comm), name);
    if (name == "tolvane-library") ran.peakKiB = std::max<long>(ran.peakKiB, statusKiB(pid, "VmHWM"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// The generated library: templates copied and tagged, in folders of twenty files an album.
void makeLibrary(const std::string& root, int files) {
  const std::string templates = root + "/.templates";
  fs::create_directories(templates);
  const std::string flac = templates + "/t.flac";
  const std::string mp3 = templates + "/t.mp3";
  testing::makeAudioFile(flac, AudioFormat::flac, 3.0);
  testing::makeAudioFile(mp3, AudioFormat::mp3, 3.0);
  for (int i = 0; i < files; ++i) {
    const int album = i / 20;
    const bool isFlac = i % 2 == 0;
    const std::string folder = root + "/Artist " + std::to_string(album / 10) + "/Album " + std::to_string(album);
    fs::create_directories(folder);
    const std::string path =
        folder + "/" + std::to_string(i % 20 + 1) + " Song " + std::to_string(i) + (isFlac ? ".flac" : ".mp3");
    fs::copy_file(isFlac ? flac : mp3, path, fs::copy_options::overwrite_existing);
    testing::tagFile(path, {.title = "Song " + std::to_string(i),
                            .artist = "Artist " + std::to_string(album / 10),
                            .albumArtist = std::nullopt,
                            .album = "Album " + std::to_string(album),
                            .track = i % 20 + 1,
                            .disc = 1});
    // One in twenty has a cover: a picture of its album's own colour.
    if (i % 20 == 0) {
      const auto colour = 0x10203000u + static_cast<std::uint32_t>(album) * 0x0101u;
      testing::embedPicture(path, testing::makePicture(500, 500, "jpeg", colour | 0xffu), "image/jpeg");
    }
  }
  fs::remove_all(templates);
}

// Reads every file once, so that both scanners start from a warm page cache.
void warm(const std::string& root) {
  std::vector<char> buffer(1 << 16);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
}

bool portOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// mpd on a library, driven with mpc on a port of its own.
class Mpd {
 public:
  static constexpr int port = 6617;

  Mpd(std::string root, std::string work) : root_(std::move(root)), work_(std::move(work)) {
    fs::create_directories(work_);
    std::ofstream(work_ + "/mpd.conf") << "music_directory \"" << root_ << "\"\n"
                                       << "db_file \"" << work_ << "/database\"\n"
                                       << "state_file \"" << work_ << "/state\"\n"
                                       << "log_file \"" << work_ << "/log\"\n"
                                       << "pid_file \"" << work_ << "/pid\"\n"
                                       << "bind_to_address \"127.0.0.1\"\nport \"" << port << "\"\n"
                                       << "auto_update \"no\"\nzeroconf_enabled \"no\"\n"
                                       << "audio_output {\n type \"null\"\n name \"none\"\n}\n";
  }
  ~Mpd() { stop(); }

  const std::string& database() const { return database_; }
  pid_t pid() const { return pid_; }

  // Starts mpd; the time until it first answers a command that needs its database, or nullopt.
  std::optional<double> start() {
    const auto begun = BenchClock::now();
    pid_ = testing::startQuietly({"mpd", "--no-daemon", work_ + "/mpd.conf"});
    if (pid_ < 0) return std::nullopt;
    const auto until = BenchClock::now() + std::chrono::seconds(120);
    while (BenchClock::now() < until) {
      if (portOpen(port) && mpc({"stats"})) return secondsSince(begun);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // The time `mpc WORDS` takes, or nullopt when it fails.
  std::optional<double> timed(const std::vector<std::string>& words) {
    const auto begun = BenchClock::now();
    if (!mpc(words)) return std::nullopt;
    return secondsSince(begun);
  }

 private:
  bool mpc(std::vector<std::string> words) {
    words.insert(words.begin(), {"mpc", "-q", "-p", std::to_string(port)});
    return run(words).status == 0;
  }
  std::string root_, work_;
  std::string database_ = work_ + "/database";
  pid_t pid_ = -1;
};

// Evicts a file from the page cache (as a cold start finds it); true when the kernel took it.
bool evict(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::fdatasync(fd);
  const bool done = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return done;
}

// Drops the whole page cache where this process may (root outside a container), else evicts the
// given files; says which.
std::string dropCaches(const std::vector<std::string>& files) {
  ::sync();
  if (std::ofstream drop("/proc/sys/vm/drop_caches"); drop && (drop << "1\n").flush()) return "page cache dropped";
  for (const std::string& file : files) evict(file);
  return "files evicted from the page cache (posix_fadvise DONTNEED)";
}

// The helper on the library `root` with its index: the time from its start to the answer of its
// first "check", and to that of its first "play" of `id`; zeros when it does not answer.
struct Start {
  double check = 0, play = 0;
};
Start helperStart(const std::string& helper, const std::string& root, const std::string& indexFile,
                  const std::string& id) {
  const auto begun = BenchClock::now();
  Child child =
      Child::spawn(helper, std::nullopt, {"--library", root, "--index", indexFile, "--audio-sink", "fakesink"});
  child.send("{\"type\":\"check\",\"id\":1}\n{\"type\":\"play\",\"id\":2,\"ids\":[\"" + id + "\"]}\n");
  Start start;
  while (start.play == 0) {
    const std::optional<std::string> line = child.readLine();
    if (!line) return {};
    if (line->find("\"type\":\"answer\"") == std::string::npos) continue;
    (line->find("\"id\":1") != std::string::npos ? start.check : start.play) = secondsSince(begun);
  }
  ::kill(child.pid(), SIGKILL);
  child.finish();
  return start;
}

// The resident memory of the helper on the library at `root` once it plays the first song of its
// index, and its peak; zeros when it does not answer.
struct Memory {
  std::int64_t residentKiB = 0;
  std::int64_t peakKiB = 0;
};
Memory playingMemory(const std::string& helper, const std::string& root, const std::string& indexFile) {
  Result<LibraryIndex> index = LibraryIndex::open(indexFile, root);
  if (!index) return {};
  Result<std::vector<IndexedSong>> songs = index.value().songs();
  if (!songs || songs.value().empty()) return {};
  const std::string id = std::to_string(songs.value().front().id);
  Child child = Child::spawn(helper, std::nullopt,
                             {"--library", root, "--index", indexFile, "--audio-sink", "fakesink sync=true"});
  child.send("{\"type\":\"check\",\"id\":1}\n{\"type\":\"play\",\"id\":2,\"ids\":[\"" + id + "\"]}\n");
  int answers = 0;
  while (answers < 2) {
    const std::optional<std::string> line = child.readLine();
    if (!line) return {};
    if (line->find("\"type\":\"answer\"") != std::string::npos) ++answers;
  }
  std::thread drain([&] {
    while (child.readLine()) {
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Memory memory{statusKiB(child.pid(), "VmRSS"), statusKiB(child.pid(), "VmHWM")};
  child.finish();
  drain.join();
  return memory;
}

template <typename F>
double medianSeconds(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = BenchClock::now();
    body();
    times.push_back(secondsSince(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string met(bool ok) { return ok ? "met" : "**not met**"; }

// `--list` of the library, three times: the median time and peak memory (the peak varies by a few
// MiB from run to run with what the kernel maps of the program's files).
struct Listed {
  double seconds = 0;
  long peakKiB = 0;
  int status = -1;
};
Listed listMedian(const std::string& helper, const std::string& root, const std::string& indexFile) {
  std::vector<double> times;
  std::vector<long> peaks;
  Listed listed;
  listed.status = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = BenchClock::now();
    const Ran ran = runForPeak({helper, "--library", root, "--index", indexFile, "--list"});
    times.push_back(secondsSince(start));
    peaks.push_back(ran.peakKiB);
    if (ran.status != 0) listed.status = ran.status;
  }
  std::sort(times.begin(), times.end());
  std::sort(peaks.begin(), peaks.end());
  listed.seconds = times[1];
  listed.peakKiB = peaks[1];
  return listed;
}

// A connection to mpd's own protocol, to time its answers without starting a client each time.
class MpdConnection {
 public:
  MpdConnection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Mpd::port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    open_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && line();  // "OK MPD ..."
  }
  ~MpdConnection() { ::close(fd_); }
  MpdConnection(const MpdConnection&) = delete;
  MpdConnection& operator=(const MpdConnection&) = delete;

  // Sends `command` and reads its answer: the seconds it took and the songs it listed, or nullopt
  // when mpd refused it.
  std::optional<std::pair<double, std::size_t>> timed(const std::string& command) {
    if (!open_) return std::nullopt;
    const auto begun = BenchClock::now();
    const std::string text = command + "\n";
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    std::size_t songs = 0;
    for (std::optional<std::string> reply = line(); reply; reply = line()) {
      if (*reply == "OK") return std::pair{secondsSince(begun), songs};
      if (reply->starts_with("ACK")) return std::nullopt;
      if (reply->starts_with("file: ")) ++songs;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      char chunk[65536];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  int fd_;
  bool open_ = false;
  std::string buffer_;
};

// The medians of mpd's answers to a search for a word and to the songs of one album.
struct MpdCatalog {
  std::optional<double> search, searchCommon, find;
  std::size_t found = 0, foundCommon = 0, albumSongs = 0;
};
MpdCatalog mpdCatalog(const std::string& word, const std::string& album) {
  MpdConnection mpd;
  MpdCatalog figures;
  const auto median = [&](const std::string& command, std::size_t* songs) -> std::optional<double> {
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
      const auto answer = mpd.timed(command);
      if (!answer) return std::nullopt;
      times.push_back(answer->first);
      *songs = answer->second;
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  figures.search = median("search any \"" + word + "\"", &figures.found);
  // Every song matches: the first hundred, as the helper gives them unless asked for more.
  figures.searchCommon = median("search any \"song\" window 0:100", &figures.foundCommon);
  figures.find = median("find album \"" + album + "\"", &figures.albumSongs);
  return figures;
}

// The helper on a library, asked through its protocol.
class HelperSession {
 public:
  HelperSession(const std::string& helper, const std::string& root, const std::string& indexFile)
      : child_(Child::spawn(helper, std::nullopt,
                            {"--library", root, "--index", indexFile, "--audio-sink", "fakesink"})) {}
  ~HelperSession() {
    ::kill(child_.pid(), SIGKILL);
    child_.finish();
  }
  HelperSession(const HelperSession&) = delete;
  HelperSession& operator=(const HelperSession&) = delete;

  pid_t pid() const { return child_.pid(); }

  // Sends `command` and waits for its answer: the answer and the seconds it took (a null answer
  // when the helper is gone).
  std::pair<nlohmann::json, double> ask(nlohmann::json command) {
    command["id"] = ++lastId_;
    const auto begun = BenchClock::now();
    child_.send(command.dump() + "\n");
    for (std::optional<std::string> line = child_.readLine(); line; line = child_.readLine()) {
      nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
      if (message.value("type", "") == "answer" && message.value("id", 0) == lastId_) {
        return {std::move(message), secondsSince(begun)};
      }
    }
    return {nlohmann::json(), 0.0};
  }
  // The median time of `runs` answers to `command`, and the last answer.
  std::pair<nlohmann::json, double> median(const nlohmann::json& command, int runs = 21) {
    std::vector<double> times;
    nlohmann::json answer;
    for (int i = 0; i < runs; ++i) {
      auto [message, seconds] = ask(command);
      answer = std::move(message);
      times.push_back(seconds);
    }
    std::sort(times.begin(), times.end());
    return {answer, times[times.size() / 2]};
  }
  // Waits until the helper's watcher has done its scan at start: its thread's CPU time stands
  // still for half a second.
  void awaitIdleWatcher() {
    std::int64_t last = -1;
    for (int i = 0; i < 240; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const std::int64_t now = watcherCpuNanoseconds();
      if (now == last) return;
      last = now;
    }
  }

 private:
  std::int64_t watcherCpuNanoseconds() const {
    const std::string tasks = "/proc/" + std::to_string(child_.pid()) + "/task";
    for (const auto& task : fs::directory_iterator(tasks)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      std::int64_t runNs = 0;
      if (name == "tolvane-watch" && (std::ifstream(task.path() / "schedstat") >> runNs)) return runNs;
    }
    return 0;
  }
  Child child_;
  int lastId_ = 0;
};

// The helper's catalog on a library: its answers to a search for a word and to the songs of one
// album, the time from a file's creation to its appearance in a search, and its memory.
struct HelperCatalog {
  double search = 0, searchCommon = 0, album = 0, appearance = 0;
  std::int64_t found = 0, foundCommon = 0;
  std::size_t albumSongs = 0;
  int appeared = 0;
  Memory memory;
};
HelperCatalog helperCatalog(const std::string& helper, const std::string& root, const std::string& indexFile,
                            const std::string& work, const std::string& word, const std::string& album) {
  HelperCatalog figures;
  HelperSession session(helper, root, indexFile);
  session.ask({{"type", "check"}});
  session.awaitIdleWatcher();
  auto [search, searchSeconds] = session.median({{"type", "search"}, {"terms", word}});
  figures.search = searchSeconds;
  figures.found = search.value("total", std::int64_t{0});
  auto [common, commonSeconds] = session.median({{"type", "search"}, {"terms", "song"}});
  figures.searchCommon = commonSeconds;
  figures.foundCommon = common.value("total", std::int64_t{0});
  const auto [albums, unused] = session.ask({{"type", "albums"}, {"terms", album}, {"limit", 1}});
  if (albums.contains("albums") && !albums["albums"].empty()) {
    auto [songs, albumSeconds] = session.median({{"type", "album"}, {"album", albums["albums"][0]["id"]}});
    figures.album = albumSeconds;
    figures.albumSongs = songs.contains("songs") ? songs["songs"].size() : 0;
  }
  // New files, each made beside the library and copied into one of its folders: from the copy's
  // start to the first search that finds it.
  std::vector<double> appearances;
  for (int i = 0; i < 5; ++i) {
    const std::string term = "appearing" + std::to_string(i);
    const std::string aside = work + "/" + term + ".flac";
    testing::makeAudioFile(aside, AudioFormat::flac, 1.0);
    testing::tagFile(aside, {.title = "Newly " + term, .artist = "Late"});
    const std::string into = root + "/Artist 0/Album 0/" + term + ".flac";
    const auto begun = BenchClock::now();
    fs::copy_file(aside, into);
    while (secondsSince(begun) < 30) {
      if (session.ask({{"type", "search"}, {"terms", term}}).first.value("total", 0) > 0) {
        appearances.push_back(secondsSince(begun));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs::remove(into);
    fs::remove(aside);
    while (session.ask({{"type", "search"}, {"terms", term}}).first.value("total", 0) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  figures.appeared = static_cast<int>(appearances.size());
  if (!appearances.empty()) {
    std::sort(appearances.begin(), appearances.end());
    figures.appearance = appearances[appearances.size() / 2];
  }
  session.awaitIdleWatcher();
  figures.memory = Memory{statusKiB(session.pid(), "VmRSS"), statusKiB(session.pid(), "VmHWM")};
  return figures;
}

// Everything measured on one library.
struct Figures {
  int files = 0;
  double firstScan = 0, rescan = 0, list = 0;
  std::size_t songs = 0, skipped = 0, rescanRead = 0;
  long listPeakKiB = 0;
  int listStatus = -1;
  Start start;
  std::optional<double> mpdUpdate, mpdRescan, mpdList, mpdStart;
  Memory playing;
  HelperCatalog catalog;
  MpdCatalog mpdCatalog;
  std::int64_t mpdResidentKiB = 0;
  std::string indexFile, root, firstId;
};

Figures measure(const std::string& helper, const std::string& work, int files) {
  Figures figures;
  figures.files = files;
  figures.root = work + "/library";
  if (!fs::exists(figures.root)) {
    std::cerr << "library bench: making " << files << " files\n";
    makeLibrary(figures.root, files);
  }
  fs::remove_all(work + "/artwork");
  fs::remove_all(work + "/mpd");
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) fs::remove(work + "/index.sqlite" + suffix);
  warm(figures.root);

  const ArtworkStore artwork(work + "/artwork");
  figures.indexFile = work + "/index.sqlite";
  std::cerr << "library bench: first scan of " << files << "\n";
  auto start = BenchClock::now();
  Result<ScanCounts> first = scanLibrary(figures.root, figures.indexFile, artwork);
  figures.firstScan = secondsSince(start);
  start = BenchClock::now();
  Result<ScanCounts> again = scanLibrary(figures.root, figures.indexFile, artwork);
  figures.rescan = secondsSince(start);
  if (!first || !again) {
    std::cerr << "library bench: the scan failed\n";
    return figures;
  }
  figures.songs = first.value().indexed;
  figures.skipped = first.value().skipped;
  figures.rescanRead = again.value().read;

  const Listed listing = listMedian(helper, figures.root, figures.indexFile);
  figures.list = listing.seconds;
  figures.listStatus = listing.status;
  figures.listPeakKiB = listing.peakKiB;
  {
    Result<LibraryIndex> index = LibraryIndex::open(figures.indexFile, figures.root);
    Result<std::vector<IndexedSong>> songs =
        index ? index.value().songs() : Result<std::vector<IndexedSong>>(index.error());
    if (songs && !songs.value().empty()) figures.firstId = std::to_string(songs.value().front().id);
  }
  figures.start = helperStart(helper, figures.root, figures.indexFile, figures.firstId);
  figures.playing = playingMemory(helper, figures.root, figures.indexFile);
  // A word of some twenty titles and of one album's title, and an album of twenty songs.
  const std::string word = std::to_string(files / 25 + 2);
  const std::string album = "Album " + std::to_string(files / 50 + 3);
  std::cerr << "library bench: the catalog's commands on " << files << "\n";
  figures.catalog = helperCatalog(helper, figures.root, figures.indexFile, work, word, album);

  std::cerr << "library bench: mpd on " << files << "\n";
  // mpd starts on an empty folder (its own first scan costs nothing); the library takes its place,
  // and the update that reads it is what is timed.
  fs::rename(figures.root, figures.root + ".full");
  fs::create_directory(figures.root);
  Mpd mpd(figures.root, work + "/mpd");
  if (mpd.start()) {
    fs::remove(figures.root);
    fs::rename(figures.root + ".full", figures.root);
    figures.mpdUpdate = mpd.timed({"update", "--wait"});
    figures.mpdRescan = mpd.timed({"update", "--wait"});
    figures.mpdList = mpd.timed({"listall"});
    figures.mpdCatalog = mpdCatalog(word, album);
    figures.mpdResidentKiB = statusKiB(mpd.pid(), "VmRSS");
    mpd.stop();
    figures.mpdStart = mpd.start();
    mpd.stop();
  } else {
    fs::remove(figures.root);
    fs::rename(figures.root + ".full", figures.root);
  }
  return figures;
}

}  // namespace
}  // namespace tolvane::bench

int main(int argc, char** argv) {
  using namespace tolvane;
  using namespace tolvane::bench;
  std::string helper = "build-bench/tolvane";
  std::string out = "bench/LIBRARY.md";
  std::vector<int> sizes = {10000, 100000};
  std::optional<std::string> keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--helper") helper = argv[i + 1];
    if (option == "--out") out = argv[i + 1];
    // The libraries are made in this folder and kept there, for the next run to use again.
    if (option == "--keep") keep = argv[i + 1];
    if (option == "--files") {
      sizes.clear();
      std::istringstream list(argv[i + 1]);
      for (std::string size; std::getline(list, size, ',');) sizes.push_back(std::stoi(size));
    }
  }
  std::ostringstream md;
  char line[640];
  md << "# Music library benchmark\n\n"
     << "Written by `make bench` (`build-bench/bench/tolvane_library_bench --helper build-bench/tolvane --files ";
  for (std::size_t i = 0; i < sizes.size(); ++i) md << (i ? "," : "") << sizes[i];
  md << " --out bench/LIBRARY.md`) on this machine: " << std::thread::hardware_concurrency()
     << " CPUs. Libraries made for the run (3-second tones, half FLAC and half MP3, tagged with TagLib, one in "
        "twenty with a 500x500 JPEG cover of its own, in folders of twenty), read once beforehand so that the "
        "page cache is warm for both scanners; mpd (Debian's) works on the same library in the same run.\n\n";

  // --list's peak memory on a small library, against which the large ones' is compared.
  long smallPeakKiB = 0;
  {
    testing::TemporaryFolder work;
    makeLibrary(work.path() + "/library", 1000);
    const ArtworkStore artwork(work.path() + "/artwork");
    (void)scanLibrary(work.path() + "/library", work.path() + "/index.sqlite", artwork);
    smallPeakKiB = listMedian(helper, work.path() + "/library", work.path() + "/index.sqlite").peakKiB;
  }

  for (const int files : sizes) {
    testing::TemporaryFolder temporary;
    const std::string work = keep ? *keep + "/" + std::to_string(files) : temporary.path();
    fs::create_directories(work);
    const Figures f = measure(helper, work, files);
    const auto mpdText = [](const std::optional<double>& seconds) {
      char text[64];
      if (!seconds) return std::string("mpd did not run");
      std::snprintf(text, sizeof text, "%.3f s", *seconds);
      return std::string(text);
    };
    md << "## " << files << " files\n\n| measure | tolvane | mpd | target | |\n|---|---|---|---|---|\n";
    const double rate = files / f.firstScan;
    std::snprintf(line, sizeof line,
                  "| first scan | %.2f s, %.0f files/s (%zu songs, %zu skipped) | %s | >= 2,000 files/s, faster than "
                  "mpd | %s |\n",
                  f.firstScan, rate, f.songs, f.skipped, mpdText(f.mpdUpdate).c_str(),
                  met(rate >= 2000 && (!f.mpdUpdate || f.firstScan < *f.mpdUpdate)).c_str());
    md << line;
    std::snprintf(line, sizeof line,
                  "| rescan, nothing changed | %.3f s (%zu files read) | %s | <= 0.5 s per 10,000 files | %s |\n",
                  f.rescan, f.rescanRead, mpdText(f.mpdRescan).c_str(), met(f.rescan <= 0.5 * files / 10000).c_str());
    md << line;
    std::snprintf(line, sizeof line,
                  "| `--list` of every song, median of 3 (rescan included; mpd: `mpc listall`) | %.3f s, peak RSS %.1f "
                  "MiB (exit %d) | %s | "
                  "peak within 5 MiB of 1,000 songs' (%.1f MiB) | %s |\n",
                  f.list, f.listPeakKiB / 1024.0, f.listStatus, mpdText(f.mpdList).c_str(), smallPeakKiB / 1024.0,
                  met(f.listStatus == 0 && f.listPeakKiB - smallPeakKiB <= 5 * 1024).c_str());
    md << line;
    std::snprintf(line, sizeof line,
                  "| the helper's start to its first answers, warm (mpd: start to its first `stats`) | check %.3f s, "
                  "play %.3f s | %s | | |\n",
                  f.start.check, f.start.play, mpdText(f.mpdStart).c_str());
    md << line;
    std::snprintf(
        line, sizeof line,
        "| RSS of `tolvane --library DIR` playing one of its songs, index open (peak) | %.1f MiB (%.1f MiB) | | "
        "<= 40 MiB while playing | %s |\n",
        static_cast<double>(f.playing.residentKiB) / 1024.0, static_cast<double>(f.playing.peakKiB) / 1024.0,
        met(f.playing.peakKiB > 0 && f.playing.peakKiB <= 40 * 1024).c_str());
    md << line;
    const HelperCatalog& c = f.catalog;
    const MpdCatalog& m = f.mpdCatalog;
    const auto ms = [](const std::optional<double>& seconds, std::size_t songs) {
      char text[96];
      if (!seconds) return std::string("mpd did not answer");
      std::snprintf(text, sizeof text, "%.2f ms (%zu songs)", *seconds * 1000, songs);
      return std::string(text);
    };
    std::snprintf(line, sizeof line,
                  "| \"search\" for one word (\"%s\"), median of 21 (mpd: `search any`) | %.2f ms (%lld found, "
                  "100 at most given) | %s | <= 20 ms and <= mpd | %s |\n",
                  std::to_string(files / 25 + 2).c_str(), c.search * 1000, static_cast<long long>(c.found),
                  ms(m.search, m.found).c_str(),
                  met(c.found > 0 && c.search <= 0.020 && (!m.search || c.search <= *m.search)).c_str());
    md << line;
    std::snprintf(line, sizeof line,
                  "| \"search\" for a word of every song (\"song\"), median of 21 (mpd: `search any ... window "
                  "0:100`) | %.2f ms (%lld found, 100 given) | %s | | |\n",
                  c.searchCommon * 1000, static_cast<long long>(c.foundCommon),
                  ms(m.searchCommon, m.foundCommon).c_str());
    md << line;
    std::snprintf(line, sizeof line,
                  "| \"album\" of %zu songs, median of 21 (mpd: `find album`) | %.3f ms | %s | <= 20 ms and <= mpd "
                  "| %s |\n",
                  c.albumSongs, c.album * 1000, ms(m.find, m.albumSongs).c_str(),
                  met(c.albumSongs > 0 && c.album <= 0.020 && (!m.find || c.album <= *m.find)).c_str());
    md << line;
    std::snprintf(line, sizeof line,
                  "| a new file's creation to its appearance in \"search\", median of %d | %.3f s | 5 s and more "
                  "(`auto_update` waits 5 s by design) | <= 2 s | %s |\n",
                  c.appeared, c.appearance, met(c.appeared == 5 && c.appearance <= 2.0).c_str());
    md << line;
    std::snprintf(line, sizeof line,
                  "| RSS of the helper on the library with its watcher on, idle after the searches (peak) | %.1f MiB "
                  "(%.1f MiB) | %.1f MiB, its database loaded | | |\n",
                  static_cast<double>(c.memory.residentKiB) / 1024.0, static_cast<double>(c.memory.peakKiB) / 1024.0,
                  static_cast<double>(f.mpdResidentKiB) / 1024.0);
    md << line;

    if (files >= 100000) {
      // Lookups in this index.
      Result<LibraryIndex> large = LibraryIndex::open(f.indexFile, f.root);
      Result<std::vector<IndexedSong>> all =
          large ? large.value().songs() : Result<std::vector<IndexedSong>>(large.error());
      if (all && !all.value().empty()) {
        std::vector<std::string> ids;
        for (const IndexedSong& song : all.value()) ids.push_back(std::to_string(song.id));
        const auto middle = ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2);
        const std::vector<std::string> ten(middle, middle + 10);
        std::vector<std::string> million;
        million.reserve(1000000);
        for (std::size_t i = 0; i < 1000000; ++i) million.push_back(ids[(i * 7919) % ids.size()]);
        std::size_t found10 = 0, foundMillion = 0;
        const double tenSeconds = medianSeconds(21, [&] { found10 = large.value().lookup(ten).value().size(); });
        const double millionSeconds =
            medianSeconds(3, [&] { foundMillion = large.value().lookup(million).value().size(); });
        std::snprintf(line, sizeof line, "| lookup of 10 ids, median of 21 | %.3f ms (%zu found) | | <= 1 ms | %s |\n",
                      tenSeconds * 1000, found10, met(tenSeconds <= 0.001).c_str());
        md << line;
        std::snprintf(line, sizeof line,
                      "| lookup of 1,000,000 ids, median of 3 | %.3f s (%zu found) | | <= 1 s | %s |\n", millionSeconds,
                      foundMillion, met(millionSeconds <= 1.0).c_str());
        md << line;
      }
      large = Error{};
      // A cold start: the index (and mpd's database) out of the page cache.
      std::cerr << "library bench: cold start\n";
      const std::string how = dropCaches({f.indexFile, f.indexFile + "-wal", f.indexFile + "-shm"});
      const Start cold = helperStart(helper, f.root, f.indexFile, f.firstId);
      std::optional<double> mpdCold;
      {
        Mpd mpd(f.root, work + "/mpd");
        dropCaches({work + "/mpd/database"});
        mpdCold = mpd.start();
      }
      std::snprintf(
          line, sizeof line,
          "| first answers after a cold start (%s; mpd: start to its first `stats`) | check %.3f s, play %.3f s | %s | "
          "answered from the index, not after the rescan | %s |\n",
          how.c_str(), cold.check, cold.play, mpdText(mpdCold).c_str(), met(cold.play > 0 && cold.play < 2.0).c_str());
      md << line;
    }
    md << "\n";
  }
  md << "The scan reads tags with TagLib, scales covers with GdkPixbuf and writes SQLite in batches of 256 files, "
        "on one thread, one folder at a time. The listing scans (nothing to do) and prints every song as it reads it "
        "from the index; the helper's start is timed to the answers of a \"check\" and a \"play\" of one song, "
        "sent at once, while its own rescan at start (nothing to do) runs at idle priority. mpd's rows: its first "
        "`mpc update --wait` of the library, the same again with nothing changed, `mpc listall`, and its start to "
        "the first answer of `mpc stats` with its database loaded. The helper playing a song plays to GStreamer's "
        "`fakesink sync=true`, its GStreamer pipeline included in the figure. The catalog's commands are timed from "
        "the command written on the helper's input to its answer read from its output, once the helper's watcher "
        "has done its rescan at start; mpd's, from the command written on its socket to its `OK`, on a connection "
        "kept open. A new file is a one-second FLAC file copied into a folder of the library while the helper "
        "runs, and looked for by a word of its title every 5 ms.\n";
  std::ofstream(out) << md.str();
  std::cout << md.str();
  return 0;
}

// The music library measured on generated libraries of small tagged files (one in twenty with a
// cover), of 10,000 and 100,000 files: the first scan, a rescan with nothing changed, the listing,
// the helper's start, each beside Debian's mpd doing the same on the same library in the same run;
// lookups in the 100,000-song index; the first answers after a cold start, the page cache of the
// index (and of mpd's database) dropped. Writes its figures as Markdown.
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
        "`fakesink sync=true`, its GStreamer pipeline included in the figure.\n";
  std::ofstream(out) << md.str();
  std::cout << md.str();
  return 0;
}

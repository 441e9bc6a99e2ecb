/*
 * Parses the arguments into a CommandLine or a UsageError, then runs what it asks for. Options are
 * collected in one pass; the checks of which options need --library come after it, and the action
 * is chosen by priority: help, then version, then listing, otherwise running the helper.
 * runCommandLine() prints help or version, or resolves the library folder and hands it to
 * libraryModes, or lists the simulated catalog, or runs the helper on the simulated catalog. Usage
 * errors go to standard error with exit status 2.
 */
#include "music/command_line.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "music/helper.h"
#include "music/song_listing.h"
#include "music/write.h"
#include "platform/standard_descriptors.h"

namespace tolvane {

namespace {

// The absolute, resolved path of a folder the process can read, or why not.
std::variant<std::string, UsageError> readableFolder(const std::string& given) {
  // realpath with a null buffer allocates its result, which is released with free(); errno is read
  // right after the failing call.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(given.c_str(), nullptr), &::free);
  if (!resolved) return UsageError{"cannot use '" + given + "' as the library: " + std::strerror(errno)};
  // The folder is opened only to test that it can be read, then closed at once.
  DIR* dir = ::opendir(resolved.get());
  if (!dir) return UsageError{"cannot read the folder '" + given + "': " + std::strerror(errno)};
  ::closedir(dir);
  return std::string(resolved.get());
}

// A gain in dB as the command line gives it: a number from -60 to 60.
std::optional<double> decibelsOf(const std::string& text) {
  double value = 0;
  // The whole text must parse: "3dB" is refused. NaN parses, but fails the range test because
  // every comparison with it is false; from_chars also refuses a leading '+', so "+3" is refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !(value >= -60.0 && value <= 60.0)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::variant<CommandLine, UsageError> parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  bool listing = false;
  bool help = false;
  bool showVersion = false;
  bool optionsEnded = false;
  std::optional<std::string> mprisOption;     // the first option about the media controls
  std::optional<std::string> loudnessOption;  // the first option about loudness
  // Options may repeat; for valued options the last value wins.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" is not an option, and after "--" nothing is.
    const bool isOption = !optionsEnded && argument.size() > 1 && argument[0] == '-';
    if (!isOption) {
      // Terms are taken only once --list has been seen: "--list rock" lists songs matching rock,
      // while "rock --list" is refused at "rock".
      if (!listing) return UsageError{"unexpected argument '" + argument + "'"};
      line.terms.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--help" || argument == "-h") {
      help = true;
    } else if (argument == "--version") {
      showVersion = true;
    } else if (argument == "--list") {
      listing = true;
    } else if (argument == "--no-mpris") {
      line.mpris = false;
      // Only the first media-control option is remembered, for the error message when --library is
      // missing.
      if (!mprisOption) mprisOption = argument;
    } else if (argument == "--mpris-identity" || argument == "--mpris-desktop-entry") {
      if (!mprisOption) mprisOption = argument;
      if (i + 1 >= arguments.size()) {
        return UsageError{"option '" + argument + "' needs " + (argument == "--mpris-identity" ? "a name" : "an id")};
      }
      (argument == "--mpris-identity" ? line.mprisIdentity : line.mprisDesktopEntry) = arguments[++i];
    } else if (argument == "--replaygain" || argument == "--replaygain-fallback") {
      if (!loudnessOption) loudnessOption = argument;
      const bool mode = argument == "--replaygain";
      if (i + 1 >= arguments.size()) {
        return UsageError{"option '" + argument + "' needs " + (mode ? "off, track, album or auto" : "a gain in dB")};
      }
      const std::string& value = arguments[++i];
      if (mode) {
        const std::optional<ReplayGainMode> named = replayGainModeNamed(value);
        if (!named) return UsageError{"option '--replaygain' takes off, track, album or auto, not '" + value + "'"};
        line.loudness.mode = *named;
      } else {
        const std::optional<double> decibels = decibelsOf(value);
        if (!decibels) {
          return UsageError{"option '--replaygain-fallback' takes a gain in dB from -60 to 60, not '" + value + "'"};
        }
        line.loudness.fallbackDb = *decibels;
      }
    } else if (argument == "--library" || argument == "--index" || argument == "--audio-sink") {
      if (i + 1 >= arguments.size()) {
        const char* what = argument == "--library" ? "a folder" : argument == "--index" ? "a file" : "a description";
        return UsageError{"option '" + argument + "' needs " + what};
      }
      (argument == "--library" ? line.library : argument == "--index" ? line.index : line.audioSink) = arguments[++i];
    } else {
      return UsageError{"unknown option '" + argument + "'"};
    }
  }
  // These checks run after the loop, so --library may come before or after the options that need
  // it.
  if (line.index && !line.library) return UsageError{"option '--index' goes with '--library'"};
  if (line.audioSink && !line.library) return UsageError{"option '--audio-sink' goes with '--library'"};
  if (mprisOption && !line.library) return UsageError{"option '" + *mprisOption + "' goes with '--library'"};
  if (loudnessOption && !line.library) return UsageError{"option '" + *loudnessOption + "' goes with '--library'"};
  // An empty value, or one made only of spaces and tabs, is refused.
  if (line.audioSink && line.audioSink->find_first_not_of(" \t") == std::string::npos) {
    return UsageError{"option '--audio-sink' needs a description"};
  }
  // Help wins over version, and both over --list: "--list --help" prints help.
  if (help) {
    line.action = CommandLine::Action::showHelp;
  } else if (showVersion) {
    line.action = CommandLine::Action::showVersion;
  } else if (listing) {
    line.action = CommandLine::Action::listSongs;
  }
  return line;
}

std::string usageText() {
  return R"(Usage: tolvane [--library DIR [--index FILE] [--audio-sink DESCRIPTION]
                       [--replaygain MODE [--replaygain-fallback DB]]
                       [--no-mpris | --mpris-identity NAME | --mpris-desktop-entry ID]...]
       tolvane [--library DIR [--index FILE]] --list [TERM...]
       tolvane --help | --version

Tolvane plays songs on behalf of a parent program. Started without --list, it reads commands
from standard input and writes its messages to standard output, one JSON object per line,
until its input ends. See tolvane(1), and protocol.md in its documentation folder
for the protocol.

Options:
  --library DIR  the catalog is the music library in the folder DIR (its audio files);
                 without it, the built-in simulated catalog
  --index FILE   keep the library's index in FILE (default: a file named after DIR in
                 $XDG_CACHE_HOME/tolvane, or ~/.cache/tolvane); FILE must be missing,
                 empty or an index of DIR: anything else is refused, untouched
  --audio-sink DESCRIPTION
                 play the library to this GStreamer sink, or chain of elements ending in
                 a sink, in gst-launch syntax (default: autoaudiosink); for example
                 "fakesink sync=true" plays in real time without a sound device
  --replaygain off|track|album|auto
                 with a library, play each song at the loudness its ReplayGain (or Opus
                 R128) tags give: its own (track), its album's (album), or its album's
                 when the song before or after it is of the same album (auto); default off
  --replaygain-fallback DB
                 the gain, in dB, of songs without such tags (default 0)
  --no-mpris     with a library, do not show the playback in the desktop's media
                 controls; by default, when a session bus is reachable, the helper is
                 the media player org.mpris.MediaPlayer2.tolvane.instance<PID> there
  --mpris-identity NAME
                 the name the desktop's media controls show (default: Tolvane)
  --mpris-desktop-entry ID
                 the desktop entry (its file name without .desktop) whose name and icon
                 the desktop's media controls show (default: none)
  --list [TERM...]
                 print the catalog's songs, one JSON object per line, and exit; with a
                 library, bring its index up to date first; with TERMs, only the songs whose
                 title, artist, album or album artist contains every word of them (ignoring
                 case and accents), ordered as the "search" command orders them
  -h, --help     print this help and exit
  --version      print the version and exit
)";
}

int runCommandLine(int argc, char** argv, const LibraryModes& libraryModes) {
  // Before anything opens a descriptor (an index, a picture), so that none lands on a closed
  // standard one and takes its place. A closed input is then empty, a closed output fails the
  // first write; both end the helper as for a parent that closed them.
  occupyClosedStandardDescriptors();
  // A reader that goes away ends a listing quietly with status 0, as it ends the helper.
  ::signal(SIGPIPE, SIG_IGN);
  // argv[0] is skipped when present; with argc 0 the list is empty.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto refuse = [](const UsageError& error) {
    writeAll(STDERR_FILENO, "tolvane: " + error.message + " (see tolvane --help)\n");
    // Status 2 for any usage error, as opposed to 1 for a failed write of help or version.
    return 2;
  };
  const auto parsed = parseCommandLine(arguments);
  if (const auto* error = std::get_if<UsageError>(&parsed)) return refuse(*error);
  const CommandLine& line = std::get<CommandLine>(parsed);
  switch (line.action) {
    // Help and version end with 0 when fully written and 1 when the write fails.
    case CommandLine::Action::showHelp: return writeAll(STDOUT_FILENO, usageText()) ? 0 : 1;
    case CommandLine::Action::showVersion:
      return writeAll(STDOUT_FILENO, std::string("tolvane ") + version + "\n") ? 0 : 1;
    case CommandLine::Action::listSongs:
    case CommandLine::Action::runHelper: break;
  }
  if (line.library) {
    // The folder is resolved and checked before any library work, and libraryModes receives the
    // absolute, resolved path.
    auto folder = readableFolder(*line.library);
    if (const auto* error = std::get_if<UsageError>(&folder)) return refuse(*error);
    return libraryModes(line, std::get<std::string>(folder));
  }
  // Without a library, --list prints the simulated catalog and anything else runs the helper on
  // it.
  if (line.action == CommandLine::Action::listSongs) return listSimulatedCatalog(line.terms);
  return Helper::main();
}

}  // namespace tolvane

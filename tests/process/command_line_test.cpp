// The command line: with no arguments the helper runs; --help and --version answer and exit; a
// command line that cannot be carried out says why in one line on stderr and exits 2.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/helper_process.h"

namespace tolvane::testing {
namespace {

TEST(CommandLineTest, OptionsAnswerOnStandardOutputOrRefuseOnStandardError) {
  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string outputStart;  // what standard output begins with
    std::string error;        // standard error, exactly
  };
  const Row rows[] = {
      {{"--version"}, 0, "tolvane 1.0\n", ""},
      {{"--help"}, 0, "Usage: tolvane", ""},
      {{"-h"}, 0, "Usage: tolvane", ""},
      {{"--bogus"}, 2, "", "tolvane: unknown option '--bogus' (see tolvane --help)\n"},
      {{"stray"}, 2, "", "tolvane: unexpected argument 'stray' (see tolvane --help)\n"},
      // The media controls are the library's; they need a value where they take one.
      {{"--no-mpris"}, 2, "", "tolvane: option '--no-mpris' goes with '--library' (see tolvane --help)\n"},
      {{"--mpris-desktop-entry", "org.example.Parent", "--list"},
       2,
       "",
       "tolvane: option '--mpris-desktop-entry' goes with '--library' (see tolvane --help)\n"},
      {{"--mpris-identity"}, 2, "", "tolvane: option '--mpris-identity' needs a name (see tolvane --help)\n"},
      // Loudness is the library's too; its values are checked.
      {{"--replaygain", "track"}, 2, "", "tolvane: option '--replaygain' goes with '--library' (see tolvane --help)\n"},
      {{"--library", "/", "--replaygain", "loud"},
       2,
       "",
       "tolvane: option '--replaygain' takes off, track, album or auto, not 'loud' (see tolvane --help)\n"},
      {{"--library", "/", "--replaygain-fallback", "-6dB"},
       2,
       "",
       "tolvane: option '--replaygain-fallback' takes a gain in dB from -60 to 60, not '-6dB' (see tolvane --help)\n"},
      {{"--library", "/", "--replaygain-fallback", "nan"},
       2,
       "",
       "tolvane: option '--replaygain-fallback' takes a gain in dB from -60 to 60, not 'nan' (see tolvane --help)\n"},
      {{"--library", "/", "--replaygain"},
       2,
       "",
       "tolvane: option '--replaygain' needs off, track, album or auto (see tolvane --help)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments.front());
    HelperProcess helper(SpawnOptions{.arguments = row.arguments});
    // Input stays open: only the option can end the process.
    EXPECT_EQ(helper.waitExit(Millis(5000)), row.status);
    std::string output;
    for (auto line = helper.readLine(Millis(500)); line; line = helper.readLine(Millis(500))) output += *line + "\n";
    output += helper.pendingOutput();
    EXPECT_EQ(output.substr(0, row.outputStart.size()), row.outputStart);
    if (row.outputStart.empty()) {
      EXPECT_EQ(output, "");
    }
    EXPECT_EQ(helper.stderrText(), row.error);
  }
}

// The music library lives in a program of its own beside the helper: a helper copied without it
// still runs on the simulated catalog and lists its songs, and says why a library cannot be had.
TEST(CommandLineTest, WithoutTheLibraryProgramOnlyTheLibraryModesFail) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tolvane-alone-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::filesystem::path alone = folder / "tolvane";
  std::filesystem::copy_file(helperBinary(), alone);

  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--library", folder.string()},
                                                    std::vector<std::string>{"--library", folder.string(), "--list"}}) {
    SCOPED_TRACE(arguments.back());
    HelperProcess helper(SpawnOptions{.arguments = arguments, .binary = alone.string()});
    EXPECT_EQ(helper.waitExit(Millis(5000)), 1);
    EXPECT_EQ(helper.stderrText(),
              "tolvane: cannot start the music library program tolvane-library: No such file or directory\n");
  }
  // The simulated catalog's listing is the helper's own: the same lines as the library program's.
  const auto listing = [](const std::string& binary) {
    HelperProcess helper(SpawnOptions{.arguments = {"--list", "the"}, .binary = binary});
    std::vector<std::string> lines;
    for (auto line = helper.readLine(Millis(5000)); line; line = helper.readLine(Millis(5000))) lines.push_back(*line);
    EXPECT_EQ(helper.waitExit(Millis(5000)), 0) << binary;
    EXPECT_EQ(helper.stderrText(), "") << binary;
    return lines;
  };
  const std::vector<std::string> songs = listing(alone.string());
  EXPECT_FALSE(songs.empty());
  EXPECT_EQ(songs, listing((std::filesystem::path(TOLVANE_BINARY).parent_path() / "tolvane-library").string()));
  HelperProcess helper(SpawnOptions{.binary = alone.string()});
  helper.sendLine({{"type", "check"}, {"id", 1}});
  EXPECT_EQ(helper.readMessage()["type"], "answer");
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(Millis(5000)), 0);
  EXPECT_EQ(helper.stderrText(), "");
  std::filesystem::remove_all(folder);
}

TEST(CommandLineTest, HelpNamesEveryOption) {
  HelperProcess help(SpawnOptions{.arguments = {"--help"}});
  ASSERT_EQ(help.waitExit(Millis(5000)), 0);
  std::string text;
  for (auto line = help.readLine(Millis(500)); line; line = help.readLine(Millis(500))) text += *line + "\n";
  for (const char* option : {"--help", "--version", "--library", "--index", "--audio-sink", "--list", "--no-mpris",
                             "--mpris-identity", "--mpris-desktop-entry", "--replaygain", "--replaygain-fallback"})
    EXPECT_NE(text.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace tolvane::testing

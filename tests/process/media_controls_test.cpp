// The desktop's media controls: tolvane --library DIR on a private session bus that each test starts
// and stops, seen and driven by the clients a desktop user has (playerctl, gdbus, dbus-monitor),
// playing tagged tones the test makes to an output that keeps time. Waits are for lines and
// messages, with margins that hold on a loaded machine under sanitizers.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_files.h"
#include "support/helper_process.h"
#include "support/session_bus.h"

namespace tolvane::testing {
namespace {

// How long a line or a message that follows an event may take.
constexpr Millis soon(10000);
constexpr const char* objectPath = "/org/mpris/MediaPlayer2";
constexpr const char* rootInterface = "org.mpris.MediaPlayer2";
constexpr const char* playerInterface = "org.mpris.MediaPlayer2.Player";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// `playerctl metadata`'s lines ("<player> <key> <value>"): the values by key.
std::map<std::string, std::string> metadataOf(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string player, key, value;
    words >> player >> key;
    std::getline(words, value);
    values[key] = trimmed(value);
  }
  return values;
}

// The number in gdbus's answer for an int64 property: "(<int64 1234>,)".
long long int64Of(const std::string& answer) {
  const auto at = answer.find("int64 ");
  return at == std::string::npos ? -1 : std::stoll(answer.substr(at + 6));
}

class MediaControlsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& helper : helpers) EXPECT_EQ(helper->stderrText(), "") << "the helper wrote to stderr";
  }

  // Three tagged tones of 8 s with a cover picture, indexed: their listing objects by title.
  void makeLibrary() {
    const char* titles[] = {"Alpha", "Beta", "Gamma"};
    for (int i = 0; i < 3; ++i) {
      const std::string path = folder.file(std::to_string(i + 1) + ".flac");
      makeAudioFile(path, AudioFormat::flac, 8.0, 440.0 + 110.0 * i);
      tagFile(path, {.title = titles[i], .artist = "Test Tones", .album = "Sines", .track = i + 1});
      embedPicture(path, makePicture(32, 32), "image/png");
    }
    HelperProcess lister(SpawnOptions{.arguments = {"--library", folder.path(), "--index", index(), "--list"},
                                      .environment = environment()});
    lister.closeInput();
    for (auto line = lister.readLine(Millis(30000)); line; line = lister.readLine(Millis(30000))) {
      const Json song = Json::parse(*line);
      songs[song.value("title", "")] = song;
    }
    ASSERT_EQ(lister.waitExit(Millis(30000)), 0);
    ASSERT_EQ(songs.size(), 3u);
  }
  std::string id(const std::string& title) { return songs[title]["id"]; }
  Json allIds() { return Json::array({id("Alpha"), id("Beta"), id("Gamma")}); }

  std::string index() const { return cache.path() + "/index.sqlite"; }
  Environment environment() const {
    // One GStreamer registry for every test spares each helper a scan of all the plugins.
    return {{"XDG_CACHE_HOME", cache.path()},
            {"GST_REGISTRY", gstreamerRegistry()},
            {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  }

  // A helper on the library, to an output that keeps time, with `options` after the others.
  HelperProcess& start(const std::vector<std::string>& options = {}, Environment changes = {},
                       std::vector<std::string> unset = {}) {
    SpawnOptions spawn{
        .arguments = {"--library", folder.path(), "--index", index(), "--audio-sink", "fakesink sync=true"},
        .environment = environment(),
        .unset = std::move(unset)};
    spawn.arguments.insert(spawn.arguments.end(), options.begin(), options.end());
    for (auto& change : changes) spawn.environment.push_back(std::move(change));
    helpers.push_back(std::make_unique<HelperProcess>(spawn));
    return *helpers.back();
  }
  static std::string nameOf(HelperProcess& helper) { return "tolvane.instance" + std::to_string(helper.pid()); }

  // Waits until playerctl lists the helper: its name on the bus is there.
  bool listed(HelperProcess& helper) {
    const ToolRun run = runToolUntil({"playerctl", "--list-all"}, bus.environment(), [&](const ToolRun& r) {
      return r.output.find(nameOf(helper) + "\n") != std::string::npos;
    });
    return run.output.find(nameOf(helper) + "\n") != std::string::npos;
  }

  ToolRun playerctl(HelperProcess& helper, std::vector<std::string> words) {
    words.insert(words.begin(), {"playerctl", "--player=" + nameOf(helper)});
    return runTool(words, bus.environment());
  }
  std::string gdbusGet(HelperProcess& helper, const char* interface, const char* property) {
    const ToolRun run = gdbusCall(helper, "org.freedesktop.DBus.Properties.Get", {interface, property});
    return trimmed(run.output);
  }
  ToolRun gdbusCall(HelperProcess& helper, const std::string& method, const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {
        "gdbus",         "call",     "--address", bus.address(), "--dest", "org.mpris.MediaPlayer2." + nameOf(helper),
        "--object-path", objectPath, "--method",  method,        "--"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return runTool(words, {});
  }

  // Sends `command` with a fresh id; its answer. Lines before it must be state lines.
  Json send(HelperProcess& helper, Json command) {
    command["id"] = ++lastId;
    helper.sendLine(command);
    std::vector<Json> before;
    const auto answer = helper.readUntil(isAnswerTo(lastId), soon, &before);
    for (const Json& line : before) EXPECT_TRUE(isState(line)) << line.dump();
    EXPECT_TRUE(answer) << "no answer to " << command.dump();
    return answer.value_or(Json());
  }
  // The first state line with `status` (and, when given, the song `title`); the lines read on the
  // way must be state lines too: a request from the bus is never answered.
  Json stateWith(HelperProcess& helper, const std::string& status, const std::string& title = "") {
    std::vector<Json> before;
    const auto line = helper.readUntil(
        [&](const Json& m) {
          return isState(m) && m.value("status", "") == status && (title.empty() || songIdOf(m) == id(title));
        },
        soon, &before);
    for (const Json& skipped : before) EXPECT_TRUE(isState(skipped)) << skipped.dump();
    EXPECT_TRUE(line) << "no state line " << status << " " << title;
    return line.value_or(Json());
  }
  // The first state line that satisfies `pred`; the lines read on the way must be state lines too.
  // (A change may be reported twice: after the request, and as the player announces it.)
  template <typename Pred>
  Json stateWhere(HelperProcess& helper, Pred pred) {
    std::vector<Json> before;
    const auto line = helper.readUntil([&](const Json& m) { return isState(m) && pred(m); }, soon, &before);
    for (const Json& skipped : before) EXPECT_TRUE(isState(skipped)) << skipped.dump();
    EXPECT_TRUE(line) << "no such state line";
    return line.value_or(Json());
  }
  static auto at(const char* status, long from, long to) {
    return [=](const Json& m) {
      const long position = m.value("positionMs", -1L);
      return m.value("status", "") == status && position >= from && position < to;
    };
  }
  void playAll(HelperProcess& helper, const Json& token = "walk") {
    ASSERT_FALSE(send(helper, {{"type", "play"}, {"ids", allIds()}, {"token", token}}).contains("error"));
    stateWith(helper, "playing", "Alpha");
  }

  SessionBus bus;
  TemporaryFolder folder;
  TemporaryFolder cache;
  std::map<std::string, Json> songs;
  std::vector<std::unique_ptr<HelperProcess>> helpers;
  int lastId = 0;
};

TEST_F(MediaControlsTest, PlayerctlListsTheHelperShowsItsSongAndDrivesItAsTheParentSees) {
  makeLibrary();
  HelperProcess& helper = start();
  ASSERT_TRUE(listed(helper)) << "playerctl does not list " << nameOf(helper);
  EXPECT_EQ(trimmed(playerctl(helper, {"status"}).output), "Stopped") << "nothing loaded";

  playAll(helper);
  EXPECT_EQ(trimmed(playerctl(helper, {"status"}).output), "Playing");
  const std::map<std::string, std::string> metadata = metadataOf(playerctl(helper, {"metadata"}).output);
  EXPECT_EQ(metadata.at("xesam:title"), "Alpha");
  EXPECT_EQ(metadata.at("xesam:artist"), "Test Tones");
  EXPECT_EQ(metadata.at("xesam:album"), "Sines");
  EXPECT_EQ(metadata.at("xesam:trackNumber"), "1");
  EXPECT_EQ(metadata.at("mpris:length"), "8000000") << "microseconds";
  EXPECT_EQ(metadata.at("mpris:trackid"), "'/org/tolvane/track/0'");
  ASSERT_TRUE(songs["Alpha"].contains("artwork"));
  EXPECT_EQ(metadata.at("mpris:artUrl"), songs["Alpha"]["artwork"]);
  EXPECT_EQ(metadata.at("xesam:url"), songs["Alpha"]["link"]);

  // Each request is followed by the state line a command's answer is followed by; never an answer.
  ASSERT_EQ(playerctl(helper, {"play-pause"}).status, 0);
  const Json paused = stateWith(helper, "paused", "Alpha");
  EXPECT_EQ(paused["token"], "walk");
  EXPECT_EQ(trimmed(playerctl(helper, {"status"}).output), "Paused");
  ASSERT_EQ(playerctl(helper, {"play-pause"}).status, 0);
  stateWith(helper, "playing", "Alpha");

  // Without the seeks, the 5-second report would show other positions.
  ASSERT_EQ(playerctl(helper, {"position", "3"}).status, 0);
  EXPECT_EQ(songIdOf(stateWhere(helper, at("playing", 3000, 3800))), id("Alpha"));
  ASSERT_EQ(playerctl(helper, {"position", "2+"}).status, 0);
  EXPECT_EQ(songIdOf(stateWhere(helper, at("playing", 5000, 6800))), id("Alpha")) << "two seconds on";

  ASSERT_EQ(playerctl(helper, {"next"}).status, 0);
  EXPECT_EQ(stateWith(helper, "playing", "Beta")["index"], 1);
  EXPECT_EQ(trimmed(playerctl(helper, {"metadata", "mpris:trackid"}).output), "'/org/tolvane/track/1'");
  // Paused 1 s into Beta, "previous" goes back to the song before; "play" goes on from there.
  ASSERT_EQ(playerctl(helper, {"pause"}).status, 0);
  stateWith(helper, "paused", "Beta");
  ASSERT_EQ(playerctl(helper, {"position", "1"}).status, 0);
  EXPECT_EQ(songIdOf(stateWhere(helper, at("paused", 1000, 1001))), id("Beta"));
  ASSERT_EQ(playerctl(helper, {"previous"}).status, 0);
  stateWith(helper, "paused", "Alpha");
  ASSERT_EQ(playerctl(helper, {"play"}).status, 0);
  stateWith(helper, "playing", "Alpha");

  ASSERT_EQ(playerctl(helper, {"volume", "0.5"}).status, 0);
  EXPECT_EQ(send(helper, {{"type", "volume"}})["level"], 0.5) << "set before playerctl was answered";
  EXPECT_EQ(trimmed(playerctl(helper, {"volume"}).output), "0.500000");
  ASSERT_FALSE(send(helper, {{"type", "volume"}, {"level", 0.25}}).contains("error"));
  EXPECT_EQ(trimmed(playerctl(helper, {"volume"}).output), "0.250000") << "the parent's volume shows on the bus";

  // A stop from the bus: one "stopped" line with the token and the song, then nothing.
  ASSERT_EQ(playerctl(helper, {"stop"}).status, 0);
  const Json stopped = stateWith(helper, "stopped", "Alpha");
  EXPECT_EQ(stopped["token"], "walk");
  EXPECT_EQ(stopped["song"]["title"], "Alpha");
  EXPECT_EQ(helper.readLinesFor(Millis(1500)), std::vector<std::string>{});
  EXPECT_EQ(trimmed(playerctl(helper, {"status"}).output), "Stopped");
  EXPECT_EQ(send(helper, {{"type", "pause"}})["error"], "nothingLoaded");
}

TEST_F(MediaControlsTest, SignalsTellEachSongChangeWithItsStatusAndEverySeekButNoOther) {
  makeLibrary();
  BusMonitor monitor(bus, objectPath);
  HelperProcess& helper = start();
  ASSERT_TRUE(listed(helper));
  const std::size_t before = monitor.messages().size();
  const auto changed = [](const std::string& property) {
    return [property](const BusMonitor::Message& m) {
      return m.is("PropertiesChanged") && m.has("string \"" + property + "\"");
    };
  };
  const auto seeked = [](const BusMonitor::Message& m) { return m.is("Seeked"); };

  // A play from nothing: the new song and "Playing" in one signal.
  playAll(helper);
  const auto first = monitor.waitFor(changed("Metadata"), before);
  ASSERT_TRUE(first);
  BusMonitor::Message started = monitor.messages()[*first];
  EXPECT_TRUE(started.has("string \"PlaybackStatus\"\nvariant string \"Playing\"")) << started.body;
  EXPECT_TRUE(started.has("object path \"/org/tolvane/track/0\"")) << started.body;
  EXPECT_TRUE(started.has("string \"Alpha\"")) << started.body;
  EXPECT_TRUE(started.has("string \"CanSeek\"\nvariant boolean true")) << started.body;

  // A seek from the parent, then one from the bus: each told with where it landed, in microseconds.
  ASSERT_FALSE(send(helper, {{"type", "seek"}, {"ms", 1000}}).contains("error"));
  const auto parentSeek = monitor.waitFor(seeked, before);
  ASSERT_TRUE(parentSeek);
  // The position is read as the signal goes out: the song has played on a little since it landed.
  const auto landedAt = [&](std::size_t index) {
    const std::string& body = monitor.messages()[index].body;
    const std::size_t at = body.find("int64 ");
    return at == std::string::npos ? -1LL : std::stoll(body.substr(at + 6));
  };
  const long long parentLanded = landedAt(*parentSeek);
  EXPECT_GE(parentLanded, 1'000'000);
  EXPECT_LT(parentLanded, 1'500'000);
  ASSERT_EQ(gdbusCall(helper, std::string(playerInterface) + ".Seek", {"500000"}).status, 0);
  const auto busSeek = monitor.waitFor(seeked, *parentSeek + 1);
  ASSERT_TRUE(busSeek);
  const long long landed = landedAt(*busSeek);
  EXPECT_GE(landed, 1'500'000);
  EXPECT_LT(landed, 3'000'000);

  // Song changes: by "next", and by a seek past the end of the song that plays. Neither is a seek.
  ASSERT_FALSE(send(helper, {{"type", "next"}}).contains("error"));
  const auto second = monitor.waitFor(
      [&](const BusMonitor::Message& m) { return changed("Metadata")(m) && m.has("/org/tolvane/track/1"); }, before);
  ASSERT_TRUE(second);
  EXPECT_FALSE(monitor.messages()[*second].has("PlaybackStatus")) << "still playing: only the song changed";
  ASSERT_FALSE(send(helper, {{"type", "seek"}, {"ms", 99999}}).contains("error"));
  ASSERT_TRUE(monitor.waitFor(
      [&](const BusMonitor::Message& m) { return changed("Metadata")(m) && m.has("/org/tolvane/track/2"); }, before));
  std::this_thread::sleep_for(Millis(500));
  ASSERT_TRUE(monitor.sync());
  const std::vector<BusMonitor::Message> all = monitor.messages();
  EXPECT_EQ(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), seeked), 2);
}

TEST_F(MediaControlsTest, PropertiesAndMethodsOfBothInterfaces) {
  makeLibrary();
  HelperProcess& helper = start({"--mpris-identity", "My Parent", "--mpris-desktop-entry", "org.example.Parent"});
  ASSERT_TRUE(listed(helper));

  const std::vector<std::pair<const char*, std::string>> root = {
      {"Identity", "(<'My Parent'>,)"},
      {"DesktopEntry", "(<'org.example.Parent'>,)"},
      {"CanQuit", "(<false>,)"},
      {"CanRaise", "(<false>,)"},
      {"HasTrackList", "(<false>,)"},
      {"SupportedUriSchemes", "(<@as []>,)"},
      {"SupportedMimeTypes", "(<@as []>,)"},
  };
  for (const auto& [property, value] : root) EXPECT_EQ(gdbusGet(helper, rootInterface, property), value) << property;
  const char* whileLoaded[] = {"CanPlay", "CanPause", "CanSeek", "CanGoNext", "CanGoPrevious"};
  const std::vector<std::pair<const char*, std::string>> player = {
      {"CanControl", "(<true>,)"},
      {"Rate", "(<1.0>,)"},
      {"MinimumRate", "(<1.0>,)"},
      {"MaximumRate", "(<1.0>,)"},
      {"Volume", "(<1.0>,)"},
      {"PlaybackStatus", "(<'Stopped'>,)"},
      {"Position", "(<int64 0>,)"},
      {"Metadata", "(<{'mpris:trackid': <objectpath '/org/mpris/MediaPlayer2/TrackList/NoTrack'>}>,)"},
  };
  for (const auto& [property, value] : player)
    EXPECT_EQ(gdbusGet(helper, playerInterface, property), value) << property;
  for (const char* property : whileLoaded) EXPECT_EQ(gdbusGet(helper, playerInterface, property), "(<false>,)");
  // Nothing loaded: "Play" leaves it so, and nothing is written.
  EXPECT_EQ(trimmed(gdbusCall(helper, std::string(playerInterface) + ".Play", {}).output), "()");
  EXPECT_EQ(helper.readLinesFor(Millis(300)), std::vector<std::string>{});

  playAll(helper);
  for (const char* property : whileLoaded) EXPECT_EQ(gdbusGet(helper, playerInterface, property), "(<true>,)");
  // The position is read when asked, not kept from the last report.
  const long long earlier = int64Of(gdbusGet(helper, playerInterface, "Position"));
  std::this_thread::sleep_for(Millis(600));
  const long long later = int64Of(gdbusGet(helper, playerInterface, "Position"));
  EXPECT_GE(later - earlier, 400'000) << earlier << " then " << later;

  // Raise and Quit do nothing: the helper goes on.
  for (const char* method : {"Raise", "Quit"}) {
    const ToolRun run = gdbusCall(helper, std::string(rootInterface) + "." + method, {});
    EXPECT_EQ(run.status, 0) << method << ": " << run.errors;
  }
  EXPECT_FALSE(send(helper, {{"type", "check"}}).contains("error"));
  const ToolRun open = gdbusCall(helper, std::string(playerInterface) + ".OpenUri", {"file:///tmp/x.flac"});
  EXPECT_NE(open.status, 0);
  EXPECT_NE(open.errors.find("org.freedesktop.DBus.Error.NotSupported"), std::string::npos) << open.errors;

  // SetPosition acts on the track it names only while that track is current, within its length.
  ASSERT_FALSE(send(helper, {{"type", "pause"}}).contains("error"));
  stateWith(helper, "paused", "Alpha");
  const long long held = int64Of(gdbusGet(helper, playerInterface, "Position"));
  ASSERT_GT(held, 0);
  const std::string setPosition = std::string(playerInterface) + ".SetPosition";
  const std::pair<const char*, const char*> ignored[] = {
      {"/org/tolvane/track/1", "2000000"},  // another entry of the queue
      {"/org/tolvane/track/0", "-5"},       // before the start
      {"/org/tolvane/track/0", "9000000"},  // past the 8 s of the song
  };
  for (const auto& [track, position] : ignored) {
    SCOPED_TRACE(std::string(track) + " " + position);
    EXPECT_EQ(gdbusCall(helper, setPosition, {track, position}).status, 0);
    EXPECT_EQ(int64Of(gdbusGet(helper, playerInterface, "Position")), held);
  }
  EXPECT_EQ(gdbusCall(helper, setPosition, {"/org/tolvane/track/0", "2000000"}).status, 0);
  EXPECT_EQ(songIdOf(stateWhere(helper, at("paused", 2000, 2001))), id("Alpha"));
  EXPECT_EQ(int64Of(gdbusGet(helper, playerInterface, "Position")), 2'000'000);
}

TEST_F(MediaControlsTest, TwoHelpersOwnTwoNamesAndEachIsDrivenAlone) {
  makeLibrary();
  HelperProcess& one = start();
  HelperProcess& two = start();
  ASSERT_TRUE(listed(one));
  ASSERT_TRUE(listed(two));
  ASSERT_NE(nameOf(one), nameOf(two));
  EXPECT_EQ(gdbusGet(two, rootInterface, "Identity"), "(<'Tolvane'>,)");
  EXPECT_NE(gdbusCall(two, "org.freedesktop.DBus.Properties.Get", {rootInterface, "DesktopEntry"}).status, 0)
      << "no desktop entry unless one is given";

  playAll(one);
  playAll(two);
  ASSERT_EQ(playerctl(two, {"pause"}).status, 0);
  stateWith(two, "paused", "Alpha");
  EXPECT_EQ(trimmed(playerctl(one, {"status"}).output), "Playing");
  EXPECT_EQ(trimmed(playerctl(two, {"status"}).output), "Paused");
}

TEST_F(MediaControlsTest, WithoutTheBusOrWithNoMprisTheHelperPlaysAsBefore) {
  makeLibrary();
  TemporaryFolder emptyRuntime;
  struct Row {
    const char* name;
    std::vector<std::string> options;
    Environment changes;
    std::vector<std::string> unset;
    bool onTheBus;
  };
  const Row rows[] = {
      {"--no-mpris", {"--no-mpris"}, {}, {}, false},
      {"no bus address and no runtime folder", {}, {}, {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}, false},
      {"a runtime folder without a bus",
       {},
       {{"XDG_RUNTIME_DIR", emptyRuntime.path()}},
       {"DBUS_SESSION_BUS_ADDRESS"},
       false},
      {"an address where no bus listens",
       {},
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + emptyRuntime.path() + "/bus"}},
       {},
       false},
      {"an address sd-bus does not take", {}, {{"DBUS_SESSION_BUS_ADDRESS", "autolaunch:"}}, {}, false},
      // Without an address, the socket "bus" in XDG_RUNTIME_DIR.
      {"the bus in the runtime folder", {}, {{"XDG_RUNTIME_DIR", bus.folder()}}, {"DBUS_SESSION_BUS_ADDRESS"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HelperProcess& helper = start(row.options, row.changes, row.unset);
    playAll(helper);
    ASSERT_FALSE(send(helper, {{"type", "pause"}}).contains("error"));
    stateWith(helper, "paused", "Alpha");
    if (row.onTheBus) {
      EXPECT_TRUE(listed(helper));
    } else {
      EXPECT_EQ(runTool({"playerctl", "--list-all"}, bus.environment()).output.find(nameOf(helper)), std::string::npos);
    }
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(soon), 0);
  }
}

TEST_F(MediaControlsTest, ABusThatGoesAwayLeavesTheHelperPlaying) {
  makeLibrary();
  HelperProcess& helper = start();
  ASSERT_TRUE(listed(helper));
  playAll(helper);
  bus.stop();
  ASSERT_FALSE(send(helper, {{"type", "next"}}).contains("error"));
  stateWith(helper, "playing", "Beta");
  ASSERT_FALSE(send(helper, {{"type", "pause"}}).contains("error"));
  stateWith(helper, "paused", "Beta");
}

// The helper on the simulated catalog starts without the bus's library; the library program, which
// plays a music library, has it.
TEST_F(MediaControlsTest, OnlyTheLibraryProgramLoadsTheBusLibrary) {
  const auto mapsOf = [](HelperProcess& helper) {
    std::ifstream maps("/proc/" + std::to_string(helper.pid()) + "/maps");
    return std::string((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  };
  helpers.push_back(std::make_unique<HelperProcess>(SpawnOptions{.environment = bus.environment()}));
  HelperProcess& simulated = *helpers.back();
  EXPECT_FALSE(send(simulated, {{"type", "check"}}).contains("error"));
  EXPECT_EQ(mapsOf(simulated).find("libsystemd"), std::string::npos);

  makeLibrary();
  HelperProcess& library = start();
  EXPECT_FALSE(send(library, {{"type", "check"}}).contains("error"));
  EXPECT_NE(mapsOf(library).find("libsystemd"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::testing

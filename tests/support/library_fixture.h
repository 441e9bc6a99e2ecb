#pragma once

// A music library for the process tests of the helper on a library: a folder of tone files the test
// makes and tags, its index and cache folders, and the options that start the helper on it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/audio_files.h"
#include "support/helper_process.h"

namespace tolvane::testing {

inline constexpr const char* realTime = "fakesink sync=true";
// How long a line that follows an event may take, on a loaded machine under sanitizers.
inline constexpr Millis soon(10000);

// A library folder with its index and cache, and the songs of its --list.
class Library {
 public:
  // Adds a tagged tone file; its title is `title`.
  void add(const std::string& name, AudioFormat format, double seconds, const std::string& title,
           double frequency = 440.0) {
    const std::string path = folder.file(name);
    makeAudioFile(path, format, seconds, frequency);
    tagFile(path, {.title = title, .artist = "Test Tones", .album = "Sines", .track = ++track});
  }
  std::string path(const std::string& name) const { return folder.path() + "/" + name; }

  // Indexes the library with --list: the song objects by title.
  std::map<std::string, Json> list() {
    HelperProcess lister(SpawnOptions{.arguments = {"--library", folder.path(), "--index", index(), "--list"},
                                      .environment = environment()});
    lister.closeInput();
    std::map<std::string, Json> songs;
    for (auto line = lister.readLine(Millis(30000)); line; line = lister.readLine(Millis(30000))) {
      const Json song = Json::parse(*line);
      songs[song.value("title", "")] = song;
    }
    EXPECT_EQ(lister.waitExit(Millis(30000)), 0);
    return songs;
  }

  SpawnOptions helperOptions(const std::string& output = realTime) const {
    return SpawnOptions{.arguments = {"--library", folder.path(), "--index", index(), "--audio-sink", output},
                        .environment = environment()};
  }

  std::vector<std::pair<std::string, std::string>> environment() const {
    // GStreamer keeps its registry of plugins in the cache folder too; one registry for every test
    // spares each helper a scan of all the plugins.
    return {{"XDG_CACHE_HOME", cache.path()},
            {"GST_REGISTRY", gstreamerRegistry()},
            {"LANG", "en_GB.UTF-8"},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""}};
  }
  std::string index() const { return cache.path() + "/index.sqlite"; }

  TemporaryFolder folder;
  TemporaryFolder cache;
  int track = 0;
};

}  // namespace tolvane::testing

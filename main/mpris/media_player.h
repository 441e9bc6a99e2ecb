#pragma once

// The helper's playback on the session bus as one of the desktop's media players (the MPRIS
// interfaces org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player on /org/mpris/MediaPlayer2),
// so that the desktop's now-playing panel and media keys, and tools such as playerctl, show and
// drive it.
//
// Main loop only. The bus is served by the RunLoop (bus_connection.h). A method call, or a new
// volume, reaches the Player in a job of its own, posted to the loop, as a remote request
// (commands/remote.h); a method call is answered once its request is carried out. Properties are
// read from the Player when asked. Every state report the Player makes is followed by one
// PropertiesChanged signal with the properties that changed since the last one, if any; every seek
// that stays within its entry by a Seeked signal.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mpris/bus_connection.h"
#include "mpris/now_playing.h"
#include "platform/publisher.h"
#include "platform/run_loop.h"
#include "platform/task_launcher.h"
#include "player/player.h"

namespace tolvane::mpris {

struct Options {
  // What the desktop calls the player, and the desktop entry (its file name without ".desktop")
  // whose name and icon it shows; none by default.
  std::string identity = "Tolvane";
  std::optional<std::string> desktopEntry;
};

// The bus name of the media player of the process `pid`: one per helper, so that several can run.
std::string busNameOf(long pid);

class MediaPlayerObject {
 public:
  // Connects to the bus at `address`, serves the media player object there and asks for the name
  // busNameOf(this process). nullptr, with nothing said, when the bus cannot be reached.
  static std::unique_ptr<MediaPlayerObject> publish(RunLoop& loop, std::shared_ptr<Player> player,
                                                    TaskLauncher& launcher, Options options,
                                                    const std::string& address);
  ~MediaPlayerObject();
  MediaPlayerObject(const MediaPlayerObject&) = delete;
  MediaPlayerObject& operator=(const MediaPlayerObject&) = delete;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  MediaPlayerObject(Key, std::shared_ptr<BusConnection> connection, std::shared_ptr<Player> player,
                    TaskLauncher& launcher, Options options);

  // The functions of the object's tables, which sd-bus calls with this object (defined with the
  // tables).
  struct Callbacks;

 private:
  friend struct Callbacks;

  bool serve();
  // Carries out `operation` in a job of its own, then answers `call`.
  void carryOut(sd_bus_message* call, std::function<Task<>()> operation);
  void publishChanges();
  void announceSeek();

  std::shared_ptr<BusConnection> connection_;
  std::shared_ptr<Player> player_;
  TaskLauncher& launcher_;
  const Options options_;
  const std::vector<sd_bus_vtable> rootTable_;  // sd-bus reads it for as long as the object is served
  NowPlaying shown_;                            // as the last PropertiesChanged left it
  Cancellable reportWatch_;
  Cancellable seekWatch_;
  // Last: removed from the bus before anything they call on goes.
  SlotRef rootSlot_;
  SlotRef playerSlot_;
  SlotRef nameSlot_;
};

}  // namespace tolvane::mpris

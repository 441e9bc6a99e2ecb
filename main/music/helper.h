#pragma once

#include <functional>
#include <memory>

#include "music_service/music_service.h"
#include "platform/json.h"
#include "platform/run_loop.h"
#include "platform/task.h"

namespace tolvane {

class Player;
class TaskLauncher;

// Makes the music service the helper runs on, on the main loop `loop`. The helper keeps it for the
// life of the process.
using ServiceMaker = std::function<std::shared_ptr<MusicService>(RunLoop& loop)>;

// Makes what drives the Player besides the parent's commands (the desktop's media controls), on the
// main loop, once the Player is made and before the first command is read; its tasks go through
// `launcher`. The helper keeps it for the life of the process; it may be null.
using Companion =
    std::function<std::shared_ptr<void>(RunLoop& loop, const std::shared_ptr<Player>& player, TaskLauncher& launcher)>;

// The process entry point. No instances, no state.
class Helper {
 public:
  Helper() = delete;
  // Starts the helper on this process's standard input and output, on the simulated music service,
  // and runs it until the process ends; returns only if the main loop does.
  static int main();
  // The same on the service that `makeService` makes, with what `companion` makes.
  static int main(const ServiceMaker& makeService, const Companion& companion = {});
};

// The top-level task of one command: holds the Player, and the storage the command was made in,
// until the command is done.
Task<> runCommand(std::shared_ptr<Player> player, Json command, std::shared_ptr<const void> storage = {});

}  // namespace tolvane

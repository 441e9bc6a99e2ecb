#pragma once

// The dispatcher: every command the helper reads reaches `handle`, which writes exactly one answer
// for it and then, unless the command only reads the catalog, a state report.

#include "platform/json.h"
#include "platform/task.h"

namespace tolvane {

class Player;

// Carries out one command on `player` and writes its answer, then a state report. Never fails.
// Main loop only; `player` outlives the task.
Task<> handle(Player& player, Json command);

}  // namespace tolvane

#pragma once

// Work that may wait for everything else: a thread that runs it gives way on the processor and on
// the disk.

namespace tolvane {

// Lowers the calling thread's CPU priority (nice 10) and puts its disk reads and writes in the idle
// class, served only when no other process wants the disk. Best effort: a refusal is ignored.
void enterBackgroundPriority();

}  // namespace tolvane

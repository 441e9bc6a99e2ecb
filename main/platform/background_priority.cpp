#include "platform/background_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvane {

namespace {
// From the kernel's ioprio interface (linux/ioprio.h, not in every libc's headers).
constexpr int ioprioWhoProcess = 1;  // a thread id names the thread
constexpr int ioprioClassIdle = 3;
constexpr int ioprioClassShift = 13;
}  // namespace

void enterBackgroundPriority() {
  const auto thread = static_cast<id_t>(::gettid());
  (void)::setpriority(PRIO_PROCESS, thread, 10);
  (void)::syscall(SYS_ioprio_set, ioprioWhoProcess, static_cast<int>(thread), ioprioClassIdle << ioprioClassShift);
}

}  // namespace tolvane

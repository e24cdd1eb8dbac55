#include "host/thread_priority.h"

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace Host {

bool SetCurrentThreadPriority(int level) {
    static constexpr int nice_values[] = {5, 0, -5, -10, -15};
    const int nice = (level >= 0 && level <= 4) ? nice_values[level] : 0;
    // On Linux a thread id is a process id for setpriority.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0;
}

int CurrentThreadNice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

} // namespace Host

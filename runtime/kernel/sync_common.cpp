/*
 * Translates host thread-library errors into console codes and turns relative timeouts into
 * absolute real-time deadlines, keeping no state between calls.
 */
#include "runtime/kernel/sync_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host/stop.h"

namespace sync_common {

int32_t HostError(int host_error, const char* stop_format) {
    switch (host_error) {
    case 0:
        return 0;
    case EPERM:
        return kPerm;
    case EAGAIN:
        return kAgain;
    case ENOMEM:
        return kNoMem;
    case EBUSY:
        return kBusy;
    case EINVAL:
        return kInval;
    case EDEADLK:
        return kDeadlock;
    default:
        Host::Stop({Host::ExitCode::Limit}, stop_format, host_error);
    }
}

bool DeadlineAfterUs(uint64_t microseconds, timespec* out) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return false;
    }
    // The sum stays below two seconds, so 64 bits suffice. From 900,000,000 ns, adding 1,250,000
    // microseconds gives 1,150,000,000 here: two seconds are added in all and 150,000,000 ns
    // remain.
    const uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + (microseconds % 1000000) * 1000;
    out->tv_sec = now.tv_sec + static_cast<time_t>(microseconds / 1000000 + ns / 1000000000);
    out->tv_nsec = static_cast<long>(ns % 1000000000);
    return true;
}

} // namespace sync_common

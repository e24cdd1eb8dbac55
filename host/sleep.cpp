/*
 * Reads the monotonic clock and sleeps to an absolute time on it, so a sleep resumed after a
 * signal keeps its deadline.
 */
#include "host/sleep.h"

#include <cerrno>
#include <ctime>

namespace Host {

std::int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool SleepUntilNs(std::int64_t deadline_ns, bool interruptible) {
    // A negative time would be refused as invalid; zero has already passed and returns at once.
    if (deadline_ns < 0) {
        deadline_ns = 0;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
    for (;;) {
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (rc == 0) {
            return true;
        }
        if (rc != EINTR || interruptible) {
            return false;
        }
    }
}

} // namespace Host

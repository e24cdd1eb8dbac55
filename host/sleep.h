#pragma once
// Precise sleeps and the monotonic clock.
#include <cstdint>

namespace Host {

// Nanoseconds of the monotonic clock.
std::int64_t MonotonicNs();

// Sleeps until the monotonic clock reaches deadline_ns. A signal ends the
// sleep early only when interruptible is set. Returns true when the
// deadline was reached.
bool SleepUntilNs(std::int64_t deadline_ns, bool interruptible);

} // namespace Host

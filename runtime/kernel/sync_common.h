#pragma once
// Helpers shared by the lock modules: console error numbers, deadlines and
// statistics counters.
#include <atomic>
#include <cstdint>
#include <ctime>

namespace sync_common {

inline constexpr int32_t kPerm = static_cast<int32_t>(0x80020001);
inline constexpr int32_t kNoSuch = static_cast<int32_t>(0x80020003);
inline constexpr int32_t kDeadlock = static_cast<int32_t>(0x8002000B);
inline constexpr int32_t kNoMem = static_cast<int32_t>(0x8002000C);
inline constexpr int32_t kAccess = static_cast<int32_t>(0x8002000D);
inline constexpr int32_t kBusy = static_cast<int32_t>(0x80020010);
inline constexpr int32_t kInval = static_cast<int32_t>(0x80020016);
inline constexpr int32_t kTooMany = static_cast<int32_t>(0x8002001C);
inline constexpr int32_t kAgain = static_cast<int32_t>(0x80020023);
inline constexpr int32_t kTimedOut = static_cast<int32_t>(0x8002003C);
inline constexpr int32_t kCanceled = static_cast<int32_t>(0x80020055);

// Host thread-library error -> console error; anything else prints the
// given STOP format (with %d) and ends the program with exit code 21.
int32_t HostError(int host_error, const char* stop_format);

// The real-time clock now plus microseconds (seconds carried); false when
// the clock cannot be read.
bool DeadlineAfterUs(uint64_t microseconds, timespec* out);

// A statistics counter: relaxed, without a locked read-modify-write on the
// hot paths (a rare lost count under contention is acceptable).
struct Stat {
    std::atomic<uint64_t> value{0};
    void Add() {
        value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    std::size_t Get() const {
        return static_cast<std::size_t>(value.load(std::memory_order_relaxed));
    }
};

} // namespace sync_common

#pragma once
// Thread naming, priorities, precise sleeps and a frame pacer.
#include <chrono>
#include <string>
#include <thread>

#include "common/types.h"

namespace Common {

enum class ThreadPriority : u32 {
    Low = 0,
    Normal = 1,
    High = 2,
    VeryHigh = 3,
    Critical = 4,
};

// The host keeps 15 bytes of a name; the full name is kept for reports.
void SetCurrentThreadName(const char* name);
void SetThreadName(std::thread::native_handle_type thread, const char* name);
// The current thread's name, or "<unknown name>" when it has none.
std::string GetCurrentThreadName();

// Best effort; a value outside the enumeration gives normal.
void SetCurrentThreadPriority(ThreadPriority priority);

// No effect on this host.
void SetCurrentThreadRealtime(std::chrono::nanoseconds period);

// Sleeps for duration (in 100 ns steps, rounded down). When remaining is
// given it receives duration minus the time that really passed, or 0.
// Returns whether the full time passed; an alertable sleep may end early on
// a signal.
bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool alertable);

// Paces intervals to an average target: Start() sleeps off the carried
// balance, End() adds what the interval left over (or took too much).
class AccurateTimer {
public:
    explicit AccurateTimer(std::chrono::nanoseconds target);

    void Start();
    void End();

    std::chrono::nanoseconds Balance() const { return std::chrono::nanoseconds{balance_ns}; }

private:
    s64 target_ns;
    s64 balance_ns = 0;
    s64 start_ns = 0;
};

} // namespace Common

/*
 * Passes thread naming, priority and sleeping on to the Host layer, and builds the frame pacer on
 * the same monotonic clock. Start and End of a pacer are called in pairs, since End measures from
 * the start_ns that Start stored.
 */
#include "common/thread.h"

#include "host/sleep.h"
#include "host/thread_name.h"
#include "host/thread_priority.h"

namespace Common {

void SetCurrentThreadName(const char* name) {
    Host::SetCurrentThreadName(name);
}

void SetThreadName(std::thread::native_handle_type thread, const char* name) {
    Host::SetThreadName(thread, name);
}

std::string GetCurrentThreadName() {
    std::string name = Host::GetCurrentThreadName();
    return name.empty() ? std::string{"<unknown name>"} : name;
}

void SetCurrentThreadPriority(ThreadPriority priority) {
    Host::SetCurrentThreadPriority(static_cast<int>(priority));
}

void SetCurrentThreadRealtime(std::chrono::nanoseconds) {
}

bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool alertable) {
    // Integer division drops what is below 100 ns: 1250 becomes 1200. The remaining time is still
    // counted from the full 1250.
    const s64 wait_ns = duration.count() / 100 * 100;
    const s64 begin = Host::MonotonicNs();
    const bool fired = Host::SleepUntilNs(begin + wait_ns, alertable);
    if (remaining) {
        const s64 passed = Host::MonotonicNs() - begin;
        *remaining =
            std::chrono::nanoseconds{passed < duration.count() ? duration.count() - passed : 0};
    }
    return fired;
}

AccurateTimer::AccurateTimer(std::chrono::nanoseconds target) : target_ns{target.count()} {
}

void AccurateTimer::Start() {
    const s64 entered = Host::MonotonicNs();
    if (balance_ns > 0) {
        Host::SleepUntilNs(entered + balance_ns / 100 * 100, false);
    }
    start_ns = Host::MonotonicNs();
    // Charges the time really slept: a balance of 5000 ns and a pause of 5200 ns leave -200, which
    // shortens a later pause.
    balance_ns -= start_ns - entered;
}

void AccurateTimer::End() {
    balance_ns += target_ns - (Host::MonotonicNs() - start_ns);
}

} // namespace Common

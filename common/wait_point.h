#pragma once
// Where a thread waits for another thread's progress without spending a
// processor on it: a short spin for the common case of a wait of a few
// microseconds, then a sleep on a futex word that the progressing thread
// bumps. Waking costs the progressing thread one atomic read-modify-write
// while nobody sleeps.
#include <atomic>

// _mm_pause only: <immintrin.h> (every ISA extension) costs each includer a
// second of parsing.
#include <emmintrin.h>

#include "common/types.h"

namespace Common {

class WaitPoint {
public:
    static constexpr u32 DefaultSpins = 4096;

    // Returns once done() holds. done() reads state that the progressing
    // thread changes before it calls Wake; any memory order will do.
    template <typename Done>
    void Wait(Done&& done, u32 spins = DefaultSpins) {
        for (u32 i = 0; i < spins; ++i) {
            if (done()) {
                return;
            }
            _mm_pause();
        }
        while (!done()) {
            const u32 noted = word.load(std::memory_order_acquire);
            // Both sides change `sleepers` with read-modify-writes, which
            // are ordered with each other: either Wake's comes later and
            // sees this sleeper, or it comes first and the change it
            // follows is visible to the done() below.
            sleepers.fetch_add(1, std::memory_order_acq_rel);
            if (!done()) {
                word.wait(noted, std::memory_order_acquire);
            }
            sleepers.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // Called after every change a waiter may be waiting for.
    void Wake() {
        if (sleepers.fetch_add(0, std::memory_order_acq_rel) != 0) {
            word.fetch_add(1, std::memory_order_release);
            word.notify_all();
        }
    }

private:
    std::atomic<u32> word{0};
    std::atomic<u32> sleepers{0};
};

// A count that only grows, with waits for it to reach a value.
class WaitableCount {
public:
    u64 Load() const { return count.load(std::memory_order_acquire); }
    void Store(u64 value) {
        count.store(value, std::memory_order_release);
        point.Wake();
    }
    void Add(u64 n = 1) {
        count.fetch_add(n, std::memory_order_acq_rel);
        point.Wake();
    }
    void WaitFor(u64 target) {
        point.Wait([&] { return Load() >= target; });
    }

private:
    std::atomic<u64> count{0};
    WaitPoint point;
};

} // namespace Common

#pragma once
// A busy-waiting lock for very short critical sections.
#include <atomic>

// _mm_pause only: <immintrin.h> (every ISA extension) costs each includer a
// second of parsing.
#include <emmintrin.h>

namespace Common {

class SpinLock {
public:
    void lock() {
        while (state.exchange(1, std::memory_order_acquire) != 0) {
            _mm_pause();
        }
    }
    void unlock() { state.store(0, std::memory_order_release); }
    bool try_lock() { return state.exchange(1, std::memory_order_acquire) == 0; }

private:
    std::atomic<unsigned char> state{0};
};

} // namespace Common

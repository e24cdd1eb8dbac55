#pragma once
// Whether a thread of this process sleeps in the kernel, read from its
// /proc state: a thread that waits by spinning or yielding stays runnable
// ('R'); one blocked on a futex, a condition variable or a semaphore is 'S'.
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace TestSupport {

// The state letter of thread tid of this process; 0 when it cannot be read.
inline char ThreadState(pid_t tid) {
    std::ifstream stat{"/proc/self/task/" + std::to_string(tid) + "/stat"};
    std::string text{std::istreambuf_iterator<char>{stat}, {}};
    // The name in parentheses may hold anything: the state follows the last ')'.
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// True once the thread was found asleep at two readings in a row a
// millisecond apart (not merely caught in a short lock wait); false when
// that did not happen before the deadline.
inline bool WaitUntilAsleep(pid_t tid, std::chrono::seconds deadline = std::chrono::seconds{30}) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool was_asleep = false;
    while (std::chrono::steady_clock::now() < end) {
        const bool asleep = ThreadState(tid) == 'S';
        if (asleep && was_asleep) {
            return true;
        }
        was_asleep = asleep;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return false;
}

} // namespace TestSupport

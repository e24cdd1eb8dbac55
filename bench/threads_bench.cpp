// Guest threads and locks against the host's own: uncontended mutex
// lock/unlock pairs, and thread create+join, side by side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>

#include "runtime/guest_abi.h"
#include "runtime/runtime.h"
#include "runtime/thread.h"
#include "tools/bootwriter/bootwriter.h"

namespace {

template <typename F>
F Fn(const char* function) {
    runtime_start(1);
    return reinterpret_cast<F>(
        runtime_resolve(BootWriter::ImportName(function, "libkernel").c_str(), false));
}

template <typename F>
double NsPer(int count, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        f();
    }
    const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
    return d.count() / count;
}

GUEST_ABI uint64_t GuestEntry(uint64_t argument) {
    return argument;
}
void* HostEntry(void* argument) {
    return argument;
}

} // namespace

int main() {
    using word_fn = GUEST_ABI int32_t (*)(uint64_t*);
    using create_fn = GUEST_ABI int32_t (*)(void**, void* const*, uint64_t, uint64_t, const char*);
    using join_fn = GUEST_ABI int32_t (*)(void*, uint64_t*);
    auto lock = Fn<word_fn>("scePthreadMutexLock");
    auto unlock = Fn<word_fn>("scePthreadMutexUnlock");
    auto create = Fn<create_fn>("scePthreadCreate");
    auto join = Fn<join_fn>("scePthreadJoin");
    if (!lock || !unlock || !create || !join) {
        std::fprintf(stderr, "entries not resolved\n");
        return 1;
    }

    constexpr int kPairs = 5000000;
    uint64_t guest_mutex = 0;
    pthread_mutex_t host_mutex = PTHREAD_MUTEX_INITIALIZER;
    lock(&guest_mutex);
    unlock(&guest_mutex);
    // Best of several interleaved rounds: the machine may be shared.
    double guest_lock = 1e9, host_lock = 1e9;
    for (int round = 0; round < 5; ++round) {
        guest_lock = std::min(guest_lock, NsPer(kPairs, [&] {
                                  lock(&guest_mutex);
                                  unlock(&guest_mutex);
                              }));
        host_lock = std::min(host_lock, NsPer(kPairs, [&] {
                                 pthread_mutex_lock(&host_mutex);
                                 pthread_mutex_unlock(&host_mutex);
                             }));
    }
    std::printf("mutex lock+unlock (uncontended): guest %.1f ns, host %.1f ns, ratio %.2f (aim <= 2)\n",
                guest_lock, host_lock, guest_lock / host_lock);

    constexpr int kThreads = 2000;
    // The runtime prints a line per created thread; keep it out of the results.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const double guest_thread = NsPer(kThreads, [&] {
        void* handle = nullptr;
        create(&handle, nullptr, reinterpret_cast<uint64_t>(&GuestEntry), 1, nullptr);
        join(handle, nullptr);
    });
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
    const double host_thread = NsPer(kThreads, [&] {
        pthread_t t;
        pthread_create(&t, nullptr, HostEntry, nullptr);
        pthread_join(t, nullptr);
    });
    std::printf("thread create+join: guest %.1f us, host %.1f us, ratio %.2f\n",
                guest_thread / 1000, host_thread / 1000, guest_thread / host_thread);
    return 0;
}

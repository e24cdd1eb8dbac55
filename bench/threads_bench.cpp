// Guest threads and locks against the host's own: uncontended mutex
// lock/unlock pairs against an error-checking host mutex, and thread
// create+join against host pthread create+join with both sides pinned to one
// processor (across processors, wake-up latency hides the difference).
// Figures are medians of interleaved rounds; the ratios are the last lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "common/guest_abi.h"
#include "runtime/loader/runtime.h"
#include "runtime/kernel/thread.h"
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

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs both sides round by round, alternating, and gives their medians.
template <typename G, typename H>
std::pair<double, double> Interleaved(int rounds, int count, G&& guest, H&& host) {
    std::vector<double> g, h;
    for (int round = 0; round < rounds; ++round) {
        g.push_back(NsPer(count, guest));
        h.push_back(NsPer(count, host));
    }
    return {Median(g), Median(h)};
}

// Keeps the runtime's per-thread creation line out of the results.
struct QuietStdout {
    int saved, null;
    QuietStdout() {
        std::fflush(stdout);
        saved = dup(1);
        null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(null);
        close(saved);
    }
};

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
    // A single-threaded process takes lock-free shortcuts in the C library
    // that a game never sees: start one thread first.
    pthread_t first;
    pthread_create(&first, nullptr, HostEntry, nullptr);
    pthread_join(first, nullptr);

    constexpr int kRounds = 9;
    constexpr int kPairs = 1000000;
    uint64_t guest_mutex = 0;
    pthread_mutexattr_t checking;
    pthread_mutexattr_init(&checking);
    pthread_mutexattr_settype(&checking, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t host_mutex;
    pthread_mutex_init(&host_mutex, &checking);
    lock(&guest_mutex);
    unlock(&guest_mutex);
    const auto [guest_lock, host_lock] = Interleaved(
        kRounds, kPairs,
        [&] {
            lock(&guest_mutex);
            unlock(&guest_mutex);
        },
        [&] {
            pthread_mutex_lock(&host_mutex);
            pthread_mutex_unlock(&host_mutex);
        });

    cpu_set_t one;
    CPU_ZERO(&one);
    sched_getaffinity(0, sizeof(one), &one);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &one)) {
        ++cpu;
    }
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof(one), &one); // new threads inherit it

    constexpr int kThreads = 500;
    auto quiet = std::make_unique<QuietStdout>();
    const auto [guest_thread, host_thread] = Interleaved(
        kRounds, kThreads,
        [&] {
            void* handle = nullptr;
            create(&handle, nullptr, reinterpret_cast<uint64_t>(&GuestEntry), 1, nullptr);
            join(handle, nullptr);
        },
        [&] {
            pthread_t t;
            pthread_create(&t, nullptr, HostEntry, nullptr);
            pthread_join(t, nullptr);
        });
    quiet.reset();

    std::printf("mutex lock+unlock (uncontended): guest %.1f ns, host error-checking %.1f ns\n",
                guest_lock, host_lock);
    std::printf("thread create+join (one CPU): guest %.1f us, host %.1f us\n", guest_thread / 1000,
                host_thread / 1000);
    std::printf("ratio mutex guest/host: %.2f (aim <= 1.5)\n", guest_lock / host_lock);
    std::printf("ratio thread create+join guest/host: %.2f (aim <= 1.5)\n",
                guest_thread / host_thread);
    return 0;
}

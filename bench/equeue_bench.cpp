// Wake latency of the kernel event queues: from a trigger on one thread to
// the return of a thread waiting in sceKernelWaitEqueue, against a host
// condition variable doing the same hand-off. Each hand-off starts once the
// waiter has announced it is about to wait and a short spin has let it block.
// Figures are medians over interleaved rounds of each round's median and
// 99th percentile; the ratios are the last lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/libraries/kernel/equeue_entries.h"

namespace {

using namespace Libraries::Kernel;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
constexpr int kHandoffs = 2000;

struct Figures {
    double median_us;
    double p99_us;
};

double Percentile(std::vector<double> v, double fraction) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(fraction * v.size()))];
}

double Median(std::vector<double> v) {
    return Percentile(std::move(v), 0.5);
}

// Lets a waiter that announced itself reach its blocking wait.
void SpinMicroseconds(int us) {
    const auto until = Clock::now() + std::chrono::microseconds{us};
    while (Clock::now() < until) {
    }
}

// One round: the waiter runs wait(), then reports the time since the stamp.
template <typename Wait, typename Trigger>
Figures Round(Wait&& wait, Trigger&& trigger) {
    std::atomic<int> ready{0};
    std::atomic<Clock::rep> stamp{0};
    std::vector<double> latencies;
    latencies.reserve(kHandoffs);
    std::thread waiter{[&] {
        for (int i = 0; i < kHandoffs; ++i) {
            ready.store(i + 1, std::memory_order_release);
            wait();
            const auto now = Clock::now().time_since_epoch().count();
            latencies.push_back((now - stamp.load()) / 1000.0);
        }
    }};
    for (int i = 0; i < kHandoffs; ++i) {
        while (ready.load(std::memory_order_acquire) != i + 1) {
        }
        SpinMicroseconds(30);
        stamp.store(Clock::now().time_since_epoch().count());
        trigger();
    }
    waiter.join();
    return {Percentile(latencies, 0.5), Percentile(latencies, 0.99)};
}

} // namespace

int main() {
    SceKernelEqueue queue = 0;
    if (sceKernelCreateEqueue(&queue, "bench") != 0 || sceKernelAddUserEventEdge(queue, 1) != 0) {
        std::fprintf(stderr, "event queue not created\n");
        return 1;
    }
    const auto equeue_wait = [&] {
        OrbisKernelEvent event{};
        s32 count = 0;
        sceKernelWaitEqueue(queue, &event, 1, &count, nullptr);
    };
    const auto equeue_trigger = [&] { sceKernelTriggerUserEvent(queue, 1, nullptr); };

    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
    const auto host_wait = [&] {
        std::unique_lock lock{mutex};
        cond.wait(lock, [&] { return signalled; });
        signalled = false;
    };
    const auto host_trigger = [&] {
        {
            std::scoped_lock lock{mutex};
            signalled = true;
        }
        cond.notify_one();
    };

    std::vector<double> eq_median, eq_p99, host_median, host_p99;
    for (int round = 0; round < kRounds; ++round) {
        const Figures eq = Round(equeue_wait, equeue_trigger);
        const Figures host = Round(host_wait, host_trigger);
        eq_median.push_back(eq.median_us);
        eq_p99.push_back(eq.p99_us);
        host_median.push_back(host.median_us);
        host_p99.push_back(host.p99_us);
    }
    sceKernelDeleteEqueue(queue);
    const double em = Median(eq_median), ep = Median(eq_p99);
    const double hm = Median(host_median), hp = Median(host_p99);
    std::printf("wake latency, trigger to return (%d rounds x %d hand-offs):\n", kRounds,
                kHandoffs);
    std::printf("  event queue:             median %.1f us, p99 %.1f us\n", em, ep);
    std::printf("  host condition variable: median %.1f us, p99 %.1f us\n", hm, hp);
    std::printf("ratio median event queue/host: %.2f (aim <= 1.5)\n", em / hm);
    std::printf("ratio p99 event queue/host: %.2f (aim <= 1.5)\n", ep / hp);
    return 0;
}

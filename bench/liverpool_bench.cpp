// Command processor throughput: register packets (SET_CONTEXT_REG runs of
// 1-16 registers) and draws into a counting renderer, each beside a plain
// loop that only walks the same packet headers (the limit).
// Rounds of the walks alternate; medians are compared. The register hash
// alone over the register stream is printed too: its chain is the floor.
// Fence round trip: a thread submits a buffer ending in an end-of-pipe
// fence and spins until it sees the value, beside a sleeping helper thread
// woken to store a value (the limit: one wake-up and one store).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <memory>
#include <vector>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"

using namespace AmdGpu;

namespace {

// Feeds generated packet streams to the command processor and sets its speed against loops over
// the same words. The renderer given to it does no rendering: it counts draws, returns fixed
// answers and runs the callbacks handed to it on the spot. Measure alternates the loops and the
// processor on one Liverpool object and reports millions of packets per second. The fence test
// uses a second Liverpool and a backing writer that has to be installed before the first
// submission. Figures are printed beside their aims and leave the exit status at 0.
class CountingRasterizer : public RasterizerInterface {
public:
    u64 draws = 0;
    // Runs the handler at once on the calling thread, so whatever the packet asks for happens
    // inside the timed run.
    bool RunInOrder(InOrderHandler handler, std::span<const u8> packet, u64) override {
        handler(*this, packet);
        return false;
    }
    void DrainDrawPipe(u32, u32, const char*) override {}
    void WaitDeferredSignals() override {}
    void SplitLongSubmission() override {}
    void OnSubmit() override {}
    void Flush() override {}
    void RetireSubmission() override {}
    void PublishCompletedWork() override {}
    void NotePendingGpuWrite(u64, u64) override {}
    bool PendingWriteOverlaps(u64, u64) override { return false; }
    void OnFence() override {}
    void Finish() override {}
    u32 ReadDataFromGds(u32) override { return 0; }
    void CopyBuffer(u64, u64, u32, bool, bool) override {}
    void FillBuffer(u64, u32, u32, bool) override {}
    void WaitHostCopies() override {}
    // With no host copies to wait for, the signal is due immediately; dropping it would lose
    // whatever waits on it.
    void SignalAfterHostCopies(std::function<void()> signal) override { signal(); }
    void Draw(bool, u32, const PreparedDraw*) override { ++draws; }
    void DrawIndirect(bool, u64, u32, u32, u32, u64, u16, u16) override { ++draws; }
    void DispatchDirect() override {}
    void DispatchIndirect(u64, u32, u32) override {}
    void ScopeMarkerBegin(std::string_view, bool) override {}
    void ScopeMarkerEnd(bool) override {}
    void ScopedMarkerInsertColor(std::string_view, u32, bool) override {}
};

// Builds a type-3 header: 3 in the top two bits, the body length minus one in 14 bits from bit 16,
// the opcode from bit 8. Header(0x2D, 2) gives 0xC0012D00. The body must be 1 to 16384 words; 0
// would wrap to the largest count.
u32 Header(u32 opcode, u32 body) {
    return 3u << 30 | ((body - 1) & 0x3FFF) << 16 | opcode << 8;
}

std::vector<u32> RegisterStream(u32 packets) {
    std::vector<u32> words;
    for (u32 i = 0; i < packets; ++i) {
        // Run lengths cycle through 1 to 16. With header and offset, 16 packets take 168 words, so
        // a million packets make 10,500,000 words.
        const u32 values = 1 + i % 16;
        // The body is one word longer than the values because the register offset comes first.
        words.push_back(Header(0x69, values + 1));
        words.push_back(0x100 + (i * 7) % 0x200); // clear of the target-setup registers
        for (u32 v = 0; v < values; ++v) {
            words.push_back(i + v);
        }
    }
    return words;
}

std::vector<u32> DrawStream(u32 draws) {
    std::vector<u32> words;
    for (u32 i = 0; i < draws; ++i) {
        // Three words per draw, with the first body word cycling through 3 to 7 so that
        // neighbouring draws differ.
        words.insert(words.end(), {Header(0x2D, 2), 3 + i % 5, 2});
    }
    return words;
}

// The limit: visit every header and nothing else.
u64 WalkHeaders(std::span<const u32> words) {
    // The opcode sum gives the walk a result, so the loop cannot be removed as dead code.
    u64 sum = 0;
    std::size_t i = 0;
    while (i < words.size()) {
        const PM4Header h{words[i]};
        sum += h.type3.opcode;
        // NumWords covers the header too, which is what lands the walk on the next header: a
        // packet with 3 register values advances by 5 words.
        i += h.Type() == 3 ? h.type3.NumWords() : 1;
    }
    return sum;
}

double Seconds(auto&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The register hash alone over every packet of the stream, header included,
// as one running value: its multiply-shift chain is serial from word to
// word, so no walk that keeps the hash can go under it.
u64 HashAlone(std::span<const u32> words) {
    u64 hash = 0;
    std::size_t i = 0;
    while (i < words.size()) {
        // Reads each packet as type 3 without checking, which holds for the register stream, the
        // only one hashed.
        const u32 length = PM4Header{words[i]}.type3.NumWords();
        hash = HashPacketWords(hash, &words[i], length);
        i += length;
    }
    return hash;
}

struct Figures {
    double walk;
    double run;
    // Stays 0 when the hash was not measured, so it must not be used as a divisor then.
    double hash = 0;
};

Figures Measure(Liverpool& lp, std::span<const u32> stream, u32 packets, int rounds,
                bool hash_alone) {
    std::vector<double> walk_s, run_s, hash_s;
    // Volatile and updated by each walk and hash pass, so their results count as used.
    volatile u64 sink = 0;
    for (int r = 0; r < rounds; ++r) {
        walk_s.push_back(Seconds([&] { sink = sink + WalkHeaders(stream); }));
        run_s.push_back(Seconds([&] {
            // The task is created inside the timing and stepped on this thread until it reports
            // completion, so its setup counts as part of the run.
            Liverpool::Task task = lp.ProcessGraphics(stream, {}, -1);
            while (!task.Step()) {
            }
        }));
        if (hash_alone) {
            hash_s.push_back(Seconds([&] { sink = sink + HashAlone(stream); }));
        }
    }
    // Median is called only when samples exist, since it indexes the vector without checking for
    // an empty one. A million packets in 0.02 s come out as 50.
    const double hash = hash_alone ? packets / Median(hash_s) / 1e6 : 0;
    return {packets / Median(walk_s) / 1e6, packets / Median(run_s) / 1e6, hash};
}

// Picks the sample at index p times the count: of 3600 sorted samples, 0.5 takes index 1800 and
// 0.99 takes 3564. The min keeps p = 1 inside the vector, which must not be empty.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

double Microseconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from)
        .count();
}

// Waits for exact equality, which is enough because only one value is outstanding at a time. The
// acquire load pairs with the helper's release store.
void SpinUntil(const std::atomic<u64>& slot, u64 value) {
    while (slot.load(std::memory_order_acquire) != value) {
        __builtin_ia32_pause();
    }
}

// A helper thread that sleeps until asked and then stores the value asked.
class Waker {
public:
    explicit Waker(std::atomic<u64>& slot)
        : slot{slot}, thread{[this](std::stop_token stop) { Loop(stop); }} {}
    // The value must not be 0, which marks an empty request, and a second request made before the
    // first is taken replaces it. The lock is released before the notify, so the woken thread need
    // not block on it.
    void Request(u64 value) {
        {
            std::scoped_lock lock{mutex};
            wanted = value;
        }
        cv.notify_one();
    }

private:
    void Loop(std::stop_token stop) {
        std::unique_lock lock{mutex};
        // Returns false only when a stop is requested with nothing wanted, so a request already
        // made is still served before the thread ends.
        while (cv.wait(lock, stop, [this] { return wanted != 0; })) {
            // The exchange clears the request under the lock, which sends the loop back to sleep
            // instead of storing again.
            slot.store(std::exchange(wanted, 0), std::memory_order_release);
        }
    }
    std::atomic<u64>& slot;
    std::mutex mutex;
    std::condition_variable_any cv;
    u64 wanted = 0;
    // Declared last on purpose: the thread starts after the members it uses are initialised, and
    // on destruction it is stopped and joined before they go away.
    std::jthread thread;
};

// Takes the guest address as a pointer in this process, which works because the fence test passes
// the real address of its own fence.
bool PlainBacking(u64 address, const void* data, u64 size) {
    std::memcpy(reinterpret_cast<void*>(address), data, size);
    return true;
}

struct RoundTrip {
    double median_us, p99_us, limit_median_us, limit_p99_us;
};

RoundTrip MeasureFences(int rounds, int per_round) {
    SetBackingWriter(PlainBacking);
    auto lp = std::make_unique<Liverpool>();
    auto fence = std::make_unique<std::atomic<u64>>(0);
    auto helper_slot = std::make_unique<std::atomic<u64>>(0);
    Waker waker{*helper_slot};
    const u64 address = reinterpret_cast<u64>(fence.get());
    // EVENT_WRITE_EOP: 64-bit data, end-of-pipe interrupt.
    std::vector<u32> dcb = {
        Header(0x47, 5), 0x504, u32(address), u32(address >> 32) | 2u << 24 | 2u << 29, 0, 0};
    std::vector<double> fence_us, limit_us;
    // Both slots start at 0 and the first value is 1, so neither spin can end on the initial
    // content.
    u64 value = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < per_round; ++i) {
            ++value;
            // Words 4 and 5 hold the low and high half of the fence value. They are patched in
            // place, after the wait below has seen the previous submission go idle.
            dcb[4] = u32(value);
            dcb[5] = u32(value >> 32);
            auto start = std::chrono::steady_clock::now();
            lp->SubmitGfx(dcb, {});
            SpinUntil(*fence, value);
            fence_us.push_back(Microseconds(start));
            // Both sleepers go back to sleep before the next sample.
            while (!lp->gpu_idle.load()) {
                std::this_thread::yield();
            }
            start = std::chrono::steady_clock::now();
            waker.Request(value);
            SpinUntil(*helper_slot, value);
            limit_us.push_back(Microseconds(start));
            std::this_thread::yield();
        }
    }
    SetBackingWriter(nullptr);
    return {Percentile(fence_us, 0.5), Percentile(fence_us, 0.99), Percentile(limit_us, 0.5),
            Percentile(limit_us, 0.99)};
}

} // namespace

int main() {
    constexpr u32 Packets = 1'000'000;
    constexpr int Rounds = 9;
    auto lp = std::make_unique<Liverpool>();
    CountingRasterizer raster;
    // Set before the first measurement, so that the draws have a renderer to go to.
    lp->rasterizer = &raster;

    const std::vector<u32> regs = RegisterStream(Packets);
    const std::vector<u32> draws = DrawStream(Packets);
    const Figures reg = Measure(*lp, regs, Packets, Rounds, true);
    const Figures draw = Measure(*lp, draws, Packets, Rounds, false);

    std::printf("streams: %u SET_CONTEXT_REG packets of 1-16 registers (%zu words); %u "
                "DRAW_INDEX_AUTO packets; medians of %d interleaved rounds\n",
                Packets, regs.size(), Packets, Rounds);
    std::printf("register packets: header walk %8.1f M/s, command processor %8.1f M/s\n", reg.walk,
                reg.run);
    std::printf("register hash alone over the same words %8.1f M/s (walk / hash %.2fx: the "
                "floor of a walk that hashes)\n",
                reg.hash, reg.walk / reg.hash);
    std::printf("draws:            header walk %8.1f M/s, command processor %8.1f M/s\n", draw.walk,
                draw.run);
    const RoundTrip fence = MeasureFences(Rounds, 400);
    std::printf("fence round trip (submit, end-of-pipe write, guest sees it): median %.1f us, "
                "99th percentile %.1f us\n",
                fence.median_us, fence.p99_us);
    std::printf("limit (wake a sleeping thread to store a value): median %.1f us, 99th "
                "percentile %.1f us\n",
                fence.limit_median_us, fence.limit_p99_us);
    std::printf("draws walk / run: %.2fx\n", draw.walk / draw.run);
    // Every aim, last.
    constexpr double AimRate = 20.0;
    // Both figures are rates, so walk over run says how many times slower the processor is: 60 M/s
    // against 20 M/s gives 3.00x. The next ratio is the other way up, and larger is better there.
    std::printf("register packets walk / run: %.2fx (aim: at most 3x)\n", reg.walk / reg.run);
    std::printf("register packets run / %.0f M/s: %.2fx (aim: at least 1x)\n", AimRate,
                reg.run / AimRate);
    std::printf("fence round trip / limit: median %.2fx, 99th percentile %.2fx (aim: at most "
                "3x)\n",
                fence.median_us / fence.limit_median_us, fence.p99_us / fence.limit_p99_us);
    return 0;
}

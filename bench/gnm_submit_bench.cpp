// Graphics driver submission: small command buffers per second through the
// whole entry (argument checks, submit mutex and lock wait, the
// initialisation sequence once per frame, hand-off to the command processor)
// against a plain push of the same pointers onto the same queue (the limit).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <span>
#include <vector>

#include "core/libraries/gnmdriver/gnm_driver.h"

namespace {

using namespace Libraries::GnmDriver;

constexpr int Rounds = 15;
constexpr u32 Submissions = 200'000;
constexpr u32 PerFrame = 8;

struct Handed {
    const u32* dcb;
    std::size_t dwords;
};

// The hand-off: a queue push under the queue's mutex.
struct Queue {
    // Both measured ways take this mutex for each push, so its cost sits on both sides of the
    // ratio.
    std::mutex mutex;
    std::vector<Handed> items;
    void Push(std::span<const u32> dcb) {
        std::scoped_lock lock{mutex};
        items.push_back({dcb.data(), dcb.size()});
    }
};

// Queues what the driver hands over and reports an idle GPU with equal submitted and retired
// generations, so no GPU work is waited for or timed.
class QueueProcessor final : public CommandProcessor {
public:
    explicit QueueProcessor(Queue& q) : queue{q} {}
    // The second span is dropped, so one call adds exactly one item; the count check in main
    // depends on this.
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32>) override { queue.Push(dcb); }
    void SubmitAsc(u32, std::span<const u32> span) override { queue.Push(span); }
    void MapComputeQueue(u32, u64, u64, u32, u32) override {}
    void UnmapComputeQueue(u32) override {}
    void SubmitDone() override {}
    bool IsGpuIdle() override { return true; }
    u64 SubmittedGeneration() override { return 0; }
    u64 RetiredGeneration() override { return 0; }

private:
    Queue& queue;
};

template <typename F>
double Seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy and takes the upper middle: index 7 of 15 rounds. The vector must not be
// empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    static u32 words[16] = {0xC00E1000};
    const u32* addrs[] = {words};
    // Sizes are in bytes, 64 here; the plain push divides by 4 to give the 16 dwords that a span
    // counts.
    const u32 sizes[] = {sizeof(words)};
    Queue queue;
    // Room for 400,000 items, while the fuller phase pushes 225,000. As clear() keeps the
    // capacity, no timed loop pays for a reallocation.
    queue.items.reserve(Submissions * 2);
    QueueProcessor processor{queue};
    SetCommandProcessor(&processor);
    ResetDriverState();

    std::vector<double> plain_s, entry_s;
    for (int r = 0; r < Rounds; ++r) {
        queue.items.clear();
        plain_s.push_back(Seconds([&] {
            for (u32 i = 0; i < Submissions; ++i) {
                queue.Push({addrs[0], sizes[0] / 4});
            }
        }));
        queue.items.clear();
        entry_s.push_back(Seconds([&] {
            for (u32 i = 0; i < Submissions; ++i) {
                sceGnmSubmitCommandBuffers(1, addrs, sizes, nullptr, nullptr);
                // The frame ends after submissions 7, 15, 23 and so on, which makes 25,000 frames
                // a round.
                if (i % PerFrame == PerFrame - 1) {
                    sceGnmSubmitDone();
                }
            }
        }));
        // Expects one item per submission and one more per frame: 200,000 + 25,000 = 225,000.
        // Without this check, submissions that were refused early would pass for a fast driver.
        if (queue.items.size() != Submissions + Submissions / PerFrame) {
            std::fprintf(stderr, "the driver handed over %zu buffers\n", queue.items.size());
            return 1;
        }
    }
    // The processor is a local of main, so the driver's pointer to it is cleared before it goes
    // away.
    SetCommandProcessor(nullptr);
    const double plain = Submissions / Median(plain_s) / 1e6;
    const double entry = Submissions / Median(entry_s) / 1e6;
    std::printf("%u submissions of one 16-dword buffer per round, a frame every %u, medians of "
                "%d interleaved rounds\n",
                Submissions, PerFrame, Rounds);
    std::printf("plain queue push:  %8.2f M submissions/s\n", plain);
    std::printf("driver entry:      %8.2f M submissions/s\n", entry);
    std::printf("plain / entry: %.2fx\n", plain / entry);
    return 0;
}

// Command processor throughput: register packets (SET_CONTEXT_REG runs of
// 1-16 registers) and draws into a counting renderer, each beside a plain
// loop that only walks the same packet headers (the limit).
// Rounds of the walks alternate; medians are compared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "video_core/amdgpu/liverpool.h"

using namespace AmdGpu;

namespace {

class CountingRasterizer : public RasterizerInterface {
public:
    u64 draws = 0;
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
    void SignalAfterHostCopies(std::function<void()> signal) override { signal(); }
    void Draw(bool, u32, const PreparedDraw*) override { ++draws; }
    void DrawIndirect(bool, u64, u32, u32, u32, u64, u16, u16) override { ++draws; }
    void DispatchDirect() override {}
    void DispatchIndirect(u64, u32, u32) override {}
    void ScopeMarkerBegin(std::string_view, bool) override {}
    void ScopeMarkerEnd(bool) override {}
    void ScopedMarkerInsertColor(std::string_view, u32, bool) override {}
};

u32 Header(u32 opcode, u32 body) {
    return 3u << 30 | ((body - 1) & 0x3FFF) << 16 | opcode << 8;
}

std::vector<u32> RegisterStream(u32 packets) {
    std::vector<u32> words;
    for (u32 i = 0; i < packets; ++i) {
        const u32 values = 1 + i % 16;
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
        words.insert(words.end(), {Header(0x2D, 2), 3 + i % 5, 2});
    }
    return words;
}

// The limit: visit every header and nothing else.
u64 WalkHeaders(std::span<const u32> words) {
    u64 sum = 0;
    std::size_t i = 0;
    while (i < words.size()) {
        const PM4Header h{words[i]};
        sum += h.type3.opcode;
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

struct Figures {
    double walk;
    double run;
};

Figures Measure(Liverpool& lp, std::span<const u32> stream, u32 packets, int rounds) {
    std::vector<double> walk_s, run_s;
    volatile u64 sink = 0;
    for (int r = 0; r < rounds; ++r) {
        walk_s.push_back(Seconds([&] { sink = sink + WalkHeaders(stream); }));
        run_s.push_back(Seconds([&] {
            Liverpool::Task task = lp.ProcessGraphics(stream, {}, -1);
            while (!task.Step()) {
            }
        }));
    }
    return {packets / Median(walk_s) / 1e6, packets / Median(run_s) / 1e6};
}

} // namespace

int main() {
    constexpr u32 Packets = 1'000'000;
    constexpr int Rounds = 9;
    auto lp = std::make_unique<Liverpool>();
    CountingRasterizer raster;
    lp->rasterizer = &raster;

    const std::vector<u32> regs = RegisterStream(Packets);
    const std::vector<u32> draws = DrawStream(Packets);
    const Figures reg = Measure(*lp, regs, Packets, Rounds);
    const Figures draw = Measure(*lp, draws, Packets, Rounds);

    std::printf("streams: %u SET_CONTEXT_REG packets of 1-16 registers (%zu words); %u "
                "DRAW_INDEX_AUTO packets; medians of %d interleaved rounds\n",
                Packets, regs.size(), Packets, Rounds);
    std::printf("register packets: header walk %8.1f M/s, command processor %8.1f M/s\n", reg.walk,
                reg.run);
    std::printf("draws:            header walk %8.1f M/s, command processor %8.1f M/s\n", draw.walk,
                draw.run);
    std::printf("register packets walk / run: %.2fx (aim: at most 3x, and at least 20 M/s)\n",
                reg.walk / reg.run);
    std::printf("draws walk / run: %.2fx\n", draw.walk / draw.run);
    return 0;
}

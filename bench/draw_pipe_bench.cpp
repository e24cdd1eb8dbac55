// The command processor's time per draw with the draw pipe against the same
// draws recorded directly (the pipe switched off through its disabled-
// optimisation bit), on the command processor's own thread. Every draw
// follows writes of two register blocks: the 16 user-data dwords of the
// vertex and of the pixel stage (vs_passthrough and ps_interp_export into a
// 64x64 target). Also the draws per second end to end (until the recording
// thread has recorded them and the GPU has run them) with the pipe on and
// off. Medians of interleaved rounds; the ratio is on the last line.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/guest_window.h"
#include "bench/rasterizer_stack.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "corpus.h"
#include "port/port_settings.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace {

constexpr u64 Guest = 0x10'A400'0000ull;
constexpr u64 GuestSize = 1ull << 20;
constexpr u64 VsAt = Guest + 0x1000;
constexpr u64 PsAt = Guest + 0x3000;
constexpr u64 TargetAt = Guest + 0x10000;
constexpr u32 Size = 64;
constexpr u32 Draws = 10000;
constexpr int Rounds = 9;
constexpr u64 NoDrawPipeBit = u64{1} << 37;
constexpr u32 PsUserData = 0x2C0C;
constexpr u32 VsUserData = 0x2C4C;

using Bench::Median;
using Bench::Now;

u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

void Set(AmdGpu::Liverpool& lp, u32 reg, u32 value) {
    lp.regs.reg_array[reg] = value;
    lp.reg_dirty.MarkBlock(reg / 32);
}

// The registers of one triangle into the 64x64 linear target.
void SetScene(AmdGpu::Liverpool& lp) {
    ProgramPlacement::WriteWithTrailer(reinterpret_cast<void*>(VsAt), "vs_passthrough", 0x75);
    ProgramPlacement::WriteWithTrailer(reinterpret_cast<void*>(PsAt), "ps_interp_export", 0xF5);
    for (const auto& [base, address] : {std::pair{0x2C08u, PsAt}, {0x2C48u, VsAt}}) {
        Set(lp, base, u32(address >> 8));
        Set(lp, base + 1, u32(address >> 40));
        Set(lp, base + 2, 7);
        Set(lp, base + 3, 16 << 1);
    }
    const std::pair<u32, u32> context[] = {
        {0xA202, 0xCCu << 16 | 1u << 4},
        {0xA08E, 0xF},
        {0xA08F, 0xF},
        {0xA318, u32(TargetAt >> 8)},
        {0xA319, Size / 8 - 1},
        {0xA31A, Size * Size / 64 - 1},
        {0xA31C, 10u << 2 | 1u << 7},
        {0xA1C5, 9},
        {0xA1B3, 1u << 1},
        {0xA1B4, 1u << 1},
        {0xA1B6, 2},
        {0xA191, 0},
        {0xA192, 2},
        {0xA10F, Bits(Size / 4.0f)},
        {0xA110, Bits(Size / 4.0f)},
        {0xA111, Bits(Size / 4.0f)},
        {0xA112, Bits(Size / 4.0f)},
        {0xA113, Bits(0.5f)},
        {0xA114, Bits(0.5f)},
        {0xA206, 0x3F},
        {0xA00D, Size << 16 | Size},
        {0xA081, 1u << 31},
        {0xA082, Size << 16 | Size},
        {0xA091, Size << 16 | Size},
        {0xC242, 4},
        {0xC24C, 3},
        {0xC24D, 1},
    };
    for (const auto& [reg, value] : context) {
        Set(lp, reg, value);
    }
}

// Two dirty register blocks: both stages' 16 user-data dwords.
void WriteUserData(AmdGpu::Liverpool& lp, u32 draw) {
    for (u32 i = 0; i < 16; ++i) {
        Set(lp, PsUserData + i, draw + i);
        Set(lp, VsUserData + i, draw + i);
    }
}

struct Round {
    double issue = 0; // command processor's time for the draws
    double total = 0; // until recorded and run by the GPU
};

Round RunDraws(AmdGpu::Liverpool& lp, Vulkan::Rasterizer& rasterizer) {
    Round round;
    lp.SendCommand<true>([&] {
        const double t0 = Now();
        for (u32 i = 0; i < Draws; ++i) {
            WriteUserData(lp, i);
            rasterizer.Draw(false, 0, nullptr);
        }
        round.issue = Now() - t0;
        rasterizer.Finish();
        round.total = Now() - t0;
    });
    return round;
}

} // namespace

int main() {
    setenv("TARVEX_DRAW_PIPE", "1", 1);
    const Bench::GuestBench run{Guest, GuestSize, "/tmp/draw_pipe_bench.XXXXXX", "draw pipe bench"};
    if (!run.Ready()) {
        return 1;
    }
    PortSettings::Get()->async_shaders = false;
    int status = 0;
    {
        Bench::RasterizerStack stack{true};
        auto& [readable, instance, scheduler, runtime, liverpool, checks_set, rasterizer] = stack;
        if (!rasterizer.HasDrawPipe()) {
            std::printf("no draw pipe was created; nothing to measure\n");
            return 1;
        }
        liverpool.SendCommand<true>([&] { SetScene(liverpool); });
        const u64 packets_before = rasterizer.Pipe()->packets;
        RunDraws(liverpool, rasterizer);
        if (rasterizer.Pipe()->packets - packets_before < Draws) {
            std::printf("the draws were not posted; nothing to measure\n");
            return 1;
        }
        std::vector<double> posted, direct, posted_total, direct_total;
        for (int r = 0; r < Rounds; ++r) {
            const Round on = RunDraws(liverpool, rasterizer);
            runtime_disabled_optimizations.fetch_or(NoDrawPipeBit);
            const u64 packets = rasterizer.Pipe()->packets;
            const Round off = RunDraws(liverpool, rasterizer);
            runtime_disabled_optimizations.fetch_and(~NoDrawPipeBit);
            if (rasterizer.Pipe()->packets != packets) {
                std::printf("draws were posted with the pipe switched off\n");
                status = 1;
            }
            posted.push_back(on.issue);
            posted_total.push_back(on.total);
            direct.push_back(off.issue);
            direct_total.push_back(off.total);
        }
        AmdGpu::SetFenceRangeCheck(nullptr);
        AmdGpu::SetGuestReadableCheck(nullptr);
        const double p = Median(posted) / Draws;
        const double d = Median(direct) / Draws;
        std::printf("%-56s %10.2f us\n", "command processor per draw, posted to the pipe", p * 1e6);
        std::printf("%-56s %10.2f us\n", "command processor per draw, recorded directly", d * 1e6);
        std::printf("%-56s %10.0f /s\n", "draws end to end, pipe on", Draws / Median(posted_total));
        std::printf("%-56s %10.0f /s\n", "draws end to end, pipe off",
                    Draws / Median(direct_total));
        std::printf("\ncommand processor time per draw, posted / recorded directly\n");
        std::printf("ratio posted draw (aim: <= 0.50x): %.2fx\n", p / d);
    }
    return status;
}

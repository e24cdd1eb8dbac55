// Stages of 8 textures bound per second through Rasterizer::BindTextures
// while the stage's texture set hits, in both kinds of hit: settled (no
// image changed since the set's images were last checked) and checked (the
// image-state epoch moved, as every layout change, invalidation or
// collection tick in a frame moves it, so the images are checked again; the
// move is one atomic increment before each bind). Against a fair loop that
// hashes the 8 prepared image keys with XXH3, inlined, and copies 8 image
// descriptors, each round independent of the one before. Medians of
// interleaved rounds; the ratios (time of ours over the loop's) are on the
// last lines.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>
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
#include "port/port_settings.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace {

constexpr u64 Guest = 0x10'A800'0000ull;
constexpr u64 GuestSize = 1ull << 20;
constexpr u32 Textures = 8;
constexpr u32 Binds = 20000;
constexpr int Rounds = 9;

using Bench::Median;
using Bench::Now;

AmdGpu::Image Sharp(u64 address) {
    AmdGpu::Image s{};
    s.base_address = address >> 8;
    s.data_format = 10;
    s.width = 15;
    s.height = 15;
    s.dst_sel_x = 4;
    s.dst_sel_y = 5;
    s.dst_sel_z = 6;
    s.dst_sel_w = 7;
    s.tiling_index = u32(AmdGpu::TileMode::DisplayLinearAligned);
    s.type = u32(AmdGpu::ImageType::Color2D);
    s.pitch = 15;
    return s;
}

// Makes the compiler treat the bytes at `p` as read and written here, so
// that a copy into them is neither dropped nor hoisted out of its loop.
inline void KeepMemory(const void* p) {
    asm volatile("" : : "r"(p) : "memory");
}

} // namespace

int main() {
    const Bench::GuestBench run{Guest, GuestSize, "/tmp/texture_bind_bench.XXXXXX",
                                "texture bind bench"};
    if (!run.Ready()) {
        return 1;
    }
    int status = 0;
    double settled_s = 0, checked_s = 0, loop_s = 0;
    u64 sink = 0;
    {
        Bench::RasterizerStack stack{false};
        auto& [readable, instance, scheduler, runtime, liverpool, checks_set, rasterizer] = stack;

        auto info = std::make_unique<Shader::Info>();
        info->sw_stage = Shader::SwStage::Fragment;
        std::array<AmdGpu::Image, Textures> sharps{};
        std::array<u64, Textures> keys{};
        for (u32 i = 0; i < Textures; ++i) {
            info->images.push_back(Shader::ImageResource{});
            sharps[i] = Sharp(Guest + 0x10000 + u64{i} * 0x1000);
            keys[i] = Vulkan::TextureKey(sharps[i], 0);
        }
        Vulkan::PreparedStage stage{};
        stage.images = sharps.data();
        stage.image_keys = keys.data();
        stage.image_count = Textures;
        const auto& textures = rasterizer.Textures();
        const auto bind = [&] {
            Vulkan::BindingState& state = rasterizer.Binding();
            if (state.set_writes.size() != Textures) {
                state.set_writes.resize(Textures);
            }
            const_cast<Vulkan::TextureBindingState&>(textures).ResetBind();
            Shader::Backend::Bindings bindings{};
            u32 write_index = 0;
            bool barrier = false;
            rasterizer.BindTextures(*info, &stage, bindings, write_index, barrier, false);
            rasterizer.ReleaseBoundImages();
        };
        for (int warm = 0; warm < 4; ++warm) {
            bind();
        }
        runtime.FlushBarriers();
        rasterizer.Finish();
        bind(); // settles the set again after anything the finish moved
        const auto& sets = textures.sets;
        const u64 hits_before = sets.hits;
        const u64 settled_before = sets.hits_unchanged;

        std::array<vk::DescriptorImageInfo, Textures> source{};
        std::array<vk::DescriptorImageInfo, Textures> copy{};
        for (u32 i = 0; i < Textures; ++i) {
            source[i] = textures.image_infos[i];
        }
        std::vector<double> settled, checked, loop;
        for (int round = 0; round < Rounds; ++round) {
            double t0 = Now();
            for (u32 i = 0; i < Binds; ++i) {
                bind();
            }
            settled.push_back(Now() - t0);
            t0 = Now();
            for (u32 i = 0; i < Binds; ++i) {
                VideoCore::NoteImageStateChange();
                bind();
            }
            checked.push_back(Now() - t0);
            t0 = Now();
            for (u32 i = 0; i < Binds; ++i) {
                sink += XXH3_64bits_withSeed(keys.data(), sizeof(keys), i);
                std::memcpy(copy.data(), source.data(), sizeof(copy));
                KeepMemory(copy.data());
                sink += u64(copy[i % Textures].imageLayout);
            }
            loop.push_back(Now() - t0);
        }
        // Every bind hits; only those of the settled rounds skip the checks.
        const u64 binds = u64{Binds} * Rounds;
        const u64 hits = sets.hits - hits_before;
        const u64 settled_hits = sets.hits_unchanged - settled_before;
        if (hits != 2 * binds || settled_hits != binds) {
            std::printf(
                "of %llu binds %llu hit the texture set, %llu of them settled; "
                "expected %llu and %llu\n",
                static_cast<unsigned long long>(2 * binds), static_cast<unsigned long long>(hits),
                static_cast<unsigned long long>(settled_hits),
                static_cast<unsigned long long>(2 * binds), static_cast<unsigned long long>(binds));
            status = 1;
        }
        runtime.FlushBarriers();
        rasterizer.Finish();
        AmdGpu::SetFenceRangeCheck(nullptr);
        settled_s = Median(settled);
        checked_s = Median(checked);
        loop_s = Median(loop);
    }
    // Printed after the stack is gone, so that its closing report comes
    // before the ratios.
    const auto line = [](const char* what, double seconds) {
        std::printf("%-58s %12.0f /s %7.1f ns\n", what, Binds / seconds, seconds / Binds * 1e9);
    };
    line("stages of 8 textures through BindTextures, settled hit", settled_s);
    line("stages of 8 textures through BindTextures, checked hit", checked_s);
    line("XXH3 of 8 keys (inlined) and a copy of 8 image descriptors", loop_s);
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink & 0xFF));
    std::printf("\ntime of this system / the hash-and-copy loop\n");
    std::printf("ratio settled texture-set hit (aim: <= 6.00x): %.2fx\n", settled_s / loop_s);
    std::printf("ratio checked texture-set hit (aim: <= 12.00x): %.2fx\n", checked_s / loop_s);
    std::fflush(stdout);
    return status;
}

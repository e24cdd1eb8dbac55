// Stages of 8 textures bound per second through Rasterizer::BindTextures
// while the stage's texture set hits, against a loop that hashes the 8
// prepared image keys with XXH3 and copies 8 image descriptors. Medians of
// interleaved rounds; the ratio (time of ours over the loop's) is on the
// last line.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <xxhash.h>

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
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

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

} // namespace

int main() {
    const Bench::GuestBench run{Guest, GuestSize, "/tmp/texture_bind_bench.XXXXXX",
                                "texture bind bench"};
    if (!run.Ready()) {
        return 1;
    }
    int status = 0;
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
        const u64 hits_before = textures.sets.hits;

        std::array<vk::DescriptorImageInfo, Textures> source{};
        std::array<vk::DescriptorImageInfo, Textures> copy{};
        for (u32 i = 0; i < Textures; ++i) {
            source[i] = textures.image_infos[i];
        }
        u64 sink = 0;
        std::vector<double> ours, loop;
        for (int round = 0; round < Rounds; ++round) {
            double t0 = Now();
            for (u32 i = 0; i < Binds; ++i) {
                bind();
            }
            ours.push_back(Now() - t0);
            t0 = Now();
            for (u32 i = 0; i < Binds; ++i) {
                keys[i % Textures] ^= sink & 1;
                sink += XXH3_64bits(keys.data(), sizeof(keys));
                std::memcpy(copy.data(), source.data(), sizeof(copy));
                sink += reinterpret_cast<const u64&>(copy[i % Textures].imageLayout);
            }
            loop.push_back(Now() - t0);
            std::fill(keys.begin(), keys.end(), 0);
            for (u32 t = 0; t < Textures; ++t) {
                keys[t] = Vulkan::TextureKey(sharps[t], 0);
            }
        }
        const u64 hits = textures.sets.hits - hits_before;
        if (hits != u64{Binds} * Rounds) {
            std::printf("only %llu of %llu binds hit the texture set\n",
                        static_cast<unsigned long long>(hits),
                        static_cast<unsigned long long>(u64{Binds} * Rounds));
            status = 1;
        }
        runtime.FlushBarriers();
        rasterizer.Finish();
        AmdGpu::SetFenceRangeCheck(nullptr);
        const double o = Median(ours);
        const double l = Median(loop);
        std::printf("%-56s %12.0f /s\n", "stages of 8 textures through BindTextures (set hit)",
                    Binds / o);
        std::printf("%-56s %12.0f /s\n", "XXH3 of 8 keys and a copy of 8 image descriptors",
                    Binds / l);
        std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink & 0xFF));
        std::printf("\ntime of this system / the hash-and-copy loop\n");
        std::printf("ratio texture-set hit (aim: <= 4.00x): %.2fx\n", o / l);
    }
    return status;
}

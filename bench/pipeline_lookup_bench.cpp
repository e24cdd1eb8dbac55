// The pipeline lookup of a draw, on the machine's Vulkan device.
// 1. GetGraphicsPipeline of a built key beside what it cannot avoid: the key
//    refresh of the same registers, XXH3-64 of the 352-byte key, one
//    robin-map probe and one 352-byte comparison. Aim: within 1.2x.
// 2. A burst of 40 new graphics keys (render targets above 256x256): the
//    longest single lookup on the calling thread with background builds on
//    beside the same with them off. Aim: at most 0.1x.
// Programs are answered by a stand-in that hands out the modules of a corpus
// pair (vs_passthrough, ps_lit_long) compiled once, so every new key builds
// a real pipeline from real shaders. Rounds of the
// two ways alternate; medians are compared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>
#include <map>
#include <memory>
#include <vector>

#include <tsl/robin_map.h>
#include <xxhash.h>

#include "bench/bench_timing.h"
#include "corpus.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "port/port_settings.h"
#include "tests/video_core/renderer_vulkan/pipeline/synthetic_trailers.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace {

using Clock = std::chrono::steady_clock;
using Shader::HwStage;
using Shader::SwStage;

constexpr int kRounds = 9;
constexpr int kLookupRounds = 15;
constexpr int kLookups = 20'000;
constexpr int kBurst = 40;
constexpr u64 kFs = 0x1000'0000;
constexpr u64 kVs = 0x2000'0000;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using Bench::Median;

class Programs : public Vulkan::ProgramSource {
public:
    Programs(vk::Device device_, const Shader::Profile& profile_)
        : device{device_}, profile{profile_}, compiler{device_, profile} {
        vs_module = Compile(vs_case, vs);
        fs_module = Compile(fs_case, fs);
    }
    ~Programs() override {
        device.destroyShaderModule(vs_module);
        device.destroyShaderModule(fs_module);
    }
    vk::ShaderModule Compile(Corpus::Case& c, Shader::Info& info) {
        Shader::Backend::Bindings bindings{};
        u64 spirv_hash = 0;
        const vk::ShaderModule module =
            compiler.CompileModule(c.info, c.runtime_info, c.code, 0, bindings, spirv_hash);
        info = c.info;
        return module;
    }
    Vulkan::StageProgram GetProgram(Vulkan::PipelineSelection&, HwStage, SwStage sw,
                                    const Vulkan::ShaderParams& params,
                                    Shader::Backend::Bindings&) override {
        Vulkan::StageProgram p;
        p.info = sw == SwStage::Fragment ? &fs : &vs;
        p.module = sw == SwStage::Fragment ? fs_module : vs_module;
        p.stage_key = params.hash * 3 + u64(sw);
        return p;
    }
    const AmdGpu::ShaderBinaryTrailer* FindBinaryInfo(u64 address) override {
        return trailers.At(address);
    }
    vk::Device device;
    Shader::Profile profile;
    Vulkan::ShaderPrograms compiler;
    Corpus::Case vs_case{*Corpus::Find("vs_passthrough")};
    Corpus::Case fs_case{*Corpus::Find("ps_lit_long")};
    vk::ShaderModule vs_module{}, fs_module{};
    Shader::Info fs, vs;
    ProgramPlacement::SyntheticTrailers trailers;
};

// A triangle-list draw with one 512x512 RGBA8 target; blend selects the
// key's blend word, so every value below 1000 is a new key.
void SetDraw(AmdGpu::Regs& regs, u32 blend) {
    auto& a = regs.reg_array;
    const auto program = [&a](u32 stage, u64 address) {
        a[0x2C08 + 0x40 * stage] = u32(address >> 8);
        a[0x2C09 + 0x40 * stage] = u32(address >> 40);
    };
    program(0, kFs);
    program(1, kVs);
    a[0xC242] = 4;
    a[0xA202] = 1u << 4;
    a[0xA08E] = 0xF;
    a[0xA08F] = 0xF;
    a[0xA318] = 0x100;
    a[0xA318 + 1] = 512 / 8 - 1;
    a[0xA318 + 2] = 512 * 512 / 64 - 1;
    a[0xA318 + 4] = 10u << 2;
    // Factors 0-9 for colour source and destination and alpha source, alpha
    // blended separately: 1000 distinct valid words.
    const u32 n = blend % 1000;
    a[0xA1E0] = blend == 0 ? 0
                           : (1u << 30) | (1u << 29) | (n % 10) | ((n / 10) % 10) << 8 |
                                 ((n / 100) % 10) << 16 | 1u << 24;
}

volatile u64 sink = 0;

} // namespace

int main() {
    // The driver and binary caches start empty and stay out of the user's
    // folders.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("pipeline_lookup_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, folder);
    auto* game = Common::Singleton<Common::ElfInfo>::Instance();
    if (!game->IsFilled()) {
        game->Fill("", "pipeline lookup bench", 0, 0);
    }
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, false);
    auto liverpool = std::make_unique<AmdGpu::Liverpool>();
    Programs programs{instance.GetDevice(), Vulkan::BuildProfile(instance, 16, nullptr)};
    auto make_cache = [&] {
        auto cache =
            std::make_unique<Vulkan::PipelineCache>(instance, scheduler, liverpool.get(), 16);
        cache->SetProgramSource(&programs);
        return cache;
    };
    std::unique_ptr<Vulkan::PipelineCache> owned = make_cache();
    AmdGpu::Regs& regs = liverpool->regs;

    // 1. A built key.
    Vulkan::PipelineCache& cache = *owned;
    PortSettings::Get()->async_shaders = false;
    SetDraw(regs, 0);
    if (cache.GetGraphicsPipeline({}) == nullptr) {
        std::printf("the pipeline did not build; nothing to measure\n");
        return 1;
    }
    Vulkan::PipelineSelection selection;
    selection.regs = &regs;
    tsl::robin_map<Vulkan::GraphicsPipelineKey, int, Vulkan::GraphicsPipelineKeyHash> map;
    cache.RefreshGraphicsKey(selection);
    map.emplace(selection.key, 1);
    const Vulkan::GraphicsPipelineKey stored = selection.key;
    std::vector<double> lookups, limits;
    for (int round = 0; round < kLookupRounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < kLookups; ++i) {
            sink = sink + reinterpret_cast<std::uintptr_t>(cache.GetGraphicsPipeline({}));
        }
        lookups.push_back(Seconds(start));
        start = Clock::now();
        for (int i = 0; i < kLookups; ++i) {
            cache.RefreshGraphicsKey(selection);
            const u64 hash = XXH3_64bits(&selection.key, sizeof(selection.key));
            const auto it = map.find(selection.key, hash);
            sink = sink + (it != map.end()) +
                   (std::memcmp(&stored, &selection.key, sizeof(stored)) == 0);
        }
        limits.push_back(Seconds(start));
    }

    // 2. Bursts of new keys, background builds on and off alternating.
    std::vector<double> longest_async, longest_sync;
    u32 blend = 1;
    for (int round = 0; round < kRounds; ++round) {
        for (const bool async : {true, false}) {
            PortSettings::Get()->async_shaders = async;
            double longest = 0;
            for (int i = 0; i < kBurst; ++i) {
                SetDraw(regs, blend++);
                const auto start = Clock::now();
                sink = sink + reinterpret_cast<std::uintptr_t>(owned->GetGraphicsPipeline({}));
                longest = std::max(longest, Seconds(start));
            }
            (async ? longest_async : longest_sync).push_back(longest);
            // A fresh cache: no key of the next burst is built or pending.
            owned.reset();
            owned = make_cache();
        }
    }

    const double lookup_ns = Median(lookups) * 1e9 / kLookups;
    const double limit_ns = Median(limits) * 1e9 / kLookups;
    const double async_ms = Median(longest_async) * 1e3;
    const double sync_ms = Median(longest_sync) * 1e3;
    std::printf("GetGraphicsPipeline, built key:              %9.1f ns\n", lookup_ns);
    std::printf("refresh + XXH3-64 + probe + 352-byte compare: %9.1f ns\n", limit_ns);
    std::printf("longest lookup of %d new keys, async on:     %9.3f ms\n", kBurst, async_ms);
    std::printf("longest lookup of %d new keys, async off:    %9.3f ms\n", kBurst, sync_ms);
    std::printf("built lookup / refresh + hash + probe + compare = %.2fx (aim: at most 1.2x)\n",
                lookup_ns / limit_ns);
    std::printf("longest new-key lookup, async on / off = %.3fx (aim: at most 0.1x)\n",
                async_ms / sync_ms);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}

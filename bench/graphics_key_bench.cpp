// The per-draw description of a graphics pipeline: RefreshGraphicsKey over
// register files of plain, blended, multi-target and depth draws (programs
// answered by a stand-in) beside a loop that only copies the registers the
// refresh reads; and a stage specialization with 8 buffers, 8 images and 2
// samplers built and compared beside a memcmp of its descriptors.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "shader_recompiler/specialization.h"
#include "tests/video_core/renderer_vulkan/pipeline/synthetic_trailers.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"

namespace {

using Shader::HwStage;
using Shader::SwStage;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 15;
constexpr int DRAWS = 20000;
constexpr int SPECS = 20000;

// Answers the key builder's program queries from two fixed stage infos, so no shader is compiled
// and the timing covers the builder's own work plus these cheap lookups.
class Programs : public Vulkan::ProgramSource {
public:
    Programs() {
        fs.mrt_mask = 0xF;
        fs.sw_stage = SwStage::Fragment;
        vs.sw_stage = SwStage::Vertex;
    }
    Vulkan::StageProgram GetProgram(Vulkan::PipelineSelection&, HwStage, SwStage sw,
                                    const Vulkan::ShaderParams& params,
                                    Shader::Backend::Bindings&) override {
        Vulkan::StageProgram p;
        // Every stage other than Fragment gets the vertex info. The pointers refer to members, so
        // this object must outlive any use of the returned programs.
        p.info = sw == SwStage::Fragment ? &fs : &vs;
        // The handle is made from the hash, and the low bit keeps it from being null even for a
        // hash of 0. It names no real module, so it must never reach a Vulkan call.
        p.module = vk::ShaderModule{reinterpret_cast<VkShaderModule>(params.hash | 1)};
        p.stage_key = params.hash;
        return p;
    }
    const AmdGpu::ShaderBinaryTrailer* FindBinaryInfo(u64 address) override {
        return trailers.At(address);
    }
    Shader::Info fs;
    Shader::Info vs;
    ProgramPlacement::SyntheticTrailers trailers;
};

// The registers the refresh reads for a vertex and fragment draw.
std::vector<u32> ReadIndices() {
    // The list ends up with 118 indices: 30 here, 32 for the colour targets, 40 for the two stages
    // and 16 from the last loop. It has to follow what the refresh reads, or the copy is no longer
    // a fair limit.
    std::vector<u32> r{0xA003, 0xA010, 0xA011, 0xA012, 0xA013, 0xA08E, 0xA08F, 0xA1B3,
                       0xA1B4, 0xA1B6, 0xA1B8, 0xA1C4, 0xA1C5, 0xA202, 0xA203, 0xA204,
                       0xA205, 0xA207, 0xA2A8, 0xA2A9, 0xA2D5, 0xA2D6, 0xA2DB, 0xA2F8,
                       0xC242, 0xA000, 0xA10B, 0xA10C, 0xA10D, 0xA200};
    // Target blocks are 15 registers apart. Target 2, for example, adds 0xA336, 0xA33A and 0xA33B,
    // then 0xA1E2 from the separate array with one register per target.
    for (u32 i = 0; i < 8; ++i) {
        for (u32 o : {0u, 4u, 5u}) {
            r.push_back(0xA318 + 15 * i + o);
        }
        r.push_back(0xA1E0 + i);
    }
    // Two blocks of 20 registers, starting at 0x2C08 and 0x2C48, the same two registers in which
    // Draw sets the program addresses.
    for (u32 stage : {0u, 1u}) {
        for (u32 o = 0; o < 20; ++o) {
            r.push_back(0x2C08 + 0x40 * stage + o);
        }
    }
    for (u32 i = 0; i < 16; ++i) {
        r.push_back(0xA191 + i);
    }
    return r;
}

// Builds the register file of one draw: 0 is plain, 1 blended, 2 has four targets and 3 uses
// depth. The second program address also changes with the variant, from 0x200000 to 0x200003.
std::unique_ptr<AmdGpu::Regs> Draw(int variant) {
    auto regs = std::make_unique<AmdGpu::Regs>();
    auto set = [&](u32 i, u32 v) { regs->reg_array[i] = v; };
    set(0x2C08, 0x100000);
    set(0x2C48, 0x200000 + variant);
    set(0xC242, 4);
    set(0xA202, 1u << 4);
    set(0xA08F, 0xFFFF);
    set(0xA1B6, 8);
    // The mask in 0xA08E has four bits per target, so four targets need 0xFFFF and one needs 0xF.
    const u32 targets = variant == 2 ? 4 : 1;
    set(0xA08E, targets == 4 ? 0xFFFF : 0xF);
    // Uses the same stride of 15 as ReadIndices: target 3 sets 0xA345 to 0x1003 and 0xA349 to
    // 0x28.
    for (u32 i = 0; i < targets; ++i) {
        set(0xA318 + 15 * i, 0x1000 + i);
        set(0xA318 + 15 * i + 4, 10u << 2);
    }
    if (variant == 1) {
        set(0xA1E0, (1u << 30) | 4 | (5u << 8));
    }
    if (variant == 3) {
        set(0xA010, 3);
        set(0xA012, 0x4000);
        set(0xA200, (1u << 1) | (1u << 2) | (1u << 4));
    }
    return regs;
}

template <typename F>
double Seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// 8 buffers at flat dwords 0.., 8 images at 32.., 2 samplers at 96...
Shader::Info SpecStage() {
    Shader::Info info;
    info.sw_stage = SwStage::Fragment;
    info.hw_stage = HwStage::fs;
    // Buffers take dwords 0 to 31, images 32 to 95 and samplers 96 to 103. The rest of the 128
    // stays zero but is still copied and compared by the memcmp loop.
    info.flat_buffer.assign(128, 0);
    for (u16 i = 0; i < 8; ++i) {
        Shader::BufferResource b;
        b.sharp_source = Shader::SharpSource::FlatRange;
        b.flat_offsets = {u16(4 * i), 0, 0, 0};
        // Odd buffers are formatted and even ones are not, so the specialization meets both kinds.
        b.is_formatted = i & 1;
        info.buffers.push_back(b);
        // Four dwords per buffer: buffer 3 has base 0x4000 and fills dwords 12 to 15, matching its
        // flat offset of 12.
        const std::array<u32, 4> v{0x1000u * (i + 1), 16u << 16, 64, 4 | (14u << 15) | (7u << 12)};
        std::copy(v.begin(), v.end(), info.flat_buffer.begin() + 4 * i);
        Shader::ImageResource im;
        im.sharp_source = Shader::SharpSource::FlatRange;
        im.flat_offsets = {u16(32 + 8 * i), 0, 0, 0, 0, 0, 0, 0};
        info.images.push_back(im);
        // Only four of the eight dwords are given and the others are zero. Image 3 fills dwords 56
        // to 63.
        const std::array<u32, 8> t{0x1000u * (i + 1), 10u << 20, 63 | (63 << 14), 9u << 28};
        std::copy(t.begin(), t.end(), info.flat_buffer.begin() + 32 + 8 * i);
    }
    for (u16 i = 0; i < 2; ++i) {
        Shader::SamplerResource s;
        s.sharp_source = Shader::SharpSource::FlatRange;
        s.flat_offsets = {u16(96 + 4 * i), 0, 0, 0};
        info.samplers.push_back(s);
        info.flat_buffer[96 + 4 * i] = 1u << 15;
    }
    return info;
}

} // namespace

int main() {
    Programs programs;
    Vulkan::GraphicsKeyBuilder builder{Vulkan::GraphicsKeyDevice{}, programs};
    std::array<std::unique_ptr<AmdGpu::Regs>, 4> draws;
    for (int i = 0; i < 4; ++i) {
        draws[i] = Draw(i);
    }
    const std::vector<u32> indices = ReadIndices();
    std::vector<u32> copied(indices.size());
    Vulkan::PipelineSelection selection;
    // Collects a result from every loop and is printed at the end, so the compiler cannot drop the
    // measured work.
    u64 sink = 0;
    std::vector<double> refresh, copy, spec, memcmp_times;

    const Shader::Info stage = SpecStage();
    Shader::RuntimeInfo runtime;
    runtime.sw_stage = SwStage::Fragment;
    runtime.hw_stage = HwStage::fs;
    // Built from the same inputs as the ones in the timed loop, so the comparison there is between
    // like descriptions and not cut short by differing descriptors.
    const Shader::StageSpecialization stored(stage, runtime, Shader::Profile{}, {});
    const std::vector<u32> stored_descriptors = stage.flat_buffer;
    std::vector<u32> gathered(stored_descriptors.size());

    // The four loops run in turn within each round, so a slow drift in machine speed touches all
    // of them and not just one side of a ratio.
    for (int round = 0; round < ROUNDS; ++round) {
        refresh.push_back(Seconds([&] {
            for (int i = 0; i < DRAWS; ++i) {
                // Cycles through the four variants, so each refresh sees other registers than the
                // one before.
                selection.regs = draws[i & 3].get();
                sink += builder.RefreshGraphicsKey(selection);
                sink += selection.key.stage_keys[0];
            }
        }));
        copy.push_back(Seconds([&] {
            for (int i = 0; i < DRAWS; ++i) {
                const AmdGpu::Regs& regs = *draws[i & 3];
                for (std::size_t k = 0; k < indices.size(); ++k) {
                    copied[k] = regs.reg_array[indices[k]];
                }
                sink += copied[i % copied.size()];
            }
        }));
        spec.push_back(Seconds([&] {
            for (int i = 0; i < SPECS; ++i) {
                // Constructed inside the loop because the figure covers building as well as
                // comparing.
                const Shader::StageSpecialization current(stage, runtime, Shader::Profile{}, {});
                sink += stored == current;
            }
        }));
        memcmp_times.push_back(Seconds([&] {
            for (int i = 0; i < SPECS; ++i) {
                // Gather the descriptors the stage binds, then compare them.
                std::memcpy(gathered.data(), stage.flat_buffer.data(), gathered.size() * 4);
                // The contents are equal, so memcmp has to go through all 512 bytes.
                sink += std::memcmp(gathered.data(), stored_descriptors.data(),
                                    gathered.size() * 4) == 0;
            }
        }));
    }
    const double refresh_rate = DRAWS / Median(refresh);
    const double copy_rate = DRAWS / Median(copy);
    const double spec_rate = SPECS / Median(spec);
    const double memcmp_rate = SPECS / Median(memcmp_times);
    std::printf("graphics pipeline description (median of %d interleaved rounds):\n", ROUNDS);
    std::printf("  RefreshGraphicsKey            %12.0f draws/s   copy of its %zu registers "
                "(limit) %12.0f /s\n",
                refresh_rate, indices.size(), copy_rate);
    std::printf("  specialization build+compare  %12.0f /s        gather+memcmp of its "
                "descriptors (limit) %12.0f /s\n",
                spec_rate, memcmp_rate);
    std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(sink));
    // Rates are the inverse of times, so the copy's rate goes on top: 10 M copies/s against 4 M
    // refreshes/s means a refresh takes 2.5 times as long.
    std::printf("ratio key refresh time/register copy: %.2f (aim <= 3)\n",
                copy_rate / refresh_rate);
    std::printf("ratio specialization time/descriptor memcmp: %.2f (aim <= 4)\n",
                memcmp_rate / spec_rate);
    return 0;
}

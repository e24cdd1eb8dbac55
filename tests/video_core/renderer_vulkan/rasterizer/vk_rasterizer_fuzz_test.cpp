// Mutated command streams through the command processor and the rasterizer
// on lavapipe, with both built under AddressSanitizer: DMA fills and copies,
// GDS reads and writes, label, end-of-shader and end-of-pipe writes with
// addresses inside the arena, at its end, past it and in GDS, cut and with
// flipped bits. No access may leave the arena (a guard page follows it) or
// GDS. A stream that reaches one of the command processor's stops counts as
// refused; the stop is turned into an exception here so that the run goes on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "shader_recompiler/info.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_shader_hle.h"

namespace {

const bool quiet_log = [] { return setenv("TARVEX_GPU_LOG", "critical", 0) == 0; }();

struct StreamStopped {};
thread_local bool catch_stops = false;

using AmdGpu::Testing::GuestArena;

} // namespace

// The linker sends calls of the two stop functions here, and the memory
// manager's mapped-extent question about the arena (which the runtime does
// not know) to the arena's own answer.
extern "C" {
[[noreturn]] void __real__Z16assert_fail_implv();
[[noreturn]] void __real__Z16unreachable_implv();
u64 __real__Z20runtime_memory_clampmm(u64 address, u64 size);

[[noreturn]] void __wrap__Z16assert_fail_implv() {
    if (catch_stops) {
        throw StreamStopped{};
    }
    __real__Z16assert_fail_implv();
}

[[noreturn]] void __wrap__Z16unreachable_implv() {
    if (catch_stops) {
        throw StreamStopped{};
    }
    __real__Z16unreachable_implv();
}

u64 __wrap__Z20runtime_memory_clampmm(u64 address, u64 size) {
    if (address < GuestArena::Base || address >= GuestArena::Base + GuestArena::Size) {
        return 0;
    }
    return std::min(size, GuestArena::Base + GuestArena::Size - address);
}
}

namespace {

using AmdGpu::Testing::InterruptCounter;
using AmdGpu::Testing::Pm4;
using AmdGpu::Testing::RunGraphics;

class Generator {
public:
    explicit Generator(u64 seed) : rng{seed} {}

    u32 Below(u32 n) { return u32(rng() % n); }

    // Inside the arena, at its last bytes, past it, or a GDS-sized offset.
    u64 Address() {
        switch (Below(4)) {
        case 0:
            return GuestArena::Base + (Below(GuestArena::Size) & ~3u);
        case 1:
            return GuestArena::Base + GuestArena::Size - Below(256);
        case 2:
            return GuestArena::Base + GuestArena::Size + Below(1 << 16);
        default:
            return Below(1 << 17);
        }
    }
    u32 Bytes() { return Below(4) == 0 ? Below(1 << 21) : Below(4096); }

    // A valid stream of the packets that reach the rasterizer.
    Pm4 Valid() {
        Pm4 s;
        const u32 packets = 1 + Below(8);
        for (u32 i = 0; i < packets; ++i) {
            switch (Below(7)) {
            case 0:
                s.WriteData(Address() & ~3ull, {u32(rng()), u32(rng())});
                break;
            case 1:
            case 2:
                s.DmaData(Below(4), Below(4), Address(), Address(), Bytes());
                break;
            case 3:
                s.Eos(Address(), 1 + Below(2), Below(2) << 16 | Below(1 << 17));
                break;
            case 4:
                s.Eop(Address(), Below(4), Below(3), rng());
                break;
            case 5:
                s.SetRegs(0xC24C, {Below(3)}).Op(0x2D, {Below(16), 0});
                break;
            default:
                s.Op(0x15, {1 + Below(4), 1, 1, 1});
                break;
            }
        }
        return s;
    }

    // The stream with bit flips, overwritten words and a cut end.
    std::vector<u32> Mutated() {
        std::vector<u32> words = Valid().words;
        const u32 edits = Below(4);
        for (u32 e = 0; e < edits; ++e) {
            u32& w = words[Below(u32(words.size()))];
            w = Below(2) ? w ^ (1u << Below(32)) : u32(rng());
        }
        if (Below(3) == 0) {
            words.resize(1 + Below(u32(words.size())));
        }
        return words;
    }

    std::mt19937_64 rng;
};

class RasterizerFuzzTest : public TestSupport::VulkanInstanceTest {
protected:
    // A command processor and rasterizer over the guest arena, caching into
    // a folder of the test's own.
    void BuildStack() {
        ASSERT_TRUE(arena.ok) << "guest arena address taken";
        auto* game = Common::Singleton<Common::ElfInfo>::Instance();
        if (!game->IsFilled()) {
            game->Fill("", "rasterizer fuzz", 0, 0);
        }
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root.path());
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
        runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
        lp = std::make_unique<AmdGpu::Liverpool>();
        lp->guest_memory_check = GuestArena::Contains;
        rasterizer = std::make_unique<Vulkan::Rasterizer>(Shared(), *scheduler, *runtime, lp.get());
        rasterizer->MapMemory(GuestArena::Base, GuestArena::Size);
    }

    void ReleaseStack() {
        rasterizer->Finish();
        rasterizer.reset();
        lp.reset();
    }

    GuestArena arena;
    TestSupport::TempDir cache_root;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<AmdGpu::Liverpool> lp;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

TEST_F(RasterizerFuzzTest, MutatedStreamsStayInsideTheArenaAndGds) {
    AmdGpu::SetFenceRangeCheck(GuestArena::Contains);
    InterruptCounter irqs;
    ASSERT_NO_FATAL_FAILURE(BuildStack());
    ASSERT_EQ(lp->rasterizer, rasterizer.get());

    Generator fuzz{0xD3A};
    constexpr u32 Streams = 20'000;
    u32 finished = 0, held = 0, stopped = 0;
    catch_stops = true;
    for (u32 i = 0; i < Streams; ++i) {
        const std::vector<u32> words = fuzz.Mutated();
        // At the arena's end half of the time: a read past it faults.
        const u64 offset =
            i % 2 ? GuestArena::Size - words.size() * 4 : 0x80000 + fuzz.Below(256) * 4;
        std::memcpy(GuestArena::At(offset), words.data(), words.size() * 4);
        try {
            (RunGraphics(*lp, {GuestArena::At(offset), words.size()}, 8) ? finished : held)++;
        } catch (const StreamStopped&) {
            ++stopped;
        }
        lp->nested_depth = 0;
        if (i % 64 == 63) {
            rasterizer->OnSubmit();
            rasterizer->Flush();
        }
    }
    catch_stops = false;
    ReleaseStack();
    AmdGpu::SetFenceRangeCheck(nullptr);
    std::printf("fuzz: %u streams: %u finished, %u held in a wait, %u stopped\n", Streams, finished,
                held, stopped);
    EXPECT_EQ(finished + held + stopped, Streams);
    EXPECT_GT(finished, Streams / 2);
}

// Random V#s of every buffer kind bound for one stage: addresses in the
// arena, at its end, past it, low or arbitrary, sizes up to the whole 32-bit
// range. Nothing is read outside the arena, the fixed tables are never
// written past, and every descriptor is a buffer of the bind or null.
TEST_F(RasterizerFuzzTest, RandomBufferSharpsBindInsideTheirLimits) {
    ASSERT_NO_FATAL_FAILURE(BuildStack());

    Generator fuzz{0xB1D};
    auto info = std::make_unique<Shader::Info>();
    u32 bound = 0;
    for (u32 round = 0; round < 2000; ++round) {
        info->buffers.count = 0;
        const u32 count = 1 + fuzz.Below(60);
        for (u32 i = 0; i < count && i < info->buffers.capacity(); ++i) {
            Shader::BufferResource resource{};
            resource.sharp_source = Shader::SharpSource::PerDword;
            const u64 address = fuzz.Below(5) == 0 ? fuzz.rng() : fuzz.Address();
            resource.inline_dwords = {
                u32(address), (u32(address >> 32) & 0xFFFu) | (fuzz.Below(4) << 16),
                fuzz.Below(2) ? fuzz.Bytes() : u32(fuzz.rng()), u32(fuzz.rng()) & 0x3FFFFFFFu};
            resource.buffer_kind = Shader::BufferKind(fuzz.Below(8) < 6 ? 0 : fuzz.Below(7));
            resource.is_written = u8(fuzz.Below(2));
            resource.is_formatted = u8(fuzz.Below(2));
            info->buffers.push_back(resource);
        }
        Shader::Backend::Bindings bindings{};
        Shader::PushData push{};
        u32 write_index = 0;
        rasterizer->BindBuffers(*info, nullptr, bindings, push, write_index);
        Vulkan::BindingState& state = rasterizer->Binding();
        ASSERT_LE(state.buffer_count, Vulkan::BindingState::MaxBuffers);
        ASSERT_EQ(write_index, state.buffer_count);
        for (u32 i = 0; i < state.buffer_count; ++i) {
            const vk::DescriptorBufferInfo& d = state.buffer_infos[i];
            ASSERT_TRUE(d.buffer ? d.range != VK_WHOLE_SIZE : d.range == VK_WHOLE_SIZE) << i;
            bound += d.buffer ? 1 : 0;
        }
        // Reset as a bind does.
        state.Reset();
        state.bound_buffers.clear();
        if (round % 64 == 63) {
            rasterizer->OnSubmit();
            rasterizer->Flush();
        }
    }
    ReleaseStack();
    EXPECT_GT(bound, 1000u) << "too few V#s reached the buffer cache";
}

// Random copy lists of the copy shader: list, source and destination V#s in
// the arena, at its end, past it or arbitrary, any stride, DIM_X up to
// 2^17, entries of random indices. Nothing is read outside the arena.
TEST_F(RasterizerFuzzTest, RandomCopyListsStayInsideTheArena) {
    ASSERT_NO_FATAL_FAILURE(BuildStack());

    Generator fuzz{0xC0B1};
    auto info = std::make_unique<Shader::Info>();
    info->pgm_hash = Vulkan::CopyShaderHash;
    const auto sharp = [&](u64 address, u32 stride) {
        Shader::BufferResource resource{};
        resource.sharp_source = Shader::SharpSource::PerDword;
        resource.inline_dwords = {u32(address), (u32(address >> 32) & 0xFFFFu) | stride << 16,
                                  fuzz.Below(2) ? fuzz.Bytes() : u32(fuzz.rng()), 0};
        return resource;
    };
    u32 replaced = 0;
    for (u32 round = 0; round < 3000; ++round) {
        // Entries: small indices half of the time, any otherwise.
        u32* words = static_cast<u32*>(GuestArena::At(0));
        for (u32 i = 0; i < 4096; ++i) {
            words[i] = fuzz.Below(2) ? fuzz.Below(1 << 12) : u32(fuzz.rng());
        }
        const u32 stride = fuzz.Below(3) == 0 ? fuzz.Below(1 << 14) : 4 * (1 + fuzz.Below(4));
        const u64 list = fuzz.Below(2) ? GuestArena::Base + fuzz.Below(1 << 14)
                                       : GuestArena::Base + GuestArena::Size - fuzz.Below(64);
        info->buffers.count = 0;
        info->buffers.push_back(sharp(fuzz.Below(8) ? list : fuzz.Address(), 12));
        info->buffers.push_back(sharp(fuzz.Address(), stride));
        info->buffers.push_back(sharp(fuzz.Address(), fuzz.Below(8) ? stride : fuzz.Below(64)));
        AmdGpu::ComputeProgram program{};
        program.dim_x = fuzz.Below(4) == 0 ? fuzz.Below(1 << 17) : fuzz.Below(64);
        replaced += Vulkan::ExecuteShaderHLE(*info, lp->regs, program, *rasterizer) ? 1 : 0;
        if (round % 64 == 63) {
            rasterizer->OnSubmit();
            rasterizer->Flush();
        }
    }
    ReleaseStack();
    EXPECT_GT(replaced, 1000u);
}

// 100,000 random T#/S# pairs through texture and sampler binding with
// random image and sampler counts and mip modes: T#s of random words and
// T#s shaped like real ones in and around the arena (under the sanitizer
// the arena lies past the 46-bit T# address range, so those are refused as
// unmapped). Nothing is read outside the arena, the descriptor tables are
// never written past, every image write points at entries of the bind's
// table or at the null entries, and a stage whose samplers do not fit is
// refused.
TEST_F(RasterizerFuzzTest, RandomTextureAndSamplerSharpsBindInsideTheTables) {
    ASSERT_NO_FATAL_FAILURE(BuildStack());

    Generator fuzz{0x7E5};
    auto info = std::make_unique<Shader::Info>();
    std::vector<AmdGpu::Image> images(64);
    std::vector<AmdGpu::Sampler> samplers(16);
    u32 pairs = 0;
    u32 refused = 0;
    while (pairs < 100000) {
        info->images.count = 0;
        info->samplers.count = 0;
        const u32 image_count = 1 + fuzz.Below(fuzz.Below(8) == 0 ? 64 : 4);
        const u32 sampler_count = fuzz.Below(fuzz.Below(8) == 0 ? 17 : 3);
        for (u32 i = 0; i < image_count; ++i) {
            Shader::ImageResource resource{};
            resource.is_array = u8(fuzz.Below(2));
            resource.mip_mode = Shader::MipMode(fuzz.Below(3));
            resource.mip_level = u8(fuzz.Below(16));
            info->images.push_back(resource);
            std::array<u64, 4> words{fuzz.rng(), fuzz.rng(), fuzz.rng(), fuzz.rng()};
            if (fuzz.Below(2) == 0) {
                // Shaped like a real 2D T#: a small size, a known format.
                words[0] = (fuzz.Address() >> 8) | u64{10} << 52 | (words[0] & (u64{3} << 62));
                words[1] = (words[1] & ~u64{0x3FFFFFFF}) | fuzz.Below(256) | fuzz.Below(256) << 14;
                words[1] = (words[1] & ~(u64{0xF} << 60)) | u64{9} << 60;
            }
            std::memcpy(&images[i], words.data(), sizeof(AmdGpu::Image));
        }
        for (u32 i = 0; i < sampler_count; ++i) {
            info->samplers.push_back(Shader::SamplerResource{});
            // Random reject fields over a few base S#s, so that few samplers
            // are made.
            std::array<u64, 2> words{fuzz.Below(4) * 0x1111, u64{fuzz.Below(4)} << 32};
            words[0] |= u64{fuzz.Below(8)} << 9;  // max_aniso
            words[0] |= u64{fuzz.Below(4)} << 29; // filter_mode
            words[1] |= u64{fuzz.Below(4)} << 26; // mip_filter
            words[1] |= u64{fuzz.Below(4)} << 62; // border_color_type
            std::memcpy(&samplers[i], words.data(), sizeof(AmdGpu::Sampler));
        }
        Vulkan::PreparedStage stage{};
        stage.images = images.data();
        stage.image_count = image_count;
        stage.samplers = samplers.data();
        stage.sampler_count = sampler_count;
        Vulkan::BindingState& state = rasterizer->Binding();
        state.Reset();
        state.set_writes.assign(image_count + sampler_count, {});
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        const bool bound =
            rasterizer->BindTextures(*info, &stage, bindings, write_index, barrier, false);
        const Vulkan::TextureBindingState& textures = rasterizer->Textures();
        ASSERT_LE(textures.image_info_count, Vulkan::TextureBindingState::MaxImageInfos);
        refused += bound ? 0 : 1;
        if (bound) {
            ASSERT_EQ(write_index, image_count + sampler_count);
        }
        for (u32 w = 0; w < write_index; ++w) {
            const vk::WriteDescriptorSet& write = state.set_writes[w];
            const auto* first = write.pImageInfo;
            const bool in_table = first >= textures.image_infos.data() &&
                                  first + write.descriptorCount <=
                                      textures.image_infos.data() + textures.image_info_count;
            const bool null = first >= textures.null_infos.data() &&
                              first + write.descriptorCount <=
                                  textures.null_infos.data() + textures.null_infos.size();
            ASSERT_TRUE(in_table || null) << w;
        }
        rasterizer->ReleaseBoundImages();
        const_cast<Vulkan::TextureBindingState&>(textures).ResetBind();
        pairs += std::max(image_count, sampler_count);
        if (pairs % 4096 < 64) {
            rasterizer->OnSubmit();
            rasterizer->Flush();
        }
    }
    EXPECT_GT(refused, 0u) << "no stage ran out of descriptor room";
    ReleaseStack();
}

} // namespace

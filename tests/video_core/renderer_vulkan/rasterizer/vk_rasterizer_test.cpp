// The rasterizer on lavapipe behind the real command processor, over the
// runtime's guest memory with its fault handler: packets reach guest memory
// as a plain C++ model of them says, on the host path and on the GPU path.
// Reserves the guest range and installs the process's fault handler, so it
// runs on its own. Validation is on; any message fails.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/port_stats.h"
#include "common/singleton.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace {

using AmdGpu::InterruptId;
using AmdGpu::Testing::InSwitchChild;
using AmdGpu::Testing::InterruptCounter;
using AmdGpu::Testing::Pm4;
using AmdGpu::Testing::RunSwitchChild;
using AmdGpu::Testing::WaitFor;

constexpr u64 Guest = 0x10'8000'0000ull;
constexpr u64 GuestSize = 2ull << 20;
constexpr u64 StreamAt = 1ull << 20;
constexpr s32 Fixed = 0x10;
constexpr s32 ReadWrite = 0x33;
constexpr u32 GdsBytes = 65536;

bool InGuest(u64 address, u64 size) {
    return Core::MemoryManager::Instance()->IsValidGpuMapping(address, size);
}

// Guest memory and GDS as the packets leave them.
struct Model {
    std::vector<u8> memory = std::vector<u8>(GuestSize);
    std::vector<u8> gds = std::vector<u8>(GdsBytes);

    u8* At(u64 address) { return memory.data() + (address - Guest); }
    void Fill(u8* to, u32 bytes, u32 value) {
        for (u32 i = 0; i < bytes; i += 4) {
            std::memcpy(to + i, &value, 4);
        }
    }
};

class RasterizerTest : public TestSupport::VulkanInstanceTest {
protected:
    static void SetUpTestSuite() {
        runtime_memory_reserve();
        runtime_fault_install();
        runtime_set_gpu_enabled(true);
    }
    static void TearDownTestSuite() { runtime_set_gpu_enabled(false); }

    void SetUp() override {
        VulkanInstanceTest::SetUp();
        auto* game = Common::Singleton<Common::ElfInfo>::Instance();
        if (!game->IsFilled()) {
            game->Fill("", "rasterizer test", 0, 0);
        }
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root.path());
        ASSERT_EQ(guest_memory::direct_allocate(0, 1ll << 40, GuestSize, 0, 0, &offset), 0);
        u64 address = Guest;
        ASSERT_EQ(guest_memory::direct_map(&address, GuestSize, ReadWrite, Fixed,
                                           static_cast<s64>(offset), 0),
                  0);
        for (u64 i = 0; i < GuestSize; ++i) {
            reinterpret_cast<u8*>(Guest)[i] = u8(i * 7 + 3);
        }
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), true);
        runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        liverpool->guest_memory_check = InGuest;
        AmdGpu::SetFenceRangeCheck(InGuest);
        AmdGpu::SetGuestReadableCheck(Core::IsReadableGuestRange);
    }
    void TearDown() override {
        rasterizer.reset();
        liverpool.reset();
        AmdGpu::SetFenceRangeCheck(nullptr);
        AmdGpu::SetGuestReadableCheck(nullptr);
        runtime.reset();
        scheduler.reset();
        EXPECT_EQ(guest_memory::direct_unmap(Guest, GuestSize), 0);
        EXPECT_EQ(guest_memory::direct_release(static_cast<s64>(offset), GuestSize), 0);
        VulkanInstanceTest::TearDown();
    }

    void Build() {
        rasterizer =
            std::make_unique<Vulkan::Rasterizer>(Shared(), *scheduler, *runtime, liverpool.get());
    }

    // Submits the stream from guest memory and waits for its end-of-pipe
    // interrupt, then for the command processor to go idle: it still drains
    // the rasterizer after the interrupt, and the test may destroy it next.
    void Run(const Pm4& stream, InterruptCounter& irqs) {
        const u32 before = irqs[InterruptId::GfxEop];
        const u32 idle_before = irqs[InterruptId::GpuIdle];
        liverpool->SubmitGfx(stream.words.empty() ? std::span<const u32>{} : PlaceStream(stream),
                             {});
        ASSERT_TRUE(WaitFor([&] { return irqs[InterruptId::GfxEop] > before; }));
        ASSERT_TRUE(WaitFor([&] { return irqs[InterruptId::GpuIdle] > idle_before; }));
    }
    static std::span<const u32> PlaceStream(const Pm4& stream) {
        u32* at = reinterpret_cast<u32*>(Guest + StreamAt);
        std::memcpy(at, stream.words.data(), stream.words.size() * 4);
        return {at, stream.words.size()};
    }

    u64 offset = 0;
    TestSupport::TempDir cache_root;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

// WRITE_DATA; DMA fill and copy over plain pages (host path); a GDS fill,
// GDS into memory (which makes those pages GPU-modified), a fill and a copy
// over them (GPU path); memory into GDS read back by an end-of-shader GDS
// write; an end-of-shader data write; an end-of-pipe fence. Built and
// destroyed twice.
TEST_F(RasterizerTest, PacketsReachGuestMemoryAsTheModelSays) {
    InterruptCounter irqs;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Build();
        ASSERT_TRUE(rasterizer->IsMapped(Guest, GuestSize));
        ASSERT_EQ(liverpool->rasterizer, rasterizer.get());
        Model model;
        std::memcpy(model.memory.data(), reinterpret_cast<const void*>(Guest), GuestSize);
        const u32 salt = 0x1000u * u32(round);
        const u64 plain = Guest + 0x10000, copy = Guest + 0x20000;
        const u64 gpu = Guest + 0x30000, gpu_copy = Guest + 0x40000;
        const u64 eos = Guest + 0x50000, eop = Guest + 0x60000;
        Pm4 stream;
        stream.WriteData(Guest, {0x11 + salt, 0x22 + salt, 0x33 + salt, 0x44 + salt});
        for (u32 i = 0; i < 4; ++i) {
            const u32 v = 0x11 * (i + 1) + salt;
            std::memcpy(model.At(Guest + i * 4), &v, 4);
        }
        stream.DmaData(2, 0, 0xA5A50000 + salt, plain, 0x2000);
        model.Fill(model.At(plain), 0x2000, 0xA5A50000 + salt);
        stream.DmaData(0, 0, plain + 0x100, copy, 0x1000);
        std::memcpy(model.At(copy), model.At(plain + 0x100), 0x1000);
        stream.DmaData(2, 1, 0xC0DE0000 + salt, 0x100, 0x100);
        model.Fill(model.gds.data() + 0x100, 0x100, 0xC0DE0000 + salt);
        stream.DmaData(1, 0, 0x100, gpu, 0x100);
        std::memcpy(model.At(gpu), model.gds.data() + 0x100, 0x100);
        stream.DmaData(2, 0, 0x77770000 + salt, gpu + 0x40, 0x80);
        model.Fill(model.At(gpu + 0x40), 0x80, 0x77770000 + salt);
        stream.DmaData(0, 0, gpu, gpu_copy, 0x100);
        std::memcpy(model.At(gpu_copy), model.At(gpu), 0x100);
        stream.DmaData(0, 1, Guest, 0x400, 16);
        std::memcpy(model.gds.data() + 0x400, model.At(Guest), 16);
        stream.Eos(eos, 1, 1u << 16 | 0x404);
        std::memcpy(model.At(eos), model.gds.data() + 0x404, 4);
        stream.Eos(eos + 16, 2, 0xE05 + salt);
        const u32 eos_value = 0xE05 + salt;
        std::memcpy(model.At(eos + 16), &eos_value, 4);
        stream.Eop(eop, 1, 2, 0x600D + salt);
        const u32 eop_value = 0x600D + salt;
        std::memcpy(model.At(eop), &eop_value, 4);
        std::memcpy(model.At(Guest + StreamAt), stream.words.data(), stream.words.size() * 4);

        Run(stream, irqs);
        // The GPU path wrote those pages; the host path did not.
        VideoCore::BufferCache& buffers = rasterizer->GetBufferCache();
        EXPECT_TRUE(buffers.IsRegionGpuModified(gpu, 0x100));
        EXPECT_TRUE(buffers.IsRegionGpuModified(gpu_copy, 0x100));
        EXPECT_FALSE(buffers.IsRegionGpuModified(plain, 0x2000));
        EXPECT_FALSE(buffers.IsRegionGpuModified(copy, 0x1000));
        // Reads of GPU-written pages fault and are served from the GPU.
        std::vector<u8> guest(GuestSize);
        std::memcpy(guest.data(), reinterpret_cast<const void*>(Guest), GuestSize);
        for (u64 at = 0; at < GuestSize; at += 4096) {
            ASSERT_EQ(std::memcmp(guest.data() + at, model.memory.data() + at, 4096), 0)
                << "page at offset " << std::hex << at;
        }
        rasterizer.reset();
        EXPECT_EQ(liverpool->rasterizer, nullptr);
    }
}

TEST_F(RasterizerTest, MisalignedFillIsSkippedAndAlignedOneLands) {
    Build();
    const u64 at = Guest + 0x8000;
    std::vector<u8> before(64);
    std::memcpy(before.data(), reinterpret_cast<const void*>(at), 64);
    rasterizer->FillBuffer(at + 2, 16, 0xDEADBEEF, false);
    rasterizer->FillBuffer(at, 18, 0xDEADBEEF, false);
    EXPECT_EQ(std::memcmp(before.data(), reinterpret_cast<const void*>(at), 64), 0);
    rasterizer->FillBuffer(at, 16, 0xDEADBEEF, false);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reinterpret_cast<const u32*>(at)[i], 0xDEADBEEF);
    }
}

// Past the mapped end the host paths stop at the mapping, whatever the
// packet was checked against; GDS ranges past GDS are skipped.
TEST_F(RasterizerTest, HostPathsStopAtTheMappedEnd) {
    Build();
    const u64 last = Guest + GuestSize - 8;
    rasterizer->FillBuffer(last, 64, 0x12345678, false);
    EXPECT_EQ(reinterpret_cast<const u32*>(last)[0], 0x12345678u);
    EXPECT_EQ(reinterpret_cast<const u32*>(last)[1], 0x12345678u);
    rasterizer->CopyBuffer(last, Guest, 64, false, false);
    EXPECT_EQ(
        std::memcmp(reinterpret_cast<const void*>(last), reinterpret_cast<const void*>(Guest), 8),
        0);
    rasterizer->FillBuffer(GdsBytes - 4, 8, 1, true);
    EXPECT_EQ(rasterizer->ReadDataFromGds(GdsBytes - 2), 0u);
}

TEST_F(RasterizerTest, DrawWithoutIndicesCountsAndRecordsNothing) {
    Build();
    liverpool->regs.reg_array[0xC24C] = 0;
    const u64 draws = PortStats::draws.load();
    const u64 recorded = scheduler->RecordedCommands();
    rasterizer->Draw(false, 0, nullptr);
    EXPECT_EQ(PortStats::draws.load(), draws + 1);
    EXPECT_EQ(scheduler->RecordedCommands(), recorded);
}

TEST_F(RasterizerTest, GpuSideThreads) {
    Build();
    EXPECT_FALSE(rasterizer->IsGpuSideThread());
    bool on_processor = false;
    liverpool->SendCommand<true>([&] { on_processor = rasterizer->IsGpuSideThread(); });
    EXPECT_TRUE(on_processor);
    // With a draw pipe its recording thread records; without, the command
    // processor's thread does.
    if (Vulkan::DrawPipe* pipe = rasterizer->Pipe()) {
        ASSERT_TRUE(AmdGpu::Testing::WaitFor([&] { return pipe->StageBThreadId() != 0; }));
        EXPECT_TRUE(rasterizer->IsGpuSideThreadId(pipe->StageBThreadId()));
        EXPECT_FALSE(rasterizer->IsGpuSideThreadId(rasterizer->GetGpuCommandProcessorThreadId()));
    } else {
        EXPECT_TRUE(rasterizer->IsGpuSideThreadId(rasterizer->GetGpuCommandProcessorThreadId()));
    }
    bool on_helper = false;
    std::thread{[&] {
        Vulkan::BindHelper::on_helper = true;
        on_helper = rasterizer->IsGpuSideThread();
    }}.join();
    EXPECT_TRUE(on_helper);
    // Nothing is posted, so nothing is pending.
    rasterizer->NotePendingGpuWrite(Guest, 4);
    EXPECT_FALSE(rasterizer->PendingWriteOverlaps(Guest, 4));
}

TEST_F(RasterizerTest, UnmappedRangesAreNotTheGpuSides) {
    Build();
    EXPECT_FALSE(rasterizer->IsMapped(Guest, 0));
    EXPECT_FALSE(rasterizer->OnWriteFault(0x7000'0000'0000ull, false));
    EXPECT_FALSE(rasterizer->ReadMemory(0x7000'0000'0000ull, 4, false));
    const u64 faults = PortStats::tracker_faults.load();
    EXPECT_FALSE(rasterizer->OnWriteFault(Guest + GuestSize, false));
    EXPECT_EQ(PortStats::tracker_faults.load(), faults);
    EXPECT_TRUE(rasterizer->InvalidateMemory(Guest, 4096, false));
}

// A DMA fill that starts at a metadata surface clears it in the
// rasterizer's texture cache; a record inside the range, not at its start,
// stays as it was.
TEST_F(RasterizerTest, DmaFillAtAMetadataSurfaceMarksItCleared) {
    using VideoCore::MetaType;
    InterruptCounter irqs;
    Build();
    VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
    const u64 htile = Guest + 0x70000, inside = htile + 0x100;
    textures.RegisterMeta(htile, {MetaType::HTile, 3, 9, 1, 0x0F0F, false, true});
    textures.RegisterMeta(inside, {MetaType::CMask, 4, 10, 1, 0x00FF, false, true});
    Pm4 stream;
    stream.DmaData(2, 0, 0xFFFF'FFFF, htile, 0x400);
    stream.Eop(Guest + 0x60000, 1, 2, 1);
    Run(stream, irqs);
    EXPECT_EQ(reinterpret_cast<const u32*>(htile)[0xFF], 0xFFFF'FFFFu);
    auto meta = textures.FindMetaEntry(htile);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->clear_mask, ~0u);
    EXPECT_FALSE(meta->written);
    meta = textures.FindMetaEntry(inside);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->clear_mask, 0x00FFu);
    EXPECT_TRUE(meta->written);
}

// A DMA fill or copy on the host path writes guest memory past the page
// watch: the image under the destination is marked CPU-dirty by the
// transfer itself. Here the image's first page had lost its watch to a
// write just before the image (it stays clean then), so no fault would
// tell.
TEST_F(RasterizerTest, HostDmaWritesMarkTheImageUnderThemDirty) {
    Build();
    VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
    struct Case {
        const char* name;
        u64 image_at;
        void (*write)(Vulkan::Rasterizer&, u64 at);
    };
    const Case cases[] = {
        {"fill", Guest + 0x90100,
         [](Vulkan::Rasterizer& r, u64 at) { r.FillBuffer(at, 64, 0x5A5A5A5A, false); }},
        {"copy", Guest + 0xA0100,
         [](Vulkan::Rasterizer& r, u64 at) {
             r.CopyBuffer(at, Guest + 0x10000, 64, false, false);
         }},
    };
    for (const Case& c : cases) {
        VideoCore::TextureCache::ImageDesc desc{};
        VideoCore::ImageInfo& info = desc.info;
        info.guest_address = c.image_at;
        info.pixel_format = vk::Format::eR8G8B8A8Unorm;
        info.type = AmdGpu::ImageType::Color2D;
        info.width = info.height = info.pitch = 64;
        info.bits_per_element = 32;
        info.UpdateSize();
        desc.view_info.type = AmdGpu::ImageType::Color2D;
        desc.view_info.format = info.pixel_format;
        const VideoCore::ImageId id = textures.FindImage(desc);
        textures.UpdateImage(id);
        VideoCore::Image& image = textures.GetImage(id);
        textures.InvalidateMemory(c.image_at - 4, 4);
        ASSERT_GT(image.track_address, c.image_at) << c.name << ": the first page is unwatched";
        ASSERT_EQ(image.flags & VideoCore::ImageFlagBits::CpuDirty, 0u) << c.name;
        c.write(*rasterizer, c.image_at);
        EXPECT_NE(image.flags & VideoCore::ImageFlagBits::CpuDirty, 0u) << c.name;
    }
    rasterizer->Finish();
}

// Each submission runs the texture cache's collector: an image freed while
// the GPU still owes the tick of its release is destroyed at the first
// submission after the GPU passed it, not before.
TEST_F(RasterizerTest, SubmissionsDestroyFreedImagesOnlyAfterTheirTick) {
    Build();
    VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
    VideoCore::TextureCache::ImageDesc desc{};
    VideoCore::ImageInfo& info = desc.info;
    info.guest_address = Guest + 0x80000;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = info.height = info.pitch = 64;
    info.levels = info.layers = 1;
    info.bits_per_element = 32;
    info.guest_size = 64 * 64 * 4;
    ASSERT_FALSE(VideoCore::IsRefusedRequest(info));
    const VideoCore::ImageId id = textures.FindImage(desc);
    ASSERT_TRUE(textures.IsImageLive(id));
    {
        std::scoped_lock lock{textures.ImageMutex()};
        textures.FreeImage(id);
    }
    // The release's submission waits for the host.
    const vk::Device device = Shared().GetDevice();
    const vk::StructureChain<vk::SemaphoreCreateInfo, vk::SemaphoreTypeCreateInfo> chain{
        {}, {vk::SemaphoreType::eTimeline, 0}};
    const vk::UniqueSemaphore gate = device.createSemaphoreUnique(chain.get());
    Vulkan::SubmitInfo held{};
    held.wait_semaphores[0] = *gate;
    held.wait_ticks[0] = 1;
    held.num_wait = 1;
    scheduler->Flush(held);
    const u64 ticks = textures.GcTick();
    rasterizer->OnSubmit();
    EXPECT_EQ(textures.GcTick(), ticks + 1);
    EXPECT_TRUE(textures.IsImageLive(id));

    const vk::SemaphoreSignalInfo open{*gate, 1};
    ASSERT_EQ(device.signalSemaphore(&open), vk::Result::eSuccess);
    rasterizer->Finish();
    scheduler->PopPendingOperations();
    EXPECT_TRUE(textures.IsImageLive(id)) << "destroyed only by the collector";
    rasterizer->OnSubmit();
    EXPECT_FALSE(textures.IsImageLive(id));
    EXPECT_EQ(textures.ReclaimedImages(), 1u);
}

// ---- Switches read once per process, one child process per value ----

TEST_F(RasterizerTest, NullGpuChild) {
    if (!InSwitchChild()) {
        GTEST_SKIP() << "runs in a child of NullGpuLeavesTheProcessorAlone";
    }
    Build();
    const char* null_gpu = std::getenv("TARVEX_NULL_GPU");
    EXPECT_EQ(liverpool->rasterizer == nullptr, null_gpu != nullptr && null_gpu[0] == '1');
}

TEST_F(RasterizerTest, NullGpuLeavesTheProcessorAlone) {
    if (InSwitchChild()) {
        GTEST_SKIP();
    }
    EXPECT_EQ(RunSwitchChild("TARVEX_NULL_GPU", "1", "RasterizerTest.NullGpuChild"), 0);
    EXPECT_EQ(RunSwitchChild("TARVEX_NULL_GPU", nullptr, "RasterizerTest.NullGpuChild"), 0);
}

TEST_F(RasterizerTest, SplitChild) {
    if (!InSwitchChild()) {
        GTEST_SKIP() << "runs in a child of LongSubmissionsSplit";
    }
    Build();
    const char* limit = std::getenv("TARVEX_SPLIT_COMMANDS");
    testing::internal::CaptureStdout();
    for (int i = 0; i < 6; ++i) {
        while (scheduler->RecordedCommands() < 1000) {
            rasterizer->FillBuffer(0, 4, u32(i), true);
        }
        rasterizer->SplitLongSubmission();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = out.find("GPU: long submission split after", at)) != out.npos;
         ++at) {
        ++lines;
    }
    const bool splits = std::string{limit} == "1000";
    EXPECT_EQ(lines, splits ? 4u : 0u) << out;
    EXPECT_EQ(scheduler->RecordedCommands() < 1000, splits);
}

TEST_F(RasterizerTest, LongSubmissionsSplit) {
    if (InSwitchChild()) {
        GTEST_SKIP();
    }
    EXPECT_EQ(RunSwitchChild("TARVEX_SPLIT_COMMANDS", "1000", "RasterizerTest.SplitChild"), 0);
    EXPECT_EQ(RunSwitchChild("TARVEX_SPLIT_COMMANDS", "0", "RasterizerTest.SplitChild"), 0);
}

} // namespace

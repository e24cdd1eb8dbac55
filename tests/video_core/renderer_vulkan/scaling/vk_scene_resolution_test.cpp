// Scene proxy targets on lavapipe with the validation layer: a
// coordinate-coded 1920x1080 target proxied at 1280x720 against a plain
// nearest downscale, the (current, dirty) table driven through the
// runtime's transitions, eligibility and proxy sizes, size changes and
// pruning, the depth resample pass against the source texel it must pick,
// and the game size table.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/disabled_optimizations.h"
#include "tests/video_core/texture_cache/image_objects_fixture.h"
#include "video_core/renderer_vulkan/scaling/vk_scene_resolution.h"

namespace {
namespace SceneResolutionTest {

using Vulkan::SceneTargets;
using Vulkan::SceneResolution::Size;
using namespace VideoCore::Testing;
using Aspect = vk::ImageAspectFlagBits;

constexpr u32 Width = 1920;
constexpr u32 Height = 1080;

// Bytes of texel (x, y) of the coordinate-coded pattern.
std::array<u8, 4> Coded(u32 x, u32 y) {
    return {u8(x), u8(y), u8((x >> 8) | (y >> 8) << 4), 0xFF};
}

// The texel a nearest rescale from `from` texels to `to` picks for texel i:
// floor((i + 0.5) x from / to).
u32 Nearest(u32 i, u32 from, u32 to) {
    return std::min(from - 1, u32((u64(i) * 2 + 1) * from / (u64(to) * 2)));
}
u32 CountOf(const std::string& text, const std::string& line) {
    u32 count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

class SceneTargetsTest : public ImageObjectsTest {
protected:
    void SetUp() override {
        ImageObjectsTest::SetUp();
        targets = std::make_unique<SceneTargets>(
            Shared(), *scheduler, *runtime, [this](Common::SlotId slot, u64 identity) {
                if (slot >= slots.size() || slots[slot] == nullptr) {
                    return static_cast<VideoCore::Image*>(nullptr);
                }
                VideoCore::Image* image = slots[slot];
                return identity != 0 && image->uid != identity ? nullptr : image;
            });
    }
    void TearDown() override {
        targets.reset();
        ImageObjectsTest::TearDown();
    }

    // A single-level target in the next slot.
    Common::SlotId Target(vk::Format format, u32 width, u32 height, u16 levels = 1, u16 layers = 1,
                          u32 samples = 1) {
        u32 properties = 0;
        if (format == vk::Format::eD32Sfloat) {
            properties = VideoCore::ImageInfo::IsDepthProperty;
        } else if (format == vk::Format::eD32SfloatS8Uint) {
            properties = VideoCore::ImageInfo::IsDepthProperty | VideoCore::ImageInfo::HasStencil;
        }
        slots.push_back(
            &Make(MakeInfo(format, width, height, samples, levels, layers, properties)));
        return Common::SlotId(slots.size() - 1);
    }
    VideoCore::Image& ImageAt(Common::SlotId slot) { return *slots[slot]; }

    static VideoCore::ImageViewInfo ViewOf(vk::Format format, u32 level = 0) {
        VideoCore::ImageViewInfo view{};
        view.format = format;
        view.range.base.level = level;
        view.range.extent.levels = 1;
        view.range.extent.layers = 1;
        return view;
    }

    // The proxy's bytes of one aspect, read through Read.
    std::vector<u8> ReadProxy(Common::SlotId slot, Aspect aspect, u32 texel_bytes) {
        const SceneTargets::Target proxy = targets->Read(
            slot, ViewOf(ImageAt(slot).info.pixel_format), vk::PipelineStageFlagBits2::eTransfer,
            vk::AccessFlagBits2::eTransferRead);
        const SceneTargets::Entry* entry = targets->Find(ImageAt(slot).uid, 0);
        const vk::Extent3D extent = entry->image.CreateInfo().extent;
        const std::size_t bytes = std::size_t(extent.width) * extent.height * texel_bytes;
        HostBuffer& target = buffers.emplace_back(Shared(), bytes);
        const vk::BufferImageCopy region{0, 0, 0, {aspect, 0, 0, 1}, {}, extent};
        // Copied from the transfer layout and left in the one Read reported.
        const auto move = [&](vk::ImageLayout from, vk::ImageLayout to) {
            return vk::ImageMemoryBarrier2{vk::PipelineStageFlagBits2::eAllCommands,
                                           vk::AccessFlagBits2::eMemoryWrite,
                                           vk::PipelineStageFlagBits2::eAllCommands,
                                           vk::AccessFlagBits2::eMemoryRead,
                                           from,
                                           to,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           proxy.image,
                                           {ImageAt(slot).aspect_mask, 0, 1, 0, 1}};
        };
        const auto there = move(proxy.layout, vk::ImageLayout::eTransferSrcOptimal);
        const auto back = move(vk::ImageLayout::eTransferSrcOptimal, proxy.layout);
        scheduler->Record([image = proxy.image, buffer = *target.buffer, region, there,
                           back](vk::CommandBuffer cmd) {
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, there});
            cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, back});
        });
        scheduler->Finish();
        return {target.mapped, target.mapped + bytes};
    }

    // Renders nothing into the attachment but clears it to the colour: the
    // pass a reduced draw would record.
    void ClearAttachment(const SceneTargets::Target& proxy, vk::Extent2D extent,
                         std::array<float, 4> colour) {
        scheduler->Record(
            [view = proxy.view, layout = proxy.layout, extent, colour](vk::CommandBuffer cmd) {
                const vk::RenderingAttachmentInfo attachment{view,
                                                             layout,
                                                             {},
                                                             {},
                                                             {},
                                                             vk::AttachmentLoadOp::eClear,
                                                             vk::AttachmentStoreOp::eStore,
                                                             vk::ClearColorValue{colour}};
                cmd.beginRendering(vk::RenderingInfo{{}, {{0, 0}, extent}, 1, 0, attachment});
                cmd.endRendering();
            });
    }

    std::vector<VideoCore::Image*> slots;
    std::unique_ptr<SceneTargets> targets;
};

TEST_F(SceneTargetsTest, AProxyReadsBackAsANearestDownscale) {
    const Common::SlotId slot = Target(vk::Format::eR8G8B8A8Unorm, Width, Height);
    std::vector<u8> pattern(std::size_t(Width) * Height * 4);
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            std::memcpy(&pattern[(std::size_t(y) * Width + x) * 4], Coded(x, y).data(), 4);
        }
    }
    Upload(ImageAt(slot), pattern.data(), pattern.size());

    testing::internal::CaptureStdout();
    EXPECT_FALSE(targets->SetSize({1920, 1080}));
    EXPECT_TRUE(targets->SetSize({1280, 720}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Scene resolution: raster 1280x720, half-resolution targets 640x360, UI 1920x1080 "
              "(live)\n");

    const SceneTargets::Target proxy =
        targets->Attachment(slot, ViewOf(vk::Format::eR8G8B8A8Unorm));
    EXPECT_EQ(proxy.layout, vk::ImageLayout::eColorAttachmentOptimal);
    EXPECT_TRUE(ImageAt(slot).has_scene_proxy);
    EXPECT_TRUE(targets->proxied.contains(ImageAt(slot).uid));
    const std::vector<u8> read = ReadProxy(slot, Aspect::eColor, 4);
    ASSERT_EQ(read.size(), 1280u * 720 * 4);
    for (u32 y = 0; y < 720; ++y) {
        for (u32 x = 0; x < 1280; ++x) {
            const std::array<u8, 4> want = Coded(Nearest(x, Width, 1280), Nearest(y, Height, 720));
            ASSERT_EQ(std::memcmp(&read[(std::size_t(y) * 1280 + x) * 4], want.data(), 4), 0)
                << x << "," << y;
        }
    }
}

// Each step: what is done, then the proxy's (current, dirty) and the fills
// and resolves it recorded (counted from the debug lines).
TEST_F(SceneTargetsTest, FillsAndResolvesFollowTheTable) {
    const Common::SlotId slot = Target(vk::Format::eR8G8B8A8Unorm, Width, Height);
    VideoCore::Image& image = ImageAt(slot);
    targets->SetSize({1280, 720});
    targets->debug = true;
    const auto read_only = [&] {
        runtime->Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                         vk::PipelineStageFlagBits2::eFragmentShader,
                         vk::AccessFlagBits2::eShaderRead);
    };
    enum class Step { Attach, ReadOnly, ReadOnlyAgain, TransferWrite, StorageWrite, Get };
    struct Case {
        const char* name;
        Step step;
        bool current, dirty;
        u32 fills, resolves;
    };
    const std::vector<Case> cases{
        {"first attachment: filled, rendered into", Step::Attach, true, true, 1, 0},
        {"a read-only transition resolves", Step::ReadOnly, true, false, 0, 1},
        {"rendered into again, no fill", Step::Attach, true, true, 0, 0},
        {"into the layout it already has: still resolved", Step::ReadOnlyAgain, true, false, 0, 1},
        {"a transition without a dirty proxy records nothing", Step::ReadOnly, true, false, 0, 0},
        {"rendered into again", Step::Attach, true, true, 0, 0},
        {"a transfer write resolves, then the proxy is stale", Step::TransferWrite, false, false, 0,
         1},
        {"the next use fills it again", Step::Get, true, false, 1, 0},
        {"rendered into once more", Step::Attach, true, true, 0, 0},
        // The upscaler writes its output into the game's scene colour so.
        {"a storage write resolves, then the proxy is stale", Step::StorageWrite, false, false, 0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        switch (c.step) {
        case Step::Attach:
            targets->Attachment(slot, ViewOf(vk::Format::eR8G8B8A8Unorm));
            break;
        case Step::ReadOnlyAgain:
            // Settled in that layout since before the proxy was rendered into.
            ASSERT_TRUE(image.IsSettledIn(vk::ImageLayout::eShaderReadOnlyOptimal,
                                          vk::AccessFlagBits2::eShaderRead));
            [[fallthrough]];
        case Step::ReadOnly:
            read_only();
            break;
        case Step::TransferWrite:
            runtime->Transit(&image, vk::ImageLayout::eTransferDstOptimal,
                             vk::PipelineStageFlagBits2::eTransfer,
                             vk::AccessFlagBits2::eTransferWrite);
            break;
        case Step::StorageWrite:
            runtime->Transit(
                &image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite);
            break;
        case Step::Get:
            targets->Get(slot, 0);
            break;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        const SceneTargets::Entry* entry = targets->Find(image.uid, 0);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->current, c.current);
        EXPECT_EQ(entry->dirty, c.dirty);
        EXPECT_EQ(CountOf(out, "Scene fill: R8G8B8A8Unorm 1920x1080 level 0\n"), c.fills);
        EXPECT_EQ(CountOf(out, "Scene resolve: R8G8B8A8Unorm 1920x1080 level 0\n"), c.resolves);
        runtime->FlushBarriers();
    }
    scheduler->Finish();
}

// A resolve carries what was rendered into the proxy back into every texel
// of the native image.
TEST_F(SceneTargetsTest, AResolveBringsTheRenderedProxyBack) {
    const Common::SlotId slot = Target(vk::Format::eR8G8B8A8Unorm, Width, Height);
    targets->SetSize({1280, 720});
    const SceneTargets::Target proxy =
        targets->Attachment(slot, ViewOf(vk::Format::eR8G8B8A8Unorm));
    ClearAttachment(proxy, {1280, 720}, {0.0f, 1.0f, 0.0f, 1.0f});
    const std::vector<u8> native = Download(ImageAt(slot), std::size_t(Width) * Height * 4);
    for (std::size_t i = 0; i < native.size(); i += 4) {
        ASSERT_EQ(native[i + 0], 0u) << i / 4;
        ASSERT_EQ(native[i + 1], 0xFFu) << i / 4;
    }
    EXPECT_FALSE(targets->Find(ImageAt(slot).uid, 0)->dirty);
}

TEST_F(SceneTargetsTest, EligibilityAndProxySize) {
    using F = vk::Format;
    struct Case {
        const char* name;
        F format;
        u32 width, height;
        u16 levels, layers;
        Size raster;
        u64 disabled;
        bool eligible;
        u32 mip, proxy_width, proxy_height;
        u32 samples = 1;
    };
    const std::vector<Case> cases{
        {"scene colour", F::eR8G8B8A8Unorm, 1920, 1080, 1, 1, {1280, 720}, 0, true, 0, 1280, 720},
        {"half-size colour", F::eR8G8B8A8Unorm, 960, 540, 1, 1, {1280, 720}, 0, true, 0, 640, 360},
        {"level 2 of three", F::eR8G8B8A8Unorm, 960, 540, 3, 1, {1280, 720}, 0, true, 2, 160, 90},
        {"odd raster width",
         F::eR8G8B8A8Unorm,
         960,
         540,
         1,
         1,
         {1441, 810},
         0,
         false,
         0,
         1441,
         810},
        {"half size switched off",
         F::eR8G8B8A8Unorm,
         960,
         540,
         1,
         1,
         {1280, 720},
         Vulkan::NoHalfSceneTargetsBit,
         false,
         0,
         1280,
         720},
        {"scene depth", F::eD32Sfloat, 1920, 1080, 1, 1, {1280, 720}, 0, true, 0, 1280, 720},
        {"half-size depth with levels",
         F::eD32Sfloat,
         960,
         540,
         2,
         1,
         {1280, 720},
         0,
         false,
         0,
         640,
         360},
        {"scene colour with levels",
         F::eR8G8B8A8Unorm,
         1920,
         1080,
         2,
         1,
         {1280, 720},
         0,
         false,
         0,
         1280,
         720},
        {"two layers", F::eR8G8B8A8Unorm, 1920, 1080, 1, 2, {1280, 720}, 0, false, 0, 1280, 720},
        {"another size", F::eR8G8B8A8Unorm, 1280, 720, 1, 1, {1280, 720}, 0, false, 0, 1280, 720},
        {"four samples",
         F::eR8G8B8A8Unorm,
         1920,
         1080,
         1,
         1,
         {1280, 720},
         0,
         false,
         0,
         1280,
         720,
         4},
        // lavapipe cannot blit into it.
        {"B10G11R11",
         F::eB10G11R11UfloatPack32,
         1920,
         1080,
         1,
         1,
         {1280, 720},
         0,
         false,
         0,
         1280,
         720},
    };
    TestSupport::DisabledOptimizations disabled{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disabled.Set(c.disabled);
        targets->SetSize(c.raster);
        VideoCore::Image& image =
            ImageAt(Target(c.format, c.width, c.height, c.levels, c.layers, c.samples));
        EXPECT_EQ(targets->Eligible(image), c.eligible);
        EXPECT_EQ(targets->EligibleScene(image), c.eligible && c.width == 1920);
        EXPECT_EQ(targets->ProxySize(image, c.mip), vk::Extent2D(c.proxy_width, c.proxy_height));
    }
    // Seventeen levels never: lavapipe makes none that large, so the
    // description alone says so.
    VideoCore::Image& many = ImageAt(Target(vk::Format::eR8G8B8A8Unorm, 960, 540, 10));
    many.info.levels = 17;
    targets->SetSize({1280, 720});
    EXPECT_FALSE(targets->Eligible(many));
    // A multisampled target stays out while its single-sample backing is
    // the active one.
    VideoCore::Image& resolved = ImageAt(Target(vk::Format::eR8G8B8A8Unorm, 1920, 1080, 1, 1, 4));
    runtime->SetBackingSamples(&resolved, 1, false);
    ASSERT_EQ(resolved.backing->image.CreateInfo().samples, vk::SampleCountFlagBits::e1);
    EXPECT_FALSE(targets->Eligible(resolved));
    scheduler->Finish();
}

// A size change resolves every dirty proxy, waits, drops them all and says
// so once, with integer halves.
TEST_F(SceneTargetsTest, ASizeChangeResolvesAndDropsEveryProxy) {
    const Common::SlotId a = Target(vk::Format::eR8G8B8A8Unorm, Width, Height);
    const Common::SlotId b = Target(vk::Format::eR8G8B8A8Unorm, 960, 540);
    targets->SetSize({1280, 720});
    targets->Attachment(a, ViewOf(vk::Format::eR8G8B8A8Unorm));
    targets->Attachment(b, ViewOf(vk::Format::eR8G8B8A8Unorm));
    EXPECT_EQ(targets->SceneCount(), 2u);
    targets->debug = true;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(targets->SetSize({1281, 721}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountOf(out, "Scene resolve: "), 2u);
    EXPECT_EQ(CountOf(out, "Scene resolution: raster 1281x721, half-resolution targets 640x360, "
                           "UI 1920x1080 (live)\n"),
              1u);
    EXPECT_EQ(targets->SceneCount(), 0u);
    EXPECT_TRUE(targets->proxied.empty());
    EXPECT_TRUE(ImageAt(a).has_scene_proxy);
}

// The proxies of an image that is gone go at the next frame start, with
// their place in the recent lookups; the others stay.
TEST_F(SceneTargetsTest, ProxiesOfFreedImagesArePrunedAtTheNextFrameStart) {
    const Common::SlotId kept = Target(vk::Format::eR8G8B8A8Unorm, Width, Height);
    const Common::SlotId freed = Target(vk::Format::eR8G8B8A8Unorm, Width, Height);
    targets->SetSize({1280, 720});
    targets->Get(kept, 0);
    targets->Get(freed, 0);
    const u64 identity = ImageAt(freed).uid;
    slots[freed] = nullptr;
    EXPECT_FALSE(targets->SetSize({1280, 720}));
    EXPECT_EQ(targets->SceneCount(), 1u);
    EXPECT_EQ(targets->Find(identity, 0), nullptr);
    EXPECT_FALSE(targets->proxied.contains(identity));
    EXPECT_NE(targets->Find(ImageAt(kept).uid, 0), nullptr);
    // The slot reused by another image: a proxy of its own, none of the old.
    slots[freed] = &ImageAt(Target(vk::Format::eR8G8B8A8Unorm, Width, Height));
    EXPECT_NE(&targets->Get(freed, 0), nullptr);
    EXPECT_EQ(targets->SceneCount(), 2u);
    scheduler->Finish();
}

// A proxy the device cannot make (beyond its largest image) would leave the
// 1x1 stand-in to render into at raster size: the target stays native.
TEST_F(SceneTargetsTest, AProxyThatCannotBeMadeLeavesTheTargetNative) {
    const Common::SlotId slot = Target(vk::Format::eR8G8B8A8Unorm, Width, Height);
    const u32 beyond = Shared().GetProperties().limits.maxImageDimension2D + 1;
    targets->SetSize({beyond, 720});
    ASSERT_TRUE(targets->Eligible(ImageAt(slot)));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(targets->Reserve(slot, 0));
    EXPECT_FALSE(targets->Reserve(slot, 0));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountOf(out, "Scene resolution: no "), 1u) << out;
    EXPECT_FALSE(targets->Eligible(ImageAt(slot)));
    EXPECT_FALSE(targets->Find(ImageAt(slot).uid, 0)->current);
    // A new size may fit: the target is asked again.
    targets->SetSize({1280, 720});
    EXPECT_TRUE(targets->Eligible(ImageAt(slot)));
    EXPECT_TRUE(targets->Reserve(slot, 0));
}

// Proxies are optional device memory: without room in the budget the target
// stays native, the refusal said once per run; with room again (at a new
// size) the proxy is made and held in the budget until it goes.
TEST_F(SceneTargetsTest, WithoutRoomInTheDeviceBudgetTheTargetStaysNative) {
    const Common::SlotId slot = Target(vk::Format::eR8G8B8A8Unorm, Width, Height);
    targets->SetSize({1280, 720});
    ASSERT_TRUE(targets->Eligible(ImageAt(slot)));
    Vulkan::MemoryBudget& budget = Shared().GetMemoryBudget();
    const bool said_before = budget.Refused("Scene resolution");
    const u64 rest = budget.Left();
    ASSERT_TRUE(budget.Take("Test", rest, Vulkan::MemoryBudget::Source::Own));
    testing::internal::CaptureStdout();
    const bool reserved = targets->Reserve(slot, 0);
    const bool again = targets->Reserve(slot, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    budget.Give("Test", rest, Vulkan::MemoryBudget::Source::Own);
    EXPECT_FALSE(reserved);
    EXPECT_FALSE(again);
    // 1280x720 RGBA8: 3.5 MiB.
    EXPECT_EQ(CountOf(out, "Scene resolution: off (needs 4 MiB, 0 MiB left of a "),
              said_before ? 0u : 1u)
        << out;
    EXPECT_EQ(CountOf(out, "Scene resolution: no "), 0u) << out;
    EXPECT_FALSE(targets->Eligible(ImageAt(slot)));
    EXPECT_EQ(budget.HeldBy("Scene resolution"), 0u);
    targets->SetSize({960, 540});
    EXPECT_TRUE(targets->Eligible(ImageAt(slot)));
    EXPECT_TRUE(targets->Reserve(slot, 0));
    EXPECT_EQ(budget.HeldBy("Scene resolution"), 960u * 540u * 4u);
    scheduler->Finish();
    targets.reset();
    EXPECT_EQ(budget.HeldBy("Scene resolution"), 0u);
}

// A proxy holds its format's bytes a texel at the proxy's size: 4, 8 and
// 16 for RGBA8, RGBA16F and RGBA32F; once made, it takes from what is left
// only what the allocator counts (no reservation stays).
TEST_F(SceneTargetsTest, AProxyHoldsItsFormatsBytesATexel) {
    Vulkan::MemoryBudget& budget = Shared().GetMemoryBudget();
    targets->SetSize({1280, 720});
    const u64 left = budget.Left();
    const u64 allocated = Shared().GetDeviceLocalAllocationBytes();
    const struct {
        vk::Format format;
        u64 texel_bytes;
    } cases[] = {{vk::Format::eR8G8B8A8Unorm, 4},
                 {vk::Format::eR16G16B16A16Sfloat, 8},
                 {vk::Format::eR32G32B32A32Sfloat, 16}};
    u64 held = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(vk::to_string(c.format));
        const Common::SlotId slot = Target(c.format, Width, Height);
        ASSERT_TRUE(targets->Eligible(ImageAt(slot)));
        ASSERT_TRUE(targets->Reserve(slot, 0));
        held += 1280u * 720u * c.texel_bytes;
        EXPECT_EQ(budget.HeldBy("Scene resolution"), held);
        EXPECT_EQ(left - budget.Left(), Shared().GetDeviceLocalAllocationBytes() - allocated);
    }
    scheduler->Finish();
    targets.reset();
    EXPECT_EQ(budget.HeldBy("Scene resolution"), 0u);
}

// Depth ramps exactly representable as floats: texel (x, y) holds
// (y * 1920 + x) / 2^21.
float Ramp(u32 x, u32 y) {
    return float(y * Width + x) / float(1u << 21);
}

class SceneResampleTest : public SceneTargetsTest {
protected:
    // The depth ramp and a stencil value into level 0 of a depth target.
    void UploadDepth(VideoCore::Image& image, u8 stencil) {
        const std::size_t texels = std::size_t(Width) * Height;
        HostBuffer& staging = buffers.emplace_back(Shared(), texels * 5);
        for (u32 y = 0; y < Height; ++y) {
            for (u32 x = 0; x < Width; ++x) {
                const float depth = Ramp(x, y);
                std::memcpy(staging.mapped + (std::size_t(y) * Width + x) * 4, &depth, 4);
            }
        }
        std::memset(staging.mapped + texels * 4, stencil, texels);
        runtime->Transit(&image, vk::ImageLayout::eTransferDstOptimal, Stage::eCopy,
                         Access::eTransferWrite);
        runtime->FlushBarriers();
        std::vector<vk::BufferImageCopy> regions{
            {0, 0, 0, {Aspect::eDepth, 0, 0, 1}, {}, {Width, Height, 1}}};
        if (image.aspect_mask & Aspect::eStencil) {
            regions.push_back(
                {texels * 4, 0, 0, {Aspect::eStencil, 0, 0, 1}, {}, {Width, Height, 1}});
        }
        scheduler->Record([buffer = *staging.buffer, target = image.Handle(),
                           regions](vk::CommandBuffer cmd) {
            cmd.copyBufferToImage(buffer, target, vk::ImageLayout::eTransferDstOptimal, regions);
        });
    }

    // One aspect of the native image's level 0.
    std::vector<u8> DownloadAspect(VideoCore::Image& image, Aspect aspect, u32 texel_bytes) {
        const std::size_t bytes = std::size_t(Width) * Height * texel_bytes;
        HostBuffer& target = buffers.emplace_back(Shared(), bytes);
        runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal, Stage::eCopy,
                         Access::eTransferRead);
        runtime->FlushBarriers();
        const vk::BufferImageCopy region{0, 0, 0, {aspect, 0, 0, 1}, {}, {Width, Height, 1}};
        scheduler->Record(
            [buffer = *target.buffer, source = image.Handle(), region](vk::CommandBuffer cmd) {
                cmd.copyImageToBuffer(source, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
            });
        scheduler->Finish();
        return {target.mapped, target.mapped + bytes};
    }

    static bool ByBits() {
        const char* bits = std::getenv("TARVEX_SCENE_STENCIL_BITS");
        return bits != nullptr && bits[0] == '1';
    }

    // A 1920x1080 depth target whose fills and resolves take the resample
    // pass: lavapipe blits these formats, so outside the bit-by-bit process
    // its blits are taken away.
    Common::SlotId ShaderResampledTarget(vk::Format format) {
        const Common::SlotId slot = Target(format, Width, Height);
        if (!ByBits()) {
            targets->OverrideFeatures(format, targets->Features(format) &
                                                  ~(vk::FormatFeatureFlagBits::eBlitSrc |
                                                    vk::FormatFeatureFlagBits::eBlitDst));
        }
        EXPECT_TRUE(targets->Eligible(ImageAt(slot)));
        EXPECT_TRUE(targets->ShaderResampled(ImageAt(slot)));
        return slot;
    }

    // Native texel i (of `native` texels) holds source texel `source` when
    // the source reached the proxy texel nearest to i: proxy texel p holds
    // source Nearest(p) and i takes proxy Nearest(i), or the one before on a
    // tie.
    static bool ThroughProxy(u32 source, u32 i, u32 native, u32 proxy) {
        const u32 p = Nearest(i, proxy, native);
        const bool tie = (u64(i) * 2 + 1) * proxy % (u64(native) * 2) == 0;
        return source == Nearest(p, native, proxy) ||
               (tie && p > 0 && source == Nearest(p - 1, native, proxy));
    }

    static float DepthAt(const std::vector<u8>& bytes, std::size_t texel) {
        float depth;
        std::memcpy(&depth, &bytes[texel * 4], 4);
        return depth;
    }
};

TEST(SceneResample, ThePlanFollowsStencilAndBits) {
    struct Case {
        bool stencil, bits;
        u32 draws, bindings;
        bool attachment;
        vk::AttachmentLoadOp load;
    };
    const std::vector<Case> cases{
        {false, false, 1, 1, false, vk::AttachmentLoadOp::eDontCare},
        {false, true, 1, 1, false, vk::AttachmentLoadOp::eDontCare},
        {true, false, 1, 2, true, vk::AttachmentLoadOp::eDontCare},
        {true, true, 9, 2, true, vk::AttachmentLoadOp::eClear},
    };
    for (const Case& c : cases) {
        const SceneTargets::ResamplePlan plan = SceneTargets::PlanResample(c.stencil, c.bits);
        EXPECT_EQ(plan.draws, c.draws) << c.stencil << c.bits;
        EXPECT_EQ(plan.bindings, c.bindings) << c.stencil << c.bits;
        EXPECT_EQ(plan.stencil_attachment, c.attachment) << c.stencil << c.bits;
        EXPECT_EQ(plan.stencil_load, c.load) << c.stencil << c.bits;
    }
}

// Fill (1920x1080 to 1280x720) and resolve (back) by the resample pass:
// every texel is the source texel at floor((x + 0.5) x scale), stencil 0x5A
// survives both ways. With TARVEX_SCENE_STENCIL_BITS=1 (its own process) the
// stencil goes bit by bit; without it the format is made unblittable here,
// so the export variant runs.
TEST_F(SceneResampleTest, DepthAndStencilComeOutAtTheNearestSourceTexel) {
    if (!ByBits() && !Shared().Caps().shader_stencil_export) {
        GTEST_SKIP() << "no stencil export on this device";
    }
    targets->SetSize({1280, 720});
    const Common::SlotId slot = ShaderResampledTarget(vk::Format::eD32SfloatS8Uint);
    VideoCore::Image& image = ImageAt(slot);
    UploadDepth(image, 0x5A);
    targets->Get(slot, 0);
    const std::vector<u8> depth = ReadProxy(slot, Aspect::eDepth, 4);
    for (u32 y = 0; y < 720; ++y) {
        for (u32 x = 0; x < 1280; ++x) {
            ASSERT_EQ(DepthAt(depth, std::size_t(y) * 1280 + x),
                      Ramp(Nearest(x, Width, 1280), Nearest(y, Height, 720)))
                << x << "," << y;
        }
    }
    const std::vector<u8> stencil = ReadProxy(slot, Aspect::eStencil, 1);
    EXPECT_EQ(std::count(stencil.begin(), stencil.end(), u8(0x5A)), 1280 * 720);

    // Rendered into (nothing drawn), then read: resolved by the pass.
    targets->Attachment(slot, ViewOf(vk::Format::eD32SfloatS8Uint));
    const std::vector<u8> native = DownloadAspect(image, Aspect::eDepth, 4);
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            // The ramp names the source texel; it must have reached this
            // texel through the proxy texel nearest to it.
            const u32 texel = u32(DepthAt(native, std::size_t(y) * Width + x) * (1u << 21));
            ASSERT_TRUE(ThroughProxy(texel % Width, x, Width, 1280) &&
                        ThroughProxy(texel / Width, y, Height, 720))
                << x << "," << y << " holds texel " << texel % Width << "," << texel / Width;
        }
    }
    const std::vector<u8> values = DownloadAspect(image, Aspect::eStencil, 1);
    EXPECT_EQ(std::count(values.begin(), values.end(), u8(0x5A)), Width * Height);
    EXPECT_EQ(targets->ResamplePipelines(), 1u);
}

// A depth-only target goes through the pass too (one draw, binding 0 only:
// the plan above), and each format and stencil state has one pipeline. Its
// texels are not read back: lavapipe here copies zeros out of any
// depth-only image that was rendered into, whatever wrote it.
TEST_F(SceneResampleTest, OnePipelinePerFormatAndStencil) {
    targets->SetSize({1280, 720});
    for (const vk::Format format :
         {vk::Format::eD32Sfloat, vk::Format::eD32Sfloat, vk::Format::eD32SfloatS8Uint}) {
        if (format == vk::Format::eD32SfloatS8Uint && !ByBits() &&
            !Shared().Caps().shader_stencil_export) {
            continue;
        }
        targets->Get(ShaderResampledTarget(format), 0);
    }
    scheduler->Finish();
    const bool stencil_ran = ByBits() || Shared().Caps().shader_stencil_export;
    EXPECT_EQ(targets->ResamplePipelines(), stencil_ran ? 2u : 1u);
}

TEST(SceneResolution, GameSizeTable) {
    struct Case {
        const char* resolution;
        const char* aspect;
        Size size;
    };
    const std::vector<Case> cases{
        {nullptr, nullptr, {1920, 1080}}, {"720", nullptr, {1280, 720}},
        {"800", nullptr, {1920, 800}},    {"2160", nullptr, {3840, 2160}},
        {"1080", nullptr, {1920, 1080}},  {"r", "2.0", {1920, 960}},
        {"r", "2.4", {1920, 800}},        {"r", "1.78", {1920, 1078}},
        {"r", "1.5", {1920, 800}},        {"r", nullptr, {1920, 800}},
        {"r", "nan", {1920, 800}},        {"r", "inf", {1920, 800}},
        {"r", "two", {1920, 800}},        {"seven hundred", nullptr, {1920, 1080}},
        {"", nullptr, {1920, 1080}},      {"99999999999999999999", nullptr, {1920, 1080}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::SceneResolution::GameSizeFrom(c.resolution, c.aspect), c.size)
            << (c.resolution ? c.resolution : "unset") << " " << (c.aspect ? c.aspect : "unset");
    }
}

// Run once per environment case (see CMakeLists.txt): SCENE_GAME_SIZE
// holds the size the case must give.
TEST(SceneResolution, GameSizeFromTheEnvironment) {
    const char* expected = std::getenv("SCENE_GAME_SIZE");
    if (expected == nullptr) {
        GTEST_SKIP() << "run by the environment cases only";
    }
    const Size size = Vulkan::SceneResolution::GameSize();
    EXPECT_EQ(std::to_string(size.width) + "x" + std::to_string(size.height), expected);
    EXPECT_EQ(Vulkan::SceneResolution::GameSize(), size);
}

} // namespace SceneResolutionTest
} // namespace

// The frame-generation context's rules without a device: which create,
// prepare and dispatch records pass, how effect errors are reported, and
// which imported images each retirement releases.
#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/renderer_vulkan/upscalers/ffx/fg_context_records.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_fg_context.h"

namespace Ffx {
namespace {

// Each rule test starts from a record that passes, changes it through one table entry and compares
// the validator's answer with the expected flag. The builders share handle numbers, sizes and
// frame id 7, so the prepare record, the prepared frame and the dispatch record agree until a case
// breaks that agreement. The frame-book tests use made-up import pointers instead, and a callback
// that logs what is released and in what order.
constexpr std::uint32_t DisplayW = 320;
constexpr std::uint32_t DisplayH = 180;

// Distinct nonzero numbers give distinct non-null handles, which is enough for comparisons. The
// cast needs a handle the size of uintptr_t, so it compiles for VkImage only where that is 64 bits
// wide. The result must never reach a real Vulkan call.
template <typename Handle>
Handle FakeHandle(std::uintptr_t n) {
    return std::bit_cast<Handle>(n * 0x100);
}

// The baseline context that the prepare and dispatch cases are also checked against. Changing a
// size or the format here shifts the boundaries those tables rely on, such as render width 161
// being one above the maximum of 160.
FfxVkFsr3_3_1_6FrameGenerationCreateInfo Context() {
    FfxVkFsr3_3_1_6FrameGenerationCreateInfo c{};
    c.physicalDevice = FakeHandle<VkPhysicalDevice>(1);
    c.device = FakeHandle<VkDevice>(2);
    c.maxRenderWidth = 160;
    c.maxRenderHeight = 90;
    c.displayWidth = DisplayW;
    c.displayHeight = DisplayH;
    c.backBufferFormat = VK_FORMAT_R8G8B8A8_UNORM;
    return c;
}

FfxVkFsr3_3_1_6FrameGenerationImage Image(std::uintptr_t n, VkFormat format, std::uint32_t w,
                                          std::uint32_t h, VkImageUsageFlags usage) {
    return {FakeHandle<VkImage>(n), format, w, h, VK_IMAGE_LAYOUT_GENERAL, usage, 0};
}

constexpr VkImageUsageFlags Sampled = VK_IMAGE_USAGE_SAMPLED_BIT;
constexpr VkImageUsageFlags Storage = VK_IMAGE_USAGE_STORAGE_BIT;

FfxVkFsr3_3_1_6FrameGenerationPrepareInfo Prepare() {
    return Testing::PrepareRecord(FakeHandle<VkCommandBuffer>(3),
                                  Image(10, VK_FORMAT_R8G8B8A8_UNORM, DisplayW, DisplayH, Sampled),
                                  Image(11, VK_FORMAT_R32_SFLOAT, 160, 90, Sampled),
                                  Image(12, VK_FORMAT_R16G16_SFLOAT, 160, 90, Sampled), 160, 90, 7);
}

// Must carry the same id and image numbers as Prepare(), because the dispatch rules compare a
// record with this frame.
FgPreparedFrame Prepared() {
    return {7, FakeHandle<VkImage>(10), FakeHandle<VkImage>(11), FakeHandle<VkImage>(12)};
}

// Image 10 is the color image of the prepared frame and 20 is a fresh output, so the unedited
// record matches Prepared() and aliases none of its images.
FfxVkFsr3_3_1_6FrameGenerationDispatchInfo Dispatch() {
    return Testing::DispatchRecord(
        FakeHandle<VkCommandBuffer>(3),
        Image(10, VK_FORMAT_R8G8B8A8_UNORM, DisplayW, DisplayH, Sampled),
        Image(20, VK_FORMAT_R8G8B8A8_UNORM, DisplayW, DisplayH, Sampled | Storage), DisplayW,
        DisplayH, 7);
}

TEST(FgContext, CreateInfoRules) {
    struct Case {
        void (*edit)(FfxVkFsr3_3_1_6FrameGenerationCreateInfo&);
        bool valid;
    };
    // The lambdas capture nothing, so they convert to the plain function pointer in Case, and that
    // type also fixes what auto& deduces to.
    const Case cases[] = {
        {[](auto&) {}, true},
        {[](auto& c) { c.backBufferFormat = VK_FORMAT_R16G16B16A16_SFLOAT; }, true},
        {[](auto& c) { c.backBufferFormat = VK_FORMAT_B8G8R8A8_UNORM; }, false},
        {[](auto& c) { c.device = VK_NULL_HANDLE; }, false},
        {[](auto& c) { c.physicalDevice = VK_NULL_HANDLE; }, false},
        {[](auto& c) { c.maxRenderHeight = 0; }, false},
        {[](auto& c) { c.displayWidth = 0; }, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A fresh record for every case keeps one edit from leaking into the next.
        auto info = Context();
        cases[i].edit(info);
        EXPECT_EQ(FgCreateInfoValid(info), cases[i].valid) << "case " << i;
    }
}

TEST(FgContext, PrepareInfoRules) {
    struct Case {
        void (*edit)(FfxVkFsr3_3_1_6FrameGenerationPrepareInfo&);
        bool valid;
    };
    // Several entries sit on an edge. Negative zero compares equal to zero, so it passes a minimum
    // of zero while -1 does not. 1e-40f is below the smallest normal float, about 1.18e-38, yet
    // still greater than zero, so flushing subnormals would turn that case into a rejection.
    // Motion vectors of height 89 fall one short of the render height of 90.
    const Case cases[] = {
        {[](auto&) {}, true},
        {[](auto& p) { p.minLuminance = -0.0f; }, true},
        {[](auto& p) { p.minLuminance = -1.0f; }, false},
        {[](auto& p) { p.minLuminance = 2.0f; }, false}, // above the maximum
        {[](auto& p) { p.frameTimeDelta = 0.0f; }, false},
        {[](auto& p) { p.frameTimeDelta = 1e-40f; }, true}, // subnormal is positive
        {[](auto& p) { p.cameraFar = p.cameraNear; }, false},
        {[](auto& p) { p.jitterOffset[1] = std::numeric_limits<float>::quiet_NaN(); }, false},
        {[](auto& p) { p.cameraForward[2] = std::numeric_limits<float>::infinity(); }, false},
        {[](auto& p) { p.backBufferTransferFunction = 2; }, true},
        {[](auto& p) { p.backBufferTransferFunction = 3; }, false},
        {[](auto& p) { p.renderWidth = 161; }, false},
        {[](auto& p) { p.renderHeight = 0; }, false},
        {[](auto& p) { p.color.format = VK_FORMAT_R16G16B16A16_SFLOAT; }, false},
        {[](auto& p) { p.color.width = DisplayW - 1; }, false},
        {[](auto& p) { p.color.usage = Storage; }, false},
        {[](auto& p) { p.depth.format = VK_FORMAT_D32_SFLOAT; }, false},
        {[](auto& p) { p.motionVectors.format = VK_FORMAT_R16G16B16A16_SFLOAT; }, true},
        {[](auto& p) { p.motionVectors.format = VK_FORMAT_R32G32_SFLOAT; }, false},
        {[](auto& p) { p.motionVectors.height = 89; }, false},
        {[](auto& p) { p.commandBuffer = VK_NULL_HANDLE; }, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto info = Prepare();
        cases[i].edit(info);
        EXPECT_EQ(FgPrepareInfoValid(Context(), info), cases[i].valid) << "case " << i;
    }
}

TEST(FgContext, DispatchInfoRules) {
    struct Case {
        void (*edit)(FfxVkFsr3_3_1_6FrameGenerationDispatchInfo&);
        bool valid;
    };
    // The early cases break the link to the prepared frame: id 8 against 7, then present color 30
    // against 10. An output that reuses prepared image 11 is refused as well.
    const Case cases[] = {
        {[](auto&) {}, true},
        {[](auto& d) { d.frameId = 8; }, false},
        {[](auto& d) { d.presentColor.image = FakeHandle<VkImage>(30); }, false},
        {[](auto& d) { d.output.image = FakeHandle<VkImage>(11); }, false}, // the depth
        {[](auto& d) { d.output.usage = Sampled; }, false},
        {[](auto& d) { d.displayWidth = DisplayW + 2; }, false},
        {[](auto& d) {
             // The rectangle is left, top, width, height. Here 10 + 310 = 320 and 10 + 170 = 180,
             // so it ends exactly on the display edge and passes. The u suffixes matter, since
             // std::array deduces its type only from elements of one type.
             std::ranges::copy(std::array{10u, 10u, DisplayW - 10, DisplayH - 10},
                               d.interpolationRect);
         },
         true},
        {[](auto& d) {
             // Fits by width alone, but 10 + 320 = 330 runs past 320.
             std::ranges::copy(std::array{10u, 10u, DisplayW, 10u}, d.interpolationRect);
         },
         false},
        {[](auto& d) {
             // Lies inside the display but has zero width, so an empty rectangle is refused.
             std::ranges::copy(std::array{0u, 0u, 0u, 5u}, d.interpolationRect);
         },
         false},
        {[](auto& d) {
             std::ranges::copy(std::array{DisplayW, 0u, 1u, 1u}, d.interpolationRect);
         },
         false},
        {[](auto& d) {
             std::ranges::copy(std::array{0u, 0u, DisplayW, DisplayH}, d.interpolationRect);
         },
         true},
        {[](auto& d) {
             // One pixel too far right: 1 + 320 = 321.
             std::ranges::copy(std::array{1u, 0u, DisplayW, 1u}, d.interpolationRect);
         },
         false},
        {[](auto& d) {
             // The vertical counterpart: 1 + 180 = 181.
             std::ranges::copy(std::array{0u, 1u, 1u, DisplayH}, d.interpolationRect);
         },
         false},
        // Left plus width, and top plus height, past 2^32 wrap to inside the
        // display in 32 bits.
        {[](auto& d) {
             // The width is 0xFFFFFFFA, and adding 10 gives 4 in 32 bits, which a wrapped
             // comparison would accept.
             std::ranges::copy(std::array{10u, 10u, 0xFFFF'FFFFu - 5, 10u}, d.interpolationRect);
         },
         false},
        {[](auto& d) {
             std::ranges::copy(std::array{10u, 10u, 10u, 0xFFFF'FFFFu - 5}, d.interpolationRect);
         },
         false},
        {[](auto& d) { d.cameraFar = d.cameraNear; }, false},
        {[](auto& d) { d.minLuminance = -0.0f; }, true},
        {[](auto& d) { d.minLuminance = -1.0f; }, false},
        {[](auto& d) { d.frameTimeDelta = 0.0f; }, false},
        {[](auto& d) { d.distortionField = Image(40, VK_FORMAT_R16G16_SFLOAT, 8, 8, Sampled); },
         true},
        {[](auto& d) {
             // The format is the one accepted just above, so the shared handle 20 is what causes
             // the refusal.
             d.distortionField = Image(20, VK_FORMAT_R16G16_SFLOAT, 8, 8, Sampled); // the output
         },
         false},
        {[](auto& d) {
             d.distortionField = Image(40, VK_FORMAT_R16G16B16A16_SFLOAT, 8, 8, Sampled);
         },
         false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto info = Dispatch();
        cases[i].edit(info);
        EXPECT_EQ(FgDispatchInfoValid(Context(), Prepared(), info), cases[i].valid) << "case " << i;
    }
}

TEST(FgContext, EffectErrorsMapToResults) {
    EXPECT_EQ(FgMapEffectError(FFX_OK), FG_OK);
    EXPECT_EQ(FgMapEffectError(FFX_ERROR_INVALID_POINTER), FG_INVALID);
    EXPECT_EQ(FgMapEffectError(FFX_ERROR_INVALID_ARGUMENT), FG_INVALID);
    EXPECT_EQ(FgMapEffectError(FFX_ERROR_OUT_OF_MEMORY), FG_NO_MEMORY);
    // Despite its name, an invalid size is reported as a general failure and not as an invalid
    // request.
    EXPECT_EQ(FgMapEffectError(FFX_ERROR_INVALID_SIZE), FG_FAILED);
    EXPECT_EQ(FgMapEffectError(FFX_ERROR_BACKEND_API_ERROR), FG_FAILED);
}

// Tags an import with a recognizable pointer that is only stored and compared, so it must not be
// dereferenced.
BridgeResource* Import(std::uintptr_t n) {
    return std::bit_cast<BridgeResource*>(n * 0x10);
}

// Frame id owns imports id * 10 to id * 10 + 2: two from its prepare and one added before the
// dispatch. Dispatching frees the prepare slot, which lets the next frame in the loop prepare.
TEST(FgContext, RetireReleasesFinishedFramesAndAnAbandonedPrepare) {
    // Declared before the book so that it outlives the callback holding a reference to it.
    std::vector<BridgeResource*> released;
    FgFrameBook book([&](BridgeResource* r) { released.push_back(r); });
    for (std::uint64_t id : {3, 4, 5, 6}) {
        ASSERT_TRUE(book.Prepare({id}, {Import(id * 10), Import(id * 10 + 1)}));
        EXPECT_FALSE(book.Prepare({id}, {})); // a second prepare before the dispatch
        BridgeResource* const output[] = {Import(id * 10 + 2)};
        book.AddImports(output);
        book.Dispatched();
    }
    ASSERT_TRUE(book.Prepare({5}, {Import(90)})); // prepared, never dispatched
    book.Retire(5);
    // The order is part of the check: the abandoned prepare goes first, then frames 3, 4 and 5
    // from oldest to newest, each in the order its imports were added. Frame 6 is above the
    // retired id and stays.
    const std::vector<BridgeResource*> expected = {Import(90), Import(30), Import(31), Import(32),
                                                   Import(40), Import(41), Import(42), Import(50),
                                                   Import(51), Import(52)};
    EXPECT_EQ(released, expected);
    EXPECT_FALSE(book.Prepared());
    EXPECT_EQ(book.RetainedFrames(), 1u);
    released.clear();
    book.Retire(5); // nothing more up to 5
    EXPECT_TRUE(released.empty());
    book.Clear();
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(released, (std::vector<BridgeResource*>{Import(60), Import(61), Import(62)}));
}

TEST(FgContext, RetireKeepsAPrepareOfALaterFrame) {
    std::vector<BridgeResource*> released;
    FgFrameBook book([&](BridgeResource* r) { released.push_back(r); });
    ASSERT_TRUE(book.Prepare({9}, {Import(1)}));
    // Frame 9 is above 8, so its prepare may still be dispatched and must keep its import.
    book.Retire(8);
    EXPECT_TRUE(book.Prepared());
    EXPECT_TRUE(released.empty());
}

} // namespace
} // namespace Ffx

// The presenter's arithmetic: crops per aspect setting, frame sizes for a
// window, the letterboxed blit, view formats, the run-ahead throttle, the
// warm-up choice and when the frame passes cannot run ahead.
#include <deque>
#include <string_view>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/presenter/vk_presenter_geometry.h"
#include "video_core/renderer_vulkan/presenter/vk_warm_up_choice.h"

namespace Vulkan {
namespace {

TEST(PresenterGeometry, CropPerAspectSetting) {
    struct Case {
        u32 w, h;
        s32 index;
        // The kept rectangle in pixels and the aspect shown.
        u32 x, y, cw, ch;
    };
    const Case cases[] = {
        {1920, 1080, 0, 0, 0, 1920, 1080},   // original: no crop
        {1920, 1080, 4, 0, 270, 1920, 540},  // 32:9
        {1920, 1080, 9, 0, 270, 1920, 540},  // above 4 counts as 4
        {1920, 1080, 2, 96, 0, 1728, 1080},  // 16:10
        {1920, 1080, 3, 0, 135, 1920, 810},  // 21:9
        {2560, 1080, 1, 320, 0, 1920, 1080}, // 16:9 of a wide picture
        {1920, 1080, -1, 0, 0, 1920, 1080},
    };
    for (const Case& c : cases) {
        const CropResult r = ComputeCrop(c.w, c.h, c.index, Crop{});
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " index " << c.index);
        EXPECT_FLOAT_EQ(r.crop.x * c.w, static_cast<f32>(c.x));
        EXPECT_FLOAT_EQ(r.crop.y * c.h, static_cast<f32>(c.y));
        EXPECT_FLOAT_EQ(r.crop.w * c.w, static_cast<f32>(c.cw));
        EXPECT_FLOAT_EQ(r.crop.h * c.h, static_cast<f32>(c.ch));
        EXPECT_FLOAT_EQ(r.display_aspect, static_cast<f32>(c.cw) / static_cast<f32>(c.ch));
    }
    // No picture: the crop stays, the aspect is 16:9.
    const Crop previous{0.0f, 0.25f, 1.0f, 0.5f};
    const CropResult none = ComputeCrop(0, 0, 4, previous);
    EXPECT_EQ(none.crop.y, 0.25f);
    EXPECT_FLOAT_EQ(none.display_aspect, 16.0f / 9.0f);
}

TEST(PresenterGeometry, ExpectedSizeMapsTheCropOntoTheWindow) {
    const Crop full{};
    EXPECT_FALSE(ExpectedGameSize(0, 720, 16.0f / 9.0f, full));
    EXPECT_FALSE(ExpectedGameSize(1280, 0, 16.0f / 9.0f, full));
    EXPECT_EQ(*ExpectedGameSize(2560, 1440, 16.0f / 9.0f, full), (vk::Extent2D{2560, 1440}));
    // The 32:9 crop of a 1920 x 1080 buffer: its middle 720 rows fill the
    // fitted 2560 x 720 area.
    const Crop wide{0.0f, 0.25f, 1.0f, 0.5f};
    EXPECT_EQ(*ExpectedGameSize(2560, 1440, 32.0f / 9.0f, wide), (vk::Extent2D{2560, 1440}));
    EXPECT_EQ(*ExpectedGameSize(1, 1, 16.0f / 9.0f, full), (vk::Extent2D{1, 1}));
}

TEST(PresenterGeometry, BlitIsCentredWithTheCropAspect) {
    struct Case {
        u32 sw, sh;
        Crop crop;
        u32 dw, dh;
        s32 sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1;
    };
    const Case cases[] = {
        {1920, 1080, {}, 2560, 1440, 0, 0, 1920, 1080, 0, 0, 2560, 1440},
        {1920, 1080, {}, 3440, 1440, 0, 0, 1920, 1080, 440, 0, 3000, 1440},
        {1920, 1080, {0.0f, 0.25f, 1.0f, 0.5f}, 2560, 1440, 0, 270, 1920, 810, 0, 360, 2560, 1080},
        {2560, 1440, {0.0f, 0.25f, 1.0f, 0.5f}, 2560, 1440, 0, 360, 2560, 1080, 0, 360, 2560, 1080},
        {1920, 1080, {}, 1080, 1920, 0, 0, 1920, 1080, 0, 656, 1080, 1263},
        // A crop width that rounds to 0 still reads one column.
        {1920, 1080, {0.5f, 0.0f, 0.0001f, 1.0f}, 100, 100, 960, 0, 961, 1080, 50, 0, 50, 100},
    };
    for (const Case& c : cases) {
        const vk::ImageBlit b = MakeImageBlitPicture(c.sw, c.sh, c.crop, c.dw, c.dh);
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " onto " << c.dw << "x" << c.dh);
        EXPECT_EQ(b.srcOffsets[0], (vk::Offset3D{c.sx0, c.sy0, 0}));
        EXPECT_EQ(b.srcOffsets[1], (vk::Offset3D{c.sx1, c.sy1, 1}));
        EXPECT_EQ(b.dstOffsets[0], (vk::Offset3D{c.dx0, c.dy0, 0}));
        EXPECT_EQ(b.dstOffsets[1], (vk::Offset3D{c.dx1, c.dy1, 1}));
    }
}

TEST(PresenterGeometry, ViewFormatPerPixelFormat) {
    EXPECT_EQ(*GetFrameViewFormat(0x80000000u), vk::Format::eB8G8R8A8Srgb);
    EXPECT_EQ(*GetFrameViewFormat(0x80002200u), vk::Format::eR8G8B8A8Srgb);
    for (u32 format : {0x88000000u, 0x88060000u, 0x88740000u}) {
        EXPECT_EQ(*GetFrameViewFormat(format), vk::Format::eA2R10G10B10UnormPack32);
    }
    EXPECT_FALSE(GetFrameViewFormat(0xC1060000u));
}

TEST(PresenterGeometry, ThrottleWaitsForTheFrameQueuedFramesBack) {
    std::deque<u64> queued;
    EXPECT_FALSE(ThrottleTick(queued, 1, 2));
    EXPECT_FALSE(ThrottleTick(queued, 2, 2));
    EXPECT_EQ(ThrottleTick(queued, 3, 2), 1u);
    EXPECT_EQ(ThrottleTick(queued, 4, 2), 2u);
    EXPECT_EQ(queued, (std::deque<u64>{3, 4}));
    // Fewer allowed now: the oldest of the removed ones is not waited for.
    EXPECT_EQ(ThrottleTick(queued, 5, 1), 4u);
    EXPECT_FALSE(ThrottleTick(queued, 6, 0));
    EXPECT_TRUE(queued.empty());
}

bool Refused() {
    return false;
}
bool Started() {
    return true;
}

TEST(PresenterGeometry, WarmUpChoice) {
    struct Case {
        WarmUpSwitches switches;
        u64 key_size;
        bool (*background)();
        WarmUpChoice choice;
    };
    const Case cases[] = {
        {{}, 32, Started, WarmUpChoice::OnDemand},
        {{}, 0, Started, WarmUpChoice::Background},
        {{}, 0, Refused, WarmUpChoice::Blocking},
        {{"0", true, nullptr, nullptr, nullptr}, 32, Started, WarmUpChoice::Background},
        {{"yes", true, nullptr, nullptr, nullptr}, 32, Started, WarmUpChoice::OnDemand},
        {{nullptr, false, nullptr, nullptr, nullptr}, 32, Started, WarmUpChoice::Background},
        {{nullptr, true, "1", "t", nullptr}, 32, Started, WarmUpChoice::Background},
        {{nullptr, true, "1", "0", nullptr}, 32, Started, WarmUpChoice::OnDemand},
        {{nullptr, true, nullptr, nullptr, "0"}, 0, Started, WarmUpChoice::Blocking},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(ChooseWarmUp(c.switches, c.key_size, c.background), c.choice) << "case " << i;
    }
}

// A swapchain without area on either side, or a frame format that is no
// blit target, keeps the frame passes from running ahead, each with its
// reason.
TEST(PresenterGeometry, FramePassesRefusal) {
    struct Case {
        u32 width, height;
        bool blit_target;
        std::string_view reason;
    };
    constexpr std::string_view NoArea = "the window has no area";
    // clang-format off
    const Case cases[] = {
        {320, 200, true, ""},
        {1, 1, true, ""},
        {0, 200, true, NoArea}, // no width alone
        {320, 0, true, NoArea}, // no height alone
        {0, 0, true, NoArea},
        {320, 200, false, "the frame format is no blit target"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(FramePassesRefusal(c.width, c.height, c.blit_target), c.reason)
            << c.width << "x" << c.height << (c.blit_target ? "" : ", no blit target");
    }
}

} // namespace
} // namespace Vulkan

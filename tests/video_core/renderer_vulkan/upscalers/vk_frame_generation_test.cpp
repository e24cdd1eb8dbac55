// Frame generation's front on lavapipe: the start-up switch, the device
// check (lavapipe cannot read storage images without a format), failures
// that switch it off, and the status line published once a second as texts
// that never change under a reader.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "port/port_settings.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation.h"

namespace Vulkan {
namespace {

constexpr s64 Second = 1'000'000'000;

class FrameGenerationRun : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        scheduler = std::make_unique<Scheduler>(Shared(), false);
        PortSettings::Values* s = PortSettings::Get();
        saved_start = s->start_frame_generation;
        s->start_frame_generation = 1;
        s->frame_generation_failure.store(nullptr);
        s->frame_generation_status.store(nullptr);
    }
    void TearDown() override {
        PortSettings::Values* s = PortSettings::Get();
        s->start_frame_generation = saved_start;
        s->frame_generation_failure.store(nullptr);
        s->frame_generation_status.store(nullptr);
        scheduler.reset();
        VulkanInstanceTest::TearDown();
    }
    std::unique_ptr<FrameGeneration> Make(FrameGeneration::Capabilities caps) {
        return std::make_unique<FrameGeneration>(Shared(), *scheduler, caps,
                                                 [this] { return now; });
    }
    static FrameGeneration::CaptureInfo Info(vk::Format format = vk::Format::eR8G8B8A8Unorm) {
        FrameGeneration::CaptureInfo info{};
        info.format = format;
        info.output_width = 320;
        info.output_height = 180;
        info.render_width = 160;
        info.render_height = 90;
        return info;
    }
    // A flip after a second: the status is rebuilt.
    const char* FlipAfterASecond(FrameGeneration& fg, bool has_display) {
        now += Second;
        EXPECT_FALSE(fg.Generate({}, has_display, {}, vk::Format::eR8G8B8A8Unorm));
        return PortSettings::Get()->frame_generation_status.load();
    }
    static std::string Status() {
        const char* s = PortSettings::Get()->frame_generation_status.load();
        return s != nullptr ? s : "(null)";
    }

    std::unique_ptr<Scheduler> scheduler;
    int saved_start = 0;
    s64 now = 5 * Second;
};

TEST_F(FrameGenerationRun, TheDeviceCheckStopsItAtTheFirstCaptureOnLavapipe) {
    const auto caps = FrameGeneration::CapabilitiesOf(Shared());
    ASSERT_FALSE(caps.storage_read_without_format) << "the device now offers the feature";
    auto fg = Make(caps);
    testing::internal::CaptureStdout();
    fg->Capture({}, Info());
    fg->Capture({}, Info()); // off: nothing more
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fg->Failed());
    EXPECT_EQ(printed,
              "FG: failed (the graphics card cannot read storage images without a format), off\n");
    EXPECT_STREQ(PortSettings::Get()->frame_generation_failure.load(),
                 "the graphics card cannot read storage images without a format");
    EXPECT_FALSE(fg->Generate({}, true, {}, vk::Format::eR8G8B8A8Unorm)); // within the second
    EXPECT_EQ(Status(), "(null)");
    FlipAfterASecond(*fg, true);
    EXPECT_EQ(Status(),
              "FSR FG off: the graphics card cannot read storage images without a format");
    EXPECT_FALSE(fg->GeneratedView(vk::Format::eR8G8B8A8Unorm));
}

TEST_F(FrameGenerationRun, AFrameThatIsNotRgba8SwitchesItOff) {
    auto fg = Make({true, true});
    testing::internal::CaptureStdout();
    fg->Capture({}, Info(vk::Format::eB8G8R8A8Unorm));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FG: failed (the upscaled frame is not RGBA8), off\n");
    EXPECT_TRUE(fg->Failed());
}

TEST_F(FrameGenerationRun, OffAtStartUpItDoesNothingAndClearsTheStatus) {
    PortSettings::Get()->start_frame_generation = 0;
    PortSettings::Get()->frame_generation_status.store("stale");
    auto fg = Make({false, false});
    testing::internal::CaptureStdout();
    fg->Capture({}, Info());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fg->Failed());
    FlipAfterASecond(*fg, true);
    EXPECT_EQ(Status(), "(null)");
}

TEST_F(FrameGenerationRun, WithoutAnUpscalerImageTheStatusSaysSo) {
    auto fg = Make({true, true});
    FlipAfterASecond(*fg, false);
    EXPECT_EQ(Status(), "FSR FG 2x, inactive (no upscaler)");
}

TEST_F(FrameGenerationRun, StatusTextsStayPutWhileOthersArePublished) {
    auto fg = Make({false, false});
    const char* first = FlipAfterASecond(*fg, false);
    ASSERT_STREQ(first, "FSR FG 2x, inactive (no upscaler)");
    fg->Capture({}, Info());
    const char* second = FlipAfterASecond(*fg, true);
    EXPECT_STREQ(second,
                 "FSR FG off: the graphics card cannot read storage images without a format");
    // The text a reader took first is still whole, and a repeated text is
    // the same one.
    EXPECT_STREQ(first, "FSR FG 2x, inactive (no upscaler)");
    EXPECT_NE(first, second);
    EXPECT_EQ(FlipAfterASecond(*fg, true), second);
    EXPECT_STREQ(first, "FSR FG 2x, inactive (no upscaler)"); // still, after a third report
    EXPECT_EQ(PublishFrameGenerationStatus("FSR FG 2x, inactive (no upscaler)"), first);
}

} // namespace
} // namespace Vulkan

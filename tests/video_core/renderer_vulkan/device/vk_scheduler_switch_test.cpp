// The scheduler's diagnostic switches, read once per process: this binary
// runs with TARVEX_FULL_BARRIERS=1, TARVEX_RECORDER_TRACE=1 and
// TARVEX_PERF_DIAG=1.
#include <cstdlib>
#include <string>

#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/renderer_vulkan/device/vk_wait_diagnostics.h"

namespace {

// The switches under test, set before their first read also when the binary
// runs outside ctest.
[[maybe_unused]] const bool kSwitchesSet =
    (setenv("TARVEX_FULL_BARRIERS", "1", 1), setenv("TARVEX_RECORDER_TRACE", "1", 1),
     setenv("TARVEX_PERF_DIAG", "1", 1), true);

using SchedulerTesting::SchedulerTest;

// Counts the places where the text occurs. The search goes on one character after each hit, so
// overlapping hits count too: "aa" is found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class SchedulerSwitchTest : public SchedulerTest {};

TEST_F(SchedulerSwitchTest, FullBarriersAroundAScopeStayValid) {
    testing::internal::CaptureStdout();
    const bool on = Vulkan::Scheduler::FullBarriers();
    // A second query must not print the notice again. The check allows zero lines as well, since
    // an earlier test in the process may already have caused it.
    Vulkan::Scheduler::FullBarriers();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(on);
    EXPECT_LE(Count(out, "GPU: full barriers on (TARVEX_FULL_BARRIERS=1)\n"), 1u) << out;

    auto scheduler = Make(true);
    // Declared after the scheduler and so destroyed before it; Finish at the end has to complete
    // the GPU's work on the image first.
    SchedulerTesting::ColorImage image{Shared(), 16, 16};
    // The closure runs later on the recorder thread, so it takes a copy of the handle and no
    // reference to the image object.
    const vk::Image handle = *image.image;
    scheduler->Record([handle](vk::CommandBuffer cmdbuf) {
        SchedulerTesting::Transition(cmdbuf, handle, vk::ImageLayout::eUndefined,
                                     vk::ImageLayout::eColorAttachmentOptimal);
    });
    Vulkan::RenderState state{};
    state.num_color = 1;
    state.color_attachments[0].color_view = *image.view;
    state.color_attachments[0].color_layout = vk::ImageLayout::eColorAttachmentOptimal;
    state.color_attachments[0].clear_on_load = 1;
    state.area_width = 16;
    state.area_height = 16;
    state.layer_count = 1;
    // The scope draws nothing, but the clear on load gives it a write to the attachment.
    scheduler->BeginRendering(state);
    scheduler->EndRendering();
    scheduler->Finish(); // the validation layer sees the barriers at submission
}

TEST_F(SchedulerSwitchTest, TraceListsTheCallersOfDirectRecording) {
    auto scheduler = Make(true);
    testing::internal::CaptureStdout();
    // Each kick ends direct mode, so each pass enters it afresh and counts. Without the kick only
    // the first of the 2000 calls would.
    for (int i = 0; i < 2000; ++i) {
        scheduler->CommandBuffer();
        scheduler->KickRecording(false);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The counts are process-wide; the first report covers 2000 entries
    // from this one loop.
    EXPECT_EQ(Count(out, "Recorder sync caller: "), 1u) << out;
    EXPECT_EQ(out.rfind("Recorder sync caller: 2000 x ?+0x", 0), 0u) << out;
}

TEST_F(SchedulerSwitchTest, WaitsAreCountedPerSite) {
    auto scheduler = Make(true);
    // The record of waits is shared by the process, so what earlier tests left is taken out first.
    Vulkan::WaitDiagnostics::Get().TakeReport();
    // A loop, because two written-out calls would be two sites and give two report lines.
    for (int i = 0; i < 2; ++i) {
        scheduler->Finish(); // one call site
    }
    const auto lines = Vulkan::WaitDiagnostics::Get().TakeReport();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Wait profile: vk_scheduler_switch_test.cpp:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("; 2 calls"), std::string::npos) << lines[0];
}

} // namespace

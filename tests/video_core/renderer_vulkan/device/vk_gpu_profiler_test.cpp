// The GPU timestamp profiler on lavapipe with a clock of the test's own:
// a frame's labels are read back when the ring of four slots comes round
// to it, reported largest first (30 at most) once 5 s have passed, a label
// marked twice counts twice, and a slot's 4096th mark is dropped.
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/regex_check.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/renderer_vulkan/device/vk_timestamp_profiler.h"

namespace {

using Vulkan::TimestampProfiler;

class GpuProfilerTest : public SchedulerTesting::SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        scheduler = Make(true);
        now = std::chrono::steady_clock::time_point{std::chrono::hours{1}};
        profiler =
            std::make_unique<TimestampProfiler>(Shared(), *scheduler, [this] { return now; });
    }
    void TearDown() override {
        scheduler->Finish();
        profiler.reset();
        scheduler.reset();
        SchedulerTest::TearDown();
    }

    // The frame starts that follow one marked frame until it is read back:
    // three without a report (the first closes the frame), then the fourth,
    // which reads it back, 6 s later.
    std::string RunToCollection() {
        ::testing::internal::CaptureStdout();
        profiler->BeginFrame();
        for (u32 i = 0; i < 2; ++i) {
            now += std::chrono::seconds{3};
            profiler->BeginFrame();
        }
        const std::string early = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(early, "") << "reported before the frame was read back";
        ::testing::internal::CaptureStdout();
        profiler->BeginFrame();
        return ::testing::internal::GetCapturedStdout();
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream stream{text};
        for (std::string line; std::getline(stream, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<TimestampProfiler> profiler;
    std::chrono::steady_clock::time_point now;
};

TEST_F(GpuProfilerTest, AFrameIsReportedWhenItsSlotComesRound) {
    u32 named = 0;
    const auto alpha = [&] {
        ++named;
        return "alpha";
    };
    profiler->Mark(0xA, alpha);
    profiler->Mark(0xB, [] { return "beta"; });
    profiler->Mark(0xA, alpha); // a second interval, and no second naming
    EXPECT_EQ(named, 1u);
    EXPECT_EQ(profiler->current_label, 0xAu);
    const std::vector<std::string> lines = Lines(RunToCollection());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(TestSupport::MatchesRegex(
        lines[0], R"(GPU profile: [0-9]+\.[0-9]{2} ms/frame over 1 frames, 2 labels)"));
    constexpr std::string_view kRow = R"(  +[0-9]+\.[0-9]{3} ms/frame +([0-9.]+)/frame  (\w+))";
    TestSupport::RegexGroups first, second;
    ASSERT_TRUE(TestSupport::MatchesRegex(lines[1], kRow, first));
    ASSERT_TRUE(TestSupport::MatchesRegex(lines[2], kRow, second));
    std::map<std::string, std::string> counts{{first[2], first[1]}, {second[2], second[1]}};
    EXPECT_EQ(counts["alpha"], "2.0");
    EXPECT_EQ(counts["beta"], "1.0");
    // Reported once: the next report waits for more frames and 5 s.
    ::testing::internal::CaptureStdout();
    now += std::chrono::seconds{10};
    profiler->BeginFrame();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(GpuProfilerTest, TheReportListsTheThirtyCostliestOfAllLabels) {
    for (u64 label = 1; label <= 31; ++label) {
        profiler->Mark(label, [label] { return fmt::format("label{}", label); });
    }
    const std::vector<std::string> lines = Lines(RunToCollection());
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_NE(lines[0].find(" over 1 frames, 31 labels"), std::string::npos) << lines[0];
    double previous = 1e30;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const double ms = std::stod(lines[i]);
        EXPECT_LE(ms, previous) << lines[i];
        previous = ms;
        EXPECT_NE(lines[i].find("   1.0/frame  label"), std::string::npos) << lines[i];
    }
}

TEST_F(GpuProfilerTest, ASlotsLastQueryIsKeptForTheEndMarker) {
    for (u32 i = 0; i < TimestampProfiler::SlotQueries - 1; ++i) {
        profiler->Mark(0x5, [] { return "kept"; });
    }
    profiler->Mark(0x6, [] { return "dropped"; });
    EXPECT_EQ(profiler->current_label, 0x5u);
    const std::vector<std::string> lines = Lines(RunToCollection());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" over 1 frames, 1 labels"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" 4095.0/frame  kept"), std::string::npos) << lines[1];
}

// An unmarked frame writes nothing and is never counted.
TEST_F(GpuProfilerTest, AFrameWithoutMarksIsNotCounted) {
    profiler->Mark(0x7, [] { return "only"; });
    const std::string first = RunToCollection();
    EXPECT_NE(first.find(" over 1 frames, 1 labels"), std::string::npos) << first;
    const u64 tick = scheduler->CurrentTick();
    ::testing::internal::CaptureStdout();
    for (u32 i = 0; i < 8; ++i) {
        now += std::chrono::seconds{6};
        profiler->BeginFrame();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(scheduler->CurrentTick(), tick);
}

} // namespace

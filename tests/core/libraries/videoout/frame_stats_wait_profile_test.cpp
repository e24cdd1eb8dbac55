// What the five-second summary reads of the Vulkan scheduler: its wait
// profile, printed after the summary line and emptied (a quiet window prints
// none), and its recorder synchronisations, taken per window. Runs with
// TARVEX_PERF_DIAG=1.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/videoout/frame_stats.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"
#include "video_core/renderer_vulkan/device/vk_wait_diagnostics.h"

namespace Libraries::VideoOut {
namespace {

// The switches under test, set before their first read also when the binary
// runs outside ctest.
[[maybe_unused]] const bool kSwitchesSet = (setenv("TARVEX_PERF_DIAG", "1", 1), true);

constexpr s64 kMs = 1'000'000;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Two flips 5 s apart: one summary, printed to standard output.
std::string SummaryOutput(FrameStats& stats, s64& t) {
    testing::internal::CaptureStdout();
    stats.OnFlip(1, t);
    t += 5000 * kMs;
    stats.OnFlip(2, t);
    return testing::internal::GetCapturedStdout();
}

TEST(FrameStatsWaitProfile, TheSummaryPrintsAndEmptiesTheWaitTable) {
    ASSERT_TRUE(Vulkan::WaitDiagnostics::Enabled()) << "the test runs with TARVEX_PERF_DIAG=1";
    Vulkan::WaitDiagnostics::Get().TakeReport(); // a repeated run starts empty
    std::array<std::atomic<u64>, kStatCount> values{};
    StatTable table{};
    for (u32 i = 0; i < kStatCount; ++i) {
        table[i] = &values[i];
    }
    FrameStats stats{{&table, stdout, nullptr, 60}};
    s64 t = 0;
    Vulkan::WaitDiagnostics::Get().Add("video/present_site.cpp", 42, 1 * kMs, 3 * kMs);
    const std::string first = SummaryOutput(stats, t);
    const size_t summary = first.find("Frame stats: ");
    const size_t profile = first.find("Wait profile: present_site.cpp:42; 1 calls");
    ASSERT_NE(summary, std::string::npos) << first;
    ASSERT_NE(profile, std::string::npos) << first;
    EXPECT_LT(summary, profile) << "the profile follows the summary line";
    EXPECT_EQ(Count(SummaryOutput(stats, t), "Wait profile: "), 0u) << "the table was emptied";
}

// The pipeline cache's compiler line follows the summary, before the wait
// profile.
TEST(FrameStatsWaitProfile, TheCompilerStatsComeBetweenSummaryAndProfile) {
    FrameStats stats{{&ProcessStats(), stdout, nullptr, 60}};
    s64 t = 0;
    Vulkan::SetCompilerStatsReporter(&stats, [] { std::printf("Compiler stats: (test)\n"); });
    Vulkan::WaitDiagnostics::Get().Add("video/present_site.cpp", 43, 1 * kMs, 3 * kMs);
    const std::string out = SummaryOutput(stats, t);
    Vulkan::ClearCompilerStatsReporter(nullptr);
    EXPECT_NE(SummaryOutput(stats, t).find("Compiler stats: (test)"), std::string::npos)
        << "only its owner clears it";
    Vulkan::ClearCompilerStatsReporter(&stats);
    const size_t summary = out.find("Frame stats: ");
    const size_t compiler = out.find("Compiler stats: (test)");
    const size_t profile = out.find("Wait profile: ");
    ASSERT_NE(compiler, std::string::npos) << out;
    EXPECT_LT(summary, compiler) << out;
    EXPECT_LT(compiler, profile) << out;
    EXPECT_EQ(Count(SummaryOutput(stats, t), "Compiler stats: "), 0u) << "none without a cache";
}

TEST(FrameStatsWaitProfile, TheSummaryTakesTheSchedulersRecorderSyncs) {
    FrameStats stats{{&ProcessStats(), stdout, nullptr, 60}};
    s64 t = 0;
    Vulkan::Scheduler::direct_recordings.store(7);
    EXPECT_NE(SummaryOutput(stats, t).find("; 7 recorder syncs;"), std::string::npos);
    EXPECT_EQ(Vulkan::Scheduler::direct_recordings.load(), 0u) << "a per-window counter";
}

} // namespace
} // namespace Libraries::VideoOut

// The per-site wait table: grouping by file and line, the overflow entry,
// base names and the report order.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device/vk_wait_diagnostics.h"

namespace {

// The switches under test, set before their first read also when the binary
// runs outside ctest.
[[maybe_unused]] const bool kSwitchesSet = (setenv("TARVEX_PERF_DIAG", "1", 1), true);

using Vulkan::WaitDiagnostics;

// Calls with the same file and line are added up: a.cpp:10 gets 1 + 0 ms of submit, 2 + 4 = 6 ms
// of wait and a maximum of 4 ms. Submit and wait together give 9, 7, 0.5 and 0 ms, which is the
// expected order.
TEST(WaitDiagnosticsTest, SitesAreGroupedAndReportedWorstFirst) {
    WaitDiagnostics table;
    table.Add("src/a.cpp", 10, 1'000'000, 2'000'000);
    table.Add("src/a.cpp", 10, 0, 4'000'000);
    table.Add("src/a.cpp", 11, 0, 500'000);
    // A path with backslashes has to be cut to its base name just like one with slashes.
    table.Add("C:\\work\\b.cpp", 7, 9'000'000, 0);
    table.Add("", 0, 0, 0); // a wait without a source location
    const std::vector<std::string> lines = table.TakeReport();
    const std::vector<std::string> expected{
        "Wait profile: b.cpp:7; 1 calls, CPU submit 9.000 ms, semaphore wait 0.000 ms, max wait "
        "0.000 ms\n",
        "Wait profile: a.cpp:10; 2 calls, CPU submit 1.000 ms, semaphore wait 6.000 ms, max wait "
        "4.000 ms\n",
        "Wait profile: a.cpp:11; 1 calls, CPU submit 0.000 ms, semaphore wait 0.500 ms, max wait "
        "0.500 ms\n",
        "Wait profile: :0; 1 calls, CPU submit 0.000 ms, semaphore wait 0.000 ms, max wait 0.000 "
        "ms\n",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(table.TakeReport().empty()) << "a report empties the table";
}

TEST(WaitDiagnosticsTest, SitesPastTheTableShareTheLastEntry) {
    WaitDiagnostics table;
    static const std::vector<std::string> files = [] {
        std::vector<std::string> names;
        for (int i = 0; i < 70; ++i) {
            names.push_back("f" + std::to_string(i) + ".cpp");
        }
        return names;
    }();
    for (int i = 0; i < 70; ++i) {
        table.Add(files[i], 1, 0, 1000 + static_cast<u64>(i));
    }
    const std::vector<std::string> lines = table.TakeReport();
    // The first 63 sites keep entries of their own and the last entry takes the other 7. Their
    // waits of 1063 to 1069 ns add up to 7462, more than any single site, so the shared entry
    // comes first.
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(lines.front().rfind("Wait profile: other wait sites:0; 7 calls", 0), 0u)
        << lines.front();
}

TEST(WaitDiagnosticsTest, ReportPrintsWhenSwitchedOn) {
    ASSERT_TRUE(WaitDiagnostics::Enabled()) << "the test runs with TARVEX_PERF_DIAG=1";
    // This goes into the process-wide table that Report prints. Only the start of the output is
    // compared, so the timings may change their format freely.
    WaitDiagnostics::Get().Add("x/y.cpp", 3, 0, 1);
    testing::internal::CaptureStdout();
    WaitDiagnostics::Report();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Wait profile: y.cpp:3; 1 calls", 0), 0u) << out;
}

} // namespace

/*
 * Fixed counter text checks the exact sums and the refusals, while live readings, whose values
 * can't be known, are checked only by how they relate.
 */
#include <gtest/gtest.h>

#include "host/memstatus.h"

namespace {

TEST(HostSystemTimes, ParsesTheSummaryLine) {
    // user nice system idle iowait irq softirq steal, at 100 ticks a second.
    const char* full = "cpu  100 20 30 400 50 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n";
    Host::SystemTimes times;
    ASSERT_TRUE(Host::ParseSystemTimes(full, 100, times));
    constexpr uint64_t tick = 10'000'000; // ns
    EXPECT_EQ(times.idle, (400 + 50) * tick);
    // 493 ticks, or 4.93 s; the 8 steal ticks enter none of the three sums.
    EXPECT_EQ(times.kernel, (30 + 6 + 7 + 400 + 50) * tick); // kernel includes idle
    EXPECT_EQ(times.user, (100 + 20) * tick);

    // Old kernels stop after idle.
    ASSERT_TRUE(Host::ParseSystemTimes("cpu 1 2 3 4\n", 100, times));
    // The absent iowait, irq and softirq count as zero, and nothing of the first parse remains in
    // the reused struct.
    EXPECT_EQ(times.idle, 4 * tick);
    EXPECT_EQ(times.kernel, (3 + 4) * tick);
    EXPECT_EQ(times.user, 3 * tick);

    for (const char* bad :
         {"", "cpu0 1 2 3 4\n", "cpu 1 2 3\n", "intr 1 2 3 4\n", "cpu x 1 2 3\n"}) {
        EXPECT_FALSE(Host::ParseSystemTimes(bad, 100, times)) << bad;
    }
    // With zero ticks a second a tick has no length, so even valid text is refused.
    EXPECT_FALSE(Host::ParseSystemTimes(full, 0, times));
}

TEST(HostSystemTimes, ReadsThisMachineAndNeverGoesBack) {
    Host::SystemTimes first, second;
    ASSERT_TRUE(Host::ReadSystemTimes(first));
    EXPECT_GE(first.kernel, first.idle);
    EXPECT_GT(first.kernel + first.user, 0u);
    ASSERT_TRUE(Host::ReadSystemTimes(second));
    // Equality passes because both reads can fall within one tick.
    EXPECT_GE(second.kernel + second.user, first.kernel + first.user);
}

} // namespace

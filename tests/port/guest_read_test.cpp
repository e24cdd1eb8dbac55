// Tolerant guest reads: low addresses and unreadable pages give zeros and
// false without a fault; only the first four failures are reported.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "port/guest_read.h"

namespace {

TEST(PortGuestRead, LowAddressGivesZerosWithoutReading) {
    // Starts nonzero, so the zeros checked below can only have been written by Read.
    std::array<u32, 4> out{1, 2, 3, 4};
    EXPECT_FALSE(PortGuest::Read(out.data(), 0x1000, sizeof(out)));
    EXPECT_EQ(out, (std::array<u32, 4>{}));
}

TEST(PortGuestRead, ReadableMemoryIsCopied) {
    const std::array<u32, 4> source{5, 6, 7, 8};
    std::array<u32, 4> out{};
    EXPECT_TRUE(PortGuest::Read(out.data(), reinterpret_cast<u64>(source.data()), sizeof(out)));
    EXPECT_EQ(out, source);
}

// Run in a fresh process: the report count is process-wide.
void ReadUnreadablePageSixTimes() {
    // PROT_NONE keeps the page mapped but makes a direct load from it fault.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    testing::internal::CaptureStdout();
    int zeros = 0;
    for (int i = 0; i < 6; ++i) {
        std::array<u32, 4> out{9, 9, 9, 9};
        const bool read = PortGuest::Read(out.data(), reinterpret_cast<u64>(page), sizeof(out));
        // Counts a read only if it returned false and also overwrote all four 9s with zeros.
        zeros += !read && std::ranges::all_of(out, [](u32 w) { return w == 0; }) ? 1 : 0;
    }
    const std::string text = testing::internal::GetCapturedStdout();
    std::size_t messages = 0;
    for (std::size_t at = text.find("Shader: stale guest descriptor table");
         at != std::string::npos; at = text.find("Shader: stale guest descriptor table", at + 1)) {
        ++messages;
    }
    // Goes to stderr because EXPECT_EXIT matches its pattern against the child's stderr, not its
    // stdout.
    std::fprintf(stderr, "zeros %d messages %zu\n", zeros, messages);
    std::_Exit(0);
}

TEST(PortGuestRead, UnreadablePageGivesZerosAndFourReports) {
    // The threadsafe style runs the test binary again for the child, so the report count starts at
    // zero; a plain fork would inherit reports already counted in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ReadUnreadablePageSixTimes(), testing::ExitedWithCode(0), "zeros 6 messages 4");
}

} // namespace

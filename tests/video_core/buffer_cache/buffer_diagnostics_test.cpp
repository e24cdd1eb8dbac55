// Diagnostics of buffer bindings without a device: the switch values, the
// HTILE fill word, the write-watch and HTILE report limits, and the binding
// statistics with their report text.
#include <array>
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer_diagnostics.h"

using namespace VideoCore;

namespace {

// Checks the diagnostic helpers with plain values: addresses, frame numbers and times are passed
// in as arguments, so the expectations rest on no clock or environment variable. Tests of printed
// reports capture stdout around the calls and compare both the returned bool and the text. The
// statistics tests feed a fresh BufferStats through its Note calls, then read back its histogram,
// report or region table. Limits and totals live in a counter or object local to the test, so they
// start from zero.
constexpr u64 kHot = 0x10'4000'0000ull; // the first byte of the hot window
// Times given to NoteCall are in nanoseconds: 10 * kSecond is printed as 10.0 s.
constexpr s64 kSecond = 1'000'000'000;

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // The search resumes one character after the last match, not past its end, so overlapping
    // matches would count too.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The value is read as hex with or without 0x and rounded down to 64 KiB. So "ffff" gives 0, the
// same as unset or unreadable text, and 0 means no watch.
TEST(BufferDiagnostics, WriteWatchWindowFromTheEnvironmentValue) {
    const std::pair<const char*, u64> cases[] = {
        {nullptr, 0}, {"0x1234ABCD", 0x12340000}, {"1234abcd", 0x12340000}, {"ffff", 0},
        {"text", 0},
    };
    for (const auto& [value, watch] : cases) {
        EXPECT_EQ(WriteWatchFrom(value), watch) << (value ? value : "unset");
    }
}

TEST(BufferDiagnostics, HtileFillWords) {
    struct Case {
        bool stencil;
        u32 clear_mask;
        u32 word;
    };
    // Only bit 0 of the clear mask matters: it clears the word's low four bits, 0xFFFC000F
    // becoming 0xFFFC0000, while mask 2 changes nothing.
    const Case cases[] = {
        {false, 0, 0xFFFC000F}, {true, 0, 0xFFFFF3FF},   {false, 1, 0xFFFC0000},
        {true, 1, 0xFFFFF3F0},  {true, ~0u, 0xFFFFF3F0}, {false, 2, 0xFFFC000F},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HtileWord(c.stencil, c.clear_mask), c.word) << c.stencil << " " << c.clear_mask;
    }
}

TEST(BufferDiagnostics, TheWriteWatchReportsFourWritesInsideItsWindow) {
    constexpr u64 watch = 0x7'0000'0000ull;
    std::atomic<u32> reports{0};
    testing::internal::CaptureStdout();
    // The window is 64 KiB, end excluded. A write that stops at its first byte, one that starts at
    // its end, an empty one and a watch of 0 are refused, and none of them uses up a report.
    EXPECT_FALSE(ReportWatchedWrite(watch, watch - 4096, 4096, reports));
    EXPECT_FALSE(ReportWatchedWrite(watch, watch + 0x10000, 4096, reports));
    EXPECT_FALSE(ReportWatchedWrite(watch, watch + 8, 0, reports));
    EXPECT_FALSE(ReportWatchedWrite(0, 0, 4096, reports));
    // Four of these eight bytes lie below the window; overlap is enough, and the printed address
    // is the binding's own start, 0x6fffffffc.
    EXPECT_TRUE(ReportWatchedWrite(watch, watch - 4, 8, reports));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ReportWatchedWrite(watch, watch + 0x1000, 4096, reports));
    }
    EXPECT_FALSE(ReportWatchedWrite(watch, watch + 0x1000, 4096, reports));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(out, "GPU write watch: "), 4u);
    // Return addresses inside this program, as offsets from its base.
    EXPECT_EQ(Count(out, "Backtrace (GPU write watch): +0x"), 4u);
    EXPECT_NE(out.find("GPU write watch: 0x700000000 has a written binding 0x6fffffffc, 8 bytes\n"
                       "Backtrace (GPU write watch):"),
              std::string::npos)
        << out;
}

TEST(BufferDiagnostics, HtileReadsAreReportedOncePerAddressUpTo64) {
    HtileReports reports;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(reports.Note(0x1000, 6, 0xFFFC000F));
    EXPECT_FALSE(reports.Note(0x1000, 6, 0xFFFC000F));
    // 0x1000 already took one of the 64 places and its repeat took none, so i = 1 to 63 are
    // accepted and 64 to 69 refused.
    for (u64 i = 1; i < 70; ++i) {
        EXPECT_EQ(reports.Note(0x1000 + i * 256, 64, 0xFFFFF3FF), i < 64) << i;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(out, "HTILE read: "), 64u);
    EXPECT_EQ(out.find("HTILE read: 0x1000, 6 bytes, word 0xfffc000f\n"), 0u);
}

TEST(BufferDiagnostics, RegionKeysAre256MiBAnd1MiBInTheHotWindow) {
    EXPECT_EQ(BufferStats::RegionKey(0x1234'5678), 0x1u);
    EXPECT_EQ(BufferStats::RegionBase(BufferStats::RegionKey(0x1234'5678)), 0x1000'0000u);
    // Bit 40 marks a 1 MiB key, so it can't be mistaken for a 256 MiB key; RegionBase needs it to
    // choose the shift back.
    EXPECT_EQ(BufferStats::RegionKey(kHot + 0x25'4321), (u64{1} << 40) | ((kHot >> 20) + 0x2));
    EXPECT_EQ(BufferStats::RegionBase(BufferStats::RegionKey(kHot + 0x25'4321)), kHot + 0x20'0000);
    EXPECT_EQ(BufferStats::RegionKey(kHot - 1), (kHot - 1) >> 28);
}

// Pages are 64 KiB, and a page's first sighting counts nothing. Each later one is measured from
// that page's previous frame: 18 - 12 = 6 lands in bucket 4, 40 - 12 = 28 in bucket 6.
TEST(BufferDiagnostics, HotWindowReuseCountsByFrameDistance) {
    BufferStats stats{0};
    stats.NoteHotPages(kHot, 64, 10);
    stats.NoteHotPages(kHot, 64, 10);                // same frame: nothing
    stats.NoteHotPages(kHot, 64, 12);                // two frames later: second bucket
    stats.NoteHotPages(kHot + 0x10000, 0x20000, 12); // two new pages
    stats.NoteHotPages(kHot + 0x10000, 1, 18);       // 6 frames: 5-8
    stats.NoteHotPages(kHot, 64, 40);                // 28 frames: 17+
    stats.NoteHotPages(kHot - 0x10000, 64, 50);      // outside the window
    const std::array<u64, 7> expected{0, 1, 0, 0, 1, 0, 1};
    EXPECT_EQ(stats.Histogram(), expected);
}

TEST(BufferDiagnostics, TheReportListsRatesPerRegion) {
    BufferStats stats{0};
    stats.NoteStream(0x2000'0000, 1'000'000);
    // Shares the 256 MiB region 0x20000000 with the other three low calls. Over 2 s their sums
    // halve: 2 copies to 1, 4,000,000 bound bytes to 2.00 MB and 500,000 uploaded to 0.25 MB.
    stats.NoteStream(0x2000'0100, 1'000'000);
    stats.NoteArena(0x2fff'0000, 2'000'000, 250'000);
    stats.NoteArena(0x2000'0000, 2'000'000, 250'000);
    stats.NoteStream(kHot + 0x10'0000, 1'000'000); // 0.5 MB/s over 2 s: not listed
    stats.NoteArena(kHot + 0x30'0000, 64, 1'500'000);
    // Falls in the same 1 MiB region as the call before, giving 1.50 MB/s of uploads; that gets
    // the region listed though its bound bytes round to 0.00 MB.
    stats.NoteArena(kHot + 0x3f'0000, 64, 1'500'000);
    stats.NoteHotPages(kHot, 64, 1);
    stats.NoteHotPages(kHot, 64, 2);
    const std::string expected =
        "Buffer stats (2.0 s, per second): region, stream copies/bytes, arena bindings, "
        "re-uploaded bytes\n"
        "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): 1 0 0 0 0 0 0\n"
        "  0x0020000000:        1 copies     1.00 MB,        1 arena     2.00 MB bound,     0.25 "
        "MB uploads\n"
        "  0x1040300000:        0 copies     0.00 MB,        1 arena     0.00 MB bound,     1.50 "
        "MB uploads\n";
    EXPECT_EQ(stats.Report(2.0), expected);
}

TEST(BufferDiagnostics, AReportIsDueEvery4096CallsAfterFiveSeconds) {
    BufferStats stats{0};
    stats.NoteStream(0x1000, 64);
    // Ten seconds have passed from the first call on, yet 4095 calls stay silent: the time alone
    // doesn't trigger a report.
    for (u64 i = 1; i < 4096; ++i) {
        ASSERT_TRUE(stats.NoteCall(10 * kSecond).empty()) << i;
    }
    const std::string report = stats.NoteCall(10 * kSecond);
    EXPECT_EQ(report.rfind("Buffer stats (10.0 s, per second)", 0), 0u) << report;
    // Reporting empties the regions, so the next report covers only its own interval.
    EXPECT_TRUE(stats.Regions().empty());
    // The next 4096th call comes too soon after it.
    for (u64 i = 0; i < 4096; ++i) {
        EXPECT_TRUE(stats.NoteCall(14 * kSecond).empty());
    }
}

} // namespace

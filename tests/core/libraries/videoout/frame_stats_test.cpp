// Frame statistics: pacing figures, stall reports, the per-window summary and
// the CSV trace, driven with a test clock and a private counter table.
#include <array>
#include <cmath>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/port_stats.h"
#include "core/libraries/videoout/frame_stats.h"
#include "tests/support/temp_dir.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"

namespace Libraries::VideoOut {
namespace {

// Feeds flips with made-up times to FrameStats and checks the report text, the stall count and the
// CSV file. Counters stands in for the process-wide counter table, Output collects the report
// lines in a temporary file, and the fixture's Make joins the two. Time is whatever a test passes
// to OnFlip, so no test of stalls or windows has to sleep. The thread CPU test is the exception:
// it runs a real busy thread against the steady clock. The closing tests check that slots of the
// process table point at the shader counters.
constexpr s64 kMs = 1'000'000;

// The table points into this object's own array, so the object must stay in place while a
// FrameStats uses it; the atomics already rule out copying.
struct Counters {
    std::array<std::atomic<u64>, kStatCount> values{};
    StatTable table{};
    Counters() {
        for (u32 i = 0; i < kStatCount; ++i) {
            table[i] = &values[i];
        }
    }
    std::atomic<u64>& operator[](Stat s) { return values[static_cast<u32>(s)]; }
};

// Report lines captured in a temporary file.
class Output {
public:
    Output() : file{std::tmpfile()} {}
    ~Output() { std::fclose(file); }
    std::FILE* get() const { return file; }
    std::string Text() const {
        // The writer shares this stream, so its buffered lines are flushed before the position
        // moves. Reading to the end leaves the position there, and later reports are appended.
        std::fflush(file);
        std::rewind(file);
        std::string text;
        char buffer[4096];
        while (const size_t n = std::fread(buffer, 1, sizeof(buffer), file)) {
            text.append(buffer, n);
        }
        return text;
    }

private:
    std::FILE* file;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Searches again one character further on, so overlapping matches would count as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(FrameStatsPacing, FiguresFromTheSortedIntervals) {
    const std::vector<f64> intervals{16.0, 16.0, 17.0, 40.0};
    const auto s = SummarizePacing(intervals);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->samples, 4u);
    EXPECT_DOUBLE_EQ(s->median, 17.0); // sorted index 2
    EXPECT_EQ(s->over, 1u);
    EXPECT_DOUBLE_EQ(s->p99, 40.0); // index min(4*99/100, 3) = 3
    // The same whole-number index at 95 percent: 4 * 95 / 100 is 3, the last value.
    EXPECT_DOUBLE_EQ(s->p95, 40.0);
    // Population standard deviation of the four values, from the definition.
    const f64 mean = (16 + 16 + 17 + 40) / 4.0;
    // Worked through: the mean is 22.25, the squares add up to 420.75, and dividing by 4 rather
    // than 3 gives a deviation of about 10.26.
    f64 var = 0;
    for (const f64 v : intervals) {
        var += (v - mean) * (v - mean);
    }
    EXPECT_NEAR(s->stddev, std::sqrt(var / 4.0), 1e-9);

    // Two values are too few for a summary, which is why a window of two flips prints no pacing
    // lines further down.
    EXPECT_FALSE(SummarizePacing(std::vector<f64>{16.0, 16.0}).has_value());
    const auto hundred = SummarizePacing(std::vector<f64>(100, 10.0));
    ASSERT_TRUE(hundred.has_value());
    EXPECT_EQ(hundred->over, 0u);
    EXPECT_DOUBLE_EQ(hundred->stddev, 0.0);
}

class FrameStatsTest : public ::testing::Test {
protected:
    FrameStats Make(const char* trace = nullptr) {
        // The result keeps using the fixture's counters and output, so it must not outlive the
        // fixture; locals of a test body are gone before that. The 60 is the vblank rate that the
        // summary line prints.
        return FrameStats{{&counters.table, out.get(), trace, 60}};
    }
    Counters counters;
    Output out;
};

TEST_F(FrameStatsTest, StallsAboveFortyMillisecondsNeverOnTheFirstFlip) {
    FrameStats stats = Make();
    s64 t = 100 * kMs;
    stats.OnFlip(1, t); // however long since start: never a stall
    struct Case {
        s64 interval_ns;
        bool stall;
    };
    // The limit is exclusive: exactly 40 ms is no stall and 40.1 ms is one. The count adds up over
    // the window, so it stays at 1 after the 16 ms flip.
    const Case cases[]{{40 * kMs, false}, {40 * kMs + 100'000, true}, {16 * kMs, false}};
    u32 expected = 0;
    for (const Case& c : cases) {
        t += c.interval_ns;
        stats.OnFlip(2, t);
        expected += c.stall ? 1 : 0;
        EXPECT_EQ(stats.StallsShown(), expected) << c.interval_ns;
    }
    EXPECT_EQ(Count(out.Text(), "Stall: 40.1 ms frame"), 1u);
}

TEST_F(FrameStatsTest, AtMostTenStallsPerWindowAndTheSummaryResets) {
    FrameStats stats = Make();
    s64 t = 0;
    stats.OnFlip(1, t);
    // Twelve intervals of 100 ms are all stalls, but ten lines are the most that one window
    // prints.
    for (int i = 0; i < 12; ++i) {
        t += 100 * kMs;
        stats.OnFlip(2 + i, t);
    }
    EXPECT_EQ(Count(out.Text(), "Stall: "), 10u);
    counters[Stat::Compiles] = 3;
    // 1200 ms have passed by now, so this flip comes at 5200 ms and closes the window.
    t += 4 * 1000 * kMs; // the window reaches 5 s
    stats.OnFlip(14, t);
    const std::string text = out.Text();
    EXPECT_EQ(Count(text, "Frame stats: "), 1u);
    EXPECT_NE(text.find("(vblank 60 Hz); 3 shader/pipeline compiles"), std::string::npos);
    EXPECT_EQ(Count(text, "Frame pacing: median 100.00 ms"), 1u);
    // One sample per flip: 1 + 12 + 1 = 14, although only thirteen intervals lie between them.
    EXPECT_EQ(Count(text, "Frame pacing detail: 14 samples"), 1u);
    EXPECT_EQ(counters[Stat::Compiles].load(), 0u) << "window counters are taken";
    // The closing flip came after a 4 s gap, yet the count is 0: the reset for the new window
    // comes last.
    EXPECT_EQ(stats.StallsShown(), 0u);
}

TEST_F(FrameStatsTest, AWindowOfTwoFlipsHasNoPacingLines) {
    FrameStats stats = Make();
    stats.OnFlip(1, 0);
    stats.OnFlip(2, 5000 * kMs);
    const std::string text = out.Text();
    // Two flips in 5 seconds make 0.4 per second.
    EXPECT_EQ(Count(text, "Frame stats: 0.4 FPS"), 1u);
    EXPECT_EQ(Count(text, "Frame pacing"), 0u);
}

TEST_F(FrameStatsTest, TraceWritesTheHeaderAndPerFlipIncreases) {
    TestSupport::TempDir dir;
    const std::string path = dir / "frames.csv";
    {
        // The inner block destroys the statistics before the file is read back, so buffered rows
        // have reached it.
        FrameStats stats = Make(path.c_str());
        // Values present before the first flip are the baseline, so row 1 holds zeros. Row 2 holds
        // increases: 700 - 500 = 200 for the compile wait, and 0 for the image uploads, which stay
        // at 1000.
        counters[Stat::CompileWaitNs] = 500;
        counters[Stat::ImageUploadBytes] = 1000;
        stats.OnFlip(1, 0);
        ASSERT_TRUE(stats.TraceOpen());
        counters[Stat::CompileWaitNs] = 700;
        counters[Stat::ReadbackWaitNs] = 9;
        counters[Stat::BufferUploadBytes] = 64;
        // The extra 500 ns show up as 16.000500, so the trace keeps the time to the nanosecond.
        stats.OnFlip(2, 16 * kMs + 500);
    }
    std::ifstream file{path};
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "frame,frame_ms,compile_wait_ns,readback_wait_ns,gpu_tick_wait_ns,"
                        "recorder_wait_ns,host_copy_wait_ns,translate_ns,spirv_ns,driver_ns,"
                        "image_upload_bytes,buffer_upload_bytes");
    EXPECT_EQ(lines[1], "1,0.000000,0,0,0,0,0,0,0,0,0,0");
    EXPECT_EQ(lines[2], "2,16.000500,200,9,0,0,0,0,0,0,0,64");
}

TEST(FrameStatsGpuThread, CpuTimeOfTheNamedThread) {
    // Needs the thread id to be unset still, which is why the end of this test puts it back to 0.
    EXPECT_EQ(GpuThreadCpu100ns(), 0u) << "no GPU thread named yet";
    std::atomic<bool> named{false};
    std::atomic<bool> done{false};
    std::thread busy{[&] {
        // The id has to be taken inside the thread itself, and stored before the flag that lets
        // the test go on.
        PortStats::gpu_thread_id = static_cast<u32>(gettid());
        named = true;
        while (!done) {
        }
    }};
    while (!named) {
    }
    const u64 before = GpuThreadCpu100ns();
    // The spinning thread gains CPU time; wait for 20 ms of it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    // The unit is 100 ns, so 200'000 is 20 ms. The deadline turns a starved thread into a failed
    // check instead of an endless loop.
    while (GpuThreadCpu100ns() - before < 200'000 && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    // Checked without leaving the test on failure: an early return would destroy a thread not yet
    // joined, which ends the process.
    EXPECT_GE(GpuThreadCpu100ns() - before, 200'000u);
    // Must come before the join, since the thread spins until it sees this flag.
    done = true;
    busy.join();
    PortStats::gpu_thread_id = 0;
}

TEST_F(FrameStatsTest, AnUnwritableTraceStaysOff) {
    FrameStats stats = Make("/nonexistent-folder/frames.csv");
    // The flip goes through the normal path first; a trace that cannot be opened must not stop the
    // statistics.
    stats.OnFlip(1, 0);
    EXPECT_FALSE(stats.TraceOpen());
}

} // namespace
} // namespace Libraries::VideoOut

namespace {

// The shader compile counters fill their slots of the process table.
TEST(ProcessStats, ShaderCompileSlots) {
    using Libraries::VideoOut::Stat;
    const auto& table = Libraries::VideoOut::ProcessStats();
    // Returns the slot's pointer, not its value, so the checks compare addresses and leave the
    // live counters untouched.
    const auto at = [&table](Stat stat) { return table[static_cast<std::size_t>(stat)]; };
    EXPECT_EQ(at(Stat::Compiles), &Vulkan::g_port_compiles);
    EXPECT_EQ(at(Stat::CompileNs), &Vulkan::g_port_compile_ns);
    EXPECT_EQ(at(Stat::TranslateNs), &Vulkan::g_port_translate_ns);
    EXPECT_EQ(at(Stat::SpirvNs), &Vulkan::g_port_emit_ns);
}

// The background compilation counters fill theirs.
TEST(ProcessStats, BackgroundCompileSlots) {
    using Libraries::VideoOut::Stat;
    const auto& table = Libraries::VideoOut::ProcessStats();
    const std::pair<Stat, const std::atomic<u64>*> slots[] = {
        {Stat::CompileWaitNs, &Vulkan::g_port_compile_wait_ns},
        {Stat::CaptureNs, &Vulkan::g_port_capture_ns},
        {Stat::AsyncNs, &Vulkan::g_port_async_ns},
        {Stat::SnapshotNs, &Vulkan::g_port_snapshot_ns},
        {Stat::GuestWaitNs, &Vulkan::g_port_guest_wait_ns},
        {Stat::PendingDraws, &Vulkan::g_port_pending_draws},
        {Stat::FallbackDispatches, &Vulkan::g_port_fallback_dispatches},
    };
    for (const auto& [stat, counter] : slots) {
        // Prints the slot number on failure, as the pointers alone would not tell which pair
        // differs.
        EXPECT_EQ(table[static_cast<std::size_t>(stat)], counter) << static_cast<int>(stat);
    }
}

} // namespace

// Present pacing of the driver in real time: the vblank, the frame limit, the
// flip rate, the swap thread, blank and last frames. Timing checks allow
// 15 % and wait on conditions, never on fixed sleeps.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <numeric>

#include "core/libraries/videoout/kernel_events.h"
#include "gpu/shim/services.h"
#include "port/port_settings.h"
#include "tests/core/libraries/videoout/video_out_fixture.h"
#include "tests/support/temp_dir.h"

namespace VideoOutTest {
namespace {

using std::chrono::duration;
using Ms = duration<double, std::milli>;

class Pacing : public ::testing::Test {
protected:
    void SetUp() override {
        PortSettings::Get()->fps_limit = 0;
        RecordingQueues::Reset();
        SetEventQueueAccess(RecordingQueues::Access());
    }
    void TearDown() override {
        RecordingQueues::port = nullptr;
        DestroyDriver();
        SetEventQueueAccess(KernelEventQueues());
        PortSettings::Get()->fps_limit = 0;
        Bridge::SetGamePausedQuery(nullptr);
    }
    void Start(bool swap_thread = true) {
        CreateDriver(1920, 1080, TestPacing(swap_thread), &presenter);
        RecordingQueues::port = Driver()->GetPort(1);
        ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
        ASSERT_EQ(sceVideoOutAddFlipEvent(100, 1, nullptr), 0);
        const void* addresses[2]{reinterpret_cast<const void*>(0x10'0000'0000ull),
                                 reinterpret_cast<const void*>(0x10'0000'1000ull)};
        const BufferAttribute a = Attribute();
        ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses, 2, &a), 0);
    }
    // Submits a flip every 10 ms while fewer than two are pending (a game
    // that renders ahead by one frame), until flips reach target.
    void Submit(size_t target) {
        s64 arg = 0;
        auto next = Clock::now();
        const auto end = next + kDeadline;
        while (RecordingQueues::Of(kFlipEventIdent).size() < target) {
            ASSERT_LT(Clock::now(), end) << RecordingQueues::Of(kFlipEventIdent).size() << " of "
                                         << target << " flips within the deadline";
            if (sceVideoOutIsFlipPending(1) < 2) {
                ASSERT_EQ(sceVideoOutSubmitFlip(1, static_cast<s32>(arg % 2), 1, arg), 0);
                ++arg;
            }
            next += std::chrono::milliseconds{10};
            std::this_thread::sleep_until(next);
        }
    }
    static std::vector<double> Intervals(const std::vector<RecordingQueues::Trigger>& t,
                                         size_t from) {
        std::vector<double> out;
        for (size_t i = from + 1; i < t.size(); ++i) {
            out.push_back(Ms(t[i].when - t[i - 1].when).count());
        }
        return out;
    }
    static double Mean(const std::vector<double>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    }

    TestPresenter presenter;
};

// A frame limit below 0, or text that is no number, falls through to the
// settings' fps_limit: never "no limit" where the file sets one. Each case
// runs in a process of its own, as the switch is read once.
TEST(PacingSwitches, ALimitBelowZeroOrTextFallsThroughToTheSettings) {
    const std::string saved_style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* limit : {"-1", "abc"}) {
        EXPECT_EXIT(
            {
                setenv("TARVEX_FPS_LIMIT", limit, 1);
                unsetenv("TARVEX_VBLANK_HZ");
                testing::internal::CaptureStdout();
                const PacingConfig c = PacingConfig::FromEnvironment();
                testing::internal::GetCapturedStdout();
                std::exit(c.env_limit_mode ? 1 : 0);
            },
            testing::ExitedWithCode(0), "")
            << limit;
    }
    GTEST_FLAG_SET(death_test_style, saved_style);
}

TEST_F(Pacing, DefaultsAreSixtyHertzWithoutALimit) {
    const PacingConfig env = PacingConfig::FromEnvironment();
    EXPECT_EQ(env.vblank_hz, 60u);
    EXPECT_FALSE(env.env_limit_mode);
    testing::internal::CaptureStdout();
    Start();
    EXPECT_EQ(WaitVblankWithin(1), 0) << "no vblank within the deadline";
    DestroyDriver();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("VideoOut: vblank 60 Hz, frame limit 0 FPS\n"), std::string::npos) << out;
}

TEST_F(Pacing, AFrameLimitOfThirtySpacesFlipsAndAStallCausesNoBurst) {
    PortSettings::Get()->fps_limit = 30;
    Start();
    ASSERT_NO_FATAL_FAILURE(Submit(20));
    const size_t before_stall = RecordingQueues::Of(kFlipEventIdent).size();
    // A late flip lets the next one come early (the clock lags at most one
    // period), so single intervals and their median follow the machine's
    // load; their mean cannot fall much below the period, and load only
    // stretches it.
    const double mean = Mean(Intervals(RecordingQueues::Of(kFlipEventIdent), 2));
    EXPECT_GE(mean, 33.3 * 0.85);
    EXPECT_LE(mean, 33.3 * 2);
    // The guest stalls for 200 ms, then submits again every 10 ms.
    const auto stall_end = Clock::now() + std::chrono::milliseconds{200};
    std::this_thread::sleep_until(stall_end);
    ASSERT_NO_FATAL_FAILURE(Submit(before_stall + 12));
    const auto flips = RecordingQueues::Of(kFlipEventIdent);
    // The frame clock lags at most one period behind, so after the stall at
    // most one period's worth of flips catches up: in the first 100 ms no
    // more than 100 / 33.3 + 1 flips, plus the catch-up of 2; later ones keep
    // the period. Without the bound they would follow the 10 ms requests.
    std::vector<Clock::time_point> after;
    for (const auto& f : flips) {
        if (f.when >= stall_end) {
            after.push_back(f.when);
        }
    }
    ASSERT_GE(after.size(), 10u);
    const auto early = std::count_if(after.begin(), after.end(), [&](auto t) {
        return t < after[0] + std::chrono::milliseconds{100};
    });
    EXPECT_LE(early, 6);
    // Past the catch-up of at most two, every flip keeps the period: however
    // late some come, the span holds all but two whole periods.
    const double span = Ms(after.back() - after.front()).count();
    EXPECT_GE(span, static_cast<double>(after.size() - 1 - 2) * 33.3 * 0.95);
}

TEST_F(Pacing, EveryFlipFeedsTheStatisticsTrace) {
    TestSupport::TempDir dir;
    const std::string path = dir / "frames.csv";
    PacingConfig config = TestPacing();
    config.frame_stats = true;
    config.frame_csv = path.c_str();
    CreateDriver(1920, 1080, config, &presenter);
    RecordingQueues::port = Driver()->GetPort(1);
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const void* addresses[1]{reinterpret_cast<const void*>(0x10'0000'0000ull)};
    const BufferAttribute a = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses, 1, &a), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, i), 0);
    }
    ASSERT_TRUE(presenter.WaitFlips(3)) << "fewer than 3 presents within the deadline";
    DestroyDriver(); // closes the trace
    std::ifstream file{path};
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("frame,frame_ms,", 0), 0u);
    EXPECT_EQ(lines[1].rfind("1,0.000000,", 0), 0u);
    EXPECT_EQ(lines[3].rfind("3,", 0), 0u);
}

TEST_F(Pacing, FlipRateOneFlipsOnEvenVblanksOnly) {
    Start();
    ASSERT_EQ(sceVideoOutSetFlipRate(1, 1), 0);
    // The rate applies from the next vblank on.
    ASSERT_EQ(WaitVblankWithin(1), 0) << "no vblank within the deadline";
    ASSERT_EQ(WaitVblankWithin(1), 0) << "no vblank within the deadline";
    ASSERT_NO_FATAL_FAILURE(Submit(12));
    for (const auto& t : RecordingQueues::Of(kFlipEventIdent)) {
        EXPECT_EQ(t.vblank_count % 2, 0u) << t.vblank_count;
    }
}

TEST_F(Pacing, FlipRateZeroTakesSeveralRequestsInOneVblank) {
    Start();
    // Inline preparation: all three requests are queued before the next
    // vblank begins, or they are flipped as they arrive within it.
    ASSERT_EQ(WaitVblankWithin(1), 0) << "no vblank within the deadline";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, i % 2, 1, i), 0);
    }
    ASSERT_TRUE(RecordingQueues::WaitCount(kFlipEventIdent, 3))
        << "fewer than three flip events within the deadline";
    const auto flips = RecordingQueues::Of(kFlipEventIdent);
    EXPECT_LE(flips[2].vblank_count - flips[0].vblank_count, 1u);
}

TEST_F(Pacing, PresentsRunOnTheSwapThreadOrThePresentThread) {
    struct Case {
        bool swap_thread;
        const char* thread;
    };
    for (const Case c : {Case{true, "port:Present"}, Case{false, "Corvane:PresentThread"}}) {
        RecordingQueues::Reset();
        Start(c.swap_thread);
        ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 0), 0);
        ASSERT_TRUE(presenter.WaitFlips(1)) << "no present within the deadline";
        const auto shown = presenter.Flips();
        EXPECT_EQ(shown.back().thread.rfind(std::string{c.thread}.substr(0, 15), 0), 0u)
            << shown.back().thread;
        DestroyDriver();
        std::scoped_lock lock{presenter.mutex};
        presenter.shown.clear();
    }
}

TEST_F(Pacing, BlankFramesWhileClosedAndTheLastFrameWhilePaused) {
    CreateDriver(1920, 1080, TestPacing(), &presenter);
    // No port open: blank frames, unpaced.
    ASSERT_TRUE(WaitFor(presenter.mutex, presenter.cv, [&] {
        return std::count_if(presenter.shown.begin(), presenter.shown.end(),
                             [](const auto& s) { return s.address == 0 && !s.paced; }) >= 3;
    })) << "fewer than three blank frames within the deadline";
    DestroyDriver();
    {
        std::scoped_lock lock{presenter.mutex};
        presenter.shown.clear();
    }
    static std::atomic<bool> paused{false};
    Bridge::SetGamePausedQuery([] { return paused.load(); });
    Start();
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 1, 1, 0), 0);
    ASSERT_TRUE(presenter.WaitFlips(1)) << "no present within the deadline";
    paused = true;
    ASSERT_TRUE(WaitFor(presenter.mutex, presenter.cv, [&] {
        return std::count_if(presenter.shown.begin(), presenter.shown.end(),
                             [](const auto& s) { return s.reused; }) >= 6;
    })) << "fewer than six redraws of the last frame within the deadline";
    paused = false;
    std::scoped_lock lock{presenter.mutex};
    std::vector<Clock::time_point> reused;
    for (const auto& s : presenter.shown) {
        if (s.reused) {
            EXPECT_EQ(s.address, 0x10'0000'1000ull);
            reused.push_back(s.when);
        }
    }
    // Redraws are due every 16 ms at most (timed on the swap thread, so
    // checked on average).
    ASSERT_GE(reused.size(), 6u);
    EXPECT_GE(Ms(reused.back() - reused.front()).count() / (reused.size() - 1), 16.0 * 0.85);
}

} // namespace
} // namespace VideoOutTest

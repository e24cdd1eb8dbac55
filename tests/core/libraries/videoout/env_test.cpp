// The switches of video output, set before anything reads them (each is read
// once per process): a 0 Hz vblank request, a forced flip rate of 0 (0 and
// up override the game's), frame statistics off with a trace file named,
// presents on the present thread.
#include <cstdlib>
#include <filesystem>

#include "tests/core/libraries/videoout/video_out_fixture.h"
#include "tests/support/temp_dir.h"

namespace VideoOutTest {
namespace {

TestSupport::TempDir* g_dir = nullptr;

class Switches : public ::testing::Environment {
public:
    void SetUp() override {
        g_dir = new TestSupport::TempDir;
        setenv("TARVEX_VBLANK_HZ", "0", 1);
        setenv("TARVEX_FLIP_RATE", "0", 1);
        setenv("TARVEX_FRAME_STATS", "0", 1);
        setenv("TARVEX_PRESENT_THREAD", "0", 1);
        setenv("TARVEX_FRAME_CSV", g_dir->File("frames.csv").c_str(), 1);
        unsetenv("TARVEX_FPS_LIMIT");
    }
    void TearDown() override {
        delete g_dir;
        g_dir = nullptr;
    }
};
const auto* const g_switches = ::testing::AddGlobalTestEnvironment(new Switches);

TEST(VideoOutSwitches, AZeroVblankRunsAt480HzWithTheDisplayLimit) {
    const PacingConfig c = PacingConfig::FromEnvironment();
    EXPECT_EQ(c.vblank_hz, 480u);
    EXPECT_TRUE(c.env_limit_mode);
    EXPECT_EQ(c.env_limit, 60u) << "the display's refresh, at most 120";
    EXPECT_FALSE(c.use_swap_thread);
    EXPECT_FALSE(c.frame_stats);
}

TEST(VideoOutSwitches, ForcedFlipRateAndNoStatisticsOrTrace) {
    TestPresenter presenter;
    testing::internal::CaptureStdout();
    CreateDriver(1920, 1080, PacingConfig::FromEnvironment(), &presenter);
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    EXPECT_EQ(sceVideoOutSetFlipRate(1, 2), 0);
    EXPECT_EQ(Driver()->GetPort(1)->flip_rate.load(), 0);
    const void* addresses[1]{reinterpret_cast<const void*>(0x10'0000'0000ull)};
    const BufferAttribute a = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses, 1, &a), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, i), 0);
    }
    ASSERT_TRUE(presenter.WaitFlips(3));
    EXPECT_EQ(presenter.Flips().back().thread.rfind("Corvane:Present", 0), 0u);
    DestroyDriver();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("VideoOut: vblank 480 Hz, frame limit 60 FPS\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VideoOut: flip rate forced to 0 (TARVEX_FLIP_RATE)\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(g_dir->File("frames.csv")));
}

} // namespace
} // namespace VideoOutTest

// End to end: tarvex-probe runs the demo guest with the GPU side (its window
// on the test display), and the demo's video-out steps open the port, flip
// two buffers ten times on a kernel event queue and check the results.
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

namespace {

using Result = TestSupport::ProgramRun;

Result RunProbe(const TestSupport::TempDir& dir, std::vector<std::string> args) {
    return TestSupport::RunProgram(std::move(args), dir.path().string(),
                                   TestSupport::Streams::Merged);
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(VideoOutDemo, FlipsTwoBuffersTenTimesWithTheGpuSide) {
    ASSERT_TRUE(TestSupport::EnsureDisplay());
    TestSupport::TempDir dir;
    const Result r =
        RunProbe(dir, {TARVEX_PROBE, TARVEX_DEMO, "--timeout", "0", "--app0", TARVEX_APP0, "--user",
                       dir / "user", "--guest-arg", "videoout"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "VideoOut: no presenter attached; flips complete without showing an "
                           "image\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "VideoOut: vblank 60 Hz, frame limit 0 FPS\n"));
    EXPECT_TRUE(Has(r.out, "demo: ok   video out: ten flips, each flip event carries its "
                           "argument\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "demo: ok   video out: flip status counts ten flips, buffer 1 shown, "
                           "none pending\n"));
    EXPECT_TRUE(Has(r.out, "VideoOut: Flip #10 index=1 arg=109 prev=0"));
    EXPECT_FALSE(Has(r.out, "demo: FAIL"));
    EXPECT_TRUE(Has(r.out, "demo: all checks passed; exit(0)\n"));
}

} // namespace

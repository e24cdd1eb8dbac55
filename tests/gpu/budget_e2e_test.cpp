// End to end: tarvex-probe runs the demo guest with the GPU side and the
// settings a user has. Optional device memory gives way to what shows the
// game: with the device budget capped below lavapipe's own (the test switch
// TARVEX_TEST_VRAM_BUDGET_MB) and every optional feature asked for, the
// features that do not fit turn off with one line each and the demo passes;
// at the device's own budget object motion starts and the demo passes too.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

namespace {

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

bool Has(const std::string& text, const std::string& part) {
    return Count(text, part) != 0;
}

TestSupport::ProgramRun RunDemo(const TestSupport::TempDir& dir) {
    const std::string user = dir / "user";
    return TestSupport::RunProgram({TARVEX_PROBE, TARVEX_DEMO, "--timeout", "0", "--app0",
                                    TARVEX_DEMO_APP0, "--user", user, "--guest-arg", "videoout"},
                                   dir.path().string(), TestSupport::Streams::Merged);
}

void ExpectDemoPassed(const TestSupport::ProgramRun& run) {
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(Has(run.out, "demo: all checks passed; exit(0)\n")) << run.out;
    EXPECT_FALSE(Has(run.out, "demo: FAIL")) << run.out;
    EXPECT_FALSE(Has(run.out, "RecreateFrame: Failed")) << run.out;
}

class BudgetDemo : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TestSupport::EnsureDisplay());
        // The GPU side's folders in the test's own folder.
        setenv("TARVEX_GPU_USER_DIR", (dir / "user").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TARVEX_GPU_USER_DIR");
        unsetenv("TARVEX_CONFIG");
        unsetenv("TARVEX_TEST_VRAM_BUDGET_MB");
    }
    TestSupport::TempDir dir;
};

TEST_F(BudgetDemo, FeaturesThatDoNotFitABudgetBelowTheDevicesTurnOffOnceEach) {
    const std::string settings = dir / "settings.ini";
    std::ofstream{settings} << "object_motion=1\nframe_generation=fsr\nupscaler=fsr\n";
    setenv("TARVEX_CONFIG", settings.c_str(), 1);
    setenv("TARVEX_TEST_VRAM_BUDGET_MB", "768", 1);
    const TestSupport::ProgramRun run = RunDemo(dir);
    ExpectDemoPassed(run);
    EXPECT_TRUE(Has(run.out, "GPU: VRAM budget capped at 768 MiB")) << run.out;
    EXPECT_EQ(Count(run.out, "Object motion: off (needs 129 MiB, "), 1u) << run.out;
    EXPECT_TRUE(Has(run.out, " MiB left of a 768 MiB budget)\n")) << run.out;
    EXPECT_FALSE(Has(run.out, "Object motion: on")) << run.out;
}

TEST_F(BudgetDemo, ObjectMotionAtItsDefaultLeavesRoomForTheFrame) {
    const TestSupport::ProgramRun run = RunDemo(dir);
    ExpectDemoPassed(run);
    EXPECT_TRUE(Has(run.out, "Object motion: on (4194304 vertices per frame)\n")) << run.out;
    // Lavapipe's one 2 GiB heap: the buffer cache's dense 1 GiB arena comes
    // after object motion, and the frame images then fit only once object
    // motion has given its buffer up.
    if (Has(run.out, "GPU: llvmpipe")) {
        EXPECT_EQ(Count(run.out, "Object motion: off ("), 1u) << run.out;
        EXPECT_TRUE(Has(run.out, "Object motion: off (gave its 128 MiB back for the frame "
                                 "images)\n"))
            << run.out;
    }
}

} // namespace

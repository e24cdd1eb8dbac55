// End to end: tarvex-probe runs the demo guest with the GPU side and the
// settings a user has. Optional device memory gives way to what shows the
// game: with the device budget capped below lavapipe's own (the test switch
// TARVEX_TEST_VRAM_BUDGET_MB) and every optional feature asked for, the
// features that do not fit turn off with one line each and the demo passes;
// at the device's own budget every default feature fits and the demo passes.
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
    std::ofstream{settings} << "object_motion=1\nframe_generation=fsr\nupscaler=fsr3\npreset=1\n";
    setenv("TARVEX_CONFIG", settings.c_str(), 1);
    // Below what the buffer cache and the frame take by themselves: no
    // optional feature fits.
    setenv("TARVEX_TEST_VRAM_BUDGET_MB", "256", 1);
    const TestSupport::ProgramRun run = RunDemo(dir);
    ExpectDemoPassed(run);
    EXPECT_TRUE(Has(run.out, "GPU: VRAM budget capped at 256 MiB")) << run.out;
    EXPECT_EQ(Count(run.out, "Object motion: off (needs 129 MiB, "), 1u) << run.out;
    EXPECT_FALSE(Has(run.out, "Object motion: on")) << run.out;
    EXPECT_TRUE(Has(run.out, " MiB left of a 256 MiB budget)\n")) << run.out;
    for (const char* feature :
         {"Scene resolution: off (needs ", "Upscaler: off (needs ", "FG: off (needs "}) {
        EXPECT_LE(Count(run.out, feature), 1u) << feature << run.out;
    }
}

// With the settings a user has, the dense buffer arenas leave room on
// lavapipe's one heap for every default feature and the frame.
TEST_F(BudgetDemo, TheDefaultsFitTheDevicesOwnBudget) {
    const TestSupport::ProgramRun run = RunDemo(dir);
    ExpectDemoPassed(run);
    EXPECT_TRUE(Has(run.out, "Object motion: on (4194304 vertices per frame)\n")) << run.out;
    EXPECT_FALSE(Has(run.out, " off (needs ")) << run.out;
    EXPECT_FALSE(Has(run.out, "Object motion: off (")) << run.out;
}

} // namespace

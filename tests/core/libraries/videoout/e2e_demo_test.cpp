// End to end: tarvex-probe runs the demo guest with the GPU side (its window
// on the test display, the presenter on it, validation on), and the demo's
// video-out steps open the port, flip two buffers ten times on a kernel
// event queue and check the results; every flip is dumped as a frame.
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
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
    const std::filesystem::path dumps = dir.path() / "dumps";
    setenv("TARVEX_VK_VALIDATION", "1", 1);
    setenv("TARVEX_FRAME_DUMP_INTERVAL", "1", 1);
    setenv("TARVEX_DUMP_DIR", dumps.c_str(), 1);
    const Result r =
        RunProbe(dir, {TARVEX_PROBE, TARVEX_DEMO, "--timeout", "0", "--app0", TARVEX_APP0, "--user",
                       dir / "user", "--guest-arg", "videoout"});
    unsetenv("TARVEX_DUMP_DIR");
    unsetenv("TARVEX_FRAME_DUMP_INTERVAL");
    unsetenv("TARVEX_VK_VALIDATION");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "GPU: window and Vulkan presenter ready; SDK ")) << r.out;
    EXPECT_FALSE(Has(r.out, "no presenter attached")) << r.out;
    EXPECT_FALSE(Has(r.out, "Validation ")) << r.out;
    EXPECT_TRUE(Has(r.out, "VideoOut: vblank 60 Hz, frame limit 0 FPS\n"));
    EXPECT_TRUE(Has(r.out, "demo: ok   video out: ten flips, each flip event carries its "
                           "argument\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "demo: ok   video out: flip status counts ten flips, buffer 1 shown, "
                           "none pending\n"));
    EXPECT_TRUE(Has(r.out, "VideoOut: Flip #10 index=1 arg=109 prev=0"));
    EXPECT_FALSE(Has(r.out, "demo: FAIL"));
    EXPECT_TRUE(Has(r.out, "demo: all checks passed; exit(0)\n"));
    // Each prepared flip wrote its "output" frame, whole (the newest may be
    // cut short by the exit).
    EXPECT_TRUE(Has(r.out, "Frame dump 0 at flip ")) << r.out;
    std::map<unsigned, std::uintmax_t> excess;
    for (const auto& entry : std::filesystem::directory_iterator(dumps)) {
        const std::string name = entry.path().filename().string();
        unsigned index = 0, width = 0, height = 0;
        if (std::sscanf(name.c_str(), "output_%u_%ux%u_", &index, &width, &height) == 3) {
            excess[index] = entry.file_size() - std::uintmax_t{width} * height * 4;
        }
    }
    const unsigned outputs = static_cast<unsigned>(excess.size());
    if (!excess.empty()) {
        excess.erase(std::prev(excess.end()));
    }
    for (const auto& [index, bytes] : excess) {
        EXPECT_EQ(bytes, 0u) << "output dump " << index;
    }
    EXPECT_GE(outputs, 10u);
}

// The labels' step failed on purpose (fail_step=videoout): no flip is made
// or waited for, the labels are never read through the null address, and
// the demo ends with its failures named and status 1.
TEST(VideoOutDemo, AFailedLabelStepMakesNoFlip) {
    ASSERT_TRUE(TestSupport::EnsureDisplay());
    TestSupport::TempDir dir;
    const Result r = RunProbe(dir, {TARVEX_PROBE, TARVEX_DEMO, "--timeout", "0", "--app0",
                                    TARVEX_APP0, "--user", dir / "user", "--guest-arg", "videoout",
                                    "--guest-arg", "fail_step=videoout"});
    const std::string not_waited = " (not waited for: a step before it failed)\n";
    EXPECT_EQ(r.status, 1) << r.out;
    for (const std::string& line : {
             std::string{"demo: the buffer labels are asked of no port on purpose "
                         "(fail_step=videoout)\n"},
             std::string{"demo: FAIL video out: 16 buffer labels\n"},
             "demo: FAIL video out: ten flips, each flip event carries its argument" + not_waited,
             "demo: FAIL video out: each buffer is freed (label 0) before it is drawn again" +
                 not_waited,
             std::string{"demo: ok   video out: a flip of buffer 16 is refused\n"},
             std::string{"demo: checks failed; exit(1)\nRuntime: guest requested exit(1)\n"},
         }) {
        EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
    }
    for (const char* part : {"(after waiting", "STOP:", "Fault: ", " arg=100 "}) {
        EXPECT_FALSE(Has(r.out, part)) << part << "\n" << r.out;
    }
}

} // namespace

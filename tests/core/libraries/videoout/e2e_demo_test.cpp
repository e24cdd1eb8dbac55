// End to end: tarvex-probe runs the demo guest with the GPU side (its window
// on the test display), and the demo's video-out steps open the port, flip
// two buffers ten times on a kernel event queue and check the results.
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Result {
    int status = -1;
    std::string out;
};

Result RunProbe(const TestSupport::TempDir& dir, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string out = dir / "out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Result r;
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = ReadFile(out);
    return r;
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

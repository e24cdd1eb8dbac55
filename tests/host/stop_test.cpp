#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/stop.h"

namespace {

using Host::ExitCode;
using Host::StopMode;

// In the child: standard output joins standard error (which the death test
// reads), a line is left in the output buffer, an exit handler announces
// itself, and the program stops.
[[noreturn]] void StopAfterPendingLine(Host::StopHow how) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    std::atexit([] { std::fputs("[handlers]", stderr); });
    std::fputs("pending\n", stdout);
    Host::Stop(how, "STOP: %s %d\n", "code", static_cast<int>(how.code));
}

TEST(HostStop, MessageCodeStreamAndHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        Host::StopHow how;
        const char* output; // the whole of what the child writes
    } cases[] = {
        {{ExitCode::Limit}, "\npending\nSTOP: code 21\n\\[handlers\\]$"},
        {{ExitCode::Failure, StopMode::Immediately}, "\npending\nSTOP: code 1\n$"},
        {{ExitCode::FatalFault, StopMode::Immediately, stdout}, "\npending\nSTOP: code 3\n$"},
        {{ExitCode::Assertion, StopMode::ImmediatelyWithoutWaiting}, "\npending\nSTOP: code 23\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(StopAfterPendingLine(c.how),
                    testing::ExitedWithCode(static_cast<int>(c.how.code)), c.output);
    }
}

TEST(HostStop, ExitWithoutMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Host::Exit(ExitCode::Unsupported), testing::ExitedWithCode(20), "^$");
    EXPECT_EXIT(Host::Exit(ExitCode::Ok, StopMode::Immediately), testing::ExitedWithCode(0), "^$");
}

// A stream another thread holds is not waited for: the process still ends.
TEST(HostStop, WithoutWaitingSkipsAHeldStream) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread holder([] {
                flockfile(stdout);
                pause();
            });
            holder.detach();
            while (ftrylockfile(stdout) == 0) {
                funlockfile(stdout);
                sched_yield();
            }
            Host::Exit(ExitCode::FatalFault, StopMode::ImmediatelyWithoutWaiting);
        },
        testing::ExitedWithCode(3), "");
}

} // namespace

#include <atomic>
#include <csignal>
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

// The stop signals as a shell leaves them to a program it starts.
void DefaultStopSignals() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

[[noreturn]] void WaitForTheEnd() {
    for (;;) {
        pause();
    }
}

// The orderly end of the program, as the caught signal hands it over.
void SayAndStop(const Host::StopSignal& signal) {
    Host::Stop({signal.code}, "stopped by %s\n", signal.name);
}

TEST(HostStop, AStopSignalHandsItselfToTheEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int signal;
        int code;
        const char* output;
    } cases[] = {
        {SIGINT, 130, "^stopped by SIGINT\n$"},
        {SIGTERM, 143, "^stopped by SIGTERM\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                DefaultStopSignals();
                if (Host::CatchStopSignals(SayAndStop)) {
                    kill(getpid(), c.signal);
                    WaitForTheEnd();
                }
            },
            testing::ExitedWithCode(c.code), c.output);
    }
}

std::atomic<bool> g_ending{false};

// An end that never finishes on its own.
void EndForever(const Host::StopSignal&) {
    g_ending = true;
    g_ending.notify_all();
    WaitForTheEnd();
}

// A second stop signal while the end runs ends the process at once, with
// the second one's code.
TEST(HostStop, ASecondStopSignalEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int first, second, code;
    } cases[] = {{SIGINT, SIGINT, 130}, {SIGINT, SIGTERM, 143}, {SIGTERM, SIGINT, 130}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                DefaultStopSignals();
                if (Host::CatchStopSignals(EndForever)) {
                    kill(getpid(), c.first);
                    g_ending.wait(false);
                    kill(getpid(), c.second);
                    WaitForTheEnd();
                }
            },
            testing::ExitedWithCode(c.code), "^$");
    }
}

// A stop signal the parent left ignored (a background job of a script)
// stays ignored.
TEST(HostStop, AnIgnoredStopSignalStaysIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::signal(SIGINT, SIG_IGN);
            std::signal(SIGTERM, SIG_IGN);
            if (Host::CatchStopSignals(SayAndStop)) {
                kill(getpid(), SIGINT);
                kill(getpid(), SIGTERM);
                Host::Stop({ExitCode::Ok}, "still running\n");
            }
        },
        testing::ExitedWithCode(0), "^still running\n$");
}

} // namespace

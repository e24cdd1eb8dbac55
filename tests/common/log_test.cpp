/*
 * Checks the log's line format and threshold, the assertion macros, the switches read from the
 * environment and the singleton. Some values are fixed at their first use or during static
 * initialisation, so those cases run in child processes through gtest's exit tests, where the
 * child compares the values and reports by its exit code. The other switch tests set a variable in
 * this process, call the reader again for each row and unset the variable at the end. Log output
 * is expected on stderr, and the settings' notes on stdout.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/singleton.h"

namespace {

// Only a forward slash separates components; a name with a backslash comes back whole.
TEST(Log, FileNameKeepsOnlyTheLastComponent) {
    EXPECT_EQ(Common::Log::FileName("src/a/b.cpp"), "b.cpp");
    EXPECT_EQ(Common::Log::FileName("b.cpp"), "b.cpp");
    EXPECT_EQ(Common::Log::FileName("a\\b.cpp"), "a\\b.cpp");
}

TEST(Log, LineFormat) {
    testing::internal::CaptureStderr();
    // The line break inside the message is kept as it is, and one more ends the entry.
    Common::Log::Write("Render", spdlog::level::error, "src/a/b.cpp", 12, "Draw", "two\nlines");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GPU [Render] <Error> b.cpp:12 Draw: two\nlines\n");
}

// The threshold is cached on first use, so each case runs in a child.
struct ThresholdCase {
    const char* value; // nullptr: unset
    bool info_passes;
    bool warning_passes;
};

TEST(Log, ThresholdFromEnvironment) {
    // Other tests in this binary log first; a re-executed child starts with
    // no cached threshold.
    const std::string saved_style = GTEST_FLAG_GET(death_test_style);
    // In this style the child re-executes the binary and runs only this test up to the exit check,
    // instead of forking a process that has already logged.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A name that is not recognised behaves like no value at all: "Trace" fails on its capital,
    // and "off" does not silence the log. With "error" a warning is held back, but critical still
    // has to pass in each row.
    const ThresholdCase cases[] = {
        {nullptr, false, true}, {"Trace", false, true},  {"off", false, true},
        {"trace", true, true},  {"error", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (c.value) {
                    // Has to come before the first ShouldLog call, which fixes the threshold;
                    // being in the child, it leaves this process's environment alone.
                    setenv("TARVEX_GPU_LOG", c.value, 1);
                } else {
                    unsetenv("TARVEX_GPU_LOG");
                }
                const bool info = Common::Log::ShouldLog(spdlog::level::info);
                const bool warning = Common::Log::ShouldLog(spdlog::level::warning);
                const bool critical = Common::Log::ShouldLog(spdlog::level::critical);
                // A later change of the variable has no effect.
                setenv("TARVEX_GPU_LOG", "trace", 1);
                const bool info_again = Common::Log::ShouldLog(spdlog::level::info);
                std::exit((info == c.info_passes && warning == c.warning_passes && critical &&
                           info_again == info)
                              ? 0
                              : 1);
            },
            testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "(unset)");
    }
    // The flag is shared by the tests of this binary, so the earlier style is put back.
    GTEST_FLAG_SET(death_test_style, saved_style);
}

TEST(AssertDeath, AssertMsgLogsAndExits23) {
    // The expected text is a regular expression, hence the escaped brackets and [0-9]+ for the
    // line number. The argument is formatted before it is logged: 256 with {:#x} gives 0x100.
    EXPECT_EXIT(ASSERT_MSG(false, "Failed to copy {:#x} bytes", 256), testing::ExitedWithCode(23),
                "GPU \\[Debug\\] <Critical> log_test.cpp:[0-9]+ .*: Assertion Failed!\nFailed to "
                "copy 0x100 bytes\nSTOP: GPU library assertion failed \\(see GPU log above\\)\n");
}

TEST(AssertDeath, UnreachableAndDebugMsg) {
    EXPECT_EXIT(UNREACHABLE(), testing::ExitedWithCode(23), "Unreachable code!\nSTOP: GPU");
    // The entry names the place inside assert.cpp, not the caller, so moving that line means
    // changing the 20 here.
    EXPECT_EXIT(assert_fail_debug_msg("boom"), testing::ExitedWithCode(23),
                "assert.cpp:20 assert_fail_debug_msg: Assertion Failed!\nboom\n");
}

struct SwitchCase {
    const char* value;
    bool flag;
};

TEST(Switches, FlagReadsTheFirstCharacter) {
    // Lower-case "y" and "t" and the digit 1 count as true. Capitals, 0 and an empty value are
    // false.
    const SwitchCase cases[] = {{"yes", true}, {"Yes", false},  {"", false}, {"1", true},
                                {"t", true},   {"TRUE", false}, {"0", false}};
    for (const auto& c : cases) {
        setenv("TARVEX_TEST_FLAG", c.value, 1);
        // The default passed is the opposite of the expected result, so a match can only come from
        // the variable. For "" the default is true and the answer still false: set but empty is
        // not the same as unset here.
        EXPECT_EQ(EmulatorSettingsImpl::Flag("TARVEX_TEST_FLAG", !c.flag), c.flag) << c.value;
    }
    unsetenv("TARVEX_TEST_FLAG");
    // Only an unset variable gives the default.
    EXPECT_TRUE(EmulatorSettingsImpl::Flag("TARVEX_TEST_FLAG", true));
}

TEST(Switches, NonEmptyAndBeginsWithOne) {
    struct Case {
        const char* value; // null: unset
        bool non_empty;
        bool begins_with_one;
    };
    const Case cases[] = {{nullptr, false, false}, {"", false, false}, {"0", true, false},
                          {"1", true, true},       {"10", true, true}, {"y", true, false}};
    for (const auto& c : cases) {
        if (c.value) {
            setenv("TARVEX_TEST_RULE", c.value, 1);
        } else {
            unsetenv("TARVEX_TEST_RULE");
        }
        // Null stands for both unset and empty, so a caller needs one check; otherwise the text
        // comes back unchanged, even "0".
        const char* text = EmulatorSettingsImpl::NonEmpty("TARVEX_TEST_RULE");
        EXPECT_EQ(text != nullptr, c.non_empty) << (c.value ? c.value : "(unset)");
        if (text) {
            EXPECT_STREQ(text, c.value);
        }
        // Looks at the first character alone: "10" counts, "y" does not.
        EXPECT_EQ(EmulatorSettingsImpl::BeginsWithOne("TARVEX_TEST_RULE"), c.begins_with_one)
            << (c.value ? c.value : "(unset)");
    }
    unsetenv("TARVEX_TEST_RULE");
}

// The value taken stays as it was; one not given as a whole number is named.
TEST(Switches, NumberConversion) {
    // Blanks before or after the number are accepted, but other trailing text rejects the whole
    // value: "  42xyz" gives the default 1, not 42. In the note, the value with leading blanks
    // stands in quotes.
    const struct {
        const char* value;
        int number;
        const char* line;
    } cases[] = {
        {"  42", 42, ""},
        {"  42xyz", 1,
         "Settings: TARVEX_LANGUAGE='  42xyz' is not a number; using the default 1\n"},
        {"abc", 1, "Settings: TARVEX_LANGUAGE=abc is not a number; using the default 1\n"},
        {"42  ", 42, ""},
        // A language is a mode: out of range, the default, never the last one.
        {"99999999999", 1,
         "Settings: TARVEX_LANGUAGE=99999999999 is out of range 0..2147483647; using 1\n"},
        {nullptr, 1, ""},
        {"", 1, ""}, // empty is unset
    };
    for (const auto& c : cases) {
        if (c.value) {
            setenv("TARVEX_LANGUAGE", c.value, 1);
        } else {
            unsetenv("TARVEX_LANGUAGE");
        }
        testing::internal::CaptureStdout();
        // The variable is read anew on each call, which lets the rows share one process.
        EXPECT_EQ(EmulatorSettingsImpl::Number("TARVEX_LANGUAGE"), c.number);
        // Compared whole, so a value taken without complaint must print nothing.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
    unsetenv("TARVEX_LANGUAGE");
}

// One row of inputs and results; a null vblank or fps means the variable is unset, and refresh is
// the display rate handed over before the first read.
struct PacingCase {
    const char* vblank;
    const char* fps;
    int refresh;
    int expected_vblank;
    int expected_limit; // -1: no limit of the switches', fps_limit applies
    // printed when the display's rate is used, after a bad value's name
    std::string expected_line;
};

TEST(Switches, VblankAndFrameLimitAreCachedPerProcess) {
    const char* const at60 = "GPU: vblank follows the display refresh rate, 60 Hz\n";
    const char* const at120 = "GPU: vblank follows the display refresh rate, 120 Hz\n";
    // A vblank of "0" follows the display: at 60 Hz it gives 480 with a limit of 60, and at 144 Hz
    // also 480 but with a limit of 120. Too large a vblank is cut to 1000, while too large a frame
    // limit becomes 2147483647. Exponents are understood, so "3e1" is 30.
    const PacingCase cases[] = {
        {"0", nullptr, 60, 480, 60, at60},
        // Text that is no number reads as unset: never 0, 480 Hz.
        {"abc", nullptr, 144, 60, -1,
         "Settings: TARVEX_VBLANK_HZ=abc is not a number; using the default 60\n"},
        {"75", nullptr, 60, 75, -1, ""},
        // A negative limit and text fall through to fps_limit, or to the
        // display's rate while the vblank follows it, and say so.
        {nullptr, "-1", 60, 60, -1,
         "Settings: TARVEX_FPS_LIMIT=-1 is out of range 0..2147483647; using fps_limit\n"},
        {"0", "-5", 144, 480, 120,
         std::string{at120} +
             "Settings: TARVEX_FPS_LIMIT=-5 is out of range 0..2147483647; using 120\n"},
        {nullptr, "-5x", 60, 60, -1,
         "Settings: TARVEX_FPS_LIMIT=-5x is not a number; using fps_limit\n"},
        {nullptr, "30x", 60, 60, -1,
         "Settings: TARVEX_FPS_LIMIT=30x is not a number; using fps_limit\n"},
        {nullptr, "99999999999", 60, 60, 2147483647,
         "Settings: TARVEX_FPS_LIMIT=99999999999 is out of range 0..2147483647; using "
         "2147483647\n"},
        {nullptr, "30", 60, 60, 30, ""},
        {nullptr, "3e1", 60, 60, 30, ""},
        // 0 is no limit, taken as it is; a value that gives it says so.
        {nullptr, "0", 60, 60, 0, ""},
        {nullptr, "0.5", 60, 60, 0,
         "Settings: TARVEX_FPS_LIMIT=0.5 is not a whole number; using 0 (off)\n"},
        // Not whole: its whole part, never the 1 of its leading digit; out
        // of range, named by the range.
        {"75.5", nullptr, 60, 75, -1,
         "Settings: TARVEX_VBLANK_HZ=75.5 is not a whole number; using 75\n"},
        {"1e9", nullptr, 60, 1000, -1,
         "Settings: TARVEX_VBLANK_HZ=1e9 is more than 1000; using 1000\n"},
        // Empty is unset, for both.
        {"", nullptr, 60, 60, -1, ""},
        {"0", "", 60, 480, 60, at60},
        {"99999999999999999999", nullptr, 60, 1000, -1,
         "Settings: TARVEX_VBLANK_HZ=99999999999999999999 is more than 1000; using 1000\n"},
    };
    for (const auto& c : cases) {
        // Both getters keep their first answer, so each row needs a fresh child that sets the
        // variables and the refresh rate before calling them. Exit code 1 means a number differed,
        // 2 that only the printed text did.
        EXPECT_EXIT(
            {
                c.vblank ? setenv("TARVEX_VBLANK_HZ", c.vblank, 1) : unsetenv("TARVEX_VBLANK_HZ");
                c.fps ? setenv("TARVEX_FPS_LIMIT", c.fps, 1) : unsetenv("TARVEX_FPS_LIMIT");
                PortSetDisplayRefreshHz(c.refresh);
                testing::internal::CaptureStdout();
                const int vblank = EmulatorSettingsImpl::GetVblankFrequency();
                const int limit = EmulatorSettingsImpl::GetFrameLimit();
                EmulatorSettingsImpl::GetFrameLimit(); // cached: no second line
                std::fflush(stdout);
                const std::string line = testing::internal::GetCapturedStdout();
                const bool numbers = vblank == c.expected_vblank && limit == c.expected_limit;
                std::exit(!numbers ? 1 : line != c.expected_line ? 2 : 0);
            },
            testing::ExitedWithCode(0), "")
            << (c.vblank ? c.vblank : "-") << "/" << (c.fps ? c.fps : "-");
    }
}

// Fixed during static initialisation: each case re-executes the binary with
// the variable set.
TEST(Switches, FrameStatsReadsOnlyTheFirstCharacter) {
    const std::string saved_style = GTEST_FLAG_GET(death_test_style);
    // A plain fork would inherit the value already fixed in this process; re-executing runs static
    // initialisation again.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Unlike Flag, "true" does not switch this on; the first character has to be 1.
    const SwitchCase cases[] = {{"10", true}, {"1", true}, {"true", false}, {"", false}};
    for (const auto& c : cases) {
        // Set in the parent, because the child reads it before any test code runs.
        setenv("TARVEX_FRAME_STATS", c.value, 1);
        EXPECT_EXIT(std::exit(PortStats::enabled == c.flag ? 0 : 1), testing::ExitedWithCode(0), "")
            << c.value;
    }
    unsetenv("TARVEX_FRAME_STATS");
    GTEST_FLAG_SET(death_test_style, saved_style);
}

struct Counted {
    Counted() {
        ++made;
        // Holds the constructor open long enough for the second thread to ask while the first
        // object is still being made.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Atomic because, if the singleton let both threads through, two constructors would count at
    // once.
    static inline std::atomic<int> made{0};
};

TEST(Singleton, FirstCallsFromTwoThreadsMakeOneObject) {
    Counted* seen[2] = {};
    // Each thread writes its own slot, and the slots are read only after both joins, so they need
    // no lock.
    std::thread a([&] { seen[0] = Common::Singleton<Counted>::Instance(); });
    std::thread b([&] { seen[1] = Common::Singleton<Counted>::Instance(); });
    a.join();
    b.join();
    EXPECT_EQ(Counted::made.load(), 1);
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(Common::Singleton<Counted>::Instance(), seen[0]);
}

} // namespace

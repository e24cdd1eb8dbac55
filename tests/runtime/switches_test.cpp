#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/switch_rules.h"
#include "runtime/switches.h"

namespace {

using Switches::Rule;

struct FlagCase {
    const char* raw; // nullptr: unset
    bool any_value, not_empty, begins_with_one, off_on_zero;
};

// Each rule against the values that tell the rules apart.
constexpr FlagCase kFlagCases[] = {
    {nullptr, false, false, false, true}, {"", true, false, false, true},
    {"0", true, true, false, false},      {"00", true, true, false, false},
    {"1", true, true, true, true},        {"10", true, true, true, true},
    {"01", true, true, false, false},     {"yes", true, true, false, true},
    {" 1", true, true, false, true},
};

TEST(Switches, FlagRules) {
    for (const FlagCase& c : kFlagCases) {
        SCOPED_TRACE(c.raw ? std::string("\"") + c.raw + "\"" : std::string("unset"));
        EXPECT_EQ(Switches::FlagFrom(c.raw, Rule::AnyValue), c.any_value);
        EXPECT_EQ(Switches::FlagFrom(c.raw, Rule::NotEmpty), c.not_empty);
        EXPECT_EQ(Switches::FlagFrom(c.raw, Rule::BeginsWithOne), c.begins_with_one);
        EXPECT_EQ(Switches::FlagFrom(c.raw, Rule::OffOnZero), c.off_on_zero);
    }
}

TEST(Switches, NumberFormats) {
    struct Case {
        const char* raw;
        std::optional<int64_t> whole, leading;
    };
    constexpr auto kNone = std::nullopt;
    const Case cases[] = {
        {nullptr, kNone, kNone},
        {"", kNone, 0},
        {"5", 5, 5},
        {"-1", -1, -1},
        {"+7", 7, 7},
        {" 12", 12, 12},
        {"12 ", 12, 12}, // blanks at either end are no part of the number
        {"1x", kNone, 1},
        {"  -42xyz", kNone, -42},
        {"x", kNone, 0},
        {"0x10", kNone, 0},
        {"9223372036854775807", INT64_MAX, INT64_MAX},
        {"9223372036854775808", kNone, INT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw ? c.raw : "unset");
        EXPECT_EQ(Switches::NumberFrom(c.raw), c.whole);
        EXPECT_EQ(Switches::NumberFrom(c.raw, Switches::Digits::Leading), c.leading);
    }
}

// A number switch in a range names each bad value as given, with the value
// it uses: text, a number out of range, one past 64 bits, and a clamped
// one with the bound it takes.
TEST(Switches, InRangeNamesEachBadValueAsGiven) {
    struct Case {
        const char* raw;
        Host::Beyond beyond;
        int64_t used;
        const char* line;
    };
    constexpr auto Fallback = Host::Beyond::Fallback;
    constexpr auto Clamp = Host::Beyond::Clamp;
    const Case cases[] = {
        {"5", Fallback, 5, ""},
        {"", Fallback, 0, ""},
        {"10ms", Fallback, 0, "Settings: TARVEX_X=10ms is not a number; using the default 0\n"},
        {"-1", Fallback, 0, "Settings: TARVEX_X=-1 is out of range 0..2147483647; using 0\n"},
        {"99999999999999999999", Fallback, 0,
         "Settings: TARVEX_X=99999999999999999999 is out of range 0..2147483647; using 0\n"},
        {"99999999999999999999", Clamp, INT32_MAX,
         "Settings: TARVEX_X=99999999999999999999 is out of range 0..2147483647; using "
         "2147483647\n"},
        {"-99999999999999999999", Clamp, 0,
         "Settings: TARVEX_X=-99999999999999999999 is out of range 0..2147483647; using 0\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Host::SwitchInRange("TARVEX_X", c.raw, 0, INT32_MAX, 0, c.beyond), c.used)
            << c.raw;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.raw;
    }
    // Clamped: the line names the bound used, never the fallback.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Host::SwitchInRange("TARVEX_X", "7", 0, 3, 0, Clamp), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_X=7 is out of range 0..3; using 3\n");
}

// A switch that reads a number in range that is not whole as its whole part
// names each value it did not take as given, with the value used; text that
// is no number reads as unset, never as its leading digits.
TEST(Switches, NumberNotTakenIsNamed) {
    struct Case {
        const char* raw;
        int64_t used;
        const char* line;
    };
    const Case cases[] = {
        {nullptr, 3, ""},
        {"12", 12, ""},
        {"40", 16, "Settings: TARVEX_X=40 is out of range 0..16; using 16\n"},
        {"-3", 0, "Settings: TARVEX_X=-3 is out of range 0..16; using 0\n"},
        {"8 threads", 3, "Settings: TARVEX_X='8 threads' is not a number; using the default 3\n"},
        {"1e1", 10, ""}, // a whole number
        {"", 3, ""},     // empty is unset
        {"2.5", 2, "Settings: TARVEX_X=2.5 is not a whole number; using 2\n"},
        // Out of range, whole or not: the range is named.
        {"1e9", 16, "Settings: TARVEX_X=1e9 is out of range 0..16; using 16\n"},
        {"16.5", 16, "Settings: TARVEX_X=16.5 is out of range 0..16; using 16\n"},
        {"-0.5", 0, "Settings: TARVEX_X=-0.5 is out of range 0..16; using 0\n"},
    };
    const Host::NumberRule rule{0, 16, 3, Host::Beyond::Clamp, true};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Host::ReadNumberSwitch("TARVEX_X", c.raw, rule), c.used);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << (c.raw ? c.raw : "unset");
    }
}

// Reads go through the environment once; a reset makes the next read fresh.
class SwitchEnv : public ::testing::Test {
protected:
    void SetUp() override { Switches::ResetForTests(); }
    void TearDown() override {
        unsetenv(kName);
        Switches::ResetForTests();
    }
    static constexpr const char* kName = "TARVEX_SWITCHES_TEST_VALUE";
};

TEST_F(SwitchEnv, FlagIsHeldUntilReset) {
    static constinit Switches::Flag flag{kName, Rule::AnyValue};
    unsetenv(kName);
    EXPECT_FALSE(flag);
    setenv(kName, "", 1);
    EXPECT_FALSE(flag.On()) << "held from the first read";
    Switches::ResetForTests();
    EXPECT_TRUE(flag.On());
}

TEST_F(SwitchEnv, NumberAndTextAreHeldUntilReset) {
    static constinit Switches::Number number{kName};
    static constinit Switches::Text text{kName};
    setenv(kName, "42", 1);
    EXPECT_EQ(number.Value(), 42);
    EXPECT_EQ(text.Value(), "42");
    const char* first = text.CString();
    setenv(kName, "x", 1);
    EXPECT_EQ(number.Value(), 42);
    EXPECT_EQ(text.Value(), "42");
    Switches::ResetForTests();
    EXPECT_EQ(number.Value(), std::nullopt);
    EXPECT_EQ(text.Value(), "x");
    EXPECT_STREQ(first, "42") << "an earlier value stays readable";
    unsetenv(kName);
    Switches::ResetForTests();
    EXPECT_EQ(text.Value(), std::nullopt);
    EXPECT_EQ(text.CString(), nullptr);
    setenv(kName, "", 1);
    Switches::ResetForTests();
    EXPECT_EQ(text.Value(), "");
}

TEST_F(SwitchEnv, ReadNowSeesEveryChange) {
    setenv(kName, "a", 1);
    EXPECT_STREQ(Switches::ReadNow(kName), "a");
    setenv(kName, "b", 1);
    EXPECT_STREQ(Switches::ReadNow(kName), "b");
}

TEST_F(SwitchEnv, ConcurrentFirstReadsAgree) {
    static constinit Switches::Number number{kName};
    static constinit Switches::Text text{kName};
    static constinit Switches::Flag flag{kName, Rule::BeginsWithOne};
    setenv(kName, "123", 1);
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 1000; ++i) {
                wrong[t] += number.Value() != 123 || text.Value() != "123" || !flag;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int w : wrong) {
        EXPECT_EQ(w, 0);
    }
}

} // namespace

// The lighting-test switches: word parsing and the one announcement.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "video_core/renderer_vulkan/pipeline/vk_lighting_test.h"

namespace {

using namespace Vulkan;

// Turns switch texts into flag words and checks that the word read from the environment is settled
// once per process and announced once. The table calls the parser directly, while the second test
// needs a child process to see a first read.
TEST(LightingTest, ParseTable) {
    struct Row {
        const char* text;
        u32 flags;
    };
    const Row rows[] = {
        {nullptr, 0},
        {"", 0},
        {"Shading, BIAS", LightingTest::Shading | LightingTest::Bias},
        {"all", 0x1010101},
        {"1", 0x1010101},
        {"none 2", 0},
        {"msdepth,,dref", LightingTest::MsDepth | LightingTest::Dref},
        {"dref dref", LightingTest::Dref},
        {"shadingx", 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(LightingTest::Parse(row.text), row.flags) << (row.text ? row.text : "null");
    }
}

// Run in a fresh process: the value is fixed on first use.
void ReadTwiceAndReport() {
    setenv("TARVEX_LIGHTING_TEST", "Shading, BIAS", 1);
    testing::internal::CaptureStdout();
    const u32 first = LightingTest::Current();
    // The table above gives 0x1010101 for "all", so a second 0x1000001 shows that the variable was
    // not read again.
    setenv("TARVEX_LIGHTING_TEST", "all", 1);
    const u32 second = LightingTest::Current();
    const std::string out = testing::internal::GetCapturedStdout();
    // EXPECT_EXIT matches the child's stderr, so the captured stdout has to travel through it.
    std::fprintf(stderr, "flags %#x %#x printed [%s]\n", first, second, out.c_str());
    std::exit(0);
}

TEST(LightingTest, CurrentIsReadOnceAndAnnounced) {
    // This style starts the test binary anew for the child, so no earlier read can have settled
    // the value.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ReadTwiceAndReport(), testing::ExitedWithCode(0),
                "flags 0x1000001 0x1000001 printed \\[GPU: lighting test on: shading bias\n\\]");
}

} // namespace

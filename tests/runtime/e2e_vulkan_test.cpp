// tarvex-probe --vulkan-only on the machine's Vulkan driver.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

// Runs the probe through the shell, collects its standard output and expects both exit status 0
// and the readback PASS line.
TEST(E2eVulkan, SmokeTestPasses) {
    const char* probe = std::getenv("TARVEX_PROBE");
    if (probe == nullptr) {
        probe = TARVEX_PROBE_DEFAULT;
    }
    // The single quotes keep a path with spaces one shell word.
    const std::string command = std::string("'") + probe + "' --vulkan-only";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 256> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) {
        out += buffer.data();
    }
    // Reading to end of file first keeps the child from blocking on a full pipe.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("; command submission + 4096-byte readback PASS\n"), std::string::npos)
        << out;
}

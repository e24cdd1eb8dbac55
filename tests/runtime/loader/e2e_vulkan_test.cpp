// tarvex-probe --vulkan-only on the machine's Vulkan driver, under the
// Khronos validation layer: any message it prints fails the test.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

TEST(E2eVulkan, SmokeTestPasses) {
    const char* probe = std::getenv("TARVEX_PROBE");
    if (probe == nullptr) {
        probe = TARVEX_PROBE_DEFAULT;
    }
    // The layer prints errors, warnings and performance warnings on standard
    // output when the program has no messenger of its own.
    const std::string settings =
        std::string(P_tmpdir) + "/tarvex_vk_layer_settings_" + std::to_string(getpid()) + ".txt";
    std::ofstream(settings) << "khronos_validation.report_flags = error,warn,perf\n"
                               "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n";
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
    const std::string command = std::string("'") + probe + "' --vulkan-only";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 256> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) {
        out += buffer.data();
    }
    const int status = pclose(pipe);
    std::remove(settings.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("; command submission + 4096-byte readback PASS\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Validation "), std::string::npos) << out;
}

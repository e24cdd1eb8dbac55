// tarvex-probe --vulkan-only on the machine's Vulkan driver, under the
// Khronos validation layer: any message it prints fails the test, and so
// does a run without the layer.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/validation_policy.h"

TEST(E2eVulkan, SmokeTestPasses) {
    const char* probe = std::getenv("TARVEX_PROBE");
    if (probe == nullptr) {
        probe = TARVEX_PROBE_DEFAULT;
    }
    // The loader leaves out a layer named in VK_INSTANCE_LAYERS that it
    // cannot find or is told to skip, without a word.
    ASSERT_TRUE(TestSupport::HasValidationLayer())
        << "the Khronos validation layer " << TestSupport::VALIDATION_LAYER
        << " is not available (package vulkan-validationlayers, or filtered out by "
           "VK_LOADER_LAYERS_DISABLE)";
    // The layer logs errors, warnings and performance warnings to a file of
    // ours, which it creates when it starts: the file's existence shows that
    // the layer ran in the probe.
    TestSupport::TempDir dir;
    const std::string settings = dir / "vk_layer_settings.txt";
    const std::string log = dir / "validation.log";
    std::ofstream(settings) << "khronos_validation.report_flags = error,warn,perf\n"
                               "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                               "khronos_validation.log_filename = "
                            << log << "\n";
    setenv("VK_INSTANCE_LAYERS", TestSupport::VALIDATION_LAYER, 1);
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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("; command submission + 4096-byte readback PASS\n"), std::string::npos)
        << out;
    ASSERT_TRUE(std::filesystem::exists(log)) << "the validation layer did not run in the probe";
    std::ostringstream messages;
    messages << std::ifstream(log).rdbuf();
    EXPECT_EQ(messages.str(), "");
}

// What the DLSS back end decides once per process: whether Get makes the
// object (TARVEX_DLSS and the two files), the preset of TARVEX_DLSS_PRESET,
// and NGX shut down at exit. Registered several times with different
// environments (tests/video_core/renderer_vulkan/CMakeLists.txt); the
// expected outcome comes with the environment.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/upscalers/dlss/dlss_test_support.h"
#include "video_core/renderer_vulkan/upscalers/vk_dlss.h"

namespace {

using DlssTest::Extension;
using DlssTest::FakeHandle;
using Vulkan::Dlss;

bool ExpectNull() {
    const char* text = std::getenv("DLSS_TEST_EXPECT_NULL");
    return text && std::string{text} == "1";
}

DlssTest::Files FilesOfCase() {
    const char* text = std::getenv("DLSS_TEST_FILES");
    return text && std::string{text} == "bridge-only" ? DlssTest::Files::BridgeOnly
                                                      : DlssTest::Files::Both;
}

uint32_t ExpectedPreset() {
    const char* text = std::getenv("DLSS_TEST_EXPECT_PRESET");
    return text ? uint32_t(std::atoi(text)) : 0;
}

DlssTest::Gpu NvidiaGpu() {
    DlssTest::Gpu gpu;
    gpu.device_extensions = {Extension("VK_NVX_binary_import", 1)};
    return gpu;
}

void Negotiate(Dlss& dlss) {
    std::vector<const char*> names;
    dlss.AppendInstanceExtensions(names);
    dlss.AppendDeviceExtensions(FakeHandle<vk::Instance>(1), FakeHandle<vk::PhysicalDevice>(2),
                                names);
    dlss.Initialize(FakeHandle<vk::Instance>(1), FakeHandle<vk::PhysicalDevice>(2),
                    FakeHandle<vk::Device>(3));
}

TEST(DlssProcess, GetFollowsTheSwitchAndTheFiles) {
    // Get decides once per process: a repeated run finds the same folder.
    static const DlssTest::Folder folder{FilesOfCase()};
    Dlss::SetExecutableFolderForTests(folder.path);
    testing::internal::CaptureStdout();
    Dlss* const first = Dlss::Get();
    Dlss* const second = Dlss::Get();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(first, second);
    EXPECT_EQ(first == nullptr, ExpectNull());
    if (first) {
        EXPECT_EQ(first->Problem(), "");
        EXPECT_EQ(folder.Bridge().configure_calls, 1);
    }
}

TEST(DlssProcess, PresetIsReadOncePerProcess) {
    const DlssTest::Folder folder;
    FakeDlssBridge& bridge = folder.Bridge();
    bridge.device_list = {Extension("VK_NVX_binary_import", 1)};
    DlssTest::Gpu gpu = NvidiaGpu();
    const DlssTest::PlayedGpu played{gpu};
    testing::internal::CaptureStdout();
    Dlss dlss{folder.path};
    Negotiate(dlss);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(dlss.Available());

    const auto cmd = FakeHandle<vk::CommandBuffer>(5);
    ASSERT_TRUE(dlss.CreateFeature(cmd, {1280, 720, 1920, 1080, 1, false}));
    uint32_t preset = 0;
    std::memcpy(&preset, bridge.feature_bytes.data() + 24, 4);
    EXPECT_EQ(preset, ExpectedPreset());

    const char* before = std::getenv("TARVEX_DLSS_PRESET");
    const std::string kept = before ? before : "";
    setenv("TARVEX_DLSS_PRESET", "4", 1);
    ASSERT_TRUE(dlss.CreateFeature(cmd, {1280, 720, 2560, 1440, 3, false}));
    before ? setenv("TARVEX_DLSS_PRESET", kept.c_str(), 1) : unsetenv("TARVEX_DLSS_PRESET");
    std::memcpy(&preset, bridge.feature_bytes.data() + 24, 4);
    EXPECT_EQ(preset, ExpectedPreset());
}

// In a process of its own: the object of Get, once NGX is up, shuts the
// bridge down when the process ends.
TEST(DlssProcessWithBridge, ExitShutsTheBridgeDown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const DlssTest::Folder folder;
            folder.Bridge().device_list = {Extension("VK_NVX_binary_import", 1)};
            Dlss::SetExecutableFolderForTests(folder.path);
            DlssTest::Gpu gpu = NvidiaGpu();
            const DlssTest::PlayedGpu played{gpu};
            Dlss* dlss = Dlss::Get();
            if (dlss) {
                Negotiate(*dlss);
            }
            const int code = !dlss ? 3 : dlss->Available() ? 0 : 4;
            // exit runs no destructors of this scope.
            std::filesystem::remove_all(folder.path);
            std::exit(code);
        },
        testing::ExitedWithCode(0), "fake DLSS bridge: shut down");
}

// In a process of its own, on lavapipe with validation: instance creation
// appends the bridge's instance extension through Get's object, device
// creation stops at the vendor, and NGX is never initialised.
TEST(DlssProcessWithBridge, InstanceAndDeviceCreationReachTheBridgeOnLavapipe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestSupport::RequireValidation();
            const DlssTest::Folder folder;
            FakeDlssBridge& bridge = folder.Bridge();
            bridge.instance_list = {Extension("VK_KHR_get_physical_device_properties2", 1)};
            bridge.device_list = {Extension("VK_KHR_push_descriptor", 1)};
            Dlss::SetExecutableFolderForTests(folder.path);
            testing::internal::CaptureStdout();
            int code = 0;
            {
                const Vulkan::Instance instance(-1, true);
                const std::string out = testing::internal::GetCapturedStdout();
                const Dlss* dlss = Dlss::Get();
                if (!dlss || dlss->Problem() != "not an NVIDIA GPU") {
                    code = 3;
                } else if (out.find("DLSS: unavailable (not an NVIDIA GPU)\n") ==
                           std::string::npos) {
                    code = 4;
                } else if (bridge.initialize_calls != 0 || !instance.GetDevice()) {
                    code = 5;
                }
            }
            if (TestSupport::ValidationMessages() != 0 || testing::Test::HasFailure()) {
                code = 6;
            }
            // exit runs no destructors of this scope.
            std::filesystem::remove_all(folder.path);
            std::exit(code);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace

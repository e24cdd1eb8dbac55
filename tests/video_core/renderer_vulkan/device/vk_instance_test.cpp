// The instance, the GPU choice and the device on lavapipe, the fatal result
// check and object names.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/vulkan/validation_policy.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_dlss_hooks.h"

namespace {

// Builds Vulkan instances on lavapipe and compares what they print, the capabilities they report
// and the extensions they enable. Most tests capture stdout around the constructor, because the
// GPU choice is announced there. Where an environment switch or a fatal exit is under test, the
// body runs in an EXPECT_EXIT child whose exit code carries the verdict. This environment selects
// the "threadsafe" style, which starts the test binary afresh for each child, so no state or
// thread of earlier tests reaches it. Later tests expect validation messages as failures, install
// a fake DLSS back end that teardown must remove, and record a deliberate hazard.
class DeathStyle : public testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
// Initialised at namespace scope so that the environment is registered before the tests run.
// GoogleTest owns and deletes the object; nothing reads the pointer.
[[maybe_unused]] testing::Environment* const kDeathStyle =
    testing::AddGlobalTestEnvironment(new DeathStyle);

using VkDeviceTest = TestSupport::VulkanInstanceTest;

// Compares the text, not the pointers: equal names may sit at different addresses in the list and
// in the caller.
bool Enabled(const Vulkan::Instance& instance, const char* name) {
    const auto& list = instance.GetEnabledExtensions();
    return std::any_of(list.begin(), list.end(),
                       [name](const char* e) { return std::strcmp(e, name) == 0; });
}

// Pins what lavapipe offers, so a driver that gains or loses a feature shows up here as a changed
// flag.
TEST_F(VkDeviceTest, HeadlessLavapipe) {
    testing::internal::CaptureStdout();
    // The index -1 names no GPU and leaves the choice to the instance.
    const Vulkan::Instance instance(-1, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GPU 0: llvmpipe"), std::string::npos) << out;
    EXPECT_NE(out.find("(Cpu)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("GPU: using llvmpipe"), std::string::npos) << out;
    EXPECT_NE(out.find("GPU: guest multisampling on\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MiB VRAM budget, driver llvmpipe"), std::string::npos) << out;
    // The complaint about an unknown index must stay away, since -1 is a request for the automatic
    // choice and not a wrong number.
    EXPECT_EQ(out.find("not in the device list"), std::string::npos) << out;

    EXPECT_EQ(instance.GetDriverID(), vk::DriverId::eMesaLlvmpipe);
    EXPECT_GE(instance.GetApiVersion(), VK_API_VERSION_1_3);
    for (const char* required : {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                                 "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"}) {
        EXPECT_TRUE(Enabled(instance, required)) << required;
    }
    const Vulkan::Capabilities& caps = instance.Caps();
    EXPECT_TRUE(caps.custom_border_color);
    EXPECT_TRUE(caps.dynamic_state_3);
    EXPECT_FALSE(caps.maintenance5);
    EXPECT_FALSE(caps.pipeline_binaries);
    EXPECT_FALSE(caps.memory_budget);
    EXPECT_FALSE(caps.pipeline_executable_properties);
    // Without pipeline binaries there is no key to ask the driver for, so its size stays 0.
    EXPECT_EQ(instance.GetPipelineBinaryKey().keySize, 0u);
    // lavapipe offers the feedback-loop layout without its dynamic-state
    // companion: neither is enabled.
    EXPECT_FALSE(caps.attachment_feedback_loop);
    EXPECT_FALSE(Enabled(instance, "VK_EXT_attachment_feedback_loop_layout"));
    EXPECT_TRUE(caps.vertex_input_dynamic_state);
    // Every flag matches the enabled list.
    EXPECT_EQ(caps.provoking_vertex, Enabled(instance, "VK_EXT_provoking_vertex"));
    EXPECT_EQ(caps.shader_clock, Enabled(instance, "VK_KHR_shader_clock"));

    // The last graphics family, and a queue that runs work.
    const auto families = instance.GetPhysicalDevice().getQueueFamilyProperties();
    // Each graphics family overwrites the one before, so the highest index wins: with graphics in
    // families 0 and 2, the result is 2.
    u32 last_graphics = 0;
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & vk::QueueFlagBits::eGraphics) {
            last_graphics = i;
        }
    }
    EXPECT_EQ(instance.GetGraphicsQueueFamilyIndex(), last_graphics);
    // Presentation shares the graphics queue, so this instance has one queue handle for both.
    EXPECT_EQ(instance.GetGraphicsQueue(), instance.GetPresentQueue());
    EXPECT_TRUE(instance.GetGraphicsQueue());
    EXPECT_GT(instance.GetSubgroupSize(), 0u);
    EXPECT_GT(instance.GetMaxPushDescriptors(), 0u);
    // The shift by 20 turns bytes into whole MiB and drops any remainder, so a budget a few bytes
    // over 1792 MiB would still pass.
    EXPECT_EQ(instance.GetVramBudget() >> 20, 1792u);
    // The braces make a list with the single heap index 0, not an empty vector.
    EXPECT_EQ(instance.GetDeviceLocalHeaps(), std::vector<u64>{0});
    EXPECT_TRUE(instance.GetVk13Features().dynamicRendering);
    EXPECT_TRUE(instance.GetVk12Features().timelineSemaphore);
}

// Listing the GPUs leaves the output to the caller, so the constructor itself must stay silent.
TEST_F(VkDeviceTest, ListOnlyPrintsNothing) {
    testing::internal::CaptureStdout();
    const Vulkan::Instance instance(true, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Stops the test here if the list is empty, because the next check reads element 0.
    ASSERT_EQ(instance.GetPhysicalDevices().size(), 1u);
    // The full name includes the LLVM version and the vector width, so another lavapipe build or a
    // CPU with other vector units needs a new string here.
    EXPECT_STREQ(instance.GetPhysicalDevices()[0].getProperties().deviceName.data(),
                 "llvmpipe (LLVM 15.0.6, 256 bits)");
}

TEST_F(VkDeviceTest, IndexBeyondTheListChoosesAutomatically) {
    testing::internal::CaptureStdout();
    // With one GPU in the list the valid index is 0, which makes 1 the first index past the end.
    const Vulkan::Instance instance(1, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GPU: selected GPU 1 is not in the device list; choosing automatically\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(instance.GetPhysicalDevice(), instance.GetPhysicalDevices()[0]);
}

// The checks are folded into one bool because the parent sees the child's exit code and not its
// variables. std::_Exit ends the child at once, without destructors or exit handlers that could
// change that code. The executable-properties flag is compared with the extension list instead of
// with true, so the test holds whether or not the driver offers the extension.
TEST(VkDeviceSwitchTest, SwitchesAffectTheExtensionList) {
    // In a child: the switches are read once per process.
    EXPECT_EXIT(
        {
            TestSupport::RequireValidation();
            setenv("TARVEX_AMD_PATHS_OFF", "shaderext", 1);
            setenv("TARVEX_VERTEX_INPUT_DYNAMIC_STATE", "0", 1);
            setenv("TARVEX_WAVE_STATS", "1", 1);
            setenv("TARVEX_NO_MSAA", "1", 1);
            testing::internal::CaptureStdout();
            const Vulkan::Instance instance(-1, true);
            const std::string out = testing::internal::GetCapturedStdout();
            const bool ok =
                out.find("GPU: amd paths off: shaderext\n") != std::string::npos &&
                out.find("GPU: fragment barycentrics: none\n") != std::string::npos &&
                out.find("GPU: VK_EXT_vertex_input_dynamic_state not used") != std::string::npos &&
                out.find("GPU: guest multisampling off (single-sampled images; "
                         "TARVEX_NO_MSAA=0 keeps it)\n") != std::string::npos &&
                AmdGpu::no_msaa && !instance.Caps().vertex_input_dynamic_state &&
                instance.Caps().pipeline_executable_properties ==
                    Enabled(instance, "VK_KHR_pipeline_executable_properties") &&
                TestSupport::ValidationMessages() == 0;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(VkDeviceSwitchTest, NoBarycentricSkipsTheExtensionAndSaysSo) {
    // The log line, the capability flag and the extension list must agree: a flag left on without
    // its extension would let shaders use a feature the device was not created with.
    EXPECT_EXIT(
        {
            TestSupport::RequireValidation();
            setenv("TARVEX_NO_BARYCENTRIC", "1", 1);
            testing::internal::CaptureStdout();
            const Vulkan::Instance instance(-1, true);
            const std::string out = testing::internal::GetCapturedStdout();
            const bool ok = out.find("GPU: fragment barycentrics: none\n") != std::string::npos &&
                            !instance.Caps().fragment_shader_barycentric &&
                            !Enabled(instance, "VK_KHR_fragment_shader_barycentric") &&
                            TestSupport::ValidationMessages() == 0;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(VkDeviceTest, ObjectNamesAndChecks) {
    const vk::Device device = Shared().GetDevice();
    const vk::BufferCreateInfo info{{}, 256, vk::BufferUsageFlagBits::eTransferDst};
    // The success is wrapped by hand to send a move-only handle through Check, which therefore has
    // to move the value out and not copy it.
    auto buffer = Vulkan::Check<"create a test buffer">(
        vk::ResultValue<vk::UniqueBuffer>{vk::Result::eSuccess, device.createBufferUnique(info)});
    ASSERT_TRUE(buffer);
    Vulkan::SetObjectName(device, *buffer, "plain name");
    Vulkan::SetObjectName(device, *buffer, "buffer {} of {}", 1, "test");
    // fmt throws for a placeholder that has no argument, so a call with a name alone must use its
    // text as it stands.
    Vulkan::SetObjectName(device, *buffer, "only a format {}");
    Vulkan::Check(vk::Result::eSuccess);
    // Without the debug-utils entry point naming does nothing.
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    // The dispatcher is shared by the whole process, so the pointer is put back afterwards;
    // otherwise later tests would run without object names.
    const auto saved = dispatcher.vkSetDebugUtilsObjectNameEXT;
    dispatcher.vkSetDebugUtilsObjectNameEXT = nullptr;
    Vulkan::SetObjectName(device, *buffer, "not named");
    dispatcher.vkSetDebugUtilsObjectNameEXT = saved;
}

// No GPU work has been set up here, yet both queries must answer 0, so callers can ask without
// knowing which kind of instance they hold.
TEST_F(VkDeviceTest, ListOnlyInstanceAnswersMemoryQueries) {
    const Vulkan::Instance instance(true, false);
    EXPECT_EQ(instance.GetRendererAllocationBytes(), 0u);
    EXPECT_EQ(instance.GetDeviceMemoryUsage(), 0u);
}

TEST(VkCheckDeathTest, DeviceLost) {
    // The failure text carries the line of the Check call, and the next statement works that line
    // out as its own minus one. Keep the lambda on a single line with nothing between the two, not
    // even a comment, or the expected number is wrong.
    auto lose = [] { Vulkan::Check(vk::Result::eErrorDeviceLost); };
    const int line = __LINE__ - 1;
    // The child must exit normally with code 23; an abort or a crash ends in a signal and fails
    // the match.
    EXPECT_EXIT(lose(), testing::ExitedWithCode(23),
                "Assertion Failed!\nvk::Result=ErrorDeviceLost at vk_instance_test.cpp:" +
                    std::to_string(line));
}

TEST(VkCheckDeathTest, NamedAndUnnamedResults) {
    // The name given as a template argument replaces the general assertion text at the start of
    // the message.
    EXPECT_EXIT(Vulkan::Check<"create timestamp query pool">(vk::Result::eErrorOutOfHostMemory),
                testing::ExitedWithCode(23),
                "Failed to create timestamp query pool: vk::Result=ErrorOutOfHostMemory at");
    // A value outside the enum is printed as its 32-bit pattern in hex: 12345 is 0x3039, so -12345
    // is 0xffffcfc7. The parentheses are escaped because the expected text is a regular
    // expression.
    EXPECT_EXIT(Vulkan::Check(static_cast<vk::Result>(-12345)), testing::ExitedWithCode(23),
                "vk::Result=invalid \\( ffffcfc7 \\) at");
}

TEST(VkCheckTest, ResultValueHandsTheValueOver) {
    std::vector<int> moved = Vulkan::Check(
        vk::ResultValue<std::vector<int>>{vk::Result::eSuccess, std::vector<int>{1, 2, 3}});
    EXPECT_EQ(moved, (std::vector<int>{1, 2, 3}));
}

// Both variables are set because newer Vulkan loaders read VK_DRIVER_FILES and older ones
// VK_ICD_FILENAMES. With no driver manifest to open, instance creation fails. The child keeps the
// change away from the tests that follow.
TEST(VkStartupDeathTest, NoVulkanDriverStopsWithAMessage) {
    EXPECT_EXIT(
        {
            setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
            setenv("VK_DRIVER_FILES", "/nonexistent/icd.json", 1);
            const Vulkan::Instance instance(-1, false);
        },
        testing::ExitedWithCode(23), "Failed to create instance: ErrorIncompatibleDriver");
}

} // namespace

namespace {

// Invalid usage on purpose: a buffer of size 0.
void CreateEmptyBuffer() {
    const vk::Device device = TestSupport::VulkanInstanceTest::SharedForTests().GetDevice();
    const vk::BufferCreateInfo info{{}, 0, vk::BufferUsageFlagBits::eTransferDst};
    vk::Buffer buffer;
    // The pointer overload returns the result instead of throwing. The layer only reports the
    // misuse, so the driver may still create the buffer, and then it has to be destroyed here.
    if (device.createBuffer(&info, nullptr, &buffer) == vk::Result::eSuccess) {
        device.destroyBuffer(buffer);
    }
}

TEST(VkValidationFixtureTest, AnyValidationMessageFailsTheTest) {
    TestSupport::RequireValidation();
    // Passes on exactly one non-fatal failure that contains this id, so a second message from the
    // same call would fail the test too.
    EXPECT_NONFATAL_FAILURE(CreateEmptyBuffer(), "VUID-VkBufferCreateInfo-size-00912");
}

// A machine that never ran the suite has no shader cache file for the layer
// to read: its note saying so is no fault of ours, but the same id at a
// higher severity, and every other note, still fails.
TEST(VkValidationFixtureTest, OnlyTheLayerCacheNoteIsExcused) {
    constexpr auto info = VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT;
    constexpr auto warning = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    constexpr auto validation = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    constexpr auto general = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    struct Case {
        VkDebugUtilsMessageSeverityFlagBitsEXT severity;
        VkDebugUtilsMessageTypeFlagsEXT types;
        // May be null, since Vulkan allows a message without an id name; one row checks that such
        // a message still fails the test.
        const char* id;
        bool fails;
    };
    // The first row is the excused note. Each of the next three changes just its severity or its
    // id and must fail, while the last shows that a general note at info level passes.
    const Case cases[] = {
        {info, validation, "UNASSIGNED-cache-file-error", false},
        {warning, validation, "UNASSIGNED-cache-file-error", true},
        {info, validation, "VUID-VkBufferCreateInfo-size-00912", true},
        {info, validation, nullptr, true},
        {info, general, "Loader Message", false},
    };
    for (const Case& c : cases) {
        // A null id is replaced by a word for the output, because streaming a null char pointer is
        // undefined.
        EXPECT_EQ(TestSupport::FailsTest(c.severity, c.types, c.id), c.fails)
            << (c.id ? c.id : "<null>") << " severity " << c.severity;
    }
}

} // namespace

namespace {

// Stands in for the DLSS back end.
struct FakeBridge : Vulkan::DlssHooks {
    // Set before the instance is built, because the constructor asks for the names. The pointers
    // are passed on as they are, so the strings must outlive that instance; the tests use
    // literals.
    std::vector<const char*> device_names;
    // Keeps copies, as the text behind the string_view need not outlive the call.
    std::vector<std::string> disabled;
    int instance_calls = 0;
    int initialized = 0;

    void AppendInstanceExtensions(std::vector<const char*>&) override { ++instance_calls; }
    void AppendDeviceExtensions(vk::Instance, vk::PhysicalDevice,
                                std::vector<const char*>& names) override {
        names.insert(names.end(), device_names.begin(), device_names.end());
    }
    void Disable(std::string_view reason) override { disabled.emplace_back(reason); }
    void Initialize(vk::Instance, vk::PhysicalDevice, vk::Device device) override {
        // A live device adds 1 and a null one adds 100, so a total of 1 proves a single call with
        // a real device: two good calls give 2, one null call gives 100.
        initialized += device ? 1 : 100;
    }
};

class DlssMergeTest : public TestSupport::VulkanInstanceTest {
protected:
    // The bridge is a member of the fixture and dies with it, so it is uninstalled here, which
    // also happens after a failed ASSERT. Otherwise the next instance would call into a destroyed
    // object.
    void TearDown() override {
        Vulkan::DlssHooks::InstallStandIn(nullptr);
        VulkanInstanceTest::TearDown();
    }
    FakeBridge bridge;
};

TEST_F(DlssMergeTest, NamesAlreadyEnabledAreNotListedTwice) {
    // The instance enables the swapchain extension by itself, so that name is the duplicate; the
    // other one is new to the list.
    bridge.device_names = {"VK_KHR_swapchain", "VK_KHR_timeline_semaphore"};
    Vulkan::DlssHooks::InstallStandIn(&bridge);
    testing::internal::CaptureStdout();
    const Vulkan::Instance instance(-1, true);
    testing::internal::GetCapturedStdout();
    const auto& list = instance.GetEnabledExtensions();
    EXPECT_EQ(std::count_if(list.begin(), list.end(),
                            [](const char* e) { return std::strcmp(e, "VK_KHR_swapchain") == 0; }),
              1);
    // New names go behind the instance's own, so the added one is last.
    EXPECT_STREQ(list.back(), "VK_KHR_timeline_semaphore");
    EXPECT_TRUE(bridge.disabled.empty());
    EXPECT_EQ(bridge.instance_calls, 1);
    EXPECT_EQ(bridge.initialized, 1);
}

TEST_F(DlssMergeTest, FailingNamesAreDroppedAndCreationRetried) {
    // lavapipe lacks this extension, so the first vkCreateDevice fails. The instance then reports
    // the reason through Disable and tries again without the bridge's names.
    bridge.device_names = {"VK_NVX_binary_import"};
    Vulkan::DlssHooks::InstallStandIn(&bridge);
    // The loader reports the unknown name twice; nothing else may be reported.
    testing::TestPartResultArray failures;
    // Declared outside the inner block so that the instance outlives the interceptor and can be
    // checked with normal reporting restored.
    std::unique_ptr<Vulkan::Instance> made;
    {
        // Collects failures from all threads in the array instead of failing the test, until the
        // end of this block.
        const testing::ScopedFakeTestPartResultReporter intercept(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        testing::internal::CaptureStdout();
        made = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
    }
    ASSERT_EQ(failures.size(), 2);
    for (int i = 0; i < failures.size(); ++i) {
        EXPECT_NE(std::string(failures.GetTestPartResult(i).message()).find("Loader Message"),
                  std::string::npos)
            << failures.GetTestPartResult(i).message();
    }
    // The interceptor caught only the GoogleTest failures, so the fixture is told separately to
    // expect the same two messages.
    ExpectMessages(2);
    const Vulkan::Instance& instance = *made;
    EXPECT_TRUE(instance.GetDevice());
    EXPECT_FALSE(Enabled(instance, "VK_NVX_binary_import"));
    ASSERT_EQ(bridge.disabled.size(), 1u);
    EXPECT_EQ(bridge.disabled[0],
              "vkCreateDevice with NGX extensions failed: ErrorExtensionNotPresent");
    // Creation was tried twice, but the bridge is initialised once, with the device that was
    // finally made.
    EXPECT_EQ(bridge.initialized, 1);
}

} // namespace

namespace {

// Two copies into one buffer without a barrier between them: a
// write-after-write hazard that only synchronization validation sees.
// Returns the intercepted failures' text.
std::string RecordHazard() {
    TestSupport::RequireValidation();
    testing::internal::CaptureStdout();
    const Vulkan::Instance instance(-1, true);
    testing::internal::GetCapturedStdout();
    const vk::Device device = instance.GetDevice();
    Vulkan::MemoryAllocator& allocator = instance.GetAllocator();
    const vk::BufferCreateInfo info{
        {}, 4096, vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst};
    vk::Buffer src, dst;
    Vulkan::Allocation *src_memory, *dst_memory;
    // This text fails both callers: it is not empty, and it does not name the hazard.
    if (allocator.CreateBuffer(info, {}, src, src_memory) != vk::Result::eSuccess ||
        allocator.CreateBuffer(info, {}, dst, dst_memory) != vk::Result::eSuccess) {
        return "allocation failed";
    }
    auto pool = device.createCommandPoolUnique({{}, instance.GetGraphicsQueueFamilyIndex()});
    auto cmds = device.allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1});
    const vk::CommandBuffer cmd = *cmds[0];
    testing::TestPartResultArray failures;
    {
        const testing::ScopedFakeTestPartResultReporter intercept(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        cmd.begin(vk::CommandBufferBeginInfo{});
        // Both copies write the same 4096 bytes of dst, which is the conflict; reading src twice
        // is harmless. The layer finds it while recording, so nothing is submitted.
        cmd.copyBuffer(src, dst, vk::BufferCopy{0, 0, 4096});
        cmd.copyBuffer(src, dst, vk::BufferCopy{0, 0, 4096});
        cmd.end();
    }
    std::string text;
    for (int i = 0; i < failures.size(); ++i) {
        text += failures.GetTestPartResult(i).message();
    }
    // The command buffers refer to src and dst, so they are freed before the buffers. The buffers
    // in turn must go before the instance, which owns their allocator.
    cmds.clear();
    allocator.DestroyBuffer(src, src_memory);
    allocator.DestroyBuffer(dst, dst_memory);
    return text;
}

// The two children record the same commands. The first must report the hazard; the second must
// report nothing at all, which shows that the switch makes the difference. The variable is unset
// there explicitly because the test run itself may have been started with it.
TEST(VkValidationSyncTest, SwitchTurnsSynchronizationValidationOn) {
    EXPECT_EXIT(
        {
            setenv("TARVEX_VK_VALIDATION_SYNC", "1", 1);
            const std::string text = RecordHazard();
            std::_Exit(text.find("SYNC-HAZARD-WRITE-AFTER-WRITE") != std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            unsetenv("TARVEX_VK_VALIDATION_SYNC");
            std::_Exit(RecordHazard().empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace

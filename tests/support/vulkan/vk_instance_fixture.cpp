/*
 * Takes the validation message count before each test and compares it afterwards. The sink goes in
 * before the shared instance is first built, so messages from its creation are reported too.
 */
#include "tests/support/vulkan/vk_instance_fixture.h"

#include "tests/support/vulkan/validation_policy.h"

#include <cstring>

namespace TestSupport {

namespace {

void Observe(vk::DebugUtilsMessageSeverityFlagBitsEXT severity,
             vk::DebugUtilsMessageTypeFlagsEXT types, const char* id, const char* text) {
    ReportValidationMessage(static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(severity),
                            static_cast<VkDebugUtilsMessageTypeFlagsEXT>(types), id, text);
}

} // namespace

void RequireValidation() {
    // Looked up once per process; the assertion below still runs on every call.
    static const bool present = [] {
        const auto layers = Vulkan::GetInstanceLayers(true, false);
        return layers.size() == 1 && std::strcmp(layers[0], Vulkan::VALIDATION_LAYER_NAME) == 0;
    }();
    ASSERT_TRUE(present) << "the Khronos validation layer is not installed "
                            "(package vulkan-validationlayers)";
    Vulkan::SetDebugMessageSink(&Observe);
}

Vulkan::Instance& VulkanInstanceTest::Shared() {
    // Never deleted, so no destructor runs at process exit.
    static auto* instance = new Vulkan::Instance(-1, true);
    return *instance;
}

void VulkanInstanceTest::SetUp() {
    RequireValidation();
    // A failed ASSERT only returns from RequireValidation, so SetUp must stop here itself.
    if (HasFatalFailure()) {
        return;
    }
    // Read before Shared(), so creation messages count against the first test.
    messages_before = ValidationMessages();
    Shared();
}

void VulkanInstanceTest::TearDown() {
    EXPECT_EQ(ValidationMessages(), messages_before) << "validation messages during the test";
}

} // namespace TestSupport

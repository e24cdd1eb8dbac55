#include "tests/support/vulkan/vk_instance_fixture.h"

#include <atomic>
#include <cstring>

namespace TestSupport {

namespace {

std::atomic<unsigned> messages{0};

bool IsValidationMessage(vk::DebugUtilsMessageSeverityFlagBitsEXT severity,
                         vk::DebugUtilsMessageTypeFlagsEXT types) {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    const bool reportable = severity == Severity::eWarning || severity == Severity::eError;
    return reportable || (types & (Type::eValidation | Type::ePerformance));
}

void Observe(vk::DebugUtilsMessageSeverityFlagBitsEXT severity,
             vk::DebugUtilsMessageTypeFlagsEXT types, const char* id, const char* text) {
    if (!IsValidationMessage(severity, types)) {
        return;
    }
    messages.fetch_add(1);
    ADD_FAILURE() << "Vulkan validation " << vk::to_string(severity) << " " << id << ": " << text;
}

} // namespace

void RequireValidation() {
    static const bool present = [] {
        const auto layers = Vulkan::GetInstanceLayers(true, false);
        return layers.size() == 1 && std::strcmp(layers[0], Vulkan::VALIDATION_LAYER_NAME) == 0;
    }();
    ASSERT_TRUE(present) << "the Khronos validation layer is not installed "
                            "(package vulkan-validationlayers)";
    Vulkan::SetDebugMessageSink(&Observe);
}

unsigned ValidationMessages() {
    return messages.load();
}

Vulkan::Instance& VulkanInstanceTest::Shared() {
    static auto* instance = new Vulkan::Instance(-1, true);
    return *instance;
}

void VulkanInstanceTest::SetUp() {
    RequireValidation();
    if (HasFatalFailure()) {
        return;
    }
    messages_before = ValidationMessages();
    Shared();
}

void VulkanInstanceTest::TearDown() {
    EXPECT_EQ(ValidationMessages(), messages_before) << "validation messages during the test";
}

} // namespace TestSupport

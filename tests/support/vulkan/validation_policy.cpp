/*
 * Decides which validation messages fail a test and counts them. ReportValidationMessage asks
 * FailsTest, which exempts the listed layer notes first, and then records a GoogleTest failure and
 * raises the process-wide counter that ValidationMessages reads. HasValidationLayer is a separate
 * query to the loader that needs no instance.
 */
#include "tests/support/vulkan/validation_policy.h"

#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace TestSupport {

namespace {
std::atomic<unsigned> failed_messages{0};

// Informational notes about the layer's own files, never about the program.
constexpr std::string_view layer_housekeeping_ids[] = {
    "UNASSIGNED-cache-file-error",
};

// Both the info severity and the exact id must match, so the same id sent as a warning still fails
// the test.
bool IsLayerHousekeeping(VkDebugUtilsMessageSeverityFlagBitsEXT severity, const char* id) {
    if (severity != VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT || id == nullptr) {
        return false;
    }
    for (const std::string_view known : layer_housekeeping_ids) {
        if (known == id) {
            return true;
        }
    }
    return false;
}
} // namespace

bool HasValidationLayer() {
    std::uint32_t count = 0;
    // The first call fetches just the count, which sizes the vector for the second.
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    for (const VkLayerProperties& layer : layers) {
        if (std::strcmp(layer.layerName, VALIDATION_LAYER) == 0) {
            return true;
        }
    }
    return false;
}

// Severity or type alone is enough: an info message of validation type fails, while an info
// message of only general type passes.
bool FailsTest(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
               VkDebugUtilsMessageTypeFlagsEXT types, const char* id) {
    if (IsLayerHousekeeping(severity, id)) {
        return false;
    }
    const bool serious = severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT ||
                         severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    const bool from_validation = (types & (VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                           VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT)) != 0;
    return serious || from_validation;
}

bool ReportValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                             VkDebugUtilsMessageTypeFlagsEXT types, const char* id,
                             const char* text) {
    if (!FailsTest(severity, types, id)) {
        return false;
    }
    failed_messages.fetch_add(1);
    const char* kind = severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT     ? "error"
                       : severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT ? "warning"
                                                                                     : "message";
    // ADD_FAILURE records the failure without leaving the function, so the caller still gets true.
    ADD_FAILURE() << "Vulkan validation " << kind << " (types " << types << ") "
                  << (id ? id : "<null>") << ": " << (text ? text : "<null>");
    return true;
}

unsigned ValidationMessages() {
    return failed_messages.load();
}

} // namespace TestSupport

// The one rule every GPU test follows: the Khronos validation layer is on,
// and any message it reports (an error, a warning, or a validation or
// performance message of any severity) fails the running test. The one
// exception is the layer's note about its own shader cache file: it says
// nothing about our use of Vulkan, and a machine that never ran the suite
// has no such file yet.
#pragma once

#include <vulkan/vulkan.h>

namespace TestSupport {

inline constexpr const char* VALIDATION_LAYER = "VK_LAYER_KHRONOS_validation";

// Whether the loader offers the layer to this process: it must be installed
// and not filtered out (VK_LOADER_LAYERS_DISABLE). Child processes started
// with this environment get the same answer.
bool HasValidationLayer();

bool FailsTest(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
               VkDebugUtilsMessageTypeFlagsEXT types, const char* id);

// Fails the running test when the rule says so; true when it did.
bool ReportValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                             VkDebugUtilsMessageTypeFlagsEXT types, const char* id,
                             const char* text);

// Messages that failed a test since the process started.
unsigned ValidationMessages();

} // namespace TestSupport

/*
 * Declares the setup calls for the Vulkan instance and supplies the templates used around Vulkan
 * calls. EnumerateAll wraps the two-call listing pattern, Check passes success through and hands
 * anything else to CheckFailed, and SetObjectName turns a typed handle into the raw form that
 * SetObjectNameRaw takes. The templates do their type and text selection at compile time and leave
 * logging and driver calls to the source file.
 */
#pragma once
// Instance creation, the debug messenger, the window surface, the fatal
// result check and debug names of Vulkan objects.

#include <algorithm>
#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Frontend {
// The underlying type must match the full definition; stating it lets the enum be passed by value
// here without including the window header.
enum class WindowSystemType : u8;
class WindowSDL;
} // namespace Frontend

namespace Vulkan {

constexpr const char* VALIDATION_LAYER_NAME = "VK_LAYER_KHRONOS_validation";
constexpr const char* CRASH_DIAGNOSTIC_LAYER_NAME = "VK_LAYER_LUNARG_crash_diagnostic";

vk::UniqueInstance CreateInstance(Frontend::WindowSystemType type, bool enable_validation,
                                  bool enable_crash_diagnostic);
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType type, bool debug_utils);
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic);
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance);
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSDL& window);

// The messenger's callback: logs every message and never aborts the call.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT types,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                  void* user);

// An observer that sees every message the messenger receives, after it was
// logged (the test fixture counts validation messages with it).
using DebugMessageSink = void (*)(vk::DebugUtilsMessageSeverityFlagBitsEXT severity,
                                  vk::DebugUtilsMessageTypeFlagsEXT types, const char* id_name,
                                  const char* message);
void SetDebugMessageSink(DebugMessageSink sink);

// Count, then fill, repeated while the driver answers incomplete; the list
// is cut to the final count.
template <typename T, typename Query>
vk::Result EnumerateAll(std::vector<T>& out, Query&& query) {
    vk::Result result;
    do {
        // With a null pointer the query only reports a count. If it says 5 and a sixth entry
        // appears before the fill, the driver answers incomplete and the next round starts
        // counting afresh.
        u32 count = 0;
        result = query(&count, static_cast<T*>(nullptr));
        if (result != vk::Result::eSuccess) {
            break;
        }
        out.resize(count);
        result = query(&count, out.data());
        // The fill may write fewer entries than were counted: with 5 counted and 3 written, the
        // two unused elements are cut off. Callers must still check the result before using the
        // list.
        out.resize(count);
    } while (result == vk::Result::eIncomplete);
    return result;
}

// Carries a string literal as a template argument, which a plain char pointer cannot do. Its
// members must stay public for the type to be allowed there. N includes the terminator, so
// "submit" has N = 7 and an empty text has N = 1.
template <std::size_t N>
struct StringLiteral {
    constexpr StringLiteral(const char (&text)[N]) { std::copy_n(text, N, value); }
    constexpr bool Empty() const { return N <= 1; }
    char value[N];
};

// Logs the located failure under "Debug" and stops the process (exit 23).
[[noreturn]] void CheckFailed(vk::Result result, std::string_view what,
                              const std::source_location& loc);

// Only eSuccess passes. Non-error codes such as eTimeout or eSuboptimalKHR are fatal here too, so
// calls that may return them need their own handling. The default location argument is evaluated
// at the call, so it names the caller's line.
template <StringLiteral what = "">
void Check(vk::Result result, const std::source_location& loc = std::source_location::current()) {
    if (result != vk::Result::eSuccess) [[unlikely]] {
        CheckFailed(result, what.value, loc);
    }
}

template <StringLiteral what = "", typename T>
T Check(vk::ResultValue<T>&& result,
        const std::source_location& loc = std::source_location::current()) {
    if (result.result != vk::Result::eSuccess) [[unlikely]] {
        CheckFailed(result.result, what.value, loc);
    }
    // Moving the value out lets this work for move-only results such as unique handles.
    return std::move(result.value);
}

// Left undefined on purpose: a handle type without a specialization fails VulkanHandleType, so
// naming it is a compile error. To name another type, add it to the list below.
template <typename T>
struct ObjectTypeOf;
#define TARVEX_VK_OBJECT_TYPE(handle, type)                                                        \
    template <>                                                                                    \
    struct ObjectTypeOf<handle> {                                                                  \
        static constexpr vk::ObjectType value = type;                                              \
    }
TARVEX_VK_OBJECT_TYPE(vk::Semaphore, vk::ObjectType::eSemaphore);
TARVEX_VK_OBJECT_TYPE(vk::CommandBuffer, vk::ObjectType::eCommandBuffer);
TARVEX_VK_OBJECT_TYPE(vk::Buffer, vk::ObjectType::eBuffer);
TARVEX_VK_OBJECT_TYPE(vk::Image, vk::ObjectType::eImage);
TARVEX_VK_OBJECT_TYPE(vk::ImageView, vk::ObjectType::eImageView);
TARVEX_VK_OBJECT_TYPE(vk::ShaderModule, vk::ObjectType::eShaderModule);
TARVEX_VK_OBJECT_TYPE(vk::PipelineLayout, vk::ObjectType::ePipelineLayout);
TARVEX_VK_OBJECT_TYPE(vk::Pipeline, vk::ObjectType::ePipeline);
TARVEX_VK_OBJECT_TYPE(vk::CommandPool, vk::ObjectType::eCommandPool);
#undef TARVEX_VK_OBJECT_TYPE

template <typename T>
concept VulkanHandleType = requires {
    ObjectTypeOf<T>::value;
};

// Naming is best effort: without the debug-utils entry point it does nothing.
void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, const char* name);

template <VulkanHandleType Handle>
void SetObjectName(vk::Device device, Handle handle, std::string_view name) {
    // A string_view need not end in a null character, but the Vulkan call expects one, so the name
    // is copied first.
    const std::string terminated(name);
    SetObjectNameRaw(device, ObjectTypeOf<Handle>::value,
                     reinterpret_cast<u64>(static_cast<typename Handle::CType>(handle)),
                     terminated.c_str());
}

// Requires at least one argument so that a plain name goes to the overload above and is used as it
// stands, braces included.
template <VulkanHandleType Handle, typename... Args>
requires(sizeof...(Args) > 0) void SetObjectName(vk::Device device, Handle handle,
                                                 std::string_view format, Args&&... args) {
    // The format is parsed at run time, so a malformed one throws instead of failing to compile.
    // The formatted text then takes the plain overload.
    SetObjectName(device, handle, fmt::vformat(format, fmt::make_format_args(args...)));
}

} // namespace Vulkan

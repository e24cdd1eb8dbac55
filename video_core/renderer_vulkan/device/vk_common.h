#pragma once
// Vulkan-Hpp for the renderer: every call goes through the process-wide
// dynamic dispatcher that instance creation fills.

#ifndef VULKAN_HPP_DISPATCH_LOADER_DYNAMIC
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#endif
#include <vulkan/vulkan.hpp>

namespace Vulkan {
// The log class of the renderer's own messages.
inline constexpr const char* LogClass = "Render.Vulkan";
} // namespace Vulkan

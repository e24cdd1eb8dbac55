#pragma once
// The name of a Vulkan format as diagnostics print it: Vulkan-Hpp's
// spelling, and "invalid ( <hex> )" for a value it has no name for.
#include <string>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

inline std::string FormatName(vk::Format format) {
    std::string name = vk::to_string(format);
    if (name.starts_with("invalid")) {
        return fmt::format("invalid ( {:x} )", static_cast<u32>(static_cast<s32>(format)));
    }
    return name;
}

} // namespace Vulkan

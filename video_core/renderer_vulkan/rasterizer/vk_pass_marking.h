#pragma once
// The GPU profiler's name of a render pass: its size, attachment formats
// and shaders, as a 64-bit id and as text.
#include <array>
#include <optional>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct PassLabelFields {
    u32 width = 0;
    u32 height = 0;
    u64 vs_hash = 0;
    u64 ps_hash = 0; // 0 without a fragment stage
    std::optional<vk::Format> depth;
    u32 color_count = 0;
    // The format of the image in each colour slot; none for an empty slot.
    std::array<std::optional<vk::Format>, 8> colors{};
};

// Equal fields give equal ids; clear values and addresses are not covered.
u64 PassLabelId(const PassLabelFields& fields);
std::string PassLabelText(const PassLabelFields& fields);

} // namespace Vulkan

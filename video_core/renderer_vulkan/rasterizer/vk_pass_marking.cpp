/*
 * Turns the fields of a render pass into a hashed id and a readable label. Both cap the colour
 * slots at eight, the size of the array.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_pass_marking.h"

#include <algorithm>

#include <fmt/format.h>
#include <xxhash.h>

#include "video_core/renderer_vulkan/device/vk_format_name.h"

namespace Vulkan {

u64 PassLabelId(const PassLabelFields& fields) {
    // Zeroed first, since all 14 words are hashed, including those of empty slots.
    std::array<u64, 14> block{};
    block[0] = u64{fields.width} | u64{fields.height} << 32;
    block[1] = fields.vs_hash;
    block[2] = fields.ps_hash;
    block[3] =
        fields.depth ? static_cast<u64>(static_cast<s64>(static_cast<s32>(*fields.depth))) : 0;
    const u32 count = std::min<u32>(fields.color_count, 8);
    for (u32 i = 0; i < count; ++i) {
        if (fields.colors[i]) {
            // The added 1 keeps a slot holding format value 0 apart from an empty slot, which
            // stays 0.
            block[4 + i] =
                static_cast<u64>(static_cast<s64>(static_cast<s32>(*fields.colors[i]))) + 1;
        }
    }
    return XXH3_64bits(block.data(), sizeof(block));
}

std::string PassLabelText(const PassLabelFields& fields) {
    std::string colors;
    for (u32 i = 0; i < std::min<u32>(fields.color_count, 8); ++i) {
        // An empty slot prints a dash, so later formats keep their position.
        colors += fields.colors[i] ? FormatName(*fields.colors[i]) : "-";
        colors += ' ';
    }
    const std::string depth = fields.depth ? FormatName(*fields.depth) : "-";
    return fmt::format("pass {}x{} [{}] depth {} vs {:016x} ps {:016x}", fields.width,
                       fields.height, colors, depth, fields.vs_hash, fields.ps_hash);
}

} // namespace Vulkan

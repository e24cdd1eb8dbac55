#pragma once
// The compute pass that clamps indexed indirect draw records to the bound
// index buffer, and the sizes its output buffer grows by.

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct IndexClampConstants {
    u32 count = 0;       // records
    u32 first = 0;       // dword of the first record in the source range
    u32 stride = 0;      // record stride in dwords
    u32 max_indices = 0; // indices in the bound index buffer
};

// The index count a record keeps when only limit indices are bound.
constexpr u32 ClampedIndexCount(u32 index_count, u32 first_index, u32 limit) {
    const u32 available = limit > first_index ? limit - first_index : 0;
    return index_count < available ? index_count : available;
}

// The capacity of a new output buffer for count records of 20 bytes.
u64 IndexClampCapacity(u32 count);

class IndexClampPass {
public:
    explicit IndexClampPass(vk::Device device);
    IndexClampPass(const IndexClampPass&) = delete;
    IndexClampPass& operator=(const IndexClampPass&) = delete;

    // Barriers from and to the draw-indirect stage around one dispatch that
    // reads source [src_offset, +src_size) and writes packed records.
    void Record(vk::CommandBuffer cmd, vk::Buffer src, u64 src_offset, u64 src_size, vk::Buffer dst,
                u64 dst_offset, u64 dst_size, const IndexClampConstants& constants) const;

private:
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

} // namespace Vulkan

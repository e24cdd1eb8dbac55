#pragma once
// What one bind gathers for a draw or dispatch: descriptor writes in the
// back end's binding numbers, buffer descriptors, push constants and the
// guest ranges the work touches. Fixed tables are never written past; a bind
// that would need more is refused.

#include <array>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/rasterizer/vk_ring_bindings.h"

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

struct BoundBuffer {
    const VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
    u32 size = 0;
    vk::AccessFlags2 access{};
};

// One indirect draw: the guest address of its first argument record and of
// its draw count (0: none).
struct IndirectDraw {
    u64 argument_address = 0;
    u64 count_address = 0;
    u32 stride = 0;
    u32 draw_count = 0;
};

struct BindingState {
    static constexpr u32 MaxBuffers = 56;
    static constexpr u32 MaxImages = 64;

    std::vector<vk::WriteDescriptorSet> set_writes;
    u32 write_count = 0;
    std::array<vk::DescriptorBufferInfo, MaxBuffers> buffer_infos{};
    u32 buffer_count = 0;
    Shader::PushData push_data{};
    std::vector<BoundBuffer> bound_buffers;
    bool barrier_pending = false;
    bool uses_dma = false;
    // Image ids bound by the current draw (targets and textures), touched
    // and unflagged when its bindings are reset. Ids past the table are not
    // kept; the draw that needed them is refused.
    static constexpr u32 MaxBoundImages = 64;
    boost::container::static_vector<u32, MaxBoundImages> bound_images;
    // Constant-ring copies of a replayed draw, per stage, set by whoever
    // replays it before the bind (not reset by it): a listed slot binds the
    // ring's copy.
    struct StageRings {
        const Shader::Info* info = nullptr;
        const RingBinding* bindings = nullptr;
        u32 count = 0;
    };
    std::array<StageRings, 6> ring_bindings{};
    u32 ring_stage_count = 0;
    vk::Buffer ring_buffer{};
    // The ring copy of the stage's buffer slot, or null.
    const RingBinding* FindRingCopy(const Shader::Info& info, u32 slot) const {
        for (u32 i = 0; i < ring_stage_count; ++i) {
            const StageRings& stage = ring_bindings[i];
            for (u32 j = 0; stage.info == &info && j < stage.count; ++j) {
                if (stage.bindings[j].index == slot) {
                    return &stage.bindings[j];
                }
            }
        }
        return nullptr;
    }
    // Set when something the bind needed could not be bound; the work is
    // then dropped.
    bool refused = false;

    void Reset() {
        set_writes.clear();
        write_count = 0;
        buffer_count = 0;
        uses_dma = false;
        refused = false;
    }
};

// The two shadow compute shaders of the game read dwords 1 and 4 of their
// flattened user data as 0x7F80000F; dwords past the buffer are left alone.
void PatchShadowUserData(u64 program_hash, std::span<u32> flat_buffer);

// Guest vertex ranges that touch or overlap, merged so that each is obtained
// from the buffer cache once.
struct VertexRange {
    u64 start = 0;
    u64 end = 0; // exclusive
    const VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
};
constexpr std::size_t MaxVertexBindings = 32;
using VertexRanges = boost::container::static_vector<VertexRange, MaxVertexBindings>;

// The merged ranges of the V#s with an address and a size, sorted by start.
VertexRanges MergeVertexRanges(std::span<const AmdGpu::Buffer> sharps);

// The vertex bindings of one draw, in binding order.
struct VertexBindings {
    u32 count = 0;
    std::array<vk::Buffer, MaxVertexBindings> buffers{};
    std::array<vk::DeviceSize, MaxVertexBindings> offsets{};
    std::array<vk::DeviceSize, MaxVertexBindings> sizes{};
    std::array<vk::DeviceSize, MaxVertexBindings> strides{};
};

} // namespace Vulkan

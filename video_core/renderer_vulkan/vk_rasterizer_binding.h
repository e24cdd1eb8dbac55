#pragma once
// What one bind gathers for a draw or dispatch: descriptor writes in the
// back end's binding numbers, buffer descriptors, push constants and the
// guest ranges the work touches. Fixed tables are never written past; a bind
// that would need more is refused.

#include <array>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_common.h"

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

} // namespace Vulkan

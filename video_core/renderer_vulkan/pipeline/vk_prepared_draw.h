#pragma once
// What draw preparation leaves for the command-processor thread: one slot
// per direct draw packet, with the key and stage data it computed ahead of
// time, and the few values every draw passes with it. The pipeline cache
// trusts a slot only after checking it against the live registers.

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"

namespace Vulkan {

struct Program;

// Zero for direct draws; an indirect draw passes two 16-bit numbers from
// its packet.
struct DrawIndirectParams {
    u16 base_vertex_location = 0;
    u32 start_instance_location = 0;
    u8 flags = 0;
};

struct PreparedStage {
    const Program* program = nullptr;
    u64 hash = 0;
    u32 hw_stage = 0;
    u64 program_address = 0;
    const u32* flat_user_data = nullptr;
    u32 flat_user_data_count = 0;
    const AmdGpu::Image* images = nullptr;
    const u64* image_keys = nullptr;
    const AmdGpu::Sampler* samplers = nullptr;
    const AmdGpu::Buffer* buffers = nullptr;
    u32 image_count = 0;
    u32 sampler_count = 0;
    u32 buffer_count = 0;
};

struct PreparedVertexInputs {
    struct Range {
        u64 begin = 0;
        u64 end = 0; // exclusive
    };
    const vk::VertexInputAttributeDescription2EXT* attributes = nullptr;
    const vk::VertexInputBindingDescription2EXT* bindings = nullptr;
    const AmdGpu::Buffer* sharps = nullptr;
    const u8* range_indices = nullptr;
    const Range* ranges = nullptr;
    u32 attribute_count = 0;
    u32 range_count = 0;
    u64 sharps_hash = 0;
    bool valid = false;
};

struct PreparedDraw {
    static constexpr u32 NotPrepared = 0;
    static constexpr u32 Ready = 1;
    static constexpr u32 Refused = 2;

    u32 state = NotPrepared;
    // The command processor's running register hash at this draw packet.
    u64 reg_hash = 0;
    GraphicsPipelineKey key{};
    u32 stage_count = 0;
    std::array<PreparedStage, 6> stages{};
    PreparedVertexInputs vertex_inputs{};
};

} // namespace Vulkan

#pragma once
// The description of one draw's graphics pipeline, taken from the guest
// registers: the 352-byte key the pipeline maps are keyed by (hashed and
// compared byte-wise, stored raw in pipeline records), and the helpers that
// fill the stages' runtime information.

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_pipeline_binary.h"

namespace AmdGpu {
struct VsOutputControl;
}

namespace Vulkan {

// Every byte is defined: the key is cleared before it is filled, padding
// and unused fields stay zero.
struct GraphicsPipelineKey {
    std::array<u64, 6> stage_keys{};         // by logical stage; 0 when the stage is off
    std::array<u32, 32> attribute_formats{}; // vk::Format per fetch attribute
    u32 patch_points = 0;
    u32 color_target_count = 0;
    std::array<Shader::ColorTargetFormat, 8> color_targets{};
    std::array<u32, 8> blend_words{};
    std::array<u32, 8> target_write_masks{};
    u32 shader_target_mask = 0;
    u32 rop3 = 0;
    u8 max_samples = 0;
    u8 depth_sample_count = 0;
    std::array<u8, 8> target_sample_counts{};
    u16 reserved0 = 0;
    u32 written_targets_mask = 0;
    u32 object_motion = 0;
    // Bits 0-1 z_format, 2 stencil_format, 3 depth_clamp.
    u32 depth_state = 0;
    // Bits 0-4 primitive, 5-6 fill_mode, 7 zero_to_one_depth,
    // 8 last_vertex_provokes, 9 depth_clip.
    u32 raster_state = 0;
    u32 reserved1 = 0;

    u32 ZFormat() const { return depth_state & 3; }
    bool StencilFormat() const { return (depth_state >> 2) & 1; }
    bool DepthClamp() const { return (depth_state >> 3) & 1; }
    u32 Primitive() const { return raster_state & 0x1F; }
    u32 FillMode() const { return (raster_state >> 5) & 3; }
    bool ZeroToOneDepth() const { return (raster_state >> 7) & 1; }
    bool LastVertexProvokes() const { return (raster_state >> 8) & 1; }
    bool DepthClip() const { return (raster_state >> 9) & 1; }

    std::span<const u8, GraphicsKeyBytes> Bytes() const {
        return std::span<const u8, GraphicsKeyBytes>{reinterpret_cast<const u8*>(this),
                                                     GraphicsKeyBytes};
    }
    bool operator==(const GraphicsPipelineKey& other) const;
    // XXH3-64 of all 352 bytes.
    u64 Hash() const;
};
static_assert(sizeof(GraphicsPipelineKey) == GraphicsKeyBytes);
static_assert(std::has_unique_object_representations_v<GraphicsPipelineKey>);
static_assert(offsetof(GraphicsPipelineKey, attribute_formats) == 48);
static_assert(offsetof(GraphicsPipelineKey, patch_points) == 176);
static_assert(offsetof(GraphicsPipelineKey, color_target_count) == 180);
static_assert(offsetof(GraphicsPipelineKey, color_targets) == 184);
static_assert(offsetof(GraphicsPipelineKey, blend_words) == 248);
static_assert(offsetof(GraphicsPipelineKey, target_write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, shader_target_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, rop3) == 316);
static_assert(offsetof(GraphicsPipelineKey, max_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, depth_sample_count) == 321);
static_assert(offsetof(GraphicsPipelineKey, target_sample_counts) == 322);
static_assert(offsetof(GraphicsPipelineKey, written_targets_mask) == 332);
static_assert(offsetof(GraphicsPipelineKey, object_motion) == 336);
static_assert(offsetof(GraphicsPipelineKey, depth_state) == 340);
static_assert(offsetof(GraphicsPipelineKey, raster_state) == 344);

struct GraphicsPipelineKeyHash {
    std::size_t operator()(const GraphicsPipelineKey& key) const { return key.Hash(); }
};

// Fills up to three output vectors from PA_CL_VS_OUT_CNTL; returns how
// many it filled.
u32 MapOutputs(std::span<std::array<u8, 4>, 3> outputs, const AmdGpu::VsOutputControl& control);

// Counts one prepared draw whose vertex buffer descriptors had changed; a
// line with the count at most every five seconds.
void NoteStaleVertexInputs();
// The count so far (for tests and diagnostics).
u64 StaleVertexInputCount();

} // namespace Vulkan

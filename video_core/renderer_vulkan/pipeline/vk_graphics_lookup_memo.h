#pragma once
// The command-processor thread's last graphics lookup that found a built
// pipeline, with everything that lookup read: the blocks of context
// registers the key reads, the vertex and pixel stages' program words, the
// primitive type, the draw parameters, each stage's trailer and what its
// program served. A draw that reads the same gets the same pipeline and
// selection without refreshing the key; the stages are still pointed at
// the draw's user data.

#include <array>
#include <cstddef>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace Vulkan {

class GraphicsPipeline;

struct GraphicsLookupMemo {
    static constexpr u32 ContextBase = 0xA000;
    static constexpr u32 ContextCount = 0x400;
    // The 32-register blocks of context registers the key and the runtime
    // information read, as [first, end) ranges: the depth buffer and render
    // override, the target and shader masks, the stencil controls, the pixel
    // inputs to the primitive and clip controls, and the stage, geometry and
    // tessellation controls to the colour targets.
    struct Range {
        u32 first;
        u32 end;
    };
    static constexpr std::array<Range, 5> KeyContext{
        {{0xA000, 0xA020}, {0xA080, 0xA0A0}, {0xA100, 0xA120}, {0xA180, 0xA220}, {0xA280, 0xA3A0}}};
    static constexpr u32 PrimitiveType = RegisterIndices::VgtPrimitiveType;
    static constexpr u32 StagesEnable = RegisterIndices::VgtShaderStagesEn;
    static constexpr u32 ProgramLoPs = RegisterIndices::SpiShaderPgmLoPs;
    static constexpr u32 StageStride = RegisterIndices::SpiShaderStageStride;
    // Program address low and high, RSRC1 and RSRC2.
    static constexpr u32 StageWords = 4;

    struct Stage {
        Shader::SwStage sw{};
        Shader::HwStage hw{};
        u64 hash = 0;
        u32 length = 0;
        ServedStage served;
    };

    bool valid = false;
    std::array<u32, ContextCount> context{};
    // The pixel and vertex stages' words, also of a stage without a program.
    std::array<std::array<u32, StageWords>, 2> program_words{};
    u32 primitive_type = 0;
    std::array<u32, 3> draw_params{};
    bool no_msaa = false;
    // The pixel stage first, as the key refresh visits them.
    std::array<Stage, 2> stages{};
    u32 stage_count = 0;
    PipelineSelection selection;
    std::size_t hash = 0;
    const GraphicsPipeline* pipeline = nullptr;
    u64 hits = 0;
};

} // namespace Vulkan

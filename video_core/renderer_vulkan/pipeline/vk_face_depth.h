#pragma once
// The game's face shaders: a vertex module registry the face-depth variant
// pipelines are made from. The pipeline cache registers every vertex module
// of the two face programs as it creates them.

#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

class WyFaceDepth {
public:
    WyFaceDepth() = delete;

    // TARVEX_FACE_DEPTH_FIX, else WY_FACE_DEPTH_FIX: on unless exactly "0".
    static bool Enabled();
    // TARVEX_FACE_SECONDARY_FIX, else WY_FACE_SECONDARY_FIX: only while the
    // primary switch is on, and off when exactly "0".
    static bool SecondaryEnabled();

    // Keeps the SPIR-V of a face vertex module (at most 32 modules of
    // 0xE4FEE1C and 8 of 0x418001F4).
    static void Register(vk::ShaderModule module, std::span<const u32> spirv, u64 program_hash);
    // The registered words of a module, for the variant and for tests.
    static std::optional<std::vector<u32>> Registered(vk::ShaderModule module);

    // The variant vertex module for a pixel shader of the face table; the
    // caller owns it. Null for other pairs and for modules the rewrite does
    // not understand.
    static vk::ShaderModule Create(vk::ShaderModule vertex_module, vk::Device device, u64 ps_hash);

    // The module with gl_Position.z pulled towards the camera by 1e-5 of w
    // after the shader's own z and w stores; nothing when the module is not
    // a single vertex entry point storing z and w in one block.
    static std::optional<std::vector<u32>> Adjust(std::span<const u32> spirv);

    // Notes one face draw in the CSV trace of TARVEX_FACE_DRAW_TRACE_FILE
    // (distinct signatures only, at most 64 per pixel shader).
    static void LogDraw(u64 vs_hash, u64 ps_hash, bool indexed, u32 indices, u32 instances,
                        u32 samples, u32 depth_samples, bool depth_test, bool depth_write,
                        u32 compare, bool adjusted, u64 geometry_address, bool indirect);
};

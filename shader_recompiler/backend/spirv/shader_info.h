#pragma once
// What the back end reads of the device profile, the pipeline state and the
// shader's collected information. Only the fields the emitters consult are
// here; the translator fills them.

#include <array>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/type.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

struct Profile {
    u32 supported_spirv = 0x10600;
    bool support_separate_denorm_behavior = false;
    bool support_separate_rounding_mode = false;
    bool support_fp16_denorm_preserve = false;
    bool support_fp16_denorm_flush = false;
    bool support_fp16_round_to_zero = false;
    bool support_fp32_denorm_flush = false;
    bool support_fp32_round_to_zero = false;
    bool support_fp64_denorm_preserve = false;
    bool support_fp64_denorm_flush = false;
    bool support_fp64_round_to_zero = false;
    bool support_fp16_signed_zero_nan_preserve = false;
    bool support_fp32_signed_zero_nan_preserve = false;
    bool support_fp64_signed_zero_nan_preserve = false;
    bool support_buffer_int64_atomics = false;
    bool support_shared_int64_atomics = false;
    bool support_buffer_fp32_atomic_min_max = false;
    bool support_image_fp32_atomic_min_max = false;
    bool support_image_load_store_lod = false;
    bool support_explicit_vertex_parameter = false;
    bool support_fragment_shader_barycentric = false;
    bool support_stencil_export = false;
    bool support_subgroup_clock = false;
    bool support_explicit_workgroup_layout = false;
    bool support_trinary_minmax = false;
    bool large_storage_buffer_alignment = false;
};

struct RuntimeInfo {
    // Float modes: bits 0-1 fp32 denormals, 2-3 fp16/64 denormals, 4-5 fp32
    // rounding, 6-7 fp16/64 rounding.
    u32 stage_word = 0xF; // denormals allowed, round to nearest even
    struct {
        u32 input_cp_count = 0;
        u32 output_cp_count = 0;
        u32 cp_stride = 0;
        u32 ls_stride = 0;
        u32 output_base = 0;
    } tcs;
    struct {
        u32 tess_type = 1;
        u32 tess_topology = 2;
        u32 tess_partitioning = 0;
    } tes;
    struct {
        std::array<u32, 3> workgroup_size{1, 1, 1};
        u32 shared_memory_size = 0;
    } cs;
    struct {
        u32 num_invocations = 1;
        u32 output_vertices = 1;
        u32 in_primitive = 4;  // AmdGpu primitive type
        u32 out_primitive = 2; // 0 points, 1 line strip, 2 triangle strip
    } gs;
    struct {
        u32 spi_ps_input_addr = 0;
        u32 num_interp = 0; // may exceed 32 as read from the register
        // Bits 0-4 the parameter index; bit 5 set with bit 6 clear: default
        // value (the input is skipped).
        std::array<u16, 32> input_controls{};
        // Bit 18 clip planes in this stage, 20 object motion, 21 per-vertex
        // interpolation allowed.
        u32 flags = 0;
        bool depth_before_shader = false;
        // Number format of each colour target: Uint and Sint give integer
        // outputs, everything else float.
        std::array<AmdGpu::NumberFormat, 8> color_formats{};
    } fs;

    u32 Fp32Denorm() const { return stage_word & 3; }
    u32 Fp16_64Denorm() const { return (stage_word >> 2) & 3; }
    u32 Fp32Round() const { return (stage_word >> 4) & 3; }
    u32 Fp16_64Round() const { return (stage_word >> 6) & 3; }
};

enum class BufferType : u8 {
    Guest = 0,
    Flatbuf = 1,
    BdaPagetable = 2,
    FaultBuffer = 3,
    GdsBuffer = 4,
    SharedMemory = 5,
    ClipPlanes = 6,
};

struct BufferResource {
    AmdGpu::Buffer sharp{};
    BufferType kind = BufferType::Guest;
    IR::Type used_types = IR::Type::Void; // U8, U16, U32, U64, F32 views wanted
    bool is_written = false;
};

struct ImageResource {
    AmdGpu::Image sharp{};
    bool is_written = false; // storage image
    bool is_atomic = false;
    bool is_array = false; // used as an array
};

struct Info {
    u64 pgm_hash = 0;
    HwStage hw_stage = HwStage::cs;
    SwStage logical_stage = SwStage::Compute;

    bool fp16_used = false;
    bool fp64_used = false;
    bool discard_used = false;
    bool image_write_used = false;
    bool image_gather_used = false;
    bool image_query_used = false;
    bool buffer_float_minmax_used = false;
    bool image_float_minmax_used = false;
    bool group_ops_used = false;
    bool ballot_ops_used = false;
    bool shader_clock_used = false;
    bool quad_ops_used = false;
    bool shuffle_used = false;
    bool vote_ops_used = false; // GroupAny
    bool buffer_int64_atomics_used = false;
    bool shared_int64_atomics_used = false;
    bool dma_used = false;
    bool uses_packed_float_pack = false;   // 10/11-bit float packing
    bool uses_packed_float_unpack = false; // and unpacking

    IR::Type shared_types = IR::Type::Void; // any of U16, U32, U64
    u32 shared_memory_size = 0;
    std::vector<BufferResource> buffers;
    std::vector<ImageResource> images;
    u32 num_samplers = 0; // sampler list length (each one binding)

    // Component masks of the IR attributes the shader reads and writes,
    // indexed by attribute number.
    static constexpr size_t NUM_ATTRIBUTES = 101;
    std::array<u8, NUM_ATTRIBUTES> attribute_loads{};
    std::array<u8, NUM_ATTRIBUTES> attribute_stores{};
    bool Reads(IR::Attribute attr) const { return attribute_loads[size_t(attr)] != 0; }
    bool Writes(IR::Attribute attr) const { return attribute_stores[size_t(attr)] != 0; }

    // Fragment inputs: low byte of each the interpolation mode (3 = the
    // shader reads the three vertex values itself).
    std::array<u16, 32> fs_interpolation{};
};

} // namespace Shader

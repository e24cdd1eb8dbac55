#pragma once
// What one shader stage carries from the pipeline cache through the
// recompiler to the back end and the binding code, and the pipeline state and
// device capabilities it is compiled for. The persistent prefix of Info is
// plain data stored byte for byte in the shader cache.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/srt_walker.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

struct Info;

// A fixed-capacity list whose unused entries are stored as they are.
template <typename T, std::size_t N>
struct ResourceList {
    std::array<T, N> items{};
    u64 count = 0;

    static constexpr std::size_t capacity() { return N; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    T& operator[](std::size_t i) { return items[i]; }
    const T& operator[](std::size_t i) const { return items[i]; }
    T* begin() { return items.data(); }
    T* end() { return items.data() + count; }
    const T* begin() const { return items.data(); }
    const T* end() const { return items.data() + count; }
    u32 push_back(const T& item) {
        ASSERT_MSG(count < N, "Too many resources of one kind");
        items[count] = item;
        return u32(count++);
    }
};

enum class SharpSource : u8 { FlatRange = 0, PerDword = 1, Missing = 2 };

enum class SharpPatchKind : u8 {
    None = 0,
    StridePatch = 1,
    InlineCbuf = 2,
    ClearStrideAndPatchRecords = 3,
    CubeTo2DArray = 4,
    DisableAnisoLod0 = 5,
    ForceClampToWrap = 6,
    ForceClampToLastTexel = 7,
    ClearAnisoRatioAndThreshold = 8,
};

struct Info;

enum class BufferKind : u8 {
    Guest = 0,
    Flatbuf = 1,
    BdaPagetable = 2,
    FaultBuffer = 3,
    GdsBuffer = 4,
    SharedMemory = 5,
    ClipPlanes = 6,
};

struct BufferResource {
    SharpSource sharp_source{};
    std::array<u32, 4> inline_dwords{};
    std::array<u16, 4> flat_offsets{};
    u8 flat_mask = 0;
    u32 used_types = 0;
    BufferKind buffer_kind{};
    u8 is_written = 0;
    u8 is_formatted = 0;
    SharpPatchKind patch{};
    u32 patch_or_mask = 0;
    u32 patch_shift = 0;

    // The V# at draw time with its recorded rewrite applied; the null buffer
    // when it is missing or not a buffer.
    AmdGpu::Buffer GetSharp(const Info& info) const;
};
static_assert(sizeof(BufferResource) == 48);
static_assert(offsetof(BufferResource, flat_offsets) == 20);
static_assert(offsetof(BufferResource, used_types) == 32);
static_assert(offsetof(BufferResource, patch_or_mask) == 40);

enum class MipMode : u16 { None = 0, Dynamic = 1, Immediate = 2 };

struct ImageResource {
    SharpSource sharp_source{};
    std::array<u32, 8> inline_dwords{};
    std::array<u16, 8> flat_offsets{};
    u8 flat_mask = 0;
    std::array<u8, 3> pad0{};
    u8 is_depth = 0;
    u8 is_atomic = 0;
    u8 is_array = 0;
    u8 is_written = 0;
    u8 is_r128 = 0;
    u8 texel_access = 0;
    u8 mip_level = 0;
    u8 pad1 = 0;
    MipMode mip_mode{};
    SharpPatchKind patch{};

    // The T# at draw time, widened to eight dwords; a null image when it is
    // missing, invalid or cannot describe what this binding does.
    AmdGpu::Image GetSharp(const Info& info) const;
    bool Plausible(const AmdGpu::Image& image) const;
    // One binding per mip level when the level is chosen at run time.
    u32 NumBindings(const Info& info) const;
};
static_assert(sizeof(ImageResource) == 68);
static_assert(offsetof(ImageResource, is_depth) == 56);
static_assert(offsetof(ImageResource, mip_mode) == 64);
static_assert(offsetof(ImageResource, patch) == 66);

struct SamplerResource {
    SharpSource sharp_source{};
    std::array<u32, 4> inline_dwords{};
    std::array<u16, 4> flat_offsets{};
    u8 flat_mask = 0;
    std::array<u8, 3> pad0{};
    SharpPatchKind patch{};
    u8 pad1 = 0;
    u16 patch_offset = 0xFFFF;
    u8 is_depth = 0;
    u64 image_mask = 0;

    // The S# at draw time; with adjust_for_images, point sampling when one
    // of its images has a format that cannot be filtered.
    AmdGpu::Sampler GetSharp(const Info& info, bool adjust_for_images) const;
};
static_assert(sizeof(SamplerResource) == 48);
static_assert(offsetof(SamplerResource, patch) == 32);
static_assert(offsetof(SamplerResource, patch_offset) == 34);
static_assert(offsetof(SamplerResource, is_depth) == 36);
static_assert(offsetof(SamplerResource, image_mask) == 40);

struct FMaskResource {
    u16 flat_offset = 0;
};
static_assert(sizeof(FMaskResource) == 2);

// Per fragment input: interpolation kind and sampling point.
struct InputInterpolation {
    u8 kind = 0;
    u8 sampling = 0;
};

// The nine dwords of tessellation constants the hull and domain stages
// address their shared data with; the unnamed ones are not read here.
struct TessellationDataConstantBuffer {
    u32 input_cp_stride = 0;  // bytes per input control point
    u32 output_cp_stride = 0; // bytes per output control point
    u32 output_cp_term = 0;   // term of output control-point addresses
    u32 output_cp_base = 0;
    u32 dword4 = 0;
    u32 patch_const_base = 0;
    std::array<u32, 3> dwords6_8{};
};
static_assert(sizeof(TessellationDataConstantBuffer) == 36);

// tess_consts_ptr_base when the constants' V# lies directly in user data.
constexpr u32 TESS_CONSTS_IN_USER_DATA = 104;

struct InfoPersistent {
    ResourceList<BufferResource, 56> buffers;
    ResourceList<ImageResource, 64> images;
    ResourceList<SamplerResource, 16> samplers;
    ResourceList<FMaskResource, 8> fmasks;
    u32 fetch_shader_sgpr_base = 0;
    u32 extra_shared_memory_size = 0;
    u64 pgm_hash = 0;
    s32 tess_consts_dword_offset = -1;
    u32 tess_consts_ptr_base = TESS_CONSTS_IN_USER_DATA;
    HwStage hw_stage{};
    SwStage sw_stage{};
    std::array<InputInterpolation, 32> fs_interpolation{};
    u8 mrt_mask = 0;
    u8 has_fetch_shader = 0;
    u8 has_bitwise_xor = 0;
    u8 uses_dma = 0;

    // The cache image: the object's bytes, padding included.
    std::vector<u8> Serialize() const;
    // False when bytes has the wrong size or holds counts above capacity.
    bool Deserialize(std::span<const u8> bytes);
};
static_assert(sizeof(InfoPersistent) == 7960);
static_assert(std::is_trivially_copyable_v<InfoPersistent>);
static_assert(offsetof(InfoPersistent, images) == 2696);
static_assert(offsetof(InfoPersistent, samplers) == 7056);
static_assert(offsetof(InfoPersistent, fmasks) == 7832);
static_assert(offsetof(InfoPersistent, fetch_shader_sgpr_base) == 7856);
static_assert(offsetof(InfoPersistent, pgm_hash) == 7864);
static_assert(offsetof(InfoPersistent, hw_stage) == 7880);
static_assert(offsetof(InfoPersistent, fs_interpolation) == 7888);
static_assert(offsetof(InfoPersistent, mrt_mask) == 7952);
static_assert(offsetof(InfoPersistent, uses_dma) == 7955);

// The resource-table walker of a stage; null code when it has none.
struct PersistentSrtInfo {
    using Walker = void (*)(const u32* user_data, u32* flat_buffer);
    Walker walker_code = nullptr;
    u64 walker_code_size = 0;
    u32 flat_buffer_dwords = 16;
    // What the walker does; the shader cache stores this and the code is
    // generated again from it (Srt::Serialize, Srt::Deserialize).
    std::vector<Srt::Step> walker_steps;
};

struct Info : InfoPersistent {
    std::span<const u32> user_data;
    std::vector<u32> flat_buffer;
    PersistentSrtInfo srt_info;
    std::array<u8, 101> loads{};
    std::array<u8, 101> stores{};
    u32 readconst_types = 0;
    CopyShaderData gs_copy_data;
    u32 uses_patches = 0;
    u64 pgm_base = 0;
    u8 has_storage_images = 0;
    u8 has_discard = 0;
    u8 has_image_gather = 0;
    u8 has_image_query = 0;
    u8 has_flatbuf = 0;
    u8 uses_buffer_atomic_float_min_max = 0;
    u8 uses_image_atomic_float_min_max = 0;
    u8 uses_lane_id = 0;
    u8 uses_shader_clock = 0;
    u8 uses_group_quad = 0;
    u8 uses_group_shuffle = 0;
    u8 uses_group_ballot = 0;
    u32 shared_types = 0;
    u8 uses_fp16 = 0;
    u8 uses_fp64 = 0;
    u8 uses_pack_10_11_11 = 0;
    u8 uses_unpack_10_11_11 = 0;
    u8 uses_buffer_int64_atomics = 0;
    u8 uses_shared_int64_atomics = 0;
    u8 stores_tess_level_outer = 0;
    u8 stores_tess_level_inner = 0;
    u8 translation_failed = 0;

    Info() = default;
    Info(SwStage sw, HwStage hw, u64 pgm_hash_, u64 pgm_base_, std::span<const u32> user_data_) {
        sw_stage = sw;
        hw_stage = hw;
        pgm_hash = pgm_hash_;
        pgm_base = pgm_base_;
        user_data = user_data_;
    }

    // Copies the user data into the first flat-buffer dwords and runs the
    // walker, which fills the rest.
    void RefreshFlatBuf();
    // Reads the tessellation constants through their V# (user data or a
    // pointer in user data); unreadable memory gives zeros. Stops when no
    // location is stored.
    void ReadTessConstantBuffer(TessellationDataConstantBuffer& constants) const;

    // Whether the program reads or writes any component of the attribute.
    bool Reads(IR::Attribute attr) const { return loads[std::size_t(attr)] != 0; }
    bool Writes(IR::Attribute attr) const { return stores[std::size_t(attr)] != 0; }
    // Per-thread views that stand in for a record's own user data, flat
    // buffer and program base while a prepared draw is recorded.
    struct UdSnapshot {
        const Info* info = nullptr;
        std::span<const u32> user_data;
        std::span<const u32> flat_buffer;
        u64 pgm_base = 0;
    };
    static thread_local std::array<UdSnapshot, 6> ud_snapshots;
    static thread_local u32 num_ud_snapshots;
    // The user data this thread sees for the record: its snapshot's when one
    // is registered, else its own.
    std::span<const u32> CurrentUserData() const;
    // The flat buffer this thread sees for the record, chosen the same way.
    std::span<const u32> CurrentFlatBuffer() const;
};

struct VertexRuntimeInfo {
    u32 step_rate_0 = 0;
    u32 step_rate_1 = 0;
    u16 base_vertex_sh_offset = 0;
    u16 start_instance_sh_offset = 0;
    u8 subtract_draw_bases = 0;
    u8 tess_emulated_primitive = 0;
    bool operator==(const VertexRuntimeInfo&) const = default;
};
struct TessEvalRuntimeInfo {
    u32 output_cp_stride = 0;
    u32 tess_type = 0;
    u32 tess_topology = 0;
    u32 tess_partitioning = 0;
    bool operator==(const TessEvalRuntimeInfo&) const = default;
};
struct TessControlRuntimeInfo {
    u32 output_cp_stride = 0;
    u32 input_cp_count = 0;
    u32 output_cp_count = 0;
    u32 tess_type = 0;
    u8 offchip_lds_enable = 0;
    u32 input_cp_stride = 0;
    u32 output_cp_base = 0;
    bool operator==(const TessControlRuntimeInfo&) const = default;
};

union SwInfo {
    VertexRuntimeInfo vs_info;
    TessEvalRuntimeInfo te_info;
    TessControlRuntimeInfo tc_info;
    SwInfo() : tc_info{} {}
};

// One colour target as the fragment stage exports to it: bits 0-5 data
// format, 6-9 number format, 10-12 number conversion, 13-16 export format,
// then the target's component mapping.
struct ColorTargetFormat {
    u32 word = 0;
    AmdGpu::CompMapping mapping{};

    // The packed form: the word in the low half, the mapping (r in the low
    // byte) in the high half.
    static constexpr ColorTargetFormat FromPacked(u64 packed) {
        const auto byte = [packed](u32 i) {
            return AmdGpu::CompSwizzle((packed >> (32 + 8 * i)) & 0xFF);
        };
        return {u32(packed), {byte(0), byte(1), byte(2), byte(3)}};
    }
    u32 DataFormat() const { return word & 0x3F; }
    u32 NumberFormat() const { return (word >> 6) & 0xF; }
    u32 Conversion() const { return (word >> 10) & 7; }
    u32 ExportFormat() const { return (word >> 13) & 0xF; }
    // Component i (0 r .. 3 a) of the mapping.
    u32 Swizzle(u32 i) const { return (mapping.Packed() >> (8 * i)) & 0xFF; }
    bool operator==(const ColorTargetFormat&) const = default;
};
static_assert(sizeof(ColorTargetFormat) == 8 && alignof(ColorTargetFormat) == 4);
static_assert(std::is_trivially_copyable_v<ColorTargetFormat>);

struct FragmentRuntimeInfo {
    u32 ps_input_ena = 0;
    u32 ps_input_addr = 0;
    u32 num_inputs = 0;
    std::array<u16, 32> inputs{};
    std::array<ColorTargetFormat, 8> color_buffers{};
    u32 flags = 0;

    u32 num_samples() const { return (flags >> 4) & 0xFF; }
    bool front_face_integer() const { return (flags >> 16) & 1; }
    bool depth_before_shader() const { return (flags >> 19) & 1; }
    // Number format of colour target i (bits 6-9 of its format word).
    u32 color_number_format(std::size_t i) const { return color_buffers[i].NumberFormat(); }
};
static_assert(sizeof(FragmentRuntimeInfo) == 144);
static_assert(offsetof(FragmentRuntimeInfo, color_buffers) == 76);
static_assert(offsetof(FragmentRuntimeInfo, flags) == 140);
// What one component of the extra position vectors (1..3) carries, as the
// pipeline's output map says.
enum class Output : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7,  // CullDist0..7 are 7..14
    ClipDist0 = 15, // ClipDist0..7 are 15..22
    ClipDist7 = 22,
};

struct VertexHwRuntimeInfo {
    u32 num_outputs = 0;
    std::array<std::array<u8, 4>, 3> outputs{};
    // Byte 0: the device has no depth-clip control and the guest clips depth
    // from -w to w, so the shader remaps it. Byte 1: clipping is disabled
    // (or the draw is a rectangle list), positions are in window coordinates.
    std::array<u8, 2> extra{};
    // The draw is a point list: a vertex stage that feeds the rasterizer
    // must give every point a size.
    u8 point_list = 0;
    u32 clip_plane_mask = 0;
    u8 object_motion = 0;
    // The motion pair goes just past the parameters written instead of at 30
    // and 31: the draw runs through the per-vertex fallback stage on a
    // device whose geometry stage reads fewer locations.
    u8 motion_past_params = 0;
    // Set with the per-vertex fallback stage on such a device: the vertex
    // stage writes only the parameters in packed_params, packed in their
    // order from location 0, so the fallback stage reads them below its
    // limit; the others have no reader there and are dropped.
    u8 params_packed = 0;
    u32 packed_params = 0;
    bool emulate_depth_negative_one_to_one() const { return extra[0] != 0; }
    bool clip_disable() const { return extra[1] != 0; }
    bool operator==(const VertexHwRuntimeInfo&) const = default;
};
struct GeometryRuntimeInfo {
    u32 num_outputs = 0;
    std::array<std::array<u8, 4>, 3> outputs{};
    u32 num_invocations = 0;
    u32 max_output_vertices = 0;
    u32 ring_item_size = 0;
    u32 vertex_item_size = 0;
    u32 input_primitive = 0;
    std::array<u32, 4> out_primitives{}; // per stream: 0 points, 1 line strip, 2 triangle strip
    u32 mode = 0;
    std::span<const u32> copy_shader_code;
    u64 copy_shader_hash = 0;
};
struct ComputeRuntimeInfo {
    u32 shared_memory_size = 0;
    std::array<u32, 3> workgroup_size{};
    std::array<u8, 3> tgid_enable{};
};
struct WordRuntimeInfo {
    u32 value = 0;
};

union HwInfo {
    FragmentRuntimeInfo fs_info;
    VertexHwRuntimeInfo vs_info;
    GeometryRuntimeInfo gs_info;
    ComputeRuntimeInfo cs_info;
    WordRuntimeInfo es_info;
    WordRuntimeInfo ls_info;
    HwInfo() : fs_info{} {}
};

struct RuntimeInfo {
    SwStage sw_stage{};
    HwStage hw_stage{};
    // Bits 0-1 and 2-3 the 32-bit and 16/64-bit denormal modes, 4-5 and 6-7
    // the rounding modes, then the register counts below.
    u32 stage_word = 0;
    static constexpr u32 VGPRS_256 = 1u << 24;
    SwInfo sw;
    HwInfo hw;

    u32 Fp32Denorm() const { return stage_word & 3; }
    u32 Fp16_64Denorm() const { return (stage_word >> 2) & 3; }
    u32 Fp32Round() const { return (stage_word >> 4) & 3; }
    u32 Fp16_64Round() const { return (stage_word >> 6) & 3; }

    // The count field holds 4..252; a stage with all 256 VGPRs keeps 0 there
    // and sets bit 24 instead, so it never reads as a stage without any.
    u32 num_allocated_vgprs() const {
        return (stage_word & VGPRS_256) != 0 ? 256 : (stage_word >> 8) & 0xFF;
    }
    u32 num_user_data() const { return (stage_word >> 16) & 0x1F; }
    u32 vgpr_comp_cnt() const { return (stage_word >> 21) & 3; }
    bool dx10_clamp() const { return (stage_word >> 23) & 1; }
    void SetNumAllocatedVgprs(u32 n) {
        n = std::min(n, 256u);
        stage_word =
            (stage_word & ~(0xFF00u | VGPRS_256)) | ((n & 0xFF) << 8) | (n == 256 ? VGPRS_256 : 0u);
    }
    void SetNumUserData(u32 n) { stage_word = (stage_word & ~(0x1Fu << 16)) | ((n & 0x1F) << 16); }
    void SetDx10Clamp(bool on) { stage_word = (stage_word & ~(1u << 23)) | (u32{on} << 23); }

    bool HasSameSwInfo(const SwInfo& other) const;
    bool HasSameHwInfo(const HwInfo& other) const;
};
// Stored raw in the shader metadata: the layout is fixed.
static_assert(sizeof(SwInfo) == 28 && sizeof(HwInfo) == 144);
static_assert(sizeof(RuntimeInfo) == 184);
static_assert(offsetof(RuntimeInfo, stage_word) == 8);
static_assert(offsetof(RuntimeInfo, sw) == 12);
static_assert(offsetof(RuntimeInfo, hw) == 40);
static_assert(offsetof(VertexRuntimeInfo, base_vertex_sh_offset) == 8);
static_assert(offsetof(VertexRuntimeInfo, tess_emulated_primitive) == 13);
static_assert(offsetof(TessControlRuntimeInfo, offchip_lds_enable) == 16);
static_assert(offsetof(TessControlRuntimeInfo, output_cp_base) == 24);
static_assert(offsetof(VertexHwRuntimeInfo, extra) == 16);
static_assert(offsetof(VertexHwRuntimeInfo, point_list) == 18);
static_assert(offsetof(VertexHwRuntimeInfo, clip_plane_mask) == 20);
static_assert(offsetof(VertexHwRuntimeInfo, object_motion) == 24);
static_assert(offsetof(VertexHwRuntimeInfo, motion_past_params) == 25);
static_assert(offsetof(VertexHwRuntimeInfo, params_packed) == 26);
static_assert(offsetof(VertexHwRuntimeInfo, packed_params) == 28);
static_assert(sizeof(VertexHwRuntimeInfo) == 32);
static_assert(offsetof(GeometryRuntimeInfo, mode) == 52);
static_assert(offsetof(GeometryRuntimeInfo, copy_shader_code) == 56);
static_assert(offsetof(GeometryRuntimeInfo, copy_shader_hash) == 72);
static_assert(offsetof(ComputeRuntimeInfo, tgid_enable) == 16);
static_assert(std::is_trivially_copyable_v<RuntimeInfo>);

// The device capabilities shaders are compiled for; its bytes are stored as
// they are, so the layout is fixed. Equality skips the padding at 66.
struct Profile {
    u32 max_viewport_width = 0;
    u32 max_viewport_height = 0;
    u32 max_shared_memory_size = 0;
    u32 supported_spirv = 0x10600;
    u32 subgroup_size = 0;
    u32 buffer_page_bits = 0;
    bool support_int8 = false;
    bool support_int16 = false;
    bool support_int64 = false;
    bool support_float16 = false;
    bool support_float64 = false;
    bool support_separate_denorm_behavior = false;
    bool support_separate_rounding_mode = false;
    bool support_fp16_denorm_preserve = false;
    bool support_fp16_denorm_flush = false;
    bool support_fp16_round_to_zero = false;
    bool support_fp32_denorm_preserve = false;
    bool support_fp32_denorm_flush = false;
    bool support_fp32_round_to_zero = false;
    bool support_fp64_denorm_preserve = false;
    bool support_fp64_denorm_flush = false;
    bool support_fp64_round_to_zero = false;
    bool support_fp16_signed_zero_nan_preserve = false;
    bool support_fp32_signed_zero_nan_preserve = false;
    bool support_fp64_signed_zero_nan_preserve = false;
    bool support_image_load_store_lod = false;
    bool support_gcn_shader = false;
    bool support_trinary_minmax = false;
    bool support_buffer_fp32_atomic_min_max = false;
    bool support_image_fp32_atomic_min_max = false;
    bool support_buffer_int64_atomics = false;
    bool support_shared_int64_atomics = false;
    bool support_explicit_workgroup_layout = false;
    bool support_explicit_vertex_parameter = false;
    bool support_fragment_shader_barycentric = false;
    bool support_subgroup_clock = false;
    bool emulate_integer_clamp = false;
    bool origin_lower_left = false;
    bool nvidia_barycentric = false;
    bool interpolated_integer_fix = false;
    bool nvidia_or_driver_28 = false;
    bool emulate_snorm_2101010 = false;
    bool large_storage_buffer_alignment = false;
    bool driver_28 = false;
    bool nvidia_driver = false;
    bool nvidia_driver_extra = false;
    bool support_stencil_export = false;
    bool lighting_test_dref = false;
    u32 profile_word = 4;

    bool supports_float16() const { return support_float16; }
    bool supports_float64() const { return support_float64; }
    bool fix_interpolated_integers() const { return interpolated_integer_fix; }
    // The recompiler's names for the flags it reads; the layout above is the
    // stored one.
    bool supports_amd_shader_explicit_vertex_parameter() const {
        return support_explicit_vertex_parameter;
    }
    bool supports_fragment_shader_barycentric() const {
        return support_fragment_shader_barycentric;
    }
    bool manual_interpolation() const { return nvidia_barycentric; }
    bool needs_8bit_export_bias() const { return driver_28; }
    bool supports_workgroup_explicit_memory_layout() const {
        return support_explicit_workgroup_layout;
    }
    bool needs_lds_barriers() const { return nvidia_or_driver_28; }
    bool needs_buffer_store_load_barriers() const { return nvidia_driver_extra; }
    bool operator==(const Profile&) const = default;
};
static_assert(sizeof(Profile) == 72);
static_assert(offsetof(Profile, buffer_page_bits) == 20);
static_assert(offsetof(Profile, support_float16) == 27);
static_assert(offsetof(Profile, support_fp64_round_to_zero) == 39);
static_assert(offsetof(Profile, support_image_load_store_lod) == 43);
static_assert(offsetof(Profile, interpolated_integer_fix) == 57);
static_assert(offsetof(Profile, lighting_test_dref) == 65);
static_assert(offsetof(Profile, profile_word) == 68);
static_assert(std::is_trivially_copyable_v<Profile>);

// Whether descriptor reads guard the point-light shaders; read once at start-up
// from TARVEX_POINT_LIGHT_GUARD: off when it begins with '0', on otherwise.
extern const bool g_point_light_guard;
// Installed by the rasterizer: whether an image may live at a guest byte
// address. Unset, every address passes.
inline bool (*g_valid_image_address)(u64 address) = nullptr;

struct PushData {
    static constexpr u32 NUM_BUF_OFFSETS = 56;
    f32 xoffset = 0;
    f32 yoffset = 0;
    f32 xscale = 0;
    f32 yscale = 0;
    std::array<u8, NUM_BUF_OFFSETS> buf_offsets{};
    u32 motion_param = 0;
    u32 scene_size = 0;
    u64 motion_params_address = 0;
    u64 motion_positions_address = 0;

    void AddOffset(u32 binding, u32 offset) {
        ASSERT(binding < NUM_BUF_OFFSETS && offset < 256);
        buf_offsets[binding] = u8(offset);
    }
};
static_assert(offsetof(PushData, buf_offsets) == 16);
static_assert(offsetof(PushData, motion_param) == 72);
static_assert(offsetof(PushData, motion_params_address) == 80);
static_assert(offsetof(PushData, motion_positions_address) == 88);

} // namespace Shader

/*
 * Lays typed bitfield structs over a flat array of 32-bit registers, so that packet writes go in
 * by index and come back out as named state. Regs keeps both views in one union, where padding
 * arrays put the fields at their register indices and static_asserts check the result. Accessors
 * on the structs turn raw fields into addresses, sizes, counts and enums. RegDirty records which
 * blocks of 32 registers were written, and RegDelta uses it to carry just those blocks, after an
 * optional reset, into another Regs.
 */
#pragma once
// The guest GPU's register file: 0xD000 32-bit registers with typed views at
// the fixed indices of the GFX7 register map, its dirty set and deltas.

#include <array>
#include <cstddef>
#include <vector>

#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/amdgpu/regs_vertex.h"
#include "video_core/amdgpu/tiling.h"
#include "common/types.h"

namespace AmdGpu {

// Has to stay a multiple of 32 so that the last dirty block is whole. SetRegs cuts its runs
// against this value, and the base and bound of each SetTarget add up to 0xCFFF, the last valid
// index.
constexpr u32 NumRegs = 0xD000;
constexpr u32 NumRegBlocks = NumRegs / 32; // 1664 blocks of 32 registers

// Bases of the register spaces.
constexpr u32 ConfigRegBase = 0x2000;
// Lies inside the span that ConfigTarget can reach, since that runs from 0x2000 to the end of the
// file. Offset 0x8 from here lands on stages at 0x2C08, and offset 0x200 on compute_program at
// 0x2E00.
constexpr u32 ShRegBase = 0x2C00;
constexpr u32 ContextRegBase = 0xA000;
constexpr u32 UconfigRegBase = 0xC000;

// The values work as a mask of accepted outcomes: bit 0 for less, bit 1 for equal, bit 2 for
// greater. LessEqual is 1 + 2 = 3 and NotEqual is 1 + 4 = 5. All eight values of a three-bit field
// have a name, so the casts in DepthControl cannot give an unnamed one.
enum class CompareFunc : u32 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

// The enumerators cover all sixteen values of a four-bit field such as those in StencilControl.
// Inside DepthControl the same name means a method, and that one returns a CompareFunc.
enum class StencilFunc : u32 {
    Keep = 0,
    Zero = 1,
    Ones = 2,
    ReplaceTest = 3,
    ReplaceOp = 4,
    AddClamp = 5,
    SubClamp = 6,
    Invert = 7,
    AddWrap = 8,
    SubWrap = 9,
    And = 10,
    Or = 11,
    Xor = 12,
    Nand = 13,
    Nor = 14,
    Xnor = 15,
};

// The values form a mask, front in bit 0 and back in bit 1, which lets CullingMode build one from
// the two cull flags.
enum class CullMode : u32 {
    None = 0,
    Front = 1,
    Back = 2,
    FrontAndBack = 3,
};

enum class FrontFace : u32 {
    CounterClockwise = 0,
    Clockwise = 1,
};

// The register fields cast to this are three bits wide, so values 3 to 7 can turn up without a
// matching enumerator.
enum class PolygonMode : u32 {
    Point = 0,
    Line = 1,
    Fill = 2,
};

// DB_RENDER_CONTROL.
struct DepthRenderControl {
    // The register structs rely on bitfields being packed from the lowest bit upwards, as GCC and
    // Clang do on little-endian targets. Unnamed fields keep later ones at their bit positions, so
    // the widths for one register must add up to 32.
    u32 depth_clear_enable : 1;
    u32 stencil_clear_enable : 1;
    u32 depth_copy : 1;
    u32 stencil_copy : 1;
    u32 resummarize_enable : 1;
    u32 stencil_compress_disable : 1;
    u32 depth_compress_disable : 1;
    u32 copy_centroid : 1;
    u32 copy_sample : 4;
    u32 : 20;
};

// DB_DEPTH_VIEW.
struct DepthView {
    u32 slice_start : 11;
    u32 : 2;
    u32 slice_max : 11;
    u32 z_read_only : 1;
    u32 stencil_read_only : 1;
    u32 : 6;

    // slice_max is the index of the last slice, hence the + 1. The count runs from slice 0 and
    // ignores slice_start: a view from slice 2 to slice 5 gives 6, not 4.
    u32 NumSlices() const { return slice_max + 1; }
};

// DB_RENDER_OVERRIDE.
struct DepthRenderOverride {
    u32 force_hiz_enable : 2;
    u32 force_his_enable0 : 2;
    u32 force_his_enable1 : 2;
    u32 force_shader_z_order : 1;
    u32 fast_z_disable : 1;
    u32 fast_stencil_disable : 1;
    u32 noop_cull_disable : 1;
    u32 force_color_kill : 1;
    u32 force_z_read : 1;
    u32 force_stencil_read : 1;
    u32 force_full_z_range : 2;
    u32 force_qc_smask_conflict : 1;
    u32 disable_viewport_clamp : 1;
    u32 ignore_sc_zrange : 1;
    u32 disable_fully_covered : 1;
    u32 force_z_limit_summary : 2;
    u32 max_tiles_in_dtt : 5;
    u32 disable_tile_rate_tiles : 1;
    u32 force_z_dirty : 1;
    u32 force_stencil_dirty : 1;
    u32 force_z_valid : 1;
    u32 force_stencil_valid : 1;
    u32 preserve_compression : 1;
};

// PA_SC_SCREEN_SCISSOR_TL/BR.
struct Scissor {
    // Spans two registers, top left and then bottom right. Coordinates here use the full 16 bits,
    // while WindowScissor has 15 and a flag, so the two types are not interchangeable.
    u32 top_left_x : 16;
    u32 top_left_y : 16;
    u32 bottom_right_x : 16;
    u32 bottom_right_y : 16;
};

// Window, generic and per-viewport scissors.
struct WindowScissor {
    u32 top_left_x : 15;
    u32 : 1;
    u32 top_left_y : 15;
    // Bit 31 of the first register only; the second has a filler bit in that place. The power-on
    // value 0x80000000 sets it.
    u32 window_offset_disable : 1;
    u32 bottom_right_x : 15;
    u32 : 1;
    u32 bottom_right_y : 15;
    u32 : 1;
};

// PA_SC_WINDOW_OFFSET.
struct WindowOffset {
    // Signed, so that reading the field extends the sign: 0xFFF0 comes back as -16. An unsigned
    // field would give 65520.
    s32 window_x_offset : 16;
    s32 window_y_offset : 16;
};

struct DepthBuffer {
    // The register field has two bits, so the value 2 can also occur and has no enumerator here.
    enum class ZFormat : u32 {
        Invalid = 0,
        Z16 = 1,
        Z32Float = 3,
    };
    enum class StencilFormat : u32 {
        Invalid = 0,
        Stencil8 = 1,
    };

    struct {
        u32 format : 2;
        // Log2 of the count: 0, 1, 2 and 3 stand for 1, 2, 4 and 8 samples.
        u32 num_samples : 2;
        u32 : 16;
        u32 tile_mode_index : 3;
        u32 : 6;
        u32 tile_surface_enable : 1;
        u32 : 2;
    } z_info;
    struct {
        u32 format : 1;
        u32 : 31;
    } stencil_info;
    u32 z_read_base;
    u32 stencil_read_base;
    u32 z_write_base;
    u32 stencil_write_base;
    struct {
        u32 pitch_tile_max : 11;
        u32 height_tile_max : 11;
        u32 : 10;
    } depth_size;
    struct {
        u32 tile_max : 22;
        u32 : 10;
    } depth_slice;

    ZFormat GetZFormat() const { return static_cast<ZFormat>(z_info.format); }
    StencilFormat GetStencilFormat() const {
        return static_cast<StencilFormat>(stencil_info.format);
    }
    // Needs both a base and a format. It looks at the read base, the one DepthAddress returns, so
    // a target with only z_write_base set does not count as valid.
    bool DepthValid() const { return z_read_base != 0 && GetZFormat() != ZFormat::Invalid; }
    bool StencilValid() const {
        return stencil_read_base != 0 && GetStencilFormat() == StencilFormat::Stencil8;
    }
    // Base registers hold addresses in units of 256 bytes. Widening before the shift keeps the top
    // eight bits, which a 32-bit shift would drop: 0x01234500 becomes 0x123450000.
    u64 DepthAddress() const { return u64(z_read_base) << 8; }
    u64 StencilAddress() const { return u64(stencil_read_base) << 8; }
    // The field stores the number of 8-pixel tiles less one, so 239 means 240 tiles or 1920
    // pixels. Height works the same way, with 134 giving 1080.
    u32 Pitch() const { return (depth_size.pitch_tile_max + 1) * 8; }
    u32 Height() const { return (depth_size.height_tile_max + 1) * 8; }
    u32 NumSamples() const;
};
static_assert(sizeof(DepthBuffer) == 8 * 4);

// TA_BC_BASE_ADDR.
struct BorderColorBuffer {
    u32 base_addr;

    u64 Address() const { return (u64(base_addr) << 8) & 0xFFFFFFFFFFull; }
};

// CB_TARGET_MASK, CB_SHADER_MASK: 4 bits per target.
struct ColorBufferMask {
    u32 raw;

    // Target has to be 0 to 7, because 8 would shift a 32-bit value by 32, which is undefined.
    // With the power-on value 0xDEADBEEF, target 0 gets 0xF and target 1 gets 0xE.
    u32 GetMask(u32 target) const { return (raw >> (target * 4)) & 0xF; }
};

struct ViewportDepth {
    float zmin;
    float zmax;
};

struct BlendConstants {
    float red;
    float green;
    float blue;
    float alpha;
};

// DB_STENCIL_CONTROL.
struct StencilControl {
    // Front face operations take bits 0 to 11 and the back face ones, with the bf suffix, bits 12
    // to 23. In both groups zpass comes before zfail.
    u32 stencil_fail : 4;
    u32 stencil_zpass : 4;
    u32 stencil_zfail : 4;
    u32 stencil_fail_bf : 4;
    u32 stencil_zpass_bf : 4;
    u32 stencil_zfail_bf : 4;
    u32 : 8;
};

// DB_STENCILREFMASK(_BF).
struct StencilRefMask {
    u32 stencil_test_val : 8;
    u32 stencil_mask : 8;
    u32 stencil_write_mask : 8;
    u32 stencil_op_val : 8;
};

struct ViewportBounds {
    // Scale and offset alternate per axis in register order, six floats to a viewport, so viewport
    // n starts at 0xA10F + 6n. A window coordinate is the normalised one times scale plus offset:
    // a viewport 1920 wide starting at x 0 has 960 for both xscale and xoffset.
    float xscale;
    float xoffset;
    float yscale;
    float yoffset;
    float zscale;
    float zoffset;
};

struct ClipUserData {
    // One plane takes four registers. Regs has six of them, matching the six bits of
    // user_clip_plane_enable in ClipperControl.
    float x;
    float y;
    float z;
    float w;
};

// SPI_PS_INPUT_CNTL_n.
struct PsInputControl {
    u32 input_offset : 6;
    u32 use_default : 1;
    u32 : 1;
    u32 default_value : 2;
    u32 flat_shade : 1;
    u32 : 21;
};

// SPI_PS_IN_CONTROL.
struct PsInControl {
    u32 num_interp : 6;
    u32 : 26;
};

// SPI_BARYC_CNTL.
struct BarycentricControl {
    u32 : 24;
    u32 front_face_all_bits : 1;
    u32 : 7;
};

// SPI_SHADER_Z_FORMAT.
struct ShaderPosFormat {
    // Despite Pos in the type's name this is the depth export format; Regs places the struct as
    // z_export_format at 0xA1C4.
    u32 z_export_format : 4;
    u32 : 28;
};

// CB_BLENDn_CONTROL.
struct BlendControl {
    // Numbering skips 11 and 12 and ends at 20, while the register fields have five bits. A cast
    // can therefore give a value without an enumerator, and a switch needs a default.
    enum class BlendFactor : u32 {
        Zero = 0,
        One = 1,
        SrcColor = 2,
        OneMinusSrcColor = 3,
        SrcAlpha = 4,
        OneMinusSrcAlpha = 5,
        DstAlpha = 6,
        OneMinusDstAlpha = 7,
        DstColor = 8,
        OneMinusDstColor = 9,
        SrcAlphaSaturate = 10,
        ConstantColor = 13,
        OneMinusConstantColor = 14,
        Src1Color = 15,
        InvSrc1Color = 16,
        Src1Alpha = 17,
        InvSrc1Alpha = 18,
        ConstantAlpha = 19,
        OneMinusConstantAlpha = 20,
    };
    enum class BlendFunc : u32 {
        Add = 0,
        Subtract = 1,
        Min = 2,
        Max = 3,
        // Destination minus source, where Subtract is source minus destination. The three-bit
        // field can also hold 5 to 7, which have no name.
        ReverseSubtract = 4,
    };

    u32 color_src_factor : 5;
    u32 color_func : 3;
    u32 color_dst_factor : 5;
    u32 : 3;
    u32 alpha_src_factor : 5;
    u32 alpha_func : 3;
    u32 alpha_dst_factor : 5;
    u32 separate_alpha_blend : 1;
    u32 enable : 1;
    u32 disable_rop3 : 1;

    BlendFactor ColorSrcFactor() const { return static_cast<BlendFactor>(color_src_factor); }
    BlendFactor ColorDstFactor() const { return static_cast<BlendFactor>(color_dst_factor); }
    BlendFunc ColorFunc() const { return static_cast<BlendFunc>(color_func); }
    // Without separate alpha the colour fields serve alpha too.
    BlendFactor AlphaSrcFactor() const {
        // When the colour field is used the result can be a colour factor such as SrcColor, so
        // code that maps alpha factors has to accept those as well.
        return static_cast<BlendFactor>(separate_alpha_blend ? alpha_src_factor : color_src_factor);
    }
    BlendFactor AlphaDstFactor() const {
        return static_cast<BlendFactor>(separate_alpha_blend ? alpha_dst_factor : color_dst_factor);
    }
    BlendFunc AlphaFunc() const {
        return static_cast<BlendFunc>(separate_alpha_blend ? alpha_func : color_func);
    }
};
static_assert(sizeof(BlendControl) == 4);

// DB_DEPTH_CONTROL.
struct DepthControl {
    u32 stencil_enable : 1;
    u32 depth_enable : 1;
    u32 depth_write_enable : 1;
    u32 depth_bounds_enable : 1;
    u32 depth_func : 3;
    u32 backface_enable : 1;
    u32 stencil_ref_func : 3;
    u32 : 9;
    u32 stencil_bf_func : 3;
    u32 : 7;
    u32 enable_color_writes_on_depth_fail : 1;
    u32 disable_color_writes_on_depth_pass : 1;

    CompareFunc DepthFunc() const { return static_cast<CompareFunc>(depth_func); }
    // Returns the front face comparison, not a stencil operation; the operations are in
    // StencilControl. Neither this nor the back face accessor looks at stencil_enable.
    CompareFunc StencilFunc() const { return static_cast<CompareFunc>(stencil_ref_func); }
    CompareFunc StencilBackFunc() const { return static_cast<CompareFunc>(stencil_bf_func); }
};
static_assert(sizeof(DepthControl) == 4);

// CB_COLOR_CONTROL.
struct ColorControl {
    enum class OperationMode : u32 {
        Disable = 0,
        Normal = 1,
        EliminateFastClear = 2,
        Resolve = 3,
        FmaskDecompress = 5,
        DccDecompress = 6,
    };
    // ROP3 codes.
    enum class LogicOp : u32 {
        // Each code is a truth table, found by applying the operation to 0xCC for the source and
        // 0xAA for the destination. Copy is thus 0xCC and Noop 0xAA, Xor is 0xCC ^ 0xAA = 0x66,
        // and AndInverted is 0x33 & 0xAA = 0x22. A zeroed register reads as Clear, with Mode
        // giving Disable.
        Clear = 0x00,
        Nor = 0x11,
        AndInverted = 0x22,
        CopyInverted = 0x33,
        AndReverse = 0x44,
        Invert = 0x55,
        Xor = 0x66,
        Nand = 0x77,
        And = 0x88,
        Equiv = 0x99,
        Noop = 0xAA,
        OrInverted = 0xBB,
        Copy = 0xCC,
        OrReverse = 0xDD,
        Or = 0xEE,
        Set = 0xFF,
    };

    u32 disable_dual_quad : 1;
    u32 : 2;
    u32 degamma_enable : 1;
    u32 mode : 3;
    u32 : 9;
    u32 rop3 : 8;
    u32 : 8;

    OperationMode Mode() const { return static_cast<OperationMode>(mode); }
    LogicOp Rop3() const { return static_cast<LogicOp>(rop3); }
};
static_assert(sizeof(ColorControl) == 4);

// DB_SHADER_CONTROL.
struct DepthShaderControl {
    u32 z_export_enable : 1;
    u32 stencil_test_val_export_enable : 1;
    u32 stencil_op_val_export_enable : 1;
    u32 : 1;
    u32 z_order : 2;
    u32 kill_enable : 1;
    u32 coverage_to_mask_enable : 1;
    u32 mask_export_enable : 1;
    u32 exec_on_hier_fail : 1;
    u32 exec_on_noop : 1;
    u32 alpha_to_mask_disable : 1;
    u32 depth_before_shader : 1;
    u32 conservative_z_export : 2;
    u32 : 17;
};

// PA_CL_CLIP_CNTL.
struct ClipperControl {
    u32 user_clip_plane_enable : 6;
    u32 : 10;
    u32 clip_disable : 1;
    u32 : 2;
    u32 clip_space : 1;
    u32 : 6;
    u32 zclip_near_disable : 1;
    u32 zclip_far_disable : 1;
    u32 : 4;

    // Either disable bit is enough to make this false, so near and far cannot be told apart from
    // the result. clip_disable is not considered: the power-on value 0x00090000 sets that bit, yet
    // this returns true.
    bool ZclipEnable() const { return !zclip_near_disable && !zclip_far_disable; }
};
static_assert(sizeof(ClipperControl) == 4);

// PA_SU_SC_MODE_CNTL.
struct PolygonControl {
    u32 cull_front : 1;
    u32 cull_back : 1;
    u32 front_face : 1;
    u32 enable_polygon_mode : 2;
    u32 polygon_mode_front : 3;
    u32 polygon_mode_back : 3;
    u32 enable_polygon_offset_front : 1;
    u32 enable_polygon_offset_back : 1;
    u32 enable_polygon_offset_para : 1;
    u32 : 5;
    u32 provoking_vtx_last : 1;
    u32 : 12;

    CullMode CullingMode() const { return static_cast<CullMode>(cull_front | cull_back << 1); }
    FrontFace GetFrontFace() const { return static_cast<FrontFace>(front_face); }
    // Does not look at enable_polygon_mode, so callers have to test that first. The power-on value
    // 4 sets only front_face, and both polygon mode accessors then return Point although the mode
    // is off.
    PolygonMode PolyModeFront() const { return static_cast<PolygonMode>(polygon_mode_front); }
    PolygonMode PolyModeBack() const { return static_cast<PolygonMode>(polygon_mode_back); }
};
static_assert(sizeof(PolygonControl) == 4);

// PA_CL_VTE_CNTL.
struct ViewportControl {
    u32 xscale_enable : 1;
    u32 xoffset_enable : 1;
    u32 yscale_enable : 1;
    u32 yoffset_enable : 1;
    u32 zscale_enable : 1;
    u32 zoffset_enable : 1;
    u32 : 2;
    u32 xy_transformed : 1;
    u32 z_transformed : 1;
    u32 w_transformed : 1;
    u32 perfcounter_ref : 1;
    u32 : 20;
};

// PA_CL_VS_OUT_CNTL.
struct VsOutputControl {
    u32 clip_distance_enable : 8;
    u32 cull_distance_enable : 8;
    u32 use_vtx_point_size : 1;
    u32 use_vtx_edge_flag : 1;
    u32 use_vtx_render_target_idx : 1;
    u32 use_vtx_viewport_idx : 1;
    u32 use_vtx_kill_flag : 1;
    u32 vs_out_misc_enable : 1;
    u32 vs_out_ccdist0_enable : 1;
    u32 vs_out_ccdist1_enable : 1;
    u32 vs_out_misc_side_bus_enable : 1;
    u32 use_vtx_gs_cut_flag : 1;
    u32 : 6;
};
static_assert(sizeof(VsOutputControl) == 4);

// PA_SU_LINE_CNTL.
struct LineControl {
    u32 width_8ths : 16;
    u32 : 16;

    // Fixed point with three fraction bits: 8 is a width of 1.0 and 12 is 1.5.
    float Width() const { return float(width_8ths) / 8.0f; }
};

// PA_SC_MODE_CNTL_0.
struct ModeControl {
    u32 msaa_enable : 1;
    u32 vport_scissor_enable : 1;
    u32 line_stipple_enable : 1;
    u32 send_unlit_stiles_to_pkr : 1;
    u32 : 28;
};

struct PolygonOffset {
    // The first of five registers holds the clamp, not a bias to add. Scale and offset follow,
    // front face before back face, and the order must match the registers.
    float depth_bias; // clamp
    float front_scale;
    float front_offset;
    float back_scale;
    float back_offset;
};

// PA_SC_AA_CONFIG.
struct AaConfig {
    u32 msaa_num_samples : 3;
    u32 : 29;

    // The field is a log2, so 0 gives 1 sample and 3 gives 8. msaa_enable in ModeControl is a
    // separate switch and is not consulted.
    u32 NumSamples() const { return 1u << msaa_num_samples; }
};

// One colour target: CB_COLORn_BASE .. CB_COLORn_CLEAR_WORD1 and two spares.
struct ColorBuffer {
    // Fifteen registers per target, so target n starts at 0xA318 + 15n, and target 1 at 0xA327.
    // The spare members belong to that stride; without them color_buffers[1] and later would read
    // the wrong registers.
    u32 base_address;
    struct {
        u32 tile_max : 11;
        u32 : 9;
        u32 fmask_tile_max : 11;
        u32 : 1;
    } pitch;
    struct {
        u32 tile_max : 22;
        u32 : 10;
    } slice;
    struct {
        u32 slice_start : 11;
        u32 : 2;
        u32 slice_max : 11;
        u32 : 8;
    } view;
    struct {
        u32 endian : 2;
        u32 format : 5;
        u32 linear_general : 1;
        u32 number_type : 3;
        u32 comp_swap : 2;
        u32 fast_clear : 1;
        u32 compression : 1;
        u32 blend_clamp : 1;
        u32 blend_bypass : 1;
        u32 simple_float : 1;
        u32 round_mode : 1;
        u32 cmask_is_linear : 1;
        u32 blend_opt_dont_rd_dst : 3;
        u32 blend_opt_discard_pixel : 3;
        u32 fmask_compression_disable : 1;
        u32 : 5;
    } info;
    struct {
        u32 tile_mode_index : 5;
        u32 fmask_tile_mode_index : 5;
        u32 fmask_bank_height : 2;
        u32 num_samples_log2 : 3;
        u32 num_fragments_log2 : 2;
        u32 force_dst_alpha_1 : 1;
        u32 : 14;
    } attrib;
    u32 _spare6;
    u32 cmask_base_address;
    u32 cmask_slice;
    u32 fmask_base_address;
    u32 fmask_slice;
    u32 clear_word0;
    u32 clear_word1;
    u32 _spare13[2];

    // The low byte of VIEW supplies the low address bits of linear-general
    // targets.
    u64 Address() const {
        // The shift binds tighter than the OR and leaves the low eight bits zero, so the OR acts
        // as an addition. For a linear-general target, base 0x1000 with slice_start 0x40 gives
        // 0x100040.
        return u64(base_address) << 8 | (info.linear_general ? (view.slice_start & 0xFF) : 0);
    }
    u64 CmaskAddress() const { return u64(cmask_base_address) << 8; }
    u64 FmaskAddress() const { return u64(fmask_base_address) << 8; }
    u32 Pitch() const { return (pitch.tile_max + 1) * 8; }
    // Counted in pixels, not bytes: the field holds the number of 8 by 8 tiles less one. A value
    // of 32639 gives 2088960, which at a pitch of 1920 is 1088 rows.
    u32 SliceSize() const { return (slice.tile_max + 1) * 64; }
    // On linear-general targets the low byte of this field is part of the address, as Address
    // reads it, so the value is not a plain slice index there.
    u32 BaseSlice() const { return view.slice_start; }
    u32 NumSlices() const { return view.slice_max + 1; }
    TileMode GetTileMode() const {
        // The linear_general flag takes precedence, and tile_mode_index is ignored when it is set.
        return info.linear_general ? TileMode::DisplayLinearGeneral
                                   : static_cast<TileMode>(attrib.tile_mode_index);
    }
    DataFormat GetDataFmt() const { return static_cast<DataFormat>(info.format); }
    // The number type in NumberFormat terms: 6 is sRGB.
    NumberFormat GetRawNumberFmt() const {
        return info.number_type == 6 ? NumberFormat::Srgb
                                     : static_cast<NumberFormat>(info.number_type);
    }
    // Refined as for images.
    NumberFormat GetNumberFmt() const;
    u32 NumSamples() const;
    u32 NumFragments() const;
    // Word 1 forms the upper half and is widened before the shift. Words 1 and 2, in that order,
    // give 0x200000001.
    u64 ClearWord() const { return u64(clear_word1) << 32 | clear_word0; }
    // Component mapping from the swap mode and the data format. Formats
    // without components read like four-component ones.
    CompMapping Swizzle() const;
};
static_assert(sizeof(ColorBuffer) == 15 * 4);

// One block of storage seen two ways: SetRegs, SetDefaults and RegDelta use reg_array, while the
// named members read the same words. Reading one after writing the other relies on the union
// punning that GCC and Clang support. A write through either view leaves RegDirty untouched, so
// whoever writes must mark the block too.
struct Regs {
    static constexpr u32 NumShaderStages = 6;

    union {
        std::array<u32, NumRegs> reg_array;
        struct {
            u32 _pad0[0x2c08];
            // Six programs of 64 registers each, ending at 0x2D88. The count is the same as
            // NumShaderStages.
            ShaderProgram stages[6];
            u32 _pad1[0x78];
            ComputeProgram compute_program;
            // Padding is the next field's index less the end of the previous one. compute_program
            // ends at 0x2E00 + 0x50 = 0x2E50, and 0x71B0 more reaches 0xA000. A new field must
            // take its size out of the padding around it.
            u32 _pad2[0x71b0];
            DepthRenderControl depth_render_control;
            u32 _pad3[0x1];
            DepthView depth_view;
            DepthRenderOverride depth_render_override;
            u32 _pad4[0x1];
            u32 depth_htile_data_base;
            u32 _pad5[0x2];
            float depth_bounds_min;
            float depth_bounds_max;
            u32 stencil_clear;
            float depth_clear;
            Scissor screen_scissor;
            u32 _pad6[0x2];
            DepthBuffer depth_buffer;
            u32 _pad7[0x8];
            BorderColorBuffer ta_bc_base;
            u32 _pad8[0x5f];
            WindowOffset window_offset;
            WindowScissor window_scissor;
            u32 _pad9[0xb];
            ColorBufferMask color_target_mask;
            ColorBufferMask color_shader_mask;
            WindowScissor generic_scissor;
            u32 _pad10[0x2];
            WindowScissor viewport_scissors[16];
            ViewportDepth viewport_depths[16];
            u32 _pad11[0x2e];
            u32 index_offset;
            u32 primitive_restart_index;
            u32 _pad12[0x1];
            BlendConstants blend_constants;
            u32 _pad13[0x2];
            StencilControl stencil_control;
            StencilRefMask stencil_ref_front;
            StencilRefMask stencil_ref_back;
            u32 _pad14[0x1];
            ViewportBounds viewports[16];
            ClipUserData clip_user_data[6];
            u32 _pad15[0xa];
            PsInputControl ps_inputs[32];
            u32 _pad16[0x2];
            u32 ps_input_ena;
            u32 ps_input_addr;
            u32 _pad17[0x1];
            PsInControl ps_in_control;
            u32 _pad18[0x1];
            BarycentricControl baryc_cntl;
            u32 _pad19[0xb];
            ShaderPosFormat z_export_format;
            u32 color_export_format;
            u32 _pad20[0x1a];
            BlendControl blend_control[8];
            u32 _pad21[0x11];
            // The high part comes before the low part in the register order, so the pair cannot be
            // read as one little-endian 64-bit value.
            u32 index_base_address_hi;
            u32 index_base_address;
            u32 _pad22[0x1];
            u32 draw_initiator;
            u32 _pad23[0x3];
            DepthControl depth_control;
            u32 _pad24[0x1];
            ColorControl color_control;
            DepthShaderControl depth_shader_control;
            ClipperControl clipper_control;
            PolygonControl polygon_control;
            ViewportControl viewport_control;
            VsOutputControl vs_output_control;
            u32 _pad25[0x7a];
            LineControl line_control;
            u32 _pad26[0xd];
            GsMode vgt_gs_mode;
            u32 _pad27[0x1];
            ModeControl mode_control;
            u32 _pad28[0x8];
            GsOutPrimitiveType vgt_gs_out_prim_type;
            u32 _pad29[0x2];
            u32 max_index_size;
            IndexBufferType index_buffer_type;
            u32 _pad30[0x5];
            u32 enable_primitive_restart;
            u32 _pad31[0x2];
            u32 vgt_instance_step_rate_0;
            u32 vgt_instance_step_rate_1;
            u32 _pad32[0x1];
            u32 vgt_esgs_ring_itemsize;
            u32 _pad33[0x22];
            GsMaxOutputVertices vgt_gs_max_vert_out;
            u32 _pad34[0x6];
            ShaderStageEnable stage_enable;
            LsHsConfig ls_hs_config;
            u32 vgt_gs_vert_itemsize;
            u32 _pad35[0x3];
            TessellationConfig tess_config;
            u32 _pad36[0x3];
            PolygonOffset poly_offset;
            GsInstances vgt_gs_instance_cnt;
            u32 vgt_strmout_config;
            u32 _pad37[0x12];
            AaConfig aa_config;
            u32 _pad38[0x1f];
            ColorBuffer color_buffers[8];
            u32 _pad39[0x1caf];
            u32 cp_strmout_cntl;
            u32 _pad40[0x202];
            PrimitiveTypeReg primitive_type;
            u32 _pad41[0x9];
            u32 num_indices;
            u32 num_instances;
            // Fills the rest up to 0xD000, from 0xC24E on, so that the struct is exactly as large
            // as reg_array.
            u32 _pad42[0xdb2];
        };
    };

    // Power-on values: every register 0, then the default block and the
    // single defaults.
    void SetDefaults();
};

// offsetof counts bytes, hence the factor of 4 on the register index. These checks catch a wrong
// padding length or a struct that changed size, either of which would otherwise quietly move the
// later fields onto other registers.
static_assert(offsetof(Regs, stages) == 0x2c08 * 4);
static_assert(sizeof(Regs::stages) == 384 * 4);
static_assert(offsetof(Regs, compute_program) == 0x2e00 * 4);
static_assert(sizeof(Regs::compute_program) == 80 * 4);
static_assert(offsetof(Regs, depth_render_control) == 0xa000 * 4);
static_assert(offsetof(Regs, depth_view) == 0xa002 * 4);
static_assert(offsetof(Regs, depth_render_override) == 0xa003 * 4);
static_assert(offsetof(Regs, depth_htile_data_base) == 0xa005 * 4);
static_assert(offsetof(Regs, depth_bounds_min) == 0xa008 * 4);
static_assert(offsetof(Regs, depth_bounds_max) == 0xa009 * 4);
static_assert(offsetof(Regs, stencil_clear) == 0xa00a * 4);
static_assert(offsetof(Regs, depth_clear) == 0xa00b * 4);
static_assert(offsetof(Regs, screen_scissor) == 0xa00c * 4);
static_assert(sizeof(Regs::screen_scissor) == 2 * 4);
static_assert(offsetof(Regs, depth_buffer) == 0xa010 * 4);
static_assert(sizeof(Regs::depth_buffer) == 8 * 4);
static_assert(offsetof(Regs, ta_bc_base) == 0xa020 * 4);
static_assert(offsetof(Regs, window_offset) == 0xa080 * 4);
static_assert(offsetof(Regs, window_scissor) == 0xa081 * 4);
static_assert(sizeof(Regs::window_scissor) == 2 * 4);
static_assert(offsetof(Regs, color_target_mask) == 0xa08e * 4);
static_assert(offsetof(Regs, color_shader_mask) == 0xa08f * 4);
static_assert(offsetof(Regs, generic_scissor) == 0xa090 * 4);
static_assert(sizeof(Regs::generic_scissor) == 2 * 4);
static_assert(offsetof(Regs, viewport_scissors) == 0xa094 * 4);
static_assert(sizeof(Regs::viewport_scissors) == 32 * 4);
static_assert(offsetof(Regs, viewport_depths) == 0xa0b4 * 4);
static_assert(sizeof(Regs::viewport_depths) == 32 * 4);
static_assert(offsetof(Regs, index_offset) == 0xa102 * 4);
static_assert(offsetof(Regs, primitive_restart_index) == 0xa103 * 4);
static_assert(offsetof(Regs, blend_constants) == 0xa105 * 4);
static_assert(sizeof(Regs::blend_constants) == 4 * 4);
static_assert(offsetof(Regs, stencil_control) == 0xa10b * 4);
static_assert(offsetof(Regs, stencil_ref_front) == 0xa10c * 4);
static_assert(offsetof(Regs, stencil_ref_back) == 0xa10d * 4);
static_assert(offsetof(Regs, viewports) == 0xa10f * 4);
static_assert(sizeof(Regs::viewports) == 96 * 4);
static_assert(offsetof(Regs, clip_user_data) == 0xa16f * 4);
static_assert(sizeof(Regs::clip_user_data) == 24 * 4);
static_assert(offsetof(Regs, ps_inputs) == 0xa191 * 4);
static_assert(sizeof(Regs::ps_inputs) == 32 * 4);
static_assert(offsetof(Regs, ps_input_ena) == 0xa1b3 * 4);
static_assert(offsetof(Regs, ps_input_addr) == 0xa1b4 * 4);
static_assert(offsetof(Regs, ps_in_control) == 0xa1b6 * 4);
static_assert(offsetof(Regs, baryc_cntl) == 0xa1b8 * 4);
static_assert(offsetof(Regs, z_export_format) == 0xa1c4 * 4);
static_assert(offsetof(Regs, color_export_format) == 0xa1c5 * 4);
static_assert(offsetof(Regs, blend_control) == 0xa1e0 * 4);
static_assert(sizeof(Regs::blend_control) == 8 * 4);
static_assert(offsetof(Regs, index_base_address_hi) == 0xa1f9 * 4);
static_assert(offsetof(Regs, index_base_address) == 0xa1fa * 4);
static_assert(offsetof(Regs, draw_initiator) == 0xa1fc * 4);
static_assert(offsetof(Regs, depth_control) == 0xa200 * 4);
static_assert(offsetof(Regs, color_control) == 0xa202 * 4);
static_assert(offsetof(Regs, depth_shader_control) == 0xa203 * 4);
static_assert(offsetof(Regs, clipper_control) == 0xa204 * 4);
static_assert(offsetof(Regs, polygon_control) == 0xa205 * 4);
static_assert(offsetof(Regs, viewport_control) == 0xa206 * 4);
static_assert(offsetof(Regs, vs_output_control) == 0xa207 * 4);
static_assert(offsetof(Regs, line_control) == 0xa282 * 4);
static_assert(offsetof(Regs, vgt_gs_mode) == 0xa290 * 4);
static_assert(offsetof(Regs, mode_control) == 0xa292 * 4);
static_assert(offsetof(Regs, vgt_gs_out_prim_type) == 0xa29b * 4);
static_assert(offsetof(Regs, max_index_size) == 0xa29e * 4);
static_assert(offsetof(Regs, index_buffer_type) == 0xa29f * 4);
static_assert(offsetof(Regs, enable_primitive_restart) == 0xa2a5 * 4);
static_assert(offsetof(Regs, vgt_instance_step_rate_0) == 0xa2a8 * 4);
static_assert(offsetof(Regs, vgt_instance_step_rate_1) == 0xa2a9 * 4);
static_assert(offsetof(Regs, vgt_esgs_ring_itemsize) == 0xa2ab * 4);
static_assert(offsetof(Regs, vgt_gs_max_vert_out) == 0xa2ce * 4);
static_assert(offsetof(Regs, stage_enable) == 0xa2d5 * 4);
static_assert(offsetof(Regs, ls_hs_config) == 0xa2d6 * 4);
static_assert(offsetof(Regs, vgt_gs_vert_itemsize) == 0xa2d7 * 4);
static_assert(offsetof(Regs, tess_config) == 0xa2db * 4);
static_assert(offsetof(Regs, poly_offset) == 0xa2df * 4);
static_assert(sizeof(Regs::poly_offset) == 5 * 4);
static_assert(offsetof(Regs, vgt_gs_instance_cnt) == 0xa2e4 * 4);
static_assert(offsetof(Regs, vgt_strmout_config) == 0xa2e5 * 4);
static_assert(offsetof(Regs, aa_config) == 0xa2f8 * 4);
static_assert(offsetof(Regs, color_buffers) == 0xa318 * 4);
static_assert(sizeof(Regs::color_buffers) == 120 * 4);
static_assert(offsetof(Regs, cp_strmout_cntl) == 0xc03f * 4);
static_assert(offsetof(Regs, primitive_type) == 0xc242 * 4);
static_assert(offsetof(Regs, num_indices) == 0xc24c * 4);
static_assert(offsetof(Regs, num_instances) == 0xc24d * 4);
static_assert(sizeof(Regs) == NumRegs * 4);

// The 85 power-on values of 0xA080..0xA0D4.
extern const std::array<u32, 85> REG_ARRAY_DEFAULT;

// Dirty set beside a register file: one bit per block of 32 registers.
struct RegDirty {
    // Holds 26 words of 64 bits. Register 0xA204 is in block 1296, which is word 20, bit 16.
    std::array<u64, 26> block_bits{};
    bool full = false; // a CLEAR_STATE reset the whole file

    // The block must be below NumRegBlocks, since the index is not checked. The u64 cast is needed
    // because bits go up to 63. Marking a block twice has no further effect.
    void MarkBlock(u32 block) { block_bits[block / 64] |= u64(1) << (block % 64); }
    // Reports the block's own bit and ignores full, so after a reset a block counts as dirty only
    // if it was marked as well.
    bool IsBlockDirty(u32 block) const { return (block_bits[block / 64] >> (block % 64)) & 1; }
    // Both parts go together: with full left set, the next captured delta would reset the
    // receiving copy again.
    void Clear() {
        block_bits = {};
        full = false;
    }
    bool operator==(const RegDirty&) const = default;
};
// Ties the array length to the block count, so a larger NumRegs cannot leave blocks without a bit.
static_assert(26 * 64 == NumRegBlocks);

// The dirty blocks of a register file, copied for another thread's copy.
struct RegDelta {
    // Taken from RegDirty::full; it makes Apply start from the defaults instead of from the copy's
    // present contents.
    bool full_clear = false;
    // Block numbers in ascending order, at most 1663, which fits u16. Entry i goes with values i *
    // 32 to i * 32 + 31.
    std::vector<u16> blocks;
    std::vector<u32> values; // 32 per block, in block order

    // Replaces what the delta held before and leaves the dirty set as it is, so the caller clears
    // that afterwards. Deltas carry only changed blocks, so a copy has to receive them in the
    // order of capture; one left out would leave its blocks stale.
    void Capture(const Regs& regs, const RegDirty& dirty);
    // Brings a copy up to date: SetDefaults first for a full clear.
    void Apply(Regs& regs) const;
};

} // namespace AmdGpu

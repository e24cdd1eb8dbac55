#pragma once
// Resource descriptors read from guest memory: buffers (V#), images (T#)
// and samplers (S#), with the Sea Islands bit layouts.

#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/tiling.h"
#include "common/types.h"

namespace AmdGpu {

// Set once during device start-up: multisampled images, colour targets and
// depth targets then read as single-sampled.
inline bool no_msaa = false;

// The effective number format of a stored one (the encodings 0..7 shared by
// buffers, images and colour targets): unorm with 32-bit channels and uscaled
// read as Uint, sscaled and snorm-nz as Sint, float of Format8 as Uint.
NumberFormat RefineNumberFormat(NumberFormat stored, DataFormat data_fmt);

struct Buffer {
    u64 base_address : 48;
    u64 stride : 14;
    u64 cache_swizzle : 1;
    u64 swizzle_enable : 1;
    u32 num_records;
    u32 dst_sel_x : 3;
    u32 dst_sel_y : 3;
    u32 dst_sel_z : 3;
    u32 dst_sel_w : 3;
    u32 num_format : 3;
    u32 data_format : 4;
    u32 element_size : 2;
    u32 index_stride : 2;
    u32 add_tid_enable : 1;
    u32 atc : 1;
    u32 hash_enable : 1;
    u32 heap : 1;
    u32 mtype : 3;
    u32 type : 2;

    u64 Address() const { return base_address & 0xFFFFFFFFFFull; }
    u32 GetStride() const { return static_cast<u32>(stride); }
    // Bytes: records times the stride, a stride of 0 counting as 1.
    u64 GetSize() const { return u64(num_records) * (stride == 0 ? 1 : stride); }
    u32 ElementSizeBytes() const { return 2u << element_size; }
    DataFormat GetDataFmt() const { return static_cast<DataFormat>(data_format); }
    NumberFormat GetRawNumberFmt() const { return static_cast<NumberFormat>(num_format); }
    NumberFormat GetNumberFmt() const;
    CompMapping DstSelect() const {
        return {CompSwizzle(dst_sel_x), CompSwizzle(dst_sel_y), CompSwizzle(dst_sel_z),
                CompSwizzle(dst_sel_w)};
    }
};
static_assert(sizeof(Buffer) == 16);

struct Image {
    // dwords 0-1
    u64 base_address : 38;
    u64 mtype_l2 : 2;
    u64 min_lod : 12;
    u64 data_format : 6;
    u64 num_format : 4;
    u64 mtype : 2;
    // dwords 2-3
    u64 width : 14;
    u64 height : 14;
    u64 perf_mod : 3;
    u64 interlaced : 1;
    u64 dst_sel_x : 3;
    u64 dst_sel_y : 3;
    u64 dst_sel_z : 3;
    u64 dst_sel_w : 3;
    u64 base_level : 4;
    u64 last_level : 4;
    u64 tiling_index : 5;
    u64 pow2pad : 1;
    u64 mtype2 : 1;
    u64 atc : 1;
    u64 type : 4;
    // dwords 4-5
    u64 depth : 13;
    u64 pitch : 14;
    u64 : 5;
    u64 base_array : 13;
    u64 last_array : 13;
    u64 : 6;
    // dwords 6-7
    u64 min_lod_warn : 12;
    u64 counter_bank_id : 8;
    u64 lod_hw_cnt_en : 1;
    u64 compression_en : 1;
    u64 alpha_is_on_msb : 1;
    u64 color_transform : 1;
    u64 alt_tile_mode : 1;
    u64 : 39;

    u64 Address() const { return u64(base_address) << 8; }
    u32 Width() const { return u32(width) + 1; }
    u32 Height() const { return u32(height) + 1; }
    u32 Depth() const { return u32(depth) + 1; }
    u32 Pitch() const { return u32(pitch) + 1; }
    DataFormat GetDataFmt() const { return static_cast<DataFormat>(data_format); }
    NumberFormat GetRawNumberFmt() const { return static_cast<NumberFormat>(num_format); }
    TileMode GetTileMode() const { return static_cast<TileMode>(tiling_index); }
    // The stored type, with multisampled types read as single-sampled while
    // no_msaa is set.
    ImageType GetType() const;
    // 1 << last_level for multisampled types (1 while no_msaa is set).
    u32 NumSamples() const;

    NumberFormat GetNumberFmt() const;
    CompMapping DstSelect() const;
    u8 GetBankSwizzle() const;
};
static_assert(sizeof(Image) == 32);

// Sampler addressing.
enum class ClampMode : u64 {
    Wrap = 0,
    Mirror = 1,
    ClampLastTexel = 2,
    MirrorOnceLastTexel = 3,
    ClampHalfBorder = 4,
    MirrorOnceHalfBorder = 5,
    ClampBorder = 6,
    MirrorOnceBorder = 7,
};

enum class DepthCompare : u64 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

enum class Filter : u64 {
    Point = 0,
    Bilinear = 1,
    AnisoPoint = 2,
    AnisoLinear = 3,
};

enum class MipFilter : u64 {
    None = 0,
    Point = 1,
    Linear = 2,
};

enum class BorderColor : u64 {
    TransparentBlack = 0,
    OpaqueBlack = 1,
    White = 2,
    Custom = 3,
};

// Sampler reduction.
enum class FilterMode : u64 {
    WeightedAverage = 0,
    Min = 1,
    Max = 2,
};

struct Sampler {
    // dwords 0-1
    ClampMode clamp_x : 3;
    ClampMode clamp_y : 3;
    ClampMode clamp_z : 3;
    u64 max_aniso : 3;
    DepthCompare depth_compare_func : 3;
    u64 force_unnormalized : 1;
    u64 aniso_threshold : 3;
    u64 mc_coord_trunc : 1;
    u64 force_degamma : 1;
    u64 aniso_bias : 6;
    u64 trunc_coord : 1;
    u64 disable_cube_wrap : 1;
    FilterMode filter_mode : 2;
    u64 : 1;
    u64 min_lod : 12;
    u64 max_lod : 12;
    u64 perf_mip : 4;
    u64 perf_z : 4;
    // dwords 2-3
    u64 lod_bias : 14;
    u64 lod_bias_sec : 6;
    Filter xy_mag_filter : 2;
    Filter xy_min_filter : 2;
    u64 z_filter : 2;
    MipFilter mip_filter : 2;
    u64 mip_point_preclamp : 1;
    u64 disable_lsb_ceil : 1;
    u64 filter_prec_fix : 1;
    u64 : 1;
    u64 border_color_ptr : 12;
    u64 : 18;
    BorderColor border_color_type : 2;

    float MinLod() const { return float(min_lod) / 256.0f; }
    float MaxLod() const { return float(max_lod) / 256.0f; }
    // Signed 14-bit, in 1/256.
    float LodBias() const {
        const s32 value = s32(u32(lod_bias) << 18) >> 18;
        return float(value) / 256.0f;
    }
    bool IsAniso(Filter filter) const {
        return filter == Filter::AnisoPoint || filter == Filter::AnisoLinear;
    }
    // 1, 2, 4, 8 or 16; fatal for ratios 5..7.
    float MaxAniso() const;
};
static_assert(sizeof(Sampler) == 16);

} // namespace AmdGpu

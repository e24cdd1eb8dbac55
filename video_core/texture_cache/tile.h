#pragma once
// Guest image sizes: the per-level layout of linear, 1D-tiled and 2D-tiled
// surfaces and the extent of one macro tile.

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/tiling.h"

namespace VideoCore {

struct MipInfo {
    u32 size;   // bytes of the level, all slices
    u16 pitch;  // elements (texels for block-compressed images)
    u16 height; // rows
    u32 offset; // bytes from the image's first byte
    bool operator==(const MipInfo&) const = default;
};
static_assert(sizeof(MipInfo) == 12);

constexpr u32 MaxMipLevels = 16;
using MipLayout = std::array<MipInfo, MaxMipLevels>;

struct MacroTileExtent {
    u32 width;
    u32 height;
    bool operator==(const MacroTileExtent&) const = default;
};

// [log2 samples][tile mode 0..26][log2 bits - 3]; 0x0 for tile modes that are
// not macro tiled.
using MacroTileTable = std::array<std::array<std::array<MacroTileExtent, 5>, 27>, 4>;
extern const MacroTileTable macro_tile_extents;
extern const MacroTileTable macro_tile_extents_alt;

struct Pow2BcImage {
    u32 guest_size;
    MipLayout mips;
};
// Indexed by log2 of the side (1 .. 2048 texels): square, power-of-two padded,
// full mip chain, one layer, one sample, Thin1DThin.
extern const std::array<Pow2BcImage, 12> Pow2Bcn64ImageTable;
extern const std::array<Pow2BcImage, 12> Pow2Bcn128ImageTable;

// Lays out every level. Sizes are worked out in 64 bits: false (and a zero
// guest size, mask and layout) when the image does not fit the 32-bit sizes
// and 16-bit pitches and heights of the layout, when bits is 0 or above 128,
// or when levels exceeds MaxMipLevels.
bool ComputeImageSize(u32 pitch, u32 height, u32 depth, u32 levels, u32 layers, u32 bits,
                      u32 samples, bool block_compressed, bool pow2_padded, bool alt_tile,
                      AmdGpu::TileMode tile_mode, AmdGpu::ArrayMode array_mode, u32* guest_size,
                      u32* micro_tiled_levels, MipInfo* mips);

struct MacroTiledSize {
    u32 pitch; // widened: the caller checks the 16-bit layout fields
    u32 height;
    u64 size;
};
MacroTiledSize ImageSizeMacroTiled(u32 width, u32 height, u32 bits, u32 samples,
                                   AmdGpu::TileMode tile_mode, bool alt_tile);

// Width in the low 32 bits, height in the high ones. Input outside tile modes
// 0..26, bits 8..128 (powers of two) and samples 1..8 is clamped and reported
// on standard error (at most 8 reports per process).
u64 GetMacroTileExtents(AmdGpu::TileMode tile_mode, u32 bits, u32 samples, bool alt_tile);

// Reports printed so far (tests).
u32 MacroTileFallbackReports();

} // namespace VideoCore

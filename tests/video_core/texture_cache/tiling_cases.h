// Surfaces the tiling reference and the tiling programs are checked on.
#pragma once

#include <vector>

#include "tests/video_core/texture_cache/tiling_reference.h"
#include "video_core/texture_cache/tile.h"

namespace TilingReference {

struct Case {
    const char* name;
    AmdGpu::TileMode mode;
    u32 bits;
    u32 width, height, depth, levels, layers;
    bool bc;
    u32 swizzle;
    // False where the formulas do not map the level one to one onto its
    // bytes (findings, see the table rows).
    bool one_to_one;
    u32 samples = 1;
};

using AmdGpu::TileMode;
inline const Case Cases[] = {
    {"Thin1DThin 32 64x64", TileMode::Thin1DThin, 32, 64, 64, 1, 1, 1, false, 0, true},
    {"Thin2DThin 32 256x256 9 levels", TileMode::Thin2DThin, 32, 256, 256, 1, 9, 1, false, 0, true},
    {"Display2DThin 32 odd 200x90", TileMode::Display2DThin, 32, 200, 90, 1, 1, 1, false, 0, true},
    {"Depth2DThin64 16 512x512", TileMode::Depth2DThin64, 16, 512, 512, 1, 1, 1, false, 0, true},
    {"Thick2DThick 8 64x64x8", TileMode::Thick2DThick, 8, 64, 64, 8, 1, 1, false, 0, true},
    {"Thin2DThin BC128 256x256 mips", TileMode::Thin2DThin, 128, 256, 256, 1, 9, 1, true, 0, true},
    {"Thin1DThin BC64 odd 100x60", TileMode::Thin1DThin, 64, 100, 60, 1, 4, 1, true, 0, true},
    {"Thin2DThin 64 128x128 3 layers", TileMode::Thin2DThin, 64, 128, 128, 1, 1, 3, false, 0, true},
    // 96-bit macro addresses are not all multiples of 12 bytes: elements
    // collide (finding).
    {"Thin2DThin 96 128x128", TileMode::Thin2DThin, 96, 128, 128, 1, 1, 1, false, 0, false},
    {"Thin1DThin 96 64x64", TileMode::Thin1DThin, 96, 64, 64, 1, 1, 1, false, 0, true},
    {"Thin3DThin 32 128x128 4 layers", TileMode::Thin3DThin, 32, 128, 128, 1, 1, 4, false, 0, true},
    {"Thin2DThinPrt 32 256x256", TileMode::Thin2DThinPrt, 32, 256, 256, 1, 1, 1, false, 0, true},
    {"Display1DThin 8 odd 100x50", TileMode::Display1DThin, 8, 100, 50, 1, 1, 1, false, 0, true},
    {"Thick1DThick 32 32x32x4", TileMode::Thick1DThick, 32, 32, 32, 4, 1, 1, false, 0, true},
    {"Thin2DThin 32 swizzle 3", TileMode::Thin2DThin, 32, 256, 256, 1, 1, 1, false, 3, true},
    {"Thick2DXThick 32 64x64x16", TileMode::Thick2DXThick, 32, 64, 64, 16, 1, 1, false, 0, true},
    {"Thin2DThin 8 512x256 2 levels", TileMode::Thin2DThin, 8, 512, 256, 1, 2, 1, false, 0, true},
    {"Thin2DThin 128 64x64", TileMode::Thin2DThin, 128, 64, 64, 1, 1, 1, false, 0, true},
    {"Thin2DThin 16 odd 300x70 3 levels", TileMode::Thin2DThin, 16, 300, 70, 1, 3, 1, false, 0,
     true},
    {"Thin3DThin1 (mode 27) 32 256x256", TileMode::Thin3DThin1, 32, 256, 256, 1, 1, 1, false, 0,
     true},
    {"Thick3DThickAlt (mode 28) 32 128x128x4", TileMode::Thick3DThickAlt, 32, 128, 128, 4, 1, 1,
     false, 0, true},
    {"Thin3DThin1 (mode 27) 32 odd 200x90", TileMode::Thin3DThin1, 32, 200, 90, 1, 1, 1, false, 0,
     true},
    {"Thick3DThickAlt (mode 28) 32 odd 100x70x4", TileMode::Thick3DThickAlt, 32, 100, 70, 4, 1, 1,
     false, 0, true},
    {"Prt3DThick (mode 30) 32 odd 100x70x4", TileMode::Prt3DThick, 32, 100, 70, 4, 1, 1, false, 0,
     true},
    // Multisampled surfaces: the programs address sample 0 only and read the
    // samples as further slices, so the level's bytes are not covered one to
    // one (finding).
    {"Thin1DThin 32 64x64 2 samples", TileMode::Thin1DThin, 32, 64, 64, 1, 1, 1, false, 0, false,
     2},
    {"Thin2DThin 32 128x128 2 samples", TileMode::Thin2DThin, 32, 128, 128, 1, 1, 1, false, 0,
     false, 2},
    {"Depth2DThin64 32 64x64 4 samples", TileMode::Depth2DThin64, 32, 64, 64, 1, 1, 1, false, 0,
     false, 4},
};

// The case's guest layout and the programs' view of it.
struct Surface {
    u32 guest_size = 0;
    VideoCore::TilingInfo info{};
};

inline Surface Describe(const Case& c) {
    Surface s;
    VideoCore::MipLayout mips{};
    const AmdGpu::ArrayMode array_mode = AmdGpu::ArrayModeForTileMode(c.mode);
    u32 mask = 0;
    VideoCore::ComputeImageSize(c.width, c.height, c.depth, c.levels, c.layers, c.bits, c.samples,
                                c.bc, false, false, c.mode, array_mode, &s.guest_size, &mask,
                                mips.data());
    s.info.bank_swizzle = c.swizzle;
    s.info.micro_tiled_mips = mask;
    s.info.num_mips = c.levels;
    for (u32 m = 0; m < c.levels; ++m) {
        u32 pitch = mips[m].pitch;
        u32 height = mips[m].height;
        if (c.bc) {
            pitch = std::max((pitch + 3) / 4, 1u);
            height = std::max((height + 3) / 4, 1u);
        }
        s.info.mips[m] = {mips[m].size, pitch | height << 16, mips[m].offset};
    }
    return s;
}

// Tiled byte offset of every linear element, levels one after the other.
inline std::vector<u32> TiledOffsets(const Case& c, const Surface& s) {
    const Params p = ParamsFor(c.mode, c.bits, c.samples);
    const u32 bpe = c.bits / 8;
    std::vector<u32> offsets;
    for (u32 m = 0; m < s.info.num_mips; ++m) {
        const auto& mip = s.info.mips[m];
        const bool micro_level = (s.info.micro_tiled_mips >> m) & 1;
        for (u32 t = 0; t < mip.size / bpe; ++t) {
            offsets.push_back(mip.offset + LevelAddress(p, mip, t, micro_level, c.swizzle));
        }
    }
    return offsets;
}

} // namespace TilingReference

/*
 * Derives the layout parameters of tiled surfaces from their tile mode, element size and sample
 * count. Pipe settings and split sizes are looked up by tile mode. CalculateMacrotileMode combines
 * the micro tile size with the split into a macro tile mode, which is the index for the bank and
 * aspect tables. The functions keep no state, so they can be called in any order.
 */
#include "video_core/amdgpu/tiling.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"

namespace AmdGpu {

// The views point at string literals, so they stay valid after the local array is gone. A mode of
// 32 or more gives an empty view.
std::string_view NameOf(TileMode mode) {
    constexpr std::string_view names[32] = {
        "Depth2DThin64",        "Depth2DThin128",   "Depth2DThin256",    "Depth2DThin512",
        "Depth2DThin1K",        "Depth1DThin",      "Depth2DThinPrt256", "Depth2DThinPrt1K",
        "DisplayLinearAligned", "Display1DThin",    "Display2DThin",     "DisplayThinPrt",
        "Display2DThinPrt",     "Thin1DThin",       "Thin2DThin",        "Thin3DThin",
        "ThinThinPrt",          "Thin2DThinPrt",    "Thin3DThinPrt",     "Thick1DThick",
        "Thick2DThick",         "Thick3DThick",     "ThickThickPrt",     "Thick2DThickPrt",
        "Thick3DThickPrt",      "Thick2DXThick",    "Thick3DXThick",     "Thin3DThin1",
        "Thick3DThickAlt",      "Thick3DXThickAlt", "Prt3DThick",        "DisplayLinearGeneral",
    };
    const auto index = static_cast<u32>(mode);
    return index < 32 ? names[index] : std::string_view{};
}

void UnknownArrayMode(ArrayMode mode) {
    UNREACHABLE_MSG("Unknown array mode = {}", static_cast<u32>(mode));
}

void UnknownMacroTileMode(MacroTileMode mode) {
    UNREACHABLE_MSG("Unknown macro tile mode = {}", mode);
}

bool IsPrt(ArrayMode mode) {
    switch (mode) {
    case ArrayMode::ArrayPrtTiledThin1:
    case ArrayMode::ArrayPrt2DTiledThin1:
    case ArrayMode::ArrayPrtTiledThick:
    case ArrayMode::ArrayPrt2DTiledThick:
    case ArrayMode::ArrayPrt3DTiledThin1:
    case ArrayMode::ArrayPrt3DTiledThick:
        return true;
    default:
        // Values below 16 that are not listed above are ordinary modes and return false; only
        // larger ones are fatal.
        if (static_cast<u32>(mode) >= 16) [[unlikely]] {
            UnknownArrayMode(mode);
        }
        return false;
    }
}

PipeConfig GetPipeConfig(TileMode mode) {
    // Modes 11..31.
    constexpr u8 table[21] = {10, 12, 12, 12, 10, 10, 12, 12, 12, 12, 10,
                              10, 12, 10, 12, 10, 10, 10, 10, 10, 0};
    const auto index = static_cast<u32>(mode);
    // The result is a register encoding, not a pipe count; GetPipeCount translates it. Mode 15
    // reads table[4] = 10, which means 8 pipes, and modes below 11 take 12, also 8 pipes.
    return index >= 11 && index <= 31 ? table[index - 11] : 12;
}

PipeConfig GetAltPipeConfig(TileMode mode) {
    const auto index = static_cast<u32>(mode);
    if (index <= 30) {
        return 16;
    }
    return index == 31 ? 0 : 10;
}

// A multiplier for the bytes of a one-sample micro tile, not a size in bytes; ColorTileSplit
// applies it.
u32 GetSampleSplit(TileMode mode) {
    // Modes 10..27.
    constexpr u8 table[18] = {2, 2, 2, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 2};
    const auto index = static_cast<u32>(mode);
    return index >= 10 && index <= 27 ? table[index - 10] : 1;
}

u32 GetTileSplitHw(TileMode mode) {
    // Modes 1..7.
    constexpr u16 table[7] = {128, 256, 512, 1024, 64, 256, 1024};
    const auto index = static_cast<u32>(mode);
    // The default of 64 bytes also serves mode 0, which the table leaves out.
    return index >= 1 && index <= 7 ? table[index - 1] : 64;
}

u32 GetPipeCount(PipeConfig config) {
    switch (config) {
    case 0:
        return 2;
    case 10:
    case 12:
        return 8;
    case 16:
        return 16;
    }
    UNREACHABLE_MSG("Unknown pipe config = {}", config);
}

u32 GetBankWidth(MacroTileMode) {
    return 1;
}

u32 GetBankHeight(MacroTileMode mode) {
    constexpr u8 table[11] = {4, 2, 1, 1, 1, 1, 1, 1, 8, 4, 2};
    // The table stops at mode 10 because every later mode has height 1, the fallback value.
    return mode < 11 ? table[mode] : 1;
}

u32 GetNumBanks(MacroTileMode mode) {
    constexpr u8 table[16] = {16, 16, 16, 16, 8, 4, 2, 2, 16, 16, 16, 16, 8, 4, 2, 2};
    return mode < 16 ? table[mode] : 4;
}

u32 GetMacrotileAspect(MacroTileMode mode) {
    constexpr u8 table[12] = {4, 2, 2, 2, 1, 1, 1, 1, 4, 4, 2, 2};
    return mode < 12 ? table[mode] : 1;
}

u32 GetAltBankHeight(MacroTileMode mode) {
    constexpr u8 table[16] = {4, 4, 2, 2, 1, 1, 1, 1, 4, 4, 2, 1, 1, 1, 1, 1};
    // The alternate tables have no fallback: an out-of-range mode is fatal here, where
    // GetBankHeight would return 1.
    if (mode >= 16) {
        UnknownMacroTileMode(mode);
    }
    return table[mode];
}

u32 GetAltMacrotileAspect(MacroTileMode mode) {
    constexpr u8 table[16] = {2, 2, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1};
    if (mode >= 16) {
        UnknownMacroTileMode(mode);
    }
    return table[mode];
}

namespace {

// Bytes of one micro tile of one sample; the product wraps in 32 bits like
// the hardware's calculation.
u32 TileBytesPerSample(ArrayMode array_mode, u32 bpp) {
    // Multiplying before dividing keeps formats below one byte exact: thickness 1 at 4 bpp gives 4
    // * 64 / 8 = 32 bytes, and at 32 bpp 256 bytes.
    return GetMicroTileThickness(array_mode) * bpp * 64u / 8u;
}

u32 ColorTileSplit(TileMode tile_mode, u32 tile_bytes_1x) {
    // A 64-byte tile with factor 1 is raised to 256, and a 1024-byte tile with factor 2 is cut to
    // 1024.
    return std::clamp(GetSampleSplit(tile_mode) * tile_bytes_1x, 256u, 1024u);
}

} // namespace

u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_mode,
                       u32 bpp) {
    const u32 color_split = ColorTileSplit(tile_mode, TileBytesPerSample(array_mode, bpp));
    // The caller's micro tile mode picks the split here, while CalculateMacrotileMode picks it by
    // tile mode number, below 8 for the hardware table.
    return micro_mode == MicroTileModeDepth ? GetTileSplitHw(tile_mode) : color_split;
}

MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples) {
    ASSERT_MSG(std::has_single_bit(num_samples) && num_samples <= 16, "Invalid sample count {}",
               num_samples);
    ASSERT_MSG(bpp >= 1 && bpp <= 128, "Invalid bpp {}", bpp);
    const ArrayMode array_mode = ArrayModeForTileMode(tile_mode);
    ASSERT_MSG(IsMacroTiled(array_mode), "Tile mode not macro tiled");

    const u32 tile_bytes_1x = TileBytesPerSample(array_mode, bpp);
    const u32 tile_split = static_cast<u32>(tile_mode) < 8
                               ? GetTileSplitHw(tile_mode)
                               : ColorTileSplit(tile_mode, tile_bytes_1x);
    // Surfaces of fewer than 8 bits per element (BC1, BC4) have micro tiles
    // below 64 bytes; they take the smallest macro tile mode.
    const u32 tile_bytes = std::max(std::min(tile_bytes_1x * num_samples, tile_split), 64u);
    // The base-2 logarithm of the size in 64-byte units, rounded down. A 256-byte tile with 4
    // samples and a split of 512 gives min(1024, 512) / 64 = 8, so mode 3. Splits never exceed
    // 1024, so the mode is at most 4.
    const u32 mode = static_cast<u32>(std::bit_width(tile_bytes / 64)) - 1;
    // PRT modes use the upper half of the 16-entry tables, so results are 0 to 4 or 8 to 12,
    // within the range the alternate lookups accept.
    return mode + (IsPrt(array_mode) ? 8 : 0);
}

} // namespace AmdGpu

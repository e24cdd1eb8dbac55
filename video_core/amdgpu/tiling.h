/*
 * Turns the tile mode of a surface into the numbers that describe its layout. A TileMode first
 * gives an ArrayMode, from which the inline helpers tell whether there are macro tiles and how
 * thick the micro tiles are. CalculateMacrotileMode combines tile mode, bpp and sample count into
 * a MacroTileMode, the index that the bank and aspect functions take. The Alt functions are the
 * counterparts for the alternative tiling, so one surface must take its values from a single set.
 */
#pragma once
// Tile modes of guest surfaces and the parameters of their layouts, for the
// standard tiling and the alternative one flagged in image descriptors.

#include <string_view>

#include "common/types.h"

namespace AmdGpu {

enum class TileMode : u32 {
    Depth2DThin64 = 0,
    Depth2DThin128 = 1,
    Depth2DThin256 = 2,
    Depth2DThin512 = 3,
    Depth2DThin1K = 4,
    Depth1DThin = 5,
    Depth2DThinPrt256 = 6,
    Depth2DThinPrt1K = 7,
    DisplayLinearAligned = 8,
    Display1DThin = 9,
    Display2DThin = 10,
    DisplayThinPrt = 11,
    Display2DThinPrt = 12,
    Thin1DThin = 13,
    Thin2DThin = 14,
    Thin3DThin = 15,
    ThinThinPrt = 16,
    Thin2DThinPrt = 17,
    Thin3DThinPrt = 18,
    Thick1DThick = 19,
    Thick2DThick = 20,
    Thick3DThick = 21,
    ThickThickPrt = 22,
    Thick2DThickPrt = 23,
    Thick3DThickPrt = 24,
    Thick2DXThick = 25,
    Thick3DXThick = 26,
    Thin3DThin1 = 27,
    Thick3DThickAlt = 28,
    Thick3DXThickAlt = 29,
    Prt3DThick = 30,
    DisplayLinearGeneral = 31,
};

enum class ArrayMode : u32 {
    ArrayLinearGeneral = 0,
    ArrayLinearAligned = 1,
    Array1DTiledThin1 = 2,
    Array1DTiledThick = 3,
    Array2DTiledThin1 = 4,
    ArrayPrtTiledThin1 = 5,
    ArrayPrt2DTiledThin1 = 6,
    Array2DTiledThick = 7,
    Array2DTiledXThick = 8,
    ArrayPrtTiledThick = 9,
    ArrayPrt2DTiledThick = 10,
    ArrayPrt3DTiledThin1 = 11,
    Array3DTiledThin1 = 12,
    Array3DTiledThick = 13,
    Array3DTiledXThick = 14,
    ArrayPrt3DTiledThick = 15,
};

using MacroTileMode = u32;
using PipeConfig = u32;
using MicroTileMode = u32;

// Depth micro-tiling.
constexpr MicroTileMode MicroTileModeDepth = 2;

// Name of a tile mode; empty above 31.
std::string_view NameOf(TileMode mode);

// The table is indexed by the tile mode's value and holds ArrayMode values, so renumbering either
// enum breaks it. Thick2DThick, 20, reads 7, which is Array2DTiledThick. Several tile modes share
// one array mode, so the step can't be undone.
inline ArrayMode ArrayModeForTileMode(TileMode mode) {
    constexpr u8 table[32] = {4, 4, 4,  4, 4, 2,  6, 6,  1,  2, 4,  5,  6,  2,  4,  12,
                              5, 6, 11, 3, 7, 13, 9, 10, 15, 8, 14, 12, 13, 14, 15, 0};
    const auto index = static_cast<u32>(mode);
    // Out-of-range modes read like 0..4 (2D thin).
    return static_cast<ArrayMode>(index < 32 ? table[index] : 4);
}

// Fatal for array modes of 16 and above.
[[noreturn]] void UnknownArrayMode(ArrayMode mode);

// Relies on the order of ArrayMode: the linear and 1D modes take 0 to 3, and the PRT, 2D and 3D
// ones follow from 4. Array1DTiledThick, 3, gives false and Array2DTiledThin1, 4, gives true.
inline bool IsMacroTiled(ArrayMode mode) {
    const auto value = static_cast<u32>(mode);
    if (value >= 16) [[unlikely]] {
        UnknownArrayMode(mode);
    }
    return value >= 4;
}

inline u32 GetMicroTileThickness(ArrayMode mode) {
    switch (mode) {
    case ArrayMode::Array1DTiledThick:
    case ArrayMode::Array2DTiledThick:
    case ArrayMode::ArrayPrtTiledThick:
    case ArrayMode::ArrayPrt2DTiledThick:
    case ArrayMode::Array3DTiledThick:
    case ArrayMode::ArrayPrt3DTiledThick:
        return 4;
    case ArrayMode::Array2DTiledXThick:
    case ArrayMode::Array3DTiledXThick:
        return 8;
    default:
        // Linear and thin modes share the thickness of 1, so the range is checked here to keep an
        // invalid value from passing as one of them.
        if (static_cast<u32>(mode) >= 16) [[unlikely]] {
            UnknownArrayMode(mode);
        }
        return 1;
    }
}

bool IsPrt(ArrayMode mode);

PipeConfig GetPipeConfig(TileMode mode);
PipeConfig GetAltPipeConfig(TileMode mode);
u32 GetSampleSplit(TileMode mode);
u32 GetTileSplitHw(TileMode mode);
u32 GetPipeCount(PipeConfig config);

u32 GetBankWidth(MacroTileMode mode);
u32 GetBankHeight(MacroTileMode mode);
u32 GetNumBanks(MacroTileMode mode);
u32 GetMacrotileAspect(MacroTileMode mode);
u32 GetAltBankHeight(MacroTileMode mode);
u32 GetAltMacrotileAspect(MacroTileMode mode);

[[noreturn]] void UnknownMacroTileMode(MacroTileMode mode);

inline u32 GetAltNumBanks(MacroTileMode mode) {
    constexpr u8 table[16] = {8, 8, 8, 8, 8, 8, 4, 2, 16, 8, 8, 8, 4, 4, 2, 2};
    // The check has to come before the read, as the table has just 16 entries; unlike for an
    // unknown tile mode, no default is substituted.
    if (mode >= 16) [[unlikely]] {
        UnknownMacroTileMode(mode);
    }
    return table[mode];
}

// Tile split in bytes.
u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_mode, u32 bpp);

MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples);

} // namespace AmdGpu

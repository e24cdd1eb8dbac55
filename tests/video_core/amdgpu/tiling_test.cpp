/*
 * Pins the tiling arithmetic and lookup tables: macro tile modes, tile splits, pipe and bank
 * settings, and the classification of array modes. Expected values are written as plain numbers
 * rather than computed, so a changed table entry or formula fails here. Bad input that should end
 * the process is run through EXPECT_EXIT, which matches both exit code 23 and the message.
 */
#include <gtest/gtest.h>

#include "video_core/amdgpu/tiling.h"

namespace {

using namespace AmdGpu;

TEST(TilingTest, MacrotileMode) {
    struct Case {
        TileMode mode;
        u32 bpp;
        u32 samples;
        MacroTileMode expected;
    };
    // The mode follows the tile size in bytes: 8 * 8 pixels * bpp * samples / 8, cut to the tile
    // split, then counted in doublings from 64. Thin 32 bpp gives 256 bytes, two doublings, so
    // mode 2; 16 bpp gives 128 bytes and mode 1. Depth2DThin64 cuts its 512 bytes to 64, hence
    // mode 0. PRT modes add 8, so the same 32 bpp tile becomes 10.
    const Case cases[] = {
        {TileMode::Thin2DThin, 32, 1, 2},
        {TileMode::Thin2DThin, 128, 4, 4},
        {TileMode::Thin2DThinPrt, 32, 1, 10},
        {TileMode::Depth2DThin64, 32, 2, 0},
        {TileMode::Depth2DThin1K, 32, 16, 4}, // 4096 cut to the 1024 split
        {TileMode::Thick2DThick, 8, 1, 2},    // thick: 4 x 8 x 8 = 256
        {TileMode::Thin2DThin, 16, 1, 1},
        {TileMode::Thin2DThin, 128, 1, 4},
        // Tiles below 64 bytes (BC1/BC4) take the smallest mode.
        {TileMode::Thin2DThin, 4, 1, 0},
        {TileMode::Thin2DThinPrt, 4, 1, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CalculateMacrotileMode(c.mode, c.bpp, c.samples), c.expected)
            << NameOf(c.mode) << " " << c.bpp << " " << c.samples;
    }
}

TEST(TilingTest, MacrotileModeRejectsBadInput) {
    // 1D and linear tile modes have no macro tile mode, so asking for one is a fatal error rather
    // than a default result.
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin1DThin, 32, 1), testing::ExitedWithCode(23),
                "Assertion Failed!\nTile mode not macro tiled");
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::DisplayLinearGeneral, 32, 1),
                testing::ExitedWithCode(23), "not macro tiled");
    // 3 is not a power of two and 32 is above the 16 samples accepted in the table above.
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 3), testing::ExitedWithCode(23),
                "Assertion Failed!\nInvalid sample count 3");
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 32), testing::ExitedWithCode(23),
                "Invalid sample count 32");
    // Both extremes of bpp are refused, so neither a zero-sized tile nor an overflowing product
    // reaches the size calculation.
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin2DThin, 0, 1), testing::ExitedWithCode(23),
                "Invalid bpp 0");
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin2DThin, 0xFFFFFFFF, 1),
                testing::ExitedWithCode(23), "Invalid bpp 4294967295");
}

TEST(TilingTest, TileSplit) {
    // A 64 bpp tile 4 slices thick holds 4 * 8 * 8 * 8 = 2048 bytes, yet the expected split is
    // 1024.
    EXPECT_EQ(CalculateTileSplit(TileMode::Thick2DThick, ArrayMode::Array2DTiledThick, 1, 64),
              1024u);
    // An 8 bpp tile has just 64 bytes but still gets 256, the lower bound for these thin modes; at
    // 32 bpp the tile has 256 bytes and the split is 512.
    EXPECT_EQ(CalculateTileSplit(TileMode::Thin2DThin, ArrayMode::Array2DTiledThin1, 0, 8), 256u);
    EXPECT_EQ(CalculateTileSplit(TileMode::Thin2DThin, ArrayMode::Array2DTiledThin1, 0, 32), 512u);
    // Depth micro-tiling takes the hardware split.
    EXPECT_EQ(CalculateTileSplit(TileMode::Depth2DThin256, ArrayMode::Array2DTiledThin1,
                                 MicroTileModeDepth, 32),
              256u);
    // The product wraps in 32 bits before the division: 2^26 * 64 is 0.
    EXPECT_EQ(CalculateTileSplit(TileMode::Thin2DThin, ArrayMode::Array2DTiledThin1, 0, 1u << 26),
              256u);
}

TEST(TilingTest, ModeTables) {
    EXPECT_EQ(GetPipeConfig(TileMode::Depth2DThin64), 12u);
    EXPECT_EQ(GetPipeConfig(TileMode::DisplayLinearGeneral), 0u);
    EXPECT_EQ(GetPipeConfig(TileMode::DisplayThinPrt), 10u);
    EXPECT_EQ(GetPipeConfig(TileMode::Thick3DThickPrt), 10u);
    EXPECT_EQ(GetAltPipeConfig(TileMode::Prt3DThick), 16u);
    EXPECT_EQ(GetAltPipeConfig(TileMode::DisplayLinearGeneral), 0u);
    // 40 lies outside the named tile modes, and this lookup answers 10 instead of stopping.
    EXPECT_EQ(GetAltPipeConfig(TileMode(40)), 10u);
    EXPECT_EQ(GetNumBanks(20), 4u);
    EXPECT_EQ(GetNumBanks(8), 16u);
    EXPECT_EQ(GetBankHeight(8), 8u);
    EXPECT_EQ(GetBankHeight(11), 1u);
    EXPECT_EQ(GetMacrotileAspect(0), 4u);
    EXPECT_EQ(GetSampleSplit(TileMode::Thin1DThin), 1u);
    EXPECT_EQ(GetSampleSplit(TileMode::Thin3DThin1), 2u);
    EXPECT_EQ(GetTileSplitHw(TileMode::Depth2DThinPrt1K), 1024u);
    // The hardware split of this non-depth mode is 64, although CalculateTileSplit gives it 256 or
    // more: that value is used for depth micro-tiling.
    EXPECT_EQ(GetTileSplitHw(TileMode::Thin2DThin), 64u);
    EXPECT_EQ(GetPipeCount(0), 2u);
    EXPECT_EQ(GetPipeCount(16), 16u);
    // Macro mode 2 is the 32 bpp thin case, so its alternative bank count is 8. The alternative
    // tables have their own values: bank height for mode 8 is 4 here but 8 in GetBankHeight.
    EXPECT_EQ(GetAltNumBanks(2), 8u);
    EXPECT_EQ(GetAltBankHeight(8), 4u);
    EXPECT_EQ(GetAltMacrotileAspect(9), 2u);
    // Pipe configs are not contiguous: 0 and 16 are known, 11 is not and ends the process.
    EXPECT_EXIT(GetPipeCount(11), testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown pipe config = 11");
    // 16 is the first macro tile mode past the end, as the alternative tables cover 0 to 15.
    EXPECT_EXIT(GetAltNumBanks(16), testing::ExitedWithCode(23), "Unknown macro tile mode = 16");
    EXPECT_EXIT(GetAltBankHeight(17), testing::ExitedWithCode(23), "Unknown macro tile mode = 17");
}

TEST(TilingTest, ArrayModes) {
    EXPECT_EQ(ArrayModeForTileMode(TileMode::Depth2DThin1K), ArrayMode::Array2DTiledThin1);
    EXPECT_EQ(ArrayModeForTileMode(TileMode::Thick3DXThickAlt), ArrayMode::Array3DTiledXThick);
    EXPECT_EQ(ArrayModeForTileMode(TileMode::DisplayLinearGeneral), ArrayMode::ArrayLinearGeneral);
    EXPECT_TRUE(IsMacroTiled(ArrayMode::Array2DTiledThin1));
    EXPECT_FALSE(IsMacroTiled(ArrayMode::Array1DTiledThick));
    EXPECT_TRUE(IsPrt(ArrayMode::ArrayPrt3DTiledThin1));
    EXPECT_FALSE(IsPrt(ArrayMode::Array3DTiledThin1));
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::Array3DTiledXThick), 8u);
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::ArrayPrt2DTiledThick), 4u);
    EXPECT_EQ(NameOf(TileMode::Thin2DThinPrt), "Thin2DThinPrt");
    // A tile mode without a name yields an empty string, so NameOf can be used in messages for odd
    // values, whereas IsPrt stops on an unknown array mode.
    EXPECT_EQ(NameOf(TileMode(32)), "");
    EXPECT_EXIT(IsPrt(ArrayMode(16)), testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown array mode = 16");
}

} // namespace

// Guest image sizes: the layouts worked out by hand for linear, 1D and 2D
// tilings, the macro tile tables, the full-chain BC tables and refusals.
#include <gtest/gtest.h>

#include "video_core/texture_cache/tile.h"

namespace VideoCore {
namespace {

using AmdGpu::ArrayMode;
using AmdGpu::TileMode;

// What one ComputeImageSize call returns: its result in fits, the rest through its output
// pointers. Compute fills it, so a test can compare a whole layout in one expression.
struct Layout {
    bool fits;
    u32 guest_size;
    u32 mask;
    MipLayout mips;
};

Layout Compute(u32 pitch, u32 height, u32 levels, u32 bits, bool bc, bool pow2, TileMode mode,
               u32 layers = 1, u32 depth = 1, u32 samples = 1) {
    // Starts from zeros, because the refusal test expects a zero size and empty mips, and the
    // table test compares the whole mip array, entries past the last level included.
    Layout out{};
    // The parameter order differs from Compute's: depth, levels and layers come before the bits
    // here. The array mode is derived from the tile mode, so a case cannot pass a pair that
    // disagrees.
    out.fits = ComputeImageSize(pitch, height, depth, levels, layers, bits, samples, bc, pow2,
                                false, mode, AmdGpu::ArrayModeForTileMode(mode), &out.guest_size,
                                &out.mask, out.mips.data());
    return out;
}

TEST(ImageSizeTest, LayoutsWorkedOutByHand) {
    // A 1x1 image is one 16-byte block, padded to 8x8 blocks: 64 * 16 = 1024 bytes. Pitch and
    // height are in texels, hence 8 * 4 = 32.
    const Layout bc3 = Compute(1, 1, 1, 128, true, true, TileMode::Thin1DThin);
    EXPECT_EQ(bc3.guest_size, 1024u);
    EXPECT_EQ(bc3.mips[0], (MipInfo{1024, 32, 32, 0}));

    // Level 0 is 16x16 blocks of 8 bytes, 2048 in all. Level 1 is exactly 8x8 blocks, 512 bytes,
    // and the smaller levels are padded up to that, so the chain takes 2048 + 6 * 512 = 5120.
    const Layout bc1 = Compute(64, 64, 7, 64, true, true, TileMode::Thin1DThin);
    EXPECT_EQ(bc1.guest_size, 5120u);
    EXPECT_EQ(bc1.mips[0].size, 2048u);
    for (u32 level = 1; level < 7; ++level) {
        EXPECT_EQ(bc1.mips[level].size, 512u) << level;
        EXPECT_EQ(bc1.mips[level].offset, 2048u + 512u * (level - 1)) << level;
    }

    // Level sizes are 262144, 65536, 16384, 4096 and 1024, then four times 256 for the 8x8
    // minimum, which adds up to 350208. The mask has bits 2 to 8 set: the levels 64 texels wide or
    // less, narrower than the 128x64 macro tile that MacroTileRows lists for 32 bits.
    const Layout thin = Compute(256, 256, 9, 32, false, false, TileMode::Thin2DThin);
    EXPECT_EQ(thin.guest_size, 350208u);
    EXPECT_EQ(thin.mask, 0x1FCu);
    EXPECT_EQ(thin.mips[0].size, 262144u);
    EXPECT_EQ(thin.mips[1].size, 65536u);
    for (u32 level = 5; level < 9; ++level) {
        EXPECT_EQ(thin.mips[level].size, 256u) << level;
        EXPECT_EQ(thin.mips[level].pitch, 8u) << level;
        EXPECT_EQ(thin.mips[level].height, 8u) << level;
    }

    const Layout linear = Compute(1920, 1080, 1, 32, false, false, TileMode::DisplayLinearAligned);
    EXPECT_EQ(linear.guest_size, 8294400u);
    EXPECT_EQ(linear.mips[0].pitch, 1920u);
    // The same picture as the linear one, but tiling pads the height from 1080 to 1088, so the
    // size is 1920 * 1088 * 4.
    const Layout display = Compute(1920, 1080, 1, 32, false, false, TileMode::Display2DThin);
    EXPECT_EQ(display.guest_size, 8355840u);
    EXPECT_EQ(display.mips[0].height, 1088u);
}

TEST(ImageSizeTest, MacroTileRows) {
    struct Row {
        TileMode mode;
        std::array<MacroTileExtent, 5> extents; // 8, 16, 32, 64, 128 bits
    };
    const Row rows[] = {
        {TileMode::Thin2DThin, {{{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}}},
        {TileMode::Depth2DThin64, {{{256, 128}, {256, 128}, {256, 128}, {256, 128}, {256, 128}}}},
        {TileMode::Thick2DThick, {{{128, 64}, {128, 64}, {64, 64}, {64, 64}, {64, 64}}}},
    };
    for (const Row& row : rows) {
        for (u32 i = 0; i < 5; ++i) {
            // One u64 carries both extents, width in the low half and height in the high half. The
            // element size is 8 << i, so i = 2 reads the 32-bit column.
            const u64 packed = GetMacroTileExtents(row.mode, 8u << i, 1, false);
            EXPECT_EQ(static_cast<u32>(packed), row.extents[i].width) << u32(row.mode) << " " << i;
            EXPECT_EQ(static_cast<u32>(packed >> 32), row.extents[i].height);
        }
    }
    // Tile modes that are not macro tiled hold 0x0.
    EXPECT_EQ(macro_tile_extents[0][u32(TileMode::Thin1DThin)][2], (MacroTileExtent{0, 0}));
    EXPECT_EQ(macro_tile_extents_alt[0][u32(TileMode::DisplayLinearAligned)][0],
              (MacroTileExtent{0, 0}));
}

TEST(ImageSizeTest, FallbackIsReportedAtMostEightTimes) {
    // The report count lasts for the whole process, so other tests may have used part of the limit
    // already. The message is therefore required only if fewer than eight were made before.
    const u32 before = MacroTileFallbackReports();
    testing::internal::CaptureStderr();
    const u64 clamped = GetMacroTileExtents(TileMode::Thick3DThickAlt, 32, 1, false);
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(clamped, GetMacroTileExtents(TileMode::Thin2DThin, 32, 1, false));
    if (before < 8) {
        EXPECT_NE(first.find("KARVEN TILE-FALLBACK tile=28 bpp=32 samples=1 (clamped)"),
                  std::string::npos);
    }
    // Ten more fallbacks bring the count to the limit whatever it was at the start, so the call
    // after them has to stay silent.
    for (u32 i = 0; i < 10; ++i) {
        GetMacroTileExtents(TileMode::Thick3DThickAlt, 96, 0, false);
    }
    testing::internal::CaptureStderr();
    GetMacroTileExtents(TileMode::Thick3DThickAlt, 32, 16, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GE(MacroTileFallbackReports(), 8u);
}

TEST(ImageSizeTest, Pow2BcTablesEqualTheComputation) {
    for (u32 side_log = 0; side_log < 12; ++side_log) {
        const u32 side = 1u << side_log;
        for (const u32 bits : {64u, 128u}) {
            // A full chain down to 1x1 needs side_log + 1 levels, and the table index is the same
            // logarithm: side 64 is entry 6 with 7 levels.
            const Layout layout =
                Compute(side, side, side_log + 1, bits, true, true, TileMode::Thin1DThin);
            const Pow2BcImage& entry =
                (bits == 64 ? Pow2Bcn64ImageTable : Pow2Bcn128ImageTable)[side_log];
            EXPECT_EQ(entry.guest_size, layout.guest_size) << side << " " << bits;
            EXPECT_EQ(entry.mips, layout.mips) << side << " " << bits;
        }
    }
    // Checks the table itself by hand: 16x16 blocks of 16 bytes make 4096, and six further levels
    // of 1024 bring it to 10240.
    EXPECT_EQ(Pow2Bcn128ImageTable[6].guest_size, 10240u);
    EXPECT_EQ(Pow2Bcn128ImageTable[6].mips[0].size, 4096u);
    EXPECT_EQ(Pow2Bcn128ImageTable[6].mips[6].size, 1024u);
}

// Guest extents that do not fit 32-bit sizes or 16-bit pitches are refused,
// never wrapped.
TEST(ImageSizeTest, OversizedLayoutsAreRefused) {
    struct Case {
        u32 pitch, height, levels, bits, layers, samples;
        TileMode mode;
    };
    // The first three overflow in bytes: 16384 * 16384 * 16 is already 2^32, which would wrap to 0
    // in a u32. The next two exceed 65535 in pitch or height. The last two have small extents but
    // 17 levels or 0 bits.
    const Case cases[] = {
        {16384, 16384, 1, 128, 2048, 1, TileMode::Thin2DThin},
        {16384, 16384, 1, 128, 1, 16, TileMode::Thin1DThin},
        {16384, 16384, 15, 128, 17, 1, TileMode::DisplayLinearAligned},
        {70000, 8, 1, 8, 1, 1, TileMode::DisplayLinearAligned},
        {8, 70000, 1, 8, 1, 1, TileMode::Thin1DThin},
        {64, 64, 17, 32, 1, 1, TileMode::Thin1DThin},
        {64, 64, 1, 0, 1, 1, TileMode::Thin1DThin},
    };
    for (const Case& c : cases) {
        const Layout layout = Compute(c.pitch, c.height, c.levels, c.bits, false, false, c.mode,
                                      c.layers, 1, c.samples);
        EXPECT_FALSE(layout.fits) << c.pitch << "x" << c.height;
        EXPECT_EQ(layout.guest_size, 0u);
        EXPECT_EQ(layout.mips, MipLayout{});
    }
    // The largest that fits still does.
    EXPECT_TRUE(Compute(16384, 8192, 1, 128, false, false, TileMode::Thin2DThin).fits);
}

} // namespace
} // namespace VideoCore

// The tiling reference: addresses worked out by hand from the bit lists,
// and over many surfaces a one-to-one map of each level's elements onto the
// level's bytes, so that detiling what was tiled gives it back.
#include <gtest/gtest.h>

#include "tests/video_core/texture_cache/tiling_cases.h"

namespace TilingReference {
namespace {

TEST(TilingReferenceTest, AddressesWorkedOutByHand) {
    const Params thin = ParamsFor(TileMode::Thin1DThin, 32, 1);
    EXPECT_EQ(MicroAddress(thin, 3, 2, 0, 64, 64, 1), 52u);
    EXPECT_EQ(MicroAddress(thin, 9, 0, 0, 64, 64, 1), 260u);
    EXPECT_EQ(MicroAddress(thin, 0, 8, 0, 64, 64, 1), 8u * 256u);
    const Params display = ParamsFor(TileMode::Display1DThin, 32, 1);
    EXPECT_EQ(MicroAddress(display, 3, 2, 0, 64, 64, 1), 44u);
    const Params thick = ParamsFor(TileMode::Thick1DThick, 8, 1);
    EXPECT_EQ(PixelIndex(thick, 1, 1, 1, 4), 19u);

    // Thin2DThin, 32 bits: 8 pipes (P8_32x32_16x16), 16 banks, bank height 1,
    // aspect 2; macro tiles of 128x64 texels and 256 bytes per pipe and bank.
    const Params macro = ParamsFor(TileMode::Thin2DThin, 32, 1);
    EXPECT_EQ(macro.pipe_config, 12u);
    EXPECT_EQ(macro.num_banks, 16u);
    EXPECT_EQ(MacroAddress(macro, 0, 0, 0, 256, 256, 0), 0u);
    EXPECT_EQ(MacroAddress(macro, 1, 0, 0, 256, 256, 0), 4u);
    EXPECT_EQ(MacroAddress(macro, 8, 0, 0, 256, 256, 0), 256u);     // pipe 1
    EXPECT_EQ(MacroAddress(macro, 64, 0, 0, 256, 256, 0), 2048u);   // pipe 0, bank 1
    EXPECT_EQ(MacroAddress(macro, 128, 0, 0, 256, 256, 0), 36864u); // next tile, bank 2
    // A bank swizzle moves the element to another bank.
    EXPECT_EQ(MacroAddress(macro, 0, 0, 0, 256, 256, 3), 3u << 11);
}

TEST(TilingReferenceTest, LevelsMapOneToOne) {
    for (const Case& c : Cases) {
        const Surface s = Describe(c);
        ASSERT_GT(s.guest_size, 0u) << c.name;
        const u32 bpe = c.bits / 8;
        const std::vector<u32> offsets = TiledOffsets(c, s);
        // Every element lands on its own element slot inside its level, and
        // the slots cover the level.
        std::vector<u8> hit(s.guest_size / bpe + 1, 0);
        bool one_to_one = true;
        u32 index = 0;
        for (u32 m = 0; m < s.info.num_mips; ++m) {
            const auto& mip = s.info.mips[m];
            for (u32 t = 0; t < mip.size / bpe; ++t, ++index) {
                const u32 offset = offsets[index];
                if (offset % bpe != 0 || offset < mip.offset || offset >= mip.offset + mip.size ||
                    hit[offset / bpe]++ != 0) {
                    one_to_one = false;
                }
            }
        }
        EXPECT_EQ(one_to_one, c.one_to_one) << c.name;
        if (!one_to_one) {
            continue;
        }
        // detile(tile(x)) == x over elements holding their own index.
        std::vector<u32> tiled(s.guest_size / bpe, ~0u);
        for (u32 g = 0; g < offsets.size(); ++g) {
            tiled[offsets[g] / bpe] = g;
        }
        for (u32 g = 0; g < offsets.size(); ++g) {
            ASSERT_EQ(tiled[offsets[g] / bpe], g) << c.name;
        }
    }
}

// Tile modes 27..30 are laid out with tile mode 14's macro tile extents while
// the programs use the modes' own parameters: every element size still maps
// one to one over odd extents.
TEST(TilingReferenceTest, AlternateModesMapOneToOne) {
    for (const TileMode mode : {TileMode::Thin3DThin1, TileMode::Thick3DThickAlt,
                                TileMode::Thick3DXThickAlt, TileMode::Prt3DThick}) {
        for (const u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            const u32 depth = AmdGpu::GetMicroTileThickness(AmdGpu::ArrayModeForTileMode(mode));
            const Case c{"alt", mode, bits, 300, 70, depth, 2, 1, false, 0, true};
            const Surface s = Describe(c);
            const std::vector<u32> offsets = TiledOffsets(c, s);
            std::vector<u8> hit(s.guest_size / (bits / 8), 0);
            u32 collisions = 0;
            for (const u32 offset : offsets) {
                collisions += offset >= s.guest_size || hit[offset / (bits / 8)]++ != 0;
            }
            EXPECT_EQ(collisions, 0u) << u32(mode) << " " << bits;
        }
    }
}

} // namespace
} // namespace TilingReference

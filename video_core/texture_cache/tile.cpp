/*
 * Computes how many bytes a guest image takes and where each of its mip levels lies, for linear,
 * micro-tiled and macro-tiled layouts. Macro tile extents are tabulated once at start-up, and
 * GetMacroTileExtents looks them up after forcing bad arguments into range. ComputeImageSize walks
 * the levels from the largest down, chooses a layout for each, and uses the running total as the
 * next level's offset. The tables of square block-compressed images at the end are filled through
 * that same function. Sizes are worked out in 64 bits and checked or clamped before they are
 * narrowed.
 */
#include "video_core/texture_cache/tile.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <limits>

#include "common/assert.h"

namespace VideoCore {

namespace {

// Without a popcount instruction std::has_single_bit becomes a library call.
constexpr bool IsPowerOfTwo(u32 value) {
    // Clearing the lowest set bit leaves zero for a power of two. It does so for 0 as well, hence
    // the separate test.
    return value != 0 && (value & (value - 1)) == 0;
}

constexpr u32 TileModeCount = 27;

// Indexed by log2 of the samples (1 to 8), tile mode, and log2 of the element bits less 3 (8 to
// 128). Modes that are not macro-tiled keep zero extents, which MacroTiledWithExtents asserts
// against.
MacroTileTable BuildMacroTileTable(bool alt) {
    MacroTileTable table{};
    for (u32 sample_log = 0; sample_log < 4; ++sample_log) {
        for (u32 mode = 0; mode < TileModeCount; ++mode) {
            const auto tile_mode = static_cast<AmdGpu::TileMode>(mode);
            if (!AmdGpu::IsMacroTiled(AmdGpu::ArrayModeForTileMode(tile_mode))) {
                continue;
            }
            for (u32 bits_log = 0; bits_log < 5; ++bits_log) {
                const u32 macro =
                    AmdGpu::CalculateMacrotileMode(tile_mode, 8u << bits_log, 1u << sample_log);
                const u32 pipes = AmdGpu::GetPipeCount(alt ? AmdGpu::GetAltPipeConfig(tile_mode)
                                                           : AmdGpu::GetPipeConfig(tile_mode));
                const u32 bank_height =
                    alt ? AmdGpu::GetAltBankHeight(macro) : AmdGpu::GetBankHeight(macro);
                const u32 banks = alt ? AmdGpu::GetAltNumBanks(macro) : AmdGpu::GetNumBanks(macro);
                const u32 aspect =
                    alt ? AmdGpu::GetAltMacrotileAspect(macro) : AmdGpu::GetMacrotileAspect(macro);
                // Width, then height, in elements; a larger aspect trades height for width. With 8
                // pipes, aspect 2, bank height 1 and 16 banks the macro tile is 128 wide and 64
                // high.
                table[sample_log][mode][bits_log] = {8 * pipes * aspect,
                                                     8 * bank_height * banks / aspect};
            }
        }
    }
    return table;
}

std::atomic<u32> fallback_reports{0};

u64 AlignUp(u64 value, u64 alignment) {
    // Works for alignments that are not powers of two; an alignment of 0 would divide by zero.
    return (value + alignment - 1) / alignment * alignment;
}

// Extents of one level before tiling: blocks for compressed images, padded
// to powers of two when asked.
u32 LevelExtent(u32 value, u32 level, bool block_compressed, bool pow2_padded) {
    // The level shift comes before the division into blocks. A value of 100 at level 2 gives 25
    // texels, then 7 blocks, then 8 when padded. An extent shifted down to 0 still counts as 1.
    u32 v = value >> level;
    if (block_compressed) {
        v = (v + 3) / 4;
    }
    if (pow2_padded) {
        return v >= 2 ? std::bit_ceil(v) : 1;
    }
    return std::max(v, 1u);
}

// Size is the bytes of one slice, with pitch and height in elements. The slice count is later
// rounded up to a multiple of thickness.
struct LevelLayout {
    u64 size;
    u64 pitch;
    u64 height;
    u32 thickness;
    bool micro_in_macro;
};

LevelLayout LinearLevel(u64 w, u64 h, u32 bits, u32 samples) {
    const u64 bytes = (bits + 7) / 8;
    const u64 pitch_align = std::max<u64>(64 / bytes, 8);
    const u64 slice_align = std::max<u64>(256 / bytes, 64);
    u64 p = AlignUp(w, pitch_align);
    // The pitch grows until the slice's element count is a multiple of slice_align. For 100x3 at
    // 32 bits the pitch starts at 112, but 336 elements are not a multiple of 64, so it becomes
    // 128 and the slice takes 1536 bytes.
    while ((h * samples * p) % slice_align != 0) {
        p += pitch_align;
    }
    return {(h * samples * p * bits + 7) / 8, p, h, 1, false};
}

LevelLayout MicroLevel(u64 w, u64 h, u32 bits, u32 samples, u32 thickness, bool macro) {
    const u32 used_thickness = std::min(thickness, 4u);
    u64 p = AlignUp(w, 8);
    const u64 hh = AlignUp(h, 8);
    u64 size = u64(samples) * bits * hh * p / 8;
    // The pitch grows by one 8-element tile until the slices of one thickness fill whole 256-byte
    // units. An 8x8 level of 8 bits ends at pitch 32 with thickness 1, but stays at pitch 8 with
    // thickness 4.
    while ((size * used_thickness) % 256 != 0) {
        p += 8;
        size = u64(samples) * bits * hh * p / 8;
    }
    return {size, p, hh, used_thickness, macro};
}

} // namespace

// Both tables are filled during static initialisation. An initialiser in another source file that
// runs earlier could still read zero extents.
const MacroTileTable macro_tile_extents = BuildMacroTileTable(false);
const MacroTileTable macro_tile_extents_alt = BuildMacroTileTable(true);

u32 MacroTileFallbackReports() {
    return fallback_reports.load(std::memory_order_relaxed);
}

u64 GetMacroTileExtents(AmdGpu::TileMode tile_mode, u32 bits, u32 samples, bool alt_tile) {
    u32 mode = static_cast<u32>(tile_mode);
    const bool bits_valid = bits >= 8 && bits <= 128 && IsPowerOfTwo(bits);
    // Bad arguments are replaced, not refused, and only the first eight cases are printed, though
    // all are counted. A mode within range that is not macro-tiled passes this test and yields
    // zero extents.
    if (mode >= TileModeCount || !bits_valid || samples == 0 || samples > 8) {
        if (fallback_reports.fetch_add(1, std::memory_order_relaxed) < 8) {
            std::fprintf(stderr, "KARVEN TILE-FALLBACK tile=%u bpp=%u samples=%u (clamped)\n", mode,
                         bits, samples);
        }
        mode = mode >= TileModeCount ? static_cast<u32>(AmdGpu::TileMode::Thin2DThin) : mode;
        bits = bits_valid ? bits : 32;
        samples = std::clamp(samples, 1u, 8u);
    }
    // A sample count between powers of two uses the row below it: 3 samples give 1, the row for 2.
    // For the bits, 32 gives index 2.
    const u32 sample_log = static_cast<u32>(std::bit_width(samples)) - 1;
    const u32 bits_log = static_cast<u32>(std::countr_zero(bits)) - 3;
    const MacroTileTable& table = alt_tile ? macro_tile_extents_alt : macro_tile_extents;
    const MacroTileExtent extent = table[sample_log][mode][bits_log];
    // Height sits in the upper 32 bits and width in the lower; MacroTiledWithExtents unpacks them
    // the same way.
    return u64(extent.height) << 32 | extent.width;
}

namespace {

MacroTiledSize MacroTiledWithExtents(u32 width, u32 height, u32 bits, u32 samples,
                                     AmdGpu::TileMode tile_mode, u64 extents) {
    const u32 tile_width = static_cast<u32>(extents);
    const u32 tile_height = static_cast<u32>(extents >> 32);
    // AlignUp divides by these extents, so a zero must be stopped here.
    ASSERT_MSG(tile_width != 0 && tile_height != 0, "Macro tile of tile mode {} is empty",
               static_cast<u32>(tile_mode));
    const u64 pitch = AlignUp(width, tile_width);
    const u64 aligned_height = AlignUp(height, tile_height);
    // Uses the full 64-bit pitch and height; only the returned fields are clamped. A 100x50 image
    // of 32 bits with 128x64 macro tiles takes 32768 bytes.
    const u64 size = (u64(bits) * samples * pitch * aligned_height + 7) / 8;
    return {static_cast<u32>(std::min<u64>(pitch, std::numeric_limits<u32>::max())),
            static_cast<u32>(std::min<u64>(aligned_height, std::numeric_limits<u32>::max())), size};
}

} // namespace

MacroTiledSize ImageSizeMacroTiled(u32 width, u32 height, u32 bits, u32 samples,
                                   AmdGpu::TileMode tile_mode, bool alt_tile) {
    return MacroTiledWithExtents(width, height, bits, samples, tile_mode,
                                 GetMacroTileExtents(tile_mode, bits, samples, alt_tile));
}

// The mips array must have room for MaxMipLevels entries. On failure the size and the mask are 0
// and the entries are cleared, because both totals are stored only after the last level succeeds.
bool ComputeImageSize(u32 pitch, u32 height, u32 depth, u32 levels, u32 layers, u32 bits,
                      u32 samples, bool block_compressed, bool pow2_padded, bool alt_tile,
                      AmdGpu::TileMode tile_mode, AmdGpu::ArrayMode array_mode, u32* guest_size,
                      u32* micro_tiled_levels, MipInfo* mips) {
    *guest_size = 0;
    *micro_tiled_levels = 0;
    std::fill_n(mips, MaxMipLevels, MipInfo{});
    if (bits == 0 || bits > 128 || levels > MaxMipLevels) {
        return false;
    }
    const u32 thickness = AmdGpu::GetMicroTileThickness(array_mode);
    const bool macro = AmdGpu::IsMacroTiled(array_mode);
    const bool linear = static_cast<u32>(array_mode) <= 1;
    constexpr u64 MaxSize = std::numeric_limits<u32>::max();
    constexpr u64 MaxField = std::numeric_limits<u16>::max();

    // One macro tile extent serves every level.
    const u64 extents =
        macro && !block_compressed ? GetMacroTileExtents(tile_mode, bits, samples, alt_tile) : 0;
    u64 total = 0;
    u32 mask = 0;
    for (u32 level = 0; level < levels; ++level) {
        const u32 w = LevelExtent(pitch, level, block_compressed, pow2_padded);
        const u32 h = LevelExtent(height, level, block_compressed, pow2_padded);
        const u32 d = LevelExtent(depth, level, false, pow2_padded);
        LevelLayout layout{};
        if (linear) {
            layout = LinearLevel(w, h, bits, samples);
        } else {
            bool micro = !macro || block_compressed;
            // Level 0 of a macro-tiled image stays macro-tiled however small it is. Later levels
            // turn micro-tiled once either side is below the macro tile: with 128x64 tiles, a
            // 256x256 image does so at level 2, which is 64x64.
            if (!micro && level > 0) {
                micro = w < static_cast<u32>(extents) || h < static_cast<u32>(extents >> 32);
            }
            if (micro) {
                layout = MicroLevel(w, h, bits, samples, thickness, macro);
            } else {
                const MacroTiledSize tiled =
                    MacroTiledWithExtents(w, h, bits, samples, tile_mode, extents);
                layout = {tiled.size, tiled.pitch, tiled.height, thickness, false};
            }
        }
        // Pitch and height go back from blocks to texels, at least 32 of each. The byte size was
        // already settled in blocks and is not affected.
        if (block_compressed) {
            layout.pitch = std::max<u64>(4 * layout.pitch, 32);
            layout.height = std::max<u64>(4 * layout.height, 32);
        }
        // Six slices with thickness 4 are stored as eight.
        const u64 slices = AlignUp(u64(d) * layers, layout.thickness);
        const u64 size = layout.size * slices;
        // Pitch and height are stored in 16 bits, sizes and offsets in 32, so a level that would
        // be cut short fails the whole image.
        if (size > MaxSize || layout.pitch > MaxField || layout.height > MaxField ||
            total + size > MaxSize) {
            std::fill_n(mips, MaxMipLevels, MipInfo{});
            return false;
        }
        mips[level] = {static_cast<u32>(size), static_cast<u16>(layout.pitch),
                       static_cast<u16>(layout.height), static_cast<u32>(total)};
        // Marks levels stored micro-tiled although the array mode is macro-tiled; levels 2 and 3
        // alone give a mask of 12.
        mask |= layout.micro_in_macro ? 1u << level : 0u;
        total += size;
    }
    *guest_size = static_cast<u32>(total);
    *micro_tiled_levels = mask;
    return true;
}

namespace {

std::array<Pow2BcImage, 12> BuildPow2BcTable(u32 bits) {
    std::array<Pow2BcImage, 12> table{};
    // Entry n describes a square of side 2^n with its full chain of n + 1 levels, up to 2048. For
    // 64-bit blocks, side 4 has three levels of 512 bytes each, 1536 in all, since even a single
    // block is padded to 8x8 blocks.
    for (u32 side_log = 0; side_log < table.size(); ++side_log) {
        Pow2BcImage& entry = table[side_log];
        u32 mask = 0;
        const u32 side = 1u << side_log;
        ComputeImageSize(side, side, 1, side_log + 1, 1, bits, 1, true, true, false,
                         AmdGpu::TileMode::Thin1DThin, AmdGpu::ArrayMode::Array1DTiledThin1,
                         &entry.guest_size, &mask, entry.mips.data());
    }
    return table;
}

} // namespace

const std::array<Pow2BcImage, 12> Pow2Bcn64ImageTable = BuildPow2BcTable(64);
const std::array<Pow2BcImage, 12> Pow2Bcn128ImageTable = BuildPow2BcTable(128);

} // namespace VideoCore

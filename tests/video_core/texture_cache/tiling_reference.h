// A plain C++ reference of the tiling programs' address functions, written
// from the GCN surface-addressing rules (all arithmetic 32-bit unsigned), and
// the programs' parameters for a tile mode.
#pragma once

#include <algorithm>
#include <bit>

#include "video_core/amdgpu/tiling.h"
#include "video_core/texture_cache/tiling_programs.h"

namespace TilingReference {

// Inputs of the address functions for one tile mode, element size and sample count. The fields
// that describe pipes, banks and splits stay zero unless macro is set.
struct Params {
    u32 bits;
    u32 num_samples;
    u32 micro_tile_mode;
    u32 thickness;
    u32 array_mode;
    u32 pipe_config;
    u32 bank_width;
    u32 bank_height;
    u32 num_banks;
    u32 num_bank_bits;
    u32 tile_split_bytes;
    u32 macro_tile_aspect;
    bool macro;
};

// Gives 2 for modes 0 to 7, 0 for 8 to 12 and 31, 1 for 13 to 18 and 27, and otherwise 4, which
// takes PixelIndex's default branch, the order that uses z.
inline u32 MicroTileModeOf(AmdGpu::TileMode mode) {
    const u32 m = static_cast<u32>(mode);
    if (m <= 7) {
        return 2;
    }
    if (m <= 12 || m == 31) {
        return 0;
    }
    return (m <= 18 || m == 27) ? 1 : 4;
}

inline Params ParamsFor(AmdGpu::TileMode mode, u32 bits, u32 samples) {
    const AmdGpu::ArrayMode array_mode = AmdGpu::ArrayModeForTileMode(mode);
    Params p{};
    p.bits = bits;
    p.num_samples = samples;
    p.micro_tile_mode = MicroTileModeOf(mode);
    p.thickness = AmdGpu::GetMicroTileThickness(array_mode);
    p.array_mode = static_cast<u32>(array_mode);
    p.macro = AmdGpu::IsMacroTiled(array_mode);
    if (p.macro) {
        const u32 macro_mode = AmdGpu::CalculateMacrotileMode(mode, bits, samples);
        p.pipe_config = AmdGpu::GetPipeConfig(mode);
        p.bank_width = AmdGpu::GetBankWidth(macro_mode);
        p.bank_height = AmdGpu::GetBankHeight(macro_mode);
        p.num_banks = AmdGpu::GetNumBanks(macro_mode);
        // Works because the bank count is a power of two: 16 banks give 4 bits.
        p.num_bank_bits = static_cast<u32>(std::countr_zero(p.num_banks));
        p.tile_split_bytes = AmdGpu::CalculateTileSplit(mode, array_mode, p.micro_tile_mode, bits);
        p.macro_tile_aspect = AmdGpu::GetMacrotileAspect(macro_mode);
    }
    return p;
}

inline u32 B(u32 v, u32 i) {
    return (v >> i) & 1;
}

// Index of an element in its micro tile, interleaved from the low coordinate bits; higher bits are
// ignored, so callers pass whole coordinates. For x = 3, y = 2, mode 1 gives 1 + 4 + 8 = 13 and
// mode 0 gives 1 + 2 + 8 = 11.
inline u32 PixelIndex(const Params& p, u32 x, u32 y, u32 z, u32 thickness) {
    switch (p.micro_tile_mode) {
    case 0:
        return B(x, 0) | B(x, 1) << 1 | B(x, 2) << 2 | B(y, 1) << 3 | B(y, 0) << 4 | B(y, 2) << 5;
    case 1:
    case 2:
        return B(x, 0) | B(y, 0) << 1 | B(x, 1) << 2 | B(y, 1) << 3 | B(x, 2) << 4 | B(y, 2) << 5;
    default:
        return B(x, 0) | B(y, 0) << 1 | B(x, 1) << 2 | B(y, 1) << 3 | B(z, 0) << 4 | B(z, 1) << 5 |
               B(x, 2) << 6 | B(y, 2) << 7 | (thickness == 8 ? B(z, 2) << 8 : 0);
    }
}

// In mode 2 the samples of a pixel lie side by side, so the step grows with num_samples: index 13
// at 32 bits and 4 samples is byte 208, against 52 in the other modes.
inline u32 ElementOffset(const Params& p, u32 index) {
    return p.micro_tile_mode == 2 ? index * p.bits * p.num_samples / 8 : index * p.bits / 8;
}

// Adds whole slice groups, whole tiles and the place in the tile. At 32 bits, one sample and
// thickness 1, x = 9 gives 256 + 4 = 260. thickness is a parameter because LevelAddress may pass
// less than p.thickness.
inline u32 MicroAddress(const Params& p, u32 x, u32 y, u32 slice, u32 pitch, u32 height,
                        u32 thickness) {
    const u32 micro_bytes = 64 * thickness * p.bits * p.num_samples / 8;
    const u32 slice_bytes = (pitch * height * thickness * p.bits * p.num_samples + 7) / 8;
    return (slice / thickness) * slice_bytes + ((y / 8) * (pitch / 8) + x / 8) * micro_bytes +
           ElementOffset(p, PixelIndex(p, x, y, slice, thickness));
}

inline u32 Pipes(const Params& p) {
    return p.pipe_config == 0 ? 2 : 8;
}

inline bool ThreeD(const Params& p) {
    return p.array_mode >= 12 && p.array_mode <= 14;
}

inline u32 Pipe(const Params& p, u32 x, u32 y, u32 slice) {
    const u32 tx = x / 8;
    const u32 ty = y / 8;
    u32 pipe = 0;
    if (p.pipe_config == 0) {
        pipe = B(tx, 0) ^ B(ty, 0);
    } else if (p.pipe_config == 10) {
        pipe = (B(tx, 1) ^ B(ty, 0) ^ B(tx, 2)) | (B(tx, 0) ^ B(ty, 1)) << 1 |
               (B(tx, 2) ^ B(ty, 2)) << 2;
    } else if (p.pipe_config == 12) {
        pipe = (B(tx, 0) ^ B(ty, 0) ^ B(tx, 1)) | (B(tx, 1) ^ B(ty, 1)) << 1 |
               (B(tx, 2) ^ B(ty, 2)) << 2;
    }
    // 3D modes step the pipe by 3 per thick slice with 8 pipes; the max keeps a step of 1 with 2
    // pipes, where the formula alone gives 0.
    if (ThreeD(p)) {
        pipe ^= (std::max(1u, Pipes(p) / 2 - 1) * (slice / p.thickness)) & (Pipes(p) - 1);
    }
    return pipe;
}

inline u32 Bank(const Params& p, u32 x, u32 y, u32 slice, u32 split_slice, u32 swizzle) {
    const u32 tx = (x / 8) / (p.bank_width * Pipes(p));
    const u32 ty = (y / 8) / p.bank_height;
    u32 bank = 0;
    switch (p.num_banks) {
    case 16:
        bank = (B(tx, 0) ^ B(ty, 3)) | (B(tx, 1) ^ B(ty, 2) ^ B(ty, 3)) << 1 |
               (B(tx, 2) ^ B(ty, 1)) << 2 | (B(tx, 3) ^ B(ty, 0)) << 3;
        break;
    case 8:
        bank = (B(tx, 0) ^ B(ty, 2)) | (B(tx, 1) ^ B(ty, 1) ^ B(ty, 2)) << 1 |
               (B(tx, 2) ^ B(ty, 0)) << 2;
        break;
    case 4:
        bank = (B(tx, 0) ^ B(ty, 1)) | (B(tx, 1) ^ B(ty, 0)) << 1;
        break;
    case 2:
        bank = B(tx, 0) ^ B(ty, 0);
        break;
    }
    u32 rotation = 0;
    if (p.array_mode == 4 || p.array_mode == 7 || p.array_mode == 8) {
        rotation = (p.num_banks / 2 - 1) * (slice / p.thickness);
    } else if (ThreeD(p)) {
        // This is the carry of the pipe rotation: with 8 pipes and thickness 1, slice 3 turns by
        // 9, which is 1 for the pipe and 1 for the bank.
        rotation = std::max(1u, Pipes(p) / 2 - 1) * (slice / p.thickness) / Pipes(p);
    }
    bank ^= swizzle + rotation;
    if (p.array_mode == 4 || p.array_mode == 6 || p.array_mode == 11 || p.array_mode == 12) {
        bank ^= (p.num_banks / 2 + 1) * split_slice;
    }
    return bank & (p.num_banks - 1);
}

// Computes total, the byte offset within one pipe and bank, then inserts the pipe and bank bits
// above its low 8 bits.
inline u32 MacroAddress(const Params& p, u32 x, u32 y, u32 slice, u32 pitch, u32 height,
                        u32 swizzle) {
    const u32 t = p.thickness;
    u32 micro_bytes = 64 * t * p.bits * p.num_samples / 8;
    u32 element = ElementOffset(p, PixelIndex(p, x, y, slice, t));
    u32 slices_per_tile = 1;
    u32 split_slice = 0;
    // A thin micro tile larger than the split is spread over several slices. With 1024 bytes and a
    // split of 256, element byte 600 becomes split slice 2, byte 88.
    if (micro_bytes > p.tile_split_bytes && t == 1) {
        slices_per_tile = micro_bytes / p.tile_split_bytes;
        split_slice = element / p.tile_split_bytes;
        element %= p.tile_split_bytes;
        micro_bytes = p.tile_split_bytes;
    }
    const u32 pipes = Pipes(p);
    const u32 macro_pitch = 8 * p.bank_width * pipes * p.macro_tile_aspect;
    const u32 macro_height = 8 * p.bank_height * p.num_banks / p.macro_tile_aspect;
    // The share of a macro tile that one pipe and bank hold: 128x64 texels in 256-byte micro
    // tiles, over 8 pipes and 16 banks, leave 256 bytes.
    const u32 macro_bytes =
        micro_bytes * (macro_pitch / 8) * (macro_height / 8) / (pipes * p.num_banks);
    const u32 slice_bytes = (pitch / macro_pitch) * (height / macro_height) * macro_bytes;
    const u32 total =
        slice_bytes * (split_slice + slices_per_tile * (slice / t)) +
        ((y / macro_height) * (pitch / macro_pitch) + x / macro_pitch) * macro_bytes + element +
        (((y / 8) % p.bank_height) * p.bank_width + ((x / 8) / pipes) % p.bank_width) * micro_bytes;
    const bool prt = p.array_mode == 5 || p.array_mode == 6 || p.array_mode == 9 ||
                     p.array_mode == 10 || p.array_mode == 11 || p.array_mode == 15;
    // Has to follow total, which needs the full coordinates. From here x and y affect pipe and
    // bank just by their place inside the macro tile.
    if (prt) {
        x %= macro_pitch;
        y %= macro_height;
    }
    const u32 pipe_bits = p.pipe_config == 0 ? 1 : 3;
    // With 8 pipes and 16 banks, total 256, pipe 0 and bank 2 give (2 << 11) + (1 << 15) = 36864.
    return (total % 256) | Pipe(p, x, y, slice) << 8 |
           Bank(p, x, y, slice, split_slice, swizzle) << (8 + pipe_bits) |
           (total / 256) << (8 + pipe_bits + p.num_bank_bits);
}

// Tiled byte offset (from the level's start) of element texel of a level.
inline u32 LevelAddress(const Params& p, const VideoCore::TilingMipInfo& mip, u32 texel,
                        bool micro_level, u32 swizzle) {
    const u32 pitch = mip.pitch_height & 0xFFFF;
    const u32 height = mip.pitch_height >> 16;
    // With pitch 64 and height 32, texel 2121 is x 9, y 1, slice 1. Neither extent may be zero.
    const u32 x = texel % pitch;
    const u32 y = (texel / pitch) % height;
    const u32 slice = texel / (pitch * height);
    if (!p.macro) {
        return MicroAddress(p, x, y, slice, pitch, height, p.thickness);
    }
    // A micro level of a macro mode has no pipe or bank bits, so swizzle plays no part, and a
    // thickness of 8 is laid out as 4.
    if (micro_level) {
        return MicroAddress(p, x, y, slice, pitch, height, std::min(p.thickness, 4u));
    }
    return MacroAddress(p, x, y, slice, pitch, height, swizzle);
}

} // namespace TilingReference

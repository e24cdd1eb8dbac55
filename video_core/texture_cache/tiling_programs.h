#pragma once
// The embedded tiling compute programs and their parameter block.

#include <array>
#include <cstddef>
#include <span>

#include "common/types.h"

namespace VideoCore {

// The programs' view of one level: pitch in bits 0-15, height in 16-31, both
// in elements (4x4 blocks for block-compressed images).
struct TilingMipInfo {
    u32 size;
    u32 pitch_height;
    u32 offset;
};
static_assert(sizeof(TilingMipInfo) == 12);

// Uniform block of the programs, in scalar layout.
struct TilingInfo {
    u32 bank_swizzle;
    u32 micro_tiled_mips;
    u32 num_mips;
    std::array<TilingMipInfo, 16> mips;
};
static_assert(sizeof(TilingInfo) == 204);
static_assert(offsetof(TilingInfo, mips) == 12);

// Specialisation constant ids 0..11 in order, 4 bytes each.
enum class TilingConstant : u32 {
    NumSamples = 0,
    MicroTileMode = 1,
    MicroTileThickness = 2,
    IsTiler = 3,
    ArrayMode = 4,
    PipeConfig = 5,
    BankWidth = 6,
    BankHeight = 7,
    NumBanks = 8,
    NumBankBits = 9,
    TileSplitBytes = 10,
    MacroTileAspect = 11,
};
constexpr u32 MicroTilingConstants = 4;
constexpr u32 MacroTilingConstants = 12;

// The program for an element size (8, 16, 32, 64, 96 or 128 bits) and
// tiling family; empty for any other size.
std::span<const u32> TilingProgram(u32 bits_per_element, bool macro);

} // namespace VideoCore

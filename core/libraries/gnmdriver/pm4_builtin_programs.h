#pragma once
// The driver's three built-in GCN programs (two pixel shaders and a vertex
// shader) and the register records that bind them. The programs are copied
// once into memory below 2^40, since a record holds the program address
// shifted right by 8 in one 32-bit word.
#include <array>

#include "common/types.h"

namespace Libraries::GnmDriver::Builtin {

inline constexpr std::array<u32, 8> PixelShader0Code = {
    0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100, 0xBF800000, 0xF8001C0F, 0x00000000, 0xBF810000,
};
inline constexpr std::array<u32, 6> PixelShader1Code = {
    0xBEEB03FF, 0x00000003, 0x7E040280, 0xF8001803, 0x02020202, 0xBF810000,
};
inline constexpr std::array<u32, 16> VertexShaderCode = {
    0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1, 0x4A0000C1, 0x7E020B01,
    0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF, 0x03020001, 0xF800020F, 0x03030303, 0xBF810000,
};

// Each program carries the "OrbShdr" trailer the pipeline cache keys shaders
// by, at the dword its prologue announces (s_mov_b32 vcc_hi, n: 2n + 2), with
// a fixed hash of its own.
inline constexpr std::array<u64, 3> ProgramHashes = {0xB1170000'00000F50ull, 0xB1170000'00000F51ull,
                                                     0xB1170000'00000F52ull};
inline constexpr u32 TrailerDwords = 6;

// Programs are 256-byte aligned and must end below this address.
inline constexpr u64 ProgramAddressLimit = u64{1} << 40;

// Record words: 0 address >> 8, 1 address >> 40 (0), then the stage's words.
using PixelRecord = std::array<u32, 12>;
using VertexRecord = std::array<u32, 7>;

struct Records {
    std::array<PixelRecord, 2> pixel;
    VertexRecord vertex;
};

// Places the programs and builds the records on first use (thread-safe).
// Ends the process (exit 23) when no memory below 2^40 can be had.
const Records& GetRecords();

// Where each program was placed (places them when needed).
u64 PixelShaderAddress(u32 id);
u64 VertexShaderAddress();

} // namespace Libraries::GnmDriver::Builtin

/*
 * Maps one 4 KiB block, writes three shader programs into it at fixed offsets and derives the bind
 * records from the resulting addresses. Whichever of the address getters or GetRecords is called
 * first triggers the placement through the static in Base; later calls reuse that base, so records
 * and programs cannot disagree.
 */
#include "core/libraries/gnmdriver/pm4_builtin_programs.h"

#include <cstring>

#include "common/assert.h"
#include "host/memory.h"
#include "gpu/shim/memory_manager.h"

namespace Libraries::GnmDriver::Builtin {
namespace {

constexpr u64 Slot = 0x100;
constexpr u64 BlockSize = 0x1000;
constexpr u64 PixelOffset[2] = {0, Slot};
constexpr u64 VertexOffset = 2 * Slot;
// Covers the code alone; CopyProgram checks that the trailer fits too.
static_assert(VertexOffset + VertexShaderCode.size() * 4 <= BlockSize);

// The code, then its trailer where the prologue says: signature, version,
// length (bytes << 8), a reserved word, the hash.
template <std::size_t N>
void CopyProgram(u8* block, u64 offset, const std::array<u32, N>& code, u64 hash) {
    static_assert(N >= 2);
    std::memcpy(block + offset, code.data(), N * sizeof(u32));
    // The second code dword fixes the trailer's place: PixelShader1Code holds 3, so the trailer
    // starts at dword 8 although the code has only 6 dwords. A value that put it inside the code
    // would overwrite instructions, hence the assertion.
    const u64 position = 2 * u64{code[1]} + 2;
    ASSERT(position >= N && offset + (position + TrailerDwords) * 4 <= BlockSize);
    std::array<u32, TrailerDwords> trailer{};
    std::memcpy(trailer.data(), "OrbShdr", 7);
    // For the vertex program, position 16 gives 64 bytes, stored as 0x4000.
    trailer[2] = u32(position * 4) << 8;
    trailer[4] = u32(hash);
    trailer[5] = u32(hash >> 32);
    std::memcpy(block + offset + position * 4, trailer.data(), sizeof(trailer));
}

// The game's 40-bit fields are why the runtime keeps low memory; the
// programs go there, read-only once written.
u64 PlacePrograms() {
    auto* block = static_cast<u8*>(Core::MapLowMemory(BlockSize, 3));
    const u64 base = reinterpret_cast<u64>(block);
    ASSERT_MSG(block != nullptr && base + BlockSize <= ProgramAddressLimit,
               "No memory below 2^40 for the built-in shaders");
    CopyProgram(block, PixelOffset[0], PixelShader0Code, ProgramHashes[0]);
    CopyProgram(block, PixelOffset[1], PixelShader1Code, ProgramHashes[1]);
    CopyProgram(block, VertexOffset, VertexShaderCode, ProgramHashes[2]);
    // Must follow the last CopyProgram, since the block takes no writes afterwards.
    Host::Protect(base, BlockSize, Host::kRead);
    return base;
}

u64 Base() {
    static const u64 base = PlacePrograms();
    return base;
}

// The address loses its low 8 bits here, so it has to be a multiple of 256: 0x12345100 is stored
// as 0x123451.
PixelRecord MakePixel(u64 address, u32 resource1, u32 resource2, u32 colour_format,
                      u32 colour_mask) {
    // depth format 0, input enable 2, input address 2, input control 0,
    // barycentric 0, depth-shader control 0x10.
    return {static_cast<u32>(address >> 8),
            static_cast<u32>(address >> 40),
            resource1,
            resource2,
            0,
            colour_format,
            0x2,
            0x2,
            0,
            0,
            0x10,
            colour_mask};
}

Records MakeRecords() {
    const u64 vs = VertexShaderAddress();
    return {
        {MakePixel(PixelShaderAddress(0), 0xC0000, 0x4, 0x4, 0xF),
         MakePixel(PixelShaderAddress(1), 0x2000, 0x0, 0x2, 0x3)},
        {static_cast<u32>(vs >> 8), static_cast<u32>(vs >> 40), 0xC0000, 0x4, 0, 0x4, 0},
    };
}

} // namespace

u64 PixelShaderAddress(u32 id) {
    ASSERT(id < 2);
    return Base() + PixelOffset[id];
}

u64 VertexShaderAddress() {
    return Base() + VertexOffset;
}

const Records& GetRecords() {
    static const Records records = MakeRecords();
    return records;
}

} // namespace Libraries::GnmDriver::Builtin

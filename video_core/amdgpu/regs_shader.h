#pragma once
// Register views of shader programs (the six graphics stages and compute)
// and the trailer that follows every guest shader program.

#include <cstddef>

#include "common/types.h"

namespace AmdGpu {

// SPI_SHADER_PGM_RSRC1_xx / COMPUTE_PGM_RSRC1.
struct ShaderResource1 {
    u32 num_vgprs : 6;
    u32 num_sgprs : 4;
    u32 priority : 2;
    u32 fp_round_mode32 : 2;
    u32 fp_round_mode64 : 2;
    u32 fp_denorm_mode32 : 2;
    u32 fp_denorm_mode64 : 2;
    u32 priv : 1;
    u32 dx10_clamp : 1;
    u32 debug_mode : 1;
    u32 ieee_mode : 1;
    u32 : 8;
};
static_assert(sizeof(ShaderResource1) == 4);

inline u64 ProgramAddress(u32 lo, u32 hi) {
    return ((u64(hi) << 32 | lo) << 8) & 0xFFFFFFFFFF00ull;
}

// One graphics stage's block of 64 SH registers.
struct ShaderProgram {
    u32 address_lo;
    u32 address_hi;
    ShaderResource1 settings;
    u32 rsrc2;
    u32 user_data[16];
    u32 _reserved[44];

    // 0: the stage has no program.
    u64 Address() const { return ProgramAddress(address_lo, address_hi); }
    u32 NumUserRegs() const { return (rsrc2 >> 1) & 0x1F; }
    // HS only.
    bool IsOffchipLdsEnabled() const { return (rsrc2 >> 7) & 1; }
};
static_assert(sizeof(ShaderProgram) == 64 * 4);

// COMPUTE_PGM_RSRC2.
struct ComputeResource2 {
    u32 scratch_en : 1;
    u32 user_sgpr : 5;
    u32 trap_present : 1;
    u32 tgid_x_en : 1;
    u32 tgid_y_en : 1;
    u32 tgid_z_en : 1;
    u32 tg_size_en : 1;
    u32 tidig_comp_cnt : 2;
    u32 excp_en_msb : 2;
    u32 lds_size : 9;
    u32 excp_en : 7;
    u32 : 1;
};
static_assert(sizeof(ComputeResource2) == 4);

// The 80 compute registers 0x2E00..0x2E4F.
struct ComputeProgram {
    u32 dispatch_initiator;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 start_x;
    u32 start_y;
    u32 start_z;
    u32 num_thread_x;
    u32 num_thread_y;
    u32 num_thread_z;
    u32 _reserved0[2];
    u32 address_lo;
    u32 address_hi;
    u32 _reserved1[4];
    ShaderResource1 settings;
    ComputeResource2 rsrc2;
    u32 _reserved2[44];
    u32 user_data[16];

    static constexpr u32 NumRegs = 80;

    u64 Address() const { return ProgramAddress(address_lo, address_hi); }
    // Threads per group in the low 16 bits of each register.
    u32 NumThreadsX() const { return num_thread_x & 0xFFFF; }
    u32 NumThreadsY() const { return num_thread_y & 0xFFFF; }
    u32 NumThreadsZ() const { return num_thread_z & 0xFFFF; }
    u32 SharedMemSize() const { return rsrc2.lds_size * 512; }
};
static_assert(sizeof(ComputeProgram) == ComputeProgram::NumRegs * 4);

// The record after every guest shader program.
struct ShaderBinaryTrailer {
    static constexpr char Signature[7] = {'O', 'r', 'b', 'S', 'h', 'd', 'r'};

    char signature[7];
    u8 version;
    u32 length_word;
    u32 _reserved;
    u32 hash_lo;
    u32 hash_hi;

    // The program's length in dwords (bits 8-31 hold its length in bytes).
    u32 Length() const { return length_word >> 10; }
    u64 Hash() const { return u64(hash_hi) << 32 | hash_lo; }
};
static_assert(sizeof(ShaderBinaryTrailer) == 24);

// Dwords that the search may read from a program whose size it is not told:
// the scan window of 0xFFFC bytes plus the rest of a record found at its end.
constexpr std::size_t ShaderSearchWindowDwords = 0xFFFC / 4 + sizeof(ShaderBinaryTrailer) / 4;

// The trailer of a program: at the position the prologue announces
// (s_mov_b32 vcc_hi, n: dword 2n + 2), else the first signature in the
// window. Never reads outside program[0 .. size_dwords); a whole record must
// fit. Fatal when none is found.
const ShaderBinaryTrailer* SearchBinaryInfo(const u32* program, std::size_t size_dwords);

// As above over the search window, except that the announced record may lie
// anywhere the readable check allows (programs can exceed the window).
const ShaderBinaryTrailer* SearchBinaryInfo(const u32* program);
// The same search; null instead of a stop when the program has no trailer
// or its first words are not readable guest memory (checked first: the
// address is the guest's, and its memory may be gone). The scan reads no page
// the readable check has not allowed.
const ShaderBinaryTrailer* FindBinaryInfo(const u32* program);
// Whether the program's first words (its prologue) are readable guest memory.
bool ProgramReadable(const u32* program);

// Whether [address, address + size) is readable guest memory. The program
// that hosts both sides installs the guest memory's own query (video_core does
// not depend on the runtime); null restores the default, a host probe that
// the bytes can be read without a fault.
using GuestReadableCheck = bool (*)(u64 address, u64 size);
void SetGuestReadableCheck(GuestReadableCheck check);
// The default: whether the host can read every byte of the range (a probe
// that cannot fault).
bool HostReadable(u64 address, u64 size);

} // namespace AmdGpu

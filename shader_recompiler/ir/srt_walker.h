#pragma once
// Walkers: native routines that fill a stage's flat buffer from its user data
// by following table pointers through guest memory. A walker is kept as a
// list of steps from a closed set; machine code is only ever generated here
// from a checked list, so what the shader cache stores is the list, never
// code.

#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace Shader {
struct PersistentSrtInfo;
}

namespace Shader::Srt {

// Every step names the code it becomes. `a` is a dword offset into the
// current table, `d` a flat-buffer dword, `k` an immediate. r10d is the
// value register; rcx and rdx are scratch; the machine stack holds saved
// table pointers and waiting operands.
enum class Op : u8 {
    PushTable,        // push rdi
    LoadTableImm,     // rdi = checked 48-bit pointer at [rdi + a*4]
    LoadTableIndexed, // rdi = checked 48-bit pointer at [rdi + r10d*4]
    PopTable,         // pop rdi
    CopyImm,          // dword [rsi + d*4] = dword [rdi + a*4]
    CopyIndexed,      // dword [rsi + d*4] = dword [rdi + r10d*4]
    Zero,             // dword [rsi + d*4] = 0
    LoadFlat,         // r10d = dword [rsi + d*4]
    MovImm,           // r10d = k
    Push,             // push r10
    Pop,              // pop r10
    PopRcx,           // pop rcx
    Drop,             // add rsp, 8
    AddStack,         // r10d += dword [rsp]
    ImulStack,
    AndStack,
    OrStack,
    XorStack,
    UMinStack, // cmp; cmova
    UMaxStack, // cmp; cmovb
    Neg,
    Not,
    AddImm,
    SubImm,
    ImulImm,
    AndImm,
    OrImm,
    XorImm,
    UMinImm, // mov ecx, k; cmp; cmova
    UMaxImm,
    ShlImm,
    ShrImm,
    ShlCl,
    ShrCl,
    MovEcx,      // mov ecx, r10d
    ShrStackCl,  // shr dword [rsp], cl
    MaskEdx,     // edx = (1 << cl) - 1
    AndStackEdx, // and dword [rsp], edx
    Count,
};

struct Step {
    Op op{};
    u32 arg = 0;  // a, d or k
    u32 arg2 = 0; // d of CopyImm
    bool operator==(const Step&) const = default;
};

// Why a program cannot be turned into code; empty when it can. Checks that
// every write lands in flat dwords 16 to flat_buffer_dwords - 1, that reads
// of the flat buffer stay inside it, that stack use is balanced and never
// pops a table pointer as a value or the reverse, and that the user data is
// only read for whole root pointers.
std::string Validate(std::span<const Step> steps, u32 flat_buffer_dwords);

// The code of a valid program (without storing it).
std::vector<u8> Assemble(std::span<const Step> steps);

using Walker = void (*)(const u32* user_data, u32* flat_buffer);

// The executable address of the walker for steps, generating and storing
// its code unless byte-identical code is stored already. Null when the
// steps are invalid (the reason is logged).
Walker RegisterWalker(std::span<const Step> steps, u32 flat_buffer_dwords,
                      u64* code_size = nullptr);

// The walker's code as text, one instruction a line, each formatted at its
// real address; stops at the first instruction that does not decode.
std::string Listing(Walker walker, u64 size);

// Registry figures, for tests and statistics.
struct Stats {
    u64 walkers = 0;
    u64 used_bytes = 0;
    u64 reused = 0;
    u64 bytes_reused = 0;
};
Stats GetStats();
// The range of the code store that the fault handler claims.
bool InWalkerCode(u64 address);

// Inserts the access-fault handler of walkers into Core::SignalDispatch
// (priority 1), once.
void InstallFaultHandler();
// The handler itself: for a fault inside walker code on one of its guest
// loads, the loaded register reads as zero (a table pointer as the empty
// table) and the thread goes on after the
// load. Nothing is rewritten: a table that is readable again on the next
// run is read again.
bool WalkerFaultHandler(void* context, void* fault_address);

// Guest tables must lie in this window; another pointer reads as the empty
// table. The top leaves room for the largest offset a walker adds.
inline constexpr u64 TABLE_WINDOW_BEGIN = 0x10'0000'0000ull;
inline constexpr u64 MAX_TABLE_REACH = 0x4'0000'0000ull; // 2^32 dwords
inline constexpr u64 TABLE_WINDOW_END = 0xFC'0000'0000ull - MAX_TABLE_REACH;
// The empty table: readable zeros as far as a walker can reach.
u64 ZeroTable();

// The stored form of a stage's table description. Version 1 stored walker
// machine code and is refused, like any other version.
inline constexpr u32 STORED_FORMAT_VERSION = 2;
std::vector<u8> Serialize(const PersistentSrtInfo& info);
// Reads, checks and regenerates the walker. False (info unchanged) when the
// bytes are damaged, of another version or describe an invalid program.
bool Deserialize(std::span<const u8> bytes, PersistentSrtInfo& info);

} // namespace Shader::Srt

#pragma once
// The x86-64 registers of an interrupted or stopped thread, by name, so that
// code outside host/ never sees the system's signal-context layout.
#include <cstdint>

namespace Host {

// General registers in register-number sequence, then the instruction
// pointer and the flags.
enum class Reg : uint8_t {
    Rax,
    Rcx,
    Rdx,
    Rbx,
    Rsp,
    Rbp,
    Rsi,
    Rdi,
    R8,
    R9,
    R10,
    R11,
    R12,
    R13,
    R14,
    R15,
    Rip,
    Flags,
};
inline constexpr int kGeneralRegs = 16;

// Index of a register in the system's saved general-register array.
int SavedRegIndex(Reg reg);

} // namespace Host

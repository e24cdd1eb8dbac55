#pragma once
// Type-3 packet headers and a small writer for the command-buffer builders.
// Everything here is constexpr so that the fixed sequences are assembled at
// compile time from the same helpers the builders use at run time.
#include <array>
#include <cstddef>
#include <initializer_list>

#include "common/types.h"

namespace Libraries::GnmDriver {

enum class Pm4Op : u32 {
    Nop = 0x10,
    ClearState = 0x12,
    DispatchDirect = 0x15,
    DispatchIndirect = 0x16,
    DrawIndirect = 0x24,
    DrawIndexIndirect = 0x25,
    DrawIndex2 = 0x27,
    ContextControl = 0x28,
    DrawIndirectMulti = 0x2C,
    DrawIndexAuto = 0x2D,
    NumInstances = 0x2F,
    DrawIndexOffset2 = 0x35,
    DrawIndexIndirectMulti = 0x38,
    MemSemaphore = 0x39,
    WaitRegMem = 0x3C,
    AcquireMem = 0x58,
    SetContextReg = 0x69,
    SetShReg = 0x76,
    SetUconfigReg = 0x79,
    DrawIndirectCountMulti = 0x9C,
    DrawIndexIndirectCountMulti = 0x9D,
};

// Header of a type-3 packet of `words` dwords (header included). Bit 1 marks
// a compute packet, bit 0 the predicate.
constexpr u32 Pm4Type3(Pm4Op op, u32 words, bool compute = false, bool predicate = false) {
    return 0xC0000000u | ((words - 2) << 16) | (static_cast<u32>(op) << 8) | (compute ? 2u : 0u) |
           (predicate ? 1u : 0u);
}

// A NOP packet that covers exactly `words` dwords (at least 2).
constexpr u32 Pm4Nop(u32 words) {
    return Pm4Type3(Pm4Op::Nop, words);
}

static_assert(Pm4Nop(4) == 0xC0021000 && Pm4Nop(3) == 0xC0011000);
static_assert(Pm4Type3(Pm4Op::DrawIndex2, 6) == 0xC0042700);
static_assert(Pm4Type3(Pm4Op::DispatchDirect, 5, true, true) == 0xC0031503);

// Register kinds of the register-write packets.
enum class RegKind : u32 { Sh, Ctx, Uc };

constexpr Pm4Op OpOf(RegKind kind) {
    switch (kind) {
    case RegKind::Sh:
        return Pm4Op::SetShReg;
    case RegKind::Ctx:
        return Pm4Op::SetContextReg;
    case RegKind::Uc:
        return Pm4Op::SetUconfigReg;
    }
    return Pm4Op::Nop;
}

// Context-register hints ride in a NOP: the command processor does not apply
// them as register writes.
inline constexpr u32 RegisterHintTag = 0xC01E0000;

// Appends dwords at a cursor. The caller has checked the room beforehand;
// the writer itself never looks past what it is told to write.
class Pm4Writer {
public:
    constexpr explicit Pm4Writer(u32* start) : begin{start}, at{start} {}

    constexpr void Raw(std::initializer_list<u32> words) {
        for (const u32 w : words) {
            *at++ = w;
        }
    }
    // One packet writing consecutive registers from `reg`.
    constexpr void Reg(RegKind kind, u32 reg, std::initializer_list<u32> values,
                       bool compute = false) {
        const u32 n = static_cast<u32>(values.size());
        *at++ = Pm4Type3(OpOf(kind), n + 2, compute);
        *at++ = reg;
        Raw(values);
    }
    constexpr void Sh(u32 reg, std::initializer_list<u32> values) { Reg(RegKind::Sh, reg, values); }
    constexpr void Ctx(u32 reg, std::initializer_list<u32> values) {
        Reg(RegKind::Ctx, reg, values);
    }
    constexpr void Uc(u32 reg, std::initializer_list<u32> values) { Reg(RegKind::Uc, reg, values); }
    // A context write, or the same values as a hint in a NOP of equal size.
    constexpr void CtxOrHint(bool hint, u32 reg, std::initializer_list<u32> values) {
        if (!hint) {
            Ctx(reg, values);
            return;
        }
        *at++ = Pm4Nop(static_cast<u32>(values.size()) + 2);
        *at++ = RegisterHintTag | reg;
        Raw(values);
    }
    // Leaves n dwords as the buffer held them.
    constexpr void Skip(u32 n) { at += n; }
    // Closes the space up to `end_word` with a NOP: its header and one zero;
    // the dwords after that keep what the buffer held.
    constexpr void FillTo(u32 end_word) {
        const u32 rest = end_word - Written();
        *at++ = Pm4Nop(rest);
        *at++ = 0;
    }
    constexpr u32 Written() const { return static_cast<u32>(at - begin); }
    constexpr u32* Cursor() const { return at; }

private:
    u32* begin;
    u32* at;
};

// A fixed sequence assembled at compile time; assembling fails to compile
// unless the writes fill exactly N dwords.
template <std::size_t N, typename Fill>
constexpr std::array<u32, N> AssembleSequence(Fill fill) {
    std::array<u32, N + 64> scratch{};
    Pm4Writer w{scratch.data()};
    fill(w);
    if (w.Written() != N) {
        throw "sequence size differs from its declared size";
    }
    std::array<u32, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = scratch[i];
    }
    return out;
}

} // namespace Libraries::GnmDriver

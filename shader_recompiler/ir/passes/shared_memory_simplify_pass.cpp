// Rewrites 16-bit and 64-bit shared accesses of compute shaders into 32-bit
// ones for devices that cannot access workgroup memory at several widths.

#include <algorithm>
#include <array>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Classifies shared-memory opcodes for all the shared-memory passes, and rewrites 16-bit and
// 64-bit accesses as 32-bit ones. The queries work on opcode tables and on the order of the opcode
// enumeration; the two program-wide ones scan the blocks to report which widths occur.
// SharedMemorySimplifyPass uses them to decide whether 64-bit accesses may be split, then replaces
// each narrow or wide load and store in place through the four helpers. Each helper emits its new
// instructions before the old one and carries over its global data share flag.
constexpr std::array SHARED_LOADS{Opcode::LoadSharedU16, Opcode::LoadSharedU32,
                                  Opcode::LoadSharedU64};
constexpr std::array SHARED_STORES{Opcode::WriteSharedU16, Opcode::WriteSharedU32,
                                   Opcode::WriteSharedU64};
// The 64-bit atomics have to be listed here by hand: this table makes CalculateAccessType report
// U64 for them and makes the pass leave 64-bit loads and stores alone.
constexpr std::array SHARED_ATOMICS_64{
    Opcode::SharedAtomicIAdd64, Opcode::SharedAtomicISub64, Opcode::SharedAtomicSMin64,
    Opcode::SharedAtomicUMin64, Opcode::SharedAtomicSMax64, Opcode::SharedAtomicUMax64,
    Opcode::SharedAtomicInc64,  Opcode::SharedAtomicDec64,  Opcode::SharedAtomicAnd64,
    Opcode::SharedAtomicOr64,   Opcode::SharedAtomicXor64,  Opcode::SharedAtomicCmpSwap64,
};

template <std::size_t N>
bool In(const std::array<Opcode, N>& set, Opcode opcode) {
    return std::ranges::find(set, opcode) != set.end();
}

} // namespace

// Anything not recognised as 16-bit or 64-bit comes out as U32, even an opcode that is no shared
// access, so callers check IsSharedAccess first.
u32 CalculateAccessType(Opcode opcode) {
    using T = IR::Type;
    if (opcode == Opcode::LoadSharedU16 || opcode == Opcode::WriteSharedU16) {
        return u32(T::U16);
    }
    if (opcode == Opcode::LoadSharedU64 || opcode == Opcode::WriteSharedU64 ||
        In(SHARED_ATOMICS_64, opcode)) {
        return u32(T::U64);
    }
    return u32(T::U32);
}

namespace {

// The 32-bit word holding a 16-bit access, and the access's bit offset in it.
struct HalfWord {
    // Still a byte address, rounded down to a multiple of four.
    IR::U32 word;
    // Either 0 or 16.
    IR::U32 bit;
};
// Address 6 gives word 4 and bit (6 & 2) * 8 = 16, the upper half; address 4 gives word 4 and bit
// 0. The lowest address bit has no influence on either result.
HalfWord Split16(IR::IREmitter& ir, const IR::U32& address) {
    const IR::U32 word{ir.BitwiseAnd(address, ir.Imm32(0xFFFFFFFCu))};
    const IR::U32 bit{ir.IMul(ir.BitwiseAnd(address, ir.Imm32(2u)), ir.Imm32(8u))};
    return {word, bit};
}

// Two lanes may store the two halves of one word at once, so the update is
// a masked pair of atomics rather than a read-modify-write that could lose
// the other lane's half.
void Store16(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const bool gds = IsGlobalDataShare(inst);
    const auto [word, bit] = Split16(ir, IR::U32{inst.Arg(0)});
    // Widening fills the upper bits with zeros, so the later OR cannot disturb the other half of
    // the word.
    const IR::U32 value{ir.UConvert(32, IR::U16{inst.Arg(1)})};
    // Ones everywhere except in the half being written. For bit 16 the shifted mask is 0xFFFF0000
    // and keep is 0x0000FFFF; the AND clears the upper half, and the OR then puts a value of
    // 0x1234 in as 0x12340000.
    const IR::U32 keep{ir.BitwiseNot(ir.ShiftLeftLogical(ir.Imm32(0xFFFFu), bit))};
    (void)ir.SharedAtomicAnd(word, keep, gds);
    (void)ir.SharedAtomicOr(word, ir.ShiftLeftLogical(value, bit), gds);
    // A store has no result to hand on, so it is simply dropped once its replacement is in place.
    inst.Invalidate();
}

void Load16(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const bool gds = IsGlobalDataShare(inst);
    const auto [word, bit] = Split16(ir, IR::U32{inst.Arg(0)});
    const IR::U32 loaded{ir.LoadShared(32, false, word, gds)};
    // Takes 16 bits starting at the computed offset: from the word 0x12345678, bit 0 gives 0x5678
    // and bit 16 gives 0x1234.
    const IR::U32 field = ir.BitFieldExtract(loaded, bit, ir.Imm32(16u));
    inst.ReplaceUsesWith(ir.UConvert(16, field));
}

void Store64(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const bool gds = IsGlobalDataShare(inst);
    const IR::U32 address{inst.Arg(0)};
    // Component 0 is the low half and goes to the lower address: 0x1122334455667788 is stored as
    // 0x55667788 at the address and 0x11223344 four bytes on. Load64 has to put the halves
    // together in the same order.
    const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
    ir.WriteShared(32, ir.CompositeExtract(halves, 0), address, gds);
    ir.WriteShared(32, ir.CompositeExtract(halves, 1), IR::U32{ir.IAdd(address, ir.Imm32(4u))},
                   gds);
    inst.Invalidate();
}

void Load64(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const bool gds = IsGlobalDataShare(inst);
    const IR::U32 address{inst.Arg(0)};
    const IR::Value low = ir.LoadShared(32, false, address, gds);
    const IR::Value high = ir.LoadShared(32, false, IR::U32{ir.IAdd(address, ir.Imm32(4u))}, gds);
    inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
}

} // namespace

bool IsSharedLoad(Opcode opcode) {
    return In(SHARED_LOADS, opcode);
}
bool IsSharedStore(Opcode opcode) {
    return In(SHARED_STORES, opcode);
}
bool IsSharedAtomic(Opcode opcode) {
    // A range test over the enumeration: it holds only while all shared atomics, 32-bit and
    // 64-bit, lie between these two opcodes. Atomics on the global data share pass it too, so
    // callers that care check the flag.
    return opcode >= Opcode::SharedAtomicIAdd32 && opcode <= Opcode::SharedAtomicCmpSwap64;
}
bool IsSharedAccess(Opcode opcode) {
    return IsSharedLoad(opcode) || IsSharedStore(opcode) || IsSharedAtomic(opcode);
}
bool IsGlobalDataShare(const IR::Inst& inst) {
    return (inst.RawFlags() & 1) != 0;
}

u32 CalculateSharedMemoryTypes(const IR::Program& program) {
    // Built at compile time by counting through the opcode run, so it needs no upkeep as long as
    // the run stays unbroken; the assertion below guards the boundaries around the stores.
    static constexpr auto SHARED_ACCESSES{[] {
        constexpr std::size_t first = std::size_t(Opcode::LoadSharedU16);
        std::array<Opcode, std::size_t(Opcode::SharedAtomicCmpSwap64) - first + 1> all{};
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i] = Opcode(first + i);
        }
        return all;
    }()};
    // Loads, stores and atomics lie in one run of opcode numbers.
    static_assert(u32(Opcode::WriteSharedU64) == u32(Opcode::LoadSharedU16) + 5 &&
                  u32(Opcode::SharedAtomicIAdd32) == u32(Opcode::WriteSharedU64) + 1);
    if (!MayHold(program, SHARED_ACCESSES)) {
        return 0;
    }
    u32 types = 0;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            IR::PrefetchFollowing(inst);
            if (IsSharedAccess(inst.GetOpcode())) {
                // The type values are single bits, so a program with 16-bit loads and 32-bit
                // stores yields U16 | U32, and the number of set bits is the number of widths in
                // use.
                types |= CalculateAccessType(inst.GetOpcode());
            }
        }
    }
    return types;
}

u32 CalculateSpecialSharedAtomicTypes(const IR::Program& program) {
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            IR::PrefetchFollowing(inst);
            if (In(SHARED_ATOMICS_64, inst.GetOpcode())) {
                return u32(IR::Type::U64);
            }
        }
    }
    return 0;
}

void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile) {
    // Devices with explicit workgroup memory layout can access the memory at several widths, so
    // their shaders keep the accesses as they are.
    if (program.info->hw_stage != HwStage::cs ||
        profile.supports_workgroup_explicit_memory_layout()) {
        return;
    }
    static constexpr std::array REWRITTEN{Opcode::LoadSharedU16, Opcode::WriteSharedU16,
                                          Opcode::LoadSharedU64, Opcode::WriteSharedU64};
    if (!MayHold(program, REWRITTEN)) {
        return;
    }
    // 64-bit atomics need 64-bit shared memory anyway.
    const bool split64 = CalculateSpecialSharedAtomicTypes(program) == 0;
    for (IR::Block* block : program.blocks) {
        // The replacements go in before the current instruction, so the walk does not meet them
        // again.
        for (IR::Inst& inst : *block) {
            IR::PrefetchFollowing(inst);
            switch (inst.GetOpcode()) {
            case Opcode::WriteSharedU16:
                Store16(inst);
                break;
            case Opcode::LoadSharedU16:
                Load16(inst);
                break;
            case Opcode::WriteSharedU64:
                // With a 64-bit atomic in the program this store stays whole, and so does the
                // matching load below; the 16-bit accesses are rewritten in either case.
                if (split64) {
                    Store64(inst);
                }
                break;
            case Opcode::LoadSharedU64:
                if (split64) {
                    Load64(inst);
                }
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization

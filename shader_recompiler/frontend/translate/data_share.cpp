// Local and global data share (DS) instructions: reads, writes, atomics,
// compare-and-store, the cross-lane swizzle and the append/consume counters.
// Fragment shaders have no data share: each offset they use becomes a
// scratch register private to the lane.

#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The kind picks the handler in EmitDataShare, while the other fields of a row only parameterize
// that handler. Atomic64 is separate from Atomic because the operand width of DS_OP is a template
// argument and has to be fixed by the switch case.
enum class DsKind : u8 { Write, Read, Atomic, Atomic64, CmpSt, Swizzle, Append, Consume };

// The builders below and the hand-written table rows fill this struct by position, so reordering
// or inserting fields silently changes their meaning. Which fields matter depends on the kind:
// bit_size is read for Write, Read and CmpSt, dual and stride for Write and Read, atomic for
// Atomic and Atomic64.
struct DsRow {
    Opcode opcode;
    DsKind kind;
    u32 bit_size = 32;
    bool dual = false;   // two addresses
    // Has an effect only together with dual, since the single-address paths never look at it.
    bool stride = false; // two addresses with 64-element stride
    AtomicOp atomic = AtomicOp::Add;
    // Whether the value held in memory before the operation is written to the destination
    // register. Read for Atomic, Atomic64 and CmpSt rows.
    bool returns = false;
};

constexpr DsRow Write(Opcode op, u32 bits, bool dual = false, bool stride = false) {
    return {op, DsKind::Write, bits, dual, stride};
}
constexpr DsRow Read(Opcode op, u32 bits, bool dual = false, bool stride = false) {
    return {op, DsKind::Read, bits, dual, stride};
}
constexpr DsRow Atomic(Opcode op, AtomicOp atomic, bool returns = false) {
    return {op, DsKind::Atomic, 32, false, false, atomic, returns};
}
constexpr DsRow CmpSt(Opcode op, u32 bits, bool returns) {
    return {op, DsKind::CmpSt, bits, false, false, AtomicOp::CmpSwap, returns};
}

using A = AtomicOp;
using O = Opcode;

// Supporting another opcode of an existing shape takes only a new row. DS_ADD_U64 is spelled out
// because the Atomic builder fixes the kind and width to 32 bits; the last three rows need no
// parameters and keep the defaults.
constexpr DsRow DS_ROWS[] = {
    Atomic(O::DS_ADD_U32, A::Add),
    Atomic(O::DS_SUB_U32, A::Sub),
    Atomic(O::DS_INC_U32, A::Inc),
    Atomic(O::DS_DEC_U32, A::Dec),
    Atomic(O::DS_MIN_I32, A::Smin),
    Atomic(O::DS_MAX_I32, A::Smax),
    Atomic(O::DS_MIN_U32, A::Umin),
    Atomic(O::DS_MAX_U32, A::Umax),
    Atomic(O::DS_AND_B32, A::And),
    Atomic(O::DS_OR_B32, A::Or),
    Atomic(O::DS_XOR_B32, A::Xor),
    Atomic(O::DS_ADD_RTN_U32, A::Add, true),
    Atomic(O::DS_SUB_RTN_U32, A::Sub, true),
    Atomic(O::DS_MIN_RTN_U32, A::Umin, true),
    Atomic(O::DS_MAX_RTN_U32, A::Umax, true),
    Atomic(O::DS_AND_RTN_B32, A::And, true),
    Atomic(O::DS_OR_RTN_B32, A::Or, true),
    Atomic(O::DS_XOR_RTN_B32, A::Xor, true),
    {O::DS_ADD_U64, DsKind::Atomic64, 64, false, false, A::Add, false},
    Write(O::DS_WRITE_B32, 32),
    Write(O::DS_WRITE2_B32, 32, true),
    Write(O::DS_WRITE2ST64_B32, 32, true, true),
    Write(O::DS_WRITE_B64, 64),
    Write(O::DS_WRITE2_B64, 64, true),
    Write(O::DS_WRITE2ST64_B64, 64, true, true),
    Write(O::DS_WRITE_B16, 16),
    Read(O::DS_READ_B32, 32),
    Read(O::DS_READ2_B32, 32, true),
    Read(O::DS_READ2ST64_B32, 32, true, true),
    Read(O::DS_READ_B64, 64),
    Read(O::DS_READ2_B64, 64, true),
    Read(O::DS_READ2ST64_B64, 64, true, true),
    Read(O::DS_READ_U16, 16),
    CmpSt(O::DS_CMPST_B32, 32, false),
    CmpSt(O::DS_CMPST_RTN_B32, 32, true),
    CmpSt(O::DS_CMPST_B64, 64, false),
    CmpSt(O::DS_CMPST_RTN_B64, 64, true),
    {O::DS_SWIZZLE_B32, DsKind::Swizzle},
    {O::DS_APPEND, DsKind::Append},
    {O::DS_CONSUME, DsKind::Consume},
};

// Linear search that returns the first match, so a second row for the same opcode would have no
// effect. The pointer refers to the static table and stays valid; null means the opcode has no
// row.
const DsRow* FindRow(Opcode opcode) {
    const auto it = std::ranges::find(DS_ROWS, opcode, &DsRow::opcode);
    return it == std::end(DS_ROWS) ? nullptr : &*it;
}

// OFFSET1:OFFSET0 as one 16-bit byte offset.
u32 Offset16(const GcnInst& inst) {
    // OFFSET0 is the low byte: offset0 = 0x10 and offset1 = 0x01 give 0x110. Only the
    // single-address forms may combine them this way; the two-address forms treat each byte as its
    // own offset.
    return u32(inst.control.ds.offset0) | (u32(inst.control.ds.offset1) << 8);
}

// Element shift of the two-address forms: the offsets count elements, or
// 64-element strides.
u32 DualShift(u32 bit_size, bool stride) {
    // log2 of the element size in bytes, plus 6 for the factor of 64. An offset of 3 becomes 3 <<
    // 2 = 12 bytes for 32-bit elements, 3 << 8 = 768 with the stride, and 3 << 9 = 1536 for 64-bit
    // elements with the stride.
    return (bit_size == 64 ? 3 : 2) + (stride ? 6 : 0);
}

// Uses the operand's code directly as a vector register index, with plus reaching the following
// registers of a wider value.
IR::VectorReg Vreg(const InstOperand& operand, u32 plus = 0) {
    return static_cast<IR::VectorReg>(operand.code + plus);
}

} // namespace

void Translator::EmitDataShare(const GcnInst& inst) {
    const DsRow* row = FindRow(inst.opcode);
    if (!row) {
        // An opcode without a row is logged and nothing is emitted for it here.
        return LogMissingOpcode(inst);
    }
    switch (row->kind) {
    case DsKind::Write:
        return DS_WRITE(row->bit_size, false, row->dual, row->stride, inst);
    case DsKind::Read:
        return DS_READ(row->bit_size, false, row->dual, row->stride, inst);
    case DsKind::Atomic:
        return DS_OP<IR::U32>(inst, row->atomic, row->returns);
    case DsKind::Atomic64:
        return DS_OP<IR::U64>(inst, row->atomic, row->returns);
    case DsKind::CmpSt:
        return DS_CMPST(row->bit_size, row->returns, inst);
    case DsKind::Swizzle:
        return DS_SWIZZLE_B32(inst);
    case DsKind::Append:
        return DS_APPEND(inst);
    case DsKind::Consume:
        return DS_CONSUME(inst);
    }
    // Every kind returns from its case, so this is reached only if an enumerator is added without
    // a case.
    UNREACHABLE();
}

// The datum of one write, from DATA0 or DATA1 (and the next register for
// 64-bit data).
IR::Value Translator::DsDatum(u32 bit_size, const InstOperand& data) {
    switch (bit_size) {
    case 64:
        // The first component becomes the low word, matching the order in which DsStoreLoaded
        // unpacks a 64-bit value.
        return ir.PackUint2x32(
            ir.CompositeConstruct(ir.GetVectorReg(Vreg(data)), ir.GetVectorReg(Vreg(data, 1))));
    case 16:
        // Keeps the low 16 bits of the register.
        return ir.UConvert(16, ir.GetVectorReg(Vreg(data)));
    default:
        return ir.GetVectorReg(Vreg(data));
    }
}

void Translator::DS_WRITE(u32 bit_size, bool, bool is_pair, bool stride64, const GcnInst& inst) {
    const u32 offset = Offset16(inst);
    if (info.hw_stage == HwStage::fs) {
        // offset0 is the low byte of the offset, so this accepts only multiples of 256: 0x0300
        // passes and 0x0304 does not. The address operand is not used on this path.
        ASSERT_MSG(bit_size == 32 && !is_pair && inst.control.ds.offset0 == 0,
                   "Unexpected shared memory offset alignment: {}", offset);
        const auto scratch = static_cast<IR::VectorReg>(GetScratchVgpr(offset));
        ir.SetVectorReg(scratch, ir.GetVectorReg(Vreg(inst.src[1])));
        return;
    }
    const IR::U32 address = ir.GetVectorReg(Vreg(inst.src[0]));
    const bool gds = inst.control.ds.gds;
    const int size = static_cast<int>(bit_size);
    if (is_pair) {
        const u32 shift = DualShift(bit_size, stride64);
        // Both elements share the base address, and each offset byte is scaled on its own. The
        // offset1 write is emitted second, so its datum lands last if both offsets name the same
        // element.
        const IR::U32 a0{ir.IAdd(address, ir.Imm32(u32(inst.control.ds.offset0) << shift))};
        ir.WriteShared(size, DsDatum(bit_size, inst.src[1]), a0, gds);
        const IR::U32 a1{ir.IAdd(address, ir.Imm32(u32(inst.control.ds.offset1) << shift))};
        ir.WriteShared(size, DsDatum(bit_size, inst.src[2]), a1, gds);
        return;
    }
    const IR::U32 at{ir.IAdd(address, ir.Imm32(offset))};
    ir.WriteShared(size, DsDatum(bit_size, inst.src[1]), at, gds);
}

// Writes one loaded value to the registers from `first` on: 64-bit values
// take two registers, low word first; 16-bit values are zero-extended.
void Translator::DsStoreLoaded(u32 bit_size, const IR::Value& value, u32 first) {
    const auto reg = static_cast<IR::VectorReg>(first);
    if (bit_size == 64) {
        const IR::Value halves = ir.UnpackUint2x32(IR::U64{value});
        ir.SetVectorReg(reg, IR::U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(reg + 1, IR::U32{ir.CompositeExtract(halves, 1)});
        return;
    }
    if (bit_size == 16) {
        return ir.SetVectorReg(reg, IR::U32{ir.UConvert(32, IR::U16{value})});
    }
    ir.SetVectorReg(reg, IR::U32{value});
}

void Translator::DS_READ(u32 bit_size, bool, bool is_pair, bool stride64, const GcnInst& inst) {
    const u32 offset = Offset16(inst);
    const u32 vdst = inst.dst[0].code;
    if (info.hw_stage == HwStage::fs) {
        ASSERT_MSG(bit_size == 32 && !is_pair && inst.control.ds.offset0 == 0,
                   "Unexpected shared memory offset alignment: {}", offset);
        // Looks the register up by the same offset key as DS_WRITE, which is how a read finds what
        // an earlier write in the lane stored.
        const auto scratch = static_cast<IR::VectorReg>(GetScratchVgpr(offset));
        ir.SetVectorReg(static_cast<IR::VectorReg>(vdst), ir.GetVectorReg(scratch));
        return;
    }
    // Fetched once, before any destination register is set. In the two-address form the first
    // result may overwrite the address register, and the second address must still use the old
    // value.
    const IR::U32 address = ir.GetVectorReg(Vreg(inst.src[0]));
    const bool gds = inst.control.ds.gds;
    const int size = static_cast<int>(bit_size);
    if (is_pair) {
        const u32 shift = DualShift(bit_size, stride64);
        // Registers taken by one element, so the second result follows the first: a 64-bit pair
        // fills vdst to vdst + 3.
        const u32 regs = bit_size == 64 ? 2 : 1;
        const IR::U32 a0{ir.IAdd(address, ir.Imm32(u32(inst.control.ds.offset0) << shift))};
        const IR::Value first = ir.LoadShared(size, false, a0, gds);
        DsStoreLoaded(bit_size, first, vdst);
        const IR::U32 a1{ir.IAdd(address, ir.Imm32(u32(inst.control.ds.offset1) << shift))};
        const IR::Value second = ir.LoadShared(size, false, a1, gds);
        DsStoreLoaded(bit_size, second, vdst + regs);
        return;
    }
    const IR::U32 at{ir.IAdd(address, ir.Imm32(offset))};
    DsStoreLoaded(bit_size, ir.LoadShared(size, false, at, gds), vdst);
}

// T sets the width of the operand and the result; the address is 32-bit either way.
template <typename T>
void Translator::DS_OP(const GcnInst& inst, AtomicOp op, bool rtn) {
    constexpr bool is64 = std::is_same_v<T, IR::U64>;
    const bool gds = inst.control.ds.gds;
    const IR::U32 base = GetSrcU32(inst.src[0]);
    T data{};
    if constexpr (is64) {
        data = GetSrc64U64(inst.src[1]);
    } else {
        data = GetSrcU32(inst.src[1]);
    }
    const IR::U32 address{ir.IAdd(base, ir.Imm32(Offset16(inst)))};
    // The lambda runs at once and emits exactly one atomic. Signed and unsigned minimum or maximum
    // share an IR call and differ only in the flag derived from op. Compare-and-swap is not
    // handled here, because its rows go to DS_CMPST.
    const IR::Value original = [&]() -> IR::Value {
        switch (op) {
        case AtomicOp::Add:
            return ir.SharedAtomicIAdd(address, data, gds);
        case AtomicOp::Sub:
            return ir.SharedAtomicISub(address, data, gds);
        case AtomicOp::Smin:
        case AtomicOp::Umin:
            return ir.SharedAtomicIMin(address, data, op == AtomicOp::Smin, gds);
        case AtomicOp::Smax:
        case AtomicOp::Umax:
            return ir.SharedAtomicIMax(address, data, op == AtomicOp::Smax, gds);
        case AtomicOp::And:
            return ir.SharedAtomicAnd(address, data, gds);
        case AtomicOp::Or:
            return ir.SharedAtomicOr(address, data, gds);
        case AtomicOp::Xor:
            return ir.SharedAtomicXor(address, data, gds);
        case AtomicOp::Inc:
            return ir.SharedAtomicInc(address, data, gds);
        case AtomicOp::Dec:
            return ir.SharedAtomicDec(address, data, gds);
        default:
            UNREACHABLE();
        }
    }();
    // The atomic has already been emitted at this point; only the register write is skipped.
    if (!rtn) {
        return;
    }
    if constexpr (is64) {
        SetDst64(inst.dst[0], IR::U64{original});
    } else {
        SetDst(inst.dst[0], IR::U32{original});
    }
}

// The template body lives in this source file, so callers elsewhere link against these two
// instantiations.
template void Translator::DS_OP<IR::U32>(const GcnInst&, AtomicOp, bool);
template void Translator::DS_OP<IR::U64>(const GcnInst&, AtomicOp, bool);

void Translator::DS_CMPST(u32 bit_size, bool rtn, const GcnInst& inst) {
    const bool gds = inst.control.ds.gds;
    const IR::U32 address{ir.IAdd(GetSrcU32(inst.src[0]), ir.Imm32(Offset16(inst)))};
    if (bit_size == 64) {
        const IR::U64 compare = GetSrc64U64(inst.src[1]);
        const IR::U64 value = GetSrc64U64(inst.src[2]);
        // The instruction supplies the comparison value first and the new value second, while the
        // IR call takes the new value first.
        const IR::U64 old{ir.SharedAtomicCmpSwap(address, value, compare, gds)};
        if (rtn) {
            SetDst64(inst.dst[0], old);
        }
        return;
    }
    const IR::U32 compare = GetSrcU32(inst.src[1]);
    const IR::U32 value = GetSrcU32(inst.src[2]);
    const IR::U32 old{ir.SharedAtomicCmpSwap(address, value, compare, gds)};
    if (rtn) {
        SetDst(inst.dst[0], old);
    }
}

void Translator::DS_SWIZZLE_B32(const GcnInst& inst) {
    const u32 offset = Offset16(inst);
    const IR::U32 data = GetSrcU32(inst.src[0]);
    if (offset & 0x8000) {
        // Quad mode: four 2-bit lane selectors, lane 0 of the quad lowest.
        const u32 selectors = offset & 0xFF;
        // These four bytes repeat one selector in all four positions, so the whole quad reads a
        // single lane and any selector, here the lowest, names it: 0xAA gives lane 2.
        if (selectors == 0x00 || selectors == 0x55 || selectors == 0xAA || selectors == 0xFF) {
            return SetDst(inst.dst[0], ir.QuadBroadcast(data, ir.Imm32(offset & 3)));
        }
        const IR::U32 lane = ir.LaneId();
        // Twice the lane's position in the quad is the bit position of its selector. With
        // selectors 0xB1, lane 6 has position 2 and shift 4, which extracts 3; its quad starts at
        // lane 4, so it reads lane 7.
        const IR::U32 shift{ir.ShiftLeftLogical(ir.BitwiseAnd(lane, ir.Imm32(3u)), ir.Imm32(1u))};
        const IR::U32 selector = ir.BitFieldExtract(ir.Imm32(selectors), shift, ir.Imm32(2u));
        const IR::U32 target{ir.BitwiseOr(ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFFCu)), selector)};
        return SetDst(inst.dst[0], ir.Shuffle(data, target));
    }
    // Bit mode over groups of 32 lanes.
    const u32 and_mask = offset & 0x1F;
    const u32 or_mask = (offset >> 5) & 0x1F;
    const u32 xor_mask = (offset >> 10) & 0x1F;
    // With all lane bits kept and none forced, only the xor remains. Offset 0x041F has xor mask 1
    // and swaps neighbouring lanes.
    if (and_mask == 31 && or_mask == 0) {
        return SetDst(inst.dst[0], ir.ShuffleXor(data, ir.Imm32(xor_mask)));
    }
    const IR::U32 lane = ir.LaneId();
    const IR::U32 in_group{ir.BitwiseAnd(lane, ir.Imm32(31u))};
    const IR::U32 group{ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFE0u))};
    const IR::U32 picked{
        ir.BitwiseOr(ir.BitwiseAnd(in_group, ir.Imm32(and_mask | 0xE0u)), ir.Imm32(or_mask))};
    // The masks act on the lane's index within its group, applied as and, or, xor; the group bits
    // are put back last so the source stays in the same group. For offset 0x083E (and 30, or 1,
    // xor 2), lane 38 has index 6, which becomes 7, then 5, and reads lane 37.
    const IR::U32 target{ir.BitwiseOr(ir.BitwiseXor(picked, ir.Imm32(xor_mask)), group)};
    SetDst(inst.dst[0], ir.Shuffle(data, target));
}

// The dword index of the counter: M0 bits 16..31 plus the offset, in bytes.
IR::U32 Translator::DsCounterIndex(const GcnInst& inst) {
    const IR::U32 base = ir.BitFieldExtract(ir.GetM0(), ir.Imm32(16u), ir.Imm32(16u));
    // The sum is in bytes and the shift turns it into a dword index: a base of 0x40 with offset 4
    // gives 0x44 >> 2 = 17.
    return IR::U32{ir.ShiftRightLogical(ir.IAdd(base, ir.Imm32(Offset16(inst))), ir.Imm32(2u))};
}

void Translator::DS_APPEND(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataAppend(DsCounterIndex(inst)));
}

void Translator::DS_CONSUME(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataConsume(DsCounterIndex(inst)));
}

} // namespace Shader::Gcn

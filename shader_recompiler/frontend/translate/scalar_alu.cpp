// Scalar ALU instructions (SOP2, SOP1, SOPK, SOPC). Every handler reads all
// its sources before it writes, so a destination that is also a source reads
// its old value.

#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using Handler = void (*)(Translator&, const GcnInst&);
using HandlerTable = std::array<Handler, OpcodeLimit>;

// Wraps a call in a lambda without captures, which converts to the plain function pointer that
// Handler needs. The body can use t and inst by name; a comma outside parentheses would split the
// macro argument.
#define H(body) [](Translator& t, const GcnInst& inst) { body; }

// Pairs an opcode with its handler. Rows can stand in any order, because MakeTable places them by
// opcode number.
struct Row {
    Opcode opcode;
    Handler handler;
};

// Opcodes with a translation; the rest of the category is logged as missing.
constexpr Row SCALAR_ALU_ROWS[] = {
    // SOP2
    {Opcode::S_ADD_U32, H(t.S_ADD_U32(inst))},
    {Opcode::S_SUB_U32, H(t.S_SUB_U32(inst))},
    {Opcode::S_ADD_I32, H(t.S_ADD_I32(inst))},
    {Opcode::S_SUB_I32, H(t.S_SUB_I32(inst))},
    {Opcode::S_ADDC_U32, H(t.S_ADDC_U32(inst))},
    {Opcode::S_SUBB_U32, H(t.S_SUBB_U32(inst))},
    {Opcode::S_MIN_I32, H(t.S_MIN_U32(true, inst))},
    {Opcode::S_MIN_U32, H(t.S_MIN_U32(false, inst))},
    {Opcode::S_MAX_I32, H(t.S_MAX_U32(true, inst))},
    {Opcode::S_MAX_U32, H(t.S_MAX_U32(false, inst))},
    {Opcode::S_CSELECT_B32, H(t.S_CSELECT_B32(inst))},
    {Opcode::S_CSELECT_B64, H(t.S_CSELECT_B64(inst))},
    {Opcode::S_AND_B32, H(t.S_AND_B32(NegateMode::None, inst))},
    {Opcode::S_ANDN2_B32, H(t.S_AND_B32(NegateMode::Src1, inst))},
    {Opcode::S_NAND_B32, H(t.S_AND_B32(NegateMode::Result, inst))},
    {Opcode::S_OR_B32, H(t.S_OR_B32(inst))},
    {Opcode::S_XOR_B32, H(t.S_XOR_B32(inst))},
    {Opcode::S_AND_B64, H(t.S_AND_B64(NegateMode::None, inst))},
    {Opcode::S_ANDN2_B64, H(t.S_AND_B64(NegateMode::Src1, inst))},
    {Opcode::S_NAND_B64, H(t.S_AND_B64(NegateMode::Result, inst))},
    {Opcode::S_OR_B64, H(t.S_OR_B64(NegateMode::None, false, inst))},
    {Opcode::S_ORN2_B64, H(t.S_OR_B64(NegateMode::Src1, false, inst))},
    {Opcode::S_NOR_B64, H(t.S_OR_B64(NegateMode::Result, false, inst))},
    {Opcode::S_XOR_B64, H(t.S_OR_B64(NegateMode::None, true, inst))},
    {Opcode::S_XNOR_B64, H(t.S_OR_B64(NegateMode::Result, true, inst))},
    {Opcode::S_LSHL_B32, H(t.S_LSHL_B32(inst))},
    {Opcode::S_LSHL_B64, H(t.S_LSHL_B64(inst))},
    {Opcode::S_LSHR_B32, H(t.S_LSHR_B32(inst))},
    {Opcode::S_ASHR_I32, H(t.S_ASHR_I32(inst))},
    {Opcode::S_ASHR_I64, H(t.S_ASHR_I64(inst))},
    {Opcode::S_LSHR_B64, H(t.S_LSHR_B64(inst))},
    {Opcode::S_BFM_B32, H(t.S_BFM_B32(inst))},
    {Opcode::S_MUL_I32, H(t.S_MUL_I32(inst))},
    {Opcode::S_BFE_U32, H(t.S_BFE(false, inst))},
    {Opcode::S_BFE_I32, H(t.S_BFE(true, inst))},
    {Opcode::S_ABSDIFF_I32, H(t.S_ABSDIFF_I32(inst))},
    // SOP1
    {Opcode::S_MOV_B32, H(t.S_MOV(inst))},
    {Opcode::S_MOV_B64, H(t.S_MOV_B64(inst))},
    {Opcode::S_NOT_B32, H(t.S_NOT_B32(inst))},
    {Opcode::S_NOT_B64, H(t.S_NOT_B64(inst))},
    {Opcode::S_WQM_B64, H((void)t; (void)inst)},
    {Opcode::S_BREV_B32, H(t.S_BREV_B32(inst))},
    {Opcode::S_BCNT1_I32_B32, H(t.S_BCNT1_I32_B32(inst))},
    {Opcode::S_BCNT1_I32_B64, H(t.S_BCNT1_I32_B64(inst))},
    {Opcode::S_FF1_I32_B32, H(t.S_FF1_I32_B32(inst))},
    {Opcode::S_FF1_I32_B64, H(t.S_FF1_I32_B64(inst))},
    {Opcode::S_FLBIT_I32_B32, H(t.S_FLBIT_I32_B32(inst))},
    {Opcode::S_FLBIT_I32_B64, H(t.S_FLBIT_I32_B64(inst))},
    {Opcode::S_BITSET0_B32, H(t.S_BITSET_B32(0, inst))},
    {Opcode::S_BITSET1_B32, H(t.S_BITSET_B32(1, inst))},
    {Opcode::S_BITSET0_B64, H(t.S_BITSET_B64(0, inst))},
    {Opcode::S_BITSET1_B64, H(t.S_BITSET_B64(1, inst))},
    {Opcode::S_AND_SAVEEXEC_B64, H(t.S_SAVEEXEC_B64(NegateMode::None, false, inst))},
    {Opcode::S_ORN2_SAVEEXEC_B64, H(t.S_SAVEEXEC_B64(NegateMode::Src1, true, inst))},
    {Opcode::S_ABS_I32, H(t.S_ABS_I32(inst))},
};

// Signed and unsigned variants share one handler and differ in the flag. The bit tests pass the
// bit value that sets SCC and the operand width.
constexpr Row SOPC_ROWS[] = {
    {Opcode::S_CMP_EQ_I32, H(t.S_CMP(ConditionOp::EQ, true, inst))},
    {Opcode::S_CMP_LG_I32, H(t.S_CMP(ConditionOp::LG, true, inst))},
    {Opcode::S_CMP_GT_I32, H(t.S_CMP(ConditionOp::GT, true, inst))},
    {Opcode::S_CMP_GE_I32, H(t.S_CMP(ConditionOp::GE, true, inst))},
    {Opcode::S_CMP_LT_I32, H(t.S_CMP(ConditionOp::LT, true, inst))},
    {Opcode::S_CMP_LE_I32, H(t.S_CMP(ConditionOp::LE, true, inst))},
    {Opcode::S_CMP_EQ_U32, H(t.S_CMP(ConditionOp::EQ, false, inst))},
    {Opcode::S_CMP_LG_U32, H(t.S_CMP(ConditionOp::LG, false, inst))},
    {Opcode::S_CMP_GT_U32, H(t.S_CMP(ConditionOp::GT, false, inst))},
    {Opcode::S_CMP_GE_U32, H(t.S_CMP(ConditionOp::GE, false, inst))},
    {Opcode::S_CMP_LT_U32, H(t.S_CMP(ConditionOp::LT, false, inst))},
    {Opcode::S_CMP_LE_U32, H(t.S_CMP(ConditionOp::LE, false, inst))},
    {Opcode::S_BITCMP0_B32, H(t.S_BITCMP(false, 32, inst))},
    {Opcode::S_BITCMP1_B32, H(t.S_BITCMP(true, 32, inst))},
    {Opcode::S_BITCMP0_B64, H(t.S_BITCMP(false, 64, inst))},
    {Opcode::S_BITCMP1_B64, H(t.S_BITCMP(true, 64, inst))},
};

// In this encoding the destination field can also be a source: the compares just read it, while
// the conditional move, add and multiply read and rewrite it.
constexpr Row SOPK_ROWS[] = {
    {Opcode::S_MOVK_I32, H(t.S_MOVK(false, inst))},
    {Opcode::S_CMOVK_I32, H(t.S_MOVK(true, inst))},
    {Opcode::S_CMPK_EQ_I32, H(t.S_CMPK(ConditionOp::EQ, true, inst))},
    {Opcode::S_CMPK_LG_I32, H(t.S_CMPK(ConditionOp::LG, true, inst))},
    {Opcode::S_CMPK_GT_I32, H(t.S_CMPK(ConditionOp::GT, true, inst))},
    {Opcode::S_CMPK_GE_I32, H(t.S_CMPK(ConditionOp::GE, true, inst))},
    {Opcode::S_CMPK_LT_I32, H(t.S_CMPK(ConditionOp::LT, true, inst))},
    {Opcode::S_CMPK_LE_I32, H(t.S_CMPK(ConditionOp::LE, true, inst))},
    {Opcode::S_CMPK_EQ_U32, H(t.S_CMPK(ConditionOp::EQ, false, inst))},
    {Opcode::S_CMPK_LG_U32, H(t.S_CMPK(ConditionOp::LG, false, inst))},
    {Opcode::S_CMPK_GT_U32, H(t.S_CMPK(ConditionOp::GT, false, inst))},
    {Opcode::S_CMPK_GE_U32, H(t.S_CMPK(ConditionOp::GE, false, inst))},
    {Opcode::S_CMPK_LT_U32, H(t.S_CMPK(ConditionOp::LT, false, inst))},
    {Opcode::S_CMPK_LE_U32, H(t.S_CMPK(ConditionOp::LE, false, inst))},
    {Opcode::S_ADDK_I32, H(t.S_ADDK_I32(inst))},
    {Opcode::S_MULK_I32, H(t.S_MULK_I32(inst))},
};

#undef H

// Turns the rows into an array indexed by opcode, so dispatch is a single lookup. Opcodes without
// a row keep a null handler, which Dispatch checks for. If an opcode had two rows, the later one
// would win.
template <std::size_t N>
constexpr HandlerTable MakeTable(const Row (&rows)[N]) {
    HandlerTable table{};
    for (const Row& row : rows) {
        table[static_cast<u32>(row.opcode)] = row.handler;
    }
    return table;
}

// Built at compile time, so a row whose opcode does not fit below OpcodeLimit fails to compile.
constexpr HandlerTable SCALAR_ALU_TABLE = MakeTable(SCALAR_ALU_ROWS);
constexpr HandlerTable SOPC_TABLE = MakeTable(SOPC_ROWS);
constexpr HandlerTable SOPK_TABLE = MakeTable(SOPK_ROWS);

// The range test comes first, since an opcode past the table's end must not be used as an index.
// Both that case and a null entry are reported through LogMissingOpcode, and no IR is emitted here
// for the instruction.
void Dispatch(const HandlerTable& table, Translator& t, const GcnInst& inst) {
    const u32 op = static_cast<u32>(inst.opcode);
    if (op < table.size() && table[op]) {
        return table[op](t, inst);
    }
    t.LogMissingOpcode(inst);
}

// The SOPK immediate, sign-extended for every opcode.
u32 SimmOf(const GcnInst& inst) {
    // The cast to s16 makes bit 15 the sign: 0xFFFE becomes 0xFFFFFFFE, which is -2.
    return static_cast<u32>(static_cast<s32>(static_cast<s16>(inst.control.sopk.simm)));
}
// The unsigned compares take it zero-extended.
u32 UimmOf(const GcnInst& inst) {
    return inst.control.sopk.simm & 0xFFFFu;
}

} // namespace

// SOPK and SOPC have tables of their own; SOP1, SOP2 and whatever else arrives here share the main
// one.
void Translator::EmitScalarAlu(const GcnInst& inst) {
    switch (inst.encoding()) {
    case InstEncoding::SOPK:
        return EmitSOPK(inst);
    case InstEncoding::SOPC:
        return EmitSOPC(inst);
    default:
        return Dispatch(SCALAR_ALU_TABLE, *this, inst);
    }
}

void Translator::EmitSOPC(const GcnInst& inst) {
    Dispatch(SOPC_TABLE, *this, inst);
}

void Translator::EmitSOPK(const GcnInst& inst) {
    Dispatch(SOPK_TABLE, *this, inst);
}

// Arithmetic.

void Translator::S_ADD_U32(const GcnInst& inst) {
    // Sources are turned into IR values before SetDst, so the carry test below still sees the old
    // a when the destination is the same register.
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    const IR::U32 r{ir.IAdd(a, b)};
    SetDst(inst.dst[0], r);
    // The carry out shows as an unsigned wrap: 0xFFFFFFFF + 2 gives 1, which is below a, so SCC is
    // set.
    ir.SetScc(ir.ILessThan(r, a, false));
}

void Translator::S_SUB_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.ISub(a, b)});
    // SCC is the borrow, set when b exceeds a as unsigned numbers: 3 - 5 sets it, 5 - 5 does not.
    ir.SetScc(ir.IGreaterThan(b, a, false));
}

namespace {

// Signed overflow from the sign bits of the operands and the result.
IR::U1 SignedOverflow(IR::IREmitter& ir, const IR::U32& a, const IR::U32& b, const IR::U32& r,
                      bool is_sub) {
    // An addition can overflow when both operands have the same sign, a subtraction when the signs
    // differ; in either case it did if the result's sign is not that of a. For 0x7FFFFFFF + 1, sa
    // and sb are 0 and sr is 1, so the result is true.
    const IR::U32 sa{ir.ShiftRightLogical(a, ir.Imm32(31u))};
    const IR::U32 sb{ir.ShiftRightLogical(b, ir.Imm32(31u))};
    const IR::U32 sr{ir.ShiftRightLogical(r, ir.Imm32(31u))};
    const IR::U1 operands = is_sub ? ir.INotEqual(sa, sb) : ir.IEqual(sa, sb);
    return ir.LogicalAnd(operands, ir.INotEqual(sa, sr));
}

} // namespace

void Translator::S_ADD_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    const IR::U32 r{ir.IAdd(a, b)};
    SetDst(inst.dst[0], r);
    // Here SCC means signed overflow and not carry, which is what separates this from S_ADD_U32;
    // the sum has the same bits.
    ir.SetScc(SignedOverflow(ir, a, b, r, false));
}

void Translator::S_SUB_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    const IR::U32 r{ir.ISub(a, b)};
    SetDst(inst.dst[0], r);
    // For 0x80000000 - 1 the operand signs differ and the result 0x7FFFFFFF has lost the sign of
    // a, so SCC is set.
    ir.SetScc(SignedOverflow(ir, a, b, r, true));
}

void Translator::S_ADDC_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    // The carry in has to be read before SetScc replaces it with the carry out.
    const IR::U32 c{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 t{ir.IAdd(a, b)};
    const IR::U32 r{ir.IAdd(t, c)};
    SetDst(inst.dst[0], r);
    // Either of the two additions can wrap, so both are tested. With a = 0xFFFFFFFF, b = 0 and
    // carry 1, the first sum does not wrap but the second goes to 0, and SCC is set.
    ir.SetScc(ir.LogicalOr(ir.ILessThan(t, a, false), ir.ILessThan(r, t, false)));
}

void Translator::S_SUBB_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    // The borrow in is the SCC left by the preceding low-word subtraction, read before it is
    // overwritten.
    const IR::U32 c{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 t{ir.ISub(a, b)};
    const IR::U32 r{ir.ISub(t, c)};
    SetDst(inst.dst[0], r);
    // The second test catches a borrow caused by the carry alone: with a = b = 5 and c = 1, t is
    // 0, r is 0xFFFFFFFF and c > t sets SCC.
    ir.SetScc(ir.LogicalOr(ir.IGreaterThan(b, a, false), ir.IGreaterThan(c, t, false)));
}

void Translator::S_MIN_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    const IR::U32 r = ir.IMin(a, b, is_signed);
    SetDst(inst.dst[0], r);
    // SCC says that the first source was chosen. It is found by comparing the result with a, so a
    // tie sets it too.
    ir.SetScc(ir.IEqual(r, a));
}

void Translator::S_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    const IR::U32 r = ir.IMax(a, b, is_signed);
    SetDst(inst.dst[0], r);
    // As in S_MIN_U32, equal sources set SCC, because the result then matches a.
    ir.SetScc(ir.IEqual(r, a));
}

void Translator::S_MUL_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    // Keeps the low 32 bits of the product, which are the same for signed and unsigned factors.
    // SCC is left alone.
    SetDst(inst.dst[0], IR::U32{ir.IMul(a, b)});
}

void Translator::S_ABSDIFF_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    // The difference wraps at 32 bits before its absolute value is taken: 3 and 5 give -2 and then
    // 2, with SCC set because the result is not zero.
    const IR::U32 r = ir.IAbs(IR::U32{ir.ISub(a, b)});
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_ABS_I32(const GcnInst& inst) {
    const IR::U32 r = ir.IAbs(GetSrcU32(inst.src[0]));
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

// Selects and moves.

void Translator::S_CSELECT_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    // Consumes SCC without changing it, so several selects can follow one compare.
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), a, b)});
}

void Translator::S_CSELECT_B64(const GcnInst& inst) {
    const IR::U64 a = GetSrc64U64(inst.src[0]);
    const IR::U64 b = GetSrc64U64(inst.src[1]);
    SetDst64(inst.dst[0], IR::U64{ir.Select(ir.GetScc(), a, b)});
}

void Translator::S_MOV(const GcnInst& inst) {
    SetDst(inst.dst[0], GetSrcU32(inst.src[0]));
}

void Translator::S_MOV_B64(const GcnInst& inst) {
    SetDst64(inst.dst[0], GetSrc64U64(inst.src[0]));
}

// Loads the sign-extended immediate, either unconditionally or just when SCC is set.
void Translator::S_MOVK(bool conditional, const GcnInst& inst) {
    const IR::U32 k = ir.Imm32(SimmOf(inst));
    if (!conditional) {
        return SetDst(inst.dst[0], k);
    }
    // The conditional form is emitted as a select, not a branch, so the old destination is read
    // and written back when SCC is clear.
    const IR::U32 d = GetSrcU32(inst.dst[0]);
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), k, d)});
}

// Bitwise operations.

void Translator::S_AND_B32(NegateMode negate, const GcnInst& inst) {
    // One body serves three opcodes. Src1 inverts b first and gives a & ~b; Result inverts the
    // outcome and gives ~(a & b). SCC is computed after the inversion, so it describes the value
    // that is written.
    const IR::U32 a = GetSrcU32(inst.src[0]);
    IR::U32 b = GetSrcU32(inst.src[1]);
    if (negate == NegateMode::Src1) {
        b = IR::U32{ir.BitwiseNot(b)};
    }
    IR::U32 r{ir.BitwiseAnd(a, b)};
    if (negate == NegateMode::Result) {
        r = IR::U32{ir.BitwiseNot(r)};
    }
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_OR_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    const IR::U32 r{ir.BitwiseOr(a, b)};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_XOR_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    const IR::U32 r{ir.BitwiseXor(a, b)};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

// The 64-bit mask operations set SCC to the invocation's own bit of the
// result, before the result is written.
void Translator::S_AND_B64(NegateMode negate, const GcnInst& inst) {
    const IR::U64 a = GetSrc64U64(inst.src[0]);
    IR::U64 b = GetSrc64U64(inst.src[1]);
    if (negate == NegateMode::Src1) {
        b = IR::U64{ir.BitwiseNot(b)};
    }
    // With a = 0xC and b = 0xA, the plain form gives 0x8 and the Src1 form gives 0x4.
    IR::U64 r{ir.BitwiseAnd(a, b)};
    if (negate == NegateMode::Result) {
        r = IR::U64{ir.BitwiseNot(r)};
    }
    ir.SetScc(ir.InverseBallot(r));
    SetDst64(inst.dst[0], r);
}

// Covers OR, ORN2, NOR, XOR and XNOR. is_xor picks the operation, and negate inverts b beforehand
// or the result afterwards, so XNOR is XOR with the result inverted.
void Translator::S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst) {
    const IR::U64 a = GetSrc64U64(inst.src[0]);
    IR::U64 b = GetSrc64U64(inst.src[1]);
    if (negate == NegateMode::Src1) {
        b = IR::U64{ir.BitwiseNot(b)};
    }
    IR::U64 r{is_xor ? ir.BitwiseXor(a, b) : ir.BitwiseOr(a, b)};
    if (negate == NegateMode::Result) {
        r = IR::U64{ir.BitwiseNot(r)};
    }
    ir.SetScc(ir.InverseBallot(r));
    SetDst64(inst.dst[0], r);
}

void Translator::S_NOT_B32(const GcnInst& inst) {
    const IR::U32 r{ir.BitwiseNot(GetSrcU32(inst.src[0]))};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_NOT_B64(const GcnInst& inst) {
    const IR::U64 r{ir.BitwiseNot(GetSrc64U64(inst.src[0]))};
    // SCC follows the rule of the other 64-bit mask operations, the invocation's own bit, and not
    // the non-zero test of S_NOT_B32.
    ir.SetScc(ir.InverseBallot(r));
    SetDst64(inst.dst[0], r);
}

// Saves exec to the destination and then combines it with the source to form the new exec.
void Translator::S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst) {
    const IR::U64 old = ir.Ballot(ir.GetExec());
    // Read before the destination is written, since the saved mask may go into the same register
    // pair that supplies the source.
    const IR::U64 s = GetSrc64U64(inst.src[0]);
    SetDst64(inst.dst[0], old);
    // The operand inverted by Src1 is the old exec, not the instruction's source. With old = 0xC
    // and s = 0xA, the AND form gives 0x8, while the ORN2 form has 0xB in its low four bits.
    const IR::U64 x = negate == NegateMode::Src1 ? IR::U64{ir.BitwiseNot(old)} : old;
    IR::U64 r{is_or ? ir.BitwiseOr(x, s) : ir.BitwiseAnd(x, s)};
    if (negate == NegateMode::Result) {
        r = IR::U64{ir.BitwiseNot(r)};
    }
    // Exec and SCC both get this invocation's bit of the new mask, so a branch on SCC after this
    // follows the lane's own state.
    const IR::U1 e = ir.InverseBallot(r);
    ir.SetExec(e);
    ir.SetScc(e);
}

// Shifts and bit fields.

void Translator::S_LSHL_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    // The count is taken modulo 32, so a count of 33 shifts by 1. Without the mask, the IR shift
    // would get a count beyond the width of the value.
    const IR::U32 r{ir.ShiftLeftLogical(a, IR::U32{ir.BitwiseAnd(b, ir.Imm32(31u))})};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_LSHR_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    // Zeros enter from the top: 0x80000000 shifted by 4 gives 0x08000000.
    const IR::U32 r{ir.ShiftRightLogical(a, IR::U32{ir.BitwiseAnd(b, ir.Imm32(31u))})};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_ASHR_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    // Copies of the sign bit enter from the top: 0x80000000 shifted by 4 gives 0xF8000000.
    const IR::U32 r{ir.ShiftRightArithmetic(a, IR::U32{ir.BitwiseAnd(b, ir.Imm32(31u))})};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

namespace {

// The low half of a 64-bit value. The IR has no 64-to-32-bit integer
// conversion, so the value is split instead.
IR::U32 Low32(IR::IREmitter& ir, const IR::U64& value) {
    return IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(value), 0)};
}

} // namespace

// The count is bits 5:0 of a 32-bit S1, which may be any 32-bit scalar (M0,
// VCC_HI) and not only a pair.
void Translator::Shift64(IR::U64 (*shift)(IR::IREmitter&, const IR::U64&, const IR::U32&),
                         const GcnInst& inst) {
    // The value is a 64-bit operand but the count goes through the 32-bit reader, so a count in a
    // scalar register does not touch the register after it.
    const IR::U64 a = GetSrc64U64(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    const IR::U64 r = shift(ir, a, IR::U32{ir.BitwiseAnd(b, ir.Imm32(63u))});
    SetDst64(inst.dst[0], r);
    // SCC tests the whole 64-bit result against zero, unlike the lane-mask operations, which take
    // one bit.
    ir.SetScc(ir.INotEqual(r, ir.Imm64(u64{0})));
}

void Translator::S_LSHL_B64(const GcnInst& inst) {
    // The lambda must stay free of captures to convert to the function pointer that Shift64 takes;
    // the emitter and operands arrive as arguments.
    Shift64([](IR::IREmitter& e, const IR::U64& a,
               const IR::U32& n) { return IR::U64{e.ShiftLeftLogical(a, n)}; },
            inst);
}

void Translator::S_LSHR_B64(const GcnInst& inst) {
    Shift64([](IR::IREmitter& e, const IR::U64& a,
               const IR::U32& n) { return IR::U64{e.ShiftRightLogical(a, n)}; },
            inst);
}

void Translator::S_ASHR_I64(const GcnInst& inst) {
    Shift64([](IR::IREmitter& e, const IR::U64& a,
               const IR::U32& n) { return IR::U64{e.ShiftRightArithmetic(a, n)}; },
            inst);
}

// Builds a run of ones from a width in S0 and an offset in S1. Width 4 and offset 8 give 0xF,
// shifted to 0xF00. A width of 32 is masked to 0 and gives an empty mask. SCC is not changed.
void Translator::S_BFM_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    const IR::U32 width{ir.BitwiseAnd(a, ir.Imm32(31u))};
    const IR::U32 offset{ir.BitwiseAnd(b, ir.Imm32(31u))};
    const IR::U32 mask{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(mask, offset)});
}

// Offset S1[4:0], width S1[22:16]; a width past 32 takes every bit left.
void Translator::S_BFE(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    const IR::U32 offset{ir.BitwiseAnd(b, ir.Imm32(31u))};
    // The width field has 7 bits and can reach 127, so it is capped at 32 before the extract. S1 =
    // 0x00040008 means offset 8 and width 4.
    const IR::U32 count = ir.BitFieldExtract(b, ir.Imm32(16u), ir.Imm32(7u));
    const IR::U32 r = FieldExtract(a, offset, ir.IMin(count, ir.Imm32(32u), false), is_signed);
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

// Extracts a field that may run past bit 31. Callers pass an offset below 32 and a width of at
// most 32, as S_BFE does.
IR::U32 Translator::FieldExtract(const IR::U32& base, const IR::U32& offset, const IR::U32& width,
                                 bool is_signed) {
    // When both numbers are known now and the field fits in the register, a single extract is
    // enough.
    if (offset.IsImmediate() && width.IsImmediate() && offset.U32() + width.U32() <= 32) {
        return ir.BitFieldExtract(base, offset, width, is_signed);
    }
    // Shifting the field down to bit 0 first means the extract stays within 32 bits. For offset 28
    // and width 8, the shift leaves the top four bits of base, and the missing upper bits come in
    // as zeros or, when signed, as copies of the sign.
    const IR::U32 shifted{is_signed ? ir.ShiftRightArithmetic(base, offset)
                                    : ir.ShiftRightLogical(base, offset)};
    return ir.BitFieldExtract(shifted, ir.Imm32(0u), width, is_signed);
}

void Translator::S_BREV_B32(const GcnInst& inst) {
    // Bit 0 trades places with bit 31, and so on inwards. SCC is not written.
    SetDst(inst.dst[0], ir.BitReverse(GetSrcU32(inst.src[0])));
}

void Translator::S_BCNT1_I32_B32(const GcnInst& inst) {
    const IR::U32 r = ir.BitCount(GetSrcU32(inst.src[0]));
    SetDst(inst.dst[0], r);
    // Set when the source had at least one bit set.
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_BCNT1_I32_B64(const GcnInst& inst) {
    // The count over 64 bits reaches at most 64, so the destination is a single 32-bit register
    // and not a pair.
    const IR::U32 r = ir.BitCount(GetSrc64U64(inst.src[0]));
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_FF1_I32_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FindILsb(GetSrcU32(inst.src[0])));
}

void Translator::S_FF1_I32_B64(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BallotFindLsb(GetSrc64U64(inst.src[0])));
}

void Translator::S_FLBIT_I32_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    // Counts zeros from the top: for 0x00010000 the highest set bit is 16 and the result is 15.
    const IR::U32 from_top{ir.ISub(ir.Imm32(31u), ir.FindUMsb(a))};
    // A zero source has no highest bit, so the select replaces whatever the subtraction produced
    // with -1.
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.INotEqual(a, ir.Imm32(0u)), from_top, ir.Imm32(-1))});
}

void Translator::S_FLBIT_I32_B64(const GcnInst& inst) {
    const IR::U64 a = GetSrc64U64(inst.src[0]);
    // As in the 32-bit form but counted from bit 63: a source of 1 gives 63. The result is one
    // 32-bit register.
    const IR::U32 from_top{ir.ISub(ir.Imm32(63u), ir.FindUMsb(a))};
    SetDst(inst.dst[0],
           IR::U32{ir.Select(ir.INotEqual(a, ir.Imm64(u64{0})), from_top, ir.Imm32(-1))});
}

// Changes one bit of the destination and keeps the rest, so the old destination is read as a
// second source. SCC is not written.
void Translator::S_BITSET_B32(u32 bit_value, const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 old = GetSrcU32(inst.dst[0]);
    // Bits 4:0 give the position, so a source of 37 addresses bit 5.
    const IR::U32 offset = ir.BitFieldExtract(a, ir.Imm32(0u), ir.Imm32(5u));
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, ir.Imm32(bit_value), offset, ir.Imm32(1u))});
}

void Translator::S_BITSET_B64(u32 bit_value, const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U64 old = GetSrc64U64(inst.dst[0]);
    // Six bits of the source are used here, which reaches bit 63; the destination is read and
    // written as a pair.
    const IR::U32 offset{ir.BitwiseAnd(a, ir.Imm32(63u))};
    SetDst64(inst.dst[0],
             IR::U64{ir.BitFieldInsert(old, ir.Imm64(u64{bit_value}), offset, ir.Imm32(1u))});
}

// Compares.

IR::U1 Translator::Compare(ConditionOp cond, bool is_signed, const IR::U32& a, const IR::U32& b) {
    switch (cond) {
    case ConditionOp::EQ:
        return ir.IEqual(a, b);
    case ConditionOp::LG:
        return ir.INotEqual(a, b);
    case ConditionOp::GT:
        return ir.IGreaterThan(a, b, is_signed);
    case ConditionOp::GE:
        return ir.IGreaterThanEqual(a, b, is_signed);
    case ConditionOp::LT:
        return ir.ILessThan(a, b, is_signed);
    case ConditionOp::LE:
        return ir.ILessThanEqual(a, b, is_signed);
    default:
        UNREACHABLE();
    }
}

void Translator::S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrcU32(inst.src[0]);
    const IR::U32 b = GetSrcU32(inst.src[1]);
    // SCC is the sole result; the destination operand is not used.
    ir.SetScc(Compare(cond, is_signed, a, b));
}

void Translator::S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    // The destination field names the left operand here and is not written.
    const IR::U32 d = GetSrcU32(inst.dst[0]);
    // Signedness decides the extension as well as the compare: the immediate 0xFFFF means -1 for
    // the signed forms and 65535 for the unsigned ones.
    ir.SetScc(Compare(cond, is_signed, d, ir.Imm32(is_signed ? SimmOf(inst) : UimmOf(inst))));
}

// Tests the bit of S0 that S1 names, with the index taken modulo the width. The index comes from a
// 32-bit operand even when S0 is 64 bits wide.
void Translator::S_BITCMP(bool bit_value, u32 width, const GcnInst& inst) {
    IR::U32 bit;
    if (width == 32) {
        const IR::U32 a = GetSrcU32(inst.src[0]);
        const IR::U32 b = GetSrcU32(inst.src[1]);
        const IR::U32 shifted{ir.ShiftRightLogical(a, IR::U32{ir.BitwiseAnd(b, ir.Imm32(31u))})};
        bit = IR::U32{ir.BitwiseAnd(shifted, ir.Imm32(1u))};
    } else {
        const IR::U64 a = GetSrc64U64(inst.src[0]);
        const IR::U32 b = GetSrcU32(inst.src[1]);
        const IR::U64 shifted{ir.ShiftRightLogical(a, IR::U32{ir.BitwiseAnd(b, ir.Imm32(63u))})};
        // One bit is left after the mask, so the low word holds the complete answer and both
        // widths can share the compare below.
        bit = Low32(ir, IR::U64{ir.BitwiseAnd(shifted, ir.Imm64(u64{1}))});
    }
    // Comparing with bit_value serves both opcodes: the BITCMP0 forms set SCC when the bit is 0,
    // the BITCMP1 forms when it is 1.
    ir.SetScc(ir.IEqual(bit, ir.Imm32(u32{bit_value})));
}

void Translator::S_ADDK_I32(const GcnInst& inst) {
    // The old destination is the first addend and is read before it is replaced, because the
    // overflow test needs it too.
    const IR::U32 d = GetSrcU32(inst.dst[0]);
    const IR::U32 k = ir.Imm32(SimmOf(inst));
    const IR::U32 r{ir.IAdd(d, k)};
    SetDst(inst.dst[0], r);
    // Overflow is judged on the sign-extended immediate: 0x7FFFFFFF plus 1 sets SCC, while 5 plus
    // 0xFFFF, which is -1, gives 4 and clears it.
    ir.SetScc(SignedOverflow(ir, d, k, r, false));
}

void Translator::S_MULK_I32(const GcnInst& inst) {
    const IR::U32 d = GetSrcU32(inst.dst[0]);
    // The immediate is sign-extended, so 0xFFFF negates the register. As with S_MUL_I32, SCC is
    // left alone.
    SetDst(inst.dst[0], IR::U32{ir.IMul(d, ir.Imm32(SimmOf(inst)))});
}

} // namespace Shader::Gcn

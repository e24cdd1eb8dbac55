// Reading GCN source operands as IR values and writing destination operands,
// with the input and output modifiers.

#include <bit>
#include <optional>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// Bit pattern of the 32-bit float 1/(2*pi), about 0.159155, returned as it stands for inline
// constant 248.
constexpr u32 ONE_OVER_TWO_PI = 0x3E22F983;

// The float inline constants 240..247 as 32-bit and 64-bit patterns.
constexpr f32 FLOAT_CONSTANTS[] = {0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 4.0f, -4.0f};

// The 32-bit pattern of an inline constant or literal; nullopt for any other
// kind.
std::optional<u32> Constant32(const InstOperand& operand) {
    const u32 kind = static_cast<u32>(operand.kind());
    if (operand.kind() == OperandKind::Literal) {
        return operand.code;
    }
    // The integer kinds name a range; the operand code carries the value.
    if (operand.kind() == OperandKind::ConstZero || operand.kind() == OperandKind::IntPos) {
        // Code 128 is 0 and the following codes count up, so code 133 gives 5.
        return operand.code - 128;
    }
    if (operand.kind() == OperandKind::IntNeg) {
        // Codes count down from 192: 193 is -1 and 208 is -16. The subtraction is signed, and the
        // result is kept as its two's complement pattern, 0xFFFFFFFF for -1.
        return static_cast<u32>(192 - static_cast<s32>(operand.code));
    }
    // For the float constants the kind itself selects the value, so the index comes from it and
    // not from the operand code. Kind 242 selects 1.0f.
    if (kind >= 240 && kind <= 247) {
        return std::bit_cast<u32>(FLOAT_CONSTANTS[kind - 240]);
    }
    if (kind == 248) {
        return ONE_OVER_TWO_PI;
    }
    return std::nullopt;
}

// The 64-bit pattern of an inline constant or literal (248 excluded); the
// literal sits in the high half for float readers.
std::optional<u64> Constant64(const InstOperand& operand, bool is_float) {
    const u32 kind = static_cast<u32>(operand.kind());
    if (operand.kind() == OperandKind::Literal) {
        // As the high half of a double, the literal 0x3FF00000 reads as 1.0. Integer readers get
        // the literal zero-extended.
        return is_float ? u64(operand.code) << 32 : u64(operand.code);
    }
    if (operand.kind() == OperandKind::ConstZero || operand.kind() == OperandKind::IntPos) {
        return operand.code - 128;
    }
    if (operand.kind() == OperandKind::IntNeg) {
        // Widened before the subtraction so that the sign fills the upper word: code 193 gives
        // 0xFFFFFFFFFFFFFFFF.
        return static_cast<u64>(s64{192} - s64(operand.code));
    }
    if (kind >= 240 && kind <= 247) {
        // The entry is converted to double before its bits are taken, so 0.5f yields
        // 0x3FE0000000000000 and not its 32-bit pattern.
        return std::bit_cast<u64>(f64(FLOAT_CONSTANTS[kind - 240]));
    }
    return std::nullopt;
}

// Common end for operand kinds that a reader or writer does not support. Being noreturn, it can
// close a branch that yields no value.
[[noreturn]] void Unexpected(const InstOperand& operand) {
    UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.kind()));
}

} // namespace

// Reads a source as raw bits, then applies the modifiers to bit 31 as if the bits were a float. A
// neg on the integer 1 therefore gives 0x80000001 and not -1. With both modifiers set, abs runs
// first, so the sign bit ends up set.
IR::U32 Translator::GetSrcU32(const InstOperand& operand) {
    IR::U32 value;
    switch (operand.kind()) {
    case OperandKind::ScalarReg:
        value = ir.GetScalarReg(static_cast<IR::ScalarReg>(operand.code));
        break;
    case OperandKind::VectorReg:
        value = ir.GetVectorReg(static_cast<IR::VectorReg>(operand.code));
        break;
    case OperandKind::VccLo:
        value = ir.GetVccLo();
        break;
    case OperandKind::VccHi:
        value = ir.GetVccHi();
        break;
    case OperandKind::M0:
        value = ir.GetM0();
        break;
    case OperandKind::ExecLo:
    case OperandKind::ExecHi: {
        // The IR keeps exec as one flag per invocation, so the 64-bit mask is rebuilt with a
        // ballot and split. The comparison below yields index 1 for ExecHi and index 0 for ExecLo.
        const IR::Value halves = ir.UnpackUint2x32(ir.Ballot(ir.GetExec()));
        value = IR::U32{ir.CompositeExtract(halves, operand.kind() == OperandKind::ExecHi)};
        break;
    }
    case OperandKind::Scc:
        // SCC is a boolean in the IR and has to become the number 0 or 1 to be used as an operand.
        value = IR::U32{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
        break;
    case OperandKind::Sdwa:
        UNREACHABLE_MSG("unhandled SDWA");
    case OperandKind::Dpp:
        UNREACHABLE_MSG("unhandled DPP");
    default:
        // Inline constants span many kinds, so Constant32 recognises them here instead of case
        // labels. A kind that it rejects is an error.
        if (const auto constant = Constant32(operand)) {
            value = ir.Imm32(*constant);
            break;
        }
        Unexpected(operand);
    }
    if (operand.abs) {
        value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
    }
    if (operand.neg) {
        value = IR::U32{ir.BitwiseXor(value, ir.Imm32(0x80000000u))};
    }
    return value;
}

// Float counterpart of GetSrcU32, with the modifiers done by float operations. SCC is refused
// here, although the integer reader accepts it.
IR::F32 Translator::GetSrcF32(const InstOperand& operand) {
    IR::F32 value;
    switch (operand.kind()) {
    case OperandKind::ScalarReg:
        value = ir.GetScalarReg<IR::F32>(static_cast<IR::ScalarReg>(operand.code));
        break;
    case OperandKind::VectorReg:
        value = ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(operand.code));
        break;
    case OperandKind::VccLo:
    case OperandKind::VccHi:
    case OperandKind::M0:
    case OperandKind::ExecLo:
    case OperandKind::ExecHi: {
        // GetSrcU32 applies modifiers itself, so they are cleared on a copy. If they stayed set,
        // neg would be applied there and again below, and the two would cancel.
        InstOperand plain = operand;
        plain.abs = plain.neg = false;
        value = ir.BitCast<IR::F32, IR::U32>(GetSrcU32(plain));
        break;
    }
    case OperandKind::Scc:
        UNREACHABLE();
    case OperandKind::Sdwa:
        UNREACHABLE_MSG("unhandled SDWA");
    case OperandKind::Dpp:
        UNREACHABLE_MSG("unhandled DPP");
    default:
        if (const auto constant = Constant32(operand)) {
            value = ir.Imm32(std::bit_cast<f32>(*constant));
            break;
        }
        Unexpected(operand);
    }
    if (operand.abs) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// The named register holds the low word and the next register the high word. VCC and exec are
// named by their low half; VccHi and ExecHi end in Unexpected. Exec needs no pairing, since the
// ballot is already a 64-bit mask.
IR::U64 Translator::GetSrc64U64(const InstOperand& operand) {
    IR::U64 value;
    switch (operand.kind()) {
    case OperandKind::ScalarReg: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        value =
            ir.PackUint2x32(ir.CompositeConstruct(ir.GetScalarReg(reg), ir.GetScalarReg(reg + 1)));
        break;
    }
    case OperandKind::VectorReg: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        value =
            ir.PackUint2x32(ir.CompositeConstruct(ir.GetVectorReg(reg), ir.GetVectorReg(reg + 1)));
        break;
    }
    case OperandKind::VccLo:
        value = ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
        break;
    case OperandKind::ExecLo:
        value = ir.Ballot(ir.GetExec());
        break;
    default:
        if (const auto constant = Constant64(operand, false)) {
            value = ir.Imm64(*constant);
            break;
        }
        Unexpected(operand);
    }
    // Each modifier acts on the sign bit in the high half.
    const auto on_high = [&](auto op, u32 mask) {
        const IR::Value halves = ir.UnpackUint2x32(value);
        const IR::U32 high = IR::U32{ir.CompositeExtract(halves, 1)};
        value = ir.PackUint2x32(
            ir.CompositeConstruct(ir.CompositeExtract(halves, 0), op(high, ir.Imm32(mask))));
    };
    if (operand.abs) {
        on_high([&](const IR::U32& a, const IR::U32& b) { return ir.BitwiseAnd(a, b); },
                0x7FFFFFFFu);
    }
    if (operand.neg) {
        on_high([&](const IR::U32& a, const IR::U32& b) { return ir.BitwiseXor(a, b); },
                0x80000000u);
    }
    return value;
}

// Pairs words like GetSrc64U64 but packs them as a double, and takes literals by the float rule of
// Constant64. Exec is refused.
IR::F64 Translator::GetSrc64F64(const InstOperand& operand) {
    IR::F64 value;
    switch (operand.kind()) {
    case OperandKind::ScalarReg: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        value = ir.PackDouble2x32(
            ir.CompositeConstruct(ir.GetScalarReg(reg), ir.GetScalarReg(reg + 1)));
        break;
    }
    case OperandKind::VectorReg: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        value = ir.PackDouble2x32(
            ir.CompositeConstruct(ir.GetVectorReg(reg), ir.GetVectorReg(reg + 1)));
        break;
    }
    case OperandKind::VccLo:
        value = ir.PackDouble2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
        break;
    case OperandKind::ExecLo:
        UNREACHABLE();
    default:
        if (const auto constant = Constant64(operand, true)) {
            value = ir.Imm64(std::bit_cast<f64>(*constant));
            break;
        }
        Unexpected(operand);
    }
    if (operand.abs) {
        value = IR::F64{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F64{ir.FPNeg(value)};
    }
    return value;
}

// Output modifiers affect F32 values; a U32 is stored untouched. The 16-bit and packed writers
// depend on this: they hand over a finished U32, so the multiplier and clamp are not applied to it
// again.
void Translator::SetDst(const InstOperand& operand, const IR::U32F32& value_) {
    IR::U32F32 value = value_;
    if (value.Type() == IR::Type::F32) {
        // A NaN multiplier counts as set.
        if (!(operand.omod() == 0.0f)) {
            // An omod of zero means no multiplier. The multiply has to precede the clamp: 0.75
            // with omod 2 and clamp gives 1.0, while the other order would give 1.5.
            value = IR::U32F32{ir.FPMul(IR::F32{value}, ir.Imm32(operand.omod()))};
        }
        if (operand.clamp) {
            // The runtime flag picks between two clamp operations over the range 0 to 1. SetDst64
            // and Clamp01 make the same choice, so a change here belongs in those as well.
            value = runtime_info.dx10_clamp()
                        ? IR::U32F32{ir.FPSaturate(IR::F32{value})}
                        : IR::U32F32{ir.FPClamp(IR::F32{value}, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        }
    }
    switch (operand.kind()) {
    case OperandKind::ScalarReg:
        return ir.SetScalarReg(static_cast<IR::ScalarReg>(operand.code), value);
    case OperandKind::VectorReg:
        return ir.SetVectorReg(static_cast<IR::VectorReg>(operand.code), value);
    case OperandKind::VccLo:
        return ir.SetVccLo(IR::U32{value});
    case OperandKind::VccHi:
        return ir.SetVccHi(IR::U32{value});
    case OperandKind::M0:
        return ir.SetM0(IR::U32{value});
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.kind()));
    }
}

// Applies the multiplier and clamp to F64 values as SetDst does for F32, then stores the result as
// two 32-bit words or, for exec, as a lane mask.
void Translator::SetDst64(const InstOperand& operand, const IR::U64F64& value_) {
    IR::U64F64 value = value_;
    const bool is_float = value.Type() == IR::Type::F64;
    if (is_float) {
        if (!(operand.omod() == 0.0f)) {
            value = IR::U64F64{ir.FPMul(IR::F64{value}, ir.Imm64(f64(operand.omod())))};
        }
        if (operand.clamp) {
            value = runtime_info.dx10_clamp()
                        ? IR::U64F64{ir.FPSaturate(IR::F64{value})}
                        : IR::U64F64{ir.FPClamp(IR::F64{value}, ir.Imm64(0.0), ir.Imm64(1.0))};
        }
    }
    // Handled before the split into words, because exec takes the 64-bit mask whole.
    if (operand.kind() == OperandKind::ExecLo) {
        // A lane mask: each invocation keeps its own bit.
        ASSERT(!is_float);
        return ir.SetExec(ir.InverseBallot(IR::U64{value}));
    }
    // Word 0 goes to the named register and word 1 to the next, which is the layout that
    // GetSrc64U64 and GetSrc64F64 read back.
    const IR::Value halves =
        is_float ? ir.UnpackDouble2x32(IR::F64{value}) : ir.UnpackUint2x32(IR::U64{value});
    const IR::U32 low{ir.CompositeExtract(halves, 0)};
    const IR::U32 high{ir.CompositeExtract(halves, 1)};
    switch (operand.kind()) {
    case OperandKind::ScalarReg: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        ir.SetScalarReg(reg + 1, high);
        return ir.SetScalarReg(reg, low);
    }
    case OperandKind::VectorReg: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        ir.SetVectorReg(reg + 1, high);
        return ir.SetVectorReg(reg, low);
    }
    case OperandKind::VccLo:
        ir.SetVccLo(low);
        return ir.SetVccHi(high);
    default:
        Unexpected(operand);
    }
}

namespace {

// Lists the kinds that ReadRegisterU32 can read. The two have to match: a kind accepted here but
// absent there would end in Unexpected.
bool IsHalfRegister(OperandKind kind) {
    return kind == OperandKind::ScalarReg || kind == OperandKind::VectorReg ||
           kind == OperandKind::VccLo;
}

} // namespace

// The 32 bits of a register operand that holds 16-bit halves.
IR::U32 Translator::ReadRegisterU32(const InstOperand& operand) {
    switch (operand.kind()) {
    case OperandKind::ScalarReg:
        return ir.GetScalarReg(static_cast<IR::ScalarReg>(operand.code));
    case OperandKind::VectorReg:
        return ir.GetVectorReg(static_cast<IR::VectorReg>(operand.code));
    case OperandKind::VccLo:
        return ir.GetVccLo();
    default:
        Unexpected(operand);
    }
}

// Reads a 16-bit integer into 32 bits. For a register, op_sel picks the half, with set meaning the
// upper one; a constant is used whole.
IR::U32 Translator::GetSrc16U32(const InstOperand& operand, bool is_signed) {
    IR::U32 value;
    if (IsHalfRegister(operand.kind())) {
        const IR::Value halves =
            ir.Unpack2x16(AmdGpu::NumberFormat::Uint, ReadRegisterU32(operand));
        const IR::F32 half{ir.CompositeExtract(halves, operand.op_sel)};
        // Unpack2x16 types its halves as F32 even for Uint, so the bits are cast back to an
        // integer. The 16-bit extract then fills the upper half: 0xFFFE becomes 0xFFFFFFFE when
        // signed and 0x0000FFFE otherwise.
        value = ir.BitFieldExtract(ir.BitCast<IR::U32, IR::F32>(half), ir.Imm32(0u), ir.Imm32(16u),
                                   is_signed);
    } else if (operand.kind() == OperandKind::Sdwa || operand.kind() == OperandKind::Dpp) {
        // Logged and read as zero, so translation goes on where the 32-bit readers end in
        // UNREACHABLE.
        LOG_ERROR("Render.Recompiler", "unhandled {}",
                  operand.kind() == OperandKind::Sdwa ? "SDWA" : "DPP");
        value = ir.Imm32(0u);
    } else if (const auto constant = Constant32(operand)) {
        value = ir.Imm32(*constant);
    } else {
        Unexpected(operand);
    }
    if (operand.abs) {
        value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
    }
    if (operand.neg) {
        value = IR::U32{ir.BitwiseXor(value, ir.Imm32(0x80000000u))};
    }
    return value;
}

// Widens a half float to F32, so callers compute in 32 bits and SetDst16 converts the result back
// to 16.
IR::F32 Translator::GetSrc16F32(const InstOperand& operand) {
    IR::F32 value;
    if (IsHalfRegister(operand.kind())) {
        const IR::Value halves =
            ir.Unpack2x16(AmdGpu::NumberFormat::Float, ReadRegisterU32(operand));
        value = IR::F32{ir.CompositeExtract(halves, operand.op_sel)};
    } else if (operand.kind() == OperandKind::Sdwa || operand.kind() == OperandKind::Dpp) {
        LOG_ERROR("Render.Recompiler", "unhandled {}",
                  operand.kind() == OperandKind::Sdwa ? "SDWA" : "DPP");
        value = ir.Imm32(0.0f);
    } else if (const auto constant = Constant32(operand)) {
        value = ir.Imm32(std::bit_cast<f32>(*constant));
    } else {
        Unexpected(operand);
    }
    if (operand.abs) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// Reads both lanes of a packed operand. op_sel picks the half that feeds the low lane and
// op_sel_hi the half that feeds the high lane: 0 and 1 keep the register's order, 1 and 0 swap the
// halves, and equal values repeat one half.
std::pair<IR::U32, IR::U32> Translator::GetSrcPkU32(const InstOperand& operand, bool is_signed) {
    IR::U32 low, high;
    if (IsHalfRegister(operand.kind())) {
        const IR::Value halves =
            ir.Unpack2x16(AmdGpu::NumberFormat::Uint, ReadRegisterU32(operand));
        const auto take = [&](bool pick_high) {
            const IR::F32 half{ir.CompositeExtract(halves, pick_high)};
            return ir.BitFieldExtract(ir.BitCast<IR::U32, IR::F32>(half), ir.Imm32(0u),
                                      ir.Imm32(16u), is_signed);
        };
        low = take(operand.op_sel);
        high = take(operand.op_sel_hi);
    } else if (const auto constant = Constant32(operand)) {
        // A constant is not split into halves.
        low = operand.op_sel ? ir.Imm32(0u) : ir.Imm32(*constant);
        // A lane that asks for the upper half of a constant gets zero. Constant 5 with op_sel
        // clear and op_sel_hi set gives the pair (5, 0).
        high = operand.op_sel_hi ? ir.Imm32(0u) : ir.Imm32(*constant);
    } else {
        Unexpected(operand);
    }
    // Negation is arithmetic here, so 5 becomes -5, unlike the sign-bit flip in GetSrcU32. Each
    // flag acts on its own lane.
    if (operand.neg) {
        low = IR::U32{ir.INeg(low)};
    }
    if (operand.neg_hi) {
        high = IR::U32{ir.INeg(high)};
    }
    return {low, high};
}

// Float version of GetSrcPkU32 with the same lane selection. A constant is taken as a 32-bit float
// pattern, and a lane that selects its upper half gets 0.0.
std::pair<IR::F32, IR::F32> Translator::GetSrcPkF32(const InstOperand& operand) {
    IR::F32 low, high;
    if (IsHalfRegister(operand.kind())) {
        const IR::Value halves =
            ir.Unpack2x16(AmdGpu::NumberFormat::Float, ReadRegisterU32(operand));
        low = IR::F32{ir.CompositeExtract(halves, operand.op_sel)};
        high = IR::F32{ir.CompositeExtract(halves, operand.op_sel_hi)};
    } else if (const auto constant = Constant32(operand)) {
        const f32 c = std::bit_cast<f32>(*constant);
        low = operand.op_sel ? ir.Imm32(0.0f) : ir.Imm32(c);
        high = operand.op_sel_hi ? ir.Imm32(0.0f) : ir.Imm32(c);
    } else {
        Unexpected(operand);
    }
    if (operand.neg) {
        low = IR::F32{ir.FPNeg(low)};
    }
    if (operand.neg_hi) {
        high = IR::F32{ir.FPNeg(high)};
    }
    return {low, high};
}

// Source reader for mixed precision, where op_sel_hi chooses the width. When it is set, the half
// picked by op_sel is widened from 16 bits; when it is clear, the register is read as one 32-bit
// float and op_sel has no effect.
IR::F32 Translator::GetSrcMix(const InstOperand& operand) {
    IR::F32 value;
    switch (operand.kind()) {
    case OperandKind::ScalarReg:
    case OperandKind::VectorReg:
    case OperandKind::VccLo:
        if (operand.op_sel_hi) {
            const IR::Value halves =
                ir.Unpack2x16(AmdGpu::NumberFormat::Float, ReadRegisterU32(operand));
            value = IR::F32{ir.CompositeExtract(halves, operand.op_sel)};
        } else {
            value = ir.BitCast<IR::F32, IR::U32>(ReadRegisterU32(operand));
        }
        break;
    case OperandKind::VccHi:
    case OperandKind::M0:
    case OperandKind::Scc:
        UNREACHABLE();
    default:
        // Constants are 32-bit floats here whatever op_sel and op_sel_hi say.
        if (const auto constant = Constant32(operand)) {
            value = ir.Imm32(std::bit_cast<f32>(*constant));
            break;
        }
        Unexpected(operand);
    }
    // The NEG_HI bits of the mixed-precision instructions are their
    // absolute-value bits.
    if (operand.neg_hi) {
        value = IR::F32{ir.FPAbs(value)};
    }
    // Runs after the absolute value, so both flags together give -|x|.
    if (operand.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// Serves the writers that must clamp a float before packing it, when SetDst would see just a U32.
IR::F32 Translator::Clamp01(const IR::F32& value) {
    return runtime_info.dx10_clamp() ? IR::F32{ir.FPSaturate(value)}
                                     : IR::F32{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
}

// Saturates to the 16-bit range: signed 40000 becomes 32767 and unsigned 70000 becomes 65535. The
// unsigned case needs no lower bound.
IR::U32 Translator::Clamp16(const IR::U32& value, bool is_signed) {
    return is_signed ? ir.SClamp(value, ir.Imm32(-0x8000), ir.Imm32(0x7FFF))
                     : ir.UMin(value, ir.Imm32(0xFFFFu));
}

// Writes one half of a register and preserves the other. Floats take the multiplier and clamp at
// 32 bits before conversion; integers can be clamped but ignore the multiplier.
void Translator::SetDst16(const InstOperand& operand, const IR::U32F32& value_, bool is_signed) {
    IR::U32F32 value = value_;
    IR::U32 bits;
    if (value.Type() == IR::Type::F32) {
        IR::F32 f{value};
        if (!(operand.omod() == 0.0f)) {
            f = IR::F32{ir.FPMul(f, ir.Imm32(operand.omod()))};
        }
        if (operand.clamp) {
            f = Clamp01(f);
        }
        // The half float's bits are zero-extended to a U32, because the insert below works on
        // integers.
        const IR::F16 half{ir.FPConvert(16, f)};
        bits = IR::U32{ir.UConvert(32, ir.BitCast<IR::U16, IR::F16>(half))};
    } else if (value.Type() == IR::Type::U32) {
        bits = operand.clamp ? Clamp16(IR::U32{value}, is_signed) : IR::U32{value};
    } else {
        UNREACHABLE();
    }
    // The merge needs a register to read back and rewrite. VCC is refused here, although
    // ReadRegisterU32 could read it.
    if (operand.kind() != OperandKind::VectorReg && operand.kind() != OperandKind::ScalarReg) {
        Unexpected(operand);
    }
    const IR::U32 old = ReadRegisterU32(operand);
    // Takes the low 16 bits of the new value. Writing 0xBEEF with op_sel set over 0x11112222 gives
    // 0xBEEF2222.
    const IR::U32 merged{
        ir.BitFieldInsert(old, bits, ir.Imm32(operand.op_sel ? 16u : 0u), ir.Imm32(16u))};
    SetDst(operand, merged);
}

void Translator::SetDstPk(const InstOperand& operand, const std::pair<IR::U32, IR::U32>& halves,
                          bool is_signed) {
    IR::U32 low = halves.first, high = halves.second;
    if (operand.clamp) {
        low = Clamp16(low, is_signed);
        high = Clamp16(high, is_signed);
    }
    // Pack2x16 takes its halves typed as F32, so the integers are bit-cast and not converted.
    const IR::Value pair = ir.CompositeConstruct(ir.BitCast<IR::F32, IR::U32>(low),
                                                 ir.BitCast<IR::F32, IR::U32>(high));
    SetDst(operand, ir.Pack2x16(AmdGpu::NumberFormat::Uint, pair));
}

// Both halves are replaced, so unlike SetDst16 there is no read of the old register. Clamping has
// to happen before packing, since SetDst then receives a U32.
void Translator::SetDstPk(const InstOperand& operand, const std::pair<IR::F32, IR::F32>& halves) {
    IR::F32 low = halves.first, high = halves.second;
    if (operand.clamp) {
        low = Clamp01(low);
        high = Clamp01(high);
    }
    SetDst(operand, ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(low, high)));
}

} // namespace Shader::Gcn

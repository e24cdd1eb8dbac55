// GCN-specific operations rewritten into portable IR: reads of the packed
// ancillary fragment input, masked bit counts and float class tests. The
// back end has no translation of MaskedBitCount32 or FPCmpClass32.

#include <array>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Attribute;
using IR::Opcode;

// Fields of the ancillary input: (first bit, width, attribute holding it).
struct AncillaryField {
    u32 offset;
    u32 bits;
    Attribute attribute;
};
// Neither bit range overlaps the other: sample index is bits 8 to 11, render target index bits 16
// to 26. An extract has to fit inside a single entry to be lowered.
constexpr std::array<AncillaryField, 2> ANCILLARY_FIELDS{{
    {8, 4, Attribute::SampleIndex},
    {16, 11, Attribute::RenderTargetIndex},
}};

// Turns a constant extract into a read of the attribute that holds those bits. Offset 8 with count
// 4 covers a whole field and becomes the plain attribute; offset 9 with count 2 becomes an extract
// of SampleIndex at offset 1. A range such as bits 12 to 15 matches no entry and ends in the
// unreachable report.
void LowerAncillaryExtract(IR::Inst& extract) {
    const IR::Value offset_arg = extract.Arg(1);
    const IR::Value count_arg = extract.Arg(2);
    // A variable offset or count cannot be matched to a field. The extract stays in place, and
    // LowerAncillary then gives it zero as its input.
    if (!offset_arg.IsImmediate() || !count_arg.IsImmediate()) {
        return;
    }
    const u32 offset = offset_arg.U32();
    const u32 count = count_arg.U32();
    for (const AncillaryField& field : ANCILLARY_FIELDS) {
        if (offset < field.offset || offset + count > field.offset + field.bits) {
            continue;
        }
        IR::IREmitter ir{extract};
        const IR::U32 value = ir.GetAttributeU32(field.attribute, 0);
        if (offset == field.offset && count == field.bits) {
            return extract.ReplaceUsesWith(value);
        }
        return extract.ReplaceUsesWith(
            ir.BitFieldExtract(value, ir.Imm32(offset - field.offset), ir.Imm32(count)));
    }
    UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}", offset,
                    count);
}

// The users are gathered before any is rewritten, so the use list is not being walked while
// replacements take place.
void LowerAncillary(IR::Inst& read) {
    std::vector<IR::Inst*> extracts;
    for (const IR::Use& use : read.Uses()) {
        // Operand 0 is the value being extracted from. A read that serves as an offset or count
        // does not count as a field access.
        if (use.user->GetOpcode() == Opcode::BitFieldUExtract && use.operand == 0) {
            extracts.push_back(use.user);
        }
    }
    for (IR::Inst* extract : extracts) {
        LowerAncillaryExtract(*extract);
    }
    // Comes last, because it redirects whatever still uses the packed word, including extracts
    // skipped above, to constant zero.
    read.ReplaceUsesWith(IR::Value{0u});
}

// Counts the bits of Arg(0) that lie below the current invocation's index and adds Arg(1). Arg(2)
// must be an immediate; it picks the low or high 32 bits of the mask. For invocation 5 and the low
// half the mask is 0x1F, so an input of 0b110110 keeps 0b10110 and yields 3 plus Arg(1).
void LowerMaskedBitCount(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const u32 half = inst.Arg(2).U1() ? 1 : 0;
    const IR::U32 mask = ir.GetAttributeU32(Attribute::SubgroupLtMask, half);
    const IR::U32 bits{ir.BitwiseAnd(IR::U32{inst.Arg(0)}, mask)};
    inst.ReplaceUsesWith(ir.IAdd(ir.BitCount(bits), IR::U32{inst.Arg(1)}));
}

// The GCN float classes, by mask bit, as tests on the value's bits.
enum Class : u32 {
    // Enumerator values are used as shift counts into the class mask, so their order is part of
    // the encoding and must not change.
    SignalingNan,
    QuietNan,
    NegInf,
    NegNormal,
    NegDenorm,
    NegZero,
    PosZero,
    PosDenorm,
    PosNormal,
    PosInf,
    NumClasses,
};
constexpr u32 NAN_BITS = (1u << SignalingNan) | (1u << QuietNan);
constexpr u32 INF_BITS = (1u << NegInf) | (1u << PosInf);
// Bits 3 to 8, which run from NegNormal to PosNormal and so take in both denormal and both zero
// classes.
constexpr u32 FINITE_BITS = 0x1F8;

// The exponent is the raw 8-bit field, still biased; the mantissa is the low 23 bits without the
// implicit one.
struct FloatBits {
    IR::U32 exponent;
    IR::U32 mantissa;
    IR::U1 negative;
};

// Works with integer comparisons on the fields, so negative and positive zero stay distinct, which
// a float comparison would not manage. The default case serves the two zero classes.
IR::U1 ClassTest(IR::IREmitter& ir, const FloatBits& f, u32 c) {
    const auto exp_is = [&](u32 e) { return ir.IEqual(f.exponent, ir.Imm32(e)); };
    const IR::U1 mant_zero = ir.IEqual(f.mantissa, ir.Imm32(0u));
    const IR::U1 normal = ir.LogicalAnd(ir.LogicalNot(exp_is(0)), ir.LogicalNot(exp_is(0xFF)));
    const IR::U1 positive = ir.LogicalNot(f.negative);
    switch (c) {
    case SignalingNan:
    case QuietNan: {
        const IR::U1 nan = ir.LogicalAnd(exp_is(0xFF), ir.LogicalNot(mant_zero));
        // Mantissa bit 22 separates the NaN kinds: 0x7FC00000 is quiet, 0x7F800001 is signaling.
        // The nan test is still needed, since ordinary numbers can have that bit set too.
        const IR::U1 quiet =
            ir.INotEqual(ir.BitwiseAnd(f.mantissa, ir.Imm32(0x400000u)), ir.Imm32(0u));
        return ir.LogicalAnd(nan, c == QuietNan ? quiet : ir.LogicalNot(quiet));
    }
    case NegInf:
    case PosInf:
        return ir.LogicalAnd(ir.LogicalAnd(exp_is(0xFF), mant_zero),
                             c == NegInf ? f.negative : positive);
    case NegNormal:
    case PosNormal:
        return ir.LogicalAnd(normal, c == NegNormal ? f.negative : positive);
    case NegDenorm:
    case PosDenorm:
        return ir.LogicalAnd(ir.LogicalAnd(exp_is(0), ir.LogicalNot(mant_zero)),
                             c == NegDenorm ? f.negative : positive);
    default:
        return ir.LogicalAnd(ir.LogicalAnd(exp_is(0), mant_zero),
                             c == NegZero ? f.negative : positive);
    }
}

// The exact class predicate for any mask: the OR of the tests of the classes
// it names (each guarded by its mask bit when the mask is not known).
IR::U1 ExactClassTest(IR::IREmitter& ir, const IR::F32& x, const IR::U32& mask) {
    const IR::U32 raw = ir.BitCast<IR::U32>(x);
    const FloatBits f{
        ir.BitFieldExtract(raw, ir.Imm32(23u), ir.Imm32(8u)),
        IR::U32{ir.BitwiseAnd(raw, ir.Imm32(0x7FFFFFu))},
        ir.INotEqual(ir.ShiftRightLogical(raw, ir.Imm32(31u)), ir.Imm32(0u)),
    };
    // False is the neutral start for the OR chain, so a mask that names no class gives a constant
    // false.
    IR::U1 result = ir.Imm1(false);
    for (u32 c = 0; c < NumClasses; ++c) {
        IR::U1 term;
        if (mask.IsImmediate()) {
            if (((mask.U32() >> c) & 1) == 0) {
                continue;
            }
            term = ClassTest(ir, f, c);
        } else {
            // With a runtime mask the tests for the ten classes are all emitted, and each is
            // combined with a check of its own mask bit.
            const IR::U1 named = ir.INotEqual(ir.BitwiseAnd(mask, ir.Imm32(1u << c)), ir.Imm32(0u));
            term = ir.LogicalAnd(named, ClassTest(ir, f, c));
        }
        result = ir.LogicalOr(result, term);
    }
    return result;
}

void LowerClassTest(IR::Inst& inst) {
    const IR::Value mask_arg = inst.Arg(1);
    const IR::F32 x{inst.Arg(0)};
    if (mask_arg.IsImmediate()) {
        // Bits above the ten classes are dropped first, so stray high bits cannot defeat the
        // comparisons with the special masks below.
        const u32 mask = mask_arg.U32() & 0x3FF;
        if (mask == NAN_BITS) {
            return inst.ReplaceOpcode(Opcode::FPIsNan32);
        }
        if (mask == INF_BITS) {
            return inst.ReplaceOpcode(Opcode::FPIsInf32);
        }
        IR::IREmitter ir{inst};
        if (mask == FINITE_BITS) {
            // The six finite classes are exactly what remains once NaN and infinity are excluded,
            // so two tests replace six.
            const IR::U1 special = ir.LogicalOr(ir.FPIsNan(x), ir.FPIsInf(x));
            return inst.ReplaceUsesWith(ir.LogicalNot(special));
        }
        return inst.ReplaceUsesWith(ExactClassTest(ir, x, ir.Imm32(mask)));
    }
    IR::IREmitter ir{inst};
    // No trimming is needed here: ExactClassTest looks at bits 0 to 9 and ignores the rest.
    inst.ReplaceUsesWith(ExactClassTest(ir, x, IR::U32{mask_arg}));
}

} // namespace

void LowerHardwareIntrinsics(IR::Program& program) {
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : *block) {
            IR::PrefetchFollowing(inst);
            switch (inst.GetOpcode()) {
            case Opcode::GetAttributeU32:
                if (inst.Arg(0).AttributeValue() == Attribute::PackedAncillary) {
                    LowerAncillary(inst);
                }
                break;
            case Opcode::MaskedBitCount32:
                LowerMaskedBitCount(inst);
                break;
            case Opcode::FPCmpClass32:
                LowerClassTest(inst);
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization

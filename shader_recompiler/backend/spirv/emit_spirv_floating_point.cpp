// Floating-point emitters. Results that GCN computes without fusing keep
// NoContraction so the driver cannot fuse them either.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {
namespace {

// Marks the result id and hands it back, so that an emitter can wrap the instruction it returns.
Id Decorate(EmitContext& ctx, Id op) {
    ctx.Decorate(op, spv::Decoration::NoContraction);
    return op;
}

// Member 0 of the result is the significand, member 1 the signed exponent: 8.0 splits into 0.5 and
// 4, and zero into 0 and 0.
Id FrexpStruct32(EmitContext& ctx, Id value) {
    return ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
}
// Only the significand widens to 64 bits; the exponent is still read as a 32-bit integer.
Id FrexpStruct64(EmitContext& ctx, Id value) {
    return ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
}

} // namespace

Id EmitFPAbs32(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F32[1], value);
}
Id EmitFPAbs64(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F64[1], value);
}
Id EmitFPAdd32(EmitContext& ctx, Inst*, Id a, Id b) {
    return Decorate(ctx, ctx.OpFAdd(ctx.F32[1], a, b));
}
Id EmitFPAdd64(EmitContext& ctx, Inst*, Id a, Id b) {
    return Decorate(ctx, ctx.OpFAdd(ctx.F64[1], a, b));
}
Id EmitFPSub32(EmitContext& ctx, Inst*, Id a, Id b) {
    return Decorate(ctx, ctx.OpFSub(ctx.F32[1], a, b));
}
Id EmitFPFma32(EmitContext& ctx, Inst*, Id a, Id b, Id c) {
    return Decorate(ctx, ctx.OpFma(ctx.F32[1], a, b, c));
}
Id EmitFPFma64(EmitContext& ctx, Inst*, Id a, Id b, Id c) {
    return Decorate(ctx, ctx.OpFma(ctx.F64[1], a, b, c));
}
// GCN returns the other operand when one is NaN: the N forms define that.
Id EmitFPMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpNMax(ctx.F32[1], a, b);
}
Id EmitFPMax64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpNMax(ctx.F64[1], a, b);
}
Id EmitFPMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpNMin(ctx.F32[1], a, b);
}
Id EmitFPMin64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpNMin(ctx.F64[1], a, b);
}
Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    // Nesting the N forms skips NaN at either level: for 5, NaN and 2 the inner minimum is 2, and
    // so is the result.
    return ctx.OpNMin(ctx.F32[1], a, ctx.OpNMin(ctx.F32[1], b, c));
}
Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return ctx.OpNMax(ctx.F32[1], a, ctx.OpNMax(ctx.F32[1], b, c));
}
// A NaN operand gives the smallest of the others; three NaNs give NaN.
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id f32 = ctx.F32[1];
    // The NaN tests are needed because OpFMin and OpFMax leave it undefined which operand they
    // return when one is NaN.
    const Id b_or_c_nan =
        ctx.OpLogicalOr(ctx.bool_id, ctx.OpIsNan(ctx.bool_id, b), ctx.OpIsNan(ctx.bool_id, c));
    const Id any_nan = ctx.OpLogicalOr(ctx.bool_id, ctx.OpIsNan(ctx.bool_id, a), b_or_c_nan);
    // The middle value is the larger of min(a, b) and min(max(a, b), c). For 3, 1 and 2 that is
    // max(1, min(3, 2)) = 2.
    const Id med =
        ctx.OpFMax(f32, ctx.OpFMin(f32, a, b), ctx.OpFMin(f32, ctx.OpFMax(f32, a, b), c));
    // Both candidates are computed without a branch, and the select drops med whenever a NaN could
    // have spoiled it.
    const Id alt = ctx.OpNMin(f32, a, ctx.OpNMin(f32, b, c));
    return ctx.OpSelect(f32, any_nan, alt, med);
}
Id EmitFPMul32(EmitContext& ctx, Inst*, Id a, Id b) {
    return Decorate(ctx, ctx.OpFMul(ctx.F32[1], a, b));
}
Id EmitFPMul64(EmitContext& ctx, Inst*, Id a, Id b) {
    return Decorate(ctx, ctx.OpFMul(ctx.F64[1], a, b));
}
Id EmitFPDiv32(EmitContext& ctx, Inst*, Id a, Id b) {
    return Decorate(ctx, ctx.OpFDiv(ctx.F32[1], a, b));
}
Id EmitFPDiv64(EmitContext& ctx, Inst*, Id a, Id b) {
    return Decorate(ctx, ctx.OpFDiv(ctx.F64[1], a, b));
}
Id EmitFPNeg32(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F32[1], value);
}
Id EmitFPNeg64(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F64[1], value);
}
Id EmitFPRecip32(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F32[1], ctx.f32_one_value, value);
}
Id EmitFPRecip64(EmitContext& ctx, Id value) {
    // The context's shared one is a 32-bit constant, so the 64-bit form declares its own.
    return ctx.OpFDiv(ctx.F64[1], ctx.Constant(ctx.F64[1], 1.0), value);
}
Id EmitFPRecipSqrt32(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F32[1], value);
}
Id EmitFPRecipSqrt64(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F64[1], value);
}
Id EmitFPSqrt(EmitContext& ctx, Id value) {
    return ctx.OpSqrt(ctx.F32[1], value);
}
// The operand counts revolutions.
Id EmitFPSin(EmitContext& ctx, Id value) {
    // The scaling turns revolutions into the radians OpSin expects: 0.25 is a quarter turn and
    // gives 1.
    return ctx.OpSin(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
}
Id EmitFPCos(EmitContext& ctx, Id value) {
    // Same scaling as the sine: 0.5 is half a turn and gives -1.
    return ctx.OpCos(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
}
Id EmitFPExp2(EmitContext& ctx, Id value) {
    return ctx.OpExp2(ctx.F32[1], value);
}
Id EmitFPLog2(EmitContext& ctx, Id value) {
    return ctx.OpLog2(ctx.F32[1], value);
}
Id EmitFPPow(EmitContext& ctx, Id a, Id b) {
    // OpPow defines no result for a negative base, nor for a zero base unless the exponent is
    // above zero.
    return ctx.OpPow(ctx.F32[1], a, b);
}
Id EmitFPLdexp(EmitContext& ctx, Id a, Id b) {
    // The exponent b must already be an integer id, since OpLdexp takes no float there and nothing
    // is converted here.
    return ctx.OpLdexp(ctx.F32[1], a, b);
}
Id EmitFPSaturate32(EmitContext& ctx, Id value) {
    const Id f32 = ctx.F32[1];
    // The lower bound has to be applied first: NMax turns a NaN into 0, whereas starting with NMin
    // would turn it into 1. 1.7 passes the first step and becomes 1 in the second.
    return ctx.OpNMin(f32, ctx.OpNMax(f32, value, ctx.f32_zero_value), ctx.f32_one_value);
}
Id EmitFPSaturate64(EmitContext& ctx, Id value) {
    const Id f64 = ctx.F64[1];
    // Same order as the 32-bit form, so NaN becomes 0 here too.
    return ctx.OpNMin(f64, ctx.OpNMax(f64, value, ctx.Constant(f64, 0.0)), ctx.Constant(f64, 1.0));
}
Id EmitFPClamp32(EmitContext& ctx, Id a, Id b, Id c) {
    // b is the lower bound and c the upper; OpFClamp is undefined if b exceeds c. Unlike the
    // saturate emitters, this gives no defined result for NaN.
    return ctx.OpFClamp(ctx.F32[1], a, b, c);
}
Id EmitFPClamp64(EmitContext& ctx, Id a, Id b, Id c) {
    return ctx.OpFClamp(ctx.F64[1], a, b, c);
}
// Each use defines a 32-bit and a 64-bit emitter, so ROUNDING(Floor, OpFloor) yields EmitFPFloor32
// and EmitFPFloor64.
#define ROUNDING(name, op)                                                                         \
    Id EmitFP##name##32(EmitContext & ctx, Id value) {                                             \
        return ctx.op(ctx.F32[1], value);                                                          \
    }                                                                                              \
    Id EmitFP##name##64(EmitContext & ctx, Id value) {                                             \
        return ctx.op(ctx.F64[1], value);                                                          \
    }
// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
ROUNDING(RoundEven, OpRoundEven)
ROUNDING(Floor, OpFloor)
ROUNDING(Ceil, OpCeil)
ROUNDING(Trunc, OpTrunc)
ROUNDING(Fract, OpFract)
#undef ROUNDING
Id EmitFPFrexpSig32(EmitContext& ctx, Id value) {
    return ctx.OpCompositeExtract(ctx.F32[1], FrexpStruct32(ctx, value), 0U);
}
Id EmitFPFrexpSig64(EmitContext& ctx, Id value) {
    return ctx.OpCompositeExtract(ctx.F64[1], FrexpStruct64(ctx, value), 0U);
}
Id EmitFPFrexpExp32(EmitContext& ctx, Id value) {
    const Id exp = ctx.OpCompositeExtract(ctx.S32[1], FrexpStruct32(ctx, value), 1U);
    // The exponent leaves as raw U32 bits, so a negative one keeps its two's complement form: 0.25
    // is 0.5 * 2^-1 and gives 0xFFFFFFFF.
    return ctx.OpBitcast(ctx.U32[1], exp);
}
Id EmitFPFrexpExp64(EmitContext& ctx, Id value) {
    const Id exp = ctx.OpCompositeExtract(ctx.S32[1], FrexpStruct64(ctx, value), 1U);
    return ctx.OpBitcast(ctx.U32[1], exp);
}
// The pasted name selects the SPIR-V opcode. Both widths use the same one, because the operand
// type decides the width and the result is a bool either way.
#define FP_COMPARE(name)                                                                           \
    Id EmitFP##name##32(EmitContext & ctx, Id a, Id b) {                                           \
        return ctx.OpF##name(ctx.bool_id, a, b);                                                   \
    }                                                                                              \
    Id EmitFP##name##64(EmitContext & ctx, Id a, Id b) {                                           \
        return ctx.OpF##name(ctx.bool_id, a, b);                                                   \
    }
// With a NaN operand the Ord forms give false and the Unord forms true, so swapping the two
// changes NaN behaviour only.
FP_COMPARE(OrdEqual)
FP_COMPARE(UnordEqual)
FP_COMPARE(OrdNotEqual)
FP_COMPARE(UnordNotEqual)
FP_COMPARE(OrdLessThan)
FP_COMPARE(UnordLessThan)
FP_COMPARE(OrdGreaterThan)
FP_COMPARE(UnordGreaterThan)
FP_COMPARE(OrdLessThanEqual)
FP_COMPARE(UnordLessThanEqual)
FP_COMPARE(OrdGreaterThanEqual)
FP_COMPARE(UnordGreaterThanEqual)
#undef FP_COMPARE
Id EmitFPIsNan32(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.bool_id, value);
}
Id EmitFPIsNan64(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.bool_id, value);
}
Id EmitFPIsInf32(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.bool_id, value);
}
Id EmitFPIsInf64(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.bool_id, value);
}
void EmitFPCmpClass32(EmitContext&) {
    // This opcode has to be replaced before emission; no SPIR-V is produced for it.
    UNREACHABLE();
}

} // namespace Shader::Backend::SPIRV

// Integer, logical, select, conversion, bit-cast, packing and composite
// emitters. Integer results use the unsigned type of their width; signed
// instructions read the same bits as signed.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {
namespace {

// Offsets, counts and sentinels reach the instructions below as ids, so plain numbers are wrapped
// as 32-bit constants here first.
Id U32C(EmitContext& ctx, u32 value) {
    return ctx.Constant(ctx.U32[1], value);
}

// Words of a 64-bit value: component 0 low, 1 high.
std::pair<Id, Id> Halves(EmitContext& ctx, Id value) {
    // Splitting lets the 64-bit count and scan emitters work on 32-bit words. For a value with
    // only bit 40 set, the low word is 0 and the high word is 0x100.
    const Id words = ctx.OpBitcast(ctx.U32[2], value);
    return {ctx.OpCompositeExtract(ctx.U32[1], words, 0U),
            ctx.OpCompositeExtract(ctx.U32[1], words, 1U)};
}

// A bit range inside a packed 32-bit word: offset counts up from the least significant bit and
// count is the width. The position in a table is the component index, x first.
struct Field {
    u32 offset;
    u32 count;
};

// Inserts each word's low bits into the first word at the given fields.
Id PackFields(EmitContext& ctx, Id float_vector, std::span<const Field> fields) {
    // The table length also selects the vector type, so a table must have exactly as many entries
    // as the vector has components.
    const u32 n = u32(fields.size());
    // The floats merely carry integer bits, so they are reinterpreted; a numeric conversion would
    // destroy the payload.
    const Id words = ctx.OpBitcast(ctx.U32[n], float_vector);
    // Word 0 is taken whole and fields[0] is not read. Its surplus high bits vanish only because
    // the later fields overwrite every bit above the first field; a table with gaps would let them
    // show through.
    Id result = ctx.OpCompositeExtract(ctx.U32[1], words, 0U);
    for (u32 i = 1; i < n; ++i) {
        const Id word = ctx.OpCompositeExtract(ctx.U32[1], words, i);
        // The insert keeps just the low count bits and does not saturate: in a 16-bit field 70000
        // (0x11170) is stored as 0x1170.
        result = ctx.OpBitFieldInsert(ctx.U32[1], result, word, U32C(ctx, fields[i].offset),
                                      U32C(ctx, fields[i].count));
    }
    return result;
}

// Extracts the fields into words carried as a float vector.
Id UnpackFields(EmitContext& ctx, Id value, std::span<const Field> fields, bool is_signed) {
    const u32 n = u32(fields.size());
    // Holds four components at most, so a longer field table would write past the end.
    std::array<Id, 4> words{};
    for (u32 i = 0; i < n; ++i) {
        const Id offset = U32C(ctx, fields[i].offset);
        const Id count = U32C(ctx, fields[i].count);
        // The signed form copies the field's top bit upward: a 10-bit 0x3FF becomes 0xFFFFFFFF
        // (-1), where the unsigned form gives 1023.
        words[i] = is_signed ? ctx.OpBitFieldSExtract(ctx.U32[1], value, offset, count)
                             : ctx.OpBitFieldUExtract(ctx.U32[1], value, offset, count);
    }
    // Only the first n entries were assigned, so the span is cut to n.
    const Id vector = ctx.OpCompositeConstruct(ctx.U32[n], std::span<const Id>(words.data(), n));
    return ctx.OpBitcast(ctx.F32[n], vector);
}

// Each of these tables covers all 32 bits without gap or overlap, which PackFields depends on.
// Entries run from the lowest bits upward.
constexpr std::array<Field, 2> FIELDS_2x16{{{0, 16}, {16, 16}}};
constexpr std::array<Field, 4> FIELDS_4x8{{{0, 8}, {8, 8}, {16, 8}, {24, 8}}};
// The last component gets the top two bits: 1, 2, 3, 1 pack to 1 | 2 << 10 | 3 << 20 | 1 << 30,
// which is 0x40300801.
constexpr std::array<Field, 4> FIELDS_2_10_10_10{{{0, 10}, {10, 10}, {20, 10}, {30, 2}}};

Id Vec4(EmitContext& ctx, float x, float y, float z, float w) {
    return ctx.ConstantComposite(ctx.F32[4], ctx.Constant(ctx.F32[1], x),
                                 ctx.Constant(ctx.F32[1], y), ctx.Constant(ctx.F32[1], z),
                                 ctx.Constant(ctx.F32[1], w));
}

// Scales clamped components to integer fields and packs them.
Id PackNorm2_10_10_10(EmitContext& ctx, Id value, bool is_signed) {
    const float lo = is_signed ? -1.0f : 0.0f;
    // The clamp must come before scaling, because the later bit-field insert drops high bits
    // instead of saturating: an unclamped unsigned 1.001 would round to 1024 and be stored as 0.
    const Id clamped =
        ctx.OpFClamp(ctx.F32[4], value, Vec4(ctx, lo, lo, lo, lo), Vec4(ctx, 1, 1, 1, 1));
    // These are the largest field values: 1023 and 3 unsigned, 511 and 1 signed. The signed scale
    // is symmetric, so -1.0 gives -511 and the field value -512 is not produced.
    const Id scale = is_signed ? Vec4(ctx, 511, 511, 511, 1) : Vec4(ctx, 1023, 1023, 1023, 3);
    // Rounds to nearest with ties to even, where the integer conversion alone would cut off the
    // fraction. An unsigned 0.5 scales to 511.5 and becomes 512.
    const Id rounded = ctx.OpRoundEven(ctx.F32[4], ctx.OpFMul(ctx.F32[4], clamped, scale));
    // Negative results stay in two's complement: -511 is 0xFFFFFE01, of which the 10-bit field
    // keeps 0x201.
    const Id ints =
        is_signed ? ctx.OpConvertFToS(ctx.U32[4], rounded) : ctx.OpConvertFToU(ctx.U32[4], rounded);
    // This cast changes no bits; it only gives the integers the float-vector form that PackFields
    // takes.
    return PackFields(ctx, ctx.OpBitcast(ctx.F32[4], ints), FIELDS_2_10_10_10);
}

// When every argument is an immediate, the vector can be a module constant and costs no
// instruction in the function body. A constant composite accepts only constant elements, hence the
// test on the instruction's arguments.
Id Construct(EmitContext& ctx, Inst* inst, Id type, std::span<const Id> elements) {
    return inst->AreAllArgsImmediates() ? ctx.ConstantComposite(type, elements)
                                        : ctx.OpCompositeConstruct(type, elements);
}

} // namespace

// ---- Integer ----------------------------------------------------------------

Id EmitIAdd32(EmitContext& ctx, Inst*, Id a, Id b) {
    // Addition, subtraction and multiplication wrap, and their low bits are the same for signed
    // and unsigned operands, so one emitter per width serves both.
    return ctx.OpIAdd(ctx.U32[1], a, b);
}
Id EmitIAdd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.U64, a, b);
}
Id EmitISub32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U32[1], a, b);
}
Id EmitISub64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U64, a, b);
}
Id EmitIMul32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U32[1], a, b);
}
Id EmitIMul64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U64, a, b);
}
Id EmitSMulHi(EmitContext& ctx, Id a, Id b) {
    // OpSMulExtended wants operands of the same type as the members of its result struct. That
    // struct is signed here, so the inputs are recast first and the result is cast back.
    const Id sa = ctx.OpBitcast(ctx.S32[1], a);
    const Id sb = ctx.OpBitcast(ctx.S32[1], b);
    const Id full = ctx.OpSMulExtended(ctx.full_result_i32x2, sa, sb);
    // Member 1 is the high word, member 0 the low one. For 0xFFFFFFFF and 2 the signed product is
    // -2, so the high word is 0xFFFFFFFF; EmitUMulHi gives 1 for the same bits.
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], full, 1U));
}
Id EmitUMulHi(EmitContext& ctx, Id a, Id b) {
    const Id full = ctx.OpUMulExtended(ctx.full_result_u32x2, a, b);
    return ctx.OpCompositeExtract(ctx.U32[1], full, 1U);
}
Id EmitSDiv32(EmitContext& ctx, Id a, Id b) {
    // No guard is emitted for a zero divisor, for which SPIR-V defines no result. The same goes
    // for the unsigned division and both modulo emitters.
    return ctx.OpSDiv(ctx.U32[1], a, b);
}
Id EmitUDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUDiv(ctx.U32[1], a, b);
}
Id EmitSMod32(EmitContext& ctx, Id a, Id b) {
    // The result takes the sign of b, unlike the C remainder: -7 modulo 3 is 2, where C gives -1.
    return ctx.OpSMod(ctx.U32[1], a, b);
}
Id EmitUMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMod(ctx.U32[1], a, b);
}
Id EmitINeg32(EmitContext& ctx, Id value) {
    // 0x80000000 has no positive counterpart in 32 bits and maps to itself.
    return ctx.OpSNegate(ctx.U32[1], value);
}
Id EmitINeg64(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U64, value);
}
Id EmitIAbs32(EmitContext& ctx, Id value) {
    return ctx.OpSAbs(ctx.U32[1], value);
}
Id EmitShiftLeftLogical32(EmitContext& ctx, Id a, Id b) {
    // The count is not masked here, and SPIR-V defines no result for a count at or above the
    // operand's width. It must be below 32, or below 64 for the wide shifts.
    return ctx.OpShiftLeftLogical(ctx.U32[1], a, b);
}
Id EmitShiftLeftLogical64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpShiftLeftLogical(ctx.U64, a, b);
}
Id EmitShiftRightLogical32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpShiftRightLogical(ctx.U32[1], a, b);
}
Id EmitShiftRightLogical64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpShiftRightLogical(ctx.U64, a, b);
}
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id a, Id b) {
    // The opcode, not the unsigned result type, makes this copy the sign bit: 0x80000000 shifted
    // by 4 is 0xF8000000, where the logical shift gives 0x08000000.
    return ctx.OpShiftRightArithmetic(ctx.U32[1], a, b);
}
Id EmitShiftRightArithmetic64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpShiftRightArithmetic(ctx.U64, a, b);
}
// Expands to a 32-bit and a 64-bit emitter that differ only in result type. The unnamed Inst
// pointer is part of the signature and is not read.
#define BITWISE(name, op)                                                                          \
    Id Emit##name##32(EmitContext & ctx, Inst*, Id a, Id b) {                                      \
        return ctx.op(ctx.U32[1], a, b);                                                           \
    }                                                                                              \
    Id Emit##name##64(EmitContext & ctx, Inst*, Id a, Id b) {                                      \
        return ctx.op(ctx.U64, a, b);                                                              \
    }
BITWISE(BitwiseAnd, OpBitwiseAnd)
BITWISE(BitwiseOr, OpBitwiseOr)
BITWISE(BitwiseXor, OpBitwiseXor)
#undef BITWISE
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    // Replaces count bits of base, starting at offset, with the low bits of insert. Base 0xFFFF,
    // insert 0, offset 4 and count 8 give 0xF00F.
    return ctx.OpBitFieldInsert(ctx.U32[1], base, insert, offset, count);
}
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.U64, base, insert, offset, count);
}
Id EmitBitFieldSExtract(EmitContext& ctx, Inst*, Id base, Id offset, Id count) {
    // Offset plus count must not exceed 32. A count of 0 yields 0, and the top bit of the field is
    // the one that gets extended.
    return ctx.OpBitFieldSExtract(ctx.U32[1], base, offset, count);
}
Id EmitBitFieldUExtract(EmitContext& ctx, Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldUExtract(ctx.U32[1], base, offset, count);
}
Id EmitBitReverse32(EmitContext& ctx, Id value) {
    return ctx.OpBitReverse(ctx.U32[1], value);
}
Id EmitBitCount32(EmitContext& ctx, Id value) {
    return ctx.OpBitCount(ctx.U32[1], value);
}
Id EmitBitCount64(EmitContext& ctx, Id value) {
    // The two counts add up to at most 64, so a 32-bit result is enough for the 64-bit input.
    const auto [lo, hi] = Halves(ctx, value);
    return ctx.OpIAdd(ctx.U32[1], ctx.OpBitCount(ctx.U32[1], lo), ctx.OpBitCount(ctx.U32[1], hi));
}
Id EmitBitwiseNot32(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U32[1], value);
}
Id EmitBitwiseNot64(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U64, value);
}
Id EmitMaskedBitCount32(EmitContext&, Id, Id, bool) {
    // This operation has no lowering here, so a program that still contains it at this stage is
    // treated as an internal error.
    UNREACHABLE_MSG("Unreachable instruction");
}
Id EmitFindSMsb32(EmitContext& ctx, Id value) {
    // For a negative input this finds the highest 0 bit rather than the highest 1 bit: 0xFFFFFF00
    // (-256) gives 7. Both 0 and -1 give -1.
    return ctx.OpFindSMsb(ctx.U32[1], value);
}
Id EmitFindUMsb32(EmitContext& ctx, Id value) {
    // The index counts from the least significant bit. A zero input gives 0xFFFFFFFF, the value
    // the 64-bit variant tests for.
    return ctx.OpFindUMsb(ctx.U32[1], value);
}
Id EmitFindUMsb64(EmitContext& ctx, Id value) {
    const auto [lo, hi] = Halves(ctx, value);
    // Both words are scanned unconditionally and a select picks the answer, which keeps the
    // emitted code free of branches.
    const Id m_hi = ctx.OpFindUMsb(ctx.U32[1], hi);
    const Id m_lo = ctx.OpFindUMsb(ctx.U32[1], lo);
    const Id none = U32C(ctx, ~0U);
    const Id has_hi = ctx.OpINotEqual(ctx.bool_id, m_hi, none);
    // A hit in the high word wins and moves up by 32: for bit 40, m_hi is 8 and the result is 40.
    // Otherwise m_lo is returned unchanged, which is already 0xFFFFFFFF when the whole value is
    // zero.
    return ctx.OpSelect(ctx.U32[1], has_hi, ctx.OpIAdd(ctx.U32[1], m_hi, U32C(ctx, 32)), m_lo);
}
Id EmitFindILsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindILsb(ctx.U32[1], value);
}
Id EmitFindILsb64(EmitContext& ctx, Id value) {
    const auto [lo, hi] = Halves(ctx, value);
    const Id l_lo = ctx.OpFindILsb(ctx.U32[1], lo);
    const Id l_hi = ctx.OpFindILsb(ctx.U32[1], hi);
    const Id none = U32C(ctx, ~0U);
    // A miss in the high word needs its own select, because adding 32 to 0xFFFFFFFF wraps to 31
    // and would report a bit for a zero input.
    const Id hi_result = ctx.OpSelect(ctx.U32[1], ctx.OpINotEqual(ctx.bool_id, l_hi, none),
                                      ctx.OpIAdd(ctx.U32[1], l_hi, U32C(ctx, 32)), none);
    // The low word has priority here, the reverse of EmitFindUMsb64, since the lowest set bit is
    // wanted.
    return ctx.OpSelect(ctx.U32[1], ctx.OpINotEqual(ctx.bool_id, l_lo, none), l_lo, hi_result);
}
Id EmitSMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMin(ctx.U32[1], a, b);
}
Id EmitUMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMin(ctx.U32[1], a, b);
}
Id EmitSMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMax(ctx.U32[1], a, b);
}
Id EmitUMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMax(ctx.U32[1], a, b);
}
// Uses one three-operand AMD instruction if the profile allows it. Otherwise two nested
// two-operand instructions give the same result, because min and max are associative.
#define TRINARY(name, amd, op)                                                                     \
    Id Emit##name(EmitContext& ctx, Id a, Id b, Id c) {                                            \
        if (ctx.profile.support_trinary_minmax) {                                                  \
            return ctx.amd(ctx.U32[1], a, b, c);                                                   \
        }                                                                                          \
        return ctx.op(ctx.U32[1], a, ctx.op(ctx.U32[1], b, c));                                    \
    }
// The medians below make the same profile test, but their fallback needs four instructions:
// max(min(a, b), min(max(a, b), c)). For 7, 2 and 5 that is max(2, min(7, 5)), which is 5.
TRINARY(SMinTri32, OpSMin3AMD, OpSMin)
TRINARY(UMinTri32, OpUMin3AMD, OpUMin)
TRINARY(SMaxTri32, OpSMax3AMD, OpSMax)
TRINARY(UMaxTri32, OpUMax3AMD, OpUMax)
#undef TRINARY
#define MEDIAN(name, amd, min, max)                                                                \
    Id Emit##name(EmitContext& ctx, Id a, Id b, Id c) {                                            \
        if (ctx.profile.support_trinary_minmax) {                                                  \
            return ctx.amd(ctx.U32[1], a, b, c);                                                   \
        }                                                                                          \
        const Id t = ctx.U32[1];                                                                   \
        return ctx.max(t, ctx.min(t, a, b), ctx.min(t, ctx.max(t, a, b), c));                      \
    }
MEDIAN(SMedTri32, OpSMid3AMD, OpSMin, OpSMax)
MEDIAN(UMedTri32, OpUMid3AMD, OpUMin, OpUMax)
#undef MEDIAN
Id EmitSClamp32(EmitContext& ctx, Inst*, Id a, Id b, Id c) {
    // b is the lower bound and c the upper. The result is undefined if b is greater than c, and
    // nothing here reorders them.
    return ctx.OpSClamp(ctx.U32[1], a, b, c);
}
Id EmitUClamp32(EmitContext& ctx, Inst*, Id a, Id b, Id c) {
    return ctx.OpUClamp(ctx.U32[1], a, b, c);
}
// The opcode carries the signedness and the operands carry the width, so both widths share one
// body. 0xFFFFFFFF is less than 0 in the signed comparison and greater in the unsigned one.
#define INT_COMPARE(name)                                                                          \
    Id Emit##name##32(EmitContext & ctx, Id a, Id b) {                                             \
        return ctx.Op##name(ctx.bool_id, a, b);                                                    \
    }                                                                                              \
    Id Emit##name##64(EmitContext & ctx, Id a, Id b) {                                             \
        return ctx.Op##name(ctx.bool_id, a, b);                                                    \
    }
INT_COMPARE(SLessThan)
INT_COMPARE(ULessThan)
INT_COMPARE(IEqual)
INT_COMPARE(SLessThanEqual)
INT_COMPARE(ULessThanEqual)
INT_COMPARE(SGreaterThan)
INT_COMPARE(UGreaterThan)
INT_COMPARE(INotEqual)
INT_COMPARE(SGreaterThanEqual)
INT_COMPARE(UGreaterThanEqual)
#undef INT_COMPARE

// ---- Logical and select -------------------------------------------------------

Id EmitLogicalOr(EmitContext& ctx, Id a, Id b) {
    return ctx.OpLogicalOr(ctx.bool_id, a, b);
}
Id EmitLogicalAnd(EmitContext& ctx, Id a, Id b) {
    return ctx.OpLogicalAnd(ctx.bool_id, a, b);
}
Id EmitLogicalXor(EmitContext& ctx, Id a, Id b) {
    // SPIR-V has no exclusive-or for booleans; two booleans are unequal exactly when their
    // exclusive-or is true.
    return ctx.OpLogicalNotEqual(ctx.bool_id, a, b);
}
Id EmitLogicalNot(EmitContext& ctx, Id value) {
    return ctx.OpLogicalNot(ctx.bool_id, value);
}
Id EmitSelectU1(EmitContext& ctx, Id cond, Id a, Id b) {
    // Both a and b are values computed beforehand; the select picks one and skips no work. The
    // variants differ only in result type, which a and b must match.
    return ctx.OpSelect(ctx.bool_id, cond, a, b);
}
Id EmitSelectU32(EmitContext& ctx, Id cond, Id a, Id b) {
    return ctx.OpSelect(ctx.U32[1], cond, a, b);
}
Id EmitSelectF32(EmitContext& ctx, Id cond, Id a, Id b) {
    return ctx.OpSelect(ctx.F32[1], cond, a, b);
}
Id EmitSelectU64(EmitContext& ctx, Id cond, Id a, Id b) {
    return ctx.OpSelect(ctx.U64, cond, a, b);
}

// ---- Conversions ----------------------------------------------------------------

namespace {

// GCN saturates float-to-integer conversions and gives 0 for NaN, where
// SPIR-V leaves out-of-range values undefined. The value is made NaN-free and
// clamped to the largest floats inside the range before converting; a value
// at or past the top limit, which the float type may not hold exactly (2^31
// in single precision), is selected afterwards.
struct SaturationLimits {
    double low;         // the lowest integer, exact in the float type
    double high;        // the largest float below the upper limit
    double upper_limit; // the first float past the range
    // The result for each input at or past upper_limit, positive infinity included.
    u32 upper_value;
};

Id SaturatingConvert(EmitContext& ctx, Id float_type, Id value, const SaturationLimits& limits,
                     bool is_signed) {
    const bool is_double = float_type == ctx.F64[1];
    const auto constant = [&](double v) {
        // A constant's literal must have the width of its type. Narrowing loses nothing for the
        // single-precision limits below, as they are exact in f32.
        return is_double ? ctx.Constant(float_type, v) : ctx.Constant(float_type, f32(v));
    };
    const Id nan = ctx.OpIsNan(ctx.bool_id, value);
    // NaN is replaced first because FClamp gives no defined result for it. Infinities still pass
    // this step, despite the name, and are caught by the clamp.
    const Id finite = ctx.OpSelect(float_type, nan, constant(0.0), value);
    const Id clamped =
        ctx.OpFClamp(float_type, finite, constant(limits.low), constant(limits.high));
    // The input now lies inside the integer's range, so the conversion is defined. It drops the
    // fraction: -1.7 becomes -1.
    const Id converted =
        is_signed ? ctx.OpConvertFToS(ctx.U32[1], clamped) : ctx.OpConvertFToU(ctx.U32[1], clamped);
    // Tests the original value, since the clamped one can never reach upper_limit. An ordered
    // comparison is false for NaN, so NaN keeps the 0 chosen above.
    const Id above = ctx.OpFOrdGreaterThanEqual(ctx.bool_id, value, constant(limits.upper_limit));
    // With the S32_FROM_F32 limits, 3e9 clamps to 2147483520, but above is true and 0x7FFFFFFF is
    // returned. The low end needs no such select, because low is exact: negative infinity converts
    // straight to -2^31.
    return ctx.OpSelect(ctx.U32[1], above, ctx.Constant(ctx.U32[1], limits.upper_value), converted);
}

// Just below 2^31 single-precision values are 128 apart, so high is 2^31 - 128.
constexpr SaturationLimits S32_FROM_F32{-2147483648.0, 2147483520.0, 2147483648.0, 0x7FFFFFFFu};
// Just below 2^32 the spacing is 256, so high is 2^32 - 256. A low of 0 turns negative inputs into
// 0.
constexpr SaturationLimits U32_FROM_F32{0.0, 4294967040.0, 4294967296.0, 0xFFFFFFFFu};
// A double holds 2147483647 exactly. Inputs between it and 2^31 clamp to it, which is also what
// dropping their fraction would give.
constexpr SaturationLimits S32_FROM_F64{-2147483648.0, 2147483647.0, 2147483648.0, 0x7FFFFFFFu};

} // namespace

Id EmitConvertS32F32(EmitContext& ctx, Id value) {
    return SaturatingConvert(ctx, ctx.F32[1], value, S32_FROM_F32, true);
}
Id EmitConvertS32F64(EmitContext& ctx, Id value) {
    return SaturatingConvert(ctx, ctx.F64[1], value, S32_FROM_F64, true);
}
Id EmitConvertU32F32(EmitContext& ctx, Id value) {
    return SaturatingConvert(ctx, ctx.F32[1], value, U32_FROM_F32, false);
}
Id EmitConvertF16F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F16[1], value);
}
Id EmitConvertF32F16(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F32[1], value);
}
Id EmitConvertF32F64(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F32[1], value);
}
Id EmitConvertF64F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F64[1], value);
}
Id EmitConvertF32S32(EmitContext& ctx, Id value) {
    // Single precision has 24 significant bits, so larger integers may be rounded; 16777217 has no
    // exact form. The F64 variants below are exact for every 32-bit integer.
    return ctx.OpConvertSToF(ctx.F32[1], value);
}
Id EmitConvertF32U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F32[1], value);
}
Id EmitConvertF64S32(EmitContext& ctx, Id value) {
    return ctx.OpConvertSToF(ctx.F64[1], value);
}
Id EmitConvertF64U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F64[1], value);
}
Id EmitConvertF32U16(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F32[1], value);
}
Id EmitConvertU16U32(EmitContext& ctx, Id value) {
    // Narrowing keeps the low bits without saturating: 0x12345 becomes 0x2345. EmitConvertU8U32
    // does the same with 8 bits.
    return ctx.OpUConvert(ctx.U16, value);
}
Id EmitConvertU32U16(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U32[1], value);
}
Id EmitConvertU64U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U64, value);
}
Id EmitConvertU8U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U8, value);
}
Id EmitConvertU32U8(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U32[1], value);
}
Id EmitConvertS32S8(EmitContext& ctx, Id value) {
    // Extension starts from the operand's own width, so value must have an 8-bit type: 0xFF
    // becomes 0xFFFFFFFF here, but 255 in EmitConvertU32U8.
    return ctx.OpSConvert(ctx.U32[1], value);
}
Id EmitConvertS32S16(EmitContext& ctx, Id value) {
    return ctx.OpSConvert(ctx.U32[1], value);
}

// ---- Bit casts and packing ----------------------------------------------------------

Id EmitBitCastU16F16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U16, value);
}
Id EmitBitCastU32F32(EmitContext& ctx, Id value) {
    // Keeps the bits and changes only the type: 1.0 becomes 0x3F800000, not 1.
    return ctx.OpBitcast(ctx.U32[1], value);
}
Id EmitBitCastF16U16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F16[1], value);
}
Id EmitBitCastF32U32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F32[1], value);
}
Id EmitPackUint2x32(EmitContext& ctx, Id value) {
    // Component 0 becomes the low word, so {1, 2} gives 0x0000000200000001, the same order Halves
    // reads.
    return ctx.OpBitcast(ctx.U64, value);
}
Id EmitUnpackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}
Id EmitPackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F64[1], value);
}
Id EmitUnpackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}
Id EmitPackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm2x16(ctx.U32[1], value);
}
Id EmitUnpackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm2x16(ctx.F32[2], value);
}
Id EmitPackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm2x16(ctx.U32[1], value);
}
Id EmitUnpackSnorm2x16(EmitContext& ctx, Id value) {
    // This built-in clamps, so fields -32768 and -32767 both give -1.0, unlike the 10-bit signed
    // unpack further down.
    return ctx.OpUnpackSnorm2x16(ctx.F32[2], value);
}
Id EmitPackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackHalf2x16(ctx.U32[1], value);
}
Id EmitUnpackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackHalf2x16(ctx.F32[2], value);
}
Id EmitPackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm4x8(ctx.U32[1], value);
}
Id EmitUnpackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm4x8(ctx.F32[4], value);
}
Id EmitPackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm4x8(ctx.U32[1], value);
}
Id EmitUnpackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm4x8(ctx.F32[4], value);
}
Id EmitPackUint2x16(EmitContext& ctx, Id value) {
    return PackFields(ctx, value, FIELDS_2x16);
}
Id EmitPackSint2x16(EmitContext& ctx, Id value) {
    // Signed and unsigned packing can share one path because only low bits are stored: -3
    // (0xFFFFFFFD) becomes 0xFFFD either way. The sign matters again only when unpacking.
    return PackFields(ctx, value, FIELDS_2x16);
}
Id EmitUnpackUint2x16(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, FIELDS_2x16, false);
}
Id EmitUnpackSint2x16(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, FIELDS_2x16, true);
}
Id EmitPackUint4x8(EmitContext& ctx, Id value) {
    return PackFields(ctx, value, FIELDS_4x8);
}
Id EmitPackSint4x8(EmitContext& ctx, Id value) {
    return PackFields(ctx, value, FIELDS_4x8);
}
Id EmitUnpackUint4x8(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, FIELDS_4x8, false);
}
Id EmitUnpackSint4x8(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, FIELDS_4x8, true);
}
Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value) {
    // The conversions are calls to SPIR-V functions, whose ids must exist before this emitter
    // runs.
    ASSERT(ctx.f32_to_uf11.IsValid());
    const auto comp = [&](u32 i) { return ctx.OpCompositeExtract(ctx.F32[1], value, i); };
    const Id r = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, comp(0));
    const Id g = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, comp(1));
    const Id b = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf10, comp(2));
    // Red sits in bits 0 to 10, green in 11 to 21 and blue in 22 to 31. The two inserts overwrite
    // everything above bit 10, so only the low 11 bits of r count.
    const Id rg = ctx.OpBitFieldInsert(ctx.U32[1], r, g, U32C(ctx, 11), U32C(ctx, 11));
    return ctx.OpBitFieldInsert(ctx.U32[1], rg, b, U32C(ctx, 22), U32C(ctx, 10));
}
Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value) {
    ASSERT(ctx.uf11_to_f32.IsValid());
    const auto field = [&](u32 offset, u32 count) {
        return ctx.OpBitFieldUExtract(ctx.U32[1], value, U32C(ctx, offset), U32C(ctx, count));
    };
    const Id r = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, field(0, 11));
    const Id g = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, field(11, 11));
    // Blue is one bit narrower than the other two and therefore needs its own decoder.
    const Id b = ctx.OpFunctionCall(ctx.F32[1], ctx.uf10_to_f32, field(22, 10));
    return ctx.OpCompositeConstruct(ctx.F32[3], r, g, b);
}
Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    return PackNorm2_10_10_10(ctx, value, false);
}
Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    // UnpackFields returns integer bits typed as float, so they are cast back before the numeric
    // conversion.
    const Id ints = ctx.OpBitcast(ctx.U32[4], UnpackFields(ctx, value, FIELDS_2_10_10_10, false));
    const Id floats = ctx.OpConvertUToF(ctx.F32[4], ints);
    // Divides by the maxima the pack multiplies by, so 1023 in x and 3 in w both return to 1.0.
    return ctx.OpFDiv(ctx.F32[4], floats, Vec4(ctx, 1023, 1023, 1023, 3));
}
Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    return PackNorm2_10_10_10(ctx, value, true);
}
// Not clamped: the IR's meaning keeps -512/511 and -2 for the most
// negative fields.
Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id ints = ctx.OpBitcast(ctx.U32[4], UnpackFields(ctx, value, FIELDS_2_10_10_10, true));
    const Id floats = ctx.OpConvertSToF(ctx.F32[4], ints);
    // EmitPackSnorm2_10_10_10 clamps to -1.0 and so never writes those lowest fields; they can
    // only come from words packed elsewhere.
    return ctx.OpFDiv(ctx.F32[4], floats, Vec4(ctx, 511, 511, 511, 1));
}
Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value) {
    // Takes integer bits with no clamp or scale, unlike the normalized pack: 1024 in a 10-bit
    // field is stored as 0.
    return PackFields(ctx, value, FIELDS_2_10_10_10);
}
Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value) {
    return PackFields(ctx, value, FIELDS_2_10_10_10);
}
Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, FIELDS_2_10_10_10, false);
}
Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, FIELDS_2_10_10_10, true);
}

// ---- Composites -------------------------------------------------------------------

#define COMPOSITES(T, type_array)                                                                  \
    Id EmitCompositeConstruct##T##x2(EmitContext& ctx, Inst* inst, Id e1, Id e2) {                 \
        return Construct(ctx, inst, ctx.type_array[2], std::array{e1, e2});                        \
    }                                                                                              \
    Id EmitCompositeConstruct##T##x3(EmitContext& ctx, Inst* inst, Id e1, Id e2, Id e3) {          \
        return Construct(ctx, inst, ctx.type_array[3], std::array{e1, e2, e3});                    \
    }                                                                                              \
    Id EmitCompositeConstruct##T##x4(EmitContext& ctx, Inst* inst, Id e1, Id e2, Id e3, Id e4) {   \
        return Construct(ctx, inst, ctx.type_array[4], std::array{e1, e2, e3, e4});                \
    }                                                                                              \
    Id EmitCompositeConstruct##T##x2x2(EmitContext& ctx, Inst* inst, Id e1, Id e2) {               \
        return Construct(ctx, inst, ctx.type_array[4], std::array{e1, e2});                        \
    }                                                                                              \
    Id EmitCompositeExtract##T##x2(EmitContext& ctx, Id composite, u32 index) {                    \
        return ctx.OpCompositeExtract(ctx.type_array[1], composite, index);                        \
    }                                                                                              \
    Id EmitCompositeExtract##T##x3(EmitContext& ctx, Id composite, u32 index) {                    \
        return ctx.OpCompositeExtract(ctx.type_array[1], composite, index);                        \
    }                                                                                              \
    Id EmitCompositeExtract##T##x4(EmitContext& ctx, Id composite, u32 index) {                    \
        return ctx.OpCompositeExtract(ctx.type_array[1], composite, index);                        \
    }                                                                                              \
    Id EmitCompositeInsert##T##x2(EmitContext& ctx, Id composite, Id object, u32 index) {          \
        return ctx.OpCompositeInsert(ctx.type_array[2], object, composite, index);                 \
    }                                                                                              \
    Id EmitCompositeInsert##T##x3(EmitContext& ctx, Id composite, Id object, u32 index) {          \
        return ctx.OpCompositeInsert(ctx.type_array[3], object, composite, index);                 \
    }                                                                                              \
    Id EmitCompositeInsert##T##x4(EmitContext& ctx, Id composite, Id object, u32 index) {          \
        return ctx.OpCompositeInsert(ctx.type_array[4], object, composite, index);                 \
    }                                                                                              \
    Id EmitCompositeShuffle##T##x2(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1) {                 \
        return ctx.OpVectorShuffle(ctx.type_array[2], a, b, i0, i1);                               \
    }                                                                                              \
    Id EmitCompositeShuffle##T##x3(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2) {         \
        return ctx.OpVectorShuffle(ctx.type_array[3], a, b, i0, i1, i2);                           \
    }                                                                                              \
    Id EmitCompositeShuffle##T##x4(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2, u32 i3) { \
        return ctx.OpVectorShuffle(ctx.type_array[4], a, b, i0, i1, i2, i3);                       \
    }
// Extract yields a scalar, insert and shuffle a vector. Insert swaps its arguments, as SPIR-V
// wants the object before the composite. Shuffle indices count through a and then b: with
// two-component inputs, index 2 is the first component of b. The x2x2 form joins two two-component
// vectors into one of four.
COMPOSITES(U32, U32)
COMPOSITES(F32, F32)
#undef COMPOSITES

} // namespace Shader::Backend::SPIRV

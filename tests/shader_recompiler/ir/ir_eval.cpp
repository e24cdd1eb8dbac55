/*
 * Interprets shader IR on the CPU for a wave of lanes, giving tests reference results for single
 * opcodes and whole programs. One table holds functions of a single lane's operands; the other
 * holds functions that see the whole wave and reach registers, guest memory, shared memory and
 * counters. RunInstructions fetches operands through Get, calls the reference and files the output
 * per instruction in results, so a definition has to run before its uses. A program runs either
 * along its block graph with all lanes together, or along its syntax list under lane masks. Broken
 * expectations surface as gtest failures.
 */
#include "ir_eval.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/instruction_flags.h"

namespace Shader::IR::Test {

namespace {

using A = const LaneValue*;

// Operand i of one lane as raw bits. A lane value has no type of its own, so the reader chosen
// here decides how the bits are taken.
u32 U(A a, int i = 0) {
    return a[i].words[0];
}
s32 S(A a, int i = 0) {
    return s32(a[i].words[0]);
}
// A 64-bit operand spans two words, the same pair that W64 fills.
u64 Q(A a, int i = 0) {
    return a[i].U64();
}
// Reinterprets the bits without converting: 0x3F800000 reads as 1.0f.
f32 F(A a, int i = 0) {
    return std::bit_cast<f32>(a[i].words[0]);
}
f64 D(A a, int i = 0) {
    return std::bit_cast<f64>(a[i].U64());
}
// Component i of a vector operand as a float.
f32 Component(A a, int i) {
    return std::bit_cast<f32>(a[0].words[i]);
}
// The words above the result are zeroed, so a narrow result carries no leftover bits into a later
// wider read.
LaneValue W(u32 w) {
    return LaneValue{{w, 0, 0, 0}};
}
// The low half goes first: 0x100000002 becomes the words {2, 1, 0, 0}.
LaneValue W64(u64 q) {
    return LaneValue{{u32(q), u32(q >> 32), 0, 0}};
}
LaneValue Fv(f32 f) {
    return W(std::bit_cast<u32>(f));
}
LaneValue Dv(f64 d) {
    return W64(std::bit_cast<u64>(d));
}
// Which NaN operand of a binary operation comes out is nobody's rule; this
// one gives the second's, quieted, when both are NaN, as lavapipe does. Left
// to the compiler, a commutative operation's operands may be swapped.
template <typename T>
T PropagatedNan(T x, T y, T result) {
    // Adding zero quiets a NaN.
    return std::isnan(y) ? y + T{0} : (std::isnan(x) ? x + T{0} : result);
}
// A boolean is stored as exactly 0 or 1, while the readers of booleans below accept any nonzero
// word as true.
LaneValue B(bool b) {
    return W(b ? 1 : 0);
}
LaneValue Vec(u32 x, u32 y, u32 z = 0, u32 w = 0) {
    return LaneValue{{x, y, z, w}};
}
// Shuffle of two n-component vectors: index k < n names x[k], n + k names y[k].
LaneValue Shuffle(A a, u32 n) {
    LaneValue v{};
    for (u32 i = 0; i < n; ++i) {
        // The selectors are separate operands that follow the two vectors, so component i takes
        // its selector from operand 2 + i.
        const u32 k = U(a, 2 + int(i));
        // With n = 2, selector 1 gives x[1] and selector 3 gives y[1]. Selectors are expected to
        // stay below 2 * n.
        v.words[i] = k < n ? a[0].words[k] : a[1].words[k - n];
    }
    return v;
}

// V_CVT_I32_F32 / V_CVT_U32_F32: NaN gives 0, out-of-range values saturate.
s32 ToS32(f64 f) {
    // NaN has to go first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(f)) {
        return 0;
    }
    // The parameter is f64 because it holds each s32 limit and each f32 input exactly; as an f32
    // the limit 2147483647 would round up to 2147483648.
    if (f >= 2147483647.0) {
        return 0x7FFFFFFF;
    }
    // Between the limits the cast drops the fraction, so -1.5 gives -1. Casting a value out of
    // range would be undefined in C++, hence the limits first.
    return f <= -2147483648.0 ? s32(0x80000000u) : s32(f);
}
u32 ToU32(f64 f) {
    // Negative values saturate to 0, so -0.5 and -3 give the same result.
    if (std::isnan(f) || f <= 0.0) {
        return 0;
    }
    return f >= 4294967295.0 ? 0xFFFFFFFFu : u32(f);
}

// The cast rounds to the nearest half, ties to even in the default rounding mode: 1.0f gives
// 0x3C00, and 65520.0f, halfway past the largest half 65504, already gives infinity.
u16 HalfBits(f32 f) {
    return std::bit_cast<u16>(static_cast<_Float16>(f));
}
// Only the low 16 bits count, so a register with other bits above them is accepted. Widening to
// f32 is exact.
f32 FromHalf(u32 bits) {
    return f32(std::bit_cast<_Float16>(u16(bits)));
}

// GLSL bitfieldInsert / bitfieldExtract over 32 or 64 bits.
u64 FieldMask(u32 count) {
    // Shifting a u64 by 64 is undefined, so the full width has its own case. A count of 0 gives an
    // empty mask, which makes Insert return its base unchanged.
    return count >= 64 ? ~u64{0} : (u64{1} << count) - 1;
}
// Replaces count bits of base from offset up. Base 0xFFFF, insert 0x5, offset 4 and count 4 give
// the mask 0xF0 and the result 0xFF5F. The offset must be below 64; 32-bit callers cut off
// whatever lands above bit 31.
u64 Insert(u64 base, u64 insert, u32 offset, u32 count) {
    const u64 mask = FieldMask(count) << offset;
    return (base & ~mask) | ((insert << offset) & mask);
}
// Widening to 64 bits first keeps an offset of 32 defined, where it reads zeros. Base 0xABCD with
// offset 4 and count 8 gives 0xBC.
u32 UExtract(u32 base, u32 offset, u32 count) {
    return count == 0 ? 0 : u32((u64(base) >> offset) & FieldMask(count));
}
u32 SExtract(u32 base, u32 offset, u32 count) {
    // An empty field has no sign bit, and count - 1 would wrap to a shift far beyond the word.
    if (count == 0) {
        return 0;
    }
    const u32 field = UExtract(base, offset, count);
    const u32 sign = 1u << (count - 1);
    // Flipping the sign bit and subtracting it extends the sign without a branch. For a 4-bit
    // field, 0xE becomes 6 - 8 = -2, while 0x7 becomes 15 - 8 = 7.
    return (field ^ sign) - sign;
}

// findMSB / findLSB: -1 when there is no such bit.
u32 FindUMsb(u64 v) {
    // Indices count from bit 0, so a 32-bit operand widened to u64 keeps its index: 16 has 59
    // leading zeros, and 63 - 59 = 4.
    return v == 0 ? 0xFFFFFFFFu : u32(63 - std::countl_zero(v));
}
// For a negative number the highest bit that differs from the sign is wanted, which is the highest
// set bit of ~v. -8 becomes 7 and gives 2; both 0 and -1 have no such bit and give -1.
u32 FindSMsb(s32 v) {
    return FindUMsb(u32(v < 0 ? ~v : v));
}
u32 FindLsb(u64 v) {
    // std::countr_zero returns 64 for zero, so the missing bit needs its own case.
    return v == 0 ? 0xFFFFFFFFu : u32(std::countr_zero(v));
}

// Integer division has no GCN instruction; a zero divisor is left undefined
// by the IR, so a test that reaches one is wrong.
u32 Divide(A a, bool is_signed, bool remainder) {
    // INT32_MIN / -1 would be 2147483648, which s32 cannot hold, so it is as undefined as a zero
    // divisor. Both are caught before the host divides, since the host process could trap on them.
    if (U(a, 1) == 0 || (is_signed && S(a) == INT32_MIN && S(a, 1) == -1)) {
        ADD_FAILURE() << "integer division with an undefined result";
        return 0;
    }
    if (is_signed) {
        // C++ division truncates toward zero and the remainder takes the dividend's sign: -7 and 2
        // give -3 and -1.
        return u32(remainder ? S(a) % S(a, 1) : S(a) / S(a, 1));
    }
    return remainder ? U(a) % U(a, 1) : U(a) / U(a, 1);
}

// s64 holds each s32 and each u32 exactly, so one function serves the signed and unsigned medians.
// For (5, 1, 3): min(5, 1) = 1, min(max(5, 1), 3) = 3, and the larger of the two is 3.
u32 Med3(s64 a, s64 b, s64 c) {
    return u32(std::max(std::min(a, b), std::min(std::max(a, b), c)));
}
// V_MED3_F32: with any NaN operand, V_MIN3_F32 of the three.
f32 Med3F(f32 a, f32 b, f32 c) {
    if (std::isnan(a) || std::isnan(b) || std::isnan(c)) {
        // std::fmin returns its other operand when one is NaN, so (NaN, 2, 5) gives 2 and only
        // three NaNs give NaN.
        return std::fmin(a, std::fmin(b, c));
    }
    // The same formula as Med3, usable here because no operand is NaN any more.
    return std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
}

// V_CMP_CLASS_F32 mask bits: 0 signalling NaN, 1 quiet NaN, 2 -inf, 3 -normal,
// 4 -denormal, 5 -0, 6 +0, 7 +denormal, 8 +normal, 9 +inf.
bool CmpClass(f32 f, u32 mask) {
    const u32 bits = std::bit_cast<u32>(f);
    // The sign comes from the bits because -0 compares equal to +0. NaN classes ignore it.
    const bool neg = bits >> 31;
    int cls;
    if (std::isnan(f)) {
        // The top mantissa bit separates quiet from signalling NaNs.
        cls = (bits & 0x00400000u) ? 1 : 0;
    } else if (std::isinf(f)) {
        cls = neg ? 2 : 9;
    } else if (f == 0.0f) {
        cls = neg ? 5 : 6;
    } else if (std::fpclassify(f) == FP_SUBNORMAL) {
        cls = neg ? 4 : 7;
    } else {
        cls = neg ? 3 : 8;
    }
    // Exactly one class bit is tested per value, so a mask with bits 5 and 6 set, 0x60, accepts
    // either zero. Mask bits above 9 have no effect.
    return (mask >> cls) & 1;
}

// Packed layouts: field widths from the lowest bits up, one per component.
using Widths = std::span<const int>;
// The widths of each layout add up to 32, so a packed value fills one dword and no field starts
// past its end.
constexpr int FIELDS_2X16[] = {16, 16};
constexpr int FIELDS_4X8[] = {8, 8, 8, 8};
constexpr int FIELDS_2_10_10_10[] = {10, 10, 10, 2};

// Each word's low bits, in order; higher bits of a word never reach the result.
u32 PackFields(const LaneValue& v, Widths widths) {
    u32 result = 0;
    u32 offset = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        // Insert masks each word to its field. Signed and unsigned values therefore pack alike: -1
        // in an 8-bit field is 0xFF. With two 16-bit fields, the words 0x12345 and 2 pack to
        // 0x00022345.
        result |= u32(Insert(0, v.words[i], offset, u32(widths[i])));
        offset += u32(widths[i]);
    }
    return result;
}
LaneValue UnpackFields(u32 packed, Widths widths, bool is_signed) {
    LaneValue out;
    u32 offset = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        const u32 count = u32(widths[i]);
        // Walks the fields in the order PackFields wrote them. As two signed 16-bit fields,
        // 0xFFFF0001 unpacks to 1 and -1.
        out.words[i] =
            is_signed ? SExtract(packed, offset, count) : UExtract(packed, offset, count);
        offset += count;
    }
    return out;
}

// Largest magnitude of an n-bit normalized field: 2^n - 1, or 2^(n-1) - 1 signed.
f32 NormScale(int bits, bool is_signed) {
    // An 8-bit field scales by 255 unsigned and by 127 signed; the 2-bit field of the 2_10_10_10
    // layout scales by 3 and by 1.
    return f32((1u << (is_signed ? bits - 1 : bits)) - 1);
}

// GLSL packUnorm/packSnorm over any layout: clamp, scale, round to even.
u32 PackNorm(A a, Widths widths, bool is_signed) {
    LaneValue ints;
    for (size_t i = 0; i < widths.size(); ++i) {
        const f32 c = std::bit_cast<f32>(a[0].words[i]);
        // std::fmax drops a NaN, so NaN packs like the lower bound: 0 for unsigned fields and -1
        // for signed ones.
        const f32 clamped = std::fmin(std::fmax(c, is_signed ? -1.0f : 0.0f), 1.0f);
        // std::nearbyint follows the current rounding mode, ties to even by default: 0.5 * 255 =
        // 127.5 gives 128. The step through s32 matters because casting a negative float straight
        // to u32 is undefined; -1.0 in 8 bits becomes -127, whose low byte is 0x81.
        ints.words[i] = u32(s32(std::nearbyint(clamped * NormScale(widths[i], is_signed))));
    }
    return PackFields(ints, widths);
}
// The inverse; GLSL clamps signed results to -1, the 2_10_10_10 form does not.
LaneValue UnpackNorm(u32 packed, Widths widths, bool is_signed, bool clamp = true) {
    LaneValue out = UnpackFields(packed, widths, is_signed);
    for (size_t i = 0; i < widths.size(); ++i) {
        // The field's words are raw bits, so a signed one has to be read as s32 before it becomes
        // a float.
        const f32 field = is_signed ? f32(s32(out.words[i])) : f32(out.words[i]);
        const f32 v = field / NormScale(widths[i], is_signed);
        // Two's complement has one code more below zero than above: -128 / 127 is about -1.008,
        // which the clamp brings to -1. Without it, the signed 2-bit field can give -2. Unsigned
        // results are at least 0 and pass through unchanged.
        out.words[i] = std::bit_cast<u32>(clamp ? std::fmax(v, -1.0f) : v);
    }
    return out;
}

// Unsigned small floats with 5 exponent bits (bias 15) and m mantissa bits,
// as in the 10_11_11 format. A code counts steps of its exponent's quantum,
// so rounding up into the next exponent carries by plain addition.
u32 ToSmallFloat(f32 f, int m) {
    const u32 bits = std::bit_cast<u32>(f);
    // +0 must leave here as well: std::frexp reports exponent 0 for it, and the normal path below
    // would then build a nonzero code.
    if (bits == 0 || (bits >> 31) != 0) {
        return 0; // negative values, -0 and negative NaNs
    }
    if (std::isnan(f)) {
        // Exponent field 31 with a nonzero mantissa is NaN, with a zero mantissa infinity. For m =
        // 6 these are 0x7C1 and 0x7C0.
        return (31u << m) | 1;
    }
    if (std::isinf(f)) {
        return 31u << m;
    }
    int e;
    std::frexp(f, &e);                         // f in [2^(e-1), 2^e)
    const int exponent = std::max(e - 1, -14); // below 2^-14: the denormal quantum
    // Finite values past the largest exponent give the largest finite value
    // (rounding up into the next exponent still reaches infinity).
    if (exponent > 15) {
        // For m = 6 this is 0x7BF, the value 65024. So 65536.0f gives 0x7BF, while 65535.0f still
        // has exponent 15, rounds up to 128 steps below and gives infinity, 0x7C0.
        return (30u << m) | ((1u << m) - 1);
    }
    // Scales f so that one unit is the spacing of codes at this exponent. For 1.0f and m = 6 that
    // is 64 steps, for 2^-15 it is 32.
    const u32 steps = u32(std::nearbyint(std::ldexp(f, m - exponent)));
    // A normal value has 1 << m steps that its exponent field already implies, so they are taken
    // off: 1.0f with m = 6 gives 960 + 64 - 64 = 0x3C0. Rounding 1.999f to 128 steps gives 0x400,
    // the code of 2.0. Below 2^-14 no leading one is implied and the steps are the code.
    return e - 1 < -14 ? steps : (u32(exponent + 15) << m) + steps - (1u << m);
}
// Undoes ToSmallFloat exactly, since f32 holds each of these values. The code must already be cut
// to 5 + m bits, as UExtract does at the callers, or the exponent would exceed 31.
f32 FromSmallFloat(u32 code, int m) {
    const u32 exponent = code >> m;
    const u32 mantissa = code & ((1u << m) - 1);
    if (exponent == 31) {
        // A zero mantissa gives infinity and any other NaN, with the mantissa bits kept in the low
        // end of the f32.
        return std::bit_cast<f32>(0x7F800000u | mantissa);
    }
    const u32 steps = exponent == 0 ? mantissa : mantissa + (1u << m);
    // Exponent field 0 shares the quantum of field 1, hence the maximum. For 0x3C0 and m = 6: 64
    // steps times 2^(15 - 15 - 6) gives 1.0.
    return std::ldexp(f32(steps), int(std::max(exponent, 1u)) - 15 - m);
}

// V_CUBEID/SC/TC/MA_F32 on (x, y, z): the major axis is z when |z| is the
// largest (ties included), else y when |y| >= |x|, else x.
struct CubeFace {
    int axis;      // 0 x, 1 y, 2 z
    bool negative; // the major coordinate is below zero
    // The input x, y, z unchanged, so that it can be indexed by axis.
    f32 c[3];
};
CubeFace Face(A a) {
    const f32 x = F(a), y = F(a, 1), z = F(a, 2);
    const f32 ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    // Ties go to z, then y: (1, 1, 1) picks z and (1, 1, 0) picks y.
    const int axis = az >= ax && az >= ay ? 2 : (ay >= ax ? 1 : 0);
    const f32 major = axis == 2 ? z : (axis == 1 ? y : x);
    // -0 is not below zero, so a zero vector counts as the positive z face.
    return {axis, major < 0.0f, {x, y, z}};
}
f32 CubeId(A a) {
    const CubeFace f = Face(a);
    // The faces number +x 0, -x 1, +y 2, -y 3, +z 4, -z 5.
    return f32(2 * f.axis + (f.negative ? 1 : 0));
}
f32 CubeS(A a) {
    const CubeFace f = Face(a);
    const f32 x = f.c[0], z = f.c[2];
    // One entry per major axis. For (2, 1, 0.5) the major axis is +x, so S is -z = -0.5, T is -y =
    // -1 and the major value is 4.
    const f32 by_axis[3] = {f.negative ? z : -z, x, f.negative ? -x : x};
    return by_axis[f.axis];
}
f32 CubeT(A a) {
    const CubeFace f = Face(a);
    const f32 y = f.c[1], z = f.c[2];
    // T is -y on the x and z faces; only on the y faces does it come from z, with the sign of the
    // face.
    const f32 by_axis[3] = {-y, f.negative ? -z : z, -y};
    return by_axis[f.axis];
}
f32 CubeMa(A a) {
    const CubeFace f = Face(a);
    // Twice the major coordinate with its sign kept: z = -3 on the -z face gives -6.
    return 2.0f * f.c[f.axis];
}

using LaneFn = LaneValue (*)(A);

// Pairs an opcode with a function of one lane's operands. The function sees neither its lane
// number nor the other lanes; an opcode that needs them belongs in WAVE_REFS.
struct LaneRef {
    Opcode op;
    LaneFn fn;
};

// Builds a row from a single return expression over the operands a. The arguments are variadic so
// that commas in the expression survive, and a reference that needs statements wraps them in a
// lambda called on the spot. The outer lambda captures nothing, which lets it convert to LaneFn.
#define L(opcode, ...)                                                                             \
    LaneRef {                                                                                      \
        Opcode::opcode, [](A a) -> LaneValue { return __VA_ARGS__; }                               \
    }

// An opcode needs a row here or in WAVE_REFS, or RunInstructions fails on it. Barriers do nothing
// in this table because an instruction finishes for its lanes before the next one starts.
// Undefined values return an empty LaneValue, which keeps runs repeatable.
const LaneRef LANE_REFS[] = {
    L(Void, {}),
    L(Prologue, {}),
    L(Epilogue, {}),
    L(Barrier, {}),
    L(WorkgroupMemoryBarrier, {}),
    L(DeviceMemoryBarrier, {}),
    L(SubgroupBarrier, {}),
    L(ConditionRef, a[0]),
    L(UndefU1, {}),
    L(UndefU8, {}),
    L(UndefU16, {}),
    L(UndefU32, {}),
    L(UndefU32x2, {}),
    L(UndefU32x3, {}),
    L(UndefU32x4, {}),
    L(UndefF32, {}),
    L(UndefU64, {}),
    // Selects and bit casts.
    L(SelectU1, U(a) ? a[1] : a[2]),
    L(SelectU32, U(a) ? a[1] : a[2]),
    L(SelectF32, U(a) ? a[1] : a[2]),
    L(SelectU64, U(a) ? a[1] : a[2]),
    L(BitCastU16F16, a[0]),
    L(BitCastU32F32, a[0]),
    L(BitCastF16U16, a[0]),
    L(BitCastF32U32, a[0]),
    // Composites: the vector's words in order.
    L(CompositeConstructU32x2, Vec(U(a), U(a, 1))),
    L(CompositeConstructU32x3, Vec(U(a), U(a, 1), U(a, 2))),
    L(CompositeConstructU32x4, Vec(U(a), U(a, 1), U(a, 2), U(a, 3))),
    L(CompositeConstructU32x2x2, Vec(U(a), a[0].words[1], U(a, 1), a[1].words[1])),
    L(CompositeConstructF32x2, Vec(U(a), U(a, 1))),
    L(CompositeConstructF32x3, Vec(U(a), U(a, 1), U(a, 2))),
    L(CompositeConstructF32x4, Vec(U(a), U(a, 1), U(a, 2), U(a, 3))),
    L(CompositeConstructF32x2x2, Vec(U(a), a[0].words[1], U(a, 1), a[1].words[1])),
    L(CompositeExtractU32x2, W(a[0].words[U(a, 1)])),
    L(CompositeExtractU32x3, W(a[0].words[U(a, 1)])),
    L(CompositeExtractU32x4, W(a[0].words[U(a, 1)])),
    L(CompositeExtractF32x2, W(a[0].words[U(a, 1)])),
    L(CompositeExtractF32x3, W(a[0].words[U(a, 1)])),
    L(CompositeExtractF32x4, W(a[0].words[U(a, 1)])),
    // Insert: (vector, element, index).
    L(CompositeInsertU32x2,
      [&] {
          // Works on a copy, since the operand vector may be used again by other instructions.
          auto v = a[0];
          // The index is the last operand and has to name a component of the vector.
          v.words[U(a, 2)] = U(a, 1);
          return v;
      }()),
    L(CompositeInsertU32x3,
      [&] {
          auto v = a[0];
          v.words[U(a, 2)] = U(a, 1);
          return v;
      }()),
    L(CompositeInsertU32x4,
      [&] {
          auto v = a[0];
          v.words[U(a, 2)] = U(a, 1);
          return v;
      }()),
    L(CompositeInsertF32x2,
      [&] {
          // The float forms move the same bits as the integer ones, so a NaN payload passes
          // through untouched.
          auto v = a[0];
          v.words[U(a, 2)] = U(a, 1);
          return v;
      }()),
    L(CompositeInsertF32x3,
      [&] {
          auto v = a[0];
          v.words[U(a, 2)] = U(a, 1);
          return v;
      }()),
    L(CompositeInsertF32x4,
      [&] {
          auto v = a[0];
          v.words[U(a, 2)] = U(a, 1);
          return v;
      }()),
    L(CompositeShuffleU32x2, Shuffle(a, 2)),
    L(CompositeShuffleF32x2, Shuffle(a, 2)),
    L(CompositeShuffleU32x3, Shuffle(a, 3)),
    L(CompositeShuffleF32x3, Shuffle(a, 3)),
    L(CompositeShuffleU32x4, Shuffle(a, 4)),
    L(CompositeShuffleF32x4, Shuffle(a, 4)),
    // Packing: component 0 in the lowest bits.
    L(PackUint2x32, W64(u64(a[0].words[0]) | (u64(a[0].words[1]) << 32))),
    L(UnpackUint2x32, Vec(a[0].words[0], a[0].words[1])),
    L(PackDouble2x32, W64(u64(a[0].words[0]) | (u64(a[0].words[1]) << 32))),
    L(UnpackDouble2x32, Vec(a[0].words[0], a[0].words[1])),
    L(PackHalf2x16,
      W(u32(HalfBits(F(a))) | (u32(HalfBits(std::bit_cast<f32>(a[0].words[1]))) << 16))),
    L(UnpackHalf2x16,
      Vec(std::bit_cast<u32>(FromHalf(U(a) & 0xFFFF)), std::bit_cast<u32>(FromHalf(U(a) >> 16)))),
    L(PackUnorm2x16, W(PackNorm(a, FIELDS_2X16, false))),
    L(PackSnorm2x16, W(PackNorm(a, FIELDS_2X16, true))),
    L(UnpackUnorm2x16, UnpackNorm(U(a), FIELDS_2X16, false)),
    L(UnpackSnorm2x16, UnpackNorm(U(a), FIELDS_2X16, true)),
    L(PackUnorm4x8, W(PackNorm(a, FIELDS_4X8, false))),
    L(PackSnorm4x8, W(PackNorm(a, FIELDS_4X8, true))),
    L(UnpackUnorm4x8, UnpackNorm(U(a), FIELDS_4X8, false)),
    L(UnpackSnorm4x8, UnpackNorm(U(a), FIELDS_4X8, true)),
    // Integer forms: the float lanes carry raw integer bits.
    L(PackUint2x16, W(PackFields(a[0], FIELDS_2X16))),
    L(PackSint2x16, W(PackFields(a[0], FIELDS_2X16))),
    L(UnpackUint2x16, UnpackFields(U(a), FIELDS_2X16, false)),
    L(UnpackSint2x16, UnpackFields(U(a), FIELDS_2X16, true)),
    L(PackUint4x8, W(PackFields(a[0], FIELDS_4X8))),
    L(PackSint4x8, W(PackFields(a[0], FIELDS_4X8))),
    L(UnpackUint4x8, UnpackFields(U(a), FIELDS_4X8, false)),
    L(UnpackSint4x8, UnpackFields(U(a), FIELDS_4X8, true)),
    L(PackUint2_10_10_10, W(PackFields(a[0], FIELDS_2_10_10_10))),
    L(PackSint2_10_10_10, W(PackFields(a[0], FIELDS_2_10_10_10))),
    L(UnpackUint2_10_10_10, UnpackFields(U(a), FIELDS_2_10_10_10, false)),
    L(UnpackSint2_10_10_10, UnpackFields(U(a), FIELDS_2_10_10_10, true)),
    L(PackUnorm2_10_10_10, W(PackNorm(a, FIELDS_2_10_10_10, false))),
    L(PackSnorm2_10_10_10, W(PackNorm(a, FIELDS_2_10_10_10, true))),
    L(UnpackUnorm2_10_10_10, UnpackNorm(U(a), FIELDS_2_10_10_10, false)),
    L(UnpackSnorm2_10_10_10, UnpackNorm(U(a), FIELDS_2_10_10_10, true, false)),
    // Red and green have 6 mantissa bits, blue 5.
    L(PackUfloat10_11_11,
      W(ToSmallFloat(Component(a, 0), 6) | (ToSmallFloat(Component(a, 1), 6) << 11) |
        (ToSmallFloat(Component(a, 2), 5) << 22))),
    L(UnpackUfloat10_11_11, Vec(std::bit_cast<u32>(FromSmallFloat(UExtract(U(a), 0, 11), 6)),
                                std::bit_cast<u32>(FromSmallFloat(UExtract(U(a), 11, 11), 6)),
                                std::bit_cast<u32>(FromSmallFloat(UExtract(U(a), 22, 10), 5)))),
    // Floating point, 32 bits.
    L(FPAbs32, Fv(std::fabs(F(a)))),
    L(FPNeg32, Fv(-F(a))),
    L(FPAdd32, Fv(PropagatedNan(F(a), F(a, 1), F(a) + F(a, 1)))),
    L(FPSub32, Fv(PropagatedNan(F(a), F(a, 1), F(a) - F(a, 1)))),
    L(FPMul32, Fv(PropagatedNan(F(a), F(a, 1), F(a) * F(a, 1)))),
    L(FPDiv32, Fv(PropagatedNan(F(a), F(a, 1), F(a) / F(a, 1)))),
    L(FPFma32, Fv(std::fma(F(a), F(a, 1), F(a, 2)))),
    // V_MAX_F32 / V_MIN_F32 in IEEE mode: a NaN operand yields the other.
    L(FPMax32, Fv(std::fmax(F(a), F(a, 1)))),
    L(FPMin32, Fv(std::fmin(F(a), F(a, 1)))),
    L(FPMinTri32, Fv(std::fmin(std::fmin(F(a), F(a, 1)), F(a, 2)))),
    L(FPMaxTri32, Fv(std::fmax(std::fmax(F(a), F(a, 1)), F(a, 2)))),
    L(FPMedTri32, Fv(Med3F(F(a), F(a, 1), F(a, 2)))),
    L(FPRecip32, Fv(1.0f / F(a))),
    L(FPRecipSqrt32, Fv(1.0f / std::sqrt(F(a)))),
    // The angle counts whole turns, as the GCN instructions take it.
    L(FPSin, Fv(std::sin(F(a) * std::bit_cast<f32>(0x40C90FDBu)))),
    L(FPCos, Fv(std::cos(F(a) * std::bit_cast<f32>(0x40C90FDBu)))),
    L(FPSqrt, Fv(std::sqrt(F(a)))),
    L(FPExp2, Fv(std::exp2(F(a)))),
    L(FPLog2, Fv(std::log2(F(a)))),
    L(FPPow, Fv(std::pow(F(a), F(a, 1)))),
    L(FPLdexp, Fv(std::ldexp(F(a), S(a, 1)))),
    L(FPSaturate32, Fv(std::fmin(std::fmax(F(a), 0.0f), 1.0f))),
    L(FPClamp32, Fv(std::fmin(std::fmax(F(a), F(a, 1)), F(a, 2)))),
    L(FPRoundEven32, Fv(std::nearbyint(F(a)))),
    L(FPFloor32, Fv(std::floor(F(a)))),
    L(FPCeil32, Fv(std::ceil(F(a)))),
    L(FPTrunc32, Fv(std::trunc(F(a)))),
    L(FPFract32, Fv(F(a) - std::floor(F(a)))),
    L(FPFrexpSig32,
      [&] {
          int e;
          // The significand has a magnitude in [0.5, 1): 8.0 gives 0.5, and FPFrexpExp32 gives the
          // matching exponent 4. Zero gives 0 for both.
          return Fv(std::frexp(F(a), &e));
      }()),
    L(FPFrexpExp32,
      [&] {
          int e;
          std::frexp(F(a), &e);
          // A negative exponent is stored in two's complement: 0.25 is 0.5 * 2^-1, so the word is
          // 0xFFFFFFFF.
          return W(u32(e));
      }()),
    // Floating point, 64 bits.
    L(FPAbs64, Dv(std::fabs(D(a)))),
    L(FPNeg64, Dv(-D(a))),
    L(FPAdd64, Dv(PropagatedNan(D(a), D(a, 1), D(a) + D(a, 1)))),
    L(FPMul64, Dv(PropagatedNan(D(a), D(a, 1), D(a) * D(a, 1)))),
    L(FPDiv64, Dv(PropagatedNan(D(a), D(a, 1), D(a) / D(a, 1)))),
    L(FPFma64, Dv(std::fma(D(a), D(a, 1), D(a, 2)))),
    L(FPMax64, Dv(std::fmax(D(a), D(a, 1)))),
    L(FPMin64, Dv(std::fmin(D(a), D(a, 1)))),
    L(FPRecip64, Dv(1.0 / D(a))),
    L(FPRecipSqrt64, Dv(1.0 / std::sqrt(D(a)))),
    L(FPSaturate64, Dv(std::fmin(std::fmax(D(a), 0.0), 1.0))),
    L(FPClamp64, Dv(std::fmin(std::fmax(D(a), D(a, 1)), D(a, 2)))),
    L(FPRoundEven64, Dv(std::nearbyint(D(a)))),
    L(FPFloor64, Dv(std::floor(D(a)))),
    L(FPCeil64, Dv(std::ceil(D(a)))),
    L(FPTrunc64, Dv(std::trunc(D(a)))),
    L(FPFract64, Dv(D(a) - std::floor(D(a)))),
    L(FPFrexpSig64,
      [&] {
          int e;
          return Dv(std::frexp(D(a), &e));
      }()),
    L(FPFrexpExp64,
      [&] {
          int e;
          std::frexp(D(a), &e);
          // The exponent of a 64-bit float is still a 32-bit integer, hence W rather than W64.
          return W(u32(e));
      }()),
    // Compares: ordered is false with a NaN operand, unordered true.
    L(FPOrdEqual32, B(F(a) == F(a, 1))),
    L(FPOrdEqual64, B(D(a) == D(a, 1))),
    L(FPUnordEqual32, B(std::isunordered(F(a), F(a, 1)) || F(a) == F(a, 1))),
    L(FPUnordEqual64, B(std::isunordered(D(a), D(a, 1)) || D(a) == D(a, 1))),
    L(FPOrdNotEqual32, B(std::islessgreater(F(a), F(a, 1)))),
    L(FPOrdNotEqual64, B(std::islessgreater(D(a), D(a, 1)))),
    L(FPUnordNotEqual32, B(F(a) != F(a, 1))),
    L(FPUnordNotEqual64, B(D(a) != D(a, 1))),
    L(FPOrdLessThan32, B(F(a) < F(a, 1))),
    L(FPOrdLessThan64, B(D(a) < D(a, 1))),
    L(FPUnordLessThan32, B(!(F(a) >= F(a, 1)))),
    L(FPUnordLessThan64, B(!(D(a) >= D(a, 1)))),
    L(FPOrdGreaterThan32, B(F(a) > F(a, 1))),
    L(FPOrdGreaterThan64, B(D(a) > D(a, 1))),
    L(FPUnordGreaterThan32, B(!(F(a) <= F(a, 1)))),
    L(FPUnordGreaterThan64, B(!(D(a) <= D(a, 1)))),
    L(FPOrdLessThanEqual32, B(F(a) <= F(a, 1))),
    L(FPOrdLessThanEqual64, B(D(a) <= D(a, 1))),
    L(FPUnordLessThanEqual32, B(!(F(a) > F(a, 1)))),
    L(FPUnordLessThanEqual64, B(!(D(a) > D(a, 1)))),
    L(FPOrdGreaterThanEqual32, B(F(a) >= F(a, 1))),
    L(FPOrdGreaterThanEqual64, B(D(a) >= D(a, 1))),
    L(FPUnordGreaterThanEqual32, B(!(F(a) < F(a, 1)))),
    L(FPUnordGreaterThanEqual64, B(!(D(a) < D(a, 1)))),
    L(FPIsNan32, B(std::isnan(F(a)))),
    L(FPIsNan64, B(std::isnan(D(a)))),
    L(FPIsInf32, B(std::isinf(F(a)))),
    L(FPIsInf64, B(std::isinf(D(a)))),
    L(FPCmpClass32, B(CmpClass(F(a), U(a, 1)))),
    L(CubeFaceIndex, Fv(CubeId(a))),
    L(CubeFaceCoordS, Fv(CubeS(a))),
    L(CubeFaceCoordT, Fv(CubeT(a))),
    L(CubeFaceMajorAxis, Fv(CubeMa(a))),
    // Integers; shift counts use their low 5 (6) bits as the hardware does.
    L(IAdd32, W(U(a) + U(a, 1))),
    L(IAdd64, W64(Q(a) + Q(a, 1))),
    L(ISub32, W(U(a) - U(a, 1))),
    L(ISub64, W64(Q(a) - Q(a, 1))),
    L(IMul32, W(U(a) * U(a, 1))),
    L(IMul64, W64(Q(a) * Q(a, 1))),
    L(SMulHi, W(u32(u64(s64(S(a)) * s64(S(a, 1))) >> 32))),
    L(UMulHi, W(u32((u64(U(a)) * U(a, 1)) >> 32))),
    L(SDiv32, W(Divide(a, true, false))),
    L(UDiv32, W(Divide(a, false, false))),
    L(SMod32, W(Divide(a, true, true))),
    L(UMod32, W(Divide(a, false, true))),
    L(INeg32, W(0u - U(a))),
    L(INeg64, W64(0ull - Q(a))),
    L(IAbs32, W(S(a) < 0 ? 0u - U(a) : U(a))),
    L(ShiftLeftLogical32, W(U(a) << (U(a, 1) & 31))),
    L(ShiftLeftLogical64, W64(Q(a) << (U(a, 1) & 63))),
    L(ShiftRightLogical32, W(U(a) >> (U(a, 1) & 31))),
    L(ShiftRightLogical64, W64(Q(a) >> (U(a, 1) & 63))),
    L(ShiftRightArithmetic32, W(u32(S(a) >> (U(a, 1) & 31)))),
    L(ShiftRightArithmetic64, W64(u64(s64(Q(a)) >> (U(a, 1) & 63)))),
    L(BitwiseAnd32, W(U(a) & U(a, 1))),
    L(BitwiseAnd64, W64(Q(a) & Q(a, 1))),
    L(BitwiseOr32, W(U(a) | U(a, 1))),
    L(BitwiseOr64, W64(Q(a) | Q(a, 1))),
    L(BitwiseXor32, W(U(a) ^ U(a, 1))),
    L(BitwiseXor64, W64(Q(a) ^ Q(a, 1))),
    L(BitwiseNot32, W(~U(a))),
    L(BitwiseNot64, W64(~Q(a))),
    L(BitFieldInsert32, W(u32(Insert(U(a), U(a, 1), U(a, 2), U(a, 3))))),
    L(BitFieldInsert64, W64(Insert(Q(a), Q(a, 1), U(a, 2), U(a, 3)))),
    L(BitFieldSExtract, W(SExtract(U(a), U(a, 1), U(a, 2)))),
    L(BitFieldUExtract, W(UExtract(U(a), U(a, 1), U(a, 2)))),
    L(BitReverse32, W([&] {
          u32 v = U(a), r = 0;
          for (int i = 0; i < 32; ++i) {
              // Bit 0 enters first and is pushed furthest up, so an input of 1 gives 0x80000000.
              r = (r << 1) | ((v >> i) & 1);
          }
          return r;
      }())),
    L(BitCount32, W(u32(std::popcount(U(a))))),
    L(BitCount64, W(u32(std::popcount(Q(a))))),
    L(FindSMsb32, W(FindSMsb(S(a)))),
    L(FindUMsb32, W(FindUMsb(U(a)))),
    L(FindUMsb64, W(FindUMsb(Q(a)))),
    L(FindILsb32, W(FindLsb(U(a)))),
    L(FindILsb64, W(FindLsb(Q(a)))),
    L(SMin32, W(u32(std::min(S(a), S(a, 1))))),
    L(UMin32, W(std::min(U(a), U(a, 1)))),
    L(SMax32, W(u32(std::max(S(a), S(a, 1))))),
    L(UMax32, W(std::max(U(a), U(a, 1)))),
    L(SMinTri32, W(u32(std::min({S(a), S(a, 1), S(a, 2)})))),
    L(UMinTri32, W(std::min({U(a), U(a, 1), U(a, 2)}))),
    L(SMaxTri32, W(u32(std::max({S(a), S(a, 1), S(a, 2)})))),
    L(UMaxTri32, W(std::max({U(a), U(a, 1), U(a, 2)}))),
    L(SMedTri32, W(Med3(S(a), S(a, 1), S(a, 2)))),
    L(UMedTri32, W(Med3(U(a), U(a, 1), U(a, 2)))),
    L(SClamp32, W(u32(std::min(std::max(S(a), S(a, 1)), S(a, 2))))),
    L(UClamp32, W(std::min(std::max(U(a), U(a, 1)), U(a, 2)))),
    L(SLessThan32, B(S(a) < S(a, 1))),
    L(SLessThan64, B(s64(Q(a)) < s64(Q(a, 1)))),
    L(ULessThan32, B(U(a) < U(a, 1))),
    L(ULessThan64, B(Q(a) < Q(a, 1))),
    L(IEqual32, B(U(a) == U(a, 1))),
    L(IEqual64, B(Q(a) == Q(a, 1))),
    L(SLessThanEqual32, B(S(a) <= S(a, 1))),
    L(SLessThanEqual64, B(s64(Q(a)) <= s64(Q(a, 1)))),
    L(ULessThanEqual32, B(U(a) <= U(a, 1))),
    L(ULessThanEqual64, B(Q(a) <= Q(a, 1))),
    L(SGreaterThan32, B(S(a) > S(a, 1))),
    L(SGreaterThan64, B(s64(Q(a)) > s64(Q(a, 1)))),
    L(UGreaterThan32, B(U(a) > U(a, 1))),
    L(UGreaterThan64, B(Q(a) > Q(a, 1))),
    L(INotEqual32, B(U(a) != U(a, 1))),
    L(INotEqual64, B(Q(a) != Q(a, 1))),
    L(SGreaterThanEqual32, B(S(a) >= S(a, 1))),
    L(SGreaterThanEqual64, B(s64(Q(a)) >= s64(Q(a, 1)))),
    L(UGreaterThanEqual32, B(U(a) >= U(a, 1))),
    L(UGreaterThanEqual64, B(Q(a) >= Q(a, 1))),
    L(LogicalOr, B(U(a) || U(a, 1))),
    L(LogicalAnd, B(U(a) && U(a, 1))),
    L(LogicalXor, B(bool(U(a)) != bool(U(a, 1)))),
    L(LogicalNot, B(!U(a))),
    // Conversions.
    L(ConvertS32F32, W(u32(ToS32(F(a))))),
    L(ConvertS32F64, W(u32(ToS32(D(a))))),
    L(ConvertU32F32, W(ToU32(F(a)))),
    L(ConvertF16F32, W(HalfBits(F(a)))),
    L(ConvertF32F16, Fv(FromHalf(U(a)))),
    L(ConvertF32F64, Fv(f32(D(a)))),
    L(ConvertF64F32, Dv(f64(F(a)))),
    L(ConvertF32S32, Fv(f32(S(a)))),
    L(ConvertF32U32, Fv(f32(U(a)))),
    L(ConvertF64S32, Dv(f64(S(a)))),
    L(ConvertF64U32, Dv(f64(U(a)))),
    L(ConvertF32U16, Fv(f32(U(a) & 0xFFFF))),
    L(ConvertU16U32, W(U(a) & 0xFFFF)),
    L(ConvertU32U16, W(U(a) & 0xFFFF)),
    L(ConvertU64U32, W64(U(a))),
    L(ConvertU8U32, W(U(a) & 0xFF)),
    L(ConvertU32U8, W(U(a) & 0xFF)),
    L(ConvertS32S8, W(u32(s32(s8(U(a)))))),
    L(ConvertS32S16, W(u32(s32(s16(U(a)))))),
};
#undef L

} // namespace

// Whole-wave references: read all lanes' operands, write all lanes' results.

struct WaveContext {
    // The evaluator's own state, held by reference: registers, memory and counters changed here
    // persist after the instruction.
    IrEval& eval;
    const Inst& inst;
    // Indexed by lane, then by operand. Inactive lanes and operands the instruction lacks stay
    // empty, which lets the atomics read a compare operand without asking whether there is one.
    std::vector<std::array<LaneValue, Inst::MAX_ARGS>> args;
    // Results by lane, empty until a reference writes them. Its size is the lane count.
    std::vector<LaneValue> out;
    // The lanes that run the instruction.
    u64 mask;

    u32 Lanes() const { return u32(out.size()); }
    // Whether the lane runs this instruction; the others keep their state.
    bool Active(u32 lane) const { return (mask >> lane) & 1; }
    // The first lane of this lane's host subgroup.
    u32 Base(u32 lane) const { return lane - lane % eval.subgroup_size; }
    // A reference to the lane's lasting registers, so assigning through it is how the Set opcodes
    // take effect.
    LaneRegisters& Reg(u32 lane) { return eval.registers[lane]; }

    // Bytes at a guest address; a read outside the test memory fails the test.
    void Load(u64 address, void* dst, size_t size) {
        // A failed read leaves dst as it was, so a load from an unmapped address gives the zeros
        // already in out.
        if (!eval.memory.Read(address, {static_cast<u8*>(dst), size})) {
            ADD_FAILURE() << NameOf(inst.GetOpcode()) << " reads unmapped address 0x" << std::hex
                          << address;
        }
    }
    void Store(u64 address, const void* src, size_t size) {
        // A failed write changes nothing in memory, and the run goes on after the failure is
        // recorded.
        if (!eval.memory.Write(address, {static_cast<const u8*>(src), size})) {
            ADD_FAILURE() << NameOf(inst.GetOpcode()) << " writes unmapped address 0x" << std::hex
                          << address;
        }
    }
    // Returns where size bytes of shared memory start, for the caller to copy from or to. An
    // access may end exactly at the last byte.
    u8* SharedAt(u32 address, size_t size) {
        if (address + size > eval.shared.size()) {
            ADD_FAILURE() << NameOf(inst.GetOpcode()) << " outside shared memory at " << address;
            // Gives the caller somewhere to read and write so that evaluation can go on after the
            // failure. Its 8 bytes match the widest shared access in the table; a wider one would
            // need a larger buffer.
            static u8 sink[8];
            return sink;
        }
        return eval.shared.data() + address;
    }
};

namespace {

using WaveFn = void (*)(WaveContext&);

// The V# base address: 40 bits over dword 0 and the low byte of dword 1.
u64 BufferBase(const LaneValue& sharp) {
    // Dword 0 = 0x1000 and dword 1 = 0x00100002 give the base 0x200001000; the higher bits of
    // dword 1 hold the stride and must be masked off.
    return u64(sharp.words[0]) | (u64(sharp.words[1] & 0xFF) << 32);
}
u32 BufferStride(const LaneValue& sharp) {
    // A 14-bit field from bit 16 of dword 1: 0x00100002 gives a stride of 16 bytes.
    return (sharp.words[1] >> 16) & 0x3FFF;
}

// MUBUF addressing without swizzling: base + soffset + inst offset +
// (IDXEN ? index * stride : 0) + (OFFEN ? offset : 0); ADDR64 adds the
// 64-bit address from the first two components instead.
// log2 of the unit a bound buffer instruction's address counts in.
u32 BoundAddressShift(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return 0;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 1;
    // The 64-bit scalar loads, stores and atomics count in 8 bytes, so index 3 is byte 24.
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return 3;
    default:
        // The remaining opcodes count in dwords, including the vector loads and stores, the 32-bit
        // atomics and ReadConstBuffer.
        return 2;
    }
}

// An immediate first operand names a binding by number; otherwise the operand is a V# computed by
// the shader. The instruction itself is asked, so the answer is the same for each lane.
bool IsBound(const WaveContext& c) {
    return c.inst.Arg(0).IsImmediate();
}

u64 BoundAddress(const WaveContext& c, u32 lane) {
    // The index is widened before the shift, so a large one does not wrap at 32 bits.
    // LoadBufferU16 with index 5 lands 10 bytes into the binding.
    return IrEval::BindingAddress(c.args[lane][0].words[0]) +
           (u64(c.args[lane][1].words[0]) << BoundAddressShift(c.inst.GetOpcode()));
}

u64 BufferAddress(const WaveContext& c, u32 lane) {
    // A bound access takes its whole address from the binding and the index; the flag word is not
    // looked at.
    if (IsBound(c)) {
        return BoundAddress(c, lane);
    }
    // Reads the instruction's flag word as the MUBUF fields, which decide how the address vector
    // is used.
    const BufferInstInfo info{.raw = u32(c.inst.RawFlags())};
    const LaneValue& sharp = c.args[lane][0];
    const LaneValue& address = c.args[lane][1];
    // Components 0 and 1 of the address operand are the index and the offset, and component 2 is
    // the scalar offset, which is added in either mode.
    u64 result = BufferBase(sharp) + address.words[2] + info.imm_offset;
    if (info.addr64) {
        // In this mode components 0 and 1 form one 64-bit address, so they must not be added again
        // as index and offset.
        return result + (u64(address.words[0]) | (u64(address.words[1]) << 32));
    }
    if (info.has_index) {
        // With base 0x1000, stride 16, index 2, offset 4, immediate offset 8 and no scalar offset,
        // the address is 0x1000 + 32 + 4 + 8 = 0x102C.
        result += u64(address.words[0]) * BufferStride(sharp);
    }
    if (info.has_voffset) {
        result += address.words[1];
    }
    return result;
}

template <size_t Bytes>
void LoadBuffer(WaveContext& c) {
    for (u32 lane = 0; lane < c.Lanes(); ++lane) {
        if (!c.Active(lane)) {
            continue;
        }
        // The result starts as zeros, so a 1- or 2-byte load comes out zero-extended on a
        // little-endian host. Sixteen bytes fill all four words.
        c.Load(BufferAddress(c, lane), c.out[lane].words.data(), Bytes);
    }
}

template <size_t Bytes>
void StoreBuffer(WaveContext& c) {
    for (u32 lane = 0; lane < c.Lanes(); ++lane) {
        if (!c.Active(lane)) {
            continue;
        }
        // Lanes store in rising order, so when several write the same address the highest active
        // lane's value stays. Narrow stores take the low bytes of the value.
        c.Store(BufferAddress(c, lane), c.args[lane][2].words.data(), Bytes);
    }
}

template <size_t Bytes>
void LoadShared(WaveContext& c) {
    for (u32 lane = 0; lane < c.Lanes(); ++lane) {
        if (!c.Active(lane)) {
            continue;
        }
        // Operand 0 is a byte address. As with buffers, a 2-byte load is zero-extended because out
        // starts as zeros.
        std::memcpy(c.out[lane].words.data(), c.SharedAt(c.args[lane][0].words[0], Bytes), Bytes);
    }
}

template <size_t Bytes>
void WriteShared(WaveContext& c) {
    for (u32 lane = 0; lane < c.Lanes(); ++lane) {
        if (!c.Active(lane)) {
            continue;
        }
        // On overlapping addresses the highest active lane wins, since the lanes write in rising
        // order.
        std::memcpy(c.SharedAt(c.args[lane][0].words[0], Bytes), c.args[lane][1].words.data(),
                    Bytes);
    }
}

// Shared atomics run lane by lane in lane order and return the old value.
template <typename T, T (*Update)(T old, T data, T cmp)>
void SharedAtomic(WaveContext& c) {
    for (u32 lane = 0; lane < c.Lanes(); ++lane) {
        if (!c.Active(lane)) {
            continue;
        }
        // Each lane sees the updates of the lanes before it: two lanes adding 1 to a 5 get 5 and 6
        // back and leave 7.
        u8* at = c.SharedAt(c.args[lane][0].words[0], sizeof(T));
        T old, data{}, cmp{};
        // Shared memory is a plain byte array, so values are copied in and out rather than
        // accessed through a T pointer, whatever their alignment.
        std::memcpy(&old, at, sizeof(T));
        std::memcpy(&data, c.args[lane][1].words.data(), sizeof(T));
        // For updates without a compare operand this slot is empty, and those functions ignore the
        // argument.
        std::memcpy(&cmp, c.args[lane][2].words.data(), sizeof(T));
        const T next = Update(old, data, cmp);
        std::memcpy(at, &next, sizeof(T));
        std::memcpy(c.out[lane].words.data(), &old, sizeof(T));
    }
}

template <typename T>
T AtomicAdd(T old, T data, T) {
    // The update functions share one signature so that any of them fits the atomic templates. T is
    // unsigned, so the sum wraps instead of overflowing.
    return old + data;
}
template <typename T>
T AtomicSub(T old, T data, T) {
    return old - data;
}
template <typename T>
T AtomicSMin(T old, T data, T) {
    using S = std::make_signed_t<T>;
    // Memory and operands are held unsigned, so the comparison needs the signed type: old
    // 0xFFFFFFFF is -1 and stays the minimum against 1.
    return T(std::min(S(old), S(data)));
}
template <typename T>
T AtomicUMin(T old, T data, T) {
    return std::min(old, data);
}
template <typename T>
T AtomicSMax(T old, T data, T) {
    using S = std::make_signed_t<T>;
    // Compares as signed for the same reason: 0xFFFFFFFF loses to 1 here, whereas AtomicUMax would
    // keep it.
    return T(std::max(S(old), S(data)));
}
template <typename T>
T AtomicUMax(T old, T data, T) {
    return std::max(old, data);
}
template <typename T>
T AtomicAnd(T old, T data, T) {
    return old & data;
}
template <typename T>
T AtomicOr(T old, T data, T) {
    return old | data;
}
template <typename T>
T AtomicXor(T old, T data, T) {
    return old ^ data;
}
// GCN's wrapping forms, unsigned against data.
template <typename T>
T AtomicInc(T old, T data, T) {
    // Counts from 0 up to data and starts again: with data = 3 the values run 0, 1, 2, 3, 0.
    return old >= data ? 0 : old + 1;
}
template <typename T>
T AtomicDec(T old, T data, T) {
    // Counts down to 0 and restarts at data, which also replaces an old value above it: with data
    // = 3, 0 gives 3, 9 gives 3 and 2 gives 1.
    return old == 0 || old > data ? data : old - 1;
}
// (address, value, compare): value is stored when the old equals compare.
template <typename T>
T AtomicCmpSwap(T old, T value, T cmp) {
    // On a mismatch the old value is written back, so memory is unchanged. The shader learns the
    // outcome from the old value it gets either way.
    return old == cmp ? value : old;
}

template <typename T>
T AtomicSwap(T, T data, T) {
    return data;
}
// Float minimum and maximum over the dwords' bits; a NaN operand loses.
template <const float& (*Pick)(const float&, const float&)>
u32 AtomicFloat(u32 old, u32 data, u32) {
    const f32 a = std::bit_cast<f32>(old);
    const f32 b = std::bit_cast<f32>(data);
    // One of the two words is returned bit for bit. If both are NaN, data is stored. When the two
    // compare equal, std::min and std::max return their first argument, so an old -0 stays against
    // a +0.
    return std::isnan(a) ? data : std::isnan(b) ? old : std::bit_cast<u32>(Pick(a, b));
}

// Names an instantiation as a plain WaveFn, which keeps the table rows short.
template <typename T, T (*Update)(T, T, T)>
constexpr WaveFn SA = &SharedAtomic<T, Update>;

// Buffer atomics (V#, address, value, compare) at the load's address, lane by
// lane in lane order, returning the old value.
template <typename T, T (*Update)(T old, T data, T cmp)>
void BufferAtomic(WaveContext& c) {
    for (u32 lane = 0; lane < c.Lanes(); ++lane) {
        if (!c.Active(lane)) {
            continue;
        }
        // Computed once for the read and the write back, so both reach the same place.
        const u64 address = BufferAddress(c, lane);
        // old starts at zero because a failed Load leaves it untouched.
        T old{}, data{}, cmp{};
        c.Load(address, &old, sizeof(T));
        std::memcpy(&data, c.args[lane][2].words.data(), sizeof(T));
        // Buffer atomics carry the address as an extra operand, so value and compare sit one place
        // later than in the shared ones.
        std::memcpy(&cmp, c.args[lane][3].words.data(), sizeof(T));
        const T next = Update(old, data, cmp);
        c.Store(address, &next, sizeof(T));
        std::memcpy(c.out[lane].words.data(), &old, sizeof(T));
    }
}

template <typename T, T (*Update)(T, T, T)>
constexpr WaveFn BA = &BufferAtomic<T, Update>;

// A value seen by every lane: taken from lane `from`.
LaneValue FromLane(const WaveContext& c, u32 arg, u32 from) {
    // The last subgroup or quad may be cut short by the lane count; a lane beyond it reads as
    // zeros.
    return from < c.Lanes() ? c.args[from][arg] : LaneValue{};
}

// Argument 0 of lane `index` of this lane's subgroup; an index past the
// subgroup reads 0.
LaneValue InSubgroup(const WaveContext& c, u32 lane, u32 index) {
    // The index is tested before it is added to the base, so a large one cannot wrap round or
    // reach into the next subgroup.
    return index < c.eval.SubgroupSize() ? FromLane(c, 0, c.Base(lane) + index) : LaneValue{};
}

// The lowest active lane of the subgroup starting at base whose argument
// exec_arg is set; the subgroup's first lane when there is none.
u32 FirstWithExec(const WaveContext& c, u32 base, u32 exec_arg) {
    // The last subgroup may have fewer lanes than its nominal size.
    const u32 end = std::min(base + c.eval.SubgroupSize(), c.Lanes());
    for (u32 lane = base; lane < end; ++lane) {
        if (c.Active(lane) && c.args[lane][exec_arg].words[0] != 0) {
            return lane;
        }
    }
    return base;
}

void DataCounter(WaveContext& c, int direction) {
    // With no active lane there is no operand to name the counter: std::countr_zero would return
    // 64 and index past the lanes.
    if (c.mask == 0) {
        return;
    }
    // The lowest active lane's operand 0 picks the counter for the whole wave, so the active lanes
    // are expected to agree on it.
    u32& counter = c.eval.Counters()[c.args[std::countr_zero(c.mask)][0].words[0]];
    u32 active = 0;
    for (u32 lane = 0; lane < c.Lanes(); ++lane) {
        if (!c.Active(lane)) {
            continue;
        }
        // Operand 1 is a per-lane flag. A lane with it clear does not move the counter but still
        // receives its value below.
        active += c.args[lane][1].words[0] != 0;
    }
    for (u32 lane = 0; lane < c.Lanes(); ++lane) {
        if (!c.Active(lane)) {
            continue;
        }
        // Runs before the counter moves. At 10 with three flagged lanes each active lane gets 10,
        // and the counter then becomes 13 on append or 7 on consume.
        c.out[lane] = W(counter);
    }
    // Subtracting from 0u keeps the step unsigned, so consuming below zero wraps modulo 2^32.
    counter += direction > 0 ? active : 0u - active;
}

// Each lane's registers hold the complete 64-lane mask, not just the lane's own bit.
u64 VccOf(const LaneRegisters& r) {
    return u64(r.vcc_lo) | (u64(r.vcc_hi) << 32);
}

// Builds a table row whose body is a list of statements over c. The body is variadic because
// declarations and calls in it contain commas.
#define WV(opcode, ...)                                                                            \
    {                                                                                              \
        Opcode::opcode, [](WaveContext& c) { __VA_ARGS__ }                                         \
    }
// Runs the one statement that follows for each active lane, with lane in scope; several statements
// need braces. Inactive lanes are skipped, which leaves their registers and memory alone.
#define EACH                                                                                       \
    for (u32 lane = 0; lane < c.Lanes(); ++lane)                                                   \
        if (c.Active(lane))

// References that need lane numbers, other lanes or lasting state. Register and attribute names
// are read from c.inst, because Immediate has no lane value for them. SetVcc gathers the bits of
// all active lanes first and writes the mask after that, so each active lane ends up with the same
// complete copy.
const std::pair<Opcode, WaveFn> WAVE_REFS[] = {
    // Machine state before SSA construction.
    WV(GetUserData, const u32 r = u32(c.inst.Arg(0).ScalarRegValue());
       EXPECT_LT(r, c.eval.UserData().size()) << "user data register";
       EACH c.out[lane] = W(r < c.eval.UserData().size() ? c.eval.UserData()[r] : 0);),
    WV(GetScalarRegister,
       EACH c.out[lane] = W(c.Reg(lane).sgpr[u32(c.inst.Arg(0).ScalarRegValue())]);),
    WV(SetScalarRegister,
       EACH c.Reg(lane).sgpr[u32(c.inst.Arg(0).ScalarRegValue())] = c.args[lane][1].words[0];),
    WV(GetVectorRegister,
       EACH c.out[lane] = W(c.Reg(lane).vgpr[u32(c.inst.Arg(0).VectorRegValue())]);),
    WV(SetVectorRegister,
       EACH c.Reg(lane).vgpr[u32(c.inst.Arg(0).VectorRegValue())] = c.args[lane][1].words[0];),
    WV(GetScc, EACH c.out[lane] = B(c.Reg(lane).scc);),
    WV(SetScc, EACH c.Reg(lane).scc = c.args[lane][0].words[0] != 0;),
    WV(GetExec, EACH c.out[lane] = B(c.Reg(lane).exec);),
    WV(SetExec, EACH c.Reg(lane).exec = c.args[lane][0].words[0] != 0;),
    WV(GetVccLo, EACH c.out[lane] = W(c.Reg(lane).vcc_lo);),
    WV(GetVccHi, EACH c.out[lane] = W(c.Reg(lane).vcc_hi);),
    WV(SetVccLo, EACH c.Reg(lane).vcc_lo = c.args[lane][0].words[0];),
    WV(SetVccHi, EACH c.Reg(lane).vcc_hi = c.args[lane][0].words[0];),
    // The whole VCC as each lane's own bit, and its write by every lane.
    WV(GetVcc, EACH c.out[lane] = B((VccOf(c.Reg(lane)) >> lane) & 1);),
    WV(
        SetVcc, u64 mask = 0; EACH mask |= u64(c.args[lane][0].words[0] != 0) << lane; EACH {
            c.Reg(lane).vcc_lo = u32(mask);
            c.Reg(lane).vcc_hi = u32(mask >> 32);
        }),
    WV(GetM0, EACH c.out[lane] = W(c.Reg(lane).m0);),
    // An unwritten goto variable reads false, an unwritten virtual register 0.
    WV(GetGotoVariable, EACH c.out[lane] = B(c.Reg(lane).goto_vars[c.args[lane][0].words[0]]);),
    WV(SetGotoVariable,
       EACH c.Reg(lane).goto_vars[c.args[lane][0].words[0]] = c.args[lane][1].words[0] != 0;),
    WV(GetVirtualRegister, const auto reg = c.inst.Arg(0).VirtualRegValue();
       EACH c.out[lane] = c.Reg(lane).virtual_regs[{reg.index, u32(reg.type)}];),
    WV(SetVirtualRegister, const auto reg = c.inst.Arg(0).VirtualRegValue();
       EACH c.Reg(lane).virtual_regs[{reg.index, u32(reg.type)}] = c.args[lane][1];),
    WV(SetM0, EACH c.Reg(lane).m0 = c.args[lane][0].words[0];),
    WV(GetAttributeU32, const u32 attr = u32(c.inst.Arg(0).AttributeValue());
       EACH c.out[lane] = W(c.Reg(lane).attributes[{attr, c.args[lane][1].words[0]}]);),
    // Float inputs read the same table, as bits; vertex k of a fragment
    // input sits at component + 4 * k.
    WV(GetAttribute, const u32 attr = u32(c.inst.Arg(0).AttributeValue());
       EACH c.out[lane] = W(c.Reg(lane).attributes[{
           attr, c.args[lane][1].words[0] + 4 * c.args[lane][2].words[0]}]);),
    WV(SetAttribute, const u32 attr = u32(c.inst.Arg(0).AttributeValue());
       EACH c.Reg(lane).outputs[{attr, c.args[lane][2].words[0]}] = c.args[lane][1].words[0];),
    WV(DiscardCond, EACH c.Reg(lane).discarded |= c.args[lane][0].words[0] != 0;),
    WV(GetPcLo, EACH c.out[lane] = W(u32(c.eval.pc_base + c.args[lane][0].words[0]));),
    // Lanes: only the active lanes of a subgroup take part.
    WV(LaneId, EACH c.out[lane] = W(lane - c.Base(lane));),
    WV(WarpId, EACH c.out[lane] = W(0);),
    WV(ReadFirstLane, EACH c.out[lane] = FromLane(c, 0, FirstWithExec(c, c.Base(lane), 1));),
    WV(ReadLane, EACH c.out[lane] = InSubgroup(c, lane, c.args[lane][1].words[0]);),
    // The host's lane id within its subgroup against the lane modulo 64.
    WV(WriteLane, EACH c.out[lane] = (c.args[lane][2].words[0] & 63) == lane - c.Base(lane)
                                         ? c.args[lane][1]
                                         : c.args[lane][0];),
    WV(QuadBroadcast, EACH c.out[lane] = FromLane(c, 0, (lane & ~3u) + (c.args[lane][1].words[0] & 3));),
    WV(Shuffle, EACH c.out[lane] = InSubgroup(c, lane, c.args[lane][1].words[0]);),
    WV(ShuffleXor, EACH c.out[lane] = InSubgroup(c, lane, (lane - c.Base(lane)) ^
                                                              c.args[lane][1].words[0]);),
    WV(Ballot, EACH {
        u64 mask = 0;
        const u32 base = c.Base(lane);
        for (u32 i = base; i < std::min(base + c.eval.SubgroupSize(), c.Lanes()); ++i) {
            // Bits are numbered from the subgroup's first lane: with subgroups of 4, lane 5 sets
            // bit 1. Inactive lanes contribute 0.
            mask |= u64(c.Active(i) && c.args[i][0].words[0] != 0) << (i - base);
        }
        c.out[lane] = W64(mask);
    }),
    WV(InverseBallot, EACH c.out[lane] = B((c.args[lane][0].U64() >> (lane - c.Base(lane))) & 1);),
    WV(BallotFindLsb, EACH c.out[lane] = W(FindLsb(c.args[lane][0].U64()));),
    // V_MBCNT_LO/HI: bits of x among the lanes below this one (low or high
    // half of the 64-lane mask), plus base.
    WV(MaskedBitCount32, EACH {
        const u64 below = (u64{1} << (lane & 63)) - 1;
        const u32 half = c.args[lane][2].words[0] ? u32(below >> 32) : u32(below);
        c.out[lane] = W(u32(std::popcount(c.args[lane][0].words[0] & half)) + c.args[lane][1].words[0]);
    }),
    WV(GroupAny, EACH {
        bool any = false;
        const u32 base = c.Base(lane);
        for (u32 i = base; i < std::min(base + c.eval.SubgroupSize(), c.Lanes()); ++i) {
            // An inactive lane cannot make the result true, whatever its operand slot holds.
            any |= c.Active(i) && c.args[i][0].words[0] != 0;
        }
        c.out[lane] = B(any);
    }),
    // Append and consume counters: every active lane gets the value before
    // the counter moves by the number of active lanes.
    WV(DataAppend, DataCounter(c, +1);),
    WV(DataConsume, DataCounter(c, -1);),
    // Constant reads: dword `offset` of the memory at the 64-bit base, or of the buffer.
    WV(ReadConst, EACH c.Load(c.args[lane][0].U64() + u64(c.args[lane][1].words[0]) * 4,
                              c.out[lane].words.data(), 4);),
    WV(ReadConstBuffer, EACH c.Load(IsBound(c) ? BoundAddress(c, lane)
                                               : BufferBase(c.args[lane][0]) + u64(c.args[lane][1].words[0]) * 4,
                                    c.out[lane].words.data(), 4);),
    {Opcode::LoadBufferU8, &LoadBuffer<1>},
    {Opcode::LoadBufferU16, &LoadBuffer<2>},
    {Opcode::LoadBufferU32, &LoadBuffer<4>},
    {Opcode::LoadBufferU32x2, &LoadBuffer<8>},
    {Opcode::LoadBufferU32x3, &LoadBuffer<12>},
    {Opcode::LoadBufferU32x4, &LoadBuffer<16>},
    {Opcode::LoadBufferU64, &LoadBuffer<8>},
    {Opcode::LoadBufferF32, &LoadBuffer<4>},
    {Opcode::LoadBufferF32x2, &LoadBuffer<8>},
    {Opcode::LoadBufferF32x3, &LoadBuffer<12>},
    {Opcode::LoadBufferF32x4, &LoadBuffer<16>},
    {Opcode::StoreBufferU8, &StoreBuffer<1>},
    {Opcode::StoreBufferU16, &StoreBuffer<2>},
    {Opcode::StoreBufferU32, &StoreBuffer<4>},
    {Opcode::StoreBufferU32x2, &StoreBuffer<8>},
    {Opcode::StoreBufferU32x3, &StoreBuffer<12>},
    {Opcode::StoreBufferU32x4, &StoreBuffer<16>},
    {Opcode::StoreBufferU64, &StoreBuffer<8>},
    {Opcode::StoreBufferF32, &StoreBuffer<4>},
    {Opcode::StoreBufferF32x2, &StoreBuffer<8>},
    {Opcode::StoreBufferF32x3, &StoreBuffer<12>},
    {Opcode::StoreBufferF32x4, &StoreBuffer<16>},
    // Shared memory (the flag word's GDS bit does not change the arithmetic).
    {Opcode::LoadSharedU16, &LoadShared<2>},
    {Opcode::LoadSharedU32, &LoadShared<4>},
    {Opcode::LoadSharedU64, &LoadShared<8>},
    {Opcode::WriteSharedU16, &WriteShared<2>},
    {Opcode::WriteSharedU32, &WriteShared<4>},
    {Opcode::WriteSharedU64, &WriteShared<8>},
    {Opcode::SharedAtomicIAdd32, SA<u32, AtomicAdd<u32>>},
    {Opcode::SharedAtomicIAdd64, SA<u64, AtomicAdd<u64>>},
    {Opcode::SharedAtomicISub32, SA<u32, AtomicSub<u32>>},
    {Opcode::SharedAtomicISub64, SA<u64, AtomicSub<u64>>},
    {Opcode::SharedAtomicSMin32, SA<u32, AtomicSMin<u32>>},
    {Opcode::SharedAtomicSMin64, SA<u64, AtomicSMin<u64>>},
    {Opcode::SharedAtomicUMin32, SA<u32, AtomicUMin<u32>>},
    {Opcode::SharedAtomicUMin64, SA<u64, AtomicUMin<u64>>},
    {Opcode::SharedAtomicSMax32, SA<u32, AtomicSMax<u32>>},
    {Opcode::SharedAtomicSMax64, SA<u64, AtomicSMax<u64>>},
    {Opcode::SharedAtomicUMax32, SA<u32, AtomicUMax<u32>>},
    {Opcode::SharedAtomicUMax64, SA<u64, AtomicUMax<u64>>},
    {Opcode::SharedAtomicInc32, SA<u32, AtomicInc<u32>>},
    {Opcode::SharedAtomicInc64, SA<u64, AtomicInc<u64>>},
    {Opcode::SharedAtomicDec32, SA<u32, AtomicDec<u32>>},
    {Opcode::SharedAtomicDec64, SA<u64, AtomicDec<u64>>},
    {Opcode::SharedAtomicAnd32, SA<u32, AtomicAnd<u32>>},
    {Opcode::SharedAtomicAnd64, SA<u64, AtomicAnd<u64>>},
    {Opcode::SharedAtomicOr32, SA<u32, AtomicOr<u32>>},
    {Opcode::SharedAtomicOr64, SA<u64, AtomicOr<u64>>},
    {Opcode::SharedAtomicXor32, SA<u32, AtomicXor<u32>>},
    {Opcode::SharedAtomicXor64, SA<u64, AtomicXor<u64>>},
    {Opcode::SharedAtomicCmpSwap32, SA<u32, AtomicCmpSwap<u32>>},
    {Opcode::SharedAtomicCmpSwap64, SA<u64, AtomicCmpSwap<u64>>},
    {Opcode::BufferAtomicIAdd32, BA<u32, AtomicAdd<u32>>},
    {Opcode::BufferAtomicIAdd64, BA<u64, AtomicAdd<u64>>},
    {Opcode::BufferAtomicISub32, BA<u32, AtomicSub<u32>>},
    {Opcode::BufferAtomicSMin32, BA<u32, AtomicSMin<u32>>},
    {Opcode::BufferAtomicSMin64, BA<u64, AtomicSMin<u64>>},
    {Opcode::BufferAtomicUMin32, BA<u32, AtomicUMin<u32>>},
    {Opcode::BufferAtomicUMin64, BA<u64, AtomicUMin<u64>>},
    {Opcode::BufferAtomicSMax32, BA<u32, AtomicSMax<u32>>},
    {Opcode::BufferAtomicSMax64, BA<u64, AtomicSMax<u64>>},
    {Opcode::BufferAtomicUMax32, BA<u32, AtomicUMax<u32>>},
    {Opcode::BufferAtomicUMax64, BA<u64, AtomicUMax<u64>>},
    {Opcode::BufferAtomicInc32, BA<u32, AtomicInc<u32>>},
    {Opcode::BufferAtomicDec32, BA<u32, AtomicDec<u32>>},
    {Opcode::BufferAtomicAnd32, BA<u32, AtomicAnd<u32>>},
    {Opcode::BufferAtomicOr32, BA<u32, AtomicOr<u32>>},
    {Opcode::BufferAtomicXor32, BA<u32, AtomicXor<u32>>},
    {Opcode::BufferAtomicSwap32, BA<u32, AtomicSwap<u32>>},
    {Opcode::BufferAtomicCmpSwap32, BA<u32, AtomicCmpSwap<u32>>},
    // Compares bit patterns: -0 does not match +0, a NaN matches itself.
    {Opcode::BufferAtomicFCmpSwap32, BA<u32, AtomicCmpSwap<u32>>},
    {Opcode::BufferAtomicFMin32, BA<u32, AtomicFloat<std::min<f32>>>},
    {Opcode::BufferAtomicFMax32, BA<u32, AtomicFloat<std::max<f32>>>},
};
#undef WV
#undef EACH

// The references found for one opcode. If both are set, RunInstructions takes the wave function.
struct Reference {
    LaneFn lane = nullptr;
    WaveFn wave = nullptr;
};

const std::unordered_map<Opcode, Reference>& References() {
    // Built on the first call and kept for the life of the process, so iterators into it stay
    // valid.
    static const auto table = [] {
        std::unordered_map<Opcode, Reference> refs;
        for (const LaneRef& ref : LANE_REFS) {
            // operator[] creates a missing entry, so an opcode listed twice in the same table
            // silently keeps its last row.
            refs[ref.op].lane = ref.fn;
        }
        for (const auto& [op, fn] : WAVE_REFS) {
            refs[op].wave = fn;
        }
        return refs;
    }();
    return table;
}

LaneValue Immediate(const Value& value) {
    switch (value.Type()) {
    case Type::U1:
        return B(value.U1());
    case Type::U8:
        return W(value.U8());
    case Type::U16:
        return W(value.U16());
    case Type::F16:
        // Passed as half-precision bits, the form FromHalf expects.
        return W(value.F16Bits());
    case Type::U32:
        return W(value.U32());
    case Type::F32:
        return Fv(value.F32());
    case Type::U64:
        return W64(value.U64());
    case Type::F64:
        return Dv(value.F64());
    case Type::Void:
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::VirtualReg:
    case Type::Attribute:
    case Type::StringLiteral:
        return {}; // read from the instruction itself where it matters
    default:
        ADD_FAILURE() << "no lane value for an immediate of type " << NameOf(value.Type());
        return {};
    }
}

} // namespace

// Stores the dwords in the host's byte order, since guest memory is addressed by byte.
void TestMemory::MapDwords(u64 address, std::span<const u32> dwords) {
    std::vector<u8> bytes(dwords.size_bytes());
    std::memcpy(bytes.data(), dwords.data(), bytes.size());
    Map(address, std::move(bytes));
}

u8* TestMemory::Find(u64 address, size_t size) {
    // upper_bound finds the first region that starts past the address, so the one before it is the
    // only candidate. If there is none before, the address lies below all regions.
    auto it = regions.upper_bound(address);
    if (it == regions.begin()) {
        return nullptr;
    }
    --it;
    const u64 offset = address - it->first;
    // The whole access must fit in one region, even when another follows directly. In a 16-byte
    // region at 0x100, 4 bytes at 0x10C end exactly at 16 and fit; at 0x10E they would end at 18
    // and are refused.
    if (offset + size > it->second.size()) {
        return nullptr;
    }
    return it->second.data() + offset;
}

bool TestMemory::Read(u64 address, std::span<u8> out) const {
    // Find is shared with Write and so is not const; the pointer is only read from here.
    u8* at = const_cast<TestMemory*>(this)->Find(address, out.size());
    if (at == nullptr) {
        return false;
    }
    // An empty span may have a null data pointer, which std::memcpy does not accept even for zero
    // bytes.
    if (!out.empty()) {
        std::memcpy(out.data(), at, out.size());
    }
    return true;
}

bool TestMemory::Write(u64 address, std::span<const u8> in) {
    u8* at = Find(address, in.size());
    if (at == nullptr) {
        return false;
    }
    if (!in.empty()) {
        std::memcpy(at, in.data(), in.size());
    }
    return true;
}

// Shared memory starts zeroed, and registers, shared memory and results carry over from one run to
// the next on the same evaluator.
IrEval::IrEval(u32 lane_count_)
    : lane_count{lane_count_}, registers(lane_count_),
      shared(SHARED_BYTES), live_lanes{AllLanes()} {
    // Lane masks are u64 with one bit per lane, which limits how many lanes can be told apart. The
    // expectation only records a failure; construction still completes.
    EXPECT_TRUE(lane_count >= 1 && lane_count <= MAX_LANES) << lane_count << " lanes";
}

void IrEval::Run(const Block& block) {
    // A lone block has no predecessor to pick phi operands by, so passing false makes a phi an
    // error here.
    RunInstructions(block, false, AllLanes());
}

// Runs the instructions in order for the lanes of mask. A false result means that a failure has
// been recorded and the caller must stop, since later instructions would lack their operands.
bool IrEval::RunInstructions(const Block& block, bool phis_done, u64 mask) {
    for (const Inst& inst : block) {
        if (inst.GetOpcode() == Opcode::Phi) {
            if (!phis_done) {
                ADD_FAILURE() << "a phi outside a program run";
                return false;
            }
            // The caller has already given the phis their values, through EnterFrom or EnterLanes.
            continue;
        }
        const auto it = References().find(inst.GetOpcode());
        if (it == References().end()) {
            ADD_FAILURE() << "no reference for " << NameOf(inst.GetOpcode());
            return false;
        }
        // live_lanes leaves out the lanes that have returned, so a barrier is fine once each
        // remaining lane is at it. With lanes 0 to 3 and lane 3 returned, mask 0b0111 passes and
        // 0b0011 fails.
        if (inst.GetOpcode() == Opcode::Barrier && mask != live_lanes) {
            ADD_FAILURE() << "barrier reached by part of the workgroup";
            return false;
        }
        WaveContext c{*this, inst, std::vector<std::array<LaneValue, Inst::MAX_ARGS>>(lane_count),
                      std::vector<LaneValue>(lane_count), mask};
        for (u32 lane = 0; lane < lane_count; ++lane) {
            for (size_t i = 0; c.Active(lane) && i < inst.NumArgs(); ++i) {
                // Operands are fetched for all active lanes before anything runs, so a reference
                // that works across lanes sees the values from before the instruction.
                c.args[lane][i] = Get(inst.Arg(i), lane);
            }
        }
        if (it->second.wave != nullptr) {
            it->second.wave(c);
        } else {
            for (u32 lane = 0; lane < lane_count; ++lane) {
                if (c.Active(lane)) {
                    // The lane function gets only its own lane's operands, so the order of the
                    // lanes does not matter here.
                    c.out[lane] = it->second.lane(c.args[lane].data());
                }
            }
        }
        // An instruction without a result stores empty values too. The entry is keyed by the
        // instruction's address, so the program must outlive the results read from it.
        Store(inst, std::move(c.out), mask);
    }
    return true;
}

// Inactive lanes keep the value they computed last.
void IrEval::Store(const Inst& inst, std::vector<LaneValue> lanes, u64 mask) {
    // try_emplace leaves its argument unmoved when the key already exists, which is why lanes can
    // still be used below.
    auto [it, inserted] = results.try_emplace(&inst, std::move(lanes));
    // On the first store the whole vector goes in, so lanes outside the mask start out with the
    // empty values they had in it.
    if (inserted || mask == AllLanes()) {
        if (!inserted) {
            it->second = std::move(lanes);
        }
        return;
    }
    for (u32 lane = 0; lane < lane_count; ++lane) {
        if ((mask >> lane) & 1) {
            // Merges only the lanes that ran; a lane that has left a loop keeps the value from its
            // last iteration.
            it->second[lane] = lanes[lane];
        }
    }
}

// All phis at the top of a block read their operands before any is written.
void IrEval::EnterFrom(const Block& block, const Block* predecessor) {
    // Holds the new values until all phis have read theirs. When a loop swaps two phis, writing
    // the first at once would feed its new value to the second.
    std::vector<std::pair<const Inst*, std::vector<LaneValue>>> incoming;
    for (const Inst& inst : block) {
        if (inst.GetOpcode() != Opcode::Phi) {
            // Phis stand only at the top of a block, so the first other instruction ends the
            // search.
            break;
        }
        const auto args = inst.PhiArgs();
        // The predecessor selects the operand. It is null for the entry block, so a phi there
        // finds no match and fails the test.
        const auto from = std::ranges::find(args, predecessor, &PhiArg::first);
        if (from == args.end()) {
            ADD_FAILURE() << "phi without an operand for the edge taken";
            // The remaining phis are still evaluated, so that a single run reports each missing
            // edge.
            continue;
        }
        std::vector<LaneValue> lanes(lane_count);
        for (u32 lane = 0; lane < lane_count; ++lane) {
            lanes[lane] = Get(from->second, lane);
        }
        incoming.emplace_back(&inst, std::move(lanes));
    }
    for (auto& [phi, lanes] : incoming) {
        // Replaces the values of all lanes, which is right because this walk moves the lanes
        // together.
        results[phi] = std::move(lanes);
    }
}

// Follows the successors from the first block and returns the blocks in the order they ran,
// repeats included. An empty program returns an empty trace.
std::vector<const Block*> IrEval::Run(const Program& program, u32 max_steps) {
    std::vector<const Block*> trace;
    const Block* block = program.blocks.empty() ? nullptr : program.blocks.front();
    const Block* from = nullptr;
    while (block != nullptr) {
        // Ends a program that would loop forever; the trace then holds exactly max_steps blocks.
        if (trace.size() == max_steps) {
            ADD_FAILURE() << "program still running after " << max_steps << " blocks";
            break;
        }
        trace.push_back(block);
        EnterFrom(*block, from);
        // The phis have just been evaluated for the edge taken, hence the true.
        if (!RunInstructions(*block, true, AllLanes())) {
            break;
        }
        const auto successors = block->ImmSuccessors();
        const Block* next = nullptr;
        if (successors.size() == 1) {
            next = successors[0];
        } else if (successors.size() == 2) {
            // Lane 0 sets the direction and the others must agree, because this walk keeps one
            // position for all lanes. Programs whose lanes diverge need RunStructured.
            const bool taken = U32(block->cond, 0) != 0;
            for (u32 lane = 1; lane < lane_count; ++lane) {
                if ((U32(block->cond, lane) != 0) != taken) {
                    ADD_FAILURE() << "branch condition differs between lanes";
                    return trace;
                }
            }
            // Successor 0 is the side for a true condition. A block without successors leaves next
            // null and ends the run.
            next = successors[taken ? 0 : 1];
        }
        // Remembered so that the next block's phis can pick their operands.
        from = block;
        block = next;
    }
    return trace;
}

// Lock-step walk of the structured syntax list: a construct runs for the
// lanes that enter it while the others wait at its merge, as a wave under
// an execution mask does.
struct StructuredWalk {
    using Type = AbstractSyntaxNode::Type;

    IrEval& eval;
    const AbstractSyntaxList& list;
    // Limits the blocks run over the whole walk, with each loop iteration counting again.
    u32 max_steps;
    // A block is entered once per run, however many lanes ran it.
    std::vector<const Block*> trace;
    // The block each lane ran last, for its phis.
    std::vector<const Block*> last;
    // Once set it stays set, and the loops of the walk end on it.
    bool failed = false;

    // The node closing the construct opened at `open`.
    size_t Close(size_t open, Type opener, Type closer) {
        int depth = 0;
        for (size_t i = open; i < list.size(); ++i) {
            // Counting starts at the opener itself, so depth returns to zero at its own closer.
            // For If, If, EndIf, EndIf from the first node the depth goes 1, 2, 1, 0 and the last
            // node is found. Nodes of other kinds do not count.
            depth += list[i].type == opener ? 1 : 0;
            if (list[i].type == closer && --depth == 0) {
                return i;
            }
        }
        ADD_FAILURE() << "construct without its closing node";
        failed = true;
        // One past the end, so it must not be used as an index; failed tells the callers to stop.
        return list.size();
    }

    // The lanes of mask for which cond holds.
    u64 Taken(const U1& cond, u64 mask) const {
        u64 taken = 0;
        for (u32 lane = 0; lane < eval.lane_count; ++lane) {
            // The condition is read only for lanes in the mask. With an empty mask it is not read
            // at all, which matters because the block that computes it may never have run.
            if (((mask >> lane) & 1) && eval.U32(cond, lane) != 0) {
                taken |= u64{1} << lane;
            }
        }
        return taken;
    }

    void RunBlock(const Block* block, u64 mask) {
        // A block that no lane enters leaves no mark in the trace and does not count toward
        // max_steps.
        if (mask == 0 || failed) {
            return;
        }
        if (trace.size() == max_steps) {
            ADD_FAILURE() << "program still running after " << max_steps << " blocks";
            failed = true;
            return;
        }
        trace.push_back(block);
        // Phis come first, since the body may use them and they still need the blocks the lanes
        // came from.
        failed = !eval.EnterLanes(*block, last, mask) || !eval.RunInstructions(*block, true, mask);
        for (u32 lane = 0; lane < eval.lane_count; ++lane) {
            if ((mask >> lane) & 1) {
                // Updated only after the phis have read the earlier entry. Lanes outside the mask
                // keep theirs for the block where they join again.
                last[lane] = block;
            }
        }
    }

    // Nodes [begin, end) for the lanes of mask; returns the lanes that reach
    // end and adds those that break out of the innermost loop to broken.
    u64 Walk(size_t begin, size_t end, u64 mask, u64& broken) {
        for (size_t i = begin; i < end && !failed; ++i) {
            const AbstractSyntaxNode& node = list[i];
            switch (node.type) {
            case Type::Block:
                RunBlock(node.data.block, mask);
                break;
            case Type::If: {
                // Needed even when no lane enters, because the walk has to go on after the
                // construct.
                const size_t close = Close(i, Type::If, Type::EndIf);
                const u64 taken = Taken(node.data.if_node.cond, mask);
                const u64 through = taken != 0 ? Walk(i + 1, close, taken, broken) : 0;
                // Lanes that skipped the body join those that reached its end. From mask 0b1111
                // with 0b0011 taken and lane 0 breaking inside, 0b1110 goes on.
                mask = (mask & ~taken) | through;
                // The loop's increment then steps past the EndIf.
                i = close;
                break;
            }
            case Type::Loop:
                // The mask becomes the lanes that left the loop by its merge; lanes that returned
                // inside are gone from it.
                mask = Loop(i, mask);
                i = Close(i, Type::Loop, Type::Repeat);
                break;
            case Type::Break: {
                const u64 taken = Taken(node.data.break_node.cond, mask);
                // The lanes are handed to the enclosing loop, and the rest go on with the next
                // node.
                broken |= taken;
                mask &= ~taken;
                break;
            }
            case Type::Return:
                // The lanes are finished for good, so later barriers must not count them.
                eval.live_lanes &= ~mask;
                // The nodes that follow are still visited, but with an empty mask no block runs
                // and no condition is read.
                mask = 0;
                break;
            case Type::Unreachable:
                // The walk passes this node even when no lane gets there, so only a nonempty mask
                // is an error.
                if (mask != 0) {
                    ADD_FAILURE() << "lanes reach an unreachable point";
                    failed = true;
                }
                break;
            case Type::EndIf:
            case Type::Repeat:
                break;
            }
        }
        return mask;
    }

    // The loop opened at `open` (its header already ran for mask); returns
    // the lanes that leave it by its merge.
    u64 Loop(size_t open, u64 mask) {
        const size_t close = Close(open, Type::Loop, Type::Repeat);
        // Without a closing node, close is past the end of the list and must not be indexed.
        if (failed) {
            return 0;
        }
        const auto& repeat = list[close].data.repeat;
        u64 active = mask;
        u64 exited = 0;
        for (bool first = true; active != 0 && !failed; first = false) {
            if (!first) {
                // The first pass skips the header, because its block node comes before the loop
                // node and has already run. Later passes have to run it here, which also feeds its
                // phis from the end of the previous iteration.
                RunBlock(repeat.loop_header, active);
            }
            // Fresh for each iteration and local to this loop, so an inner break never ends an
            // outer loop.
            u64 broken = 0;
            const u64 through = Walk(open + 1, close, active, broken);
            const u64 again = Taken(repeat.cond, through);
            // A lane exits by breaking or by reaching the end with a false repeat condition. Of
            // lanes 0b111, if lane 0 breaks, lane 1 finishes and lane 2 repeats, exited gains
            // 0b011 and active becomes 0b100. Lanes that returned are in neither set, so the loop
            // also ends once all have returned.
            exited |= broken | (through & ~again);
            active = again;
        }
        return exited;
    }
};

// Runs a program whose lanes may diverge, and returns the blocks in the order they ran. At the
// start no lane has a previous block, so last holds null for each.
std::vector<const Block*> IrEval::RunStructured(const Program& program, u32 max_steps) {
    StructuredWalk walk{
        *this, program.syntax_list, max_steps, {}, std::vector<const Block*>(lane_count)};
    // Return nodes clear bits of this mask, so it is set again both before the walk and after it;
    // the barrier check of a later plain run compares against it.
    live_lanes = AllLanes();
    u64 broken = 0;
    walk.Walk(0, program.syntax_list.size(), AllLanes(), broken);
    // At the top level there is no loop to take these lanes, so any bit here means a misplaced
    // break.
    EXPECT_EQ(broken, 0u) << "lanes break outside any loop";
    live_lanes = AllLanes();
    // A member of a local object is not moved on return by itself, so the move is spelled out to
    // avoid copying the trace.
    return std::move(walk.trace);
}

// Each lane's phis take the operand of the edge it came by; all read
// before any is written.
bool IrEval::EnterLanes(const Block& block, std::span<const Block* const> from, u64 mask) {
    std::vector<std::pair<const Inst*, std::vector<LaneValue>>> incoming;
    for (const Inst& inst : block) {
        if (inst.GetOpcode() != Opcode::Phi) {
            break;
        }
        const auto args = inst.PhiArgs();
        std::vector<LaneValue> lanes(lane_count);
        for (u32 lane = 0; lane < lane_count; ++lane) {
            if (((mask >> lane) & 1) == 0) {
                // Lanes waiting elsewhere came by no edge into this block, so they have no operand
                // to look up.
                continue;
            }
            // Lanes may arrive by different edges: after an if, lanes 0 and 1 can take the operand
            // of one side while lanes 2 and 3 take the other.
            const auto edge = std::ranges::find(args, from[lane], &PhiArg::first);
            if (edge == args.end()) {
                ADD_FAILURE() << "phi without an operand for the edge lane " << lane << " took";
                // Returns before any phi has been written, and RunBlock then marks the walk as
                // failed.
                return false;
            }
            lanes[lane] = Get(edge->second, lane);
        }
        incoming.emplace_back(&inst, std::move(lanes));
    }
    for (auto& [phi, lanes] : incoming) {
        // Stores under the mask, unlike EnterFrom, so that lanes that have left a loop keep the
        // phi values of their last iteration.
        Store(*phi, std::move(lanes), mask);
    }
    return true;
}

LaneValue IrEval::Get(const Value& value, u32 lane) const {
    if (!value.IsImmediate()) {
        const auto it = results.find(value.Inst());
        if (it == results.end()) {
            // Either the instruction comes later in the run or its block was never entered. Zeros
            // are returned so that the evaluation can go on.
            ADD_FAILURE() << "value used before it was computed";
            return {};
        }
        // The value the lane computed last, or the empty one from the first store if the lane has
        // never run the instruction.
        return it->second[lane];
    }
    // A constant is the same for each lane, so the lane number is not needed.
    return Immediate(value);
}

f32 IrEval::F32(const Value& value, u32 lane) const {
    // Takes the bits as they are without checking the value's type, so an integer result is
    // reinterpreted, not converted.
    return std::bit_cast<f32>(Get(value, lane).words[0]);
}

f64 IrEval::F64(const Value& value, u32 lane) const {
    return std::bit_cast<f64>(Get(value, lane).U64());
}

// Lists the opcodes of both tables, each once even if it stands in both. The order is that of a
// hash map, so callers must not rely on it.
std::vector<Opcode> IrEval::SupportedOpcodes() {
    std::vector<Opcode> ops;
    for (const auto& [op, ref] : References()) {
        ops.push_back(op);
    }
    return ops;
}

} // namespace Shader::IR::Test

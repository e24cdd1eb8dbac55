// Vector ALU opcodes against a plain reference written from the GCN ISA
// document: each row runs over a 64-lane wave with seeded per-lane inputs
// that include the special values (zeros, infinities, NaN, denormals,
// INT_MIN, all ones). Where the translation keeps a documented difference
// from the ISA text, the row's comment names it.

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "translate_test_util.h"

namespace TranslateTest {
namespace {

using IR::Test::IrEval;

// One wave is as wide as a u64, so each lane mask below is a single u64 with bit n standing for
// lane n.
constexpr u32 LANES = 64;

// One lane's operands: a in v[0:1], b in v[2:3], c in v[4:5], d (old
// destination) in v[6:7]; the carry-in bit is the lane's bit of VCC or s[12:13].
struct In {
    // 32-bit forms read just the low word of each value. CheckRow still loads the high words into
    // the odd registers, so an instruction that reads one by mistake gets a value the reference
    // does not use.
    u64 a, b, c, d;
    bool carry;
};

struct Out {
    // A 32-bit result sits zero-extended in the low word, a 64-bit result fills r, and a compare
    // uses bit 0.
    u64 r;
    bool carry = false;
};

// Operand text of each form; the destination is v6 (or v[6:7]).
enum class Form {
    // Text uses these values as indexes into its OPERANDS table, so a new form must be added at
    // the same position in both lists. CheckRow also picks its VCC and s[10:11] checks by form.
    V1,       // v6, v0
    V2,       // v6, v0, v2
    V3,       // v6, v0, v2, v4
    V1W,      // v[6:7], v[0:1]
    V2W,      // v[6:7], v[0:1], v[2:3]
    V3W,      // v[6:7], v[0:1], v[2:3], v[4:5]
    V1ToW,    // v[6:7], v0
    V1FromW,  // v6, v[0:1]
    Shift64,  // v[6:7], v[0:1], v2
    Carry2,   // v6, vcc, v0, v2
    Carry2In, // v6, vcc, v0, v2, vcc
    Carry3,   // v6, s[10:11], v0, v2
    Carry3In, // v6, s[10:11], v0, v2, s[12:13]
    Cmp,      // vcc, v0, v2
    Cmp3,     // s[10:11], v0, v2
    CmpW,     // vcc, v[0:1], v[2:3]
    Mad64,    // v[6:7], s[10:11], v0, v2, v[4:5]
};

// How results compare.
enum class Kind {
    Bits,   // exact bits of the low word
    Float,  // exact bits, any NaN matches any NaN
    // CloseEnough sets the actual bound: 1e-5 times the larger of 1 and the expected magnitude.
    Approx, // within a few units in the last place (transcendentals)
    Wide,   // exact 64 bits
    Double, // exact 64 bits, any NaN matches any NaN
    // The per-lane loop in CheckRow skips this kind. The mask is compared once afterwards, and
    // that check is chosen by form, so a Mask row needs one of the Cmp forms to be tested at all.
    Mask,   // the lane mask in the written scalar pair
};

using Ref = Out (*)(const In&);

struct Row {
    const char* mnemonic;
    Form form;
    Kind kind;
    // A plain function pointer: the lambdas in ROWS capture nothing and so convert to it. The
    // reference sees one lane's inputs and no registers.
    Ref ref;
    // Bit-field extracts stay within 32 bits, the range the IR operation defines.
    bool bfe = false;
};

// The conversion drops the high half, so a 32-bit row works on the low word of a value drawn by
// Wide.
u32 A(const In& i) {
    return u32(i.a);
}
u32 B(const In& i) {
    return u32(i.b);
}
u32 C(const In& i) {
    return u32(i.c);
}
f32 Fa(const In& i) {
    return std::bit_cast<f32>(A(i));
}
f32 Fb(const In& i) {
    return std::bit_cast<f32>(B(i));
}
f32 Fc(const In& i) {
    return std::bit_cast<f32>(C(i));
}
f64 Da(const In& i) {
    return std::bit_cast<f64>(i.a);
}
f64 Db(const In& i) {
    return std::bit_cast<f64>(i.b);
}
f64 Dc(const In& i) {
    return std::bit_cast<f64>(i.c);
}
// Going through the bit pattern keeps the sign of zero and any NaN payload, so the exact
// comparison can tell -0.0 from +0.0.
Out Fo(f32 v) {
    return {std::bit_cast<u32>(v)};
}
Out Do(f64 v) {
    return {std::bit_cast<u64>(v)};
}
Out Bo(bool v) {
    return {u64(v), false};
}
// Reinterprets the bits as two's complement, so 0xFFFFFFFF becomes -1 and a right shift of the
// result copies the sign bit down.
s32 S(u32 v) {
    return s32(v);
}

// The ISA's legacy multiply: zero times anything is +0.
f32 LegacyMul(f32 a, f32 b) {
    // The comparison with 0.0f also holds for -0.0, and it runs before the product is used. Zero
    // times infinity or NaN therefore gives +0 where a plain multiply would give NaN.
    return (a == 0.0f || b == 0.0f) ? 0.0f : a * b;
}
f32 ClampInf(f32 v) {
    // Infinities become the largest finite value with the same sign; NaN and finite values pass
    // through unchanged.
    return std::isinf(v) ? std::copysign(std::numeric_limits<f32>::max(), v) : v;
}
u32 Bfe(u32 value, u32 offset, u32 width, bool is_signed) {
    // Only the low five bits of each count, so a width of 32 turns into 0 and the function returns
    // 0 just below.
    offset &= 31, width &= 31;
    if (width == 0) {
        return 0;
    }
    // For value 0xABCD, offset 4 and width 8, the shift leaves 0xABC and the mask 0xFF keeps 0xBC.
    const u32 field = (value >> offset) & ((width == 32 ? 0 : (1u << width)) - 1);
    if (offset + width > 32) {
        // Past bit 31 the field holds only the bits that exist.
        return is_signed ? u32(S(value) >> offset) : value >> offset;
    }
    // The width is at least 1 here, so the shift by width - 1 is valid. Continuing the 8-bit field
    // 0xBC, bit 7 is set, so the upper 24 bits are filled and the result is 0xFFFFFFBC.
    if (is_signed && ((field >> (width - 1)) & 1)) {
        return field | ~((1u << width) - 1);
    }
    return field;
}
u32 Align(u32 hi, u32 lo, u32 shift) {
    // The two words form one 64-bit value, and the low word of the shifted value is kept. With hi
    // 0x11223344, lo 0x55667788 and shift 8 the result is 0x44556677. Joining them first also
    // makes a shift of 0 return lo without a 32-bit shift by 32.
    return u32(((u64(hi) << 32) | lo) >> (shift & 31));
}
s32 FloatToInt(f32 v) {
    // NaN and out-of-range values are settled before the cast, because converting them to an
    // integer is undefined in C++.
    if (std::isnan(v)) {
        return 0;
    }
    // The bound is 2^31, which a float holds exactly. INT32_MAX itself has no exact float value,
    // so the test uses "at or above 2^31".
    if (v >= 2147483648.0f) {
        return INT32_MAX;
    }
    // The test is strict because -2^31 is a valid s32 and converts exactly.
    if (v < -2147483648.0f) {
        return INT32_MIN;
    }
    return s32(v);
}
u32 FloatToUint(f32 v) {
    // Negative values and both zeros give 0, so -3.5 never reaches the unsigned cast, where it
    // would be undefined.
    if (std::isnan(v) || v <= 0.0f) {
        return 0;
    }
    return v >= 4294967296.0f ? UINT32_MAX : u32(v);
}
u32 Ffbh(u32 v) {
    // Counts from the top bit: 0x00010000 gives 15. Zero needs its own case because countl_zero
    // would return 32 instead of all ones.
    return v == 0 ? ~0u : u32(std::countl_zero(v));
}
u32 FfbhSigned(u32 v) {
    // These two values consist of copies of the sign bit, so there is no differing bit to find and
    // the answer is all ones.
    if (v == 0 || v == ~0u) {
        return ~0u;
    }
    // Inverting a negative value turns its leading ones into zeros, so one count serves both
    // signs: 0xFFFF0000 becomes 0x0000FFFF and gives 16.
    return u32(std::countl_zero(S(v) < 0 ? ~v : v));
}
u32 Med3(s64 a, s64 b, s64 c) {
    // For 5, 1, 3 the inner steps give min 1 and max 5, then min(5, 3) = 3, then max(1, 3) = 3.
    // The s64 parameters hold every s32 and every u32, so the signed and unsigned rows share this
    // function and each keeps its own ordering.
    return u32(std::max(std::min(a, b), std::min(std::max(a, b), c)));
}

// The macro is variadic because a body such as "return Out{x, y}" has commas outside parentheses,
// which the preprocessor would otherwise take as argument separators.
#define R(...) [](const In& i) -> Out { __VA_ARGS__; }

// The test pairs row r with encoding r, so each row must yield exactly one assembled line. The
// 24-bit signed rows sign-extend by shifting left 8 and then right 8: 0x00FFFFFF becomes
// 0xFFFFFF00 and then -1. The rndne and pk_u8 rows rely on nearbyint in the default rounding mode,
// where ties go to even, so 2.5 gives 2.
const Row ROWS[] = {
    // Single precision.
    {"v_add_f32", Form::V2, Kind::Float, R(return Fo(Fa(i) + Fb(i)))},
    {"v_sub_f32", Form::V2, Kind::Float, R(return Fo(Fa(i) - Fb(i)))},
    {"v_subrev_f32", Form::V2, Kind::Float, R(return Fo(Fb(i) - Fa(i)))},
    {"v_mul_f32", Form::V2, Kind::Float, R(return Fo(Fa(i) * Fb(i)))},
    {"v_mul_legacy_f32", Form::V2, Kind::Float, R(return Fo(LegacyMul(Fa(i), Fb(i))))},
    {"v_mad_f32", Form::V3, Kind::Float, R(return Fo(Fa(i) * Fb(i) + Fc(i)))},
    {"v_mad_legacy_f32", Form::V3, Kind::Float, R(return Fo(LegacyMul(Fa(i), Fb(i)) + Fc(i)))},
    {"v_fma_f32", Form::V3, Kind::Float, R(return Fo(std::fma(Fa(i), Fb(i), Fc(i))))},
    {"v_mac_f32", Form::V2, Kind::Float,
     R(return Fo(Fa(i) * Fb(i) + std::bit_cast<f32>(u32(i.d))))},
    {"v_mac_legacy_f32", Form::V2, Kind::Float,
     R(return Fo(LegacyMul(Fa(i), Fb(i)) + std::bit_cast<f32>(u32(i.d))))},
    {"v_min_f32", Form::V2, Kind::Float, R(return Fo(std::fmin(Fa(i), Fb(i))))},
    {"v_max_f32", Form::V2, Kind::Float, R(return Fo(std::fmax(Fa(i), Fb(i))))},
    // Legacy forms: the ISA's "a < b ? a : b" gives source 1 for any NaN.
    {"v_min_legacy_f32", Form::V2, Kind::Float,
     R(return Fo(std::isnan(Fa(i)) || std::isnan(Fb(i)) ? Fb(i) : std::fmin(Fa(i), Fb(i))))},
    {"v_max_legacy_f32", Form::V2, Kind::Float,
     R(return Fo(std::isnan(Fa(i)) || std::isnan(Fb(i)) ? Fb(i) : std::fmax(Fa(i), Fb(i))))},
    {"v_ldexp_f32", Form::V2, Kind::Float, R(return Fo(std::ldexp(Fa(i), S(B(i)))))},
    {"v_fract_f32", Form::V1, Kind::Float, R(return Fo(Fa(i) - std::floor(Fa(i))))},
    {"v_trunc_f32", Form::V1, Kind::Float, R(return Fo(std::trunc(Fa(i))))},
    {"v_ceil_f32", Form::V1, Kind::Float, R(return Fo(std::ceil(Fa(i))))},
    {"v_rndne_f32", Form::V1, Kind::Float, R(return Fo(std::nearbyint(Fa(i))))},
    {"v_floor_f32", Form::V1, Kind::Float, R(return Fo(std::floor(Fa(i))))},
    {"v_exp_f32", Form::V1, Kind::Approx, R(return Fo(std::exp2(Fa(i))))},
    {"v_log_f32", Form::V1, Kind::Approx, R(return Fo(std::log2(Fa(i))))},
    {"v_log_clamp_f32", Form::V1, Kind::Approx, R(return Fo(ClampInf(std::log2(Fa(i)))))},
    {"v_rcp_f32", Form::V1, Kind::Approx, R(return Fo(1.0f / Fa(i)))},
    {"v_rcp_iflag_f32", Form::V1, Kind::Approx, R(return Fo(1.0f / Fa(i)))},
    {"v_rcp_clamp_f32", Form::V1, Kind::Approx, R(return Fo(ClampInf(1.0f / Fa(i))))},
    {"v_rcp_legacy_f32", Form::V1, Kind::Approx,
     R(const f32 r = 1.0f / Fa(i); return Fo(std::isinf(r) ? std::copysign(0.0f, r) : r))},
    {"v_rsq_f32", Form::V1, Kind::Approx, R(return Fo(1.0f / std::sqrt(Fa(i))))},
    {"v_rsq_clamp_f32", Form::V1, Kind::Approx, R(return Fo(ClampInf(1.0f / std::sqrt(Fa(i)))))},
    {"v_rsq_legacy_f32", Form::V1, Kind::Approx,
     R(return Fo(Fa(i) == 0.0f ? 0.0f : ClampInf(1.0f / std::sqrt(Fa(i)))))},
    {"v_sqrt_f32", Form::V1, Kind::Approx, R(return Fo(std::sqrt(Fa(i))))},
    // The angle counts whole turns.
    {"v_sin_f32", Form::V1, Kind::Approx,
     R(return Fo(std::sin(Fa(i) * std::bit_cast<f32>(0x40C90FDBu))))},
    {"v_cos_f32", Form::V1, Kind::Approx,
     R(return Fo(std::cos(Fa(i) * std::bit_cast<f32>(0x40C90FDBu))))},
    {"v_frexp_mant_f32", Form::V1, Kind::Float, R(int e; return Fo(std::frexp(Fa(i), &e)))},
    {"v_frexp_exp_i32_f32", Form::V1, Kind::Bits,
     R(int e = 0; std::frexp(Fa(i), &e); return Out{u32(e)})},
    // Double precision.
    {"v_add_f64", Form::V2W, Kind::Double, R(return Do(Da(i) + Db(i)))},
    {"v_mul_f64", Form::V2W, Kind::Double, R(return Do(Da(i) * Db(i)))},
    {"v_min_f64", Form::V2W, Kind::Double, R(return Do(std::fmin(Da(i), Db(i))))},
    {"v_max_f64", Form::V2W, Kind::Double, R(return Do(std::fmax(Da(i), Db(i))))},
    {"v_fma_f64", Form::V3W, Kind::Double, R(return Do(std::fma(Da(i), Db(i), Dc(i))))},
    {"v_trunc_f64", Form::V1W, Kind::Double, R(return Do(std::trunc(Da(i))))},
    {"v_floor_f64", Form::V1W, Kind::Double, R(return Do(std::floor(Da(i))))},
    {"v_fract_f64", Form::V1W, Kind::Double, R(return Do(Da(i) - std::floor(Da(i))))},
    {"v_cvt_f64_f32", Form::V1ToW, Kind::Double, R(return Do(f64(Fa(i))))},
    {"v_cvt_f64_i32", Form::V1ToW, Kind::Double, R(return Do(f64(S(A(i)))))},
    {"v_cvt_f64_u32", Form::V1ToW, Kind::Double, R(return Do(f64(A(i))))},
    {"v_cvt_f32_f64", Form::V1FromW, Kind::Float, R(return Fo(f32(Da(i))))},
    // Integer arithmetic and carries.
    {"v_add_i32", Form::Carry2, Kind::Bits,
     R(return Out{u32(A(i) + B(i)), u64(A(i)) + B(i) > 0xFFFFFFFF})},
    {"v_add_i32_e64", Form::Carry3, Kind::Bits,
     R(return Out{u32(A(i) + B(i)), u64(A(i)) + B(i) > 0xFFFFFFFF})},
    {"v_sub_i32", Form::Carry2, Kind::Bits, R(return Out{u32(A(i) - B(i)), B(i) > A(i)})},
    {"v_subrev_i32", Form::Carry2, Kind::Bits, R(return Out{u32(B(i) - A(i)), A(i) > B(i)})},
    {"v_addc_u32", Form::Carry2In, Kind::Bits,
     R(const u64 s = u64(A(i)) + B(i) + i.carry; return Out{u32(s), (s >> 32) != 0})},
    {"v_addc_u32_e64", Form::Carry3In, Kind::Bits,
     R(const u64 s = u64(A(i)) + B(i) + i.carry; return Out{u32(s), (s >> 32) != 0})},
    {"v_subb_u32", Form::Carry2In, Kind::Bits,
     R(return Out{u32(A(i) - B(i) - i.carry), u64(B(i)) + i.carry > A(i)})},
    {"v_subb_u32_e64", Form::Carry3In, Kind::Bits,
     R(return Out{u32(A(i) - B(i) - i.carry), u64(B(i)) + i.carry > A(i)})},
    {"v_subbrev_u32", Form::Carry2In, Kind::Bits,
     R(return Out{u32(B(i) - A(i) - i.carry), u64(A(i)) + i.carry > B(i)})},
    {"v_mul_i32_i24", Form::V2, Kind::Bits,
     R(return Out{u32(s64(S(A(i) << 8) >> 8) * s64(S(B(i) << 8) >> 8))})},
    {"v_mul_u32_u24", Form::V2, Kind::Bits, R(return Out{(A(i) & 0xFFFFFF) * (B(i) & 0xFFFFFF)})},
    {"v_mad_i32_i24", Form::V3, Kind::Bits,
     R(return Out{u32(s64(S(A(i) << 8) >> 8) * s64(S(B(i) << 8) >> 8)) + C(i)})},
    {"v_mad_u32_u24", Form::V3, Kind::Bits,
     R(return Out{(A(i) & 0xFFFFFF) * (B(i) & 0xFFFFFF) + C(i)})},
    {"v_mul_lo_u32", Form::V2, Kind::Bits, R(return Out{A(i) * B(i)})},
    {"v_mul_lo_i32", Form::V2, Kind::Bits, R(return Out{A(i) * B(i)})},
    {"v_mul_hi_u32", Form::V2, Kind::Bits, R(return Out{u32((u64(A(i)) * B(i)) >> 32)})},
    {"v_mul_hi_i32", Form::V2, Kind::Bits, R(return Out{u32(u64(s64(S(A(i))) * S(B(i))) >> 32)})},
    {"v_min_i32", Form::V2, Kind::Bits, R(return Out{u32(std::min(S(A(i)), S(B(i))))})},
    {"v_max_i32", Form::V2, Kind::Bits, R(return Out{u32(std::max(S(A(i)), S(B(i))))})},
    {"v_min_u32", Form::V2, Kind::Bits, R(return Out{std::min(A(i), B(i))})},
    {"v_max_u32", Form::V2, Kind::Bits, R(return Out{std::max(A(i), B(i))})},
    // Bit operations and shifts.
    {"v_and_b32", Form::V2, Kind::Bits, R(return Out{A(i) & B(i)})},
    {"v_or_b32", Form::V2, Kind::Bits, R(return Out{A(i) | B(i)})},
    {"v_xor_b32", Form::V2, Kind::Bits, R(return Out{A(i) ^ B(i)})},
    {"v_not_b32", Form::V1, Kind::Bits, R(return Out{~A(i)})},
    {"v_bfrev_b32", Form::V1, Kind::Bits,
     R(u32 r = 0; for (int k = 0; k < 32; ++k) r |= ((A(i) >> k) & 1) << (31 - k); return Out{r})},
    {"v_bcnt_u32_b32", Form::V2, Kind::Bits, R(return Out{u32(std::popcount(A(i))) + B(i)})},
    {"v_ffbh_u32", Form::V1, Kind::Bits, R(return Out{Ffbh(A(i))})},
    {"v_ffbh_i32", Form::V1, Kind::Bits, R(return Out{FfbhSigned(A(i))})},
    {"v_ffbl_b32", Form::V1, Kind::Bits, R(return Out{A(i) ? u32(std::countr_zero(A(i))) : ~0u})},
    {"v_bfe_u32", Form::V3, Kind::Bits, R(return Out{Bfe(A(i), B(i), C(i), false)}), true},
    {"v_bfe_i32", Form::V3, Kind::Bits, R(return Out{Bfe(A(i), B(i), C(i), true)}), true},
    {"v_bfi_b32", Form::V3, Kind::Bits, R(return Out{(A(i) & B(i)) | (~A(i) & C(i))})},
    {"v_bfm_b32", Form::V2, Kind::Bits, R(return Out{((1u << (A(i) & 31)) - 1) << (B(i) & 31)})},
    {"v_alignbit_b32", Form::V3, Kind::Bits, R(return Out{Align(A(i), B(i), C(i))})},
    {"v_alignbyte_b32", Form::V3, Kind::Bits, R(return Out{Align(A(i), B(i), (C(i) & 3) * 8)})},
    {"v_lshl_b32", Form::V2, Kind::Bits, R(return Out{A(i) << (B(i) & 31)})},
    {"v_lshr_b32", Form::V2, Kind::Bits, R(return Out{A(i) >> (B(i) & 31)})},
    {"v_ashr_i32", Form::V2, Kind::Bits, R(return Out{u32(S(A(i)) >> (B(i) & 31))})},
    {"v_lshlrev_b32", Form::V2, Kind::Bits, R(return Out{B(i) << (A(i) & 31)})},
    {"v_lshrrev_b32", Form::V2, Kind::Bits, R(return Out{B(i) >> (A(i) & 31)})},
    {"v_ashrrev_i32", Form::V2, Kind::Bits, R(return Out{u32(S(B(i)) >> (A(i) & 31))})},
    {"v_lshl_b64", Form::Shift64, Kind::Wide, R(return Out{i.a << (B(i) & 63)})},
    {"v_lshr_b64", Form::Shift64, Kind::Wide, R(return Out{i.a >> (B(i) & 63)})},
    {"v_ashr_i64", Form::Shift64, Kind::Wide, R(return Out{u64(s64(i.a) >> (B(i) & 63))})},
    {"v_mad_u64_u32", Form::Mad64, Kind::Wide, R(return Out{u64(A(i)) * B(i) + i.c})},
    // Conversions.
    {"v_cvt_i32_f32", Form::V1, Kind::Bits, R(return Out{u32(FloatToInt(Fa(i)))})},
    {"v_cvt_u32_f32", Form::V1, Kind::Bits, R(return Out{FloatToUint(Fa(i))})},
    {"v_cvt_f32_i32", Form::V1, Kind::Float, R(return Fo(f32(S(A(i)))))},
    {"v_cvt_f32_u32", Form::V1, Kind::Float, R(return Fo(f32(A(i))))},
    {"v_cvt_flr_i32_f32", Form::V1, Kind::Bits, R(return Out{u32(FloatToInt(std::floor(Fa(i))))})},
    {"v_cvt_rpi_i32_f32", Form::V1, Kind::Bits,
     R(return Out{u32(FloatToInt(std::floor(Fa(i) + 0.5f)))})},
    {"v_cvt_f32_ubyte0", Form::V1, Kind::Float, R(return Fo(f32(A(i) & 0xFF)))},
    {"v_cvt_f32_ubyte1", Form::V1, Kind::Float, R(return Fo(f32((A(i) >> 8) & 0xFF)))},
    {"v_cvt_f32_ubyte2", Form::V1, Kind::Float, R(return Fo(f32((A(i) >> 16) & 0xFF)))},
    {"v_cvt_f32_ubyte3", Form::V1, Kind::Float, R(return Fo(f32(A(i) >> 24)))},
    {"v_cvt_pk_u8_f32", Form::V3, Kind::Bits,
     R(const f32 v =
           std::isnan(Fa(i)) ? 0.0f : std::fmin(std::fmax(std::nearbyint(Fa(i)), 0.0f), 255.0f);
       const u32 shift = (B(i) & 3) * 8;
       return Out{(C(i) & ~(0xFFu << shift)) | (u32(v) << shift)})},
    // Three operands.
    {"v_min3_f32", Form::V3, Kind::Float, R(return Fo(std::fmin(std::fmin(Fa(i), Fb(i)), Fc(i))))},
    {"v_max3_f32", Form::V3, Kind::Float, R(return Fo(std::fmax(std::fmax(Fa(i), Fb(i)), Fc(i))))},
    {"v_min3_i32", Form::V3, Kind::Bits, R(return Out{u32(std::min({S(A(i)), S(B(i)), S(C(i))}))})},
    {"v_max3_u32", Form::V3, Kind::Bits, R(return Out{std::max({A(i), B(i), C(i)})})},
    {"v_med3_i32", Form::V3, Kind::Bits, R(return Out{Med3(S(A(i)), S(B(i)), S(C(i)))})},
    {"v_med3_u32", Form::V3, Kind::Bits, R(return Out{Med3(A(i), B(i), C(i))})},
    {"v_sad_u32", Form::V3, Kind::Bits,
     R(return Out{(A(i) > B(i) ? A(i) - B(i) : B(i) - A(i)) + C(i)})},
    {"v_mov_b32", Form::V1, Kind::Bits, R(return Out{A(i)})},
    // Compares: the written mask holds every lane's result.
    {"v_cmp_lt_f32", Form::Cmp, Kind::Mask, R(return Bo(Fa(i) < Fb(i)))},
    {"v_cmp_eq_f32", Form::Cmp, Kind::Mask, R(return Bo(Fa(i) == Fb(i)))},
    {"v_cmp_lg_f32", Form::Cmp, Kind::Mask, R(return Bo(Fa(i) < Fb(i) || Fa(i) > Fb(i)))},
    {"v_cmp_u_f32", Form::Cmp, Kind::Mask, R(return Bo(std::isnan(Fa(i)) || std::isnan(Fb(i))))},
    {"v_cmp_nge_f32", Form::Cmp, Kind::Mask, R(return Bo(!(Fa(i) >= Fb(i))))},
    {"v_cmp_neq_f32", Form::Cmp, Kind::Mask, R(return Bo(!(Fa(i) == Fb(i))))},
    {"v_cmp_nlt_f32_e64", Form::Cmp3, Kind::Mask, R(return Bo(!(Fa(i) < Fb(i))))},
    {"v_cmp_le_f64", Form::CmpW, Kind::Mask, R(return Bo(Da(i) <= Db(i)))},
    {"v_cmp_ngt_f64", Form::CmpW, Kind::Mask, R(return Bo(!(Da(i) > Db(i))))},
    {"v_cmp_gt_i32", Form::Cmp, Kind::Mask, R(return Bo(S(A(i)) > S(B(i))))},
    {"v_cmp_ne_i32", Form::Cmp, Kind::Mask, R(return Bo(A(i) != B(i)))},
    {"v_cmp_gt_u32", Form::Cmp, Kind::Mask, R(return Bo(A(i) > B(i)))},
    {"v_cmp_le_u32_e64", Form::Cmp3, Kind::Mask, R(return Bo(A(i) <= B(i)))},
    {"v_cmp_lt_i64", Form::CmpW, Kind::Mask, R(return Bo(s64(i.a) < s64(i.b)))},
    {"v_cmp_gt_u64", Form::CmpW, Kind::Mask, R(return Bo(i.a > i.b))},
};

#undef R

std::string Text(const Row& row) {
    static const char* const OPERANDS[] = {
        "v6, v0",
        "v6, v0, v2",
        "v6, v0, v2, v4",
        "v[6:7], v[0:1]",
        "v[6:7], v[0:1], v[2:3]",
        "v[6:7], v[0:1], v[2:3], v[4:5]",
        "v[6:7], v0",
        "v6, v[0:1]",
        "v[6:7], v[0:1], v2",
        "v6, vcc, v0, v2",
        "v6, vcc, v0, v2, vcc",
        "v6, s[10:11], v0, v2",
        "v6, s[10:11], v0, v2, s[12:13]",
        "vcc, v0, v2",
        "s[10:11], v0, v2",
        "vcc, v[0:1], v[2:3]",
        "v[6:7], s[10:11], v0, v2, v[4:5]",
    };
    // The same string is fed to the assembler and shown as the trace of a failing row.
    return std::string(row.mnemonic) + " " + OPERANDS[static_cast<int>(row.form)];
}

// Special values often, random bits otherwise.
u32 Word(std::mt19937_64& rng) {
    // The small integers matter to rows that mask a count: 32 becomes a shift of 0 and 33 a shift
    // of 1 under "& 31". The float values include both zeros and both infinities.
    static constexpr u32 SPECIAL[] = {
        0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFFFFFFF, 0x00000001,
        0x807FFFFF, 0x3F800000, 0xC0200000, 0x7F7FFFFF, 0x3F000000, 1,          2,
        31,         32,         33,         0x00FFFFFF, 0x01000003, 0x7FFFFFFF,
    };
    // A quarter of the draws are special values, a quarter are small floats, and the remaining
    // half are raw bits.
    switch (rng() % 4) {
    case 0:
        return SPECIAL[rng() % std::size(SPECIAL)];
    case 1: // small floats keep the arithmetic in range
        // Gives multiples of 0.125 from -125 to 125, all exact in a float. A remainder of 1003,
        // for example, gives 3 / 8 = 0.375.
        return std::bit_cast<u32>(f32(s32(rng() % 2001) - 1000) / 8.0f);
    default:
        return u32(rng());
    }
}

u64 Wide(std::mt19937_64& rng) {
    static constexpr u64 SPECIAL[] = {
        0x0000000000000000, 0x8000000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
        0x7FF8000000000000, 0xFFFFFFFFFFFFFFFF, 0x0000000000000001, 0x3FF0000000000000,
        0xC004000000000000, 0x400921FB54442D18,
    };
    // The first two cases matter mostly to 64-bit rows. The small doubles all have a zero low
    // word, and so do seven of the ten special values, so 32-bit rows often see 0 from them.
    switch (rng() % 4) {
    case 0:
        return SPECIAL[rng() % std::size(SPECIAL)];
    case 1:
        return std::bit_cast<u64>(f64(s64(rng() % 2001) - 1000) / 8.0);
    default:
        // Two independent Word draws, taken in half of the cases. This is where 32-bit rows get
        // their special floats and small floats, since they read the low word.
        return u64(Word(rng)) | u64(Word(rng)) << 32;
    }
}

In MakeInput(std::mt19937_64& rng) {
    // Braced initialisation evaluates its elements from left to right, so the draws for a, b, c, d
    // and carry come in a fixed order.
    In in{Wide(rng), Wide(rng), Wide(rng), Wide(rng), (rng() & 1) != 0};
    // In one lane out of eight on average b repeats all 64 bits of a. Random 64-bit values would
    // hardly ever be equal, and the equality compares and borrow checks need that case.
    if (rng() % 8 == 0) {
        in.b = in.a; // equal operands reach the tie rules
    }
    return in;
}

bool IsNanBits(u32 v) {
    return std::isnan(std::bit_cast<f32>(v));
}

bool CloseEnough(u32 got, u32 want) {
    // Equal bits are accepted first, which lets matching infinities through before the test below
    // rejects any infinity that is left.
    if (got == want || (IsNanBits(got) && IsNanBits(want))) {
        return true;
    }
    const f32 g = std::bit_cast<f32>(got), w = std::bit_cast<f32>(want);
    // Without this test an expected infinity would accept any finite result: both the difference
    // and the tolerance would be infinite, and infinity <= infinity holds.
    if (std::isinf(g) || std::isinf(w) || std::isnan(g) || std::isnan(w)) {
        return false;
    }
    // The tolerance is relative above 1 and absolute below it: an expected 1000 allows about 0.01,
    // an expected 0.001 allows 0.00001. Zeros of opposite sign count as equal.
    return std::fabs(g - w) <= 1e-5f * std::max(1.0f, std::fabs(w));
}

// One row over one wave of seeded inputs; the first mismatch is reported.
void CheckRow(const Row& row, const std::vector<u32>& words, std::mt19937_64& rng) {
    SCOPED_TRACE(Text(row));
    BlockFixture fixture{words};
    // A fatal assertion leaves only this function, so the caller looks at HasFailure before going
    // on to the next row.
    ASSERT_FALSE(fixture.stage.info.translation_failed);
    // The references are computed from this copy after the run. The registers cannot serve for
    // that, since the instruction overwrites the old destination.
    std::vector<In> inputs;
    u64 carry_mask = 0;
    for (u32 lane = 0; lane < LANES; ++lane) {
        inputs.push_back(MakeInput(rng));
        // Replaces b and c with an offset of 0 to 31 and a width of 0 to 32 - offset. An offset of
        // 28 allows widths 0 to 4. Width 32 comes up only with offset 0, and the reference masks
        // it to 0.
        if (row.bfe) {
            const u32 offset = u32(rng() % 32);
            inputs.back().b = offset;
            inputs.back().c = u32(rng() % (33 - offset));
        }
        // Lane 5 with its carry set contributes 0x20.
        carry_mask |= u64(inputs.back().carry) << lane;
    }
    IrEval eval{LANES};
    for (u32 lane = 0; lane < LANES; ++lane) {
        auto& regs = eval.Registers(lane);
        const In& in = inputs[lane];
        const u64 values[] = {in.a, in.b, in.c, in.d};
        // Value k goes to v[2k] and v[2k+1], low word first, so c lands in v[4:5]. The old
        // destination d must be loaded as well, because the v_mac rows add to what v6 already
        // holds.
        for (u32 k = 0; k < 4; ++k) {
            regs.vgpr[2 * k] = u32(values[k]);
            regs.vgpr[2 * k + 1] = u32(values[k] >> 32);
        }
        // Scalars belong to the whole wave, so every lane's register set receives the same mask.
        // Both VCC and s[12:13] hold it, which gives both carry-in forms the same input and gives
        // the untouched-VCC checks a known value.
        regs.vcc_lo = u32(carry_mask), regs.vcc_hi = u32(carry_mask >> 32);
        regs.sgpr[12] = u32(carry_mask), regs.sgpr[13] = u32(carry_mask >> 32);
    }
    // Runs all lanes together, so every lane's registers must be loaded first: a compare or carry
    // gathers its mask from the whole wave.
    eval.Run(*fixture.block);
    u64 want_mask = 0, want_carry = 0;
    for (u32 lane = 0; lane < LANES; ++lane) {
        const Out want = row.ref(inputs[lane]);
        // Both masks are gathered for every row, whatever its kind; the form decides after the
        // loop whether one of them is checked.
        want_mask |= u64(want.r & 1) << lane;
        want_carry |= u64(want.carry) << lane;
        const auto& regs = eval.Registers(lane);
        const u32 got = regs.vgpr[6];
        const u64 got_wide = u64(regs.vgpr[6]) | u64(regs.vgpr[7]) << 32;
        switch (row.kind) {
        case Kind::Bits:
            EXPECT_EQ(got, u32(want.r)) << "lane " << lane;
            break;
        case Kind::Float:
            // NaN payloads may differ, but everything else must match bit for bit, including the
            // sign of zero.
            EXPECT_TRUE(got == u32(want.r) || (IsNanBits(got) && IsNanBits(u32(want.r))))
                << std::hex << "lane " << lane << " got " << got << " want " << want.r;
            break;
        case Kind::Approx:
            EXPECT_TRUE(CloseEnough(got, u32(want.r)))
                << std::hex << "lane " << lane << " got " << got << " want " << want.r;
            break;
        case Kind::Wide:
            EXPECT_EQ(got_wide, want.r) << "lane " << lane;
            break;
        case Kind::Double:
            EXPECT_TRUE(got_wide == want.r || (std::isnan(std::bit_cast<f64>(got_wide)) &&
                                               std::isnan(std::bit_cast<f64>(want.r))))
                << std::hex << "lane " << lane << " got " << got_wide << " want " << want.r;
            break;
        case Kind::Mask:
            break;
        }
        // Stops at the first bad lane, so a broken instruction does not print up to 64 similar
        // messages.
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // Lane 0's copy of the scalars stands for the wave, and each comparison covers all 64 bits at
    // once.
    const auto& regs = eval.Registers(0);
    const u64 vcc = u64(regs.vcc_lo) | u64(regs.vcc_hi) << 32;
    const u64 s10 = u64(regs.sgpr[10]) | u64(regs.sgpr[11]) << 32;
    switch (row.form) {
    case Form::Cmp:
    case Form::CmpW:
        EXPECT_EQ(vcc, want_mask);
        break;
    case Form::Cmp3:
        EXPECT_EQ(s10, want_mask);
        // The e64 forms name s[10:11] as destination, so VCC must still hold the value loaded
        // before the run.
        EXPECT_EQ(vcc, carry_mask) << "VCC is untouched";
        break;
    case Form::Carry2:
    case Form::Carry2In:
        // The sum or difference was already checked lane by lane under Kind::Bits; this adds the
        // carry or borrow out of all lanes.
        EXPECT_EQ(vcc, want_carry);
        break;
    case Form::Carry3:
    case Form::Carry3In:
        EXPECT_EQ(s10, want_carry);
        EXPECT_EQ(vcc, carry_mask) << "VCC is untouched";
        break;
    default:
        break;
    }
}

TEST(VectorAluDiff, MatchesReference) {
    constexpr u32 ROUNDS = 2;
    std::vector<std::string> lines;
    for (const Row& row : ROWS) {
        lines.push_back(Text(row));
    }
    const auto encodings = Assemble(lines);
    // Row and encoding are matched by index below, so a missing line would test instructions
    // against the wrong references or read past the end.
    ASSERT_EQ(encodings.size(), std::size(ROWS));
    // The fixed seed makes a failure repeatable. One generator runs through all rows and rounds,
    // so adding, removing or moving a row changes the inputs of the rows after it.
    std::mt19937_64 rng(0xA11CE5EED);
    for (u32 round = 0; round < ROUNDS; ++round) {
        for (size_t r = 0; r < std::size(ROWS); ++r) {
            // The second round runs the same encodings with fresh inputs, because the generator
            // carries on from the first.
            CheckRow(ROWS[r], encodings[r], rng);
            if (HasFailure()) {
                return; // one failing row says enough
            }
        }
    }
}

} // namespace
} // namespace TranslateTest

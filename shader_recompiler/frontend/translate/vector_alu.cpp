// Vector ALU instructions (VOP1, VOP2, VOPC, VOP3, VOP3P) and the lane
// operations. An IR value stands for one lane; EXEC is never tested here.
// Every handler reads all its sources before it writes its destination.

#include <array>
#include <bit>
#include <utility>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

using AmdGpu::NumberFormat;

// Handler bodies; a friend of the translator so they can reach its emitter.
struct VectorAluOps {
    using Handler = void (*)(Translator&, const GcnInst&);
    using HandlerTable = std::array<Handler, OpcodeLimit>;

    // Each accessor call emits the IR for its read at once. Binding the results to named locals
    // fixes the order of those reads. Nested as arguments of one call they would come out in an
    // order C++ leaves open.
    static IR::F32 F(Translator& t, const GcnInst& inst, int i) { return t.GetSrcF32(inst.src[i]); }
    static IR::U32 U(Translator& t, const GcnInst& inst, int i) { return t.GetSrcU32(inst.src[i]); }
    static IR::F64 F64(Translator& t, const GcnInst& inst, int i) {
        return t.GetSrc64F64(inst.src[i]);
    }
    static IR::U64 U64(Translator& t, const GcnInst& inst, int i) {
        return t.GetSrc64U64(inst.src[i]);
    }
    // Reads one 16-bit half, already widened to single precision, so a half handler can use the
    // same emitter operations as a 32-bit one. The narrowing happens again in SetDst16.
    static IR::F32 H16(Translator& t, const GcnInst& inst, int i) {
        return t.GetSrc16F32(inst.src[i]);
    }
    // The result proper goes to destination 0. Handlers with a second output, such as a carry or a
    // lane mask, write destination 1 themselves with SetDst64.
    static void Dst(Translator& t, const GcnInst& inst, const IR::U32F32& value) {
        t.SetDst(inst.dst[0], value);
    }
    static void Dst64(Translator& t, const GcnInst& inst, const IR::U64F64& value) {
        t.SetDst64(inst.dst[0], value);
    }

    // Single-precision unary and binary operations by IR emitter member.
    template <auto Op>
    static void Fp1(Translator& t, const GcnInst& inst) {
        // Op is a pointer to an emitter member, fixed at compile time, so each opcode gets a plain
        // function of its own that fits the Handler type. The emitter returns the wider F32F64
        // type for many operations, and the IR::F32 braces narrow it to what Dst takes.
        const IR::F32 a = F(t, inst, 0);
        Dst(t, inst, IR::F32{(t.ir.*Op)(a)});
    }
    template <auto Op>
    static void Fp2(Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::F32 b = F(t, inst, 1);
        Dst(t, inst, IR::F32{(t.ir.*Op)(a, b)});
    }
    template <auto Op>
    static void Fp3(Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::F32 b = F(t, inst, 1);
        const IR::F32 c = F(t, inst, 2);
        Dst(t, inst, IR::F32{(t.ir.*Op)(a, b, c)});
    }
    template <auto Op>
    static void Fp64_1(Translator& t, const GcnInst& inst) {
        // The 64-bit twin of Fp1. The same member pointer can serve both, because the F32F64
        // signature accepts either width and the operand's type decides which one is emitted.
        const IR::F64 a = F64(t, inst, 0);
        Dst64(t, inst, IR::F64{(t.ir.*Op)(a)});
    }
    template <auto Op>
    static void Fp64_2(Translator& t, const GcnInst& inst) {
        const IR::F64 a = F64(t, inst, 0);
        const IR::F64 b = F64(t, inst, 1);
        Dst64(t, inst, IR::F64{(t.ir.*Op)(a, b)});
    }
    template <auto Op>
    static void Half2(Translator& t, const GcnInst& inst) {
        // Both halves are read as single-precision values and the operation runs in single
        // precision; SetDst16 then narrows the result. The final false is the signedness flag,
        // which has a meaning for integer results and not for these float ones.
        const IR::F32 a = H16(t, inst, 0);
        const IR::F32 b = H16(t, inst, 1);
        t.SetDst16(inst.dst[0], IR::F32{(t.ir.*Op)(a, b)}, false);
    }
    template <auto Op>
    static void Half3(Translator& t, const GcnInst& inst) {
        const IR::F32 a = H16(t, inst, 0);
        const IR::F32 b = H16(t, inst, 1);
        const IR::F32 c = H16(t, inst, 2);
        // The three-source form is used for the 16-bit min3, max3 and med3. These pick one of
        // their inputs, so working in single precision brings in no new value.
        t.SetDst16(inst.dst[0], IR::F32{(t.ir.*Op)(a, b, c)}, false);
    }
    template <auto Op>
    static void Int2(Translator& t, const GcnInst& inst) {
        // Fits operations whose low 32 bits don't depend on signedness. That is why the signed and
        // unsigned low multiplies can share one instance of this template.
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        Dst(t, inst, IR::U32{(t.ir.*Op)(a, b)});
    }

    // Arithmetic with special rules.

    static void SubRev(Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::F32 b = F(t, inst, 1);
        // The reversed form subtracts source 0 from source 1: with sources 2.0 and 5.0 the result
        // is 3.0. Swapping the arguments here leaves the order of the operand reads alone.
        Dst(t, inst, IR::F32{t.ir.FPSub(b, a)});
    }
    static void MulLegacy(Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::F32 b = F(t, inst, 1);
        Dst(t, inst, t.LegacyMul(a, b));
    }
    static void Mad(bool legacy, Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::F32 b = F(t, inst, 1);
        const IR::F32 c = F(t, inst, 2);
        // The product and the sum are two separate IR operations, unlike the fused FPFma used for
        // V_FMA_F32. With legacy set, a zero factor forces the product to +0, so 0 times infinity
        // plus c gives c and not NaN.
        const IR::F32 p = legacy ? t.LegacyMul(a, b) : IR::F32{t.ir.FPMul(a, b)};
        Dst(t, inst, IR::F32{t.ir.FPAdd(p, c)});
    }
    static void Mac(bool legacy, Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::F32 b = F(t, inst, 1);
        // The destination register is also the addend, so its old value has to be read before Dst
        // replaces it. With a = 2, b = 3 and 4 in the destination, the register ends up holding
        // 10.
        const IR::F32 d = t.GetSrcF32(inst.dst[0]);
        const IR::F32 p = legacy ? t.LegacyMul(a, b) : IR::F32{t.ir.FPMul(a, b)};
        Dst(t, inst, IR::F32{t.ir.FPAdd(p, d)});
    }
    static void Madmk(Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::F32 b = F(t, inst, 1);
        const IR::F32 k = F(t, inst, 2);
        // Here operand 2 is the multiplier and operand 1 the addend: a * k + b. Mad uses the
        // operands the other way round, as a * b + c, which is why V_MADAK_F32 can use Mad while
        // this opcode needs its own handler.
        Dst(t, inst, IR::F32{t.ir.FPAdd(IR::F32{t.ir.FPMul(a, k)}, b)});
    }
    static void MinMax(bool is_max, bool legacy, Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::F32 b = F(t, inst, 1);
        const IR::F32 r{is_max ? t.ir.FPMax(a, b) : t.ir.FPMin(a, b)};
        // The non-legacy forms take whatever the emitter's min or max gives for NaN. The legacy
        // forms replace that result below.
        if (!legacy) {
            return Dst(t, inst, r);
        }
        // Legacy min and max behave like a single comparison that fails on NaN and falls through
        // to source 1. So a NaN in either source selects b, even when b itself is the NaN:
        // min(NaN, 3.0) is 3.0, and min(3.0, NaN) is NaN.
        const IR::U1 nan = t.ir.LogicalOr(t.ir.FPIsNan(a), t.ir.FPIsNan(b));
        Dst(t, inst, IR::F32{t.ir.Select(nan, b, r)});
    }
    static void Ldexp(Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::U32 e = U(t, inst, 1);
        // Scales a by a power of two. The exponent is read as an integer, so a = 1.5 with e = 4
        // gives 24.0.
        Dst(t, inst, t.ir.FPLdexp(a, e));
    }
    template <auto Op>
    static void Clamped(Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        // Runs the operation first and then replaces an infinite result by the largest finite
        // value of the same sign. For instance the logarithm of 0 is minus infinity and becomes
        // the most negative finite float.
        Dst(t, inst, t.ClampInfToMax(IR::F32{(t.ir.*Op)(a)}));
    }
    static void RcpLegacy(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        // The reciprocal is taken first and its result is tested, not the input. This way any
        // input whose reciprocal comes out infinite is caught, without a list of such inputs.
        const IR::F32 r{ir.FPRecip(F(t, inst, 0))};
        const IR::U1 inf = ir.FPIsInf(r);
        // The sign is taken from bit 31 of the raw bits, so it comes out the same way for any
        // value, infinities included.
        const IR::U32 bits = ir.BitCast<IR::U32>(r);
        const IR::U1 sign =
            ir.INotEqual(IR::U32{ir.ShiftRightLogical(bits, ir.Imm32(31u))}, ir.Imm32(0u));
        const IR::F32 zero{ir.Select(sign, ir.Imm32(-0.0f), ir.Imm32(0.0f))};
        // An infinite reciprocal turns into a zero of the same sign. An input of -0.0 gives minus
        // infinity, whose top bit is set, so the result is -0.0; finite results and NaN pass
        // through as they are.
        Dst(t, inst, IR::F32{ir.Select(inf, zero, r)});
    }
    static void RsqLegacy(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::F32 a = F(t, inst, 0);
        // The float comparison treats -0.0 and +0.0 as equal, so both zeros take the special path.
        // A NaN input fails the ordered comparison and keeps the ordinary result.
        const IR::U1 z = ir.FPEqual(a, ir.Imm32(0.0f), true);
        const IR::F32 r = t.ClampInfToMax(IR::F32{ir.FPRecipSqrt(a)});
        // The zero test has to win over the clamp. For a zero input the clamp has already turned
        // infinity into the largest finite float, and this select replaces that with 0.0.
        Dst(t, inst, IR::F32{ir.Select(z, ir.Imm32(0.0f), r)});
    }
    static void FrexpExp(Translator& t, const GcnInst& inst) {
        Dst(t, inst, t.ir.FPFrexpExp(F(t, inst, 0)));
    }
    static void FrexpExp64(Translator& t, const GcnInst& inst) {
        // The exponent of a double is still a 32-bit integer, so the result goes through Dst and
        // fills one register, not a pair.
        Dst(t, inst, t.ir.FPFrexpExp(F64(t, inst, 0)));
    }
    static void Fma64(Translator& t, const GcnInst& inst) {
        const IR::F64 a = F64(t, inst, 0);
        const IR::F64 b = F64(t, inst, 1);
        const IR::F64 c = F64(t, inst, 2);
        Dst64(t, inst, IR::F64{t.ir.FPFma(a, b, c)});
    }

    // Integer arithmetic and carries.

    static void AddI32(Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        const IR::U32 r{t.ir.IAdd(a, b)};
        Dst(t, inst, r);
        // An unsigned sum that wrapped is smaller than either addend, so one comparison finds the
        // carry. 0xFFFFFFFF + 2 gives 1, and 1 < 0xFFFFFFFF sets it; 3 + 2 gives 5, and 5 < 3
        // leaves it clear.
        t.SetCarryOut(inst, t.ir.ILessThan(r, a, false));
    }
    static void SubI32(bool reverse, Translator& t, const GcnInst& inst) {
        IR::U32 a = U(t, inst, 0);
        IR::U32 b = U(t, inst, 1);
        // After the swap the rest of the method computes a - b for both operand orders, and the
        // borrow test below needs no second form.
        if (reverse) {
            std::swap(a, b);
        }
        Dst(t, inst, IR::U32{t.ir.ISub(a, b)});
        // The borrow is set just when the unsigned subtrahend is larger: 3 - 5 wraps to 0xFFFFFFFE
        // and 5 > 3 sets it. It compares the values read at the top, so writing the destination
        // first can't disturb it.
        t.SetCarryOut(inst, t.ir.IGreaterThan(b, a, false));
    }
    static void AddcU32(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        // The carry-in must be read before SetCarryOut, since both may name VCC. As an integer 0
        // or 1 it can be added directly.
        const IR::U32 c = t.GetCarryIn(inst);
        const IR::U32 sum{ir.IAdd(a, b)};
        const IR::U32 r{ir.IAdd(sum, c)};
        // The addition has two steps and each may wrap, but never both: if a + b wraps, the sum is
        // at most 0xFFFFFFFE and adding 1 can't wrap it again. 0xFFFFFFFF + 0 + 1 is caught by c2,
        // and 0xFFFFFFFF + 0xFFFFFFFF + 1 by c1, so their OR is the full carry.
        const IR::U1 c1 = ir.ILessThan(sum, a, false);
        const IR::U1 c2 = ir.ILessThan(r, sum, false);
        Dst(t, inst, r);
        t.SetCarryOut(inst, ir.LogicalOr(c1, c2));
    }
    static void SubbU32(bool reverse, Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        IR::U32 a = U(t, inst, 0);
        IR::U32 b = U(t, inst, 1);
        if (reverse) {
            std::swap(a, b);
        }
        // Read before either result is written, because the borrow-out may land in the same mask
        // that supplies the borrow-in.
        const IR::U32 borrow_in = t.GetCarryIn(inst);
        const IR::U32 diff{ir.ISub(a, b)};
        const IR::U32 r{ir.ISub(diff, borrow_in)};
        Dst(t, inst, r);
        // Two ways to borrow: b is larger than a, or the difference is too small for the incoming
        // borrow. The second matters when a equals b: 5 - 5 - 1 has difference 0, and 1 > 0 sets
        // the borrow while the result is 0xFFFFFFFF.
        const IR::U1 out = ir.LogicalOr(ir.IGreaterThan(b, a, false),
                                        ir.IGreaterThan(borrow_in, IR::U32{ir.ISub(a, b)}, false));
        t.SetCarryOut(inst, out);
    }
    static IR::U32 Low24(Translator& t, const IR::U32& v, bool is_signed) {
        // Bits 24 to 31 of the source are ignored. In the signed case bit 23 is copied upward, so
        // 0x00FFFFFF reads as -1; unsigned it stays 16777215.
        return t.ir.BitFieldExtract(v, t.ir.Imm32(0u), t.ir.Imm32(24u), is_signed);
    }
    static void Mul24(bool is_signed, Translator& t, const GcnInst& inst) {
        const IR::U32 a = Low24(t, U(t, inst, 0), is_signed);
        const IR::U32 b = Low24(t, U(t, inst, 1), is_signed);
        // Keeps the low 32 bits of the product of two 24-bit values. With sources 0x00FFFFFF and 2
        // the signed form gives -2 and the unsigned form 0x01FFFFFE.
        Dst(t, inst, IR::U32{t.ir.IMul(a, b)});
    }
    static void Mad24(bool is_signed, Translator& t, const GcnInst& inst) {
        const IR::U32 a = Low24(t, U(t, inst, 0), is_signed);
        const IR::U32 b = Low24(t, U(t, inst, 1), is_signed);
        // The addend is a full 32-bit operand; the 24-bit limit covers just the two factors. The
        // sum wraps modulo 2^32 and no carry is written.
        const IR::U32 c = U(t, inst, 2);
        Dst(t, inst, IR::U32{t.ir.IAdd(IR::U32{t.ir.IMul(a, b)}, c)});
    }
    static void MulHi(bool is_signed, Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        // Signedness changes the upper half of a product, though not the lower one. 0x80000000
        // times 4 has the high word 2 when unsigned and 0xFFFFFFFE when signed, so the flag must
        // reach the emitter.
        Dst(t, inst, t.ir.IMulHi(a, b, is_signed));
    }
    static void MadU64U32(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        // Both factors are zero-extended before the multiply, so the 64-bit product is exact: the
        // largest, 0xFFFFFFFF squared, is 0xFFFFFFFE00000001 and still fits. The addition of c
        // below is then the one step that can overflow.
        const IR::U64 a{ir.UConvert(64, U(t, inst, 0))};
        const IR::U64 b{ir.UConvert(64, U(t, inst, 1))};
        const IR::U64 p{ir.IMul(a, b)};
        const IR::U64 c = U64(t, inst, 2);
        const IR::U64 r{ir.IAdd(p, c)};
        Dst64(t, inst, r);
        // A wrapped sum is below both addends, so the two tests agree. With p = 0xFFFFFFFE00000001
        // and c = 0x200000000 the sum wraps to 1 and the carry is set.
        const IR::U1 carry = ir.LogicalOr(ir.ILessThan(r, p, false), ir.ILessThan(r, c, false));
        // The carry goes to the scalar destination the encoding names.
        t.SetDst64(inst.dst[1], ir.Ballot(carry));
    }
    static void MinMaxInt(bool is_max, bool is_signed, Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        // The signedness flag decides the order: the maximum of 0xFFFFFFFF and 1 is 0xFFFFFFFF
        // when unsigned, and 1 when signed, where the first value is -1.
        Dst(t, inst, is_max ? t.ir.IMax(a, b, is_signed) : t.ir.IMin(a, b, is_signed));
    }
    static void MinI32(Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        Dst(t, inst, t.ir.SMin(a, b));
    }
    static IR::U32 Mask31(Translator& t, const IR::U32& v) {
        // Vector shifts use the low five bits of their count, so a count of 33 shifts by 1.
        // Without the mask a count of 32 or more would reach the IR shift, whose result is not
        // defined for it in SPIR-V.
        return IR::U32{t.ir.BitwiseAnd(v, t.ir.Imm32(31u))};
    }
    static void Add3(Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        const IR::U32 c = U(t, inst, 2);
        const IR::U32 inner{t.ir.IAdd(b, c)};
        Dst(t, inst, IR::U32{t.ir.IAdd(a, inner)});
    }
    static void AddLshl(Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        const IR::U32 c = U(t, inst, 2);
        const IR::U32 sum{t.ir.IAdd(a, b)};
        // The addition wraps to 32 bits before the shift, so a carry out of bit 31 is lost. a = 1,
        // b = 2 and c = 4 give 3 << 4 = 48.
        Dst(t, inst, IR::U32{t.ir.ShiftLeftLogical(sum, Mask31(t, c))});
    }
    static void LshlAdd(Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        const IR::U32 c = U(t, inst, 2);
        const IR::U32 shifted{t.ir.ShiftLeftLogical(a, Mask31(t, b))};
        // The shift comes first here and the addend is not shifted: a = 3, b = 4 and c = 5 give 48
        // + 5 = 53. The count alone is masked to five bits.
        Dst(t, inst, IR::U32{t.ir.IAdd(shifted, c)});
    }

    // Bit operations and shifts.

    static void Not(Translator& t, const GcnInst& inst) {
        Dst(t, inst, IR::U32{t.ir.BitwiseNot(U(t, inst, 0))});
    }
    static void Bfrev(Translator& t, const GcnInst& inst) {
        Dst(t, inst, t.ir.BitReverse(U(t, inst, 0)));
    }
    static void AndOr(bool is_or3, Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        const IR::U32 c = U(t, inst, 2);
        // The two opcodes differ in this first step alone; both then OR in c. The results are (a &
        // b) | c, and a | b | c when is_or3 is set.
        const IR::U32 first{is_or3 ? t.ir.BitwiseOr(a, b) : t.ir.BitwiseAnd(a, b)};
        Dst(t, inst, IR::U32{t.ir.BitwiseOr(first, c)});
    }
    static void LshlOr(Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        const IR::U32 c = U(t, inst, 2);
        // Source 1 is the count and source 0 the value, as in LshlAdd. If the shifted value has no
        // bits in common with c, both methods give the same result.
        const IR::U32 shifted{t.ir.ShiftLeftLogical(a, Mask31(t, b))};
        Dst(t, inst, IR::U32{t.ir.BitwiseOr(shifted, c)});
    }
    static void Bcnt(Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        // The bit count is added to source 1, which lets a shader chain two of these to count a
        // 64-bit mask. a = 0xF0 and b = 3 give 7.
        Dst(t, inst, IR::U32{t.ir.IAdd(t.ir.BitCount(a), b)});
    }
    static void FfbhU32(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 m = ir.FindUMsb(a);
        // FindUMsb numbers bits from the bottom, while this opcode counts the zeros above the
        // highest set bit, hence 31 - m. For 0x00010000 the highest bit is 16 and the result 15.
        const IR::U32 r{ir.ISub(ir.Imm32(31u), m)};
        // Zero has no set bit, so the subtraction says nothing useful there. The select puts all
        // ones, that is -1, in its place.
        Dst(t, inst, IR::U32{ir.Select(ir.INotEqual(a, ir.Imm32(0u)), r, ir.Imm32(~0u))});
    }
    static void FfbhI32(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 m = ir.FindSMsb(a);
        const IR::U32 r{ir.ISub(ir.Imm32(31u), m)};
        // The signed form looks for the first bit that differs from the sign bit. 0 and 0xFFFFFFFF
        // have none, so both yield -1. Otherwise the position is counted from the top, as in
        // FfbhU32: 0x00FF0000 has bit 23 as its highest, which gives 8.
        const IR::U1 valid =
            ir.LogicalAnd(ir.INotEqual(a, ir.Imm32(0u)), ir.INotEqual(a, ir.Imm32(~0u)));
        Dst(t, inst, IR::U32{ir.Select(valid, r, ir.Imm32(~0u))});
    }
    static void Ffbl(Translator& t, const GcnInst& inst) {
        // The lowest bit's index already counts from the bottom, so no subtraction is needed.
        // There is no select either: a zero source gets whatever FindILsb returns for it.
        Dst(t, inst, t.ir.FindILsb(U(t, inst, 0)));
    }
    static void Bfe(bool is_signed, Translator& t, const GcnInst& inst) {
        const IR::U32 base = U(t, inst, 0);
        // Offset and width each keep their low five bits, so both lie in 0 to 31 and meet
        // FieldExtract's limits. The field may still run past bit 31, which FieldExtract allows.
        // For base 0xABCD1234, offset 8 and width 8 the unsigned result is 0x12.
        const IR::U32 offset = Mask31(t, U(t, inst, 1));
        const IR::U32 width = Mask31(t, U(t, inst, 2));
        Dst(t, inst, t.FieldExtract(base, offset, width, is_signed));
    }
    static void Bfi(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        const IR::U32 c = U(t, inst, 2);
        // Source 0 is the mask: where it holds a 1 the bit comes from b, elsewhere from c. The
        // mask 0x0000FFFF with b = 0x12345678 and c = 0xABCD0000 gives 0xABCD5678.
        const IR::U32 left{ir.BitwiseAnd(a, b)};
        const IR::U32 right{ir.BitwiseAnd(IR::U32{ir.BitwiseNot(a)}, c)};
        Dst(t, inst, IR::U32{ir.BitwiseOr(left, right)});
    }
    static void Bfm(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        // Source 0 gives the width and source 1 the offset, five bits each. Since the width is at
        // most 31, the shift of 1 below stays in range.
        const IR::U32 w = ir.BitFieldExtract(a, ir.Imm32(0u), ir.Imm32(5u));
        const IR::U32 o = ir.BitFieldExtract(b, ir.Imm32(0u), ir.Imm32(5u));
        // Subtracting 1 from a power of two leaves w ones at the bottom, and none when w is 0. A
        // width of 4 with offset 8 gives 0xF, then 0xF00. Ones moved past bit 31 are dropped.
        const IR::U32 ones{ir.ISub(IR::U32{ir.ShiftLeftLogical(ir.Imm32(1u), w)}, ir.Imm32(1u))};
        Dst(t, inst, IR::U32{ir.ShiftLeftLogical(ones, o)});
    }
    static void Align(bool bytes, Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        const IR::U32 c = U(t, inst, 2);
        // The source pair is treated as one 64-bit value with a on top, shifted right by n bits,
        // of which the low word is kept. In byte mode the low two bits of c are multiplied by 8,
        // so n is 0, 8, 16 or 24; in bit mode it is 0 to 31.
        const IR::U32 n = bytes ? IR::U32{ir.ShiftLeftLogical(
                                      IR::U32{ir.BitwiseAnd(c, ir.Imm32(3u))}, ir.Imm32(3u))}
                                : Mask31(t, c);
        // The high word moves by 31 - n after a shift by one: never a shift by 32.
        const IR::U32 low{ir.ShiftRightLogical(b, n)};
        // With n = 0 this is a << 1 << 31, which is 0, so the result is just b. With n = 8, a =
        // 0x11223344 and b = 0x55667788 the high part is 0x44000000, the low part 0x00556677 and
        // the result 0x44556677.
        const IR::U32 high{ir.ShiftLeftLogical(IR::U32{ir.ShiftLeftLogical(a, ir.Imm32(1u))},
                                               IR::U32{ir.ISub(ir.Imm32(31u), n)})};
        Dst(t, inst, IR::U32{ir.BitwiseOr(low, high)});
    }
    // The 16, 32 and 64-bit shift handlers share this selector, so the kind of shift and the
    // operand width stay independent of each other.
    enum class Shift { Left, Logical, Arithmetic };
    // The count is passed on unchanged, so the caller has to mask it to the width of the value
    // first. The result has the width of v, and callers narrow it to U32 or U64 to match.
    static IR::U32U64 DoShift(Translator& t, Shift kind, const IR::U32U64& v, const IR::U32& n) {
        switch (kind) {
        case Shift::Left:
            return t.ir.ShiftLeftLogical(v, n);
        case Shift::Logical:
            return t.ir.ShiftRightLogical(v, n);
        default:
            return t.ir.ShiftRightArithmetic(v, n);
        }
    }
    static void Shift32(Shift kind, bool reverse, Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        // In the REV opcodes source 0 is the count and source 1 the value. Sources 4 and 3 thus
        // give 3 << 4 = 48 when reversed, and 4 << 3 = 32 otherwise. The mask is applied to
        // whichever operand is the count.
        const IR::U32 value = reverse ? b : a;
        const IR::U32 count = Mask31(t, reverse ? a : b);
        Dst(t, inst, IR::U32{DoShift(t, kind, value, count)});
    }
    static void Shift64(Shift kind, Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::U64 a = U64(t, inst, 0);
        const IR::U64 b = U64(t, inst, 1);
        // A 64-bit shift uses six count bits, so 65 shifts by 1. The mask also clears the upper
        // word of the operand, which is why taking the low word below loses nothing.
        const IR::U64 masked{ir.BitwiseAnd(b, ir.Imm64(u64{63}))};
        // The emitter's shifts take a 32-bit count: the low word of the masked count.
        const IR::U32 count{ir.CompositeExtract(ir.UnpackUint2x32(masked), 0)};
        Dst64(t, inst, IR::U64{DoShift(t, kind, a, count)});
    }
    static void Shift16(Shift kind, Translator& t, const GcnInst& inst) {
        const bool is_signed = kind == Shift::Arithmetic;
        // Source 0 is the count and source 1 the value. The arithmetic shift needs the value
        // sign-extended to 32 bits, the others zero-extended, or wrong bits would move down into
        // the low half. 0x8000 shifted right by 1 gives 0xC000 as arithmetic and 0x4000 as
        // logical.
        const IR::U32 a = t.GetSrc16U32(inst.src[0], is_signed);
        const IR::U32 b = t.GetSrc16U32(inst.src[1], is_signed);
        // Four count bits apply to a 16-bit value, so 17 shifts by 1. They also make the sign
        // extension of the count harmless, as the copied bits lie above them.
        const IR::U32 count{t.ir.BitwiseAnd(a, t.ir.Imm32(15u))};
        t.SetDst16(inst.dst[0], IR::U32{DoShift(t, kind, b, count)}, is_signed);
    }

    // Conversions.

    static void CvtFToI(bool is_signed, Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        Dst(t, inst, is_signed ? t.ir.ConvertFToS(32, a) : t.ir.ConvertFToU(32, a));
    }
    static void CvtI32F64(Translator& t, const GcnInst& inst) {
        Dst(t, inst, t.ir.ConvertFToS(32, F64(t, inst, 0)));
    }
    static void CvtIToF(bool is_signed, Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        // The arguments are the destination width, the source width and the signedness. The source
        // bits 0xFFFFFFFF become -1.0 when signed and 4294967296.0 when unsigned, since a
        // single-precision float can't hold 4294967295 exactly.
        Dst(t, inst, IR::F32{t.ir.ConvertIToF(32, 32, is_signed, a)});
    }
    static void CvtIToF64(bool is_signed, Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        Dst64(t, inst, IR::F64{t.ir.ConvertIToF(64, 32, is_signed, a)});
    }
    static void CvtF32F64(Translator& t, const GcnInst& inst) {
        Dst(t, inst, IR::F32{t.ir.FPConvert(32, F64(t, inst, 0))});
    }
    static void CvtF64F32(Translator& t, const GcnInst& inst) {
        // A widening conversion: one register is read and the 64-bit result is written through
        // Dst64.
        Dst64(t, inst, IR::F64{t.ir.FPConvert(64, F(t, inst, 0))});
    }
    static void CvtFlr(Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        // The floor has to come before the conversion, because a float-to-integer conversion drops
        // the fraction toward zero. -1.5 becomes -2.0 and then -2; converted directly it would be
        // -1.
        Dst(t, inst, t.ir.ConvertFToI(32, true, t.ir.FPFloor(a)));
    }
    static void CvtRpi(Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        // Adding one half and taking the floor rounds to the nearest integer with ties going up:
        // 2.5 becomes 3 and -2.5 becomes -2. A round-to-even would give 2 for the first.
        const IR::F32 half{t.ir.FPAdd(a, t.ir.Imm32(0.5f))};
        Dst(t, inst, t.ir.ConvertFToI(32, true, t.ir.FPFloor(half)));
    }
    static void CvtUbyte(u32 index, Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::U32 a = U(t, inst, 0);
        // Byte index times 8 is the bit position, so index 2 reads bits 16 to 23. The byte is
        // zero-extended and converted without scaling: 0xFF becomes 255.0, not 1.0.
        const IR::U32 byte = ir.BitFieldExtract(a, ir.Imm32(index * 8), ir.Imm32(8u));
        Dst(t, inst, IR::F32{ir.ConvertUToF(32, 32, byte)});
    }
    // The low nibble as a signed count of sixteenths.
    static void CvtOffI4(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::U32 a = U(t, inst, 0);
        // The signed extract makes the nibble a value from -8 to 7, and the scale then gives -0.5
        // to 0.4375 in steps of 0.0625. The nibble 0xF is -1 and becomes -0.0625.
        const IR::U32 nibble = ir.BitFieldExtract(a, ir.Imm32(0u), ir.Imm32(4u), true);
        const IR::F32 value{ir.ConvertIToF(32, 32, true, nibble)};
        Dst(t, inst, IR::F32{ir.FPMul(value, ir.Imm32(1.0f / 16.0f))});
    }
    static void CvtF16F32(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::F32 a = F(t, inst, 0);
        // With 16-bit floats in the profile the value is converted directly and its bits are
        // zero-extended, so the upper half of the register becomes 0.
        if (t.profile.supports_float16()) {
            const IR::F16 h{ir.FPConvert(16, a)};
            return Dst(t, inst, IR::U32{ir.UConvert(32, ir.BitCast<IR::U16>(h))});
        }
        // The other path gets the same layout from a two-component pack. The value sits in the low
        // component with 0.0 beside it, and the extract below keeps just the low 16 bits.
        const IR::U32 packed =
            ir.Pack2x16(NumberFormat::Float, ir.CompositeConstruct(a, ir.Imm32(0.0f)));
        Dst(t, inst, ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(16u)));
    }
    static void CvtF32F16(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::U32 a = U(t, inst, 0);
        // The inverse of CvtF16F32, with the same choice between native 16-bit floats and the
        // packing operations. Both paths use the low half of the source and ignore the upper one.
        if (t.profile.supports_float16()) {
            const IR::U16 bits{ir.UConvert(16, a)};
            return Dst(t, inst, IR::F32{ir.FPConvert(32, ir.BitCast<IR::F16>(bits))});
        }
        Dst(t, inst, IR::F32{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Float, a), 0)});
    }
    static void PackF(NumberFormat format, Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::F32 b = F(t, inst, 1);
        // Source 0 lands in the low half and source 1 in the high half. The format picks the
        // encoding; as unsigned normalized values, 1.0 and 0.0 pack to 0x0000FFFF.
        Dst(t, inst, t.ir.Pack2x16(format, t.ir.CompositeConstruct(a, b)));
    }
    // Toward zero: the fraction bits below the half's precision at the
    // value's exponent are cleared first, so the packing has nothing left to
    // round; a finite value past the largest half becomes it, with its sign.
    static IR::F32 TruncateToHalf(Translator& t, const IR::F32& value) {
        auto& ir = t.ir;
        const IR::U32 bits = ir.BitCast<IR::U32>(value);
        // Bits 23 to 30 are the biased exponent: 127 stands for 2^0, so 1.0 reads as 127. The
        // steps below work on this number and the raw bits, with no float arithmetic that could
        // round.
        const IR::U32 exponent = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
        // 13 bits where the half is normal, one more per step below that.
        const IR::U32 below{ir.ISub(ir.Imm32(126u), exponent)};
        // The comparisons must be signed, since `below` is negative for exponents above 126. For
        // 1.0 it is 126 - 127 = -1, raised to 13. At exponent 112, one step under the normal
        // halves, it is 14. The upper limit of 23 is the whole fraction, so sign and exponent stay
        // untouched.
        const IR::U32 dropped = ir.SMin(ir.SMax(below, ir.Imm32(13u)), ir.Imm32(23u));
        // Clears the dropped bits. For 0x3F803FFF, 13 bits go and 0x3F802000 remains, which is
        // exactly the half 0x3C01; rounding to nearest would have given the next one up.
        const IR::U32 kept{
            ir.BitwiseAnd(bits, IR::U32{ir.ShiftLeftLogical(ir.Imm32(~0u), dropped)})};
        const IR::U32 sign{ir.BitwiseAnd(bits, ir.Imm32(0x80000000u))};
        const IR::U32 largest{ir.BitwiseOr(sign, ir.Imm32(std::bit_cast<u32>(65504.0f)))};
        // 143 is the exponent of 2^16 = 65536, the first power of two past the largest half,
        // 65504. At exponent 142 the cleared fraction already keeps the value at or below 65504,
        // so the replacement isn't needed there.
        const IR::U1 too_large = ir.IGreaterThanEqual(exponent, ir.Imm32(143u), false);
        const IR::U1 special = ir.IEqual(exponent, ir.Imm32(255u));
        const IR::U32 finite{ir.Select(too_large, largest, kept)};
        // Infinity and NaN have exponent 255 and so also count as too large. This select therefore
        // comes last and gives their original bits back. A finite 100000.0 becomes 65504.0 and
        // -100000.0 becomes -65504.0.
        return ir.BitCast<IR::F32>(IR::U32{ir.Select(special, bits, finite)});
    }
    static void PackRtz(Translator& t, const GcnInst& inst) {
        // Both sources are cut down before packing, so the float pack doesn't round them up. PackF
        // has no such step and leaves rounding to the pack itself.
        const IR::F32 a = TruncateToHalf(t, F(t, inst, 0));
        const IR::F32 b = TruncateToHalf(t, F(t, inst, 1));
        Dst(t, inst, t.ir.Pack2x16(NumberFormat::Float, t.ir.CompositeConstruct(a, b)));
    }
    static void PackI(NumberFormat format, Translator& t, const GcnInst& inst) {
        // The integers are reinterpreted as floats, not converted, because the pack takes a pair
        // of floats for each format. With an integer format the same bits are read back as
        // integers; a numeric conversion here would change them.
        const IR::F32 a = t.ir.BitCast<IR::F32>(U(t, inst, 0));
        const IR::F32 b = t.ir.BitCast<IR::F32>(U(t, inst, 1));
        Dst(t, inst, t.ir.Pack2x16(format, t.ir.CompositeConstruct(a, b)));
    }
    static void CvtPkU8(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::F32 a = F(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        const IR::U32 c = U(t, inst, 2);
        // Rounds to the nearest integer with ties to even, then limits it to a byte: 2.5 becomes
        // 2.0 and 300.0 becomes 255.0. The clamp comes before the conversion to unsigned, so that
        // conversion sees no negative or oversized value.
        IR::F32 v{ir.FPClamp(IR::F32{ir.FPRoundEven(a)}, ir.Imm32(0.0f), ir.Imm32(255.0f))};
        // NaN is tested on the original source, so the result is 0 however the rounding and the
        // clamp treat NaN.
        v = IR::F32{ir.Select(ir.FPIsNan(a), ir.Imm32(0.0f), v)};
        const IR::U32 u = ir.ConvertFToU(32, v);
        // The low two bits of source 1 choose the byte, at bit 0, 8, 16 or 24. With a = 300.0, b =
        // 1 and c = 0x11223344 the value 255 goes in at bit 8 and the result is 0x1122FF44; the
        // other three bytes of c are kept.
        const IR::U32 offset{
            ir.ShiftLeftLogical(IR::U32{ir.BitwiseAnd(b, ir.Imm32(3u))}, ir.Imm32(3u))};
        Dst(t, inst, IR::U32{ir.BitFieldInsert(c, u, offset, ir.Imm32(8u))});
    }

    // Compares: the lane results as a 64-bit mask in sdst; the CMPX forms
    // also narrow EXEC to the active lanes that pass.
    static void WriteCompare(Translator& t, const GcnInst& inst, const IR::U1& result,
                             bool set_exec) {
        // A compare into EXEC opens a scope of its own and so runs outside
        // the one before it: inactive lanes give 0 as the hardware's do.
        const bool into_exec = inst.dst[1].kind() == OperandKind::ExecLo;
        // The ordinary case stores the ballot of the raw lane results. The mask is destination 1
        // of the decoded instruction, which can be VCC or a pair of scalar registers.
        if (!set_exec && !into_exec) {
            return t.SetDst64(inst.dst[1], t.ir.Ballot(result));
        }
        if (!set_exec) {
            return t.SetDst64(inst.dst[1], t.ir.Ballot(t.ir.LogicalAnd(t.ir.GetExec(), result)));
        }
        // The AND keeps a lane that is already off from being turned on again by a passing
        // compare. The value is formed from the old EXEC before SetExec replaces it, and the same
        // value goes to the mask destination, so the two agree.
        const IR::U1 narrowed = t.ir.LogicalAnd(t.ir.GetExec(), result);
        t.ir.SetExec(narrowed);
        t.SetDst64(inst.dst[1], t.ir.Ballot(narrowed));
    }
    template <typename T>
    static IR::U1 FloatCompare(Translator& t, ConditionOp op, bool ordered, const T& a,
                               const T& b) {
        auto& ir = t.ir;
        // `ordered` sets the answer when an operand is NaN: ordered compares give false, unordered
        // ones true. The negated opcodes rely on this: "not greater or equal" is less-than with
        // ordered = false, so NGE(1.0, 2.0) and NGE(NaN, 2.0) are both true. A plain less-than
        // would miss the NaN case.
        switch (op) {
        case ConditionOp::F:
            return ir.Imm1(false);
        case ConditionOp::EQ:
            return ir.FPEqual(a, b, ordered);
        case ConditionOp::LG:
            return ir.FPNotEqual(a, b, ordered);
        case ConditionOp::GT:
            return ir.FPGreaterThan(a, b, ordered);
        case ConditionOp::GE:
            return ir.FPGreaterThanEqual(a, b, ordered);
        case ConditionOp::LT:
            return ir.FPLessThan(a, b, ordered);
        case ConditionOp::LE:
            return ir.FPLessThanEqual(a, b, ordered);
        case ConditionOp::TRU:
            return ir.Imm1(true);
        case ConditionOp::U:
            // This test is built from the operands directly, so the `ordered` flag has no effect
            // on it.
            return ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b));
        }
        UNREACHABLE();
    }
    template <typename T>
    static IR::U1 IntCompare(Translator& t, ConditionOp op, bool is_signed, const T& a,
                             const T& b) {
        auto& ir = t.ir;
        // The template serves both 32-bit and 64-bit operands. Equality ignores signedness, which
        // is why the flag is passed on just by the four ordering compares.
        switch (op) {
        case ConditionOp::F:
            return ir.Imm1(false);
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
        case ConditionOp::TRU:
            return ir.Imm1(true);
        // The unordered condition has no meaning for integers, so a table row that pairs it with
        // an integer compare ends here.
        default:
            UNREACHABLE();
        }
    }
    static void CmpF32(ConditionOp op, bool ordered, bool set_exec, Translator& t,
                       const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::F32 b = F(t, inst, 1);
        // The compare handlers share this shape: read both operands, reduce them to one boolean
        // for the lane, and leave the mask and EXEC handling to WriteCompare.
        WriteCompare(t, inst, FloatCompare(t, op, ordered, a, b), set_exec);
    }
    static void CmpF64(ConditionOp op, bool ordered, bool set_exec, Translator& t,
                       const GcnInst& inst) {
        const IR::F64 a = F64(t, inst, 0);
        const IR::F64 b = F64(t, inst, 1);
        WriteCompare(t, inst, FloatCompare(t, op, ordered, a, b), set_exec);
    }
    static void CmpU32(ConditionOp op, bool is_signed, bool set_exec, Translator& t,
                       const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        WriteCompare(t, inst, IntCompare(t, op, is_signed, a, b), set_exec);
    }
    static void CmpU64(ConditionOp op, bool is_signed, bool set_exec, Translator& t,
                       const GcnInst& inst) {
        const IR::U64 a = U64(t, inst, 0);
        const IR::U64 b = U64(t, inst, 1);
        // Operands are 64 bits wide here, but the result is still one bit per lane, written just
        // as for the 32-bit compares.
        WriteCompare(t, inst, IntCompare(t, op, is_signed, a, b), set_exec);
    }
    static void CmpClass(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::F32 a = F(t, inst, 0);
        const IR::U32 mask = U(t, inst, 1);
        IR::U1 r;
        // A mask known only at run time is left to the general class test. A constant one is
        // matched against fixed bit patterns from the top down, and the first match decides, so
        // the order of the branches matters.
        if (!mask.IsImmediate()) {
            r = ir.FPCmpClass32(a, mask);
        } else if (const u32 m = mask.U32(); (m & 0x3) == 0x3) {
            r = ir.FPIsNan(a);
        } else if ((m & 0x204) == 0x204) {
            r = ir.FPIsInf(a);
        } else if ((m & 0x3C) == 0x3C) {
            r = ir.FPLessThanEqual(a, ir.Imm32(-0.0f), true);
        } else {
            UNREACHABLE_MSG("Unsupported float class mask: {:#x}", m);
        }
        t.SetDst64(inst.dst[1], ir.Ballot(r));
    }
    static void Cndmask(Translator& t, const GcnInst& inst) {
        // The short encoding has no third source and uses VCC; the long one names its mask as
        // source 2. Testing the operand kind lets one handler serve both.
        const IR::U64 mask =
            inst.src[2].kind() == OperandKind::Undefined ? GetVcc(t) : U64(t, inst, 2);
        // Turns the 64-bit mask into the boolean of the current lane. A set bit picks source 1 and
        // a clear bit source 0, so the arguments of the select are in the reverse of source order.
        const IR::U1 bit = t.ir.InverseBallot(mask);
        const IR::F32 b = F(t, inst, 1);
        const IR::F32 a = F(t, inst, 0);
        Dst(t, inst, IR::F32{t.ir.Select(bit, b, a)});
    }
    static void Mov(Translator& t, const GcnInst& inst) { Dst(t, inst, F(t, inst, 0)); }

    // Relative moves: M0 picks a register of the allocated range per lane.
    static IR::U32 MovRelS(Translator& t, u32 base, const IR::U32& index) {
        auto& ir = t.ir;
        // Register 0 is the starting value and stays the result when the index matches no register
        // of the range. With base 4 and 8 allocated registers, index 2 reads v6 and index 9 reads
        // v0.
        IR::U32 r = ir.GetVectorReg(static_cast<IR::VectorReg>(0));
        // The index may differ at run time, so a select is emitted for each register from base to
        // the end of the allocation. The emitted code grows with the number of allocated
        // registers.
        for (u32 i = 0; base + i < t.runtime_info.num_allocated_vgprs(); ++i) {
            const IR::U1 c = ir.IEqual(index, ir.Imm32(i));
            const IR::U32 v = ir.GetVectorReg(static_cast<IR::VectorReg>(base + i));
            r = IR::U32{ir.Select(c, v, r)};
        }
        return r;
    }
    static void MovRelD(Translator& t, u32 base, const IR::U32& value, const IR::U32& index) {
        auto& ir = t.ir;
        for (u32 i = 0; base + i < t.runtime_info.num_allocated_vgprs(); ++i) {
            const auto reg = static_cast<IR::VectorReg>(base + i);
            const IR::U1 c = ir.IEqual(index, ir.Imm32(i));
            const IR::U32 old = ir.GetVectorReg(reg);
            // Each register of the range is written back, with the new value where the index
            // matches and its old value elsewhere. An index outside the range therefore changes
            // nothing.
            ir.SetVectorReg(reg, IR::U32{ir.Select(c, value, old)});
        }
    }
    static void MovRelDInst(Translator& t, const GcnInst& inst) {
        // The value is read before MovRelD writes any register, so the source may lie inside the
        // range being written.
        const IR::U32 value = U(t, inst, 0);
        const IR::U32 index = t.ir.GetM0();
        MovRelD(t, inst.dst[0].code, value, index);
    }
    static void MovRelSInst(Translator& t, const GcnInst& inst) {
        const IR::U32 index = t.ir.GetM0();
        Dst(t, inst, MovRelS(t, inst.src[0].code, index));
    }
    static void MovRelSDInst(Translator& t, const GcnInst& inst) {
        const IR::U32 index = t.ir.GetM0();
        // The source is fully selected before the first write, so the two ranges may overlap. Both
        // use the same M0 index, each from its own base register.
        const IR::U32 v = MovRelS(t, inst.src[0].code, index);
        MovRelD(t, inst.dst[0].code, v, index);
    }

    // Three-operand, SAD, cube and MBCNT.
    using IntTri = IR::U32 (IR::IREmitter::*)(const IR::U32&, const IR::U32&, const IR::U32&, bool);
    static void IntTriOp(IntTri op, bool is_signed, Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        const IR::U32 c = U(t, inst, 2);
        // The operation arrives as an ordinary argument, not a template parameter, so one handler
        // covers the three operations in both signednesses.
        Dst(t, inst, (t.ir.*op)(a, b, c, is_signed));
    }
    // The immediate test must come first, as the constant can be read only from an immediate
    // value.
    static bool IsImmZero(const IR::U32& v) { return v.IsImmediate() && v.U32() == 0; }
    static void Sad(Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        const IR::U32 c = U(t, inst, 2);
        IR::U32 diff;
        // With one operand a constant zero the absolute difference is simply the other one, so no
        // min, max or subtract is emitted.
        if (IsImmZero(a)) {
            diff = b;
        } else if (IsImmZero(b)) {
            diff = a;
        } else {
            // Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
            // a = 3, b = 10 and c = 5 give 10 - 3 + 5 = 12; the final addition may still wrap.
            const IR::U32 hi = ir.IMax(a, b, false);
            const IR::U32 lo = ir.IMin(a, b, false);
            diff = IR::U32{ir.ISub(hi, lo)};
        }
        Dst(t, inst, IR::U32{ir.IAdd(diff, c)});
    }
    using Cube = IR::F32 (IR::IREmitter::*)(const IR::F32&, const IR::F32&, const IR::F32&);
    template <Cube Op>
    static void CubeOp(Translator& t, const GcnInst& inst) {
        const IR::F32 a = F(t, inst, 0);
        const IR::F32 b = F(t, inst, 1);
        const IR::F32 c = F(t, inst, 2);
        // The cube opcodes take the same three direction components and differ in the emitter
        // operation alone: face index, the two face coordinates or the major axis.
        Dst(t, inst, (t.ir.*Op)(a, b, c));
    }
    static void Mbcnt(bool high, Translator& t, const GcnInst& inst) {
        const IR::U32 a = U(t, inst, 0);
        const IR::U32 b = U(t, inst, 1);
        // Source 0 is the mask and source 1 a starting count to add to. The flag tells which
        // 32-bit half of the lane mask is meant, so a LO and a HI instruction can be chained, the
        // second taking the first one's result as source 1.
        Dst(t, inst, t.ir.MaskedBitCount(a, b, high));
    }

    // Packed 16-bit: the operation on the low elements, then on the high ones.
    template <typename Fn>
    static void PkInt(bool is_signed, int sources, Translator& t, const GcnInst& inst, Fn fn) {
        // With two sources the third pair stays empty but is still passed to fn. An operation that
        // uses c must therefore be registered with a source count of 3.
        std::pair<IR::U32, IR::U32> s[3];
        for (int i = 0; i < sources; ++i) {
            s[i] = t.GetSrcPkU32(inst.src[i], is_signed);
        }
        // fn runs twice on widened 32-bit values, so a carry from the low element can't spill into
        // the high one. The write to the destination waits until both results exist, since it may
        // also be a source.
        const IR::U32 lo = fn(t.ir, s[0].first, s[1].first, s[2].first);
        const IR::U32 hi = fn(t.ir, s[0].second, s[1].second, s[2].second);
        t.SetDstPk(inst.dst[0], std::pair{lo, hi}, is_signed);
    }
    template <typename Fn>
    static void PkFloat(int sources, Translator& t, const GcnInst& inst, Fn fn) {
        std::pair<IR::F32, IR::F32> s[3];
        for (int i = 0; i < sources; ++i) {
            s[i] = t.GetSrcPkF32(inst.src[i]);
        }
        // As in PkInt, the low and high elements are computed apart and written together. No
        // signedness flag is needed, because the elements are floats.
        const IR::F32 lo = fn(t.ir, s[0].first, s[1].first, s[2].first);
        const IR::F32 hi = fn(t.ir, s[0].second, s[1].second, s[2].second);
        t.SetDstPk(inst.dst[0], std::pair{lo, hi});
    }

    // Mixed precision: a separate multiply and add in single precision.
    static IR::F32 MadMix(Translator& t, const GcnInst& inst) {
        const IR::F32 a = t.GetSrcMix(inst.src[0]);
        const IR::F32 b = t.GetSrcMix(inst.src[1]);
        const IR::F32 c = t.GetSrcMix(inst.src[2]);
        // Each source has already been widened to single precision where needed, so the arithmetic
        // here doesn't depend on which of them were halves.
        return IR::F32{t.ir.FPAdd(IR::F32{t.ir.FPMul(a, b)}, c)};
    }
    static void MadMixHalf(u32 offset, Translator& t, const GcnInst& inst) {
        auto& ir = t.ir;
        const IR::F32 r = MadMix(t, inst);
        const IR::F16 h{ir.FPConvert(16, r)};
        const IR::U32 bits{ir.UConvert(32, ir.BitCast<IR::U16>(h))};
        // The opcode writes one half of the destination, so the old register value is read and the
        // new 16 bits are inserted at bit 0 or 16. With old = 0xAAAABBBB, bits 0x3C00 and offset
        // 16 the register becomes 0x3C00BBBB.
        const IR::U32 old = t.GetSrcU32(inst.dst[0]);
        Dst(t, inst, IR::U32{ir.BitFieldInsert(old, bits, ir.Imm32(offset), ir.Imm32(16u))});
    }

    // Shared with the compares: the lane masks in VCC.
    static IR::U64 GetVcc(Translator& t) {
        // VCC is kept as two 32-bit registers. The low word holds lanes 0 to 31 and becomes the
        // low half of the 64-bit mask, the order SetVcc uses when it splits one.
        const IR::U32 lo = t.ir.GetVccLo();
        const IR::U32 hi = t.ir.GetVccHi();
        return t.ir.PackUint2x32(t.ir.CompositeConstruct(lo, hi));
    }
    static void SetVcc(Translator& t, const IR::U64& mask) {
        const IR::Value halves = t.ir.UnpackUint2x32(mask);
        t.ir.SetVccLo(IR::U32{t.ir.CompositeExtract(halves, 0)});
        t.ir.SetVccHi(IR::U32{t.ir.CompositeExtract(halves, 1)});
    }

    // Declared here and defined after the class, since the table takes the addresses of the
    // handlers and is built at compile time, which needs the class to be complete.
    static constexpr HandlerTable MakeTable();
};

namespace {

// Wraps a statement in a lambda without captures, which converts to the plain function pointer the
// table stores. A comma in the body must sit inside parentheses, or the preprocessor takes it for
// a second macro argument; braces don't protect it.
#define H(body) [](Translator& t, const GcnInst& inst) { body; }
#define OPS VectorAluOps
// Builds a packed integer handler from one expression over ir, a, b and c. The cast to void
// silences the unused-parameter warning for two-source expressions. n has to cover each operand
// the expression names.
#define PKU(is_signed, n, expr)                                                                    \
    H(OPS::PkInt(is_signed, n, t, inst,                                                            \
                 [](IR::IREmitter& ir, const IR::U32& a, const IR::U32& b, const IR::U32& c) {     \
                     (void)c;                                                                      \
                     return expr;                                                                  \
                 }))
// The float counterpart of PKU. It has no signedness argument, and the same rule holds: n must be
// 3 when the expression uses c.
#define PKF(n, expr)                                                                               \
    H(OPS::PkFloat(n, t, inst,                                                                     \
                   [](IR::IREmitter& ir, const IR::F32& a, const IR::F32& b, const IR::F32& c) {   \
                       (void)c;                                                                    \
                       return expr;                                                                \
                   }))
// The third argument means "ordered" for the float handlers and "signed" for the integer ones,
// since both handler kinds take it in the same position. The last one says whether EXEC is
// narrowed as well.
#define CMP(handler, cond, flag, exec) H(OPS::handler(ConditionOp::cond, flag, exec, t, inst))

// Pairs an opcode with its handler, so the list below can be written in any order and need not
// follow the opcode numbers.
struct VopRow {
    Opcode opcode;
    VectorAluOps::Handler handler;
};

using Shift = VectorAluOps::Shift;

} // namespace

constexpr VectorAluOps::HandlerTable VectorAluOps::MakeTable() {
    using I = IR::IREmitter;
    // Member pointers of the overloaded or defaulted emitter methods, pinned to one signature.
    using FpUnary = IR::F32F64 (I::*)(const IR::F32F64&);
    using FpBinary = IR::F32F64 (I::*)(const IR::F32F64&, const IR::F32F64&);
    using FpTernary = IR::F32F64 (I::*)(const IR::F32F64&, const IR::F32F64&, const IR::F32F64&);
    using F32Unary = IR::F32 (I::*)(const IR::F32&);
    using Tri = IR::F32 (I::*)(const IR::F32F64&, const IR::F32F64&, const IR::F32F64&);
    using IntBinary = IR::U32U64 (I::*)(const IR::U32U64&, const IR::U32U64&);
    // The min and max pointers serve the double and half rows. The single-precision rows go
    // through MinMax, which also covers the legacy NaN rule.
    constexpr FpBinary add = &I::FPAdd, sub = &I::FPSub, mul = &I::FPMul, fmin = &I::FPMin,
                       fmax = &I::FPMax;
    constexpr FpTernary fma = &I::FPFma;
    constexpr FpUnary fract = &I::FPFract, trunc = &I::FPTrunc, ceil = &I::FPCeil,
                      rndne = &I::FPRoundEven, floor = &I::FPFloor, recip = &I::FPRecip,
                      rsq = &I::FPRecipSqrt, frexp_sig = &I::FPFrexpSig;
    // These emitter methods exist for single precision in this signature, so they fit Fp1 and
    // Clamped but not the double-precision templates.
    constexpr F32Unary exp2 = &I::FPExp2, log2 = &I::FPLog2, sqrt = &I::FPSqrt, sin = &I::FPSin,
                       cos = &I::FPCos;
    // These take either float width but return a single-precision value, so they need a type apart
    // from FpTernary. Both Fp3 and Half3 use them, as the halves are widened first.
    constexpr Tri min3 = &I::FPMinTri, max3 = &I::FPMaxTri, med3 = &I::FPMedTri;
    constexpr IntBinary iand = &I::BitwiseAnd, ior = &I::BitwiseOr, ixor = &I::BitwiseXor,
                        imul = &I::IMul;

    // To add an opcode, add a row here. A negated float compare is listed as the opposite
    // condition with the ordered flag off, for example NLT as GE with false. Should an opcode
    // appear twice, the later row replaces the earlier one when the table is filled.
    const VopRow rows[] = {
        {Opcode::V_NOP, H((void)t; (void)inst)},
        {Opcode::V_READFIRSTLANE_B32, H(t.V_READFIRSTLANE_B32(inst))},
        {Opcode::V_READLANE_B32, H(t.V_READLANE_B32(inst))},
        {Opcode::V_WRITELANE_B32, H(t.V_WRITELANE_B32(inst))},
        // Single precision.
        {Opcode::V_ADD_F32, OPS::Fp2<add>},
        {Opcode::V_SUB_F32, OPS::Fp2<sub>},
        {Opcode::V_SUBREV_F32, OPS::SubRev},
        {Opcode::V_MUL_F32, OPS::Fp2<mul>},
        {Opcode::V_MUL_LEGACY_F32, OPS::MulLegacy},
        {Opcode::V_MAD_F32, H(OPS::Mad(false, t, inst))},
        {Opcode::V_MAD_LEGACY_F32, H(OPS::Mad(true, t, inst))},
        {Opcode::V_MAC_F32, H(OPS::Mac(false, t, inst))},
        {Opcode::V_MAC_LEGACY_F32, H(OPS::Mac(true, t, inst))},
        {Opcode::V_MADMK_F32, OPS::Madmk},
        {Opcode::V_MADAK_F32, H(OPS::Mad(false, t, inst))},
        {Opcode::V_FMA_F32, OPS::Fp3<fma>},
        {Opcode::V_MIN_F32, H(OPS::MinMax(false, false, t, inst))},
        {Opcode::V_MAX_F32, H(OPS::MinMax(true, false, t, inst))},
        {Opcode::V_MIN_LEGACY_F32, H(OPS::MinMax(false, true, t, inst))},
        {Opcode::V_MAX_LEGACY_F32, H(OPS::MinMax(true, true, t, inst))},
        {Opcode::V_LDEXP_F32, OPS::Ldexp},
        {Opcode::V_FRACT_F32, OPS::Fp1<fract>},
        {Opcode::V_TRUNC_F32, OPS::Fp1<trunc>},
        {Opcode::V_CEIL_F32, OPS::Fp1<ceil>},
        {Opcode::V_RNDNE_F32, OPS::Fp1<rndne>},
        {Opcode::V_FLOOR_F32, OPS::Fp1<floor>},
        {Opcode::V_EXP_F32, OPS::Fp1<exp2>},
        {Opcode::V_LOG_F32, OPS::Fp1<log2>},
        {Opcode::V_LOG_CLAMP_F32, OPS::Clamped<log2>},
        {Opcode::V_RCP_F32, OPS::Fp1<recip>},
        {Opcode::V_RCP_IFLAG_F32, OPS::Fp1<recip>},
        {Opcode::V_RCP_CLAMP_F32, OPS::Clamped<recip>},
        {Opcode::V_RCP_LEGACY_F32, OPS::RcpLegacy},
        {Opcode::V_RSQ_F32, OPS::Fp1<rsq>},
        {Opcode::V_RSQ_CLAMP_F32, OPS::Clamped<rsq>},
        {Opcode::V_RSQ_LEGACY_F32, OPS::RsqLegacy},
        {Opcode::V_SQRT_F32, OPS::Fp1<sqrt>},
        {Opcode::V_SIN_F32, OPS::Fp1<sin>},
        {Opcode::V_COS_F32, OPS::Fp1<cos>},
        {Opcode::V_FREXP_MANT_F32, OPS::Fp1<frexp_sig>},
        {Opcode::V_FREXP_EXP_I32_F32, OPS::FrexpExp},
        // Double precision.
        {Opcode::V_ADD_F64, OPS::Fp64_2<add>},
        {Opcode::V_MUL_F64, OPS::Fp64_2<mul>},
        {Opcode::V_MIN_F64, OPS::Fp64_2<fmin>},
        {Opcode::V_MAX_F64, OPS::Fp64_2<fmax>},
        {Opcode::V_FMA_F64, OPS::Fma64},
        {Opcode::V_RCP_F64, OPS::Fp64_1<recip>},
        {Opcode::V_TRUNC_F64, OPS::Fp64_1<trunc>},
        {Opcode::V_FLOOR_F64, OPS::Fp64_1<floor>},
        {Opcode::V_FRACT_F64, OPS::Fp64_1<fract>},
        {Opcode::V_FREXP_MANT_F64, OPS::Fp64_1<frexp_sig>},
        {Opcode::V_FREXP_EXP_I32_F64, OPS::FrexpExp64},
        // Half precision, computed in single precision.
        {Opcode::V_ADD_F16, OPS::Half2<add>},
        {Opcode::V_SUB_F16, OPS::Half2<sub>},
        {Opcode::V_MUL_F16, OPS::Half2<mul>},
        {Opcode::V_MAX_F16, OPS::Half2<fmax>},
        {Opcode::V_MIN_F16, OPS::Half2<fmin>},
        // Integer arithmetic.
        {Opcode::V_ADD_I32, OPS::AddI32},
        {Opcode::V_SUB_I32, H(OPS::SubI32(false, t, inst))},
        {Opcode::V_SUBREV_I32, H(OPS::SubI32(true, t, inst))},
        {Opcode::V_ADDC_U32, OPS::AddcU32},
        {Opcode::V_SUBB_U32, H(OPS::SubbU32(false, t, inst))},
        {Opcode::V_SUBBREV_U32, H(OPS::SubbU32(true, t, inst))},
        {Opcode::V_MUL_I32_I24, H(OPS::Mul24(true, t, inst))},
        {Opcode::V_MUL_U32_U24, H(OPS::Mul24(false, t, inst))},
        {Opcode::V_MAD_I32_I24, H(OPS::Mad24(true, t, inst))},
        {Opcode::V_MAD_U32_U24, H(OPS::Mad24(false, t, inst))},
        {Opcode::V_MUL_LO_U32, OPS::Int2<imul>},
        {Opcode::V_MUL_LO_I32, OPS::Int2<imul>},
        {Opcode::V_MUL_HI_U32, H(OPS::MulHi(false, t, inst))},
        {Opcode::V_MUL_HI_I32, H(OPS::MulHi(true, t, inst))},
        {Opcode::V_MAD_U64_U32, OPS::MadU64U32},
        {Opcode::V_MIN_I32, OPS::MinI32},
        {Opcode::V_MIN_U32, H(OPS::MinMaxInt(false, false, t, inst))},
        {Opcode::V_MAX_I32, H(OPS::MinMaxInt(true, true, t, inst))},
        {Opcode::V_MAX_U32, H(OPS::MinMaxInt(true, false, t, inst))},
        {Opcode::V_ADD3_U32, OPS::Add3},
        {Opcode::V_ADD_LSHL_U32, OPS::AddLshl},
        {Opcode::V_LSHL_ADD_U32, OPS::LshlAdd},
        // Bit operations and shifts.
        {Opcode::V_AND_B32, OPS::Int2<iand>},
        {Opcode::V_OR_B32, OPS::Int2<ior>},
        {Opcode::V_XOR_B32, OPS::Int2<ixor>},
        {Opcode::V_NOT_B32, OPS::Not},
        {Opcode::V_BFREV_B32, OPS::Bfrev},
        {Opcode::V_AND_OR_B32, H(OPS::AndOr(false, t, inst))},
        {Opcode::V_OR3_B32, H(OPS::AndOr(true, t, inst))},
        {Opcode::V_LSHL_OR_B32, OPS::LshlOr},
        {Opcode::V_BCNT_U32_B32, OPS::Bcnt},
        {Opcode::V_FFBH_U32, OPS::FfbhU32},
        {Opcode::V_FFBH_I32, OPS::FfbhI32},
        {Opcode::V_FFBL_B32, OPS::Ffbl},
        {Opcode::V_BFE_U32, H(OPS::Bfe(false, t, inst))},
        {Opcode::V_BFE_I32, H(OPS::Bfe(true, t, inst))},
        {Opcode::V_BFI_B32, OPS::Bfi},
        {Opcode::V_BFM_B32, OPS::Bfm},
        {Opcode::V_ALIGNBIT_B32, H(OPS::Align(false, t, inst))},
        {Opcode::V_ALIGNBYTE_B32, H(OPS::Align(true, t, inst))},
        {Opcode::V_LSHL_B32, H(OPS::Shift32(Shift::Left, false, t, inst))},
        {Opcode::V_LSHR_B32, H(OPS::Shift32(Shift::Logical, false, t, inst))},
        {Opcode::V_ASHR_I32, H(OPS::Shift32(Shift::Arithmetic, false, t, inst))},
        {Opcode::V_LSHLREV_B32, H(OPS::Shift32(Shift::Left, true, t, inst))},
        {Opcode::V_LSHRREV_B32, H(OPS::Shift32(Shift::Logical, true, t, inst))},
        {Opcode::V_ASHRREV_I32, H(OPS::Shift32(Shift::Arithmetic, true, t, inst))},
        {Opcode::V_LSHL_B64, H(OPS::Shift64(Shift::Left, t, inst))},
        {Opcode::V_LSHR_B64, H(OPS::Shift64(Shift::Logical, t, inst))},
        {Opcode::V_ASHR_I64, H(OPS::Shift64(Shift::Arithmetic, t, inst))},
        {Opcode::V_LSHLREV_B16, H(OPS::Shift16(Shift::Left, t, inst))},
        {Opcode::V_LSHRREV_B16, H(OPS::Shift16(Shift::Logical, t, inst))},
        {Opcode::V_ASHRREV_I16, H(OPS::Shift16(Shift::Arithmetic, t, inst))},
        // Conversions.
        {Opcode::V_CVT_I32_F32, H(OPS::CvtFToI(true, t, inst))},
        {Opcode::V_CVT_U32_F32, H(OPS::CvtFToI(false, t, inst))},
        {Opcode::V_CVT_I32_F64, OPS::CvtI32F64},
        {Opcode::V_CVT_F32_I32, H(OPS::CvtIToF(true, t, inst))},
        {Opcode::V_CVT_F32_U32, H(OPS::CvtIToF(false, t, inst))},
        {Opcode::V_CVT_F64_I32, H(OPS::CvtIToF64(true, t, inst))},
        {Opcode::V_CVT_F64_U32, H(OPS::CvtIToF64(false, t, inst))},
        {Opcode::V_CVT_F32_F64, OPS::CvtF32F64},
        {Opcode::V_CVT_F64_F32, OPS::CvtF64F32},
        {Opcode::V_CVT_FLR_I32_F32, OPS::CvtFlr},
        {Opcode::V_CVT_RPI_I32_F32, OPS::CvtRpi},
        {Opcode::V_CVT_F32_UBYTE0, H(OPS::CvtUbyte(0, t, inst))},
        {Opcode::V_CVT_F32_UBYTE1, H(OPS::CvtUbyte(1, t, inst))},
        {Opcode::V_CVT_F32_UBYTE2, H(OPS::CvtUbyte(2, t, inst))},
        {Opcode::V_CVT_F32_UBYTE3, H(OPS::CvtUbyte(3, t, inst))},
        {Opcode::V_CVT_OFF_F32_I4, OPS::CvtOffI4},
        {Opcode::V_CVT_F16_F32, OPS::CvtF16F32},
        {Opcode::V_CVT_F32_F16, OPS::CvtF32F16},
        {Opcode::V_CVT_PKNORM_U16_F32, H(OPS::PackF(NumberFormat::Unorm, t, inst))},
        {Opcode::V_CVT_PKNORM_I16_F32, H(OPS::PackF(NumberFormat::Snorm, t, inst))},
        {Opcode::V_CVT_PKRTZ_F16_F32, OPS::PackRtz},
        {Opcode::V_CVT_PK_U16_U32, H(OPS::PackI(NumberFormat::Uint, t, inst))},
        {Opcode::V_CVT_PK_I16_I32, H(OPS::PackI(NumberFormat::Sint, t, inst))},
        {Opcode::V_CVT_PK_U8_F32, OPS::CvtPkU8},
        // Compares: ordered or signed flag, then set-EXEC.
        {Opcode::V_CMP_F_F32, CMP(CmpF32, F, true, false)},
        {Opcode::V_CMP_LT_F32, CMP(CmpF32, LT, true, false)},
        {Opcode::V_CMP_EQ_F32, CMP(CmpF32, EQ, true, false)},
        {Opcode::V_CMP_LE_F32, CMP(CmpF32, LE, true, false)},
        {Opcode::V_CMP_GT_F32, CMP(CmpF32, GT, true, false)},
        {Opcode::V_CMP_LG_F32, CMP(CmpF32, LG, true, false)},
        {Opcode::V_CMP_GE_F32, CMP(CmpF32, GE, true, false)},
        {Opcode::V_CMP_U_F32, CMP(CmpF32, U, true, false)},
        {Opcode::V_CMP_NGE_F32, CMP(CmpF32, LT, false, false)},
        {Opcode::V_CMP_NGT_F32, CMP(CmpF32, LE, false, false)},
        {Opcode::V_CMP_NLE_F32, CMP(CmpF32, GT, false, false)},
        {Opcode::V_CMP_NEQ_F32, CMP(CmpF32, LG, false, false)},
        {Opcode::V_CMP_NLT_F32, CMP(CmpF32, GE, false, false)},
        {Opcode::V_CMPX_F_F32, CMP(CmpF32, F, true, true)},
        {Opcode::V_CMPX_LT_F32, CMP(CmpF32, LT, true, true)},
        {Opcode::V_CMPX_EQ_F32, CMP(CmpF32, EQ, true, true)},
        {Opcode::V_CMPX_LE_F32, CMP(CmpF32, LE, true, true)},
        {Opcode::V_CMPX_GT_F32, CMP(CmpF32, GT, true, true)},
        {Opcode::V_CMPX_LG_F32, CMP(CmpF32, LG, true, true)},
        {Opcode::V_CMPX_GE_F32, CMP(CmpF32, GE, true, true)},
        {Opcode::V_CMPX_TRU_F32, CMP(CmpF32, TRU, true, true)},
        {Opcode::V_CMPX_NGE_F32, CMP(CmpF32, LT, false, true)},
        {Opcode::V_CMPX_NLG_F32, CMP(CmpF32, EQ, false, true)},
        {Opcode::V_CMPX_NGT_F32, CMP(CmpF32, LE, false, true)},
        {Opcode::V_CMPX_NLE_F32, CMP(CmpF32, GT, false, true)},
        {Opcode::V_CMPX_NEQ_F32, CMP(CmpF32, LG, false, true)},
        {Opcode::V_CMPX_NLT_F32, CMP(CmpF32, GE, false, true)},
        {Opcode::V_CMP_F_F64, CMP(CmpF64, F, true, false)},
        {Opcode::V_CMP_LT_F64, CMP(CmpF64, LT, true, false)},
        {Opcode::V_CMP_EQ_F64, CMP(CmpF64, EQ, true, false)},
        {Opcode::V_CMP_LE_F64, CMP(CmpF64, LE, true, false)},
        {Opcode::V_CMP_GT_F64, CMP(CmpF64, GT, true, false)},
        {Opcode::V_CMP_LG_F64, CMP(CmpF64, LG, true, false)},
        {Opcode::V_CMP_GE_F64, CMP(CmpF64, GE, true, false)},
        {Opcode::V_CMP_U_F64, CMP(CmpF64, U, true, false)},
        {Opcode::V_CMP_NGE_F64, CMP(CmpF64, LT, false, false)},
        {Opcode::V_CMP_NGT_F64, CMP(CmpF64, LE, false, false)},
        {Opcode::V_CMP_NLE_F64, CMP(CmpF64, GT, false, false)},
        {Opcode::V_CMP_NEQ_F64, CMP(CmpF64, LG, false, false)},
        {Opcode::V_CMP_NLT_F64, CMP(CmpF64, GE, false, false)},
        {Opcode::V_CMP_LT_I32, CMP(CmpU32, LT, true, false)},
        {Opcode::V_CMP_EQ_I32, CMP(CmpU32, EQ, true, false)},
        {Opcode::V_CMP_LE_I32, CMP(CmpU32, LE, true, false)},
        {Opcode::V_CMP_GT_I32, CMP(CmpU32, GT, true, false)},
        {Opcode::V_CMP_NE_I32, CMP(CmpU32, LG, true, false)},
        {Opcode::V_CMP_GE_I32, CMP(CmpU32, GE, true, false)},
        {Opcode::V_CMPX_LT_I32, CMP(CmpU32, LT, true, true)},
        {Opcode::V_CMPX_EQ_I32, CMP(CmpU32, EQ, true, true)},
        {Opcode::V_CMPX_LE_I32, CMP(CmpU32, LE, true, true)},
        {Opcode::V_CMPX_GT_I32, CMP(CmpU32, GT, true, true)},
        {Opcode::V_CMPX_LG_I32, CMP(CmpU32, LG, true, true)},
        {Opcode::V_CMPX_GE_I32, CMP(CmpU32, GE, true, true)},
        {Opcode::V_CMP_F_U32, CMP(CmpU32, F, false, false)},
        {Opcode::V_CMP_LT_U32, CMP(CmpU32, LT, false, false)},
        {Opcode::V_CMP_EQ_U32, CMP(CmpU32, EQ, false, false)},
        {Opcode::V_CMP_LE_U32, CMP(CmpU32, LE, false, false)},
        {Opcode::V_CMP_GT_U32, CMP(CmpU32, GT, false, false)},
        {Opcode::V_CMP_NE_U32, CMP(CmpU32, LG, false, false)},
        {Opcode::V_CMP_GE_U32, CMP(CmpU32, GE, false, false)},
        {Opcode::V_CMP_TRU_U32, CMP(CmpU32, TRU, false, false)},
        {Opcode::V_CMPX_F_U32, CMP(CmpU32, F, false, true)},
        {Opcode::V_CMPX_LT_U32, CMP(CmpU32, LT, false, true)},
        {Opcode::V_CMPX_EQ_U32, CMP(CmpU32, EQ, false, true)},
        {Opcode::V_CMPX_LE_U32, CMP(CmpU32, LE, false, true)},
        {Opcode::V_CMPX_GT_U32, CMP(CmpU32, GT, false, true)},
        {Opcode::V_CMPX_NE_U32, CMP(CmpU32, LG, false, true)},
        {Opcode::V_CMPX_GE_U32, CMP(CmpU32, GE, false, true)},
        {Opcode::V_CMPX_TRU_U32, CMP(CmpU32, TRU, false, true)},
        {Opcode::V_CMP_F_I64, CMP(CmpU64, F, true, false)},
        {Opcode::V_CMP_LT_I64, CMP(CmpU64, LT, true, false)},
        {Opcode::V_CMP_EQ_I64, CMP(CmpU64, EQ, true, false)},
        {Opcode::V_CMP_LE_I64, CMP(CmpU64, LE, true, false)},
        {Opcode::V_CMP_GT_I64, CMP(CmpU64, GT, true, false)},
        {Opcode::V_CMP_LG_I64, CMP(CmpU64, LG, true, false)},
        {Opcode::V_CMP_GE_I64, CMP(CmpU64, GE, true, false)},
        {Opcode::V_CMP_TRU_I64, CMP(CmpU64, TRU, true, false)},
        {Opcode::V_CMPX_EQ_I64, CMP(CmpU64, EQ, true, true)},
        {Opcode::V_CMP_LT_U64, CMP(CmpU64, LT, false, false)},
        {Opcode::V_CMP_EQ_U64, CMP(CmpU64, EQ, false, false)},
        {Opcode::V_CMP_GT_U64, CMP(CmpU64, GT, false, false)},
        {Opcode::V_CMP_LG_U64, CMP(CmpU64, LG, false, false)},
        {Opcode::V_CMPX_EQ_U64, CMP(CmpU64, EQ, false, true)},
        {Opcode::V_CMPX_LG_U64, CMP(CmpU64, LG, false, true)},
        // Moves, selects and relative moves.
        {Opcode::V_MOV_B32, OPS::Mov},
        {Opcode::V_CNDMASK_B32, OPS::Cndmask},
        {Opcode::V_CMP_CLASS_F32, OPS::CmpClass},
        {Opcode::V_MOVRELD_B32, OPS::MovRelDInst},
        {Opcode::V_MOVRELS_B32, OPS::MovRelSInst},
        {Opcode::V_MOVRELSD_B32, OPS::MovRelSDInst},
        // Three operands, SAD, cube, MBCNT.
        {Opcode::V_MIN3_F32, OPS::Fp3<min3>},
        {Opcode::V_MAX3_F32, OPS::Fp3<max3>},
        {Opcode::V_MED3_F32, OPS::Fp3<med3>},
        {Opcode::V_MIN3_I32, H(OPS::IntTriOp(&I::IMinTri, true, t, inst))},
        {Opcode::V_MAX3_I32, H(OPS::IntTriOp(&I::IMaxTri, true, t, inst))},
        {Opcode::V_MED3_I32, H(OPS::IntTriOp(&I::IMedTri, true, t, inst))},
        {Opcode::V_MIN3_U32, H(OPS::IntTriOp(&I::IMinTri, false, t, inst))},
        {Opcode::V_MAX3_U32, H(OPS::IntTriOp(&I::IMaxTri, false, t, inst))},
        {Opcode::V_MED3_U32, H(OPS::IntTriOp(&I::IMedTri, false, t, inst))},
        {Opcode::V_MIN3_F16, OPS::Half3<min3>},
        {Opcode::V_MAX3_F16, OPS::Half3<max3>},
        {Opcode::V_MED3_F16, OPS::Half3<med3>},
        {Opcode::V_SAD_U32, OPS::Sad},
        {Opcode::V_CUBEID_F32, OPS::CubeOp<&I::CubeFaceIndex>},
        {Opcode::V_CUBESC_F32, OPS::CubeOp<&I::CubeFaceCoordS>},
        {Opcode::V_CUBETC_F32, OPS::CubeOp<&I::CubeFaceCoordT>},
        {Opcode::V_CUBEMA_F32, OPS::CubeOp<&I::CubeFaceMajorAxis>},
        {Opcode::V_MBCNT_LO_U32_B32, H(OPS::Mbcnt(false, t, inst))},
        {Opcode::V_MBCNT_HI_U32_B32, H(OPS::Mbcnt(true, t, inst))},
        // Packed 16-bit.
        {Opcode::V_PK_ADD_U16, PKU(false, 2, IR::U32{ir.IAdd(a, b)})},
        {Opcode::V_PK_SUB_U16, PKU(false, 2, IR::U32{ir.ISub(a, b)})},
        {Opcode::V_PK_MUL_LO_U16, PKU(false, 2, IR::U32{ir.IMul(a, b)})},
        {Opcode::V_PK_ADD_I16, PKU(true, 2, IR::U32{ir.IAdd(a, b)})},
        {Opcode::V_PK_SUB_I16, PKU(true, 2, IR::U32{ir.ISub(a, b)})},
        {Opcode::V_PK_MAD_U16, PKU(false, 3, IR::U32{ir.IAdd(IR::U32{ir.IMul(a, b)}, c)})},
        {Opcode::V_PK_MAX_U16, PKU(false, 2, ir.UMax(a, b))},
        {Opcode::V_PK_MIN_U16, PKU(false, 2, ir.UMin(a, b))},
        // The count is the element of source 0 as it is: no masking.
        {Opcode::V_PK_LSHLREV_B16, PKU(false, 2, IR::U32{ir.ShiftLeftLogical(b, a)})},
        {Opcode::V_PK_LSHRREV_B16, PKU(false, 2, IR::U32{ir.ShiftRightLogical(b, a)})},
        {Opcode::V_PK_FMA_F16, PKF(3, IR::F32{ir.FPFma(a, b, c)})},
        {Opcode::V_PK_ADD_F16, PKF(2, IR::F32{ir.FPAdd(a, b)})},
        {Opcode::V_PK_MUL_F16, PKF(2, IR::F32{ir.FPMul(a, b)})},
        {Opcode::V_PK_MIN_F16, PKF(2, IR::F32{ir.FPMin(a, b)})},
        {Opcode::V_PK_MAX_F16, PKF(2, IR::F32{ir.FPMax(a, b)})},
        {Opcode::V_MAD_MIX_F32, H(OPS::Dst(t, inst, OPS::MadMix(t, inst)))},
        {Opcode::V_MAD_MIXLO_F16, H(OPS::MadMixHalf(0, t, inst))},
        {Opcode::V_MAD_MIXHI_F16, H(OPS::MadMixHalf(16, t, inst))},
    };
    // The braces set each entry to null, and an opcode without a row stays null. EmitVectorAlu
    // relies on this to recognize a missing translation.
    HandlerTable table{};
    for (const VopRow& row : rows) {
        // The opcode's number is the index. Because this runs during constant evaluation, a row
        // whose opcode lies past the end of the table stops the build instead of writing out of
        // bounds.
        table[static_cast<u32>(row.opcode)] = row.handler;
    }
    return table;
}

#undef CMP
#undef PKF
#undef PKU
#undef OPS
#undef H

namespace {
// Built by the compiler, so nothing has to be set up at run time and a lookup is a single array
// access.
constexpr VectorAluOps::HandlerTable VECTOR_ALU_TABLE = VectorAluOps::MakeTable();
} // namespace

void Translator::EmitVectorAlu(const GcnInst& inst) {
    const u32 op = static_cast<u32>(inst.opcode);
    // The bounds test must come before the null test, as an opcode number past the table has no
    // entry to look at. Either failure ends in the same log call, which marks the shader as
    // failed.
    if (op < VECTOR_ALU_TABLE.size() && VECTOR_ALU_TABLE[op]) {
        return VECTOR_ALU_TABLE[op](*this, inst);
    }
    LogMissingOpcode(inst);
}

IR::F32 Translator::LegacyMul(const IR::F32& a, const IR::F32& b) {
    // Zero times anything, infinity and NaN included, is +0.
    const IR::F32 zero = ir.Imm32(0.0f);
    // The comparison also matches -0.0, so a negative zero factor gives +0 as well. NaN is not
    // equal to zero and so doesn't trigger the rule by itself; NaN times 2 stays NaN.
    const IR::U1 a_zero = ir.FPEqual(a, zero, true);
    const IR::U1 b_zero = ir.FPEqual(b, zero, true);
    const IR::U1 either = ir.LogicalOr(a_zero, b_zero);
    // The product is always emitted and the select discards it where a factor is zero. 0 times
    // infinity computes NaN here and still returns +0.
    const IR::F32 product{ir.FPMul(a, b)};
    return IR::F32{ir.Select(either, zero, product)};
}

IR::F32 Translator::ClampInfToMax(const IR::F32& value) {
    const IR::F32 zero = ir.Imm32(0.0f);
    const IR::U1 negative = ir.FPLessThan(value, zero, true);
    // The two constants are the largest finite single-precision values, negative and positive,
    // given by their bits so no decimal rounding is involved.
    const IR::F32 low = ir.Imm32(std::bit_cast<f32>(0xFF7FFFFFu));
    const IR::F32 high = ir.Imm32(std::bit_cast<f32>(0x7F7FFFFFu));
    const IR::F32 limit{ir.Select(negative, low, high)};
    // The limit replaces infinities alone. Finite values pass through, and so does NaN, which is
    // not infinite.
    return IR::F32{ir.Select(ir.FPIsInf(value), limit, value)};
}

IR::U32 Translator::GetCarryIn(const GcnInst& inst) {
    // The long encoding names its carry mask as a third source, while the short one uses VCC.
    // Callers fetch the carry before they write a result, since the output may overwrite this
    // mask.
    const IR::U64 mask =
        inst.src_count == 3 ? GetSrc64U64(inst.src[2]) : VectorAluOps::GetVcc(*this);
    const IR::U1 bit = ir.InverseBallot(mask);
    // Turns this lane's bit into the integer 0 or 1, ready to be added or subtracted.
    return IR::U32{ir.Select(bit, ir.Imm32(1u), ir.Imm32(0u))};
}

void Translator::SetCarryOut(const GcnInst& inst, const IR::U1& carry) {
    // Mirrors the choice in GetCarryIn: a second destination receives the mask if the instruction
    // has one, otherwise VCC does. The ballot gathers the lanes' booleans into one 64-bit mask.
    if (inst.dst_count == 2) {
        return SetDst64(inst.dst[1], ir.Ballot(carry));
    }
    VectorAluOps::SetVcc(*this, ir.Ballot(carry));
}

void Translator::V_READFIRSTLANE_B32(const GcnInst& inst) {
    // EXEC is handed to the emitter because the lane to read is the first active one, so the
    // result depends on the mask and not just on the source.
    SetDst(inst.dst[0], ir.ReadFirstLane(GetSrcU32(inst.src[0]), ir.GetExec()));
}

void Translator::V_READLANE_B32(const GcnInst& inst) {
    ASSERT(inst.src[0].kind() == OperandKind::VectorReg);
    const IR::U32 value = GetSrcU32(inst.src[0]);
    // The lane number is an operand read at run time or a constant, and it picks the lane whose
    // value goes to the destination.
    const IR::U32 lane = GetSrcU32(inst.src[1]);
    SetDst(inst.dst[0], ir.ReadLane(value, lane));
}

void Translator::V_WRITELANE_B32(const GcnInst& inst) {
    // The old contents of the destination are an input, because one lane changes and the rest must
    // keep their values.
    const IR::U32 current = GetSrcU32(inst.dst[0]);
    const IR::U32 value = GetSrcU32(inst.src[0]);
    const IR::U32 lane = GetSrcU32(inst.src[1]);
    // The result goes straight to the vector register named by the destination code. WriteLane
    // returns the old value in the lanes that were not selected and the new one in the chosen
    // lane.
    ir.SetVectorReg(static_cast<IR::VectorReg>(inst.dst[0].code),
                    ir.WriteLane(current, value, lane));
}

} // namespace Shader::Gcn

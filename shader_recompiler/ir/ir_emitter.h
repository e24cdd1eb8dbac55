/*
 * Turns operands into IR instructions, with a method for each operation or family of operations.
 * The operation methods are a typed front over Emit, which takes an opcode, a flag word and
 * operands and hands back the result as a Value; that result can be an operand of the next call,
 * so a caller builds an expression by nesting or chaining calls. Host arguments such as bool,
 * size_t and the info structs are fixed while the shader is being translated, whereas U32, F32 and
 * Value arguments stand for what the shader computes when it runs. The state the calls share is
 * the block pointer and the insertion point.
 */
#pragma once
// The one builder of IR instructions. Every new instruction goes into the
// emitter's block immediately before its fixed insertion point; variants are
// chosen by operand type and misuse stops the process.

#include <cstring>
#include <initializer_list>
#include <source_location>
#include <span>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/instruction_flags.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// The default argument is evaluated at each call site, so loc names the caller's line rather than
// this declaration. Being noreturn, a call can end the default case of a type switch in a function
// that returns a value, with no dummy return after it.
[[noreturn]] void ThrowInvalidType(Type type,
                                   std::source_location loc = std::source_location::current());

// An emitter is just a raw pointer and an iterator, so it is cheap to create on the spot and owns
// nothing; the block has to outlive it. Methods that yield a value are nodiscard, atomics
// included, so a caller who wants only the memory effect of an atomic must discard the result
// explicitly. The void methods exist for their effect alone.
class IREmitter {
public:
    // Appends: with end() as the insertion point, each new instruction becomes the last one in the
    // block.
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.end()} {}
    // The iterator must belong to block_. The pair is stored as given, and a mismatched one would
    // break the instruction list.
    explicit IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}
    // Builds in front of inst, which is how a pass puts replacement code where an existing
    // instruction stands. inst must already be linked into its parent's list, because both the
    // block and the iterator are derived from it. If inst is then erased, the insertion point goes
    // with it and this emitter must not be used again.
    explicit IREmitter(IR::Inst& inst)
        : block{inst.GetParent()}, insertion_point{Block::InstructionList::s_iterator_to(inst)} {}

    // Public and reassignable together with insertion_point. Change both or neither, since the
    // iterator is meaningful only for this block's list.
    Block* block;
    // Stays on the same instruction while code is added in front of it, so program order follows
    // call order: emitting A, then B, with the point at X gives A, B, X. An operand therefore has
    // to be emitted before the instruction that uses it.
    Block::iterator insertion_point;

    // Immediates.
    [[nodiscard]] U1 Imm1(bool value) const;
    // The immediate builders are const and so cannot call Emit, which is not.
    [[nodiscard]] U8 Imm8(u8 value) const;
    [[nodiscard]] U16 Imm16(u16 value) const;
    // The overload follows the C++ type of the argument: Imm32(1) takes the s32 form, Imm32(1u)
    // the u32 form and Imm32(1.0f) the f32 form. Imm32(1.0) does not compile, because a double
    // converts equally well to all three. Both integer forms return U32, so the IR type does not
    // record the sign.
    [[nodiscard]] U32 Imm32(u32 value) const;
    [[nodiscard]] U32 Imm32(s32 value) const;
    [[nodiscard]] F32 Imm32(f32 value) const;
    // A plain Imm64(0) is ambiguous, as int converts equally well to u64, s64 and f64. Spell the
    // type, for example Imm64(u64(0)).
    [[nodiscard]] U64 Imm64(u64 value) const;
    [[nodiscard]] U64 Imm64(s64 value) const;
    [[nodiscard]] F64 Imm64(f64 value) const;

    // Program control.
    void Prologue();
    void Epilogue();
    void Discard();
    // cond is a run-time value, so whether the discard happens is decided for each invocation, not
    // during translation.
    void Discard(const U1& cond);
    void EmitVertex();
    void EmitPrimitive();
    void Barrier();
    void SubgroupBarrier();
    void WorkgroupMemoryBarrier();
    void DeviceMemoryBarrier();
    [[nodiscard]] U1 ConditionRef(const U1& value);
    [[nodiscard]] U1 Condition(IR::Condition cond);
    [[nodiscard]] U1 GetGotoVariable(u32 id);
    // A write and its reads are tied together by id alone, so a caller must give each independent
    // goto flag its own number.
    void SetGotoVariable(u32 id, const U1& value);
    [[nodiscard]] U64 Memtime();
    void DebugPrint(const char* fmt, std::span<const Value> format_args);
    // Lets a caller write the arguments as a braced list. The list's backing array lives until the
    // end of the caller's full expression, which covers the forwarded call but nothing after it,
    // so the span must not be kept beyond that.
    void DebugPrint(const char* fmt, std::initializer_list<Value> format_args) {
        DebugPrint(fmt, std::span<const Value>(format_args.begin(), format_args.size()));
    }

    // Registers.
    [[nodiscard]] U32 GetUserData(IR::ScalarReg reg);
    // T appears only in the return type and cannot be deduced: a bare GetScalarReg(reg) yields
    // U32, and a float read has to be written GetScalarReg<F32>(reg). The same holds for
    // GetVectorReg. The choices are the specialisations declared after the class.
    template <typename T = U32>
    [[nodiscard]] T GetScalarReg(IR::ScalarReg reg);
    template <typename T = U32>
    [[nodiscard]] T GetVectorReg(IR::VectorReg reg);
    // The setters take either type through U32F32, so no template argument is needed here, unlike
    // in the getters. The register does not fix a type: a value may be written as F32 and read
    // back as U32.
    void SetScalarReg(IR::ScalarReg reg, const U32F32& value);
    void SetVectorReg(IR::VectorReg reg, const U32F32& value);
    // Returns an untyped Value, unlike the scalar and vector getters, so the caller has to know
    // what type was stored in reg.
    [[nodiscard]] Value GetVirtualReg(IR::VirtualReg reg);
    void SetVirtualReg(IR::VirtualReg reg, const Value& value);
    [[nodiscard]] U1 GetScc();
    void SetScc(const U1& value);
    [[nodiscard]] U1 GetExec();
    void SetExec(const U1& value);
    [[nodiscard]] U32 GetVccLo();
    [[nodiscard]] U32 GetVccHi();
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    [[nodiscard]] U32 GetM0();
    void SetM0(const U32& value);
    [[nodiscard]] U32 GetPcLo(const U32& offset);

    // Attributes and patches.
    [[nodiscard]] F32 GetAttribute(IR::Attribute attribute, u32 comp = 0, u32 index = 0);
    // Reads a flag-like attribute directly as U1. There is no index parameter in this form or the
    // U32 one; only the F32 getter has it.
    [[nodiscard]] U1 GetAttributeU1(IR::Attribute attribute, u32 comp = 0);
    [[nodiscard]] U32 GetAttributeU32(IR::Attribute attribute, u32 comp = 0);
    // The value comes before comp, so the arguments do not line up with those of GetAttribute,
    // where comp directly follows the attribute.
    void SetAttribute(IR::Attribute attribute, const F32& value, u32 comp = 0);
    // The indices are IR values, so the shader may compute them at run time. GetAttribute instead
    // takes host integers that must be known during translation.
    [[nodiscard]] F32 GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                              const U32& comp_index);
    // The value comes first and there is no vertex index, whereas ReadTcsGenericOuputAttribute
    // needs one to say whose output it reads.
    void SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index);
    [[nodiscard]] F32 ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                                   const U32& comp_index);
    [[nodiscard]] F32 GetPatch(IR::Patch patch);
    void SetPatch(IR::Patch patch, const F32& value);

    // Lanes.
    [[nodiscard]] U32 LaneId();
    [[nodiscard]] U32 WarpId();
    // lane is an IR value here and in the calls below, so a constant lane has to be wrapped, as in
    // Imm32(0u).
    [[nodiscard]] U32 QuadBroadcast(const U32& value, const U32& lane);
    [[nodiscard]] U32 Shuffle(const U32& value, const U32& lane);
    [[nodiscard]] U32 ShuffleXor(const U32& value, const U32& mask);
    // The value of the wave's lowest lane whose exec is set; lane 0's when
    // no lane's is. exec is the lane's EXEC bit.
    [[nodiscard]] U32 ReadFirstLane(const U32& value, const U1& exec);
    [[nodiscard]] U32 ReadLane(const U32& value, const U32& lane);
    // value and write_value have the same type, so swapping them compiles without complaint.
    [[nodiscard]] U32 WriteLane(const U32& value, const U32& write_value, const U32& lane);
    // The mask type is U64, with one bit to a lane, which bounds a subgroup at 64 lanes. The
    // result can be passed straight to BallotFindLsb or InverseBallot, which take the same type.
    [[nodiscard]] U64 Ballot(const U1& bit);
    [[nodiscard]] U32 BallotFindLsb(const U64& mask);
    [[nodiscard]] U1 InverseBallot(const U64& mask);
    [[nodiscard]] U1 GroupAny(const U1& bit);

    // Logic.
    [[nodiscard]] U1 LogicalNot(const U1& value);
    [[nodiscard]] U1 LogicalAnd(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalOr(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalXor(const U1& a, const U1& b);

    // Floating point.
    [[nodiscard]] F32F64 FPAdd(const F32F64& a, const F32F64& b);
    // F32F64 stands for either width, and one call has one result width, so give all operands the
    // same type and convert with FPConvert first where they differ.
    [[nodiscard]] F32F64 FPSub(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMul(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPDiv(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPFma(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPMax(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMin(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPClamp(const F32F64& value, const F32F64& min, const F32F64& max);
    [[nodiscard]] F32F64 FPAbs(const F32F64& value);
    [[nodiscard]] F32F64 FPNeg(const F32F64& value);
    // abs and neg are host flags fixed during translation. They are adjacent bools, so swapping
    // them compiles: for an input of 2, abs alone means 2 while neg alone means -2.
    [[nodiscard]] F32F64 FPAbsNeg(const F32F64& value, bool abs, bool neg);
    [[nodiscard]] F32F64 FPRecip(const F32F64& value);
    [[nodiscard]] F32F64 FPRecipSqrt(const F32F64& value);
    [[nodiscard]] F32F64 FPSaturate(const F32F64& value);
    [[nodiscard]] F32F64 FPRoundEven(const F32F64& value);
    [[nodiscard]] F32F64 FPFloor(const F32F64& value);
    [[nodiscard]] F32F64 FPCeil(const F32F64& value);
    [[nodiscard]] F32F64 FPTrunc(const F32F64& value);
    [[nodiscard]] F32F64 FPFract(const F32F64& value);
    [[nodiscard]] F32F64 FPFrexpSig(const F32F64& value);
    [[nodiscard]] U32 FPFrexpExp(const F32F64& value);
    // From here to FPLdexp the operations are declared for F32 only, so an F64 value must be
    // narrowed with FPConvert before it is used.
    [[nodiscard]] F32 FPSqrt(const F32& value);
    [[nodiscard]] F32 FPSin(const F32& value);
    [[nodiscard]] F32 FPCos(const F32& value);
    [[nodiscard]] F32 FPExp2(const F32& value);
    [[nodiscard]] F32 FPLog2(const F32& value);
    [[nodiscard]] F32 FPPow(const F32& x, const F32& y);
    [[nodiscard]] F32 FPLdexp(const F32& value, const U32& exponent);
    [[nodiscard]] F32 FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32 FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32 FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c);

    // ordered settles what a NaN operand gives: an ordered comparison is then false, an unordered
    // one true. It matters when negating a test. With a NaN, the ordered a < b is false, so its
    // negation is true; the matching direct form is FPGreaterThanEqual with ordered set to false,
    // not the default.
    [[nodiscard]] U1 FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPIsNan(const F32F64& value);
    [[nodiscard]] U1 FPIsInf(const F32F64& value);
    [[nodiscard]] U1 FPCmpClass32(const F32& value, const U32& op);
    // Ordered means that neither operand is NaN, and unordered that at least one is. An ordinary
    // value is ordered with itself, so passing the same value twice tests that value alone.
    [[nodiscard]] U1 FPOrdered(const F32F64& lhs, const F32F64& rhs);
    [[nodiscard]] U1 FPUnordered(const F32F64& lhs, const F32F64& rhs);

    // Integers and bits.
    [[nodiscard]] U32U64 IAdd(const U32U64& a, const U32U64& b);
    // Add, subtract and low multiply need no is_signed, because in two's complement the low bits
    // are the same either way: 0xFFFFFFFF + 1 is 0 whether the first operand is read as -1 or as
    // 4294967295.
    [[nodiscard]] U32U64 ISub(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 IMul(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 INeg(const U32U64& value);
    // The high half does depend on the sign, unlike IMul's result. For 0xFFFFFFFF times 2 the
    // unsigned product is 0x1FFFFFFFE, so the high word is 1; read as -1 times 2 it is -2, so the
    // high word is 0xFFFFFFFF. The default is unsigned, so signed code has to ask.
    [[nodiscard]] U32 IMulHi(const U32& a, const U32& b, bool is_signed = false);
    // 0xFFFFFFFE / 2 is 0x7FFFFFFF unsigned but -1, or 0xFFFFFFFF, signed. U32 does not carry the
    // sign, so the choice must be made at each call.
    [[nodiscard]] U32 IDiv(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IMod(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IAbs(const U32& value);
    // The shift count is a U32 even when base is U64; do not widen it to match.
    [[nodiscard]] U32U64 ShiftLeftLogical(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightLogical(const U32U64& base, const U32& shift);
    // Fills from the top with copies of the sign bit: 0x80000000 shifted by 4 gives 0xF8000000,
    // where the logical form gives 0x08000000.
    [[nodiscard]] U32U64 ShiftRightArithmetic(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 BitwiseAnd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseOr(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseXor(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseNot(const U32U64& value);
    // insert holds the new field in its low bits, not already shifted into place: base 0xFFFF with
    // insert 0x5, offset 4 and count 4 becomes 0xFF5F. offset and count stay U32 for a 64-bit
    // base.
    [[nodiscard]] U32U64 BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                                        const U32& count);
    // is_signed extends the field's top bit through the result: from 0xF0 with offset 4 and count
    // 4, the unsigned field is 15 and the signed one is -1.
    [[nodiscard]] U32 BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                                      bool is_signed = false);
    [[nodiscard]] U32 BitReverse(const U32& value);
    [[nodiscard]] U32 BitCount(const U32U64& value);
    [[nodiscard]] U32 MaskedBitCount(const U32& value, const U32& mask, bool flag);
    [[nodiscard]] U32 FindSMsb(const U32& value);
    [[nodiscard]] U32 FindUMsb(const U32U64& value);
    [[nodiscard]] U32 FindILsb(const U32U64& value);
    [[nodiscard]] U32 SMin(const U32& a, const U32& b);
    [[nodiscard]] U32 UMin(const U32& a, const U32& b);
    [[nodiscard]] U32 IMin(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMax(const U32& a, const U32& b);
    [[nodiscard]] U32 UMax(const U32& a, const U32& b);
    [[nodiscard]] U32 IMax(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SClamp(const U32& value, const U32& min, const U32& max);
    [[nodiscard]] U32 UClamp(const U32& value, const U32& min, const U32& max);

    // The ordering tests need is_signed: 0xFFFFFFFF is below 0 when signed and above it when
    // unsigned.
    [[nodiscard]] U1 ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    // Equality compares bits, so it gives the same answer for signed and unsigned operands and
    // takes no flag.
    [[nodiscard]] U1 IEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 INotEqual(const U32U64& lhs, const U32U64& rhs);

    // Conversions; sizes are bit counts.
    [[nodiscard]] U32 ConvertFToS(size_t bitsize, const F32F64& value);
    // The result type is U32 whatever bitsize is, so a narrower conversion is still handed on in a
    // 32-bit value.
    [[nodiscard]] U32 ConvertFToU(size_t bitsize, const F32F64& value);
    [[nodiscard]] U32 ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value);
    // The destination size comes first: (32, 16, value) turns a 16-bit integer into an F32. Both
    // sizes are size_t, so a swapped pair compiles.
    [[nodiscard]] F32F64 ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    [[nodiscard]] F32F64 ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    [[nodiscard]] F32F64 ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed,
                                     const Value& value);
    // Widening here fills with zeros, while SConvert copies the sign bit: the U8 0xFF becomes
    // 0x000000FF here and 0xFFFFFFFF there. Narrowing keeps the low bits in both.
    [[nodiscard]] U8U16U32U64 UConvert(size_t result_bitsize, const U8U16U32U64& value);
    [[nodiscard]] U8U16U32U64 SConvert(size_t result_bitsize, const U8U16U32U64& value);
    [[nodiscard]] F16F32F64 FPConvert(size_t result_bitsize, const F16F32F64& value);

    // Selects, bit casts, composites and packing.
    [[nodiscard]] Value Select(const U1& condition, const Value& true_value,
                               const Value& false_value);
    // Dest comes first so that callers name only it and Source is deduced, as in
    // BitCast<F32>(bits). Deduction uses the argument's static type, so pass a U32 or F32 and not
    // a union type such as U32F32. The supported pairs are declared after the class.
    template <typename Dest, typename Source>
    [[nodiscard]] Dest BitCast(const Source& value);

    // The IR's vector types are U32 and F32 with two, three or four components, so the elements of
    // one vector must share a type. The overload taking a span serves callers whose component
    // count varies.
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                           const Value& e4);
    [[nodiscard]] Value CompositeConstruct(std::span<const Value> values);
    // element is a host integer counted from 0, so a component index computed by the shader cannot
    // be expressed with it.
    [[nodiscard]] Value CompositeExtract(const Value& vector, size_t element);
    [[nodiscard]] Value CompositeInsert(const Value& vector, const Value& object, size_t element);
    // The number of comp arguments sets the width of the result, not the width of the inputs.
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                         size_t comp1);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                         size_t comp1, size_t comp2);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                         size_t comp1, size_t comp2, size_t comp3);

    [[nodiscard]] U64 PackUint2x32(const Value& vector);
    [[nodiscard]] Value UnpackUint2x32(const U64& value);
    [[nodiscard]] F64 PackDouble2x32(const Value& vector);
    [[nodiscard]] Value UnpackDouble2x32(const F64& value);
    // The same bits mean different values under different number formats: a 16-bit field of 0xFFFF
    // is 1.0 as Unorm and 65535 as Uint. Pack and Unpack undo each other only when given the same
    // number_format. This holds for the layouts below too, whose fields also add up to one 32-bit
    // word.
    [[nodiscard]] U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);

    // Shared memory, constants and counters.
    [[nodiscard]] Value LoadShared(int bit_size, bool is_signed, const U32& offset,
                                   bool is_gds = false);
    // There is no is_signed as in LoadShared: the sign matters when a narrow value is widened, not
    // when it is stored. Here the value comes before the offset, while the atomics below take the
    // address first.
    void WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds = false);
    // is_gds has no default in the atomics, unlike in LoadShared and WriteShared, so each call
    // must say which memory it means.
    [[nodiscard]] U32U64 SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds);
    // data is the new value and cmp the expected one, the reverse of the order in std::atomic's
    // compare_exchange. Both have the same type, so a swap compiles.
    [[nodiscard]] U32U64 SharedAtomicCmpSwap(const U32& address, const U32U64& data,
                                             const U32U64& cmp, bool is_gds);
    // GCN's wrapping forms: inc stores (old >= data) ? 0 : old + 1, dec
    // (old == 0 || old > data) ? data : old - 1, unsigned.
    [[nodiscard]] U32U64 SharedAtomicInc(const U32& address, const U32U64& data, bool is_gds);
    // data is the wrap limit, not a step. With data 3, repeated inc runs 0, 1, 2, 3, 0 and
    // repeated dec runs 3, 2, 1, 0, 3. An old value of 5, beyond the limit, goes to 0 under inc
    // and to 3 under dec.
    [[nodiscard]] U32U64 SharedAtomicDec(const U32& address, const U32U64& data, bool is_gds);

    [[nodiscard]] U32 ReadConst(const Value& base, const U32& offset);
    // The one buffer access whose info may be left out; the loads, stores and atomics below
    // require it.
    [[nodiscard]] U32 ReadConstBuffer(const Value& handle, const U32& index,
                                      BufferInstInfo info = {});
    [[nodiscard]] U32 DataAppend(const U32& counter);
    [[nodiscard]] U32 DataConsume(const U32& counter);

    // Buffers.
    [[nodiscard]] U8 LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] U16 LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info);
    // Returns Value because the type depends on num_dwords: one dword is a scalar, two to four are
    // a vector. The IR has no wider vector type, so longer loads have to be split.
    [[nodiscard]] Value LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    [[nodiscard]] U64 LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] Value LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    [[nodiscard]] Value LoadBufferFormat(const Value& handle, const Value& address,
                                         BufferInstInfo info);
    void StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                       BufferInstInfo info);
    void StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                        BufferInstInfo info);
    // num_dwords and the component count of data describe the same thing and must agree: 3 goes
    // with a U32x3.
    void StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                        BufferInstInfo info);
    void StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                           BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicIAdd(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicISub(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    // Signedness is a host flag here and in BufferAtomicIMax, as memory holds plain bits. The F
    // forms compare as floats instead.
    [[nodiscard]] Value BufferAtomicIMin(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicIMax(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFMin(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFMax(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicInc(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicDec(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicAnd(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicOr(const Value& handle, const Value& address,
                                       const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicXor(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicSwap(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    // The new value precedes the expected one, as in SharedAtomicCmpSwap. Both are untyped Values,
    // so nothing in the signature catches a swap.
    [[nodiscard]] Value BufferAtomicCmpSwap(const Value& handle, const Value& address,
                                            const Value& value, const Value& cmp_value,
                                            BufferInstInfo info);
    // Comparing as floats is not comparing bits: 0.0 equals -0.0 although their bits differ, and a
    // NaN equals nothing, itself included.
    [[nodiscard]] Value BufferAtomicFCmpSwap(const Value& handle, const Value& address,
                                             const Value& value, const Value& cmp_value,
                                             BufferInstInfo info);

    // Images.
    [[nodiscard]] Value ImageHandle(const Value& first_half, const Value& second_half);
    // Takes image and sampler as separate handles and the address operands as four unsorted
    // groups. The sampling calls below take one handle and operands already split into coords,
    // bias or lod, and offset.
    [[nodiscard]] Value ImageSampleRaw(const Value& image_handle, const Value& sampler_handle,
                                       const Value& address1, const Value& address2,
                                       const Value& address3, const Value& address4,
                                       TextureInstInfo info);
    // An implicit level comes from how coords change between neighbouring pixels, so it needs a
    // stage that has such derivatives; elsewhere use the explicit form. bias here and lod there
    // are both F32 in the same position, so choosing the wrong method still compiles.
    [[nodiscard]] Value ImageSampleImplicitLod(const Value& handle, const Value& coords,
                                               const F32& bias, const Value& offset,
                                               TextureInstInfo info);
    [[nodiscard]] Value ImageSampleExplicitLod(const Value& handle, const Value& coords,
                                               const F32& lod, const Value& offset,
                                               TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& bias,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& lod,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageGather(const Value& handle, const Value& coords, const Value& offset,
                                    TextureInstInfo info);
    // dref follows offset here, while in the Dref sampling calls it comes straight after coords.
    [[nodiscard]] Value ImageGatherDref(const Value& handle, const Value& coords,
                                        const Value& offset, const F32& dref, TextureInstInfo info);
    [[nodiscard]] Value ImageGradient(const Value& handle, const Value& coords,
                                      const Value& derivatives_dx, const Value& derivatives_dy,
                                      const Value& offset, const F32& lod_clamp,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageQueryDimension(const Value& handle, const U32& lod,
                                            const U1& skip_mips, TextureInstInfo info);
    [[nodiscard]] Value ImageQueryLod(const Value& handle, const Value& coords,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageRead(const Value& handle, const Value& coords, const U32& lod,
                                  const U32& multisampling, TextureInstInfo info);
    void ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                    const U32& multisampling, const Value& color, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIAdd(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    // Takes the signedness as a flag, where ImageAtomicSMin and ImageAtomicUMin fix it by name;
    // ImageAtomicIMax relates to its S and U forms in the same way.
    [[nodiscard]] Value ImageAtomicIMin(const Value& handle, const Value& coords,
                                        const Value& value, bool is_signed, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIMax(const Value& handle, const Value& coords,
                                        const Value& value, bool is_signed, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicInc(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicDec(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicAnd(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicOr(const Value& handle, const Value& coords, const Value& value,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicXor(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicExchange(const Value& handle, const Value& coords,
                                            const Value& value, TextureInstInfo info);
    // As in the buffer and shared forms, the new value comes first and the expected one second.
    [[nodiscard]] Value ImageAtomicCmpSwap(const Value& handle, const Value& coords,
                                           const Value& value, const Value& cmp,
                                           TextureInstInfo info);

    // The four cube calls each describe one aspect of the same direction, so pass identical x, y
    // and z to all of them; otherwise the face and its coordinates do not belong together.
    [[nodiscard]] F32 CubeFaceIndex(const F32& x, const F32& y, const F32& z);
    [[nodiscard]] F32 CubeFaceCoordS(const F32& x, const F32& y, const F32& z);
    [[nodiscard]] F32 CubeFaceCoordT(const F32& x, const F32& y, const F32& z);
    [[nodiscard]] F32 CubeFaceMajorAxis(const F32& x, const F32& y, const F32& z);

private:
    // One new instruction with the given flag word; returns its result.
    Value Emit(Opcode op, u32 flags, std::initializer_list<Value> args);
    // Shortcut for instructions whose flag word is zero; one that carries flags has to call Emit
    // directly. T must fit the result type in the opcode's table row, and args must follow that
    // row's operand order. The empty default serves opcodes without operands.
    template <typename T = Value>
    T Make(Opcode op, std::initializer_list<Value> args = {}) {
        return T{Emit(op, 0, args)};
    }
};

// These specialisations must be declared before any use that would instantiate the primary
// template, so they stay in the header even though their bodies are elsewhere. T is deduced from
// the declared return type.
template <>
U32 IREmitter::GetScalarReg(IR::ScalarReg reg);
template <>
F32 IREmitter::GetScalarReg(IR::ScalarReg reg);
template <>
U32 IREmitter::GetVectorReg(IR::VectorReg reg);
template <>
F32 IREmitter::GetVectorReg(IR::VectorReg reg);
// U1 to U32 has no reverse among these pairs; the F32 and F16 casts each come in both directions,
// between types of equal width.
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value);
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value);
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value);
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value);
template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value);

} // namespace Shader::IR

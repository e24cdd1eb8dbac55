/*
 * Declares the functions that turn IR instructions into SPIR-V. All of them write through the
 * EmitContext passed first, which is the state they share, and those returning Id hand back the
 * SPIR-V value that later emitters take as an operand. Parameter types separate two kinds of
 * operand: an Id stands for a value of the generated shader, while u32, bool and enum parameters
 * are numbers already fixed when the SPIR-V is written. Families with equal signatures are stamped
 * out by short-lived macros, each undefined again before the header ends, so includers see only
 * functions.
 */
#pragma once
// One emitter per IR opcode, named Emit + the opcode. The dispatch derives
// each call's arguments from these signatures.

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

using IR::Inst;
using IR::Value;

// Skeleton: phis, aliases and register accesses that SSA removes.
Id EmitPhi(EmitContext& ctx, Inst* inst);
// Returns void rather than Id, as do the stores, attribute writes and barriers below: no SPIR-V
// value comes out, so no other instruction can use a result of it.
void EmitVoid(EmitContext& ctx);
// Takes the IR operand itself as a Value, not an Id, so the emitter decides how to resolve it.
Id EmitConditionRef(EmitContext& ctx, const Value& value);
Id EmitGetPcLo(EmitContext& ctx, const Value& value);
// Only the context is passed, so a register or variable operand never reaches the stub. The
// definitions must not return, for instance by throwing, because returning from a [[noreturn]]
// function is undefined behaviour. Emission therefore cannot continue past one of these opcodes,
// and they have to be gone from the IR beforehand.
#define REGISTER_STUB(name) [[noreturn]] void Emit##name(EmitContext& ctx);
// Expands to [[noreturn]] void EmitGetScc(EmitContext& ctx); with the semicolon supplied by the
// macro, which is why the uses carry none.
REGISTER_STUB(GetScc)
REGISTER_STUB(GetExec)
REGISTER_STUB(GetVcc)
REGISTER_STUB(GetVccLo)
REGISTER_STUB(GetVccHi)
REGISTER_STUB(GetM0)
REGISTER_STUB(SetScc)
REGISTER_STUB(SetExec)
REGISTER_STUB(SetVcc)
REGISTER_STUB(SetVccLo)
REGISTER_STUB(SetVccHi)
REGISTER_STUB(SetM0)
REGISTER_STUB(GetScalarRegister)
REGISTER_STUB(SetScalarRegister)
REGISTER_STUB(GetVectorRegister)
REGISTER_STUB(SetVectorRegister)
REGISTER_STUB(GetVirtualRegister)
REGISTER_STUB(SetVirtualRegister)
REGISTER_STUB(GetGotoVariable)
REGISTER_STUB(SetGotoVariable)
#undef REGISTER_STUB

// Special, barrier and undefined values.
void EmitPrologue(EmitContext& ctx);
// Belongs after the shader's last position write, since the corrections declared next work on the
// output that is already there.
void EmitEpilogue(EmitContext& ctx);
// Vertex-stage corrections the epilogue applies to the position output.
void ConvertDepthMode(EmitContext& ctx);
// Like ConvertDepthMode it lacks the Emit prefix, because it is a helper of the epilogue and
// answers to no opcode of its own.
void ConvertPositionToClipSpace(EmitContext& ctx);
void EmitDiscard(EmitContext& ctx);
// The condition is a value of the generated shader, so the test is made when the shader runs and
// not while emitting.
void EmitDiscardCond(EmitContext& ctx, Id condition);
// The signature has a fixed number of slots: four arguments are passed whatever the format asks
// for.
void EmitDebugPrint(EmitContext& ctx, Inst* inst, Id fmt, Id a0, Id a1, Id a2, Id a3);
void EmitBarrier(EmitContext& ctx);
void EmitWorkgroupMemoryBarrier(EmitContext& ctx);
void EmitDeviceMemoryBarrier(EmitContext& ctx);
void EmitSubgroupBarrier(EmitContext& ctx);
// The doubled word is the Emit prefix followed by the opcode EmitVertex; the same goes for
// EmitEmitPrimitive. In SPIR-V, output variables are undefined after a vertex is emitted, so each
// vertex needs its outputs written again before the next call.
void EmitEmitVertex(EmitContext& ctx);
void EmitEmitPrimitive(EmitContext& ctx);
// An undefined value still has a type in SPIR-V, hence one emitter for each result type.
Id EmitUndefU1(EmitContext& ctx);
Id EmitUndefU8(EmitContext& ctx);
Id EmitUndefU16(EmitContext& ctx);
Id EmitUndefU32(EmitContext& ctx);
Id EmitUndefU32x2(EmitContext& ctx);
Id EmitUndefU32x3(EmitContext& ctx);
Id EmitUndefU32x4(EmitContext& ctx);
Id EmitUndefF32(EmitContext& ctx);
Id EmitUndefU64(EmitContext& ctx);
Id EmitMemtime(EmitContext& ctx);

// Interface, user data and buffers.
Id EmitReadConst(EmitContext& ctx, Inst* inst, Id base, Id offset);
// The buffer is chosen at emission through handle, while index may be computed by the running
// shader.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index);
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg);
// Attribute, component and index are all fixed at emission. The U1 form below drops comp and the
// U32 form drops index, so the three are not interchangeable.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, u32 comp, u32 index);
Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attr, u32 index);
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp);
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 comp);
Id EmitGetPatch(EmitContext& ctx, IR::Patch patch);
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value);
// Vertex, attribute and component are Ids here, unlike in EmitGetAttribute, so the shader may
// index them with values it computes.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp);
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr, Id comp);
// The name must match its opcode letter for letter, so rename both together or neither.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp);
#define BUFFER_ACCESS(type)                                                                        \
    Id EmitLoadBuffer##type(EmitContext& ctx, Inst* inst, u32 handle, Id address);                 \
    void EmitStoreBuffer##type(EmitContext& ctx, Inst* inst, u32 handle, Id address, Id value);
// Yields EmitLoadBufferU8, which returns the loaded value, and EmitStoreBufferU8, which takes one
// more operand and returns nothing. A new type added to this list needs both definitions.
BUFFER_ACCESS(U8)
BUFFER_ACCESS(U16)
BUFFER_ACCESS(U32)
BUFFER_ACCESS(U32x2)
BUFFER_ACCESS(U32x3)
BUFFER_ACCESS(U32x4)
BUFFER_ACCESS(U64)
BUFFER_ACCESS(F32)
BUFFER_ACCESS(F32x2)
BUFFER_ACCESS(F32x3)
BUFFER_ACCESS(F32x4)
BUFFER_ACCESS(FormatF32)
#undef BUFFER_ACCESS

// Shared memory.
Id EmitLoadSharedU16(EmitContext& ctx, Id offset);
// No handle is needed, in contrast to the buffer accesses: a workgroup has one shared memory, and
// offset alone says where.
Id EmitLoadSharedU32(EmitContext& ctx, Id offset);
Id EmitLoadSharedU64(EmitContext& ctx, Id offset);
void EmitWriteSharedU16(EmitContext& ctx, Id offset, Id value);
void EmitWriteSharedU32(EmitContext& ctx, Id offset, Id value);
void EmitWriteSharedU64(EmitContext& ctx, Id offset, Id value);
#define SHARED_ATOMIC(name)                                                                        \
    Id EmitSharedAtomic##name##32(EmitContext & ctx, Id offset, Id value);                         \
    Id EmitSharedAtomic##name##64(EmitContext & ctx, Id offset, Id value);
// The macro adds the width itself, so this line declares EmitSharedAtomicIAdd32 and
// EmitSharedAtomicIAdd64. An operation listed here has to be defined in both widths.
SHARED_ATOMIC(IAdd)
SHARED_ATOMIC(ISub)
SHARED_ATOMIC(SMin)
SHARED_ATOMIC(UMin)
SHARED_ATOMIC(SMax)
SHARED_ATOMIC(UMax)
SHARED_ATOMIC(And)
SHARED_ATOMIC(Or)
SHARED_ATOMIC(Xor)
#undef SHARED_ATOMIC
Id EmitSharedAtomicInc32(EmitContext& ctx, Id offset, Id value);
Id EmitSharedAtomicInc64(EmitContext& ctx, Id offset, Id value);
Id EmitSharedAtomicDec32(EmitContext& ctx, Id offset, Id value);
Id EmitSharedAtomicDec64(EmitContext& ctx, Id offset, Id value);
// The operand order is value, then cmp. Both are Ids, so swapping them still compiles.
Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id offset, Id value, Id cmp);
Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id offset, Id value, Id cmp);

// Buffer atomics.
#define BUFFER_ATOMIC(name)                                                                        \
    Id EmitBufferAtomic##name(EmitContext& ctx, Inst* inst, u32 handle, Id address, Id value);
// Here the width is part of the macro argument, as not every operation has both: IAdd comes in 32
// and 64 bits, ISub only in 32.
BUFFER_ATOMIC(IAdd32)
BUFFER_ATOMIC(IAdd64)
BUFFER_ATOMIC(ISub32)
BUFFER_ATOMIC(SMin32)
BUFFER_ATOMIC(SMin64)
BUFFER_ATOMIC(UMin32)
BUFFER_ATOMIC(UMin64)
BUFFER_ATOMIC(FMin32)
BUFFER_ATOMIC(SMax32)
BUFFER_ATOMIC(SMax64)
BUFFER_ATOMIC(UMax32)
BUFFER_ATOMIC(UMax64)
BUFFER_ATOMIC(FMax32)
BUFFER_ATOMIC(And32)
BUFFER_ATOMIC(Or32)
BUFFER_ATOMIC(Xor32)
BUFFER_ATOMIC(Swap32)
#undef BUFFER_ATOMIC
Id EmitBufferAtomicInc32(EmitContext& ctx, Inst* inst, u32 handle, Id address, Id value);
Id EmitBufferAtomicDec32(EmitContext& ctx, Inst* inst, u32 handle, Id address, Id value);
// One operand more than BUFFER_ATOMIC provides, so it is written out; value again comes before
// cmp.
Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, Inst* inst, u32 handle, Id address, Id value,
                             Id cmp);
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, Inst* inst, u32 handle, Id address, Id value,
                              Id cmp);

// Composites.
Id EmitCompositeConstructU32x2(EmitContext& ctx, Inst* inst, Id e1, Id e2);
Id EmitCompositeConstructU32x3(EmitContext& ctx, Inst* inst, Id e1, Id e2, Id e3);
Id EmitCompositeConstructU32x4(EmitContext& ctx, Inst* inst, Id e1, Id e2, Id e3, Id e4);
// Both operands go into a nested composite, so each of them is a two-component vector rather than
// a scalar.
Id EmitCompositeConstructU32x2x2(EmitContext& ctx, Inst* inst, Id e1, Id e2);
// The index is a plain number because SPIR-V's OpCompositeExtract takes literal indices; a
// position computed by the shader cannot be passed here.
Id EmitCompositeExtractU32x2(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractU32x3(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractU32x4(EmitContext& ctx, Id composite, u32 index);
// SSA values never change, so the result is a new composite with one element replaced, and the Id
// passed in still names the old one.
Id EmitCompositeInsertU32x2(EmitContext& ctx, Id composite, Id object, u32 index);
Id EmitCompositeInsertU32x3(EmitContext& ctx, Id composite, Id object, u32 index);
Id EmitCompositeInsertU32x4(EmitContext& ctx, Id composite, Id object, u32 index);
// Selectors are literals, as in OpVectorShuffle, where numbering runs through the first vector and
// on into the second: with two-component inputs, 0 and 1 pick from a, 2 and 3 from b.
Id EmitCompositeShuffleU32x2(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1);
Id EmitCompositeShuffleU32x3(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2);
Id EmitCompositeShuffleU32x4(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2, u32 i3);
Id EmitCompositeConstructF32x2(EmitContext& ctx, Inst* inst, Id e1, Id e2);
Id EmitCompositeConstructF32x3(EmitContext& ctx, Inst* inst, Id e1, Id e2, Id e3);
Id EmitCompositeConstructF32x4(EmitContext& ctx, Inst* inst, Id e1, Id e2, Id e3, Id e4);
Id EmitCompositeConstructF32x2x2(EmitContext& ctx, Inst* inst, Id e1, Id e2);
Id EmitCompositeExtractF32x2(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractF32x3(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractF32x4(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeInsertF32x2(EmitContext& ctx, Id composite, Id object, u32 index);
Id EmitCompositeInsertF32x3(EmitContext& ctx, Id composite, Id object, u32 index);
Id EmitCompositeInsertF32x4(EmitContext& ctx, Id composite, Id object, u32 index);
Id EmitCompositeShuffleF32x2(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1);
Id EmitCompositeShuffleF32x3(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2);
Id EmitCompositeShuffleF32x4(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2, u32 i3);

// Select, bit casts and packing.
Id EmitSelectU1(EmitContext& ctx, Id cond, Id a, Id b);
Id EmitSelectU32(EmitContext& ctx, Id cond, Id a, Id b);
Id EmitSelectF32(EmitContext& ctx, Id cond, Id a, Id b);
Id EmitSelectU64(EmitContext& ctx, Id cond, Id a, Id b);
// These five macros serve the rest of the header and are undefined at its end. UNARY(FPAbs32)
// becomes Id EmitFPAbs32(EmitContext& ctx, Id value);
#define UNARY(name) Id Emit##name(EmitContext& ctx, Id value);
// Also sits beneath the paired comparisons: FP_COMPARE(OrdEqual) gives EmitFPOrdEqual32 and
// EmitFPOrdEqual64. In SPIR-V, an ordered comparison is false when an operand is NaN, an unordered
// one true, so the two sets differ only for NaN.
#define BINARY(name) Id Emit##name(EmitContext& ctx, Id a, Id b);
#define TERNARY(name) Id Emit##name(EmitContext& ctx, Id a, Id b, Id c);
// Adds the IR instruction, for emitters that need more than the operand values. Moving an opcode
// between BINARY and BINARY_INST changes its signature, so the definition must change too;
// otherwise the two are separate overloads and callers fail to link.
#define BINARY_INST(name) Id Emit##name(EmitContext& ctx, Inst* inst, Id a, Id b);
#define TERNARY_INST(name) Id Emit##name(EmitContext& ctx, Inst* inst, Id a, Id b, Id c);
// Bit casts keep the bits and change only the type: 1.0 as F32 becomes 0x3F800000 as U32. The
// conversions further down change the bits to keep the value.
UNARY(BitCastU16F16)
UNARY(BitCastU32F32)
UNARY(BitCastF16U16)
UNARY(BitCastF32U32)
UNARY(PackUint2x32)
UNARY(UnpackUint2x32)
UNARY(PackDouble2x32)
UNARY(UnpackDouble2x32)
UNARY(PackUnorm2x16)
UNARY(UnpackUnorm2x16)
UNARY(PackSnorm2x16)
UNARY(UnpackSnorm2x16)
UNARY(PackUint2x16)
UNARY(UnpackUint2x16)
UNARY(PackSint2x16)
UNARY(UnpackSint2x16)
UNARY(PackHalf2x16)
UNARY(UnpackHalf2x16)
UNARY(PackUnorm4x8)
UNARY(UnpackUnorm4x8)
UNARY(PackSnorm4x8)
UNARY(UnpackSnorm4x8)
UNARY(PackUint4x8)
UNARY(UnpackUint4x8)
UNARY(PackSint4x8)
UNARY(UnpackSint4x8)
UNARY(PackUfloat10_11_11)
UNARY(UnpackUfloat10_11_11)
UNARY(PackUnorm2_10_10_10)
UNARY(UnpackUnorm2_10_10_10)
UNARY(PackSnorm2_10_10_10)
UNARY(UnpackSnorm2_10_10_10)
UNARY(PackUint2_10_10_10)
UNARY(UnpackUint2_10_10_10)
UNARY(PackSint2_10_10_10)
UNARY(UnpackSint2_10_10_10)

// Floating point.
UNARY(FPAbs32)
UNARY(FPAbs64)
BINARY_INST(FPAdd32)
BINARY_INST(FPAdd64)
BINARY_INST(FPSub32)
TERNARY_INST(FPFma32)
TERNARY_INST(FPFma64)
BINARY(FPMax32)
BINARY(FPMax64)
BINARY(FPMin32)
BINARY(FPMin64)
TERNARY(FPMinTri32)
TERNARY(FPMaxTri32)
TERNARY(FPMedTri32)
BINARY_INST(FPMul32)
BINARY_INST(FPMul64)
BINARY_INST(FPDiv32)
BINARY_INST(FPDiv64)
UNARY(FPNeg32)
UNARY(FPNeg64)
UNARY(FPRecip32)
UNARY(FPRecip64)
UNARY(FPRecipSqrt32)
UNARY(FPRecipSqrt64)
UNARY(FPSqrt)
UNARY(FPSin)
UNARY(FPExp2)
BINARY(FPPow)
BINARY(FPLdexp)
UNARY(FPCos)
UNARY(FPLog2)
UNARY(FPSaturate32)
UNARY(FPSaturate64)
TERNARY(FPClamp32)
TERNARY(FPClamp64)
UNARY(FPRoundEven32)
UNARY(FPRoundEven64)
UNARY(FPFloor32)
UNARY(FPFloor64)
UNARY(FPCeil32)
UNARY(FPCeil64)
UNARY(FPTrunc32)
UNARY(FPTrunc64)
UNARY(FPFract32)
UNARY(FPFract64)
UNARY(FPFrexpSig32)
UNARY(FPFrexpSig64)
UNARY(FPFrexpExp32)
UNARY(FPFrexpExp64)
#define FP_COMPARE(name) BINARY(FP##name##32) BINARY(FP##name##64)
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
UNARY(FPIsNan32)
UNARY(FPIsNan64)
UNARY(FPIsInf32)
UNARY(FPIsInf64)
[[noreturn]] void EmitFPCmpClass32(EmitContext& ctx);

// Integer.
BINARY_INST(IAdd32)
BINARY(IAdd64)
BINARY(ISub32)
BINARY(ISub64)
BINARY(IMul32)
BINARY(IMul64)
BINARY(SMulHi)
BINARY(UMulHi)
BINARY(SDiv32)
BINARY(UDiv32)
BINARY(SMod32)
BINARY(UMod32)
UNARY(INeg32)
UNARY(INeg64)
UNARY(IAbs32)
BINARY(ShiftLeftLogical32)
BINARY(ShiftLeftLogical64)
BINARY(ShiftRightLogical32)
BINARY(ShiftRightLogical64)
BINARY(ShiftRightArithmetic32)
BINARY(ShiftRightArithmetic64)
BINARY_INST(BitwiseAnd32)
BINARY_INST(BitwiseAnd64)
BINARY_INST(BitwiseOr32)
BINARY_INST(BitwiseOr64)
BINARY_INST(BitwiseXor32)
BINARY_INST(BitwiseXor64)
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count);
// Spelled out in both widths because four operands are one more than TERNARY covers.
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count);
// The signed form copies the field's top bit upwards, the unsigned form fills with zeros: four
// bits taken at offset 4 from 0xF0 give -1 signed and 15 unsigned.
TERNARY_INST(BitFieldSExtract)
TERNARY_INST(BitFieldUExtract)
UNARY(BitReverse32)
UNARY(BitCount32)
UNARY(BitCount64)
UNARY(BitwiseNot32)
UNARY(BitwiseNot64)
Id EmitMaskedBitCount32(EmitContext& ctx, Id a, Id b, bool hi);
// For a zero input, the GLSL.std.450 instructions of these names give -1, not a bit position. They
// also accept only 32-bit components, so they cannot be applied directly to a 64-bit operand.
UNARY(FindSMsb32)
UNARY(FindUMsb32)
UNARY(FindUMsb64)
UNARY(FindILsb32)
UNARY(FindILsb64)
BINARY(SMin32)
BINARY(UMin32)
BINARY(SMax32)
BINARY(UMax32)
TERNARY(SMinTri32)
TERNARY(UMinTri32)
TERNARY(SMaxTri32)
TERNARY(UMaxTri32)
TERNARY(SMedTri32)
TERNARY(UMedTri32)
TERNARY_INST(SClamp32)
TERNARY_INST(UClamp32)
#define INT_COMPARE(name) BINARY(name##32) BINARY(name##64)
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

// Logical and conversions.
BINARY(LogicalOr)
BINARY(LogicalAnd)
BINARY(LogicalXor)
UNARY(LogicalNot)
UNARY(ConvertS32F32)
UNARY(ConvertS32F64)
UNARY(ConvertU32F32)
UNARY(ConvertF16F32)
UNARY(ConvertF32F16)
UNARY(ConvertF32F64)
UNARY(ConvertF64F32)
UNARY(ConvertF32S32)
UNARY(ConvertF32U32)
UNARY(ConvertF64S32)
UNARY(ConvertF64U32)
UNARY(ConvertF32U16)
UNARY(ConvertU16U32)
UNARY(ConvertU32U16)
UNARY(ConvertU64U32)
UNARY(ConvertU8U32)
UNARY(ConvertU32U8)
UNARY(ConvertS32S8)
UNARY(ConvertS32S16)

// Images.
[[noreturn]] void EmitImageHandle(EmitContext& ctx);
// Neither this nor EmitImageHandle returns, so both opcodes must have been replaced before
// emission starts.
[[noreturn]] void EmitImageSampleRaw(EmitContext& ctx);
// Offset arrives as the IR value and not as an Id, which lets the emitter look at how it was
// built. Implicit level of detail relies on derivatives between neighbouring invocations, so it
// does not suit every shader stage.
Id EmitImageSampleImplicitLod(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id bias,
                              const IR::Value& offset);
// Takes lod where the implicit form takes bias. Both are Ids in the same position, so the compiler
// will not notice a mix-up.
Id EmitImageSampleExplicitLod(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id lod,
                              const IR::Value& offset);
Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id dref,
                                  Id bias, const IR::Value& offset);
Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id dref,
                                  Id lod, const IR::Value& offset);
Id EmitImageGather(EmitContext& ctx, Inst* inst, u32 handle, Id coords, const IR::Value& offset);
// The depth reference comes last, after offset, whereas the Dref sample emitters have it directly
// after coords.
Id EmitImageGatherDref(EmitContext& ctx, Inst* inst, u32 handle, Id coords, const IR::Value& offset,
                       Id dref);
Id EmitImageGradient(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, Id lod_clamp);
// has_mips is settled at emission, while lod is a value of the generated shader.
Id EmitImageQueryDimensions(EmitContext& ctx, Inst* inst, u32 handle, Id lod, bool has_mips);
Id EmitImageQueryLod(EmitContext& ctx, Inst* inst, u32 handle, Id coords);
Id EmitImageRead(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id lod, Id ms);
void EmitImageWrite(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id lod, Id ms, Id color);
Id EmitImageAtomicInc32(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id value);
Id EmitImageAtomicDec32(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id value);
// The four cube emitters each return one part of a cube lookup; their results only fit together
// when given the same x, y and z.
Id EmitCubeFaceIndex(EmitContext& ctx, Id x, Id y, Id z);
Id EmitCubeFaceCoordS(EmitContext& ctx, Id x, Id y, Id z);
Id EmitCubeFaceCoordT(EmitContext& ctx, Id x, Id y, Id z);
Id EmitCubeFaceMajorAxis(EmitContext& ctx, Id x, Id y, Id z);

// Image atomics.
#define IMAGE_ATOMIC(name)                                                                         \
    Id EmitImageAtomic##name(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id value);
// All the image atomics are 32 bits wide, with the width in the argument. The plain swap is called
// Exchange32 here but Swap32 among the buffer atomics.
IMAGE_ATOMIC(IAdd32)
IMAGE_ATOMIC(SMin32)
IMAGE_ATOMIC(UMin32)
IMAGE_ATOMIC(SMax32)
IMAGE_ATOMIC(UMax32)
IMAGE_ATOMIC(FMax32)
IMAGE_ATOMIC(FMin32)
IMAGE_ATOMIC(And32)
IMAGE_ATOMIC(Or32)
IMAGE_ATOMIC(Xor32)
IMAGE_ATOMIC(Exchange32)
#undef IMAGE_ATOMIC
Id EmitImageAtomicCmpSwap32(EmitContext& ctx, Inst* inst, u32 handle, Id coords, Id value, Id cmp);

// Wave operations.
Id EmitLaneId(EmitContext& ctx);
[[noreturn]] void EmitWarpId(EmitContext& ctx);
// The macro calls the operands just a and b, both Ids, so the compiler does not check that value
// and lane are in the right order.
BINARY(QuadBroadcast)
BINARY(Shuffle)
BINARY(ShuffleXor)
BINARY_INST(ReadFirstLane)
BINARY(ReadLane)
Id EmitWriteLane(EmitContext& ctx, Id value, Id write_value, Id lane);
// A SPIR-V ballot packs one bit per invocation into four 32-bit words, so invocation 33 has bit 1
// of the second word. The inverse operation reads back the current invocation's own bit.
UNARY(Ballot)
UNARY(BallotFindLsb)
UNARY(InverseBallot)
[[noreturn]] void EmitDataAppend(EmitContext& ctx);
[[noreturn]] void EmitDataConsume(EmitContext& ctx);
// The result depends on which invocations are active at this point, so moving the call across a
// branch can change it.
UNARY(GroupAny)

#undef UNARY
#undef BINARY
#undef TERNARY
#undef BINARY_INST
#undef TERNARY_INST

} // namespace Shader::Backend::SPIRV

/*
 * Builds IR instructions for a shader, one emitter call at a time. A typical method checks that
 * its operands agree in type, picks an opcode from the operand type, bit size or number format,
 * and adds the instruction to the current block at the insertion point; the returned value refers
 * to that instruction and can feed the next call. Methods that carry extra settings call Emit with
 * a flags word, the others go through Make. Immediates add nothing to the block. Since block and
 * insertion point are shared state, the order of calls matters, and an input without a matching
 * opcode stops in an unreachable handler.
 */
#include "shader_recompiler/ir/ir_emitter.h"

#include <algorithm>
#include <array>

namespace Shader::IR {

namespace {

using Op = Opcode;

// One row of a Pick table: the operand type and the opcode that handles it.
struct Variant {
    Type type;
    Opcode op;
};

// A macro and not a helper function, because current() has to be evaluated inside the emitter
// method. The location passed down then names that method in the log, not Pick or PickF.
#define HERE std::source_location::current()

// The variant for type; anything else is an invalid type for the caller.
Opcode Pick(Type type, std::initializer_list<Variant> variants, std::source_location loc) {
    // The rows are tried in order and the first match wins. A type left out of the list is thereby
    // refused, which is how a method limits what it accepts.
    for (const Variant& variant : variants) {
        if (variant.type == type) {
            return variant.op;
        }
    }
    // No return follows, so this function depends on ThrowInvalidType not coming back.
    ThrowInvalidType(type, loc);
}

// Chooses by the type of one value, so methods with several operands call CheckSame first. An F64
// value gives the second opcode; F16 has no row and is refused.
Opcode PickF(const Value& value, Opcode f32, Opcode f64, std::source_location loc) {
    return Pick(value.Type(), {{Type::F32, f32}, {Type::F64, f64}}, loc);
}

// Inside this function u32 and u64 are the opcode parameters and hide the integer types of the
// same names.
Opcode PickU(const Value& value, Opcode u32, Opcode u64, std::source_location loc) {
    return Pick(value.Type(), {{Type::U32, u32}, {Type::U64, u64}}, loc);
}

// The opcode is picked from the first operand alone. Without this check, an F32 and an F64 operand
// would end up together under a 32-bit opcode.
void CheckSame(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", a.Type(), b.Type());
    }
}

void CheckSame(const Value& a, const Value& b, const Value& c) {
    // Comparing the others with a is enough, since equality with a makes them equal to one
    // another.
    if (a.Type() != b.Type() || a.Type() != c.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", a.Type(), b.Type(), c.Type());
    }
}

void CheckSame(const Value& a, const Value& b, const Value& c, const Value& d) {
    if (a.Type() != b.Type() || a.Type() != c.Type() || a.Type() != d.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", a.Type(), b.Type(), c.Type(),
                        d.Type());
    }
}

// Ties a vector type to its element opcodes and its length, so that CompositeExtract and
// CompositeInsert share one table and one bound.
struct VectorKind {
    Type type;
    Opcode extract;
    Opcode insert;
    size_t count;
};

// A new vector type needs just a row here to work in both CompositeExtract and CompositeInsert.
// The count must match the width in the type, because it is the limit the element index is checked
// against.
constexpr std::array VECTOR_KINDS{
    VectorKind{Type::U32x2, Op::CompositeExtractU32x2, Op::CompositeInsertU32x2, 2},
    VectorKind{Type::U32x3, Op::CompositeExtractU32x3, Op::CompositeInsertU32x3, 3},
    VectorKind{Type::U32x4, Op::CompositeExtractU32x4, Op::CompositeInsertU32x4, 4},
    VectorKind{Type::F32x2, Op::CompositeExtractF32x2, Op::CompositeInsertF32x2, 2},
    VectorKind{Type::F32x3, Op::CompositeExtractF32x3, Op::CompositeInsertF32x3, 3},
    VectorKind{Type::F32x4, Op::CompositeExtractF32x4, Op::CompositeInsertF32x4, 4},
};

// The returned reference points into the constant table, so it stays valid after the call.
const VectorKind& KindOf(Type type, std::source_location loc) {
    const auto it = std::ranges::find(VECTOR_KINDS, type, &VectorKind::type);
    if (it == VECTOR_KINDS.end()) {
        ThrowInvalidType(type, loc);
    }
    return *it;
}

// Like Variant, but keyed by number format, for the pack and unpack methods.
struct FormatVariant {
    AmdGpu::NumberFormat format;
    Opcode op;
};

Opcode PickFormat(AmdGpu::NumberFormat format, std::initializer_list<FormatVariant> variants,
                  std::string_view layout) {
    // A format missing from the list is not supported for that layout and stops below; layout
    // serves the message and has no part in the choice.
    for (const FormatVariant& variant : variants) {
        if (variant.format == format) {
            return variant.op;
        }
    }
    UNREACHABLE_MSG("Unsupported {} number format: {}", layout, AmdGpu::NameOf(format));
}

using NF = AmdGpu::NumberFormat;

// ops is ordered by length, from one dword to four, so 3 picks ops[2]. The range check must come
// before the index: 0 would read ops[-1] and 5 would read past the end.
Opcode PickDwords(int num_dwords, std::array<Opcode, 4> ops) {
    if (num_dwords < 1 || num_dwords > 4) {
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
    return ops[num_dwords - 1];
}

// Sizes are in bits, not bytes, so 4 is refused and 32 is right. As in PickU, the parameter names
// hide the integer types.
Opcode PickBitSize(int bit_size, Opcode u16, Opcode u32, Opcode u64) {
    switch (bit_size) {
    case 16:
        return u16;
    case 32:
        return u32;
    case 64:
        return u64;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

} // namespace

// Logs under the location of the emitter method that got the bad type, then stops. The message is
// built only if critical messages are logged, but unreachable_impl runs either way.
void ThrowInvalidType(Type type, std::source_location loc) {
    if (Common::Log::ShouldLog(spdlog::level::critical)) {
        Common::Log::Write("Debug", spdlog::level::critical, loc.file_name(), int(loc.line()),
                           loc.function_name(),
                           fmt::format("Unreachable code!\nInvalid type = {}, functionName = {}, "
                                       "line = {}",
                                       type, loc.function_name(), loc.line()));
    }
    unreachable_impl();
}

// Adds the instruction to the current block and wraps its address as a value. The flags word
// travels beside the operands, so it does not count as an argument of the instruction. The method
// does not itself reassign insertion_point.
Value IREmitter::Emit(Opcode op, u32 flags, std::initializer_list<Value> args) {
    const auto it = block->PrependNewInst(insertion_point, op, args, flags);
    return Value{&*it};
}

// Immediates.

U1 IREmitter::Imm1(bool value) const {
    // The immediate methods wrap a constant in a typed value and touch neither block nor insertion
    // point, which is why they can be const.
    return U1{Value{value}};
}
U8 IREmitter::Imm8(u8 value) const {
    return U8{Value{value}};
}
U16 IREmitter::Imm16(u16 value) const {
    return U16{Value{value}};
}
U32 IREmitter::Imm32(u32 value) const {
    return U32{Value{value}};
}
U32 IREmitter::Imm32(s32 value) const {
    // Signed constants are stored by bit pattern, so -1 becomes 0xFFFFFFFF. Signedness is not kept
    // in the type; a later operation chooses it through its own opcode or is_signed argument.
    return U32{Value{u32(value)}};
}
F32 IREmitter::Imm32(f32 value) const {
    return F32{Value{value}};
}
U64 IREmitter::Imm64(u64 value) const {
    return U64{Value{value}};
}
U64 IREmitter::Imm64(s64 value) const {
    // The same rule at 64 bits: -1 becomes 0xFFFFFFFFFFFFFFFF.
    return U64{Value{u64(value)}};
}
F64 IREmitter::Imm64(f64 value) const {
    return F64{Value{value}};
}

// Program control.

void IREmitter::Prologue() {
    // This and the barrier, vertex and primitive methods have no operands and return nothing, so
    // their place in the block is all they express.
    Make(Op::Prologue);
}
void IREmitter::Epilogue() {
    Make(Op::Epilogue);
}
void IREmitter::Discard() {
    Make(Op::Discard);
}
// A separate opcode from the plain form, because here the condition is an operand of the
// instruction.
void IREmitter::Discard(const U1& cond) {
    Make(Op::DiscardCond, {cond});
}
void IREmitter::EmitVertex() {
    Make(Op::EmitVertex);
}
void IREmitter::EmitPrimitive() {
    Make(Op::EmitPrimitive);
}
void IREmitter::Barrier() {
    Make(Op::Barrier);
}
void IREmitter::SubgroupBarrier() {
    Make(Op::SubgroupBarrier);
}
void IREmitter::WorkgroupMemoryBarrier() {
    Make(Op::WorkgroupMemoryBarrier);
}
void IREmitter::DeviceMemoryBarrier() {
    Make(Op::DeviceMemoryBarrier);
}
// Gives the condition an instruction of its own, also when value is an immediate.
U1 IREmitter::ConditionRef(const U1& value) {
    return Make<U1>(Op::ConditionRef, {value});
}

// Turns a condition code into a U1 value by reading the state it names. Except for the two
// constant cases, this adds instructions at the current insertion point, so the state is read
// there and not where the result is used later.
U1 IREmitter::Condition(IR::Condition cond) {
    switch (cond) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc0:
        // Only the value of scc exists as a read, so the zero form is that read followed by a not.
        return LogicalNot(GetScc());
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Vccz:
    case IR::Condition::Vccnz: {
        // The two halves are joined into a 64-bit mask with lo as the first element, and
        // InverseBallot takes the bit of the current lane out of it. If that bit is 1, Vccnz gives
        // true and Vccz gives false. Reading lo and hi in separate statements also fixes their
        // order in the block, which two calls inside one argument list would not.
        const U32 lo = GetVccLo();
        const U32 hi = GetVccHi();
        const U1 bit = InverseBallot(PackUint2x32(CompositeConstruct(lo, hi)));
        return cond == IR::Condition::Vccz ? LogicalNot(bit) : bit;
    }
    case IR::Condition::Execz:
        // Exec is already a single U1 here, so no mask has to be taken apart as for vcc.
        return LogicalNot(GetExec());
    case IR::Condition::Execnz:
        return GetExec();
    }
    UNREACHABLE_MSG("");
}

// The id is stored as an immediate operand; a set and a get belong together when they carry the
// same id.
U1 IREmitter::GetGotoVariable(u32 id) {
    return Make<U1>(Op::GetGotoVariable, {Imm32(id)});
}
void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    Make(Op::SetGotoVariable, {Imm32(id), value});
}
U64 IREmitter::Memtime() {
    return Make<U64>(Op::Memtime);
}

// Gives the instruction a fixed shape of one format string and four slots, with the real number of
// arguments in the flags. For two arguments, slots 2 and 3 hold Void instructions and the flags
// are 2.
void IREmitter::DebugPrint(const char* fmt, std::span<const Value> format_args) {
    constexpr size_t MAX_ARGS = 4;
    // Has to come before the copy, which would write past slots if there were more than four
    // arguments.
    ASSERT_MSG(format_args.size() <= MAX_ARGS, "DebugPrint only supports up to {} format args",
               MAX_ARGS);
    std::array<Value, MAX_ARGS> slots;
    std::ranges::copy(format_args, slots.begin());
    // The filler instructions are added now, so they stand in the block ahead of the DebugPrint
    // that refers to them.
    for (size_t i = format_args.size(); i < MAX_ARGS; ++i) {
        slots[i] = Make(Op::Void);
    }
    Emit(Op::DebugPrint, u32(format_args.size()),
         {Value{fmt}, slots[0], slots[1], slots[2], slots[3]});
}

// Registers.

U32 IREmitter::GetUserData(IR::ScalarReg reg) {
    // The register number must be below NUM_SCALAR_REGS, the same bound as in GetScalarReg and
    // SetScalarReg.
    ASSERT(u32(reg) < NUM_SCALAR_REGS);
    return Make<U32>(Op::GetUserData, {Value{reg}});
}

// Registers are read as U32 whatever was written to them; the F32 form below builds on this one.
template <>
U32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    ASSERT(u32(reg) < NUM_SCALAR_REGS);
    return Make<U32>(Op::GetScalarRegister, {Value{reg}});
}
// Reads the raw bits and then reinterprets them, which takes two instructions. The number is not
// converted: bits 0x3F800000 come back as 1.0.
template <>
F32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    return BitCast<F32, U32>(GetScalarReg<U32>(reg));
}
// Same scheme as the scalar registers, with the vector register bound.
template <>
U32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    ASSERT(u32(reg) < NUM_VECTOR_REGS);
    return Make<U32>(Op::GetVectorRegister, {Value{reg}});
}
// Goes through the U32 form, so the range check is done there.
template <>
F32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    return BitCast<F32, U32>(GetVectorReg<U32>(reg));
}

// Accepts U32 or F32 but stores U32, the counterpart of the reads above. An F32 value costs an
// extra bit cast first: 1.0 is stored as 0x3F800000.
void IREmitter::SetScalarReg(IR::ScalarReg reg, const U32F32& value) {
    ASSERT(u32(reg) < NUM_SCALAR_REGS);
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32, F32>(F32{value}) : U32{value};
    Make(Op::SetScalarRegister, {Value{reg}, bits});
}

void IREmitter::SetVectorReg(IR::VectorReg reg, const U32F32& value) {
    ASSERT(u32(reg) < NUM_VECTOR_REGS);
    // The bit cast keeps the register instruction's operand at U32 for both input types.
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32, F32>(F32{value}) : U32{value};
    Make(Op::SetVectorRegister, {Value{reg}, bits});
}

// Unlike scalar and vector registers, virtual ones are passed on without a bit cast or a range
// check, and the result is an untyped Value.
Value IREmitter::GetVirtualReg(IR::VirtualReg reg) {
    return Make(Op::GetVirtualRegister, {Value{reg}});
}
void IREmitter::SetVirtualReg(IR::VirtualReg reg, const Value& value) {
    Make(Op::SetVirtualRegister, {Value{reg}, value});
}
// Scc and exec are handled as one U1 each, so these accessors need no register number.
U1 IREmitter::GetScc() {
    return Make<U1>(Op::GetScc);
}
void IREmitter::SetScc(const U1& value) {
    Make(Op::SetScc, {value});
}
U1 IREmitter::GetExec() {
    return Make<U1>(Op::GetExec);
}
void IREmitter::SetExec(const U1& value) {
    Make(Op::SetExec, {value});
}
// Vcc is accessed as two 32-bit halves. Code that needs it as one mask has to join them, as
// Condition does.
U32 IREmitter::GetVccLo() {
    return Make<U32>(Op::GetVccLo);
}
U32 IREmitter::GetVccHi() {
    return Make<U32>(Op::GetVccHi);
}
void IREmitter::SetVccLo(const U32& value) {
    Make(Op::SetVccLo, {value});
}
void IREmitter::SetVccHi(const U32& value) {
    Make(Op::SetVccHi, {value});
}
U32 IREmitter::GetM0() {
    return Make<U32>(Op::GetM0);
}
void IREmitter::SetM0(const U32& value) {
    Make(Op::SetM0, {value});
}
U32 IREmitter::GetPcLo(const U32& offset) {
    return Make<U32>(Op::GetPcLo, {offset});
}

// Attributes and patches.

F32 IREmitter::GetAttribute(IR::Attribute attribute, u32 comp, u32 index) {
    // Component and index are plain numbers turned into immediates, so they must be known while
    // the IR is being built.
    return Make<F32>(Op::GetAttribute, {Value{attribute}, Imm32(comp), Imm32(index)});
}
// The U1, U32 and F32 reads are separate opcodes, so the type is fixed by the method called; there
// is no check of the attribute against it here.
U1 IREmitter::GetAttributeU1(IR::Attribute attribute, u32 comp) {
    return Make<U1>(Op::GetAttributeU1, {Value{attribute}, Imm32(comp)});
}
U32 IREmitter::GetAttributeU32(IR::Attribute attribute, u32 comp) {
    return Make<U32>(Op::GetAttributeU32, {Value{attribute}, Imm32(comp)});
}
void IREmitter::SetAttribute(IR::Attribute attribute, const F32& value, u32 comp) {
    Make(Op::SetAttribute, {Value{attribute}, value, Imm32(comp)});
}
// Here the indices are U32 values and not plain numbers, so they can be results of earlier
// instructions.
F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                       const U32& comp_index) {
    return Make<F32>(Op::GetTessGenericAttribute, {vertex_index, attr_index, comp_index});
}
// The value comes first and the indices follow, unlike SetAttribute, which puts the attribute
// first.
void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attr_index,
                                       const U32& comp_index) {
    Make(Op::SetTcsGenericAttribute, {value, attr_index, comp_index});
}
F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                            const U32& comp_index) {
    return Make<F32>(Op::ReadTcsGenericOuputAttribute, {vertex_index, attr_index, comp_index});
}
F32 IREmitter::GetPatch(IR::Patch patch) {
    return Make<F32>(Op::GetPatch, {Value{patch}});
}
void IREmitter::SetPatch(IR::Patch patch, const F32& value) {
    Make(Op::SetPatch, {Value{patch}, value});
}

// Lanes.

U32 IREmitter::LaneId() {
    return Make<U32>(Op::LaneId);
}
U32 IREmitter::WarpId() {
    return Make<U32>(Op::WarpId);
}
// For the lane methods, value is the first operand and what selects the lane is the last.
U32 IREmitter::QuadBroadcast(const U32& value, const U32& lane) {
    return Make<U32>(Op::QuadBroadcast, {value, lane});
}
U32 IREmitter::Shuffle(const U32& value, const U32& lane) {
    return Make<U32>(Op::Shuffle, {value, lane});
}
U32 IREmitter::ShuffleXor(const U32& value, const U32& mask) {
    return Make<U32>(Op::ShuffleXor, {value, mask});
}
// The caller supplies exec, so it may be something other than the current exec state; DataAppend
// and DataConsume read that state themselves.
U32 IREmitter::ReadFirstLane(const U32& value, const U1& exec) {
    return Make<U32>(Op::ReadFirstLane, {value, exec});
}
U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return Make<U32>(Op::ReadLane, {value, lane});
}
// Three operands: the value to start from, the replacement, and the lane that gets the
// replacement.
U32 IREmitter::WriteLane(const U32& value, const U32& write_value, const U32& lane) {
    return Make<U32>(Op::WriteLane, {value, write_value, lane});
}
// Goes from one bit per lane to a 64-bit mask; InverseBallot goes the other way, from a mask to
// the bit of the current lane.
U64 IREmitter::Ballot(const U1& bit) {
    return Make<U64>(Op::Ballot, {bit});
}
U32 IREmitter::BallotFindLsb(const U64& mask) {
    return Make<U32>(Op::BallotFindLsb, {mask});
}
U1 IREmitter::InverseBallot(const U64& mask) {
    return Make<U1>(Op::InverseBallot, {mask});
}
U1 IREmitter::GroupAny(const U1& bit) {
    return Make<U1>(Op::GroupAny, {bit});
}

// Logic.

U1 IREmitter::LogicalNot(const U1& value) {
    // The logic methods work on U1 alone, so there is no type to pick by. For masks and integers
    // there are the Bitwise methods.
    return Make<U1>(Op::LogicalNot, {value});
}
U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return Make<U1>(Op::LogicalAnd, {a, b});
}
U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    return Make<U1>(Op::LogicalOr, {a, b});
}
U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return Make<U1>(Op::LogicalXor, {a, b});
}

// Floating point.

F32F64 IREmitter::FPAdd(const F32F64& a, const F32F64& b) {
    // The pattern for the two-operand float methods: make sure the types agree, then let the first
    // operand decide between the 32-bit and 64-bit opcode.
    CheckSame(a, b);
    return Make<F32F64>(PickF(a, Op::FPAdd32, Op::FPAdd64, HERE), {a, b});
}
F32F64 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    // The list has just the F32 row. Two F64 operands pass CheckSame and then stop in Pick.
    return Make<F32F64>(Pick(a.Type(), {{Type::F32, Op::FPSub32}}, HERE), {a, b});
}
F32F64 IREmitter::FPMul(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    return Make<F32F64>(PickF(a, Op::FPMul32, Op::FPMul64, HERE), {a, b});
}
F32F64 IREmitter::FPDiv(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    return Make<F32F64>(PickF(a, Op::FPDiv32, Op::FPDiv64, HERE), {a, b});
}
// All three operands must share one type, since a alone chooses the width.
F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckSame(a, b, c);
    return Make<F32F64>(PickF(a, Op::FPFma32, Op::FPFma64, HERE), {a, b, c});
}
F32F64 IREmitter::FPMax(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    return Make<F32F64>(PickF(a, Op::FPMax32, Op::FPMax64, HERE), {a, b});
}
F32F64 IREmitter::FPMin(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    return Make<F32F64>(PickF(a, Op::FPMin32, Op::FPMin64, HERE), {a, b});
}
// The bounds must have the type of the value; an F32 bound on an F64 value is refused.
F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min, const F32F64& max) {
    CheckSame(value, min, max);
    return Make<F32F64>(PickF(value, Op::FPClamp32, Op::FPClamp64, HERE), {value, min, max});
}
F32F64 IREmitter::FPAbs(const F32F64& value) {
    // With a single operand there is nothing to compare, so the type goes straight to PickF, which
    // still refuses anything but F32 and F64.
    return Make<F32F64>(PickF(value, Op::FPAbs32, Op::FPAbs64, HERE), {value});
}
F32F64 IREmitter::FPNeg(const F32F64& value) {
    return Make<F32F64>(PickF(value, Op::FPNeg32, Op::FPNeg64, HERE), {value});
}
// Applies source modifiers in a fixed order, abs before neg. For 3.0 with both set, that gives
// |3.0| and then -3.0; the reverse order would end at 3.0. With neither set, the input comes back
// and no instruction is added.
F32F64 IREmitter::FPAbsNeg(const F32F64& value, bool abs, bool neg) {
    F32F64 result = value;
    if (abs) {
        result = FPAbs(result);
    }
    if (neg) {
        result = FPNeg(result);
    }
    return result;
}
F32F64 IREmitter::FPRecip(const F32F64& value) {
    return Make<F32F64>(PickF(value, Op::FPRecip32, Op::FPRecip64, HERE), {value});
}
F32F64 IREmitter::FPRecipSqrt(const F32F64& value) {
    return Make<F32F64>(PickF(value, Op::FPRecipSqrt32, Op::FPRecipSqrt64, HERE), {value});
}
F32F64 IREmitter::FPSaturate(const F32F64& value) {
    return Make<F32F64>(PickF(value, Op::FPSaturate32, Op::FPSaturate64, HERE), {value});
}
F32F64 IREmitter::FPRoundEven(const F32F64& value) {
    return Make<F32F64>(PickF(value, Op::FPRoundEven32, Op::FPRoundEven64, HERE), {value});
}
F32F64 IREmitter::FPFloor(const F32F64& value) {
    return Make<F32F64>(PickF(value, Op::FPFloor32, Op::FPFloor64, HERE), {value});
}
F32F64 IREmitter::FPCeil(const F32F64& value) {
    return Make<F32F64>(PickF(value, Op::FPCeil32, Op::FPCeil64, HERE), {value});
}
F32F64 IREmitter::FPTrunc(const F32F64& value) {
    return Make<F32F64>(PickF(value, Op::FPTrunc32, Op::FPTrunc64, HERE), {value});
}
F32F64 IREmitter::FPFract(const F32F64& value) {
    return Make<F32F64>(PickF(value, Op::FPFract32, Op::FPFract64, HERE), {value});
}
// The significand keeps the width of the input, while FPFrexpExp returns a U32 exponent for both
// widths.
F32F64 IREmitter::FPFrexpSig(const F32F64& value) {
    return Make<F32F64>(PickF(value, Op::FPFrexpSig32, Op::FPFrexpSig64, HERE), {value});
}
U32 IREmitter::FPFrexpExp(const F32F64& value) {
    return Make<U32>(PickF(value, Op::FPFrexpExp32, Op::FPFrexpExp64, HERE), {value});
}
F32 IREmitter::FPSqrt(const F32& value) {
    // From here to FPLdexp the parameter type itself restricts the value to F32, so one opcode is
    // enough and no pick is needed.
    return Make<F32>(Op::FPSqrt, {value});
}
F32 IREmitter::FPSin(const F32& value) {
    return Make<F32>(Op::FPSin, {value});
}
F32 IREmitter::FPCos(const F32& value) {
    return Make<F32>(Op::FPCos, {value});
}
F32 IREmitter::FPExp2(const F32& value) {
    return Make<F32>(Op::FPExp2, {value});
}
F32 IREmitter::FPLog2(const F32& value) {
    return Make<F32>(Op::FPLog2, {value});
}
F32 IREmitter::FPPow(const F32& x, const F32& y) {
    return Make<F32>(Op::FPPow, {x, y});
}
// The exponent is an integer operand beside a float value, so the two types differ on purpose.
F32 IREmitter::FPLdexp(const F32& value, const U32& exponent) {
    return Make<F32>(Op::FPLdexp, {value, exponent});
}
F32 IREmitter::FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Make<F32>(Op::FPMinTri32, {a, b, c});
}
F32 IREmitter::FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Make<F32>(Op::FPMaxTri32, {a, b, c});
}
F32 IREmitter::FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Make<F32>(Op::FPMedTri32, {a, b, c});
}

namespace {

// Ordered 32, ordered 64, unordered 32, unordered 64.
using CompareOps = std::array<Opcode, 4>;

// ops must follow the order given above CompareOps. An unordered compare of F64 values uses
// ops[3].
Opcode PickCompare(const Value& lhs, bool ordered, const CompareOps& ops,
                   std::source_location loc) {
    return ordered ? PickF(lhs, ops[0], ops[1], loc) : PickF(lhs, ops[2], ops[3], loc);
}

} // namespace

// Defines one compare method by pasting name into four opcode names, so FPLessThan uses
// FPOrdLessThan32, FPOrdLessThan64 and the two FPUnord forms. The flag matters for NaN: an ordered
// compare with a NaN operand is false, an unordered one is true. HERE is expanded inside the
// method, so errors name that method.
#define TARVEX_FP_COMPARE(method, name)                                                            \
    U1 IREmitter::method(const F32F64& lhs, const F32F64& rhs, bool ordered) {                     \
        CheckSame(lhs, rhs);                                                                       \
        const CompareOps ops{Op::FPOrd##name##32, Op::FPOrd##name##64, Op::FPUnord##name##32,      \
                             Op::FPUnord##name##64};                                               \
        return Make<U1>(PickCompare(lhs, ordered, ops, HERE), {lhs, rhs});                         \
    }

// Each line defines a whole method. The second argument has to match the opcode spelling, or the
// pasted name does not compile.
TARVEX_FP_COMPARE(FPEqual, Equal)
TARVEX_FP_COMPARE(FPNotEqual, NotEqual)
TARVEX_FP_COMPARE(FPLessThan, LessThan)
TARVEX_FP_COMPARE(FPGreaterThan, GreaterThan)
TARVEX_FP_COMPARE(FPLessThanEqual, LessThanEqual)
TARVEX_FP_COMPARE(FPGreaterThanEqual, GreaterThanEqual)
#undef TARVEX_FP_COMPARE

U1 IREmitter::FPIsNan(const F32F64& value) {
    return Make<U1>(PickF(value, Op::FPIsNan32, Op::FPIsNan64, HERE), {value});
}
U1 IREmitter::FPIsInf(const F32F64& value) {
    return Make<U1>(PickF(value, Op::FPIsInf32, Op::FPIsInf64, HERE), {value});
}
// The class selection is a U32 operand, so it may come from an earlier instruction.
U1 IREmitter::FPCmpClass32(const F32& value, const U32& op) {
    return Make<U1>(Op::FPCmpClass32, {value, op});
}
// True when neither operand is NaN. Adds five instructions: two NaN tests, two nots and an and.
U1 IREmitter::FPOrdered(const F32F64& lhs, const F32F64& rhs) {
    CheckSame(lhs, rhs);
    const U1 lhs_ordered = LogicalNot(FPIsNan(lhs));
    const U1 rhs_ordered = LogicalNot(FPIsNan(rhs));
    return LogicalAnd(lhs_ordered, rhs_ordered);
}
// The exact opposite of FPOrdered, in three instructions, because (not a) and (not b) equals not
// (a or b).
U1 IREmitter::FPUnordered(const F32F64& lhs, const F32F64& rhs) {
    CheckSame(lhs, rhs);
    // Both tests get their own statement so that their order in the block is fixed; inside one
    // argument list the compiler could choose it.
    const U1 lhs_nan = FPIsNan(lhs);
    const U1 rhs_nan = FPIsNan(rhs);
    return LogicalOr(lhs_nan, rhs_nan);
}

// Integers and bits.

U32U64 IREmitter::IAdd(const U32U64& a, const U32U64& b) {
    // The integer counterpart of the float pattern: same types first, then the width from the
    // first operand. Add, subtract and multiply take no is_signed, since the low bits of the
    // result are the same for signed and unsigned input.
    CheckSame(a, b);
    return Make<U32U64>(PickU(a, Op::IAdd32, Op::IAdd64, HERE), {a, b});
}
U32U64 IREmitter::ISub(const U32U64& a, const U32U64& b) {
    CheckSame(a, b);
    return Make<U32U64>(PickU(a, Op::ISub32, Op::ISub64, HERE), {a, b});
}
U32U64 IREmitter::IMul(const U32U64& a, const U32U64& b) {
    CheckSame(a, b);
    return Make<U32U64>(PickU(a, Op::IMul32, Op::IMul64, HERE), {a, b});
}
U32U64 IREmitter::INeg(const U32U64& value) {
    return Make<U32U64>(PickU(value, Op::INeg32, Op::INeg64, HERE), {value});
}
// The upper half of the 64-bit product does depend on the sign. For 0xFFFFFFFF times 2 the
// unsigned upper half is 1, while the signed product is -2 with upper half 0xFFFFFFFF.
U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    return Make<U32>(is_signed ? Op::SMulHi : Op::UMulHi, {a, b});
}
// U32 carries signed numbers too, so the caller must say how to read the bits. 0xFFFFFFFE divided
// by 2 is 0x7FFFFFFF unsigned, but -1, or 0xFFFFFFFF, signed.
U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    return Make<U32>(is_signed ? Op::SDiv32 : Op::UDiv32, {a, b});
}
U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    return Make<U32>(is_signed ? Op::SMod32 : Op::UMod32, {a, b});
}
U32 IREmitter::IAbs(const U32& value) {
    return Make<U32>(Op::IAbs32, {value});
}
// The shift amount is U32 for both widths. Only base picks the opcode, and a CheckSame here would
// refuse every 64-bit shift.
U32U64 IREmitter::ShiftLeftLogical(const U32U64& base, const U32& shift) {
    return Make<U32U64>(PickU(base, Op::ShiftLeftLogical32, Op::ShiftLeftLogical64, HERE),
                        {base, shift});
}
U32U64 IREmitter::ShiftRightLogical(const U32U64& base, const U32& shift) {
    return Make<U32U64>(PickU(base, Op::ShiftRightLogical32, Op::ShiftRightLogical64, HERE),
                        {base, shift});
}
// Fills with copies of the top bit: 0x80000000 shifted by 4 gives 0xF8000000, where
// ShiftRightLogical gives 0x08000000.
U32U64 IREmitter::ShiftRightArithmetic(const U32U64& base, const U32& shift) {
    return Make<U32U64>(PickU(base, Op::ShiftRightArithmetic32, Op::ShiftRightArithmetic64, HERE),
                        {base, shift});
}
U32U64 IREmitter::BitwiseAnd(const U32U64& a, const U32U64& b) {
    // And, or and xor need equal widths; a U32 mask has to be widened with UConvert before it
    // meets a U64 value.
    CheckSame(a, b);
    return Make<U32U64>(PickU(a, Op::BitwiseAnd32, Op::BitwiseAnd64, HERE), {a, b});
}
U32U64 IREmitter::BitwiseOr(const U32U64& a, const U32U64& b) {
    CheckSame(a, b);
    return Make<U32U64>(PickU(a, Op::BitwiseOr32, Op::BitwiseOr64, HERE), {a, b});
}
U32U64 IREmitter::BitwiseXor(const U32U64& a, const U32U64& b) {
    CheckSame(a, b);
    return Make<U32U64>(PickU(a, Op::BitwiseXor32, Op::BitwiseXor64, HERE), {a, b});
}
U32U64 IREmitter::BitwiseNot(const U32U64& value) {
    return Make<U32U64>(PickU(value, Op::BitwiseNot32, Op::BitwiseNot64, HERE), {value});
}
// Puts the low count bits of insert into base at offset. Base 0xFF00 with insert 0xA, offset 4 and
// count 4 gives 0xFFA0. Offset and count stay U32 for a 64-bit base, so just base and insert are
// compared.
U32U64 IREmitter::BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                                 const U32& count) {
    CheckSame(base, insert);
    return Make<U32U64>(PickU(base, Op::BitFieldInsert32, Op::BitFieldInsert64, HERE),
                        {base, insert, offset, count});
}
// is_signed decides what fills the bits above the field. From 0xF0 with offset 4 and count 4, the
// unsigned form gives 0xF and the signed form 0xFFFFFFFF.
U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                               bool is_signed) {
    return Make<U32>(is_signed ? Op::BitFieldSExtract : Op::BitFieldUExtract,
                     {base, offset, count});
}
U32 IREmitter::BitReverse(const U32& value) {
    return Make<U32>(Op::BitReverse32, {value});
}
// The count is U32 for 32-bit and 64-bit input alike.
U32 IREmitter::BitCount(const U32U64& value) {
    return Make<U32>(PickU(value, Op::BitCount32, Op::BitCount64, HERE), {value});
}
U32 IREmitter::MaskedBitCount(const U32& value, const U32& mask, bool flag) {
    // The flag becomes a third operand as an immediate and is not put in the flags word.
    return Make<U32>(Op::MaskedBitCount32, {value, mask, Imm1(flag)});
}
U32 IREmitter::FindSMsb(const U32& value) {
    return Make<U32>(Op::FindSMsb32, {value});
}
// Accepts both widths, unlike FindSMsb, whose parameter is U32.
U32 IREmitter::FindUMsb(const U32U64& value) {
    return Make<U32>(PickU(value, Op::FindUMsb32, Op::FindUMsb64, HERE), {value});
}
U32 IREmitter::FindILsb(const U32U64& value) {
    return Make<U32>(PickU(value, Op::FindILsb32, Op::FindILsb64, HERE), {value});
}
U32 IREmitter::SMin(const U32& a, const U32& b) {
    return Make<U32>(Op::SMin32, {a, b});
}
U32 IREmitter::UMin(const U32& a, const U32& b) {
    return Make<U32>(Op::UMin32, {a, b});
}
// For callers that hold the sign as a bool. The same operands can give different results: of
// 0xFFFFFFFF and 1, the signed minimum is 0xFFFFFFFF (-1) and the unsigned one is 1.
U32 IREmitter::IMin(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMin(a, b) : UMin(a, b);
}
U32 IREmitter::SMax(const U32& a, const U32& b) {
    return Make<U32>(Op::SMax32, {a, b});
}
U32 IREmitter::UMax(const U32& a, const U32& b) {
    return Make<U32>(Op::UMax32, {a, b});
}
U32 IREmitter::IMax(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMax(a, b) : UMax(a, b);
}
// The three-operand forms are one instruction each and are not built from two calls of the
// two-operand forms.
U32 IREmitter::SMinTri(const U32& a, const U32& b, const U32& c) {
    return Make<U32>(Op::SMinTri32, {a, b, c});
}
U32 IREmitter::UMinTri(const U32& a, const U32& b, const U32& c) {
    return Make<U32>(Op::UMinTri32, {a, b, c});
}
U32 IREmitter::IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMinTri(a, b, c) : UMinTri(a, b, c);
}
U32 IREmitter::SMaxTri(const U32& a, const U32& b, const U32& c) {
    return Make<U32>(Op::SMaxTri32, {a, b, c});
}
U32 IREmitter::UMaxTri(const U32& a, const U32& b, const U32& c) {
    return Make<U32>(Op::UMaxTri32, {a, b, c});
}
U32 IREmitter::IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMaxTri(a, b, c) : UMaxTri(a, b, c);
}
// Median of three: for 1, 5 and 3 the result is 3.
U32 IREmitter::SMedTri(const U32& a, const U32& b, const U32& c) {
    return Make<U32>(Op::SMedTri32, {a, b, c});
}
U32 IREmitter::UMedTri(const U32& a, const U32& b, const U32& c) {
    return Make<U32>(Op::UMedTri32, {a, b, c});
}
// The sign changes the order and so the median: 0xFFFFFFFF, 0 and 1 give 0 when signed, with -1
// lowest, and 1 when unsigned.
U32 IREmitter::IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMedTri(a, b, c) : UMedTri(a, b, c);
}
// Operand order is value, lower bound, upper bound, the same as for FPClamp.
U32 IREmitter::SClamp(const U32& value, const U32& min, const U32& max) {
    return Make<U32>(Op::SClamp32, {value, min, max});
}
U32 IREmitter::UClamp(const U32& value, const U32& min, const U32& max) {
    return Make<U32>(Op::UClamp32, {value, min, max});
}

namespace {

// Signed 32, signed 64, unsigned 32, unsigned 64.
Opcode PickIntCompare(const Value& lhs, bool is_signed, const std::array<Opcode, 4>& ops,
                      std::source_location loc) {
    // With is_signed false and a U64 left side this returns ops[3], so the array order noted above
    // has to be kept.
    return is_signed ? PickU(lhs, ops[0], ops[1], loc) : PickU(lhs, ops[2], ops[3], loc);
}

} // namespace

// The integer version of the float compare macro, with S and U in front of name. The sign matters
// here: 0xFFFFFFFF is less than 1 when signed and greater when unsigned.
#define TARVEX_INT_COMPARE(method, name)                                                           \
    U1 IREmitter::method(const U32U64& lhs, const U32U64& rhs, bool is_signed) {                   \
        CheckSame(lhs, rhs);                                                                       \
        const std::array<Opcode, 4> ops{Op::S##name##32, Op::S##name##64, Op::U##name##32,         \
                                        Op::U##name##64};                                          \
        return Make<U1>(PickIntCompare(lhs, is_signed, ops, HERE), {lhs, rhs});                    \
    }

// The macro covers the ordering compares. Equality is written out below, because it has no signed
// and unsigned variants.
TARVEX_INT_COMPARE(ILessThan, LessThan)
TARVEX_INT_COMPARE(ILessThanEqual, LessThanEqual)
TARVEX_INT_COMPARE(IGreaterThan, GreaterThan)
TARVEX_INT_COMPARE(IGreaterThanEqual, GreaterThanEqual)
#undef TARVEX_INT_COMPARE

U1 IREmitter::IEqual(const U32U64& lhs, const U32U64& rhs) {
    // Two integers are equal exactly when their bits are, so IEqual and INotEqual need no
    // is_signed.
    CheckSame(lhs, rhs);
    return Make<U1>(PickU(lhs, Op::IEqual32, Op::IEqual64, HERE), {lhs, rhs});
}
U1 IREmitter::INotEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSame(lhs, rhs);
    return Make<U1>(PickU(lhs, Op::INotEqual32, Op::INotEqual64, HERE), {lhs, rhs});
}

// Conversions.

namespace {

// One conversion: size is the width of the result in bits, type is the type of the source.
struct SizedVariant {
    size_t size;
    Type type;
    Opcode op;
};

// Returns a pointer into the caller's table, or nullptr if no row fits. Size alone would not do,
// since a table can list several sources for one result width.
const SizedVariant* FindSized(size_t size, Type type, std::span<const SizedVariant> variants) {
    const auto it = std::ranges::find_if(
        variants, [&](const SizedVariant& v) { return v.size == size && v.type == type; });
    return it == variants.end() ? nullptr : &*it;
}

// Holds widening and narrowing, and a pair without a row is refused. A U32 value with size 64
// finds ConvertU64U32, while a U8 value with size 16 finds nothing.
constexpr std::array<SizedVariant, 5> UCONVERSIONS{{
    {8, Type::U32, Op::ConvertU8U32},
    {16, Type::U32, Op::ConvertU16U32},
    {32, Type::U16, Op::ConvertU32U16},
    {32, Type::U8, Op::ConvertU32U8},
    {64, Type::U32, Op::ConvertU64U32},
}};
// Both rows widen to 32 bits, where the sign makes a difference: 0xFF as a signed byte becomes
// 0xFFFFFFFF, while the unsigned table turns it into 0xFF.
constexpr std::array<SizedVariant, 2> SCONVERSIONS{{
    {32, Type::U8, Op::ConvertS32S8},
    {32, Type::U16, Op::ConvertS32S16},
}};
// F16 and F64 are linked only through F32, so going from one to the other takes two FPConvert
// calls.
constexpr std::array<SizedVariant, 4> FCONVERSIONS{{
    {16, Type::F32, Op::ConvertF16F32},
    {32, Type::F16, Op::ConvertF32F16},
    {32, Type::F64, Op::ConvertF32F64},
    {64, Type::F32, Op::ConvertF64F32},
}};

// Destination size, source size (carried in the type slot as a count).
struct SizePair {
    size_t dest;
    size_t src;
    Opcode op;
};
// The result size comes first in each row, so {64, 32} means 32-bit integer to F64.
constexpr std::array<SizePair, 2> STOF{{{32, 32, Op::ConvertF32S32}, {64, 32, Op::ConvertF64S32}}};
// Has a row for 16-bit sources, which the signed table lacks; ConvertIToF with a source size of 16
// works only with is_signed false.
constexpr std::array<SizePair, 3> UTOF{{
    {32, 32, Op::ConvertF32U32},
    {32, 16, Op::ConvertF32U16},
    {64, 32, Op::ConvertF64U32},
}};

// Both numbers have to match a row. dest 64 with src 16 is in neither table and stops here.
Opcode PickSizes(size_t dest, size_t src, std::span<const SizePair> pairs) {
    for (const SizePair& pair : pairs) {
        if (pair.dest == dest && pair.src == src) {
            return pair.op;
        }
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest, src);
}

} // namespace

U32 IREmitter::ConvertFToS(size_t bitsize, const F32F64& value) {
    // The size is a parameter, but 32 is the one value accepted; the source may be F32 or F64.
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    return Make<U32>(PickF(value, Op::ConvertS32F32, Op::ConvertS32F64, HERE), {value});
}
U32 IREmitter::ConvertFToU(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    // Only F32 sources have an unsigned conversion, so an F64 value is refused here though
    // ConvertFToS takes it.
    return Make<U32>(Pick(value.Type(), {{Type::F32, Op::ConvertU32F32}}, HERE), {value});
}
// Chooses by sign and leaves the checks to the two methods, so what is accepted depends on
// is_signed.
U32 IREmitter::ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value) {
    return is_signed ? ConvertFToS(bitsize, value) : ConvertFToU(bitsize, value);
}
// The source size is given by the caller and is not compared with the type of value, so the two
// have to agree before the call. The result type follows from dest_bitsize.
F32F64 IREmitter::ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    return Make<F32F64>(PickSizes(dest_bitsize, src_bitsize, STOF), {value});
}
F32F64 IREmitter::ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    return Make<F32F64>(PickSizes(dest_bitsize, src_bitsize, UTOF), {value});
}
F32F64 IREmitter::ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed,
                              const Value& value) {
    return is_signed ? ConvertSToF(dest_bitsize, src_bitsize, value)
                     : ConvertUToF(dest_bitsize, src_bitsize, value);
}
// Zero-extends or narrows. Asking for the width the value already has is refused too, as there is
// no such row, so callers must skip the call in that case.
U8U16U32U64 IREmitter::UConvert(size_t result_bitsize, const U8U16U32U64& value) {
    const SizedVariant* v = FindSized(result_bitsize, value.Type(), UCONVERSIONS);
    if (v == nullptr) {
        UNREACHABLE_MSG("Conversion from {} to {} bits", value.Type(), result_bitsize);
    }
    return Make<U8U16U32U64>(v->op, {value});
}
// The signed table holds widening from U8 and U16 to 32 bits; narrowing goes through UConvert.
U8U16U32U64 IREmitter::SConvert(size_t result_bitsize, const U8U16U32U64& value) {
    const SizedVariant* v = FindSized(result_bitsize, value.Type(), SCONVERSIONS);
    if (v == nullptr) {
        UNREACHABLE_MSG("Signed Conversion from {} to {} bits", value.Type(), result_bitsize);
    }
    return Make<U8U16U32U64>(v->op, {value});
}
// Converts the number to another precision, unlike BitCast, which keeps the bits.
F16F32F64 IREmitter::FPConvert(size_t result_bitsize, const F16F32F64& value) {
    const SizedVariant* v = FindSized(result_bitsize, value.Type(), FCONVERSIONS);
    if (v == nullptr) {
        UNREACHABLE_MSG("Conversion from {} to {} bits", value.Type(), result_bitsize);
    }
    return Make<F16F32F64>(v->op, {value});
}

// Selects and bit casts.

Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    // One opcode serves both values, so they must have the same type. U1, U32, U64 and F32 are
    // supported; vectors are not.
    CheckSame(true_value, false_value);
    Opcode op{};
    switch (true_value.Type()) {
    case Type::U1:
        op = Op::SelectU1;
        break;
    case Type::U32:
        op = Op::SelectU32;
        break;
    case Type::U64:
        op = Op::SelectU64;
        break;
    case Type::F32:
        op = Op::SelectF32;
        break;
    default:
        UNREACHABLE_MSG("Invalid type {}", true_value.Type());
    }
    return Make(op, {condition, true_value, false_value});
}

// A U1 has no 32-bit pattern to reinterpret, so this is a select between 1 and 0.
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value) {
    return U32{Select(value, Imm32(1u), Imm32(0u))};
}
// Keeps the 32 bits and changes just the type: 1.0 becomes 0x3F800000. The register writes rely on
// this to store floats as U32.
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
    return Make<U32>(Op::BitCastU32F32, {value});
}
// The way back, used by the F32 register reads.
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value) {
    return Make<F32>(Op::BitCastF32U32, {value});
}
// The 16-bit pair works the same way; 1.0 as F16 has the bits 0x3C00.
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value) {
    return Make<U16>(Op::BitCastU16F16, {value});
}
template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value) {
    return Make<F16>(Op::BitCastF16U16, {value});
}

// Composites.

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    // Takes two scalars, giving a 2-vector, or two 2-vectors, giving the x2x2 forms. The 3-element
    // and 4-element versions accept scalars only.
    CheckSame(e1, e2);
    const Opcode op = Pick(e1.Type(),
                           {{Type::U32, Op::CompositeConstructU32x2},
                            {Type::F32, Op::CompositeConstructF32x2},
                            {Type::U32x2, Op::CompositeConstructU32x2x2},
                            {Type::F32x2, Op::CompositeConstructF32x2x2}},
                           HERE);
    return Make(op, {e1, e2});
}
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    // All elements must match, so integers and floats cannot be mixed in one vector without a bit
    // cast first.
    CheckSame(e1, e2, e3);
    const Opcode op = Pick(
        e1.Type(),
        {{Type::U32, Op::CompositeConstructU32x3}, {Type::F32, Op::CompositeConstructF32x3}}, HERE);
    return Make(op, {e1, e2, e3});
}
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                    const Value& e4) {
    CheckSame(e1, e2, e3, e4);
    const Opcode op = Pick(
        e1.Type(),
        {{Type::U32, Op::CompositeConstructU32x4}, {Type::F32, Op::CompositeConstructF32x4}}, HERE);
    return Make(op, {e1, e2, e3, e4});
}
Value IREmitter::CompositeConstruct(std::span<const Value> values) {
    // Picks the fixed-length version by size, and the type checks happen there. A single value is
    // refused, since a vector has at least two elements here.
    switch (values.size()) {
    case 2:
        return CompositeConstruct(values[0], values[1]);
    case 3:
        return CompositeConstruct(values[0], values[1], values[2]);
    case 4:
        return CompositeConstruct(values[0], values[1], values[2], values[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported",
                        values.size());
    }
}

Value IREmitter::CompositeExtract(const Value& vector, size_t element) {
    // The vector type gives opcode and length in one lookup. For U32x3, element 2 is allowed and 3
    // stops. The element is a plain number, so it is checked while the IR is being built.
    const VectorKind& kind = KindOf(vector.Type(), HERE);
    if (element >= kind.count) {
        UNREACHABLE_MSG("Out of bounds element {}", element);
    }
    return Make(kind.extract, {vector, Imm32(u32(element))});
}

// The result is a new value with one element replaced; vector itself still refers to the old
// contents, so callers must go on with the returned value.
Value IREmitter::CompositeInsert(const Value& vector, const Value& object, size_t element) {
    const VectorKind& kind = KindOf(vector.Type(), HERE);
    if (element >= kind.count) {
        UNREACHABLE_MSG("Out of bounds element {}", element);
    }
    return Make(kind.insert, {vector, object, Imm32(u32(element))});
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                  size_t comp1) {
    CheckSame(vector1, vector2);
    // Components count through both vectors in a row: 0 and 1 lie in vector1, 2 and 3 in vector2.
    // For (a, b) and (c, d), components 1 and 2 give (b, c).
    if (comp0 >= 4 || comp1 >= 4) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}", comp0, comp1);
    }
    const Opcode op = Pick(
        vector1.Type(),
        {{Type::U32x2, Op::CompositeShuffleU32x2}, {Type::F32x2, Op::CompositeShuffleF32x2}}, HERE);
    return Make(op, {vector1, vector2, Imm32(u32(comp0)), Imm32(u32(comp1))});
}
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                  size_t comp1, size_t comp2) {
    CheckSame(vector1, vector2);
    // Two 3-vectors give indices 0 to 5, where 3 is the first element of vector2.
    if (comp0 >= 6 || comp1 >= 6 || comp2 >= 6) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}", comp0, comp1, comp2);
    }
    const Opcode op = Pick(
        vector1.Type(),
        {{Type::U32x3, Op::CompositeShuffleU32x3}, {Type::F32x3, Op::CompositeShuffleF32x3}}, HERE);
    return Make(op, {vector1, vector2, Imm32(u32(comp0)), Imm32(u32(comp1)), Imm32(u32(comp2))});
}
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                  size_t comp1, size_t comp2, size_t comp3) {
    CheckSame(vector1, vector2);
    // Two 4-vectors give indices 0 to 7, where 4 is the first element of vector2. The limit is the
    // sum of both lengths, not the length of the result.
    if (comp0 >= 8 || comp1 >= 8 || comp2 >= 8 || comp3 >= 8) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", comp0, comp1, comp2,
                        comp3);
    }
    const Opcode op = Pick(
        vector1.Type(),
        {{Type::U32x4, Op::CompositeShuffleU32x4}, {Type::F32x4, Op::CompositeShuffleF32x4}}, HERE);
    return Make(op, {vector1, vector2, Imm32(u32(comp0)), Imm32(u32(comp1)), Imm32(u32(comp2)),
                     Imm32(u32(comp3))});
}

// Packing.

U64 IREmitter::PackUint2x32(const Value& vector) {
    // The first element becomes the low 32 bits: (1, 2) packs to 0x0000000200000001. Condition
    // depends on this order when it joins vcc.
    return Make<U64>(Op::PackUint2x32, {vector});
}
Value IREmitter::UnpackUint2x32(const U64& value) {
    return Make(Op::UnpackUint2x32, {value});
}
// Joins the same kind of halves into the 64 bits of an F64; no number is converted.
F64 IREmitter::PackDouble2x32(const Value& vector) {
    return Make<F64>(Op::PackDouble2x32, {vector});
}
Value IREmitter::UnpackDouble2x32(const F64& value) {
    return Make(Op::UnpackDouble2x32, {value});
}
U32 IREmitter::Pack2x16(NF format, const Value& vector) {
    // The number format decides how the two elements are encoded in 16 bits each. Pack2x16 and
    // Unpack2x16 list the same formats, so a value packed here can be unpacked with the same
    // format argument.
    const Opcode op = PickFormat(format,
                                 {{NF::Unorm, Op::PackUnorm2x16},
                                  {NF::Snorm, Op::PackSnorm2x16},
                                  {NF::Uint, Op::PackUint2x16},
                                  {NF::Sint, Op::PackSint2x16},
                                  {NF::Float, Op::PackHalf2x16}},
                                 "2x16");
    return Make<U32>(op, {vector});
}
Value IREmitter::Unpack2x16(NF format, const U32& value) {
    const Opcode op = PickFormat(format,
                                 {{NF::Unorm, Op::UnpackUnorm2x16},
                                  {NF::Snorm, Op::UnpackSnorm2x16},
                                  {NF::Uint, Op::UnpackUint2x16},
                                  {NF::Sint, Op::UnpackSint2x16},
                                  {NF::Float, Op::UnpackHalf2x16}},
                                 "2x16");
    return Make(op, {value});
}
U32 IREmitter::Pack4x8(NF format, const Value& vector) {
    // Four 8-bit elements. There is no Float row, so that format stops here although Pack2x16
    // takes it.
    const Opcode op = PickFormat(format,
                                 {{NF::Unorm, Op::PackUnorm4x8},
                                  {NF::Snorm, Op::PackSnorm4x8},
                                  {NF::Uint, Op::PackUint4x8},
                                  {NF::Sint, Op::PackSint4x8}},
                                 "4x8");
    return Make<U32>(op, {vector});
}
Value IREmitter::Unpack4x8(NF format, const U32& value) {
    const Opcode op = PickFormat(format,
                                 {{NF::Unorm, Op::UnpackUnorm4x8},
                                  {NF::Snorm, Op::UnpackSnorm4x8},
                                  {NF::Uint, Op::UnpackUint4x8},
                                  {NF::Sint, Op::UnpackSint4x8}},
                                 "4x8");
    return Make(op, {value});
}
U32 IREmitter::Pack10_11_11(NF format, const Value& vector) {
    // The one supported format for this layout is Float; the parameter still has to be passed and
    // is checked.
    const Opcode op = PickFormat(format, {{NF::Float, Op::PackUfloat10_11_11}}, "10_11_11");
    return Make<U32>(op, {vector});
}
Value IREmitter::Unpack10_11_11(NF format, const U32& value) {
    const Opcode op = PickFormat(format, {{NF::Float, Op::UnpackUfloat10_11_11}}, "10_11_11");
    return Make(op, {value});
}
U32 IREmitter::Pack2_10_10_10(NF format, const Value& vector) {
    // Supports the same four formats as the 4x8 layout. The unpack method below has to keep the
    // same list, or values would pack but not unpack.
    const Opcode op = PickFormat(format,
                                 {{NF::Unorm, Op::PackUnorm2_10_10_10},
                                  {NF::Snorm, Op::PackSnorm2_10_10_10},
                                  {NF::Uint, Op::PackUint2_10_10_10},
                                  {NF::Sint, Op::PackSint2_10_10_10}},
                                 "2_10_10_10");
    return Make<U32>(op, {vector});
}
Value IREmitter::Unpack2_10_10_10(NF format, const U32& value) {
    const Opcode op = PickFormat(format,
                                 {{NF::Unorm, Op::UnpackUnorm2_10_10_10},
                                  {NF::Snorm, Op::UnpackSnorm2_10_10_10},
                                  {NF::Uint, Op::UnpackUint2_10_10_10},
                                  {NF::Sint, Op::UnpackSint2_10_10_10}},
                                 "2_10_10_10");
    return Make(op, {value});
}

// Shared memory, constants and counters.

Value IREmitter::LoadShared(int bit_size, bool, const U32& offset, bool is_gds) {
    // The result is an untyped Value because its width depends on bit_size. is_gds goes into the
    // flags as 1 or 0, so both kinds of memory share the opcodes.
    const Opcode op =
        PickBitSize(bit_size, Op::LoadSharedU16, Op::LoadSharedU32, Op::LoadSharedU64);
    return Emit(op, is_gds ? 1 : 0, {offset});
}
void IREmitter::WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds) {
    const Opcode op =
        PickBitSize(bit_size, Op::WriteSharedU16, Op::WriteSharedU32, Op::WriteSharedU64);
    // Operands are offset, then value, the reverse of the method's parameter order.
    Emit(op, is_gds ? 1 : 0, {offset, value});
}

// Defines an atomic method whose width follows from data; address is U32 for both widths. Emit is
// called directly because is_gds has to go into the flags.
#define TARVEX_SHARED_ATOMIC(method, name)                                                         \
    U32U64 IREmitter::method(const U32& address, const U32U64& data, bool is_gds) {                \
        const Opcode op =                                                                          \
            PickU(data, Op::SharedAtomic##name##32, Op::SharedAtomic##name##64, HERE);             \
        return U32U64{Emit(op, is_gds ? 1 : 0, {address, data})};                                  \
    }
// Add, subtract and the bitwise operations give the same bits for signed and unsigned data, so
// they fit the macro. Minimum and maximum do not and are written out below.
TARVEX_SHARED_ATOMIC(SharedAtomicIAdd, IAdd)
TARVEX_SHARED_ATOMIC(SharedAtomicISub, ISub)
TARVEX_SHARED_ATOMIC(SharedAtomicAnd, And)
TARVEX_SHARED_ATOMIC(SharedAtomicOr, Or)
TARVEX_SHARED_ATOMIC(SharedAtomicXor, Xor)
#undef TARVEX_SHARED_ATOMIC

U32U64 IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    // Sign and width together choose one of four opcodes; the sign is in the opcode, and the flags
    // hold just is_gds.
    const Opcode op = is_signed ? PickU(data, Op::SharedAtomicSMin32, Op::SharedAtomicSMin64, HERE)
                                : PickU(data, Op::SharedAtomicUMin32, Op::SharedAtomicUMin64, HERE);
    return U32U64{Emit(op, is_gds ? 1 : 0, {address, data})};
}
U32U64 IREmitter::SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    const Opcode op = is_signed ? PickU(data, Op::SharedAtomicSMax32, Op::SharedAtomicSMax64, HERE)
                                : PickU(data, Op::SharedAtomicUMax32, Op::SharedAtomicUMax64, HERE);
    return U32U64{Emit(op, is_gds ? 1 : 0, {address, data})};
}
U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const U32U64& data, const U32U64& cmp,
                                      bool is_gds) {
    // The width comes from data alone. The new value goes before the comparison value in the
    // operands, and swapping two operands of one type would go unnoticed by the compiler.
    const Opcode op = PickU(data, Op::SharedAtomicCmpSwap32, Op::SharedAtomicCmpSwap64, HERE);
    return U32U64{Emit(op, is_gds ? 1 : 0, {address, data, cmp})};
}
U32U64 IREmitter::SharedAtomicInc(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = PickU(data, Op::SharedAtomicInc32, Op::SharedAtomicInc64, HERE);
    return U32U64{Emit(op, is_gds ? 1 : 0, {address, data})};
}
U32U64 IREmitter::SharedAtomicDec(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = PickU(data, Op::SharedAtomicDec32, Op::SharedAtomicDec64, HERE);
    return U32U64{Emit(op, is_gds ? 1 : 0, {address, data})};
}

U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    return Make<U32>(Op::ReadConst, {base, offset});
}
U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info) {
    // info.raw becomes the flags word. FlagsText in the dump prints parts of that word for this
    // opcode.
    return U32{Emit(Op::ReadConstBuffer, info.raw, {handle, index})};
}
U32 IREmitter::DataAppend(const U32& counter) {
    // Reads exec at this point and passes it as an operand, so the call adds two instructions and
    // depends on the last SetExec before it.
    const U1 exec = GetExec();
    return Make<U32>(Op::DataAppend, {counter, exec});
}
U32 IREmitter::DataConsume(const U32& counter) {
    const U1 exec = GetExec();
    return Make<U32>(Op::DataConsume, {counter, exec});
}

// Buffers.

U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    // For the buffer methods, info.raw goes into the flags and the operands start with handle and
    // address. 8, 16 and 64 bits have methods of their own with typed results.
    return U8{Emit(Op::LoadBufferU8, info.raw, {handle, address})};
}
U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return U16{Emit(Op::LoadBufferU16, info.raw, {handle, address})};
}
Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    // num_dwords picks the opcode and with it the shape of the result: 1 gives a scalar, 2 to 4 a
    // vector. The return type is therefore a plain Value.
    const Opcode op = PickDwords(num_dwords, {Op::LoadBufferU32, Op::LoadBufferU32x2,
                                              Op::LoadBufferU32x3, Op::LoadBufferU32x4});
    return Emit(op, info.raw, {handle, address});
}
U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    return U64{Emit(Op::LoadBufferU64, info.raw, {handle, address})};
}
Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    // Same scheme as LoadBufferU32 with float opcodes, which saves a bit cast where floats are
    // wanted.
    const Opcode op = PickDwords(num_dwords, {Op::LoadBufferF32, Op::LoadBufferF32x2,
                                              Op::LoadBufferF32x3, Op::LoadBufferF32x4});
    return Emit(op, info.raw, {handle, address});
}
Value IREmitter::LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info) {
    // One opcode with no dword count, unlike LoadBufferF32.
    return Emit(Op::LoadBufferFormatF32, info.raw, {handle, address});
}
void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                              BufferInstInfo info) {
    Emit(Op::StoreBufferU8, info.raw, {handle, address, data});
}
void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                               BufferInstInfo info) {
    Emit(Op::StoreBufferU16, info.raw, {handle, address, data});
}
void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    // The count alone picks the opcode and the type of data is not looked at, so the caller has to
    // pass data of that many dwords.
    const Opcode op = PickDwords(num_dwords, {Op::StoreBufferU32, Op::StoreBufferU32x2,
                                              Op::StoreBufferU32x3, Op::StoreBufferU32x4});
    Emit(op, info.raw, {handle, address, data});
}
void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                               BufferInstInfo info) {
    Emit(Op::StoreBufferU64, info.raw, {handle, address, data});
}
void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    // Float counterpart of StoreBufferU32, with the same need for count and data to agree.
    const Opcode op = PickDwords(num_dwords, {Op::StoreBufferF32, Op::StoreBufferF32x2,
                                              Op::StoreBufferF32x3, Op::StoreBufferF32x4});
    Emit(op, info.raw, {handle, address, data});
}
void IREmitter::StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                                  BufferInstInfo info) {
    Emit(Op::StoreBufferFormatF32, info.raw, {handle, address, data});
}
Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // Here the type of value chooses between 32 and 64 bits; anything but U32 or U64 is refused.
    const Opcode op = PickU(value, Op::BufferAtomicIAdd32, Op::BufferAtomicIAdd64, HERE);
    return Emit(op, info.raw, {handle, address, value});
}
Value IREmitter::BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Emit(Op::BufferAtomicISub32, info.raw, {handle, address, value});
}
Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    // Four opcodes by sign and width. is_signed is used up in this choice and does not reach the
    // flags.
    const Opcode op = is_signed
                          ? PickU(value, Op::BufferAtomicSMin32, Op::BufferAtomicSMin64, HERE)
                          : PickU(value, Op::BufferAtomicUMin32, Op::BufferAtomicUMin64, HERE);
    return Emit(op, info.raw, {handle, address, value});
}
Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    const Opcode op = is_signed
                          ? PickU(value, Op::BufferAtomicSMax32, Op::BufferAtomicSMax64, HERE)
                          : PickU(value, Op::BufferAtomicUMax32, Op::BufferAtomicUMax64, HERE);
    return Emit(op, info.raw, {handle, address, value});
}

// For atomics with one fixed opcode, so value plays no part in the choice and no type is checked
// here.
#define TARVEX_BUFFER_ATOMIC(method, opcode)                                                       \
    Value IREmitter::method(const Value& handle, const Value& address, const Value& value,         \
                            BufferInstInfo info) {                                                 \
        return Emit(Op::opcode, info.raw, {handle, address, value});                               \
    }
TARVEX_BUFFER_ATOMIC(BufferAtomicFMin, BufferAtomicFMin32)
TARVEX_BUFFER_ATOMIC(BufferAtomicFMax, BufferAtomicFMax32)
TARVEX_BUFFER_ATOMIC(BufferAtomicAnd, BufferAtomicAnd32)
TARVEX_BUFFER_ATOMIC(BufferAtomicOr, BufferAtomicOr32)
TARVEX_BUFFER_ATOMIC(BufferAtomicXor, BufferAtomicXor32)
TARVEX_BUFFER_ATOMIC(BufferAtomicSwap, BufferAtomicSwap32)
TARVEX_BUFFER_ATOMIC(BufferAtomicInc, BufferAtomicInc32)
TARVEX_BUFFER_ATOMIC(BufferAtomicDec, BufferAtomicDec32)
#undef TARVEX_BUFFER_ATOMIC
Value IREmitter::BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& value,
                                     const Value& cmp_value, BufferInstInfo info) {
    // Operand order is new value, then comparison value, as in SharedAtomicCmpSwap and
    // ImageAtomicCmpSwap.
    return Emit(Op::BufferAtomicCmpSwap32, info.raw, {handle, address, value, cmp_value});
}
Value IREmitter::BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& value,
                                      const Value& cmp_value, BufferInstInfo info) {
    return Emit(Op::BufferAtomicFCmpSwap32, info.raw, {handle, address, value, cmp_value});
}

// Images.

Value IREmitter::ImageHandle(const Value& first_half, const Value& second_half) {
    // Makes one handle value out of two parts.
    return Make(Op::ImageHandle, {first_half, second_half});
}
Value IREmitter::ImageSampleRaw(const Value& image_handle, const Value& sampler_handle,
                                const Value& address1, const Value& address2, const Value& address3,
                                const Value& address4, TextureInstInfo info) {
    // Keeps image and sampler handles apart and passes four address values as they are, where the
    // other sampling methods take one handle and ready coordinates. The dump prints this opcode's
    // flags in full.
    return Emit(Op::ImageSampleRaw, info.raw,
                {image_handle, sampler_handle, address1, address2, address3, address4});
}
Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& coords, const F32& bias,
                                        const Value& offset, TextureInstInfo info) {
    // Bias stands third here, and lod stands third in the explicit form. Both are F32, so mixing
    // up the two methods compiles without complaint.
    return Emit(Op::ImageSampleImplicitLod, info.raw, {handle, coords, bias, offset});
}
Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& coords, const F32& lod,
                                        const Value& offset, TextureInstInfo info) {
    return Emit(Op::ImageSampleExplicitLod, info.raw, {handle, coords, lod, offset});
}
Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& bias, const Value& offset,
                                            TextureInstInfo info) {
    // With a depth reference, dref comes before bias or lod. The two are neighbours of the same
    // type, so their order needs care.
    return Emit(Op::ImageSampleDrefImplicitLod, info.raw, {handle, coords, dref, bias, offset});
}
Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& lod, const Value& offset,
                                            TextureInstInfo info) {
    return Emit(Op::ImageSampleDrefExplicitLod, info.raw, {handle, coords, dref, lod, offset});
}
Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset,
                             TextureInstInfo info) {
    return Emit(Op::ImageGather, info.raw, {handle, coords, offset});
}
Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                                 const F32& dref, TextureInstInfo info) {
    // Unlike in the sampling methods, offset comes before dref in the gather operands.
    return Emit(Op::ImageGatherDref, info.raw, {handle, coords, offset, dref});
}
Value IREmitter::ImageGradient(const Value& handle, const Value& coords,
                               const Value& derivatives_dx, const Value& derivatives_dy,
                               const Value& offset, const F32& lod_clamp, TextureInstInfo info) {
    // The derivatives replace bias and lod: first dx, then dy, each given as a Value that may be a
    // vector.
    return Emit(Op::ImageGradient, info.raw,
                {handle, coords, derivatives_dx, derivatives_dy, offset, lod_clamp});
}
Value IREmitter::ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                                     TextureInstInfo info) {
    // Both the level and skip_mips are operands, so they may be computed in the shader.
    return Emit(Op::ImageQueryDimensions, info.raw, {handle, lod, skip_mips});
}
Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, TextureInstInfo info) {
    return Emit(Op::ImageQueryLod, info.raw, {handle, coords});
}
Value IREmitter::ImageRead(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, TextureInstInfo info) {
    // lod and multisampling are passed on every call; ImageWrite takes the same four operands and
    // adds the color at the end.
    return Emit(Op::ImageRead, info.raw, {handle, coords, lod, multisampling});
}
void IREmitter::ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, const Value& color, TextureInstInfo info) {
    Emit(Op::ImageWrite, info.raw, {handle, coords, lod, multisampling, color});
}

// The image version of the buffer macro: one fixed opcode per method, coordinates in place of an
// address, and the TextureInstInfo bits as flags.
#define TARVEX_IMAGE_ATOMIC(method, opcode)                                                        \
    Value IREmitter::method(const Value& handle, const Value& coords, const Value& value,          \
                            TextureInstInfo info) {                                                \
        return Emit(Op::opcode, info.raw, {handle, coords, value});                                \
    }
// Signed and unsigned minimum and maximum are methods of their own here; ImageAtomicIMin and
// ImageAtomicIMax choose between them.
TARVEX_IMAGE_ATOMIC(ImageAtomicIAdd, ImageAtomicIAdd32)
TARVEX_IMAGE_ATOMIC(ImageAtomicSMin, ImageAtomicSMin32)
TARVEX_IMAGE_ATOMIC(ImageAtomicUMin, ImageAtomicUMin32)
TARVEX_IMAGE_ATOMIC(ImageAtomicSMax, ImageAtomicSMax32)
TARVEX_IMAGE_ATOMIC(ImageAtomicUMax, ImageAtomicUMax32)
TARVEX_IMAGE_ATOMIC(ImageAtomicFMax, ImageAtomicFMax32)
TARVEX_IMAGE_ATOMIC(ImageAtomicFMin, ImageAtomicFMin32)
TARVEX_IMAGE_ATOMIC(ImageAtomicInc, ImageAtomicInc32)
TARVEX_IMAGE_ATOMIC(ImageAtomicDec, ImageAtomicDec32)
TARVEX_IMAGE_ATOMIC(ImageAtomicAnd, ImageAtomicAnd32)
TARVEX_IMAGE_ATOMIC(ImageAtomicOr, ImageAtomicOr32)
TARVEX_IMAGE_ATOMIC(ImageAtomicXor, ImageAtomicXor32)
TARVEX_IMAGE_ATOMIC(ImageAtomicExchange, ImageAtomicExchange32)
#undef TARVEX_IMAGE_ATOMIC

Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    // Forwards to the methods made by the macro, so the sign ends up in the opcode and info is
    // passed on as it came.
    return is_signed ? ImageAtomicSMin(handle, coords, value, info)
                     : ImageAtomicUMin(handle, coords, value, info);
}
Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    return is_signed ? ImageAtomicSMax(handle, coords, value, info)
                     : ImageAtomicUMax(handle, coords, value, info);
}
Value IREmitter::ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                    const Value& cmp, TextureInstInfo info) {
    // Written out because the macro has no place for the fourth operand, cmp.
    return Emit(Op::ImageAtomicCmpSwap32, info.raw, {handle, coords, value, cmp});
}

F32 IREmitter::CubeFaceIndex(const F32& x, const F32& y, const F32& z) {
    // The four cube methods each take the whole direction and return one F32, so getting face, S,
    // T and major axis means four calls with the same x, y and z.
    return Make<F32>(Op::CubeFaceIndex, {x, y, z});
}
F32 IREmitter::CubeFaceCoordS(const F32& x, const F32& y, const F32& z) {
    return Make<F32>(Op::CubeFaceCoordS, {x, y, z});
}
F32 IREmitter::CubeFaceCoordT(const F32& x, const F32& y, const F32& z) {
    return Make<F32>(Op::CubeFaceCoordT, {x, y, z});
}
F32 IREmitter::CubeFaceMajorAxis(const F32& x, const F32& y, const F32& z) {
    return Make<F32>(Op::CubeFaceMajorAxis, {x, y, z});
}

} // namespace Shader::IR

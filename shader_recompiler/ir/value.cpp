/*
 * Implements tagged IR values and the instructions that consume them, with links kept in both
 * directions: an operand slot holds its producer, and the producer's use array holds a (user,
 * operand) entry for that slot. Constructors, SetArg, AddPhiOperand, ClearArgs and ReplaceUsesWith
 * keep both sides in step through AddUse and RemoveUses. Operand, phi and use arrays come from the
 * pool, so one that is outgrown is simply left behind.
 */
#include "shader_recompiler/ir/value.h"

#include "shader_recompiler/ir/basic_block.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace Shader::IR {

namespace {

template <typename Reg>
Reg AddChecked(Reg reg, int num, u32 count) {
    // The sum is taken in s64 so that it cannot wrap: with count 104, register 103 plus 1 gives
    // 104 and is an overflow, while register 0 plus -1 gives -1 and is an underflow.
    const s64 result = s64(u32(reg)) + num;
    if (result >= s64(count)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return Reg(u32(result));
}

u64 Mix(u64 v, u64 seed) {
    return v ^ ((v << 12) + (v >> 4) + seed + 0x9E3779B9ull);
}

} // namespace

ScalarReg operator+(ScalarReg reg, int num) {
    return AddChecked(reg, num, NUM_SCALAR_REGS);
}

VectorReg operator+(VectorReg reg, int num) {
    return AddChecked(reg, num, NUM_VECTOR_REGS);
}

VirtualReg::VirtualReg(u32 index_, Type type_) : index{index_}, type{type_} {
    ASSERT(type != Type::Opaque);
}

Value::Value(IR::Inst* value) noexcept : type{Type::Opaque} {
    payload.inst = value;
}
Value::Value(IR::ScalarReg reg) noexcept : type{Type::ScalarReg} {
    payload.reg = u32(reg);
}
Value::Value(IR::VectorReg reg) noexcept : type{Type::VectorReg} {
    payload.reg = u32(reg);
}
Value::Value(IR::VirtualReg reg) noexcept : type{Type::VirtualReg} {
    payload.vreg.index = reg.index;
    payload.vreg.type = reg.type;
}
Value::Value(IR::Attribute value) noexcept : type{Type::Attribute} {
    payload.attribute = u64(value);
}
Value::Value(IR::Patch value) noexcept : type{Type::Patch} {
    payload.attribute = u64(value);
}
Value::Value(bool value) noexcept : type{Type::U1} {
    payload.imm_u1 = value;
}
Value::Value(u8 value) noexcept : type{Type::U8} {
    payload.imm_u8 = value;
}
Value::Value(u16 value) noexcept : type{Type::U16} {
    payload.imm_u16 = value;
}
Value::Value(u32 value) noexcept : type{Type::U32} {
    payload.imm_u32 = value;
}
Value::Value(f32 value) noexcept : type{Type::F32} {
    payload.imm_f32 = value;
}
Value::Value(u64 value) noexcept : type{Type::U64} {
    payload.imm_u64 = value;
}
Value::Value(f64 value) noexcept : type{Type::F64} {
    payload.imm_f64 = value;
}
Value::Value(const char* value) noexcept : type{Type::StringLiteral} {
    payload.string_literal = value;
}

// A named factory, because a plain u16 argument already selects the U16 constructor.
Value Value::F16Bits(u16 bits) noexcept {
    Value result;
    result.type = Type::F16;
    result.payload.imm_u16 = bits;
    return result;
}

bool Value::IsPhi() const noexcept {
    return type == Type::Opaque && payload.inst->GetOpcode() == Opcode::Phi;
}

void ReportIncompatibleTypes(IR::Type expected, IR::Type actual) {
    ASSERT_MSG(false, "Incompatible types {} and {}", expected, actual);
}

void Value::ReportTypeMismatch(IR::Type expected) const {
    ASSERT_MSG(false, "Value of type {} read as {}", type, expected);
}

bool Value::operator==(const Value& other) const {
    if (type != other.type) {
        return false;
    }
    // Floats compare by their bits, so 0.0 and -0.0 differ and a NaN equals the same NaN.
    // Instructions compare by address, string literals by content.
    switch (type) {
    case Type::Void:
        return true;
    case Type::Opaque:
    case Type::Attribute:
    case Type::U64:
    case Type::F64:
        return payload.imm_u64 == other.payload.imm_u64;
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::U32:
    case Type::F32:
        return payload.imm_u32 == other.payload.imm_u32;
    case Type::U1:
    case Type::U8:
        return payload.imm_u8 == other.payload.imm_u8;
    case Type::U16:
    case Type::F16:
        return payload.imm_u16 == other.payload.imm_u16;
    case Type::StringLiteral:
        return std::strcmp(payload.string_literal, other.payload.string_literal) == 0;
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
}

u64 Value::Hash() const {
    const u64 t = u64(type);
    // The type goes into the seed so that equal bits of different types, such as U32 0 and F32
    // 0.0, hash apart.
    const u64 seed = t ^ ((t << 12) + (t >> 4) + 0x9E3779B9ull);
    switch (type) {
    case Type::Void:
        return seed;
    case Type::Opaque:
        // This hash is the instruction's address, so it can change from run to run.
        return std::bit_cast<u64>(payload.inst);
    case Type::U1:
    case Type::U8:
        return Mix(payload.imm_u8, seed);
    case Type::U16:
    case Type::F16:
        return Mix(payload.imm_u16, seed);
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::U32:
    case Type::F32:
        return Mix(payload.imm_u32, seed);
    case Type::Attribute:
    case Type::U64:
    case Type::F64:
        return Mix(payload.imm_u64, seed);
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
}

Inst::Inst(Block& parent_, InstPool& pool, Opcode op_, u32 flags_, std::span<const Value> args_)
    : parent{&parent_}, flags{flags_}, op{u16(op_)} {
    static_assert(std::is_trivially_destructible_v<PhiOperands>);
    // A phi ignores args_; its operands arrive through AddPhiOperand. Its arg_capacity stays 0,
    // which is what sends Arg() to PhiOrOutOfBoundsArg.
    if (IsPhi()) {
        phi = pool.Allocate<PhiOperands>(1);
        *phi = PhiOperands{nullptr, 0, 0, RegTag{}};
        return;
    }
    AllocateArgs(pool, u32(args_.size()));
    // The new slots are uninitialised, so they are written directly; SetArg would first read the
    // old content as a possible producer.
    for (std::size_t i = 0; i < args_.size(); ++i) {
        args[i] = args_[i];
        if (IR::Inst* producer = args_[i].TryInst()) {
            AddUse(u32(i), producer);
        }
    }
}

// Copies opcode, flags and operands; the copy starts with no uses, register tag, definition or
// scratch value.
Inst::Inst(Block& parent_, InstPool& pool, const Inst& base)
    : parent{&parent_}, flags{base.flags}, op{base.op} {
    if (base.IsPhi()) {
        ASSERT_MSG(false, "Copying phi node");
    }
    const std::size_t count = base.NumArgs();
    AllocateArgs(pool, u32(count));
    // SetArg withdraws whatever producer a slot names, so every slot must read as Void first.
    for (std::size_t i = 0; i < count; ++i) {
        args[i] = Value{};
    }
    for (std::size_t i = 0; i < count; ++i) {
        SetArg(i, base.Arg(i));
    }
}

// Overwrites args without looking at the old array, and leaves the new slots for the caller to
// fill. The capacity is a u8, so count must stay below 256.
void Inst::AllocateArgs(InstPool& pool, u32 count) {
    args = count == 0 ? nullptr : pool.Allocate<Value>(count);
    arg_capacity = u8(count);
}

InstPool& Inst::Pool() const {
    return GetParent()->Pool();
}

bool Inst::MayHaveSideEffects() const noexcept {
    const u32 n = op;
    const auto in = [n](Opcode first, Opcode last) { return n >= u32(first) && n <= u32(last); };
    const Opcode opcode = GetOpcode();
    // These are ranges of opcode numbers, so the answer depends on the order of the opcode list:
    // an opcode inserted between two bounds counts as having side effects, one placed outside them
    // does not.
    return in(Opcode::ConditionRef, Opcode::DebugPrint) ||
           in(Opcode::Barrier, Opcode::EmitPrimitive) ||
           in(Opcode::WriteSharedU16, Opcode::SharedAtomicCmpSwap64) ||
           opcode == Opcode::SetAttribute || opcode == Opcode::SetPatch ||
           opcode == Opcode::SetTcsGenericAttribute ||
           in(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
           in(Opcode::ImageWrite, Opcode::ImageAtomicCmpSwap32);
}

bool Inst::AreAllArgsImmediates() const {
    if (IsPhi()) {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const std::size_t n = NumArgs();
    return std::all_of(args, args + n, [](const Value& value) { return value.IsImmediate(); });
}

// Slow path of Arg(): reached for every phi operand, and for an index past the slots held, which
// reads as Void while it is below MAX_ARGS.
Value Inst::PhiOrOutOfBoundsArg(std::size_t index) const {
    if (IsPhi()) {
        ASSERT_MSG(index < phi->count, "Out of bounds argument index {} in phi instruction", index);
        return phi->items[index].second;
    }
    ASSERT_MSG(index < MAX_ARGS, "Out of bounds argument index {} in opcode {}", index,
               GetOpcode());
    return Value{};
}

void Inst::SetArg(std::size_t index, Value value) {
    if (index >= NumArgs()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, GetOpcode());
    }
    Value& slot = IsPhi() ? phi->items[index].second : args[index];
    // The old use goes before the new one is added, so a slot keeps a single entry even when both
    // producers are the same; that entry just moves to the end of the list.
    if (IR::Inst* old = slot.TryInst()) {
        RemoveUses(u32(index), old);
    }
    if (IR::Inst* producer = value.TryInst()) {
        AddUse(u32(index), producer);
    }
    slot = value;
}

void Inst::AddUse(u32 operand_index, IR::Inst* producer) {
    // Capacity doubles from one: the third use finds 2 slots full with use_log2 at 1, so log2
    // becomes 2 and the two entries move to an array of 4.
    const u32 capacity = producer->uses ? 1u << producer->use_log2 : 0;
    if (producer->use_count == capacity) [[unlikely]] {
        // The old slots stay with the pool until it is released.
        // Most results have one use: the first array holds just that.
        const u32 log2 = capacity == 0 ? 0 : producer->use_log2 + 1;
        IR::Use* grown = producer->Pool().Allocate<IR::Use>(std::size_t{1} << log2);
        std::uninitialized_copy_n(producer->uses, producer->use_count, grown);
        producer->uses = grown;
        producer->use_log2 = log2;
    }
    std::construct_at(producer->uses + producer->use_count, IR::Use{this, operand_index});
    ++producer->use_count;
}

void Inst::RemoveUses(u32 operand_index, IR::Inst* producer) {
    // A slot names one producer at a time, so its entry is there once; the
    // search stops at it and the order of the others stays. It starts from
    // the newest use: users are mostly withdrawn in the reverse order they
    // were made, which keeps a value with many users from costing a walk
    // over all of them per withdrawal.
    IR::Use* const first = producer->uses;
    IR::Use* const last = first + producer->use_count;
    const IR::Use wanted{this, operand_index};
    // Finding no entry is a normal outcome: ReplaceUsesWith empties the producer's list before its
    // users' SetArg calls arrive here.
    for (IR::Use* it = last; it != first;) {
        --it;
        if (*it == wanted) {
            std::copy(it + 1, last, it);
            --producer->use_count;
            return;
        }
    }
}

// Changes only the producer's list, not the operand slot. An immediate stops in Inst().
void Inst::Use(const Value& used, u32 operand) {
    AddUse(operand, used.Inst());
}

void Inst::UndoUse(const Value& used, u32 operand) {
    RemoveUses(operand, used.Inst());
}

Block* Inst::PhiBlock(std::size_t index) const {
    if (!IsPhi()) {
        UNREACHABLE_MSG("{} is not a Phi instruction", GetOpcode());
    }
    if (index >= phi->count) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi->items[index].first;
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    ASSERT_MSG(IsPhi(), "{} is not a Phi instruction", GetOpcode());
    // Capacity runs 0, 2, 4, 8. Operands keep their indices when moved, so use entries already
    // recorded for them stay valid.
    if (phi->count == phi->capacity) [[unlikely]] {
        const u32 capacity = phi->capacity == 0 ? 2 : phi->capacity * 2;
        PhiArg* grown = Pool().Allocate<PhiArg>(capacity);
        std::uninitialized_copy_n(phi->items, phi->count, grown);
        phi->items = grown;
        phi->capacity = capacity;
    }
    std::construct_at(phi->items + phi->count, predecessor, value);
    ++phi->count;
    if (IR::Inst* producer = value.TryInst()) {
        AddUse(phi->count - 1, producer);
    }
}

// The span views the current array; once AddPhiOperand grows the phi, it still shows the old one.
std::span<const PhiArg> Inst::PhiArgs() const {
    ASSERT_MSG(IsPhi(), "{} is not a Phi instruction", GetOpcode());
    return {phi->items, phi->count};
}

void Inst::ClearArgs() {
    if (IsPhi()) {
        for (std::size_t i = 0; i < phi->count; ++i) {
            if (IR::Inst* producer = phi->items[i].second.TryInst()) {
                RemoveUses(u32(i), producer);
            }
        }
        // The array and its capacity stay, so the phi can be filled again without allocating.
        phi->count = 0;
        return;
    }
    // Goes by slots held, not by the opcode's operand count: after a change to an opcode with
    // fewer operands, the extra slots may still name producers.
    for (std::size_t i = 0; i < arg_capacity; ++i) {
        if (IR::Inst* producer = args[i].TryInst()) {
            RemoveUses(u32(i), producer);
        }
        args[i] = Value{};
    }
}

void Inst::ReleasePhiStorage() {
    // args and phi share a union, so the tag must be saved before args is cleared. Callers must
    // change the opcode next, since IsPhi() would otherwise lead to a null phi.
    if (phi->tag != RegTag{}) {
        Pool().tags[this] = phi->tag;
        has_tag = 1;
    }
    args = nullptr;
    arg_capacity = 0;
}

// Operands are withdrawn while the opcode still tells which storage is in use. Users of the result
// are not touched, and the instruction stays in its block's list.
void Inst::Invalidate() {
    ClearArgs();
    if (IsPhi()) {
        ReleasePhiStorage();
    }
    op = u16(Opcode::Void);
}

void Inst::ReplaceOpcode(Opcode opcode) {
    if (opcode == Opcode::Phi) {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    if (IsPhi()) {
        ClearArgs();
        ReleasePhiStorage();
    }
    op = u16(opcode);
    // Recorded here as well as in Create, or MadeAny could tell a pass that this opcode is absent.
    Pool().NoteOpcode(opcode);
    // Existing operands stay in place with their uses: going from 2 slots to 3 copies two and adds
    // one Void. A former phi arrives with no slots and gets only Void ones.
    const std::size_t needed = NumArgsOf(opcode);
    if (needed > arg_capacity) {
        // Slots past the old ones read as Void, as they did before.
        Value* const old = args;
        const u32 kept = arg_capacity;
        AllocateArgs(Pool(), u32(needed));
        std::copy_n(old, kept, args);
        std::fill(args + kept, args + needed, Value{});
    }
}

void Inst::ReplaceUsesWith(Value replacement, bool) {
    ASSERT_MSG(replacement.TryInst() != this, "{} replaced by its own result", GetOpcode());
    // Each user's SetArg would look for its entry here; take the list first
    // so that rewriting n uses costs n steps, in the list's order.
    const IR::Use* const old_uses = uses;
    const u32 old_count = use_count;
    // With uses null, RemoveUses has nothing to search and AddUse would start a new array instead
    // of writing into the one being walked. A phi that uses itself is rewritten too, and
    // Invalidate then withdraws that use.
    uses = nullptr;
    use_count = 0;
    use_log2 = 0;
    for (u32 i = 0; i < old_count; ++i) {
        old_uses[i].user->SetArg(old_uses[i].operand, replacement);
    }
    Invalidate();
}

Block* Inst::GetParent() const {
    ASSERT_MSG(parent != nullptr, "Instruction {} has no parent block", GetOpcode());
    return parent;
}

RegTag Inst::GetRegTag() const {
    if (IsPhi()) {
        return phi->tag;
    }
    // has_tag spares the map lookup for untagged instructions; it is set only together with a map
    // entry, so at() finds one.
    if (!has_tag) {
        return RegTag{};
    }
    return Pool().tags.at(this);
}

void Inst::SetRegTag(RegTag tag) {
    if (IsPhi()) {
        phi->tag = tag;
        return;
    }
    Pool().tags[this] = tag;
    has_tag = 1;
}

} // namespace Shader::IR

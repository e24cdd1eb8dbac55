#include "shader_recompiler/ir/value.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Shader::IR {

namespace {

template <typename Reg>
Reg AddChecked(Reg reg, int num, u32 count) {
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

Value Value::F16Bits(u16 bits) noexcept {
    Value result;
    result.type = Type::F16;
    result.payload.imm_u16 = bits;
    return result;
}

bool Value::IsPhi() const noexcept {
    return type == Type::Opaque && payload.inst->GetOpcode() == Opcode::Phi;
}

IR::Type Value::Type() const noexcept {
    if (type == Type::Opaque) {
        return payload.inst->Type();
    }
    return type;
}

#define TARVEX_VALUE_GETTER(result_type, method, ir_type, expression)                              \
    result_type Value::method() const {                                                            \
        ASSERT_MSG(type == IR::Type::ir_type, "Value of type {} read as {}", type,                 \
                   IR::Type::ir_type);                                                             \
        return expression;                                                                         \
    }

TARVEX_VALUE_GETTER(IR::Inst*, Inst, Opaque, payload.inst)
TARVEX_VALUE_GETTER(IR::ScalarReg, ScalarRegValue, ScalarReg, IR::ScalarReg(payload.reg))
TARVEX_VALUE_GETTER(IR::VectorReg, VectorRegValue, VectorReg, IR::VectorReg(payload.reg))
TARVEX_VALUE_GETTER(IR::VirtualReg, VirtualRegValue, VirtualReg,
                    IR::VirtualReg(payload.vreg.index, payload.vreg.type))
TARVEX_VALUE_GETTER(IR::Attribute, AttributeValue, Attribute, IR::Attribute(payload.attribute))
TARVEX_VALUE_GETTER(IR::Patch, PatchValue, Patch, IR::Patch(payload.attribute))
TARVEX_VALUE_GETTER(bool, U1, U1, payload.imm_u1)
TARVEX_VALUE_GETTER(u8, U8, U8, payload.imm_u8)
TARVEX_VALUE_GETTER(u16, U16, U16, payload.imm_u16)
TARVEX_VALUE_GETTER(u16, F16Bits, F16, payload.imm_u16)
TARVEX_VALUE_GETTER(u32, U32, U32, payload.imm_u32)
TARVEX_VALUE_GETTER(f32, F32, F32, payload.imm_f32)
TARVEX_VALUE_GETTER(u64, U64, U64, payload.imm_u64)
TARVEX_VALUE_GETTER(f64, F64, F64, payload.imm_f64)
TARVEX_VALUE_GETTER(const char*, StringLiteral, StringLiteral, payload.string_literal)

#undef TARVEX_VALUE_GETTER

bool Value::operator==(const Value& other) const {
    if (type != other.type) {
        return false;
    }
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
    const u64 seed = t ^ ((t << 12) + (t >> 4) + 0x9E3779B9ull);
    switch (type) {
    case Type::Void:
        return seed;
    case Type::Opaque:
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

Inst::Inst(Opcode op_, u32 flags_) noexcept : op{op_}, flags{flags_} {
    if (IsPhi()) {
        std::construct_at(&phi_args);
    } else {
        std::construct_at(&args);
    }
}

Inst::Inst(Opcode op_, u32 flags_, std::span<const Value> args_) : op{op_}, flags{flags_} {
    if (IsPhi()) {
        std::construct_at(&phi_args);
        return;
    }
    std::construct_at(&args);
    for (std::size_t i = 0; i < args_.size(); ++i) {
        args[i] = args_[i];
        if (IR::Inst* producer = args_[i].TryInst()) {
            AddUse(u32(i), producer);
        }
    }
}

Inst::Inst(const Inst& base) : op{base.op}, flags{base.flags} {
    if (base.IsPhi()) {
        ASSERT_MSG(false, "Copying phi node");
    }
    std::construct_at(&args);
    for (std::size_t i = 0; i < base.NumArgs(); ++i) {
        SetArg(i, base.Arg(i));
    }
}

Inst::~Inst() {
    if (IsPhi()) {
        std::destroy_at(&phi_args);
    } else {
        std::destroy_at(&args);
    }
}

IR::Type Inst::Type() const {
    switch (op) {
    case Opcode::GetVirtualRegister:
        return args[0].VirtualRegValue().type;
    case Opcode::Phi:
        return IR::Type(u32(flags));
    default:
        return TypeOf(op);
    }
}

bool Inst::MayHaveSideEffects() const noexcept {
    const u32 n = u32(op);
    const auto in = [n](Opcode first, Opcode last) { return n >= u32(first) && n <= u32(last); };
    return in(Opcode::ConditionRef, Opcode::DebugPrint) ||
           in(Opcode::Barrier, Opcode::EmitPrimitive) ||
           in(Opcode::WriteSharedU16, Opcode::SharedAtomicCmpSwap64) ||
           op == Opcode::SetAttribute || op == Opcode::SetPatch ||
           op == Opcode::SetTcsGenericAttribute ||
           in(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
           in(Opcode::ImageWrite, Opcode::ImageAtomicCmpSwap32);
}

bool Inst::AreAllArgsImmediates() const {
    if (IsPhi()) {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const std::size_t n = NumArgs();
    return std::all_of(args.begin(), args.begin() + n,
                       [](const Value& value) { return value.IsImmediate(); });
}

Value Inst::PhiOrOutOfBoundsArg(std::size_t index) const {
    if (IsPhi()) {
        ASSERT_MSG(index < phi_args.size(), "Out of bounds argument index {} in phi instruction",
                   index);
        return phi_args[index].second;
    }
    ASSERT_MSG(index < MAX_ARGS, "Out of bounds argument index {} in opcode {}", index, op);
    return args[index];
}

void Inst::SetArg(std::size_t index, Value value) {
    if (index >= NumArgs()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
    Value& slot = IsPhi() ? phi_args[index].second : args[index];
    if (IR::Inst* old = slot.TryInst()) {
        RemoveUses(u32(index), old);
    }
    if (IR::Inst* producer = value.TryInst()) {
        AddUse(u32(index), producer);
    }
    slot = value;
}

void Inst::AddUse(u32 operand_index, IR::Inst* producer) {
    producer->uses.push_back(IR::Use{this, operand_index});
}

void Inst::RemoveUses(u32 operand_index, IR::Inst* producer) {
    // A slot names one producer at a time, so its entry is there once; the
    // search stops at it and the order of the others stays.
    auto& list = producer->uses;
    const auto it = std::find(list.begin(), list.end(), IR::Use{this, operand_index});
    if (it != list.end()) {
        list.erase(it);
    }
}

void Inst::Use(const Value& used, u32 operand) {
    AddUse(operand, used.Inst());
}

void Inst::UndoUse(const Value& used, u32 operand) {
    RemoveUses(operand, used.Inst());
}

Block* Inst::PhiBlock(std::size_t index) const {
    if (!IsPhi()) {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= phi_args.size()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi_args[index].first;
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    ASSERT_MSG(IsPhi(), "{} is not a Phi instruction", op);
    phi_args.emplace_back(predecessor, value);
    if (IR::Inst* producer = value.TryInst()) {
        AddUse(u32(phi_args.size() - 1), producer);
    }
}

std::span<const PhiArg> Inst::PhiArgs() const {
    ASSERT_MSG(IsPhi(), "{} is not a Phi instruction", op);
    return {phi_args.data(), phi_args.size()};
}

void Inst::ClearArgs() {
    if (IsPhi()) {
        for (std::size_t i = 0; i < phi_args.size(); ++i) {
            if (IR::Inst* producer = phi_args[i].second.TryInst()) {
                RemoveUses(u32(i), producer);
            }
        }
        phi_args.clear();
        return;
    }
    for (std::size_t i = 0; i < MAX_ARGS; ++i) {
        if (IR::Inst* producer = args[i].TryInst()) {
            RemoveUses(u32(i), producer);
        }
        args[i] = Value{};
    }
}

void Inst::ReleasePhiStorage() noexcept {
    std::destroy_at(&phi_args);
    std::construct_at(&args);
}

void Inst::Invalidate() {
    ClearArgs();
    if (IsPhi()) {
        ReleasePhiStorage();
    }
    op = Opcode::Void;
}

void Inst::ReplaceOpcode(Opcode opcode) {
    if (opcode == Opcode::Phi) {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    if (IsPhi()) {
        ClearArgs();
        ReleasePhiStorage();
    }
    op = opcode;
}

void Inst::ReplaceUsesWith(Value replacement, bool) {
    ASSERT_MSG(replacement.TryInst() != this, "{} replaced by its own result", op);
    // Each user's SetArg would look for its entry here; take the list first
    // so that rewriting n uses costs n steps, in the list's order.
    const auto old_uses = std::move(uses);
    uses.clear();
    for (const IR::Use& use : old_uses) {
        use.user->SetArg(use.operand, replacement);
    }
    Invalidate();
}

Block* Inst::GetParent() const {
    ASSERT_MSG(parent != nullptr, "Instruction {} has no parent block", op);
    return parent;
}

} // namespace Shader::IR

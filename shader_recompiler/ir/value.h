#pragma once
// IR values (instruction results and immediates), typed views of them and
// instructions with their use lists.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/intrusive/list.hpp>

#include "common/assert.h"
#include "common/bump_arena.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

class Block;
class Inst;

inline constexpr u32 NUM_SCALAR_REGS = 104;
inline constexpr u32 NUM_VECTOR_REGS = 256;

// Register numbers; arithmetic on them is range checked.
enum class ScalarReg : u32 {};
enum class VectorReg : u32 {};
ScalarReg operator+(ScalarReg reg, int num);
VectorReg operator+(VectorReg reg, int num);

struct VirtualReg {
    VirtualReg(u32 index_, Type type_);
    u32 index;
    Type type;
};

// One item of register state; for kinds up to M0 the kind is also the base
// of the block's SSA value table.
enum class RegKind : u32 {
    ScalarReg = 0,
    VectorReg = 104,
    Scc = 360,
    Exec = 361,
    VccLo = 362,
    VccHi = 363,
    M0 = 364,
    GotoVariable = 366,
    VirtualReg = 367,
    None = 368,
};
struct RegTag {
    RegKind kind = RegKind::None;
    u32 index = 0;
    u32 type = 0;
    bool operator==(const RegTag&) const = default;
};

class Value {
public:
    Value() noexcept = default;
    explicit Value(IR::Inst* value) noexcept;
    explicit Value(IR::ScalarReg reg) noexcept;
    explicit Value(IR::VectorReg reg) noexcept;
    explicit Value(IR::VirtualReg reg) noexcept;
    explicit Value(IR::Attribute value) noexcept;
    explicit Value(IR::Patch value) noexcept;
    explicit Value(bool value) noexcept;
    explicit Value(u8 value) noexcept;
    explicit Value(u16 value) noexcept;
    explicit Value(u32 value) noexcept;
    explicit Value(f32 value) noexcept;
    explicit Value(u64 value) noexcept;
    explicit Value(f64 value) noexcept;
    explicit Value(const char* value) noexcept;
    // An F16 immediate from its bits.
    static Value F16Bits(u16 bits) noexcept;

    [[nodiscard]] bool IsEmpty() const noexcept { return type == Type::Void; }
    [[nodiscard]] bool IsImmediate() const noexcept { return type != Type::Opaque; }
    [[nodiscard]] bool IsPhi() const noexcept;
    [[nodiscard]] inline IR::Type Type() const noexcept;

    // The producing instruction; the value must be an instruction result.
    [[nodiscard]] IR::Inst* TryInst() const noexcept {
        return type == Type::Opaque ? payload.inst : nullptr;
    }

    // Inline: every pass reads operands this way; a wrong type stops.
#define TARVEX_VALUE_GETTER(result_type, method, ir_type, expression)                              \
    [[nodiscard]] result_type method() const {                                                     \
        if (type != IR::Type::ir_type) [[unlikely]] {                                              \
            ReportTypeMismatch(IR::Type::ir_type);                                                 \
        }                                                                                          \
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

    [[nodiscard]] u64 Hash() const;
    [[nodiscard]] bool operator==(const Value& other) const;
    [[nodiscard]] bool operator!=(const Value& other) const {
        return !operator==(other);
    }

private:
    [[noreturn]] void ReportTypeMismatch(IR::Type expected) const;

    IR::Type type{};
    union {
        IR::Inst* inst;
        u32 reg;
        struct {
            u32 index;
            IR::Type type;
        } vreg;
        u64 attribute;
        bool imm_u1;
        u8 imm_u8;
        u16 imm_u16;
        u32 imm_u32;
        f32 imm_f32;
        u64 imm_u64;
        f64 imm_f64;
        const char* string_literal;
    } payload{.imm_u64 = 0};
};
static_assert(sizeof(Value) <= 16);

// Stops on a value made typed with a type it does not have; out of line, so
// that the check stays small where it is inlined.
[[noreturn]] void ReportIncompatibleTypes(IR::Type expected, IR::Type actual);

// A value whose type is checked against a mask when it is made.
template <IR::Type type_>
class TypedValue : public Value {
public:
    TypedValue() = default;

    template <IR::Type other_type>
    requires(True(other_type& type_)) TypedValue(const TypedValue<other_type>& value)
        : Value(value) {}

    TypedValue(const Value& value) : Value(value) {
        if (!True(value.Type() & type_)) [[unlikely]] {
            ReportIncompatibleTypes(type_, value.Type());
        }
    }

    explicit TypedValue(IR::Inst* inst) : TypedValue(Value(inst)) {}
};

using U1 = TypedValue<Type::U1>;
using U8 = TypedValue<Type::U8>;
using U16 = TypedValue<Type::U16>;
using U32 = TypedValue<Type::U32>;
using U64 = TypedValue<Type::U64>;
using F16 = TypedValue<Type::F16>;
using F32 = TypedValue<Type::F32>;
using F64 = TypedValue<Type::F64>;
using U32F32 = TypedValue<Type::U32 | Type::F32>;
using U32U64 = TypedValue<Type::U32 | Type::U64>;
using F32F64 = TypedValue<Type::F32 | Type::F64>;
using U8U16U32U64 = TypedValue<Type::U8 | Type::U16 | Type::U32 | Type::U64>;
using F16F32F64 = TypedValue<Type::F16 | Type::F32 | Type::F64>;

// One operand slot of another instruction that holds a result.
struct Use {
    IR::Inst* user;
    u32 operand;
    bool operator==(const Use&) const = default;
};

using PhiArg = std::pair<Block*, Value>;

class InstPool;

// Plain links: a block's list is torn down in one step with its pool, without
// visiting every instruction to reset its links.
using InstListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

// One cache line: links, opcode, flags and the counts sit together, operands
// and uses live in the pool's storage beside it. Nothing here owns memory, so
// a program is torn down by releasing its pool.
class Inst : public InstListHook {
public:
    static constexpr std::size_t MAX_ARGS = 6;

    // With its operands already set (a phi takes none), as a block makes a
    // new instruction: no slot is written twice.
    Inst(Block& parent_, InstPool& pool, Opcode op_, u32 flags_, std::span<const Value> args_);
    Inst(Block& parent_, InstPool& pool, const Inst& base);

    Inst(const Inst&) = delete;
    Inst& operator=(const Inst&) = delete;
    Inst(Inst&&) = delete;
    Inst& operator=(Inst&&) = delete;

    [[nodiscard]] Opcode GetOpcode() const noexcept { return Opcode(op); }
    [[nodiscard]] inline IR::Type Type() const;
    [[nodiscard]] bool MayHaveSideEffects() const noexcept;
    [[nodiscard]] bool AreAllArgsImmediates() const;

    // Inline: the passes read operands more than anything else.
    [[nodiscard]] std::size_t NumArgs() const {
        return IsPhi() ? phi->count : NumArgsOf(GetOpcode());
    }
    [[nodiscard]] Value Arg(std::size_t index) const {
        if (index >= arg_capacity) [[unlikely]] {
            return PhiOrOutOfBoundsArg(index);
        }
        return args[index];
    }
    void SetArg(std::size_t index, Value value);

    // Called on the user: record or withdraw (this, operand) in used's uses.
    void Use(const Value& used, u32 operand);
    void UndoUse(const Value& used, u32 operand);

    [[nodiscard]] Block* PhiBlock(std::size_t index) const;
    void AddPhiOperand(Block* predecessor, const Value& value);
    [[nodiscard]] std::span<const PhiArg> PhiArgs() const;

    void ClearArgs();
    void Invalidate();
    void ReplaceOpcode(Opcode opcode);
    void ReplaceUsesWith(Value replacement, bool = false);

    // Asks for the operand storage, ahead of a walk that will read it.
    void PrefetchArgs() const noexcept { __builtin_prefetch(args); }

    [[nodiscard]] std::span<const IR::Use> Uses() const noexcept { return {uses, use_count}; }
    [[nodiscard]] std::size_t UseCount() const noexcept { return use_count; }
    [[nodiscard]] bool HasUses() const noexcept { return use_count != 0; }

    template <typename FlagsType>
    [[nodiscard]] FlagsType Flags() const noexcept {
        static_assert(sizeof(FlagsType) <= sizeof(u64));
        FlagsType result;
        std::memcpy(&result, &flags, sizeof(FlagsType));
        return result;
    }
    template <typename FlagsType>
    void SetFlags(FlagsType value) noexcept {
        static_assert(sizeof(FlagsType) <= sizeof(u64));
        std::memcpy(&flags, &value, sizeof(FlagsType));
    }
    [[nodiscard]] u64 RawFlags() const noexcept { return flags; }
    void SetRawFlags(u64 value) noexcept { flags = value; }

    [[nodiscard]] Block* GetParent() const;
    void SetParent(Block* block) noexcept { parent = block; }

    [[nodiscard]] u32 Definition() const noexcept { return definition; }
    void SetDefinition(u32 id) noexcept { definition = id; }
    [[nodiscard]] u32 Scratch() const noexcept { return scratch; }
    void SetScratch(u32 value) noexcept { scratch = value; }
    // The register a phi was made for; it stays when the phi becomes another
    // instruction, then in the pool: few instructions have one.
    [[nodiscard]] RegTag GetRegTag() const;
    void SetRegTag(RegTag tag);

private:
    struct PhiOperands {
        PhiArg* items;
        u32 count;
        u32 capacity;
        RegTag tag;
    };

    bool IsPhi() const noexcept { return GetOpcode() == Opcode::Phi; }
    InstPool& Pool() const;
    Value PhiOrOutOfBoundsArg(std::size_t index) const;
    void AllocateArgs(InstPool& pool, u32 count);
    void ReleasePhiStorage();
    void AddUse(u32 operand_index, IR::Inst* producer);
    void RemoveUses(u32 operand_index, IR::Inst* producer);

    Block* parent;
    u64 flags;
    union {
        Value* args; // arg_capacity slots
        PhiOperands* phi;
    };
    IR::Use* uses = nullptr;
    u32 use_count = 0;
    u16 op;
    // Operand slots held; slots past it read as Void. A phi holds none here.
    u8 arg_capacity = 0;
    // Use slots held: 1 << use_log2 when uses is set.
    u8 use_log2 : 7 = 0;
    u8 has_tag : 1 = 0;
    u32 definition = 0;
    u32 scratch = 0;
};
static_assert(sizeof(Inst) <= 64, "an instruction fills one cache line");

inline IR::Type Inst::Type() const {
    switch (GetOpcode()) {
    case Opcode::GetVirtualRegister:
        return args[0].VirtualRegValue().type;
    case Opcode::Phi:
        return IR::Type(u32(flags));
    default:
        return TypeOf(GetOpcode());
    }
}

inline IR::Type Value::Type() const noexcept {
    if (type == Type::Opaque) {
        return payload.inst->Type();
    }
    return type;
}

// A block's instructions mostly lie one after another in the pool, in list
// order: a walk over every instruction asks for the one a fixed distance
// ahead (or behind, walking backwards), so following the links seldom waits
// on memory once a long program no longer fits the cache. A guess that
// misses costs only the request; a prefetch never faults.
inline constexpr std::ptrdiff_t PREFETCH_DISTANCE = 16 * std::ptrdiff_t(sizeof(Inst));
inline void PrefetchFollowing(const Inst& inst) noexcept {
    __builtin_prefetch(
        reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(&inst) + PREFETCH_DISTANCE));
}
inline void PrefetchPreceding(const Inst& inst) noexcept {
    __builtin_prefetch(
        reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(&inst) - PREFETCH_DISTANCE));
}

// Instructions and their operand and use storage for the programs built with
// these pools; all of it is taken back at once, nothing is destroyed.
class InstPool {
public:
    explicit InstPool(std::size_t chunk_insts = 8192)
        : inst_bytes{chunk_insts * sizeof(Inst)}, storage{chunk_insts * 48} {}

    InstPool(const InstPool&) = delete;
    InstPool& operator=(const InstPool&) = delete;

    template <typename... Args>
    Inst* Create(Block& parent, Args&&... args) {
        void* memory = inst_bytes.Allocate(sizeof(Inst), alignof(Inst));
        Inst* const inst = new (memory) Inst(parent, *this, std::forward<Args>(args)...);
        NoteOpcode(inst->GetOpcode());
        return inst;
    }

    // Every opcode an instruction from here has had since the last release
    // (Void aside): a pass whose opcodes are absent has nothing to do.
    void NoteOpcode(Opcode opcode) noexcept {
        made[std::size_t(opcode) / 64] |= u64{1} << (std::size_t(opcode) % 64);
    }
    [[nodiscard]] bool MadeAny(std::span<const Opcode> opcodes) const noexcept {
        return std::ranges::any_of(opcodes, [this](Opcode opcode) {
            return (made[std::size_t(opcode) / 64] >> (std::size_t(opcode) % 64) & 1) != 0;
        });
    }

    // Uninitialised room for count objects that need no destruction.
    template <typename T>
    [[nodiscard]] T* Allocate(std::size_t count) {
        static_assert(std::is_trivially_destructible_v<T>);
        return static_cast<T*>(storage.Allocate(count * sizeof(T), alignof(T)));
    }

    // Bytes of instructions and their storage since the last release.
    [[nodiscard]] std::size_t UsedBytes() const noexcept {
        return inst_bytes.UsedBytes() + storage.UsedBytes();
    }

    void ReleaseContents() {
        inst_bytes.Release();
        storage.Release();
        tags.clear();
        made.fill(0);
    }

private:
    friend class Inst;

    Common::BumpArena inst_bytes;
    Common::BumpArena storage;
    std::unordered_map<const Inst*, RegTag> tags;
    std::array<u64, (NUM_OPCODES + 63) / 64> made{};
};

} // namespace Shader::IR

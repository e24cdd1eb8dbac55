/*
 * Expands the opcode table three times, for the enum, the row count and the metadata, so an
 * opcode's number is also its index into META_TABLE and NUM_ARGS. The lookup functions at the end
 * index those arrays directly and therefore need a real enumerator. Everything is computed at
 * compile time, and reordering rows renumbers the opcodes.
 */
#pragma once
// The IR's opcodes, numbered by their row in the opcode table, with each
// row's result type and operand types.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

enum class Opcode : u32 {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

namespace Detail {

struct OpcodeMeta {
    std::string_view name;
    Type type;
    // Elements a row leaves out are value-initialised, so Void must be the enumerator with value
    // 0. A row with more than six operands does not compile.
    std::array<Type, 6> arg_types;
};

// Each row contributes "1 +" and the final 0 closes the sum: three rows give 1 + 1 + 1 + 0 = 3.
inline constexpr std::size_t OPCODE_ROWS =
#define OPCODE(...) 1 +
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    0;

// Unused trailing operand types stay Void. The size is spelled out: deducing
// it folds over every row, past some compilers' nesting limit.
inline constexpr std::array<OpcodeMeta, OPCODE_ROWS> META_TABLE{
#define OPCODE(name_token, result, ...)                                                            \
    OpcodeMeta{.name = #name_token, .type = result, .arg_types = {__VA_ARGS__}},
#define Void Type::Void
#define Opaque Type::Opaque
#define ScalarReg Type::ScalarReg
#define VectorReg Type::VectorReg
#define VirtualReg Type::VirtualReg
#define Attribute Type::Attribute
#define Patch Type::Patch
#define U1 Type::U1
#define U8 Type::U8
#define U16 Type::U16
#define U32 Type::U32
#define U64 Type::U64
#define F16 Type::F16
#define F32 Type::F32
#define F64 Type::F64
#define U32x2 Type::U32x2
#define U32x3 Type::U32x3
#define U32x4 Type::U32x4
#define F32x2 Type::F32x2
#define F32x3 Type::F32x3
#define F32x4 Type::F32x4
#define StringLiteral Type::StringLiteral
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
#undef Void
#undef Opaque
#undef ScalarReg
#undef VectorReg
#undef VirtualReg
#undef Attribute
#undef Patch
#undef U1
#undef U8
#undef U16
#undef U32
#undef U64
#undef F16
#undef F32
#undef F64
#undef U32x2
#undef U32x3
#undef U32x4
#undef F32x2
#undef F32x3
#undef F32x4
#undef StringLiteral
};

// Stops at the first Void, so operands must be listed without gaps: U32, Void, U32 would count as
// 1.
constexpr u8 CountArgs(const OpcodeMeta& meta) {
    u8 n = 0;
    while (n < meta.arg_types.size() && meta.arg_types[n] != Type::Void) {
        ++n;
    }
    return n;
}

inline constexpr auto NUM_ARGS{[] {
    std::array<u8, META_TABLE.size()> counts{};
    for (std::size_t i = 0; i < META_TABLE.size(); ++i) {
        counts[i] = CountArgs(META_TABLE[i]);
    }
    return counts;
}()};

} // namespace Detail

inline constexpr std::size_t NUM_OPCODES = Detail::META_TABLE.size();

constexpr std::string_view NameOf(Opcode op) {
    return Detail::META_TABLE[u32(op)].name;
}
constexpr Type TypeOf(Opcode op) {
    return Detail::META_TABLE[u32(op)].type;
}
constexpr std::size_t NumArgsOf(Opcode op) {
    return Detail::NUM_ARGS[u32(op)];
}
// arg_index must stay below 6; from NumArgsOf(op) up to there the answer is Void.
constexpr Type ArgTypeOf(Opcode op, std::size_t arg_index) {
    return Detail::META_TABLE[u32(op)].arg_types[arg_index];
}

} // namespace Shader::IR

// Inheriting the string_view formatter brings its parse step along, so width and alignment
// specifiers work on opcodes too.
template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(Shader::IR::Opcode op, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(op), ctx);
    }
};

#pragma once
// IR value types: one bit each, so a mask of several bits means "any of them".

#include <string>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

enum class Type : u32 {
    Void = 0,
    Opaque = 1 << 0,
    ScalarReg = 1 << 1,
    VectorReg = 1 << 2,
    VirtualReg = 1 << 3,
    Attribute = 1 << 4,
    Patch = 1 << 5,
    U1 = 1 << 6,
    U8 = 1 << 7,
    U16 = 1 << 8,
    U32 = 1 << 9,
    U64 = 1 << 10,
    F16 = 1 << 11,
    F32 = 1 << 12,
    F64 = 1 << 13,
    U32x2 = 1 << 14,
    U32x3 = 1 << 15,
    U32x4 = 1 << 16,
    F16x2 = 1 << 17,
    F16x3 = 1 << 18,
    F16x4 = 1 << 19,
    F32x2 = 1 << 20,
    F32x3 = 1 << 21,
    F32x4 = 1 << 22,
    F64x2 = 1 << 23,
    F64x3 = 1 << 24,
    F64x4 = 1 << 25,
    StringLiteral = 1 << 26,
};

constexpr Type operator|(Type a, Type b) {
    return Type(u32(a) | u32(b));
}
constexpr Type operator&(Type a, Type b) {
    return Type(u32(a) & u32(b));
}
constexpr bool True(Type t) {
    return u32(t) != 0;
}

// "Void" for 0, otherwise the set bits' names from the lowest up joined by '|'.
std::string NameOf(Type type);

// True when the two are equal or either is Opaque.
bool AreTypesCompatible(Type a, Type b);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Type> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(Shader::IR::Type type, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(Shader::IR::NameOf(type), ctx);
    }
};

/*
 * Turns type masks into readable text and decides whether two types may stand for each other.
 */
#include "shader_recompiler/ir/type.h"

#include <array>
#include <string_view>

namespace Shader::IR {

namespace {
// Entry i names bit i, so this order must follow the mask's bits: bits 9 and 12 together print as
// U32|F32.
constexpr std::array<std::string_view, 27> TYPE_NAMES{
    "Opaque", "ScalarReg", "VectorReg", "VirtualReg", "Attribute", "Patch",         "U1",
    "U8",     "U16",       "U32",       "U64",        "F16",       "F32",           "F64",
    "U32x2",  "U32x3",     "U32x4",     "F16x2",      "F16x3",     "F16x4",         "F32x2",
    "F32x3",  "F32x4",     "F64x2",     "F64x3",      "F64x4",     "StringLiteral",
};
} // namespace

std::string NameOf(Type type) {
    if (type == Type::Void) {
        return "Void";
    }
    std::string result;
    for (u32 bit = 0; bit < TYPE_NAMES.size(); ++bit) {
        if ((u32(type) >> bit) & 1) {
            if (!result.empty()) {
                result += '|';
            }
            result += TYPE_NAMES[bit];
        }
    }
    return result;
}

// Masks that merely overlap do not match; only equality or an Opaque side does.
bool AreTypesCompatible(Type a, Type b) {
    return a == b || a == Type::Opaque || b == Type::Opaque;
}

} // namespace Shader::IR

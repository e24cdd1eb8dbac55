/*
 * Maps flat opcode values to names through an array filled at compile time from the opcode list.
 */
#include "shader_recompiler/frontend/opcodes.h"

#include <array>

namespace Shader::Gcn {

namespace {

constexpr std::array<std::string_view, OpcodeLimit> kNames = [] {
    std::array<std::string_view, OpcodeLimit> names{};
#define GCN_OP(enc, num, name, ...) names[OpBase::enc + (num)] = #name;
#define GCN_NAME(enc, num, name) names[OpBase::enc + (num)] = #name;
// GCN_VOP3 rows expand to nothing, so they put no name in the array; untouched slots stay empty
// views.
#define GCN_VOP3(...)
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OP
#undef GCN_NAME
#undef GCN_VOP3
    return names;
}();

} // namespace

std::string_view NameOf(Opcode op) {
    const auto index = static_cast<std::uint32_t>(op);
    return index < OpcodeLimit ? kNames[index] : std::string_view{};
}

} // namespace Shader::Gcn

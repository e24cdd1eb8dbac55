#pragma once
// The flat GCN opcode numbering: one enumeration over all encodings, whose
// value is the encoding's base plus the opcode number inside the encoding.

#include <cstdint>
#include <string_view>

namespace Shader::Gcn {

// Opcode bases of the encodings in the flat numbering. VOP3-only operations
// sit at 559 + their 10-bit VOP3 opcode.
namespace OpBase {
inline constexpr std::uint32_t SOP2 = 0;
inline constexpr std::uint32_t SOPK = 45;
inline constexpr std::uint32_t SOP1 = 67;
inline constexpr std::uint32_t SOPC = 121;
inline constexpr std::uint32_t SOPP = 138;
inline constexpr std::uint32_t VOPC = 165;
inline constexpr std::uint32_t VOP2 = 413;
inline constexpr std::uint32_t VOP1 = 473;
inline constexpr std::uint32_t VOP3 = 559;
inline constexpr std::uint32_t VINTRP = 1583;
inline constexpr std::uint32_t SMRD = 1586;
inline constexpr std::uint32_t DS = 1618;
inline constexpr std::uint32_t MUBUF = 1874;
inline constexpr std::uint32_t MTBUF = 1988;
inline constexpr std::uint32_t MIMG = 1996;
inline constexpr std::uint32_t EXP = 2108;
inline constexpr std::uint32_t VOP3P = 2109;
} // namespace OpBase

// One past the highest flat value.
inline constexpr std::uint32_t OpcodeLimit = 2144;

enum class Opcode : std::uint32_t {
#define GCN_OP(enc, num, name, ...) name = OpBase::enc + (num),
#define GCN_NAME(enc, num, name) name = OpBase::enc + (num),
#define GCN_VOP3(...)
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OP
#undef GCN_NAME
#undef GCN_VOP3
};

// The opcode's name ("V_ADD_F32"), or an empty name for a number without one.
std::string_view NameOf(Opcode op);

} // namespace Shader::Gcn

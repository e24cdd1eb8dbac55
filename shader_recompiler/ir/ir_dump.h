#pragma once
// Text forms of IR programs, blocks and syntax-list nodes, for people
// reading them; nothing reads them back.

#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shader_recompiler/ir/program.h"

namespace Shader::IR {

using BlockNumbers = std::map<const Block*, std::size_t>;
using InstNumbers = std::map<const Inst*, std::size_t>;

// One block: its header line and one line per instruction. Instructions are
// numbered the first time they are met, as results or as operands.
std::string DumpBlock(const Block& block, const BlockNumbers& blocks, InstNumbers& insts,
                      std::size_t& inst_index);
std::string DumpBlock(const Block& block);

// One line of the syntax list.
std::string DumpASLNode(const AbstractSyntaxNode& node, const BlockNumbers& blocks,
                        InstNumbers& insts, std::size_t& inst_index);

// Which program a dump belongs to: names the two files.
struct DumpId {
    HwStage stage;
    u64 pgm_hash;
};

// Writes "<stage>_<hash>.<label>irprogram.txt" and "...asl.txt" into the
// dumps folder of the shader folder when TARVEX_DUMP_SHADERS is on.
void DumpProgram(const Program& program, const DumpId& id, std::string_view label);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::ScalarReg> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(Shader::IR::ScalarReg reg, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(fmt::format("SGPR{}", u32(reg)), ctx);
    }
};
template <>
struct fmt::formatter<Shader::IR::VectorReg> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(Shader::IR::VectorReg reg, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(fmt::format("VGPR{}", u32(reg)), ctx);
    }
};
template <>
struct fmt::formatter<Shader::IR::VirtualReg> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const Shader::IR::VirtualReg& reg, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(fmt::format("REG{}_{}", reg.index, reg.type),
                                                   ctx);
    }
};

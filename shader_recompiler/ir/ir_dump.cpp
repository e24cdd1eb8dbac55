/*
 * Turns IR programs into text and writes two files per program, one for the blocks and one for the
 * syntax list. Blocks get their numbers up front from their place in the program, while
 * instructions get theirs on first sight, as a result or as an operand. The instruction map and
 * its counter travel by reference through the block, instruction and argument helpers, so a caller
 * must keep passing the same pair for as long as %n has to mean one instruction. An unnumbered
 * block or an operand of the wrong type is marked in the text and the dump goes on.
 */
#include "shader_recompiler/ir/ir_dump.h"

#include <filesystem>
#include <mutex>

#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/path_util.h"

namespace Shader::IR {

namespace {

// emplace leaves an existing entry alone, so the counter moves only for a new instruction. With
// the counter at 4, a new instruction gets 4 and the counter becomes 5; meeting it again returns
// 4.
std::size_t Number(const Inst* inst, InstNumbers& insts, std::size_t& inst_index) {
    const auto [it, added] = insts.emplace(inst, inst_index);
    if (added) {
        ++inst_index;
    }
    return it->second;
}

// A block without a number prints its address instead of stopping.
std::string BlockRef(const Block* block, const BlockNumbers& blocks) {
    const auto it = blocks.find(block);
    if (it == blocks.end()) {
        return fmt::format("$<unknown block {:016x}>", reinterpret_cast<uintptr_t>(block));
    }
    return fmt::format("${}", it->second);
}

// Registers, attributes and patches print through their own formatters without a mark, while plain
// numbers and booleans get a leading #. A type without a case gives a placeholder text, so the
// dump carries on.
std::string ImmediateText(const Value& value) {
    switch (value.Type()) {
    case Type::ScalarReg:
        return fmt::format("{}", value.ScalarRegValue());
    case Type::VectorReg:
        return fmt::format("{}", value.VectorRegValue());
    case Type::VirtualReg:
        return fmt::format("{}", value.VirtualRegValue());
    case Type::Attribute:
        return fmt::format("{}", value.AttributeValue());
    case Type::Patch:
        return fmt::format("{}", value.PatchValue());
    case Type::U1:
        return fmt::format("#{}", value.U1() ? "true" : "false");
    case Type::U8:
        return fmt::format("#{}", value.U8());
    case Type::U16:
        return fmt::format("#{}", value.U16());
    case Type::U32:
        return fmt::format("#{}", value.U32());
    case Type::U64:
        return fmt::format("#{}", value.U64());
    case Type::F32:
        return fmt::format("#{}", value.F32());
    default:
        return "<unknown immediate type>";
    }
}

// An operand may be met before the line that defines it, as with a phi fed from a later block. It
// gets its number here, and its own line reuses that number.
std::string ArgText(const Value& value, InstNumbers& insts, std::size_t& inst_index) {
    if (const Inst* inst = value.TryInst()) {
        return fmt::format("%{}", Number(inst, insts, inst_index));
    }
    if (value.IsEmpty()) {
        return "<null>";
    }
    return ImmediateText(value);
}

std::string TagText(const RegTag& tag) {
    switch (tag.kind) {
    case RegKind::ScalarReg:
        return fmt::format("SGPR{}", tag.index);
    case RegKind::VectorReg:
        return fmt::format("VGPR{}", tag.index);
    case RegKind::Scc:
        return "SCC";
    case RegKind::Exec:
        return "EXEC";
    case RegKind::VccLo:
        return "VCC_LO";
    case RegKind::VccHi:
        return "VCC_HI";
    case RegKind::M0:
        return "M0";
    case RegKind::GotoVariable:
        return fmt::format("GOTO{}", tag.index);
    case RegKind::VirtualReg:
        // The tag holds index and type apart; joining them in a VirtualReg lets its formatter
        // print the same REG form that operands use.
        return fmt::format("{}", VirtualReg(tag.index, Type(tag.type)));
    default:
        return {};
    }
}

std::string FlagsText(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
    case Opcode::ImageSampleRaw:
        return fmt::format(" (flags={:#x}) ", u32(inst.RawFlags()));
    // Two fields are cut out of the raw flags: bit 24 and everything from bit 48 up. Flags of
    // 0x0010000001000000 print sharp_source=true and flatbuf_off_dw=0x10.
    case Opcode::ReadConstBuffer:
        return fmt::format(" (sharp_source={}, flatbuf_off_dw={:#x}) ",
                           ((inst.RawFlags() >> 24) & 1) != 0, inst.RawFlags() >> 48);
    default:
        return {};
    }
}

std::string InstText(const Inst& inst, const BlockNumbers& blocks, InstNumbers& insts,
                     std::size_t& inst_index) {
    const Opcode op = inst.GetOpcode();
    const bool has_result = TypeOf(op) != Type::Void;
    std::string text = fmt::format("[{:016x}] ", reinterpret_cast<uintptr_t>(&inst));
    // The result is numbered before the operands, so a new instruction takes the lower number. The
    // nine blanks in the other branch match the width of "%", five digits and " = ", which keeps
    // opcodes in one column.
    if (has_result) {
        text += fmt::format("%{:<5} = {}", Number(&inst, insts, inst_index), op);
    } else {
        text += fmt::format("         {}", op);
    }
    text += FlagsText(inst);
    if (op == Opcode::Phi) {
        const auto args = inst.PhiArgs();
        for (std::size_t i = 0; i < args.size(); ++i) {
            text += i == 0 ? " " : ", ";
            // Looked up here and not through BlockRef because a known block is printed as {Block
            // $2}, not as $2.
            const auto block = blocks.find(args[i].first);
            const std::string block_text =
                block == blocks.end() ? fmt::format("$<unknown block {:016x}>",
                                                    reinterpret_cast<uintptr_t>(args[i].first))
                                      : fmt::format("{{Block ${}}}", block->second);
            text +=
                fmt::format("[ {}, {} ]", ArgText(args[i].second, insts, inst_index), block_text);
        }
    } else {
        for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
            const Value arg = inst.Arg(i);
            text += i == 0 ? " " : ", ";
            text += ArgText(arg, insts, inst_index);
            const Type expected = ArgTypeOf(op, i);
            // A mismatch is written right behind the operand it belongs to, so a broken program
            // can still be dumped whole.
            if (!AreTypesCompatible(arg.Type(), expected)) {
                text += fmt::format("<type error: {} != {}>", arg.Type(), expected);
            }
        }
    }
    if (has_result) {
        text += fmt::format(" (uses: {})", inst.UseCount());
        const RegTag tag = inst.GetRegTag();
        if (tag.kind != RegKind::None) {
            text += fmt::format(" (tag: {})", TagText(tag));
        }
        if (op == Opcode::Phi) {
            text += fmt::format(" (scc{})", inst.Scratch());
        }
    }
    return text + "\n";
}

std::string CondRef(const U1& cond, InstNumbers& insts, std::size_t& inst_index) {
    return ArgText(cond, insts, inst_index);
}

} // namespace

// A block missing from the map gets a header without a number, while missing predecessors show
// their addresses. A numbered block starts like "Block $1 predecessors [$0]".
std::string DumpBlock(const Block& block, const BlockNumbers& blocks, InstNumbers& insts,
                      std::size_t& inst_index) {
    std::string text = "Block";
    if (const auto it = blocks.find(&block); it != blocks.end()) {
        text += fmt::format(" ${}", it->second);
    }
    text += " predecessors [";
    const auto preds = block.ImmPredecessors();
    for (std::size_t i = 0; i < preds.size(); ++i) {
        text += (i == 0 ? "" : ", ") + BlockRef(preds[i], blocks);
    }
    text += "]\n";
    for (const Inst& inst : block) {
        text += InstText(inst, blocks, insts, inst_index);
    }
    return text;
}

// Works without a program: the block map is empty, so predecessors print as addresses, and
// instruction numbers start again from 0 on each call.
std::string DumpBlock(const Block& block) {
    InstNumbers insts;
    std::size_t index = 0;
    return DumpBlock(block, {}, insts, index);
}

// node.type decides which member of data may be read, so each case touches just its own.
// Conditions go through the shared instruction map and therefore show the %n of the block dump.
std::string DumpASLNode(const AbstractSyntaxNode& node, const BlockNumbers& blocks,
                        InstNumbers& insts, std::size_t& inst_index) {
    const auto b = [&](const Block* block) { return BlockRef(block, blocks); };
    const auto& d = node.data;
    using T = AbstractSyntaxNode::Type;
    switch (node.type) {
    case T::Block:
        return fmt::format("Block: {}", b(d.block));
    case T::If:
        return fmt::format("If: cond = {}, body = {}, merge = {}",
                           CondRef(d.if_node.cond, insts, inst_index), b(d.if_node.body),
                           b(d.if_node.merge));
    case T::EndIf:
        return fmt::format("EndIf: merge = {}", b(d.end_if.merge));
    case T::Loop:
        return fmt::format("Loop: body = {}, continue = {}, merge = {}", b(d.loop.body),
                           b(d.loop.continue_block), b(d.loop.merge));
    case T::Repeat:
        return fmt::format("Repeat: cond = {}, header = {}, merge = {}",
                           CondRef(d.repeat.cond, insts, inst_index), b(d.repeat.loop_header),
                           b(d.repeat.merge));
    case T::Break:
        return fmt::format("Break: cond = {}, merge = {}, skip = {}",
                           CondRef(d.break_node.cond, insts, inst_index), b(d.break_node.merge),
                           b(d.break_node.skip));
    case T::Return:
        return "Return";
    case T::Unreachable:
        return "Unreachable";
    }
    UNREACHABLE();
}

void DumpProgram(const Program& program, const DumpId& id, std::string_view label) {
    if (!EmulatorSettingsImpl::IsDumpShaders()) {
        return;
    }
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    std::error_code error;
    // The error_code overload reports a file system failure through its argument and does not
    // throw; a folder that already exists is no error.
    std::filesystem::create_directories(folder, error);
    const auto open = [&](std::string_view kind) {
        // The hash is padded to 16 digits after 0x, so 0x1234 becomes 0x0000000000001234. Label
        // and kind are joined directly, so a label needs its own trailing separator, as in "pre.".
        const std::string name =
            fmt::format("{}_{:#018x}.{}{}.txt", id.stage, id.pgm_hash, label, kind);
        return Common::FS::IOFile(folder / name, Common::FS::FileAccessMode::Create,
                                  Common::FS::FileType::TextFile,
                                  Common::FS::FileShareFlag::ShareReadOnly);
    };
    // Numbers all blocks before any text is made, because a block can name a later one. size() is
    // read before the insertion, so the first block gets 0.
    BlockNumbers blocks;
    for (const Block* block : program.blocks) {
        blocks.emplace(block, blocks.size());
    }
    InstNumbers insts;
    std::size_t inst_index = 0;
    std::string text;
    for (const Block* block : program.blocks) {
        text += DumpBlock(*block, blocks, insts, inst_index) + "\n";
    }
    open("irprogram").WriteSpan(std::span<const char>(text));
    std::string asl;
    // Runs after the blocks with the same map and counter, so a condition printed as %12 is the
    // instruction on line %12 of the other file. Swapping the two loops would renumber the
    // instructions.
    for (const auto& node : program.syntax_list) {
        asl += DumpASLNode(node, blocks, insts, inst_index) + "\n";
    }
    open("asl").WriteSpan(std::span<const char>(asl));
}

} // namespace Shader::IR

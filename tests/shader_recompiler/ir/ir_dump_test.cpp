// Text dumps of blocks, syntax-list nodes and whole programs.

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ir_test_util.h"
#include "shader_recompiler/ir/ir_dump.h"
#include "common/path_util.h"

namespace Shader::IR::Test {
namespace {

// The dump opens each instruction line with the instruction's own address as 16 hex digits. That
// changes from run to run, so expected text is assembled around this prefix and not written as one
// literal.
std::string At(const Inst& inst) {
    return fmt::format("[{:016x}] ", reinterpret_cast<uintptr_t>(&inst));
}

class IrDump : public IrFixture {
protected:
    // The edges form a loop: block 0 enters block 1, and blocks 1 and 2 branch to each other.
    // Block 1 therefore has two predecessors, as its phi needs. They are listed in the order of
    // the AddBranch calls, so swapping the first two would turn "[$0, $2]" into "[$2, $0]".
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            blocks.push_back(NewBlock());
            numbers.emplace(blocks.back(), i);
        }
        blocks[0]->AddBranch(blocks[1]);
        blocks[2]->AddBranch(blocks[1]);
        blocks[1]->AddBranch(blocks[2]);
    }
    std::vector<Block*> blocks;
    BlockNumbers numbers;
    // Numbers given to instructions so far and the next free one. Both carry over between dump
    // calls within a test, so block 0 uses %0 and %1 and block 1 goes on with %2.
    InstNumbers insts;
    std::size_t index = 0;
};

TEST_F(IrDump, Blocks) {
    IREmitter e0{*blocks[0]};
    const U32 data = e0.GetUserData(ScalarReg(0));
    e0.SetScalarReg(ScalarReg(4), e0.Imm32(7u));
    const F32 cast = e0.BitCast<F32>(data);
    e0.SetAttribute(Attribute::Param3, cast, 2);
    // The phi and the sum depend on each other, so the phi is created empty and gets its operands
    // once the sum exists.
    Inst* const phi =
        &*blocks[1]->PrependNewInst(blocks[1]->end(), Opcode::Phi, {}, u32(Type::U32));
    phi->SetRegTag({RegKind::VectorReg, 3});
    IREmitter e2{*blocks[2]};
    const U32 sum = U32{e2.IAdd(U32{Value{phi}}, e2.Imm32(1u))};
    phi->AddPhiOperand(blocks[0], data);
    phi->AddPhiOperand(blocks[2], sum);
    // Inserted by opcode, with a U1 immediate where a U32 belongs, to make the dump print its type
    // error mark after the operand.
    Inst* const wrong = &*blocks[2]->PrependNewInst(blocks[2]->end(), Opcode::SetVectorRegister,
                                                    {Value{VectorReg(0)}, Value{true}});

    const auto& i0 = blocks[0]->Instructions();
    auto it = i0.begin();
    // Each declarator is evaluated in full before the next, so the names follow the order of
    // emission.
    const Inst &get = *it++, &set = *it++, &bitcast = *it++, &attr = *it++;
    // Value %0 counts two uses, the bit cast and the phi in block 1. The two Set instructions
    // yield no result, so they take no number and get blanks in its place.
    EXPECT_EQ(DumpBlock(*blocks[0], numbers, insts, index),
              "Block $0 predecessors []\n" + At(get) + "%0     = GetUserData SGPR0 (uses: 2)\n" +
                  At(set) + "         SetScalarRegister SGPR4, #7\n" + At(bitcast) +
                  "%1     = BitCastF32U32 %0 (uses: 1)\n" + At(attr) +
                  fmt::format("         SetAttribute {}, %1, #2\n", Attribute::Param3));
    // The phi's operand from the later block is numbered where it is first met.
    EXPECT_EQ(DumpBlock(*blocks[1], numbers, insts, index),
              "Block $1 predecessors [$0, $2]\n" + At(*phi) +
                  "%2     = Phi [ %0, {Block $0} ], [ %3, {Block $2} ] (uses: 1) (tag: VGPR3) "
                  "(scc0)\n");
    // The sum keeps the %3 it was given while the phi was printed, although its own line comes
    // only now.
    EXPECT_EQ(DumpBlock(*blocks[2], numbers, insts, index),
              "Block $2 predecessors [$1]\n" + At(*sum.Inst()) +
                  "%3     = IAdd32 %2, #1 (uses: 1)\n" + At(*wrong) +
                  "         SetVectorRegister VGPR0, #true<type error: U1 != U32>\n");
    // Without numbers the block header has none, and an unknown predecessor
    // prints its address instead of stopping.
    EXPECT_EQ(DumpBlock(*blocks[2]).substr(0, 34),
              fmt::format("Block predecessors [$<unknown block {:016x}>",
                          reinterpret_cast<uintptr_t>(blocks[1]))
                  .substr(0, 34));
}

TEST_F(IrDump, SyntaxListNodes) {
    IREmitter e0{*blocks[0]};
    // No block is dumped in this test, so the condition gets %0 when the If node first prints it.
    // The Repeat and Break lines find the same number again through the shared map.
    const U1 cond = e0.ConditionRef(e0.GetScc());
    using T = AbstractSyntaxNode::Type;
    AbstractSyntaxNode node;
    const auto line = [&](T type) {
        node.type = type;
        return DumpASLNode(node, numbers, insts, index);
    };
    node.data.block = blocks[1];
    EXPECT_EQ(line(T::Block), "Block: $1");
    node.data.if_node = {cond, blocks[1], blocks[2]};
    EXPECT_EQ(line(T::If), "If: cond = %0, body = $1, merge = $2");
    node.data.end_if.merge = blocks[2];
    EXPECT_EQ(line(T::EndIf), "EndIf: merge = $2");
    node.data.loop = {blocks[0], blocks[1], blocks[2]};
    EXPECT_EQ(line(T::Loop), "Loop: body = $0, continue = $1, merge = $2");
    node.data.repeat = {cond, blocks[0], blocks[2]};
    EXPECT_EQ(line(T::Repeat), "Repeat: cond = %0, header = $0, merge = $2");
    node.data.break_node = {cond, blocks[2], blocks[1]};
    EXPECT_EQ(line(T::Break), "Break: cond = %0, merge = $2, skip = $1");
    // These two kinds print their name alone, whatever the node's data still holds from the break
    // case.
    EXPECT_EQ(line(T::Return), "Return");
    EXPECT_EQ(line(T::Unreachable), "Unreachable");
}

// The switch is read once per process: each case runs in a child. The
// user folders are fixed at start-up, so the files go to the shader folder.
TEST_F(IrDump, ProgramFilesOnlyWhenSwitchedOn) {
    Program program;
    program.blocks = blocks;
    auto& node = program.syntax_list.emplace_back();
    node.data.block = blocks[0];
    // The stage and the hash, padded to 16 digits, form the start of each file name below.
    const DumpId id{HwStage::vs, 0x7e57d0};
    const auto dumps = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    const std::vector<std::filesystem::path> files = {
        dumps / "vs_0x00000000007e57d0.pre-res-patch.irprogram.txt",
        dumps / "vs_0x00000000007e57d0.pre-res-patch.asl.txt",
        dumps / "vs_0x00000000007e57d0.irprogram.txt", dumps / "vs_0x00000000007e57d0.asl.txt"};
    // Removing a file that does not exist is no error, so this also works before the first dump.
    const auto clean = [&] {
        for (const auto& file : files) {
            std::filesystem::remove(file);
        }
    };
    const auto count = [&] {
        return std::count_if(files.begin(), files.end(),
                             [](const auto& f) { return std::filesystem::exists(f); });
    };
    const auto run = [&](const char* value) {
        // Must precede the first DumpProgram call in the process, since a later change of the
        // variable would go unnoticed.
        setenv("TARVEX_DUMP_SHADERS", value, 1);
        DumpProgram(program, id, "pre-res-patch.");
        DumpProgram(program, id, "");
    };
    // Files left by an aborted run would be counted in the first child and fail it.
    clean();
    // The child reports the number of files it finds as its exit code. Its environment and the
    // switch value it read end with it, so the next child starts afresh.
    EXPECT_EXIT(
        {
            run("0");
            std::exit(int(count()));
        },
        ::testing::ExitedWithCode(0), "");
    // Two DumpProgram calls write two files each, hence 4.
    EXPECT_EXIT(
        {
            run("1");
            std::exit(int(count()));
        },
        ::testing::ExitedWithCode(4), "");
    // Files outlive the child that wrote them, so the parent removes them.
    clean();
}

} // namespace
} // namespace Shader::IR::Test

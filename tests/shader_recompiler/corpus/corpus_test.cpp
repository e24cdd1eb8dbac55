// Every corpus shader through the whole recompiler: the IR stays sound after
// each step, and the finished program has no registers, gotos or opcodes the
// back end cannot take, binds every resource and nests its syntax list.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/path_util.h"
#include "corpus.h"
#include "ir_verifier.h"
#include "shader_recompiler/ir/ir_dump.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "tests/support/regex_match.h"
#include "tests/support/temp_dir.h"

namespace Corpus {
namespace {

using Shader::IR::AbstractSyntaxNode;
using Shader::IR::Opcode;
using Shader::IR::Program;

// Gone once registers are rewritten to SSA and the control flow structured.
const std::set<Opcode> FORBIDDEN = {
    Opcode::GetScalarRegister,
    Opcode::SetScalarRegister,
    Opcode::GetVectorRegister,
    Opcode::SetVectorRegister,
    Opcode::GetVirtualRegister,
    Opcode::SetVirtualRegister,
    Opcode::GetGotoVariable,
    Opcode::SetGotoVariable,
    Opcode::GetExec,
    Opcode::SetExec,
    Opcode::GetVcc,
    Opcode::SetVcc,
    Opcode::GetScc,
    Opcode::SetScc,
    Opcode::GetVccLo,
    Opcode::SetVccLo,
    Opcode::GetVccHi,
    Opcode::SetVccHi,
    Opcode::GetM0,
    Opcode::SetM0,
    Opcode::MaskedBitCount32,
    Opcode::FPCmpClass32,
};

std::vector<std::string> FinalProblems(const Program& program) {
    std::vector<std::string> problems;
    for (const auto* block : program.blocks) {
        for (const auto& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (FORBIDDEN.contains(op)) {
                problems.push_back(fmt::format("{} remains", Shader::IR::NameOf(op)));
            }
            const bool bound = Shader::Optimization::IsBufferInstruction(inst) ||
                               Shader::Optimization::IsImageInstruction(inst);
            if (bound && !inst.Arg(0).IsImmediate()) {
                problems.push_back(
                    fmt::format("{} has no immediate binding", Shader::IR::NameOf(op)));
            }
        }
    }
    return problems;
}

// If/EndIf and Loop/Repeat pair up like brackets; the list ends in Return
// or Unreachable with nothing open.
std::vector<std::string> NestingProblems(const Program& program) {
    using T = AbstractSyntaxNode::Type;
    std::vector<T> open;
    std::vector<std::string> problems;
    const auto close = [&](T opener, T closer) {
        if (open.empty() || open.back() != opener) {
            problems.push_back(fmt::format("unmatched close node {}", int(closer)));
            return;
        }
        open.pop_back();
    };
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case T::If:
        case T::Loop:
            open.push_back(node.type);
            break;
        case T::EndIf:
            close(T::If, node.type);
            break;
        case T::Repeat:
            close(T::Loop, node.type);
            break;
        case T::Break:
            if (std::ranges::find(open, T::Loop) == open.end()) {
                problems.push_back("break outside a loop");
            }
            break;
        default:
            break;
        }
    }
    if (!open.empty()) {
        problems.push_back(fmt::format("{} nodes left open", open.size()));
    }
    if (program.syntax_list.empty() || (program.syntax_list.back().type != T::Return &&
                                        program.syntax_list.back().type != T::Unreachable)) {
        problems.push_back("the list does not end in Return");
    }
    return problems;
}

TEST(Corpus, ManifestMatchesFiles) {
    std::vector<std::string> listed;
    for (const Entry& entry : Entries()) {
        listed.emplace_back(entry.name);
    }
    for (const std::string_view name : SupportFiles()) {
        listed.emplace_back(name);
    }
    std::ranges::sort(listed);
    EXPECT_EQ(std::ranges::adjacent_find(listed), listed.end()) << "a name is listed twice";
    EXPECT_EQ(listed, SourceFiles());
    EXPECT_GE(Entries().size(), 40u);
}

TEST(Corpus, EndToEnd) {
    for (const Entry& entry : Entries()) {
        SCOPED_TRACE(std::string(entry.name));
        Case c{entry};
        std::vector<std::string> steps;
        Shader::SetStepTrace([&](std::string_view step, Program& program) {
            steps.emplace_back(step);
            for (const std::string& problem : Shader::IR::Test::Verify(program)) {
                // Edges are dropped on purpose until the structurizer adds
                // them anew; phis are lowered to registers meanwhile.
                if (step == "ForgetEdges" && problem.starts_with("phi ")) {
                    continue;
                }
                ADD_FAILURE() << "after " << step << ": " << problem;
            }
        });
        const Program program = c.Translate();
        Shader::SetStepTrace({});
        const auto expected = Shader::PipelineSteps(entry.sw_stage, c.profile);
        EXPECT_EQ(steps, std::vector<std::string>(expected.begin(), expected.end()));
        for (const std::string& problem : FinalProblems(program)) {
            ADD_FAILURE() << problem;
        }
        for (const std::string& problem : NestingProblems(program)) {
            ADD_FAILURE() << problem;
        }
        EXPECT_FALSE(c.info.translation_failed);
    }
}

// The program after each step as text, without instruction addresses. With
// every_opcode, the pool counts every opcode as made from the first step on,
// so no pass skips itself for want of its opcodes. Without it, every
// instruction's opcode (Void aside) must count as made after every step.
std::vector<std::string> StepDumps(const Entry& entry, bool every_opcode) {
    constexpr std::string_view kAddress = R"(\[[0-9a-f]{16}\] *)";
    std::vector<std::string> dumps;
    Case c{entry};
    Shader::SetStepTrace([&](std::string_view step, Program& program) {
        Shader::IR::BlockNumbers blocks;
        for (const Shader::IR::Block* block : program.blocks) {
            blocks.emplace(block, blocks.size());
        }
        Shader::IR::InstNumbers insts;
        std::size_t index = 0;
        std::string text{step};
        for (const Shader::IR::Block* block : program.blocks) {
            text += Shader::IR::DumpBlock(*block, blocks, insts, index);
        }
        dumps.push_back(TestSupport::RegexReplace(text, kAddress, ""));
        if (program.blocks.empty()) {
            return;
        }
        if (every_opcode && step == "EmitControlFlowGraph") {
            for (std::size_t op = 0; op < Shader::IR::NUM_OPCODES; ++op) {
                program.blocks.front()->Pool().NoteOpcode(Opcode(op));
            }
        }
        for (const Shader::IR::Block* block : program.blocks) {
            for (const Shader::IR::Inst& inst : *block) {
                const std::array opcode{inst.GetOpcode()};
                if (opcode[0] == Opcode::Void) {
                    continue;
                }
                EXPECT_TRUE(Shader::Optimization::MayHold(program, opcode))
                    << "after " << step << ": " << Shader::IR::NameOf(opcode[0]);
            }
        }
    });
    (void)c.Translate();
    Shader::SetStepTrace({});
    return dumps;
}

// Passes return at once when none of their opcodes was ever made in the
// program's pool; run regardless, they leave every step's program the same.
TEST(Corpus, SkippedPassesWouldChangeNothing) {
    for (const Entry& entry : Entries()) {
        SCOPED_TRACE(std::string(entry.name));
        const std::vector<std::string> skipping = StepDumps(entry, false);
        const std::vector<std::string> running = StepDumps(entry, true);
        ASSERT_EQ(skipping.size(), running.size());
        for (std::size_t i = 0; i < skipping.size(); ++i) {
            EXPECT_EQ(skipping[i], running[i]);
        }
    }
}

// Where the structured program is one line of blocks, the SSA repair skips
// itself: every use already lies in its definition's block or after it.
TEST(Corpus, StraightLinesNeedNoSsaRepair) {
    int straight = 0;
    for (const Entry& entry : Entries()) {
        SCOPED_TRACE(std::string(entry.name));
        Case c{entry};
        Shader::SetStepTrace([&](std::string_view step, Program& program) {
            if (step != "BuildASL" || !Shader::Optimization::IsStraightLine(program)) {
                return;
            }
            ++straight;
            std::map<const Shader::IR::Block*, std::size_t> line;
            for (const Shader::IR::Block* block : program.post_order_blocks) {
                line.emplace(block, program.post_order_blocks.size() - line.size());
            }
            for (const Shader::IR::Block* block : program.blocks) {
                for (const Shader::IR::Inst& inst : *block) {
                    for (const Shader::IR::Use& use : inst.Uses()) {
                        EXPECT_GE(line.at(use.user->GetParent()), line.at(block))
                            << Shader::IR::NameOf(inst.GetOpcode()) << " used before it";
                    }
                }
            }
        });
        (void)c.Translate();
        Shader::SetStepTrace({});
    }
    EXPECT_GT(straight, 0);
}

// The dump switch and user folder are read once per process, so the dumps
// are written and counted in a child of their own. Returns the missing
// files.
int CountMissingDumps() {
    TestSupport::TempDir dir;
    setenv("TARVEX_GPU_USER_DIR", dir.path().c_str(), 1);
    setenv("TARVEX_DUMP_SHADERS", "1", 1);
    Case c{Entries().front()};
    (void)c.Translate();
    const auto dumps = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    int missing = 0;
    for (const char* label : {"pre-res-discover.", "pre-res-patch.", "pre-lower-phi.", ""}) {
        for (const char* kind : {"irprogram", "asl"}) {
            const auto name =
                fmt::format("{}_{:#018x}.{}{}.txt", c.info.hw_stage, c.info.pgm_hash, label, kind);
            // The syntax list exists only from the structurizer on.
            const bool may_be_empty = std::string_view(kind) == "asl" && *label != '\0';
            if (!std::filesystem::exists(dumps / name) ||
                (!may_be_empty && std::filesystem::is_empty(dumps / name))) {
                std::fprintf(stderr, "missing dump %s\n", name.c_str());
                ++missing;
            }
        }
    }
    return missing;
}

TEST(CorpusDeathTest, DumpsWithTheirFourLabels) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(CountMissingDumps()), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Corpus

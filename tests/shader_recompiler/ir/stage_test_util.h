#pragma once
// Runs GCN text through the whole recompiler for one stage, checks the IR
// after every step and keeps a listing of the program after a chosen step.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ir_verifier.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "translate_test_util.h"

namespace StageTest {

using namespace Shader;
using Listing = std::vector<std::string>;

// "Op(arg, ...)" with immediates written out and instruction results as "%".
inline std::string Describe(const IR::Inst& inst) {
    std::string text{IR::NameOf(inst.GetOpcode())};
    text += '(';
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        const IR::Value arg = inst.Arg(i);
        text += i ? ", " : "";
        if (!arg.IsImmediate()) {
            text += '%';
            continue;
        }
        switch (arg.Type()) {
        case IR::Type::Attribute:
            text += NameOf(arg.AttributeValue());
            break;
        case IR::Type::Patch:
            text += NameOf(arg.PatchValue());
            break;
        case IR::Type::U32:
            text += std::to_string(arg.U32());
            break;
        default:
            text += "imm";
        }
    }
    return text + ')';
}

// The instructions with one of the opcodes, in block order.
inline Listing Select(const IR::Program& program, std::initializer_list<IR::Opcode> opcodes) {
    Listing listing;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (std::find(opcodes.begin(), opcodes.end(), inst.GetOpcode()) != opcodes.end()) {
                listing.push_back(Describe(inst));
            }
        }
    }
    return listing;
}

struct StageRun {
    Info info;
    RuntimeInfo runtime_info;
    Profile profile;
    Pools pools;

    StageRun(SwStage sw, HwStage hw) {
        info.sw_stage = sw;
        info.hw_stage = hw;
        runtime_info.sw_stage = sw;
        runtime_info.hw_stage = hw;
        runtime_info.SetNumUserData(16);
        runtime_info.SetNumAllocatedVgprs(16);
    }

    // Translates code; returns the listing of the opcodes right after step.
    Listing Run(const std::vector<std::string>& lines, std::string_view step,
                std::initializer_list<IR::Opcode> opcodes) {
        const std::vector<u32> code = TranslateTest::Join(TranslateTest::Assemble(lines));
        Listing listing;
        bool seen = false;
        SetStepTrace([&](std::string_view name, IR::Program& program) {
            const auto problems = IR::Test::Verify(program);
            EXPECT_TRUE(problems.empty()) << name << ": " << problems.front();
            if (name == step && !seen) {
                seen = true;
                listing = Select(program, opcodes);
            }
        });
        IR::Program program = TranslateProgram(code, pools, info, runtime_info, profile);
        SetStepTrace({});
        EXPECT_TRUE(seen) << step << " did not run";
        return listing;
    }
};

// One empty block of a program for the stage, for passes fed hand-built IR.
struct HandBuilt {
    explicit HandBuilt(HwStage hw, SwStage sw = SwStage::Vertex) {
        info.hw_stage = hw;
        info.sw_stage = sw;
        runtime_info.hw_stage = hw;
        runtime_info.sw_stage = sw;
        block = pools.block_pool.Create(pools.inst_pool);
        program.info = &info;
        program.blocks = {block};
        program.post_order_blocks = {block};
    }
    Info info;
    RuntimeInfo runtime_info;
    Pools pools;
    IR::Program program;
    IR::Block* block;
};

} // namespace StageTest

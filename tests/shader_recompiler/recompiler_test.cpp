// The driver's step order, its stage and device switches, and the steps that
// are still identity steps.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir_verifier.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"

namespace Shader {
namespace {

using Names = std::vector<std::string>;

// Every step a compute stage runs on a device without 64-bit floats.
const Names COMPUTE_STEPS = {
    "EmitControlFlowGraph",
    "InjectClipDistanceAttributes",
    "LowerFp64ToFp32",
    "SsaRewritePass",
    "ConstantPropagationPass",
    "ReadLaneEliminationPass",
    "RingAccessElimination",
    "DumpProgram pre-res-discover.",
    "ResourceDiscoverPass",
    "FlattenExtendedUserdataPass",
    "DumpProgram pre-res-patch.",
    "ResourcePatchingPass",
    "InsertSsboStoreLoadBarrier",
    "LowerBufferFormatToRaw",
    "SharedMemorySimplifyPass",
    "SharedMemoryToStoragePass",
    "LowerUserClipPlanes",
    "PhiSimplificationPass",
    "InverseBallotEliminationPass",
    "DumpProgram pre-lower-phi.",
    "ForgetEdges",
    "LowerPhisToRegsPass",
    "BuildASL",
    "SsaRepairPass",
    "SsaRewritePass",
    "SharedMemoryBarrierPass",
    "DeadCodeEliminationPass",
    "LowerWave64BallotPass",
    "LowerHardwareIntrinsics",
    "ConstantPropagationPass",
    "DeadCodeEliminationPass",
    "CollectShaderInfoPass",
    "DumpProgram",
};

// Translates a lone s_endpgm and records the step names as the driver reports them, verifying the
// program after each step so that a failure names the step that caused it.
Names Traced(SwStage sw, HwStage hw, const Profile& profile) {
    Info info;
    info.sw_stage = sw;
    info.hw_stage = hw;
    RuntimeInfo runtime_info;
    runtime_info.sw_stage = sw;
    runtime_info.hw_stage = hw;
    Pools pools;
    Names names;
    // The callback holds names by reference, so it must be removed before this function returns.
    SetStepTrace([&](std::string_view step, IR::Program& program) {
        names.emplace_back(step);
        const auto problems = IR::Test::Verify(program);
        // front() is evaluated only when the expectation fails, so it does not run on an empty
        // list.
        EXPECT_TRUE(problems.empty()) << step << ": " << problems.front();
    });
    const std::vector<u32> code{0xBF810000}; // s_endpgm
    IR::Program program = TranslateProgram(code, pools, info, runtime_info, profile);
    SetStepTrace({});
    // The finished program is held to a stricter rule than the intermediate ones: void values are
    // forbidden only here.
    EXPECT_TRUE(IR::Test::Verify(program, {.forbid_void = true}).empty());
    return names;
}

// Asks for the planned step list without translating a program, which lets the test cover stages
// and switches that it does not run.
Names Listed(SwStage sw, const Profile& profile) {
    const auto steps = PipelineSteps(sw, profile);
    return Names(steps.begin(), steps.end());
}

Names Without(Names names, const std::string& name) {
    // Removes the first match only. The name must be in the list, since erasing the end iterator
    // is undefined.
    names.erase(std::find(names.begin(), names.end(), name));
    return names;
}

Names InsertAfter(Names names, const std::string& anchor, const Names& extra) {
    const auto at = std::find(names.begin(), names.end(), anchor);
    // The anchor must be present for the same reason: at + 1 would otherwise lie past the end.
    // Only its first occurrence counts.
    names.insert(at + 1, extra.begin(), extra.end());
    return names;
}

TEST(Driver, Order) {
    const Profile profile;
    EXPECT_EQ(Traced(SwStage::Compute, HwStage::cs, profile), COMPUTE_STEPS);
    EXPECT_EQ(Traced(SwStage::Fragment, HwStage::fs, profile), COMPUTE_STEPS);

    Profile fp64;
    fp64.support_float64 = true;
    // Native 64-bit floats drop the lowering step and leave the order of the others unchanged.
    EXPECT_EQ(Traced(SwStage::Compute, HwStage::cs, fp64),
              Without(COMPUTE_STEPS, "LowerFp64ToFp32"));

    Profile fix_ints;
    fix_ints.interpolated_integer_fix = true;
    Names with_ints = COMPUTE_STEPS;
    // The position two from the end puts the pass after the last dead code elimination and before
    // CollectShaderInfoPass, so the collected info describes the adjusted code.
    with_ints.insert(with_ints.end() - 2, "InterpolatedIntegerPass");
    EXPECT_EQ(Traced(SwStage::Fragment, HwStage::fs, fix_ints), with_ints);
    // The switch concerns fragment inputs, so a compute stage ignores it.
    EXPECT_EQ(Listed(SwStage::Compute, fix_ints), COMPUTE_STEPS);

    // The tessellation stages add their transforms after read-lane elimination.
    EXPECT_EQ(Listed(SwStage::TessellationControl, profile),
              InsertAfter(COMPUTE_STEPS, "ReadLaneEliminationPass",
                          {"TessellationPreprocess", "HullShaderTransform"}));
    EXPECT_EQ(Listed(SwStage::TessellationEval, profile),
              InsertAfter(COMPUTE_STEPS, "ReadLaneEliminationPass",
                          {"TessellationPreprocess", "DomainShaderTransform"}));
    EXPECT_EQ(Listed(SwStage::Vertex, profile), COMPUTE_STEPS);
    EXPECT_EQ(Listed(SwStage::Geometry, profile), COMPUTE_STEPS);
}

TEST(Driver, EmptyCodeBecomesEndProgram) {
    Info info;
    info.sw_stage = SwStage::Compute;
    info.hw_stage = HwStage::cs;
    RuntimeInfo runtime_info;
    runtime_info.sw_stage = SwStage::Compute;
    runtime_info.hw_stage = HwStage::cs;
    Pools pools;
    IR::Program program = TranslateProgram({}, pools, info, runtime_info, Profile{});
    // The program of a lone s_endpgm (the structurizer may add its return block).
    ASSERT_FALSE(program.blocks.empty());
    // This is an ASSERT because the next line indexes the first instruction.
    ASSERT_EQ(program.gcn_instructions.size(), 1u);
    EXPECT_EQ(program.gcn_instructions[0].opcode, Gcn::Opcode::S_ENDPGM);
    // The program keeps a pointer to the caller's info, so info has to outlive it.
    EXPECT_EQ(program.info, &info);
    EXPECT_TRUE(IR::Test::Verify(program, {.forbid_void = true}).empty());
}

} // namespace
} // namespace Shader

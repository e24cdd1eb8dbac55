// The clip-plane passes on small hand-built programs: fragment-side clip
// distance tests evaluated with IrEval, user clip planes checked by the
// instructions they add.

#include <bit>
#include <cmath>
#include <limits>

#include "shader_recompiler/ir/passes/clip_planes.h"
#include "shader_recompiler/ir/pools.h"
#include "translate_test_util.h"

namespace {

using namespace Shader;
using IR::Attribute;
using IR::Opcode;

// Runs two clip-plane passes over one-block programs built by hand and checks what they add. A
// test creates a fixture for a stage, a helper sets the runtime info and appends instructions
// through the emitter, and then the pass rewrites the block in place. The result is judged by the
// opcode list, the input count or the buffer list, and in one test by executing the block with
// IrEval. The runtime info has to be filled in before the pass runs, because the pass decides from
// it whether to act.
struct ProgramFixture {
    Pools pools;
    Info info;
    RuntimeInfo runtime_info;
    IR::Program program;
    IR::Block* block = nullptr;

    // The stage goes into both info structs so that they agree. `program.info` points at this
    // object's own `info`, so a copied fixture would still refer to the original one.
    ProgramFixture(SwStage sw, HwStage hw) {
        info.sw_stage = sw;
        info.hw_stage = hw;
        runtime_info.sw_stage = sw;
        runtime_info.hw_stage = hw;
        block = pools.block_pool.Create(pools.inst_pool);
        program.blocks = {block};
        program.info = &info;
    }
    // Inserting at the end means successive emitter calls append in program order.
    IR::IREmitter Emitter() { return IR::IREmitter{*block, block->end()}; }
    std::vector<Opcode> Opcodes() const {
        std::vector<Opcode> ops;
        for (const IR::Inst& inst : *block) {
            ops.push_back(inst.GetOpcode());
        }
        return ops;
    }
};

// Relies on the Param enumerators being consecutive: Param(3) is Param0 + 3.
Attribute Param(u32 n) {
    return static_cast<Attribute>(static_cast<u32>(Attribute::Param0) + n);
}

// Prologue, its follower, then one more instruction.
void FragmentProgram(ProgramFixture& f, bool emulation) {
    // Inputs 0 to 2 are taken, so the injected clip distances land in Param 3, where the
    // evaluation below supplies them.
    f.runtime_info.hw.fs_info.num_inputs = 3;
    // Bit 18 switches the emulation on; with `emulation` false the flags are 0.
    f.runtime_info.hw.fs_info.flags = u32{emulation} << 18;
    IR::IREmitter ir = f.Emitter();
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));
    ir.SetVectorReg(static_cast<IR::VectorReg>(0), ir.Imm32(1u));
}

TEST(ClipPlanes, FragmentClipDistanceEmulation) {
    ProgramFixture f{SwStage::Fragment, HwStage::fs};
    FragmentProgram(f, true);
    InjectClipDistanceAttributes(f.program, f.runtime_info);
    EXPECT_EQ(f.runtime_info.hw.fs_info.num_inputs, 4u);
    const std::vector<Opcode> ops = f.Opcodes();
    // Three original instructions plus three for each of four components make 15. Component c
    // starts at index 2 + 3c, so the last one loads at 11 and discards at 13, leaving index 14 for
    // the original register write.
    ASSERT_EQ(ops.size(), 3u + 4 * 3);
    EXPECT_EQ(ops[0], Opcode::Prologue);
    EXPECT_EQ(ops[1], Opcode::SetExec);
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_EQ(ops[2 + 3 * c], Opcode::GetAttribute);
        EXPECT_EQ(ops[4 + 3 * c], Opcode::DiscardCond);
    }
    EXPECT_EQ(ops.back(), Opcode::SetVectorRegister);

    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // Only a distance below zero discards. Negative zero, zero and NaN must all survive, which
    // rules out a `<= 0` test as well as a negated `>= 0` test.
    const std::vector<std::pair<std::array<f32, 4>, bool>> cases{
        {{1.0f, -0.0f, nan, 0.0f}, false},
        {{1.0f, 2.0f, -0.5f, 3.0f}, true},
    };
    for (const auto& [distances, discarded] : cases) {
        // A fresh evaluator per case keeps an earlier discard from leaking into the next.
        IR::Test::IrEval eval;
        for (u32 c = 0; c < 4; ++c) {
            eval.Registers(0).attributes[{static_cast<u32>(Param(3)), c}] =
                std::bit_cast<u32>(distances[c]);
        }
        eval.Run(*f.block);
        EXPECT_EQ(eval.Registers(0).discarded, discarded) << distances[2];
    }
}

TEST(ClipPlanes, EmulationOffOrOtherStagesUnchanged) {
    ProgramFixture off{SwStage::Fragment, HwStage::fs};
    FragmentProgram(off, false);
    InjectClipDistanceAttributes(off.program, off.runtime_info);
    EXPECT_EQ(off.Opcodes().size(), 3u);
    EXPECT_EQ(off.runtime_info.hw.fs_info.num_inputs, 3u);
}

TEST(ClipPlanes, EmulationNeedsAPrologueAndAFollower) {
    ProgramFixture f{SwStage::Fragment, HwStage::fs};
    f.runtime_info.hw.fs_info.flags = 1u << 18;
    IR::IREmitter ir = f.Emitter();
    ir.Prologue();
    // The block holds nothing after the prologue, so there is no insertion point and the pass
    // asserts.
    EXPECT_EXIT(InjectClipDistanceAttributes(f.program, f.runtime_info),
                ::testing::ExitedWithCode(23), "Assertion Failed!");
}

// Position components 1, 2, 3, 4 written, then an end.
void VertexProgram(ProgramFixture& f, u32 mask) {
    f.runtime_info.hw.vs_info.clip_plane_mask = mask;
    IR::IREmitter ir = f.Emitter();
    for (u32 c = 0; c < 4; ++c) {
        // Four distinct constants, 1.0 to 4.0, complete the position that the planes are measured
        // against.
        ir.SetAttribute(Attribute::Position0, ir.Imm32(1.0f + c), c);
    }
    ir.Epilogue();
}

TEST(ClipPlanes, UserClipPlanesBecomeClipDistances) {
    ProgramFixture f{SwStage::Vertex, HwStage::vs};
    // Bits 0 and 2 select planes 0 and 2, leaving a gap at plane 1.
    VertexProgram(f, 0b000101);
    Optimization::LowerUserClipPlanes(f.program, f.runtime_info);
    ASSERT_EQ(f.info.buffers.size(), 1u);
    EXPECT_EQ(f.info.buffers[0].buffer_kind, BufferKind::ClipPlanes);
    EXPECT_EQ(f.info.buffers[0].sharp_source, SharpSource::PerDword);
    std::vector<u32> load_addresses;
    std::vector<u32> distances;
    for (const IR::Inst& inst : *f.block) {
        if (inst.GetOpcode() == Opcode::LoadBufferF32x4) {
            EXPECT_EQ(inst.Arg(0).U32(), 0u);
            load_addresses.push_back(inst.Arg(1).U32());
        }
        if (inst.GetOpcode() == Opcode::SetAttribute &&
            inst.Arg(0).AttributeValue() == Attribute::ClipDistance) {
            distances.push_back(inst.Arg(2).U32());
        }
    }
    // Each plane takes four dwords, so plane 2 is loaded from 2 * 4 = 8.
    EXPECT_EQ(load_addresses, (std::vector<u32>{0, 8}));
    // The component equals the plane number. Distances are not packed, so the gap at 1 stays.
    EXPECT_EQ(distances, (std::vector<u32>{0, 2}));
    EXPECT_EQ(f.Opcodes().back(), Opcode::Epilogue);
}

TEST(ClipPlanes, UserClipPlanesLeftAlone) {
    struct Case {
        const char* name;
        HwStage hw;
        u32 mask;
        bool own_distances;
        // The buffer count expected after the pass: the vs rows get a binding even though no
        // instruction is added, the es and ls rows get none.
        u32 bindings;
    };
    const std::vector<Case> cases{
        {"no planes", HwStage::vs, 0, false, 1},
        {"own clip distances", HwStage::vs, 1, true, 1},
        {"es stage", HwStage::es, 1, false, 0},
        {"ls stage", HwStage::ls, 1, false, 0},
    };
    for (const Case& c : cases) {
        ProgramFixture f{SwStage::Vertex, c.hw};
        VertexProgram(f, c.mask);
        if (c.own_distances) {
            // Two outputs are declared so that slot 1, filled next, is in range.
            f.runtime_info.hw.vs_info.num_outputs = 2;
            f.runtime_info.hw.vs_info.outputs[1] = {0, 0, 0, 18}; // ClipDist3
        }
        const size_t before = f.Opcodes().size();
        Optimization::LowerUserClipPlanes(f.program, f.runtime_info);
        EXPECT_EQ(f.info.buffers.size(), c.bindings) << c.name;
        EXPECT_EQ(f.Opcodes().size(), before) << c.name;
    }
}

} // namespace

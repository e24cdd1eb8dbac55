// Flow-control instructions that emit IR, and the fragment prologue.

#include <bit>

#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "translate_test_util.h"

namespace TranslateTest {
namespace {

using IR::Opcode;
using IR::Test::IrEval;

// Keeps the block's order, so comparing against a list checks the sequence of emitted instructions
// as well as their kinds.
std::vector<Opcode> OpcodesOf(const IR::Block& block) {
    std::vector<Opcode> ops;
    for (const IR::Inst& inst : block) {
        ops.push_back(inst.GetOpcode());
    }
    return ops;
}

// An empty list asserts that the instruction is accepted without emitting anything. The two
// emitting sendmsg cases name the geometry stage; the rest run with the compute default.
TEST(ScalarFlow, EmittedOperations) {
    struct Case {
        const char* text;
        std::vector<Opcode> ops;
        SwStage stage = SwStage::Compute;
    };
    const Case cases[] = {
        {"s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)", {Opcode::EmitVertex}, SwStage::Geometry},
        {"s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)", {Opcode::EmitPrimitive}, SwStage::Geometry},
        {"s_sendmsg 0x2", {}},
        {"s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)", {}},
        {"s_barrier", {Opcode::Barrier}},
        {"s_waitcnt lgkmcnt(0)", {}},
        {"s_setprio 2", {}},
        {"s_memtime s[4:5]",
         {Opcode::Memtime, Opcode::UnpackUint2x32, Opcode::CompositeExtractU32x2,
          Opcode::CompositeExtractU32x2, Opcode::SetScalarRegister, Opcode::SetScalarRegister}},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        lines.push_back(c.text);
    }
    const auto encodings = Assemble(lines);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        BlockFixture fixture{encodings[i], cases[i].stage};
        EXPECT_EQ(OpcodesOf(*fixture.block), cases[i].ops);
        // Matters most for the empty lists, which by themselves would not show that the
        // instruction was accepted.
        EXPECT_FALSE(fixture.stage.info.translation_failed);
    }
}

// The program counter read is the offset of the next instruction.
TEST(ScalarFlow, GetPcAfterTheInstruction) {
    // The 64 words put s_getpc_b64 at 0x100; it is one word long, so the address after it is
    // 0x104.
    std::vector<u32> words(64, 0xBF800000); // 0x100 bytes of s_nop
    const auto getpc = Join(Assemble({"s_getpc_b64 s[8:9]"}));
    words.insert(words.end(), getpc.begin(), getpc.end());
    BlockFixture fixture{words};
    IrEval eval;
    // A non-zero start value proves that the high half is written, not merely left at zero.
    eval.Registers(0).sgpr[9] = 77;
    eval.Run(*fixture.block);
    EXPECT_EQ(eval.Registers(0).sgpr[8], 0x104u);
    EXPECT_EQ(eval.Registers(0).sgpr[9], 0u);
}

// Address bits 1 and 5 give the smooth and linear centre pairs, then the
// enabled position components; a disabled one reads 0.0.
TEST(ScalarFlow, FragmentPrologue) {
    Stage stage;
    stage.info.sw_stage = SwStage::Fragment;
    stage.info.hw_stage = HwStage::fs;
    stage.runtime_info.sw_stage = SwStage::Fragment;
    stage.runtime_info.hw_stage = HwStage::fs;
    stage.runtime_info.SetNumUserData(0);
    auto& fs = stage.runtime_info.hw.fs_info;
    // Bit 8 is set here but not in ps_input_ena below. Its component still occupies VGPR 4,
    // reading 0.0, and the later ones keep their places: the pairs take VGPRs 0 to 3, bit 9 takes
    // 5 and bit 14 takes 6.
    fs.ps_input_addr = (1u << 1) | (1u << 5) | (1u << 8) | (1u << 9) | (1u << 14);
    fs.ps_input_ena = (1u << 1) | (1u << 5) | (1u << 9) | (1u << 14);
    Pools pools;
    std::vector<Opcode> ops;
    std::vector<u32> vgprs;
    std::vector<u32> attributes;
    // Runs inside TranslateProgram and picks the step to look at by name. It captures the local
    // vectors by reference, so it is removed again before they go out of scope.
    SetStepTrace([&](std::string_view step, IR::Program& program) {
        if (step != "EmitControlFlowGraph") {
            return;
        }
        for (const IR::Inst& inst : *program.blocks.front()) {
            if (inst.GetOpcode() == Opcode::SetVectorRegister) {
                vgprs.push_back(u32(inst.Arg(0).VectorRegValue()));
                IR::Value value = inst.Arg(1);
                // Float values are stored through a bit cast.
                if (!value.IsImmediate() && value.Inst()->GetOpcode() == Opcode::BitCastU32F32) {
                    value = value.Inst()->Arg(0);
                }
                const IR::Inst* source = value.IsImmediate() ? nullptr : value.Inst();
                const bool is_attribute =
                    source && (source->GetOpcode() == Opcode::GetAttribute ||
                               source->GetOpcode() == Opcode::GetAttributeU32);
                // Reduces each written value to one number: 0xFFFF for an immediate, the attribute
                // number for an attribute read, 0xEEEE for the result of some other instruction.
                attributes.push_back(value.IsImmediate() ? 0xFFFF
                                     : is_attribute      ? u32(source->Arg(0).AttributeValue())
                                                         : 0xEEEE);
            }
        }
    });
    // A lone s_endpgm, so the register writes collected come from the prologue.
    const std::vector<u32> code{0xBF810000};
    (void)TranslateProgram(code, pools, stage.info, stage.runtime_info, stage.profile);
    SetStepTrace({});
    EXPECT_EQ(vgprs, (std::vector<u32>{0, 1, 2, 3, 4, 5, 6}));
    const u32 smooth = u32(IR::Attribute::BaryCoordSmooth);
    const u32 linear = u32(IR::Attribute::BaryCoordNoPersp);
    const u32 frag = u32(IR::Attribute::FragCoord);
    // VGPR 6: the coverage of one sample is 1 except in helper invocations.
    ASSERT_EQ(attributes.size(), 7u);
    EXPECT_EQ(attributes, (std::vector<u32>{smooth, smooth, linear, linear, 0xFFFF, frag, 0xEEEE}));
}

} // namespace
} // namespace TranslateTest

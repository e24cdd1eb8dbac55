// What translation does with code it cannot translate: opcodes without a
// handler are all logged before the one stop; shapes the handlers refuse stop
// at once. Never a crash of the host.

#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "translate_test_util.h"

namespace TranslateTest {
namespace {

using ::testing::ExitedWithCode;

void TranslateWords(std::vector<u32> words, SwStage sw_stage = SwStage::Compute,
                    HwStage hw_stage = HwStage::cs) {
    Stage stage;
    stage.info.sw_stage = stage.runtime_info.sw_stage = sw_stage;
    stage.info.hw_stage = stage.runtime_info.hw_stage = hw_stage;
    Pools pools;
    (void)TranslateProgram(words, pools, stage.info, stage.runtime_info, stage.profile);
}

// Instructions the stage cannot run are named, and the shader fails.
TEST(TranslateFaultsDeathTest, StageIllegalInstructionsStopTheShader) {
    struct Case {
        std::string line;
        SwStage sw_stage;
        HwStage hw_stage;
        const char* message;
    };
    const Case cases[] = {
        {"s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)", SwStage::Compute, HwStage::cs,
         "S_SENDMSG is not allowed in a cs stage(.|\n)*Shader translation has failed"},
        {"s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)", SwStage::Fragment, HwStage::fs,
         "S_SENDMSG is not allowed in a fs stage(.|\n)*Shader translation has failed"},
        {"s_barrier", SwStage::Vertex, HwStage::vs,
         "S_BARRIER is not allowed in a vs stage(.|\n)*Shader translation has failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto words = Join(Assemble({c.line, "s_endpgm"}));
        EXPECT_EXIT(TranslateWords(words, c.sw_stage, c.hw_stage), ExitedWithCode(23), c.message);
    }
}

TEST(TranslateFaultsDeathTest, MissingOpcodesAreLoggedThenTheShaderFails) {
    const auto words = Join(Assemble({
        "s_orn2_b32 s4, s0, s1",
        "s_mov_b32 s5, s0",
        "v_mul_hi_u32_u24 v0, v1, v2",
        "s_endpgm",
    }));
    EXPECT_EXIT(TranslateWords(words), ExitedWithCode(23),
                "Unknown opcode S_ORN2_B32 \\([0-9]+, category = ScalarALU\\)"
                "(.|\n)*Unknown opcode V_MUL_HI_U32_U24 \\([0-9]+, category = VectorALU\\)"
                "(.|\n)*Shader translation has failed");
}

TEST(TranslateFaultsDeathTest, MissingOpcodeMarksTheRecord) {
    BlockFixture fixture{Join(Assemble({"s_nor_b32 s4, s0, s1", "s_mov_b32 s5, s0"}))};
    EXPECT_TRUE(fixture.stage.info.translation_failed);
    // Translation went on with the next instruction.
    EXPECT_EQ(fixture.block->back().GetOpcode(), IR::Opcode::SetScalarRegister);
}

struct StopCase {
    const char* name;
    std::vector<u32> words;
    const char* message;
};

// S_MOV_B64 of inline constant 248, which no 64-bit reader accepts, is made by
// hand: the assembler turns 1/(2*pi) into a literal on this target.
const StopCase STOPS[] = {
    {"sleep", {0xBF8E0001, 0xBF810000}, "Unreachable code!"},
    {"swappc_in_compute", {0xBE802102, 0xBF810000}, "Assertion Failed!"},
    {"mov_b64_of_inverse_two_pi", {0xBE8404F8, 0xBF810000}, "Unexpected operand: 248"},
    {"sendmsg_unknown_message", {0xBF900001, 0xBF810000}, "Unreachable code!"},
    // buffer_wbinvl1: the decoder refuses it before any handler is looked up.
    {"cache_invalidate",
     {0xE1C40000, 0, 0xBF810000},
     "Instruction format table incomplete for opcode BUFFER_WBINVL1"},
};

TEST(TranslateFaultsDeathTest, RefusedShapesStop) {
    for (const StopCase& c : STOPS) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(TranslateWords(c.words), ExitedWithCode(23), c.message);
    }
}

TEST(TranslateFaults, ScratchVgprs) {
    Stage stage;
    stage.runtime_info.SetNumAllocatedVgprs(250);
    Gcn::Translator translator{stage.info, stage.runtime_info, stage.profile};
    for (u32 key = 0; key < 6; ++key) {
        EXPECT_EQ(translator.GetScratchVgpr(key * 7), 250 + key);
    }
    EXPECT_EQ(translator.GetScratchVgpr(14), 252u); // a known key costs nothing
    EXPECT_EXIT(translator.GetScratchVgpr(99), ExitedWithCode(23),
                "Assertion Failed!\nOut of VGPRs");
}

// Code that runs off its end without s_endpgm stops with a message; with a
// branch past the end the graph reports the missing block itself.
TEST(TranslateFaultsDeathTest, ProgramRunningOffItsEnd) {
    EXPECT_EXIT(TranslateWords(Join(Assemble({"s_mov_b32 s4, s0"}))), ExitedWithCode(23),
                "Assertion Failed!\nControl runs past the end of the code without s_endpgm");
    EXPECT_EXIT(TranslateWords(Join(Assemble({"s_cbranch_scc0 1", "s_mov_b32 s4, s0"}))),
                ExitedWithCode(23), "targets 0x8, outside the 0x8 bytes of code");
}

// A scalar load names guest memory only as an IR operation; translation
// never reads the address, so an unmapped one cannot fault the host.
TEST(TranslateFaults, LoadFromUnmappedAddressTranslates) {
    BlockFixture fixture{Join(Assemble({"s_load_dwordx2 s[8:9], s[0:1], 0x10"}))};
    EXPECT_FALSE(fixture.stage.info.translation_failed);
    u32 reads = 0;
    for (const IR::Inst& inst : *fixture.block) {
        reads += inst.GetOpcode() == IR::Opcode::ReadConst;
    }
    EXPECT_EQ(reads, 2u);
}

} // namespace
} // namespace TranslateTest

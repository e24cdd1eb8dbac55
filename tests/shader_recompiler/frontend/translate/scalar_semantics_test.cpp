// Compute programs of scalar code through the whole driver: the translated
// program (before SSA construction) is evaluated with IrEval from the user
// data, and the final program must satisfy the IR's invariants.

#include <map>

#include "ir_verifier.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "translate_test_util.h"

namespace TranslateTest {
namespace {

using IR::Test::IrEval;
using IR::Test::LaneRegisters;

// Fits in 32 bits, so cases give the low word through BASE_LO and 0 as the high word.
constexpr u64 CONST_BASE = 0x10000;

struct Expect {
    u32 sgpr;
    u32 value;
};

// One program with its entry state and expectations. Registers missing from sgprs are not checked,
// and neither is SCC unless scc is 0 or 1.
struct Case {
    const char* name;
    std::vector<std::string> code; // assembled by llvm-mc
    std::map<u32, u32> user_data;  // s0..s15 at entry
    std::vector<Expect> sgprs;
    int scc = -1;              // -1: not checked
    // Placed after the assembled code and before the final s_endpgm.
    std::vector<u32> raw = {}; // appended encodings llvm-mc cannot produce
};

// Runs the program through TranslateProgram and evaluates it as the
// translator left it, in lanes lanes. The final program is verified too.
std::vector<LaneRegisters> RunProgram(const std::vector<u32>& words,
                                      const std::map<u32, u32>& user_data, u32 lanes = 1) {
    // The result is filled from inside the step callback, while TranslateProgram is still running;
    // if the named step never comes, it stays empty.
    Stage stage;
    Pools pools;
    std::vector<LaneRegisters> result;
    SetStepTrace([&](std::string_view step, IR::Program& program) {
        if (step != "EmitControlFlowGraph") {
            return;
        }
        IrEval eval{lanes};
        for (const auto& [reg, value] : user_data) {
            eval.UserData()[reg] = value;
        }
        std::vector<u32> constants(64);
        for (u32 i = 0; i < constants.size(); ++i) {
            // Each dword carries its own index, so a loaded value tells where it came from: byte
            // offset 16 must yield 0xC0000004.
            constants[i] = 0xC0000000 + i;
        }
        eval.Memory().MapDwords(CONST_BASE, constants);
        eval.Run(program);
        for (u32 lane = 0; lane < lanes; ++lane) {
            result.push_back(eval.Registers(lane));
        }
    });
    IR::Program program =
        TranslateProgram(words, pools, stage.info, stage.runtime_info, stage.profile);
    // The callback refers to locals of this function, so it must be gone before the function
    // returns.
    SetStepTrace({});
    // Looks at the program TranslateProgram returns, whereas the registers above come from the
    // state at the traced step.
    const auto problems = IR::Test::Verify(program, {.forbid_void = true});
    // The streamed message is evaluated on failure alone, so front() is not called on an empty
    // list.
    EXPECT_TRUE(problems.empty()) << problems.front();
    return result;
}

const u32 BASE_LO = u32(CONST_BASE);

// For bfe_u32_past_31 the selector 0x0008001C means offset 28 and width 8, and 0xABCD1234 >> 28
// leaves 0xA; the signed variant fills with ones and gives 0xFFFFFFF8. A count of 68 in m0 shifts
// by 68 & 63 = 4, so 1 becomes 16. In addc_carry_from_second_add the compare of s0 with itself
// sets SCC, and 0xFFFFFFFF + 0 + 1 wraps to 0 with a carry. A load offset in a register counts
// bytes, an immediate or literal counts dwords: 16 and 4 reach the same word.
const Case CASES[] = {
    {"add_u32_carry", {"s_add_u32 s4, s0, s1"}, {{0, 0xFFFFFFFF}, {1, 1}}, {{4, 0}}, 1},
    {"add_i32_overflow", {"s_add_i32 s4, s0, s1"}, {{0, 0x7FFFFFFF}, {1, 1}}, {{4, 0x80000000}}, 1},
    {"add_i32_minus_one", {"s_add_i32 s4, s0, s1"}, {{0, 0xFFFFFFFF}, {1, 1}}, {{4, 0}}, 0},
    {"addc_carry_from_second_add",
     {"s_cmp_eq_u32 s0, s0", "s_addc_u32 s4, s1, s2"},
     {{1, 0xFFFFFFFF}, {2, 0}},
     {{4, 0}},
     1},
    {"sub_u32_borrow", {"s_sub_u32 s4, s0, s1"}, {{0, 1}, {1, 2}}, {{4, 0xFFFFFFFF}}, 1},
    {"min_u32_equal", {"s_min_u32 s4, s0, s1"}, {{0, 7}, {1, 7}}, {{4, 7}}, 1},
    {"cmpk_lt_u32_zero_extended", {"s_cmpk_lt_u32 s0, 0x8000"}, {{0, 0x9000}}, {}, 0},
    {"lshl_b32_by_33", {"s_lshl_b32 s4, s0, s1"}, {{0, 3}, {1, 33}}, {{4, 6}}, 1},
    {"bfe_u32", {"s_bfe_u32 s4, s0, s1"}, {{0, 0xABCD1234}, {1, 0x00080004}}, {{4, 0x23}}, 1},
    // A field past bit 31 takes what the shift brings in; width 0 gives 0;
    // a width past 32 takes every bit left.
    {"bfe_u32_past_31",
     {"s_bfe_u32 s4, s0, s1"},
     {{0, 0xABCD1234}, {1, 0x0008001C}},
     {{4, 0xA}},
     1},
    {"bfe_i32_past_31",
     {"s_bfe_i32 s4, s0, s1"},
     {{0, 0x80000000}, {1, 0x0008001C}},
     {{4, 0xFFFFFFF8}},
     1},
    {"bfe_i32_width_0", {"s_bfe_i32 s4, s0, s1"}, {{0, 0xFFFFFFFF}, {1, 0x00000004}}, {{4, 0}}, 0},
    {"bfe_u32_width_40",
     {"s_bfe_u32 s4, s0, s1"},
     {{0, 0xABCD1234}, {1, 0x00280004}},
     {{4, 0x0ABCD123}},
     1},
    {"bfe_u32_folded_past_31",
     {"s_mov_b32 s6, 0x0008001C", "s_bfe_u32 s4, 0xABCD1234, s6"},
     {},
     {{4, 0xA}},
     1},
    // 64-bit shifts take bits 5:0 of a 32-bit count, from any scalar.
    {"lshl_b64_by_m0",
     {"s_mov_b32 m0, s2", "s_lshl_b64 s[4:5], s[0:1], m0"},
     {{0, 1}, {1, 0}, {2, 68}},
     {{4, 16}, {5, 0}},
     1},
    {"lshr_b64_by_vcc_hi",
     {"s_mov_b32 vcc_hi, s2", "s_lshr_b64 s[4:5], s[0:1], vcc_hi"},
     {{0, 0}, {1, 0x80000000}, {2, 63}},
     {{4, 1}, {5, 0}},
     1},
    {"ashr_i64_by_96",
     {"s_ashr_i64 s[4:5], s[0:1], s2"},
     {{0, 0}, {1, 0x80000000}, {2, 96}},
     {{4, 0x80000000}, {5, 0xFFFFFFFF}},
     1},
    {"wqm_b64_untouched",
     {"s_wqm_b64 s[4:5], s[0:1]"},
     {{0, 1}, {4, 44}, {5, 55}},
     {{4, 44}, {5, 55}}},
    {"load_dwordx4_imm",
     {"s_load_dwordx4 s[8:11], s[0:1], 0x4"},
     {{0, BASE_LO}, {1, 0}},
     {{8, 0xC0000004}, {9, 0xC0000005}, {10, 0xC0000006}, {11, 0xC0000007}}},
    {"load_dword_literal_counts_dwords",
     {},
     {{0, BASE_LO}, {1, 0}},
     {{8, 0xC0000003}},
     -1,
     {0xC00400FF, 3}},
    {"load_dword_sgpr_offset_in_bytes",
     {"s_load_dword s8, s[0:1], s2"},
     {{0, BASE_LO}, {1, 0}, {2, 16}},
     {{8, 0xC0000004}}},
    {"buffer_load_sgpr_offset",
     {"s_buffer_load_dwordx2 s[8:9], s[4:7], s2"},
     {{4, BASE_LO}, {5, 0}, {2, 16}},
     {{8, 0xC0000004}, {9, 0xC0000005}}},
    {"getpc_next_instruction", {"s_nop 0", "s_getpc_b64 s[8:9]"}, {{9, 77}}, {{8, 8}, {9, 0}}},
    {"inline_constants",
     {"s_add_u32 s4, s0, -16", "s_mov_b32 s5, 64", "s_mov_b64 s[6:7], -1", "s_mov_b32 s8, 0.5",
      "s_mov_b32 s9, 0x12345678", "s_mov_b32 s10, 0", "s_mov_b64 s[12:13], 1.0"},
     {{0, 20}, {10, 3}},
     {{4, 4},
      {5, 64},
      {6, 0xFFFFFFFF},
      {7, 0xFFFFFFFF},
      {8, 0x3F000000},
      {9, 0x12345678},
      {10, 0},
      {12, 0},
      {13, 0x3FF00000}},
     1},
    {"movk_then_mulk", {"s_movk_i32 s4, 0xfffd", "s_mulk_i32 s4, 0x7"}, {}, {{4, u32(-21)}}},
};

// Assembles the code of the whole table in one call, then hands the encodings back out case by
// case.
TEST(ScalarSemantics, ThroughTheDriver) {
    std::vector<std::string> lines;
    for (const Case& c : CASES) {
        lines.insert(lines.end(), c.code.begin(), c.code.end());
    }
    const auto encodings = Assemble(lines);
    // Runs on across cases and advances once per source line, so it stays aligned with the table;
    // a case with raw words alone takes nothing from it.
    size_t next = 0;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        std::vector<u32> words;
        for (size_t i = 0; i < c.code.size(); ++i) {
            words.insert(words.end(), encodings[next].begin(), encodings[next].end());
            ++next;
        }
        words.insert(words.end(), c.raw.begin(), c.raw.end());
        words.push_back(0xBF810000); // s_endpgm
        const auto regs = RunProgram(words, c.user_data);
        // Also shows that the step callback ran, before regs[0] is read.
        ASSERT_EQ(regs.size(), 1u);
        for (const Expect& e : c.sgprs) {
            EXPECT_EQ(regs[0].sgpr[e.sgpr], e.value) << "s" << e.sgpr;
        }
        if (c.scc >= 0) {
            EXPECT_EQ(regs[0].scc, c.scc == 1);
        }
    }
}

// The destination is also the source: the old EXEC is stored after the
// source is read, and each lane keeps its own bit of the new mask.
TEST(ScalarSemantics, SaveExecWithDestinationAsSource) {
    auto words = Join(Assemble({"s_and_saveexec_b64 s[0:1], s[0:1]", "s_endpgm"}));
    // Four active lanes make the old EXEC 0b1111, which replaces the source in s0, and the AND
    // with 0b1010 leaves lanes 1 and 3 running.
    const auto regs = RunProgram(words, {{0, 0b1010}, {1, 0}}, 4);
    ASSERT_EQ(regs.size(), 4u);
    for (u32 lane = 0; lane < 4; ++lane) {
        SCOPED_TRACE(lane);
        EXPECT_EQ(regs[lane].sgpr[0], 0b1111u);
        EXPECT_EQ(regs[lane].sgpr[1], 0u);
        EXPECT_EQ(regs[lane].exec, lane == 1 || lane == 3);
        // SCC follows the lane's own bit; a non-zero test of the whole mask would set it in all
        // four lanes.
        EXPECT_EQ(regs[lane].scc, lane == 1 || lane == 3);
    }
}

// Workgroup ids follow the user data; local ids fill VGPRs 0..2.
TEST(ScalarSemantics, ComputePrologue) {
    Stage stage;
    stage.runtime_info.SetNumUserData(2);
    // With y disabled the enabled ids are packed: after two user data registers, x goes to s2 and
    // z to s3, and s4 gets nothing from the ids.
    stage.runtime_info.hw.cs_info.tgid_enable = {1, 0, 1};
    Pools pools;
    std::vector<LaneRegisters> regs;
    SetStepTrace([&](std::string_view step, IR::Program& program) {
        if (step != "EmitControlFlowGraph") {
            return;
        }
        IrEval eval{2};
        eval.UserData()[0] = 10;
        eval.UserData()[1] = 11;
        for (u32 lane = 0; lane < 2; ++lane) {
            auto& attrs = eval.Registers(lane).attributes;
            for (u32 c = 0; c < 3; ++c) {
                // Local ids differ between lanes, 0 to 2 and 10 to 12, whereas the workgroup ids
                // below are shared.
                attrs[{u32(IR::Attribute::LocalInvocationId), c}] = lane * 10 + c;
                attrs[{u32(IR::Attribute::WorkgroupId), c}] = 100 + c;
            }
        }
        eval.Run(program);
        // Copies the registers out, since the evaluator ends with the callback.
        regs = {eval.Registers(0), eval.Registers(1)};
    });
    const std::vector<u32> words{0xBF810000};
    (void)TranslateProgram(words, pools, stage.info, stage.runtime_info, stage.profile);
    SetStepTrace({});
    ASSERT_EQ(regs.size(), 2u);
    for (u32 lane = 0; lane < 2; ++lane) {
        EXPECT_EQ(regs[lane].sgpr[0], 10u);
        EXPECT_EQ(regs[lane].sgpr[1], 11u);
        EXPECT_EQ(regs[lane].sgpr[2], 100u); // x
        EXPECT_EQ(regs[lane].sgpr[3], 102u); // z; y is not enabled
        EXPECT_EQ(regs[lane].sgpr[4], 0u);
        EXPECT_EQ(regs[lane].vgpr[0], lane * 10);
        EXPECT_EQ(regs[lane].vgpr[2], lane * 10 + 2);
        EXPECT_TRUE(regs[lane].exec);
    }
}

// A conditional block reads SCC as its last instruction left it, and the
// uniform branch follows it.
TEST(ScalarSemantics, BranchOnScc) {
    // The branch offset counts words from the following instruction, so 1 skips the s_mov_b32 and
    // lands on s_endpgm.
    const auto words = Join(Assemble({
        "s_cmp_eq_u32 s0, 5",
        "s_cbranch_scc0 1",
        "s_mov_b32 s4, 1",
        "s_endpgm",
    }));
    // Equal operands set SCC, the branch is not taken and the move overwrites 9 with 1; with 6 the
    // branch skips it and 9 survives.
    EXPECT_EQ(RunProgram(words, {{0, 5}, {4, 9}})[0].sgpr[4], 1u);
    EXPECT_EQ(RunProgram(words, {{0, 6}, {4, 9}})[0].sgpr[4], 9u);
}

} // namespace
} // namespace TranslateTest

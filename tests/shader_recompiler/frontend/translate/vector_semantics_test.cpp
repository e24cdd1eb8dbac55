// The vector ALU's edge cases, one row each, over a 64-lane wave: legacy
// multiply and min/max, clamps, carries, 24-bit forms, bit fields,
// conversions, compares that narrow EXEC, selects, relative moves, packed
// halves and the lane operations.

#include <bit>
#include <cmath>
#include <functional>

#include "translate_test_util.h"
#include "shader_recompiler/ir/pools.h"

namespace TranslateTest {
namespace {

using IR::Test::IrEval;

constexpr u32 SEMANTICS_LANES = 64;

u32 Fb(f32 v) {
    return std::bit_cast<u32>(v);
}
constexpr u32 INF = 0x7F800000, NAN_ = 0x7FC00000, NEG_ZERO = 0x80000000;
constexpr u32 MAX_F = 0x7F7FFFFF, LOWEST_F = 0xFF7FFFFF;

// Straight-line code run over the wave with v0, v2, v4 set in every lane
// (and VCC / s[12:13] as given); the row checks v6 of every lane.
struct SemanticsRow {
    const char* code;
    u32 a, b, c;
    u32 expected;
    u64 vcc = 0;
};

const SemanticsRow SEMANTICS_ROWS[] = {
    {"v_mul_legacy_f32 v6, v0, v2", 0, INF, 0, 0},
    {"v_mul_legacy_f32 v6, v0, v2", NEG_ZERO, NAN_, 0, 0},
    {"v_mul_legacy_f32 v6, v0, v2", Fb(2.0f), Fb(3.0f), 0, Fb(6.0f)},
    {"v_mad_legacy_f32 v6, v0, v2, v4", 0, INF, Fb(1.0f), Fb(1.0f)},
    {"v_min_legacy_f32 v6, v0, v2", NAN_, Fb(1.0f), 0, Fb(1.0f)},
    {"v_min_legacy_f32 v6, v0, v2", Fb(1.0f), NAN_, 0, NAN_},
    {"v_log_clamp_f32 v6, v0", 0, 0, 0, LOWEST_F},
    {"v_rcp_clamp_f32 v6, v0", NEG_ZERO, 0, 0, LOWEST_F},
    {"v_rcp_clamp_f32 v6, v0", NAN_, 0, 0, NAN_},
    {"v_rcp_legacy_f32 v6, v0", 0, 0, 0, 0},
    {"v_rcp_legacy_f32 v6, v0", NEG_ZERO, 0, 0, NEG_ZERO},
    {"v_rcp_legacy_f32 v6, v0", Fb(2.0f), 0, 0, Fb(0.5f)},
    {"v_rsq_legacy_f32 v6, v0", NEG_ZERO, 0, 0, 0},
    {"v_rsq_legacy_f32 v6, v0", 0, 0, 0, 0},
    {"v_rsq_clamp_f32 v6, v0", 0, 0, 0, MAX_F},
    {"v_add_i32 v6, vcc, v0, v2", 0xFFFFFFFF, 1, 0, 0},
    {"v_sub_i32 v6, vcc, v0, v2", 1, 2, 0, 0xFFFFFFFF},
    {"v_subrev_i32 v6, vcc, v0, v2", 1, 2, 0, 1},
    {"v_addc_u32 v6, vcc, v0, v2, vcc", 0xFFFFFFFF, 0, 0, 0, ~u64{0}},
    {"v_addc_u32 v6, vcc, v0, v2, vcc", 0xFFFFFFFF, 1, 0, 1, ~u64{0}},
    {"v_subb_u32 v6, vcc, v0, v2, vcc", 0, 0, 0, 0xFFFFFFFF, ~u64{0}},
    {"v_subb_u32 v6, vcc, v0, v2, vcc", 5, 3, 0, 1, ~u64{0}},
    {"v_mul_u32_u24 v6, v0, v2", 0x01000003, 2, 0, 6},
    {"v_mul_i32_i24 v6, v0, v2", 0x00FFFFFF, 2, 0, u32(-2)},
    {"v_ffbh_u32 v6, v0", 0, 0, 0, 0xFFFFFFFF},
    {"v_ffbh_u32 v6, v0", 1, 0, 0, 31},
    {"v_ffbh_u32 v6, v0", 0x80000000, 0, 0, 0},
    {"v_ffbh_i32 v6, v0", 0xFFFFFFFF, 0, 0, 0xFFFFFFFF},
    {"v_ffbh_i32 v6, v0", 0, 0, 0, 0xFFFFFFFF},
    {"v_bfe_u32 v6, v0, v2, v4", 0xF0, 33, 4, 0x8}, // a register offset keeps five bits
    {"v_bfm_b32 v6, v0, v2", 4, 8, 0, 0x00000F00},
    {"v_alignbit_b32 v6, v0, v2, v4", 0x12345678, 0x9ABCDEF0, 0, 0x9ABCDEF0},
    {"v_alignbit_b32 v6, v0, v2, v4", 0x12345678, 0x9ABCDEF0, 31,
     (0x9ABCDEF0u >> 31) | (0x12345678u << 1)},
    {"v_alignbyte_b32 v6, v0, v2, v4", 0x12345678, 0x9ABCDEF0, 1, 0x789ABCDE},
    {"v_lshl_b32 v6, v0, v2", 1, 33, 0, 2},
    {"v_cvt_off_f32_i4 v6, 8", 0, 0, 0, Fb(-0.5f)},
    {"v_cvt_off_f32_i4 v6, 0x17", 0, 0, 0, Fb(0.4375f)},
    {"v_cvt_off_f32_i4 v6, 15", 0, 0, 0, Fb(-0.0625f)},
    {"v_cvt_f32_ubyte2 v6, v0", 0x00220000, 0, 0, Fb(34.0f)},
    {"v_cvt_rpi_i32_f32 v6, v0", Fb(2.5f), 0, 0, 3},
    {"v_cvt_rpi_i32_f32 v6, v0", Fb(-2.5f), 0, 0, u32(-2)},
    {"v_cvt_flr_i32_f32 v6, v0", Fb(-0.5f), 0, 0, u32(-1)},
    {"v_cvt_pk_u8_f32 v6, v0, v2, v4", Fb(300.0f), 0, 0x11223344, 0x112233FF},
    {"v_cvt_pk_u8_f32 v6, v0, v2, v4", NAN_, 1, 0x11223344, 0x11220044},
    {"v_cvt_pk_u8_f32 v6, v0, v2, v4", Fb(1.5f), 2, 0, 0x00020000},
    {"v_sin_f32 v6, v0", Fb(0.25f), 0, 0, Fb(1.0f)},
    {"v_sad_u32 v6, v0, v2, v4", 3, 10, 5, 12},
    {"v_sad_u32 v6, 0, v2, v4", 0, 7, 1, 8},
    {"v_mac_f32 v6, v0, v2", Fb(2.0f), Fb(3.0f), 0, Fb(7.0f)}, // v6 starts as 1.0
    {"v_cndmask_b32 v6, v0, v2, vcc", 1, 2, 0, 2, ~u64{0}},
    {"v_cndmask_b32 v6, v0, v2, vcc", 1, 2, 0, 1, 0},
    {"v_cndmask_b32_e64 v6, v0, -v2, s[12:13]", Fb(1.0f), Fb(2.0f), 0, Fb(-2.0f), ~u64{0}},
    {"v_readfirstlane_b32 s20, v0\nv_mov_b32 v6, s20", 0x1234, 0, 0, 0x1234},
};

void Seed(IrEval& eval, u32 a, u32 b, u32 c, u64 mask) {
    for (u32 lane = 0; lane < SEMANTICS_LANES; ++lane) {
        auto& regs = eval.Registers(lane);
        regs.vgpr[0] = a, regs.vgpr[2] = b, regs.vgpr[4] = c;
        regs.vgpr[6] = Fb(1.0f);
        regs.vcc_lo = u32(mask), regs.vcc_hi = u32(mask >> 32);
        regs.sgpr[12] = u32(mask), regs.sgpr[13] = u32(mask >> 32);
    }
}

std::vector<std::string> Lines(const char* code) {
    std::vector<std::string> lines;
    std::string text = code;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(VectorAlu, Semantics) {
    std::vector<std::string> lines;
    std::vector<std::pair<size_t, size_t>> spans;
    for (const SemanticsRow& row : SEMANTICS_ROWS) {
        const auto row_lines = Lines(row.code);
        spans.emplace_back(lines.size(), row_lines.size());
        lines.insert(lines.end(), row_lines.begin(), row_lines.end());
    }
    const auto encodings = Assemble(lines);
    ASSERT_EQ(encodings.size(), lines.size());
    for (size_t r = 0; r < std::size(SEMANTICS_ROWS); ++r) {
        const SemanticsRow& row = SEMANTICS_ROWS[r];
        SCOPED_TRACE(row.code);
        const auto [first, count] = spans[r];
        std::vector<std::vector<u32>> parts(encodings.begin() + first,
                                            encodings.begin() + first + count);
        BlockFixture fixture{Join(parts)};
        ASSERT_FALSE(fixture.stage.info.translation_failed);
        IrEval eval{SEMANTICS_LANES};
        Seed(eval, row.a, row.b, row.c, row.vcc);
        eval.Run(*fixture.block);
        for (u32 lane = 0; lane < SEMANTICS_LANES; ++lane) {
            const u32 got = eval.Registers(lane).vgpr[6];
            const bool nan_ok =
                std::isnan(std::bit_cast<f32>(row.expected)) && std::isnan(std::bit_cast<f32>(got));
            ASSERT_TRUE(got == row.expected || nan_ok)
                << std::hex << "lane " << lane << " got " << got << " want " << row.expected;
        }
    }
}

// Carry-out rows: the mask lands in VCC for VOP2 and in the scalar pair for
// VOP3b, which then leaves VCC alone.
TEST(VectorAlu, CarryDestinations) {
    const auto enc = Assemble({"v_addc_u32 v6, vcc, v0, v2, vcc",
                               "v_addc_u32_e64 v6, s[10:11], v0, v2, s[12:13]",
                               "v_mad_u64_u32 v[6:7], s[10:11], v0, v2, v[4:5]"});
    ASSERT_EQ(enc.size(), 3u);
    // Lane l adds 0xFFFFFFFF and l with carry-in from the mask 0b1010...
    const u64 carry_in = 0xAAAAAAAAAAAAAAAA;
    u64 expected = 0;
    for (u32 lane = 0; lane < SEMANTICS_LANES; ++lane) {
        const u64 sum = 0xFFFFFFFFull + lane + ((carry_in >> lane) & 1);
        expected |= u64(sum >> 32) << lane;
    }
    for (size_t form = 0; form < 2; ++form) {
        BlockFixture fixture{enc[form]};
        IrEval eval{SEMANTICS_LANES};
        Seed(eval, 0xFFFFFFFF, 0, 0, carry_in);
        for (u32 lane = 0; lane < SEMANTICS_LANES; ++lane) {
            eval.Registers(lane).vgpr[2] = lane;
        }
        eval.Run(*fixture.block);
        const auto& regs = eval.Registers(5);
        const u64 vcc = u64(regs.vcc_lo) | u64(regs.vcc_hi) << 32;
        const u64 pair = u64(regs.sgpr[10]) | u64(regs.sgpr[11]) << 32;
        EXPECT_EQ(form == 0 ? vcc : pair, expected) << form;
        if (form == 1) {
            EXPECT_EQ(vcc, carry_in);
        }
    }
    // The 64-bit multiply-add writes its carry to the pair it names, not VCC.
    BlockFixture fixture{enc[2]};
    IrEval eval{SEMANTICS_LANES};
    Seed(eval, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0);
    for (u32 lane = 0; lane < SEMANTICS_LANES; ++lane) {
        eval.Registers(lane).vgpr[4] = lane == 3 ? 0xFFFFFFFF : 0; // c = v[4:5]
        eval.Registers(lane).vgpr[5] = lane == 3 ? 0xFFFFFFFF : 0;
    }
    eval.Run(*fixture.block);
    EXPECT_EQ(eval.Registers(0).sgpr[10], 1u << 3);
    EXPECT_EQ(eval.Registers(0).vcc_lo, 0u);
}

// V_CMPX narrows EXEC to the active lanes that pass and writes that mask.
TEST(VectorAlu, CmpxNarrowsExec) {
    const auto enc = Assemble({"v_cmpx_gt_u32 vcc, v0, v2", "v_cmpx_nlg_f32 vcc, v0, v2"});
    BlockFixture fixture{enc[0]};
    IrEval eval{SEMANTICS_LANES};
    u64 expected = 0;
    for (u32 lane = 0; lane < SEMANTICS_LANES; ++lane) {
        auto& regs = eval.Registers(lane);
        regs.vgpr[0] = lane, regs.vgpr[2] = 10;
        regs.exec = lane % 4 != 0; // every fourth lane inactive before
        expected |= u64(lane > 10 && lane % 4 != 0) << lane;
    }
    eval.Run(*fixture.block);
    for (u32 lane = 0; lane < SEMANTICS_LANES; ++lane) {
        EXPECT_EQ(eval.Registers(lane).exec, ((expected >> lane) & 1) != 0) << lane;
    }
    EXPECT_EQ(u64(eval.Registers(0).vcc_lo) | u64(eval.Registers(0).vcc_hi) << 32, expected);

    // Not less-or-greater: equal or unordered both pass.
    BlockFixture nlg{enc[1]};
    IrEval eval2{3};
    const u32 pairs[3][2] = {{Fb(1.0f), Fb(1.0f)}, {NAN_, Fb(2.0f)}, {Fb(1.0f), Fb(2.0f)}};
    for (u32 lane = 0; lane < 3; ++lane) {
        eval2.Registers(lane).vgpr[0] = pairs[lane][0];
        eval2.Registers(lane).vgpr[2] = pairs[lane][1];
    }
    eval2.Run(*nlg.block);
    EXPECT_EQ(eval2.Registers(0).vcc_lo, 0b011u);
}

// Immediate class masks pick a single test; a register mask goes to the
// generic class compare. (An immediate mask is an inline constant of the
// VOP3 form: 0x204 has no encoding on this target.)
TEST(VectorAlu, CmpClassMasks) {
    const auto enc = Assemble({"v_cmp_class_f32 vcc, v0, 3", "v_cmp_class_f32_e64 vcc, v0, 0x3c",
                               "v_cmp_class_f32 vcc, v0, v2"});
    const u32 values[] = {NAN_, Fb(-2.0f), NEG_ZERO, 0, INF, 0xFF800000, Fb(1.0f)};
    const u32 want[] = {0b0000001, 0b0101110, 0b0000001};
    for (size_t c = 0; c < std::size(want); ++c) {
        BlockFixture fixture{enc[c]};
        IrEval eval{std::size(values)};
        for (u32 lane = 0; lane < std::size(values); ++lane) {
            eval.Registers(lane).vgpr[0] = values[lane];
            eval.Registers(lane).vgpr[2] = 0x3; // signaling and quiet NaN
        }
        eval.Run(*fixture.block);
        EXPECT_EQ(eval.Registers(0).vcc_lo, want[c]) << c;
    }
}

// V_MOVRELS reads v[src + M0] inside the allocated range, VGPR 0 outside;
// V_MOVRELD writes v[dst + M0] and rewrites the others with their own value.
TEST(VectorAlu, RelativeMoves) {
    const auto enc = Assemble({"v_movrels_b32 v1, v4", "v_movreld_b32 v6, v3"});
    for (const u32 m0 : {2u, 4u}) {
        BlockFixture fixture{enc[0]};
        IrEval eval{1};
        auto& regs = eval.Registers(0);
        for (u32 v = 0; v < 8; ++v) {
            regs.vgpr[v] = 100 + v;
        }
        regs.m0 = m0;
        eval.Run(*fixture.block);
        EXPECT_EQ(regs.vgpr[1], m0 == 2 ? 106u : 100u) << m0;
    }
    BlockFixture fixture{enc[1]};
    IrEval eval{1};
    auto& regs = eval.Registers(0);
    for (u32 v = 0; v < 8; ++v) {
        regs.vgpr[v] = 100 + v;
    }
    regs.m0 = 1;
    eval.Run(*fixture.block);
    EXPECT_EQ(regs.vgpr[7], 103u);
    EXPECT_EQ(regs.vgpr[6], 106u);
}

// Both paths of the half conversion put the half in bits 0..15.
TEST(VectorAlu, HalfConversionPaths) {
    const auto enc = Assemble({"v_cvt_f16_f32 v6, v0", "v_cvt_f32_f16 v6, v0"});
    for (const bool float16 : {false, true}) {
        SCOPED_TRACE(float16);
        for (size_t c = 0; c < 2; ++c) {
            Stage stage;
            stage.profile.support_float16 = float16;
            Pools pools;
            IR::Block* block = pools.block_pool.Create(pools.inst_pool);
            Gcn::Translator translator{stage.info, stage.runtime_info, stage.profile};
            const auto insts = Decode(enc[c]);
            translator.Translate(block, 0, IR::Condition::True, insts);
            IrEval eval{1};
            eval.Registers(0).vgpr[0] = c == 0 ? Fb(1.0f) : 0xABCD3C00;
            eval.Run(*block);
            EXPECT_EQ(eval.Registers(0).vgpr[6], c == 0 ? 0x00003C00u : Fb(1.0f));
        }
    }
}

// V_BFE masks offset and width to five bits, immediates as registers; a
// field past bit 31 takes the bits the shift brings in.
TEST(VectorAlu, BfeMasksOffsetAndWidth) {
    struct SemanticsRow {
        const char* code;
        u32 base, width, expected;
    };
    const SemanticsRow rows[] = {
        {"v_bfe_u32 v6, v0, 33, v4", 0xABCD1234, 8, 0x1A},
        {"v_bfe_u32 v6, v0, 28, v4", 0xABCD1234, 8, 0xA},
        {"v_bfe_u32 v6, v0, 4, v4", 0xABCD1234, 32, 0},
        {"v_bfe_i32 v6, v0, 28, v4", 0x80000000, 40, 0xFFFFFFF8},
        {"v_bfe_i32 v6, v0, 4, 0", 0xFFFFFFFF, 0, 0},
        {"v_bfe_i32 v6, v0, 28, 8", 0x80000000, 0, 0xFFFFFFF8},
    };
    for (const SemanticsRow& row : rows) {
        SCOPED_TRACE(row.code);
        BlockFixture fixture{Join(Assemble({row.code}))};
        IrEval eval{1};
        eval.Registers(0).vgpr[0] = row.base;
        eval.Registers(0).vgpr[4] = row.width;
        eval.Run(*fixture.block);
        EXPECT_EQ(eval.Registers(0).vgpr[6], row.expected);
    }
}

// Packed and mixed-precision forms have no encoding on the assembler's
// target here; their words are its -mcpu=gfx1010 output (the VOP3P prefix
// 0xCC000000 this decoder reads), V_MAD_MIXHI_F16's with the same fields.
struct WordsRow {
    const char* name;
    std::vector<u32> words;
    u32 a, b, c, old_d;
    u32 expected;
};

const WordsRow PACKED[] = {
    // The count element 17 is used as it is, not reduced to four bits.
    {"v_pk_lshlrev_b16 v6, v0, v2",
     {0xCC044006, 0x18020500},
     0x00010011,
     0x00010001,
     0,
     0,
     0x00020000},
    {"v_pk_add_u16 v6, v0, v2", {0xCC0A4006, 0x18020500}, 0xFFFF0001, 0x00020003, 0, 0, 0x00010004},
    {"v_pk_add_f16 v6, v0, v2", {0xCC0F4006, 0x18020500}, 0x40003C00, 0x3C003C00, 0, 0, 0x42004000},
    // Bits 0..15 of d stay; the half result goes to bits 16..31.
    {"v_mad_mixhi_f16 v6, v0, v2, v4",
     {0xCC220006, 0x04120500},
     Fb(2.0f),
     Fb(3.0f),
     Fb(1.0f),
     0x1234ABCD,
     0x4700ABCD},
};

TEST(VectorAlu, PackedAndMixed) {
    for (const WordsRow& row : PACKED) {
        SCOPED_TRACE(row.name);
        BlockFixture fixture{row.words};
        ASSERT_FALSE(fixture.stage.info.translation_failed);
        IrEval eval{1};
        auto& regs = eval.Registers(0);
        regs.vgpr[0] = row.a, regs.vgpr[2] = row.b, regs.vgpr[4] = row.c, regs.vgpr[6] = row.old_d;
        eval.Run(*fixture.block);
        EXPECT_EQ(regs.vgpr[6], row.expected) << std::hex << regs.vgpr[6];
    }
}

// READLANE takes one lane's value; WRITELANE changes only the named lane.
TEST(VectorAlu, LaneOperations) {
    const auto enc = Assemble({"v_readlane_b32 s20, v0, s1", "v_writelane_b32 v6, s0, 5"});
    BlockFixture read{enc[0]};
    IrEval eval{SEMANTICS_LANES};
    for (u32 lane = 0; lane < SEMANTICS_LANES; ++lane) {
        eval.Registers(lane).vgpr[0] = 1000 + lane;
        eval.Registers(lane).sgpr[1] = 37;
    }
    eval.Run(*read.block);
    EXPECT_EQ(eval.Registers(0).sgpr[20], 1037u);
    EXPECT_EQ(eval.Registers(63).sgpr[20], 1037u);

    BlockFixture write{enc[1]};
    IrEval eval2{SEMANTICS_LANES};
    for (u32 lane = 0; lane < SEMANTICS_LANES; ++lane) {
        eval2.Registers(lane).vgpr[6] = lane;
        eval2.Registers(lane).sgpr[0] = 0xBEEF;
        eval2.Registers(lane).sgpr[1] = 5;
    }
    eval2.Run(*write.block);
    for (u32 lane = 0; lane < SEMANTICS_LANES; ++lane) {
        EXPECT_EQ(eval2.Registers(lane).vgpr[6], lane == 5 ? 0xBEEFu : lane) << lane;
    }
}

} // namespace
} // namespace TranslateTest

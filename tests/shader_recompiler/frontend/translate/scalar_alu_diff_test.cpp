// Every translated scalar ALU opcode against a plain reference written from
// the GCN ISA document: 64 seeded operand pairs each, results and SCC
// compared after evaluating the translated IR.

#include <bit>
#include <cstdio>
#include <optional>
#include <random>

#include "translate_test_util.h"

namespace TranslateTest {
namespace {

using IR::Test::IrEval;

// The machine state a case starts from. The same values are loaded into the evaluator's registers
// and handed to the reference, so both sides compute from identical input whatever operands the
// row's shape uses.
struct In {
    u64 a, b; // s[0:1], s[2:3]
    u64 d;    // s[4:5] before the instruction
    bool scc; // SCC before
    u32 k;    // SOPK immediate (16 bits)
};

// How the test derives the expected SCC: Unchanged takes the input SCC, Value takes Out::scc, and
// OwnBit takes bit n of the expected result for lane n, so lanes may disagree.
enum class Scc { Unchanged, Value, OwnBit };

// What a reference predicts. A missing r makes the test expect the old s[4:5], so a compare that
// writes s4 fails.
struct Out {
    std::optional<u64> r; // s4 (and s5 when wide); nullopt when not written
    Scc rule = Scc::Unchanged;
    bool scc = false;
};

// How the operands appear in the assembly text.
enum class Shape {
    // The values index OPERANDS in Text, so a new shape needs its operand string at the same
    // position there.
    Sop2,      // OP s4, s0, s2
    Sop2Wide,  // OP s[4:5], s[0:1], s[2:3]
    Shift64,   // OP s[4:5], s[0:1], s2
    Sop1,      // OP s4, s0
    Sop1Wide,  // OP s[4:5], s[0:1]
    Sop1Count, // OP s4, s[0:1]
    Bitset64,  // OP s[4:5], s0
    Sopc,      // OP s0, s2
    Sopc64,    // OP s[0:1], s2
    Sopk,      // OP s4, k
};

using Ref = Out (*)(const In&);

struct Row {
    const char* mnemonic;
    Shape shape;
    Ref ref;
    // Also decides what s5 must hold afterwards: the result's high word when set, the old s5 when
    // clear. Rows with a 64-bit source but a 32-bit result, such as s_bcnt1_i32_b64, leave it
    // clear.
    bool wide = false; // 64-bit result in s[4:5]
    // Bit-field extracts stay within 32 bits, the range both sides define.
    bool bfe = false;
};

u32 A(const In& i) {
    return u32(i.a);
}
u32 B(const In& i) {
    return u32(i.b);
}
u32 D(const In& i) {
    return u32(i.d);
}
s32 S(u32 v) {
    return s32(v);
}
// Goes through s16 so that bit 15 fills the upper half: 0x8000 becomes 0xFFFF8000, while 0x7FFF
// stays 0x00007FFF.
u32 K(const In& i) {
    return u32(s32(s16(u16(i.k))));
}
// The unsigned compares zero-extend it.
u32 KU(const In& i) {
    return u16(i.k);
}

Out Val(u32 r) {
    return {r, Scc::Value, r != 0};
}
Out Keep(u64 r) {
    return {r, Scc::Unchanged, false};
}
// For 64-bit logical operations, whose result is treated as a mask with one bit per lane. The SCC
// expected in a lane is that lane's bit, not a non-zero test of the whole value.
Out Own(u64 r) {
    return {r, Scc::OwnBit, false};
}
Out Flag(bool scc) {
    return {std::nullopt, Scc::Value, scc};
}

// Overflow happened when the exact 64-bit sum differs from the wrapped 32-bit one. For 0x7FFFFFFF
// + 1 the exact sum is 2147483648 and the wrapped one -2147483648. The wrapped sum is formed in
// u32 because signed overflow is undefined in C++.
bool AddOverflow(s32 a, s32 b) {
    return s64(a) + s64(b) != s64(s32(u32(a) + u32(b)));
}
bool SubOverflow(s32 a, s32 b) {
    return s64(a) - s64(b) != s64(s32(u32(a) - u32(b)));
}

// Takes the offset from bits 4:0 of b and the width from bits 22:16. With a = 0xABCD1234 and b =
// 0x00080004 the offset is 4 and the width 8, giving 0x23.
u32 Bfe(u32 a, u32 b, bool is_signed) {
    const u32 offset = b & 31, width = (b >> 16) & 0x7F;
    // Width 0 must leave early, since the sign test below would shift by width - 1, which wraps
    // for an unsigned 0.
    if (width == 0) {
        return 0;
    }
    // Shifting 1u by 32 or more is undefined, so wide fields skip the mask and take whatever the
    // right shift leaves.
    const u32 field = width >= 32 ? a >> offset : (a >> offset) & ((1u << width) - 1);
    // Copies the field's top bit upwards: width 4 and field 0xA give 0xFFFFFFFA. A field of 32 or
    // more bits has no room to extend and is left as it is.
    if (is_signed && width < 32 && ((field >> (width - 1)) & 1)) {
        return field | ~((1u << width) - 1);
    }
    return field;
}

// Index of the lowest set bit, so 0b1000 gives 3. Zero is split off because countr_zero would
// return 64 for it, not the expected all-ones word.
u32 Lsb(u64 v) {
    return v ? u32(std::countr_zero(v)) : 0xFFFFFFFF;
}

// One generator feeds the rows in order, so inserting or moving a row changes the inputs of the
// rows after it. After the reference, the first optional flag is wide and the second bfe, hence
// the pair false, true on the extract rows.
const Row ROWS[] = {
    // SOP2
    {"s_add_u32", Shape::Sop2,
     [](const In& i) {
         return Out{u32(A(i) + B(i)), Scc::Value, u64(A(i)) + B(i) > 0xFFFFFFFF};
     }},
    {"s_sub_u32", Shape::Sop2,
     [](const In& i) {
         return Out{u32(A(i) - B(i)), Scc::Value, B(i) > A(i)};
     }},
    {"s_add_i32", Shape::Sop2,
     [](const In& i) {
         // Stores the same word as s_add_u32, but SCC means signed overflow: 0xFFFFFFFF + 1 is -1
         // + 1 here, so SCC is 0 although the unsigned add carries.
         return Out{u32(A(i) + B(i)), Scc::Value, AddOverflow(S(A(i)), S(B(i)))};
     }},
    {"s_sub_i32", Shape::Sop2,
     [](const In& i) {
         return Out{u32(A(i) - B(i)), Scc::Value, SubOverflow(S(A(i)), S(B(i)))};
     }},
    {"s_addc_u32", Shape::Sop2,
     [](const In& i) {
         const u64 sum = u64(A(i)) + B(i) + i.scc;
         return Out{u32(sum), Scc::Value, (sum >> 32) != 0};
     }},
    {"s_subb_u32", Shape::Sop2,
     [](const In& i) {
         // The subtrahend and borrow are summed in 64 bits. With B = 0xFFFFFFFF and SCC set, the
         // sum 0x100000000 exceeds any A; in 32 bits it would wrap to 0 and lose the borrow.
         return Out{u32(A(i) - B(i) - i.scc), Scc::Value, u64(B(i)) + i.scc > A(i)};
     }},
    {"s_min_i32", Shape::Sop2,
     [](const In& i) {
         // A tie counts as choosing the first operand, so SCC is 1 for equal inputs; the other
         // three min and max rows follow the same rule.
         return Out{u32(std::min(S(A(i)), S(B(i)))), Scc::Value, S(A(i)) <= S(B(i))};
     }},
    {"s_min_u32", Shape::Sop2,
     [](const In& i) {
         return Out{std::min(A(i), B(i)), Scc::Value, A(i) <= B(i)};
     }},
    {"s_max_i32", Shape::Sop2,
     [](const In& i) {
         return Out{u32(std::max(S(A(i)), S(B(i)))), Scc::Value, S(A(i)) >= S(B(i))};
     }},
    {"s_max_u32", Shape::Sop2,
     [](const In& i) {
         return Out{std::max(A(i), B(i)), Scc::Value, A(i) >= B(i)};
     }},
    {"s_cselect_b32", Shape::Sop2, [](const In& i) { return Keep(i.scc ? A(i) : B(i)); }},
    {"s_cselect_b64", Shape::Sop2Wide, [](const In& i) { return Keep(i.scc ? i.a : i.b); }, true},
    {"s_and_b32", Shape::Sop2, [](const In& i) { return Val(A(i) & B(i)); }},
    {"s_andn2_b32", Shape::Sop2, [](const In& i) { return Val(A(i) & ~B(i)); }},
    {"s_nand_b32", Shape::Sop2, [](const In& i) { return Val(~(A(i) & B(i))); }},
    {"s_or_b32", Shape::Sop2, [](const In& i) { return Val(A(i) | B(i)); }},
    {"s_xor_b32", Shape::Sop2, [](const In& i) { return Val(A(i) ^ B(i)); }},
    {"s_and_b64", Shape::Sop2Wide, [](const In& i) { return Own(i.a & i.b); }, true},
    {"s_andn2_b64", Shape::Sop2Wide, [](const In& i) { return Own(i.a & ~i.b); }, true},
    {"s_nand_b64", Shape::Sop2Wide, [](const In& i) { return Own(~(i.a & i.b)); }, true},
    {"s_or_b64", Shape::Sop2Wide, [](const In& i) { return Own(i.a | i.b); }, true},
    {"s_orn2_b64", Shape::Sop2Wide, [](const In& i) { return Own(i.a | ~i.b); }, true},
    {"s_nor_b64", Shape::Sop2Wide, [](const In& i) { return Own(~(i.a | i.b)); }, true},
    {"s_xor_b64", Shape::Sop2Wide, [](const In& i) { return Own(i.a ^ i.b); }, true},
    {"s_xnor_b64", Shape::Sop2Wide, [](const In& i) { return Own(~(i.a ^ i.b)); }, true},
    {"s_lshl_b32", Shape::Sop2, [](const In& i) { return Val(A(i) << (B(i) & 31)); }},
    {"s_lshr_b32", Shape::Sop2, [](const In& i) { return Val(A(i) >> (B(i) & 31)); }},
    {"s_ashr_i32", Shape::Sop2, [](const In& i) { return Val(u32(S(A(i)) >> (B(i) & 31))); }},
    {"s_lshl_b64", Shape::Shift64,
     [](const In& i) {
         // The count is the low six bits of s2, so 68 shifts by 4.
         const u64 r = i.a << (B(i) & 63);
         return Out{r, Scc::Value, r != 0};
     },
     true},
    {"s_ashr_i64", Shape::Shift64,
     [](const In& i) {
         const u64 r = u64(s64(i.a) >> (B(i) & 63));
         return Out{r, Scc::Value, r != 0};
     },
     true},
    {"s_bfm_b32", Shape::Sop2,
     [](const In& i) { return Keep(((1u << (A(i) & 31)) - 1) << (B(i) & 31)); }},
    {"s_mul_i32", Shape::Sop2, [](const In& i) { return Keep(A(i) * B(i)); }},
    {"s_bfe_u32", Shape::Sop2, [](const In& i) { return Val(Bfe(A(i), B(i), false)); }, false,
     true},
    {"s_bfe_i32", Shape::Sop2, [](const In& i) { return Val(Bfe(A(i), B(i), true)); }, false, true},
    {"s_absdiff_i32", Shape::Sop2,
     [](const In& i) {
         // The difference wraps before its absolute value is taken: 0x7FFFFFFF minus 0x80000000
         // wraps to -1, so the expected result is 1.
         const s32 diff = S(A(i) - B(i));
         return Val(diff < 0 ? u32(0) - u32(diff) : u32(diff));
     }},
    // SOP1
    {"s_mov_b32", Shape::Sop1, [](const In& i) { return Keep(A(i)); }},
    {"s_mov_b64", Shape::Sop1Wide, [](const In& i) { return Keep(i.a); }, true},
    {"s_not_b32", Shape::Sop1, [](const In& i) { return Val(~A(i)); }},
    {"s_not_b64", Shape::Sop1Wide, [](const In& i) { return Own(~i.a); }, true},
    {"s_wqm_b64", Shape::Sop1Wide, [](const In& i) { return Keep(i.d); }, true},
    {"s_brev_b32", Shape::Sop1,
     [](const In& i) {
         u32 r = 0;
         for (int bit = 0; bit < 32; ++bit) {
             r |= ((A(i) >> bit) & 1) << (31 - bit);
         }
         return Keep(r);
     }},
    {"s_bcnt1_i32_b32", Shape::Sop1, [](const In& i) { return Val(u32(std::popcount(A(i)))); }},
    {"s_bcnt1_i32_b64", Shape::Sop1Count, [](const In& i) { return Val(u32(std::popcount(i.a))); }},
    {"s_ff1_i32_b32", Shape::Sop1, [](const In& i) { return Keep(Lsb(A(i))); }},
    {"s_ff1_i32_b64", Shape::Sop1Count, [](const In& i) { return Keep(Lsb(i.a)); }},
    {"s_flbit_i32_b32", Shape::Sop1,
     [](const In& i) { return Keep(A(i) ? u32(std::countl_zero(A(i))) : 0xFFFFFFFF); }},
    {"s_flbit_i32_b64", Shape::Sop1Count,
     [](const In& i) { return Keep(i.a ? u32(std::countl_zero(i.a)) : 0xFFFFFFFF); }},
    {"s_bitset0_b32", Shape::Sop1, [](const In& i) { return Keep(D(i) & ~(1u << (A(i) & 31))); }},
    {"s_bitset1_b32", Shape::Sop1, [](const In& i) { return Keep(D(i) | (1u << (A(i) & 31))); }},
    {"s_bitset0_b64", Shape::Bitset64,
     [](const In& i) { return Keep(i.d & ~(u64{1} << (A(i) & 63))); }, true},
    {"s_bitset1_b64", Shape::Bitset64,
     [](const In& i) { return Keep(i.d | (u64{1} << (A(i) & 63))); }, true},
    {"s_abs_i32", Shape::Sop1,
     [](const In& i) {
         const u32 r = S(A(i)) < 0 ? u32(0) - A(i) : A(i);
         return Val(r);
     }},
    // SOPC
    {"s_cmp_eq_i32", Shape::Sopc, [](const In& i) { return Flag(A(i) == B(i)); }},
    {"s_cmp_lg_i32", Shape::Sopc, [](const In& i) { return Flag(A(i) != B(i)); }},
    {"s_cmp_gt_i32", Shape::Sopc, [](const In& i) { return Flag(S(A(i)) > S(B(i))); }},
    {"s_cmp_ge_i32", Shape::Sopc, [](const In& i) { return Flag(S(A(i)) >= S(B(i))); }},
    {"s_cmp_lt_i32", Shape::Sopc, [](const In& i) { return Flag(S(A(i)) < S(B(i))); }},
    {"s_cmp_le_i32", Shape::Sopc, [](const In& i) { return Flag(S(A(i)) <= S(B(i))); }},
    {"s_cmp_eq_u32", Shape::Sopc, [](const In& i) { return Flag(A(i) == B(i)); }},
    {"s_cmp_lg_u32", Shape::Sopc, [](const In& i) { return Flag(A(i) != B(i)); }},
    {"s_cmp_gt_u32", Shape::Sopc, [](const In& i) { return Flag(A(i) > B(i)); }},
    {"s_cmp_ge_u32", Shape::Sopc, [](const In& i) { return Flag(A(i) >= B(i)); }},
    {"s_cmp_lt_u32", Shape::Sopc, [](const In& i) { return Flag(A(i) < B(i)); }},
    {"s_cmp_le_u32", Shape::Sopc, [](const In& i) { return Flag(A(i) <= B(i)); }},
    {"s_bitcmp0_b32", Shape::Sopc,
     [](const In& i) { return Flag(((A(i) >> (B(i) & 31)) & 1) == 0); }},
    {"s_bitcmp1_b32", Shape::Sopc,
     [](const In& i) { return Flag(((A(i) >> (B(i) & 31)) & 1) == 1); }},
    {"s_bitcmp0_b64", Shape::Sopc64,
     [](const In& i) { return Flag(((i.a >> (B(i) & 63)) & 1) == 0); }},
    {"s_bitcmp1_b64", Shape::Sopc64,
     [](const In& i) { return Flag(((i.a >> (B(i) & 63)) & 1) == 1); }},
    // SOPK: the immediate is sign-extended for every opcode.
    {"s_movk_i32", Shape::Sopk, [](const In& i) { return Keep(K(i)); }},
    {"s_cmovk_i32", Shape::Sopk, [](const In& i) { return Keep(i.scc ? K(i) : D(i)); }},
    {"s_cmpk_eq_i32", Shape::Sopk, [](const In& i) { return Flag(D(i) == K(i)); }},
    {"s_cmpk_lg_i32", Shape::Sopk, [](const In& i) { return Flag(D(i) != K(i)); }},
    {"s_cmpk_gt_i32", Shape::Sopk, [](const In& i) { return Flag(S(D(i)) > S(K(i))); }},
    {"s_cmpk_ge_i32", Shape::Sopk, [](const In& i) { return Flag(S(D(i)) >= S(K(i))); }},
    {"s_cmpk_lt_i32", Shape::Sopk, [](const In& i) { return Flag(S(D(i)) < S(K(i))); }},
    {"s_cmpk_le_i32", Shape::Sopk, [](const In& i) { return Flag(S(D(i)) <= S(K(i))); }},
    {"s_cmpk_eq_u32", Shape::Sopk, [](const In& i) { return Flag(D(i) == KU(i)); }},
    {"s_cmpk_lg_u32", Shape::Sopk, [](const In& i) { return Flag(D(i) != KU(i)); }},
    {"s_cmpk_gt_u32", Shape::Sopk, [](const In& i) { return Flag(D(i) > KU(i)); }},
    {"s_cmpk_ge_u32", Shape::Sopk, [](const In& i) { return Flag(D(i) >= KU(i)); }},
    {"s_cmpk_lt_u32", Shape::Sopk, [](const In& i) { return Flag(D(i) < KU(i)); }},
    {"s_cmpk_le_u32", Shape::Sopk, [](const In& i) { return Flag(D(i) <= KU(i)); }},
    {"s_addk_i32", Shape::Sopk,
     [](const In& i) { return Out{u32(D(i) + K(i)), Scc::Value, AddOverflow(S(D(i)), S(K(i)))}; }},
    {"s_mulk_i32", Shape::Sopk, [](const In& i) { return Keep(D(i) * K(i)); }},
};

std::string Text(const Row& row, const In& in) {
    static const char* const OPERANDS[] = {
        "s4, s0, s2",         "s[4:5], s[0:1], s[2:3]",
        "s[4:5], s[0:1], s2", "s4, s0",
        "s[4:5], s[0:1]",     "s4, s[0:1]",
        "s[4:5], s0",         "s0, s2",
        "s[0:1], s2",         nullptr,
    };
    // Must come before the table lookup: the table has a null pointer for this shape, and
    // appending it to a string is undefined.
    if (row.shape == Shape::Sopk) {
        char k[16];
        std::snprintf(k, sizeof(k), "0x%x", in.k);
        return std::string(row.mnemonic) + " s4, " + k;
    }
    return std::string(row.mnemonic) + " " + OPERANDS[static_cast<int>(row.shape)];
}

// Operands: edge values often, random bits otherwise.
u32 Word(std::mt19937_64& rng) {
    static constexpr u32 EDGES[] = {0, 1, 2, 31, 32, 33, 63, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    return rng() % 4 == 0 ? EDGES[rng() % std::size(EDGES)] : u32(rng());
}

In MakeInput(std::mt19937_64& rng, const Row& row) {
    In in{};
    in.a = u64(Word(rng)) | u64(Word(rng)) << 32;
    in.b = u64(Word(rng)) | u64(Word(rng)) << 32;
    in.d = u64(Word(rng)) | u64(Word(rng)) << 32;
    in.scc = rng() & 1;
    in.k = u32(rng() & 0xFFFF);
    if (rng() % 4 == 0) {
        // Copies both words, so 32-bit and 64-bit rows alike see a tie. The bfe block comes
        // afterwards and overrides the bits it needs.
        in.b = in.a; // equal operands reach the tie rules
    }
    if (row.bfe) {
        const u32 offset = u32(rng() % 32);
        // Keeps offset + width at or below 32: offset 28 allows widths 0 to 4.
        const u32 width = u32(rng() % (33 - offset));
        // Replaces bits 4:0 and 22:16 and keeps the rest as drawn, so the translated code has to
        // ignore the unused bits.
        in.b = (in.b & ~u64{0x007F001F}) | (width << 16) | offset;
    }
    return in;
}

// Inputs are drawn and assembled for the whole table first, then each case is translated,
// evaluated and compared. The fixed seed makes a failure repeatable.
TEST(ScalarAluDiff, MatchesReference) {
    constexpr u32 PAIRS = 64;
    constexpr u32 LANES = 4;
    std::mt19937_64 rng(0x5CA1AB1E);
    std::vector<std::pair<const Row*, In>> cases;
    std::vector<std::string> lines;
    for (const Row& row : ROWS) {
        for (u32 n = 0; n < PAIRS; ++n) {
            cases.emplace_back(&row, MakeInput(rng, row));
            lines.push_back(Text(row, cases.back().second));
        }
    }
    const auto encodings = Assemble(lines);
    ASSERT_EQ(encodings.size(), cases.size());
    for (size_t c = 0; c < cases.size(); ++c) {
        const auto& [row, in] = cases[c];
        SCOPED_TRACE(lines[c]);
        BlockFixture fixture{encodings[c]};
        ASSERT_FALSE(fixture.stage.info.translation_failed);
        IrEval eval{LANES};
        // Lanes start out identical, so one call of the reference serves them all and a differing
        // expected SCC can come just from the own-bit rule.
        for (u32 lane = 0; lane < LANES; ++lane) {
            auto& regs = eval.Registers(lane);
            regs.sgpr[0] = u32(in.a), regs.sgpr[1] = u32(in.a >> 32);
            regs.sgpr[2] = u32(in.b), regs.sgpr[3] = u32(in.b >> 32);
            regs.sgpr[4] = u32(in.d), regs.sgpr[5] = u32(in.d >> 32);
            regs.scc = in.scc;
        }
        eval.Run(*fixture.block);
        const Out want = row->ref(in);
        for (u32 lane = 0; lane < LANES; ++lane) {
            const auto& regs = eval.Registers(lane);
            const u64 r = u64(regs.sgpr[4]) | u64(regs.sgpr[5]) << 32;
            const u64 expected_r = want.r.value_or(in.d);
            // Narrow rows compare s4 alone here; the separate s5 check below demands that their s5
            // is still the old one.
            const u64 mask = row->wide ? ~u64{0} : 0xFFFFFFFF;
            EXPECT_EQ(r & mask, expected_r & mask) << "lane " << lane;
            EXPECT_EQ(regs.sgpr[5], row->wide ? u32(expected_r >> 32) : u32(in.d >> 32));
            // Under the own-bit rule a result ending in 0b0101 expects SCC 1 in lanes 0 and 2.
            const bool expected_scc = want.rule == Scc::Unchanged ? in.scc
                                      : want.rule == Scc::Value   ? want.scc
                                                                  : ((expected_r >> lane) & 1) != 0;
            EXPECT_EQ(regs.scc, expected_scc) << "lane " << lane;
        }
        // Checked after the lane loop, so the failing case still reports on its four lanes.
        if (HasFailure()) {
            return; // one failing case says enough
        }
    }
}

} // namespace
} // namespace TranslateTest

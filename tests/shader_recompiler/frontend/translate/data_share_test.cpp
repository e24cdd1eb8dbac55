// Data-share instructions assembled by llvm-mc, translated and run over a
// 64-lane wave with IrEval's shared-memory model. Expected values come from
// the GCN ISA's definitions, restated here as plain C++.

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "ir_verifier.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "translate_test_util.h"

namespace TranslateTest {
namespace {

using IR::Test::IrEval;

// Assembles data-share instructions, translates them and compares the resulting shared memory and
// registers with values worked out in plain C++. Most tests go through DsRun, whose constructor
// encodes, translates, verifies, seeds and executes, so inputs are supplied by a callback and
// results are read once the object exists. Encodings are cached by source line and shared between
// tests, which lets a table be assembled in one go before its rows run. Fragment shaders use a
// separate fixture that only translates, and the closing test sends a compute shader through the
// whole pipeline.
constexpr u32 LANES = 64;

// `address` is in bytes, and the caller keeps all four of them inside the shared memory. Copying
// the bytes avoids any alignment or aliasing demand on the storage.
u32 SharedDword(IrEval& eval, u32 address) {
    u32 value;
    std::memcpy(&value, eval.Shared().data() + address, 4);
    return value;
}
void SetSharedDword(IrEval& eval, u32 address, u32 value) {
    std::memcpy(eval.Shared().data() + address, &value, 4);
}

// Encodings by source line: a table's rows go through one assembler run.
std::map<std::string, std::vector<u32>>& EncodingCache() {
    // Built on first use and kept until the process ends, so later tests reuse lines that were
    // already assembled.
    static std::map<std::string, std::vector<u32>> cache;
    return cache;
}
void Prefetch(const std::vector<std::string>& lines) {
    // A line repeated in the request is listed twice here, which only stores the same encoding
    // twice.
    std::vector<std::string> missing;
    for (const std::string& line : lines) {
        if (!EncodingCache().contains(line)) {
            missing.push_back(line);
        }
    }
    if (missing.empty()) {
        return;
    }
    const auto encodings = Assemble(missing);
    // Results pair with lines by position. The second bound stops the loop if the assembler
    // returned fewer encodings than lines.
    for (std::size_t i = 0; i < missing.size() && i < encodings.size(); ++i) {
        EncodingCache()[missing[i]] = encodings[i];
    }
}
std::vector<u32> Encode(const std::vector<std::string>& lines) {
    Prefetch(lines);
    std::vector<u32> words;
    for (const std::string& line : lines) {
        // Prefetch has just filled the cache, so this is normally a hit; a line that got no
        // encoding yields an empty vector and adds no words.
        const auto& encoding = EncodingCache()[line];
        words.insert(words.end(), encoding.begin(), encoding.end());
    }
    return words;
}

// Translates the lines as one compute block, seeds each lane and runs it.
struct DsRun {
    // The fixture is built in the initializer list, so translation is finished before the body
    // starts. The seed must come before the run, since it supplies the registers and memory that
    // the block reads.
    explicit DsRun(const std::vector<std::string>& lines,
                   const std::function<void(IrEval&)>& seed = {})
        : fixture{Encode(lines)} {
        EXPECT_FALSE(fixture.stage.info.translation_failed);
        // Operand types fit the opcode table and use lists match.
        IR::Program program;
        // The verifier takes a program, so the single block is wrapped in one; the block itself
        // stays with the fixture.
        program.blocks = {fixture.block};
        for (const std::string& error : IR::Test::Verify(program)) {
            ADD_FAILURE() << error;
        }
        // Without a callback the block runs on the evaluator's initial state.
        if (seed) {
            seed(eval);
        }
        eval.Run(*fixture.block);
    }
    bool Emits(IR::Opcode opcode) const {
        return std::ranges::any_of(*fixture.block,
                                   [&](const IR::Inst& i) { return i.GetOpcode() == opcode; });
    }
    // Gives the value after execution, as the constructor has already run the block.
    u32 Vgpr(u32 lane, u32 reg) { return eval.Registers(lane).vgpr[reg]; }
    BlockFixture fixture;
    IrEval eval{LANES};
};

// The callback may also write shared memory if it captures the evaluator, which is how the atomic
// tests give each lane its own dword.
void EachLane(IrEval& eval, const std::function<void(u32, IR::Test::LaneRegisters&)>& fn) {
    for (u32 lane = 0; lane < eval.LaneCount(); ++lane) {
        fn(lane, eval.Registers(lane));
    }
}

// Every lane writes the same data registers at address 16; the row lists the
// dwords that must land (byte offset from 16, value).
struct WriteRow {
    const char* code;
    std::vector<std::pair<u32, u32>> dwords;
};

// All are nonzero and distinct, so a landed dword can be counted and a swapped operand shows up.
constexpr u32 D1 = 0xA1, D2 = 0xA2, D3 = 0xA3, D4 = 0xA4;
// Two-offset forms scale by element size, and the st64 forms by a further 64: offset1:3 means 3 *
// 4 = 12 for b32, 3 * 4 * 64 = 768 for st64 b32, 3 * 8 = 24 for b64 and 3 * 8 * 64 = 1536 for st64
// b64. Single-offset forms count plain bytes. The 16-bit store at byte 2 fills the upper half of
// dword 0, hence 0xBEEF0000.
const WriteRow WRITES[] = {
    {"ds_write2_b32 v0, v1, v2 offset0:1 offset1:3", {{4, D1}, {12, D2}}},
    {"ds_write2st64_b32 v0, v1, v2 offset0:1 offset1:3", {{256, D1}, {768, D2}}},
    {"ds_write2_b64 v0, v[1:2], v[3:4] offset0:1 offset1:3",
     {{8, D1}, {12, D2}, {24, D3}, {28, D4}}},
    {"ds_write2st64_b64 v0, v[1:2], v[3:4] offset0:1 offset1:3",
     {{512, D1}, {516, D2}, {1536, D3}, {1540, D4}}},
    {"ds_write_b32 v0, v1 offset:516", {{516, D1}}},
    {"ds_write_b64 v0, v[1:2] offset:8", {{8, D1}, {12, D2}}},
    {"ds_write_b16 v0, v5 offset:2", {{0, 0xBEEF0000}}},
};

TEST(DataShare, WriteOffsets) {
    std::vector<std::string> codes;
    for (const WriteRow& row : WRITES) {
        codes.emplace_back(row.code);
    }
    Prefetch(codes);
    for (const WriteRow& row : WRITES) {
        SCOPED_TRACE(row.code);
        DsRun run{{row.code}, [](IrEval& eval) {
                      EachLane(eval, [](u32, auto& r) {
                          // A nonzero base shows that the instruction offset is added to the
                          // address register.
                          r.vgpr[0] = 16;
                          r.vgpr[1] = D1, r.vgpr[2] = D2, r.vgpr[3] = D3, r.vgpr[4] = D4;
                          // Only the low half may be stored; 0x1234 must not appear in memory.
                          r.vgpr[5] = 0x1234BEEF;
                      });
                  }};
        u32 written = 0;
        for (u32 at = 0; at < 4096; at += 4) {
            // Counting every nonzero dword catches stray writes that the per-offset checks would
            // miss. The highest expected address, 16 + 1540 = 1556, lies within the scanned range.
            written += SharedDword(run.eval, at) != 0;
        }
        EXPECT_EQ(written, row.dwords.size());
        for (const auto& [offset, value] : row.dwords) {
            EXPECT_EQ(SharedDword(run.eval, 16 + offset), value) << "offset " << offset;
        }
    }
}

TEST(DataShare, ReadsFillRegistersPerLane) {
    const auto fill = [](IrEval& eval) {
        for (u32 i = 0; i < 4096; ++i) {
            // Each dword holds a value derived from its own index, so a read from the wrong
            // address gives a different number.
            SetSharedDword(eval, i * 4, i * 3 + 1);
        }
        // Lanes start 64 bytes, or 16 dwords, apart. The furthest read, lane 63 at dword 1008 +
        // 128 = 1136, stays within the 4096 filled.
        EachLane(eval, [](u32 lane, auto& r) { r.vgpr[0] = lane * 64; });
    };
    DsRun pair{{"ds_read2_b64 v[6:9], v0 offset0:1 offset1:3"}, fill};
    DsRun u16{{"ds_read_u16 v6, v0 offset:6"}, fill};
    DsRun st64{{"ds_read2st64_b32 v[6:7], v0 offset0:1 offset1:2"}, fill};
    for (u32 lane = 0; lane < LANES; ++lane) {
        const u32 dword = lane * 16; // index of the lane's first dword
        // For 64-bit elements, offset0:1 is byte 8, so dwords 2 and 3, and offset1:3 is byte 24,
        // so dwords 6 and 7.
        EXPECT_EQ(pair.Vgpr(lane, 6), (dword + 2) * 3 + 1);
        EXPECT_EQ(pair.Vgpr(lane, 7), (dword + 3) * 3 + 1);
        EXPECT_EQ(pair.Vgpr(lane, 8), (dword + 6) * 3 + 1);
        EXPECT_EQ(pair.Vgpr(lane, 9), (dword + 7) * 3 + 1);
        EXPECT_EQ(u16.Vgpr(lane, 6), ((dword + 1) * 3 + 1) >> 16); // upper half, zero-extended
        // The st64 unit for b32 is 256 bytes, or 64 dwords, so offsets 1 and 2 select dwords 64
        // and 128.
        EXPECT_EQ(st64.Vgpr(lane, 6), (dword + 64) * 3 + 1);
        EXPECT_EQ(st64.Vgpr(lane, 7), (dword + 128) * 3 + 1);
    }
}

// One atomic per lane on its own dword: memory starts at `lane * 5 + 3`, the
// data is `lane * 7`, so every lane checks a different pair.
struct AtomicRow {
    const char* code;
    // Computes the new memory value from the old one and the data operand.
    u32 (*reference)(u32 old, u32 data);
    // Set when the instruction also hands the old memory value back in v6.
    bool returns;
};

// Lanes 1 and 2 exercise both sides of the wrapping rows. Lane 1 has memory 8 and data 7, so inc
// gives 0 and dec gives 7; lane 2 has 13 and 14, so inc gives 14 and dec gives 12.
const AtomicRow ATOMICS[] = {
    {"ds_add_u32 v0, v1", [](u32 m, u32 d) { return m + d; }, false},
    {"ds_sub_u32 v0, v1", [](u32 m, u32 d) { return m - d; }, false},
    // Inc and Dec wrap at the data operand, unsigned.
    {"ds_inc_u32 v0, v1", [](u32 m, u32 d) { return m >= d ? 0 : m + 1; }, false},
    {"ds_dec_u32 v0, v1", [](u32 m, u32 d) { return m == 0 || m > d ? d : m - 1; }, false},
    {"ds_min_i32 v0, v1", [](u32 m, u32 d) { return u32(std::min(s32(m), s32(d))); }, false},
    {"ds_max_i32 v0, v1", [](u32 m, u32 d) { return u32(std::max(s32(m), s32(d))); }, false},
    {"ds_min_u32 v0, v1", [](u32 m, u32 d) { return std::min(m, d); }, false},
    {"ds_max_u32 v0, v1", [](u32 m, u32 d) { return std::max(m, d); }, false},
    {"ds_and_b32 v0, v1", [](u32 m, u32 d) { return m & d; }, false},
    {"ds_or_b32 v0, v1", [](u32 m, u32 d) { return m | d; }, false},
    {"ds_xor_b32 v0, v1", [](u32 m, u32 d) { return m ^ d; }, false},
    {"ds_add_rtn_u32 v6, v0, v1", [](u32 m, u32 d) { return m + d; }, true},
    {"ds_sub_rtn_u32 v6, v0, v1", [](u32 m, u32 d) { return m - d; }, true},
    {"ds_min_rtn_u32 v6, v0, v1", [](u32 m, u32 d) { return std::min(m, d); }, true},
    {"ds_max_rtn_u32 v6, v0, v1", [](u32 m, u32 d) { return std::max(m, d); }, true},
    {"ds_and_rtn_b32 v6, v0, v1", [](u32 m, u32 d) { return m & d; }, true},
    {"ds_or_rtn_b32 v6, v0, v1", [](u32 m, u32 d) { return m | d; }, true},
    {"ds_xor_rtn_b32 v6, v0, v1", [](u32 m, u32 d) { return m ^ d; }, true},
};

u32 Memory0(u32 lane) {
    // Lane 0 gets 3 - 100, which wraps to 0xFFFFFF9F, or -97 when signed. Against its data of 0
    // the signed minimum is -97 but the unsigned minimum is 0, so mixing up the two kinds of
    // comparison fails.
    return lane * 5 + 3 - (lane % 3 == 0 ? 100 : 0); // some negative as signed
}

TEST(DataShare, Atomics) {
    std::vector<std::string> codes;
    for (const AtomicRow& row : ATOMICS) {
        codes.emplace_back(row.code);
    }
    Prefetch(codes);
    for (const AtomicRow& row : ATOMICS) {
        SCOPED_TRACE(row.code);
        DsRun run{{row.code}, [](IrEval& eval) {
                      EachLane(eval, [&](u32 lane, auto& r) {
                          r.vgpr[0] = lane * 4 + 8; // offset
                          r.vgpr[1] = lane * 7;
                          // A marker that must survive the forms without a return value.
                          r.vgpr[6] = 0xDEAD;
                          SetSharedDword(eval, lane * 4 + 8, Memory0(lane));
                      });
                  }};
        for (u32 lane = 0; lane < LANES; ++lane) {
            EXPECT_EQ(SharedDword(run.eval, lane * 4 + 8), row.reference(Memory0(lane), lane * 7))
                << "lane " << lane;
            // The returning forms deliver the value from before the operation, not the result.
            EXPECT_EQ(run.Vgpr(lane, 6), row.returns ? Memory0(lane) : 0xDEAD) << "lane " << lane;
        }
    }
}

TEST(DataShare, SixtyFourBitAddAndCompareStore) {
    DsRun add{{"ds_add_u64 v0, v[1:2] offset:8"}, [](IrEval& eval) {
                  EachLane(eval, [&](u32 lane, auto& r) {
                      r.vgpr[0] = lane * 8;
                      // The low halves add up to 0xFFFFFFFF + 1 = 0 with a carry, so the high
                      // dword must become lane + 1. An addition that dropped the carry would leave
                      // it at lane.
                      r.vgpr[1] = 0xFFFFFFFF, r.vgpr[2] = lane;
                      SetSharedDword(eval, lane * 8 + 8, 1);
                  });
              }};
    for (u32 lane = 0; lane < LANES; ++lane) {
        EXPECT_EQ(SharedDword(add.eval, lane * 8 + 8), 0u);
        EXPECT_EQ(SharedDword(add.eval, lane * 8 + 12), lane + 1);
    }
    // Memory 5: even lanes compare with 5 (store 9), odd lanes with 6 (keep).
    DsRun cmp{{"ds_cmpst_rtn_b32 v6, v0, v1, v2"}, [](IrEval& eval) {
                  EachLane(eval, [&](u32 lane, auto& r) {
                      r.vgpr[0] = lane * 4;
                      r.vgpr[1] = lane % 2 ? 6 : 5;
                      r.vgpr[2] = 9;
                      SetSharedDword(eval, lane * 4, 5);
                  });
              }};
    for (u32 lane = 0; lane < LANES; ++lane) {
        EXPECT_EQ(SharedDword(cmp.eval, lane * 4), lane % 2 ? 5u : 9u);
        // The old value comes back whether or not the comparison matched.
        EXPECT_EQ(cmp.Vgpr(lane, 6), 5u);
    }
    DsRun cmp64{{"ds_cmpst_rtn_b64 v[6:7], v0, v[1:2], v[3:4]"}, [](IrEval& eval) {
                    EachLane(eval, [&](u32 lane, auto& r) {
                        r.vgpr[0] = lane * 8;
                        // In odd lanes the comparand differs from memory only in its high dword,
                        // so comparing just the low half would store wrongly.
                        r.vgpr[1] = 5, r.vgpr[2] = lane % 2;
                        r.vgpr[3] = 9, r.vgpr[4] = 7;
                        SetSharedDword(eval, lane * 8, 5);
                    });
                }};
    for (u32 lane = 0; lane < LANES; ++lane) {
        EXPECT_EQ(SharedDword(cmp64.eval, lane * 8), lane % 2 ? 5u : 9u);
        EXPECT_EQ(SharedDword(cmp64.eval, lane * 8 + 4), lane % 2 ? 0u : 7u);
        EXPECT_EQ(cmp64.Vgpr(lane, 6), 5u);
        EXPECT_EQ(cmp64.Vgpr(lane, 7), 0u);
    }
}

// The source lane of DS_SWIZZLE_B32 by the ISA's definition.
u32 SwizzleSource(u32 offset, u32 lane) {
    // With bit 15 set, each lane of a quad picks its source by a two-bit field. For 0x801F the
    // fields are 3, 3, 1, 0, so lane 6, at position 2 in the quad starting at 4, reads lane 4 + 1
    // = 5.
    if (offset & 0x8000) {
        return (lane & ~3u) | ((offset >> (2 * (lane & 3))) & 3);
    }
    // Otherwise three five-bit masks apply in the order and, or, xor. For 0x041F they are 31, 0
    // and 1, which swaps neighbouring lanes.
    const u32 and_mask = offset & 31, or_mask = (offset >> 5) & 31, xor_mask = (offset >> 10) & 31;
    // Bit 5 of the lane is carried over, so each half of the wave swizzles within its own 32
    // lanes.
    return (lane & 32) | ((((lane & 31) & and_mask) | or_mask) ^ xor_mask);
}

TEST(DataShare, Swizzle) {
    // Also pins which operation the translator picks. The fields of 0x8055 are all 1, so a quad
    // broadcast is enough, and 0x041F is a pure xor; the other rows need a general shuffle.
    const struct {
        u32 offset;
        IR::Opcode emitted;
    } rows[] = {
        {0x801F, IR::Opcode::Shuffle},    {0x8055, IR::Opcode::QuadBroadcast},
        {0x041F, IR::Opcode::ShuffleXor}, {0x0010, IR::Opcode::Shuffle},
        {0x03E0, IR::Opcode::Shuffle},    {0x7FFF, IR::Opcode::Shuffle},
    };
    const auto code_of = [](u32 offset) {
        // The text is also the cache key, so the prefetch and the run must both build it here.
        return "ds_swizzle_b32 v6, v1 offset:" + std::to_string(offset);
    };
    std::vector<std::string> codes;
    for (const auto& row : rows) {
        codes.push_back(code_of(row.offset));
    }
    Prefetch(codes);
    for (const auto& row : rows) {
        const std::string code = code_of(row.offset);
        SCOPED_TRACE(code);
        DsRun run{{code}, [](IrEval& eval) {
                      // The value names the lane it came from, so the result shows which source
                      // was read.
                      EachLane(eval, [](u32 lane, auto& r) { r.vgpr[1] = 100 + lane; });
                  }};
        EXPECT_TRUE(run.Emits(row.emitted));
        for (u32 lane = 0; lane < LANES; ++lane) {
            EXPECT_EQ(run.Vgpr(lane, 6), 100 + SwizzleSource(row.offset, lane)) << "lane " << lane;
        }
    }
    // The cases named by the ISA examples, spelled out.
    EXPECT_EQ(SwizzleSource(0x801F, 4), 7u);
    EXPECT_EQ(SwizzleSource(0x801F, 6), 5u);
    EXPECT_EQ(SwizzleSource(0x0010, 15), 0u);
    EXPECT_EQ(SwizzleSource(0x0010, 40), 32u);
    EXPECT_EQ(SwizzleSource(0x0010, 17), 16u);
}

TEST(DataShare, AppendAndConsumeCounters) {
    DsRun run{{"ds_append v6 offset:8", "ds_consume v7 offset:8"}, [](IrEval& eval) {
                  eval.Counters()[6] = 10;
                  // The base address sits in the upper half of m0: 0x0010 is 16.
                  EachLane(eval, [](u32, auto& r) { r.m0 = 0x00100000; });
              }};
    // (16 + 8) / 4 = dword 6; every active lane moves the counter once.
    EXPECT_EQ(run.eval.Counters().size(), 1u);
    // The append adds 64 and the consume takes 64 away, which restores the start value.
    EXPECT_EQ(run.eval.Counters()[6], 10u);
    for (u32 lane = 0; lane < LANES; ++lane) {
        EXPECT_EQ(run.Vgpr(lane, 6), 10u);
        // The consume returns the counter from before its own decrement, 10 + 64 = 74, the same in
        // every lane.
        EXPECT_EQ(run.Vgpr(lane, 7), 10u + LANES);
    }
}

TEST(DataShare, GlobalDataShareFlag) {
    DsRun gds{{"ds_write_b32 v0, v1 gds", "ds_add_u32 v0, v1 gds", "ds_read_b32 v6, v0"}};
    DsRun lds{{"ds_write_b32 v0, v1"}};
    std::vector<u64> flags;
    for (const IR::Inst& inst : *gds.fixture.block) {
        const auto op = inst.GetOpcode();
        // Gathers the shared-memory operations in program order: store, atomic, load. The load
        // lacks the gds modifier, so its flag must be 0 while the other two carry 1.
        if (op == IR::Opcode::WriteSharedU32 || op == IR::Opcode::SharedAtomicIAdd32 ||
            op == IR::Opcode::LoadSharedU32) {
            flags.push_back(inst.RawFlags());
        }
    }
    EXPECT_EQ(flags, (std::vector<u64>{1, 1, 0}));
    for (const IR::Inst& inst : *lds.fixture.block) {
        EXPECT_EQ(inst.RawFlags(), 0u);
    }
}

// Fragment shaders keep each offset in a scratch register of their own.
struct FragmentFixture {
    explicit FragmentFixture(const std::vector<std::string>& lines) {
        // The stage is set in both infos before the translator is constructed from them.
        stage.info.sw_stage = SwStage::Fragment;
        stage.info.hw_stage = HwStage::fs;
        stage.runtime_info.sw_stage = SwStage::Fragment;
        stage.runtime_info.hw_stage = HwStage::fs;
        const auto insts = Decode(Join(Assemble(lines)));
        block = pools.block_pool.Create(pools.inst_pool);
        Gcn::Translator translator{stage.info, stage.runtime_info, stage.profile};
        // Translation is all that happens here, so a refused offset ends the process during
        // construction, which is what the death test relies on.
        translator.Translate(block, 0, IR::Condition::True, insts);
    }
    Pools pools;
    Stage stage;
    IR::Block* block = nullptr;
};

TEST(DataShare, FragmentStageUsesScratchRegisters) {
    // Two offsets are written before either is read back, so sharing one register would make both
    // reads return the later value.
    FragmentFixture f{{"ds_write_b32 v0, v1 offset:512", "ds_write_b32 v0, v2 offset:768",
                       "ds_read_b32 v6, v0 offset:512", "ds_read_b32 v7, v0 offset:768"}};
    EXPECT_TRUE(std::ranges::none_of(*f.block, [](const IR::Inst& i) {
        return i.GetOpcode() == IR::Opcode::WriteSharedU32 ||
               i.GetOpcode() == IR::Opcode::LoadSharedU32;
    }));
    IrEval eval{LANES};
    EachLane(eval, [](u32 lane, auto& r) { r.vgpr[1] = lane, r.vgpr[2] = lane * 2; });
    eval.Run(*f.block);
    for (u32 lane = 0; lane < LANES; ++lane) {
        EXPECT_EQ(eval.Registers(lane).vgpr[6], lane);
        EXPECT_EQ(eval.Registers(lane).vgpr[7], lane * 2);
    }
}

TEST(DataShareDeathTest, FragmentStageRefusesUnalignedOffsets) {
    // Both the exit code and the message with the decimal offset must match. Offset 512 is
    // accepted for a 32-bit access, but the 64-bit read below is refused at that same offset.
    EXPECT_EXIT(FragmentFixture{{"ds_write_b32 v0, v1 offset:516"}}, ::testing::ExitedWithCode(23),
                "Unexpected shared memory offset alignment: 516");
    EXPECT_EXIT(FragmentFixture{{"ds_read_b64 v[6:7], v0 offset:512"}},
                ::testing::ExitedWithCode(23), "Unexpected shared memory offset alignment: 512");
}

TEST(DataShare, UnsupportedOpcodesAreMissing) {
    for (const char* code : {"ds_rsub_u32 v0, v1", "ds_write_b8 v0, v1", "ds_read_u8 v6, v0",
                             "ds_wrxchg_rtn_b32 v6, v0, v1"}) {
        SCOPED_TRACE(code);
        // Uses the block fixture directly, because DsRun itself reports a failed translation as a
        // test failure.
        BlockFixture fixture{Join(Assemble({code}))};
        EXPECT_TRUE(fixture.stage.info.translation_failed);
    }
}

// A compute shader numbering its lanes with v_mbcnt, exchanging values
// through LDS and testing a float class, through the whole pipeline for a
// 32-lane device: the verifier holds after every step and no GCN-only
// operation is left for the back end.
TEST(DataShare, ComputeShaderThroughThePipeline) {
    // Each lane stores its number at lane * 4, then after the barrier reads the dword at the next
    // lane's address. The class result goes to 512 + lane * 4, clear of the first array, and ends
    // at byte 768 of the 1024 declared.
    const auto words = Join(Assemble({
        "v_mbcnt_lo_u32_b32_e64 v1, -1, 0",
        "v_mbcnt_hi_u32_b32_e64 v1, -1, v1",
        "v_lshlrev_b32 v2, 2, v1",
        "ds_write_b32 v2, v1",
        "s_waitcnt lgkmcnt(0)",
        "s_barrier",
        "ds_read_b32 v3, v2 offset:4",
        "v_cmp_class_f32 vcc, v3, 3",
        "v_cndmask_b32 v4, 0, 1, vcc",
        "ds_write_b32 v2, v4 offset:512",
        "s_endpgm",
    }));
    Stage stage;
    stage.runtime_info.hw.cs_info.shared_memory_size = 1024;
    stage.runtime_info.hw.cs_info.workgroup_size = {64, 1, 1};
    // Half the 64 lanes that the guest code numbers, so the lane count cannot map directly onto
    // one device subgroup.
    stage.profile.subgroup_size = 32;
    stage.profile.max_shared_memory_size = 32768;
    stage.profile.nvidia_or_driver_28 = true; // analysed LDS barriers
    Pools pools;
    // The hook is called with each pipeline step's name, so a verifier error points at the step
    // that introduced it.
    SetStepTrace([](std::string_view step, IR::Program& program) {
        for (const std::string& error : IR::Test::Verify(program)) {
            ADD_FAILURE() << step << ": " << error;
        }
    });
    IR::Program program =
        TranslateProgram(words, pools, stage.info, stage.runtime_info, stage.profile);
    // Clears the hook so that it does not stay installed for later translations.
    SetStepTrace({});
    ASSERT_FALSE(stage.info.translation_failed);
    u32 shared = 0, barriers = 0;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            const auto op = inst.GetOpcode();
            // Neither operation may survive, as both have to be lowered before the back end sees
            // the program.
            EXPECT_NE(op, IR::Opcode::MaskedBitCount32);
            EXPECT_NE(op, IR::Opcode::FPCmpClass32);
            // Adds 1 per match. The two stores and one load of the guest code make three, so
            // lowering must neither drop nor duplicate them.
            shared += op == IR::Opcode::WriteSharedU32 || op == IR::Opcode::LoadSharedU32;
            barriers += op == IR::Opcode::Barrier;
        }
    }
    EXPECT_EQ(shared, 3u);
    EXPECT_GE(barriers, 2u); // the guest's, and the ones ordering LDS
    // v_mbcnt was lowered for wave64: the scratch slots follow the guest's.
    EXPECT_EQ(stage.info.extra_shared_memory_size, 8u);
}

} // namespace
} // namespace TranslateTest

// Image instructions: the flag words they carry, the raw address words of
// samples, and which VGPRs receive which result components. The image itself
// is stood in for by fixed values (image_stand_in.h).

#include "image_stand_in.h"
#include "ir_verifier.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "translate_test_util.h"

namespace TranslateTest {
namespace {

using IR::Opcode;
using IR::Test::FloatBits;
using IR::Test::ImageCapture;
using IR::Test::IrEval;

// TextureInstInfo bits.
constexpr u32 CMP = 1, BIAS = 2, LZ = 8, LOD = 16, OFF = 32, DERIV = 256, ARRAY = 512, UNORM = 1024,
              GATHER = 2048, R128 = 4096;
constexpr u32 Comp(u32 c) {
    // The component index takes bits 6 and up, so Comp(2) is 128, clear of the single-bit flags
    // above.
    return c << 6;
}
// The byte offset past a one-instruction block, in the flags' top half.
constexpr u32 PC = 8u << 16;

// The address, data and scalar values come from ranges that do not overlap, so a wrong value in a
// failure message tells which register it was read from.
constexpr u32 ADDRESS_BASE = 1000; // v0.. hold 1000, 1001, ...
constexpr u32 DATA = 20;           // VDATA of every case
constexpr u32 DATA_BASE = 0xD000;  // v20.. hold 0xD000, 0xD001, ...
constexpr u32 SGPR_BASE = 0x5000;  // s_i holds 0x5000 + i

u32 F(f32 value) {
    return FloatBits(value);
}

struct ImageRun {
    explicit ImageRun(std::vector<u32> words) : fixture{words} {
        captures = IR::Test::StandInImages(*fixture.block);
        auto& regs = eval.Registers(0);
        for (u32 i = 0; i < 16; ++i) {
            regs.vgpr[i] = ADDRESS_BASE + i;
        }
        // The data registers get known values even for loads and samples, so a write to a register
        // that DMASK leaves out can be detected.
        for (u32 i = 0; i < 4; ++i) {
            regs.vgpr[DATA + i] = DATA_BASE + i;
        }
        for (u32 i = 0; i < 32; ++i) {
            regs.sgpr[i] = SGPR_BASE + i;
        }
        eval.Run(*fixture.block);
    }
    std::vector<u32> Words(const IR::Value& value, u32 count) const {
        // Looks up what a captured operand evaluated to in the finished run and keeps its first
        // count words.
        const auto lane = eval.Get(value);
        return {lane.words.begin(), lane.words.begin() + count};
    }
    // The block stays in the same object as the captures and the evaluator, because the tests
    // still look up captured values after the constructor has finished.
    BlockFixture fixture;
    std::vector<ImageCapture> captures;
    IrEval eval;
};

struct WordsCase {
    const char* text;
    Opcode op;
    // Compared for equality, so an extra flag fails as well as a missing one. The sample and
    // gather cases include PC; the other cases do not.
    u32 flags;
    // Four words, plus one each for offset, bias and compare value, plus six for derivatives:
    // image_sample_c_lz_o gives 4 + 1 + 1 = 6 and image_sample_d gives 4 + 6 = 10. The count can
    // exceed the register range in the text, as with image_sample_c on v[0:3]. It is 0 for
    // instructions that are not samples.
    u32 num_address;                         // raw sample words read from v0 on
    std::vector<std::pair<u32, u32>> writes; // VGPR, value; other data VGPRs keep theirs
};

TEST(ImageTranslate, Words) {
    // Selected components are packed into consecutive registers: dmask 0xa picks components 1 and
    // 3, so v20 gets 101 and v21 gets 103. Gathers differ: they fill all four registers, and the
    // DMASK bit goes into the flags as the component. Atomics write v20 only with glc.
    const WordsCase cases[] = {
        {"image_sample v[20:21], v[0:3], s[8:15], s[16:19] dmask:0xa",
         Opcode::ImageSampleRaw,
         PC,
         4,
         {{20, F(101)}, {21, F(103)}}},
        {"image_sample_c v[20:23], v[0:3], s[8:15], s[16:19] dmask:0xf",
         Opcode::ImageSampleRaw,
         CMP | PC,
         5,
         {{20, F(100)}, {21, F(100)}, {22, F(100)}, {23, F(1)}}},
        {"image_sample_c_lz_o v[20:23], v[0:7], s[8:15], s[16:19] dmask:0xf",
         Opcode::ImageSampleRaw,
         CMP | LZ | OFF | PC,
         6,
         {{20, F(100)}, {21, F(100)}, {22, F(100)}, {23, F(1)}}},
        {"image_sample_d v[20:23], v[0:15], s[8:15], s[16:19] dmask:0xf",
         Opcode::ImageSampleRaw,
         DERIV | PC,
         10,
         {{20, F(100)}, {21, F(101)}, {22, F(102)}, {23, F(103)}}},
        {"image_sample_cd v[20:23], v[0:15], s[8:15], s[16:19] dmask:0xf",
         Opcode::ImageSampleRaw,
         DERIV | PC,
         10,
         {{20, F(100)}, {21, F(101)}, {22, F(102)}, {23, F(103)}}},
        {"image_sample_b v20, v[0:3], s[8:15], s[16:19] dmask:0x4 unorm da",
         Opcode::ImageSampleRaw,
         BIAS | ARRAY | UNORM | PC,
         5,
         {{20, F(102)}}},
        {"image_sample_l v20, v[0:3], s[8:15], s[16:19] dmask:0x1",
         Opcode::ImageSampleRaw,
         LOD | PC,
         4,
         {{20, F(100)}}},
        {"image_gather4 v[20:23], v[0:3], s[8:15], s[16:19] dmask:0x4",
         Opcode::ImageSampleRaw,
         Comp(2) | GATHER | PC,
         4,
         {{20, F(100)}, {21, F(101)}, {22, F(102)}, {23, F(103)}}},
        {"image_gather4_c v[20:23], v[0:3], s[8:15], s[16:19] dmask:0x1",
         Opcode::ImageSampleRaw,
         CMP | GATHER | PC,
         5,
         {{20, F(100)}, {21, F(101)}, {22, F(102)}, {23, F(103)}}},
        {"image_sample v[20:23], v[0:3], s[8:15], s[16:19] dmask:0xf r128",
         Opcode::ImageSampleRaw,
         R128 | PC,
         4,
         {{20, F(100)}, {21, F(101)}, {22, F(102)}, {23, F(103)}}},
        {"image_store v[20:21], v[0:3], s[8:15] dmask:0x3 unorm", Opcode::ImageWrite, 0, 0, {}},
        {"image_store_mip v20, v[0:3], s[8:15] dmask:0x1 da",
         Opcode::ImageWrite,
         LOD | ARRAY,
         0,
         {}},
        {"image_load v[20:21], v[0:3], s[8:15] dmask:0x9 r128",
         Opcode::ImageRead,
         R128,
         0,
         {{20, F(100)}, {21, F(103)}}},
        {"image_load_mip v20, v[0:3], s[8:15] dmask:0x2",
         Opcode::ImageRead,
         LOD,
         0,
         {{20, F(101)}}},
        {"image_atomic_add v20, v[0:3], s[8:15] dmask:0x1 da",
         Opcode::ImageAtomicIAdd32,
         ARRAY,
         0,
         {}},
        {"image_atomic_add v20, v[0:3], s[8:15] dmask:0x1 glc",
         Opcode::ImageAtomicIAdd32,
         0,
         0,
         {{20, 300}}},
        {"image_atomic_swap v20, v[0:3], s[8:15] dmask:0x1 da",
         Opcode::ImageAtomicExchange32,
         ARRAY,
         0,
         {}},
        {"image_atomic_cmpswap v[20:21], v[0:3], s[8:15] dmask:0x3 glc",
         Opcode::ImageAtomicCmpSwap32,
         0,
         0,
         {{20, 300}}},
        {"image_atomic_smax v20, v[0:3], s[8:15] dmask:0x1 glc",
         Opcode::ImageAtomicSMax32,
         0,
         0,
         {{20, 300}}},
        {"image_atomic_umin v20, v[0:3], s[8:15] dmask:0x1", Opcode::ImageAtomicUMin32, 0, 0, {}},
        {"image_atomic_fmax v20, v[0:3], s[8:15] dmask:0x1 glc",
         Opcode::ImageAtomicFMax32,
         0,
         0,
         {{20, F(300)}}},
        {"image_get_resinfo v[20:23], v0, s[8:15] dmask:0xf",
         Opcode::ImageQueryDimensions,
         0,
         0,
         {{20, 200}, {21, 201}, {22, 202}, {23, 203}}},
        {"image_get_resinfo v[20:21], v0, s[8:15] dmask:0x5 da",
         Opcode::ImageQueryDimensions,
         ARRAY,
         0,
         {{20, 200}, {21, 202}}},
        {"image_get_lod v[20:21], v[0:3], s[8:15], s[16:19] dmask:0x3",
         Opcode::ImageQueryLod,
         0,
         0,
         {{20, F(100)}, {21, F(101)}}},
    };
    std::vector<std::string> lines;
    for (const WordsCase& c : cases) {
        lines.push_back(c.text);
    }
    const auto encodings = Assemble(lines);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const WordsCase& c = cases[i];
        SCOPED_TRACE(c.text);
        ImageRun run{encodings[i]};
        EXPECT_FALSE(run.fixture.stage.info.translation_failed);
        // Each case is one instruction and must produce exactly one image operation, which the
        // checks below take as captures[0].
        ASSERT_EQ(run.captures.size(), 1u);
        const ImageCapture& image = run.captures[0];
        EXPECT_EQ(image.op, c.op);
        EXPECT_EQ(image.flags, c.flags);

        // The T#: s[8:15], or s[8:11] alone with R128.
        ASSERT_EQ(image.handle_args.size(), 2u);
        // The first half of the descriptor is the same in both forms; R128 decides just whether a
        // second half follows.
        EXPECT_EQ(run.Words(image.handle_args[0], 4),
                  (std::vector<u32>{SGPR_BASE + 8, SGPR_BASE + 9, SGPR_BASE + 10, SGPR_BASE + 11}));
        if (c.flags & R128) {
            EXPECT_TRUE(image.handle_args[1].IsEmpty());
        } else {
            EXPECT_EQ(
                run.Words(image.handle_args[1], 4),
                (std::vector<u32>{SGPR_BASE + 12, SGPR_BASE + 13, SGPR_BASE + 14, SGPR_BASE + 15}));
        }

        // Samples carry the sampler words and every raw address word. The layout of the remaining
        // arguments depends on the opcode, so each group has its own branch.
        if (c.op == Opcode::ImageSampleRaw) {
            EXPECT_EQ(
                run.Words(image.args[1], 4),
                (std::vector<u32>{SGPR_BASE + 16, SGPR_BASE + 17, SGPR_BASE + 18, SGPR_BASE + 19}));
            // Words 0..N-1 are v0.., the rest 0.0.
            std::vector<u32> words = run.Words(image.args[2], 4);
            // Arguments 2 to 4 hold four words each and argument 5 holds one, which makes the 13
            // words checked below.
            for (size_t a = 3; a < 5; ++a) {
                const auto group = run.Words(image.args[a], 4);
                words.insert(words.end(), group.begin(), group.end());
            }
            words.push_back(run.eval.U32(image.args[5]));
            for (u32 w = 0; w < 13; ++w) {
                // Checks both ends of the count: with num_address 5, words 0 to 4 must be 1000 to
                // 1004 and words 5 to 12 must be zero.
                EXPECT_EQ(words[w], w < c.num_address ? ADDRESS_BASE + w : 0u) << "word " << w;
            }
        } else if (c.op == Opcode::ImageQueryDimensions) {
            EXPECT_EQ(run.eval.U32(image.args[1]), ADDRESS_BASE);
            // The number of writes tells the two size queries apart: dmask 0xf, with four writes,
            // expects 1, and dmask 0x5, with two, expects 0.
            EXPECT_EQ(run.eval.U32(image.args[2]), (c.writes.size() == 4 ? 1u : 0u));
        } else {
            // Loads, stores, atomics and the LOD query take v0 to v3 as one group of four, even if
            // the image uses fewer coordinates.
            EXPECT_EQ(run.Words(image.args[1], 4),
                      (std::vector<u32>{ADDRESS_BASE, ADDRESS_BASE + 1, ADDRESS_BASE + 2,
                                        ADDRESS_BASE + 3}));
        }
        if (c.op == Opcode::ImageRead || c.op == Opcode::ImageWrite) {
            // No LOD and no sample yet: resource patching supplies them.
            EXPECT_TRUE(image.args[2].IsEmpty());
            EXPECT_TRUE(image.args[3].IsEmpty());
        }

        std::array<u32, 4> expected{};
        for (u32 r = 0; r < 4; ++r) {
            // Starts from the values loaded before the run, so a register missing from the case's
            // writes must come out unchanged.
            expected[r] = DATA_BASE + r;
        }
        for (const auto& [vgpr, value] : c.writes) {
            // The listed VGPRs must lie in v20 to v23, since the difference indexes a four-element
            // array.
            expected[vgpr - DATA] = value;
        }
        for (u32 r = 0; r < 4; ++r) {
            EXPECT_EQ(run.eval.Registers(0).vgpr[DATA + r], expected[r]) << "v" << DATA + r;
        }
    }
}

// What stores and atomics hand to the image: the DMASK-selected data VGPRs,
// zeros for the rest, and the compare value after the data.
TEST(ImageTranslate, StoreAndAtomicData) {
    const auto encodings = Assemble({
        "image_store v[20:21], v[0:3], s[8:15] dmask:0x3",
        "image_store v[20:21], v[0:3], s[8:15] dmask:0xa",
        "image_atomic_cmpswap v[20:21], v[0:3], s[8:15] dmask:0x3",
        "image_atomic_inc v20, v[0:3], s[8:15] dmask:0x1",
    });
    {
        ImageRun run{encodings[0]};
        EXPECT_EQ(run.Words(run.captures[0].args[4], 4),
                  (std::vector<u32>{DATA_BASE, DATA_BASE + 1, 0, 0}));
    }
    {
        ImageRun run{encodings[1]};
        // Data registers are packed while components are not: with dmask 0xa, v20 goes to
        // component 1 and v21 to component 3.
        EXPECT_EQ(run.Words(run.captures[0].args[4], 4),
                  (std::vector<u32>{0, DATA_BASE, 0, DATA_BASE + 1}));
    }
    {
        ImageRun run{encodings[2]};
        // With cmpswap the new value comes from v20 and the compare value from v21; swapping the
        // two would still translate, so each is checked by value.
        EXPECT_EQ(run.eval.U32(run.captures[0].args[2]), DATA_BASE);
        EXPECT_EQ(run.eval.U32(run.captures[0].args[3]), DATA_BASE + 1);
    }
    {
        ImageRun run{encodings[3]};
        EXPECT_EQ(run.eval.U32(run.captures[0].args[2]), DATA_BASE);
    }
}

// The MIMG forms without a translation take the missing-opcode path.
TEST(ImageTranslate, UntranslatedFormsFailTheShader) {
    const auto encodings = Assemble({
        "image_sample_cl v[20:23], v[0:3], s[8:15], s[16:19] dmask:0xf",
        "image_sample_c_d v[20:23], v[0:15], s[8:15], s[16:19] dmask:0xf",
        "image_gather4_b v[20:23], v[0:3], s[8:15], s[16:19] dmask:0x1",
        "image_atomic_sub v20, v[0:3], s[8:15] dmask:0x1",
        "image_load_pck v20, v[0:3], s[8:15] dmask:0x1",
    });
    // Each form gets its own fixture, because a shared one would keep the failure flag set by an
    // earlier form. The failure is reported through that flag, and translation still returns.
    for (const auto& words : encodings) {
        BlockFixture fixture{words};
        EXPECT_TRUE(fixture.stage.info.translation_failed);
    }
}

// The whole pipeline: samples through a T# and S#s in user data end as
// typed samples naming their bindings; the stores keep them alive and share
// the image's binding.
TEST(ImageTranslate, ThroughThePipeline) {
    // The first and last samples share the sampler in s[8:11] but read the T# in different widths,
    // which leads to the two images and two samplers expected below.
    const auto words = Join(Assemble({
        "image_sample v[4:7], v[0:3], s[0:7], s[8:11] dmask:0xf",
        "image_sample_lz v[8:11], v[0:3], s[0:7], s[12:15] dmask:0xf",
        "image_store v[4:7], v[0:3], s[0:7] dmask:0xf",
        "image_store v[8:11], v[0:3], s[0:7] dmask:0xf",
        "image_sample v[12:15], v[0:3], s[0:7], s[8:11] dmask:0xf r128",
        "image_store v[12:15], v[0:3], s[0:7] dmask:0xf r128",
        "s_endpgm",
    }));
    // A 64x32 8_8_8_8 2D image at 0x100000; two samplers, the second with
    // unnormalised coordinates.
    std::vector<u32> user_data{0x1000,
                               10u << 20,
                               63 | 31 << 14,
                               4 | 5 << 3 | 6 << 6 | 7 << 9 | 9u << 28,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               1u << 15,
                               0,
                               0,
                               0};
    Stage stage;
    // The same 16 dwords serve as user data and as flat buffer. Dwords 0 to 7 are the T#, 8 to 11
    // the first S# and 12 to 15 the second, and the flat offsets checked below index into them.
    stage.info.user_data = user_data;
    stage.info.flat_buffer = user_data;
    Pools pools;
    const IR::Program program =
        TranslateProgram(words, pools, stage.info, stage.runtime_info, stage.profile);
    EXPECT_FALSE(stage.info.translation_failed);
    // Image operands the access does not have (offset, bias, LOD, sample)
    // stay empty, and an implicit-LOD sample takes coordinates as wide as the
    // image: the verifier's table check does not know either.
    for (const std::string& line : IR::Test::Verify(const_cast<IR::Program&>(program))) {
        // Both exceptions match the wording of the verifier's messages, so rewording those
        // messages makes this test fail. Any other line is reported as a failure.
        const bool optional_operand = line.starts_with("Image") && line.ends_with("is empty");
        const bool coordinates = line.starts_with("ImageSampleImplicitLod operand 1 is F32x2");
        if (!optional_operand && !coordinates) {
            ADD_FAILURE() << line;
        }
    }
    // The 128-bit form reads four T# dwords: a binding of its own.
    ASSERT_EQ(stage.info.images.size(), 2u);
    EXPECT_TRUE(stage.info.images[1].is_r128);
    // One bit per descriptor dword in use: 0x0F for the four of the 128-bit form, 0xFF for all
    // eight.
    EXPECT_EQ(stage.info.images[1].flat_mask, 0x0F);
    EXPECT_EQ(stage.info.images[0].flat_mask, 0xFF);
    ASSERT_EQ(stage.info.samplers.size(), 2u);
    const ImageResource& image = stage.info.images[0];
    EXPECT_EQ(image.sharp_source, SharpSource::FlatRange);
    EXPECT_EQ(image.flat_offsets, (std::array<u16, 8>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(stage.info.samplers[0].flat_offsets, (std::array<u16, 4>{8, 9, 10, 11}));
    // Only image_sample_lz uses the second sampler, and it reads image 0, so just bit 0 is set.
    EXPECT_EQ(stage.info.samplers[1].image_mask, 1u);
    EXPECT_TRUE(image.is_written);
    std::vector<std::pair<Opcode, u32>> samples;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            const std::string_view name = IR::NameOf(inst.GetOpcode());
            // Every raw sample must have been replaced by a typed one by the end of the pipeline.
            EXPECT_NE(name, "ImageSampleRaw");
            if (name.starts_with("ImageSample")) {
                // Records the samples in program order, each with its first argument, which is an
                // immediate holding the binding numbers.
                samples.emplace_back(inst.GetOpcode(), inst.Arg(0).U32());
            }
        }
    }
    // The image index is in the low half of the binding and the sampler index in the high half: 0
    // is image 0 with sampler 0, 1u << 16 is image 0 with sampler 1, and 1 is image 1 with sampler
    // 0. The _lz form comes out as an explicit-LOD sample.
    EXPECT_EQ(samples,
              (std::vector<std::pair<Opcode, u32>>{{Opcode::ImageSampleImplicitLod, 0},
                                                   {Opcode::ImageSampleExplicitLod, 1u << 16},
                                                   {Opcode::ImageSampleImplicitLod, 1}}));
}

// Gives the death tests one statement to run. They look at how the process exits, so the
// translated program is dropped.
void TranslateImageWords(std::vector<u32> words) {
    Stage stage;
    Pools pools;
    (void)TranslateProgram(words, pools, stage.info, stage.runtime_info, stage.profile);
}

// A gather returns one channel of four texels: its DMASK names exactly one,
// and a compare gather only the first. The assembler refuses such DMASKs,
// so they are set in the encoding by hand.
TEST(ImageTranslateDeathTest, GatherDmaskIsChecked) {
    auto gather =
        Assemble({"image_gather4 v[20:23], v[0:3], s[8:15], s[16:19] dmask:0x1",
                  "image_gather4_c v[20:23], v[0:3], s[8:15], s[16:19] dmask:0x1", "s_endpgm"});
    // The DMASK takes bits 8 to 11 of the first instruction dword.
    const u32 dmask_bits = 0xFu << 8;
    auto with_dmask = [&](size_t line, u32 dmask) {
        std::vector<u32> words = gather[line];
        // The old DMASK is cleared before the new one goes in; otherwise the assembled 0x1 would
        // stay set and a DMASK of 0 or 2 could not be made.
        words[0] = (words[0] & ~dmask_bits) | (dmask << 8);
        // Adds the dword of s_endpgm, the third assembled line, so the words form a complete
        // program.
        words.push_back(gather[2][0]);
        return words;
    };
    // DMASK 0x3 names two channels. EXPECT_EXIT runs the statement in a child process, so the
    // failed assertion ends that process and the test can go on.
    EXPECT_EXIT(TranslateImageWords(with_dmask(0, 0x3)), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nUnexpected bits in gather dmask");
    EXPECT_EXIT(TranslateImageWords(with_dmask(0, 0x0)), ::testing::ExitedWithCode(23),
                "Unexpected bits in gather dmask");
    // A single channel would be accepted for a plain gather, as the 0x4 case above shows, but a
    // compare gather takes only 0x1.
    EXPECT_EXIT(TranslateImageWords(with_dmask(1, 0x2)), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace
} // namespace TranslateTest

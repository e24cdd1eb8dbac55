// The initial registers of vertex-type, tessellation and geometry stages and
// the call of a fetch subroutine, evaluated with IrEval over one lane.

#include <sys/mman.h>

#include <bit>
#include <cstring>
#include <map>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/pools.h"
#include "translate_test_util.h"

namespace {

using namespace Shader;
using IR::Attribute;
using ::testing::ExitedWithCode;
using TranslateTest::Assemble;
using TranslateTest::Decode;
using TranslateTest::Join;

// Fills registers before a run, so expecting it means the prologue or instruction must not write
// that register.
constexpr u32 Untouched = 0xDEADBEEF;

struct Inputs {
    u32 vertex_id = 100, instance_id = 40, base_vertex = 7, base_instance = 3;
};

// A translator run over a single block, with what it needs kept alive together. The block comes
// from the pools and the evaluator holds lane 0, so tests configure runtime_info and the
// attributes first, call Run once, then read registers.
struct StageRun {
    Info info;
    RuntimeInfo runtime_info;
    Profile profile;
    Pools pools;
    IR::Test::IrEval eval;
    IR::Block* block = nullptr;

    StageRun(SwStage sw, HwStage hw) {
        info.sw_stage = sw;
        info.hw_stage = hw;
        runtime_info.sw_stage = sw;
        runtime_info.hw_stage = hw;
        runtime_info.SetNumAllocatedVgprs(16);
        block = pools.block_pool.Create(pools.inst_pool);
        auto& regs = eval.Registers(0);
        regs.vgpr.fill(Untouched);
        regs.sgpr.fill(Untouched);
    }
    void SetAttribute(Attribute a, u32 comp, u32 value) {
        eval.Registers(0).attributes[{static_cast<u32>(a), comp}] = value;
    }
    void Set(const Inputs& in) {
        SetAttribute(Attribute::VertexId, 0, in.vertex_id);
        SetAttribute(Attribute::InstanceId, 0, in.instance_id);
        SetAttribute(Attribute::BaseVertex, 0, in.base_vertex);
        SetAttribute(Attribute::BaseInstance, 0, in.base_instance);
    }
    // Translates code (if any) into the block, then the prologue ahead of it.
    void Run(const std::vector<u32>& words = {}) {
        Gcn::Translator translator{info, runtime_info, profile};
        const auto insts = Decode(words);
        translator.Translate(block, 0, IR::Condition::True, insts);
        translator.EmitPrologue(block);
        eval.Run(*block);
    }
    u32 Vgpr(u32 n) { return eval.Registers(0).vgpr[n]; }
    u32 Sgpr(u32 n) { return eval.Registers(0).sgpr[n]; }
};

// Replaces bits 22:21 of the stage word. The count must be 0 to 3, as it is shifted in without a
// mask.
void SetCompCount(RuntimeInfo& ri, u32 count) {
    ri.stage_word = (ri.stage_word & ~(3u << 21)) | (count << 21);
}

struct VertexCase {
    const char* name;
    HwStage hw;
    u32 comp_count;
    u32 step_rate_0, step_rate_1;
    bool subtract;
    std::array<u32, 4> vgprs;
};

// In the first case v0 is 100 - 7, v1 is (40 - 3) / 8 = 4, and v2 is 0 because its step rate is 0.
// The second leaves the bases in: 40 / 3 = 13 and 40 / 5 = 8. The ls case with count 3 ignores the
// step rates: v1 is 0, v2 is skipped and v3 is the instance id.
TEST(StageIo, VertexPrologue) {
    const Inputs in;
    const std::vector<VertexCase> cases{
        {"vs all components", HwStage::vs, 3, 8, 0, true, {93, 37 / 8, 0, 37}},
        {"vs two components", HwStage::vs, 2, 3, 5, false, {100, 13, 8, Untouched}},
        {"es one component", HwStage::es, 1, 0, 0, false, {100, 0, Untouched, Untouched}},
        {"ls leaves vgpr 2", HwStage::ls, 3, 8, 8, false, {100, 0, Untouched, 40}},
        {"ls no components", HwStage::ls, 0, 0, 0, true, {93, Untouched, Untouched, Untouched}},
    };
    for (const VertexCase& c : cases) {
        StageRun run{SwStage::Vertex, c.hw};
        SetCompCount(run.runtime_info, c.comp_count);
        run.runtime_info.sw.vs_info.step_rate_0 = c.step_rate_0;
        run.runtime_info.sw.vs_info.step_rate_1 = c.step_rate_1;
        run.runtime_info.sw.vs_info.subtract_draw_bases = c.subtract;
        run.Set(in);
        run.Run();
        for (u32 v = 0; v < 4; ++v) {
            EXPECT_EQ(run.Vgpr(v), c.vgprs[v]) << c.name << " v" << v;
        }
    }
}

TEST(StageIo, IndirectDrawBasesLandInUserData) {
    StageRun run{SwStage::Vertex, HwStage::vs};
    run.runtime_info.SetNumUserData(16);
    // The register is given as an offset from 0x4C, so 0x4C + 5 places the base vertex in s5 and
    // 0x4C + 6 the base instance in s6.
    run.runtime_info.sw.vs_info.base_vertex_sh_offset = 0x4C + 5;
    run.runtime_info.sw.vs_info.start_instance_sh_offset = 0x4C + 6;
    run.runtime_info.sw.vs_info.subtract_draw_bases = 1;
    run.Set({});
    run.Run();
    EXPECT_EQ(run.Sgpr(5), 7u);
    EXPECT_EQ(run.Sgpr(6), 3u);
    EXPECT_EQ(run.Vgpr(0), 93u);
}

TEST(StageIo, VertexPrologueRefusals) {
    struct Case {
        u16 base_vertex, start_instance;
        const char* message;
    };
    const std::vector<Case> cases{
        {0x4C + 2, 0, "Fetch shader in indirect draw uses wrong base vertex"},
        {0, 0x4C + 2, "Fetch shader in indirect draw uses wrong base instance"},
        {0x4C + 16, 0, "Out of bounds indirect SGPR copy"},
    };
    for (const Case& c : cases) {
        StageRun run{SwStage::Vertex, HwStage::vs};
        run.runtime_info.sw.vs_info.base_vertex_sh_offset = c.base_vertex;
        run.runtime_info.sw.vs_info.start_instance_sh_offset = c.start_instance;
        // EXPECT_EXIT runs the statement in a child process, so the exit does not end the loop;
        // the exit code must be 23 and the error output must match the message.
        EXPECT_EXIT(run.Run(), ExitedWithCode(23), c.message);
    }
}

TEST(StageIo, TessellationPrologues) {
    StageRun tcs{SwStage::TessellationControl, HwStage::hs};
    // Four user data registers occupy s0 to s3, so the off-chip and tess factor bases expected
    // below land in s4 and s5.
    tcs.runtime_info.SetNumUserData(4);
    tcs.runtime_info.sw.tc_info.offchip_lds_enable = 1;
    tcs.SetAttribute(Attribute::PrimitiveId, 0, 11);
    tcs.SetAttribute(Attribute::PackedHullInvocationInfo, 0, 12);
    tcs.SetAttribute(Attribute::OffChipLdsBase, 0, 13);
    tcs.SetAttribute(Attribute::TessFactorsBufferBase, 0, 14);
    tcs.Run();
    EXPECT_EQ(tcs.Vgpr(0), 11u);
    EXPECT_EQ(tcs.Vgpr(1), 12u);
    EXPECT_EQ(tcs.Sgpr(4), 13u);
    EXPECT_EQ(tcs.Sgpr(5), 14u);

    StageRun tes{SwStage::TessellationEval, HwStage::vs};
    tes.SetAttribute(Attribute::TessellationEvaluationPointU, 0, std::bit_cast<u32>(0.25f));
    tes.SetAttribute(Attribute::TessellationEvaluationPointV, 0, std::bit_cast<u32>(0.5f));
    tes.SetAttribute(Attribute::PrimitiveId, 0, 9);
    tes.Run();
    EXPECT_EQ(tes.Vgpr(0), std::bit_cast<u32>(0.25f));
    EXPECT_EQ(tes.Vgpr(1), std::bit_cast<u32>(0.5f));
    EXPECT_EQ(tes.Vgpr(2), 0u);
    EXPECT_EQ(tes.Vgpr(3), 9u);
}

// Higher vertex counts fill more registers, but v2 is reserved for the primitive id, so vertex
// numbers run v0, v1, v3, v4 and on. In the type 13 row the first 5 is the primitive id and the
// last one the number of the sixth vertex.
TEST(StageIo, GeometryPrologue) {
    constexpr u32 U = Untouched;
    struct Case {
        u32 type;
        std::array<u32, 7> vgprs;
    };
    const std::vector<Case> cases{
        {1, {0, U, 5, U, U, U, U}},  {2, {0, 1, 5, U, U, U, U}},  {3, {0, 1, 5, U, U, U, U}},
        {4, {0, 1, 5, 2, U, U, U}},  {17, {0, 1, 5, 2, U, U, U}}, {10, {0, 1, 5, 2, 3, U, U}},
        {13, {0, 1, 5, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        StageRun run{SwStage::Geometry, HwStage::gs};
        run.runtime_info.hw.gs_info.input_primitive = c.type;
        run.SetAttribute(Attribute::PrimitiveId, 0, 5);
        run.Run();
        for (u32 v = 0; v < 7; ++v) {
            EXPECT_EQ(run.Vgpr(v), c.vgprs[v]) << "type " << c.type << " v" << v;
        }
    }
}

// A vertex shader that calls its fetch subroutine: the attribute lands in
// the subroutine's VGPRs through the descriptor's swizzle.
// Runs a vertex stage whose fetch subroutine loads one attribute through a
// descriptor with the given dword 3; the host delivers `host` as the
// attribute's four components. Returns v4..v7.
std::array<u32, 4> RunFetch(u32 dword3, const std::array<u32, 4>& host) {
    // The subroutine and its descriptor sit in real memory because user data passes their
    // addresses as plain 64-bit host pointers.
    const size_t page = 4096;
    void* memory = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(memory, MAP_FAILED);
    auto* words = static_cast<u32*>(memory);
    const auto fetch = Join(Assemble({
        "s_load_dwordx4 s[8:11], s[4:5], 0x0",
        "buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen",
        "s_waitcnt 0",
        "s_setpc_b64 s[0:1]",
    }));
    std::memcpy(words, fetch.data(), fetch.size() * 4);
    const u32 descriptor[4] = {0x1000, 0, 16, dword3};
    // 0x40 is counted in dwords, so the descriptor starts at byte 0x100, the address placed in
    // user data 4 and 5 below and loaded from by the first fetch instruction.
    std::memcpy(words + 0x40, descriptor, sizeof(descriptor));

    const u64 base = reinterpret_cast<u64>(memory);
    std::vector<u32> user_data(16, 0);
    user_data[2] = static_cast<u32>(base);
    user_data[3] = static_cast<u32>(base >> 32);
    user_data[4] = static_cast<u32>(base + 0x100);
    user_data[5] = static_cast<u32>((base + 0x100) >> 32);

    StageRun run{SwStage::Vertex, HwStage::vs};
    run.info.user_data = user_data;
    run.info.pgm_hash = 0x5151;
    for (u32 c = 0; c < 4; ++c) {
        run.SetAttribute(Attribute::Param0, c, host[c]);
    }
    run.Run(Join(Assemble({"s_swappc_b64 s[0:1], s[2:3]"})));
    EXPECT_EQ(run.info.has_fetch_shader, 1);
    EXPECT_EQ(run.info.fetch_shader_sgpr_base, 2u);
    const std::array<u32, 4> result{run.Vgpr(4), run.Vgpr(5), run.Vgpr(6), run.Vgpr(7)};
    // The mapping has to outlive Run, which follows the pointers in user data.
    munmap(memory, page);
    return result;
}

// Packs four 3-bit component selects from bit 0, the number format from bit 12 and the data format
// from bit 15. The first case below gives 0x7732E. As used here, selects 4 to 7 pick x to w and 1
// gives the constant one.
constexpr u32 Dword3(u32 x, u32 y, u32 z, u32 w, u32 num_format, u32 data_format) {
    return x | (y << 3) | (z << 6) | (w << 9) | (num_format << 12) | (data_format << 15);
}

// In the first case select 6 takes 3.5 from the host's z for the first register, 5 and 4 follow
// with y and x, and select 1 supplies 1.0 although the host's w is 4.5. The scaled cases feed
// integers and expect the same numbers as floats, with sscaled keeping the sign.
TEST(StageIo, FetchCallReadsAttributes) {
    const auto f = [](f32 v) { return std::bit_cast<u32>(v); };
    const struct {
        const char* name;
        u32 dword3;
        std::array<u32, 4> host;
        std::array<u32, 4> expected;
    } cases[] = {
        {"32_32_32_32 float, selects z y x one",
         Dword3(6, 5, 4, 1, 7, 14),
         {f(1.5f), f(2.5f), f(3.5f), f(4.5f)},
         {f(3.5f), f(2.5f), f(1.5f), f(1.0f)}},
        // The host reads uscaled data as integers; the shader expects floats.
        {"8_8_8_8 uscaled",
         Dword3(4, 5, 6, 7, 2, 10),
         {200, 0, 7, 255},
         {f(200.0f), f(0.0f), f(7.0f), f(255.0f)}},
        {"8_8_8_8 sscaled",
         Dword3(4, 5, 6, 7, 3, 10),
         {u32(-5), 0, 7, u32(-128)},
         {f(-5.0f), f(0.0f), f(7.0f), f(-128.0f)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunFetch(c.dword3, c.host), c.expected) << c.name;
    }
}

TEST(StageIo, FetchCallOutsideVertexStagesStops) {
    StageRun run{SwStage::Fragment, HwStage::fs};
    EXPECT_EXIT(run.Run(Join(Assemble({"s_swappc_b64 s[0:1], s[2:3]"}))), ExitedWithCode(23),
                "Assertion Failed!");
}

// Fragment inputs. Attribute 3's channel y has the vertex values 1, 3, 7;
// the barycentric I and J are 0.25 and 0.5.
Attribute Param3() {
    return static_cast<Attribute>(static_cast<u32>(Attribute::Param0) + 3);
}

// A fragment run prepared for attribute 3. input_addr selects the barycentric sets that occupy the
// first VGPRs, and input_desc becomes the attribute's input descriptor word.
struct InterpRun : StageRun {
    explicit InterpRun(u32 input_addr, u16 input_desc = 0)
        : StageRun{SwStage::Fragment, HwStage::fs} {
        runtime_info.hw.fs_info.ps_input_addr = input_addr;
        runtime_info.hw.fs_info.inputs[3] = input_desc;
        const Attribute param3 = Param3();
        const float vertices[3] = {1.0f, 3.0f, 7.0f};
        for (u32 k = 0; k < 3; ++k) {
            // Vertex k's four channels start at component 4 * k, so channel y is at components 1,
            // 5 and 9.
            SetAttribute(param3, 1 + 4 * k, std::bit_cast<u32>(vertices[k]));
        }
        for (const Attribute bary : {Attribute::BaryCoordSmooth, Attribute::BaryCoordSmoothCentroid,
                                     Attribute::BaryCoordNoPersp}) {
            SetAttribute(bary, 0, std::bit_cast<u32>(0.25f));
            SetAttribute(bary, 1, std::bit_cast<u32>(0.5f));
        }
    }
    u32 AttributeReads() const {
        u32 n = 0;
        for (const IR::Inst& inst : *block) {
            n += inst.GetOpcode() == IR::Opcode::GetAttribute &&
                 inst.Arg(0).AttributeValue() == Param3();
        }
        return n;
    }
    f32 V2() { return std::bit_cast<f32>(Vgpr(2)); }
};

const std::vector<std::string> P1P2{"v_interp_p1_f32 v2, v0, attr3.y",
                                    "v_interp_p2_f32 v2, v1, attr3.y"};

// The evaluator does not interpolate: a plain read of channel y returns component 1, so the
// expected value is the first vertex's 1.0.
TEST(StageIo, HostInterpolationRecordsTheBarycentricSet) {
    struct Case {
        u32 input_addr;
        InputInterpolation expected;
    };
    // Centroid smooth I/J in VGPRs 0-1; linear centre after a smooth pair.
    const std::vector<Case> cases{{1u << 2, {1, 5}}, {1u << 1, {1, 0}}, {1u << 5, {2, 0}}};
    for (const Case& c : cases) {
        InterpRun run{c.input_addr};
        // With the smooth pair enabled as well, it takes v0 and v1 and moves the linear pair to v2
        // and v3; this case therefore needs its own source registers.
        if (c.input_addr == (1u << 5)) {
            run.runtime_info.hw.fs_info.ps_input_addr |= 1u << 1; // J of the linear set is v3
            run.Run(Join(
                Assemble({"v_interp_p1_f32 v2, v2, attr3.y", "v_interp_p2_f32 v2, v3, attr3.y"})));
        } else {
            run.Run(Join(Assemble(P1P2)));
        }
        EXPECT_EQ(run.V2(), 1.0f);
        // Two instructions, one attribute read: the value must be produced once, not once per
        // step.
        EXPECT_EQ(run.AttributeReads(), 1u);
        EXPECT_EQ(run.info.fs_interpolation[3].kind, c.expected.kind);
        EXPECT_EQ(run.info.fs_interpolation[3].sampling, c.expected.sampling);
    }
}

TEST(StageIo, ManualInterpolation) {
    InterpRun run{1u << 1};
    run.profile.nvidia_barycentric = true;
    run.Run(Join(Assemble(P1P2)));
    // The barycentric weights are applied to vertex differences: 1 + 0.25 * (3 - 1) + 0.5 * (7 -
    // 1) = 4.5.
    EXPECT_EQ(run.V2(), 1.0f + 0.25f * 2.0f + 0.5f * 6.0f);
    EXPECT_EQ(run.info.fs_interpolation[3].kind, 3);
}

// Bits 5 and 7 together make the channels constants, 0.0 for z and 1.0 for w. The constant is
// written by the p2 step alone, so a lone p1 must leave v2 at the marker, in host and manual mode
// alike.
TEST(StageIo, DefaultValuedInputs) {
    const u16 default_one = (1u << 5) | (1u << 7);
    for (const bool manual : {false, true}) {
        InterpRun p1_only{1u << 1, default_one};
        p1_only.profile.nvidia_barycentric = manual;
        p1_only.Run(Join(Assemble({P1P2[0]})));
        EXPECT_EQ(p1_only.Vgpr(2), Untouched);
        for (const auto& [line, value] : {std::pair{"v_interp_p2_f32 v2, v1, attr3.z", 0.0f},
                                          std::pair{"v_interp_p2_f32 v2, v1, attr3.w", 1.0f}}) {
            InterpRun run{1u << 1, default_one};
            run.profile.nvidia_barycentric = manual;
            run.Run(Join(Assemble({line})));
            EXPECT_EQ(run.V2(), value) << line;
        }
    }
}

// With per-vertex support p10 is the difference 3 - 1 = 2 and p20 is 7 - 1 = 6, while descriptor
// bits 5 and 6 together make p10 the second vertex's own value, 3. Without that support the result
// is the plain read of channel y, 1.0, recorded as kind 4.
TEST(StageIo, InterpolationMoves) {
    struct Case {
        const char* line;
        u16 input_desc;
        bool per_vertex_support;
        f32 value;
        u8 kind;
    };
    const std::vector<Case> cases{
        {"v_interp_mov_f32 v2, p0, attr3.y", 0, false, 1.0f, 4},
        {"v_interp_mov_f32 v2, p10, attr3.y", 1u << 6, false, 1.0f, 4},
        {"v_interp_mov_f32 v2, p20, attr3.y", 0, true, 6.0f, 3},
        {"v_interp_mov_f32 v2, p10, attr3.y", 0, true, 2.0f, 3},
        {"v_interp_mov_f32 v2, p10, attr3.y", (1u << 5) | (1u << 6), true, 3.0f, 3},
    };
    for (const Case& c : cases) {
        InterpRun run{1u << 1, c.input_desc};
        run.profile.support_fragment_shader_barycentric = c.per_vertex_support;
        run.Run(Join(Assemble({c.line})));
        EXPECT_EQ(run.V2(), c.value) << c.line;
        EXPECT_EQ(run.info.fs_interpolation[3].kind, c.kind) << c.line;
    }
}

TEST(StageIo, InterpolationRefusals) {
    struct Case {
        std::vector<u32> words;
        u16 input_desc;
        const char* message;
    };
    const std::vector<Case> cases{
        {Join(Assemble({P1P2[1]})), 1u << 6, "Assertion Failed!"},
        {Join(Assemble({"v_interp_mov_f32 v2, p10, attr3.y"})), 0, "Assertion Failed!"},
        {{0xC80A0003u}, 0, "Invalid V_INTERP_MOV_F32 selector 3"},
        {Join(Assemble({"v_interp_p2_f32 v2, v1, attr40.x"})), 0, "out of range"},
        {Join(Assemble({P1P2[1]})), 0, "Unhandled barycentric attribute"},
    };
    for (const Case& c : cases) {
        // An address mask of 0 leaves v1 without a barycentric source, which that one case needs.
        // The std::string makes the comparison go by text, not by pointer.
        InterpRun run{c.message == std::string("Unhandled barycentric attribute") ? 0u : 1u << 1,
                      c.input_desc};
        EXPECT_EXIT(run.Run(c.words), ExitedWithCode(23), c.message);
    }
}

// Exports. VGPRs 0..3 hold 1.0, 2.0, 3.0 and 4.0, unless a case packs
// half floats into them.
ColorTargetFormat ColorBuffer(u32 data_format, u32 num_format, u32 export_format,
                              std::array<u32, 4> swizzle = {0, 0, 0, 0}) {
    // Builds the packed form: data format from bit 0, number format from bit 6, export format from
    // bit 13, then one byte per swizzle entry from bit 32. The swizzle {6, 5, 4, 7} fills the
    // upper word with 0x07040506.
    u64 raw = data_format | (num_format << 6) | (export_format << 13);
    for (u32 i = 0; i < 4; ++i) {
        raw |= u64{swizzle[i]} << (32 + 8 * i);
    }
    return ColorTargetFormat::FromPacked(raw);
}

// The base constructor has filled the registers with the marker; the first four are then
// overwritten with floats before Run. In a vertex stage the prologue writes v0 again, so tests
// must account for that.
struct ExportRun : StageRun {
    ExportRun(SwStage sw, HwStage hw) : StageRun{sw, hw} {
        for (u32 v = 0; v < 4; ++v) {
            eval.Registers(0).vgpr[v] = std::bit_cast<u32>(1.0f + v);
        }
    }
    std::map<std::pair<u32, u32>, u32> Outputs() { return eval.Registers(0).outputs; }
};

using OutputMap = std::map<std::pair<u32, u32>, u32>;
u32 F(f32 v) {
    return std::bit_cast<u32>(v);
}

TEST(StageIo, ColourExports) {
    struct Case {
        const char* name;
        std::vector<u32> words;
        std::array<ColorTargetFormat, 2> buffers;
        u32 flags;
        OutputMap expected;
    };
    const auto mrt0 = Join(Assemble({"exp mrt0 v0, v1, v2, v3"}));
    auto compressed = Join(Assemble({"exp mrt0 v0, v0, v1, v1 compr"}));
    // Sets the channel enable bits to 0x5. Four channels are expected nonetheless, because each
    // compressed register carries two half floats.
    compressed[0] = (compressed[0] & ~0xFu) | 0x5;
    // With this flag the mrt1 export is shaped by buffer 0, which is why that case leaves buffer 1
    // empty.
    const u32 dual_source = 1u << 17;
    const std::vector<Case> cases{
        {"format 1 keeps x", mrt0, {ColorBuffer(14, 7, 1)}, 0, {{{0, 0}, F(1)}}},
        {"format 3 keeps x and w",
         mrt0,
         {ColorBuffer(14, 7, 3)},
         0,
         {{{0, 0}, F(1)}, {{0, 3}, F(4)}}},
        {"swizzle exchanges red and blue",
         mrt0,
         {ColorBuffer(10, 7, 9, {6, 5, 4, 7})},
         0,
         {{{0, 0}, F(3)}, {{0, 1}, F(2)}, {{0, 2}, F(1)}, {{0, 3}, F(4)}}},
        {"compressed halves",
         compressed,
         {ColorBuffer(10, 7, 4)},
         0,
         {{{0, 0}, F(0.5f)}, {{0, 1}, F(1.5f)}, {{0, 2}, F(2)}, {{0, 3}, F(-1)}}},
        // Four half-float channels exported as 32-bit values: all four
        // arrive.
        {"format 4 uncompressed keeps all four",
         mrt0,
         {ColorBuffer(12, 7, 4)},
         0,
         {{{0, 0}, F(1)}, {{0, 1}, F(2)}, {{0, 2}, F(3)}, {{0, 3}, F(4)}}},
        {"dual source uses buffer 0",
         Join(Assemble({"exp mrt1 v0, v1, off, off"})),
         {ColorBuffer(14, 7, 2), ColorTargetFormat{}},
         dual_source,
         {{{1, 0}, F(1)}, {{1, 1}, F(2)}}},
        {"export format 0", mrt0, {ColorTargetFormat{}}, 0, {}},
    };
    for (const Case& c : cases) {
        ExportRun run{SwStage::Fragment, HwStage::fs};
        run.runtime_info.hw.fs_info.color_buffers[0] = c.buffers[0];
        run.runtime_info.hw.fs_info.color_buffers[1] = c.buffers[1];
        run.runtime_info.hw.fs_info.flags = c.flags;
        if (c.words == compressed) {
            // The low half is the first channel: v0 gives 0.5 then 1.5, and v1 gives 2.0 then
            // -1.0.
            run.eval.Registers(0).vgpr[0] = 0x3E003800; // 1.5, 0.5
            run.eval.Registers(0).vgpr[1] = 0xBC004000; // -1.0, 2.0
        }
        run.Run(c.words);
        EXPECT_EQ(run.Outputs(), c.expected) << c.name;
        // Holds for export format 0 too, where no output is written but the mask must still be
        // set.
        EXPECT_NE(run.info.mrt_mask, 0) << c.name;
    }
}

TEST(StageIo, EightBitExportBias) {
    for (const u32 num_format : {0u, 7u}) {
        ExportRun run{SwStage::Fragment, HwStage::fs};
        run.profile.driver_28 = true;
        run.runtime_info.hw.fs_info.color_buffers[0] = ColorBuffer(10, num_format, 1);
        run.Run(Join(Assemble({"exp mrt0 v0, v1, v2, v3"})));
        // With driver_28 set, number format 0 loses a small bias while format 7 passes through.
        // The bias is given by its bits to compare exactly.
        const f32 expected = num_format == 0 ? 1.0f - std::bit_cast<f32>(0x37039605u) : 1.0f;
        EXPECT_EQ(run.Outputs(), (OutputMap{{{0, 0}, F(expected)}})) << num_format;
    }
}

TEST(StageIo, DepthAndValidMask) {
    ExportRun run{SwStage::Fragment, HwStage::fs};
    run.runtime_info.hw.fs_info.flags = 9 | (0x3u << 12); // 32-bit ABGR, depth and stencil
    run.Run(Join(Assemble({"exp mrtz v0, v1, v2, v3 vm"})));
    // v0 becomes the depth output and v1 the stencil output; v2 and v3 must leave no trace in the
    // map.
    EXPECT_EQ(run.Outputs(), (OutputMap{{{8, 0}, F(1)}, {{94, 0}, F(2)}}));
    u32 discards = 0;
    for (const IR::Inst& inst : *run.block) {
        discards += inst.GetOpcode() == IR::Opcode::DiscardCond;
    }
    // The vm flag must add one conditional discard, yet the lane, being active, must survive it.
    EXPECT_EQ(discards, 1u);
    EXPECT_FALSE(run.eval.Registers(0).discarded);
}

TEST(StageIo, VertexPositionAndParameterExports) {
    ExportRun run{SwStage::Vertex, HwStage::vs};
    run.runtime_info.hw.vs_info.outputs[0] = {18, 0, 1, 0}; // ClipDist3, none, point size
    // The prologue overwrites v0 with the vertex id, so the id is given the bits of 1.0 to keep
    // the exported value.
    run.SetAttribute(Attribute::VertexId, 0, F(1));         // the prologue's VGPR 0
    run.Run(Join(Assemble({"exp pos0 v0, v1, v2, v3", "exp pos1 v0, v1, v2, off",
                           "exp param0 v3, off, off, off vm"})));
    // The x of pos1 goes to clip distance 3, y is dropped because its output is 0, and z becomes
    // the point size, so v1 appears once, in the position.
    EXPECT_EQ(run.Outputs(), (OutputMap{{{12, 0}, F(1)},
                                        {{12, 1}, F(2)},
                                        {{12, 2}, F(3)},
                                        {{12, 3}, F(4)},
                                        {{64, 3}, F(1)},
                                        {{93, 0}, F(3)},
                                        {{32, 0}, F(4)}}));
    // The same vm flag that adds a discard in a fragment stage must emit none here.
    for (const IR::Inst& inst : *run.block) {
        EXPECT_NE(inst.GetOpcode(), IR::Opcode::DiscardCond);
    }
}

TEST(StageIo, ExportRefusals) {
    struct Case {
        SwStage sw;
        HwStage hw;
        std::string line;
        ColorTargetFormat buffer;
        const char* message;
    };
    const std::vector<Case> cases{
        {SwStage::Vertex, HwStage::vs, "exp param0 v0, v0, v1, v1 compr", ColorTargetFormat{},
         "Compressed exports only supported for render targets"},
        {SwStage::Fragment, HwStage::fs, "exp mrt0 v0, v0, v1, v1 compr", ColorBuffer(10, 7, 9),
         "Unimplemented compressed export format 9"},
        {SwStage::Fragment, HwStage::fs, "exp mrt0 v0, v1, v2, v3", ColorBuffer(10, 7, 5),
         "Unimplemented uncompressed export format 5"},
        {SwStage::Vertex, HwStage::vs, "exp pos1 v0, off, off, off", ColorTargetFormat{},
         "Unhandled output 2 on attribute"},
    };
    for (const Case& c : cases) {
        ExportRun run{c.sw, c.hw};
        run.runtime_info.hw.fs_info.color_buffers[0] = c.buffer;
        // Output 2 in the first slot is what the pos1 case is refused for; the param0 case stops
        // at its compressed export.
        if (c.sw == SwStage::Vertex) {
            run.runtime_info.hw.vs_info.outputs[0] = {2, 0, 0, 0}; // edge flag
        }
        EXPECT_EXIT(run.Run(Join(Assemble({c.line}))), ExitedWithCode(23), c.message) << c.line;
    }
}

} // namespace

// GCN instruction results through the whole recompiler, run on lavapipe and
// in the test evaluator, against plain references written from the public
// ISA text: conversions, min/max, multiply-adds, bit fields, shifts, scalar
// compares and the wrapping atomics, at NaN, infinities, signed zeros,
// denormals and the integer limits.

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest-spi.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/harness_suite.h"
#include "tests/support/vulkan/spirv_check.h"
#include "translate_test_util.h"

namespace TranslateTest {
namespace {

constexpr u32 PIPELINE_LANES = 64;
// Every lane reads a record of four input words into v[1:4] and writes four
// result words from v[5:8]; one record past the lanes is left for atomics.
constexpr u32 WORDS = 4;
constexpr u32 RECORDS = PIPELINE_LANES + 1;
using Words = std::array<u32, WORDS>;

// Buffer addresses only tell the descriptors apart: the bindings are whole
// buffers.
constexpr u64 IN_BASE = 0x10000, OUT_BASE = 0x20000;

// A raw V# of 16-byte records.
std::array<u32, 4> Sharp(u64 base) {
    constexpr u32 DFMT_32_32_32_32 = 14, NFMT_UINT = 4;
    return {u32(base), u32(base >> 32) | (16u << 16), RECORDS,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | NFMT_UINT << 12 | DFMT_32_32_32_32 << 15};
}

u32 Fb(f32 f) {
    return std::bit_cast<u32>(f);
}
f32 Bf(u32 u) {
    return std::bit_cast<f32>(u);
}
Words Double(f64 d) {
    const u64 bits = std::bit_cast<u64>(d);
    return {u32(bits), u32(bits >> 32), 0, 0};
}
f64 DoubleOf(u32 lo, u32 hi) {
    return std::bit_cast<f64>(u64(lo) | u64(hi) << 32);
}

constexpr f32 F_NAN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 F_INF = std::numeric_limits<f32>::infinity();
constexpr f32 F_DENORM = std::numeric_limits<f32>::denorm_min();
constexpr f64 D_NAN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 D_INF = std::numeric_limits<f64>::infinity();
// Any single-precision NaN is accepted where a reference gives this.
constexpr u32 ANY_NAN = 0x7FC00000;

// ---- References from the ISA text ----------------------------------------

// V_CVT_I32_F32 and friends: NaN gives 0, out-of-range values saturate.
u32 CvtI32(f64 f) {
    if (std::isnan(f)) {
        return 0;
    }
    if (f >= 2147483648.0) {
        return 0x7FFFFFFF;
    }
    return f <= -2147483648.0 ? 0x80000000u : u32(s32(f));
}
u32 CvtU32(f64 f) {
    if (std::isnan(f) || f <= 0.0) {
        return 0;
    }
    return f >= 4294967296.0 ? 0xFFFFFFFFu : u32(f);
}

// Single to half precision, rounding toward zero: an overflow gives the
// largest finite half, a NaN a quiet NaN with the top fraction bits.
u32 HalfTowardZero(f32 f) {
    const u32 bits = Fb(f);
    const u32 sign = (bits >> 16) & 0x8000;
    const u32 exponent = (bits >> 23) & 0xFF;
    const u32 fraction = bits & 0x7FFFFF;
    if (exponent == 255) {
        return sign | 0x7C00 | (fraction != 0 ? 0x200 | fraction >> 13 : 0);
    }
    const int e = int(exponent) - 127 + 15;
    if (e >= 31) {
        return sign | 0x7BFF;
    }
    if (e <= 0) {
        return e < -10 ? sign : sign | (fraction | 0x800000) >> (14 - e);
    }
    return sign | u32(e) << 10 | fraction >> 13;
}

// V_MAD_F32: the product is rounded before the add.
f32 Unfused(f32 a, f32 b, f32 c) {
    volatile f32 product = a * b;
    return product + c;
}

// V_BFE_U32 / V_BFE_I32: offset and width are five bits each.
u32 VectorBfe(u32 base, u32 offset, u32 width, bool is_signed) {
    offset &= 31;
    width &= 31;
    if (width == 0) {
        return 0;
    }
    if (!is_signed) {
        return (base >> offset) & ((1u << width) - 1);
    }
    const u32 shifted = u32(s32(base) >> offset);
    return u32(s32(shifted << (32 - width)) >> (32 - width));
}
// S_BFE_U32 / S_BFE_I32: offset S1[4:0], width S1[22:16].
u32 ScalarBfe(u32 base, u32 control, bool is_signed) {
    const u32 offset = control & 31;
    const u32 width = (control >> 16) & 0x7F;
    if (width == 0) {
        return 0;
    }
    const u32 shifted = is_signed ? u32(s32(base) >> offset) : base >> offset;
    if (width >= 32) {
        return shifted;
    }
    const u32 mask = (1u << width) - 1;
    if (!is_signed) {
        return shifted & mask;
    }
    return u32(s32(shifted << (32 - width)) >> (32 - width));
}

// ---- Running a kernel -----------------------------------------------------

struct Outputs {
    std::vector<u32> device;
    std::vector<u32> evaluated;
};

class IsaSemantics : public TestSupport::HarnessSuite {
protected:
    static Profile DeviceProfile(bool float64) {
        Profile profile = Backend::SPIRV::Test::TestProfile();
        profile.support_float64 = float64;
        profile.support_int64 = true;
        profile.max_shared_memory_size = 65536;
        return profile;
    }

    // Translates code for one workgroup of PIPELINE_LANES lanes with the input and
    // output V#s in s[0:3] and s[4:7] and `scalars` in s[8:11], runs it on
    // the device and in the evaluator, and gives both output buffers.
    static Outputs Run(const std::vector<u32>& code, const std::vector<u32>& input,
                       const Profile& profile, const Words& scalars = {}, u32 lds_bytes = 0,
                       u32 out_fill = 0xDEADBEEF) {
        Stage stage;
        stage.runtime_info.hw.cs_info.workgroup_size = {PIPELINE_LANES, 1, 1};
        stage.runtime_info.hw.cs_info.shared_memory_size = lds_bytes;
        std::array<u32, 16> user_data{};
        const auto in_sharp = Sharp(IN_BASE), out_sharp = Sharp(OUT_BASE);
        std::copy(in_sharp.begin(), in_sharp.end(), user_data.begin());
        std::copy(out_sharp.begin(), out_sharp.end(), user_data.begin() + 4);
        std::copy(scalars.begin(), scalars.end(), user_data.begin() + 8);
        stage.info.user_data = user_data;
        stage.info.RefreshFlatBuf();
        Pools pools;
        IR::Program program =
            TranslateProgram(code, pools, stage.info, stage.runtime_info, profile);
        Backend::Bindings bindings;
        const std::vector<u32> spirv =
            Backend::SPIRV::EmitSPIRV(profile, stage.runtime_info, program, bindings);
        EXPECT_EQ(TestSupport::ValidateSpirv(spirv), "") << TestSupport::DisassembleSpirv(spirv);

        // The contents of each binding, by the descriptor it was found through.
        std::vector<std::vector<u32>> contents;
        u32 out_binding = ~0u;
        for (const BufferResource& resource : stage.info.buffers) {
            if (resource.buffer_kind == BufferKind::Flatbuf) {
                contents.push_back(stage.info.flat_buffer);
                continue;
            }
            const u64 base = resource.GetSharp(stage.info).Address();
            if (base == OUT_BASE) {
                out_binding = u32(contents.size());
                contents.emplace_back(RECORDS * WORDS, out_fill);
            } else {
                contents.push_back(input);
                contents.back().resize(RECORDS * WORDS);
            }
        }
        Outputs out;
        if (out_binding == ~0u) {
            ADD_FAILURE() << "the program writes no output buffer";
            return out;
        }

        std::vector<TestSupport::VkTestBinding> binds;
        for (u32 i = 0; i < contents.size(); ++i) {
            auto& buffer = harness->CreateBuffer(contents[i].size() * 4);
            std::ranges::copy(contents[i], buffer.As<u32>().begin());
            binds.push_back({.binding = i, .buffer = &buffer});
        }
        const std::array<std::byte, 128> push{};
        harness->Dispatch(spirv, binds, push, 1);
        const auto device = binds[out_binding].buffer->As<u32>();
        out.device.assign(device.begin(), device.end());

        IR::Test::IrEval eval{PIPELINE_LANES};
        eval.SetSubgroupSize(profile.subgroup_size);
        eval.UserData() = user_data;
        std::vector<std::vector<u8>> memory;
        for (u32 i = 0; i < contents.size(); ++i) {
            memory.emplace_back(contents[i].size() * 4);
            std::memcpy(memory[i].data(), contents[i].data(), memory[i].size());
            eval.Memory().Map(IR::Test::IrEval::BindingAddress(i), memory[i]);
        }
        for (u32 lane = 0; lane < PIPELINE_LANES; ++lane) {
            auto& attributes = eval.Registers(lane).attributes;
            attributes[{u32(IR::Attribute::LocalInvocationId), 0}] = lane;
            attributes[{u32(IR::Attribute::LocalInvocationId), 1}] = 0;
            attributes[{u32(IR::Attribute::LocalInvocationId), 2}] = 0;
            attributes[{u32(IR::Attribute::LocalInvocationIndex), 0}] = lane;
            // The lanes below this one in its subgroup.
            const u32 subgroup =
                profile.subgroup_size == 0 ? PIPELINE_LANES : profile.subgroup_size;
            const u64 below = (u64{1} << (lane % subgroup)) - 1;
            attributes[{u32(IR::Attribute::SubgroupLtMask), 0}] = u32(below);
            attributes[{u32(IR::Attribute::SubgroupLtMask), 1}] = u32(below >> 32);
        }
        eval.RunStructured(program);
        std::vector<u8> bytes(memory[out_binding].size());
        EXPECT_TRUE(eval.Memory().Read(IR::Test::IrEval::BindingAddress(out_binding), bytes));
        out.evaluated.resize(bytes.size() / 4);
        std::memcpy(out.evaluated.data(), bytes.data(), bytes.size());
        return out;
    }
};

bool Matches(u32 actual, u32 expected) {
    if (expected == ANY_NAN) {
        return std::isnan(Bf(actual));
    }
    return actual == expected;
}

void ExpectRecord(std::string_view who, const std::vector<u32>& out, u32 record,
                  const Words& expected, const Words& input) {
    for (u32 w = 0; w < WORDS; ++w) {
        const u32 actual = out[record * WORDS + w];
        EXPECT_TRUE(Matches(actual, expected[w]))
            << who << " record " << record << " word " << w << ": " << std::hex << "0x" << actual
            << ", expected 0x" << expected[w] << " for inputs 0x" << input[0] << " 0x" << input[1]
            << " 0x" << input[2] << " 0x" << input[3];
    }
}

// ---- Vector operations ----------------------------------------------------

struct VectorCase {
    std::string_view name;
    std::vector<std::string> body; // reads v[1:4], writes v[5:8]
    std::vector<Words> inputs;     // cycled over the lanes
    Words (*reference)(const Words&);
    bool float64 = false; // with 64-bit float arithmetic, else through its lowering
};

const std::vector<Words> FLOAT_EDGES = {
    {Fb(F_NAN)},         {Fb(-F_NAN)},        {Fb(F_INF)},          {Fb(-F_INF)},
    {Fb(0.0f)},          {Fb(-0.0f)},         {Fb(F_DENORM)},       {Fb(-F_DENORM)},
    {Fb(2147483648.0f)}, {Fb(2147483520.0f)}, {Fb(-2147483648.0f)}, {Fb(-2147483904.0f)},
    {Fb(4294967296.0f)}, {Fb(4294967040.0f)}, {Fb(3e9f)},           {Fb(-3e9f)},
    {Fb(1.5f)},          {Fb(-1.5f)},         {Fb(0.999f)},         {Fb(-0.999f)},
    {Fb(123456.75f)},    {Fb(-7.0f)},         {Fb(1e30f)},          {Fb(-1e30f)},
};

// Doubles whose single-precision narrowing (without 64-bit arithmetic)
// keeps the integer result; the exact limits are checked with it.
const std::vector<Words> DOUBLE_EDGES = {
    Double(D_NAN), Double(D_INF), Double(-D_INF),        Double(0.0),  Double(-0.0),
    Double(3e9),   Double(-3e9),  Double(2147483648.0),  Double(-1.5), Double(123.9),
    Double(1e30),  Double(-1e30), Double(-2147483648.0), Double(7.0),  Double(-0.999),
};
const std::vector<Words> DOUBLE_LIMITS = {
    Double(2147483647.0),   Double(2147483647.5), Double(-2147483648.5), Double(-2147483649.0),
    Double(1e300),          Double(-1e300),       Double(4.9e-324),      Double(2147483646.99999),
    Double(-2147483647.99),
};

std::vector<Words> Concat(std::vector<Words> a, const std::vector<Words>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Pairs (a, b) for the two-operand float cases: NaN on either side, both,
// infinities, denormals and cases where a fused multiply-add would differ.
const std::vector<Words> FLOAT_PAIRS = {
    {Fb(F_NAN), Fb(1.0f)},
    {Fb(2.0f), Fb(F_NAN)},
    {Fb(F_NAN), Fb(F_NAN)},
    {Fb(-F_NAN), Fb(-3.0f)},
    {Fb(F_INF), Fb(-F_INF)},
    {Fb(-F_INF), Fb(5.0f)},
    {Fb(1.0f + 0x1p-12f), Fb(1.0f + 0x1p-12f)},
    {Fb(1.0f - 0x1p-12f), Fb(1.0f + 0x1p-11f)},
    {Fb(3.0f), Fb(-2.0f)},
    {Fb(-0.0f), Fb(-1.0f)},
    {Fb(1e30f), Fb(1e10f)},
    {Fb(65520.0f), Fb(70000.0f)},
    {Fb(1.0f + 3 * 0x1p-12f), Fb(-(1.0f + 3 * 0x1p-12f))},
    {Fb(0x1p-20f), Fb(-0x1p-20f)},
    {Fb(F_DENORM), Fb(1e-10f)},
    {Fb(65504.0f), Fb(-65519.0f)},
    {Fb(0.1f), Fb(-0.1f)},
};

const VectorCase VECTOR_CASES[] = {
    {"v_cvt_i32_f32",
     {"v_cvt_i32_f32 v5, v1"},
     FLOAT_EDGES,
     [](const Words& in) { return Words{CvtI32(Bf(in[0]))}; }},
    {"v_cvt_u32_f32",
     {"v_cvt_u32_f32 v5, v1"},
     FLOAT_EDGES,
     [](const Words& in) { return Words{CvtU32(Bf(in[0]))}; }},
    {"v_cvt_i32_f64",
     {"v_cvt_i32_f64 v5, v[1:2]"},
     Concat(DOUBLE_EDGES, DOUBLE_LIMITS),
     [](const Words& in) { return Words{CvtI32(DoubleOf(in[0], in[1]))}; },
     true},
    {"v_cvt_i32_f64 lowered",
     {"v_cvt_i32_f64 v5, v[1:2]"},
     DOUBLE_EDGES,
     [](const Words& in) { return Words{CvtI32(DoubleOf(in[0], in[1]))}; }},
    // Two halves packed low first, each rounded toward zero.
    {"v_cvt_pkrtz_f16_f32",
     {"v_cvt_pkrtz_f16_f32 v5, v1, v2"},
     FLOAT_PAIRS,
     [](const Words& in) {
         return Words{HalfTowardZero(Bf(in[0])) | HalfTowardZero(Bf(in[1])) << 16};
     }},
    // NaN loses to the other operand; two NaNs give a NaN.
    {"v_min_f32 / v_max_f32",
     {"v_min_f32 v5, v1, v2", "v_max_f32 v6, v1, v2", "v_min_f32_e64 v7, v2, v1",
      "v_max_f32_e64 v8, v2, v1"},
     FLOAT_PAIRS,
     [](const Words& in) {
         const auto pick = [](f32 r) { return std::isnan(r) ? ANY_NAN : Fb(r); };
         const f32 a = Bf(in[0]), b = Bf(in[1]);
         return Words{pick(std::fmin(a, b)), pick(std::fmax(a, b)), pick(std::fmin(b, a)),
                      pick(std::fmax(b, a))};
     }},
    {"v_max_f64 / v_min_f64",
     {"v_max_f64 v[5:6], v[1:2], v[3:4]", "v_min_f64 v[7:8], v[1:2], v[3:4]"},
     {{0, 0x7FF80000, 0, 0x3FF00000},
      {0, 0x40000000, 0, 0x7FF80000},
      {0, 0xFFF00000, 0, 0xC0080000},
      {0, 0x7FF80000, 0, 0x7FF80000}},
     [](const Words& in) {
         const f64 a = DoubleOf(in[0], in[1]), b = DoubleOf(in[2], in[3]);
         const auto pick = [](f64 r) { return std::isnan(r) ? Words{0, 0x7FF80000} : Double(r); };
         const Words hi = pick(std::fmax(a, b)), lo = pick(std::fmin(a, b));
         return Words{hi[0], hi[1], lo[0], lo[1]};
     },
     true},
    // Double inline constants, without 64-bit float arithmetic: the lowering
    // leaves no double in the module; the values here are exact as floats.
    {"v_add_f64 / v_fma_f64 with inline constants, lowered",
     {"v_add_f64 v[5:6], v[1:2], 1.0", "v_fma_f64 v[7:8], v[1:2], 0.5, -4.0"},
     {Double(2.5), Double(-3.0), Double(0.0), Double(1048576.0), Double(-0.25), Double(D_INF)},
     [](const Words& in) {
         const f64 a = DoubleOf(in[0], in[1]);
         const Words sum = Double(a + 1.0), fma = Double(a * 0.5 - 4.0);
         return Words{sum[0], sum[1], fma[0], fma[1]};
     }},
    // A multiply and an add, each rounded: not fused.
    {"v_madak_f32 / v_madmk_f32",
     {"v_madak_f32 v5, v1, v2, 0xbf800000", "v_madmk_f32 v6, v1, 0xbf800000, v2",
      "v_mad_f32 v7, v1, v2, -1.0"},
     FLOAT_PAIRS,
     [](const Words& in) {
         const f32 a = Bf(in[0]), b = Bf(in[1]);
         const auto bits = [](f32 r) { return std::isnan(r) ? ANY_NAN : Fb(r); };
         return Words{bits(Unfused(a, b, -1.0f)), bits(Unfused(a, -1.0f, b)),
                      bits(Unfused(a, b, -1.0f))};
     }},
    // Offset and width masked to five bits, the field may run off the top.
    {"v_bfe_u32 / v_bfe_i32",
     {"v_bfe_u32 v5, v1, v2, v3", "v_bfe_i32 v6, v1, v2, v3", "v_bfe_u32 v7, v1, 28, 8",
      "v_bfe_i32 v8, v1, 33, v3"},
     {{0xABCD1234, 28, 8},
      {0x80000000, 28, 8},
      {0xFFFFFFFF, 4, 0},
      {0x12345678, 36, 40},
      {0xF0000000, 31, 1},
      {0x7FFFFFFF, 0, 31},
      {0x80000001, 0, 32},
      {0xDEADBEEF, 63, 63},
      {0x0000FFFF, 8, 16}},
     [](const Words& in) {
         return Words{VectorBfe(in[0], in[1], in[2], false), VectorBfe(in[0], in[1], in[2], true),
                      VectorBfe(in[0], 28, 8, false), VectorBfe(in[0], 33, in[2], true)};
     }},
    // The low nibble as a signed count of sixteenths, from a register.
    {"v_cvt_off_f32_i4",
     {"v_cvt_off_f32_i4 v5, v1"},
     {{0}, {1}, {7}, {8}, {15}, {0xFFFFFFF3}, {0x12345679}},
     [](const Words& in) { return Words{Fb(f32(s32(in[0] << 28) >> 28) / 16.0f)}; }},
    // The carry lands in the pair the instruction names; VCC keeps its value.
    {"v_mad_u64_u32",
     {"s_mov_b64 vcc, 0", "v_mad_u64_u32 v[5:6], s[12:13], v1, v2, v[3:4]",
      "v_cndmask_b32_e64 v7, 0, 1, s[12:13]", "v_cndmask_b32_e64 v8, 0, 1, vcc"},
     {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0},
      {0xFFFFFFFF, 0xFFFFFFFF, 0, 1},
      {7, 9, 0xFFFFFFFF, 0},
      {0, 0, 0xFFFFFFFF, 0xFFFFFFFF},
      {0x80000000, 2, 0, 0xFFFFFFFF}},
     [](const Words& in) {
         using u128 = unsigned __int128;
         const u128 sum = u128(u64(in[0]) * in[1]) + (u64(in[2]) | u64(in[3]) << 32);
         return Words{u32(sum), u32(sum >> 32), u32(sum >> 64), 0};
     }},
};

TEST_F(IsaSemantics, VectorOperations) {
    for (const VectorCase& c : VECTOR_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = {"v_mov_b32 v5, 0",
                                          "v_mov_b32 v6, 0",
                                          "v_mov_b32 v7, 0",
                                          "v_mov_b32 v8, 0",
                                          "buffer_load_dwordx4 v[1:4], v0, s[0:3], 0 idxen",
                                          "s_waitcnt vmcnt(0)"};
        lines.insert(lines.end(), c.body.begin(), c.body.end());
        lines.push_back("buffer_store_dwordx4 v[5:8], v0, s[4:7], 0 idxen");
        lines.push_back("s_endpgm");
        std::vector<u32> input(RECORDS * WORDS);
        for (u32 lane = 0; lane < PIPELINE_LANES; ++lane) {
            const Words& in = c.inputs[lane % c.inputs.size()];
            std::copy(in.begin(), in.end(), input.begin() + lane * WORDS);
        }
        const Outputs out = Run(Join(Assemble(lines)), input, DeviceProfile(c.float64));
        if (out.device.empty()) {
            continue;
        }
        for (u32 lane = 0; lane < PIPELINE_LANES; ++lane) {
            const Words& in = c.inputs[lane % c.inputs.size()];
            const Words expected = c.reference(in);
            ExpectRecord("lavapipe", out.device, lane, expected, in);
            ExpectRecord("evaluator", out.evaluated, lane, expected, in);
        }
    }
}

// ---- Scalar operations ----------------------------------------------------

struct ScalarCase {
    std::string_view name;
    std::vector<std::string> body;    // reads s[8:11], writes s12, s13 and SCC
    std::vector<Words> inputs;        // one dispatch each
    Words (*reference)(const Words&); // s12, s13, SCC
};

const ScalarCase SCALAR_CASES[] = {
    // Offset S1[4:0], width S1[22:16]: past bit 31 the field takes what the
    // shift brings in; width 0 gives 0.
    {"s_bfe_u32 / s_bfe_i32",
     {"s_bfe_i32 s13, s8, s9", "s_bfe_u32 s12, s8, s9"},
     {{0xABCD1234, 0x0008001C},
      {0x80000000, 0x0008001C},
      {0xFFFFFFFF, 0x00000004},
      {0xABCD1234, 0x00280004},
      {0x80000000, 0x007F001F},
      {0x12345678, 0x0020003F}},
     [](const Words& in) {
         const u32 u = ScalarBfe(in[0], in[1], false);
         return Words{u, ScalarBfe(in[0], in[1], true), u != 0};
     }},
    // 64-bit shifts count with bits 5:0 of any 32-bit scalar.
    {"s_lshl_b64 by m0",
     {"s_mov_b32 m0, s10", "s_lshl_b64 s[12:13], s[8:9], m0"},
     {{1, 0, 68}, {0x80000001, 0, 31}, {0, 1, 64}, {0xFFFFFFFF, 0xFFFFFFFF, 63}},
     [](const Words& in) {
         const u64 r = (u64(in[0]) | u64(in[1]) << 32) << (in[2] & 63);
         return Words{u32(r), u32(r >> 32), r != 0};
     }},
    {"s_lshr_b64 by vcc_hi",
     {"s_mov_b32 vcc_hi, s10", "s_lshr_b64 s[12:13], s[8:9], vcc_hi"},
     {{0, 0x80000000, 63}, {0, 0x80000000, 127}, {0xFFFFFFFF, 0xFFFFFFFF, 36}, {5, 0, 0}},
     [](const Words& in) {
         const u64 r = (u64(in[0]) | u64(in[1]) << 32) >> (in[2] & 63);
         return Words{u32(r), u32(r >> 32), r != 0};
     }},
    {"s_ashr_i64 by s10",
     {"s_ashr_i64 s[12:13], s[8:9], s10"},
     {{0, 0x80000000, 96}, {0, 0x80000000, 63}, {0xFFFFFFFF, 0x7FFFFFFF, 33}},
     [](const Words& in) {
         const u64 r = u64(s64(u64(in[0]) | u64(in[1]) << 32) >> (in[2] & 63));
         return Words{u32(r), u32(r >> 32), r != 0};
     }},
    // The unsigned SOPK compares zero-extend their immediate.
    {"s_cmpk_lt_u32 / s_cmpk_gt_u32",
     {"s_cmpk_gt_u32 s8, 0xffff", "s_cselect_b32 s12, 1, 0", "s_cmpk_lt_u32 s8, 0x8000"},
     {{0x9000}, {0x7000}, {0xFFFF9000}, {0x10000}, {0xFFFF}},
     [](const Words& in) {
         return Words{in[0] > 0xFFFF, 0, in[0] < 0x8000};
     }},
};

TEST_F(IsaSemantics, ScalarOperations) {
    for (const ScalarCase& c : SCALAR_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = {"s_mov_b32 s12, 0", "s_mov_b32 s13, 0"};
        lines.insert(lines.end(), c.body.begin(), c.body.end());
        for (const char* line : {"s_cselect_b32 s14, 1, 0", "v_mov_b32 v5, s12",
                                 "v_mov_b32 v6, s13", "v_mov_b32 v7, s14", "v_mov_b32 v8, 0",
                                 "buffer_store_dwordx4 v[5:8], v0, s[4:7], 0 idxen", "s_endpgm"}) {
            lines.emplace_back(line);
        }
        const std::vector<u32> code = Join(Assemble(lines));
        for (const Words& in : c.inputs) {
            const Outputs out = Run(code, {}, DeviceProfile(false), in);
            if (out.device.empty()) {
                continue;
            }
            const Words expected = c.reference(in);
            for (u32 lane : {0u, 9u, PIPELINE_LANES - 1}) {
                ExpectRecord("lavapipe", out.device, lane, expected, in);
                ExpectRecord("evaluator", out.evaluated, lane, expected, in);
            }
        }
    }
}

// ---- Wrapping atomics -----------------------------------------------------

// Inc stores (old >= data) ? 0 : old + 1, dec (old == 0 || old > data) ?
// data : old - 1, unsigned: 256 of either with data 99 from 0 wrap every
// 100 steps, so inc leaves 56 and dec 44, on a buffer and in shared memory.
TEST_F(IsaSemantics, WrappingAtomics) {
    struct Case {
        std::string_view name;
        std::vector<std::string> body; // v1 = 99, v2 = the last record, v3 = 0
        u32 expected;
    };
    const Case cases[] = {
        {"buffer_atomic_inc",
         {"buffer_atomic_inc v1, v2, s[4:7], 0 idxen", "buffer_atomic_inc v1, v2, s[4:7], 0 idxen",
          "buffer_atomic_inc v1, v2, s[4:7], 0 idxen", "buffer_atomic_inc v1, v2, s[4:7], 0 idxen"},
         56},
        {"buffer_atomic_dec",
         {"buffer_atomic_dec v1, v2, s[4:7], 0 idxen", "buffer_atomic_dec v1, v2, s[4:7], 0 idxen",
          "buffer_atomic_dec v1, v2, s[4:7], 0 idxen", "buffer_atomic_dec v1, v2, s[4:7], 0 idxen"},
         44},
        {"ds_inc_u32",
         {"ds_write_b32 v3, v3", "s_waitcnt lgkmcnt(0)", "s_barrier", "ds_inc_u32 v3, v1",
          "ds_inc_u32 v3, v1", "ds_inc_u32 v3, v1", "ds_inc_u32 v3, v1", "s_waitcnt lgkmcnt(0)",
          "s_barrier", "ds_read_b32 v4, v3", "s_waitcnt lgkmcnt(0)",
          "buffer_store_dword v4, v2, s[4:7], 0 idxen"},
         56},
        {"ds_dec_u32",
         {"ds_write_b32 v3, v3", "s_waitcnt lgkmcnt(0)", "s_barrier", "ds_dec_u32 v3, v1",
          "ds_dec_u32 v3, v1", "ds_dec_u32 v3, v1", "ds_dec_u32 v3, v1", "s_waitcnt lgkmcnt(0)",
          "s_barrier", "ds_read_b32 v4, v3", "s_waitcnt lgkmcnt(0)",
          "buffer_store_dword v4, v2, s[4:7], 0 idxen"},
         44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = {"v_mov_b32 v1, 99", "v_mov_b32 v2, 64",
                                          "v_mov_b32 v3, 0"};
        lines.insert(lines.end(), c.body.begin(), c.body.end());
        lines.emplace_back("s_endpgm");
        const Outputs out = Run(Join(Assemble(lines)), {}, DeviceProfile(false), {}, 1024, 0);
        if (out.device.empty()) {
            continue;
        }
        EXPECT_EQ(out.device[PIPELINE_LANES * WORDS], c.expected) << "lavapipe";
        EXPECT_EQ(out.evaluated[PIPELINE_LANES * WORDS], c.expected) << "evaluator";
    }
}

} // namespace
} // namespace TranslateTest

namespace TranslateTest {
namespace {

// ---- Images ---------------------------------------------------------------

// An 8x8 8_8_8_8 unorm image read two ways by each lane (x = lane & 7,
// y = lane >> 3): image_sample with an implicit LOD, which a compute stage
// has no derivatives for (it samples at LOD 0), and image_load with its
// coordinates in the last two VGPRs, of which only the two the image type
// needs are read. The results are the texel's bytes over 255.
TEST_F(IsaSemantics, ImageReadsInComputeStage) {
    constexpr u32 SIZE = 8;
    const auto code = Join(Assemble({
        "v_and_b32 v254, 7, v0",
        "v_lshrrev_b32 v255, 3, v0",
        "v_cvt_f32_u32 v1, v254",
        "v_cvt_f32_u32 v2, v255",
        "v_add_f32 v1, 0.5, v1",
        "v_add_f32 v2, 0.5, v2",
        "v_mul_f32 v1, 0x3e000000, v1",
        "v_mul_f32 v2, 0x3e000000, v2",
        "image_sample v[4:7], v[1:2], s[4:11], s[12:15] dmask:0xf",
        "image_load v[8:11], v[254:255], s[4:11] dmask:0xf unorm",
        "s_waitcnt vmcnt(0)",
        "buffer_store_dwordx4 v[4:7], v0, s[0:3], 0 idxen",
        "buffer_store_dwordx4 v[8:11], v0, s[0:3], 0 idxen offset:1040",
        "s_endpgm",
    }));
    Stage stage;
    stage.runtime_info.hw.cs_info.workgroup_size = {PIPELINE_LANES, 1, 1};
    stage.runtime_info.SetNumAllocatedVgprs(256);
    std::array<u32, 16> user_data{};
    const auto out_sharp = Sharp(OUT_BASE);
    std::copy(out_sharp.begin(), out_sharp.end(), user_data.begin());
    // T#: base 0x100000, 8_8_8_8 unorm, 8x8, 2D, x y z w.
    const std::array<u32, 8> image{0x1000, 10u << 20, (SIZE - 1) | (SIZE - 1) << 14,
                                   4 | 5 << 3 | 6 << 6 | 7 << 9 | 9u << 28};
    std::copy(image.begin(), image.end(), user_data.begin() + 4);
    stage.info.user_data = user_data;
    stage.info.RefreshFlatBuf();
    const Profile profile = DeviceProfile(false);
    Pools pools;
    IR::Program program = TranslateProgram(code, pools, stage.info, stage.runtime_info, profile);
    ASSERT_FALSE(stage.info.translation_failed);
    ASSERT_EQ(stage.info.buffers.size(), 1u);
    ASSERT_EQ(stage.info.samplers.size(), 1u);
    Backend::Bindings bindings;
    const std::vector<u32> spirv =
        Backend::SPIRV::EmitSPIRV(profile, stage.runtime_info, program, bindings);
    ASSERT_EQ(TestSupport::ValidateSpirv(spirv), "") << TestSupport::DisassembleSpirv(spirv);
    EXPECT_EQ(TestSupport::DisassembleSpirv(spirv).find("ImplicitLod"), std::string::npos);

    auto& out = harness->CreateBuffer(2 * RECORDS * WORDS * 4);
    std::vector<TestSupport::VkTestBinding> binds{{.binding = 0, .buffer = &out}};
    std::vector<u8> texels(SIZE * SIZE * 4);
    for (u32 i = 0; i < texels.size(); ++i) {
        texels[i] = u8(i * 37 + 11);
    }
    auto& texture = harness->CreateImage(SIZE, SIZE, VK_FORMAT_R8G8B8A8_UNORM);
    harness->WriteImage(texture, std::as_bytes(std::span{texels}));
    for (const ImageResource& resource : stage.info.images) {
        ASSERT_EQ(resource.NumBindings(stage.info), 1u);
        binds.push_back({.binding = u32(binds.size()),
                         .type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                         .image = &texture});
    }
    binds.push_back({.binding = u32(binds.size()),
                     .type = VK_DESCRIPTOR_TYPE_SAMPLER,
                     .sampler = harness->CreateSampler()});
    ASSERT_EQ(binds.size(), bindings.unified);
    const std::array<std::byte, 128> push{};
    harness->Dispatch(spirv, binds, push, 1);

    const auto words = out.As<f32>();
    for (u32 lane = 0; lane < PIPELINE_LANES; ++lane) {
        SCOPED_TRACE(lane);
        for (u32 c = 0; c < 4; ++c) {
            const f32 expected = f32(texels[lane * 4 + c]) / 255.0f;
            EXPECT_FLOAT_EQ(words[lane * WORDS + c], expected) << "sampled, component " << c;
            EXPECT_FLOAT_EQ(words[RECORDS * WORDS + lane * WORDS + c], expected)
                << "loaded, component " << c;
        }
    }
}

// v_mbcnt_hi_u32_b32 alone reads only the high half of the lanes-below mask:
// the module still declares the ballot capability. Counted in the evaluator
// (lanes of a 64-lane subgroup); the device runs it with the validation layer.
TEST_F(IsaSemantics, MaskedBitCountOfTheHighHalfAlone) {
    const auto code =
        Join(Assemble({"v_mov_b32 v5, 0", "v_mov_b32 v6, 0", "v_mov_b32 v7, 0", "v_mov_b32 v8, 0",
                       "v_mbcnt_hi_u32_b32 v5, -1, 3",
                       "buffer_store_dwordx4 v[5:8], v0, s[4:7], 0 idxen", "s_endpgm"}));
    Profile profile = DeviceProfile(false);
    profile.subgroup_size = 64;
    const Outputs out = Run(code, {}, profile);
    ASSERT_FALSE(out.evaluated.empty());
    for (u32 lane = 0; lane < PIPELINE_LANES; ++lane) {
        EXPECT_EQ(out.evaluated[lane * WORDS], (lane > 32 ? lane - 32 : 0) + 3) << lane;
    }
}

} // namespace
} // namespace TranslateTest

// Stage interfaces through the whole recompiler: fragment inputs read in
// several ways and vertex stages of point lists.
// Every module passes the validator; values come from the test evaluator
// against plain references.

#include <bit>
#include <string>
#include <vector>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"
#include "translate_test_util.h"

namespace TranslateTest {
namespace {

using IR::Attribute;

u32 Fb(f32 f) {
    return std::bit_cast<u32>(f);
}

// The search resumes one character after each hit, so overlapping matches count too, and a prefix
// such as "OpName %fs_in_attr" counts every name that starts with it.
std::size_t Count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// One stage translated and emitted; the module must validate.
struct Compiled {
    Info info;
    RuntimeInfo runtime_info;
    // Declared before the program so that it is destroyed after it, since blocks and instructions
    // are allocated from these pools.
    Pools pools;
    IR::Program program;
    std::string text;

    // Both records must name the same stage. Tests fill in the rest of runtime_info after
    // construction and before Build, which reads it for translation and for emission.
    Compiled(SwStage sw, HwStage hw) {
        info.sw_stage = sw;
        info.hw_stage = hw;
        runtime_info.sw_stage = sw;
        runtime_info.hw_stage = hw;
        runtime_info.SetNumAllocatedVgprs(16);
    }
    // Translates, emits, disassembles and validates, in that order. A failed ASSERT returns from
    // Build alone, so the caller goes on with an empty text and its checks for a nonzero count
    // fail as well.
    void Build(const std::vector<std::string>& code, const Profile& profile) {
        program = TranslateProgram(Join(Assemble(code)), pools, info, runtime_info, profile);
        ASSERT_FALSE(info.translation_failed);
        Backend::Bindings bindings;
        const std::vector<u32> spirv =
            Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
        text = TestSupport::DisassembleSpirv(spirv);
        EXPECT_EQ(TestSupport::ValidateSpirv(spirv), "") << text;
    }
};

// Ways for a fragment stage to get at the values of the single vertices. Khr and Amd are profile
// features, Fallback is a bit in the runtime flags, and None has neither.
enum class VertexValues { None, Khr, Amd, Fallback };

// None and Fallback yield the same profile; the test tells them apart through fs_info.flags.
Profile FragmentProfile(VertexValues values) {
    Profile profile = Backend::SPIRV::Test::TestProfile();
    profile.support_fragment_shader_barycentric = values == VertexValues::Khr;
    profile.support_explicit_vertex_parameter = values == VertexValues::Amd;
    return profile;
}

// Parameter 0's x is 1, 3, 7 and its y 10, 20, 40 at the three vertices;
// the perspective-centre I and J are 0.25 and 0.5.
constexpr std::array<f32, 3> X{1.0f, 3.0f, 7.0f};
constexpr std::array<f32, 3> Y{10.0f, 20.0f, 40.0f};
constexpr f32 I = 0.25f, J = 0.5f;

// V_INTERP_P1/P2 against the ISA: P0 + I * P10 + J * P20.
f32 Interpolated(const std::array<f32, 3>& p) {
    // For X this is 1 + 0.25 * 2 + 0.5 * 6 = 4.5. Every term is exact in binary floating point, so
    // the result can be compared bit for bit.
    return p[0] + I * (p[1] - p[0]) + J * (p[2] - p[0]);
}

TEST(StageInterface, FragmentInputsReadSeveralWays) {
    const std::vector<std::string> same_input{
        "v_interp_p1_f32 v2, v0, attr0.x",
        "v_interp_p2_f32 v2, v1, attr0.x",
        "v_interp_mov_f32 v3, p0, attr0.y",
        "exp mrt0 v2, v3, off, off done",
        "s_endpgm",
    };
    // The constant read moves to a second interpolant, attr1, whose control word decides which
    // parameter it takes.
    const std::vector<std::string> two_inputs{
        "v_interp_p1_f32 v2, v0, attr0.x",
        "v_interp_p2_f32 v2, v1, attr0.x",
        "v_interp_mov_f32 v3, p0, attr1.y",
        "exp mrt0 v2, v3, off, off done",
        "s_endpgm",
    };
    const std::vector<std::string> both_interpolated{
        "v_interp_p1_f32 v2, v0, attr0.x", "v_interp_p2_f32 v2, v1, attr0.x",
        "v_interp_p1_f32 v3, v0, attr1.y", "v_interp_p2_f32 v3, v1, attr1.y",
        "exp mrt0 v2, v3, off, off done",  "s_endpgm",
    };
    struct Case {
        const char* name;
        VertexValues values;
        std::vector<u16> controls; // one per interpolant
        // A reference, so the code lists above must outlive the table.
        const std::vector<std::string>& code;
        u32 variables;      // fragment input variables declared
        // When false, only the module text is checked and the evaluator does not run.
        bool checks_values; // every read computed from vertex values
    };
    // In the {0, flat} cases the two control words differ in this bit alone, so both interpolants
    // name parameter 0.
    const u16 flat = 1u << 6;
    const std::vector<Case> cases{
        {"one input, KHR", VertexValues::Khr, {0}, same_input, 1, true},
        {"one input, AMD", VertexValues::Amd, {0}, same_input, 1, true},
        {"one input, fallback stage", VertexValues::Fallback, {0}, same_input, 1, true},
        {"one input, no vertex values", VertexValues::None, {0}, same_input, 1, false},
        {"shared parameter, KHR", VertexValues::Khr, {0, flat}, two_inputs, 1, true},
        // The fallback stage feeds every input at a location of its own.
        {"shared parameter, fallback stage",
         VertexValues::Fallback,
         {0, flat},
         two_inputs,
         2,
         false},
        {"shared parameter, no vertex values", VertexValues::None, {0, flat}, two_inputs, 1, false},
        {"shared parameter, interpolated twice",
         VertexValues::None,
         {0, 0},
         both_interpolated,
         1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Compiled stage{SwStage::Fragment, HwStage::fs};
        auto& fs = stage.runtime_info.hw.fs_info;
        fs.ps_input_addr = fs.ps_input_ena = 1u << 1;
        // Follows the control words, one or two, so that each attr the code reads has an entry in
        // inputs.
        fs.num_inputs = u32(c.controls.size());
        std::copy(c.controls.begin(), c.controls.end(), fs.inputs.begin());
        fs.color_buffers[0] = ColorTargetFormat{(12u << 0) | (7u << 6) | (9u << 13)};
        // The profile cannot express this case, so the flag has to be set before Build.
        if (c.values == VertexValues::Fallback) {
            fs.flags |= 1u << 21;
        }
        stage.Build(c.code, FragmentProfile(c.values));
        EXPECT_EQ(Count(stage.text, "OpName %fs_in_attr"), c.variables) << stage.text;
        if (c.values == VertexValues::None) {
            // The interpolated reads keep their interpolation.
            EXPECT_EQ(Count(stage.text, "Flat"), 0u) << stage.text;
        }
        if (!c.checks_values) {
            continue;
        }
        IR::Test::IrEval eval;
        auto& regs = eval.Registers(0);
        for (u32 k = 0; k < 3; ++k) {
            // Both parameters get the same values, so the expected results hold whichever of the
            // two a read is resolved to.
            for (const u32 param : {0u, 1u}) {
                const u32 attr = u32(Attribute::Param0) + param;
                // Each vertex takes four slots: x of vertices 0, 1 and 2 lies at 0, 4 and 8, and y
                // at 1, 5 and 9.
                regs.attributes[{attr, 0 + 4 * k}] = Fb(X[k]);
                regs.attributes[{attr, 1 + 4 * k}] = Fb(Y[k]);
            }
        }
        regs.attributes[{u32(Attribute::BaryCoordSmooth), 0}] = Fb(I);
        regs.attributes[{u32(Attribute::BaryCoordSmooth), 1}] = Fb(J);
        // This runs the IR program, not the SPIR-V; the emitted module is covered by the validator
        // and the text counts.
        eval.Run(stage.program);
        // Expects 4.5. The extra parentheses keep the comma inside the braces from splitting the
        // macro argument.
        EXPECT_EQ((regs.outputs[{0, 0}]), Fb(Interpolated(X)));
        // The mov from p0 must give vertex 0's y unchanged, 10, where interpolation would give
        // 27.5.
        EXPECT_EQ((regs.outputs[{0, 1}]), Fb(Y[0]));
    }
}

TEST(StageInterface, PointListVertexStageGivesAPointSize) {
    // The value is both the setting and the expected count: without a point list neither the
    // built-in nor its initial value may appear.
    for (const u8 point_list : {0, 1}) {
        Compiled stage{SwStage::Vertex, HwStage::vs};
        stage.runtime_info.hw.vs_info.point_list = point_list;
        // The code exports a position and nothing else, so a point size in the module can only
        // come from the recompiler.
        stage.Build({"exp pos0 v0, v0, v0, v0 done", "s_endpgm"},
                    Backend::SPIRV::Test::TestProfile());
        EXPECT_EQ(Count(stage.text, "BuiltIn PointSize"), point_list) << stage.text;
        // The size starts at one pixel.
        EXPECT_EQ(Count(stage.text, "Output %f32_id_1"), point_list) << stage.text;
    }
}

} // namespace
} // namespace TranslateTest

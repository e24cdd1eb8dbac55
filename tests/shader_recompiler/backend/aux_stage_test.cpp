// Generated stages: the rectangle- and quad-list tessellation stages, the
// per-vertex geometry stage and the clip-distance discard fragment stage,
// checked with the validator and rendered on lavapipe.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv_aux_tess.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex.h"
#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex_gs.h"
#include "sirit/sirit.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/support/vulkan/harness_suite.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

constexpr u16 SKIPPED = 0x20; // default value, no source attribute
constexpr u16 FLAT = 0x40;

FragmentRuntimeInfo FragmentInputs(std::initializer_list<u16> controls) {
    FragmentRuntimeInfo fs{};
    fs.num_inputs = u32(controls.size());
    std::copy(controls.begin(), controls.end(), fs.inputs.begin());
    return fs;
}

u32 CountOf(const std::string& text, const std::string& needle) {
    u32 n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(AuxStages, ValidateWithAndWithoutCarriedInputs) {
    const FragmentRuntimeInfo cases[] = {
        FragmentInputs({}),
        FragmentInputs({0, 1 | SKIPPED, 2 | SKIPPED | FLAT, 5}),
    };
    for (const FragmentRuntimeInfo& fs : cases) {
        for (const AuxShaderType type : {AuxShaderType::RectListTCS, AuxShaderType::QuadListTCS,
                                         AuxShaderType::PassthroughTES}) {
            SCOPED_TRACE(::testing::Message()
                         << "type " << u32(type) << " inputs " << fs.num_inputs);
            const std::vector<u32> words = EmitAuxilaryTessShader(type, fs);
            EXPECT_EQ(words[1], 0x00010500u);
            EXPECT_EQ(TestSupport::ValidateSpirv(words), "")
                << TestSupport::DisassembleSpirv(words);
            // Locations 0, 2 and 5 are carried (the skipped input is not),
            // once as input and once as output.
            const std::string text = TestSupport::DisassembleSpirv(words);
            EXPECT_EQ(CountOf(text, "Location"), fs.num_inputs == 0 ? 0u : 6u) << text;
        }
    }
}

// The register allows 63 interpolants, the table holds 32; inputs reading
// the same attribute are carried once.
TEST(AuxStages, LongAndRepeatedInputListsStayValid) {
    FragmentRuntimeInfo fs{};
    fs.num_inputs = 63;
    for (u32 i = 0; i < 32; ++i) {
        fs.inputs[i] = u16(i % 4);
    }
    for (const AuxShaderType type :
         {AuxShaderType::RectListTCS, AuxShaderType::QuadListTCS, AuxShaderType::PassthroughTES}) {
        const std::vector<u32> words = EmitAuxilaryTessShader(type, fs);
        EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    }
    Info info;
    RuntimeInfo runtime;
    runtime.hw.fs_info = fs;
    runtime.hw.fs_info.ps_input_addr = 1U << 1;
    runtime.hw.fs_info.flags = 1U << 21;
    const std::vector<u32> words = EmitPerVertexAuxGS(Profile{}, info, runtime);
    EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
}

RuntimeInfo PerVertexRuntime(u32 flags, std::initializer_list<u16> controls) {
    RuntimeInfo runtime;
    runtime.sw_stage = SwStage::Fragment;
    runtime.hw_stage = HwStage::fs;
    runtime.hw.fs_info = FragmentInputs(controls);
    runtime.hw.fs_info.ps_input_addr = 1U << 1;
    runtime.hw.fs_info.flags = (1U << 21) | flags;
    return runtime;
}

TEST(PerVertexGs, Validates) {
    for (const u32 flags : {0U, 1U << 20}) {
        SCOPED_TRACE(flags);
        Info info;
        info.fs_interpolation[1].kind = 3;
        const RuntimeInfo runtime = PerVertexRuntime(flags, {0, 1, 2 | SKIPPED, 3});
        const std::vector<u32> words = EmitPerVertexAuxGS(Profile{}, info, runtime);
        EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
        const std::string text = TestSupport::DisassembleSpirv(words);
        // Input 1 is written at 1, 2 and 3, flat; input 3 at 4; the pair at 5.
        EXPECT_EQ(CountOf(text, "Flat"), 3u) << text;
        EXPECT_NE(text.find("Location 5"), std::string::npos) << text;
        EXPECT_EQ(CountOf(text, "Location 30"), flags != 0 ? 2u : 0u) << text;
    }
}

// A vertex stage that wrote the motion pair past its parameters (at 6 and
// 7, below a small geometry-input limit): the stage reads it there and
// hands it on at 30 and 31.
TEST(PerVertexGs, MotionReadWhereTheVertexStageWroteIt) {
    Info info;
    const RuntimeInfo runtime = PerVertexRuntime(1U << 20, {0, 5});
    const std::vector<u32> words = EmitPerVertexAuxGS(Profile{}, info, runtime, 6);
    EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    const std::string text = TestSupport::DisassembleSpirv(words);
    for (const char* location : {"Location 6", "Location 7", "Location 30", "Location 31"}) {
        EXPECT_EQ(CountOf(text, location), 1u) << location << "\n" << text;
    }
}

// The input locations of the module's Input variables, in order.
std::vector<u32> InputLocations(const std::string& text) {
    std::map<std::string, u32> locations;
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words{line};
        std::string a, b, c, d;
        words >> a >> b >> c >> d;
        if (a == "OpDecorate" && c == "Location") {
            locations[b] = u32(std::stoul(d));
        }
    }
    std::vector<u32> found;
    lines = std::istringstream{text};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words{line};
        std::string id, eq, op, type, storage;
        words >> id >> eq >> op >> type >> storage;
        if (op == "OpVariable" && storage == "Input" && locations.contains(id)) {
            found.push_back(locations[id]);
        }
    }
    std::ranges::sort(found);
    return found;
}

// The highest location of an Input variable of the disassembled module.
u32 HighestInputLocation(const std::string& text) {
    const std::vector<u32> locations = InputLocations(text);
    return locations.empty() ? 0 : locations.back();
}

// Inputs from parameters 16, 17 and 20 with the motion pair, on a device
// whose geometry stage reads 16 locations: the vertex stage packs the
// parameters at 0 to 2 and the pair at 3 and 4, and the stage reads them
// there while writing the fragment stage's locations as before.
TEST(PerVertexGs, PackedParametersReadBelowTheGeometryInputs) {
    Info info;
    info.fs_interpolation[1].kind = 3;
    const RuntimeInfo runtime = PerVertexRuntime(1U << 20, {16, 17, 20});
    const u32 hop = FallbackParams(runtime);
    EXPECT_EQ(hop, 1U << 16 | 1U << 17 | 1U << 20);
    const std::vector<u32> words = EmitPerVertexAuxGS(Profile{}, info, runtime, 3, hop);
    const std::string text = TestSupport::DisassembleSpirv(words);
    EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << text;
    EXPECT_EQ(HighestInputLocation(text), 4u) << text;
    // Out: 0; 1 to 3 flat; 4; the barycentrics at 5; the pair at 30 and 31.
    EXPECT_EQ(CountOf(text, "Flat"), 3u) << text;
    for (const char* location : {"Location 3", "Location 4", "Location 30", "Location 31"}) {
        EXPECT_GE(CountOf(text, location), 1u) << location << "\n" << text;
    }
    // Without packing it reads the parameters at their indices, the pair at
    // 30 and 31.
    const std::vector<u32> spec = EmitPerVertexAuxGS(Profile{}, info, runtime);
    EXPECT_EQ(HighestInputLocation(TestSupport::DisassembleSpirv(spec)), 31u);
}

// Where the stage reads its inputs at the edges: all sixteen parameters
// of a geometry stage that reads 16 locations; fifteen packed with the
// motion pair past them, one location more than such a stage reads; and
// with the clip planes in the fragment stage, whose location 0 holds them,
// the parameters one location up and the last counted input no parameter.
TEST(PerVertexGs, InputLocationsAtTheirLimits) {
    const auto inputs = [](u32 n) {
        std::vector<u16> controls(n);
        for (u32 i = 0; i < n; ++i) {
            controls[i] = u16(i);
        }
        return controls;
    };
    const auto range = [](u32 first, u32 end) {
        std::vector<u32> locations;
        for (u32 l = first; l < end; ++l) {
            locations.push_back(l);
        }
        return locations;
    };
    struct Row {
        const char* name;
        u32 flags;
        std::vector<u16> controls;
        bool packed;
        std::vector<u32> expected;
    };
    const std::vector<Row> rows{
        {"sixteen parameters", 0, inputs(16), true, range(0, 16)},
        {"fourteen packed and the pair", 1U << 20, inputs(14), true, range(0, 16)},
        {"fifteen packed and the pair", 1U << 20, inputs(15), true, range(0, 17)},
        {"clip planes", 1U << 18, inputs(3), false, {1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Info info;
        RuntimeInfo runtime = PerVertexRuntime(row.flags, {});
        runtime.hw.fs_info.num_inputs = u32(row.controls.size());
        std::ranges::copy(row.controls, runtime.hw.fs_info.inputs.begin());
        const u32 hop = row.packed ? FallbackParams(runtime) : ~0U;
        const u32 motion = row.packed ? u32(std::popcount(hop)) : MOTION_LOCATION;
        const std::vector<u32> words = EmitPerVertexAuxGS(Profile{}, info, runtime, motion, hop);
        const std::string text = TestSupport::DisassembleSpirv(words);
        EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << text;
        EXPECT_EQ(InputLocations(text), row.expected) << text;
    }
}

using OutputMap = VertexOutputMap;
constexpr u8 CLIP0 = 15;

TEST(DiscardFs, Validates) {
    const OutputMap cases[] = {
        {},
        {{{CLIP0, CLIP0 + 1, 0, 0}, {}, {}}},
        {{{}, {CLIP0, CLIP0 + 1, CLIP0 + 2, CLIP0 + 3}, {CLIP0 + 4, 0, 0, 0}}},
    };
    for (const OutputMap& outputs : cases) {
        const std::vector<u32> words = EmitDiscardFragmentShader(outputs);
        EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    }
    const std::string text = TestSupport::DisassembleSpirv(EmitDiscardFragmentShader(cases[1]));
    EXPECT_EQ(CountOf(text, "OpDemoteToHelperInvocation"), 2u) << text;
    EXPECT_NE(text.find("plane1"), std::string::npos) << text;
}

TEST(DiscardFsDeathTest, ThreeOutputVectorsStop) {
    const OutputMap outputs{{{CLIP0, 0, 0, 0}, {CLIP0 + 1, 0, 0, 0}, {CLIP0 + 2, 0, 0, 0}}};
    EXPECT_EXIT((void)EmitDiscardFragmentShader(outputs), ::testing::ExitedWithCode(23),
                "more than 2 clip planes locations");
}

// ---- Rendering ------------------------------------------------------------

using Sirit::Id;

constexpr u32 SIZE = 8;

// Up to four vertices, given in pixels of the 8x8 target, each with one
// attribute; they travel as push constants.
struct Vertices {
    std::array<std::array<float, 4>, 4> position{};
    std::array<std::array<float, 4>, 4> attribute{};
};

std::array<float, 4> Pixel(float x, float y, float z = 0.0f) {
    return {x * 2.0f / SIZE - 1.0f, y * 2.0f / SIZE - 1.0f, z, 1.0f};
}

// Vertex stage: position and attribute of vertex gl_VertexIndex; output k
// (at locations[k]) is the attribute plus 100 * k.
std::vector<u32> VertexShader(std::initializer_list<u32> locations) {
    Sirit::Module m{0x00010500};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_id = m.OpTypeVoid();
    const Id f32 = m.OpTypeFloat(32);
    const Id i32 = m.OpTypeInt(32, true);
    const Id u32_id = m.OpTypeInt(32, false);
    const Id vec4 = m.OpTypeVector(f32, 4);
    const Id array = m.OpTypeArray(vec4, m.Constant(u32_id, 4U));
    m.Decorate(array, spv::Decoration::ArrayStride, 16U);
    const Id block = m.OpTypeStruct(array, array);
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0U);
    m.MemberDecorate(block, 1, spv::Decoration::Offset, 64U);
    const Id push = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::PushConstant, block),
                                        spv::StorageClass::PushConstant);
    const Id vertex_index = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::Input, i32),
                                                spv::StorageClass::Input);
    m.Decorate(vertex_index, spv::Decoration::BuiltIn, spv::BuiltIn::VertexIndex);
    const Id out_pointer = m.OpTypePointer(spv::StorageClass::Output, vec4);
    const Id position = m.AddGlobalVariable(out_pointer, spv::StorageClass::Output);
    m.Decorate(position, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
    std::vector<Id> interfaces{push, vertex_index, position};
    std::vector<Id> outputs;
    for (const u32 location : locations) {
        outputs.push_back(m.AddGlobalVariable(out_pointer, spv::StorageClass::Output));
        m.Decorate(outputs.back(), spv::Decoration::Location, location);
        interfaces.push_back(outputs.back());
    }
    const Id main =
        m.OpFunction(void_id, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_id));
    m.AddLabel();
    const Id index = m.OpLoad(i32, vertex_index);
    const Id push_vec4 = m.OpTypePointer(spv::StorageClass::PushConstant, vec4);
    const auto member = [&](s32 i) {
        return m.OpLoad(vec4, m.OpAccessChain(push_vec4, push, m.Constant(i32, i), index));
    };
    m.OpStore(position, member(0));
    const Id attribute = member(1);
    for (size_t k = 0; k < outputs.size(); ++k) {
        const Id bias = m.Constant(f32, 100.0f * float(k));
        m.OpStore(outputs[k],
                  m.OpFAdd(vec4, attribute, m.ConstantComposite(vec4, bias, bias, bias, bias)));
    }
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::Vertex, main, "main", std::span<const Id>(interfaces));
    return m.Assemble();
}

// A fragment stage whose inputs are described by the caller and whose colour
// is made from them by the caller.
struct FragmentInput {
    u32 location;
    u32 components; // 2 or 4
    u32 vertices;   // 1, or 3 for a flat per-vertex array
};
template <typename Combine>
std::vector<u32> FragmentShader(std::initializer_list<FragmentInput> inputs, Combine combine) {
    Sirit::Module m{0x00010500};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_id = m.OpTypeVoid();
    const Id f32 = m.OpTypeFloat(32);
    const Id u32_id = m.OpTypeInt(32, false);
    const Id vec4 = m.OpTypeVector(f32, 4);
    const Id color = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::Output, vec4),
                                         spv::StorageClass::Output);
    m.Decorate(color, spv::Decoration::Location, 0U);
    std::vector<Id> interfaces{color};
    std::vector<std::pair<Id, FragmentInput>> vars;
    for (const FragmentInput& input : inputs) {
        const Id vec = m.OpTypeVector(f32, int(input.components));
        const Id type =
            input.vertices == 1 ? vec : m.OpTypeArray(vec, m.Constant(u32_id, input.vertices));
        const Id var = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClass::Input, type),
                                           spv::StorageClass::Input);
        m.Decorate(var, spv::Decoration::Location, input.location);
        if (input.vertices != 1) {
            m.Decorate(var, spv::Decoration::Flat);
        }
        interfaces.push_back(var);
        vars.emplace_back(var, input);
    }
    const Id main =
        m.OpFunction(void_id, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_id));
    m.AddLabel();
    // x components: input i vertex v at scalars[i][v].
    std::vector<std::vector<Id>> scalars;
    for (const auto& [var, input] : vars) {
        const Id vec = m.OpTypeVector(f32, int(input.components));
        const Id type =
            input.vertices == 1 ? vec : m.OpTypeArray(vec, m.Constant(u32_id, input.vertices));
        const Id value = m.OpLoad(type, var);
        auto& list = scalars.emplace_back();
        for (u32 v = 0; v < input.vertices; ++v) {
            for (u32 c = 0; c < input.components; ++c) {
                list.push_back(input.vertices == 1 ? m.OpCompositeExtract(f32, value, c)
                                                   : m.OpCompositeExtract(f32, value, v, c));
            }
        }
    }
    const std::array<Id, 4> out = combine(m, scalars);
    m.OpStore(color, m.OpCompositeConstruct(vec4, out[0], out[1], out[2], out[3]));
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", std::span<const Id>(interfaces));
    m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    return m.Assemble();
}

std::vector<u32> PassAttribute(u32 location) {
    return FragmentShader({{location, 4, 1}}, [](Sirit::Module&, const auto& s) {
        return std::array<Id, 4>{s[0][0], s[0][1], s[0][2], s[0][3]};
    });
}

class StageRender : public TestSupport::HarnessSuite {
protected:
    // Texels as floats: SIZE x SIZE x 4.
    static std::vector<float> Draw(TestSupport::VkTestDraw draw, const Vertices& vertices) {
        draw.width = SIZE;
        draw.height = SIZE;
        draw.format = VK_FORMAT_R32G32B32A32_SFLOAT;
        draw.clear_color = {-1.0f, -1.0f, -1.0f, -1.0f};
        draw.push_constants = std::as_bytes(std::span{&vertices, 1});
        const std::vector<u8> bytes = harness->DrawOffscreen(draw);
        std::vector<float> texels(bytes.size() / 4);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        return texels;
    }

    static TestSupport::VkTestDraw Stages(std::span<const u32> vs, std::span<const u32> fs) {
        TestSupport::VkTestDraw draw;
        draw.vertex_spirv = vs;
        draw.fragment_spirv = fs;
        return draw;
    }
    static TestSupport::VkTestDraw Tessellated(std::span<const u32> vs, std::span<const u32> tcs,
                                               std::span<const u32> tes, std::span<const u32> fs,
                                               u32 control_points) {
        TestSupport::VkTestDraw draw = Stages(vs, fs);
        draw.tess_control_spirv = tcs;
        draw.tess_eval_spirv = tes;
        draw.patch_control_points = control_points;
        draw.vertex_count = control_points;
        return draw;
    }
};

// An attribute that is affine in the pixel position: what the fourth corner
// must carry for the rectangle to interpolate as one plane.
std::array<float, 4> Affine(float x, float y) {
    return {x, y, 0.5f * x + 0.25f * y, 1.0f};
}

// Pixels inside [x0, x1) x [y0, y1) carry Affine at their centre, the others
// keep the clear value.
void ExpectAffineRectangle(const std::vector<float>& texels, u32 x0, u32 y0, u32 x1, u32 y1) {
    for (u32 y = 0; y < SIZE; ++y) {
        for (u32 x = 0; x < SIZE; ++x) {
            const float* t = &texels[(y * SIZE + x) * 4];
            const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
            const std::array<float, 4> expected =
                inside ? Affine(x + 0.5f, y + 0.5f) : std::array{-1.0f, -1.0f, -1.0f, -1.0f};
            for (u32 k = 0; k < 4; ++k) {
                EXPECT_NEAR(t[k], expected[k], 1e-4f) << "pixel " << x << "," << y;
            }
        }
    }
}

TEST_F(StageRender, RectListFourthCorner) {
    constexpr u32 LOCATION = 3;
    struct Case {
        const char* name;
        std::array<std::array<float, 2>, 3> corners;
    };
    // The rectangle (0,0)-(4,2) with its right angle at vertex 0, then at 2.
    const Case cases[] = {{"corner first", {{{0, 0}, {4, 0}, {0, 2}}}},
                          {"corner last", {{{4, 0}, {0, 2}, {0, 0}}}}};
    FragmentRuntimeInfo fs = FragmentInputs({LOCATION});
    const std::vector<u32> vs = VertexShader({LOCATION});
    const std::vector<u32> tcs = EmitAuxilaryTessShader(AuxShaderType::RectListTCS, fs);
    const std::vector<u32> tes = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, fs);
    const std::vector<u32> frag = PassAttribute(LOCATION);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vertices v;
        for (u32 i = 0; i < 3; ++i) {
            const auto [x, y] = c.corners[i];
            v.position[i] = Pixel(x, y);
            v.attribute[i] = Affine(x, y);
        }
        ExpectAffineRectangle(Draw(Tessellated(vs, tcs, tes, frag, 3), v), 0, 0, 4, 2);
    }
}

// A quad given around its perimeter fills exactly its area, and every
// corner keeps its own attribute.
TEST_F(StageRender, QuadListOrder) {
    constexpr u32 LOCATION = 0;
    FragmentRuntimeInfo fs = FragmentInputs({LOCATION});
    const std::array<std::array<float, 2>, 4> quad{{{1, 1}, {7, 1}, {7, 5}, {1, 5}}};
    Vertices v;
    for (u32 i = 0; i < 4; ++i) {
        v.position[i] = Pixel(quad[i][0], quad[i][1]);
        v.attribute[i] = Affine(quad[i][0], quad[i][1]);
    }
    const std::vector<u32> vs = VertexShader({LOCATION});
    const std::vector<u32> tcs = EmitAuxilaryTessShader(AuxShaderType::QuadListTCS, fs);
    const std::vector<u32> tes = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, fs);
    const std::vector<u32> frag = PassAttribute(LOCATION);
    ExpectAffineRectangle(Draw(Tessellated(vs, tcs, tes, frag, 4), v), 1, 1, 7, 5);
}

// Input 0 is interpolated per vertex by the shader (three flat values at
// locations 0-2), input 1 is smooth (location 3), and the barycentric pair
// sits at location 4.
TEST_F(StageRender, PerVertexGsFlatTriples) {
    Info info;
    info.fs_interpolation[0].kind = 3;
    const RuntimeInfo runtime = PerVertexRuntime(0, {0, 1});
    const PerVertexLocationMap map = ComputePerVertexLocations(Profile{}, info, runtime);
    ASSERT_EQ(map.locations[1], 3u);
    ASSERT_EQ(map.next_location, 4u);
    const std::vector<u32> gs = EmitPerVertexAuxGS(Profile{}, info, runtime);
    const std::vector<u32> vs = VertexShader({0, 1});
    Vertices v;
    const std::array<std::array<float, 2>, 3> corners{{{0, 0}, {8, 0}, {0, 8}}};
    for (u32 i = 0; i < 3; ++i) {
        v.position[i] = Pixel(corners[i][0], corners[i][1]);
        v.attribute[i] = {10.0f * float(i + 1), 0.0f, 0.0f, 0.0f};
    }
    const auto values = FragmentShader({{0, 4, 3}, {3, 4, 1}}, [](Sirit::Module&, const auto& s) {
        return std::array<Id, 4>{s[0][0], s[0][4], s[0][8], s[1][0]};
    });
    const auto bary =
        FragmentShader({{0, 4, 3}, {3, 4, 1}, {4, 2, 1}}, [](Sirit::Module& m, const auto& s) {
            const Id zero = m.Constant(m.OpTypeFloat(32), 0.0f);
            return std::array<Id, 4>{s[2][0], s[2][1], zero, zero};
        });
    TestSupport::VkTestDraw values_draw = Stages(vs, values);
    values_draw.geometry_spirv = gs;
    TestSupport::VkTestDraw bary_draw = Stages(vs, bary);
    bary_draw.geometry_spirv = gs;
    const std::vector<float> a = Draw(values_draw, v);
    const std::vector<float> b = Draw(bary_draw, v);
    u32 covered = 0;
    for (u32 y = 0; y < SIZE; ++y) {
        for (u32 x = 0; x < SIZE; ++x) {
            const float* t = &a[(y * SIZE + x) * 4];
            if (t[3] == -1.0f) {
                continue;
            }
            ++covered;
            const float u = (x + 0.5f) / SIZE;
            const float w = (y + 0.5f) / SIZE;
            EXPECT_EQ(t[0], 10.0f);
            EXPECT_EQ(t[1], 20.0f);
            EXPECT_EQ(t[2], 30.0f);
            // The smooth input (plus 100 from the vertex stage) interpolates.
            EXPECT_NEAR(t[3], 110.0f + 10.0f * u + 20.0f * w, 1e-3f) << x << "," << y;
            const float* p = &b[(y * SIZE + x) * 4];
            EXPECT_NEAR(p[0], u, 1e-4f) << x << "," << y;
            EXPECT_NEAR(p[1], w, 1e-4f) << x << "," << y;
        }
    }
    // The lower-left half; centres on the diagonal go by the fill rule.
    EXPECT_GE(covered, 28u);
    EXPECT_LE(covered, 36u);
}

// Full-target triangle at depth 0.5 carrying a constant clip vector at
// location 0: a demoted fragment leaves the cleared depth 1.0.
TEST_F(StageRender, DiscardFsNegativeDemotes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        OutputMap outputs;
        std::array<float, 4> distances;
        bool kept;
    };
    const OutputMap first{{{CLIP0, CLIP0 + 1, 0, 0}, {}, {}}};
    const OutputMap second_vector{{{}, {0, CLIP0, 0, 0}, {}}};
    const Case cases[] = {
        {"negative", first, {-1.0f, 1.0f, 0, 0}, false},
        {"zero", first, {0.0f, 1.0f, 0, 0}, true},
        {"negative zero", first, {-0.0f, 1.0f, 0, 0}, true},
        {"nan", first, {nan, 1.0f, 0, 0}, true},
        {"second distance negative", first, {1.0f, -0.5f, 0, 0}, false},
        {"unused component negative", first, {1.0f, 1.0f, -1.0f, 0}, true},
        {"exported in vector 1", second_vector, {-2.0f, 1.0f, 0, 0}, false},
    };
    const std::vector<u32> vs = VertexShader({0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u32> frag = EmitDiscardFragmentShader(c.outputs);
        Vertices v;
        const std::array<std::array<float, 2>, 3> corners{{{0, 0}, {16, 0}, {0, 16}}};
        for (u32 i = 0; i < 3; ++i) {
            v.position[i] = Pixel(corners[i][0], corners[i][1], 0.5f);
            v.attribute[i] = c.distances;
        }
        std::vector<float> depth;
        TestSupport::VkTestDraw draw = Stages(vs, frag);
        draw.depth_texels = &depth;
        (void)Draw(draw, v);
        ASSERT_EQ(depth.size(), SIZE * SIZE);
        for (const float d : depth) {
            EXPECT_EQ(d, c.kept ? 0.5f : 1.0f);
        }
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

// The vertex epilogue's position corrections drawn on lavapipe: guest clip
// depth (-w to w) remapped by the shader or taken by depth-clip control,
// and window-coordinate positions of a clip-disabled rectangle list brought
// back to clip space, against depths and pixels computed here.

#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv_aux_tess.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/harness_suite.h"
#include "tests/support/vulkan/spirv_check.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Attribute;
using IR::Opcode;
using IR::Value;

constexpr u32 EPILOGUE_SIZE = 16;

// Vertex i of the three takes the position corners[i] (x, y, z, w).
using Corners = std::array<std::array<float, 4>, 3>;

std::vector<u32> VertexStage(const Corners& corners, const RuntimeInfo& runtime,
                             const Profile& profile) {
    ProgramBuilder vs;
    const Value vid = vs.Op(Opcode::GetAttributeU32, {Value{Attribute::VertexId}, Value{0u}});
    const Value second = vs.Op(Opcode::IEqual32, {vid, Value{1u}});
    const Value third = vs.Op(Opcode::IEqual32, {vid, Value{2u}});
    for (u32 c = 0; c < 4; ++c) {
        const Value pick =
            vs.Op(Opcode::SelectF32,
                  {third, Value{corners[2][c]},
                   vs.Op(Opcode::SelectF32, {second, Value{corners[1][c]}, Value{corners[0][c]}})});
        vs.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, pick, Value{c}});
    }
    vs.Op(Opcode::Epilogue);
    Info info = ComputeInfo();
    info.sw_stage = SwStage::Vertex;
    info.hw_stage = HwStage::vs;
    CollectFlags(vs.SingleBlock(), info);
    Bindings bindings;
    RuntimeInfo vs_runtime = runtime;
    vs_runtime.sw_stage = SwStage::Vertex;
    vs_runtime.hw_stage = HwStage::vs;
    std::vector<u32> words = EmitWithInfo(profile, vs_runtime, vs.program, info, bindings);
    EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    return words;
}

// Every fragment white.
std::vector<u32> WhiteFragments() {
    ProgramBuilder fs;
    for (u32 c = 0; c < 4; ++c) {
        fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, Value{1.0f}, Value{c}});
    }
    Info info = ComputeInfo();
    info.sw_stage = SwStage::Fragment;
    info.hw_stage = HwStage::fs;
    CollectFlags(fs.SingleBlock(), info);
    Bindings bindings;
    RuntimeInfo runtime;
    runtime.sw_stage = SwStage::Fragment;
    runtime.hw_stage = HwStage::fs;
    return EmitWithInfo(TestProfile(), runtime, fs.program, info, bindings);
}

Profile ViewportProfile(u32 max_width, u32 max_height) {
    Profile profile = TestProfile();
    profile.max_viewport_width = max_width;
    profile.max_viewport_height = max_height;
    return profile;
}

std::array<std::byte, 80> Push(const PushData& data) {
    std::array<std::byte, 80> bytes{};
    std::memcpy(bytes.data(), &data, bytes.size());
    return bytes;
}

class VertexEpilogue : public TestSupport::HarnessSuite {};

// A full-target triangle at clip depth z * w (w not 1): the host depth is
// (z + 1) / 2 whether the shader remaps it (no depth-clip control) or the
// pipeline clips from -w to w (depth-clip control).
TEST_F(VertexEpilogue, GuestClipDepthLandsAtTheSameDepth) {
    if (!harness->HasDepthClipControl()) {
        GTEST_SKIP() << "lavapipe without VK_EXT_depth_clip_control";
    }
    const std::vector<u32> fs = WhiteFragments();
    const Profile profile = ViewportProfile(EPILOGUE_SIZE, EPILOGUE_SIZE);
    struct Case {
        float z, w;
    };
    for (const Case c :
         {Case{-0.5f, 1.0f}, Case{0.0f, 2.0f}, Case{0.6f, 0.5f}, Case{-0.9f, 4.0f}}) {
        const Corners corners{{{-c.w, -c.w, c.z * c.w, c.w},
                               {3 * c.w, -c.w, c.z * c.w, c.w},
                               {-c.w, 3 * c.w, c.z * c.w, c.w}}};
        for (const bool clip_control : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "z " << c.z << " w " << c.w
                         << (clip_control ? " depth-clip control" : " remapped"));
            RuntimeInfo runtime;
            runtime.hw.vs_info.extra[0] = clip_control ? 0 : 1;
            const std::vector<u32> vs = VertexStage(corners, runtime, profile);
            std::vector<float> depth;
            const auto push = Push({});
            TestSupport::VkTestDraw draw;
            draw.vertex_spirv = vs;
            draw.fragment_spirv = fs;
            draw.width = EPILOGUE_SIZE;
            draw.height = EPILOGUE_SIZE;
            draw.push_constants = push;
            draw.depth_texels = &depth;
            draw.negative_one_to_one = clip_control;
            harness->DrawOffscreen(draw);
            ASSERT_EQ(depth.size(), EPILOGUE_SIZE * EPILOGUE_SIZE);
            for (u32 i = 0; i < depth.size(); ++i) {
                ASSERT_NEAR(depth[i], (c.z + 1.0f) / 2.0f, 1e-6f) << "texel " << i;
            }
        }
    }
}

// A rectangle list with clipping off: corners in window coordinates, scaled
// and offset by the push block's viewport transform, over a viewport of the
// profile's maximum size. The rectangle's fourth corner comes from the
// rectangle-list tessellation stages.
TEST_F(VertexEpilogue, ClipDisabledRectListCoversItsPixels) {
    const std::vector<u32> fs = WhiteFragments();
    const FragmentRuntimeInfo no_inputs{};
    const std::vector<u32> tcs = EmitAuxilaryTessShader(AuxShaderType::RectListTCS, no_inputs);
    const std::vector<u32> tes = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, no_inputs);
    // Right angle at vertex 0: (1,1), (5,1), (1,4) before the transform.
    const Corners corners{{{1, 1, 0.5f, 1}, {5, 1, 0.5f, 1}, {1, 4, 0.5f, 1}}};
    struct Case {
        float xoffset, yoffset, xscale, yscale;
        u32 x0, y0, x1, y1; // covered pixels [x0, x1) x [y0, y1)
    };
    const Case cases[] = {
        {0, 0, 1, 1, 1, 1, 5, 4},
        {1, 0, 2, 2, 3, 2, 11, 8},
        {4, 3, 1, 2, 5, 5, 9, 11},
    };
    RuntimeInfo runtime;
    runtime.hw.vs_info.extra[1] = 1;
    const std::vector<u32> vs =
        VertexStage(corners, runtime, ViewportProfile(EPILOGUE_SIZE, EPILOGUE_SIZE));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.xoffset << "," << c.yoffset << " scale "
                                        << c.xscale << "," << c.yscale);
        PushData data;
        data.xoffset = c.xoffset;
        data.yoffset = c.yoffset;
        data.xscale = c.xscale;
        data.yscale = c.yscale;
        const auto push = Push(data);
        TestSupport::VkTestDraw draw;
        draw.vertex_spirv = vs;
        draw.fragment_spirv = fs;
        draw.tess_control_spirv = tcs;
        draw.tess_eval_spirv = tes;
        draw.patch_control_points = 3;
        draw.vertex_count = 3;
        draw.width = EPILOGUE_SIZE;
        draw.height = EPILOGUE_SIZE;
        draw.push_constants = push;
        const std::vector<u8> texels = harness->DrawOffscreen(draw);
        ASSERT_EQ(texels.size(), EPILOGUE_SIZE * EPILOGUE_SIZE * 4);
        for (u32 y = 0; y < EPILOGUE_SIZE; ++y) {
            for (u32 x = 0; x < EPILOGUE_SIZE; ++x) {
                const bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
                EXPECT_EQ(texels[(y * EPILOGUE_SIZE + x) * 4], inside ? 255 : 0)
                    << "pixel " << x << "," << y;
            }
        }
    }
}

// The half viewport the conversion divides by: half the maximum width, but
// 8192 past 16383; no correction without the runtime bytes.
TEST(VertexEpilogueModule, HalfViewportAndOffByDefault) {
    const Corners corners{{{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}}};
    RuntimeInfo clip_off;
    clip_off.hw.vs_info.extra[1] = 1;
    const std::string wide =
        TestSupport::DisassembleSpirv(VertexStage(corners, clip_off, ViewportProfile(32768, 600)));
    EXPECT_NE(wide.find("8192"), std::string::npos) << wide;
    EXPECT_NE(wide.find("300"), std::string::npos) << wide;
    const std::string plain = TestSupport::DisassembleSpirv(
        VertexStage(corners, RuntimeInfo{}, ViewportProfile(32768, 600)));
    EXPECT_EQ(plain.find("8192"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("OpFDiv"), std::string::npos) << plain;
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

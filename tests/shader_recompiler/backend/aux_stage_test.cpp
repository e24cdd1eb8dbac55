// Generated stages: the rectangle- and quad-list tessellation stages, the
// per-vertex geometry stage and the clip-distance discard fragment stage,
// checked with the validator.

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv_aux_tess.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex_gs.h"
#include "tests/support/vulkan/spirv_check.h"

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

} // namespace
} // namespace Shader::Backend::SPIRV::Test

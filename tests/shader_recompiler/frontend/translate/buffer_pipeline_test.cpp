// Buffer access from GCN text to lavapipe: the whole pass pipeline binds the
// descriptors, computes element addresses and lowers typed access; the
// emitted module runs and its results are the values the formats define.

#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/support/vulkan/harness_suite.h"
#include "translate_test_util.h"

namespace TranslateTest {
namespace {

constexpr u32 LANES = 8;

// A V# at base 0: stride, data and number format, selects X, Y, Z, W.
std::array<u32, 4> Sharp(u32 stride, u32 dfmt, u32 nfmt) {
    return {0, stride << 16, 64, 4 | 5 << 3 | 6 << 6 | 7 << 9 | nfmt << 12 | dfmt << 15};
}

class BufferPipeline : public TestSupport::HarnessSuite {};

// Each lane reads its 8_8_8_8 unorm texel through a typed load and writes the
// four floats to its 16-byte record, and one byte of it through a U8 store
// at byte offset 3 of a second record array.
TEST_F(BufferPipeline, FormatLoadAndStoresOnLavapipe) {
    const auto code = Join(Assemble({
        "buffer_load_format_xyzw v[1:4], v0, s[0:3], 0 idxen",
        "s_waitcnt vmcnt(0)",
        "buffer_store_dwordx4 v[1:4], v0, s[4:7], 0 idxen",
        "buffer_load_ubyte v5, v0, s[0:3], 0 idxen offset:2",
        "s_waitcnt vmcnt(0)",
        "buffer_store_byte v5, v0, s[8:11], 0 idxen offset:3",
        "s_endpgm",
    }));
    Stage stage;
    stage.runtime_info.hw.cs_info.workgroup_size = {LANES, 1, 1};
    std::array<u32, 16> user_data{};
    const std::array<std::array<u32, 4>, 3> sharps{Sharp(4, 10, 0), Sharp(16, 14, 7),
                                                   Sharp(8, 4, 4)};
    for (u32 i = 0; i < sharps.size(); ++i) {
        std::copy(sharps[i].begin(), sharps[i].end(), user_data.begin() + 4 * i);
    }
    stage.info.user_data = user_data;
    stage.info.RefreshFlatBuf();
    const Profile profile = Shader::Backend::SPIRV::Test::TestProfile();
    Pools pools;
    IR::Program program = TranslateProgram(code, pools, stage.info, stage.runtime_info, profile);
    ASSERT_EQ(stage.info.buffers.size(), 3u);
    Backend::Bindings bindings;
    const std::vector<u32> words =
        Backend::SPIRV::EmitSPIRV(profile, stage.runtime_info, program, bindings);
    ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);

    auto& texels = harness->CreateBuffer(LANES * 4);
    auto& floats = harness->CreateBuffer(LANES * 16);
    auto& bytes = harness->CreateBuffer(LANES * 8);
    for (u32 l = 0; l < LANES; ++l) {
        texels.As<u8>()[4 * l] = u8(l * 30);
        texels.As<u8>()[4 * l + 1] = 255;
        texels.As<u8>()[4 * l + 2] = u8(100 + l);
        texels.As<u8>()[4 * l + 3] = 0;
    }
    const TestSupport::VkTestBinding binds[] = {{.binding = 0, .buffer = &texels},
                                                {.binding = 1, .buffer = &floats},
                                                {.binding = 2, .buffer = &bytes}};
    const std::array<std::byte, 128> push{};
    harness->Dispatch(words, binds, push, 1);
    for (u32 l = 0; l < LANES; ++l) {
        SCOPED_TRACE(l);
        const auto record = floats.As<f32>().subspan(4 * l, 4);
        EXPECT_FLOAT_EQ(record[0], f32(l * 30) / 255.0f);
        EXPECT_FLOAT_EQ(record[1], 1.0f);
        EXPECT_FLOAT_EQ(record[2], f32(100 + l) / 255.0f);
        EXPECT_FLOAT_EQ(record[3], 0.0f);
        EXPECT_EQ(bytes.As<u8>()[8 * l + 3], u8(100 + l));
        EXPECT_EQ(bytes.As<u8>()[8 * l + 2], 0);
    }
}

} // namespace
} // namespace TranslateTest

// The "msdepth" lighting-test switch (set for this binary): a packed channel
// of exactly 0.0 gives its depth sample channel 0 instead.
#include <cstdlib>

#include "tests/video_core/texture_cache/image_objects_fixture.h"
#include "video_core/renderer_vulkan/pipeline/vk_lighting_test.h"

namespace VideoCore::Testing {
namespace {

// This binary checks the "msdepth" lighting test; set before anything reads it (ctest
// sets the same), so a run by hand checks the same.
const bool environment_set = [] {
    // Runs during static initialization, before any test starts. The last argument 0 keeps a value
    // that is already in the environment, so a different setting survives and is caught by the
    // assertion that opens the test.
    setenv("TARVEX_LIGHTING_TEST", "msdepth", 0);
    return true;
}();

// Sends packed texels through a 4-sample depth image and back, so each channel travels as one
// depth sample. A channel that was zero must return holding channel 0 of its texel.
TEST_F(ImageObjectsTest, ZeroChannelsTakeChannelZero) {
    ASSERT_NE(Vulkan::LightingTest::Current() & Vulkan::LightingTest::MsDepth, 0u);
    constexpr u32 W = 4;
    constexpr u32 H = 2;
    Image& packed = Make(MakeInfo(vk::Format::eR32G32B32A32Sfloat, W, H));
    std::vector<float> texels;
    std::vector<float> expected;
    for (u32 i = 0; i < W * H; ++i) {
        // Runs from 0.125 to 1.0 over the eight texels, so it is never zero and stays inside the
        // depth range.
        const float first = 0.125f * static_cast<float>(i + 1);
        // Odd texels carry a negative zero in the third channel, to cover that spelling of zero
        // too.
        const std::array<float, 4> texel{first, 0.0f, i % 2 ? -0.0f : 0.75f, 0.0f};
        for (u32 c = 0; c < 4; ++c) {
            texels.push_back(texel[c]);
            // Negative zero compares equal to 0.0f, so it is replaced as well. Texel 0 goes in as
            // 0.125, 0, 0.75, 0 and is expected as 0.125, 0.125, 0.75, 0.125; texel 1 is expected
            // as 0.25 in all four channels.
            expected.push_back(c > 0 && texel[c] == 0.0f ? first : texel[c]);
        }
    }
    Upload(packed, texels.data(), texels.size() * 4);
    Image& depth =
        Make(MakeInfo(vk::Format::eD32Sfloat, W, H, 4, 1, 1, ImageInfo::IsDepthProperty));
    runtime->Transit(&packed, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                     Access::eShaderRead);
    runtime->Transit(&depth, vk::ImageLayout::eDepthAttachmentOptimal,
                     Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                     Access::eDepthStencilAttachmentWrite);
    runtime->FlushBarriers();
    // The helper gets raw handles, so the layouts set just above are the caller's duty.
    runtime->GetBlitHelper().ReinterpretColorAsMsDepth(
        W, H, 4, false, vk::Format::eR32G32B32A32Sfloat, vk::Format::eD32Sfloat, packed.Handle(),
        depth.Handle());
    Image& back = Make(MakeInfo(vk::Format::eR32G32B32A32Sfloat, W, H));
    runtime->Transit(&depth, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                     Access::eShaderRead);
    runtime->Transit(&back, vk::ImageLayout::eColorAttachmentOptimal, Stage::eColorAttachmentOutput,
                     Access::eColorAttachmentWrite);
    runtime->FlushBarriers();
    // Gathers the four depth samples of a pixel back into the four channels of one color texel,
    // which makes them readable by a plain copy.
    runtime->GetBlitHelper().CopyBetweenMsImages(W, H, 1, vk::Format::eR32G32B32A32Sfloat, true,
                                                 depth.Handle(), back.Handle(), true);
    const std::vector<u8> bytes = Download(back, texels.size() * 4);
    std::vector<float> got(texels.size());
    std::memcpy(got.data(), bytes.data(), bytes.size());
    // Exact comparison is intended: the values are multiples of 0.125, and a 32-bit float depth
    // holds them without rounding.
    EXPECT_EQ(got, expected);
}

} // namespace
} // namespace VideoCore::Testing

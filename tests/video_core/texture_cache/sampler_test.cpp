// Sampler state from S#s: forced and requested anisotropy, LOD bias, border
// colours and compare.
#include <gtest/gtest.h>

#include "video_core/texture_cache/sampler.h"

namespace VideoCore {
namespace {

using AmdGpu::Filter;
using AmdGpu::MipFilter;

// Zero-fills the descriptor and then sets just the fields these tests vary. max_aniso holds the
// ratio as a power of two, so 2 asks for 4x and 4 asks for 16x.
AmdGpu::Sampler Sharp(Filter min, MipFilter mip, u32 max_aniso = 0) {
    AmdGpu::Sampler sharp{};
    sharp.xy_mag_filter = Filter::Bilinear;
    sharp.xy_min_filter = min;
    sharp.mip_filter = mip;
    sharp.max_aniso = max_aniso;
    // LODs are fixed point with eight fraction bits: 0xFFF is 4095 / 256, just under 16, which
    // leaves the level range open.
    sharp.max_lod = 0xFFF;
    return sharp;
}

// In order: anisotropy feature, largest anisotropy, largest LOD bias, custom border colours.
constexpr SamplerDeviceLimits Device{true, 16.0f, 15.0f, true};

TEST(SamplerTest, AnisotropyTable) {
    struct Row {
        const char* name;
        SamplerDeviceLimits limits;
        AmdGpu::Sampler sharp;
        bool compare;
        int setting;
        bool enabled;
        float max_anisotropy;
    };
    // The setting can force anisotropy onto a plain bilinear request, but not onto a compare
    // sampler, a point min filter or a sampler without mips. A ratio the game asks for itself
    // survives compare and is not lowered by the setting: field 4 with setting 2 still gives 16.
    // The device maximum caps the result, and without the feature anisotropy stays off.
    const Row rows[] = {
        {"trilinear, setting 16", Device, Sharp(Filter::Bilinear, MipFilter::Linear), false, 16,
         true, 16.0f},
        {"device maximum 8",
         {true, 8.0f, 15.0f, true},
         Sharp(Filter::Bilinear, MipFilter::Linear),
         false,
         16,
         true,
         8.0f},
        {"compare", Device, Sharp(Filter::Bilinear, MipFilter::Linear), true, 16, false, 1.0f},
        {"compare, game aniso", Device, Sharp(Filter::AnisoLinear, MipFilter::Linear, 2), true, 16,
         true, 4.0f},
        {"point min", Device, Sharp(Filter::Point, MipFilter::Linear), false, 16, false, 1.0f},
        {"mip none", Device, Sharp(Filter::Bilinear, MipFilter::None), false, 16, false, 1.0f},
        {"game 16x, setting 2", Device, Sharp(Filter::AnisoLinear, MipFilter::Linear, 4), false, 2,
         true, 16.0f},
        {"setting 0", Device, Sharp(Filter::Bilinear, MipFilter::Linear), false, 0, false, 1.0f},
        {"no anisotropy feature",
         {false, 16.0f, 15.0f, true},
         Sharp(Filter::AnisoLinear, MipFilter::Linear, 4),
         false,
         16,
         false,
         1.0f},
    };
    for (const Row& row : rows) {
        const SamplerState state =
            MakeSamplerState(row.limits, row.sharp, std::nullopt, row.compare, 0.0f, row.setting);
        EXPECT_EQ(state.info.anisotropyEnable == VK_TRUE, row.enabled) << row.name;
        // Rows with anisotropy off expect 1.0, so a ratio left behind by a disabled request would
        // be noticed.
        EXPECT_EQ(state.info.maxAnisotropy, row.max_anisotropy) << row.name;
        EXPECT_EQ(state.info.compareEnable == VK_TRUE, row.compare) << row.name;
    }
}

// Mip filter 3 behaves as nearest, and ratio field 7, which as a power of two would be 128, ends
// at 16. With min_lod 0x300 (3.0) above max_lod 0x100 (1.0), the maximum is raised to the minimum,
// because Vulkan requires maxLod to be at least minLod.
TEST(SamplerTest, ReservedGuestFieldsReadAsDefinedOnes) {
    AmdGpu::Sampler sharp = Sharp(Filter::AnisoLinear, static_cast<MipFilter>(3), 7);
    sharp.min_lod = 0x300;
    sharp.max_lod = 0x100;
    const SamplerState state = MakeSamplerState(Device, sharp, std::nullopt, false, 0.0f, 0);
    EXPECT_EQ(state.info.mipmapMode, vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(state.info.maxAnisotropy, 16.0f);
    EXPECT_EQ(state.info.minLod, 3.0f);
    EXPECT_EQ(state.info.maxLod, 3.0f);
}

TEST(SamplerTest, LodBiasAndLimits) {
    AmdGpu::Sampler sharp = Sharp(Filter::Bilinear, MipFilter::Linear);
    // A limit of 64 keeps the device clamp out of the way, so the decoded bias itself is seen.
    const SamplerDeviceLimits wide{true, 16.0f, 64.0f, true};
    // The bias is a signed 14-bit field in steps of 1/256: 0x2000 is -8192 / 256 = -32 and 0x1FFF
    // is 8191 / 256. Such values are exact in a float, so they can be compared for equality.
    sharp.lod_bias = 0x2000;
    EXPECT_EQ(MakeSamplerState(wide, sharp, std::nullopt, false, 0.0f, 0).info.mipLodBias, -32.0f);
    sharp.lod_bias = 0x1FFF;
    EXPECT_EQ(MakeSamplerState(wide, sharp, std::nullopt, false, 0.0f, 0).info.mipLodBias,
              31.99609375f);
    EXPECT_EQ(MakeSamplerState(wide, sharp, std::nullopt, false, 0.5f, 0).info.mipLodBias,
              32.49609375f);
    // Same descriptor, but now the device limit of 15 cuts the bias.
    EXPECT_EQ(MakeSamplerState(Device, sharp, std::nullopt, false, 0.0f, 0).info.mipLodBias, 15.0f);
    sharp.min_lod = 0x180;
    sharp.max_lod = 0x400;
    const SamplerState state = MakeSamplerState(Device, sharp, std::nullopt, false, 0.0f, 0);
    EXPECT_EQ(state.info.minLod, 1.5f);
    EXPECT_EQ(state.info.maxLod, 4.0f);
}

TEST(SamplerTest, CustomBorderColour) {
    AmdGpu::Sampler sharp = Sharp(Filter::Bilinear, MipFilter::Linear);
    sharp.border_color_type = AmdGpu::BorderColor::Custom;
    const std::array<float, 4> colour{0.25f, 0.5f, 0.75f, 1.0f};
    const SamplerState custom = MakeSamplerState(Device, sharp, colour, false, 0.0f, 0);
    EXPECT_TRUE(custom.chain_border);
    EXPECT_FALSE(custom.border_fallback);
    EXPECT_EQ(custom.border.format, vk::Format::eR32G32B32A32Sfloat);
    EXPECT_EQ(custom.border.customBorderColor.float32[2], 0.75f);

    // Without the device feature the requested colour is given up for opaque black, and
    // border_fallback reports the substitution.
    const SamplerDeviceLimits no_custom{true, 16.0f, 15.0f, false};
    const SamplerState black = MakeSamplerState(no_custom, sharp, colour, false, 0.0f, 0);
    EXPECT_FALSE(black.chain_border);
    EXPECT_TRUE(black.border_fallback);
    EXPECT_EQ(black.info.borderColor, vk::BorderColor::eFloatOpaqueBlack);
}

} // namespace
} // namespace VideoCore

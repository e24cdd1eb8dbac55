// The device's format map on lavapipe: 75 queried formats, substitutes,
// the warnings and the signed 2_10_10_10 remap.
#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/amdgpu/liverpool_to_vk.h"

namespace {

// The threadsafe style runs the test binary anew for a death test instead of only forking, so the
// child does not inherit a process in which driver threads may hold locks.
class DeathStyle : public testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
// The variable exists so that the registration runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] testing::Environment* const kDeathStyle =
    testing::AddGlobalTestEnvironment(new DeathStyle);

using FormatCapsTest = TestSupport::VulkanInstanceTest;
using F = vk::Format;
using Feature = vk::FormatFeatureFlagBits2;
namespace L = Vulkan::LiverpoolToVK;

TEST_F(FormatCapsTest, Lavapipe) {
    const Vulkan::Instance& instance = Shared();
    EXPECT_EQ(instance.QueriedFormatCount(), 75u);
    // lavapipe cannot store or blend-free read the signed packed format.
    EXPECT_FALSE(instance.IsFormatSupported(F::eA2B10G10R10SnormPack32, L::FullColorFeatures));
    // Follows from the missing support just checked: the guest's signed format maps to the
    // unsigned normalized one.
    EXPECT_EQ(L::SurfaceFormat(AmdGpu::DataFormat::Format2_10_10_10, AmdGpu::NumberFormat::Snorm),
              F::eA2B10G10R10UnormPack32);
    // A format that lacks the wanted feature is replaced by a near relative; one that has it, like
    // R8G8B8A8Unorm below, comes back unchanged.
    EXPECT_EQ(instance.GetSupportedFormat(F::eR8Srgb, Feature::eSampledImage), F::eR8Unorm);
    EXPECT_EQ(instance.GetSupportedFormat(F::eD16UnormS8Uint, Feature::eDepthStencilAttachment),
              F::eD24UnormS8Uint);
    EXPECT_EQ(instance.GetSupportedFormat(F::eR8G8B8A8Unorm, Feature::eSampledImage),
              F::eR8G8B8A8Unorm);
    // The undefined format counts as supported even when a feature is asked for.
    EXPECT_TRUE(instance.IsFormatSupported(F::eUndefined, Feature::eStorageImage));
    for (const auto& row : L::SurfaceFormats()) {
        EXPECT_TRUE(instance.IsFormatSupported(row.vk_format, {})) << vk::to_string(row.vk_format);
    }
    EXPECT_TRUE(instance.IsBlockTexelViewSupported());
}

// A substitute must itself have the wanted features; if none does, the requested format is
// returned unchanged.
TEST_F(FormatCapsTest, SubstitutesOnlyWhenTheyQualify) {
    const Vulkan::Instance& instance = Shared();
    // No substitute has a vertex-buffer feature for a depth format.
    EXPECT_EQ(instance.GetSupportedFormat(F::eD16UnormS8Uint, Feature::eVertexBuffer),
              F::eD16UnormS8Uint);
    // The signed format falls to Uint unless the switch asks for Unorm.
    const auto wanted = Feature::eStorageImage;
    // Worked out from the device rather than fixed, as Uint is chosen only if it supports storage
    // images.
    const F expected = instance.IsFormatSupported(F::eA2B10G10R10UintPack32, wanted)
                           ? F::eA2B10G10R10UintPack32
                           : F::eA2B10G10R10SnormPack32;
    // With the switch set to Unorm the expectation above would not hold, so the test stops here.
    ASSERT_FALSE(Vulkan::Instance::Snorm2101010AsUnorm());
    EXPECT_EQ(instance.GetSupportedFormat(F::eA2B10G10R10SnormPack32, wanted), expected);
}

// Asking for a format outside the queried set ends the process with code 23 and names the format,
// rather than returning empty flags.
TEST(FormatCapsDeathTest, UnqueriedFormatStops) {
    EXPECT_EXIT(
        {
            const Vulkan::Instance instance(-1, false);
            instance.GetFormatFeatureFlags(F::eR8G8B8Unorm);
        },
        testing::ExitedWithCode(23), "Properties of format R8G8B8Unorm have not been queried.");
}

// The variable is set before the instance is built, since construction writes these lines. One
// pattern covers all three messages, so their order counts too; exit code 0 shows that the missing
// feature is not fatal.
TEST(FormatCapsDeathTest, StartupReportsAndRemaps) {
    // A fresh process whose log shows info lines.
    EXPECT_EXIT(
        {
            setenv("TARVEX_GPU_LOG", "info", 1);
            const Vulkan::Instance instance(-1, false);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "Block Texel View support: Yes.*"
        "Surface format data_format=9, number_format=1 is not fully supported "
        "\\(vk_format=A2B10G10R10SnormPack32, missing features=\\{ StorageImage \\|.*\\}\\)"
        ".*Surface format 2_10_10_10 Snorm remapped to Unorm for host compatibility");
}

// The comparison is exact: upper case or a trailing space leaves the switch off. A child per value
// keeps each setting out of the next case.
TEST(FormatCapsDeathTest, UnormSwitchIsExact) {
    struct Case {
        const char* value;
        int unorm;
    };
    const Case cases[] = {{"unorm", 1}, {"UNORM", 0}, {"unorm ", 0}, {"", 0}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                setenv("TARVEX_SNORM2101010", c.value, 1);
                std::_Exit(Vulkan::Instance::Snorm2101010AsUnorm() ? 1 : 0);
            },
            testing::ExitedWithCode(c.unorm), "")
            << '"' << c.value << '"';
    }
}

} // namespace

// Modules written by the builder, run on lavapipe with the validation layer on.
#include <cstring>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/sirit/sample_modules.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/support/vulkan/vk_harness.h"

namespace {

using TestSupport::VulkanHarness;

// Gives each test a Vulkan harness of its own and makes the validation layer part of the verdict:
// TearDown compares the harness's error count with expected_validation_errors, so a test whose
// results look right still fails if it tripped a validation rule.
class Lavapipe : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why_not;
        harness = VulkanHarness::Create(&why_not);
        ASSERT_NE(harness, nullptr) << "lavapipe harness unavailable: " << why_not;
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so harness can be null
        // here.
        if (harness) {
            EXPECT_EQ(harness->ValidationErrors(), expected_validation_errors);
        }
    }

    std::unique_ptr<VulkanHarness> harness;
    // Stays zero unless a test provokes errors on purpose and stores their count before it ends.
    std::uint32_t expected_validation_errors = 0;
};

using SpvModule = Lavapipe;
using LavapipeHarness = Lavapipe;

TEST_F(SpvModule, DeferredPhiLoopRunsOnLavapipe) {
    const auto spirv = SpvTest::LoopSumModule();
    ASSERT_EQ(TestSupport::ValidateSpirv(spirv), "");
    auto& results = harness->CreateBuffer(64 * sizeof(std::uint32_t));
    // Invocations 0 and 1 should write 0, so a buffer that started as zeros would hide a missing
    // write. The fill pattern 0xCDCDCDCD equals none of the expected sums.
    std::memset(results.mapped, 0xCD, 64 * sizeof(std::uint32_t));
    const TestSupport::VkTestBinding bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &results, nullptr}};
    harness->Dispatch(spirv, bindings, {}, 1);
    const auto values = results.As<std::uint32_t>();
    for (std::uint32_t id = 0; id < 64; ++id) {
        // The sum of 0 to id - 1. For id 0 the unsigned id - 1 wraps, but the product is still 0;
        // the largest case is 63 * 62 / 2 = 1953.
        EXPECT_EQ(values[id], id * (id - 1) / 2) << "invocation " << id;
    }
    EXPECT_EQ(values[5], 10u); // 0 + 1 + 2 + 3 + 4
}

TEST_F(SpvModule, SelectionImageStoreAndPushConstantsRunOnLavapipe) {
    const auto spirv = SpvTest::SelectionImageModule();
    ASSERT_EQ(TestSupport::ValidateSpirv(spirv), "");
    auto& image = harness->CreateStorageImage(8, 8, VK_FORMAT_R32_UINT);
    const TestSupport::VkTestBinding bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, nullptr, &image}};
    const std::uint32_t push[] = {20, 0x1111, 0x2222}; // threshold, low, high
    harness->Dispatch(spirv, bindings, std::as_bytes(std::span(push)), 1);
    const auto bytes = harness->ReadImage(image);
    // Fatal on a wrong size, because the loop below copies 4 bytes for each of 64 texels.
    ASSERT_EQ(bytes.size(), 64 * sizeof(std::uint32_t));
    for (std::uint32_t i = 0; i < 64; ++i) {
        std::uint32_t texel = 0;
        std::memcpy(&texel, bytes.data() + 4 * i, 4);
        // The threshold is exclusive: index 19 is the last with the low value, index 20 the first
        // with the high one.
        EXPECT_EQ(texel, i < 20 ? 0x1111u : 0x2222u) << "texel " << i;
    }
}

TEST_F(LavapipeHarness, OffscreenTriangle) {
    const auto vs = SpvTest::TriangleVertexModule();
    const auto fs = SpvTest::TriangleFragmentModule();
    ASSERT_EQ(TestSupport::ValidateSpirv(vs), "");
    ASSERT_EQ(TestSupport::ValidateSpirv(fs), "");
    TestSupport::VkTestDraw draw;
    draw.vertex_spirv = vs;
    draw.fragment_spirv = fs;
    draw.width = 64;
    draw.height = 64;
    draw.clear_color = {1.0f, 0.0f, 0.0f, 1.0f};
    const auto pixels = harness->DrawOffscreen(draw);
    ASSERT_EQ(pixels.size(), 64u * 64u * 4u);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        // Four bytes per pixel in rows of 64, so (32, 32) starts at byte 4 * (32 * 64 + 32) =
        // 8320.
        const std::uint8_t* p = pixels.data() + 4 * (y * 64 + x);
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    const auto centre = pixel(32, 32);
    const std::array<int, 4> expected{64, 128, 191, 255}; // (0.25, 0.5, 0.75, 1.0) in unorm8
    for (int c = 0; c < 4; ++c) {
        // The tolerance of 1 covers rounding: 0.5 * 255 is 127.5, which may be stored as 127 or
        // 128.
        EXPECT_NEAR(centre[c], expected[c], 1) << "channel " << c;
    }
    // Outside the triangle the clear colour stays.
    EXPECT_EQ(pixel(1, 1), (std::array<int, 4>{255, 0, 0, 255}));
}

TEST_F(LavapipeHarness, ValidationErrorFailsTheTest) {
    // The loop module reads a storage buffer at binding 0; dispatching it
    // without that binding breaks a valid-usage rule of pipeline creation.
    const auto spirv = SpvTest::LoopSumModule();
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        try {
            harness->Dispatch(spirv, {}, {}, 1);
        } catch (const std::exception&) {
            // The driver may refuse as well; the validation error is what counts.
        }
    }
    ASSERT_GE(failures.size(), 1);
    for (int i = 0; i < failures.size(); ++i) {
        // The interceptor takes failures from this thread alone, so the harness has to report
        // validation errors here, as non-fatal failures.
        EXPECT_TRUE(failures.GetTestPartResult(i).nonfatally_failed());
        EXPECT_NE(
            std::string(failures.GetTestPartResult(i).message()).find("Vulkan validation error"),
            std::string::npos);
    }
    // Accepts the errors just provoked so that TearDown passes; the check below keeps a count of
    // zero from slipping through.
    expected_validation_errors = harness->ValidationErrors();
    EXPECT_GE(expected_validation_errors, 1u);
}

} // namespace

/*
 * Checks the pixel-format helpers group by group: the small-float and half-float decoders, the
 * integer normalisers, the choice of number conversion, the name and size tables, and the
 * component swizzle. Expected values are literals, results of the same float arithmetic or, for
 * half floats, the compiler's own _Float16 conversion. The tests share no state and can run in any
 * order. Inputs that must end the process run as death tests, which look for exit code 23 and a
 * message on stderr.
 */
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "video_core/amdgpu/pixel_format.h"

namespace {

using namespace AmdGpu;

TEST(NumberUtilsTest, SmallFloats) {
    struct Case {
        float (*decode)(u16);
        u16 input;
        float expected;
    };
    // Both formats have a 5-bit exponent with bias 15 and no sign; the mantissa has 6 bits in Uf11
    // and 5 in Uf10. So 0x3C0 is 15 << 6 and decodes to 1.0, as does 0x1E0, which is 15 << 5. An
    // input of 1 is the smallest denormal: 2^-14 / 64 = 2^-20 for Uf11.
    const Case cases[] = {
        {NumberUtils::Uf11ToF32, 0x3C0, 1.0f},
        {NumberUtils::Uf11ToF32, 0x7C0, std::numeric_limits<float>::infinity()},
        {NumberUtils::Uf11ToF32, 1, std::ldexp(1.0f, -20)},
        {NumberUtils::Uf11ToF32, 0x3E0, 1.5f},
        {NumberUtils::Uf11ToF32, 0x7BF, 65024.0f}, // largest finite: 1.984375 * 2^15
        {NumberUtils::Uf11ToF32, 0x43C0, 1.0f},    // bits above 10 ignored
        {NumberUtils::Uf10ToF32, 0x1E0, 1.0f},
        {NumberUtils::Uf10ToF32, 1, std::ldexp(1.0f, -19)},
        {NumberUtils::Uf10ToF32, 0x3E0, std::numeric_limits<float>::infinity()},
        {NumberUtils::Uf10ToF32, 0, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.decode(c.input), c.expected) << c.input;
    }
    // Exponent 31 with a mantissa: a NaN carrying it.
    EXPECT_EQ(std::bit_cast<u32>(NumberUtils::Uf11ToF32(0x7C1)), 0x7F800001u);
    // A NaN compares unequal to itself, so an equality check on the floats could not pass here.
    EXPECT_TRUE(std::isnan(NumberUtils::Uf10ToF32(0x3FF)));
}

TEST(NumberUtilsTest, HalfFloatIsExactForEveryValue) {
    // The counter is wider than u16 because a 16-bit one would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (u32 bits = 0; bits <= 0xFFFF; ++bits) {
        _Float16 half;
        const u16 value = u16(bits);
        std::memcpy(&half, &value, 2);
        const float expected = static_cast<float>(half);
        const float actual = NumberUtils::Uf16ToF32(value);
        // NaNs are checked in parts, because the compiler's conversion may set the quiet bit while
        // the decoder has to keep the payload as it is: 0x7C01 must give the mantissa 1 << 13 =
        // 0x2000.
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(actual)) << bits;
            ASSERT_EQ(std::bit_cast<u32>(actual) >> 31, bits >> 15) << bits;
            ASSERT_EQ(std::bit_cast<u32>(actual) & 0x7FFFFF, (bits & 0x3FF) << 13) << bits;
        } else {
            // Comparing the bits tells -0.0 from +0.0, which are equal as floats.
            ASSERT_EQ(std::bit_cast<u32>(actual), std::bit_cast<u32>(expected)) << bits;
        }
    }
}

TEST(NumberUtilsTest, NormalisedIntegers) {
    EXPECT_FLOAT_EQ(NumberUtils::U8ToUnorm(255), 1.0f);
    EXPECT_EQ(NumberUtils::U2ToUnorm(1), 0.33333334f);
    // The expected value repeats the multiplication by a rounded reciprocal, so the exact
    // comparison does not depend on the product being precisely 1.0.
    EXPECT_EQ(NumberUtils::U10ToUnorm(1023), 1023 * (1.0f / 1023.0f));
    EXPECT_EQ(NumberUtils::U16ToUnorm(65535), 65535 * (1.0f / 65535.0f));
    // The most negative input is not clamped to -1: -128 / 127 is about -1.0079, and the two-bit
    // -2 below gives -2.0.
    EXPECT_NEAR(NumberUtils::S8ToSnorm(-128), -1.0079f, 1e-4);
    EXPECT_EQ(NumberUtils::S8ToSnorm(127), 127 * (1.0f / 127.0f));
    EXPECT_EQ(NumberUtils::S2ToSnorm(-2), -2.0f);
    EXPECT_EQ(NumberUtils::S4ToSnorm(-7), -7 * (1.0f / 7.0f));
    EXPECT_EQ(NumberUtils::S10ToSnorm(-1), -1.0f / 511.0f);
    EXPECT_EQ(NumberUtils::S16ToSnorm(-32768), -32768 * 3.0518509e-05f);
    EXPECT_EQ(NumberUtils::U5ToUnorm(31), 31 * (1.0f / 31.0f));
    EXPECT_EQ(NumberUtils::U6ToUnorm(0), 0.0f);
}

TEST(PixelFormatTest, MapNumberConversion) {
    struct Case {
        NumberFormat num;
        DataFormat data;
        NumberConversion expected;
    };
    // One number format can map differently by data format: Unorm gives None for 16-bit components
    // but Uint32ToUnorm for 32-bit ones, and Srgb gives GammaToLinear for Bc6 but None for
    // 8_8_8_8.
    const Case cases[] = {
        {NumberFormat::Unorm, DataFormat::Format16_16, NumberConversion::None},
        {NumberFormat::Unorm, DataFormat::Format32_32, NumberConversion::Uint32ToUnorm},
        {NumberFormat::Unorm, DataFormat::Format32, NumberConversion::Uint32ToUnorm},
        {NumberFormat::Uscaled, DataFormat::Format8, NumberConversion::UintToUscaled},
        {NumberFormat::Sscaled, DataFormat::Format8, NumberConversion::SintToSscaled},
        {NumberFormat::SnormNz, DataFormat::Format8_8_8_8, NumberConversion::Sint8ToSnormNz},
        {NumberFormat::SnormNz, DataFormat::Format16_16, NumberConversion::Sint16ToSnormNz},
        {NumberFormat::Srgb, DataFormat::FormatBc6, NumberConversion::GammaToLinear},
        {NumberFormat::Srgb, DataFormat::Format8_8_8_8, NumberConversion::None},
        {NumberFormat::Ubnorm, DataFormat::Format8, NumberConversion::UnormToUbnorm},
        {NumberFormat::Float, DataFormat::Format32, NumberConversion::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MapNumberConversion(c.num, c.data), c.expected)
            << NameOf(c.num) << " " << NameOf(c.data);
    }
    EXPECT_EXIT(MapNumberConversion(NumberFormat::SnormNz, DataFormat::Format32),
                testing::ExitedWithCode(23), "Unreachable code!\ndata_fmt = Format32");
}

TEST(PixelFormatTest, NamesAndTables) {
    EXPECT_EQ(NameOf(DataFormat::Format5_9_9_9), "Format5_9_9_9");
    EXPECT_EQ(NameOf(NumberFormat::UbnormNz), "UbnormNz");
    EXPECT_EXIT(NameOf(DataFormat(15)), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(NameOf(NumberFormat(8)), testing::ExitedWithCode(23), "Unreachable code!");
    // Formatting never stops the process, even for values without a name.
    EXPECT_EQ(fmt::format("{} {}", DataFormat(15), NumberFormat(8)), "Unknown(15) Unknown(8)");
    EXPECT_EQ(fmt::format("{}", DataFormat::FormatBc7), "FormatBc7");
    EXPECT_EQ(fmt::format("{} {} {}", ImageType(3), ImageType(16), ImageType::Color2DMsaa),
              "Unknown Unknown Color2DMsaa");

    // The tables are indexed by the raw data format number. Entry 35 has 4 bits per element and 64
    // per block, so its block holds 16 elements.
    EXPECT_EQ(NUM_COMPONENTS[41], 4u);
    EXPECT_EQ(BITS_PER_ELEMENT[35], 4u);
    EXPECT_EQ(BITS_PER_BLOCK[35], 64u);
    EXPECT_EQ(BITS_PER_BLOCK[15], 0xFFFFFFFFu);
    // Data formats 42..63 of a 6-bit field read like unnamed ones.
    EXPECT_EQ(NumComponents(DataFormat(63)), 0u);
    EXPECT_EQ(NumBitsPerElement(DataFormat(42)), 0xFFFFFFFFu);
    EXPECT_EQ(NumBitsPerBlock(DataFormat::Format32_32_32), 96u);
}

TEST(PixelFormatTest, ApplySingle) {
    // The four values differ, so a swizzle that picks the wrong channel shows up, and 2.0 also
    // shows that the result is not clamped to 1.
    const std::array<float, 4> data = {0.25f, 0.5f, 0.75f, 2.0f};
    EXPECT_EQ(CompMapping::ApplySingle(data, CompSwizzle::One), 1.0f);
    EXPECT_EQ(CompMapping::ApplySingle(data, CompSwizzle::Zero), 0.0f);
    EXPECT_EQ(CompMapping::ApplySingle(data, CompSwizzle::Blue), 0.75f);
    EXPECT_EQ(CompMapping::ApplySingle(data, CompSwizzle::Alpha), 2.0f);
    EXPECT_EXIT(CompMapping::ApplySingle(data, CompSwizzle(2)), testing::ExitedWithCode(23),
                "Unreachable code!");
}

} // namespace

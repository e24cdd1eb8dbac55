/*
 * Converts guest GPU register values to their Vulkan counterparts and checks one of three
 * outcomes: a plain result, a substitute reported by a warning or error on stderr, or a stop with
 * exit code 23. CaptureWarnings collects the stderr text of the first two, while EXPECT_EXIT runs
 * the stopping calls in a child process so the test itself goes on. Clear colours are
 * table-driven: ClearCase rows pass through ExpectClearValues, which compares results bit for bit.
 * The format tests check surface_format_table against the list from SurfaceFormats; that table is
 * writable and shared by the process, so a test that changes a cell must put it back.
 */
#include <array>
#include <bit>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "video_core/amdgpu/liverpool_to_vk.h"

namespace {

using namespace Vulkan::LiverpoolToVK;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Runs call while stderr is redirected and returns what was written. GoogleTest allows one stderr
// capture at a time, so calls must not nest. The return value of call is dropped; a caller that
// needs a result assigns it through a reference capture. Failed expectations inside call still
// show up, because GoogleTest prints them to stdout.
std::string CaptureWarnings(auto&& call) {
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

TEST(LiverpoolToVkTest, StencilCompareAndTopology) {
    std::string log = CaptureWarnings(
        [] { EXPECT_EQ(StencilOp(AmdGpu::StencilFunc::Ones), vk::StencilOp::eReplace); });
    // The log is searched for fragments, not compared whole, so anything else the logger puts on
    // the line does not matter.
    EXPECT_NE(log.find("<Warning>"), std::string::npos);
    EXPECT_NE(log.find("Unsupported stencil op 2, using Replace."), std::string::npos);
    log = CaptureWarnings(
        [] { EXPECT_EQ(StencilOp(AmdGpu::StencilFunc(12)), vk::StencilOp::eKeep); });
    EXPECT_NE(log.find("Unsupported bitwise stencil op 12, using Keep."), std::string::npos);
    EXPECT_EQ(StencilOp(AmdGpu::StencilFunc::SubWrap), vk::StencilOp::eDecrementAndWrap);
    // The pattern is a regular expression that may match anywhere in the child's stderr, so one
    // word of the message is enough. The exit code must match as well, so a crash by signal would
    // not pass.
    EXPECT_EXIT(StencilOp(AmdGpu::StencilFunc(16)), testing::ExitedWithCode(23), "Unreachable");

    EXPECT_EQ(CompareOp(AmdGpu::CompareFunc::GreaterEqual), vk::CompareOp::eGreaterOrEqual);
    EXPECT_EQ(DepthCompare(AmdGpu::DepthCompare::Never), vk::CompareOp::eNever);
    EXPECT_EXIT(CompareOp(AmdGpu::CompareFunc(8)), testing::ExitedWithCode(23), "Unreachable");

    using P = AmdGpu::PrimitiveType;
    // Vulkan has no rectangle or quad topology, so both lists become patches and their shape has
    // to be produced later in the pipeline.
    EXPECT_EQ(PrimitiveType(P::RectList), vk::PrimitiveTopology::ePatchList);
    EXPECT_EQ(PrimitiveType(P::QuadList), vk::PrimitiveTopology::ePatchList);
    EXPECT_EQ(PrimitiveType(P::Polygon), vk::PrimitiveTopology::eTriangleFan);
    EXPECT_EQ(PrimitiveType(P::AdjTriangleStrip),
              vk::PrimitiveTopology::eTriangleStripWithAdjacency);
    // A quad strip and a triangle strip cover the same area from the same vertex order: vertices 0
    // to 3 give triangles 0-1-2 and 1-2-3, which fill the first quad.
    log = CaptureWarnings(
        [] { EXPECT_EQ(PrimitiveType(P::QuadStrip), vk::PrimitiveTopology::eTriangleStrip); });
    EXPECT_NE(log.find("Unimplemented primitive type, using TriangleStrip."), std::string::npos);
    // These numbers have no topology. They stop the process instead of falling back as QuadStrip
    // does, and the message carries the number in decimal.
    for (const u32 bad : {0u, 7u, 8u, 14u, 18u, 22u}) {
        EXPECT_EXIT(PrimitiveType(P(bad)), testing::ExitedWithCode(23),
                    "Unimplemented primitive type: " + std::to_string(bad));
    }
    // RectList and QuadList share the patch topology but differ here, so culling must be decided
    // from the guest's primitive type, not from the converted one.
    EXPECT_FALSE(IsPrimitiveCulled(P::RectList));
    EXPECT_TRUE(IsPrimitiveCulled(P::QuadList));
    EXPECT_FALSE(IsPrimitiveCulled(P::None));
    EXPECT_TRUE(IsPrimitiveCulled(P::Patch));
    EXPECT_EXIT(IsPrimitiveCulled(P(7)), testing::ExitedWithCode(23), "Unreachable");
}

TEST(LiverpoolToVkTest, RasterAndBlend) {
    EXPECT_EQ(PolygonMode(AmdGpu::PolygonMode::Line), vk::PolygonMode::eLine);
    EXPECT_EXIT(PolygonMode(AmdGpu::PolygonMode(3)), testing::ExitedWithCode(23), "Unreachable");
    EXPECT_EQ(CullMode(AmdGpu::CullMode::FrontAndBack), vk::CullModeFlagBits::eFrontAndBack);
    EXPECT_EQ(FrontFace(AmdGpu::FrontFace::Clockwise), vk::FrontFace::eClockwise);

    using F = AmdGpu::BlendControl::BlendFactor;
    EXPECT_EQ(BlendFactor(F::SrcAlphaSaturate), vk::BlendFactor::eSrcAlphaSaturate);
    EXPECT_EQ(BlendFactor(F::InvSrc1Alpha), vk::BlendFactor::eOneMinusSrc1Alpha);
    EXPECT_EQ(BlendFactor(F::OneMinusConstantAlpha), vk::BlendFactor::eOneMinusConstantAlpha);
    EXPECT_EXIT(BlendFactor(F(11)), testing::ExitedWithCode(23), "Unknown blend factor: 11");
    EXPECT_EXIT(BlendFactor(F(21)), testing::ExitedWithCode(23), "Unknown blend factor: 21");
    EXPECT_TRUE(IsDualSourceBlendFactor(F::Src1Color));
    EXPECT_TRUE(IsDualSourceBlendFactor(F::InvSrc1Alpha));
    EXPECT_FALSE(IsDualSourceBlendFactor(F::ConstantAlpha));
    EXPECT_EQ(BlendOp(AmdGpu::BlendControl::BlendFunc::ReverseSubtract),
              vk::BlendOp::eReverseSubtract);
    EXPECT_EXIT(BlendOp(AmdGpu::BlendControl::BlendFunc(5)), testing::ExitedWithCode(23),
                "Unknown blend op: 5");

    using B = vk::BlendFactor;
    using O = vk::BlendOp;
    // One blend equation before and after NormalizeMinMaxBlend: the format decides whether a
    // rewrite is allowed, and the expected fields repeat the input where none is.
    struct Case {
        NumberFormat format;
        O op;
        B src, dst;
        O expected_op;
        B expected_src, expected_dst;
    };
    // Vulkan's min and max ignore the blend factors, so a factor of Zero needs another form. Unorm
    // and Srgb values are never negative: min(src * 1, dst * 0) is 0, the same as Add with Zero
    // and Zero, and max(src * 0, dst * 1) is dst, the same as Add with Zero and One. The Float row
    // stays as it is because a source of -1 would make the minimum -1, not 0. One with One,
    // SrcAlpha with Zero, and Add also pass through unchanged.
    const Case cases[] = {
        {NumberFormat::Unorm, O::eMin, B::eOne, B::eZero, O::eAdd, B::eZero, B::eZero},
        {NumberFormat::Srgb, O::eMax, B::eZero, B::eOne, O::eAdd, B::eZero, B::eOne},
        {NumberFormat::Unorm, O::eMax, B::eOne, B::eOne, O::eMax, B::eOne, B::eOne},
        {NumberFormat::Float, O::eMin, B::eOne, B::eZero, O::eMin, B::eOne, B::eZero},
        {NumberFormat::Unorm, O::eMax, B::eSrcAlpha, B::eZero, O::eMax, B::eSrcAlpha, B::eZero},
        {NumberFormat::Unorm, O::eAdd, B::eOne, B::eZero, O::eAdd, B::eOne, B::eZero},
    };
    for (const auto& c : cases) {
        // NormalizeMinMaxBlend rewrites its first three arguments in place, so it gets copies of
        // the constant row.
        O op = c.op;
        B src = c.src;
        B dst = c.dst;
        NormalizeMinMaxBlend(op, src, dst, c.format);
        EXPECT_EQ(op, c.expected_op);
        EXPECT_EQ(src, c.expected_src);
        EXPECT_EQ(dst, c.expected_dst);
    }

    using L = AmdGpu::ColorControl::LogicOp;
    EXPECT_EQ(LogicOp(L::Copy), vk::LogicOp::eCopy);
    EXPECT_EQ(LogicOp(L::Equiv), vk::LogicOp::eEquivalent);
    // The warning prints the code in hexadecimal, but the fatal message prints it in decimal: 0x12
    // appears as 18.
    const std::string log = CaptureWarnings([] { EXPECT_EQ(LogicOp(L(0x5A)), vk::LogicOp::eXor); });
    EXPECT_NE(log.find("Unimplemented logic op 0x5a, using closest equivalent"), std::string::npos);
    EXPECT_EXIT(LogicOp(L(0x12)), testing::ExitedWithCode(23), "Unknown logic op 18");
}

TEST(LiverpoolToVkTest, SamplerStateAndSwizzles) {
    using C = AmdGpu::ClampMode;
    EXPECT_EQ(ClampMode(C::MirrorOnceLastTexel), vk::SamplerAddressMode::eMirrorClampToEdge);
    EXPECT_EQ(ClampMode(C::ClampBorder), vk::SamplerAddressMode::eClampToBorder);
    // Both substitutions write into one capture, so the log must hold both mode numbers, 4 and 7.
    // Each search starts at the beginning, so their order is not checked.
    const std::string log = CaptureWarnings([] {
        EXPECT_EQ(ClampMode(C::ClampHalfBorder), vk::SamplerAddressMode::eClampToBorder);
        EXPECT_EQ(ClampMode(C::MirrorOnceBorder), vk::SamplerAddressMode::eMirrorClampToEdge);
    });
    EXPECT_NE(log.find("Unimplemented clamp mode 4, using closest equivalent."), std::string::npos);
    EXPECT_NE(log.find("Unimplemented clamp mode 7, using closest equivalent."), std::string::npos);
    // Only the point or linear part survives the conversion. Vulkan keeps anisotropy in separate
    // sampler fields, so it cannot be read back from the filter.
    EXPECT_EQ(Filter(AmdGpu::Filter::AnisoPoint), vk::Filter::eNearest);
    EXPECT_EQ(Filter(AmdGpu::Filter::AnisoLinear), vk::Filter::eLinear);
    // Vulkan has no mipmap mode for "none". None becomes nearest, and the result alone does not
    // tell that mipmapping was off.
    EXPECT_EQ(MipFilter(AmdGpu::MipFilter::None), vk::SamplerMipmapMode::eNearest);
    EXPECT_EXIT(MipFilter(AmdGpu::MipFilter(3)), testing::ExitedWithCode(23), "Unreachable");
    EXPECT_EQ(BorderColor(AmdGpu::BorderColor::Custom), vk::BorderColor::eFloatCustomEXT);
    EXPECT_EQ(FilterMode(AmdGpu::FilterMode::Max), vk::SamplerReductionMode::eMax);
    EXPECT_EXIT(FilterMode(AmdGpu::FilterMode(3)), testing::ExitedWithCode(23), "Unreachable");

    using S = AmdGpu::CompSwizzle;
    // Selectors 2 and 9 name no component and fall back to identity rather than stopping. Identity
    // means the channel's own component, so g reads green and a reads alpha.
    const vk::ComponentMapping mapping = ComponentMapping({S::Alpha, S(2), S::One, S(9)});
    EXPECT_EQ(mapping.r, vk::ComponentSwizzle::eA);
    EXPECT_EQ(mapping.g, vk::ComponentSwizzle::eIdentity);
    EXPECT_EQ(mapping.b, vk::ComponentSwizzle::eOne);
    EXPECT_EQ(mapping.a, vk::ComponentSwizzle::eIdentity);
}

TEST(LiverpoolToVkTest, SampleCounts) {
    using E = vk::SampleCountFlagBits;
    // The count steps down to the largest supported one that does not exceed the request: 8 with
    // {1, 4} gives 4, and 2 with {1, 4} gives 1, never up to 4. An empty mask still yields one
    // sample for a request of 1.
    EXPECT_EQ(NumSamples(8, E::e1 | E::e4), E::e4);
    EXPECT_EQ(NumSamples(16, E::e2), E::e2);
    EXPECT_EQ(NumSamples(1, {}), E::e1);
    EXPECT_EQ(NumSamples(2, E::e1 | E::e4), E::e1);
    EXPECT_EQ(NumSamples(4, E::e1 | E::e4), E::e4);
    // RawNumSamples takes no support mask, so the caller gets exactly the count it asked for.
    EXPECT_EQ(RawNumSamples(16), E::e16);
    // 3 is not a power of two and has no Vulkan flag, so it stops instead of being rounded down.
    EXPECT_EXIT(NumSamples(3, E::e1), testing::ExitedWithCode(23), "Unreachable");
    EXPECT_EXIT(RawNumSamples(32), testing::ExitedWithCode(23), "Unreachable");
}

// One colour buffer and the clear value it must give. The two words are the raw clear registers,
// and expected holds the four channels in r, g, b, a order as raw 32-bit patterns, so float and
// integer results fit the same field.
struct ClearCase {
    const char* name;
    DataFormat format;
    u32 number_type; // colour-buffer encoding: 6 is sRGB
    u32 swap;
    u32 word0, word1;
    std::array<u32, 4> expected;
    const char* log; // expected error line, or nullptr for none
};

// Gives the bit pattern of a float for the tables: F(1) is 0x3F800000. F(0) is plain 0, so the
// rows may use either, but negative zero would be 0x80000000 and would not match.
u32 F(float f) {
    return std::bit_cast<u32>(f);
}

// Converts each row and checks both the value and the log. The checks do not end the loop, so one
// run reports every bad row by name.
void ExpectClearValues(std::span<const ClearCase> cases) {
    for (const auto& c : cases) {
        AmdGpu::ColorBuffer cb{};
        cb.info.format = u32(c.format);
        cb.info.number_type = c.number_type;
        cb.info.comp_swap = c.swap;
        cb.clear_word0 = c.word0;
        cb.clear_word1 = c.word1;
        vk::ClearColorValue value;
        const std::string log = CaptureWarnings([&] { value = ColorBufferClearValue(cb); });
        // Reading the union as integers compares exact bits, with no float tolerance.
        const std::array<u32, 4> actual = value.uint32;
        EXPECT_EQ(actual, c.expected) << c.name;
        if (c.log) {
            EXPECT_NE(log.find(std::string("<Error> liverpool_to_vk.cpp:")), std::string::npos)
                << c.name;
            EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
        } else {
            // A row without an expected message must be silent, so a stray warning fails it even
            // when the value is right.
            EXPECT_TRUE(log.empty()) << c.name << ": " << log;
        }
    }
}

TEST(LiverpoolToVkTest, ColorBufferClearValues) {
    // Channels fill from the low bits in most layouts. For 8888, 0xFF0000FF has 0xFF in the lowest
    // byte (red) and in the highest (alpha); swap 1 exchanges red and blue. The 10-bit snorm field
    // 0x3FF is -1 in two's complement, hence -1/511. The 32x4 layout has only two words for four
    // channels: word0 serves the first three and word1 alpha. In the 16x4 float row, 0xC0003C00
    // gives 0x3C00 = 1 and then 0xC000 = -2. A single 8-bit uint channel is not masked, so 0x1234
    // stays whole.
    const ClearCase cases[] = {
        {"8888 unorm",
         DataFormat::Format8_8_8_8,
         0,
         0,
         0xFF0000FF,
         0,
         {F(1), F(0), F(0), F(1)},
         nullptr},
        {"8888 unorm swap 1",
         DataFormat::Format8_8_8_8,
         0,
         1,
         0xFF0000FF,
         0,
         {F(0), F(0), F(1), F(1)},
         nullptr},
        {"8888 uint", DataFormat::Format8_8_8_8, 4, 0, 0x04030201, 0, {1, 2, 3, 4}, nullptr},
        {"2_10_10_10 snorm",
         DataFormat::Format2_10_10_10,
         1,
         0,
         0x3FF,
         0,
         {F(-1.0f / 511.0f), F(0), F(0), F(0)},
         nullptr},
        {"32x4 uint", DataFormat::Format32_32_32_32, 4, 0, 5, 7, {5, 5, 5, 7}, nullptr},
        {"32x4 float",
         DataFormat::Format32_32_32_32,
         7,
         0,
         F(0.5f),
         F(2.0f),
         {F(0.5f), F(0.5f), F(0.5f), F(2.0f)},
         nullptr},
        {"16 srgb",
         DataFormat::Format16,
         6,
         0,
         0xFFFF,
         0,
         {0, 0, 0, 0},
         "Unsupported number type Srgb for format Format16"},
        {"16 float", DataFormat::Format16, 7, 0, 0x3C00, 0, {F(1), 0, 0, 0}, nullptr},
        {"16_16 uint", DataFormat::Format16_16, 4, 0, 0xFFFF0001, 0, {1, 0xFFFF, 0, 0}, nullptr},
        {"16x4 float",
         DataFormat::Format16_16_16_16,
         7,
         0,
         0xC0003C00,
         0x00003800,
         {F(1), F(-2), F(0.5f), F(0)},
         nullptr},
        {"8 float warns",
         DataFormat::Format8,
         7,
         0,
         0xFF,
         0,
         {0, 0, 0, 0},
         "Unsupported number type Float for format Format8"},
        {"8 uint keeps the word", DataFormat::Format8, 4, 0, 0x1234, 0, {0x1234, 0, 0, 0}, nullptr},
        {"8_8 uscaled warns",
         DataFormat::Format8_8,
         2,
         0,
         0xFFFF,
         0,
         {0, 0, 0, 0},
         "Unsupported number type Uscaled for format Format8_8"},
        {"32 unorm warns",
         DataFormat::Format32,
         0,
         0,
         1,
         0,
         {0, 0, 0, 0},
         "Unsupported number type Unorm for format Format32"},
        {"10_11_11 any type",
         DataFormat::Format10_11_11,
         4,
         0,
         0x3C0u | 0x3C0u << 11 | 0x1E0u << 22,
         0,
         {F(1), F(1), F(1), 0},
         nullptr},
        {"565", DataFormat::Format5_6_5, 0, 0, 0xF800, 0, {F(1), F(0), F(0), 0}, nullptr},
        {"1555 alpha bit", DataFormat::Format1_5_5_5, 0, 0, 0x801F, 0, {0, 0, F(1), F(1)}, nullptr},
        {"5551", DataFormat::Format5_5_5_1, 0, 0, 0x0001, 0, {F(1), F(0), F(0), F(0)}, nullptr},
        {"4444", DataFormat::Format4_4_4_4, 0, 0, 0xF000, 0, {F(0), F(0), F(1), F(0)}, nullptr},
        {"unsupported format",
         DataFormat::Format8_24,
         0,
         0,
         0xFFFFFFFF,
         0,
         {0, 0, F(0), F(0)},
         "Unsupported color buffer format: Format8_24"},
        {"unnamed format",
         DataFormat(15),
         0,
         0,
         0,
         0,
         {0, 0, 0, F(1)},
         "Unsupported color buffer format: Unknown(15)"},
    };
    // A number type that its format does not support logs an error and gives four zeros; it does
    // not stop the process.
    ExpectClearValues(cases);
}

// Layouts the table above leaves out, with values whose encodings are exact:
// 11-bit float 1.0 = 0x3C0 and 2.0 = 0x400.
TEST(LiverpoolToVkTest, MoreClearLayouts) {
    // In the snorm row, 0x817F splits into 0x7F = 127/127 and 0x81 = -127/127. In the 11_11_10
    // row, 0x400 in the top field gives red 2 and 0x3C0 from bit 10 gives green 1. The 8888 sRGB
    // row uses only 0 and 1, which the sRGB curve leaves unchanged, so it shows that the type is
    // accepted but not how values between are converted.
    const ClearCase cases[] = {
        {"8_8 snorm", DataFormat::Format8_8, 1, 0, 0x817F, 0, {F(1), F(-1), 0, 0}, nullptr},
        {"16x4 unorm",
         DataFormat::Format16_16_16_16,
         0,
         0,
         0x0000FFFF,
         0xFFFF0000,
         {F(1), F(0), F(0), F(1)},
         nullptr},
        {"32_32 float",
         DataFormat::Format32_32,
         7,
         0,
         F(0.25f),
         F(4),
         {F(0.25f), F(4), 0, 0},
         nullptr},
        {"8888 srgb",
         DataFormat::Format8_8_8_8,
         6,
         0,
         0xFF0000FF,
         0,
         {F(1), F(0), F(0), F(1)},
         nullptr},
        {"11_11_10 exchanges red and blue",
         DataFormat::Format11_11_10,
         0,
         0,
         0x3C0u << 10 | 0x400u << 21,
         0,
         {F(2), F(1), F(0), 0},
         nullptr},
        {"16_16 srgb warns",
         DataFormat::Format16_16,
         6,
         0,
         0xFFFFFFFF,
         0,
         {0, 0, 0, 0},
         "Unsupported number type Srgb for format Format16_16"},
        {"32_32 snorm warns",
         DataFormat::Format32_32,
         1,
         0,
         1,
         1,
         {0, 0, 0, 0},
         "Unsupported number type Snorm for format Format32_32"},
    };
    ExpectClearValues(cases);
}

TEST(FormatTableTest, ListAndTable) {
    const auto list = SurfaceFormats();
    ASSERT_EQ(list.size(), 80u);
    // Strictly rising keys prove both the order and that no pair is listed twice. Number formats
    // stay below 16, so the key is unique: data format 1 with number format 2 gives 18.
    for (std::size_t i = 1; i < list.size(); ++i) {
        const auto key = [](const SurfaceFormatEntry& e) {
            return u32(e.data_format) * 16 + u32(e.number_format);
        };
        EXPECT_LT(key(list[i - 1]), key(list[i])) << i;
    }
    u32 defined = 0;
    // Walks all 1024 cells, not just the listed ones, so a stray format in a cell that the list
    // does not name is caught too.
    for (u32 d = 0; d < 64; ++d) {
        for (u32 n = 0; n < 16; ++n) {
            vk::Format listed = vk::Format::eUndefined;
            for (const auto& e : list) {
                if (u32(e.data_format) == d && u32(e.number_format) == n) {
                    listed = e.vk_format;
                }
            }
            EXPECT_EQ(surface_format_table[d][n], listed) << d << " " << n;
            defined += listed != vk::Format::eUndefined;
        }
    }
    // The 80 entries yield only 67 real formats, so being listed does not by itself mean that a
    // pair has one.
    EXPECT_EQ(defined, 67u);

    // Feature sets: by number format, with the three overriding groups.
    for (const auto& e : list) {
        vk::FormatFeatureFlags2 expected;
        // First step: the number format picks the feature set.
        switch (e.number_format) {
        case NumberFormat::Uscaled:
        case NumberFormat::Sscaled:
        case NumberFormat::SnormNz:
            expected = SampledVertexFeatures;
            break;
        case NumberFormat::Srgb:
            expected = SampledRenderFeatures;
            break;
        case NumberFormat::Ubnorm:
        case NumberFormat::UbnormNz:
        case NumberFormat::Ubint:
        case NumberFormat::Unscaled:
            expected = SampledCopyFeatures;
            break;
        default:
            expected = FullColorFeatures;
        }
        // Second step: the data format overrides the first. An Srgb entry with a data format of 34
        // or more therefore ends with SampledCopyFeatures, not SampledRenderFeatures.
        const u32 d = u32(e.data_format);
        if (e.data_format == DataFormat::Format32_32_32) {
            expected = SampledVertexFeatures;
        } else if (d >= 16 && d <= 19) {
            expected = PackedColorFeatures;
        } else if (d >= 34) {
            expected = SampledCopyFeatures;
        }
        EXPECT_EQ(e.required_features, expected) << d << " " << u32(e.number_format);
    }
}

TEST(FormatTableTest, Lookups) {
    std::string log = CaptureWarnings([] {
        EXPECT_EQ(SurfaceFormat(DataFormat::FormatInvalid, NumberFormat::Float),
                  vk::Format::eUndefined);
    });
    // An invalid data format is an expected input and returns eUndefined silently; a valid format
    // with an unmapped number type, as in the next call, also warns.
    EXPECT_TRUE(log.empty());
    log = CaptureWarnings([] {
        EXPECT_EQ(SurfaceFormat(DataFormat::Format8, NumberFormat::Uscaled),
                  vk::Format::eUndefined);
    });
    EXPECT_NE(log.find("Unknown data_format=1 and num_format=2, falling back to eUndefined"),
              std::string::npos);
    // Outside the 64 x 16 table: no format, nothing read past it.
    log = CaptureWarnings([] {
        // Each call is one past the end of one index. The second needs its own check: row 1,
        // column 16 would fall on row 2, column 0, and return another format's entry.
        EXPECT_EQ(SurfaceFormat(DataFormat(64), NumberFormat::Unorm), vk::Format::eUndefined);
        EXPECT_EQ(SurfaceFormat(DataFormat::Format8, NumberFormat(16)), vk::Format::eUndefined);
    });
    EXPECT_NE(log.find("Unknown data_format=64 and num_format=0"), std::string::npos);
    EXPECT_EQ(SurfaceFormat(DataFormat::Format16_16_16_16, NumberFormat::SnormNz),
              vk::Format::eR16G16B16A16Snorm);
    // BC6 holds half floats whatever the number format says; Unorm and Snorm only choose between
    // its unsigned and signed variants.
    EXPECT_EQ(SurfaceFormat(DataFormat::FormatBc6, NumberFormat::Unorm),
              vk::Format::eBc6HUfloatBlock);
    EXPECT_EQ(SurfaceFormat(DataFormat::FormatBc6, NumberFormat::Snorm),
              vk::Format::eBc6HSfloatBlock);
    EXPECT_EQ(SurfaceFormat(DataFormat::Format2_10_10_10, NumberFormat::Snorm),
              vk::Format::eA2B10G10R10SnormPack32);

    using Z = AmdGpu::DepthBuffer::ZFormat;
    using S = AmdGpu::DepthBuffer::StencilFormat;
    EXPECT_EQ(DepthFormats().size(), 6u);
    // A stencil buffer without depth still gets a combined format, so the image has a depth part
    // that the guest did not ask for. Only when both are invalid is there no format.
    EXPECT_EQ(DepthFormat(Z::Invalid, S::Stencil8), vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(DepthFormat(Z::Invalid, S::Invalid), vk::Format::eUndefined);
    EXPECT_EQ(DepthFormat(Z::Z16, S::Stencil8), vk::Format::eD16UnormS8Uint);
    EXPECT_EXIT(DepthFormat(Z(2), S::Invalid), testing::ExitedWithCode(23),
                "Assertion Failed!\nUnknown z_format=2 and stencil_format=0");

    // The channel width decides: 32-bit formats, integer or float, become D32, and 16-bit unorm
    // becomes D16. An 8-bit format has no depth counterpart and stops.
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR32Uint), vk::Format::eD32Sfloat);
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR32Sfloat), vk::Format::eD32Sfloat);
    EXPECT_EQ(PromoteFormatToDepth(vk::Format::eR16Unorm), vk::Format::eD16Unorm);
    EXPECT_EXIT(PromoteFormatToDepth(vk::Format::eR8Unorm), testing::ExitedWithCode(23),
                "Unreachable code!\nUnexpected depth format R8Unorm");
    // The parentheses are escaped because the expected text is a regular expression; unescaped
    // they would form a group and not match the printed ones.
    EXPECT_EXIT(PromoteFormatToDepth(vk::Format(0x7FFFFFF0)), testing::ExitedWithCode(23),
                "Unexpected depth format invalid \\( 7ffffff0 \\)");
}

TEST(FormatTableTest, OneCellMayBeRemapped) {
    // The single change instance creation may make on a device that lacks the
    // snorm format's features.
    auto& cell = surface_format_table[u32(DataFormat::Format2_10_10_10)][u32(NumberFormat::Snorm)];
    // cell refers into the live table, so the assignment below is seen by the very next
    // SurfaceFormat call.
    const vk::Format saved = cell;
    cell = vk::Format::eA2B10G10R10UnormPack32;
    EXPECT_EQ(SurfaceFormat(DataFormat::Format2_10_10_10, NumberFormat::Snorm),
              vk::Format::eA2B10G10R10UnormPack32);
    // Other tests in this process read the same cell and expect the snorm format, so it must be
    // restored. The check above is an EXPECT, which does not return on failure, so this line is
    // still reached.
    cell = saved;
}

} // namespace

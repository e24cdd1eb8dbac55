/*
 * Checks how packed descriptor words for buffers, images and samplers decode into addresses,
 * sizes, formats, swizzles and filters. The buffers, the samplers and one image are built from raw
 * dwords copied bit for bit into the descriptor type, so those tests pin the bit layout as well as
 * the accessors. The other images start zeroed and get their fields set by name, which tests the
 * derived values apart from the layout. One test switches the shared no_msaa flag and has to put
 * it back, because a later test uses MSAA images too.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "video_core/amdgpu/resource.h"

namespace {

using namespace AmdGpu;

// N is deduced from the array, so the caller names just the descriptor type. T has to be trivially
// copyable for the byte copy to be valid.
template <typename T, std::size_t N>
T FromDwords(const u32 (&dwords)[N]) {
    // A 4-dword array cannot be turned into an 8-dword descriptor by mistake: the mismatch fails
    // to compile instead of reading past the array.
    static_assert(sizeof(T) == N * 4);
    T value;
    // Copying the bytes avoids the aliasing and alignment problems of reading the array through a
    // cast pointer.
    std::memcpy(&value, dwords, sizeof(T));
    return value;
}

// V#: dword 1 bits 16-29 stride, dword 2 records, dword 3 selectors/formats.
Buffer MakeBuffer(u32 stride, u32 records, u32 num_format, u32 data_format) {
    // num_format has bits 12-14 and data_format starts at bit 15, so a num_format of 8 would land
    // in the data format. Stride must likewise stay at or below 0x3FFF to keep out of bits 30 and
    // 31.
    const u32 dwords[4] = {0x1000, stride << 16, records, num_format << 12 | data_format << 15};
    return FromDwords<Buffer>(dwords);
}

TEST(DescriptorTest, BufferFields) {
    // Dword 1 supplies address bits 32-39 from its low byte (0x12) and the stride from bit 16 up
    // (0x30). The 0xFF between them belongs to neither, so a mask that is too wide shows up in the
    // results.
    const u32 dwords[4] = {0x89ABCDEF, 0x0030FF12, 16, 0x4 | 5 << 3 | 6 << 6 | 7 << 9 | 2 << 19};
    const auto buffer = FromDwords<Buffer>(dwords);
    EXPECT_EQ(buffer.Address(), 0x1289ABCDEFull); // 40 bits of qword 0
    EXPECT_EQ(buffer.GetStride(), 0x30u);
    // The element size is stored as an index, not in bytes: index 2 at bit 19 of dword 3 stands
    // for 8 bytes.
    EXPECT_EQ(buffer.ElementSizeBytes(), 8u);
    // The 3-bit selectors 4, 5, 6 and 7 packed from bit 0 of dword 3 are red, green, blue and
    // alpha.
    const CompMapping expected{CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue,
                               CompSwizzle::Alpha};
    EXPECT_EQ(buffer.DstSelect(), expected);

    // With stride 0 the record count is itself the size in bytes; otherwise the size is stride
    // times records, as in 12 * 16 = 192.
    EXPECT_EQ(MakeBuffer(0, 16, 0, 0).GetSize(), 16u);
    EXPECT_EQ(MakeBuffer(12, 16, 0, 0).GetSize(), 192u);
    // The largest stride and record count give a product far beyond 32 bits, so the multiplication
    // has to be done in 64 bits.
    EXPECT_EQ(MakeBuffer(0x3FFF, 0xFFFFFFFF, 0, 0).GetSize(), 0x3FFFull * 0xFFFFFFFFull);
}

TEST(DescriptorTest, NumberFormatRefinement) {
    struct Case {
        u32 stored;
        DataFormat data;
        NumberFormat buffer; // as a V# (stored 0..7 only)
        NumberFormat image;
    };
    // The stored number format is refined by the data format. Stored 0 reads as Uint for 32-bit
    // components but Unorm for 8_8_8_8, and stored 7 is Float for Format16 but Uint for Format8.
    // Stored 2 and 4 both end up as Uint, 3 and 5 both as Sint.
    const Case cases[] = {
        {0, DataFormat::Format32_32_32_32, NumberFormat::Uint, NumberFormat::Uint},
        {0, DataFormat::Format32, NumberFormat::Uint, NumberFormat::Uint},
        {0, DataFormat::Format8_8_8_8, NumberFormat::Unorm, NumberFormat::Unorm},
        {1, DataFormat::Format8, NumberFormat::Snorm, NumberFormat::Snorm},
        {2, DataFormat::Format16, NumberFormat::Uint, NumberFormat::Uint},
        {3, DataFormat::Format16, NumberFormat::Sint, NumberFormat::Sint},
        {4, DataFormat::Format16, NumberFormat::Uint, NumberFormat::Uint},
        {5, DataFormat::Format16, NumberFormat::Sint, NumberFormat::Sint},
        {6, DataFormat::Format8, NumberFormat::Sint, NumberFormat::Sint},
        {7, DataFormat::Format8, NumberFormat::Uint, NumberFormat::Uint},
        {7, DataFormat::Format16, NumberFormat::Float, NumberFormat::Float},
    };
    for (const auto& c : cases) {
        // Stride and record count are arbitrary here; the two format fields are what the
        // expectation depends on.
        EXPECT_EQ(MakeBuffer(4, 1, c.stored, u32(c.data)).GetNumberFmt(), c.buffer)
            << c.stored << " " << NameOf(c.data);
        Image image{};
        image.num_format = c.stored;
        image.data_format = u32(c.data);
        EXPECT_EQ(image.GetNumberFmt(), c.image) << c.stored << " " << NameOf(c.data);
    }

    struct ImageCase {
        NumberFormat stored;
        DataFormat data;
        NumberFormat expected;
    };
    // These stored values do not fit the 3-bit field of a buffer, so they are tried on images
    // alone. Srgb falls back to Unorm for BC4 and BC6 but stays for BC7 and 8_8_8_8. Ubnorm
    // becomes Unorm, while Ubint and the raw value 8 come back unchanged.
    const ImageCase image_cases[] = {
        {NumberFormat::Srgb, DataFormat::FormatBc6, NumberFormat::Unorm},
        {NumberFormat::Srgb, DataFormat::FormatBc4, NumberFormat::Unorm},
        {NumberFormat::Srgb, DataFormat::FormatBc7, NumberFormat::Srgb},
        {NumberFormat::Srgb, DataFormat::Format8_8_8_8, NumberFormat::Srgb},
        {NumberFormat::Ubnorm, DataFormat::Format8, NumberFormat::Unorm},
        {NumberFormat::Ubint, DataFormat::Format8, NumberFormat::Ubint},
        {NumberFormat(8), DataFormat::Format8, NumberFormat(8)},
    };
    for (const auto& c : image_cases) {
        Image image{};
        image.num_format = u32(c.stored);
        image.data_format = u32(c.data);
        EXPECT_EQ(image.GetNumberFmt(), c.expected) << u32(c.stored) << " " << NameOf(c.data);
    }
}

TEST(DescriptorTest, ImageFieldsAndDstSelect) {
    // dword 1: data format 10, number format 9; dword 2: width-1 = 1919,
    // height-1 = 1079; dword 3: selectors A,A,A,A, tiling 14, type 9.
    const u32 dwords[8] = {0x1234,
                           10u << 20 | 9u << 26,
                           1919u | 1079u << 14,
                           0xFFFu | 14u << 20 | 9u << 28,
                           0 | 2047u << 13,
                           3 | 5u << 13,
                           1u << 24,
                           0};
    // Not const, because the loop at the end rewrites its data format and selectors.
    auto image = FromDwords<Image>(dwords);
    // The address is stored in units of 256 bytes, so 0x1234 becomes 0x123400.
    EXPECT_EQ(image.Address(), 0x123400ull);
    EXPECT_EQ(image.Width(), 1920u);
    EXPECT_EQ(image.Height(), 1080u);
    // Pitch is stored minus one like width and height: 2047 at bit 13 of dword 4 gives 2048.
    EXPECT_EQ(image.Pitch(), 2048u);
    EXPECT_EQ(image.base_array, 3u);
    EXPECT_EQ(image.last_array, 5u);
    EXPECT_EQ(image.GetTileMode(), TileMode::Thin2DThin);
    EXPECT_EQ(image.GetType(), ImageType::Color2D);
    EXPECT_EQ(image.alt_tile_mode, 1u);

    using enum CompSwizzle;
    struct Case {
        DataFormat data;
        CompMapping stored;
        CompMapping expected;
    };
    // The stored selectors are translated to the component order of the data format. 5_6_5 swaps
    // red and blue and leaves the constant One alone; 4_4_4_4 turns red into green, green into
    // blue, blue into alpha and alpha into red. Format16 with alpha in all four places reads red
    // instead, while 8_8_8_8 keeps the same selectors.
    const Case cases[] = {
        {DataFormat::Format16, {Alpha, Alpha, Alpha, Alpha}, {Red, Red, Red, Red}},
        {DataFormat::Format8_8_8_8, {Alpha, Alpha, Alpha, Alpha}, {Alpha, Alpha, Alpha, Alpha}},
        {DataFormat::Format5_6_5, {Red, Green, Blue, One}, {Blue, Green, Red, One}},
        {DataFormat::Format10_10_10_2, {Red, Green, Blue, Alpha}, {Alpha, Blue, Green, Red}},
        {DataFormat::Format4_4_4_4, {Red, Green, Blue, Alpha}, {Green, Blue, Alpha, Red}},
    };
    for (const auto& c : cases) {
        image.data_format = u32(c.data);
        image.dst_sel_x = u32(c.stored.r);
        image.dst_sel_y = u32(c.stored.g);
        image.dst_sel_z = u32(c.stored.b);
        image.dst_sel_w = u32(c.stored.a);
        EXPECT_EQ(image.DstSelect(), c.expected) << NameOf(c.data);
    }
}

TEST(DescriptorTest, MsaaTypesUnderNoMsaa) {
    Image image{};
    image.type = u32(ImageType::Color2DMsaaArray);
    // For an MSAA type last_level holds the base-2 logarithm of the sample count, so 2 means 4
    // samples.
    image.last_level = 2;
    EXPECT_EQ(image.NumSamples(), 4u);
    // The flag changes what the getters report, not the stored type: the MSAA types appear as
    // their single-sample counterparts with 1 sample.
    no_msaa = true;
    EXPECT_EQ(image.GetType(), ImageType::Color2DArray);
    EXPECT_EQ(image.NumSamples(), 1u);
    image.type = u32(ImageType::Color2DMsaa);
    EXPECT_EQ(image.GetType(), ImageType::Color2D);
    // The flag lives outside the image and outlasts this test, so it must be cleared here. The
    // same image then reports its MSAA type again.
    no_msaa = false;
    EXPECT_EQ(image.GetType(), ImageType::Color2DMsaa);
}

TEST(DescriptorTest, BankSwizzle) {
    struct Case {
        const char* name;
        u32 alt;
        TileMode mode;
        DataFormat data;
        ImageType type;
        u32 last_level;
        u8 expected;
    };
    // A swizzle of 0 is expected when alternative tiling is off, the format is invalid, or the
    // tile mode is 1D or linear. The other rows should all take it from the address.
    const Case cases[] = {
        {"alternative tiling off", 0, TileMode::Thin2DThin, DataFormat::Format8_8_8_8,
         ImageType::Color2D, 0, 0},
        {"2D thin, 32 bpp", 1, TileMode::Thin2DThin, DataFormat::Format8_8_8_8, ImageType::Color2D,
         0, 3},
        {"no format", 1, TileMode::Thin2DThin, DataFormat::FormatInvalid, ImageType::Color2D, 0, 0},
        {"1D tiling", 1, TileMode::Thin1DThin, DataFormat::Format8_8_8_8, ImageType::Color2D, 0, 0},
        {"linear", 1, TileMode::DisplayLinearAligned, DataFormat::Format8, ImageType::Color2D, 0,
         0},
        // 16 bpp: macro mode 1, 8 banks.
        {"16 bpp", 1, TileMode::Thin2DThin, DataFormat::Format5_6_5, ImageType::Color2D, 0, 3},
        // 128 bpp, 4 samples: macro mode 4, 8 banks.
        {"msaa 128 bpp", 1, TileMode::Thin2DThin, DataFormat::Format32_32_32_32,
         ImageType::Color2DMsaa, 2, 3},
        // PRT: macro mode 10, 8 banks.
        {"prt", 1, TileMode::Thin2DThinPrt, DataFormat::Format8_8_8_8, ImageType::Color2D, 0, 3},
        // BC1 has 32-byte tiles: mode 0, 8 banks.
        {"bc1", 1, TileMode::Thin2DThin, DataFormat::FormatBc1, ImageType::Color2D, 0, 3},
        // 32 bpp through the same-size twin of 10_10_10_2.
        {"twin format", 1, TileMode::Thin2DThin, DataFormat::Format10_10_10_2, ImageType::Color2D,
         0, 3},
    };
    for (const auto& c : cases) {
        Image image{};
        // 0x1234 >> 4 is 0x123, whose low bits give 3 with 4 banks as well as with 8. The table
        // therefore shows whether a swizzle applies, and the PRT checks below tell the bank counts
        // apart.
        image.base_address = 0x1234;
        image.alt_tile_mode = c.alt;
        image.tiling_index = u32(c.mode);
        image.data_format = u32(c.data);
        image.type = u32(c.type);
        image.last_level = c.last_level;
        EXPECT_EQ(image.GetBankSwizzle(), c.expected) << c.name;
    }
    // The bank count masks the address bits: 0x1274 >> 4 is 0x127, so 8
    // banks give 7 and 4 banks give 3. A PRT 128 bpp 8-sample surface has
    // macro mode 12 with 4 alternative banks.
    Image prt{};
    prt.base_address = 0x1274;
    prt.alt_tile_mode = 1;
    prt.tiling_index = u32(TileMode::Thin2DThinPrt);
    prt.data_format = u32(DataFormat::Format32_32_32_32);
    prt.type = u32(ImageType::Color2DMsaa);
    // With the MSAA type set above, 3 means 2^3 = 8 samples.
    prt.last_level = 3;
    EXPECT_EQ(prt.GetBankSwizzle(), 3);
    prt.data_format = u32(DataFormat::Format8_8_8_8); // macro mode 10, 8 banks
    EXPECT_EQ(prt.GetBankSwizzle(), 7);
}

TEST(DescriptorTest, Sampler) {
    // dword 0: clamp 1/2/6, aniso ratio r at bits 9-11, depth compare 3;
    // dword 1: min LOD 1.5, max LOD 13.0; dword 2: LOD bias -1.0, filters.
    const auto make = [](u32 ratio) {
        // LODs are fixed point with 8 fraction bits: 384 / 256 = 1.5 and 3328 / 256 = 13.0. The
        // bias is a 14-bit two's complement number, so 0x4000 - 256 is -256, or -1.0. A ratio
        // above 7 would spill into the depth compare field.
        const u32 dwords[4] = {1 | 2 << 3 | 6 << 6 | ratio << 9 | 3 << 12, 384u | 3328u << 12,
                               (0x4000u - 256) | 3u << 20 | 1u << 22 | 2u << 26, 7u | 3u << 30};
        return FromDwords<Sampler>(dwords);
    };
    const Sampler sampler = make(4);
    EXPECT_EQ(sampler.clamp_x, ClampMode::Mirror);
    EXPECT_EQ(sampler.clamp_y, ClampMode::ClampLastTexel);
    EXPECT_EQ(sampler.clamp_z, ClampMode::ClampBorder);
    EXPECT_EQ(sampler.depth_compare_func, DepthCompare::LessEqual);
    EXPECT_EQ(sampler.MinLod(), 1.5f);
    EXPECT_EQ(sampler.MaxLod(), 13.0f);
    EXPECT_EQ(sampler.LodBias(), -1.0f);
    EXPECT_EQ(sampler.xy_mag_filter, Filter::AnisoLinear);
    EXPECT_EQ(sampler.xy_min_filter, Filter::Bilinear);
    EXPECT_EQ(sampler.mip_filter, MipFilter::Linear);
    EXPECT_EQ(sampler.border_color_ptr, 7u);
    EXPECT_EQ(sampler.border_color_type, BorderColor::Custom);

    // The ratio field is an exponent: 0 to 4 stand for 2^0 to 2^4.
    const float expected[] = {1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
    for (u32 ratio = 0; ratio < 5; ++ratio) {
        EXPECT_EQ(make(ratio).MaxAniso(), expected[ratio]);
    }
    // 5 and 7 fit the 3-bit field but have no anisotropy value, so MaxAniso ends the process with
    // code 23. EXPECT_EXIT runs the call in a child process, and the test itself carries on.
    EXPECT_EXIT(make(5).MaxAniso(), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(make(7).MaxAniso(), testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace

// Image descriptions from display buffers, colour and depth targets and
// T#s; overlap tests; format compatibility and alias extents.
#include <cstring>

#include <gtest/gtest.h>

#include "core/libraries/videoout/buffer.h"
#include "shader_recompiler/info.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::TileMode;
using F = vk::Format;

// The pitch equals the width, so extra size in the results comes from padding in the description.
// The tests pass tiling 1 for a linear buffer and 0 for a tiled one.
Libraries::VideoOut::BufferAttributeGroup Display(u32 width, u32 height, u32 tiling) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = 0x80000000;
    group.attrib.tiling_mode = tiling;
    group.attrib.width = width;
    group.attrib.height = height;
    group.attrib.pitch_in_pixel = width;
    return group;
}

// Width, height and pitch are stored minus one, so callers give real sizes. depth_field and
// last_level go in unchanged and are also one below the count: 2047 means 2048 array layers, and 8
// means nine levels.
AmdGpu::Image Sharp(u32 width, u32 height, DataFormat format, TileMode mode, ImageType type,
                    u32 depth_field = 0, u32 last_level = 0) {
    AmdGpu::Image image{};
    image.base_address = 0x100000;
    image.data_format = static_cast<u32>(format);
    image.num_format = 0;
    image.width = width - 1;
    image.height = height - 1;
    image.pitch = width - 1;
    image.tiling_index = static_cast<u32>(mode);
    image.type = static_cast<u32>(type);
    image.depth = depth_field;
    image.last_level = last_level;
    return image;
}

// Both tile_max values are stored raw and are one below the count. Pitch counts units of 8 texels,
// so 8 gives (8 + 1) x 8 = 72; slice counts tiles of 64 elements, so 255 gives 256 x 64 = 16384.
AmdGpu::ColorBuffer ColorTarget(DataFormat format, u32 pitch_tile_max, u32 slice_tile_max,
                                TileMode mode) {
    AmdGpu::ColorBuffer buffer{};
    buffer.base_address = 0x1000;
    buffer.info.format = static_cast<u32>(format);
    buffer.attrib.tile_mode_index = static_cast<u32>(mode);
    buffer.pitch.tile_max = pitch_tile_max;
    buffer.slice.tile_max = slice_tile_max;
    return buffer;
}

TEST(ImageInfoTest, DisplayBuffers) {
    const ImageInfo linear(Display(1920, 1080, 1), 0x200000);
    // 1920 x 1080 x 4 bytes, with no padding.
    EXPECT_EQ(linear.guest_size, 8294400u);
    EXPECT_EQ(linear.pitch, 1920u);
    EXPECT_EQ(linear.pixel_format, F::eR8G8B8A8Srgb);
    EXPECT_FALSE(linear.IsTiled());
    const ImageInfo tiled(Display(1920, 1080, 0), 0x200000);
    // Tiling pads the height from 1080 to 1088 rows: 1920 x 1088 x 4 = 8355840.
    EXPECT_EQ(tiled.guest_size, 8355840u);
    EXPECT_EQ(tiled.tile_mode, TileMode::Display2DThin);
    EXPECT_TRUE(tiled.IsValid());
    // A width whose padding would wrap is refused, not shrunk.
    const ImageInfo wrapped(Display(0xFFFFFFF0u, 4, 0), 0x200000);
    // Rounding 0xFFFFFFF0 up to a multiple of 32, or of a larger power of two, reaches 2^32, which
    // 32 bits hold as 0.
    EXPECT_FALSE(wrapped.IsValid());
    EXPECT_EQ(wrapped.guest_size, 0u);
}

TEST(ImageInfoTest, CubeLayersAndPow2Padding) {
    const Shader::ImageResource desc{};
    AmdGpu::Image cube =
        Sharp(64, 64, DataFormat::Format8_8_8_8, TileMode::Thin1DThin, ImageType::Cube, 1);
    // A depth field of 1 means two cubes of six faces each, 12 layers. With pow2pad the count
    // rises to the next power of two, 16. Faces are treated as plain layers, so the type becomes
    // Color2D.
    EXPECT_EQ(ImageInfo(cube, desc).layers, 12u);
    EXPECT_EQ(ImageInfo(cube, desc).type, ImageType::Color2D);
    cube.pow2pad = 1;
    EXPECT_EQ(ImageInfo(cube, desc).layers, 16u);
}

TEST(ImageInfoTest, TsharpLevelsAndFastPath) {
    const Shader::ImageResource desc{};
    AmdGpu::Image bc =
        Sharp(256, 256, DataFormat::FormatBc3, TileMode::Thin1DThin, ImageType::Color2D, 0, 15);
    bc.pow2pad = 1;
    const ImageInfo info(bc, desc);
    // The descriptor asks for 16 levels, but 256 halves down to 1 in nine steps counting the
    // first, so the count is clamped.
    EXPECT_EQ(info.levels, 9u);
    EXPECT_TRUE(info.IsBlockCompressed());
    // The table is indexed by the base-2 logarithm of the size: 256 is 2^8.
    EXPECT_EQ(info.guest_size, Pow2Bcn128ImageTable[8].guest_size);
    // The per-level computation gives the same answer.
    ImageInfo slow = info;
    slow.properties &= ~ImageInfo::Pow2Padded;
    slow.UpdateSize();
    u32 size = 0;
    u32 mask = 0;
    MipLayout mips{};
    ComputeImageSize(256, 256, 1, 9, 1, 128, 1, true, true, false, TileMode::Thin1DThin,
                     AmdGpu::ArrayMode::Array1DTiledThin1, &size, &mask, mips.data());
    EXPECT_EQ(info.mips_layout, mips);
}

TEST(ImageInfoTest, LinearEightBitColourTarget) {
    // Pitch 72 grows to 128 (64-texel alignment), then to 256 so that a
    // 3-row slice is a multiple of 256 elements.
    const auto buffer = ColorTarget(DataFormat::Format8, 8, 0, TileMode::DisplayLinearAligned);
    // The extent packs width in the low 16 bits and height in the high 16: 72 x 3.
    const ImageInfo info(buffer, AmdGpu::CbDbExtent{72u | (3u << 16)});
    EXPECT_EQ(info.pitch, 72u);
    // With one byte per element and three rows, a pitch of 128 gives 384 and 192 gives 576,
    // neither a multiple of 256; 256 gives 768. The padded pitch affects the size alone, so the
    // reported pitch remains 72.
    EXPECT_EQ(info.guest_size, 768u);
    EXPECT_EQ(info.mips_layout[0], (MipInfo{768, 72, 3, 0}));
}

TEST(ImageInfoTest, NoMsaaKeepsGuestSamples) {
    auto buffer = ColorTarget(DataFormat::Format8_8_8_8, 15, 255, TileMode::Thin2DThin);
    // Stored as a logarithm: 2^2 = 4 samples.
    buffer.attrib.num_fragments_log2 = 2;
    const bool saved = AmdGpu::no_msaa;
    AmdGpu::no_msaa = true;
    const ImageInfo info(buffer, 0);
    // The flag is global and is read while the description is built, so it is put back at once,
    // before any expectation, and other tests see the old value.
    AmdGpu::no_msaa = saved;
    EXPECT_EQ(info.samples, 1u);
    EXPECT_EQ(info.guest_samples, 4u);
    // Guest memory still holds all four samples even though the host image has one: 4 bytes x 256
    // tiles x 64 elements x 4 samples.
    EXPECT_EQ(info.guest_size, 4u * 256u * 64u * 4u);
}

TEST(ImageInfoTest, OversizedDescriptionsAreInvalid) {
    // 2048 layers of 4 MiB-element slices of 128 bits: far past 4 GiB.
    auto buffer = ColorTarget(DataFormat::Format32_32_32_32, 2047, 0x3FFFFF, TileMode::Thin2DThin);
    // One slice is 2^22 tiles x 64 elements x 16 bytes = 2^32 bytes, already one more than a u32
    // can hold, before the 2048 layers multiply it.
    buffer.view.slice_max = 2047;
    const ImageInfo colour(buffer, 0);
    EXPECT_FALSE(colour.IsValid());
    EXPECT_EQ(colour.guest_size, 0u);

    AmdGpu::DepthBuffer depth{};
    depth.z_info.format = 3;
    depth.z_info.num_samples = 3;
    // Again 2^28 elements in a slice; times 2048 that is 2^39, too large even at one byte each.
    depth.depth_slice.tile_max = 0x3FFFFF;
    const ImageInfo z(depth, 2048, 0, 0, false);
    EXPECT_FALSE(z.IsValid());
    EXPECT_EQ(z.guest_size, 0u);

    const Shader::ImageResource desc{};
    // One layer is 2^14 x 2^14 x 16 bytes = 2^32, so the limit is passed by the first of 2048
    // layers.
    AmdGpu::Image array = Sharp(16384, 16384, DataFormat::Format32_32_32_32, TileMode::Thin2DThin,
                                ImageType::Color2DArray, 2047);
    const ImageInfo t(array, desc);
    EXPECT_FALSE(t.IsValid());
    EXPECT_EQ(t.guest_size, 0u);

    // A format without an element size.
    const ImageInfo unnamed(
        Sharp(64, 64, static_cast<DataFormat>(23), TileMode::Thin1DThin, ImageType::Color2D), desc);
    EXPECT_FALSE(unnamed.IsValid());
}

TEST(ImageInfoTest, MipOfAndSliceOf) {
    const Shader::ImageResource desc{};
    const ImageInfo parent(
        Sharp(256, 256, DataFormat::Format8_8_8_8, TileMode::Thin2DThin, ImageType::Color2D, 0, 8),
        desc);
    // A stand-alone description of the parent's level 2: 256 >> 2 = 64 texels a side, with the
    // pitch of that level and an address moved by its offset. MipOf needs the address and the
    // extent to agree.
    ImageInfo level2 = parent;
    level2.levels = 1;
    level2.width = level2.height = 64;
    level2.pitch = parent.mips_layout[2].pitch;
    level2.guest_address = parent.guest_address + parent.mips_layout[2].offset;
    EXPECT_EQ(level2.MipOf(parent), 2);
    ImageInfo wrong_extent = level2;
    // The address still points at level 2, so the extent alone makes the match fail.
    wrong_extent.width = 32;
    EXPECT_EQ(wrong_extent.MipOf(parent), -1);

    // Zero divisors answer -1.
    ImageInfo no_layers = parent;
    no_layers.layers = 0;
    EXPECT_EQ(level2.MipOf(no_layers), -1);
    EXPECT_EQ(level2.SliceOf(no_layers, 2), -1);
    ImageInfo empty = level2;
    empty.guest_size = 0;
    EXPECT_EQ(empty.SliceOf(parent, 2), -1);
    // The parent has nine levels, so level 99 has to be refused before it is used as an index into
    // the layout.
    EXPECT_EQ(level2.SliceOf(parent, 99), -1);
}

TEST(FormatCompatTest, Classes) {
    EXPECT_EQ(FORMAT_TABLE.size(), 153u);
    // Order matters: a BC1 block and an R16G16B16A16 texel are both 64 bits, yet the pair is
    // accepted only with BC1 on the left. Equal size is not enough either, as BC1 against BC4
    // shows.
    struct Row {
        F lhs, rhs;
        bool compatible;
    };
    const Row rows[] = {
        {F::eR8G8B8A8Unorm, F::eB8G8R8A8Srgb, true},
        {F::eR32Sfloat, F::eR16G16Unorm, true},
        {F::eBc1RgbaUnormBlock, F::eR16G16B16A16Uint, true},
        {F::eR16G16B16A16Uint, F::eBc1RgbaUnormBlock, false},
        {F::eBc1RgbUnormBlock, F::eBc4UnormBlock, false},
        {F::eD32Sfloat, F::eR32Sfloat, false},
        {F::eR8Unorm, F::eUndefined, true},
        {F::eUndefined, F::eR8Unorm, false},
        {F::eBc7UnormBlock, F::eR32G32B32A32Uint, true},
        {F::eR10X6G10X6Unorm2Pack16, F::eR32Uint, true},
        // Not in the table: never compatible with another format.
        {F::eEtc2R8G8B8UnormBlock, F::eR8G8B8A8Unorm, false},
        {F::eR8G8B8A8Unorm, F::eAstc4x4UnormBlock, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(IsVulkanFormatCompatible(row.lhs, row.rhs), row.compatible)
            << vk::to_string(row.lhs) << " " << vk::to_string(row.rhs);
    }
}

TEST(FormatCompatTest, AliasExtents) {
    const Shader::ImageResource desc{};
    ImageInfo large(
        Sharp(1920, 1080, DataFormat::Format8_8_8_8, TileMode::Thin2DThin, ImageType::Color2D),
        desc);
    // Only width and height change; tiling, pitch and the other fields stay those of the large
    // image. The copy extent is the smaller of the two sizes, so both directions give 1280 x 720.
    ImageInfo small = large;
    small.width = 1280;
    small.height = 720;
    const auto down = GetAliasCopyExtent(large, small);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(*down, (vk::Extent3D{1280, 720, 1}));
    const auto up = GetAliasCopyExtent(small, large);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(*up, (vk::Extent3D{1280, 720, 1}));

    ImageInfo as_float = small;
    as_float.pixel_format = F::eR32Sfloat;
    // The optional is compared with a plain extent, so an empty result fails here as well as a
    // wrong size.
    EXPECT_EQ(GetAliasCopyExtent(large, as_float), (vk::Extent3D{1280, 720, 1}));
    EXPECT_EQ(GetAliasCopyExtent(as_float, large), (vk::Extent3D{1280, 720, 1}));

    // Each refused description departs from an accepted one by a single field, so bank_swizzle and
    // then levels must be the cause.
    ImageInfo swizzled = small;
    swizzled.bank_swizzle = 1;
    EXPECT_FALSE(GetAliasCopyExtent(large, swizzled).has_value());
    ImageInfo two_levels = as_float;
    two_levels.levels = 2;
    EXPECT_FALSE(GetAliasCopyExtent(large, two_levels).has_value());
}

} // namespace
} // namespace VideoCore

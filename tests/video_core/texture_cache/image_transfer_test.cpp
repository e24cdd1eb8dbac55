// Whole-image uploads, downloads and alias copies through the runtime, the
// byte extent of a buffer-image region, and the profiler marks around them.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/renderer_vulkan/recording_profiler.h"
#include "tests/video_core/texture_cache/image_objects_fixture.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/texture_cache/image_view.h"

namespace VideoCore::Testing {
namespace {

// One buffer-image region and the bytes it should span. Row length and image height are in texels,
// and 0 means tightly packed, as in Vulkan.
struct SizeCase {
    const char* name;
    vk::Format format;
    vk::Extent3D extent;
    u32 row_length;
    u32 image_height;
    u32 layers;
    u32 expected;
};

TEST(BufferImageCopySizeTest, RegionExtents) {
    constexpr vk::Format Rgba8 = vk::Format::eR8G8B8A8Unorm;
    // The last row counts only its own texels, not the full row length: with row length 32 that is
    // 15 rows of 32 plus 16, 496 texels or 1984 bytes. Compressed formats count blocks, so BC3 8x8
    // is 4 * 16 = 64. Layers and 3D slices both multiply: 2 * 2 * 3 * 4 = 48.
    const SizeCase cases[] = {
        {"tight RGBA8", Rgba8, {16, 16, 1}, 0, 0, 1, 1024},
        {"row length 32", Rgba8, {16, 16, 1}, 32, 0, 1, 4 * (16 + 32 * 15)},
        {"BC1 10x10 rounds the row pitch down",
         vk::Format::eBc1RgbaUnormBlock,
         {10, 10, 1},
         0,
         0,
         1,
         56},
        {"two layers", Rgba8, {16, 16, 1}, 0, 0, 2, 2048},
        {"D32S8 is 5 bytes", vk::Format::eD32SfloatS8Uint, {4, 1, 1}, 0, 0, 1, 20},
        {"BC3 8x8 in 16-byte blocks", vk::Format::eBc3UnormBlock, {8, 8, 1}, 0, 0, 1, 64},
        {"3D depth counts as slices", Rgba8, {2, 2, 3}, 0, 0, 1, 48},
        {"unknown format", vk::Format::eUndefined, {16, 16, 1}, 0, 0, 1, 0},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const vk::BufferImageCopy region{
            0,  c.row_length, c.image_height, {vk::ImageAspectFlagBits::eColor, 0, 0, c.layers},
            {}, c.extent};
        EXPECT_EQ(Vulkan::BufferImageCopySize(region, c.format), c.expected);
    }
}

using TestSupport::RecordingProfiler;

// Adds staging buffers and tightly packed copy regions to the image fixture. Transfers are only
// recorded when the runtime is called, so a test must finish the scheduler before it looks at a
// target buffer.
class ImageTransferTest : public ImageObjectsTest {
protected:
    void TearDown() override {
        // The recording profilers are locals of the test bodies and are gone by now, so the global
        // pointer would dangle into the base teardown and the next test.
        Vulkan::GpuProfiler::instance_ptr = nullptr;
        ImageObjectsTest::TearDown();
    }

    // The fixture owns the buffer until it is destroyed, so recorded commands can go on using it
    // after the caller's scope ends. Each one sits behind a unique_ptr, so the returned reference
    // stays valid when the vector grows.
    Buffer& MakeBuffer(u64 size, MemoryType type) {
        return *owned.emplace_back(std::make_unique<Buffer>(Shared(), 0, size, type));
    }

    // Tightly packed regions, one per level, all layers.
    static std::vector<vk::BufferImageCopy> Regions(const ImageInfo& info, u32 bpp) {
        std::vector<vk::BufferImageCopy> regions;
        u64 offset = 0;
        for (u32 m = 0; m < info.levels; ++m) {
            // Halved extents stop at 1, so the short side of a non-square image does not become 0
            // in its small levels.
            const u32 w = std::max(info.width >> m, 1u);
            const u32 h = std::max(info.height >> m, 1u);
            regions.push_back({offset,
                               0,
                               0,
                               {vk::ImageAspectFlagBits::eColor, m, 0, info.layers},
                               {},
                               {w, h, 1}});
            // The layers of a level follow one another before the next level starts. For 16x16
            // with 4 layers and 4 bytes per texel, level 1 begins at 4096 and level 2 at 5120.
            // Expected data in the tests below is built in this order.
            offset += u64(w) * h * info.layers * bpp;
        }
        return regions;
    }

    std::vector<std::unique_ptr<Buffer>> owned;
};

TEST_F(ImageTransferTest, UploadAndDownloadAreByteEqual) {
    const ImageInfo info = MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 3, 4);
    Image& image = Make(info);
    const auto regions = Regions(info, 4);
    // The last level is 4x4 with 4 layers of 4 bytes, 256 bytes after offset 5120, so 5376 in all.
    const u64 bytes = regions.back().bufferOffset + 4 * 4 * 4 * 4;
    Buffer& source = MakeBuffer(bytes, MemoryType::HostUncached);
    Buffer& target = MakeBuffer(bytes, MemoryType::HostCached);
    for (u64 i = 0; i < bytes; ++i) {
        // The term i * 7 alone repeats every 256 bytes, which would hide swapped layers. With i >>
        // 6 added, two level 0 layers, 1024 bytes apart, differ by 16 at the same position.
        source.Mapped()[i] = static_cast<u8>(i * 7 + (i >> 6));
    }
    EXPECT_TRUE(runtime->UploadImage(&image, &source, regions));
    EXPECT_EQ(image.flags & 0x7u, 0u);
    EXPECT_TRUE(runtime->DownloadImage(&image, &target, regions));
    // The download is only recorded until here. Finish runs it and waits, then Invalidate makes
    // the result visible in the cached mapping; the comparison must come after both.
    scheduler->Finish();
    target.Invalidate(0, bytes);
    EXPECT_TRUE(std::equal(source.Mapped().begin(), source.Mapped().begin() + bytes,
                           target.Mapped().begin()));
}

TEST_F(ImageTransferTest, EmptyUploadStillClearsTheDirtyFlags) {
    Image& image = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8));
    Buffer& source = MakeBuffer(256, MemoryType::HostUncached);
    image.flags |= ImageFlagBits::GpuModified;
    // With no regions the call still succeeds. GpuModified was set by hand just before and must be
    // the one bit left, so an upload does not drop it.
    EXPECT_TRUE(runtime->UploadImage(&image, &source, {}));
    EXPECT_EQ(image.flags, ImageFlagBits::GpuModified);
    scheduler->Finish();
}

// Also a second copy from the source, already in its transfer layout: the
// destination's own barrier still comes first (which the synchronisation
// run sees; lavapipe ignores layouts).
TEST_F(ImageTransferTest, AliasCopyTakesTheSmallerLayerCount) {
    Image& six = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 1, 6));
    Image& one = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4));
    Image& again = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4));
    // One 4x4 layer of four bytes per texel. The bytes run from 1 to 64, none of them 0, so an
    // image that was never written cannot pass as a copy of zeros.
    std::vector<u8> pixels(64);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<u8>(i + 1);
    }
    Upload(six, pixels.data(), pixels.size());
    runtime->CopyAliasImage(&six, &one, {4, 4, 1});
    runtime->CopyAliasImage(&six, &again, {4, 4, 1});
    EXPECT_EQ(Download(one, pixels.size()), pixels);
    EXPECT_EQ(Download(again, pixels.size()), pixels);
}

TEST_F(ImageTransferTest, MultisampledImagesAreNotCopiedThroughBuffers) {
    Image& image = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 4));
    Buffer& buffer = MakeBuffer(1024, MemoryType::HostCached);
    // The region is 8x8 texels, 256 bytes, well inside the 1024-byte buffer, so the refusal comes
    // from the four samples and not from the size.
    const vk::BufferImageCopy region{0,  0,        0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     {}, {8, 8, 1}};
    const u32 flags = image.flags;
    EXPECT_FALSE(runtime->UploadImage(&image, &buffer, {&region, 1}));
    EXPECT_FALSE(runtime->DownloadImage(&image, &buffer, {&region, 1}));
    EXPECT_EQ(image.flags, flags);
    scheduler->Finish();
}

TEST_F(ImageTransferTest, MarksShareOneLabelPerFormatAndSize) {
    RecordingProfiler profiler{scheduler.get()};
    // A label that is already active when the transfers start. A mark has to put it back
    // afterwards, which is where the 7s in the expected list come from.
    profiler.current_label = 7;
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    const ImageInfo info = MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16);
    Image& first = Make(info);
    Image& second = Make(info);
    Buffer& buffer = MakeBuffer(1024, MemoryType::HostUncached);
    const auto regions = Regions(info, 4);
    runtime->UploadImage(&first, &buffer, regions);
    runtime->UploadImage(&second, &buffer, regions);
    const u64 id =
        Vulkan::Runtime::TransferMark::LabelId("image upload", info.pixel_format, 16, 16);
    // Each upload writes its own label and then the previous one. Both images share format and
    // size, so they share the id, and the name is registered only once.
    EXPECT_EQ(profiler.written, (std::vector<u64>{id, 7, id, 7}));
    ASSERT_EQ(profiler.label_names.size(), 1u);
    EXPECT_EQ(profiler.label_names.at(id), "image upload R8G8B8A8Unorm 16x16");

    runtime->DownloadImage(&first, &buffer, regions);
    const u64 download =
        Vulkan::Runtime::TransferMark::LabelId("image download", info.pixel_format, 16, 16);
    // The operation's name is part of the id, and so is the height, as the 16x8 check below shows.
    EXPECT_NE(download, id);
    EXPECT_EQ(profiler.label_names.at(download), "image download R8G8B8A8Unorm 16x16");
    EXPECT_NE(Vulkan::Runtime::TransferMark::LabelId("image upload", info.pixel_format, 16, 8), id);
    // A format value outside the enum still gives readable text, since vk::to_string prints the
    // number in hex.
    EXPECT_EQ(Vulkan::Runtime::TransferMark::LabelText("image alias copy",
                                                       static_cast<vk::Format>(0x7fff0000), 1, 2),
              "image alias copy invalid ( 7fff0000 ) 1x2");
    scheduler->Finish();
}

TEST_F(ImageTransferTest, NoMarksWhenProfilingIsOffOrElsewhere) {
    // Declared before the profiler that points to it, so it is destroyed after it.
    Vulkan::Scheduler other{Shared(), true};
    RecordingProfiler profiler{&other};
    const ImageInfo info = MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16);
    Image& image = Make(info);
    Buffer& buffer = MakeBuffer(1024, MemoryType::HostUncached);
    const auto regions = Regions(info, 4);
    // Two ways to get no marks: this upload runs with no profiler installed, the second with one
    // that belongs to another scheduler. The profiler must have recorded nothing from either.
    runtime->UploadImage(&image, &buffer, regions);
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    runtime->UploadImage(&image, &buffer, regions);
    EXPECT_TRUE(profiler.written.empty());
    EXPECT_TRUE(profiler.label_names.empty());
    scheduler->Finish();
    other.Finish();
}

// Builds the description of a square image for the region tests; no image is created from it. The
// height follows the width except for Color1D, which gets a height of 1. For Color3D the slices go
// into depth and the layers stay at 1.
ImageInfo CopyInfo(AmdGpu::ImageType type, u32 width, u16 levels, u16 layers, u32 depth = 1) {
    ImageInfo info = MakeInfo(vk::Format::eR8G8B8A8Unorm, width, width, 1, levels, layers);
    info.type = type;
    info.depth = depth;
    if (type == AmdGpu::ImageType::Color1D) {
        info.height = 1;
    }
    return info;
}

// Per level: source layers, destination layers, extent depth, extent width.
using LevelRow = std::array<u32, 4>;

// A source and destination pair with the regions expected for it. The length of levels is also the
// expected number of regions.
struct CopyRegionCase {
    const char* name;
    ImageInfo source;
    ImageInfo destination;
    std::vector<LevelRow> levels;
};

TEST(ImageCopyRegionsTest, LayersAndDepthFollowTheTypes) {
    using T = AmdGpu::ImageType;
    // A 3D side has layer count 1 and puts its slices in the extent depth, while an array side
    // counts them as layers. Depth halves with each level and layers do not, so 3D depth 8 into 8
    // layers copies 8 at level 0 but only 4 at level 1.
    const CopyRegionCase cases[] = {
        {"2D 6 layers into 4, 3 levels",
         CopyInfo(T::Color2DArray, 16, 3, 6),
         CopyInfo(T::Color2DArray, 16, 3, 4),
         {{4, 4, 1, 16}, {4, 4, 1, 8}, {4, 4, 1, 4}}},
        {"3D depth 8 into 8 layers",
         CopyInfo(T::Color3D, 16, 1, 1, 8),
         CopyInfo(T::Color2DArray, 16, 1, 8),
         {{1, 8, 8, 16}}},
        {"3D depth 8 into 8 layers, 2 levels",
         CopyInfo(T::Color3D, 16, 2, 1, 8),
         CopyInfo(T::Color2DArray, 16, 2, 8),
         {{1, 8, 8, 16}, {1, 4, 4, 8}}},
        {"2D array into 3D takes the destination's depth",
         CopyInfo(T::Color2DArray, 16, 1, 4),
         CopyInfo(T::Color3D, 16, 1, 1, 4),
         {{4, 1, 4, 16}}},
        {"3D into 3D",
         CopyInfo(T::Color3D, 16, 2, 1, 8),
         CopyInfo(T::Color3D, 16, 2, 1, 8),
         {{1, 1, 8, 16}, {1, 1, 4, 8}}},
        {"Color1D copied as 2D",
         CopyInfo(T::Color1D, 16, 1, 1),
         CopyInfo(T::Color2D, 16, 1, 1),
         {{1, 1, 1, 16}}},
        // Clamped: never outside either image.
        {"smaller destination",
         CopyInfo(T::Color2D, 16, 3, 1),
         CopyInfo(T::Color2D, 8, 2, 1),
         {{1, 1, 1, 8}, {1, 1, 1, 4}}},
        {"2D side with fewer layers than the 3D depth",
         CopyInfo(T::Color3D, 16, 1, 1, 8),
         CopyInfo(T::Color2DArray, 16, 1, 4),
         {{1, 4, 4, 16}}},
        {"2D source with fewer layers than the 3D depth",
         CopyInfo(T::Color2DArray, 16, 1, 2),
         CopyInfo(T::Color3D, 16, 1, 1, 8),
         {{2, 1, 2, 16}}},
    };
    for (const CopyRegionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto regions =
            Vulkan::ImageCopyRegions(c.source, vk::ImageAspectFlagBits::eColor, c.destination,
                                     vk::ImageAspectFlagBits::eColor);
        // Must stop the test on a mismatch, because the loop indexes the expected rows by region.
        ASSERT_EQ(regions.size(), c.levels.size());
        for (u32 i = 0; i < regions.size(); ++i) {
            const vk::ImageCopy& r = regions[i];
            EXPECT_EQ(r.srcSubresource.mipLevel, i);
            EXPECT_EQ(r.dstSubresource.mipLevel, i);
            EXPECT_EQ((LevelRow{r.srcSubresource.layerCount, r.dstSubresource.layerCount,
                                r.extent.depth, r.extent.width}),
                      c.levels[i]);
        }
    }
}

TEST(ImageCopyRegionsTest, StencilIsNeverCopied) {
    const ImageInfo info = CopyInfo(AmdGpu::ImageType::Color2D, 8, 1, 1);
    const auto both = vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    const auto regions = Vulkan::ImageCopyRegions(info, both, info, both);
    // Both sides pass depth and stencil together; the region keeps depth alone. The mask comes
    // from the arguments, as the image description itself has a colour format.
    EXPECT_EQ(regions[0].srcSubresource.aspectMask, vk::ImageAspectFlagBits::eDepth);
    EXPECT_EQ(regions[0].dstSubresource.aspectMask, vk::ImageAspectFlagBits::eDepth);
}

TEST(ImageCopyRegionsTest, LayerWarningOncePerLevel) {
    // With warnings filtered out nothing reaches stderr and the count below would be 0, so the
    // test is skipped instead of failing.
    if (!Common::Log::ShouldLog(spdlog::level::warning)) {
        GTEST_SKIP() << "warnings are filtered out";
    }
    using T = AmdGpu::ImageType;
    testing::internal::CaptureStderr();
    Vulkan::ImageCopyRegions(CopyInfo(T::Color2DArray, 16, 3, 6), vk::ImageAspectFlagBits::eColor,
                             CopyInfo(T::Color2DArray, 16, 3, 4), vk::ImageAspectFlagBits::eColor);
    Vulkan::ImageCopyRegions(CopyInfo(T::Color3D, 16, 1, 1, 8), vk::ImageAspectFlagBits::eColor,
                             CopyInfo(T::Color2DArray, 16, 1, 8), vk::ImageAspectFlagBits::eColor);
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t count = 0;
    const std::string line = "Coercing copy source layers 6 and destination layers 4 to minimum.";
    // Counts the occurrences by searching again from one character past the last match. The first
    // copy has three levels of 6 into 4 layers, so three lines are expected; the second adds none.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u);
    // The 3D-to-8-layers copy matches and warns nothing more.
    EXPECT_EQ(log.find("3D source depth"), std::string::npos);
}

TEST(ImageCopyRegionsTest, ImageTypes) {
    using T = AmdGpu::ImageType;
    // Only Color3D becomes a 3D image. 1D images are created as 2D ones, which fits the height of
    // 1 that CopyInfo gives them.
    const std::pair<T, vk::ImageType> rows[] = {
        {T::Color1D, vk::ImageType::e2D},      {T::Color2D, vk::ImageType::e2D},
        {T::Color3D, vk::ImageType::e3D},      {T::Cube, vk::ImageType::e2D},
        {T::Color1DArray, vk::ImageType::e2D}, {T::Color2DArray, vk::ImageType::e2D},
        {T::Color2DMsaa, vk::ImageType::e2D},
    };
    for (const auto& [type, expected] : rows) {
        EXPECT_EQ(Vulkan::ConvertImageType(type), expected);
    }
}

TEST(ImageCopyRegionsDeathTest, Color2DMsaaArrayStops) {
    // Converting this type ends the process with code 23, so it runs in a child process, which is
    // how EXPECT_EXIT works. The message has to appear on the child's stderr.
    EXPECT_EXIT(Vulkan::ConvertImageType(AmdGpu::ImageType::Color2DMsaaArray),
                testing::ExitedWithCode(23), "Unexpected image type 15");
}

TEST(ImageCopyRegionsTest, PackedLevelsAt16ByteOffsets) {
    ImageInfo info = CopyInfo(AmdGpu::ImageType::Color2D, 10, 3, 1);
    info.pixel_format = vk::Format::eR8Unorm;
    u64 total = 0;
    // The base offset 4 is used as it is for level 0, and only later levels are rounded up to 16.
    // Level 0 ends at 4 + 100 = 104, so level 1 starts at 112; that ends at 137, so level 2 starts
    // at 144 and ends at 148.
    const auto regions =
        Vulkan::PackedCopyRegions(info, vk::ImageAspectFlagBits::eColor, info, 4, total);
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0].bufferOffset, 4u);
    EXPECT_EQ(regions[1].bufferOffset, 112u); // 4 + 100 rounded up
    EXPECT_EQ(regions[2].bufferOffset, 144u); // 112 + 25 rounded up
    // The total is measured from the base offset: the end at 148 less 4.
    EXPECT_EQ(total, 144u + 4 - 4);
    // A wider destination format: each level spans what it reads.
    ImageInfo wide = info;
    wide.pixel_format = vk::Format::eR32Uint;
    // Each texel now takes the destination's four bytes. Level 0 fills 400, already a multiple of
    // 16; level 1 ends at 500 and is rounded to 512; level 2 adds 2 * 2 * 4 = 16. The total is
    // overwritten, not added to.
    const auto widened =
        Vulkan::PackedCopyRegions(info, vk::ImageAspectFlagBits::eColor, wide, 0, total);
    EXPECT_EQ(widened[1].bufferOffset, 400u);
    EXPECT_EQ(widened[2].bufferOffset, 512u); // 400 + 100
    EXPECT_EQ(total, 512u + 16);
}

// Repeatable noise: the same size and seed give the same bytes. Keeping bits 13 to 20 of the
// product makes neighbouring bytes jump, so shifted or swapped data is unlikely to match.
std::vector<u8> Pattern(std::size_t bytes, u32 seed) {
    std::vector<u8> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<u8>((i * 2654435761u + seed) >> 13);
    }
    return data;
}

// Adds whole-image Fill and Read, so a test can write known bytes, run one copy and compare the
// result with a vector built by hand. Both use the packing of Regions: levels in order, and within
// each level its layers in order.
class ImageCopyTest : public ImageTransferTest {
protected:
    // Tightly packed levels of every layer, as Regions lays them out.
    static u64 PackedBytes(const ImageInfo& info, u32 bpp) {
        // For 16x16 with 3 levels, 6 layers and 4 bytes this gives (256 + 64 + 16) * 24 = 8064.
        // Depth is not counted, so a 3D image needs its own region and size.
        u64 bytes = 0;
        for (u32 m = 0; m < info.levels; ++m) {
            bytes += u64(std::max(info.width >> m, 1u)) * std::max(info.height >> m, 1u) *
                     info.layers * bpp;
        }
        return bytes;
    }
    static std::vector<vk::BufferImageCopy> AspectRegions(const Image& image, u32 bpp) {
        auto regions = Regions(image.info, bpp);
        for (auto& r : regions) {
            // Regions writes the colour aspect, which does not fit a depth image, so each region
            // takes the aspect of the image it is used with.
            r.imageSubresource.aspectMask = image.aspect_mask;
        }
        return regions;
    }
    // Records the upload without waiting; the staging buffer lives as long as the fixture. A
    // failed assertion here returns from Fill only, and the test body goes on.
    void Fill(Image& image, std::span<const u8> data, u32 bpp) {
        Buffer& staging = MakeBuffer(data.size(), MemoryType::HostUncached);
        std::memcpy(staging.Mapped().data(), data.data(), data.size());
        ASSERT_TRUE(runtime->UploadImage(&image, &staging, AspectRegions(image, bpp)));
    }
    // Also waits for the work recorded before it, because it finishes the scheduler. The check is
    // an EXPECT because a fatal assertion needs a function that returns void.
    std::vector<u8> Read(Image& image, u32 bpp) {
        const u64 bytes = PackedBytes(image.info, bpp);
        Buffer& target = MakeBuffer(bytes, MemoryType::HostCached);
        EXPECT_TRUE(runtime->DownloadImage(&image, &target, AspectRegions(image, bpp)));
        scheduler->Finish();
        target.Invalidate(0, bytes);
        return {target.Mapped().begin(), target.Mapped().begin() + bytes};
    }
};

// Twice from one source: the second copy finds the source in its transfer
// layout already, and its destination's barrier still comes first.
TEST_F(ImageCopyTest, CopyImageThreeLevelsKeepsTheCommonLayers) {
    const ImageInfo six = MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 3, 6);
    const ImageInfo four = MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 3, 4);
    Image& source = Make(six);
    Image& destination = Make(four);
    Image& again = Make(four);
    const auto pixels = Pattern(PackedBytes(six, 4), 1);
    Fill(source, pixels, 4);
    // Different bits on the two images, so the check after the copy can tell them apart: the
    // destination must end up GpuModified and still keep its own Registered bit.
    source.flags |= ImageFlagBits::GpuModified;
    destination.flags |= ImageFlagBits::Registered;
    runtime->CopyImage(&source, &destination);
    runtime->CopyImage(&source, &again);
    EXPECT_EQ(destination.flags, ImageFlagBits::GpuModified | ImageFlagBits::Registered);
    // Expected: of each source level, its first four layers.
    std::vector<u8> expected;
    u64 at = 0;
    for (u32 m = 0; m < 3; ++m) {
        const u64 layer = u64(16 >> m) * (16 >> m) * 4;
        expected.insert(expected.end(), pixels.begin() + at, pixels.begin() + at + 4 * layer);
        // Copies four layers but steps over all six of the source. The layers take 1024, 256 and
        // 64 bytes at the three levels.
        at += 6 * layer;
    }
    EXPECT_EQ(Read(destination, 4), expected);
    EXPECT_EQ(Read(again, 4), expected);
}

TEST_F(ImageCopyTest, VolumeSlicesBecomeArrayLayers) {
    ImageInfo volume = MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8);
    volume.type = AmdGpu::ImageType::Color3D;
    volume.depth = 4;
    ImageInfo array = MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 1, 4);
    array.type = AmdGpu::ImageType::Color2DArray;
    Image& source = Make(volume);
    Image& destination = Make(array);
    const auto texels = Pattern(8 * 8 * 4 * 4, 17);
    Buffer& staging = MakeBuffer(texels.size(), MemoryType::HostUncached);
    std::memcpy(staging.Mapped().data(), texels.data(), texels.size());
    // Written by hand because Regions always uses a depth of 1. The four slices take 256 bytes
    // each, just as four array layers do, so the destination must read back the very same bytes.
    const vk::BufferImageCopy slices{0,  0,        0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     {}, {8, 8, 4}};
    ASSERT_TRUE(runtime->UploadImage(&source, &staging, std::span{&slices, 1}));
    runtime->CopyImage(&source, &destination);
    EXPECT_EQ(Read(destination, 4), texels);
}

TEST_F(ImageCopyTest, CopyImageWithBufferKeepsTheBits) {
    const ImageInfo floats = MakeInfo(vk::Format::eR32Sfloat, 16, 16, 1, 2, 1);
    const ImageInfo uints = MakeInfo(vk::Format::eR32Uint, 16, 16, 1, 2, 1);
    Image& source = Make(floats);
    Image& destination = Make(uints);
    const auto bits = Pattern(PackedBytes(floats, 4), 7);
    Fill(source, bits, 4);
    Buffer& middle = MakeBuffer(4096, MemoryType::DeviceLocal);
    // Starts at offset 4 in the middle buffer, so both halves of the copy must use the same base.
    // Level 0 ends at 1028 and level 1 runs from 1040 to 1296, well within the 4096 bytes.
    ASSERT_TRUE(runtime->CopyImageWithBuffer(&source, &destination, &middle, 4));
    EXPECT_EQ(destination.flags & 0xFu, 0u);
    EXPECT_EQ(Read(destination, 4), bits);
}

TEST_F(ImageCopyTest, ColourFloatsBecomeDepthBitForBit) {
    const ImageInfo colour = MakeInfo(vk::Format::eR32Sfloat, 8, 8);
    const ImageInfo depth =
        MakeInfo(vk::Format::eD32Sfloat, 8, 8, 1, 1, 1, ImageInfo::IsDepthProperty);
    Image& source = Make(colour);
    Image& destination = Make(depth);
    std::vector<u8> bytes(8 * 8 * 4);
    for (u32 i = 0; i < 64; ++i) {
        // Depth cannot take arbitrary bits as the float to uint test can, hence real fractions
        // from 0 to 1 here. The middle buffer is exactly the 256 bytes of the copy.
        const float value = static_cast<float>(i) / 63.0f; // in [0, 1], as depth keeps it
        std::memcpy(bytes.data() + 4 * i, &value, 4);
    }
    Fill(source, bytes, 4);
    Buffer& middle = MakeBuffer(bytes.size(), MemoryType::DeviceLocal);
    ASSERT_TRUE(runtime->CopyImageWithBuffer(&source, &destination, &middle, 0));
    EXPECT_EQ(Read(destination, 4), bytes);
}

TEST_F(ImageCopyTest, ShortBufferIsRefused) {
    Image& source = Make(MakeInfo(vk::Format::eR32Sfloat, 16, 16, 1, 2, 1));
    Image& destination = Make(MakeInfo(vk::Format::eR32Uint, 16, 16, 1, 2, 1));
    // Level 0 is 1024 bytes, level 1 256 more at 16-byte alignment.
    Buffer& small = MakeBuffer(1024 + 255, MemoryType::DeviceLocal);
    const u32 flags = destination.flags;
    // One byte short of the 1280 needed.
    EXPECT_FALSE(runtime->CopyImageWithBuffer(&source, &destination, &small, 0));
    // This offset lies beyond the end of the buffer, where an unsigned size minus offset would
    // wrap to a huge number. The refusal must leave the destination's flags as they were.
    EXPECT_FALSE(runtime->CopyImageWithBuffer(&source, &destination, &small, 4096));
    EXPECT_EQ(destination.flags, flags);
}

TEST_F(ImageCopyTest, CopyMipIntoLevelOneSliceTwo) {
    ImageInfo small = MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8);
    // The source is 8x8, the size of level 1 of the 16x16 destination, and both pitches are set to
    // 8 to match.
    small.pitch = 8;
    ImageInfo large = MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 2, 4);
    large.mips_layout[1].pitch = 8;
    Image& source = Make(small);
    Image& destination = Make(large);
    const auto texels = Pattern(8 * 8 * 4, 3);
    Fill(source, texels, 4);
    const auto before = Pattern(PackedBytes(large, 4), 11);
    Fill(destination, before, 4);
    // The arguments are the level and then the slice. The two calls after it go one past the end
    // each, slice 4 of 4 and level 2 of 2, and must leave the image alone.
    runtime->CopyMip(&source, &destination, 1, 2);
    // Out of range: nothing written.
    runtime->CopyMip(&source, &destination, 1, 4);
    runtime->CopyMip(&source, &destination, 2, 0);
    std::vector<u8> expected = before;
    const u64 level1 = 16 * 16 * 4 * 4;
    // Level 1 starts after the four layers of level 0, at 4096. Slice 2 is two layers of 256 bytes
    // further, at 4608.
    std::copy(texels.begin(), texels.end(), expected.begin() + level1 + 2 * texels.size());
    EXPECT_EQ(Read(destination, 4), expected);
}

// The arguments are first level, level count, first layer, layer count, so Range(1, 2, 3, 3)
// covers levels 1 and 2 of layers 3 to 5.
SubresourceRange Range(u16 level, u16 levels, u16 layer, u16 layers) {
    SubresourceRange range;
    range.base = {level, layer};
    range.extent = {levels, layers};
    return range;
}

// Takes bytes and passes them as n / 255, which an 8-bit unorm image stores as n again, so a test
// can compare exact bytes.
vk::ClearValue Colour(u8 r, u8 g, u8 b, u8 a) {
    return vk::ClearColorValue{
        std::array<float, 4>{r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f}};
}

TEST_F(ImageCopyTest, ClearTouchesOnlyItsLevelsAndLayers) {
    const ImageInfo info = MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 3, 6);
    Image& image = Make(info);
    const auto before = Pattern(PackedBytes(info, 4), 5);
    Fill(image, before, 4);
    runtime->ClearImage(&image, Range(1, 2, 3, 3), Colour(0, 255, 0, 255));
    EXPECT_EQ(image.flags, ImageFlagBits::GpuModified);
    // Outside the image: nothing, also no flag change.
    image.flags = 0;
    // The image has levels 0 to 2 and layers 0 to 5. This range starts at level 3 and the next at
    // layer 6, each just past the end.
    runtime->ClearImage(&image, Range(3, 1, 0, 1), Colour(1, 2, 3, 4));
    runtime->ClearImage(&image, Range(0, 1, 6, 2), Colour(1, 2, 3, 4));
    EXPECT_EQ(image.flags, 0u);
    std::vector<u8> expected = before;
    u64 at = 0;
    for (u32 m = 0; m < 3; ++m) {
        const u64 layer = u64(16 >> m) * (16 >> m) * 4;
        // The offset moves on for every layer, cleared or not, so it stays in step with the packed
        // data. Only levels 1 and 2 of layers 3 to 5 are overwritten in the expected bytes.
        for (u32 l = 0; l < 6; ++l, at += layer) {
            if (m >= 1 && l >= 3) {
                for (u64 t = 0; t < layer; t += 4) {
                    std::copy_n(std::array<u8, 4>{0, 255, 0, 255}.begin(), 4,
                                expected.begin() + at + t);
                }
            }
        }
    }
    EXPECT_EQ(Read(image, 4), expected);
}

TEST_F(ImageCopyTest, ResolveFourSamplesOfOneLayer) {
    Image& source = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 4, 1, 4));
    Image& destination = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8));
    for (u16 l = 0; l < 4; ++l) {
        const u8 v = static_cast<u8>(40 * l + 10);
        // Multisampled images are refused by the buffer uploads, so the source is filled with
        // clears. All samples of a texel are then equal, and averaging them returns the same
        // colour.
        runtime->ClearImage(&source, Range(0, 1, l, 1), Colour(v, 255 - v, v / 2, 255));
    }
    // Takes layer 2 into layer 0. Its value is 40 * 2 + 10 = 90, which gives 90, 165, 45, 255; the
    // other layers have other colours, so a wrong layer shows.
    runtime->ResolveImage(&source, &destination, Range(0, 1, 2, 1), Range(0, 1, 0, 1));
    EXPECT_EQ(destination.flags, ImageFlagBits::GpuModified);
    std::vector<u8> expected;
    for (u32 t = 0; t < 64; ++t) {
        expected.insert(expected.end(), {90, 165, 45, 255});
    }
    EXPECT_EQ(Read(destination, 4), expected);
}

TEST_F(ImageCopyTest, ResolveOfOneSampleIsACopy) {
    const ImageInfo info = MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 1, 2);
    Image& source = Make(info);
    Image& destination = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 1, 2));
    const auto texels = Pattern(PackedBytes(info, 4), 9);
    Fill(source, texels, 4);
    // Zeros throughout, so that the layer the copy must not touch has known contents.
    Fill(destination, std::vector<u8>(texels.size()), 4);
    // Vulkan's resolve command needs a multisampled source, so with one sample this has to be a
    // plain copy. Source layer 1, the bytes from 256 on, lands in layer 0 and layer 1 stays zero.
    runtime->ResolveImage(&source, &destination, Range(0, 1, 1, 1), Range(0, 1, 0, 1));
    // Past the destination's layers: refused.
    runtime->ResolveImage(&source, &destination, Range(0, 1, 0, 1), Range(0, 1, 2, 1));
    std::vector<u8> expected(texels.size());
    std::copy(texels.begin() + 256, texels.end(), expected.begin());
    EXPECT_EQ(Read(destination, 4), expected);
}

TEST_F(ImageCopyTest, DepthCopyOfOneLayerAtLevelZero) {
    const ImageInfo info =
        MakeInfo(vk::Format::eD32Sfloat, 8, 8, 1, 1, 2, ImageInfo::IsDepthProperty);
    Image& source = Make(info);
    Image& destination = Make(info);
    std::vector<u8> a(2 * 64 * 4), b(2 * 64 * 4);
    for (u32 i = 0; i < 128; ++i) {
        const float x = static_cast<float>(i) / 127.0f;
        // Both sets stay within 0 to 1: x rises from 0 to 1 while y falls from 1 to 0.5. They are
        // equal at no index, so every texel tells which image it came from.
        const float y = 1.0f - x / 2;
        std::memcpy(a.data() + 4 * i, &x, 4);
        std::memcpy(b.data() + 4 * i, &y, 4);
    }
    Fill(source, a, 4);
    Fill(destination, b, 4);
    // The range's level is not used: level 0 is copied.
    runtime->CopyDepthStencil(&source, &destination, Range(2, 1, 1, 1));
    // Layer 2 is past the two layers of the images, so this call must change nothing. Only layer
    // 1, the bytes from 256 on, comes from the source.
    runtime->CopyDepthStencil(&source, &destination, Range(0, 1, 2, 1));
    EXPECT_EQ(destination.flags, ImageFlagBits::GpuModified);
    std::vector<u8> expected = b;
    std::copy(a.begin() + 256, a.end(), expected.begin() + 256);
    EXPECT_EQ(Read(destination, 4), expected);
}

// Describes a 64x32 image with one level and one layer. The guest sample count follows the host
// one, and tests that need the two to differ change it afterwards.
ImageInfo AliasInfo(vk::Format format, u32 samples, u32 bits, bool depth = false) {
    ImageInfo info =
        MakeInfo(format, 64, 32, samples, 1, 1, depth ? ImageInfo::IsDepthProperty : 0);
    info.bits_per_element = bits;
    info.guest_samples = samples;
    info.pitch = 64;
    return info;
}

TEST(PlanDepthAliasCopyTest, Routes) {
    using F = vk::Format;
    const ImageInfo r32 = AliasInfo(F::eR32Sfloat, 1, 32);
    const ImageInfo d32 = AliasInfo(F::eD32Sfloat, 1, 32, true);
    const ImageInfo rg32 = AliasInfo(F::eR32G32Sfloat, 1, 64);
    const ImageInfo rgba32 = AliasInfo(F::eR32G32B32A32Sfloat, 1, 128);
    const ImageInfo d32x2 = AliasInfo(F::eD32Sfloat, 2, 32, true);
    const ImageInfo d32x4 = AliasInfo(F::eD32Sfloat, 4, 32, true);
    // Each variant from here changes one thing in a description that otherwise has a route, so the
    // row using it shows what that field does. Two levels are set on both sides, so there the
    // sizes still agree.
    ImageInfo wider = r32;
    wider.width = 128;
    ImageInfo stencil = d32;
    stencil.properties |= ImageInfo::HasStencil;
    ImageInfo guest_ms = d32;
    guest_ms.guest_samples = 4;
    ImageInfo two_levels = r32;
    two_levels.levels = 2;
    ImageInfo two_levels_d = d32;
    two_levels_d.levels = 2;
    ImageInfo volume = rgba32;
    volume.type = AmdGpu::ImageType::Color3D;
    struct Row {
        const char* name;
        // References, so the descriptions above must outlive the table.
        const ImageInfo& source;
        const ImageInfo& destination;
        u32 route;
    };
    // Route 1 is for equal formats and samples, 2 for single-sample R32 and D32 either way, 3 for
    // packed colour into multisampled depth and 4 for the reverse. Packed pairs need matching
    // bits: 64 is 2 samples of 32 and 128 is 4, so RG32 with 4 samples gets 0.
    const Row rows[] = {
        {"sizes differ", r32, wider, 0},
        {"same samples and format", r32, r32, 1},
        {"stencil stops route 1", stencil, stencil, 0},
        {"R32 into D32", r32, d32, 2},
        {"D32 into R32", d32, r32, 2},
        {"guest-multisampled depth destination", r32, guest_ms, 0},
        {"two levels", two_levels, two_levels_d, 0},
        {"RG32 into 2-sample depth", rg32, d32x2, 3},
        {"RGBA32 into 4-sample depth", rgba32, d32x4, 3},
        {"RG32 into 4-sample depth: bits differ", rg32, d32x4, 0},
        {"RGBA32 into 2-sample depth: bits differ", rgba32, d32x2, 0},
        {"2-sample depth into RG32", d32x2, rg32, 4},
        {"4-sample depth into RGBA32", d32x4, rgba32, 4},
        {"3D type", volume, d32x4, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PlanDepthAliasCopy(row.source, row.destination), row.route);
    }
}

TEST_F(ImageCopyTest, ColourAndDepthRoundTripThroughFourSamples) {
    ImageInfo packed = AliasInfo(vk::Format::eR32G32B32A32Sfloat, 1, 128);
    ImageInfo depth = AliasInfo(vk::Format::eD32Sfloat, 4, 32, true);
    depth.guest_samples = 1; // an alias route only below a guest-multisampled target
    Image& colour = Make(packed);
    Image& ms_depth = Make(depth);
    Image& back = Make(packed);
    std::vector<u8> bytes(64 * 32 * 16);
    for (u32 i = 0; i < 64 * 32 * 4; ++i) {
        // Fractions from 0 to 1, which depth keeps. The four floats of a colour texel become four
        // depth samples, and neighbours differ here, so samples in the wrong order would show
        // after the way back.
        const float value = static_cast<float>((i * 37) % 1000) / 999.0f;
        std::memcpy(bytes.data() + 4 * i, &value, 4);
    }
    Fill(colour, bytes, 16);
    colour.flags |= ImageFlagBits::GpuModified;
    ASSERT_TRUE(runtime->CopyColorAndDepth(&colour, &ms_depth));
    EXPECT_EQ(ms_depth.flags, ImageFlagBits::GpuModified);
    // The multisampled depth cannot be downloaded directly, so it is copied back to colour and
    // compared there. Both directions have to agree on which channel goes with which sample.
    ASSERT_TRUE(runtime->CopyColorAndDepth(&ms_depth, &back));
    EXPECT_EQ(Read(back, 16), bytes);
}

TEST_F(ImageCopyTest, GuestMultisampledDepthTakesTheColourAsDepthPass) {
    const ImageInfo packed = AliasInfo(vk::Format::eR32G32B32A32Sfloat, 1, 128);
    Image& colour = Make(packed);
    Image& ms_depth = Make(AliasInfo(vk::Format::eD32Sfloat, 4, 32, true)); // guest samples 4
    Image& back = Make(packed);
    std::vector<u8> bytes(64 * 32 * 16);
    for (u32 i = 0; i < 64 * 32 * 4; ++i) {
        const float value = static_cast<float>((i * 53) % 997) / 996.0f;
        std::memcpy(bytes.data() + 4 * i, &value, 4);
    }
    Fill(colour, bytes, 16);
    scheduler->Finish();
    // Saved for comparison, since on this path the destination's flags must not change, unlike in
    // the round trip above.
    const u32 flags = ms_depth.flags;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(runtime->CopyColorAndDepth(&colour, &ms_depth));
    // Not an alias route: no trace line, and the flag bits stay.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ms_depth.flags, flags);
    // With no trace to look at, the copy back to colour is what proves that the samples were
    // written.
    ASSERT_TRUE(runtime->CopyColorAndDepth(&ms_depth, &back));
    EXPECT_EQ(Read(back, 16), bytes);
}

TEST_F(ImageCopyTest, SingleSampleColourIntoDepthGoesThroughABuffer) {
    Image& colour = Make(AliasInfo(vk::Format::eR32Sfloat, 1, 32));
    Image& depth = Make(AliasInfo(vk::Format::eD32Sfloat, 1, 32, true));
    std::vector<u8> bytes(64 * 32 * 4);
    for (u32 i = 0; i < 64 * 32; ++i) {
        // There are 64 * 32 = 2048 texels, so the values run from 0 to exactly 1 and both ends of
        // the depth range are covered.
        const float value = static_cast<float>(i) / 2047.0f;
        std::memcpy(bytes.data() + 4 * i, &value, 4);
    }
    Fill(colour, bytes, 4);
    ASSERT_TRUE(runtime->CopyColorAndDepth(&colour, &depth));
    EXPECT_EQ(Read(depth, 4), bytes);
}

// 130 MiB through a buffer: more than a fixed 128 MiB staging request holds,
// so the request is sized to the copy and the last texel arrives.
TEST_F(ImageCopyTest, ColourIntoDepthPast128MiBGoesThroughABuffer) {
    // 8192 * 4160 * 4 bytes is exactly 130 MiB.
    constexpr u32 Width = 8192;
    constexpr u32 Height = 4160;
    const auto large = [](vk::Format format, bool depth) {
        ImageInfo info = AliasInfo(format, 1, 32, depth);
        info.width = info.pitch = Width;
        info.height = Height;
        return info;
    };
    Image& colour = Make(large(vk::Format::eR32Sfloat, false));
    Image& depth = Make(large(vk::Format::eD32Sfloat, true));
    // Stops here if either image only has a fallback behind it, since the copy would then not be
    // exercised at its real size.
    ASSERT_FALSE(colour.backing->image.IsFallback());
    ASSERT_FALSE(depth.backing->image.IsFallback());
    ASSERT_GT(PackedBytes(colour.info, 4), 128ull << 20);
    vk::ClearValue quarter{};
    quarter.color.float32 = std::array<float, 4>{0.25f, 0.0f, 0.0f, 0.0f};
    // Cleared on the GPU, which avoids preparing 130 MiB on the host. A float holds 0.25 exactly,
    // so the final check can ask for equality.
    runtime->ClearImage(&colour, SubresourceRange{}, quarter);
    ASSERT_TRUE(runtime->CopyColorAndDepth(&colour, &depth));
    Buffer& target = MakeBuffer(4, MemoryType::HostCached);
    // Reads only the bottom right texel. It comes last in the packed copy, so it is the first to
    // be lost if the buffer is too small.
    const vk::BufferImageCopy last{
        0, 0, 0, {vk::ImageAspectFlagBits::eDepth, 0, 0, 1}, {Width - 1, Height - 1, 0}, {1, 1, 1}};
    ASSERT_TRUE(runtime->DownloadImage(&depth, &target, std::span{&last, 1}));
    scheduler->Finish();
    target.Invalidate(0, 4);
    float value = 0.0f;
    std::memcpy(&value, target.Mapped().data(), 4);
    EXPECT_EQ(value, 0.25f);
}

TEST_F(ImageCopyTest, UnsupportedAliasPairIsRefused) {
    Image& source = Make(AliasInfo(vk::Format::eR32G32Sfloat, 2, 64));
    Image& destination = Make(AliasInfo(vk::Format::eD32Sfloat, 4, 32, true));
    const u32 flags = destination.flags;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(runtime->CopyColorAndDepth(&source, &destination));
    const std::string log = testing::internal::GetCapturedStderr();
    // The message can only be checked when warnings are printed; the refusal and the unchanged
    // flags are checked either way.
    if (Common::Log::ShouldLog(spdlog::level::warning)) {
        EXPECT_NE(log.find("Unimplemented depth overlap copy (samples 2 -> 4, depth false -> "
                           "true, guest samples 4)"),
                  std::string::npos);
    }
    EXPECT_EQ(destination.flags, flags);
}

TEST(DepthAliasSwitchTest, EnvironmentValues) {
    struct Row {
        const char* tarvex;
        const char* wy;
        bool on;
    };
    // A null pointer means unset. Of the values tried, only 0 turns the switch off; false leaves
    // it on. When both variables are set the first one decides, as the last two rows show.
    const Row rows[] = {
        {nullptr, nullptr, true}, {"0", nullptr, false}, {"false", nullptr, true},
        {"", nullptr, true},      {nullptr, "0", false}, {"1", "0", true},
        {"0", "1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.tarvex ? row.tarvex : "unset") << " / "
                                        << (row.wy ? row.wy : "unset"));
        row.tarvex ? setenv("TARVEX_DEPTH_ALIAS_FIX", row.tarvex, 1)
                   : unsetenv("TARVEX_DEPTH_ALIAS_FIX");
        row.wy ? setenv("WY_DEPTH_ALIAS_FIX", row.wy, 1) : unsetenv("WY_DEPTH_ALIAS_FIX");
        // The environment changes between rows, so the function has to read it again on each call;
        // a value kept from the first call would fail the second row.
        EXPECT_EQ(Vulkan::DepthAliasFixOn(), row.on);
    }
    // Later tests run in the same process and must find the variables unset.
    unsetenv("TARVEX_DEPTH_ALIAS_FIX");
    unsetenv("WY_DEPTH_ALIAS_FIX");
}

TEST_F(ImageCopyTest, AliasTraceStopsAfter48LinesButCopiesGoOn) {
    auto small = [](vk::Format format, u32 samples, u32 bits, bool depth) {
        ImageInfo info = AliasInfo(format, samples, bits, depth);
        info.width = info.height = info.pitch = 4;
        // Needed to get the traced alias route, because a guest-multisampled depth target goes
        // another way and prints no line.
        info.guest_samples = 1;
        return info;
    };
    Image& colour = Make(small(vk::Format::eR32G32B32A32Sfloat, 1, 128, false));
    Image& depth = Make(small(vk::Format::eD32Sfloat, 4, 32, true));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(runtime->CopyColorAndDepth(&colour, &depth));
    }
    const std::string many = testing::internal::GetCapturedStdout();
    const auto lines = std::count(many.begin(), many.end(), '\n');
    // An upper limit and not an exact count, because earlier tests in the same process may have
    // printed some of the 48 lines already. After 60 copies the limit is reached in any case.
    EXPECT_LE(lines, 48);
    // Past the limit: no line, the copy is still made.
    depth.flags = ImageFlagBits::CpuDirty;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(runtime->CopyColorAndDepth(&colour, &depth));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The copy clears CpuDirty even without a trace line. GpuModified is not set either, whereas
    // in the round trip test the source had that bit and the destination received it.
    EXPECT_EQ(depth.flags, 0u);
    scheduler->Finish();
}

TEST_F(ImageCopyTest, ColourPairsOfDifferentFormatsKeepTheBits) {
    const ImageInfo unorm = MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 8);
    Image& source = Make(unorm);
    Image& destination = Make(MakeInfo(vk::Format::eR8G8B8A8Srgb, 16, 8));
    const auto texels = Pattern(PackedBytes(unorm, 4), 13);
    Fill(source, texels, 4);
    // The two formats share their bits but not their meaning. The bytes must arrive unchanged,
    // which rules out a copy that converts through the sRGB curve.
    EXPECT_TRUE(runtime->CopyColorAndDepth(&source, &destination));
    EXPECT_EQ(Read(destination, 4), texels);
}

} // namespace
} // namespace VideoCore::Testing

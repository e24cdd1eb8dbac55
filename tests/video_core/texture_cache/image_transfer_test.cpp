// Whole-image uploads, downloads and alias copies through the runtime, the
// byte extent of a buffer-image region, and the profiler marks around them.
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/texture_cache/image_objects_fixture.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"

namespace VideoCore::Testing {
namespace {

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

// Records each timestamp instead of writing it.
class RecordingProfiler : public Vulkan::GpuProfiler {
public:
    using GpuProfiler::GpuProfiler;
    void WriteTimestamp(u64 label) override {
        written.push_back(label);
        current_label = label;
    }
    std::vector<u64> written;
};

class ImageTransferTest : public ImageObjectsTest {
protected:
    void TearDown() override {
        Vulkan::GpuProfiler::instance_ptr = nullptr;
        ImageObjectsTest::TearDown();
    }

    Buffer& MakeBuffer(u64 size, MemoryType type) {
        return *owned.emplace_back(std::make_unique<Buffer>(Shared(), 0, size, type));
    }

    // Tightly packed regions, one per level, all layers.
    static std::vector<vk::BufferImageCopy> Regions(const ImageInfo& info, u32 bpp) {
        std::vector<vk::BufferImageCopy> regions;
        u64 offset = 0;
        for (u32 m = 0; m < info.levels; ++m) {
            const u32 w = std::max(info.width >> m, 1u);
            const u32 h = std::max(info.height >> m, 1u);
            regions.push_back({offset,
                               0,
                               0,
                               {vk::ImageAspectFlagBits::eColor, m, 0, info.layers},
                               {},
                               {w, h, 1}});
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
    const u64 bytes = regions.back().bufferOffset + 4 * 4 * 4 * 4;
    Buffer& source = MakeBuffer(bytes, MemoryType::HostUncached);
    Buffer& target = MakeBuffer(bytes, MemoryType::HostCached);
    for (u64 i = 0; i < bytes; ++i) {
        source.Mapped()[i] = static_cast<u8>(i * 7 + (i >> 6));
    }
    EXPECT_TRUE(runtime->UploadImage(&image, &source, regions));
    EXPECT_EQ(image.flags & 0x7u, 0u);
    EXPECT_TRUE(runtime->DownloadImage(&image, &target, regions));
    scheduler->Finish();
    target.Invalidate(0, bytes);
    EXPECT_TRUE(std::equal(source.Mapped().begin(), source.Mapped().begin() + bytes,
                           target.Mapped().begin()));
}

TEST_F(ImageTransferTest, EmptyUploadStillClearsTheDirtyFlags) {
    Image& image = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8));
    Buffer& source = MakeBuffer(256, MemoryType::HostUncached);
    image.flags |= ImageFlagBits::GpuModified;
    EXPECT_TRUE(runtime->UploadImage(&image, &source, {}));
    EXPECT_EQ(image.flags, ImageFlagBits::GpuModified);
    scheduler->Finish();
}

TEST_F(ImageTransferTest, AliasCopyTakesTheSmallerLayerCount) {
    Image& six = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 1, 6));
    Image& one = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4));
    std::vector<u8> pixels(64);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<u8>(i + 1);
    }
    Upload(six, pixels.data(), pixels.size());
    runtime->CopyAliasImage(&six, &one, {4, 4, 1});
    EXPECT_EQ(Download(one, pixels.size()), pixels);
}

TEST_F(ImageTransferTest, MultisampledImagesAreNotCopiedThroughBuffers) {
    Image& image = Make(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 4));
    Buffer& buffer = MakeBuffer(1024, MemoryType::HostCached);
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
    EXPECT_EQ(profiler.written, (std::vector<u64>{id, 7, id, 7}));
    ASSERT_EQ(profiler.label_names.size(), 1u);
    EXPECT_EQ(profiler.label_names.at(id), "image upload R8G8B8A8Unorm 16x16");

    runtime->DownloadImage(&first, &buffer, regions);
    const u64 download =
        Vulkan::Runtime::TransferMark::LabelId("image download", info.pixel_format, 16, 16);
    EXPECT_NE(download, id);
    EXPECT_EQ(profiler.label_names.at(download), "image download R8G8B8A8Unorm 16x16");
    EXPECT_NE(Vulkan::Runtime::TransferMark::LabelId("image upload", info.pixel_format, 16, 8), id);
    EXPECT_EQ(Vulkan::Runtime::TransferMark::LabelText("image alias copy",
                                                       static_cast<vk::Format>(0x7fff0000), 1, 2),
              "image alias copy invalid ( 7fff0000 ) 1x2");
    scheduler->Finish();
}

TEST_F(ImageTransferTest, NoMarksWhenProfilingIsOffOrElsewhere) {
    Vulkan::Scheduler other{Shared(), true};
    RecordingProfiler profiler{&other};
    const ImageInfo info = MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16);
    Image& image = Make(info);
    Buffer& buffer = MakeBuffer(1024, MemoryType::HostUncached);
    const auto regions = Regions(info, 4);
    runtime->UploadImage(&image, &buffer, regions);
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    runtime->UploadImage(&image, &buffer, regions);
    EXPECT_TRUE(profiler.written.empty());
    EXPECT_TRUE(profiler.label_names.empty());
    scheduler->Finish();
    other.Finish();
}

} // namespace
} // namespace VideoCore::Testing

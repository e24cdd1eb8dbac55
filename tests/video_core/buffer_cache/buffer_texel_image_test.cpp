// Texel buffers over image memory on lavapipe with the validation layer
// silent: a buffer cache wired to a real texture cache over a guest memory
// of the test's own. A GPU-written tiled image reaches the arena in the
// guest's tiling (checked against the tiling reference), metadata surfaces
// read as their fill words, and ranges without a GPU-written image keep the
// guest's bytes and are remembered until the image registry changes.
#include <cstring>
#include <vector>

#include "common/port_stats.h"
#include "tests/video_core/texture_cache/texture_cache_guest_fixture.h"
#include "tests/video_core/texture_cache/tiling_cases.h"

namespace VideoCore::Testing {
namespace {

// Hands the buffer cache's questions to the texture cache made after it,
// counting the image searches.
struct LateTextureLink : TextureCacheLink {
    TextureCache* target = nullptr;
    u32 searches = 0;

    bool DeferredReadback() const override { return target && target->DeferredReadback(); }
    void QueueBufferReadback(u64 address, u64 size, Vulkan::StagingBufferRef staging,
                             u64 generation) override {
        target->QueueBufferReadback(address, size, staging, generation);
    }
    bool ResolveReadbacks(u64 address, u64 size, bool on_gpu_thread,
                          std::string_view source) override {
        return target && target->ResolveReadbacks(address, size, on_gpu_thread, source);
    }
    void MarkAsMaybeGpuDirty(u64 address, u64 size) override {
        if (target) {
            target->MarkAsMaybeGpuDirty(address, size);
        }
    }
    std::optional<MetaDataInfo> FindMetaEntry(u64 address) override {
        return target ? target->FindMetaEntry(address) : std::nullopt;
    }
    void MarkMetaWritten(u64 address) override {
        if (target) {
            target->MarkMetaWritten(address);
        }
    }
    std::optional<MetaDataInfo> GetMetaInfo(u64 address) override {
        return target ? target->GetMetaInfo(address) : std::nullopt;
    }
    u64 ImageRegistryGeneration() const override {
        return target ? target->ImageRegistryGeneration() : 0;
    }
    std::optional<TexelImage> FindTexelImage(u64 address, u64 size,
                                             bool gpu_modified_only) override {
        ++searches;
        return target ? target->FindTexelImage(address, size, gpu_modified_only) : std::nullopt;
    }
    void TouchTexelImage(const TexelImage& image) override { target->TouchTexelImage(image); }
    bool TileTexelImage(const TexelImage& image, std::span<vk::BufferImageCopy> copies,
                        const Buffer* buffer, u64 offset) override {
        return target->TileTexelImage(image, copies, buffer, offset);
    }
};

class TexelImageTest : public GuestCacheTest {
protected:
    void SetUp() override {
        GuestCacheTest::SetUp();
        cache.reset();
        buffers = std::make_unique<BufferCache>(Shared(), *scheduler, *runtime, nullptr, link,
                                                *pages->manager);
        MakeCache();
        link.target = cache.get();
    }
    void TearDown() override {
        link.target = nullptr;
        GuestCacheTest::TearDown();
    }

    // The arena holding the range, made resident with the guest's bytes.
    std::pair<const Buffer*, u64> Arena(u64 address, u32 size) {
        return buffers->ObtainBuffer(address, size, ObtainBufferFlags::SkipStreamRing);
    }

    std::vector<u8> Read(const Buffer* buffer, u64 offset, u64 size) {
        Buffer host{Shared(), 0, size, MemoryType::HostCached};
        const vk::BufferCopy copy{offset, 0, size};
        runtime->CopyBuffer(buffer, &host, std::span{&copy, 1});
        scheduler->Finish();
        host.Invalidate(0, size);
        return {host.Mapped().begin(), host.Mapped().begin() + size};
    }

    static bool AllWords(const std::vector<u8>& bytes, u32 word) {
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            u32 value;
            std::memcpy(&value, &bytes[i], 4);
            if (value != word) {
                return false;
            }
        }
        return true;
    }

    LateTextureLink link;
};

constexpr TilingReference::Case Tiled128{
    "Thin1DThin 32 128x128", AmdGpu::TileMode::Thin1DThin, 32, 128, 128, 1, 1, 1, false, 0, true};

Desc TiledDesc(u64 address, const TilingReference::Case& c) {
    Desc desc =
        MakeDesc(address, vk::Format::eR8G8B8A8Unorm, c.width, c.height, 1, 1, ImageInfo::Tiled);
    desc.info.tile_mode = c.mode;
    desc.info.array_mode = AmdGpu::ArrayModeForTileMode(c.mode);
    desc.info.UpdateSize();
    return desc;
}

// A tiled image the GPU cleared and then copied a linear one into: a texel
// read of its memory finds every pixel at the reference's tiled offset,
// though guest memory there holds zeros.
TEST_F(TexelImageTest, GpuWrittenImageReachesTheTexelBufferInGuestTiling) {
    const TilingReference::Surface s = TilingReference::Describe(Tiled128);
    const std::vector<u32> offsets = TilingReference::TiledOffsets(Tiled128, s);
    constexpr u64 Source = Base + 0x100000;
    FillPattern(Source, 128 * 128 * 4, 9);
    const ImageId linear = Uploaded(Source, 128, 128);
    Desc desc = TiledDesc(Base, Tiled128);
    ASSERT_EQ(desc.info.guest_size, s.guest_size);
    const ImageId tiled = cache->FindImage(desc);
    cache->UpdateImage(tiled);
    Clear(tiled, Red);
    runtime->CopyImage(&At(linear), &At(tiled));
    const std::vector<u8> pixels = Download(tiled);
    ASSERT_EQ(pixels, GuestBytes(Source, 128 * 128 * 4));

    const auto [arena, offset] =
        buffers->ObtainBuffer(Base, s.guest_size, ObtainBufferFlags::TexelBuffer);
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(link.searches, 1u);
    const std::vector<u8> tiled_bytes = Read(arena, offset, s.guest_size);
    u32 mismatches = 0;
    for (u32 g = 0; g < 128 * 128; ++g) {
        mismatches += std::memcmp(&pixels[g * 4], &tiled_bytes[offsets[g]], 4) != 0;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_NE(tiled_bytes, GuestBytes(Base, s.guest_size));
}

// No GPU-written image at the range: false, the arena keeps the guest's
// bytes, and the answer is remembered until an image is registered.
TEST_F(TexelImageTest, RangesWithoutAWrittenImageKeepGuestBytesAndAreRemembered) {
    constexpr u32 Size = 128 * 128 * 4;
    FillPattern(Base, Size, 3);
    const ImageId clean = Uploaded(Base, 128, 128);
    ASSERT_NE(clean, NullImageId);
    const auto [arena, offset] = Arena(Base, Size);
    ASSERT_NE(arena, nullptr);
    EXPECT_FALSE(buffers->SynchronizeMemoryFromImage(arena, Base, Size));
    EXPECT_EQ(Read(arena, offset, Size), GuestBytes(Base, Size));
    EXPECT_EQ(link.searches, 1u);
    EXPECT_FALSE(buffers->SynchronizeMemoryFromImage(arena, Base, Size));
    EXPECT_EQ(link.searches, 1u);
    // Another image registered: the search runs again.
    Uploaded(Base + 0x200000, 16, 16);
    EXPECT_FALSE(buffers->SynchronizeMemoryFromImage(arena, Base, Size));
    EXPECT_EQ(link.searches, 2u);
    // A written image the tiler refuses (four samples): nothing written.
    Desc ms = TiledDesc(Base + 0x300000, Tiled128);
    ms.info.samples = 4;
    ms.info.guest_samples = 4;
    const ImageId refused = cache->FindImage(ms);
    At(refused).flags = (At(refused).flags & ~0xFu) | ImageFlagBits::GpuModified;
    const auto [ms_arena, ms_offset] = Arena(Base + 0x300000, ms.info.guest_size);
    EXPECT_FALSE(
        buffers->SynchronizeMemoryFromImage(ms_arena, Base + 0x300000, ms.info.guest_size));
    EXPECT_EQ(Read(ms_arena, ms_offset, 4096), GuestBytes(Base + 0x300000, 4096));
}

// Metadata registered at the address reads as its fill word; an HTILE
// surface a binding wrote and an FMASK surface read the guest's bytes.
TEST_F(TexelImageTest, MetadataSurfacesReadAsTheirFillWords) {
    struct Row {
        MetaType type;
        u32 samples;
        bool stencil;
        u32 clear_mask;
        bool written;
        bool filled;
        u32 word;
    };
    const Row rows[] = {
        {MetaType::CMask, 1, false, ~0u, false, true, 0xFFFFFFFFu},
        {MetaType::CMask, 2, false, ~0u, false, true, 0xDDDDDDDDu},
        {MetaType::CMask, 4, false, ~0u, false, true, 0xEEEEEEEEu},
        {MetaType::CMask, 8, false, ~0u, false, true, 0xFFFFFFFFu},
        {MetaType::CMask, 16, false, ~0u, false, true, 0u},
        {MetaType::HTile, 1, false, 0u, false, true, 0xFFFC000Fu},
        {MetaType::HTile, 1, true, 0u, false, true, 0xFFFFF3FFu},
        {MetaType::HTile, 1, false, 1u, false, true, 0xFFFC000Fu & 0xFFFFF3F0u},
        {MetaType::HTile, 1, true, ~0u, false, true, 0xFFFFF3FFu & 0xFFFFF3F0u},
        {MetaType::HTile, 1, false, ~0u, true, false, 0},
        {MetaType::FMask, 1, false, ~0u, false, false, 0},
    };
    const ImageId owner = Uploaded(Base + 0x200000, 16, 16);
    constexpr u32 Size = 0x8000;
    u64 address = Base + 0x40000;
    for (const Row& row : rows) {
        FillPattern(address, Size, static_cast<u32>(address >> 12));
        // Resident first: an HTILE entry would answer this read itself.
        const auto [arena, offset] = Arena(address, Size);
        ASSERT_NE(arena, nullptr);
        cache->RegisterMeta(address, MetaDataInfo{row.type, owner, At(owner).uid, row.samples,
                                                  row.clear_mask, row.stencil, row.written});
        EXPECT_EQ(buffers->SynchronizeMemoryFromImage(arena, address, Size), row.filled)
            << static_cast<u32>(row.type) << " samples " << row.samples;
        const std::vector<u8> bytes = Read(arena, offset, Size);
        if (row.filled) {
            EXPECT_TRUE(AllWords(bytes, row.word)) << std::hex << row.word;
        } else {
            EXPECT_EQ(bytes, GuestBytes(address, Size));
        }
        address += Size;
    }
}

// Levels past the arena's end are left out; a tiled surface that does not
// fit whole gets no copies, since the tiler would write past the end.
TEST(TexelLevelCopies, LevelsStopAtTheFirstThatDoesNotFit) {
    TexelImage image;
    image.aspect = vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    image.width = 64;
    image.height = 32;
    image.layers = 3;
    image.levels = 2;
    image.mips[0] = {0x6000, 64, 32, 0};
    image.mips[1] = {0x1800, 32, 16, 0x6000};
    const auto one = BufferCache::TexelLevelCopies(image, 0x7000);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].imageSubresource.aspectMask, vk::ImageAspectFlagBits::eDepth);
    EXPECT_EQ(one[0].imageSubresource.layerCount, 3u);
    EXPECT_EQ(one[0].bufferRowLength, 64u);
    EXPECT_EQ(one[0].bufferImageHeight, 32u);
    const auto both = BufferCache::TexelLevelCopies(image, 0x7800);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].bufferOffset, 0x6000u);
    EXPECT_EQ(both[1].imageSubresource.mipLevel, 1u);
    EXPECT_EQ(both[1].imageExtent, (vk::Extent3D{32, 16, 1}));
    EXPECT_TRUE(BufferCache::TexelLevelCopies(image, 0x5FFF).empty());
    // A tiled surface is written whole: nothing unless all of it fits.
    image.tiled = true;
    image.guest_size = 0x7800;
    EXPECT_TRUE(BufferCache::TexelLevelCopies(image, 0x77FF).empty());
    EXPECT_EQ(BufferCache::TexelLevelCopies(image, 0x7800).size(), 2u);
}

} // namespace
} // namespace VideoCore::Testing

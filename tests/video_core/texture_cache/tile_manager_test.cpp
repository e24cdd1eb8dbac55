// The tile manager on lavapipe against the tiling reference: tiled bytes
// detiled, uploaded and downloaded equal the reference's detile, and an
// image tiled back equals the reference's tile; dispatch batching past the
// device limit, and the guest-size and sample-count refusals.
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/texture_cache/image_objects_fixture.h"
#include "tests/video_core/texture_cache/tiling_cases.h"
#include "video_core/texture_cache/tile_manager.h"

namespace VideoCore::Testing {
namespace {

using TilingReference::Case;

TEST(TilingBatchTest, SplitsAtTheLimit) {
    EXPECT_TRUE(SplitTilingGroups(0, 65535).empty());
    EXPECT_EQ(SplitTilingGroups(100, 65535), (TilingBatches{{0, 100}}));
    EXPECT_EQ(SplitTilingGroups(65535, 65535), (TilingBatches{{0, 65535}}));
    // A 32 MiB image of 32-bit elements.
    EXPECT_EQ(SplitTilingGroups(131072, 65535),
              (TilingBatches{{0, 65535}, {65535 * 64, 65535}, {2 * 65535 * 64, 2}}));
}

vk::Format FormatFor(u32 bits, bool bc) {
    switch (bits) {
    case 8:
        return vk::Format::eR8Uint;
    case 16:
        return vk::Format::eR16Uint;
    case 32:
        return vk::Format::eR32Uint;
    case 64:
        return bc ? vk::Format::eBc1RgbaUnormBlock : vk::Format::eR32G32Uint;
    case 96:
        return vk::Format::eR32G32B32Uint;
    default:
        return bc ? vk::Format::eBc3UnormBlock : vk::Format::eR32G32B32A32Uint;
    }
}

ImageInfo TiledInfo(const Case& c) {
    ImageInfo info = MakeInfo(FormatFor(c.bits, c.bc), c.width, c.height, c.samples,
                              static_cast<u16>(c.levels), static_cast<u16>(c.layers),
                              ImageInfo::Tiled | (c.bc ? ImageInfo::BlockCompressed : 0));
    info.pitch = c.width;
    info.bits_per_element = c.bits;
    info.guest_samples = c.samples;
    info.tile_mode = c.mode;
    info.array_mode = AmdGpu::ArrayModeForTileMode(c.mode);
    info.bank_swizzle = static_cast<u8>(c.swizzle);
    info.UpdateSize();
    return info;
}

// The linear layout of the programs: levels one after the other, rows of the
// level's pitch (in blocks for block-compressed images).
struct LinearLevel {
    u64 offset;
    u32 pitch;  // blocks
    u32 height; // block rows
    u32 width_blocks;
    u32 height_blocks;
};

std::vector<LinearLevel> LinearLevels(const ImageInfo& info) {
    const TilingInfo params = MakeTilingInfo(info, info.levels);
    const u32 block = info.IsBlockCompressed() ? 4 : 1;
    std::vector<LinearLevel> levels;
    u64 offset = 0;
    for (u32 m = 0; m < info.levels; ++m) {
        const u32 w = std::max(info.width >> m, 1u);
        const u32 h = std::max(info.height >> m, 1u);
        levels.push_back({offset, params.mips[m].pitch_height & 0xFFFF,
                          params.mips[m].pitch_height >> 16, (w + block - 1) / block,
                          (h + block - 1) / block});
        offset += info.mips_layout[m].size;
    }
    return levels;
}

std::vector<vk::BufferImageCopy> CopiesFor(const ImageInfo& info, u64 base) {
    const u32 block = info.IsBlockCompressed() ? 4 : 1;
    std::vector<vk::BufferImageCopy> copies;
    u32 m = 0;
    for (const LinearLevel& level : LinearLevels(info)) {
        copies.push_back({base + level.offset,
                          level.pitch * block,
                          level.height * block,
                          {vk::ImageAspectFlagBits::eColor, m, 0, info.layers},
                          {},
                          {std::max(info.width >> m, 1u), std::max(info.height >> m, 1u), 1}});
        ++m;
    }
    return copies;
}

// Linear element index of every texel block the image holds.
template <typename F>
void ForEachImageElement(const ImageInfo& info, F&& visit) {
    const u32 bpe = info.bits_per_element / 8;
    for (const LinearLevel& level : LinearLevels(info)) {
        for (u32 layer = 0; layer < info.layers; ++layer) {
            for (u32 y = 0; y < level.height_blocks; ++y) {
                for (u32 x = 0; x < level.width_blocks; ++x) {
                    visit(static_cast<u32>(level.offset / bpe) +
                          (layer * level.height + y) * level.pitch + x);
                }
            }
        }
    }
}

class TileManagerTest : public ImageObjectsTest {
protected:
    void SetUp() override {
        ImageObjectsTest::SetUp();
        stream = std::make_unique<StreamBuffer>(Shared(), *scheduler, MemoryType::Stream, 8u << 20);
        tiles = std::make_unique<TileManager>(Shared(), *scheduler, *runtime, *stream);
    }
    void TearDown() override {
        scheduler->Finish();
        tiles.reset();
        owned.clear();
        stream.reset();
        ImageObjectsTest::TearDown();
    }
    Buffer& MakeBuffer(u64 size, MemoryType type) {
        Buffer& buffer = *owned.emplace_back(std::make_unique<Buffer>(Shared(), 0, size, type));
        std::fill(buffer.Mapped().begin(), buffer.Mapped().end(), u8{0});
        return buffer;
    }

    std::unique_ptr<StreamBuffer> stream;
    std::unique_ptr<TileManager> tiles;
    std::vector<std::unique_ptr<Buffer>> owned;
};

bool EndToEndCase(const Case& c) {
    return c.depth == 1 && c.samples == 1 && c.one_to_one;
}

TEST_F(TileManagerTest, DetileUploadDownloadMatchesTheReference) {
    for (const Case& c : TilingReference::Cases) {
        if (!EndToEndCase(c)) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const ImageInfo info = TiledInfo(c);
        ASSERT_TRUE(info.IsValid());
        const TilingReference::Surface s = TilingReference::Describe(c);
        ASSERT_EQ(info.guest_size, s.guest_size);
        const TilingInfo params = MakeTilingInfo(info, info.levels);
        ASSERT_EQ(std::memcmp(&params, &s.info, sizeof(params)), 0);

        const u32 bpe = c.bits / 8;
        const std::vector<u32> offsets = TilingReference::TiledOffsets(c, s);
        Buffer& tiled = MakeBuffer(info.guest_size, MemoryType::HostUncached);
        for (u32 i = 0; i < info.guest_size; ++i) {
            tiled.Mapped()[i] = static_cast<u8>(i * 13 + (i >> 8) * 7);
        }
        Image& image = Make(info);
        const TileManager::DetileResult detiled = tiles->DetileImage(&tiled, 0, info);
        ASSERT_TRUE(detiled.linear);
        ASSERT_NE(detiled.buffer, &tiled);
        auto copies = CopiesFor(info, detiled.offset);
        ASSERT_TRUE(runtime->UploadImage(&image, detiled.buffer, copies));
        Buffer& linear = MakeBuffer(info.guest_size, MemoryType::HostCached);
        copies = CopiesFor(info, 0);
        ASSERT_TRUE(runtime->DownloadImage(&image, &linear, copies));
        scheduler->Finish();
        linear.Invalidate(0, info.guest_size);
        u32 mismatches = 0;
        ForEachImageElement(info, [&](u32 g) {
            mismatches +=
                std::memcmp(&linear.Mapped()[u64(g) * bpe], &tiled.Mapped()[offsets[g]], bpe) != 0;
        });
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST_F(TileManagerTest, TileImageMatchesTheReference) {
    for (const Case& c : TilingReference::Cases) {
        if (!EndToEndCase(c)) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const ImageInfo info = TiledInfo(c);
        const TilingReference::Surface s = TilingReference::Describe(c);
        const u32 bpe = c.bits / 8;
        const std::vector<u32> offsets = TilingReference::TiledOffsets(c, s);
        Buffer& linear = MakeBuffer(info.guest_size, MemoryType::HostUncached);
        for (u32 i = 0; i < info.guest_size; ++i) {
            linear.Mapped()[i] = static_cast<u8>(i * 29 + (i >> 9) + 1);
        }
        Image& image = Make(info);
        ASSERT_TRUE(runtime->UploadImage(&image, &linear, CopiesFor(info, 0)));
        Buffer& guest = MakeBuffer(info.guest_size + 512, MemoryType::HostCached);
        auto copies = CopiesFor(info, 0);
        ASSERT_TRUE(tiles->TileImage(image, copies, &guest, 256));
        scheduler->Finish();
        guest.Invalidate(0, guest.SizeBytes());
        u32 mismatches = 0;
        ForEachImageElement(info, [&](u32 g) {
            mismatches += std::memcmp(&guest.Mapped()[256 + offsets[g]],
                                      &linear.Mapped()[u64(g) * bpe], bpe) != 0;
        });
        EXPECT_EQ(mismatches, 0u);
        const auto outside = [&](u64 from, u64 to) {
            return std::all_of(guest.Mapped().begin() + from, guest.Mapped().begin() + to,
                               [](u8 b) { return b == 0; });
        };
        EXPECT_TRUE(outside(0, 256));
        EXPECT_TRUE(outside(256 + info.guest_size, guest.SizeBytes()));
    }
}

TEST_F(TileManagerTest, PipelinesAreSharedAcrossBankSwizzles) {
    const Case& c = TilingReference::Cases[1];
    ImageInfo info = TiledInfo(c);
    const vk::Pipeline detiler = tiles->GetTilingPipeline(info, false);
    info.bank_swizzle = 3;
    EXPECT_EQ(tiles->GetTilingPipeline(info, false), detiler);
    EXPECT_NE(tiles->GetTilingPipeline(info, true), detiler);
    EXPECT_EQ(tiles->PipelineCount(), 2u);
}

TEST_F(TileManagerTest, BlockCompressedSmallLevelsAreOneBlock) {
    ImageInfo info = TiledInfo(TilingReference::Cases[6]);
    info.mips_layout[3].pitch = 2;
    info.mips_layout[3].height = 1;
    const TilingInfo params = MakeTilingInfo(info, info.levels);
    EXPECT_EQ(params.mips[3].pitch_height, 1u | 1u << 16);
    EXPECT_EQ(params.mips[4].pitch_height, 0u);
}

TEST_F(TileManagerTest, LargeDetileIsBatchedPastTheGroupLimit) {
    const Case c{"Thin1DThin 32 2048x4096",
                 AmdGpu::TileMode::Thin1DThin,
                 32,
                 2048,
                 4096,
                 1,
                 1,
                 1,
                 false,
                 0,
                 true};
    const ImageInfo info = TiledInfo(c);
    ASSERT_EQ(info.guest_size, 32u << 20);
    const u32 limit = Shared().GetLimits().maxComputeWorkGroupCount[0];
    ASSERT_LT(limit, info.guest_size / 4 / 64) << "the device takes the image in one dispatch";
    Buffer& tiled = MakeBuffer(info.guest_size, MemoryType::HostUncached);
    auto words = std::span{reinterpret_cast<u32*>(tiled.Mapped().data()), info.guest_size / 4};
    for (u32 i = 0; i < words.size(); ++i) {
        words[i] = i;
    }
    const TileManager::DetileResult detiled = tiles->DetileImage(&tiled, 0, info);
    ASSERT_TRUE(detiled.linear);
    EXPECT_EQ(tiles->BatchedPasses(), 1u);
    Buffer& readback = MakeBuffer(info.guest_size, MemoryType::HostCached);
    const vk::BufferCopy copy{detiled.offset, 0, info.guest_size};
    runtime->FlushBarriers();
    runtime->CopyBuffer(detiled.buffer, &readback, {&copy, 1});
    scheduler->Finish();
    readback.Invalidate(0, info.guest_size);
    const TilingReference::Surface s = TilingReference::Describe(c);
    const std::vector<u32> offsets = TilingReference::TiledOffsets(c, s);
    const auto out =
        std::span{reinterpret_cast<const u32*>(readback.Mapped().data()), words.size()};
    // Elements of the first, second and last batch.
    for (u32 g : {0u, 65535u * 64 - 1, 65535u * 64, 2u * 65535 * 64 + 5, u32(words.size() - 1)}) {
        EXPECT_EQ(out[g], offsets[g] / 4) << g;
    }
}

struct SizeRefusal {
    const char* name;
    u64 guest_size;
};

TEST_F(TileManagerTest, OversizedGuestLayoutsAreRefused) {
    const SizeRefusal cases[] = {
        {"256 MiB + 1", (256ull << 20) + 1},
        {"512 MiB", 512ull << 20},
        {"above 512 MiB", (512ull << 20) + 4096},
        {"zero", 0},
    };
    for (const SizeRefusal& r : cases) {
        SCOPED_TRACE(r.name);
        ImageInfo info = TiledInfo(TilingReference::Cases[0]);
        Image& image = Make(info);
        image.info.guest_size = static_cast<u32>(r.guest_size);
        info.guest_size = image.info.guest_size;
        Buffer& guest = MakeBuffer(64 * 64 * 4, MemoryType::HostCached);
        const TileManager::DetileResult detiled = tiles->DetileImage(&guest, 16, info);
        EXPECT_EQ(detiled.buffer, &guest);
        EXPECT_EQ(detiled.offset, 16u);
        EXPECT_FALSE(detiled.linear);
        auto copies = CopiesFor(info, 0);
        EXPECT_FALSE(tiles->TileImage(image, copies, &guest, 0));
        scheduler->Finish();
        EXPECT_TRUE(
            std::all_of(guest.Mapped().begin(), guest.Mapped().end(), [](u8 b) { return b == 0; }));
    }
}

TEST_F(TileManagerTest, LinearImagesAndMissingBuffers) {
    ImageInfo info = MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8);
    info.bits_per_element = 32;
    info.guest_size = 256;
    Image& image = Make(info);
    Buffer& guest = MakeBuffer(512, MemoryType::HostCached);
    const TileManager::DetileResult same = tiles->DetileImage(&guest, 8, info);
    EXPECT_EQ(same.buffer, &guest);
    EXPECT_EQ(same.offset, 8u);
    EXPECT_TRUE(same.linear);

    std::vector<vk::BufferImageCopy> copies{
        {0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {8, 8, 1}}};
    EXPECT_TRUE(tiles->TileImage(image, copies, &guest, 128));
    EXPECT_EQ(copies[0].bufferOffset, 128u);

    ImageInfo tiled_info = TiledInfo(TilingReference::Cases[0]);
    Image& tiled = Make(tiled_info);
    auto tiled_copies = CopiesFor(tiled_info, 0);
    EXPECT_FALSE(tiles->TileImage(tiled, tiled_copies, nullptr, 64));
    EXPECT_EQ(tiled_copies[0].bufferOffset, 64u);
    const TileManager::DetileResult none = tiles->DetileImage(nullptr, 0, tiled_info);
    EXPECT_EQ(none.buffer, nullptr);
    EXPECT_FALSE(none.linear);
    scheduler->Finish();
}

TEST_F(TileManagerTest, MultisampledImagesGetNoTilingPass) {
    const Case c{"Thin2DThin 32 64x64 4 samples",
                 AmdGpu::TileMode::Thin2DThin,
                 32,
                 64,
                 64,
                 1,
                 1,
                 1,
                 false,
                 0,
                 false,
                 4};
    const ImageInfo info = TiledInfo(c);
    Image& image = Make(info);
    Buffer& guest = MakeBuffer(info.guest_size, MemoryType::HostCached);
    const TileManager::DetileResult detiled = tiles->DetileImage(&guest, 0, info);
    EXPECT_FALSE(detiled.linear);
    EXPECT_EQ(detiled.buffer, &guest);
    auto copies = CopiesFor(info, 0);
    EXPECT_FALSE(tiles->TileImage(image, copies, &guest, 0));
    EXPECT_EQ(tiles->PipelineCount(), 0u);
    scheduler->Finish();
    EXPECT_TRUE(
        std::all_of(guest.Mapped().begin(), guest.Mapped().end(), [](u8 b) { return b == 0; }));
}

} // namespace
} // namespace VideoCore::Testing

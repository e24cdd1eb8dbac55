// Images following their guest memory on lavapipe with the validation layer
// silent: uploads (linear and detiled against the tiling reference), the
// content-hash and level-hash skips, write watchers armed and disarmed,
// CPU, GPU and backing writes, unmaps and alias copies.
#include "common/port_stats.h"
#include "tests/video_core/texture_cache/texture_cache_guest_fixture.h"
#include "tests/video_core/texture_cache/tiling_cases.h"

namespace VideoCore::Testing {
namespace {

using vk::Format;
using RefreshTest = GuestCacheTest;

TEST_F(RefreshTest, LinearImageUploadsItsGuestBytesAndWatchesThem) {
    FillPattern(Base, 64 * 64 * 4, 1);
    Desc desc = LinearDesc(Base, 64, 64);
    ASSERT_EQ(desc.info.mips_layout[0].pitch, 64);
    const ImageId id = cache->FindImage(desc);
    EXPECT_FALSE(cache->IsUpToDate(id));
    pages->recorder->Take();
    cache->UpdateImage(id);
    EXPECT_EQ(Download(id), GuestBytes(Base, 64 * 64 * 4));
    EXPECT_EQ(Flags(id) & Dirty, 0u);
    EXPECT_EQ(At(id).track_address, Base);
    EXPECT_EQ(At(id).track_address_end, Base + desc.info.guest_size);
    EXPECT_TRUE(cache->IsUpToDate(id));
    // The image's four pages lose their write permission.
    const auto calls = pages->recorder->Take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(std::get<0>(calls.front()), Base);
    EXPECT_EQ(std::get<2>(calls.front()), Perm::Read);

    // A CPU write to one byte: dirty, unwatched; the next update uploads it.
    const u8 byte = 0xAB;
    Poke(Base + 4100, &byte, 1);
    cache->InvalidateMemory(Base + 4100, 1);
    EXPECT_NE(Flags(id) & ImageFlagBits::CpuDirty, 0u);
    EXPECT_EQ(At(id).track_address, 0u);
    EXPECT_FALSE(cache->IsUpToDate(id));
    cache->UpdateImage(id);
    EXPECT_EQ(Download(id), GuestBytes(Base, 64 * 64 * 4));
    EXPECT_TRUE(cache->IsUpToDate(id));
}

TEST_F(RefreshTest, TiledImageIsDetiledLikeTheReference) {
    TiledSample sample = Thin1DSample(Base);
    const TilingReference::Surface& s = sample.s;
    const std::vector<u32>& offsets = sample.offsets;
    Desc& desc = sample.desc;
    ASSERT_EQ(desc.info.guest_size, s.guest_size);
    FillPattern(Base, s.guest_size, 5);
    const ImageId id = cache->FindImage(desc);
    cache->UpdateImage(id);
    const std::vector<u8> linear = Download(id);
    const std::vector<u8> tiled = GuestBytes(Base, s.guest_size);
    u32 mismatches = 0;
    for (u32 g = 0; g < 64 * 64; ++g) {
        mismatches += std::memcmp(&linear[g * 4], &tiled[offsets[g]], 4) != 0;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(RefreshTest, NeighbouringWritesOnSharedPages) {
    // Mid-page start and end: pages 0x1000..0x3000 hold the image.
    const u64 start = Base + 0x1100;
    const ImageId id = Uploaded(start, 32, 32); // 4096 bytes: ends at 0x2100
    const u64 end = start + At(id).info.guest_size;
    ASSERT_EQ(end, Base + 0x2100);

    // Four bytes just before the start: only the first page loses its watch.
    cache->InvalidateMemory(start - 4, 4);
    EXPECT_EQ(At(id).track_address, Base + 0x2000);
    EXPECT_EQ(At(id).track_address_end, end);
    EXPECT_EQ(Flags(id) & Dirty, 0u);
    cache->UpdateImage(id);
    EXPECT_EQ(At(id).track_address, start);

    // A write after the end on the last page: the tail page loses it.
    cache->InvalidateMemory(end + 0x10, 4);
    EXPECT_EQ(At(id).track_address, start);
    EXPECT_EQ(At(id).track_address_end, Base + 0x2000);
    EXPECT_EQ(Flags(id) & Dirty, 0u);
    EXPECT_EQ(Watchers(Base + 0x1000), 1u);
    EXPECT_EQ(Watchers(Base + 0x2000), 0u);

    // A sub-page image whose page is written elsewhere: maybe dirty with a
    // content hash, and no upload while its bytes hash the same.
    const ImageId small = Uploaded(Base + 0x10100, 16, 16); // 1024 bytes on one page
    Clear(small, Red);
    cache->InvalidateMemory(Base + 0x10000, 4);
    EXPECT_EQ(At(small).track_address, 0u);
    EXPECT_NE(Flags(small) & ImageFlagBits::MaybeCpuDirty, 0u);
    EXPECT_NE(At(small).guest_hash, 0u);
    cache->UpdateImage(small);
    EXPECT_EQ(Flags(small) & Dirty, 0u);
    EXPECT_EQ(At(small).track_address, Base + 0x10100);
    EXPECT_TRUE(AllPixels(Download(small), 0, 1024, Red));
    // A write into its bytes uploads them.
    const std::vector<u8> earlier = GuestBytes(Base + 0x10100, 1024);
    FillPattern(Base + 0x10100, 1024, 9);
    const std::vector<u8> pattern = GuestBytes(Base + 0x10100, 1024);
    cache->InvalidateMemory(Base + 0x10200, 1);
    cache->UpdateImage(small);
    EXPECT_EQ(Download(small), pattern);
    // Then a write elsewhere on its page, after which its bytes go back to
    // what they were before, and again to the pattern: each time uploaded,
    // the content hash being the last upload's.
    for (const std::vector<u8>* bytes : {&earlier, &pattern}) {
        cache->InvalidateMemory(Base + 0x10000, 4);
        Poke(Base + 0x10100, bytes->data(), bytes->size());
        cache->UpdateImage(small);
        EXPECT_EQ(Download(small), *bytes) << (bytes == &earlier ? "earlier" : "pattern");
    }
}

// A CPU write into an image counts as an image-state change, so that a
// texture set checked before it looks at its images again: also when the
// image has no page watch left to drop (the drop counts on its own).
TEST_F(RefreshTest, AWriteIntoAnImageMovesTheImageStateEpochWatchedOrNot) {
    struct Case {
        const char* name;
        bool watched;
    };
    const Case cases[] = {{"watched", true}, {"not watched", false}};
    u64 address = Base + 0x50000;
    for (const Case& c : cases) {
        const ImageId id = Uploaded(address, 16, 16);
        if (!c.watched) {
            cache->UntrackImage(id);
        }
        ASSERT_EQ(At(id).track_address != 0, c.watched) << c.name;
        ASSERT_EQ(Flags(id) & Dirty, 0u) << c.name;
        const u64 epoch = ImageStateEpoch();
        cache->InvalidateMemory(address + 16, 4);
        EXPECT_NE(Flags(id) & ImageFlagBits::CpuDirty, 0u) << c.name;
        EXPECT_GT(ImageStateEpoch(), epoch) << c.name;
        address += 0x1000;
    }
}

TEST_F(RefreshTest, HeadAndTailUntrackingAtPageBounds) {
    // Page-aligned start, page-aligned end: two pages.
    const ImageId id = Uploaded(Base + 0x30000, 32, 64);
    pages->recorder->Take();
    cache->UntrackImageHead(id);
    EXPECT_EQ(At(id).track_address, Base + 0x31000);
    const auto calls = pages->recorder->Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], ProtectCall(Base + 0x30000, 0x1000, Perm::ReadWrite));
    cache->UntrackImageTail(id);
    EXPECT_EQ(At(id).track_address_end, Base + 0x32000);
    EXPECT_TRUE(pages->recorder->Take().empty());
    cache->UntrackImageHead(id); // already untracked head: nothing
    EXPECT_EQ(At(id).track_address, Base + 0x31000);
    EXPECT_TRUE(pages->recorder->Take().empty());

    // An image inside one page loses its only page with its head.
    const ImageId small = Uploaded(Base + 0x40100, 16, 4);
    cache->UntrackImageHead(small);
    EXPECT_EQ(At(small).track_address, 0u);
    EXPECT_EQ(At(small).track_address_end, 0u);
    EXPECT_NE(Flags(small) & ImageFlagBits::MaybeCpuDirty, 0u);
    EXPECT_NE(At(small).guest_hash, 0u);
    // Its tail alone does the same, and the watch counts stay balanced:
    // re-tracking and untracking leave the page writable again.
    cache->UpdateImage(small);
    pages->recorder->Take();
    cache->UntrackImageTail(small);
    EXPECT_EQ(At(small).track_address, 0u);
    EXPECT_EQ(pages->recorder->Take(),
              std::vector<ProtectCall>{ProtectCall(Base + 0x40000, 0x1000, Perm::ReadWrite)});
    cache->UntrackImage(small);
    EXPECT_TRUE(pages->recorder->Take().empty());
    // Inverted bounds count as untracked: nothing is removed.
    At(small).track_address = Base + 0x41000;
    At(small).track_address_end = Base + 0x40000;
    cache->UntrackImageTail(small);
    EXPECT_EQ(At(small).track_address, 0u);
    EXPECT_EQ(At(small).track_address_end, 0u);
    EXPECT_TRUE(pages->recorder->Take().empty());
    cache->UntrackImage(id);
    for (const u64 page : {Base + 0x30000, Base + 0x31000, Base + 0x40000}) {
        EXPECT_EQ(Watchers(page), 0u) << std::hex << page;
    }
}

TEST_F(RefreshTest, GpuModifiedLevelsAreNotOverwrittenByUnchangedGuestBytes) {
    FillPattern(Base, 64 * 64 * 4, 3);
    const ImageId id = Uploaded(Base, 64, 64);
    Clear(id, Red); // the GPU's contents from here on
    cache->InvalidateMemory(Base + 8, 4);
    cache->UpdateImage(id); // first dirty refresh: level hashes are taken
    EXPECT_EQ(Download(id), GuestBytes(Base, 64 * 64 * 4));
    Clear(id, Red);
    cache->InvalidateMemory(Base + 8, 4);
    cache->UpdateImage(id);
    EXPECT_EQ(Flags(id) & Dirty, 0u);
    EXPECT_TRUE(AllPixels(Download(id), 0, 64 * 64 * 4, Red));
    // Changed bytes are uploaded.
    FillPattern(Base, 64, 77);
    cache->InvalidateMemory(Base, 64);
    cache->UpdateImage(id);
    EXPECT_EQ(Download(id), GuestBytes(Base, 64 * 64 * 4));
}

TEST_F(RefreshTest, MultisampledAndCleanImagesAreNotUploaded) {
    Desc desc = LinearDesc(Base, 16, 16);
    desc.info.samples = 4;
    desc.info.guest_samples = 4;
    const ImageId id = cache->FindImage(desc);
    const u64 before = PortStats::image_upload_bytes.load();
    cache->UpdateImage(id);
    EXPECT_EQ(PortStats::image_upload_bytes.load(), before);
    EXPECT_NE(Flags(id) & Dirty, 0u);
    EXPECT_EQ(At(id).track_address, Base);
}

TEST_F(RefreshTest, UntrustedGuestSizeIsNotUploaded) {
    Desc desc = MakeDesc(Base, Format::eR8G8B8A8Unorm, 16, 16);
    desc.info.guest_size = static_cast<u32>(MaxTrustedGuestSize + 4096);
    const ImageId id = cache->FindImage(desc);
    const u64 before = PortStats::image_upload_bytes.load();
    cache->UpdateImage(id);
    EXPECT_EQ(PortStats::image_upload_bytes.load(), before);
    EXPECT_EQ(Flags(id) & Dirty, 0u);
}

// A tiled image larger than the detiler takes would arrive in its tiled
// order: refused like an untrusted size, the image keeps what it held.
TEST_F(RefreshTest, TiledImagePastTheDetilerIsNotUploaded) {
    TiledSample sample = Thin1DSample(Base);
    sample.desc.info.guest_size = static_cast<u32>(MaxTilingGuestSize + 4096);
    FillPattern(Base, 64 * 64 * 4, 5);
    const ImageId id = cache->FindImage(sample.desc);
    Clear(id, Red);
    At(id).flags |= ImageFlagBits::CpuDirty;
    const u64 before = PortStats::image_upload_bytes.load();
    cache->UpdateImage(id);
    EXPECT_EQ(PortStats::image_upload_bytes.load(), before);
    EXPECT_EQ(Flags(id) & Dirty, 0u);
    EXPECT_TRUE(AllPixels(Download(id), 0, 64 * 64 * 4, Red));
}

// A tiled image whose GPU-written guest bytes have no buffer now (their
// range would need one arena buffer past the device's limit): nothing is
// uploaded, and the image stays dirty as it was, its content hash too, so
// that every later use tries again.
TEST_F(RefreshTest, TiledImageWithoutAGuestBufferStaysDirty) {
    const u64 arena = buffers->Geometry().arena_size;
    const u32 block_bits = buffers->BlockBits();
    const u64 boundary = Base + 2 * arena;
    // One buffer over the two arenas below the boundary: a range across it
    // needs a buffer of three.
    ASSERT_NE(buffers->GetArena((Base + arena - 1) >> block_bits, (Base + arena) >> block_bits),
              nullptr);
    TiledSample sample = Thin1DSample(boundary - 8192);
    pages->manager->OnGpuMap(boundary - 0x10000, 0x20000);
    buffers->MarkRegionAsGpuModified(boundary - 8192, sample.desc.info.guest_size);
    const ImageId id = cache->FindImage(sample.desc);
    At(id).flags &= ~(ImageFlagBits::CpuDirty | ImageFlagBits::GpuDirty);
    At(id).guest_hash = 1; // stale: the refresh hashes the guest bytes first
    for (int use = 0; use < 2; ++use) {
        cache->UpdateImage(id);
        EXPECT_EQ(Flags(id) & Dirty, ImageFlagBits::MaybeCpuDirty) << use;
        EXPECT_EQ(At(id).guest_hash, 1u) << use;
    }
}

TEST_F(RefreshTest, GpuBufferWritesMarkOnlyImagesStartingThere) {
    const ImageId id = Uploaded(Base, 16, 16);
    cache->InvalidateMemoryFromGPU(Base + 16, 64);
    EXPECT_EQ(Flags(id) & Dirty, 0u);
    cache->InvalidateMemoryFromGPU(Base, 64);
    EXPECT_NE(Flags(id) & ImageFlagBits::GpuDirty, 0u);
    cache->MarkAsMaybeGpuDirty(Base + 100, 4);
    EXPECT_NE(Flags(id) & ImageFlagBits::MaybeGpuDirty, 0u);
}

TEST_F(RefreshTest, BackingWritesReachOnlyImagesTheGpuDidNotWrite) {
    FillPattern(Base, 0x20000, 11);
    const ImageId plain = Uploaded(Base, 16, 16);
    const ImageId written = Uploaded(Base + 0x10000, 16, 16);
    Clear(written, Red);
    FillPattern(Base, 0x20000, 12);
    cache->NoteBackingWrite(Base, 0x20000);
    EXPECT_TRUE(cache->BackingWritesPending());
    EXPECT_FALSE(cache->IsUpToDate(plain));
    cache->UpdateImage(plain);
    EXPECT_FALSE(cache->BackingWritesPending());
    EXPECT_EQ(Download(plain), GuestBytes(Base, 1024));
    EXPECT_EQ(Flags(written) & Dirty, 0u);
    cache->UpdateImage(written);
    EXPECT_TRUE(AllPixels(Download(written), 0, 1024, Red));
}

TEST_F(RefreshTest, UnmapFreesTheImagesOverTheRange) {
    const ImageId inside = Uploaded(Base, 16, 16);
    const ImageId outside = Uploaded(Base + 0x40000, 16, 16);
    const u64 count = cache->RegisteredCount();
    cache->UnmapMemory(Base, 0x1000);
    EXPECT_EQ(cache->RegisteredCount(), count - 1);
    EXPECT_FALSE(At(inside).flags & ImageFlagBits::Registered);
    EXPECT_TRUE(At(outside).flags & ImageFlagBits::Registered);
    cache->UnmapMemory(Base + 0x80000, 0x1000); // no image there
    EXPECT_EQ(cache->RegisteredCount(), count - 1);
}

TEST_F(RefreshTest, PartialAliasWriteIsCommittedIntoTheFullImage) {
    FillPattern(Base, 64 * 64 * 4, 21);
    const ImageId half = Uploaded(Base, 64, 32);
    const ImageId full = Uploaded(Base, 64, 64);
    ASSERT_NE(half, full);
    ASSERT_TRUE(Flags(full) & ImageFlagBits::Aliased);
    // The full image written by the GPU becomes the group's writer.
    cache->PublishAliasWrite(full);
    ASSERT_EQ(cache->AliasAt(Base)->writer_id, full);
    Clear(half, Red);
    cache->PublishAliasWrite(half);
    auto state = cache->AliasAt(Base);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->pending_id, half);
    EXPECT_EQ(state->writer_id, full);
    cache->UpdateImage(full);
    const std::vector<u8> pixels = Download(full);
    const std::vector<u8> bytes = GuestBytes(Base, 64 * 64 * 4);
    EXPECT_TRUE(AllPixels(pixels, 0, 64 * 32 * 4, Red));
    EXPECT_TRUE(
        std::equal(pixels.begin() + 64 * 32 * 4, pixels.end(), bytes.begin() + 64 * 32 * 4));
    state = cache->AliasAt(Base);
    EXPECT_EQ(state->writer_id, full);
    EXPECT_EQ(state->pending_id, NullImageId);
    EXPECT_NE(Flags(full) & ImageFlagBits::GpuModified, 0u);

    // A CPU write at the address resets the group: nothing is copied after.
    Clear(half, Red);
    cache->PublishAliasWrite(half);
    cache->InvalidateMemory(Base, 1);
    EXPECT_EQ(At(full).alias_write_seq, 0u);
    state = cache->AliasAt(Base);
    EXPECT_EQ(state->writer_id, NullImageId);
    EXPECT_EQ(state->pending_id, NullImageId);
    cache->UpdateImage(full);
    EXPECT_EQ(Download(full), bytes);
}

struct CopyEndCase {
    const char* name;
    vk::BufferImageCopy copy;
    bool block_compressed;
    u32 bits;
    u64 expected;
};

TEST(UploadCopyEndTest, MatchesTheVulkanRegionSize) {
    using vk::ImageAspectFlagBits::eColor;
    const CopyEndCase cases[] = {
        {"tight", {0, 0, 0, {eColor, 0, 0, 1}, {}, {16, 16, 1}}, false, 32, 1024},
        {"offset and pitch",
         {256, 32, 0, {eColor, 0, 0, 1}, {}, {16, 16, 1}},
         false,
         32,
         256 + 4 * (32 * 15 + 16)},
        {"layers over image height",
         {0, 16, 20, {eColor, 0, 0, 3}, {}, {16, 16, 1}},
         false,
         8,
         16 * (2 * 20 + 15) + 16},
        {"BC blocks", {0, 0, 0, {eColor, 0, 0, 1}, {}, {10, 10, 1}}, true, 64, 8 * (3 * 2 + 3)},
        {"zero bits count as one byte", {0, 0, 0, {eColor, 0, 0, 1}, {}, {4, 4, 1}}, false, 0, 16},
    };
    for (const CopyEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UploadCopyEnd(c.copy, c.block_compressed, c.bits), c.expected);
    }
    // The runtime's own measure of a region agrees on a plain one.
    const vk::BufferImageCopy plain{64, 40, 0, {eColor, 0, 0, 2}, {}, {33, 17, 1}};
    EXPECT_EQ(UploadCopyEnd(plain, false, 32),
              64 + Vulkan::BufferImageCopySize(plain, Format::eR8G8B8A8Unorm));
}

} // namespace
} // namespace VideoCore::Testing

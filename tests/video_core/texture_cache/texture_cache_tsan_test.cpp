// Built under ThreadSanitizer: lookups and stencil links on one thread while
// another thread, as a guest thread's unmap would, frees images and
// registers and reads metadata; updates and up-to-date tests on one thread
// while another reports CPU writes and queues backing writes. Images without a host format keep the
// threads away from the Vulkan driver.
#include <array>
#include <atomic>
#include <thread>

#include "tests/video_core/texture_cache/texture_cache_fixture.h"

namespace VideoCore::Testing {
namespace {

constexpr u64 Base = 0x40'0000'0000ull;
constexpr u32 Slots = 64;
constexpr int Rounds = 3000;

Desc Placeholder(u32 slot) {
    Desc desc = MakeDesc(Base + u64{slot} * 0x10000, vk::Format::eUndefined, 64, 64);
    desc.info.stencil_address = Base + 0x100'0000 + u64{slot} * 0x1000;
    desc.info.stencil_size = 0x1000;
    return desc;
}

TEST_F(TextureCacheTest, LookupsRaceNeitherDeletionNorMetadata) {
    std::atomic<bool> done{false};
    std::atomic<u64> freed{0};
    std::thread deleter([&] {
        u32 slot = 0;
        while (!done.load(std::memory_order_acquire)) {
            slot = (slot + 7) % Slots;
            const u64 address = Base + u64{slot} * 0x10000;
            const ImageId id = cache->FindImageFromRange(address, 64 * 64 * 4, false);
            cache->RegisterMeta(address + 0x8000, {MetaType::CMask, id, 0, 1, ~0u, false, false});
            (void)cache->GetMetaInfo(address + 0x8000);
            if (id == NullImageId) {
                continue;
            }
            std::scoped_lock lock{cache->ImageMutex()};
            if (cache->IsImageLive(id) && (cache->GetImage(id).flags & ImageFlagBits::Registered)) {
                cache->FreeImage(id);
                freed.fetch_add(1, std::memory_order_relaxed);
            }
            cache->UnregisterMeta(address + 0x8000, 0);
        }
    });
    u64 found = 0;
    for (int round = 0; round < Rounds; ++round) {
        const u32 slot = static_cast<u32>(round) % Slots;
        Desc desc = Placeholder(slot);
        const ImageId id = cache->FindImage(desc);
        found += id != NullImageId ? 1 : 0;
        cache->AssociateStencil(id, desc.info);
        // As colour targets register their metadata.
        const u64 meta = Base + 0x200'0000 + u64{slot} * 0x100;
        cache->RegisterMeta(meta, {MetaType::FMask, id, 0, 1, ~0u, false, false});
        if (round % 3 == 0) {
            cache->UnregisterMeta(meta, 0);
        }
        if (round % 256 == 0) {
            // Released images come back to the cache at a collection.
            Settle();
            cache->RunGarbageCollector();
        }
    }
    done.store(true, std::memory_order_release);
    deleter.join();
    EXPECT_EQ(found, u64{Rounds});
    EXPECT_GT(freed.load(), 0u);
}

TEST_F(TextureCacheTest, UpdatesRaceWritesAndBackingWrites) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        u32 slot = 0;
        while (!done.load(std::memory_order_acquire)) {
            slot = (slot + 5) % Slots;
            const u64 address = Base + u64{slot} * 0x10000;
            cache->NoteBackingWrite(address + 0x100, 64);
            cache->InvalidateMemory(address + (slot % 2 == 0 ? 0x10 : 0x4000), 4);
        }
    });
    u64 up_to_date = 0;
    for (int round = 0; round < Rounds; ++round) {
        Desc desc = Placeholder(static_cast<u32>(round) % Slots);
        const ImageId id = cache->FindImage(desc);
        cache->UpdateImage(id);
        up_to_date += cache->IsUpToDate(id) ? 1 : 0;
    }
    done.store(true, std::memory_order_release);
    writer.join();
    EXPECT_LE(up_to_date, u64{Rounds});
    // With the writer gone one update brings every image up to date.
    for (u32 slot = 0; slot < Slots; ++slot) {
        Desc desc = Placeholder(slot);
        const ImageId id = cache->FindImage(desc);
        cache->UpdateImage(id);
        EXPECT_TRUE(cache->IsUpToDate(id)) << slot;
    }
}

// The texture-binding helper finds and makes views of a settled image while
// the recording thread registers images and makes views of its own: the view
// table is read and written under the image lock. (Without the lock this
// run stays quiet too: the atomics of image creation order the threads.)
TEST_F(TextureCacheTest, ViewsAreFoundWhileOthersAreMade) {
    constexpr std::array<AmdGpu::CompSwizzle, 4> Swizzles{
        AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green, AmdGpu::CompSwizzle::Blue,
        AmdGpu::CompSwizzle::Alpha};
    Desc settled = MakeDesc(Base + 0x400'0000, vk::Format::eR8G8B8A8Unorm, 64, 64);
    const ImageId first = cache->FindImage(settled);
    std::array<Desc, 4> views{};
    for (u32 i = 0; i < views.size(); ++i) {
        views[i] = settled;
        views[i].view_info.mapping.r = Swizzles[i];
        cache->FindTexture(first, views[i], nullptr, false);
    }
    std::atomic<bool> done{false};
    std::thread helper([&] {
        for (u32 round = 0; !done.load(std::memory_order_acquire); ++round) {
            Desc view = views[round % 4];
            if (round % 8 == 0 && round < 8 * 64) { // and now and then a new one
                view.view_info.mapping.g = Swizzles[round / 8 % 4];
                view.view_info.mapping.b = Swizzles[round / 32 % 4];
            }
            EXPECT_TRUE(cache->FindTexture(first, view, nullptr, false).image_view);
        }
    });
    for (u32 round = 0; round < 96; ++round) {
        Desc other =
            MakeDesc(Base + 0x500'0000 + u64{round} * 0x10000, vk::Format::eR8G8B8A8Unorm, 64, 64);
        const ImageId id = cache->FindImage(other);
        EXPECT_TRUE(cache->FindTexture(id, other, nullptr, false).image_view);
    }
    done.store(true, std::memory_order_release);
    helper.join();
    Settle();
}

} // namespace
} // namespace VideoCore::Testing

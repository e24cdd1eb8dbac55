/*
 * Gives tests a guest memory they can write and a way to compare it with what images hold. Poke
 * and FillPattern put bytes into one shared array, the wrapped reader serves the cache's uploads
 * from it, and Download copies an image level back to host memory. Accesses made through these
 * helpers and the reader hold guest_mutex. The array outlives a single test, so SetUp zeroes it
 * and also maps its range with the page manager.
 */
#pragma once
// A texture cache over a guest memory of the test's own: GuestSize bytes at
// GuestBase, zero elsewhere, read through the runtime's backing reader
// (wrapped at link time, texture_cache_guest_backing.cpp), with helpers to
// fill it and to read images back.
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "tests/video_core/texture_cache/texture_cache_fixture.h"
#include "tests/video_core/texture_cache/tiling_cases.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace VideoCore::Testing {

// A 64x64 RGBA8 image tiled Thin1DThin at the address, with the tiling
// reference's view of it.
struct TiledSample {
    TilingReference::Case c{
        "Thin1DThin 32 64x64", AmdGpu::TileMode::Thin1DThin, 32, 64, 64, 1, 1, 1, false, 0, true};
    TilingReference::Surface s{};
    std::vector<u32> offsets;
    TextureCache::ImageDesc desc{};
};
inline TiledSample Thin1DSample(u64 address) {
    TiledSample sample;
    // The order matters: the offsets are computed from the surface, and UpdateSize runs once the
    // tile and array modes are set, replacing the plain width * height * 4 from MakeDesc.
    sample.s = TilingReference::Describe(sample.c);
    sample.offsets = TilingReference::TiledOffsets(sample.c, sample.s);
    sample.desc = MakeDesc(address, vk::Format::eR8G8B8A8Unorm, 64, 64, 1, 1, ImageInfo::Tiled);
    sample.desc.info.tile_mode = sample.c.mode;
    sample.desc.info.array_mode = AmdGpu::ArrayModeForTileMode(sample.c.mode);
    sample.desc.info.UpdateSize();
    return sample;
}

inline constexpr u64 GuestBase = 0x10'0000'0000ull;
inline constexpr u64 GuestSize = 4ull << 20;
inline std::mutex guest_mutex;
inline std::vector<u8> guest(GuestSize);

inline constexpr u64 Base = GuestBase;
inline constexpr u32 Red = 0xFF0000FFu; // RGBA8 (255, 0, 0, 255) as little-endian bytes

// The caller keeps address and size within the guest range, because the index is simply the
// distance from GuestBase.
inline void Poke(u64 address, const void* bytes, u64 size) {
    std::scoped_lock lock{guest_mutex};
    std::memcpy(&guest[address - GuestBase], bytes, size);
}

inline void FillPattern(u64 address, u64 size, u32 seed) {
    std::scoped_lock lock{guest_mutex};
    for (u64 i = 0; i < size; ++i) {
        // The second term stops the pattern from repeating every 256 bytes: with seed 0, byte 0 is
        // 0 but byte 256 is 1792 + 13, which is 13 as a u8. Data moved by whole 256-byte blocks
        // therefore shows up as different.
        guest[address - GuestBase + i] = static_cast<u8>(i * 7 + (i >> 8) * 13 + seed);
    }
}

// Returns a copy taken under the lock, so the result can be compared after the guest memory has
// changed.
inline std::vector<u8> GuestBytes(u64 address, u64 size) {
    std::scoped_lock lock{guest_mutex};
    const auto begin = guest.begin() + static_cast<std::ptrdiff_t>(address - GuestBase);
    return {begin, begin + static_cast<std::ptrdiff_t>(size)};
}

inline Desc LinearDesc(u64 address, u32 width, u32 height,
                       vk::Format format = vk::Format::eR8G8B8A8Unorm) {
    Desc desc = MakeDesc(address, format, width, height);
    desc.info.UpdateSize();
    return desc;
}

class GuestCacheTest : public TextureCacheTest {
protected:
    void SetUp() override {
        TextureCacheTest::SetUp();
        pages->manager->OnGpuMap(Base, GuestSize);
        std::scoped_lock lock{guest_mutex};
        std::fill(guest.begin(), guest.end(), u8{0});
    }

    // One level of layer 0 of a single-sample 32-bit image, rows of its
    // width.
    std::vector<u8> Download(ImageId id, u32 level = 0,
                             vk::ImageAspectFlagBits aspect = vk::ImageAspectFlagBits::eColor) {
        Image& image = At(id);
        // Small levels stop at one pixel: a width of 64 at level 7 would shift to 0.
        const u32 width = std::max(image.info.width >> level, 1u);
        const u32 height = std::max(image.info.height >> level, 1u);
        const u64 size = u64{width} * height * 4;
        Buffer buffer{Shared(), 0, size, MemoryType::HostCached};
        const vk::BufferImageCopy copy{0, 0, 0, {aspect, level, 0, 1}, {}, {width, height, 1}};
        EXPECT_TRUE(runtime->DownloadImage(&image, &buffer, std::span{&copy, 1}));
        // The copy is only recorded until the scheduler finishes. After that the cached host
        // mapping is invalidated so that the CPU reads what the GPU wrote.
        scheduler->Finish();
        buffer.Invalidate(0, size);
        return {buffer.Mapped().begin(), buffer.Mapped().begin() + size};
    }

    void Clear(ImageId id, u32 rgba) {
        vk::ClearValue value{};
        // Red sits in the lowest byte and alpha in the highest, so 0xFF0000FF becomes (1, 0, 0,
        // 1).
        value.color.float32 =
            std::array<float, 4>{float(rgba & 0xFF) / 255.f, float((rgba >> 8) & 0xFF) / 255.f,
                                 float((rgba >> 16) & 0xFF) / 255.f, float(rgba >> 24) / 255.f};
        runtime->ClearImage(&At(id), SubresourceRange{}, value);
    }

    // from and to are byte offsets, taken four at a time; an empty range counts as matching.
    bool AllPixels(const std::vector<u8>& bytes, u64 from, u64 to, u32 rgba) {
        for (u64 i = from; i < to; i += 4) {
            u32 pixel;
            std::memcpy(&pixel, &bytes[i], 4);
            if (pixel != rgba) {
                return false;
            }
        }
        return true;
    }

    // Creates the image and brings it up to date at once, so a test starts from one that already
    // holds the guest's bytes.
    ImageId Uploaded(u64 address, u32 width, u32 height) {
        Desc desc = LinearDesc(address, width, height);
        const ImageId id = cache->FindImage(desc);
        cache->UpdateImage(id);
        return id;
    }

    u32 Flags(ImageId id) { return At(id).flags; }
    u32 Watchers(u64 address) { return pages->manager->StateOf(address).write_watchers; }
    // Masks the flags that say an image may be out of step with guest memory, for testing them in
    // one go.
    static constexpr u32 Dirty =
        ImageFlagBits::MaybeCpuDirty | ImageFlagBits::CpuDirty | ImageFlagBits::GpuDirty;
};

} // namespace VideoCore::Testing

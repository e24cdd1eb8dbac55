#pragma once
// The texture-set cache: per stage and per combination of its image keys, the
// complete result of a texture binding (images, views, ranges), revalidated
// on every use against the texture cache's generation and each image's
// state, so that a repeated stage binds without any image lookup.

#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include <xxhash.h>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
class Image;
}

namespace Vulkan {

struct TextureSetRecord {
    Common::SlotId id; // null: a null texture
    VkImageView view;
    const void* backing;
    u16 base_mip;
    u16 base_layer;
    u16 levels;
    u16 layers;
    u8 proxy;
};

// Zero bytes are an empty slot.
struct TextureSet {
    static constexpr u32 MaxTextures = 16;
    static constexpr u64 NotValid = ~u64{0};

    u64 tag;
    const void* info;
    u64 generation;
    u64 scene_count;
    u32 count;
    std::array<u64, MaxTextures> hashes;
    std::array<TextureSetRecord, MaxTextures> textures;
    // The image-state epoch read before the images last passed every check
    // (0: never), the images then found (null for a null texture; live while
    // the generation holds) and the descriptors that bind wrote.
    u64 checked_epoch;
    std::array<VideoCore::Image*, MaxTextures> images;
    std::array<vk::DescriptorImageInfo, MaxTextures> infos;
};
static_assert(std::is_trivially_copyable_v<TextureSet>);

class TextureSetCache {
public:
    static constexpr u32 Slots = 32768;

    // Bit 0 set, so that no key is 0 (an empty slot).
    static u64 Key(std::span<const u64> hashes, const void* info) {
        return XXH3_64bits_withSeed(hashes.data(), hashes.size_bytes(),
                                    reinterpret_cast<u64>(info)) |
               1;
    }
    // Zero pages until used.
    TextureSet& Slot(u64 key) {
        if (!slots) {
            slots.reset(static_cast<TextureSet*>(std::calloc(Slots, sizeof(TextureSet))));
            if (!slots) {
                throw std::bad_alloc{};
            }
        }
        return slots[key & (Slots - 1)];
    }

    u64 hits = 0;
    // Of the hits: those that skipped the per-image checks.
    u64 hits_unchanged = 0;
    u64 misses = 0;
    u64 misses_other_key = 0;
    u64 misses_generation = 0;
    u64 misses_image_check = 0;
    u64 misses_other = 0;

private:
    struct Free {
        void operator()(TextureSet* p) const { std::free(p); }
    };
    std::unique_ptr<TextureSet[], Free> slots;
};

} // namespace Vulkan

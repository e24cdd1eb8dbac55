#pragma once
// The texture-set cache: per stage and per combination of its image keys, the
// complete result of a texture binding (images, views, ranges), revalidated
// on every use against the texture cache's generation and each image's
// state, so that a repeated stage binds without any image lookup.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include <emmintrin.h>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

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

// Zero bytes are an empty slot. What a hit reads comes first, the records
// only a checking hit reads last.
struct TextureSet {
    static constexpr u32 MaxTextures = 16;
    static constexpr u64 NotValid = ~u64{0};

    u64 tag;
    const void* info;
    u64 generation;
    u64 scene_count;
    // The image-state epoch read before the images last passed every check
    // (0: never); live_count, images, ids and infos are what that check found
    // and wrote: the images in sequence without the null textures (live while
    // the generation holds), their ids, and every texture's descriptor.
    u64 checked_epoch;
    u32 count;
    u32 live_count;
    // Textures bound as scene proxies, or (counted by the check) natively
    // from an image that has them: such a set is checked on every hit.
    u32 proxies;
    // 1 when that check stored a settled word for every live image (below).
    u32 words_stored;
    std::array<u64, MaxTextures> hashes;
    std::array<VideoCore::Image*, MaxTextures> images;
    std::array<Common::SlotId, MaxTextures> ids;
    std::array<vk::DescriptorImageInfo, MaxTextures> infos;
    // Beside each live image, what a checking hit compares to pass it
    // without a call: the backing its descriptor was made on and the word
    // that backing publishes while the image is in the descriptor's layout
    // (0: the descriptor does not cover the whole image; checked in full).
    // Both outlive the check: an image lives while the generation holds and
    // keeps every backing it made.
    std::array<const void*, MaxTextures> backings;
    std::array<u64, MaxTextures> settled_words;
    std::array<TextureSetRecord, MaxTextures> textures;
};
static_assert(std::is_trivially_copyable_v<TextureSet>);

class TextureSetCache {
public:
    static constexpr u32 Slots = 32768;

    // XXH3-64 of the hashes seeded with the stage's address, bit 0 set so
    // that no key is 0 (an empty slot).
    static u64 Key(std::span<const u64> hashes, const void* info);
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

    // The slot that holds these hashes for this stage when the slot found
    // for the stage last time still does (filled, same stage, count and
    // hashes): a slot's tag is the key of its hashes and stage, so it is the
    // slot the key names, found without hashing. Else null.
    // N: the count when known at compile time (the compares then run
    // straight), else 0.
    template <u32 N = 0>
    TextureSet* Remembered(std::span<const u64> hashes, const void* info) const {
        TextureSet* const set = recent[RecentIndex(info)];
        if (set == nullptr || set->tag == 0 || set->info != info || set->count != hashes.size()) {
            return nullptr;
        }
        return SameHashes<N>(hashes, set->hashes.data()) ? set : nullptr;
    }
    template <u32 N = 0>
    static bool SameHashes(std::span<const u64> hashes, const u64* stored) {
        // Two keys per 16-byte compare.
        const u64* const a = hashes.data();
        const std::size_t n = N != 0 ? N : hashes.size();
        __m128i differs = _mm_setzero_si128();
#pragma GCC unroll 8
        for (std::size_t i = 0; i + 1 < n; i += 2) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + i));
            differs = _mm_or_si128(differs, _mm_xor_si128(x, y));
        }
        u64 rest = (n & 1) != 0 ? a[n - 1] ^ stored[n - 1] : 0;
        rest |= u64(_mm_cvtsi128_si64(differs)) |
                u64(_mm_cvtsi128_si64(_mm_unpackhi_epi64(differs, differs)));
        return rest == 0;
    }
    void Remember(const void* info, TextureSet& set) {
        recent[RecentIndex(info)] = &set;
    }

    u64 hits = 0;
    // Of the hits: those that skipped the per-image checks.
    u64 hits_unchanged = 0;
    // Sets whose images were looked up and checked one by one, hit or miss.
    u64 full_checks = 0;
    u64 misses = 0;
    u64 misses_other_key = 0;
    u64 misses_generation = 0;
    u64 misses_image_check = 0;
    u64 misses_other = 0;

private:
    static constexpr u32 RecentSlots = 64;
    static u32 RecentIndex(const void* info) {
        return u32((reinterpret_cast<std::uintptr_t>(info) * 0x9e3779b97f4a7c15ull) >> 58);
    }
    std::array<TextureSet*, RecentSlots> recent{};

    struct Free {
        void operator()(TextureSet* p) const { std::free(p); }
    };
    std::unique_ptr<TextureSet[], Free> slots;
};

} // namespace Vulkan

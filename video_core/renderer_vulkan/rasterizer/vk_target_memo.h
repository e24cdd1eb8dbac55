#pragma once
// The two memos in front of the texture cache's lookup of a draw's render
// targets: the last key of each slot, and a table of 64 keys shared by all
// slots. A record counts only while the cache's registry generation is the
// one it was made under.

#include <array>

#include "common/types.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
struct ColorBuffer;
struct Regs;
} // namespace AmdGpu

namespace Vulkan {

// The registers a target's lookup depends on, zero-padded: 68 bytes for a
// colour slot, 56 for the depth slot.
struct TargetKey {
    std::array<u64, 9> words{};
    u32 size = 0;
    bool operator==(const TargetKey&) const = default;
};

TargetKey ColorTargetKey(const AmdGpu::ColorBuffer& buffer, u32 extent);
TargetKey DepthTargetKey(const AmdGpu::Regs& regs, u32 extent);
// The shared table's entry for the key.
u32 TargetMemoIndex(const TargetKey& key);

struct TargetMemoRecord {
    TargetKey key{};
    u64 generation = ~u64{0};
    VideoCore::ImageId id = VideoCore::NullImageId;
    bool Valid(const TargetKey& wanted, u64 current_generation) const {
        return generation == current_generation && key == wanted;
    }
};

struct TargetMemo {
    static constexpr u32 TableSize = 64;
    std::array<TargetMemoRecord, 8> color{};
    TargetMemoRecord depth{};
    struct Entry {
        TargetMemoRecord record{};
        VideoCore::TextureCache::ImageDesc desc{};
    };
    std::array<Entry, TableSize> table{};
    u64 hits = 0;
    u64 table_hits = 0;
    u64 lookups = 0;
};

} // namespace Vulkan

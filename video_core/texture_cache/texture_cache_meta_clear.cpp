// The clear bits of metadata records, read and consumed by the passes that
// turn a guest fast clear into one host clear per slice.

#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

std::optional<u32> TextureCache::MetaClearMask(u64 address) {
    std::scoped_lock lock{meta_mutex};
    const auto it = meta_map.find(address);
    return it == meta_map.end() ? std::nullopt : std::optional{it->second.clear_mask};
}

} // namespace VideoCore

/*
 * Keeps readback statistics per source, looks up the metadata stored for a guest address, and
 * takes the write watchers off an image that is being released. Note adds to relaxed atomic
 * counters, which Report prints and then clears. GetMetaInfo checks a map entry against the image
 * slot it names before handing it out. DropImageWatchers works under the image's own tracking
 * lock.
 */
#include "video_core/texture_cache/image_meta.h"

#include <mutex>

#include "video_core/page_manager.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {
// Indexed by the value of ReadbackSource, so the order must follow the enum. Report passes data()
// to %s, which works because these views cover whole string literals that end in a null.
constexpr std::array<std::string_view, NumReadbackSources> SourceNames{
    "unknown",       "buffer-obtain", "buffer-for-image", "buffer-upload",
    "cpu-write",     "cpu-read",      "image-download",   "gpu-partial-write",
    "image-refresh", "cache-cleanup", "image-free",
};
} // namespace

std::string_view NameOf(ReadbackSource source) {
    const u32 value = static_cast<u32>(source);
    return SourceNames[value < NumReadbackSources ? value : 0];
}

void ReadbackSourceStats::Note(ReadbackSource source, u64 bytes, std::optional<u64> wait_ns) {
    Entry& entry = entries[Index(source)];
    entry.hits.fetch_add(1, std::memory_order_relaxed);
    entry.bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (!wait_ns) {
        return;
    }
    entry.waits.fetch_add(1, std::memory_order_relaxed);
    entry.wait_ns.fetch_add(*wait_ns, std::memory_order_relaxed);
    u64 seen = entry.max_wait_ns.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop stops once another thread has stored a larger
    // maximum: with a wait of 800 and seen at 500, a rival store of 900 ends it.
    while (seen < *wait_ns &&
           !entry.max_wait_ns.compare_exchange_weak(seen, *wait_ns, std::memory_order_relaxed)) {
    }
}

void ReadbackSourceStats::Report(std::FILE* out) {
    for (u32 i = 0; i < NumReadbackSources; ++i) {
        Entry& entry = entries[i];
        const u64 hits = entry.hits.load(std::memory_order_relaxed);
        if (hits == 0) {
            continue;
        }
        std::fprintf(out,
                     "Readback source %s: hits %llu, waits %llu, wait %.3f ms, max %.3f ms, %.2f "
                     "MiB\n",
                     SourceNames[i].data(), static_cast<unsigned long long>(hits),
                     static_cast<unsigned long long>(entry.waits.load()),
                     static_cast<double>(entry.wait_ns.load()) / 1'000'000.0,
                     static_cast<double>(entry.max_wait_ns.load()) / 1'000'000.0,
                     static_cast<double>(entry.bytes.load()) / 1'048'576.0);
    }
    for (Entry& entry : entries) {
        entry.hits = 0;
        entry.waits = 0;
        entry.wait_ns = 0;
        entry.max_wait_ns = 0;
        entry.bytes = 0;
    }
}

std::optional<MetaDataInfo> GetMetaInfo(const MetaDataMap& map,
                                        const Common::SlotVector<Image>& images, u64 address) {
    const auto it = map.find(address);
    if (it == map.end()) {
        return std::nullopt;
    }
    const MetaDataInfo& meta = it->second;
    // Must come before the indexing below, since the entry can outlive its image.
    if (!images.IsOccupied(meta.image_id)) {
        return std::nullopt;
    }
    const Image& image = images[meta.image_id];
    // A slot can be occupied again by a different image, so the id alone proves nothing; the uid
    // tells the two apart.
    if (image.uid != meta.image_uid || !(image.flags & ImageFlagBits::Registered)) {
        return std::nullopt;
    }
    return meta;
}

void DropImageWatchers(Image& image, const PageManager& pages) {
    // Held from reading the range to clearing it, so that no other holder of track_mutex sees
    // watchers removed while the range is still set.
    std::scoped_lock lock{image.track_mutex};
    const u64 begin = image.track_address;
    const u64 end = image.track_address_end;
    if (begin != 0 && end != 0 && begin < end) {
        pages.UpdatePageWatchers(begin, end - begin, PageOp::Remove, PageOp::None);
    }
    // With the range at zero, a second call skips the removal and takes no watcher off twice.
    image.track_address = 0;
    image.track_address_end = 0;
    NoteImageStateChange();
}

} // namespace VideoCore

#pragma once
// Pieces of image release and metadata lookup that the texture cache's
// registry builds on: the reasons for readbacks of GPU-written memory with
// their counters, the metadata record kept per guest address with its
// liveness test, and the dropping of an image's page watchers.

#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/slot_vector.h"
#include "common/types.h"

namespace VideoCore {

class Image;
class PageManager;

enum class ReadbackSource : u32 {
    Unknown = 0,
    BufferObtain = 1,
    BufferForImage = 2,
    BufferUpload = 3,
    CpuWrite = 4,
    CpuRead = 5,
    ImageDownload = 6,
    GpuPartialWrite = 7,
    ImageRefresh = 8,
    CacheCleanup = 9,
    ImageFree = 10,
};
inline constexpr u32 NumReadbackSources = 11;

// The printed name; values past the last count as "unknown".
std::string_view NameOf(ReadbackSource source);

class ReadbackSourceStats {
public:
    struct Entry {
        std::atomic<u64> hits{0};
        std::atomic<u64> waits{0};
        std::atomic<u64> wait_ns{0};
        std::atomic<u64> max_wait_ns{0};
        std::atomic<u64> bytes{0};
    };

    // One resolution asked for bytes; wait_ns only when it had to wait.
    void Note(ReadbackSource source, u64 bytes, std::optional<u64> wait_ns);
    // One line per source with hits, then every counter cleared.
    void Report(std::FILE* out);

    const Entry& Of(ReadbackSource source) const { return entries[Index(source)]; }

private:
    static u32 Index(ReadbackSource source) {
        const u32 value = static_cast<u32>(source);
        return value < NumReadbackSources ? value : 0;
    }

    std::array<Entry, NumReadbackSources> entries;
};

enum class MetaType : u32 { CMask = 0, FMask = 1, HTile = 2 };

struct MetaDataInfo {
    MetaType type = MetaType::CMask;
    Common::SlotId image_id = Common::NullSlotId;
    u64 image_uid = 0;
    u32 samples = 1;
    u32 clear_mask = ~0u;
    bool stencil = false;
    bool written = false;
};
using MetaDataMap = std::unordered_map<u64, MetaDataInfo>;

// The entry at address, only while its image slot still holds the image it
// was made for and that image is registered.
std::optional<MetaDataInfo> GetMetaInfo(const MetaDataMap& map,
                                        const Common::SlotVector<Image>& images, u64 address);

// Step two of releasing an image: one write watcher off every page of its
// watched range (when the range is set and not empty), and the range cleared.
void DropImageWatchers(Image& image, const PageManager& pages);

} // namespace VideoCore

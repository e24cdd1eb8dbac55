#pragma once
// The GPU's mirror of the 1 TiB guest address space: every guest address
// has one fixed place in an arena buffer, whose blocks get memory the first
// time a binding touches them. What shaders write there is copied back into
// guest memory when the game reads it.
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/buffer_cache/arena_memory.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/interval_list.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/buffer_cache/texture_cache_link.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_semaphore.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace AmdGpu {
class Liverpool;
}
namespace Core {
class MemoryManager;
}
namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace PortCopy {
struct Item;
}

namespace VideoCore {

class PageManager;
class FaultManager;
class BufferStats;

// How a binding uses its range.
enum class ObtainBufferFlags : u32 {
    None = 0,
    Written = 1u << 0,        // the GPU writes the range
    TexelBuffer = 1u << 1,    // read as typed texels; may alias image data
    SkipStreamRing = 1u << 2, // always the arena, even for a small read
};
constexpr ObtainBufferFlags operator|(ObtainBufferFlags a, ObtainBufferFlags b) {
    return static_cast<ObtainBufferFlags>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr bool True(ObtainBufferFlags flags, ObtainBufferFlags bit) {
    return (static_cast<u32>(flags) & static_cast<u32>(bit)) != 0;
}

class BufferCache {
public:
    static constexpr u64 DownloadWindow = 512 * 1024;
    static constexpr u32 SmallWriteLimit = 65536;
    static constexpr std::size_t MaxWatchedRanges = 4096;
    static constexpr std::size_t MaxSunBatches = 16;

    struct ArenaBinds {
        const Buffer* arena = nullptr;
        boost::container::small_vector<vk::SparseMemoryBind, 32> binds;
    };
    struct SunCopy {
        u64 address = 0;
        u64 size = 0;
        u64 offset = 0;
    };
    struct SunBatch {
        u64 tick = 0;
        Vulkan::StagingBufferRef staging;
        std::vector<SunCopy> copies;
    };
    struct PendingReadback {
        u64 size = 0;
        u64 generation = 0;
    };
    struct PublishedReadback {
        u64 address = 0;
        u64 size = 0;
        u64 generation = 0;
    };
    struct SyncDownloadStats {
        u64 open = 0;
        u64 running = 0;
        u64 complete = 0;
        u64 unknown = 0;
        u64 gap_sum = 0;
        s64 last_report = 0;
    };

    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                TextureCacheLink& texture_cache, PageManager& page_manager);
    // The same over a backend of the caller's.
    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                TextureCacheLink& texture_cache, PageManager& page_manager,
                std::unique_ptr<ArenaBackend> backend);
    ~BufferCache();
    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // ---- Arenas and residency ----
    void TickFrame();
    // The arena buffer that covers both blocks; null (after a warning) when
    // the range needs a merged arena larger than the device allows.
    const Buffer* GetArena(u64 first_block, u64 last_block);
    void EnsureResident(const Buffer* arena, u64 first_block, u64 last_block);
    void SubmitPendingArenaBinds(Vulkan::SubmitInfo& submit_info);

    // ---- Obtaining buffers and uploading guest bytes ----
    static constexpr u32 StreamReadLimit = 16384;
    static constexpr u64 UploadBatchBytes = 1048576;
    // A buffer and offset holding the range's newest guest bytes: a stream
    // ring slice for small reads, else the range's place in its arena.
    // {null, 0} when the range lies outside what arenas can cover.
    std::pair<const Buffer*, u64> ObtainBuffer(u64 address, u32 size, ObtainBufferFlags flags);
    // The source of an image upload: staged guest bytes unless the GPU wrote
    // some page of the range.
    std::pair<const Buffer*, u64> ObtainBufferForImage(u64 address, u32 size);
    // Uploads every resident range; true when any was accessed since the
    // last barrier flush.
    bool SynchronizeDmaBuffers();
    void MarkDmaBuffersAccessed(vk::PipelineStageFlags2 stages);
    void SynchronizeMemory(const Buffer* arena, u64 address, u32 size, bool written, bool texel);
    // copies hold guest addresses as destinations on entry and (staging
    // offset, arena offset) on return.
    const Buffer* UploadCopies(const Buffer* destination, std::span<vk::BufferCopy> copies,
                               u64 total);
    // Fills or writes the texel range from the metadata or the GPU-written
    // image registered exactly there; true when the range was filled or the
    // image was written into it.
    bool SynchronizeMemoryFromImage(const Buffer* arena, u64 address, u32 size);
    // The copies of an image's levels, lowest first, up to the first level
    // that does not end within room bytes; none for a tiled image that does
    // not fit whole.
    using TexelCopies = boost::container::small_vector<vk::BufferImageCopy, 8>;
    static TexelCopies TexelLevelCopies(const TexelImage& image, u64 room);
    // The fill word of a CMASK surface of an image with this sample count.
    static u32 CmaskWord(u32 samples);

    // ---- CPU writes, write faults and guest copies ----
    void InvalidateMemory(u64 address, u64 size, bool on_gpu_thread);
    void UnwatchCpuWritten(u64 address, u64 size);
    void ExtendWriteFault(u64 fault_address);
    void MarkRegionAsGpuModified(u64 address, u64 size);
    void UnmarkRegionAsGpuModified(u64 address, u64 size, bool mark_cpu_modified);
    static void RunGuestCopy(const PortCopy::Item& item);
    void SmallGuestCopy(const PortCopy::Item& item);
    // "TARVEX_FAULT_WINDOW" (KiB, decimal) as a window size in bytes.
    static u64 FaultWindowFrom(const char* value);

    // ---- Reading GPU-written memory back ----
    void ReadMemory(u64 addr, u64 size, bool is_write, bool on_gpu_thread);
    void DownloadMemory(const Buffer* arena, u64 addr, u64 size);
    bool IsRegionGpuModified(u64 addr, u64 size) const;
    void NoteGpuWrite(u64 addr, u64 size);
    void NoteSyncDownload(const u64* addrs, const u64* sizes, u64 count);

    // ---- Read watch and readback promotion ----
    void NoteSmallWrite(u64 addr, u32 size);
    void PromoteReadback(u64 addr);
    void QueueReadbacks();
    void SettleReadbacks();
    void NoteReadbackPublished(u64 addr, u64 size, u64 generation);

    // ---- Pages synchronised after compute dispatches ----
    void KeepPageSynchronized(u64 addr, u64 size, u64 shader_hash);
    void RecordSunCopies();
    bool DeliverSunCopies();

    // ---- Accessors ----
    StreamBuffer& GetStreamBuffer() { return stream_buffer; }
    Buffer& GetGdsBuffer() { return gds_buffer; }
    Buffer* GetNullIndexBuffer() { return null_index_buffer.get(); }
    // The block table; the entries of arenas never used may not be cleared
    // yet. Shaders bind GetShaderPageTable instead.
    Buffer* GetBdaPageTable() { return bda_pagetable_buffer.get(); }
    // The block table with every entry cleared or written: shaders may read
    // any entry.
    const Buffer* GetShaderPageTable();
    FaultManager* GetFaultManager() { return fault_manager.get(); }
    MemoryTracker& GetMemoryTracker() { return *memory_tracker; }
    const ArenaGeometry& Geometry() const { return geometry; }
    u32 BlockBits() const { return block_bits; }
    u64 ArenaDeviceAddress(const Buffer* arena);
    bool DenseArenas() const { return !backend->Sparse(); }

    // For tests and statistics.
    const IntervalList<Backing>& Backings() const { return backings; }
    const std::vector<ArenaBinds>& PendingArenaBinds() const { return pending_arena_binds; }
    std::size_t ArenaCount() const { return arenas.size(); }
    const ArenaMemoryPolicy& MemoryPolicy() const { return *memory_policy; }
    std::size_t WatchedRangeCount();
    bool IsPromoted(u64 addr);
    std::vector<u64> QueuedReadbackStarts();
    std::size_t PendingReadbackCount();
    bool HasGpuWrittenBytes(u64 addr, u64 size);
    std::size_t SunBatchCount();
    u64 SunBatchTick(std::size_t index);
    // A guest thread that waits this long for a download says so (and goes
    // on waiting).
    void SetWaitReportInterval(std::chrono::milliseconds interval) {
        wait_report_interval = interval;
    }
    u64 LongWaitReports() const { return long_wait_reports.load(); }

    // The process-wide binding statistics; null unless "TARVEX_BUFFER_STATS"
    // begins with '1'.
    static BufferStats* Stats();

private:
    // The fill-word answer for a read of an HTILE surface that no binding
    // wrote; none when the range is not one.
    std::optional<std::pair<const Buffer*, u64>> HtileRead(u64 address, u32 size);
    void ReadBack(u64 addr, u64 size, bool is_write, const void* rip);
    // Posts fn to the command processor and waits, logging while it takes long.
    template <typename F>
    void RunOnCommandProcessor(F&& fn);
    ArenaBinds& BindsOf(const Buffer* arena);
    // Makes one buffer of the arenas first..last and what they already cover.
    const Buffer* MergeArenas(u64 first_arena, u64 last_arena);
    bool GpuReached(u64 tick);
    void UnwatchReads(u64 addr, u64 size);
    // Zeroes the block-table entries of arenas first..last that were never
    // cleared.
    void ClearTableEntries(u64 first_arena, u64 last_arena);
    // The arena buffer of that index; null when none was made or the index
    // lies past the table.
    Buffer* ArenaAt(u64 index) const {
        return index < arena_table.size() ? arena_table[index] : nullptr;
    }

    // Members in the order they are built.
    std::map<u64, PendingReadback> pending_readbacks;
    u64 readback_generation = 0;
    std::mutex published_mutex;
    std::vector<PublishedReadback> published_readbacks;
    std::mutex watch_mutex;
    std::map<u64, u32> watched_ranges;
    std::unordered_set<u64> cpu_written_ranges;
    std::unordered_map<u64, u32> promoted_readbacks;
    std::vector<u64> queued_readbacks;
    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    struct AliasMemo {
        u64 address = 0;
        u32 size = 0;
        u64 generation = ~u64{0};
    };
    std::array<AliasMemo, 256> image_alias_memo{};
    Vulkan::Runtime& runtime;
    Vulkan::StagingBufferPool& staging_pool;
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;
    TextureCacheLink& texture_cache;
    std::unique_ptr<MemoryTracker> memory_tracker;
    StreamBuffer stream_buffer;
    Buffer gds_buffer;
    std::unique_ptr<Buffer> null_index_buffer;
    RangeSet gpu_written_ranges;
    std::mutex gpu_written_mutex;
    std::unordered_map<u64, u64> page_write_ticks;
    SyncDownloadStats sync_download_stats;
    std::mutex sun_mutex;
    RangeSet sun_ranges;
    std::deque<SunBatch> sun_batches;
    std::unique_ptr<FaultManager> fault_manager;
    std::unique_ptr<Buffer> bda_pagetable_buffer;
    // Arenas whose block-table entries are cleared, and whether all are;
    // one entry per arena of the geometry, as arena_table has.
    std::vector<bool> table_entries_cleared;
    bool table_cleared = false;
    bool fault_scan_pending = false;
    std::vector<Buffer*> arena_table;
    u64 arena_bits = 0;
    u64 arena_size = 0;
    u64 num_arenas = 0;
    std::deque<Buffer> arenas;
    std::vector<ArenaBinds> pending_arena_binds;
    Vulkan::Semaphore arena_bind_semaphore;
    IntervalList<Backing> backings;
    u32 sparse_memory_type = 0;
    u32 sparse_memory_type_bits = 0;
    u32 block_size = 0;
    u32 block_bits = 0;
    u32 blocks_per_arena = 0;
    u32 arena_block_shift = 0;
    // Where arena memory comes from, and its allocation policy (owned here
    // so that destruction can return the memory).
    std::unique_ptr<ArenaBackend> backend;
    ArenaGeometry geometry;
    std::unique_ptr<ArenaMemoryPolicy> memory_policy;
    std::unordered_map<const Buffer*, u64> arena_addresses;
    std::chrono::milliseconds wait_report_interval{5000};
    std::atomic<u64> long_wait_reports{0};
};

} // namespace VideoCore

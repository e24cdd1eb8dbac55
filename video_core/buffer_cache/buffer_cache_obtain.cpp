// Obtaining buffers for bindings, uploading CPU-changed guest pages into
// arenas, and the reactions to CPU writes and write faults.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "gpu/shim/memory_manager.h"
#include "host/switch_rules.h"
#include "port/port_copy.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_diagnostics.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "host/sleep.h"

namespace VideoCore {
namespace {

// Bits of the disabled-optimisations mask read here.
constexpr u64 SynchronousUploadBit = 1ull << 8;
// When set, small reads skip the reserved ring path in ObtainBuffer and are mapped, copied and
// committed on the calling thread.
constexpr u64 StreamReserveBit = 1ull << 14;
// Either bit alone is enough to keep small copies away from the recorder, because SmallGuestCopy
// tests that both are clear.
constexpr u64 RecorderCopyBits = (1ull << 4) | (1ull << 19);
constexpr u64 FaultWindowBit = 1ull << 16;
// When set, the alias memo is still filled but its entries are not used, so each lookup searches
// for the image again.
constexpr u64 AliasMemoBit = 1ull << 10;
constexpr u64 KiB = 1024;

// A value past the table gives "unknown" instead of an out-of-range read, so a new MetaType can be
// logged before it gets a name here.
std::string_view MetaTypeName(MetaType type) {
    static constexpr std::array<std::string_view, 3> Names{"CMask", "FMask", "HTile"};
    const u32 index = static_cast<u32>(type);
    return index < Names.size() ? Names[index] : "unknown";
}

u64 Disabled() {
    return PortCopy::DisabledOptimizations();
}

// The environment is read once, on the first call; changing the variable later has no effect.
bool HtileReadOn() {
    static const bool on =
        Host::SwitchOn(std::getenv("TARVEX_HTILE_READ"), Host::SwitchRule::OffOnZero);
    return on;
}

u64 WriteWatch() {
    static const u64 watch = WriteWatchFrom(std::getenv("TARVEX_GPU_WRITE_WATCH"));
    return watch;
}

} // namespace

// Returns null while statistics are off, so callers test the pointer instead of a second switch.
// The object itself is built on the first call either way, with that moment as its start time.
BufferStats* BufferCache::Stats() {
    static const bool on =
        Host::SwitchOn(std::getenv("TARVEX_BUFFER_STATS"), Host::SwitchRule::BeginsWithOne);
    static BufferStats stats{Host::MonotonicNs()};
    return on ? &stats : nullptr;
}

// Serves a read of depth metadata by filling the arena with one computed word instead of uploading
// guest bytes. An empty optional means the address does not qualify and ObtainBuffer goes on as
// usual; a pair with a null buffer means it qualified but no arena covers it, and ObtainBuffer
// returns that pair unchanged.
std::optional<std::pair<const Buffer*, u64>> BufferCache::HtileRead(u64 address, u32 size) {
    const std::optional<MetaDataInfo> meta = texture_cache.FindMetaEntry(address);
    // A fill needs a 4-byte aligned offset; registered surfaces always have one.
    if (!meta || meta->type != MetaType::HTile || meta->written || address % 4 != 0) {
        return std::nullopt;
    }
    static HtileReports reports;
    const u32 word = HtileWord(meta->stencil, meta->clear_mask);
    const u64 first_block = address >> block_bits;
    // Size 0 counts as one byte, since address - 1 could fall in the block before.
    const u64 last_block = (address + std::max<u32>(size, 1) - 1) >> block_bits;
    const Buffer* arena = GetArena(first_block, last_block);
    if (arena == nullptr) {
        return std::pair<const Buffer*, u64>{nullptr, 0};
    }
    EnsureResident(arena, first_block, last_block);
    const u64 offset = address - arena->CpuAddr();
    // The length is rounded up to whole words, so 5 bytes become (5 + 3) & ~3 = 8. Widening to u64
    // first keeps a size within 3 of the u32 limit from wrapping to a tiny fill.
    const u64 fill = (u64{size} + 3) & ~u64{3};
    if (fill != 0) {
        runtime.FillBuffer(arena, offset, fill, word);
    }
    reports.Note(address, size, word);
    return std::pair<const Buffer*, u64>{arena, offset};
}

// Picks one of three sources: the metadata fill for reads, the stream ring for small reads the GPU
// has not modified, or the arena that backs the address. The returned offset is relative to the
// returned buffer, so callers must keep the two together. A null buffer means that no arena covers
// the range.
std::pair<const Buffer*, u64> BufferCache::ObtainBuffer(u64 address, u32 size,
                                                        ObtainBufferFlags flags) {
    texture_cache.ResolveReadbacks(address, size, true, "buffer-obtain");
    const bool written = True(flags, ObtainBufferFlags::Written);
    if (!written && HtileReadOn()) {
        if (const auto filled = HtileRead(address, size)) {
            return *filled;
        }
    }
    BufferStats* const stats = Stats();
    if (stats != nullptr) {
        if (const std::string report = stats->NoteCall(Host::MonotonicNs()); !report.empty()) {
            std::fputs(report.c_str(), stdout);
            std::fflush(stdout);
        }
        stats->NoteHotPages(address, size, PortStats::gpu_frames.load(std::memory_order_relaxed));
    }
    // The ring is filled from guest memory, so it may serve a range only while the GPU holds no
    // newer bytes for it. Written bindings must go to the arena, because a ring slot is a
    // temporary copy whose contents would not reach later users of the address.
    if (size <= StreamReadLimit && !written && !True(flags, ObtainBufferFlags::SkipStreamRing) &&
        (size == 0 || !IsRegionGpuModified(address, size))) {
        if (stats != nullptr) {
            stats->NoteStream(address, size);
        }
        const u64 alignment = instance.GetProperties().limits.minUniformBufferOffsetAlignment;
        // First choice: reserve room now and let SmallGuestCopy fill it, possibly later on another
        // thread. A ring without a host mapping, a set StreamReserveBit or a failed reservation
        // falls through to the mapped path below.
        if (!stream_buffer.Mapped().empty() && (Disabled() & StreamReserveBit) == 0) {
            if (const std::optional<u64> offset = stream_buffer.Reserve(size, alignment, true)) {
                u8* const destination = stream_buffer.Mapped().data() + *offset;
                SmallGuestCopy(PortCopy::Item{&BufferCache::RunGuestCopy, this, address,
                                              destination, size, &stream_buffer});
                return {&stream_buffer, *offset};
            }
        }
        // Here the guest bytes are copied before returning, and Commit must come after the copy
        // because it closes the range that Map opened.
        const auto [pointer, offset] = stream_buffer.Map(size, alignment, true);
        ASSERT_MSG(pointer != nullptr, "No stream ring room for {:#x} bytes", size);
        memory->CopySparseMemory(address, pointer, size);
        stream_buffer.Commit();
        return {&stream_buffer, offset};
    }
    // A size of 0 still names the block of its address.
    const u64 first_block = address >> block_bits;
    const u64 last_block = (address + std::max<u32>(size, 1) - 1) >> block_bits;
    const Buffer* arena = GetArena(first_block, last_block);
    if (arena == nullptr) {
        return {nullptr, 0};
    }
    // The blocks need backing before SynchronizeMemory records copies into them.
    EnsureResident(arena, first_block, last_block);
    if (written) {
        texture_cache.MarkAsMaybeGpuDirty(address, size);
    }
    // The upload counter is a running total, so the bytes this call caused are the difference
    // between its values before and after the synchronisation.
    const u64 uploaded_before =
        stats != nullptr ? PortStats::buffer_upload_bytes.load(std::memory_order_relaxed) : 0;
    SynchronizeMemory(arena, address, size, written, True(flags, ObtainBufferFlags::TexelBuffer));
    if (stats != nullptr) {
        stats->NoteArena(address, size,
                         PortStats::buffer_upload_bytes.load(std::memory_order_relaxed) -
                             uploaded_before);
    }
    // These notes follow the synchronisation, so the upload of older guest bytes is recorded
    // before the range counts as newly GPU-written. NoteGpuWrite keeps the exact bytes, which
    // DownloadMemory later uses to copy back no more than the GPU may have changed.
    if (written) {
        NoteGpuWrite(address, size);
        texture_cache.MarkMetaWritten(address);
        // Small writes are candidates for the read watch: NoteSmallWrite either starts watching
        // the range or, if it is already promoted, queues its next copy-back.
        if (size <= SmallWriteLimit && RegionManager::ReadWatchActive()) {
            NoteSmallWrite(address, size);
        }
        static std::atomic<u32> watched{0};
        ReportWatchedWrite(WriteWatch(), address, size, watched);
    }
    return {arena, address - arena->CpuAddr()};
}

// Provides the source bytes for an image upload. If the GPU has modified the range, the arena
// holds the current bytes and ObtainBuffer serves them; otherwise guest memory is copied straight
// to staging, without uploading to the arena or changing the page state.
std::pair<const Buffer*, u64> BufferCache::ObtainBufferForImage(u64 address, u32 size) {
    texture_cache.ResolveReadbacks(address, size, true, "buffer-for-image");
    if (size != 0 && IsRegionGpuModified(address, size)) {
        return ObtainBuffer(address, size, ObtainBufferFlags::None);
    }
    const u64 alignment = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    // A size of 0 still requests one byte, so the caller gets a real buffer and offset.
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(std::max<u32>(size, 1), MemoryType::HostUncached, alignment);
    ASSERT_MSG(staging.buffer != nullptr, "No staging memory for an image upload");
    if ((Disabled() & SynchronousUploadBit) != 0) {
        memory->CopySparseMemory(address, staging.mapped_data, size);
        staging.buffer->Flush(staging.offset, size);
        return {staging.buffer, staging.offset};
    }
    // Below one batch the copy goes through SmallGuestCopy. In this path and the one after it, the
    // buffer is returned while the bytes may still be on their way.
    if (size < UploadBatchBytes) {
        SmallGuestCopy(PortCopy::Item{&BufferCache::RunGuestCopy, this, address,
                                      staging.mapped_data, size, staging.buffer});
        return {staging.buffer, staging.offset};
    }
    // Large uploads are cut into pieces that can run in parallel. A size of two and a half batches
    // gives three items, the last one half as long. The item is captured by value because it goes
    // out of scope before the task need have run, and RunGuestCopy flushes just its own piece.
    for (u64 done = 0; done < size; done += UploadBatchBytes) {
        const PortCopy::Item item{&BufferCache::RunGuestCopy,
                                  this,
                                  address + done,
                                  staging.mapped_data + done,
                                  std::min<u64>(UploadBatchBytes, size - done),
                                  staging.buffer};
        PortCopy::Async([item] { RunGuestCopy(item); });
    }
    return {staging.buffer, staging.offset};
}

// Brings the whole backed address space up to date for shaders that reach memory by raw address,
// where no binding names the range. Returns whether the runtime reports an access to one or more
// of the backed ranges.
bool BufferCache::SynchronizeDmaBuffers() {
    fault_scan_pending = true;
    bool accessed = false;
    for (const Backing& backing : backings) {
        // Backings are counted in blocks, and the arena is found from the first block alone, so a
        // backing run has to lie within one arena.
        const Buffer* arena = ArenaAt(backing.begin >> arena_block_shift);
        if (arena == nullptr) {
            continue;
        }
        const u64 address = backing.begin << block_bits;
        const u64 size = (backing.end - backing.begin) << block_bits;
        // A backing run may pass 4 GiB: pieces the u32 size can carry.
        for (u64 done = 0; done < size; done += u64{1} << 31) {
            // A run of 5 GiB is synchronised as 2 GiB, 2 GiB and 1 GiB.
            SynchronizeMemory(arena, address + done,
                              static_cast<u32>(std::min<u64>(size - done, u64{1} << 31)), false,
                              false);
        }
        accessed |= runtime.IsBufferAccessed(arena, address - arena->CpuAddr(), size, false);
    }
    return accessed;
}

// Walks the same backings as SynchronizeDmaBuffers and records a shader read on each that has an
// arena, so that later barriers take these accesses into account.
void BufferCache::MarkDmaBuffersAccessed(vk::PipelineStageFlags2 stages) {
    for (const Backing& backing : backings) {
        const Buffer* arena = ArenaAt(backing.begin >> arena_block_shift);
        if (arena == nullptr) {
            continue;
        }
        const u64 address = backing.begin << block_bits;
        runtime.AccessBuffer(arena, address - arena->CpuAddr(),
                             (backing.end - backing.begin) << block_bits, stages,
                             vk::AccessFlagBits2::eShaderRead);
    }
}

// Collects the runs of CPU-changed pages, uploads them through staging and records the copy into
// the arena. For texel reads, metadata or a cached image may then replace those bytes.
void BufferCache::SynchronizeMemory(const Buffer* arena, u64 address, u32 size, bool written,
                                    bool texel) {
    boost::container::small_vector<vk::BufferCopy, 4> copies;
    u64 total = 0;
    const auto collect = [&](u64 run_address, u64 run_size) {
        // At this point dstOffset holds a guest address, not a buffer offset; UploadCopies
        // converts it. Source offsets are packed: runs of 0x1000 and 0x2000 bytes get 0 and
        // 0x1000, with a total of 0x3000.
        copies.push_back(vk::BufferCopy{total, run_address, run_size});
        total += run_size;
    };
    if (written) {
        memory_tracker->ForEachUploadRange<StateOp::Set>(address, size, collect);
    } else {
        memory_tracker->ForEachUploadRange(address, size, collect);
    }
    const std::span<vk::BufferCopy> list{copies.data(), copies.size()};
    // A null result means there was nothing to upload, so no copy is recorded.
    if (const Buffer* staging = UploadCopies(arena, list, total)) {
        runtime.CopyBuffer(staging, arena, list);
    }
    // This must follow the upload. In the other order, older guest bytes would overwrite what the
    // image supplied.
    if (!written && texel) {
        SynchronizeMemoryFromImage(arena, address, size);
    }
}

// Copies the listed guest runs into one staging allocation and rewrites the list in place. On
// entry dstOffset is a guest address and srcOffset counts from 0; on return both are real buffer
// offsets, ready for CopyBuffer. The caller's total must be the sum of the packed sizes, because
// it sizes the allocation.
const Buffer* BufferCache::UploadCopies(const Buffer* destination, std::span<vk::BufferCopy> copies,
                                        u64 total) {
    if (copies.empty()) {
        return nullptr;
    }
    // Outstanding readbacks are resolved before guest memory is read, and while dstOffset is still
    // a guest address.
    for (const vk::BufferCopy& copy : copies) {
        texture_cache.ResolveReadbacks(copy.dstOffset, copy.size, true, "buffer-upload");
    }
    PortStats::buffer_upload_bytes.fetch_add(total, std::memory_order_relaxed);
    const Vulkan::StagingBufferRef staging = staging_pool.Request(total, MemoryType::HostUncached);
    ASSERT_MSG(staging.buffer != nullptr, "No staging memory for {:#x} upload bytes", total);
    // Returns the guest address because the conversion overwrites it. The host pointer has to be
    // worked out before calling this: mapped_data already points at the allocation, so adding the
    // converted srcOffset would count staging.offset twice.
    const auto convert = [&](vk::BufferCopy& copy) {
        const u64 guest = copy.dstOffset;
        copy.srcOffset += staging.offset;
        copy.dstOffset = guest - destination->CpuAddr();
        return guest;
    };
    if ((Disabled() & SynchronousUploadBit) != 0) {
        const auto copy_one = [&](u64 i) {
            memory->CopySparseMemory(copies[i].dstOffset, staging.mapped_data + copies[i].srcOffset,
                                     copies[i].size);
        };
        // Threads are used only when there are at least two batches of data and two runs to share
        // out; a single run is not split here.
        if (total >= 2 * UploadBatchBytes && copies.size() >= 2) {
            PortCopy::ParallelFor(copies.size(), copy_one);
        } else {
            for (u64 i = 0; i < copies.size(); ++i) {
                copy_one(i);
            }
        }
        // Conversion waits until the copying is done, since copy_one still reads the guest address
        // and the packed offset from the list.
        for (vk::BufferCopy& copy : copies) {
            convert(copy);
        }
        staging.buffer->Flush(staging.offset, total);
        return staging.buffer;
    }
    if (total >= UploadBatchBytes) {
        struct Entry {
            u64 guest;
            u8* host;
            u64 size;
        };
        std::vector<Entry> batch;
        u64 batch_bytes = 0;
        // Each task owns its entries and flushes the whole allocation after its own copies, so its
        // bytes are covered whatever order the tasks finish in.
        const auto hand_off = [&] {
            PortCopy::Async([this, entries = std::move(batch), staging, total] {
                for (const Entry& entry : entries) {
                    memory->CopySparseMemory(entry.guest, entry.host, entry.size);
                }
                staging.buffer->Flush(staging.offset, total);
            });
            batch = {};
            batch_bytes = 0;
        };
        for (vk::BufferCopy& copy : copies) {
            u8* const host = staging.mapped_data + copy.srcOffset;
            const u64 guest = convert(copy);
            batch.push_back({guest, host, copy.size});
            batch_bytes += copy.size;
            // Runs are gathered until a batch is full. A run is not split, so one long run can
            // make a batch larger than UploadBatchBytes.
            if (batch_bytes >= UploadBatchBytes) {
                hand_off();
            }
        }
        // The last runs may not fill a batch and still have to be handed off.
        if (!batch.empty()) {
            hand_off();
        }
        return staging.buffer;
    }
    for (vk::BufferCopy& copy : copies) {
        u8* const host = staging.mapped_data + copy.srcOffset;
        const u64 guest = convert(copy);
        SmallGuestCopy(PortCopy::Item{&BufferCache::RunGuestCopy, this, guest, host, copy.size,
                                      staging.buffer});
    }
    return staging.buffer;
}

// Gives the fill word for a sample count; a count outside the table gives 0.
u32 BufferCache::CmaskWord(u32 samples) {
    struct Row {
        u32 samples;
        u32 word;
    };
    static constexpr std::array<Row, 4> Rows{
        {{1, 0xFFFFFFFFu}, {2, 0xDDDDDDDDu}, {4, 0xEEEEEEEEu}, {8, 0xFFFFFFFFu}}};
    for (const Row& row : Rows) {
        if (row.samples == samples) {
            return row.word;
        }
    }
    return 0;
}

// Builds one copy per mip level that fits in the room left in the arena. It stops at the first
// level that would run past the end, and the result may be empty. Offsets count from the start of
// the surface; the caller passes the arena offset separately.
BufferCache::TexelCopies BufferCache::TexelLevelCopies(const TexelImage& image, u64 room) {
    TexelCopies copies;
    // The tiler writes a tiled surface whole, whatever levels are asked.
    if (image.tiled && image.guest_size > room) {
        return copies;
    }
    // Vulkan allows a single aspect per buffer-image copy, so a depth-stencil image is copied by
    // its depth part.
    const vk::ImageAspectFlags aspect = image.aspect & ~vk::ImageAspectFlagBits::eStencil;
    const u32 levels = std::min<u32>(image.levels, MaxMipLevels);
    for (u32 level = 0; level < levels; ++level) {
        const MipInfo& mip = image.mips[level];
        if (u64{mip.offset} + mip.size > room) {
            break;
        }
        // Extents halve per level but stay at least 1: a width of 256 gives 32 at level 3 and 1 at
        // level 9.
        copies.push_back(vk::BufferImageCopy{mip.offset,
                                             mip.pitch,
                                             mip.height,
                                             {aspect, level, 0, image.layers},
                                             {0, 0, 0},
                                             {std::max(1u, image.width >> level),
                                              std::max(1u, image.height >> level),
                                              std::max(1u, image.depth >> level)}});
    }
    return copies;
}

// Fills the arena range from metadata or from a cached image that starts at this address. Returns
// false when it leaves the uploaded bytes as they are.
bool BufferCache::SynchronizeMemoryFromImage(const Buffer* arena, u64 address, u32 size) {
    const u64 offset = address - arena->CpuAddr();
    const auto fill = [&](u32 word) {
        // Fills run in whole words; registered surfaces start on one.
        const u64 bytes = std::min<u64>((u64{size} + 3) & ~u64{3}, arena->SizeBytes() - offset);
        // The length is rounded up to words, cut at the arena's end and rounded down again: size
        // 10 becomes 12, but with 10 bytes left it becomes 8.
        if (offset % 4 == 0 && bytes >= 4) {
            runtime.FillBuffer(arena, offset, bytes & ~u64{3}, word);
        }
    };
    if (const std::optional<MetaDataInfo> meta = texture_cache.GetMetaInfo(address)) {
        switch (meta->type) {
        case MetaType::CMask:
            fill(CmaskWord(meta->samples));
            return true;
        case MetaType::HTile:
            // Once written, the metadata is real data in the arena, and a computed fill would
            // destroy it.
            if (meta->written) {
                return false;
            }
            fill(HtileWord(meta->stencil, meta->clear_mask));
            return true;
        default:
            LOG_WARNING("Render.Vulkan", "Unhandled metadata type {}", MetaTypeName(meta->type));
            break;
        }
    }
    const u64 generation = texture_cache.ImageRegistryGeneration();
    // The memo remembers failed lookups in 256 slots. Address 0x1000 with size 4 gives 0x40 ^
    // 0x2C4 = 0x284, so slot 0x84. The full address and size are compared as well, so a collision
    // costs a new search, not a wrong answer.
    AliasMemo& memo = image_alias_memo[(static_cast<u32>(address >> 6) ^ (size * 177u)) & 0xFFu];
    // A change in the image registry's generation makes the entry stale, because a matching image
    // may have been registered since.
    if (memo.address == address && memo.size == size && memo.generation == generation &&
        (Disabled() & AliasMemoBit) == 0) {
        return false;
    }
    const std::optional<TexelImage> image = texture_cache.FindTexelImage(address, size, true);
    if (!image) {
        memo = AliasMemo{address, size, generation};
        return false;
    }
    runtime.RunPreBarrierHook();
    texture_cache.TouchTexelImage(*image);
    ASSERT_MSG(image->guest_address == address,
               "Texel buffer aliases image subresources {:x} : {:x}", address,
               image->guest_address);
    TexelCopies copies = TexelLevelCopies(*image, arena->SizeBytes() - offset);
    if (copies.empty()) {
        return false;
    }
    return texture_cache.TileTexelImage(*image, std::span{copies.data(), copies.size()}, arena,
                                        offset);
}

// Reacts to a CPU write by marking the pages CPU-modified, so the next use uploads them. With
// readbacks enabled, regions holding GPU data are left unmarked here; they go through ReadMemory,
// which downloads first and marks afterwards.
void BufferCache::InvalidateMemory(u64 address, u64 size, bool on_gpu_thread) {
    if (RegionManager::ReadWatchActive()) {
        UnwatchCpuWritten(address, size);
    }
    if (size == 0) {
        return;
    }
    if (memory_tracker->ReadbacksMode() == 0) {
        memory_tracker->IteratePages<false>(
            address, size, [](RegionManager* region, u64 offset, u64 piece) {
                region->ChangeRegionState<StateOp::Set, StateOp::None, true>(offset, piece);
            });
        return;
    }
    bool needs_readback = false;
    memory_tracker->IteratePages<false>(
        address, size, [&](RegionManager* region, u64 offset, u64 piece) {
            // The check and the mark happen under one hold of the region lock, so no GPU mark can
            // slip in between. That is why the last template argument is false here and true in
            // the call above, which does not hold the lock.
            std::scoped_lock guard{region->lock};
            if (region->IsRegionModified<Type::GPU>(offset, piece)) {
                needs_readback = true;
                return;
            }
            region->ChangeRegionState<StateOp::Set, StateOp::None, false>(offset, piece);
        });
    // The download runs after the walk, with no region lock held. ReadMemory may wait for the
    // command processor, which walks these same regions.
    if (needs_readback) {
        ReadMemory(address, size, true, on_gpu_thread);
    }
}

// Stops the read watch on ranges the CPU has written and remembers their starts, so NoteSmallWrite
// does not watch them again.
void BufferCache::UnwatchCpuWritten(u64 address, u64 size) {
    std::scoped_lock guard{watch_mutex};
    if (watched_ranges.empty()) {
        return;
    }
    auto it = watched_ranges.upper_bound(address + size);
    while (it != watched_ranges.begin()) {
        --it;
        const auto [first, length] = *it;
        if (first + length <= address) {
            // The map is sorted by start, not by end, so a range ending before the address does
            // not rule out an earlier, longer one. The walk gives up once such a range starts over
            // 64 KiB below; for address 0x30000, that means below 0x20000. Watched ranges must
            // therefore not be longer than 64 KiB.
            if (first + 0x10000 < address) {
                break;
            }
            continue;
        }
        cpu_written_ranges.insert(first);
        if (length != 0) {
            memory_tracker->IteratePages<false>(first, length,
                                                [](RegionManager* region, u64 offset, u64 piece) {
                                                    region->WatchReads(offset, piece, false);
                                                });
        }
        // erase returns the following element, and the decrement at the top of the loop then moves
        // to the range before the erased one.
        it = watched_ranges.erase(it);
    }
}

// Turns a count in KiB into bytes, at least 4 KiB and rounded up to a power of two: 20 becomes 32
// KiB. ExtendWriteFault's mask depends on that rounding.
u64 BufferCache::FaultWindowFrom(const char* value) {
    const auto kib = static_cast<u64>(Host::NumberSwitch("TARVEX_FAULT_WINDOW", value));
    return std::bit_ceil(std::max<u64>(kib, 4)) * KiB;
}

void BufferCache::ExtendWriteFault(u64 fault_address) {
    static const u64 window = FaultWindowFrom(std::getenv("TARVEX_FAULT_WINDOW"));
    if (window <= 4 * KiB || (Disabled() & FaultWindowBit) != 0) {
        return;
    }
    // The window is aligned, not centred on the fault: with 64 KiB, a fault at 0x12345678 covers
    // 0x12340000 up to 0x12350000.
    const u64 start = fault_address & ~(window - 1);
    memory_tracker->IteratePages<false>(start, window,
                                        [](RegionManager* region, u64 offset, u64 piece) {
                                            region->ExtendWriteFault(offset, piece);
                                        });
}

// A GPU write is recorded in three places that must agree: the texture cache, the tracker's page
// marks and the exact byte ranges. DownloadMemory copies only what both of the last two name.
void BufferCache::MarkRegionAsGpuModified(u64 address, u64 size) {
    texture_cache.MarkAsMaybeGpuDirty(address, size);
    memory_tracker->MarkRegionAsGpuModified(address, size);
    NoteGpuWrite(address, size);
}

// Clears the page marks and the byte ranges together; a range left behind would be copied back
// over newer guest data if its page were marked again.
void BufferCache::UnmarkRegionAsGpuModified(u64 address, u64 size, bool mark_cpu_modified) {
    memory_tracker->UnmarkRegionAsGpuModified(address, size, mark_cpu_modified);
    std::scoped_lock guard{gpu_written_mutex};
    gpu_written_ranges.Subtract(address, address + size);
}

// Runs one queued copy, possibly on another thread, with everything it needs in the item. The
// flush offset is derived from the host pointer, so the destination must lie inside the buffer's
// own mapping.
void BufferCache::RunGuestCopy(const PortCopy::Item& item) {
    auto* const cache = static_cast<BufferCache*>(item.context);
    auto* const buffer = static_cast<const Buffer*>(item.buffer);
    auto* const destination = static_cast<u8*>(item.host_destination);
    cache->memory->CopySparseMemory(item.guest_address, destination, item.size);
    buffer->Flush(static_cast<u64>(destination - buffer->Mapped().data()), item.size);
}

// Hands a small copy to the scheduler's recorder when there is one and it is not in direct mode,
// and otherwise to the copy queue. The item is captured by value, so the caller's temporary may go
// away.
void BufferCache::SmallGuestCopy(const PortCopy::Item& item) {
    if (scheduler.HasRecorder() && !scheduler.InDirectMode() &&
        (Disabled() & RecorderCopyBits) == 0) {
        scheduler.RecordHostCopy([item] { item.function(item); });
        return;
    }
    PortCopy::QueueCopy(item);
}

} // namespace VideoCore

/*
 * Builds the arena buffers that mirror guest address space and gives their blocks memory on
 * demand. A caller first asks GetArena for the buffer covering a block range, then passes that
 * buffer to EnsureResident, which backs the missing blocks, queues sparse binds and records the
 * matching block-table entries. SubmitPendingArenaBinds must then run before the submission that
 * uses those blocks, so that it waits for the binds. The arena table, the backings list, the
 * pending binds and the GPU block table are shared state that must stay in step, above all when
 * MergeArenas replaces several arenas with one.
 */
#include "video_core/buffer_cache/buffer_cache.h"

#include <chrono>
#include <cstring>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "gpu/shim/memory_manager.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "host/sleep.h"

namespace VideoCore {
namespace {

// Both sizes are in bytes: 128 MiB for the stream ring and 64 KiB for the GDS buffer.
constexpr u64 StreamRingSize = 134217728;
constexpr u64 GdsSize = 65536;
using Common::MiB;

} // namespace

BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                         TextureCacheLink& texture_cache_, PageManager& page_manager)
    : BufferCache(instance_, scheduler_, runtime_, liverpool_, texture_cache_, page_manager,
                  MakeArenaBackend(instance_)) {
}

// The body runs in dependency order: arena size, then block geometry, then memory type and policy,
// then the buffers and the fault manager, which need the block count.
BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                         TextureCacheLink& texture_cache_, PageManager& page_manager,
                         std::unique_ptr<ArenaBackend> backend_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      staging_pool{runtime_.GetStagingPool()}, liverpool{liverpool_},
      memory{Core::MemoryManager::Instance()}, texture_cache{texture_cache_},
      memory_tracker{std::make_unique<MemoryTracker>(&page_manager)},
      stream_buffer{instance_, scheduler_, MemoryType::Stream, StreamRingSize},
      gds_buffer{instance_, 0, GdsSize, MemoryType::Stream, "GDS Buffer"},
      arena_bind_semaphore{instance_}, backend{std::move(backend_)} {
    // Geometry from the driver's buffer limit and the sparse alignment.
    const u64 max_buffer = backend->MaxBufferSize();
    // The arena size is a power of two, so shifts turn addresses into arena indices. With
    // arena_bits = 28 an arena is 256 MiB, and the 40-bit guest space divides into 1 << 12 = 4096
    // of them.
    arena_bits = ArenaBitsFor(max_buffer, backend->LowestArenaBits());
    arena_size = u64{1} << arena_bits;
    num_arenas = u64{1} << (GuestAddressBits - arena_bits);
    if (arena_bits != 32) {
        LOG_INFO("Render.Vulkan", "Buffer arenas of {} MiB (driver buffer limit {} MiB)",
                 arena_size / MiB, instance.GetVk13Properties().maxBufferSize / MiB);
    }
    // The requirements of one full-size arena supply two things: the alignment from which the
    // block size follows, and the memory types that arena blocks may be bound to.
    const vk::MemoryRequirements requirements = backend->ArenaRequirements(arena_size);
    geometry = MakeArenaGeometry(max_buffer, requirements.alignment, backend->LowestArenaBits());
    block_size = geometry.block_size;
    block_bits = geometry.block_bits;
    blocks_per_arena = geometry.blocks_per_arena;
    arena_block_shift = geometry.arena_block_shift;
    // Small arenas (256 MiB: 4096 over the guest space) need more entries
    // than large ones; every arena the geometry can make has one.
    arena_table.assign(num_arenas, nullptr);
    // Runs parallel to arena_table. A flag is set once the zero fill of that arena's block-table
    // entries has been recorded, so a later fill cannot wipe entries written since.
    table_entries_cleared.assign(num_arenas, false);

    const auto type =
        FindMemoryType(backend->MemoryProperties(), vk::MemoryPropertyFlagBits::eDeviceLocal,
                       requirements.memoryTypeBits);
    ASSERT_MSG(type.has_value(), "No device-local memory type for buffer arenas");
    sparse_memory_type = *type;
    sparse_memory_type_bits = requirements.memoryTypeBits;
    memory_policy = std::make_unique<ArenaMemoryPolicy>(*backend, sparse_memory_type,
                                                        sparse_memory_type_bits, ArenaLimitBytes());
    memory_policy->MakeReserve(block_size);

    fault_manager = std::make_unique<FaultManager>(instance, scheduler, *this, block_bits,
                                                   geometry.TotalBlocks());
    // The table covers the whole guest space (512 MiB of entries at 16 KiB
    // blocks): filled here, it would keep the first submission busy and
    // commit all of it on a device in host memory. Each arena's entries are
    // cleared when the arena is made, the rest when a shader first binds
    // the table.
    bda_pagetable_buffer = std::make_unique<Buffer>(
        instance, 0, geometry.TotalBlocks() * 8, MemoryType::DeviceLocal, "BDA Page Table Buffer");
    // Without maintenance6 a null handle cannot be bound as an index buffer, so a small
    // zero-filled buffer is kept to bind in its place.
    if (!instance.Caps().maintenance6) {
        null_index_buffer =
            std::make_unique<Buffer>(instance, 0, 16, MemoryType::DeviceLocal, "Null Index Buffer");
        runtime.FillBuffer(null_index_buffer.get(), 0, 16, 0);
    }
}

BufferCache::~BufferCache() {
    // Recorded work may still name the arenas and tables: it is submitted
    // and waited for, and memory goes back to the device once nothing uses it.
    scheduler.Finish();
    instance.GetDevice().waitIdle();
    // Each remaining batch still holds a staging allocation, which has to go back to the pool
    // before the batch is dropped.
    for (SunBatch& batch : sun_batches) {
        staging_pool.FreeDeferred(batch.staging);
    }
    sun_batches.clear();
    // Backings and pending binds name arenas and memory by plain pointers and handles, so they go
    // before the arenas, and the arenas go before the memory bound to them.
    backings.Clear();
    pending_arena_binds.clear();
    arenas.clear();
    memory_policy->FreeAll();
}

void BufferCache::TickFrame() {
    // Only submissions that ran shaders addressing guest memory directly
    // can have set fault bits.
    if (!fault_scan_pending) {
        return;
    }
    // Cleared before the scan, so one request leads to one scan and frames without a new request
    // return early.
    fault_scan_pending = false;
    fault_manager->ProcessFaultBuffer();
}

// Looks the address up once per arena and remembers it by pointer. That key holds because arenas
// is a deque, where appending does not move existing elements.
u64 BufferCache::ArenaDeviceAddress(const Buffer* arena) {
    const auto it = arena_addresses.find(arena);
    if (it != arena_addresses.end()) {
        return it->second;
    }
    const u64 address = backend->ArenaAddress(*arena);
    arena_addresses.emplace(arena, address);
    return address;
}

// Finds the arena's entry by linear search or appends an empty one. The returned reference points
// into a vector, so a later call that appends, or the clear in SubmitPendingArenaBinds,
// invalidates it.
BufferCache::ArenaBinds& BufferCache::BindsOf(const Buffer* arena) {
    for (ArenaBinds& entry : pending_arena_binds) {
        if (entry.arena == arena) {
            return entry;
        }
    }
    pending_arena_binds.push_back(ArenaBinds{arena, {}});
    return pending_arena_binds.back();
}

// Both block numbers are inclusive. With 16 KiB blocks and 256 MiB arenas the shift is 14, so
// block 0x4001 falls in arena 1. The result is the existing buffer, a new one over untouched
// arenas, or a merged one; callers must handle null.
const Buffer* BufferCache::GetArena(u64 first_block, u64 last_block) {
    const u64 a = first_block >> arena_block_shift;
    const u64 b = last_block >> arena_block_shift;
    if (a >= arena_table.size() || b >= arena_table.size() || b < a) {
        LOG_WARNING("Render", "Buffer request of blocks {:#x}..{:#x} lies outside guest memory",
                    first_block, last_block);
        return nullptr;
    }
    Buffer* const x = arena_table[a];
    Buffer* const y = arena_table[b];
    // Comparing the two ends is enough: a buffer covers a contiguous run of arenas, and a merge
    // takes in the whole of each buffer it touches, so nothing else can sit between them.
    if (x != nullptr && x == y) {
        return x;
    }
    bool all_empty = true;
    for (u64 i = a; i <= b; ++i) {
        all_empty &= arena_table[i] == nullptr;
    }
    if (all_empty) {
        const u64 size = (b - a + 1) * arena_size;
        // Checked before anything is created, so a refusal leaves the table as it was.
        if (size > backend->MaxArenaBytes()) {
            LOG_WARNING("Render",
                        "Buffer request over {} arenas exceeds the device's buffer limit; refused",
                        b - a + 1);
            return nullptr;
        }
        Buffer& arena = arenas.emplace_back(backend->MakeArena(a << arena_bits, size));
        for (u64 i = a; i <= b; ++i) {
            arena_table[i] = &arena;
        }
        // The zero fill has to be recorded before EnsureResident copies real entries into the same
        // part of the table.
        ClearTableEntries(a, b);
        return &arena;
    }
    return MergeArenas(a, b);
}

// Joins neighbouring uncleared arenas into one fill. For arenas 4..7 with 5 already cleared, it
// records one fill for 4 and one for 6..7.
void BufferCache::ClearTableEntries(u64 first_arena, u64 last_arena) {
    const u64 arena_entry_bytes = u64{blocks_per_arena} * 8;
    last_arena = std::min<u64>(last_arena, table_entries_cleared.size() - 1);
    for (u64 i = first_arena; i <= last_arena;) {
        if (table_entries_cleared[i]) {
            ++i;
            continue;
        }
        const u64 run = i;
        for (; i <= last_arena && !table_entries_cleared[i]; ++i) {
            table_entries_cleared[i] = true;
        }
        // An arena's share of the table is eight bytes per block: 16384 blocks of 16 KiB in a 256
        // MiB arena give 128 KiB, so arena 3 starts at 384 KiB.
        runtime.FillBuffer(bda_pagetable_buffer.get(), run * arena_entry_bytes,
                           (i - run) * arena_entry_bytes, 0);
    }
}

const Buffer* BufferCache::GetShaderPageTable() {
    // The first call pays for the arenas still uncleared. Arenas made later find their flags set
    // and record no further fill.
    if (!table_cleared) {
        ClearTableEntries(0, table_entries_cleared.size() - 1);
        table_cleared = true;
    }
    return bda_pagetable_buffer.get();
}

// Arenas first..last, some with buffers of their own, become one buffer
// that also covers whatever those buffers cover; its blocks are bound to the
// memory that already backs them.
const Buffer* BufferCache::MergeArenas(u64 first_arena, u64 last_arena) {
    LOG_WARNING("Render", "Migrating arena");
    u64 begin = first_arena << arena_bits;
    u64 end = (last_arena + 1) << arena_bits;
    // Widens the range to whole old buffers. If arenas 3..4 are requested and an old buffer covers
    // 1..3, the merged range becomes 1..4. One pass is enough, since an old buffer reaching
    // outside the range is met at one of its ends.
    for (u64 i = first_arena; i <= last_arena; ++i) {
        if (const Buffer* old = ArenaAt(i)) {
            begin = std::min(begin, old->CpuAddr());
            end = std::max(end, old->CpuAddr() + old->SizeBytes());
        }
    }
    // Old buffers only ever cover arenas of the table.
    ASSERT_MSG((end >> arena_bits) <= arena_table.size(),
               "Merged arena {:#x}..{:#x} past the table", begin, end);
    if (end - begin > backend->MaxArenaBytes()) {
        LOG_WARNING("Render",
                    "Buffer request {:#x}..{:#x} needs an arena of {} MiB, beyond the device's "
                    "buffer limit; refused",
                    first_arena << arena_bits, ((last_arena + 1) << arena_bits) - 1,
                    (end - begin) / MiB);
        return nullptr;
    }
    // The old buffers stay in arenas after the merge, because recorded commands and the copies
    // below still name them.
    Buffer& merged = arenas.emplace_back(backend->MakeArena(begin, end - begin));
    ClearTableEntries(begin >> arena_bits, (end >> arena_bits) - 1);
    ArenaBinds& binds = BindsOf(&merged);
    const u64 first_block = begin >> block_bits;
    const u64 end_block = end >> block_bits;
    std::vector<vk::BufferCopy> table_copies;
    for (const Backing& backing : backings) {
        // Clips the backing to the merged range, in blocks.
        const u64 lo = std::max(backing.begin, first_block);
        const u64 hi = std::min(backing.end, end_block);
        if (lo >= hi) {
            continue;
        }
        // Backing offsets count blocks and bind offsets count bytes. With 16 KiB blocks, a backing
        // of blocks 0x4000..0x4008 at offset 2, merged from block 0x4000, binds 128 KiB at
        // resource offset 0 from memory offset 32 KiB.
        binds.binds.push_back(
            vk::SparseMemoryBind{(lo - first_block) * block_size,
                                 (hi - lo) * block_size,
                                 backing.memory,
                                 (lo - backing.begin + backing.offset) * block_size,
                                 {}});
        // With sparse arenas the old and new buffers are bound to the same memory, so no bytes
        // move, and table entries holding old addresses still reach it through the retained
        // buffers.
        if (backend->Sparse()) {
            continue;
        }
        // Dense arenas share no memory: the resident bytes move into the new
        // buffer, one piece per old arena, and the block table follows them.
        for (u64 block = lo; block < hi;) {
            const u64 arena_index = block >> arena_block_shift;
            const u64 piece_end = std::min(hi, (arena_index + 1) << arena_block_shift);
            // This lookup must still find the old buffer, which is why arena_table is rewritten
            // only at the end.
            const Buffer* old = ArenaAt(arena_index);
            if (old != nullptr) {
                const vk::BufferCopy copy{(block << block_bits) - old->CpuAddr(),
                                          (block << block_bits) - begin,
                                          (piece_end - block) * block_size};
                runtime.CopyBuffer(old, &merged, std::span{&copy, 1});
            }
            block = piece_end;
        }
        // The source offset stays 0 here and is filled in once the staging memory is known; the
        // destination is eight bytes per block.
        table_copies.push_back(vk::BufferCopy{0, lo * 8, (hi - lo) * 8});
    }
    if (!table_copies.empty()) {
        u64 entries = 0;
        for (const vk::BufferCopy& copy : table_copies) {
            entries += copy.size / 8;
        }
        const Vulkan::StagingBufferRef staging =
            staging_pool.Request(entries * 8, MemoryType::HostUncached, 8);
        ASSERT_MSG(staging.buffer != nullptr, "No staging memory for the block table");
        const u64 device_address = ArenaDeviceAddress(&merged);
        u64 running = 0;
        for (vk::BufferCopy& copy : table_copies) {
            auto* entries_out = reinterpret_cast<u64*>(staging.mapped_data + running);
            const u64 first = copy.dstOffset / 8;
            for (u64 i = 0; i < copy.size / 8; ++i) {
                // An entry is the merged buffer's device address plus the block's distance from
                // its start. With begin = 0x10000000 and 16 KiB blocks, block 0x4001 gets the
                // address plus 0x4000.
                entries_out[i] = device_address + ((first + i) << block_bits) - begin;
            }
            copy.srcOffset = staging.offset + running;
            running += copy.size;
        }
        staging.buffer->Flush(staging.offset, running);
        runtime.CopyBuffer(staging.buffer, bda_pagetable_buffer.get(), table_copies);
    }
    // From here on GetArena returns the merged buffer for each arena it covers, including those
    // outside the original request.
    for (u64 i = begin >> arena_bits; i < end >> arena_bits; ++i) {
        arena_table[i] = &merged;
    }
    return &merged;
}

// Takes an inclusive block range and backs just the blocks that have no memory yet. The null check
// lets a refused GetArena result be passed straight in.
void BufferCache::EnsureResident(const Buffer* arena, u64 first_block, u64 last_block) {
    if (arena == nullptr) {
        return;
    }
    const u64 end = last_block + 1;
    // Gaps are collected before any backing is added, since adding would change the list being
    // walked. For blocks 10..19 with 12..14 backed, the gaps are [10,12) and [15,20), and missing
    // is 7.
    IntervalList<Interval> gaps;
    u64 missing = 0;
    u64 cursor = first_block;
    // Relies on backings being sorted and disjoint: it skips those that end at or before the first
    // block.
    const auto first = std::partition_point(backings.begin(), backings.end(),
                                            [&](const Backing& b) { return b.end <= first_block; });
    for (auto it = first; it != backings.end() && it->begin < end; ++it) {
        if (it->begin > cursor) {
            gaps.Add({cursor, it->begin});
            missing += it->begin - cursor;
        }
        cursor = std::max(cursor, it->end);
    }
    if (cursor < end) {
        gaps.Add({cursor, end});
        missing += end - cursor;
    }
    if (missing == 0) {
        return;
    }
    const s64 start_time = PortStats::enabled ? Host::MonotonicNs() : 0;
    // One grant serves all the gaps; the loop below hands out consecutive slices of it.
    const ArenaMemoryPolicy::Grant grant = memory_policy->Allocate(missing * block_size);

    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(missing * 8, MemoryType::HostUncached, 8);
    ASSERT_MSG(staging.buffer != nullptr, "No staging memory for the block table");
    ArenaBinds& binds = BindsOf(arena);
    const u64 arena_address = ArenaDeviceAddress(arena);
    boost::container::small_vector<vk::BufferCopy, 4> copies;
    u64 memory_offset = grant.offset;
    u64 staging_offset = 0;
    for (const Interval& gap : gaps) {
        // Recorded in blocks, so the division is exact only while the grant starts on a block
        // boundary.
        backings.Add(Backing{gap.begin, gap.end, grant.memory, memory_offset / block_size, arena});
        LOG_INFO("Render", "Making range start={}, end={} resident", gap.begin, gap.end);
        // Gap positions are absolute guest blocks, so the arena's start is subtracted to get an
        // offset inside its buffer.
        const u64 resource_offset = gap.begin * block_size - arena->CpuAddr();
        const u64 bind_size = (gap.end - gap.begin) * block_size;
        binds.binds.push_back(
            vk::SparseMemoryBind{resource_offset, bind_size, grant.memory, memory_offset, {}});
        auto* entries = reinterpret_cast<u64*>(staging.mapped_data + staging_offset);
        for (u64 i = 0; i < gap.end - gap.begin; ++i) {
            entries[i] = arena_address + resource_offset + i * block_size;
        }
        copies.push_back(vk::BufferCopy{staging.offset + staging_offset, gap.begin * 8,
                                        (gap.end - gap.begin) * 8});
        memory_offset += bind_size;
        staging_offset += (gap.end - gap.begin) * 8;
    }
    // Host writes to non-coherent memory must be flushed before the GPU copy reads them.
    staging.buffer->Flush(staging.offset, staging_offset);
    runtime.CopyBuffer(staging.buffer, bda_pagetable_buffer.get(),
                       std::span{copies.data(), copies.size()});
    if (PortStats::enabled) {
        PortStats::t_resident.fetch_add(static_cast<u64>(Host::MonotonicNs() - start_time),
                                        std::memory_order_relaxed);
    }
}

// Hands over the queued binds and makes the given submission wait for them through a timeline
// semaphore.
void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& submit_info) {
    if (pending_arena_binds.empty()) {
        return;
    }
    if (!backend->Sparse()) {
        // Dense arenas have their memory already: nothing to wait for.
        pending_arena_binds.clear();
        return;
    }
    std::vector<vk::SparseBufferMemoryBindInfo> infos;
    infos.reserve(pending_arena_binds.size());
    for (const ArenaBinds& entry : pending_arena_binds) {
        // Points at the bind arrays inside pending_arena_binds, so that list must not change until
        // SubmitBinds has returned.
        infos.push_back(vk::SparseBufferMemoryBindInfo{
            entry.arena->Handle(), static_cast<u32>(entry.binds.size()), entry.binds.data()});
    }
    const u64 value = arena_bind_semaphore.NextTick();
    bool submitted = false;
    const vk::Result result =
        backend->SubmitBinds(infos, arena_bind_semaphore.Handle(), value, submitted);
    ASSERT_MSG(result != vk::Result::eErrorDeviceLost, "Device lost during submit");
    // A wait is added only if the binds were really submitted; otherwise nothing would signal this
    // value and the submission would never start.
    if (submitted) {
        // Without the wait the submission could run before its memory is bound.
        ASSERT_MSG(submit_info.num_wait < submit_info.wait_semaphores.size(),
                   "No room for the arena bind wait in a submission");
        submit_info.wait_semaphores[submit_info.num_wait] = arena_bind_semaphore.Handle();
        submit_info.wait_ticks[submit_info.num_wait] = value;
        ++submit_info.num_wait;
    }
    pending_arena_binds.clear();
}

} // namespace VideoCore

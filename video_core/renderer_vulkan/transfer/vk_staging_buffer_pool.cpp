/*
 * Hands out temporary transfer memory by two routes: a request that fits a block is carved from
 * the ring of its memory type, and a larger or dedicated one takes a whole buffer. Both routes
 * stamp what they hand out with the pool's frame count, and large buffers also with the
 * scheduler's tick. TickFrame advances the count and frees what has been idle long enough and the
 * GPU has passed. A dedicated buffer stays out of reuse until FreeDeferred gives it back.
 */
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "host/switch_rules.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Vulkan {

using VideoCore::MemoryType;

namespace {
using Common::MiB;
constexpr u64 StartHostBlocks = 4;
// Zeroing runs ahead of the hand-out in steps of this many bytes.
constexpr u64 ZeroStep = 256 * 1024;
} // namespace

u64 StagingBufferPool::KeepBlocks(const char* name) {
    const auto mb = static_cast<u64>(Host::NumberSwitch(name, std::getenv(name)));
    // The division rounds down: 100 MiB keeps 6 blocks of 16 MiB, and anything below 16 MiB keeps
    // none.
    return mb * MiB / BlockSize;
}

u64 StagingBufferPool::RoundedLargeSize(u64 size) {
    // The step is a quarter of the largest power of two within the size, but at least 64 KiB: 21
    // MiB rounds in steps of 4 MiB and becomes 24 MiB.
    const u64 granularity = std::max<u64>(64 * 1024, std::bit_floor(std::max<u64>(size, 1)) / 4);
    return (size + granularity - 1) / granularity * granularity;
}

u64 StagingBufferPool::AcceptableLargeSize(u64 size) {
    // Without the rounded size as a floor, a small dedicated request could not reuse its own
    // buffer: 1 KiB is made as 64 KiB, far above the 1.25 KiB that a quarter more allows.
    return std::max(size + size / 4, RoundedLargeSize(size));
}

std::size_t StagingBufferPool::IndexOf(MemoryType type) {
    const auto index = static_cast<std::size_t>(type);
    // The enumerator's value indexes both rings and large_buffers, which have three slots each.
    ASSERT_MSG(index < 3, "Staging memory of type {} does not exist",
               VideoCore::BufferTypeName(type));
    return index;
}

StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_},
      keep_host_blocks{KeepBlocks("TARVEX_STAGING_KEEP_MB")}, keep_vram_blocks{KeepBlocks(
                                                                  "TARVEX_STAGING_KEEP_VRAM_MB")} {
    Ring& host = rings[IndexOf(MemoryType::HostUncached)];
    for (u64 i = 0; i < StartHostBlocks; ++i) {
        auto stream = std::make_unique<VideoCore::StreamBuffer>(
            instance, scheduler, MemoryType::HostUncached, BlockSize);
        // A zeroed_to of 0 makes these blocks clear themselves as they are used; blocks added
        // later keep the default of all ones, so ZeroUpTo skips them.
        host.blocks.push_back({std::move(stream), 0, 0});
    }
}

void StagingBufferPool::ZeroUpTo(Block& block, u64 end) {
    const std::span<u8> mapped = block.stream->Mapped();
    // A request ending at 300 KiB clears up to 512 KiB, and one ending at 400 KiB then clears
    // nothing. The cap keeps the last step inside the block, and makes the end 0 for unmapped
    // memory.
    end = std::min<u64>((end + ZeroStep - 1) / ZeroStep * ZeroStep, mapped.size());
    if (block.zeroed_to < end) {
        std::memset(mapped.data() + block.zeroed_to, 0, end - block.zeroed_to);
        block.zeroed_to = end;
    }
}

StagingBufferPool::~StagingBufferPool() = default;

StagingBufferRef StagingBufferPool::Request(u64 size, MemoryType type, u64 alignment,
                                            bool dedicated, bool allow_busy) {
    // Exactly 16 MiB still goes to the ring. Large buffers are handed out from offset 0, so the
    // alignment matters to the ring alone.
    if (size <= BlockSize && !dedicated) {
        return RingRequest(size, type, alignment, allow_busy);
    }
    return LargeRequest(size, type, dedicated, allow_busy);
}

StagingBufferRef StagingBufferPool::RingRequest(u64 size, MemoryType type, u64 alignment,
                                                bool allow_busy) {
    Ring& ring = rings[IndexOf(type)];
    const std::size_t count = ring.blocks.size();
    Block* chosen = nullptr;
    u64 offset = 0;
    // The search begins at the current block and tries each block once, wrapping around; an empty
    // ring never reaches the modulo.
    for (std::size_t i = 0; i < count && !chosen; ++i) {
        const std::size_t index = (ring.current + i) % count;
        if (const auto reserved = ring.blocks[index].stream->Reserve(size, alignment, false)) {
            ring.current = index;
            chosen = &ring.blocks[index];
            offset = *reserved;
        }
    }
    if (!chosen && allow_busy && count > 0) {
        // The caller's GPU work is ordered after the block's earlier users.
        chosen = &ring.blocks[(ring.current + 1) % count];
        offset = 0;
    } else if (!chosen) {
        auto stream =
            std::make_unique<VideoCore::StreamBuffer>(instance, scheduler, type, BlockSize);
        const auto reserved = stream->Reserve(size, alignment, false);
        ASSERT_MSG(reserved.has_value(), "A new staging block refused {:#x} bytes", size);
        offset = *reserved;
        ring.blocks.push_back({std::move(stream), frame_counter});
        ring.current = ring.blocks.size() - 1;
        // Taken only after push_back, which may move the blocks and leave earlier pointers
        // dangling.
        chosen = &ring.blocks.back();
    }
    chosen->last_frame = frame_counter;
    ZeroUpTo(*chosen, offset + size);
    VideoCore::StreamBuffer& stream = *chosen->stream;
    // Null for memory the host cannot map; the offset is already applied otherwise.
    u8* mapped = stream.Mapped().empty() ? nullptr : stream.Mapped().data() + offset;
    return {&stream, offset, size, mapped, type};
}

bool StagingBufferPool::GpuPassed(u64 tick) {
    if (scheduler.ReachedTick() < tick) {
        scheduler.GetMasterSemaphore().Refresh();
    }
    return scheduler.ReachedTick() >= tick;
}

StagingBufferRef StagingBufferPool::LargeRequest(u64 size, MemoryType type, bool dedicated,
                                                 bool allow_busy) {
    auto& buffers = large_buffers[IndexOf(type)];
    const u64 acceptable = AcceptableLargeSize(size);
    LargeBuffer* chosen = nullptr;
    for (LargeBuffer& candidate : buffers) {
        const u64 have = candidate.buffer->SizeBytes();
        if (have < size || have > acceptable || candidate.held) {
            continue;
        }
        if (!allow_busy && !GpuPassed(candidate.tick)) {
            continue;
        }
        // The tightest fit wins, which leaves bigger buffers for bigger requests.
        if (!chosen || have < chosen->buffer->SizeBytes()) {
            chosen = &candidate;
        }
    }
    if (!chosen) {
        auto buffer = std::make_unique<VideoCore::Buffer>(instance, 0, RoundedLargeSize(size), type,
                                                          "StagingBufferPool:Dedicated");
        buffers.push_back({std::move(buffer), 0, frame_counter, false});
        chosen = &buffers.back();
    }
    // The buffer counts as busy until the GPU passes this tick.
    chosen->tick = scheduler.CurrentTick();
    chosen->last_frame = frame_counter;
    chosen->held = dedicated;
    VideoCore::Buffer& buffer = *chosen->buffer;
    u8* mapped = buffer.Mapped().empty() ? nullptr : buffer.Mapped().data();
    return {&buffer, 0, size, mapped, type};
}

void StagingBufferPool::FreeDeferred(const StagingBufferRef& ref) {
    auto& buffers = large_buffers[IndexOf(ref.memory_type)];
    const auto it = std::find_if(buffers.begin(), buffers.end(), [&](const LargeBuffer& large) {
        return large.buffer.get() == ref.buffer;
    });
    ASSERT_MSG(it != buffers.end() && it->held, "FreeDeferred on an allocation that is not held");
    it->held = false;
    // Stamped anew, since work recorded while the buffer was held may still use it.
    it->tick = scheduler.CurrentTick();
    it->last_frame = frame_counter;
}

void StagingBufferPool::TickFrame() {
    ++frame_counter;
    // Device-local requests start from the first block again each frame, so the later blocks can
    // fall idle and be trimmed.
    rings[IndexOf(MemoryType::DeviceLocal)].current = 0;
    TrimRing(rings[IndexOf(MemoryType::DeviceLocal)], keep_vram_blocks);
    TrimRing(rings[IndexOf(MemoryType::HostUncached)], keep_host_blocks);
    TrimRing(rings[IndexOf(MemoryType::HostCached)], keep_host_blocks);
    for (auto& buffers : large_buffers) {
        TrimLarge(buffers);
    }
}

void StagingBufferPool::TrimRing(Ring& ring, u64 keep) {
    // Going backwards, an erase shifts only blocks already looked at, so no index is skipped.
    for (std::size_t i = ring.blocks.size(); i-- > 0;) {
        if (ring.blocks.size() <= keep) {
            break;
        }
        const Block& block = ring.blocks[i];
        if (frame_counter - block.last_frame < IdleFrames ||
            !GpuPassed(block.stream->LastWatchedTick())) {
            continue;
        }
        ring.blocks.erase(ring.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        // Keeps current on the same block: with current at 3, erasing block 1 makes it 2. If the
        // current block itself goes, the search restarts at the first.
        if (i < ring.current) {
            --ring.current;
        } else if (i == ring.current) {
            ring.current = 0;
        }
    }
    if (ring.current >= ring.blocks.size()) {
        ring.current = 0;
    }
}

void StagingBufferPool::TrimLarge(std::vector<LargeBuffer>& buffers) {
    std::erase_if(buffers, [&](const LargeBuffer& large) {
        // Large buffers have no minimum to keep; a held one stays however long it has been idle.
        return !large.held && frame_counter - large.last_frame >= IdleFrames &&
               GpuPassed(large.tick);
    });
}

std::size_t StagingBufferPool::RingBlocks(MemoryType type) const {
    return rings[IndexOf(type)].blocks.size();
}

std::size_t StagingBufferPool::LargeBuffers(MemoryType type) const {
    return large_buffers[IndexOf(type)].size();
}

} // namespace Vulkan

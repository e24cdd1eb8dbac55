#pragma once
// Temporary GPU memory for transfers: small requests are carved from rings
// of 16 MiB stream buffers per memory type, large or dedicated ones get
// buffers of their own kept for reuse. Memory is recycled by the main
// scheduler's ticks; idle memory goes after 600 pool frames.

#include <array>
#include <memory>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

struct StagingBufferRef {
    VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
    u64 size = 0;
    u8* mapped_data = nullptr;
    VideoCore::MemoryType memory_type = VideoCore::MemoryType::HostUncached;
};

class StagingBufferPool {
public:
    static constexpr u64 BlockSize = 16ull << 20;
    static constexpr u64 IdleFrames = 600;

    StagingBufferPool(const Instance& instance, Scheduler& scheduler);
    ~StagingBufferPool();
    StagingBufferPool(const StagingBufferPool&) = delete;
    StagingBufferPool& operator=(const StagingBufferPool&) = delete;

    StagingBufferRef Request(u64 size, VideoCore::MemoryType type, u64 alignment = 0,
                             bool dedicated = false, bool allow_busy = false);
    void FreeDeferred(const StagingBufferRef& ref);
    void TickFrame();
    void PublishStats() {}

    // Sizes of a large request: the buffer made for it, and the largest
    // free buffer that may serve it.
    static u64 RoundedLargeSize(u64 size);
    static u64 AcceptableLargeSize(u64 size);
    // The limit the switch `name` gives in MiB (its default when unset or
    // not a whole number, which is named), in whole blocks.
    static u64 KeepBlocks(const char* name);

    // For tests and statistics.
    std::size_t RingBlocks(VideoCore::MemoryType type) const;
    std::size_t LargeBuffers(VideoCore::MemoryType type) const;
    u64 KeepHostBlocks() const { return keep_host_blocks; }
    u64 KeepVramBlocks() const { return keep_vram_blocks; }

private:
    struct Block {
        std::unique_ptr<VideoCore::StreamBuffer> stream;
        u64 last_frame = 0;
        // The first blocks read as zeros. They are cleared up to here, a
        // piece at a time as they are handed out, so that memory a small
        // game never reaches is never made resident.
        u64 zeroed_to = ~u64{0};
    };
    static void ZeroUpTo(Block& block, u64 end);
    struct Ring {
        std::vector<Block> blocks;
        u64 current = 0;
    };
    struct LargeBuffer {
        std::unique_ptr<VideoCore::Buffer> buffer;
        u64 tick = 0;
        u64 last_frame = 0;
        bool held = false;
    };

    static std::size_t IndexOf(VideoCore::MemoryType type);
    StagingBufferRef RingRequest(u64 size, VideoCore::MemoryType type, u64 alignment,
                                 bool allow_busy);
    StagingBufferRef LargeRequest(u64 size, VideoCore::MemoryType type, bool dedicated,
                                  bool allow_busy);
    // Whether the GPU passed tick, refreshing the timeline once if needed.
    bool GpuPassed(u64 tick);
    void TrimRing(Ring& ring, u64 keep);
    void TrimLarge(std::vector<LargeBuffer>& buffers);

    const Instance& instance;
    Scheduler& scheduler;
    std::array<Ring, 3> rings;
    u64 keep_host_blocks = 8;
    u64 keep_vram_blocks = 2;
    std::array<std::vector<LargeBuffer>, 3> large_buffers;
    u64 frame_counter = 0;
};

} // namespace Vulkan

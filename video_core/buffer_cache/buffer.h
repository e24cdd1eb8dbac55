#pragma once
// GPU buffers of the renderer and the stream ring whose space is reused
// only after the GPU has passed the tick that last used it.

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

enum class MemoryType : u8 {
    DeviceLocal = 0,
    HostUncached = 1,
    HostCached = 2,
    Stream = 3,
    Sparse = 4,
};

std::string_view BufferTypeName(MemoryType type);

// Where stream rings live, from "TARVEX_STREAM_MEMORY" (read once).
enum class StreamPlacement : u8 { Device = 0, Host = 1, Cached = 2 };
StreamPlacement ParseStreamMemory(const char* text);
StreamPlacement StreamMemory();

// How a memory type is allocated: the allocator's usage for the first try.
struct MemoryPolicy {
    Vulkan::MemoryUsage usage;
    bool mapped;
};
MemoryPolicy PolicyOf(MemoryType type, StreamPlacement placement);

inline std::atomic<u64> g_next_buffer_stable_id{1};

class UniqueBuffer {
public:
    UniqueBuffer(vk::Device device, Vulkan::MemoryAllocator& allocator);
    ~UniqueBuffer();
    UniqueBuffer(const UniqueBuffer&) = delete;
    UniqueBuffer& operator=(const UniqueBuffer&) = delete;
    UniqueBuffer(UniqueBuffer&& other) noexcept;
    UniqueBuffer& operator=(UniqueBuffer&&) = delete;

    // Leaves the handle null (after an error line) when memory ran out.
    void Create(vk::BufferCreateInfo& info, MemoryType type);
    void Destroy();

    vk::Buffer Handle() const { return buffer; }
    u64 DeviceAddress() const { return device_address; }
    const Vulkan::Allocation* GetAllocation() const { return allocation; }
    bool HostFallback() const { return host_fallback; }

private:
    vk::Device device;
    vk::Buffer buffer{};
    u64 device_address = 0;
    Vulkan::MemoryAllocator* allocator;
    Vulkan::Allocation* allocation = nullptr;
    bool host_fallback = false;
};

class Buffer {
public:
    Buffer(const Vulkan::Instance& instance, u64 cpu_addr, u64 size_bytes, MemoryType type,
           std::string_view name = {});
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&&) noexcept = default;

    vk::Buffer Handle() const noexcept { return buffer.Handle(); }
    u64 CpuAddr() const noexcept { return cpu_addr; }
    u64 SizeBytes() const noexcept { return size_bytes; }
    std::span<u8> Mapped() const noexcept { return mapped_data; }
    bool IsCoherent() const noexcept { return is_coherent; }
    MemoryType GetMemoryType() const noexcept { return memory_type; }
    u64 StableId() const noexcept { return stable_id; }
    const UniqueBuffer& Unique() const noexcept { return buffer; }

    u64 BufferDeviceAddress() const {
        ASSERT_MSG(buffer.DeviceAddress() != 0, "Can't get BDA from a non BDA buffer");
        return buffer.DeviceAddress();
    }
    void Flush(u64 offset, u64 size) const;
    void Invalidate(u64 offset, u64 size) const;

    // Tests of non-coherent paths on coherent drivers.
    void ForceNonCoherentForTest() { is_coherent = false; }

protected:
    const Vulkan::Instance* instance;
    u64 cpu_addr = 0;
    u64 size_bytes = 0;
    std::span<u8> mapped_data;
    bool is_coherent = true;
    MemoryType memory_type;
    u64 stable_id = 0;
    UniqueBuffer buffer;
};

// The ticks that guard reuse of ring space; the scheduler in the program.
class RingClock {
public:
    virtual ~RingClock() = default;
    // The tick still being recorded.
    virtual u64 CurrentTick() const = 0;
    // The last tick the GPU is known to have passed, without asking it.
    virtual u64 KnownGpuTick() const = 0;
    virtual void Refresh() = 0;
    virtual void Wait(u64 tick) = 0;
};

class StreamBuffer : public Buffer {
public:
    struct Watch {
        u64 tick = 0;
        u64 upper_bound = 0;
    };
    static constexpr std::size_t WatchGrowth = 256;

    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryType type,
                 u64 size);
    StreamBuffer(const Vulkan::Instance& instance, RingClock& clock, MemoryType type, u64 size);
    ~StreamBuffer();

    std::pair<u8*, u64> Map(u64 size, u64 alignment = 0, bool allow_wait = true);
    void Commit();
    std::optional<u64> Reserve(u64 size, u64 alignment = 0, bool allow_wait = true);
    void AdvanceAndWatch();

    template <typename T>
    u64 Copy(const T* data, u64 size, u64 alignment = 0) {
        const auto [pointer, offset] = Map(size, alignment, true);
        ASSERT_MSG(pointer != nullptr, "Failed to copy {:#x} bytes", size);
        std::memcpy(pointer, data, size);
        Commit();
        return offset;
    }

    u64 Offset() const { return offset; }
    u64 AtomSize() const { return atom_size; }
    std::span<const Watch> CurrentWatches() const {
        return {current_watches.data(), current_watch_cursor};
    }
    std::optional<u64> InvalidationMark() const { return invalidation_mark; }
    u64 WaitBound() const { return wait_bound; }
    // The tick of the latest watched use; 0 when nothing was used yet.
    u64 LastWatchedTick() const { return last_tick; }

private:
    bool Prepare(u64& size, u64 alignment, bool allow_wait);
    bool WaitPendingOperations(u64 upper_bound, bool allow_wait);
    void Advance();

    std::unique_ptr<RingClock> own_clock;
    RingClock* clock;
    u64 atom_size = 1;
    u64 offset = 0;
    u64 mapped_size = 0;
    u64 last_tick = 0;
    std::vector<Watch> current_watches;
    u64 current_watch_cursor = 0;
    std::optional<u64> invalidation_mark;
    std::vector<Watch> previous_watches;
    u64 wait_cursor = 0;
    u64 wait_bound = 0;
};

} // namespace VideoCore

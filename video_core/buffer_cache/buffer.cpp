/*
 * Creates Vulkan buffers with memory suited to their use and runs a ring of short-lived data on
 * top of one. UniqueBuffer owns the handle and its allocation, Buffer adds the mapping and cache
 * maintenance, and StreamBuffer hands out ranges. A ring user calls Map, accesses the range and
 * then calls Commit, or calls Reserve for a range without a pointer; each step forward is recorded
 * in a watch with the current tick. After a wrap, Prepare waits on the watches of the previous lap
 * before it gives a range out again.
 */
#include "video_core/buffer_cache/buffer.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "common/log.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace VideoCore {
namespace {

constexpr const char* LogClass = "Render.Vulkan";

constexpr std::array<std::string_view, 5> TypeNames{"DeviceLocal", "HostUncached", "HostCached",
                                                    "Stream", "Sparse"};

constexpr vk::BufferUsageFlags AllUsages =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;

// Divides rather than masks, so alignments other than powers of two work: 100 aligned to 48 gives
// 144.
u64 AlignUp(u64 value, u64 alignment) {
    return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

class SchedulerClock final : public RingClock {
public:
    explicit SchedulerClock(Vulkan::Scheduler& scheduler_) : scheduler{scheduler_} {}
    u64 CurrentTick() const override { return scheduler.CurrentTick(); }
    // May lag behind the GPU until Refresh is called, so a tick not yet reached here can already
    // be done.
    u64 KnownGpuTick() const override { return scheduler.ReachedTick(); }
    void Refresh() override { scheduler.GetMasterSemaphore().Refresh(); }
    void Wait(u64 tick) override { scheduler.Wait(tick); }

private:
    Vulkan::Scheduler& scheduler;
};

} // namespace

std::string_view BufferTypeName(MemoryType type) {
    const auto index = static_cast<std::size_t>(type);
    return index < TypeNames.size() ? TypeNames[index] : "Invalid";
}

StreamPlacement ParseStreamMemory(const char* text) {
    if (text == nullptr) {
        return StreamPlacement::Cached;
    }
    if (std::strcmp(text, "device") == 0) {
        return StreamPlacement::Device;
    }
    if (std::strcmp(text, "host") == 0) {
        return StreamPlacement::Host;
    }
    return StreamPlacement::Cached;
}

StreamPlacement StreamMemory() {
    static const StreamPlacement placement = ParseStreamMemory(std::getenv("TARVEX_STREAM_MEMORY"));
    return placement;
}

MemoryPolicy PolicyOf(MemoryType type, StreamPlacement placement) {
    using Vulkan::MemoryUsage;
    switch (type) {
    case MemoryType::DeviceLocal:
        return {MemoryUsage::DeviceLocal, false};
    case MemoryType::HostUncached:
        return {MemoryUsage::Upload, true};
    case MemoryType::HostCached:
        return {MemoryUsage::Readback, true};
    case MemoryType::Stream:
        // Upload memory prefers device-local host-visible memory where
        // there is some; cached placement reads back cheaply.
        return {placement == StreamPlacement::Cached ? MemoryUsage::Readback : MemoryUsage::Upload,
                true};
    case MemoryType::Sparse:
        break;
    }
    return {MemoryUsage::DeviceLocal, false};
}

UniqueBuffer::UniqueBuffer(vk::Device device_, Vulkan::MemoryAllocator& allocator_)
    : device{device_}, allocator{&allocator_} {
}

UniqueBuffer::~UniqueBuffer() {
    Destroy();
}

UniqueBuffer::UniqueBuffer(UniqueBuffer&& other) noexcept
    : device{other.device}, buffer{std::exchange(other.buffer, {})},
      device_address{std::exchange(other.device_address, 0)}, allocator{other.allocator},
      allocation{std::exchange(other.allocation, nullptr)}, host_fallback{other.host_fallback} {
}

void UniqueBuffer::Destroy() {
    // With an allocation, the allocator releases buffer and memory together; a sparse buffer has
    // just its handle. Resetting the members makes a second call do nothing.
    if (allocation) {
        allocator->DestroyBuffer(buffer, allocation);
    } else if (buffer) {
        device.destroyBuffer(buffer);
    }
    buffer = nullptr;
    device_address = 0;
    allocation = nullptr;
}

// A failed sparse creation goes to Check, while a failed allocation is logged and leaves the
// handle null, so callers have to test Handle(). For sparse buffers the flags in the caller's info
// are changed.
void UniqueBuffer::Create(vk::BufferCreateInfo& info, MemoryType type) {
    const bool with_bda = bool(info.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress);
    if (type == MemoryType::Sparse) {
        info.flags |=
            vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency;
        Vulkan::Check(device.createBuffer(&info, nullptr, &buffer));
    } else {
        // Device-address buffers get their own memory, allocated for device
        // addressing.
        Vulkan::AllocationCreateInfo create{PolicyOf(type, StreamMemory()).usage, with_bda};
        vk::Result result = allocator->CreateBuffer(info, create, buffer, allocation);
        // Only device-local requests get a second try, in upload memory, so that a full heap does
        // not cost the buffer; host_fallback records that this happened.
        if (result == vk::Result::eErrorOutOfDeviceMemory && type == MemoryType::DeviceLocal) {
            create.usage = Vulkan::MemoryUsage::Upload;
            result = allocator->CreateBuffer(info, create, buffer, allocation);
            host_fallback = result == vk::Result::eSuccess;
        }
        if (result != vk::Result::eSuccess) {
            LOG_ERROR(LogClass,
                      "Failed allocating buffer size={} bytes ({:.2f} MiB), mem_type={}, "
                      "with_bda={} with error {}",
                      info.size, static_cast<double>(info.size) / 1048576.0, static_cast<u32>(type),
                      with_bda, vk::to_string(result));
            buffer = nullptr;
            allocation = nullptr;
            return;
        }
    }
    // Sparse buffers are left at address 0; the sparse arena backend asks for theirs itself.
    if (with_bda && buffer && type != MemoryType::Sparse) {
        device_address = device.getBufferAddress(vk::BufferDeviceAddressInfo{buffer});
    }
}

Buffer::Buffer(const Vulkan::Instance& instance_, u64 cpu_addr_, u64 size_bytes_, MemoryType type,
               std::string_view name)
    : instance{&instance_}, cpu_addr{cpu_addr_}, size_bytes{size_bytes_},
      memory_type{type}, buffer{instance_.GetDevice(), instance_.GetAllocator()} {
    vk::BufferCreateInfo info{{}, size_bytes, AllUsages, vk::SharingMode::eExclusive};
    buffer.Create(info, type);
    stable_id = g_next_buffer_stable_id.fetch_add(1, std::memory_order_relaxed);
    // After a failed creation mapped_data stays empty, but the buffer keeps its id.
    if (!buffer.Handle()) {
        return;
    }
    if (name.empty()) {
        Vulkan::SetObjectName(instance->GetDevice(), buffer.Handle(), "#{} Buffer {:#x}:{:#x}",
                              stable_id, cpu_addr, size_bytes);
    } else {
        Vulkan::SetObjectName(instance->GetDevice(), buffer.Handle(), "#{} {}", stable_id, name);
    }
    if (const Vulkan::Allocation* allocation = buffer.GetAllocation(); allocation) {
        if (allocation->mapped) {
            mapped_data = {reinterpret_cast<u8*>(allocation->mapped), size_bytes};
        }
        is_coherent = allocation->coherent;
    }
}

void Buffer::Flush(u64 offset, u64 size) const {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    Vulkan::Check(instance->GetAllocator().Flush(*buffer.GetAllocation(), offset, size));
}

// The reverse of Flush: makes GPU writes readable by the CPU, so it has to come after the GPU work
// has finished and before the data is read.
void Buffer::Invalidate(u64 offset, u64 size) const {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    Vulkan::Check(instance->GetAllocator().Invalidate(*buffer.GetAllocation(), offset, size));
}

// The clock is created before delegation, because the other constructor stores a pointer to it;
// own_clock takes ownership afterwards. The scheduler has to outlive the ring.
StreamBuffer::StreamBuffer(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler,
                           MemoryType type, u64 size)
    : StreamBuffer(instance_, *new SchedulerClock{scheduler}, type, size) {
    own_clock.reset(clock);
}

StreamBuffer::StreamBuffer(const Vulkan::Instance& instance_, RingClock& clock_, MemoryType type,
                           u64 size)
    : Buffer(instance_, 0, size, type), clock{&clock_},
      atom_size{instance_.GetLimits().nonCoherentAtomSize}, current_watches(WatchGrowth),
      previous_watches(WatchGrowth) {
    if (Handle()) {
        Vulkan::SetObjectName(instance->GetDevice(), Handle(), "#{} StreamBuffer({}):{:#x}",
                              stable_id, BufferTypeName(type), size);
    }
}

StreamBuffer::~StreamBuffer() = default;

bool StreamBuffer::Prepare(u64& size, u64 alignment, bool allow_wait) {
    // Whole atoms keep the flush of one range off its neighbours: with atoms of 64, 100 bytes
    // become 128 and an alignment of 16 becomes 64. The least common multiple keeps the caller's
    // alignment valid too.
    if (!mapped_data.empty() && !is_coherent) {
        size = AlignUp(size, atom_size);
        alignment = alignment == 0 ? atom_size : std::lcm(alignment, atom_size);
    }
    if (size > size_bytes) {
        return false;
    }
    if (alignment != 0) {
        offset = AlignUp(offset, alignment);
    }
    // The range would cross the end, so the ring starts over at 0, and the watches of the lap just
    // ended become the ones to wait for. In a ring of 1024 at offset 900, a request for 200 bytes
    // gets 0 to 200 and the tail stays unused.
    if (offset + size > size_bytes) {
        invalidation_mark = current_watch_cursor;
        current_watch_cursor = 0;
        offset = 0;
        std::swap(current_watches, previous_watches);
        wait_cursor = 0;
        wait_bound = 0;
    }
    // A refused wait leaves offset and wait_cursor where they are, so a later call goes on from
    // there.
    if (!WaitPendingOperations(offset + size, allow_wait)) {
        return false;
    }
    mapped_size = size;
    return true;
}

// On the first lap there is no mark, so nothing is waited for. After that, watches are taken in
// order until their upper bounds cover the request: with bounds of 256 and 512, a request up to
// 300 waits for both.
bool StreamBuffer::WaitPendingOperations(u64 upper_bound, bool allow_wait) {
    if (!invalidation_mark || wait_bound >= upper_bound) {
        return true;
    }
    while (wait_cursor < *invalidation_mark) {
        const Watch& watch = previous_watches[wait_cursor];
        if (clock->KnownGpuTick() < watch.tick) {
            clock->Refresh();
        }
        if (!allow_wait && clock->KnownGpuTick() < watch.tick) {
            return false;
        }
        clock->Wait(watch.tick);
        wait_bound = watch.upper_bound;
        ++wait_cursor;
        if (wait_bound >= upper_bound) {
            break;
        }
    }
    return true;
}

// Does not step past the range, so without a Commit before the next Map the same bytes can be
// given out again. The pointer is also null for a buffer with no mapping, where the offset still
// holds.
std::pair<u8*, u64> StreamBuffer::Map(u64 size, u64 alignment, bool allow_wait) {
    if (!Prepare(size, alignment, allow_wait)) {
        return {nullptr, 0};
    }
    return {mapped_data.empty() ? nullptr : mapped_data.data() + offset, offset};
}

void StreamBuffer::Commit() {
    if (!mapped_data.empty() && !is_coherent) {
        // HostCached ranges are read by the CPU, so they are invalidated; the others are written
        // by it, so they are flushed.
        if (memory_type == MemoryType::HostCached) {
            Invalidate(offset, mapped_size);
        } else {
            Flush(offset, mapped_size);
        }
    }
    Advance();
}

void StreamBuffer::AdvanceAndWatch() {
    Advance();
}

std::optional<u64> StreamBuffer::Reserve(u64 size, u64 alignment, bool allow_wait) {
    if (!Prepare(size, alignment, allow_wait)) {
        return std::nullopt;
    }
    const u64 reserved = offset;
    Advance();
    return reserved;
}

// The watch carries the tick of this moment, so commands that use the range must not belong to a
// later one, or the range could be reused while the GPU still needs it.
void StreamBuffer::Advance() {
    offset += mapped_size;
    last_tick = clock->CurrentTick();
    // Ranges of one tick share a watch: commits ending at 256 and 512 in tick 7 leave just {7,
    // 512}.
    if (current_watch_cursor > 0 && current_watches[current_watch_cursor - 1].tick == last_tick) {
        current_watches[current_watch_cursor - 1].upper_bound = offset;
        return;
    }
    if (current_watch_cursor + 1 >= current_watches.size()) {
        current_watches.resize(current_watches.size() + WatchGrowth);
    }
    current_watches[current_watch_cursor++] = {last_tick, offset};
}

} // namespace VideoCore

#pragma once
// A 32 MiB host-mapped ring that small constant buffers are copied into when
// a draw is posted to the draw pipe, so that the recording thread binds the
// copy instead of tracking the guest range. Space is reclaimed by GPU tick:
// the recording thread notes which ring position each recorded tick used
// last, and the allocator on the command processor's thread takes those
// records once the GPU has passed their ticks. No lock is needed: one
// thread pushes records, the other takes them.

#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_ring_bindings.h"

namespace Vulkan {

class Instance;
class Scheduler;

// The position bookkeeping of the ring, on any clock (tests drive it by
// hand).
class ConstantRingBook {
public:
    static constexpr u64 Capacity = u64{32} << 20;
    static constexpr u64 MaxRecords = 1024;

    struct Allocation {
        u64 offset = 0;   // in the buffer
        u64 position = 0; // ring position of the first byte
    };

    explicit ConstantRingBook(VideoCore::RingClock& clock) : clock{&clock} {}

    // Stage A: room for `size` bytes at `alignment` (a power of two), never
    // straddling the buffer's end (such a request starts the next lap);
    // none when the GPU may still read the space it needs.
    std::optional<Allocation> Allocate(u64 size, u64 alignment);
    // Stage B, per packet: notes the ring position a packet was posted at
    // against the tick being recorded.
    void NotePacketPosition(u64 position);

    u64 Head() const { return head; }
    u64 Retired() const { return retired; }
    u64 Pushed() const { return pushed.value.load(std::memory_order_acquire); }
    u64 Taken() const { return taken.value.load(std::memory_order_acquire); }

private:
    void Reclaim(u64 end);

    struct Record {
        u64 position = 0;
        u64 tick = 0;
    };
    struct alignas(64) Counter {
        std::atomic<u64> value{0};
    };

    VideoCore::RingClock* clock;
    u64 head = 0;
    u64 retired = 0;
    // Stage B's fields start a line of their own: stage A reads head for
    // every packet.
    alignas(64) u64 last_seen = 0;
    u64 last_seen_tick = 0;
    u64 last_recorded = 0;
    std::array<Record, MaxRecords> records{};
    Counter pushed;
    Counter taken;
};

class ConstantRing final : public ConstantRingSpace {
public:
    ConstantRing(const Instance& instance, Scheduler& scheduler);
    ~ConstantRing() override;

    std::optional<u64> Reserve(u64 size, u64 alignment) override;
    u8* Mapped() override;
    vk::Buffer Handle() const override;
    void Flush(u64 offset, u64 size) override;

    VideoCore::Buffer& Buffer() { return *buffer; }
    ConstantRingBook& Book() { return book; }
    // Stage A: the bytes copied into the ring, or none (the caller binds the
    // ordinary way).
    std::optional<ConstantRingBook::Allocation> Copy(const void* data, u64 size, u64 alignment);

private:
    Scheduler* scheduler;
    std::unique_ptr<VideoCore::RingClock> clock;
    std::unique_ptr<VideoCore::Buffer> buffer;
    ConstantRingBook book;
};

} // namespace Vulkan

/*
 * Joins a host-mapped stream buffer to the position bookkeeping in the book. A request gets its
 * place from the book first, then the bytes are written at that offset, then flushed when the
 * memory is not coherent. Copy does all three steps; a caller of Reserve writes through Mapped and
 * calls Flush itself.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"

#include <cstring>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_semaphore.h"

namespace Vulkan {

namespace {

class SchedulerTicks final : public VideoCore::RingClock {
public:
    explicit SchedulerTicks(Scheduler& scheduler) : scheduler{scheduler} {}
    u64 CurrentTick() const override { return scheduler.CurrentTick(); }
    u64 KnownGpuTick() const override { return scheduler.ReachedTick(); }
    void Refresh() override { scheduler.GetMasterSemaphore().Refresh(); }
    void Wait(u64 tick) override { scheduler.GetMasterSemaphore().Wait(tick); }

private:
    Scheduler& scheduler;
};

} // namespace

// The book keeps a pointer to the clock, so clock must stay declared before book: members are
// built in declaration order.
ConstantRing::ConstantRing(const Instance& instance, Scheduler& scheduler_)
    : scheduler{&scheduler_}, clock{std::make_unique<SchedulerTicks>(scheduler_)},
      buffer{std::make_unique<VideoCore::Buffer>(instance, 0, ConstantRingBook::Capacity,
                                                 VideoCore::MemoryType::Stream,
                                                 "port constant ring")},
      book{*clock} {
    ASSERT_MSG(
        !buffer->Mapped().empty(),
        "video_core/renderer_vulkan/rasterizer/vk_constant_ring: the constant ring has no host "
        "mapping");
}

ConstantRing::~ConstantRing() = default;

// A granted place advances the book's head at once, whether or not the caller then writes to it.
std::optional<u64> ConstantRing::Reserve(u64 size, u64 alignment) {
    const std::optional<ConstantRingBook::Allocation> place = book.Allocate(size, alignment);
    return place ? std::optional{place->offset} : std::nullopt;
}

u8* ConstantRing::Mapped() {
    return buffer->Mapped().data();
}

vk::Buffer ConstantRing::Handle() const {
    return buffer->Handle();
}

void ConstantRing::Flush(u64 offset, u64 size) {
    if (!buffer->IsCoherent()) {
        buffer->Flush(offset, size);
    }
}

std::optional<ConstantRingBook::Allocation> ConstantRing::Copy(const void* data, u64 size,
                                                               u64 alignment) {
    const std::optional<ConstantRingBook::Allocation> place = book.Allocate(size, alignment);
    if (place) {
        // A refusal leaves the buffer untouched. Without the flush below, writes to non-coherent
        // memory might not become visible to the GPU.
        std::memcpy(buffer->Mapped().data() + place->offset, data, size);
        if (!buffer->IsCoherent()) {
            buffer->Flush(place->offset, size);
        }
    }
    return place;
}

} // namespace Vulkan

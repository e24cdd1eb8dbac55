#pragma once
// What video output asks of the components around it: the presenter that
// shows frames, the guest's kernel event queues and the command processor's
// command queue. Each is attached by its owner; without one the driver runs
// on (no image, no events, preparation on the submitting thread).
#include "common/types.h"
#include "common/unique_function.h"
#include "core/libraries/videoout/buffer.h"

namespace Vulkan {
struct Frame;
} // namespace Vulkan

namespace Libraries::VideoOut {

class FramePresenter {
public:
    virtual ~FramePresenter() = default;
    // A free frame cleared to black; present_thread picks the presenter's own
    // scheduler.
    virtual Vulkan::Frame* PrepareBlankFrame(bool present_thread) = 0;
    virtual Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, u64 address) = 0;
    // The frame presented last, ready to be shown again; null before any.
    virtual Vulkan::Frame* PrepareLastFrame() = 0;
    virtual void Present(Vulkan::Frame* frame, bool reused, bool paced) = 0;
    virtual void RegisterVideoOutSurface(const BufferAttributeGroup& group, u64 address) = 0;
    virtual bool HdrAvailable() const = 0;
    // Switches the swapchain's output and records the choice.
    virtual void SetHdr(bool hdr) = 0;
    virtual void SetGamma(f32 gamma) = 0;
};

// The guest's kernel event queues, by handle.
struct EventQueueAccess {
    bool (*exists)(s64 queue);
    // Adds (or refreshes) the video-out event ident with the user data and the
    // port as private data; false when there is no such queue.
    bool (*add)(s64 queue, u64 ident, void* udata, void* port);
    // Removes the video-out event ident; false when the queue is gone.
    bool (*remove)(s64 queue, u64 ident);
    // Triggers the video-out event ident with data; queues that are gone are
    // skipped.
    void (*trigger)(s64 queue, u64 ident, u64 data);
};

// Appends a callable to the command processor's command queue.
using CommandPoster = void (*)(void* owner, Common::UniqueFunction<void> command);

} // namespace Libraries::VideoOut

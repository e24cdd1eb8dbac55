#pragma once
// What the command processor asks of the renderer. The Vulkan renderer
// implements it; every call comes from the command-processor thread.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/types.h"

// A draw whose pipeline and resources were looked up ahead of time. The
// renderer defines it; the command processor only passes pointers along.
namespace Vulkan {
struct PreparedDraw;
}

namespace AmdGpu {

using PreparedDraw = Vulkan::PreparedDraw;
// One submission scanned ahead of the command processor.
struct PreparedSubmission;
struct Regs;

class DrawPreparationInterface {
public:
    virtual ~DrawPreparationInterface() = default;
    virtual std::shared_ptr<PreparedSubmission> Build(std::span<const u32> dcb) = 0;
    virtual void Enqueue(u64 sequence, std::shared_ptr<PreparedSubmission> submission) = 0;
    virtual void BeginSubmission(u64 sequence, const Regs& regs, u64 reg_hash) = 0;
    // The next slot of the current submission, or null.
    virtual const PreparedDraw* NextDraw() = 0;
    virtual void EndSubmission() = 0;
};

class RasterizerInterface {
public:
    // Runs a copy of a packet at its place among the draws.
    using InOrderHandler = void (*)(RasterizerInterface& rasterizer, std::span<const u8> packet);

    virtual ~RasterizerInterface() = default;

    virtual DrawPreparationInterface* DrawPreparation() { return nullptr; }
    virtual bool DebugLabelsEnabled() const { return false; }
    // True while the draw pipe holds work its consumer has not taken.
    virtual bool DrawPipeBusy() const { return false; }

    // Queues the handler behind the draws (true) or, after draining, runs it
    // at once on the calling thread (false).
    virtual bool RunInOrder(InOrderHandler handler, std::span<const u8> packet, u64 mask) = 0;
    virtual void DrainDrawPipe(u32 reason, u32 site, const char* caller) = 0;
    virtual void WaitDeferredSignals() = 0;
    virtual void SplitLongSubmission() = 0;
    virtual void OnSubmit() = 0;
    virtual void Flush() = 0;
    virtual void RetireSubmission() = 0;
    virtual void PublishCompletedWork() = 0;
    virtual void NotePendingGpuWrite(u64 address, u64 size) = 0;
    // Whether a queued, not yet recorded command will write into the range.
    virtual bool PendingWriteOverlaps(u64 address, u64 size) = 0;

    // The draw pipe's byte positions: produced by the command processor,
    // consumed by the draw-record thread. Without a pipe both stay 0.
    virtual bool HasDrawPipe() const { return false; }
    virtual u64 DrawPipeProduced() const { return 0; }
    virtual u64 DrawPipeConsumed() const { return 0; }
    // True on the draw-record thread.
    virtual bool OnDrawRecordThread() const { return false; }

    // Drains the pipe and queues readbacks of GPU-written memory.
    virtual void OnFence() = 0;
    // Drains the pipe and waits for all submitted GPU work.
    virtual void Finish() = 0;
    virtual u32 ReadDataFromGds(u32 byte_offset) = 0;
    // A GDS side is a byte offset into GDS.
    virtual void CopyBuffer(u64 dst, u64 src, u32 bytes, bool dst_gds, bool src_gds) = 0;
    virtual void FillBuffer(u64 dst, u32 bytes, u32 value, bool dst_gds) = 0;

    // The main scheduler's host-copy ordering.
    virtual void WaitHostCopies() = 0;
    // Runs the callable once every host copy queued so far has run.
    virtual void SignalAfterHostCopies(std::function<void()> signal) = 0;

    virtual void Draw(bool indexed, u32 index_offset, const PreparedDraw* prepared) = 0;
    virtual void DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count,
                              u64 count_address, u16 base_vertex_location,
                              u16 start_instance_location) = 0;
    virtual void DispatchDirect() = 0;
    virtual void DispatchIndirect(u64 base, u32 offset, u32 size) = 0;

    virtual void ScopeMarkerBegin(std::string_view name, bool from_guest) = 0;
    virtual void ScopeMarkerEnd(bool from_guest) = 0;
    virtual void ScopedMarkerInsertColor(std::string_view name, u32 color, bool from_guest) = 0;
};

} // namespace AmdGpu

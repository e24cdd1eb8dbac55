// The rendering scope, deferred operations, host-copy ordering, submission
// and waits of the scheduler.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/port_stats.h"
#include "common/thread.h"
#include "host/switch_rules.h"
#include "port/port_copy.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_wait_diagnostics.h"

namespace Vulkan {
namespace {

using Clock = std::chrono::steady_clock;

u64 NsBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// Scope timer: the destructor adds the nanoseconds since construction to the counter, so early
// returns are counted too. Where it is declared decides what is measured.
struct AddElapsed {
    explicit AddElapsed(std::atomic<u64>& counter_) : counter{counter_} {}
    ~AddElapsed() { counter.fetch_add(NsBetween(start, Clock::now()), std::memory_order_relaxed); }
    std::atomic<u64>& counter;
    Clock::time_point start = Clock::now();
};

vk::AttachmentLoadOp LoadOp(bool clear) {
    return clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad;
}

vk::RenderingAttachmentInfo Attachment(vk::ImageView view, vk::ImageLayout layout, bool clear,
                                       vk::ClearValue value) {
    vk::RenderingAttachmentInfo info{};
    info.imageView = view;
    info.imageLayout = layout;
    info.resolveMode = vk::ResolveModeFlagBits::eNone;
    info.loadOp = LoadOp(clear);
    info.storeOp = vk::AttachmentStoreOp::eStore;
    info.clearValue = value;
    return info;
}

// The slot of a hole below the last used colour attachment.
vk::RenderingAttachmentInfo Hole(const RenderState& state, u32 count, bool unused_attachments) {
    vk::RenderingAttachmentInfo info{};
    info.imageLayout = vk::ImageLayout::eUndefined;
    // With unused attachments supported, the hole keeps a null view and an undefined layout.
    // Otherwise it borrows the first used colour view and its layout; BuildRenderingCommand trims
    // count so that the last slot has a view, so the search finds one.
    if (!unused_attachments) {
        for (u32 j = 0; j < count; ++j) {
            const ColorAttachment& used = state.color_attachments[j];
            if (used.color_view) {
                info.imageView = used.color_view;
                info.imageLayout = used.color_layout;
                break;
            }
        }
    }
    info.resolveMode = vk::ResolveModeFlagBits::eNone;
    info.loadOp = vk::AttachmentLoadOp::eDontCare;
    info.storeOp = vk::AttachmentStoreOp::eDontCare;
    return info;
}

} // namespace

// Trailing slots without a view are cut and holes between used ones are filled, so slot indices
// stay as the state gave them. With num_color 4 and views in slots 0 and 2, count drops to 3 and
// slot 1 goes through Hole. The attachment pointers in info stay unset, because the command is
// still copied by value before Begin runs.
RenderingCommand BuildRenderingCommand(const RenderState& state, bool unused_attachments) {
    RenderingCommand cmd;
    u32 count = std::min<u32>(state.num_color, 8);
    while (count > 0 && !state.color_attachments[count - 1].color_view) {
        --count;
    }
    cmd.num_colors = count;
    for (u32 j = 0; j < count; ++j) {
        const ColorAttachment& slot = state.color_attachments[j];
        cmd.colors[j] = slot.color_view ? Attachment(slot.color_view, slot.color_layout,
                                                     slot.clear_on_load != 0, slot.clear_value)
                                        : Hole(state, count, unused_attachments);
    }
    const bool has_view = static_cast<bool>(state.depth_view);
    cmd.has_depth = has_view && state.has_depth;
    cmd.has_stencil = has_view && state.has_stencil;
    if (cmd.has_depth) {
        cmd.depth = Attachment(state.depth_view, state.depth_layout, state.clear_depth,
                               vk::ClearDepthStencilValue{state.depth_clear_value, 0});
    }
    if (cmd.has_stencil) {
        cmd.stencil = Attachment(state.depth_view, state.depth_layout, state.clear_stencil,
                                 vk::ClearDepthStencilValue{0.0f, state.stencil_clear_value});
    }
    cmd.info.renderArea = vk::Rect2D{{0, 0}, {state.area_width, state.area_height}};
    cmd.info.layerCount = state.layer_count;
    cmd.info.viewMask = 0;
    cmd.info.colorAttachmentCount = count;
    return cmd;
}

// The pointers are taken from this object now, since addresses taken before the command was copied
// into a recorded closure would point into the old copy. The full barrier goes before
// beginRendering, because an all-commands barrier is not allowed inside a dynamic rendering scope.
void RenderingCommand::Begin(vk::CommandBuffer cmdbuf) {
    info.pColorAttachments = num_colors != 0 ? colors.data() : nullptr;
    info.pDepthAttachment = has_depth ? &depth : nullptr;
    info.pStencilAttachment = has_stencil ? &stencil : nullptr;
    if (Scheduler::FullBarriers()) {
        Scheduler::RecordFullBarrier(cmdbuf);
    }
    cmdbuf.beginRendering(info);
}

void Scheduler::BeginRendering(const RenderState& state) {
    if (rendering && state == render_state) {
        return;
    }
    // Must come before the flag is set: with rendering already true and no scope open,
    // EndRendering would record an end without a begin.
    EndRendering();
    rendering = true;
    render_state = state;
    RenderingCommand command =
        BuildRenderingCommand(state, instance.Caps().dynamic_rendering_unused_attachments);
    if (!recorder_enabled) {
        command.Begin(active_buffer);
        return;
    }
    Record([command](vk::CommandBuffer cmdbuf) mutable { command.Begin(cmdbuf); });
}

void Scheduler::EndRendering() {
    if (!rendering) {
        return;
    }
    // The flag follows recording, not replay: a second call records nothing, and the next
    // BeginRendering opens a new scope even for an equal state.
    rendering = false;
    Record([](vk::CommandBuffer cmdbuf) {
        cmdbuf.endRendering();
        if (FullBarriers()) {
            RecordFullBarrier(cmdbuf);
        }
    });
}

bool Scheduler::FullBarriers() {
    // The environment is read on the first call and the static keeps the answer, so changing the
    // variable later has no effect.
    static const bool enabled = [] {
        const bool on =
            Host::SwitchOn(std::getenv("TARVEX_FULL_BARRIERS"), Host::SwitchRule::BeginsWithOne);
        if (on) {
            std::printf("GPU: full barriers on (TARVEX_FULL_BARRIERS=1)\n");
        }
        return on;
    }();
    return enabled;
}

void Scheduler::RecordFullBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier2 barrier{
        vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
}

// The op is stamped with the tick of the buffer being recorded, so it runs after the device has
// finished that buffer. Reading the tick under the lock keeps the queue in tick order, which lets
// PopPendingOperations judge by the front entry alone.
void Scheduler::DeferOperation(Common::UniqueFunction<void>&& op) {
    std::scoped_lock lock{pending_mutex};
    pending_ops.push_back({std::move(op), master_semaphore.SubmitTick()});
    pending_count.fetch_add(1, std::memory_order_release);
}

void Scheduler::PopPendingOperations() {
    if (pending_count.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::scoped_lock lock{pending_mutex};
    if (pending_ops.empty()) {
        return;
    }
    // The cached tick is too low for the front entry. Asking the device is a driver call, so it is
    // thinned out: starting from zero, polls 1 to 31 return at once and poll 32 refreshes. The
    // RefreshEveryPoll bit turns the thinning off.
    if (pending_ops.front().tick > master_semaphore.ReachedTick()) {
        ++pending_polls;
        const bool refresh_every_poll =
            (DisabledOptimizations() & SchedulerBits::RefreshEveryPoll) != 0;
        if (pending_polls % 32 != 0 && !refresh_every_poll) {
            return;
        }
        master_semaphore.Refresh();
    }
    while (!pending_ops.empty() && pending_ops.front().tick <= master_semaphore.ReachedTick()) {
        // The entry stays queued while it runs; a callback may defer more.
        pending_ops.front().callback();
        pending_ops.pop_front();
        pending_count.fetch_sub(1, std::memory_order_release);
    }
}

void Scheduler::DeferPriorityOperation(Common::UniqueFunction<void>&& op) {
    {
        std::scoped_lock lock{priority_mutex};
        priority_ops.push_back({std::move(op), master_semaphore.SubmitTick()});
    }
    priority_cv.notify_one();
}

void Scheduler::PriorityPendingOpsThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:GpuSchedPriorityPendingOpsRunner");
    while (!stop.stop_requested()) {
        PendingOp op;
        {
            std::unique_lock lock{priority_mutex};
            priority_cv.wait(lock, stop, [this] { return !priority_ops.empty(); });
            if (stop.stop_requested()) {
                return;
            }
            // The op leaves the queue before the wait, so the mutex is free while this thread
            // blocks and while the callback runs, and other threads can keep deferring.
            op = std::move(priority_ops.front());
            priority_ops.pop_front();
        }
        // A tick that is never submitted must not keep shutdown waiting; the
        // op goes back for the shutdown's own pass.
        if (!master_semaphore.Wait(op.tick, stop) || stop.stop_requested()) {
            std::scoped_lock lock{priority_mutex};
            priority_ops.push_front(std::move(op));
            return;
        }
        op.callback();
    }
}

// The callbacks run with priority_mutex held, which is not recursive, so they must not defer
// another priority operation. The tick is refreshed once up front; nothing here waits for the
// device.
void Scheduler::RunFinishedPriorityOps() {
    master_semaphore.Refresh();
    std::scoped_lock lock{priority_mutex};
    // In tick order: the first one the device has not reached ends the pass.
    while (!priority_ops.empty() && priority_ops.front().tick <= master_semaphore.ReachedTick()) {
        priority_ops.front().callback();
        priority_ops.pop_front();
    }
    priority_ops.clear();
}

void Scheduler::WaitHostCopies() {
    // Copies are numbered in request order and each closure stores its number when done. With 5
    // requested and 3 stored, this blocks until 5 is stored; the counter wait ignores copies
    // requested after this load.
    const u64 requested = host_copies_requested.load(std::memory_order_acquire);
    if (host_copies_done.Load() < requested) {
        PortStats::host_copy_waits.fetch_add(1, std::memory_order_relaxed);
        KickRecording(true);
        AddElapsed timer{PortStats::host_copies_wait_ns};
        host_copies_done.WaitFor(requested);
    }
    AddElapsed timer{PortStats::copy_threads_wait_ns};
    PortCopy::WaitAsync();
}

void Scheduler::SignalAfterHostCopies(std::function<void()> callback) {
    // Under these conditions Record would run the closure on the calling thread, so the copies are
    // waited for here and the callback runs before the return.
    if (!recorder_enabled || direct_mode ||
        (DisabledOptimizations() & SchedulerBits::NoRecordChunks) != 0) {
        WaitHostCopies();
        callback();
        return;
    }
    PortCopy::FlushBatch();
    signals_requested.fetch_add(1, std::memory_order_acq_rel);
    // The request is counted before this point so that WaitDeferredSignals already includes it.
    // The closure holds its own reference to signals_fired, so the count stays alive for a
    // callback that fires late.
    Record([callback = std::move(callback), fired = signals_fired](vk::CommandBuffer) {
        PortCopy::AfterCopies([callback, fired] {
            callback();
            fired->Add();
        });
    });
    KickRecording(true);
}

void Scheduler::WaitDeferredSignals() {
    const u64 n = signals_requested.load(std::memory_order_acquire);
    if (signals_fired->Load() >= n) {
        return;
    }
    if ((DisabledOptimizations() & SchedulerBits::NoDeferredSignalWait) != 0) {
        return;
    }
    KickRecording(true);
    AddElapsed timer{PortStats::host_copies_wait_ns};
    // This thread's own queued copies go first; the copy threads run the
    // rest and fire the signals.
    PortCopy::WaitAsync();
    signals_fired->WaitFor(n);
}

void Scheduler::Flush(SubmitInfo& info) {
    SubmitExecution(info);
}

void Scheduler::Flush() {
    SubmitInfo info{};
    SubmitExecution(info);
}

void Scheduler::Finish(std::source_location location) {
    // Read before the flush, which moves the submit tick on. With submit tick 7, Flush submits 7
    // and leaves 8, so Wait(7) finds its tick already submitted and does not flush again.
    const u64 tick = master_semaphore.SubmitTick();
    u64 submit_ns = 0;
    if (WaitDiagnostics::Enabled()) {
        const Clock::time_point start = Clock::now();
        Flush();
        submit_ns = NsBetween(start, Clock::now());
    } else {
        Flush();
    }
    Wait(tick, location, submit_ns);
}

void Scheduler::Wait(u64 tick, std::source_location location, u64 submit_ns) {
    const bool enabled = WaitDiagnostics::Enabled();
    const Clock::time_point t0 = enabled ? Clock::now() : Clock::time_point{};
    // A tick still being recorded has to be submitted first. With submit tick 7, Wait(7) flushes
    // and goes on to block; Wait(9) flushes too, but the next tick is then 8 and the assertion
    // fires.
    if (tick >= master_semaphore.SubmitTick()) {
        Flush();
    }
    // A tick past the one that was being recorded is never signalled: waiting
    // for it would block for ever.
    ASSERT_MSG(tick < master_semaphore.SubmitTick(),
               "Wait for tick {}, which no submission will signal (next tick {})", tick,
               master_semaphore.SubmitTick());
    AddElapsed total{PortStats::tick_wait_ns};
    const Clock::time_point t2 = enabled ? Clock::now() : t0;
    master_semaphore.Wait(tick);
    if (enabled) {
        const Clock::time_point t3 = Clock::now();
        WaitDiagnostics::Get().Add(location.file_name(), location.line(),
                                   submit_ns + NsBetween(t0, t2), NsBetween(t2, t3));
    }
}

void Scheduler::WaitSubmitted(std::source_location location) {
    // Ticks start at 1, so 1 means nothing has been submitted yet. From 2 on, tick - 1 is the
    // latest submission; it lies below the submit tick, so Wait does not flush.
    const u64 tick = master_semaphore.SubmitTick();
    if (tick >= 2) {
        Wait(tick - 1, location, 0);
    }
}

void Scheduler::SubmitToQueue(const SubmitInfo& info) {
    std::array<vk::PipelineStageFlags, 4> stages;
    stages.fill(vk::PipelineStageFlagBits::eAllCommands);
    const vk::TimelineSemaphoreSubmitInfo timeline{info.num_wait, info.wait_ticks.data(),
                                                   info.num_signal, info.signal_ticks.data()};
    const vk::SubmitInfo submit{
        info.num_wait,   info.wait_semaphores.data(),   stages.data(), 1, &active_buffer,
        info.num_signal, info.signal_semaphores.data(), &timeline};
    const vk::Result result = instance.GetGraphicsQueue().submit(1, &submit, info.fence);
    ASSERT_MSG(result != vk::Result::eErrorDeviceLost, "Device lost during submit");
    // Any other failure would leave the tick unsignalled and every wait on it
    // hanging.
    Check(result);
}

// The time from here to the next submission's first command is the GPU's
// idle time between the two.
void Scheduler::MarkSubmission() {
    GpuProfiler* profiler = GpuProfiler::instance_ptr;
    if (profiler != nullptr && profiler->scheduler == this) {
        profiler->Mark(SubmissionLabel, [] { return "(between submissions: GPU idle)"; });
    }
}

// submit_mutex is static, shared by the schedulers, because Vulkan requires queue access to be
// synchronised by the caller. It is not recursive and stays held to the end, so the hook and the
// deferred operations popped below must not flush. Operations deferred after NextTick carry the
// following tick.
void Scheduler::SubmitExecution(SubmitInfo& info) {
    std::scoped_lock lock{submit_mutex};
    const u64 tick = master_semaphore.NextTick();
    recorded_commands.store(0, std::memory_order_relaxed);
    if (pre_submit_hook) {
        pre_submit_hook(info);
    }
    // A rendering scope has to end in the buffer that began it. This goes before SyncRecording
    // because the end may itself be a recorded closure that still needs replaying.
    EndRendering();
    MarkSubmission();
    SyncRecording();
    // The device may read what the host copies write, so they have to land before the submission.
    WaitHostCopies();
    Check(vk::Result{VULKAN_HPP_DEFAULT_DISPATCHER.vkEndCommandBuffer(active_buffer)});
    // The last signal goes to the master semaphore, so the caller and the hook together may fill
    // at most three of the four slots.
    ASSERT(info.num_signal < info.signal_semaphores.size() && info.num_wait <= 4);
    info.signal_semaphores[info.num_signal] = master_semaphore.Handle();
    info.signal_ticks[info.num_signal] = tick;
    ++info.num_signal;
    SubmitToQueue(info);
    // Refreshing first lets PopPendingOperations compare against a current tick instead of
    // depending on its thinned polls.
    master_semaphore.Refresh();
    AllocateWorkerCommandBuffers();
    PopPendingOperations();
}

} // namespace Vulkan

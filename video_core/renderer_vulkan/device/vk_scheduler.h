#pragma once
// One stream of GPU work on the graphics queue: the active command buffer,
// the timeline that numbers its submissions, operations deferred until the
// device reaches a tick, the ordering of host copies with the stream, and
// (main scheduler only) a recorder thread that replays commands recorded
// as closures into record chunks.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "common/wait_point.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/device/vk_record_chunk.h"
#include "video_core/renderer_vulkan/device/vk_resource_pool.h"
#include "video_core/renderer_vulkan/device/vk_semaphore.h"

namespace PortThreads {
// CPUs the process may run on.
u32 Available();
} // namespace PortThreads

namespace Vulkan {

class Instance;

// Bits of the disabled-optimisations mask that switch scheduler paths off.
namespace SchedulerBits {
inline constexpr u64 RefreshEveryPoll = u64{1} << 3;
inline constexpr u64 NoRecordChunks = u64{1} << 4;
inline constexpr u64 NoChunkPrefetch = u64{1} << 32;
inline constexpr u64 NoDeferredSignalWait = u64{1} << 49;
} // namespace SchedulerBits

struct ColorAttachment {
    vk::ImageView color_view{};
    vk::ImageLayout color_layout{};
    vk::ClearValue clear_value{};
    u32 clear_on_load = 0;
};

// Compared byte for byte: fill it completely, zeroing what is unused.
struct RenderState {
    std::array<ColorAttachment, 8> color_attachments{};
    vk::ImageView depth_view{};
    vk::ImageLayout depth_layout{};
    float depth_clear_value = 0.0f;
    u32 stencil_clear_value = 0;
    bool has_depth = false;
    bool clear_depth = false;
    bool has_stencil = false;
    bool clear_stencil = false;
    u16 area_width = 0;
    u16 area_height = 0;
    u16 layer_count = 0;
    u16 num_color = 0;

    bool operator==(const RenderState& other) const {
        return std::memcmp(this, &other, sizeof(RenderState)) == 0;
    }
};
static_assert(sizeof(RenderState) == 288, "no padding: the state is compared byte for byte");

// Everything a begin-rendering command needs; it points its rendering info
// at its own copies when it runs.
struct RenderingCommand {
    vk::RenderingInfo info{};
    std::array<vk::RenderingAttachmentInfo, 8> colors{};
    vk::RenderingAttachmentInfo depth{};
    vk::RenderingAttachmentInfo stencil{};
    u32 num_colors = 0;
    bool has_depth = false;
    bool has_stencil = false;

    void Begin(vk::CommandBuffer cmdbuf);
};
RenderingCommand BuildRenderingCommand(const RenderState& state, bool unused_attachments);

struct SubmitInfo {
    std::array<vk::Semaphore, 4> wait_semaphores{};
    std::array<u64, 4> wait_ticks{};
    std::array<vk::Semaphore, 4> signal_semaphores{};
    std::array<u64, 4> signal_ticks{};
    vk::Fence fence{};
    u32 num_wait = 0;
    u32 num_signal = 0;
};

class Scheduler {
public:
    // The GPU profiler's label of the time between two submissions.
    static constexpr u64 SubmissionLabel = 373527;

    Scheduler(const Instance& instance, bool use_recorder);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // ---- Recording ----
    template <typename F>
    void Record(F&& closure);
    template <typename T>
    std::span<const T> RecordData(std::span<const T> data);
    void ReserveRecordData(u64 bytes);
    void KickRecording(bool force);
    void SyncRecording();
    // The active buffer for recording on the calling thread (direct mode).
    vk::CommandBuffer CommandBuffer();

    // ---- Rendering scope ----
    void BeginRendering(const RenderState& state);
    void EndRendering();
    static bool FullBarriers();
    static void RecordFullBarrier(vk::CommandBuffer cmdbuf);

    // ---- Deferred operations and host copies ----
    void DeferOperation(Common::UniqueFunction<void>&& op);
    void PopPendingOperations();
    void DeferPriorityOperation(Common::UniqueFunction<void>&& op);
    template <typename F>
    void RecordHostCopy(F&& copy);
    void WaitHostCopies();
    void SignalAfterHostCopies(std::function<void()> callback);
    void WaitDeferredSignals();

    // ---- Submission and waits ----
    void Flush(SubmitInfo& info);
    void Flush();
    void Finish(std::source_location location = std::source_location::current());
    void Wait(u64 tick, std::source_location location = std::source_location::current(),
              u64 submit_ns = 0);
    void WaitSubmitted(std::source_location location = std::source_location::current());
    void SetPreSubmitHook(Common::UniqueFunction<void, SubmitInfo&>&& hook) {
        pre_submit_hook = std::move(hook);
    }

    // ---- Read access ----
    u64 RecordedCommands() const { return recorded_commands.load(std::memory_order_relaxed); }
    u64 CurrentTick() const { return master_semaphore.SubmitTick(); }
    u64 ReachedTick() const { return master_semaphore.ReachedTick(); }
    bool IsFree(u64 tick) const { return master_semaphore.ReachedTick() >= tick; }
    Semaphore& GetMasterSemaphore() { return master_semaphore; }
    DynamicState& GetDynamicState() { return dyn_state; }
    const Instance& GetInstance() const { return instance; }
    bool HasRecorder() const { return recorder_enabled; }
    bool InDirectMode() const { return direct_mode; }
    bool IsRendering() const { return rendering; }
    const RenderState& CurrentRenderState() const { return render_state; }
    u64 CommandPoolSlots() const { return buffer_pool.SlotCount(); }

    // What the chunks hold (for diagnostics and tests).
    struct ChunkCounts {
        u64 open_used_bytes = 0;
        bool open_has_commands = false;
        std::size_t retired = 0;
        std::size_t queued = 0;
        std::size_t spare = 0;
    };
    ChunkCounts CountChunks();

    static std::atomic<u64> direct_recordings;

private:
    using ChunkPtr = std::unique_ptr<RecordChunk>;
    struct PendingOp {
        Common::UniqueFunction<void> callback;
        u64 tick = 0;
    };

    static u64 DisabledOptimizations();
    // Syncs the recorder and records directly until the next kick.
    void EnterDirectMode();
    void PlaceFailed();
    void LinkCommand(RecordChunk::CommandBase* command);
    void Prefetch(u64 mask) const;
    ChunkPtr AcquireChunk();
    void RetireChunk();
    void EnsureOpenChunk();
    void RecorderThread(std::stop_token stop);
    void ReplayOne(std::unique_lock<std::mutex>& lock);
    void AllocateWorkerCommandBuffers();
    void TraceDirectRecording(void* caller);
    void PriorityPendingOpsThread(std::stop_token stop);
    // At shutdown: runs the queued priority ops whose ticks the device has
    // reached, drops the rest.
    void RunFinishedPriorityOps();
    void SubmitExecution(SubmitInfo& info);
    void MarkSubmission();
    void SubmitToQueue(const SubmitInfo& info);

    std::atomic<u64> recorded_commands{0};
    const Instance& instance;
    Semaphore master_semaphore;
    CommandPool buffer_pool;
    DynamicState dyn_state;
    Common::UniqueFunction<void, SubmitInfo&> pre_submit_hook;
    vk::CommandBuffer active_buffer;

    std::deque<PendingOp> pending_ops;
    std::recursive_mutex pending_mutex;
    u32 pending_polls = 0;
    std::atomic<u32> pending_count{0};

    std::deque<PendingOp> priority_ops;
    std::mutex priority_mutex;
    std::condition_variable_any priority_cv;

    RenderState render_state{};
    bool rendering = false;

    // The recording threads' lines apart from the recorder's.
    alignas(64) ChunkPtr open_chunk;
    std::deque<ChunkPtr> retired_chunks;
    std::mutex record_mutex;
    alignas(64) std::mutex handoff_mutex;
    std::condition_variable_any recorder_wake;
    std::condition_variable recorder_idle;
    std::deque<ChunkPtr> handoff_queue;
    std::vector<ChunkPtr> spare_chunks;
    bool replaying = false;
    alignas(64) std::atomic<u64> handoff_count{0};
    bool recorder_sleeping = false;
    alignas(64) std::atomic<bool> direct_mode{false};

    std::atomic<u64> host_copies_requested{0};
    Common::WaitableCount host_copies_done;
    std::atomic<u64> signals_requested{0};
    std::shared_ptr<Common::WaitableCount> signals_fired;

    bool recorder_enabled = false;
    std::jthread recorder_thread;
    // Last: stopped and joined first, before the queues it serves go.
    std::jthread priority_thread;

    static std::mutex submit_mutex;

public:
    // Presents and other queue users take this around their queue calls.
    static std::mutex& SubmitMutex() { return submit_mutex; }
};

template <typename F>
void Scheduler::Record(F&& closure) {
    recorded_commands.fetch_add(1, std::memory_order_relaxed);
    if (!recorder_enabled || direct_mode.load(std::memory_order_relaxed)) {
        closure(active_buffer);
        return;
    }
    const u64 mask = DisabledOptimizations();
    if ((mask & SchedulerBits::NoRecordChunks) != 0) {
        EnterDirectMode();
        closure(active_buffer);
        return;
    }
    using Command = RecordChunk::TypedCommand<std::decay_t<F>>;
    std::scoped_lock lock{record_mutex};
    EnsureOpenChunk();
    if (!open_chunk->Fits(sizeof(Command), alignof(Command))) {
        RetireChunk();
        if (!open_chunk->Fits(sizeof(Command), alignof(Command))) {
            PlaceFailed();
        }
    }
    void* const at = open_chunk->Place(sizeof(Command), alignof(Command));
    LinkCommand(new (at) Command(std::decay_t<F>(std::forward<F>(closure))));
    Prefetch(mask);
}

template <typename T>
std::span<const T> Scheduler::RecordData(std::span<const T> data) {
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr u64 Slack = 1032;
    if (data.empty() || !recorder_enabled || direct_mode ||
        (DisabledOptimizations() & SchedulerBits::NoRecordChunks) != 0) {
        return data;
    }
    const u64 bytes = data.size_bytes();
    if (bytes + Slack > RecordChunk::ArenaSize) {
        EnterDirectMode();
        return data;
    }
    std::scoped_lock lock{record_mutex};
    EnsureOpenChunk();
    if (open_chunk->FreeBytes() < bytes + Slack) {
        RetireChunk();
    }
    void* const at = open_chunk->Place(bytes, 8);
    Prefetch(DisabledOptimizations());
    std::memcpy(at, data.data(), bytes);
    return {static_cast<const T*>(at), data.size()};
}

template <typename F>
void Scheduler::RecordHostCopy(F&& copy) {
    const u64 seq = host_copies_requested.load(std::memory_order_relaxed) + 1;
    host_copies_requested.store(seq, std::memory_order_release);
    Record(
        [copy = std::forward<F>(copy), seq, done = &host_copies_done](vk::CommandBuffer) mutable {
            copy();
            done->Store(seq);
        });
}

} // namespace Vulkan

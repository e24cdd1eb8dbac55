// Construction, chunk hand-off, the recorder thread and direct mode.
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <immintrin.h>

#include "common/port_stats.h"
#include "common/thread.h"
#include "host/cpu_count.h"
#include "host/switch_rules.h"
#include "port/port_copy.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace PortThreads {
u32 Available() {
    return Host::AffinityCpuCount();
}
} // namespace PortThreads

namespace Vulkan {
namespace {

// Least fill at which an unforced kick hands over the open chunk when no retired chunk is waiting:
// 20000 used bytes stay, 40000 go.
constexpr u64 KickBytes = 32768;

u64 ElapsedNs(std::chrono::steady_clock::time_point since) {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - since)
                                .count());
}

// Adds the time of a scope to a counter, also when it ends by an exception.
struct TimeInto {
    explicit TimeInto(std::atomic<u64>& counter_) : counter{counter_} {}
    // Relaxed order suffices because the counter is only a sum and publishes no other data.
    ~TimeInto() { counter.fetch_add(ElapsedNs(start), std::memory_order_relaxed); }
    std::atomic<u64>& counter;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

} // namespace

std::atomic<u64> Scheduler::direct_recordings{0};
std::mutex Scheduler::submit_mutex;

Scheduler::Scheduler(const Instance& instance_, bool use_recorder)
    : instance{instance_}, master_semaphore{instance_}, buffer_pool{instance_, &master_semaphore},
      signals_fired{std::make_shared<Common::WaitableCount>()} {
    const bool env_allows =
        Host::SwitchOn(std::getenv("TARVEX_VK_RECORD_THREAD"), Host::SwitchRule::OffOnZero);
    if (use_recorder && env_allows) {
        open_chunk = AcquireChunk();
        recorder_thread = std::jthread{[this](std::stop_token stop) { RecorderThread(stop); }};
        recorder_enabled = true;
    }
    // The recorder may already be running, but it reads active_buffer only while replaying a
    // chunk, and none has been queued yet.
    AllocateWorkerCommandBuffers();
    priority_thread =
        std::jthread{[this](std::stop_token stop) { PriorityPendingOpsThread(stop); }};
}

Scheduler::~Scheduler() {
    // Joined before the finished operations run on this thread, so the two cannot work on them at
    // the same time.
    priority_thread.request_stop();
    priority_thread.join();
    // Frame dumps of work the device finished are still written.
    RunFinishedPriorityOps();
    if (recorder_thread.joinable()) {
        SyncRecording();
        // Passing through handoff_mutex after the stop request means the recorder either has yet
        // to test for it and will see it, or is already waiting and gets the notify.
        recorder_thread.request_stop();
        { std::scoped_lock lock{handoff_mutex}; }
        recorder_wake.notify_all();
        recorder_thread.join();
    }
}

u64 Scheduler::DisabledOptimizations() {
    return PortCopy::DisabledOptimizations();
}

void Scheduler::EnterDirectMode() {
    // Commands already in chunks must reach active_buffer before any recorded directly, or their
    // order would change. The flag is set afterwards because the sync goes through KickRecording,
    // which clears it.
    SyncRecording();
    direct_mode = true;
}

void Scheduler::PlaceFailed() {
    // One command larger than an empty arena.
    ASSERT(false);
}

void Scheduler::LinkCommand(RecordChunk::CommandBase* command) {
    open_chunk->Link(command);
}

void Scheduler::Prefetch(u64 mask) const {
    if ((mask & SchedulerBits::NoChunkPrefetch) != 0) {
        return;
    }
    const u64 used = open_chunk->used_bytes;
    // Keeps both prefetched addresses inside the arena: at 4193856 used bytes the sum is 4194304
    // and nothing is fetched.
    if (used + 448 < RecordChunk::ArenaSize) {
        const std::byte* base = open_chunk->arena.data() + used;
        _mm_prefetch(reinterpret_cast<const char*>(base + 384), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(base + 448), _MM_HINT_T0);
    }
}

// Locks handoff_mutex, so it must not be called with that mutex held. Spare chunks were emptied by
// Replay, and the most recently used one is taken first.
Scheduler::ChunkPtr Scheduler::AcquireChunk() {
    {
        std::scoped_lock lock{handoff_mutex};
        if (!spare_chunks.empty()) {
            ChunkPtr chunk = std::move(spare_chunks.back());
            spare_chunks.pop_back();
            return chunk;
        }
    }
    // Default-initialised on fresh zero pages: a new chunk reads as zeros
    // without the arena being written here.
    return ChunkPtr{new RecordChunk};
}

void Scheduler::EnsureOpenChunk() {
    if (!open_chunk) {
        open_chunk = AcquireChunk();
    }
}

void Scheduler::RetireChunk() {
    // Acquired first, so that a failed allocation throws while open_chunk is still in place.
    ChunkPtr fresh = AcquireChunk();
    retired_chunks.push_back(std::move(open_chunk));
    open_chunk = std::move(fresh);
}

void Scheduler::ReserveRecordData(u64 bytes) {
    static constexpr u64 Slack = 1024;
    if (!recorder_enabled || direct_mode ||
        (DisabledOptimizations() & SchedulerBits::NoRecordChunks) != 0) {
        return;
    }
    // The largest request that fits is 4193280 bytes, which is the arena less the slack. Direct
    // mode is entered before record_mutex is taken because the sync inside locks it too.
    if (bytes + Slack > RecordChunk::ArenaSize) {
        EnterDirectMode();
        return;
    }
    std::scoped_lock lock{record_mutex};
    EnsureOpenChunk();
    if (open_chunk->FreeBytes() < bytes + Slack) {
        RetireChunk();
    }
}

void Scheduler::KickRecording(bool force) {
    if (!recorder_enabled) {
        return;
    }
    // Every kick ends direct mode, so later commands go into chunks again.
    direct_mode = false;
    std::scoped_lock lock{record_mutex};
    EnsureOpenChunk();
    // Once retired chunks are going out, a non-empty open chunk goes with them whatever its fill.
    const bool open_qualifies = !open_chunk->Empty() && (force || !retired_chunks.empty() ||
                                                         open_chunk->used_bytes >= KickBytes);
    if (retired_chunks.empty() && !open_qualifies) {
        return;
    }
    // Acquired before the block below because AcquireChunk locks handoff_mutex itself.
    ChunkPtr fresh = open_qualifies ? AcquireChunk() : nullptr;
    bool sleeping = false;
    {
        std::scoped_lock handoff{handoff_mutex};
        // Retired chunks are older than the open one and must be queued first, since the recorder
        // replays from the front.
        for (ChunkPtr& chunk : retired_chunks) {
            handoff_queue.push_back(std::move(chunk));
        }
        if (open_qualifies) {
            handoff_queue.push_back(std::move(open_chunk));
            open_chunk = std::move(fresh);
        }
        // Mirrors the queue size so that the recorder can spin on it without the lock.
        handoff_count.store(handoff_queue.size(), std::memory_order_release);
        sleeping = recorder_sleeping;
    }
    retired_chunks.clear();
    if (sleeping) {
        // The recorder tested the queue under handoff_mutex before waiting,
        // so it either sees the chunks or is waiting and gets this notify.
        recorder_wake.notify_one();
    }
}

// Blocks until all chunks recorded so far are replayed. It must not run on the recorder thread,
// which would wait for itself, nor with record_mutex held.
void Scheduler::SyncRecording() {
    if (!recorder_enabled) {
        return;
    }
    KickRecording(true);
    TimeInto timer{PortStats::sync_recording_ns};
    std::unique_lock lock{handoff_mutex};
    // An empty queue is not enough: ReplayOne removes a chunk before running it, and replaying
    // covers that time.
    recorder_idle.wait(lock, [this] { return handoff_queue.empty() && !replaying; });
}

// Spins briefly for new chunks to avoid the cost of a sleep and wake-up, then waits on the
// condition variable.
void Scheduler::RecorderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("port:VkRecorder");
    // With fewer than 12 CPUs available it spins for 20 microseconds instead of 200, leaving more
    // time to other threads.
    static const u64 spin_time_us = PortThreads::Available() < 12 ? 20 : 200;
    for (;;) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::microseconds{spin_time_us};
        for (u64 i = 1; handoff_count.load(std::memory_order_acquire) == 0; ++i) {
            _mm_pause();
            // The clock and the stop flag are checked only every 256 rounds, which keeps the loop
            // cheap.
            if (i % 256 == 0 &&
                (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)) {
                break;
            }
        }
        std::unique_lock lock{handoff_mutex};
        // Changed under handoff_mutex, where KickRecording reads it, so a kick can skip the notify
        // while the recorder is still spinning.
        recorder_sleeping = true;
        if (!stop.stop_requested()) {
            recorder_wake.wait(lock, stop, [this] { return !handoff_queue.empty(); });
        }
        recorder_sleeping = false;
        if (handoff_queue.empty()) {
            // Leaves only with an empty queue; chunks queued before the stop are still replayed.
            if (stop.stop_requested()) {
                return;
            }
            continue;
        }
        ReplayOne(lock);
    }
}

// Expects the lock held and returns with it held, but releases it during the replay so that other
// threads can queue chunks meanwhile.
void Scheduler::ReplayOne(std::unique_lock<std::mutex>& lock) {
    ChunkPtr chunk = std::move(handoff_queue.front());
    handoff_queue.pop_front();
    handoff_count.store(handoff_queue.size(), std::memory_order_release);
    // Set before the unlock, or SyncRecording could see an empty queue and return while this chunk
    // still runs.
    replaying = true;
    lock.unlock();
    // Reads active_buffer without a lock, so the buffer may be replaced only after a sync.
    chunk->Replay(active_buffer);
    lock.lock();
    spare_chunks.push_back(std::move(chunk));
    replaying = false;
    if (handoff_queue.empty()) {
        recorder_idle.notify_all();
    }
}

Scheduler::ChunkCounts Scheduler::CountChunks() {
    // Takes both mutexes together without risk of deadlock, so the counts belong to one moment.
    std::scoped_lock lock{record_mutex, handoff_mutex};
    ChunkCounts counts;
    if (open_chunk) {
        counts.open_used_bytes = open_chunk->used_bytes;
        counts.open_has_commands = !open_chunk->Empty();
    }
    counts.retired = retired_chunks.size();
    counts.queued = handoff_queue.size();
    counts.spare = spare_chunks.size();
    return counts;
}

void Scheduler::AllocateWorkerCommandBuffers() {
    active_buffer = buffer_pool.Commit();
    const vk::CommandBufferBeginInfo info{vk::CommandBufferUsageFlagBits::eOneTimeSubmit};
    Check(active_buffer.begin(&info));
    // A newly begun command buffer inherits no dynamic state, so all of it has to be set again.
    dyn_state.MarkAllDirty();
}

vk::CommandBuffer Scheduler::CommandBuffer() {
    // Only the first call after a kick pays for the sync; later ones return at once until
    // KickRecording clears direct_mode.
    if (recorder_enabled && !direct_mode) {
        SyncRecording();
        direct_mode = true;
        direct_recordings.fetch_add(1, std::memory_order_relaxed);
        // The return address is taken here so that it points at the caller of CommandBuffer.
        TraceDirectRecording(__builtin_return_address(0));
    }
    return active_buffer;
}

void Scheduler::TraceDirectRecording(void* caller) {
    static const bool enabled =
        Host::SwitchOn(std::getenv("TARVEX_RECORDER_TRACE"), Host::SwitchRule::BeginsWithOne);
    if (!enabled) {
        return;
    }
    static std::mutex mutex;
    static std::unordered_map<void*, u64> callers;
    static u64 calls = 0;
    std::scoped_lock lock{mutex};
    ++callers[caller];
    // Reports on every 2000th call. The table is cleared afterwards, so each report covers just
    // the last 2000 calls.
    if (++calls % 2000 != 0) {
        return;
    }
    std::vector<std::pair<u64, void*>> list;
    for (const auto& [address, count] : callers) {
        // The count comes first in the pair, so the descending sort puts the most frequent callers
        // on top.
        list.emplace_back(count, address);
    }
    std::sort(list.begin(), list.end(), std::greater<>{});
    const std::size_t shown = std::min<std::size_t>(8, list.size());
    for (std::size_t i = 0; i < shown; ++i) {
        std::printf(
            "Recorder sync caller: %llu x %s+0x%lx\n",
            static_cast<unsigned long long>(list[i].first), "?",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(list[i].second) & 0xFFFFFFFFu));
    }
    callers.clear();
}

} // namespace Vulkan

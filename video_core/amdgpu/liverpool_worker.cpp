// The command processor's worker: queues, rotation, host commands, idle.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "common/thread.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {

namespace {

// Held while the sink runs as well as while it is replaced, so SetInterruptSink waits for a
// callback in progress. The sink must not call SetInterruptSink or SignalInterrupt itself, since
// this mutex is not recursive.
std::mutex interrupt_mutex;
std::function<void(InterruptId)> interrupt_sink;

// Rethrowing is the way to look inside an exception_ptr. The returned text belongs to the
// exception object, which the caller is still handling while it formats the message.
const char* ExceptionText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "(no message)";
    }
}

} // namespace

void Liverpool::Task::promise_type::unhandled_exception() {
    // Any exception, with a message or not, ends like unreachable code.
    UNREACHABLE_MSG("Unhandled exception: {}", ExceptionText(std::current_exception()));
}

void Liverpool::NoteSubmissionEnd() {
    PortStats::submissions.fetch_add(1, std::memory_order_relaxed);
    if (!PortStats::enabled) {
        return;
    }
    // RUSAGE_THREAD measures the calling thread, and the totals run from that thread's start, so
    // they are stored rather than added.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    // Whole seconds and the remainder are joined into microseconds: 2 s and 5 us give 2000005.
    const auto us = [](const timeval& t) { return u64(t.tv_sec) * 1'000'000 + u64(t.tv_usec); };
    PortStats::gpu_user_us = us(usage.ru_utime);
    PortStats::gpu_sys_us = us(usage.ru_stime);
}

void Liverpool::SetInterruptSink(std::function<void(InterruptId)> sink) {
    std::scoped_lock lock{interrupt_mutex};
    interrupt_sink = std::move(sink);
}

void Liverpool::SignalInterrupt(InterruptId id) {
    std::scoped_lock lock{interrupt_mutex};
    if (interrupt_sink) {
        interrupt_sink(id);
    }
}

Liverpool::Liverpool() {
    markers_enabled = EmulatorSettingsImpl::IsVkGuestMarkersEnabled();
    // Started last, so the worker sees the marker setting already in place.
    process_thread = std::jthread{[this](std::stop_token stop) { Process(stop); }};
}

// The join has to finish before the members go away, because the worker uses the queues, mutexes
// and counters until it returns.
Liverpool::~Liverpool() {
    process_thread.request_stop();
    submit_cv.notify_all();
    process_thread.join();
}

// An installed check replaces the fixed range entirely. Otherwise the size is compared with the
// room left after the address, because address + size could wrap around for a huge size. A block
// ending exactly at GuestRangeEnd passes.
bool Liverpool::IsGuestRange(u64 address, u64 size) const {
    if (guest_memory_check) {
        return guest_memory_check(address, size);
    }
    return address >= GuestRangeBegin && address <= GuestRangeEnd &&
           size <= GuestRangeEnd - address;
}

void Liverpool::Post(Common::UniqueFunction<void> func) {
    std::scoped_lock lock{submit_mutex};
    command_queue.emplace_back(std::move(func));
    // Changed under the same mutex as the queue, so a nonzero count means that the queue has a
    // front entry to take.
    ++pending_commands;
    submit_cv.notify_one();
}

void Liverpool::ProcessCommands() {
    while (pending_commands.load()) {
        if (rasterizer) {
            rasterizer->DrainDrawPipe(257, 100, "ProcessCommands");
        }
        Common::UniqueFunction<void> func;
        {
            std::scoped_lock lock{submit_mutex};
            func = std::move(command_queue.front());
            command_queue.pop_front();
            --pending_commands;
        }
        // Runs with no lock held, so a command may itself call Post; the loop then picks up the
        // new entry before returning.
        func();
    }
}

void Liverpool::Process(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:GpuCommandProcessor");
    // One id serves both: the thread library's and the system's are the same here.
    const u32 tid = u32(gettid());
    PortStats::gpu_thread_id = tid;
    gpu_thread_ids = {tid, tid};
    worker_id.store(std::this_thread::get_id());
    while (!stop.stop_requested()) {
        {
            const auto start = std::chrono::steady_clock::now();
            std::unique_lock lock{submit_mutex};
            // A finished frame wakes the worker even with no work queued, so that its flush still
            // happens. A stop request ends the wait too, whatever the predicate says.
            submit_cv.wait(lock, stop, [this] {
                return pending_submissions.load() || pending_commands.load() || submit_done.load();
            });
            PortStats::gpu_idle_ns += u64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
        }
        if (stop.stop_requested()) {
            return;
        }
        // Starting from -1 makes the first step of the rotation land on queue 0: (-1 + 1) % n is
        // 0.
        current_queue = -1;
        // At the end a queue may still hold work that waits for what never
        // comes (a label the guest stopped writing): it is left unfinished.
        while (!stop.stop_requested() && (pending_submissions.load() || pending_commands.load())) {
            // Host commands are drained before each step of a queue, so they get in between the
            // steps of a long or waiting submission.
            ProcessCommands();
            current_queue = s32(u32(current_queue.load() + 1) % served_queue_count.load());
            GpuQueue& queue = gpu_queues[current_queue];
            Task* task = nullptr;
            {
                std::scoped_lock lock{queue.lock};
                if (queue.submits.empty()) {
                    continue;
                }
                task = &queue.submits.front();
            }
            // Only this thread removes entries, and deque appends keep the
            // front's address, so the task stays valid without the lock.
            if (!task->Step()) {
                // An unfinished task stays at the front and is stepped again on the queue's next
                // turn. Order within a queue is thus kept, while the other queues go on and can
                // produce what it waits for.
                continue;
            }
            std::scoped_lock lock{queue.lock, submit_mutex};
            queue.submits.pop_front();
            // Counted down only once the task has finished, so a suspended one keeps the inner
            // loop running.
            --pending_submissions;
            submit_cv.notify_all();
        }
        if (stop.stop_requested()) {
            return;
        }
        // Taken in one step: a SubmitDone during the flush stays for the next one.
        if (submit_done.exchange(false)) {
            if (rasterizer) {
                rasterizer->OnSubmit();
                rasterizer->Flush();
            }
        }
        if (rasterizer) {
            rasterizer->DrainDrawPipe(259, 193, "Process");
            rasterizer->WaitDeferredSignals();
        }
        u64 counter = 0;
        {
            // The check and the idle flag share the mutex with the submitters' updates, so a new
            // submission falls either before the check, and is served first, or after it, and
            // clears the flag again.
            std::scoped_lock lock{submit_mutex};
            if (pending_submissions.load()) {
                continue;
            }
            gpu_idle = true;
            counter = submission_counter.load();
        }
        idle_submission_counter = counter;
        // Sent after the mutex is released, so the sink can submit or post more work without
        // blocking on it.
        SignalInterrupt(InterruptId::GpuIdle);
    }
}

// Appends both streams to the buffers of queue 0. With an offset of 100 and 20 words, the buffer
// grows to at least 120, the span covers words 100 to 119 and the offset becomes 120.
std::pair<std::span<const u32>, std::span<const u32>>
Liverpool::CopyCmdBuffers(std::span<const u32> dcb, std::span<const u32> ccb) {
    GpuQueue& queue = gpu_queues[0];
    const auto copy = [](std::vector<u32>& buffer, std::atomic<u32>& offset,
                         std::span<const u32> words) {
        const u32 at = offset.load();
        if (words.empty()) {
            return words;
        }
        // Growing within the reserved capacity does not move the storage, so spans returned
        // earlier stay valid; the asserts below guard this. The max keeps the buffer from
        // shrinking once the offset has restarted at 0.
        buffer.resize(std::max(buffer.size(), at + words.size()));
        std::memcpy(buffer.data() + at, words.data(), words.size_bytes());
        offset.fetch_add(u32(words.size()));
        return std::span<const u32>{buffer.data() + at, words.size()};
    };
    ASSERT_MSG(queue.dcb_copy_buffer.capacity() >= queue.dcb_copy_offset + dcb.size(),
               "dcb copy buffer out of reserved space");
    ASSERT_MSG(queue.ccb_copy_buffer.capacity() >= queue.ccb_copy_offset + ccb.size(),
               "ccb copy buffer out of reserved space");
    auto dcb_copy = copy(queue.dcb_copy_buffer, queue.dcb_copy_offset, dcb);
    auto ccb_copy = copy(queue.ccb_copy_buffer, queue.ccb_copy_offset, ccb);
    return {dcb_copy, ccb_copy};
}

// Has to run before the first copied submission, as an unreserved buffer fails the capacity
// asserts.
void Liverpool::ReserveCopyBufferSpace() {
    GpuQueue& queue = gpu_queues[0];
    std::scoped_lock lock{queue.lock};
    for (auto* buffer : {&queue.ccb_copy_buffer, &queue.dcb_copy_buffer}) {
        if (buffer->capacity() < CopyBufferDwords) {
            buffer->reserve(CopyBufferDwords);
        }
    }
}

void Liverpool::SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) {
    static const bool copy_buffers = EmulatorSettingsImpl::Flag("TARVEX_COPY_GPU_BUFFERS", false);
    if (copy_buffers) {
        std::tie(dcb, ccb) = CopyCmdBuffers(dcb, ccb);
    }
    DrawPreparationInterface* prep = rasterizer ? rasterizer->DrawPreparation() : nullptr;
    std::shared_ptr<PreparedSubmission> prepared;
    if (prep) {
        // Built before the queue lock is taken, so the worker can go on with queue 0 meanwhile.
        prepared = prep->Build(dcb);
    }
    GpuQueue& queue = gpu_queues[0];
    std::scoped_lock lock{queue.lock};
    s64 sequence = -1;
    if (prep) {
        // Numbered under the queue lock, so sequence numbers follow the order of the queue.
        // Without draw preparation the task gets -1.
        sequence = s64(draw_prep_sequence++);
        prep->Enqueue(u64(sequence), std::move(prepared));
    }
    queue.submits.emplace_back(ProcessGraphics(dcb, ccb, sequence));
    {
        std::scoped_lock submit_lock{submit_mutex};
        ++pending_submissions;
        ++submission_counter;
        gpu_idle = false;
    }
    submit_cv.notify_one();
}

// Queue 0 is for graphics, so compute queues start at 1 while ProcessCompute counts from 0: vqid 3
// is passed as 2.
void Liverpool::SubmitAsc(u32 vqid, std::span<const u32> span) {
    ASSERT_MSG(vqid >= 1 && vqid < NumGpuQueues, "Invalid virtual ASC queue index");
    GpuQueue& queue = gpu_queues[vqid];
    std::scoped_lock lock{queue.lock};
    queue.submits.emplace_back(ProcessCompute<false>(span, vqid - 1));
    {
        std::scoped_lock submit_lock{submit_mutex};
        // The rotation covers queues 0 up to the highest one used so far and never shrinks here.
        // Using vqid 3 first raises the count to 4, and the empty queues between are skipped.
        served_queue_count.store(std::max(served_queue_count.load(), vqid + 1));
        ++pending_submissions;
        ++submission_counter;
        gpu_idle = false;
    }
    submit_cv.notify_one();
}

void Liverpool::SubmitDone() {
    std::scoped_lock lock{submit_mutex};
    gpu_queues[0].ccb_copy_offset = 0;
    gpu_queues[0].dcb_copy_offset = 0;
    // Set under the mutex, so the worker cannot miss it between testing its predicate and going to
    // sleep.
    submit_done = true;
    submit_cv.notify_one();
}

} // namespace AmdGpu

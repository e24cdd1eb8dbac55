#pragma once
// The command processor: the queues of guest command buffers, the worker
// thread that walks them, and the register-packet routine.

#include <array>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/slot_vector.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/regs_shader.h"

#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/regs.h"
#include "common/types.h"

namespace AmdGpu {

// The same words without the first n; empty (with an error) when fewer than n
// remain, which ends the walk of that buffer.
std::span<const u32> NextPacket(std::span<const u32> span, std::size_t n);

// The running register hash over a packet's words, as the register packets
// fold them in.
u64 HashPacketWords(u64 hash, const u32* words, std::size_t count);

// The interrupts the command processor raises.
enum class InterruptId : u32 {
    // The compute release interrupts, one per pipe (0..6).
    Compute0RelMem = 0,
    Compute6RelMem = 6,
    GfxFlip = 8,
    GpuIdle = 9,
    GfxEop = 64,
};

// Where guest memory starts and ends; packets naming addresses outside it
// are refused before the host touches them.
constexpr u64 GuestRangeBegin = 0x10'0000'0000ull;
constexpr u64 GuestRangeEnd = 0xFC'0000'0000ull;

// Width in bits 0-15, height in bits 16-31; 0 when unknown.
using CbDbExtent = u32;

class Liverpool {
public:
    static constexpr u32 NumGpuQueues = 57;
    static constexpr u32 CopyBufferDwords = 0x80000; // 2 MiB
    // Nested buffers: how deep they may nest, and how many one submission may
    // start in all. Hardware chains two levels; a buffer that names itself
    // ends at these bounds instead of exhausting the stack or never ending.
    static constexpr u32 MaxIndirectDepth = 8;
    static constexpr u32 MaxIndirectPerSubmission = 1u << 16;

    // A queue program. Starts suspended; the worker resumes it one step per
    // visit and destroys it once done.
    class Task {
    public:
        struct promise_type {
            Task get_return_object() {
                return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
            }
            std::suspend_always initial_suspend() noexcept { return {}; }
            std::suspend_always final_suspend() noexcept { return {}; }
            void return_void() {}
            void unhandled_exception();
        };

        Task() = default;
        explicit Task(std::coroutine_handle<promise_type> h) : handle{h} {}
        Task(Task&& other) noexcept : handle{std::exchange(other.handle, {})} {}
        Task& operator=(Task&& other) noexcept {
            std::swap(handle, other.handle);
            return *this;
        }
        ~Task() {
            if (handle) {
                handle.destroy();
            }
        }
        // Runs one step; true once the program has finished.
        bool Step() {
            if (!handle.done()) {
                handle.resume();
            }
            return handle.done();
        }
        bool Done() const { return handle.done(); }

    private:
        std::coroutine_handle<promise_type> handle;
    };

    // A fence or label write queued behind the draw pipe that may not have
    // happened yet.
    struct PendingFence {
        u64 address;
        u64 value; // little-endian, zero-extended
        u32 size;  // bytes, up to 8
        u64 pipe_position;
    };

    // A mapped compute ring.
    struct AscQueueInfo {
        static constexpr u32 SplitDwords = 1024;
        u64 ring_base;
        u64 read_ptr_addr;
        u32 ring_size_dw;
        u32 pipe_id;
        std::array<u32, SplitDwords> split_buffer;
        u32 split_count;
        // The guest's own dword 1 of the packet held in split_buffer.
        const u32* split_second;
        // Words still to drop of a cut packet too long for split_buffer.
        u32 split_skip;
    };

    // The constant engine's on-chip RAM, shared by every submission.
    struct ConstantEngine {
        static constexpr u32 HeapBytes = 48 * 1024;
        static std::array<u8, HeapBytes> constants_heap;
    };

    struct GpuQueue {
        std::mutex lock;
        std::atomic<u32> dcb_copy_offset{0};
        std::atomic<u32> ccb_copy_offset{0};
        std::vector<u32> dcb_copy_buffer;
        std::vector<u32> ccb_copy_buffer;
        std::deque<Task> submits;
        ComputeProgram compute_program{};
    };

    Liverpool();
    ~Liverpool();
    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    // Queues a graphics submission; the words are read later, on the worker.
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb);
    // Records a mapped compute ring; its queue id (vqid) is the slot + 1, or
    // 0 when all 56 ids are taken.
    u32 MapAscQueue(u64 ring_base, u64 read_ptr_addr, u32 ring_size_dw, u32 pipe_id);
    // Queues a compute submission on virtual queue vqid (1..56).
    void SubmitAsc(u32 vqid, std::span<const u32> span);
    void SubmitDone();
    void ReserveCopyBufferSpace();

    // Runs a callable on the worker between queue visits; the waiting form
    // returns once it ran (at once, inline, when called on the worker).
    template <bool wait, typename F>
    void SendCommand(F&& func) {
        if constexpr (wait) {
            if (std::this_thread::get_id() == worker_id.load()) {
                func();
                return;
            }
            std::atomic<u64> done{0};
            Post([&func, &done] {
                func();
                done.store(1);
                done.notify_all();
            });
            done.wait(0);
        } else {
            Post(std::forward<F>(func));
        }
    }

    // The graphics queue program; public so that it can be driven step by
    // step on a test's thread while the worker is idle.
    Task ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, s64 sequence);

    // The compute ring program (indirect: a nested buffer that leaves the
    // read offset alone) and the constant-engine program.
    template <bool indirect>
    Task ProcessCompute(std::span<const u32> span, u32 slot);
    Task ProcessCeUpdate(std::span<const u32> ccb);

    // The pending-fence book: what queued fences and label writes will store.
    template <typename Packet>
    void NotePendingFences(const Packet& packet);
    void NotePendingWrite(const u32* write_data, u32 length);
    bool PendingFenceValue(u64 address, u32& value) const;

    // Copies a task would run from the copy buffers (TARVEX_COPY_GPU_BUFFERS).
    std::pair<std::span<const u32>, std::span<const u32>> CopyCmdBuffers(std::span<const u32> dcb,
                                                                         std::span<const u32> ccb);

    // Whether [address, address + size) is guest memory the host may touch.
    bool IsGuestRange(u64 address, u64 size) const;
    // Whether the memory sides of a DMA_DATA (words of the packet) lie in
    // guest memory; GDS sides are the renderer's to bound.
    bool DmaInGuestMemory(const u32* dma_data) const;
    // The interrupt controller the command processor raises interrupts on;
    // installed by the graphics driver (tests install a counter).
    static void SetInterruptSink(std::function<void(InterruptId)> sink);
    static void SignalInterrupt(InterruptId id);

    // Bookkeeping of nested buffers, on the worker only.
    u32 nested_depth = 0;
    u32 nested_started = 0;
    u32 nested_compute_depth = 0;
    u32 nested_ce_depth = 0;

    Regs regs{};
    std::deque<PendingFence> pending_fences;
    u32 index_buffer_size = 0;
    std::array<CbDbExtent, 8> cb_extents{};
    CbDbExtent db_extent = 0;
    RegDirty reg_dirty{};
    u64 reg_hash = 0;
    u64 draw_prep_sequence = 0;
    Common::SlotVector<AscQueueInfo> asc_queues{
        Common::SlotVector<AscQueueInfo>::FixedCapacity{64}};
    std::mutex asc_mutex;
    u32 asc_queue_count = 0;
    std::array<GpuQueue, NumGpuQueues> gpu_queues;
    // Written under submit_mutex, read by the worker without it.
    std::atomic<u32> served_queue_count{1};
    u64 indirect_args_base = 0;
    u32 render_backend_count = 8;
    u64 zpass_counter = 0;
    u32 ce_counter = 0;
    u32 de_counter = 0;
    RasterizerInterface* rasterizer = nullptr;
    bool markers_enabled = false;

    // The memory check behind every guest address taken from a stream; the
    // graphics driver installs the memory manager's (which knows the guest
    // range), tests their arena's. Unset, only the guest range is checked.
    std::function<bool(u64 address, u64 size)> guest_memory_check;

    std::atomic<u32> pending_submissions{0};
    std::atomic<bool> gpu_idle{true};
    std::atomic<u64> submission_counter{0};
    u64 idle_submission_counter = 0;
    std::atomic<u32> pending_commands{0};
    std::atomic<bool> submit_done{false};
    std::mutex submit_mutex;
    std::condition_variable_any submit_cv;
    std::atomic<s32> current_queue{-1};
    // The worker's thread id, as the thread library and as the system report it.
    std::array<u32, 2> gpu_thread_ids{};

    // Applies one register packet to a register file, its running hash and
    // optional dirty set. Every word of the packet must lie in memory; writes
    // never leave the register file.
    static void ApplyGraphicsRegisterPacket(Regs& regs, const PM4Header* header, u64& hash,
                                            RegDirty* dirty);

private:
    void Process(std::stop_token stop);
    void ProcessCommands();
    void Post(Common::UniqueFunction<void> func);
    void RetirePendingFences();
    u64 PipeProduced() const;
    // The end of a graphics submission: counted always, as draws are; the
    // thread's CPU times are read only while statistics are on.
    static void NoteSubmissionEnd();

    std::deque<Common::UniqueFunction<void>> command_queue;
    std::atomic<std::thread::id> worker_id{};
    std::jthread process_thread;
};

} // namespace AmdGpu

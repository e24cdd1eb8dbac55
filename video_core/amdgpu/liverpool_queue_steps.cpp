/*
 * Carries out packet steps for the graphics and compute queues, as coroutines where a step may
 * have to wait and as plain helpers elsewhere. Guest addresses are range-checked before use, and a
 * waiting step checks again after it resumes, because the memory can be unmapped while it is
 * suspended. A packet that fails such a check is logged and skipped. For a WAIT_REG_MEM,
 * WaitRegMemTarget picks the word once and ReadWaitTarget then reads it for each poll.
 */
#include "video_core/amdgpu/liverpool_queue_steps.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/assert.h"
#include "host/fault.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/amdgpu/liverpool_refused.h"

namespace AmdGpu {

namespace {

constexpr const char* Prefix(QueueKind kind) {
    return kind == QueueKind::Compute ? "compute " : "";
}

std::string QueueName(QueueKind kind, u32 vqid) {
    return kind == QueueKind::Compute ? "ASC[" + std::to_string(vqid) + "]" : "GFX";
}

constexpr u32 ComputeBlockFirst = 0x200;
constexpr u32 ComputeBlockLast = 0x250;
constexpr u32 ComputeProgramDwords = sizeof(ComputeProgram) / sizeof(u32);
// SetComputeBlock copies into ComputeProgram as a flat run of 80 dwords, so a change in the
// struct's size has to fail here.
static_assert(ComputeProgramDwords == 80);

} // namespace

// The packet words are read only before the first suspension, so they need not outlive it. The
// refusal counters are static locals of a template, which gives each queue kind its own.
template <QueueKind kind>
Liverpool::Task MemSemaphore(Liverpool& lp, const u32* w, u32 vqid) {
    // Clearing the low three bits gives the 8-byte alignment the atomic needs: w[1] = 0x1000000F
    // with w[2] & 0xFF = 1 gives 0x110000008.
    const u64 address = u64(w[2] & 0xFF) << 32 | (w[1] & ~7u);
    if (!lp.IsGuestRange(address, 8)) {
        LOG_REFUSED("{}MEM_SEMAPHORE at {:#x} outside guest memory; skipped", Prefix(kind),
                    address);
        co_return;
    }
    std::atomic_ref<u64> counter(*reinterpret_cast<u64*>(address));
    // The value 6 in the top three bits signals; any other value there is handled as a wait.
    if ((w[2] >> 29) == 6) {
        if (w[2] & (1u << 20)) {
            counter.store(1);
        } else {
            counter.fetch_add(1);
        }
        co_return;
    }
    StallReport stall;
    while (counter.load() == 0) {
        if (stall.Due()) {
            std::printf("Liverpool: %s MemSemaphore at %#llx still 0 after 2 s\n",
                        QueueName(kind, vqid).c_str(), static_cast<unsigned long long>(address));
            std::fflush(stdout);
        }
        co_await std::suspend_always{};
        if (!GuestStillReadable(address, 8)) {
            LOG_REFUSED("{}MEM_SEMAPHORE at {:#x} unmapped while waiting; skipped", Prefix(kind),
                        address);
            co_return;
        }
    }
    counter.fetch_sub(1);
}

template <QueueKind kind>
const u32* WaitRegMemTarget(const Liverpool& lp, const PM4CmdWaitRegMem& wait) {
    // Stays null if the address or the register index fails its check, so both kinds of failure
    // share one report.
    const u32* polled = nullptr;
    if (wait.Memory()) {
        if (lp.IsGuestRange(wait.MemAddress(), 4)) {
            polled = reinterpret_cast<const u32*>(wait.MemAddress());
        }
    } else if (wait.RegIndex() < NumRegs) {
        polled = &lp.regs.reg_array[wait.RegIndex()];
    }
    if (!polled) {
        LOG_REFUSED("{}WAIT_REG_MEM on {} {:#x} that the host cannot read; skipped", Prefix(kind),
                    wait.Memory() ? "address" : "register",
                    wait.Memory() ? wait.MemAddress() : wait.RegIndex());
    }
    return polled;
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
#endif

template <QueueKind kind>
std::optional<u32> ReadWaitTarget(const u32* polled, const PM4CmdWaitRegMem& wait) {
    // A register lies in the host's own array and cannot be unmapped, so it needs no checked read.
    if (!wait.Memory()) {
        return std::atomic_ref<const u32>(*polled).load();
    }
    u32 value = 0;
    if (!Host::ReadChecked(&value, reinterpret_cast<u64>(polled), sizeof(value))) {
        LOG_REFUSED("{}WAIT_REG_MEM at {:#x} unmapped while waiting; skipped", Prefix(kind),
                    wait.MemAddress());
        // An empty result keeps an unreadable word apart from one that holds 0.
        return std::nullopt;
    }
#if defined(__SANITIZE_THREAD__)
    // The kernel's copy reads the word as an acquire load would; the thread
    // sanitizer cannot see into it, so it is told.
    __tsan_acquire(const_cast<u32*>(polled));
#endif
    return value;
}

template <QueueKind kind>
bool InGuestMemory(const Liverpool& lp, const IndirectTarget& target) {
    if (!lp.IsGuestRange(target.address, u64(target.words) * 4)) {
        LOG_REFUSED("{}INDIRECT_BUFFER of {} words at {:#x} outside guest memory; skipped",
                    Prefix(kind), target.words, target.address);
        return false;
    }
    return true;
}

// The template bodies live in this source file, so each needs an explicit instantiation per queue
// kind or callers elsewhere fail to link.
#define TARVEX_BOTH_QUEUES(kind)                                                                   \
    template Liverpool::Task MemSemaphore<kind>(Liverpool&, const u32*, u32);                      \
    template const u32* WaitRegMemTarget<kind>(const Liverpool&, const PM4CmdWaitRegMem&);         \
    template std::optional<u32> ReadWaitTarget<kind>(const u32*, const PM4CmdWaitRegMem&);         \
    template bool InGuestMemory<kind>(const Liverpool&, const IndirectTarget&);
TARVEX_BOTH_QUEUES(QueueKind::Graphics)
TARVEX_BOTH_QUEUES(QueueKind::Compute)
#undef TARVEX_BOTH_QUEUES

Liverpool::Task RunNested(u32& level, u32 depth, Liverpool::Task child) {
    // The level is raised only around Step and restored before each suspension: with depth 0 it
    // reads 1 inside the child and 0 while waiting. A child that ends in its first step causes no
    // suspension.
    level = depth + 1;
    child.Step();
    level = depth;
    while (!child.Done()) {
        co_await std::suspend_always{};
        level = depth + 1;
        child.Step();
        level = depth;
    }
}

Liverpool::Task Finished() {
    co_return;
}

bool SetComputeBlock(ComputeProgram& program, const u32* w, u32 body) {
    const u32 offset = w[1] & 0xFFFF;
    if (offset < ComputeBlockFirst || offset > ComputeBlockLast) {
        return false;
    }
    // The body counts the offset word too: offset 0x20C with a body of 4 writes three values to
    // words 12 to 14.
    const u32 values = body - 1;
    const u32 first = offset - ComputeBlockFirst;
    // The first bound also catches a body of 0, whose count wraps to 0xFFFFFFFF and could make the
    // sum in the second bound wrap to a small number.
    ASSERT(values <= ComputeProgramDwords && first + values <= ComputeProgramDwords);
    auto* dst = reinterpret_cast<u32*>(&program);
    std::memcpy(dst + first, w + 2, values * sizeof(u32));
    return true;
}

} // namespace AmdGpu

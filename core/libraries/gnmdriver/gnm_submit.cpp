// Submission of command buffers and flips, and the per-frame submission lock.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_driver_state.h"
#include "core/libraries/gnmdriver/pm4_builders.h"
#include "core/libraries/gnmdriver/pm4_init_sequences.h"
#include "gpu/shim/services.h"

namespace Libraries::GnmDriver {

namespace {

// Validates the guest's draw (dcb) and constant (ccb) command buffers and hands them to the
// CommandProcessor, holding submissions back after a finished frame until the GPU has caught up.
// The submitting entries share g_state: they take submit_lock, wait in SubmitWait while
// submission_lock is set, then queue their work. Ending a frame sets submission_lock if the GPU is
// still busy and clears send_init_packet, so PerformSubmit sends the init sequence again ahead of
// the next frame's buffers. ResetSubmissionLock, run from an interrupt, clears the lock and wakes
// the waiter. A processor must be installed through SetCommandProcessor before anything is
// submitted.
constexpr const char* LogClass = "Lib.GnmDriver";

DriverState g_state;

// Picks the init packets by SDK version range; both bounds are inclusive. 0x1FFFFFF still gets
// InitSequence, where neo makes no difference, while 0x2000000 gets a 200 sequence and 0x4000000 a
// 350 one.
std::span<const u32> InitSequenceFor(u32 sdk_version, bool neo) {
    if (sdk_version <= 0x1FFFFFF) {
        return InitSequence;
    }
    if (sdk_version <= 0x3FFFFFF) {
        return neo ? std::span<const u32>{InitSequence200Neo} : InitSequence200;
    }
    return neo ? std::span<const u32>{InitSequence350Neo} : InitSequence350;
}

// The argument checks shared by both submit forms; 0 when they pass.
s32 CheckBuffers(u32 count, const u32* dcb_sizes, const u32* const* ccb_addrs,
                 const u32* ccb_sizes) {
    // Only this direction is an error. Addresses without sizes pass, and PerformSubmit then treats
    // each ccb as empty.
    if (ccb_sizes != nullptr && ccb_addrs == nullptr) {
        LOG_ERROR(LogClass, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return ErrorSubmitArgs;
    }
    // A count of 0 skips the loop and passes, so a caller that needs at least one buffer has to
    // check that itself.
    for (u32 i = 0; i < count; ++i) {
        if (dcb_sizes[i] == 0) {
            LOG_ERROR(LogClass, "Submitting a null DCB {}", i);
            return ErrorSubmitArgs;
        }
        if (dcb_sizes[i] > MaxSubmitBytes) {
            LOG_ERROR(LogClass, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      dcb_sizes[i]);
            return ErrorSubmitArgs;
        }
        if (ccb_sizes != nullptr && ccb_sizes[i] > MaxSubmitBytes) {
            LOG_ERROR(LogClass, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      ccb_sizes[i]);
            return ErrorSubmitArgs;
        }
    }
    return 0;
}

// Callers hold submit_lock and have returned from SubmitWait, since send_init_packet is tested and
// set here without further locking.
void PerformSubmit(u32 count, const u32* const* dcb_addrs, const u32* dcb_sizes,
                   const u32* const* ccb_addrs, const u32* ccb_sizes) {
    CommandProcessor& cp = g_state.Processor();
    // Despite its name, the flag means the sequence has already gone out. It is sent before the
    // first buffers of a frame, even when count is 0.
    if (!g_state.send_init_packet) {
        cp.SubmitGfx(InitSequenceFor(g_state.sdk_version, CurrentConsoleMode().neo), {});
        g_state.send_init_packet = true;
    }
    for (u32 i = 0; i < count; ++i) {
        // Sizes arrive in bytes but spans count dwords, so 256 bytes become 64 entries and a
        // remainder below 4 is dropped.
        const std::span<const u32> dcb{dcb_addrs[i], dcb_sizes[i] / 4};
        std::span<const u32> ccb;
        if (ccb_addrs != nullptr) {
            ccb = {ccb_addrs[i], ccb_sizes != nullptr ? ccb_sizes[i] / 4 : 0};
        }
        cp.SubmitGfx(dcb, ccb);
    }
}

} // namespace

DriverState& Driver() {
    return g_state;
}

// The acquire load pairs with the release store in SetCommandProcessor, so a thread that sees the
// pointer also sees the processor fully set up.
CommandProcessor& DriverState::Processor() {
    CommandProcessor* cp = processor.load(std::memory_order_acquire);
    ASSERT_MSG(cp != nullptr, "graphics driver used before its registration");
    return *cp;
}

// The caller keeps submit_lock while sleeping here, so other submitters queue up behind it. The
// wait gives up wait_idle, which lets ResetSubmissionLock get in, and the predicate is retested
// after a wakeup.
void DriverState::SubmitWait() {
    std::unique_lock lock{wait_idle};
    cv_lock.wait(lock, [this] { return !submission_lock.load(); });
}

void SetCommandProcessor(CommandProcessor* processor) {
    g_state.processor.store(processor, std::memory_order_release);
}

// The version is read when an init sequence is chosen, so a change made after a frame's first
// submission shows up only in the next frame.
void SetSdkVersion(u32 sdk_version) {
    g_state.sdk_version = sdk_version;
}

// Holds both mutexes so that no submission or idle notice sees a half-reset state. The processor
// pointer and sdk_version are kept.
void ResetDriverState() {
    std::scoped_lock lock{g_state.submit_lock, g_state.wait_idle};
    g_state.submission_lock = false;
    g_state.lock_generation = 0;
    g_state.send_init_packet = false;
    ResetComputeQueues();
    g_state.cv_lock.notify_all();
}

// Takes wait_idle but not submit_lock: a thread sleeping in SubmitWait owns submit_lock, and
// waiting for it here would deadlock.
void ResetSubmissionLock(Platform::InterruptId) {
    std::scoped_lock lock{g_state.wait_idle};
    CommandProcessor* cp = g_state.processor.load(std::memory_order_acquire);
    // A notice computed before the newest frame's work was queued is stale.
    if (g_state.submission_lock.load() && cp != nullptr &&
        cp->RetiredGeneration() < g_state.lock_generation) {
        // With lock_generation at 7, a notice that finds only 6 retired leaves the lock set; one
        // that finds 7 releases it.
        return;
    }
    g_state.submission_lock = false;
    g_state.cv_lock.notify_all();
}

s32 GUEST_ABI sceGnmSubmitCommandBuffersForWorkload(u32, u32 count, const u32* const* dcb_addrs,
                                                    const u32* dcb_sizes,
                                                    const u32* const* ccb_addrs,
                                                    const u32* ccb_sizes) {
    LOG_DEBUG(LogClass, "called");
    if (dcb_addrs == nullptr || dcb_sizes == nullptr) {
        LOG_ERROR(LogClass, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return ErrorSubmitArgs;
    }
    if (const s32 error = CheckBuffers(count, dcb_sizes, ccb_addrs, ccb_sizes); error != 0) {
        return error;
    }
    std::scoped_lock lock{g_state.submit_lock};
    g_state.SubmitWait();
    PerformSubmit(count, dcb_addrs, dcb_sizes, ccb_addrs, ccb_sizes);
    return 0;
}

s32 GUEST_ABI sceGnmSubmitCommandBuffers(u32 count, const u32* const* dcb_addrs,
                                         const u32* dcb_sizes, const u32* const* ccb_addrs,
                                         const u32* ccb_sizes) {
    return sceGnmSubmitCommandBuffersForWorkload(0, count, dcb_addrs, dcb_sizes, ccb_addrs,
                                                 ccb_sizes);
}

s32 GUEST_ABI sceGnmSubmitAndFlipCommandBuffersForWorkload(
    u32, u32 count, u32* const* dcb_addrs, const u32* dcb_sizes, const u32* const* ccb_addrs,
    const u32* ccb_sizes, u32 port_handle, u32 buffer_index, u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(LogClass, "called [buf = {}]", buffer_index);
    const Bridge::OverlayHooks* overlay = Bridge::Overlay();
    // The pause hook runs before submit_lock is taken, so a thread held here does not block other
    // submitters.
    if (overlay != nullptr && overlay->wait_while_paused != nullptr) {
        overlay->wait_while_paused("frame");
    }
    if (dcb_addrs == nullptr) {
        LOG_ERROR(LogClass, "dcbGpuAddrs must not be NULL");
        return ErrorSubmitArgs;
    }
    if (dcb_sizes == nullptr) {
        LOG_ERROR(LogClass, "dcbSizesInBytes must not be NULL");
        return ErrorSubmitArgs;
    }
    // No draw buffer can carry the flip request.
    if (count == 0) {
        LOG_ERROR(LogClass, "a flip needs at least one draw command buffer");
        return ErrorSubmitArgs;
    }
    if (const s32 error = CheckBuffers(count, dcb_sizes, ccb_addrs, ccb_sizes); error != 0) {
        return error;
    }
    u32* const last = dcb_addrs[count - 1];
    const u32 last_dwords = dcb_sizes[count - 1] / 4;
    if (last_dwords < FlipPacketDwords) {
        LOG_ERROR(LogClass, "the last draw command buffer ({} dwords) cannot hold a flip request",
                  last_dwords);
        return ErrorSubmitArgs;
    }
    std::scoped_lock lock{g_state.submit_lock};
    g_state.SubmitWait();
    // Patching comes before PerformSubmit so that the queued buffer already carries the flip. If
    // it fails, none of the buffers are submitted.
    if (const s32 result =
            PatchFlipRequest(last, last_dwords, port_handle, buffer_index, flip_mode, flip_arg);
        result != 0) {
        return result;
    }
    PerformSubmit(count, dcb_addrs, dcb_sizes, ccb_addrs, ccb_sizes);
    return 0;
}

s32 GUEST_ABI sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* const* dcb_addrs,
                                                const u32* dcb_sizes, const u32* const* ccb_addrs,
                                                const u32* ccb_sizes, u32 port_handle,
                                                u32 buffer_index, u32 flip_mode, s64 flip_arg) {
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(0, count, dcb_addrs, dcb_sizes, ccb_addrs,
                                                        ccb_sizes, port_handle, buffer_index,
                                                        flip_mode, flip_arg);
}

s32 GUEST_ABI sceGnmSubmitDone() {
    LOG_DEBUG(LogClass, "called");
    std::scoped_lock lock{g_state.submit_lock};
    g_state.SubmitWait();
    CommandProcessor& cp = g_state.Processor();
    {
        // Holding wait_idle across the idle test and both stores keeps an idle notice from
        // slipping in between, which could leave the lock set with nobody left to clear it.
        std::scoped_lock idle{g_state.wait_idle};
        if (!cp.IsGpuIdle()) {
            g_state.submission_lock = true;
            g_state.lock_generation = cp.SubmittedGeneration();
        }
    }
    cp.SubmitDone();
    // Makes the next PerformSubmit start its frame with the init sequence.
    g_state.send_init_packet = false;
    return 0;
}

// Takes no mutex and never blocks, so the answer is a snapshot: 0 while the lock is set, otherwise
// 1.
s32 GUEST_ABI sceGnmAreSubmitsAllowed() {
    LOG_TRACE(LogClass, "called");
    return g_state.submission_lock.load() ? 0 : 1;
}

s32 GUEST_ABI sceGnmRequestFlipAndSubmitDoneForWorkload(u64, u32* cmdbuf, u32 size_bytes,
                                                        u32 port_handle, u32 buffer_index,
                                                        u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(LogClass, "called [buf = {}]", buffer_index);
    // Only the first FlipPacketDwords dwords of the buffer are written and submitted, however
    // large it is.
    if (size_bytes < FlipPacketDwords * 4) {
        return ErrorRequestBufferSize;
    }
    std::scoped_lock lock{g_state.submit_lock};
    g_state.SubmitWait();
    cmdbuf[0] = FlipPacketHeader;
    cmdbuf[1] = PrepareFlipPlain;
    if (const s32 result = PatchFlipRequest(cmdbuf, FlipPacketDwords, port_handle, buffer_index,
                                            flip_mode, flip_arg);
        result != 0) {
        return result;
    }
    CommandProcessor& cp = g_state.Processor();
    // Goes straight to the processor rather than through PerformSubmit, so no init sequence
    // precedes this packet.
    cp.SubmitGfx({cmdbuf, FlipPacketDwords}, {});
    // No generation is recorded: the next idle notice releases the lock.
    if (!cp.IsGpuIdle()) {
        g_state.submission_lock = true;
    }
    cp.SubmitDone();
    g_state.send_init_packet = false;
    return 0;
}

s32 GUEST_ABI sceGnmRequestFlipAndSubmitDone(u32* cmdbuf, u32 size_bytes, u32 port_handle,
                                             u32 buffer_index, u32 flip_mode, s64 flip_arg) {
    return sceGnmRequestFlipAndSubmitDoneForWorkload(0, cmdbuf, size_bytes, port_handle,
                                                     buffer_index, flip_mode, flip_arg);
}

s32 GUEST_ABI sceGnmBeginWorkload(u32 stream_index, u64* workload_out) {
    if (workload_out == nullptr) {
        return 3;
    }
    // Index 15 is the last accepted, giving workload 1 and result 0. Index 16 stores 0 and returns
    // 1.
    const bool valid = stream_index < 16;
    *workload_out = valid ? 1 : 0;
    return valid ? 0 : 1;
}

s32 GUEST_ABI sceGnmCreateWorkloadStream(u64 first_argument, u32* stream_out) {
    if (first_argument == 0 || stream_out == nullptr) {
        return 3;
    }
    *stream_out = 1;
    return 0;
}

s32 GUEST_ABI sceGnmEndWorkload(u64 workload_value) {
    // Accepts values from 1 up to 0x0FFFFFFFFFFFFFFF, which includes the 1 handed out by
    // sceGnmBeginWorkload. Zero, or a value with any of the top four bits set, returns 2.
    return workload_value == 0 || workload_value >= 0x1000000000000000ull ? 2 : 0;
}

} // namespace Libraries::GnmDriver

#pragma once
// The graphics driver's submission side: command buffers and flips handed to
// the command processor, compute rings and their doorbells, and the
// per-frame submission lock that keeps the game at most one frame ahead of
// the GPU. Guest entries use the guest calling convention and never throw.
#include <span>

#include "common/types.h"
#include "core/libraries/kernel/irq_controller.h"
#include "common/guest_abi.h"

namespace Core::Loader {
class SymbolsResolver;
}
namespace AmdGpu {
class Liverpool;
}

namespace Libraries::GnmDriver {

inline constexpr s32 ErrorSubmitArgs = static_cast<s32>(0x80D11000);
inline constexpr s32 ErrorRequestBufferSize = static_cast<s32>(0x80D11001);
inline constexpr s32 ErrorComputePipe = static_cast<s32>(0x80D17000);
inline constexpr s32 ErrorComputeQueue = static_cast<s32>(0x80D17001);
inline constexpr s32 ErrorComputeRingSize = static_cast<s32>(0x80D17002);
inline constexpr s32 ErrorComputeRingBase = static_cast<s32>(0x80D17003);
inline constexpr s32 ErrorComputeReadPointer = static_cast<s32>(0x80D17004);
// A map past the last virtual compute queue.
inline constexpr s32 ErrorComputeNoQueue = static_cast<s32>(0x80D17005);

inline constexpr u32 MaxSubmitBytes = 0x3FFFFC;
inline constexpr u32 MaxComputeQueues = 56;

// What the driver needs of the command processor. The program's is the
// command processor itself; tests record.
class CommandProcessor {
public:
    virtual ~CommandProcessor() = default;
    virtual void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) = 0;
    virtual void SubmitAsc(u32 vqid, std::span<const u32> span) = 0;
    // Records a compute ring as virtual queue vqid (the driver picks the id)
    // and forgets it again.
    virtual void MapComputeQueue(u32 vqid, u64 ring_base, u64 read_pointer, u32 ring_size_dw,
                                 u32 pipe) = 0;
    virtual void UnmapComputeQueue(u32 vqid) = 0;
    virtual void SubmitDone() = 0;
    virtual bool IsGpuIdle() = 0;
    // Raised by one per queued submission; read under the processor's
    // submission mutex.
    virtual u64 SubmittedGeneration() = 0;
    // The submitted generation the worker saw when it last reported idle.
    virtual u64 RetiredGeneration() = 0;
};

// Where flips are registered: video output, or a test's double.
struct FlipTarget {
    s32 (*submit_eop_flip)(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg,
                           void** unused);
    s32 (*buffer_label_address)(s32 handle, u64* label_array);
};

// Driver-wide state. Tests set these and reset between cases.
void SetCommandProcessor(CommandProcessor* processor);
void SetFlipTarget(const FlipTarget* target);
void SetSdkVersion(u32 sdk_version);
// Back to the state of a fresh process (lock clear, no init sent, no rings).
void ResetDriverState();
// The handler of the GPU-idle interrupt: releases the submission lock once
// the GPU has retired the work of the frame that set it.
void ResetSubmissionLock(Platform::InterruptId id);

// Submission ----------------------------------------------------------------

s32 GUEST_ABI sceGnmSubmitCommandBuffers(u32 count, const u32* const* dcb_addrs,
                                         const u32* dcb_sizes, const u32* const* ccb_addrs,
                                         const u32* ccb_sizes);
s32 GUEST_ABI sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count,
                                                    const u32* const* dcb_addrs,
                                                    const u32* dcb_sizes,
                                                    const u32* const* ccb_addrs,
                                                    const u32* ccb_sizes);
s32 GUEST_ABI sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* const* dcb_addrs,
                                                const u32* dcb_sizes, const u32* const* ccb_addrs,
                                                const u32* ccb_sizes, u32 port_handle,
                                                u32 buffer_index, u32 flip_mode, s64 flip_arg);
s32 GUEST_ABI sceGnmSubmitAndFlipCommandBuffersForWorkload(
    u32 workload, u32 count, u32* const* dcb_addrs, const u32* dcb_sizes,
    const u32* const* ccb_addrs, const u32* ccb_sizes, u32 port_handle, u32 buffer_index,
    u32 flip_mode, s64 flip_arg);
s32 GUEST_ABI sceGnmSubmitDone();
s32 GUEST_ABI sceGnmAreSubmitsAllowed();
s32 GUEST_ABI sceGnmBeginWorkload(u32 stream_index, u64* workload_out);
s32 GUEST_ABI sceGnmCreateWorkloadStream(u64 first_argument, u32* stream_out);
s32 GUEST_ABI sceGnmEndWorkload(u64 workload_value);

// Flip requests -----------------------------------------------------------------

// Rewrites the prepare-flip packet that ends at dword size_dw of the buffer.
s32 PatchFlipRequest(u32* cmdbuf, u32 size_dw, u32 port_handle, u32 buffer_index, u32 flip_mode,
                     s64 flip_arg);
s32 GUEST_ABI sceGnmRequestFlipAndSubmitDone(u32* cmdbuf, u32 size_bytes, u32 port_handle,
                                             u32 buffer_index, u32 flip_mode, s64 flip_arg);
s32 GUEST_ABI sceGnmRequestFlipAndSubmitDoneForWorkload(u64 workload, u32* cmdbuf, u32 size_bytes,
                                                        u32 port_handle, u32 buffer_index,
                                                        u32 flip_mode, s64 flip_arg);

// Compute queues --------------------------------------------------------------

s32 GUEST_ABI sceGnmMapComputeQueue(u32 pipe, u32 queue, u64 ring_base, u32 ring_size_dw,
                                    u32* read_pointer);
s32 GUEST_ABI sceGnmMapComputeQueueWithPriority(u32 pipe, u32 queue, u64 ring_base,
                                                u32 ring_size_dw, u32* read_pointer, u32 priority);
s32 GUEST_ABI sceGnmUnmapComputeQueue(u32 vqid);
void GUEST_ABI sceGnmDingDong(u32 vqid, u32 offset_dw);
void GUEST_ABI sceGnmDingDongForWorkload(u32 vqid, u32 offset_dw, u64 workload);

// Registration and fixed answers ------------------------------------------------

u32 GUEST_ABI sceGnmGetGpuCoreClockFrequency();
u64 GUEST_ABI sceGnmGetTheTessellationFactorRingBufferBaseAddress();
s32 GUEST_ABI sceGnmLogicalCuMaskToPhysicalCuMask(u64 unused, s32 logical_cu_mask);
s32 GUEST_ABI sceGnmSetupMipStatsReport(void* output_buffer, u32 size_in_bytes, u8 intervals,
                                        u8 num_reports, u32 force_reset);

// Creates the command processor, wires it to the interrupt controller, video
// output and the builders, and adds every entry to the symbol table.
void RegisterLib(Core::Loader::SymbolsResolver* sym);
// The command processor the registration created; null before it.
AmdGpu::Liverpool* RegisteredLiverpool();
// The symbol registrations alone (tests, and an import check with the GPU
// side off).
void RegisterSymbols(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::GnmDriver

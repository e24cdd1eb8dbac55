#pragma once
// Packet steps the graphics and the compute queue programs share. Each queue
// names itself in what it reports and counts its own refusals.

#include <optional>
#include <span>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_fence_cmds.h"

namespace AmdGpu {

enum class QueueKind { Graphics, Compute };

// MEM_SEMAPHORE: a signal sets or counts up at once; a wait suspends until
// the counter is non-zero, then takes one. `vqid` names a compute queue in
// the report of a long wait.
template <QueueKind kind>
Liverpool::Task MemSemaphore(Liverpool& lp, const u32* packet, u32 vqid);

// The word a WAIT_REG_MEM polls, or null (refused) when the host cannot read it.
template <QueueKind kind>
const u32* WaitRegMemTarget(const Liverpool& lp, const PM4CmdWaitRegMem& wait);
// The polled word's value, read once: a register as it stands, guest memory
// with a checked read, since another guest thread may unmap it at any time
// while the wait is suspended. None (refused) when it can no longer be read.
template <QueueKind kind>
std::optional<u32> ReadWaitTarget(const u32* polled, const PM4CmdWaitRegMem& wait);

// The buffer an INDIRECT_BUFFER names.
struct IndirectTarget {
    u64 address;
    u32 words;

    explicit IndirectTarget(const u32* packet)
        : address{u64(packet[2] & 0xFFFF) << 32 | packet[1]}, words{packet[3] & 0xFFFFF} {}
    std::span<const u32> Words() const { return {reinterpret_cast<const u32*>(address), words}; }
};
// Whether the buffer lies in guest memory (refused when not).
template <QueueKind kind>
bool InGuestMemory(const Liverpool& lp, const IndirectTarget& target);

// Steps a nested buffer's program once per visit; `level` is one deeper than
// `depth` while the child runs.
Liverpool::Task RunNested(u32& level, u32 depth, Liverpool::Task child);
// A program with nothing to do: what a refused suspending packet runs.
Liverpool::Task Finished();

// SET_SH_REG into the compute block, whose 80 words live per queue; false
// when the offset lies outside the block. A run that would leave the block
// stops like one of more than 80 values.
bool SetComputeBlock(ComputeProgram& program, const u32* packet, u32 body);

} // namespace AmdGpu

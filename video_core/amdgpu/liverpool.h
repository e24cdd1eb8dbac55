#pragma once
// The command processor's register-packet routine and packet framing.

#include <span>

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

class Liverpool {
public:
    // Applies one register packet to a register file, its running hash and
    // optional dirty set. Every word of the packet must lie in memory; writes
    // never leave the register file.
    static void ApplyGraphicsRegisterPacket(Regs& regs, const PM4Header* header, u64& hash,
                                            RegDirty* dirty);
};

} // namespace AmdGpu

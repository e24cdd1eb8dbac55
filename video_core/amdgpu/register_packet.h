#pragma once
// The register side of the SET_*_REG packets and the running register hash,
// inline so that the command processor's walk over runs of register packets
// keeps the hash in a register instead of passing it through memory.

#include <algorithm>
#include <cstring>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu::RegisterPacket {

inline constexpr u64 HashMultiplier = 0x9E3779B97F4A7C15ull;

// One word into the hash. The word is folded in beside the shift of the
// previous step, so a step costs one multiply, one shift and one XOR on the
// chain from word to word.
[[gnu::always_inline]] inline u64 HashStep(u64 hash, u32 word) {
    hash = (hash ^ word) * HashMultiplier;
    return hash ^ (hash >> 29);
}

[[gnu::always_inline]] inline u64 HashWords(u64 hash, const u32* words, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        hash = HashStep(hash, words[i]);
        hash = HashStep(hash, words[i + 1]);
        hash = HashStep(hash, words[i + 2]);
        hash = HashStep(hash, words[i + 3]);
    }
    for (; i < count; ++i) {
        hash = HashStep(hash, words[i]);
    }
    return hash;
}

// The file a SET_*_REG packet writes and the offsets it may start at.
struct SetTarget {
    u32 base;
    u32 bound;
};

// SET_*_REG: the values after word 1 from base + offset. Offsets past the
// bound start outside the file and write nothing; runs that would pass the
// end of the file are cut there.
[[gnu::always_inline]] inline void SetRegs(Regs& regs, RegDirty* dirty, const u32* words, u32 body,
                                           SetTarget target) {
    if (body < 2) {
        return;
    }
    const u32 offset = words[1] & 0xFFFF;
    if (offset > target.bound) {
        return;
    }
    const u32 first = target.base + offset;
    const u32 count = std::min(body - 1, NumRegs - first);
    std::memcpy(&regs.reg_array[first], words + 2, count * sizeof(u32));
    if (dirty) {
        const u32 last = first + count - 1;
        for (u32 block = first / 32; block <= last / 32; ++block) {
            dirty->MarkBlock(block);
        }
    }
}

inline constexpr SetTarget ConfigTarget{ConfigRegBase, 0xAFFF};
inline constexpr SetTarget ContextTarget{ContextRegBase, 0x2FFF};
inline constexpr SetTarget ShTarget{ShRegBase, 0xA3FF};
inline constexpr SetTarget UconfigTarget{UconfigRegBase, 0xFFF};

// SET_SH_REG offsets of the compute registers, which live per queue beside
// the file.
[[gnu::always_inline]] inline bool IsComputeShOffset(const u32* words, u32 body) {
    return body >= 1 && (words[1] & 0xFFFF) >= 0x200 && (words[1] & 0xFFFF) <= 0x250;
}

} // namespace AmdGpu::RegisterPacket

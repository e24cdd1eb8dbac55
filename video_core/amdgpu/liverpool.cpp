#include "video_core/amdgpu/liverpool.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"

namespace AmdGpu {

std::span<const u32> NextPacket(std::span<const u32> span, std::size_t n) {
    if (span.size() < n) {
        LOG_ERROR("Lib.GnmDriver",
                  ": packet length exceeds remaining submission size. Packet dword count={}, "
                  "remaining submission dwords={}",
                  n, span.size());
        return {};
    }
    return span.subspan(n);
}

namespace {

constexpr u64 HashMultiplier = 0x9E3779B97F4A7C15ull;

inline u64 HashStep(u64 hash, u32 word) {
    hash = (hash ^ word) * HashMultiplier;
    return hash ^ (hash >> 29);
}

// Registers written by the index and draw packets.
constexpr u32 VgtDmaBaseHi = 0xA1F9;
constexpr u32 VgtDmaBase = 0xA1FA;
constexpr u32 VgtDrawInitiator = 0xA1FC;
constexpr u32 VgtDmaMaxSize = 0xA29E;
constexpr u32 VgtDmaIndexType = 0xA29F;
constexpr u32 VgtNumIndices = 0xC24C;
constexpr u32 VgtNumInstances = 0xC24D;
constexpr u32 CpStrmoutCntl = 0xC03F;
constexpr u32 SoVgtStreamoutFlush = 0x1F;

struct PacketApply {
    Regs& regs;
    RegDirty* dirty;
    const u32* words;
    u32 body; // words after the header

    void Mark(u32 reg) const {
        if (dirty) {
            dirty->MarkBlock(reg / 32);
        }
    }
    void Set(u32 reg, u32 value) const {
        regs.reg_array[reg] = value;
        Mark(reg);
    }
    void SetLowByte(u32 reg, u32 value) const {
        regs.reg_array[reg] = (regs.reg_array[reg] & ~0xFFu) | (value & 0xFF);
        Mark(reg);
    }

    // SET_*_REG: the values after word 1 from base + offset. Offsets past the
    // bound start outside the file and write nothing; runs that would pass
    // the end of the file are cut there.
    void SetRegs(u32 base, u32 bound) const {
        if (body < 2) {
            return;
        }
        const u32 offset = words[1] & 0xFFFF;
        if (offset > bound) {
            return;
        }
        const u32 first = base + offset;
        const u32 count = std::min(body - 1, NumRegs - first);
        // Runs are short: a plain loop beats a library call.
        u32* dst = &regs.reg_array[first];
        for (u32 i = 0; i < count; ++i) {
            dst[i] = words[2 + i];
        }
        if (dirty) {
            const u32 last = first + count - 1;
            for (u32 block = first / 32; block <= last / 32; ++block) {
                dirty->MarkBlock(block);
            }
        }
    }
};

} // namespace

u64 HashPacketWords(u64 hash, const u32* words, std::size_t count) {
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

void Liverpool::ApplyGraphicsRegisterPacket(Regs& regs, const PM4Header* header, u64& hash,
                                            RegDirty* dirty) {
    const u32* words = &header->raw;
    const u32 body = header->type3.BodyWords();
    const PacketApply apply{regs, dirty, words, body};
    // A packet too short for the words an opcode reads updates nothing (the
    // words past it are not part of the packet), but is still hashed.
    const auto has = [body](u32 last_word) { return body >= last_word; };

    switch (header->type3.Opcode()) {
    case PM4ItOpcode::ClearState:
        regs.SetDefaults();
        if (dirty) {
            dirty->block_bits = {};
            dirty->full = true;
        }
        break;
    case PM4ItOpcode::IndexBufferSize:
        break;
    case PM4ItOpcode::IndexBase:
        if (has(2)) {
            apply.Set(VgtDmaBase, words[1]);
            apply.SetLowByte(VgtDmaBaseHi, words[2]);
        }
        break;
    case PM4ItOpcode::DrawIndex2:
        if (has(5)) {
            apply.Set(VgtDmaMaxSize, words[1]);
            apply.Set(VgtDmaBase, words[2]);
            apply.SetLowByte(VgtDmaBaseHi, words[3]);
            apply.Set(VgtNumIndices, words[4]);
            apply.Set(VgtDrawInitiator, words[5]);
        }
        break;
    case PM4ItOpcode::IndexType:
        if (has(1)) {
            apply.Set(VgtDmaIndexType, words[1]);
        }
        break;
    case PM4ItOpcode::DrawIndexAuto:
        if (has(2)) {
            apply.Set(VgtNumIndices, words[1]);
            apply.Set(VgtDrawInitiator, words[2]);
        }
        break;
    case PM4ItOpcode::NumInstances:
        if (has(1)) {
            apply.Set(VgtNumInstances, words[1]);
        }
        break;
    case PM4ItOpcode::DrawIndexOffset2:
        if (has(4)) {
            apply.Set(VgtDmaMaxSize, words[1]);
            apply.Set(VgtNumIndices, words[3]);
            apply.Set(VgtDrawInitiator, words[4]);
        }
        break;
    case PM4ItOpcode::EventWrite:
        if (!has(1) || (words[1] & 0x3F) != SoVgtStreamoutFlush) {
            return;
        }
        apply.Set(CpStrmoutCntl, regs.reg_array[CpStrmoutCntl] | 1);
        break;
    case PM4ItOpcode::SetConfigReg:
        apply.SetRegs(ConfigRegBase, 0xAFFF);
        break;
    case PM4ItOpcode::SetContextReg:
        apply.SetRegs(ContextRegBase, 0x2FFF);
        break;
    case PM4ItOpcode::SetShReg:
        // The compute registers live per queue, beside the file.
        if (body >= 1 && (words[1] & 0xFFFF) >= 0x200 && (words[1] & 0xFFFF) <= 0x250) {
            break;
        }
        apply.SetRegs(ShRegBase, 0xA3FF);
        break;
    case PM4ItOpcode::SetUconfigReg:
        apply.SetRegs(UconfigRegBase, 0xFFF);
        break;
    default:
        return;
    }
    hash = HashPacketWords(hash, words, body + 1);
}

} // namespace AmdGpu

/*
 * Applies graphics register packets to a register file and steps through command words.
 * ApplyGraphicsRegisterPacket switches on the opcode, and PacketApply turns packet words into
 * register writes that also mark dirty blocks. Packets that leave the switch by break meet in one
 * last step that folds their words into the running hash; those that return early change neither
 * registers nor hash.
 */
#include "video_core/amdgpu/liverpool.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "video_core/amdgpu/register_packet.h"

namespace AmdGpu {

// Taking exactly what is left is a normal end: of 10 words, n = 10 gives an empty span quietly, n
// = 12 an empty span and an error. subspan past the end would be undefined.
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

// words[0] is the header, so words[1] is the first body word and words[body] the last. A null
// dirty turns marking off.
struct PacketApply {
    Regs& regs;
    RegDirty* dirty;
    const u32* words;
    u32 body; // words after the header

    void Mark(u32 reg) const {
        if (dirty) {
            // A block covers 32 registers: 0xA1FC / 32 is block 1295, which spans 0xA1E0 to
            // 0xA1FF.
            dirty->MarkBlock(reg / 32);
        }
    }
    void Set(u32 reg, u32 value) const {
        regs.reg_array[reg] = value;
        Mark(reg);
    }
    void SetLowByte(u32 reg, u32 value) const {
        // Bits 8 and up survive: 0x1234 with value 0xABCD becomes 0x12CD.
        regs.reg_array[reg] = (regs.reg_array[reg] & ~0xFFu) | (value & 0xFF);
        Mark(reg);
    }

    void SetRegs(RegisterPacket::SetTarget target) const {
        RegisterPacket::SetRegs(regs, dirty, words, body, target);
    }
};

} // namespace

u64 HashPacketWords(u64 hash, const u32* words, std::size_t count) {
    return RegisterPacket::HashWords(hash, words, count);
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
            // The full flag covers the whole file, so the single block marks can go.
            dirty->block_bits = {};
            dirty->full = true;
        }
        break;
    case PM4ItOpcode::IndexBufferSize:
        // Writes no register, but the packet is still hashed.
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
        // words[2] goes to no register here and reaches just the hash.
        if (has(4)) {
            apply.Set(VgtDmaMaxSize, words[1]);
            apply.Set(VgtNumIndices, words[3]);
            apply.Set(VgtDrawInitiator, words[4]);
        }
        break;
    case PM4ItOpcode::EventWrite:
        // The low 6 bits select the event, so 0x41F matches as 0x1F. Other events stay out of the
        // hash.
        if (!has(1) || (words[1] & 0x3F) != SoVgtStreamoutFlush) {
            return;
        }
        apply.Set(CpStrmoutCntl, regs.reg_array[CpStrmoutCntl] | 1);
        break;
    case PM4ItOpcode::SetConfigReg:
        apply.SetRegs(RegisterPacket::ConfigTarget);
        break;
    case PM4ItOpcode::SetContextReg:
        apply.SetRegs(RegisterPacket::ContextTarget);
        break;
    case PM4ItOpcode::SetShReg:
        // The compute registers live per queue, beside the file.
        if (RegisterPacket::IsComputeShOffset(words, body)) {
            break;
        }
        apply.SetRegs(RegisterPacket::ShTarget);
        break;
    case PM4ItOpcode::SetUconfigReg:
        apply.SetRegs(RegisterPacket::UconfigTarget);
        break;
    default:
        return;
    }
    // body + 1 includes the header: a DrawIndexAuto with 2 body words feeds in 3.
    hash = RegisterPacket::HashWords(hash, words, body + 1);
}

} // namespace AmdGpu

// Draw and dispatch builders: one packet each, at one exact reserved size.
#include <algorithm>
#include <array>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/gnmdriver/pm4_builders.h"
#include "core/libraries/gnmdriver/pm4_packets.h"

namespace Libraries::GnmDriver {
namespace {

// Validates draw and dispatch arguments and writes the matching GPU packet into a buffer the guest
// supplies. Exports such as sceGnmDrawIndex read the console mode and pass it to a function in
// Draw, which checks its arguments and hands the packet's dwords to Emit or EmitCountMulti; the
// dispatch exports call Emit directly. Those two helpers own the buffer check and pad the unused
// space with NOPs, so the command stream stays parseable. A builder returns 0 on success and
// Pm4Fail on refusal, and a refused call writes nothing. No state is kept between calls.
constexpr const char* LogClass = "Lib.GnmDriver";

// The offset of each stage's first user-data register; only the stages that
// can start an indirect draw (2 vertex, 4 export, 6 local) have one.
constexpr std::array<u32, 7> IndirectSgprOffsets = {0, 0, 0x4C, 0, 0xCC, 0, 0x14C};
// Callers test a stage against this before SlotRegister indexes the table, so it must match the
// array's length.
constexpr u32 NumStages = 7;
// SlotsValid relies on this being a power of two.
constexpr u32 NumUserSlots = 16;

// Flags bits that a draw may carry: the predicate and the enhanced-mode
// initiator bits.
constexpr u32 DrawFlagsForbidden = 0x1FFFFFFE;
// The top three bits. With bit 0 and DrawFlagsForbidden they cover the whole word: 0xE0000000 |
// 0x1FFFFFFE | 1 is 0xFFFFFFFF.
constexpr u32 NeoInitiatorBits = 0xE0000000;
// ORed into the initiator by the draws that use no index buffer; the indexed ones leave it out.
constexpr u32 AutoIndex = 2;
constexpr u32 DispatchInitiatorBits = 0x18;
constexpr u32 ComputeShaderEnable = 1;
// Set in the packet when a count address is given, and left clear when that address is 0.
constexpr u32 CountAddressEnable = 0x40000000;
// Bytes from one argument record to the next: five dwords for an indexed draw, against four for a
// non-indexed one.
constexpr u32 IndexedStride = 20;
constexpr u32 NonIndexedStride = 16;

// Bit 0 travels in the packet header. Initiator and DispatchInitiator both mask it out of the
// flags, so it cannot leak into the initiator dword.
bool Predicate(u32 flags) {
    return (flags & 1) != 0;
}

// Without neo the top flag bits are dropped silently and the result is 0. With neo, flags
// 0xA0000001 give 0xA0000000.
u32 Initiator(const ConsoleMode& mode, u32 flags) {
    return mode.neo ? (flags & NeoInitiatorBits) : 0;
}

u32 DispatchInitiator(u32 flags) {
    // The mask keeps bit 0 clear, so the addition cannot carry and acts as an OR: flags 0x19 give
    // 0x18 + 1 = 0x19, and flags 0 give 1.
    return (flags & DispatchInitiatorBits) + ComputeShaderEnable;
}

// Slot 0 means no register.
u32 SlotRegister(u32 stage, u32 slot) {
    // The table is read without a bounds check, so the stage must already be known to be below
    // NumStages. Stage 2 with slot 3 gives 0x4C + 3 = 0x4F.
    return slot == 0 ? 0 : IndirectSgprOffsets[stage] + slot;
}

bool SlotsValid(u32 vertex_slot, u32 instance_slot) {
    // With a power-of-two limit, the OR is below it exactly when both values are: 9 | 6 is 15 and
    // passes, 16 | 0 is 16 and fails.
    return (vertex_slot | instance_slot) < NumUserSlots;
}

// Stricter than a range check: it admits just the stages with a non-zero entry in
// IndirectSgprOffsets.
bool IndexedIndirectStage(u32 stage) {
    return stage == 2 || stage == 4 || stage == 6;
}

// The packet at the start of exactly `reserved` dwords, then a NOP to the end.
template <std::size_t N>
s32 Emit(u32* cmdbuf, u32 size, u32 reserved, const u32 (&packet)[N]) {
    // The size is compared for equality, so a larger buffer is refused too.
    if (cmdbuf == nullptr || size != reserved) {
        return Pm4Fail;
    }
    std::copy_n(packet, N, cmdbuf);
    // The filler needs a header and one zero, so reserved must be at least N + 2. The callers here
    // leave four dwords: DrawIndex puts 6 in 10. Filler dwords past the second are not written and
    // keep the buffer's old contents, which the NOP skips.
    cmdbuf[N] = Pm4Nop(reserved - N);
    cmdbuf[N + 1] = 0;
    return 0;
}

// The indirect draws with a count in memory share one layout: a leading
// 3-dword NOP, the packet, a 3-dword NOP.
s32 EmitCountMulti(u32* cmdbuf, u32 size, Pm4Op op, u32 stride, u32 auto_index,
                   const ConsoleMode& mode, u32 data_offset, u32 max_count, u64 count_addr,
                   u32 stage, u32 vertex_slot, u32 instance_slot, u32 flags) {
    // 3 dwords of leading NOP, 10 of packet and 3 of trailing NOP.
    constexpr u32 Reserved = 16;
    if (cmdbuf == nullptr || size != Reserved) {
        return Pm4Fail;
    }
    Pm4Writer w{cmdbuf};
    w.Raw({Pm4Nop(3), 0});
    // The leading NOP's third dword is stepped over, not cleared.
    w.Skip(1);
    // The count address takes two dwords, low half first, and also decides the enable bit. With
    // address 0 both halves and the bit are 0, while max_count is still written.
    w.Raw({Pm4Type3(op, 10, false, Predicate(flags)), data_offset, SlotRegister(stage, vertex_slot),
           SlotRegister(stage, instance_slot), count_addr != 0 ? CountAddressEnable : 0, max_count,
           static_cast<u32>(count_addr), static_cast<u32>(count_addr >> 32), stride,
           Initiator(mode, flags) | auto_index});
    w.FillTo(Reserved);
    return 0;
}

} // namespace

namespace Draw {

s32 DrawIndex(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 index_count, u64 index_addr,
              u32 flags) {
    // The index address must be non-zero and even, the least alignment a 16-bit index needs:
    // 0x1001 is refused. These checks come before Emit looks at the command buffer.
    if (index_addr == 0 || (index_addr & 1) != 0 || (flags & DrawFlagsForbidden) != 0) {
        return Pm4Fail;
    }
    // The predicate is never set on this packet.
    return Emit(cmdbuf, size, 10,
                {Pm4Type3(Pm4Op::DrawIndex2, 6), index_count, static_cast<u32>(index_addr),
                 static_cast<u32>(index_addr >> 32), index_count, Initiator(mode, flags)});
}

// Bit 0 of flags passes the check but is not handed to the header. Without neo the initiator is
// just AutoIndex.
s32 DrawIndexAuto(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 index_count, u32 flags) {
    if ((flags & DrawFlagsForbidden) != 0) {
        return Pm4Fail;
    }
    return Emit(
        cmdbuf, size, 7,
        {Pm4Type3(Pm4Op::DrawIndexAuto, 3), index_count, Initiator(mode, flags) | AutoIndex});
}

// Flags are not tested here: bit 0 goes to the header, the top three reach the initiator on neo,
// and the rest are ignored. The packet carries no index address, so the index buffer must have
// been set earlier in the command stream.
s32 DrawIndexOffset(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 start_index,
                    u32 index_count, u32 flags) {
    return Emit(cmdbuf, size, 9,
                {Pm4Type3(Pm4Op::DrawIndexOffset2, 5, false, Predicate(flags)), index_count,
                 start_index, index_count, Initiator(mode, flags)});
}

s32 DrawIndexIndirect(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset, u32 stage,
                      u32 vertex_slot, u32 instance_slot, u32 flags) {
    // The stage test has to precede SlotRegister, because it keeps the table read in bounds. The
    // slots name the user-data registers that receive the draw's start vertex and start instance.
    if (stage >= NumStages || !SlotsValid(vertex_slot, instance_slot)) {
        return Pm4Fail;
    }
    return Emit(cmdbuf, size, 9,
                {Pm4Type3(Pm4Op::DrawIndexIndirect, 5, false, Predicate(flags)), data_offset,
                 SlotRegister(stage, vertex_slot), SlotRegister(stage, instance_slot),
                 Initiator(mode, flags)});
}

// Same checks and layout as DrawIndexIndirect, with another opcode and AutoIndex added.
s32 DrawIndirect(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset, u32 stage,
                 u32 vertex_slot, u32 instance_slot, u32 flags) {
    if (stage >= NumStages || !SlotsValid(vertex_slot, instance_slot)) {
        return Pm4Fail;
    }
    return Emit(cmdbuf, size, 9,
                {Pm4Type3(Pm4Op::DrawIndirect, 5, false, Predicate(flags)), data_offset,
                 SlotRegister(stage, vertex_slot), SlotRegister(stage, instance_slot),
                 Initiator(mode, flags) | AutoIndex});
}

// Reads count argument records, 20 bytes apart. Stage 3, which DrawIndexIndirect accepts, is
// refused here.
s32 DrawIndexIndirectMulti(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset,
                           u32 count, u32 stage, u32 vertex_slot, u32 instance_slot, u32 flags) {
    if (!IndexedIndirectStage(stage) || !SlotsValid(vertex_slot, instance_slot)) {
        return Pm4Fail;
    }
    return Emit(cmdbuf, size, 11,
                {Pm4Type3(Pm4Op::DrawIndexIndirectMulti, 7, false, Predicate(flags)), data_offset,
                 SlotRegister(stage, vertex_slot), SlotRegister(stage, instance_slot), count,
                 IndexedStride, Initiator(mode, flags)});
}

// Steps 16 bytes per record: with count 3 the records start at data_offset, data_offset + 16 and
// data_offset + 32.
s32 DrawIndirectMulti(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset, u32 count,
                      u32 stage, u32 vertex_slot, u32 instance_slot, u32 flags) {
    if (stage >= NumStages || !SlotsValid(vertex_slot, instance_slot)) {
        return Pm4Fail;
    }
    return Emit(cmdbuf, size, 11,
                {Pm4Type3(Pm4Op::DrawIndirectMulti, 7, false, Predicate(flags)), data_offset,
                 SlotRegister(stage, vertex_slot), SlotRegister(stage, instance_slot), count,
                 NonIndexedStride, Initiator(mode, flags) | AutoIndex});
}

// max_count caps the count that the GPU reads from count_addr. Stage and slots are checked here,
// the buffer in EmitCountMulti.
s32 DrawIndexIndirectCountMulti(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset,
                                u32 max_count, u64 count_addr, u32 stage, u32 vertex_slot,
                                u32 instance_slot, u32 flags) {
    if (!IndexedIndirectStage(stage) || !SlotsValid(vertex_slot, instance_slot)) {
        return Pm4Fail;
    }
    return EmitCountMulti(cmdbuf, size, Pm4Op::DrawIndexIndirectCountMulti, IndexedStride, 0, mode,
                          data_offset, max_count, count_addr, stage, vertex_slot, instance_slot,
                          flags);
}

s32 DrawIndirectCountMulti(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset,
                           u32 max_count, u64 count_addr, u32 stage, u32 vertex_slot,
                           u32 instance_slot, u32 flags) {
    if (stage >= NumStages || !SlotsValid(vertex_slot, instance_slot)) {
        return Pm4Fail;
    }
    // The stride and AutoIndex are what set the non-indexed form apart, besides the opcode.
    return EmitCountMulti(cmdbuf, size, Pm4Op::DrawIndirectCountMulti, NonIndexedStride, AutoIndex,
                          mode, data_offset, max_count, count_addr, stage, vertex_slot,
                          instance_slot, flags);
}

} // namespace Draw

// The last argument is accepted and dropped. The mode is read here, so Draw::DrawIndex depends on
// its arguments alone.
s32 GUEST_ABI sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags,
                              u32 /*type*/) {
    LOG_TRACE(LogClass, "called");
    return Draw::DrawIndex(CurrentConsoleMode(), cmdbuf, size, index_count, index_addr, flags);
}

s32 GUEST_ABI sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags) {
    LOG_TRACE(LogClass, "called");
    return Draw::DrawIndexAuto(CurrentConsoleMode(), cmdbuf, size, index_count, flags);
}

s32 GUEST_ABI sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 start_index, u32 index_count,
                                    u32 flags) {
    LOG_TRACE(LogClass, "called");
    return Draw::DrawIndexOffset(CurrentConsoleMode(), cmdbuf, size, start_index, index_count,
                                 flags);
}

s32 GUEST_ABI sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage,
                                      u32 vertex_slot, u32 instance_slot, u32 flags) {
    LOG_TRACE(LogClass, "called");
    return Draw::DrawIndexIndirect(CurrentConsoleMode(), cmdbuf, size, data_offset, stage,
                                   vertex_slot, instance_slot, flags);
}

s32 GUEST_ABI sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_slot,
                                 u32 instance_slot, u32 flags) {
    LOG_TRACE(LogClass, "called");
    return Draw::DrawIndirect(CurrentConsoleMode(), cmdbuf, size, data_offset, stage, vertex_slot,
                              instance_slot, flags);
}

s32 GUEST_ABI sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 count,
                                           u32 stage, u32 vertex_slot, u32 instance_slot,
                                           u32 flags) {
    LOG_TRACE(LogClass, "called");
    return Draw::DrawIndexIndirectMulti(CurrentConsoleMode(), cmdbuf, size, data_offset, count,
                                        stage, vertex_slot, instance_slot, flags);
}

s32 GUEST_ABI sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 count, u32 stage,
                                      u32 vertex_slot, u32 instance_slot, u32 flags) {
    LOG_TRACE(LogClass, "called");
    return Draw::DrawIndirectMulti(CurrentConsoleMode(), cmdbuf, size, data_offset, count, stage,
                                   vertex_slot, instance_slot, flags);
}

// count_addr is passed on unchecked; 0 is accepted and leaves the count address disabled.
s32 GUEST_ABI sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset,
                                                u32 max_count, u64 count_addr, u32 stage,
                                                u32 vertex_slot, u32 instance_slot, u32 flags) {
    LOG_TRACE(LogClass, "called");
    return Draw::DrawIndexIndirectCountMulti(CurrentConsoleMode(), cmdbuf, size, data_offset,
                                             max_count, count_addr, stage, vertex_slot,
                                             instance_slot, flags);
}

s32 GUEST_ABI sceGnmDrawIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                           u64 count_addr, u32 stage, u32 vertex_slot,
                                           u32 instance_slot, u32 flags) {
    LOG_TRACE(LogClass, "called");
    return Draw::DrawIndirectCountMulti(CurrentConsoleMode(), cmdbuf, size, data_offset, max_count,
                                        count_addr, stage, vertex_slot, instance_slot, flags);
}

s32 GUEST_ABI sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 groups_x, u32 groups_y, u32 groups_z,
                                   u32 flags) {
    LOG_TRACE(LogClass, "called");
    // The OR has its top bit set if any of the three counts does, so one test covers them:
    // 0x7FFFFFFF passes and 0x80000000 is refused. A count of 0 is accepted.
    if (((groups_x | groups_y | groups_z) & 0x80000000u) != 0) {
        return Pm4Fail;
    }
    return Emit(cmdbuf, size, 9,
                {Pm4Type3(Pm4Op::DispatchDirect, 5, true, Predicate(flags)), groups_x, groups_y,
                 groups_z, DispatchInitiator(flags)});
}

// Takes a 32-bit offset, written unchecked, where sceGnmDispatchIndirectOnMec takes a full
// address.
s32 GUEST_ABI sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags) {
    LOG_TRACE(LogClass, "called");
    return Emit(cmdbuf, size, 7,
                {Pm4Type3(Pm4Op::DispatchIndirect, 3, true, Predicate(flags)), data_offset,
                 DispatchInitiator(flags)});
}

// The one builder without an entry log line.
s32 GUEST_ABI sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args_addr, u32 flags) {
    // The address must be non-zero and a multiple of 4.
    if (args_addr == 0 || (args_addr & 3) != 0) {
        return Pm4Fail;
    }
    // A full address needs two dwords, so under the same opcode this packet has 4 dwords instead
    // of 3 and reserves 8 instead of 7.
    return Emit(cmdbuf, size, 8,
                {Pm4Type3(Pm4Op::DispatchIndirect, 4, true, Predicate(flags)),
                 static_cast<u32>(args_addr), static_cast<u32>(args_addr >> 32),
                 DispatchInitiator(flags)});
}

s32 GUEST_ABI sceGnmDrawIndexMultiInstanced() {
    LOG_ERROR(LogClass, "(STUBBED) called");
    UNREACHABLE();
}

} // namespace Libraries::GnmDriver

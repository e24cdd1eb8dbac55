/*
 * Decodes fence, write, copy and wait packets in place and carries out the fence ones through
 * callbacks. Each view holds one pointer to the packet's first word, and its accessors pick bit
 * fields out of the words on every call. The SignalFence methods first perform the selected write
 * or copy and then, where the packet can raise one, the interrupt, so the callbacks decide how
 * memory is really touched. Selections without a case are fatal.
 */
#pragma once
// Views of the fence, memory-write and wait packets over the guest's words,
// and the interpretation of their data and interrupt selections.

#include <cstring>

#include "common/assert.h"
#include "common/types.h"

namespace AmdGpu {

// Packet words as a view; words[0] is the type-3 header.
struct PM4Words {
    // Not owned and carries no length: the caller must make sure that the whole packet is readable
    // for as long as the view is used.
    const u32* w;
    u64 Address64(u32 lo) const { return u64(w[lo + 1]) << 32 | w[lo]; }
};

// The host's monotonic clock in nanoseconds, and the GPU clock counter.
u64 HostClockNs();
u64 GpuClockCounter();
// floor(t * g / f) without a wider intermediate.
constexpr u64 ScaleCounter(u64 t, u64 f, u64 g) {
    // Splitting t into q * f + r and g into its quotient and remainder by f keeps the result
    // exact. For t = 7, f = 3, g = 10 it is 20 + 3 + 0 = 23, the floor of 70 / 3. f must not be 0,
    // and r * (g % f) stays below f * f, so it fits in 64 bits when f is below 2^32.
    const u64 q = t / f;
    const u64 r = t % f;
    return q * g + (g / f) * r + (r * (g % f)) / f;
}

// EVENT_WRITE_EOP, 6 words.
struct PM4CmdEventWriteEop : PM4Words {
    static constexpr u32 Words = 6;
    // Only the low 16 bits of word 3 belong to the address, because its upper bits hold the two
    // selections.
    u64 Address() const { return u64(w[3] & 0xFFFF) << 32 | w[2]; }
    u32 IntSel() const { return (w[3] >> 24) & 3; }
    u32 DataSel() const { return w[3] >> 29; }
    u64 Data() const { return Address64(4); }

    // write(address, value, size), interrupt().
    template <typename Write, typename Interrupt>
    void SignalFence(Write&& write, Interrupt&& interrupt) const {
        const u64 address = Address();
        switch (DataSel()) {
        case 0:
            break;
        case 1:
            write(address, u64(w[4]), 4u);
            break;
        case 2:
            write(address, Data(), 8u);
            break;
        case 3:
            write(address, HostClockNs(), 8u);
            break;
        case 4:
            write(address, GpuClockCounter(), 8u);
            break;
        default:
            UNREACHABLE();
        }
        // Runs after the write, so that an interrupt handler finds the fence value already handed
        // to the write callback.
        switch (IntSel()) {
        case 0:
            break;
        case 1:
            // Selection 1 is an interrupt without data, so a packet that also asks for a write is
            // rejected.
            ASSERT(DataSel() == 0);
            interrupt();
            break;
        case 2:
            interrupt();
            break;
        default:
            UNREACHABLE();
        }
    }
};

// EVENT_WRITE_EOS, 5 words.
struct PM4CmdEventWriteEos : PM4Words {
    static constexpr u32 Words = 5;
    u64 Address() const { return u64(w[3] & 0xFFFF) << 32 | w[2]; }
    u32 Command() const { return w[3] >> 29; }
    u32 Data() const { return w[4]; }
    u32 GdsOffset() const { return w[4] & 0xFFFF; }
    u32 GdsSize() const { return w[4] >> 16; }

    // Only the data command writes; the GDS command is performed by its
    // handler.
    template <typename Write>
    void SignalFence(Write&& write) const {
        switch (Command()) {
        case 1:
            break;
        case 2:
            write(Address(), u64(Data()), 4u);
            break;
        default:
            UNREACHABLE_MSG("Unknown command {}", Command());
        }
    }
};

// RELEASE_MEM, 7 words (compute queues).
struct PM4CmdReleaseMem : PM4Words {
    static constexpr u32 Words = 7;
    u32 IntSel() const { return (w[2] >> 24) & 7; }
    u32 DataSel() const { return w[2] >> 29; }
    u64 Address() const { return Address64(3); }
    // Word 5 is shared: a GDS copy reads it as offset and size, the immediate stores as data.
    // 0x00040010 means offset 0x10 and 4 dwords.
    u32 GdsOffset() const { return w[5] & 0xFFFF; }
    u32 GdsSize() const { return w[5] >> 16; }

    // store(address, value, size), interrupt(), gds_copy(address, offset, dwords).
    template <typename Store, typename Interrupt, typename GdsCopy>
    void SignalFence(Store&& store, Interrupt&& interrupt, GdsCopy&& gds_copy) const {
        const u64 address = Address();
        // Selection 0 is not accepted here, unlike in EVENT_WRITE_EOP, so a packet that gets
        // through has stored or copied something.
        switch (DataSel()) {
        case 1:
            store(address, u64(w[5]), 4u);
            break;
        case 2:
            store(address, Address64(5), 8u);
            break;
        case 3:
            store(address, HostClockNs(), 8u);
            break;
        case 4:
            store(address, GpuClockCounter(), 8u);
            break;
        case 5:
            gds_copy(address, GdsOffset(), GdsSize());
            break;
        default:
            UNREACHABLE();
        }
        switch (IntSel()) {
        case 0:
            break;
        // Both values raise the interrupt in the same way, after the store or copy callback has
        // returned.
        case 2:
        case 3:
            interrupt();
            break;
        default:
            UNREACHABLE();
        }
    }
};

// EVENT_WRITE; the address exists for the counter-sampling event indices.
struct PM4CmdEventWrite : PM4Words {
    u32 EventIndex() const { return (w[1] >> 8) & 0xF; }
    u64 Address() const {
        // With other event indices words 2 and 3 are not part of the packet, and reading them
        // would run into whatever follows.
        ASSERT(EventIndex() >= 1 && EventIndex() <= 3);
        return Address64(2);
    }
};

// WRITE_DATA: count - 2 payload words from word 4.
struct PM4CmdWriteData : PM4Words {
    // The raw header field, which is one less than the words after the header. Three of those are
    // the control word and the address, hence count - 2 of payload: a count of 3 leaves one word.
    // Below 2 the unsigned subtraction would wrap.
    u32 Count() const { return (w[0] >> 16) & 0x3FFF; }
    u32 DstSel() const { return (w[1] >> 8) & 0xF; }
    bool WriteOneAddress() const { return (w[1] >> 16) & 1; }
    u64 Address() const { return Address64(2); }
    const u32* Payload() const { return w + 4; }
};

// DMA_DATA, 7 words.
struct PM4DmaData : PM4Words {
    static constexpr u32 Words = 7;
    static constexpr u32 IgnoredDestination = 0x3022C;
    u32 DstSel() const { return (w[1] >> 20) & 3; }
    u32 SrcSel() const { return (w[1] >> 29) & 3; }
    u64 SrcAddress() const { return Address64(2); }
    // Overlaps the low half of SrcAddress; SrcSel tells which reading applies.
    u32 SrcData() const { return w[2]; }
    u64 DstAddress() const { return Address64(4); }
    u32 DstLow() const { return w[4]; }
    u32 NumBytes() const { return w[6] & 0x1FFFFF; }
    bool DstIsRegister() const { return (w[6] >> 27) & 1; }
    // Looks at the selection in word 1 only. DstIsRegister comes from word 6, so both can be true
    // for one packet.
    bool DstIsMemory() const { return DstSel() == 0 || DstSel() == 3; }
};

// WAIT_REG_MEM, 7 words.
struct PM4CmdWaitRegMem : PM4Words {
    static constexpr u32 Words = 7;
    u32 Function() const { return w[1] & 7; }
    bool Memory() const { return (w[1] >> 4) & 1; }
    bool Engine() const { return (w[1] >> 8) & 1; }
    // The low two bits are cleared, which keeps the polled address dword-aligned. RegIndex reads
    // the same word, so check Memory first.
    u64 MemAddress() const { return u64(w[3]) << 32 | (w[2] & ~3u); }
    u32 RegIndex() const { return w[2] & 0xFFFF; }
    u32 Reference() const { return w[4]; }
    u32 Mask() const { return w[5]; }

    bool TestValue(u32 value) const {
        // The mask applies to the polled value but not to the reference. With mask 0xFF, 0x1234
        // becomes 0x34 and equals a reference of 0x34, while a reference of 0x134 could never
        // match. The comparisons are unsigned.
        const u32 v = value & Mask();
        const u32 ref = Reference();
        switch (Function()) {
        case 0:
            return true;
        case 1:
            return v < ref;
        case 2:
            return v <= ref;
        case 3:
            return v == ref;
        case 4:
            return v != ref;
        case 5:
            return v >= ref;
        case 6:
            return v > ref;
        default:
            UNREACHABLE();
        }
    }
};

} // namespace AmdGpu

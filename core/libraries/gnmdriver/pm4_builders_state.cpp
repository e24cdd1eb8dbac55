// Markers, waits, vertex-grouping control and the default-state builders.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/gnmdriver/pm4_builders.h"
#include "core/libraries/gnmdriver/pm4_init_sequences.h"
#include "core/libraries/gnmdriver/pm4_packets.h"
#include "gpu/shim/kernel_shims.h"
#include "gpu/shim/services.h"

namespace Libraries::GnmDriver {
namespace {

// Writes the command-buffer pieces that surround draws: named markers, waits, vertex-grouping
// control and default-state blocks. Exports that depend on the console fetch CurrentConsoleMode
// and call a function in State, which picks the register or table for that mode. Two return
// conventions apply: default-state builders return the dwords written, or 0 on refusal, while
// marker, wait and grouping builders return 0 on success and Pm4Fail on refusal. The label source
// is the shared state that callers can change, and it must be installed before
// sceGnmInsertWaitFlipDone is used.
constexpr const char* LogClass = "Lib.GnmDriver";

// Marker codes the command processor recognises in a NOP's first dword.
constexpr u32 PushMarkerCode = 0x68750001;
constexpr u32 PopMarkerCode = 0x68750002;
constexpr u32 SetMarkerCode = 0x68750003;
constexpr u32 PushColorMarkerCode = 0x6875000E;

constexpr u32 PollInterval = 10;
constexpr u64 FirstMemoryAddress = 0x10000;
constexpr u32 WaitMemorySpace = 0x10;
// WaitMemorySpace combined with compare function 3, equal.
constexpr u32 WaitCompareEqualMemory = 0x13;
constexpr u32 SemaphoreWaitSelect = 0xE0000000;
constexpr u32 SemaphoreSignalBehaviour = 0x100000;
// A label source reports success as 16, so a result of 0 counts as failure.
constexpr u32 LabelSourceOk = 16;

// In dwords; it doubles as the success value of the builders that fill such a block.
constexpr u32 DefaultStateBlock = 256;
constexpr u32 ContextStateBlock = 32;
// The hardware state builders put the clear-state sequence first.
constexpr u32 HardwareStateStart = ClearStateSequence.size();

// Dwords of a NOP marker's payload (its count field) for a name of len bytes.
u32 NameMarkerPayload(std::size_t len) {
    // Both divisions round down. For 5 bytes, 13 / 4 = 3 plus 2 * (17 / 8) = 4 gives 7. Four times
    // the result is at least len + 5, so the terminator fits.
    return static_cast<u32>((len + 8) / 4 + 2 * ((len + 12) / 8));
}
u32 ColorMarkerPayload(std::size_t len) {
    // Equals NameMarkerPayload(len + 4), the four extra bytes making room for the colour. For 5
    // bytes, 17 / 4 = 4 plus 2 * (21 / 8) = 4 gives 8.
    return static_cast<u32>((len + 12) / 4 + 2 * ((len + 16) / 8));
}

s32 NameMarker(u32* cmdbuf, u32 size, const char* name, u32 code) {
    if (cmdbuf == nullptr || name == nullptr) {
        return Pm4Fail;
    }
    const std::size_t len = std::strlen(name);
    const u32 n = NameMarkerPayload(len);
    // The two extra dwords are the header and the code. The match must be exact, so the guest has
    // to reserve by the same formula: a 5-byte name needs size 9.
    if (size != n + 2) {
        return Pm4Fail;
    }
    auto* bytes = reinterpret_cast<u8*>(cmdbuf);
    cmdbuf[0] = Pm4Nop(n + 2);
    cmdbuf[1] = code;
    std::memcpy(bytes + 8, name, len + 1);
    // Clears from the terminator to the packet's end, so no old buffer contents remain. For a
    // 5-byte name n is 7: text and terminator fill bytes 8 to 13, and 28 - 5 - 1 = 22 zeros run
    // from byte 14 up to 36.
    std::memset(bytes + 8 + len + 1, 0, 4 * n - len - 1);
    return 0;
}

// For packets with no variable part: the table's own length is the required size.
s32 Fixed(u32* cmdbuf, u32 size, std::span<const u32> words) {
    if (cmdbuf == nullptr || size != words.size()) {
        return Pm4Fail;
    }
    std::copy(words.begin(), words.end(), cmdbuf);
    return 0;
}

// The hardware sequence for the builder's kind and the mode.
std::span<const u32> HardwareSequence(const ConsoleMode& mode, u32 which) {
    // An unlisted value falls to the default, which is how the plain export, passing 0, gets
    // InitSequence. The 175 and default sequences do not depend on the mode.
    switch (which) {
    case 175:
        return InitSequence175;
    case 200:
        // The explicit span gives both arms one type, even where the tables differ in length.
        return mode.neo ? std::span<const u32>{InitSequence200Neo} : InitSequence200;
    case 350:
        return mode.neo ? std::span<const u32>{InitSequence350Neo} : InitSequence350;
    default:
        return InitSequence;
    }
}

// Null until SetBufferLabelSource installs a source.
std::atomic<BufferLabelSource> label_source{nullptr};

} // namespace

ConsoleMode CurrentConsoleMode() {
    // The console model never changes during a run.
    static const bool neo = Kernel::sceKernelIsNeoMode() != 0;
    return {neo, Bridge::SdkVersion()};
}

void SetBufferLabelSource(BufferLabelSource source) {
    // Pairs with the acquire load in sceGnmInsertWaitFlipDone.
    label_source.store(source, std::memory_order_release);
}

namespace State {

s32 SetVgtControl(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 group, u32 partial,
                  u32 switch_on_eop) {
    // Size 3 is one register write, header, offset and value, which is why no filler follows. All
    // ranges are checked before the mode is looked at, so a bad switch_on_eop is refused even
    // where it goes unused.
    if (cmdbuf == nullptr || size != 3 || group > 0xFF || partial > 1 || switch_on_eop > 1) {
        return Pm4Fail;
    }
    Pm4Writer w{cmdbuf};
    if (!mode.neo) {
        // switch_on_eop has no place in this value. Group 127 with partial 1 gives 0x1007F.
        w.Ctx(0x2AA, {group | (partial << 16)});
    } else if (switch_on_eop == 0) {
        // Bit 16 is already set in 0x6D0000, so partial makes no difference here. Group 127 gives
        // 0x6D007F, the value ResetVgtControl writes on neo.
        w.Uc(0x40000258, {group | 0x6D0000});
    } else {
        // Bit 16 is clear in 0x740000, so partial counts: group 127 with partial 1 gives 0x75007F.
        w.Uc(0x40000258, {group | 0x740000 | (partial << 16)});
    }
    return 0;
}

s32 ResetVgtControl(const ConsoleMode& mode, u32* cmdbuf, u32 size) {
    if (cmdbuf == nullptr || size != 3) {
        return Pm4Fail;
    }
    Pm4Writer w{cmdbuf};
    if (mode.neo) {
        w.Uc(0x40000258, {0x006D007F});
    } else {
        // The value SetVgtControl writes without neo for group 255 and partial 0.
        w.Ctx(0x2AA, {0xFF});
    }
    return 0;
}

// A null buffer is refused like a short one (the guest's mistake must not
// become a host crash).
s32 DispatchInitDefaultHardwareState(const ConsoleMode& mode, u32* cmdbuf, u32 size) {
    // The 0 means that no dwords were used, not success. A larger buffer is accepted, but just its
    // first 256 dwords belong to the block.
    if (cmdbuf == nullptr || size < DefaultStateBlock) {
        return 0;
    }
    Pm4Writer w{cmdbuf};
    w.Reg(RegKind::Sh, 0x216, {0xFFFFFFFF}, true);
    w.Reg(RegKind::Sh, 0x217, {0xFFFFFFFF}, true);
    // Neo gets two more register writes; the filler absorbs the difference, so both modes return
    // 256.
    if (mode.neo) {
        w.Reg(RegKind::Sh, 0x219, {0xFFFFFFFF}, true);
        w.Reg(RegKind::Sh, 0x21A, {0xFFFFFFFF}, true);
    }
    w.Reg(RegKind::Sh, 0x215, {0x170}, true);
    w.Raw({0xC0055800, 0x28000000, 0, 0, 0, 0, PollInterval});
    w.FillTo(DefaultStateBlock);
    return DefaultStateBlock;
}

s32 DrawInitDefaultHardwareState(const ConsoleMode& mode, u32 which, u32* cmdbuf, u32 size) {
    if (cmdbuf == nullptr || size < DefaultStateBlock) {
        return 0;
    }
    // The sequence without its leading ClearState, which the clear-state
    // sequence already carries.
    const auto body = HardwareSequence(mode, which).subspan(2);
    std::copy(ClearStateSequence.begin(), ClearStateSequence.end(), cmdbuf);
    std::copy(body.begin(), body.end(), cmdbuf + HardwareStateStart);
    Pm4Writer w{cmdbuf + HardwareStateStart + body.size()};
    // FillTo counts from the writer's own start, so it is given what is left of the block after
    // both copies. The two sequences together must fit in 256 dwords: beyond that the copies would
    // overrun the block and this subtraction would wrap.
    w.FillTo(DefaultStateBlock - HardwareStateStart - static_cast<u32>(body.size()));
    return DefaultStateBlock;
}

s32 DrawInitToDefaultContextState(const ConsoleMode& mode, u32* cmdbuf, u32 size) {
    // The size must match exactly, unlike the hardware-state builders, which accept a larger
    // buffer.
    if (cmdbuf == nullptr || size != ContextStateBlock) {
        return 0;
    }
    const std::span<const u32> seq =
        mode.neo ? std::span<const u32>{CtxInitSequenceNeo} : CtxInitSequence;
    // No filler follows, so the table itself has to be 32 dwords long for the returned count to
    // hold.
    std::copy(seq.begin(), seq.end(), cmdbuf);
    return ContextStateBlock;
}

s32 DrawInitToDefaultContextState400(const ConsoleMode& mode, u32* cmdbuf, u32 size) {
    if (cmdbuf == nullptr || size != DefaultStateBlock) {
        return 0;
    }
    const std::span<const u32> seq =
        mode.neo ? std::span<const u32>{CtxInitSequence400Neo} : CtxInitSequence400;
    // As with the smaller block, the table must supply the full 256 dwords itself.
    std::copy(seq.begin(), seq.end(), cmdbuf);
    return DefaultStateBlock;
}

s32 InternalCommand(const ConsoleMode& mode, u32* cmdbuf, u32 size) {
    // Must use the same version test as InternalSize. If they disagreed, a guest that sized its
    // buffer by that call would fail the exact size check here and get 0.
    return mode.sdk_version >= SdkVersion400 ? DrawInitToDefaultContextState400(mode, cmdbuf, size)
                                             : DrawInitToDefaultContextState(mode, cmdbuf, size);
}

u32 InternalSize(const ConsoleMode& mode) {
    return mode.sdk_version >= SdkVersion400 ? DefaultStateBlock : ContextStateBlock;
}

s32 WaitFlipDone(u32* cmdbuf, u32 size, u64 label_array, u32 display_buffer_index) {
    if (cmdbuf == nullptr || size != 7) {
        return Pm4Fail;
    }
    // Labels are 8 bytes apart: array 0x1000 with index 3 gives 0x1018. Widening the index first
    // keeps the product from wrapping at 32 bits, and the mask aligns the address to a dword.
    const u64 label = (label_array + 8 * u64{display_buffer_index}) & ~u64{3};
    Pm4Writer w{cmdbuf};
    // Reference 0 with a full mask makes the GPU wait until the label reads 0.
    w.Raw({Pm4Type3(Pm4Op::WaitRegMem, 7), WaitCompareEqualMemory, static_cast<u32>(label),
           static_cast<u32>(label >> 32), 0, 0xFFFFFFFF, PollInterval});
    return 0;
}

} // namespace State

s32 GUEST_ABI sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* name) {
    LOG_TRACE(LogClass, "called");
    return NameMarker(cmdbuf, size, name, PushMarkerCode);
}

s32 GUEST_ABI sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* name) {
    LOG_TRACE(LogClass, "called");
    return NameMarker(cmdbuf, size, name, SetMarkerCode);
}

// Follows NameMarker's steps, with its own size formula and a colour placed after the text.
s32 GUEST_ABI sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* name, u32 color) {
    LOG_TRACE(LogClass, "called");
    if (cmdbuf == nullptr || name == nullptr) {
        return Pm4Fail;
    }
    const std::size_t len = std::strlen(name);
    const u32 n = ColorMarkerPayload(len);
    if (size != n + 2) {
        return Pm4Fail;
    }
    auto* bytes = reinterpret_cast<u8*>(cmdbuf);
    cmdbuf[0] = Pm4Nop(n + 2);
    cmdbuf[1] = PushColorMarkerCode;
    std::memcpy(bytes + 8, name, len + 1);
    // The 8 bytes between the name's end and the colour keep their contents.
    std::memcpy(bytes + len + 17, &color, sizeof(color));
    // With a 5-byte name the packet is 40 bytes: text and terminator fill bytes 8 to 13, the
    // colour 22 to 25, and 14 zeros run from byte 26 to the end.
    std::memset(bytes + len + 21, 0, 4 * n + 8 - (len + 21));
    return 0;
}

s32 GUEST_ABI sceGnmInsertPopMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(LogClass, "called");
    static constexpr u32 Pop[] = {Pm4Nop(6), PopMarkerCode, 0, 0, 0, 0};
    return Fixed(cmdbuf, size, Pop);
}

s32 GUEST_ABI sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(LogClass, "called");
    // A NOP with a zero payload and no marker code.
    static constexpr u32 DingDong[] = {Pm4Nop(4), 0, 0, 0};
    return Fixed(cmdbuf, size, DingDong);
}

s32 GUEST_ABI sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask,
                                         u32 compare_func, u32 reference) {
    LOG_TRACE(LogClass, "called");
    constexpr u32 Reserved = 14;
    if (cmdbuf == nullptr || size != Reserved) {
        return Pm4Fail;
    }
    // Below 0x10000 the address names a register.
    const bool memory = address >= FirstMemoryAddress;
    // The function is cut to three bits so that it cannot spill into the space bit. Function 3 on
    // memory gives 0x13, as in State::WaitFlipDone.
    const u32 space = (compare_func & 7) | (memory ? WaitMemorySpace : 0);
    // Memory addresses are rounded down to a dword: 0x20007 becomes 0x20004.
    const u32 low =
        memory ? static_cast<u32>(address & ~u64{3}) : static_cast<u32>(address & 0xFFFF);
    // Two of this NOP's four dwords are written; the other two keep their contents. With 7 dwords
    // of wait and 3 of filler the total is 14.
    cmdbuf[0] = Pm4Nop(4);
    cmdbuf[1] = 0;
    Pm4Writer w{cmdbuf + 4};
    w.Raw({Pm4Type3(Pm4Op::WaitRegMem, 7), space, low, static_cast<u32>(address >> 32), reference,
           mask, PollInterval});
    w.FillTo(Reserved - 4);
    return 0;
}

s32 GUEST_ABI sceGnmComputeWaitSemaphore(u32* cmdbuf, u32 size, u64 semaphore_addr, u32 behaviour) {
    LOG_TRACE(LogClass, "called");
    constexpr u32 Reserved = 10;
    if (cmdbuf == nullptr || size != Reserved) {
        return Pm4Fail;
    }
    // The fields are added, not ORed, so the upper address half must stay clear of them. An upper
    // half of 1 with behaviour 1 gives 0xE0100001; another behaviour gives 0xE0000001.
    const u32 high = static_cast<u32>(semaphore_addr >> 32) +
                     (behaviour == 1 ? SemaphoreSignalBehaviour : 0) + SemaphoreWaitSelect;
    cmdbuf[0] = Pm4Nop(4);
    cmdbuf[1] = 0;
    Pm4Writer w{cmdbuf + 4};
    w.Raw({Pm4Type3(Pm4Op::MemSemaphore, 3), static_cast<u32>(semaphore_addr), high});
    // Counted from the writer's start at dword 4: 6 dwords, of which the packet takes 3.
    w.FillTo(Reserved - 4);
    return 0;
}

s32 GUEST_ABI sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 video_out_handle,
                                       u32 display_buffer_index) {
    LOG_TRACE(LogClass, "called");
    uintptr_t label_array = 0;
    const BufferLabelSource source = label_source.load(std::memory_order_acquire);
    // With no source installed the result stays 0 and trips the assertion below, as a failing
    // source does.
    const s32 result = source != nullptr ? source(video_out_handle, &label_array) : 0;
    // Comes before the buffer check in State::WaitFlipDone, so the lookup must succeed even for a
    // call that is then refused.
    ASSERT_MSG(static_cast<u32>(result) == LabelSourceOk,
               "sceVideoOutGetBufferLabelAddress call failed");
    return State::WaitFlipDone(cmdbuf, size, label_array, display_buffer_index);
}

s32 GUEST_ABI sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_size_minus_one,
                                  u32 partial_vs_wave, u32 wd_switch_only_on_eop) {
    LOG_TRACE(LogClass, "called");
    return State::SetVgtControl(CurrentConsoleMode(), cmdbuf, size, prim_group_size_minus_one,
                                partial_vs_wave, wd_switch_only_on_eop);
}

s32 GUEST_ABI sceGnmResetVgtControl(u32* cmdbuf, u32 size) {
    LOG_TRACE(LogClass, "called");
    return State::ResetVgtControl(CurrentConsoleMode(), cmdbuf, size);
}

s32 GUEST_ABI sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(LogClass, "called");
    return State::DispatchInitDefaultHardwareState(CurrentConsoleMode(), cmdbuf, size);
}

s32 GUEST_ABI sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(LogClass, "called");
    // 0 matches no case in HardwareSequence and so selects its default table.
    return State::DrawInitDefaultHardwareState(CurrentConsoleMode(), 0, cmdbuf, size);
}

s32 GUEST_ABI sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) {
    LOG_TRACE(LogClass, "called");
    return State::DrawInitDefaultHardwareState(CurrentConsoleMode(), 175, cmdbuf, size);
}

s32 GUEST_ABI sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) {
    LOG_TRACE(LogClass, "called");
    return State::DrawInitDefaultHardwareState(CurrentConsoleMode(), 200, cmdbuf, size);
}

s32 GUEST_ABI sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) {
    LOG_TRACE(LogClass, "called");
    return State::DrawInitDefaultHardwareState(CurrentConsoleMode(), 350, cmdbuf, size);
}

s32 GUEST_ABI sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) {
    LOG_TRACE(LogClass, "called");
    return State::DrawInitToDefaultContextState(CurrentConsoleMode(), cmdbuf, size);
}

s32 GUEST_ABI sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) {
    LOG_TRACE(LogClass, "called");
    return State::DrawInitToDefaultContextState400(CurrentConsoleMode(), cmdbuf, size);
}

// The size must be the one sceGnmDrawInitToDefaultContextStateInternalSize returns: 256 from
// SdkVersion400 on, 32 before it.
s32 GUEST_ABI sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size) {
    LOG_TRACE(LogClass, "called");
    return State::InternalCommand(CurrentConsoleMode(), cmdbuf, size);
}

u32 GUEST_ABI sceGnmDrawInitToDefaultContextStateInternalSize() {
    LOG_TRACE(LogClass, "called");
    return State::InternalSize(CurrentConsoleMode());
}

} // namespace Libraries::GnmDriver

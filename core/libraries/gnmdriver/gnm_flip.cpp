// The prepare-flip rewrite: the game's 64-dword flip request becomes the
// buffer-busy label write, the flip-ready marker and the game's own label
// write or end-of-pipe event.
#include <array>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_driver_state.h"

namespace Libraries::GnmDriver {

namespace {

// Rewrites the last 64 dwords of a command buffer in place, once the video output has accepted the
// flip. PatchFlipRequest copies the request out, looks up its kind, submits the flip through the
// installed FlipTarget and then lays down the packets, with WriteTail adding the part that depends
// on the kind. The target is shared through an atomic pointer that starts at a default which
// refuses flips.
constexpr const char* LogClass = "Lib.GnmDriver";
constexpr u32 FlipReadyMarker = 0x68750776;
constexpr u32 WriteDataHeader = 0xC0033700;
constexpr u32 WriteDataToMemory = 0x500;
constexpr u32 EventWriteEopHeader = 0xC0044700;
constexpr s32 LabelAddressOk = 16;

enum class FlipKind : u32 {
    Plain = PrepareFlipPlain,
    WithLabel = 0x68750778,
    WithInterrupt = 0x68750780,
    WithInterruptLabel = 0x68750781,
};

// The marker NOP of each kind: it runs up to the game's own packet.
struct KindLayout {
    FlipKind kind;
    u32 marker_header;
};
// Each marker starts at dword 5, and a type-3 header's count field is the packet length minus two.
// WithLabel has 0x34, or 52, so 54 dwords: 5 + 54 = 59, exactly where WriteTail starts.
constexpr std::array<KindLayout, 4> Layouts{{
    {FlipKind::Plain, 0xC0391000},
    {FlipKind::WithLabel, 0xC0341000},
    {FlipKind::WithInterrupt, 0xC0331000},
    {FlipKind::WithInterruptLabel, 0xC0331000},
}};

const KindLayout* LayoutOf(u32 kind) {
    for (const KindLayout& layout : Layouts) {
        if (static_cast<u32>(layout.kind) == kind) {
            return &layout;
        }
    }
    return nullptr;
}

s32 VideoOutMissing(s32, u32, u32, s64, void**) {
    LOG_ERROR(LogClass, "no video output to flip on");
    return static_cast<s32>(0x8029000B);
}
s32 NoLabels(s32, u64*) {
    return 0;
}
// VideoOutMissing fails first, so PatchFlipRequest returns before it would ask NoLabels for an
// address.
constexpr FlipTarget NoVideoOut{VideoOutMissing, NoLabels};
std::atomic<const FlipTarget*> g_flip_target{&NoVideoOut};

// Holds dwords 1 to 6 by value, because the label write and the marker overwrite them before
// WriteTail needs them.
struct Request {
    u32 kind, label_lo, label_hi, label_value, event_type, event_bits;
};

void WriteTail(u32* p, const Request& r) {
    // The masks keep both inputs inside their six-bit fields: type 0x14 with bits 3 gives 0x14 +
    // 0x500 + 0x3000 = 0x3514.
    const u32 event_control = (r.event_type & 0x3F) + 0x500 + ((r.event_bits & 0x3F) << 12);
    switch (static_cast<FlipKind>(r.kind)) {
    case FlipKind::Plain:
        break;
    case FlipKind::WithLabel:
        p[59] = WriteDataHeader;
        p[60] = WriteDataToMemory;
        p[61] = r.label_lo & ~3u;
        p[62] = r.label_hi;
        p[63] = r.label_value;
        break;
    case FlipKind::WithInterrupt:
        p[58] = EventWriteEopHeader;
        p[59] = event_control;
        p[60] = 0;
        p[61] = 0x01000000;
        p[62] = 0;
        p[63] = 0;
        break;
    case FlipKind::WithInterruptLabel:
        p[58] = EventWriteEopHeader;
        p[59] = event_control;
        p[60] = r.label_lo & ~3u;
        // The address gets only the low 16 bits here, since the upper half of this dword carries
        // the flags.
        p[61] = (r.label_hi & 0xFFFF) | 0x22000000;
        p[62] = r.label_value;
        p[63] = 0;
        break;
    }
}

} // namespace

// Null restores the refusing default, so the stored pointer is never null. The target must outlive
// its installation.
void SetFlipTarget(const FlipTarget* target) {
    g_flip_target.store(target != nullptr ? target : &NoVideoOut);
}

s32 PatchFlipRequest(u32* cmdbuf, u32 size_dw, u32 port_handle, u32 buffer_index, u32 flip_mode,
                     s64 flip_arg) {
    // The request is the tail of the buffer, so size_dw must be at least 64.
    u32* const p = cmdbuf + (size_dw - FlipPacketDwords);
    ASSERT_MSG(p[0] == FlipPacketHeader, "Can't find `prepareFlip` packet");
    const Request r{p[1], p[2], p[3], p[4], p[5], p[6]};
    const KindLayout* layout = LayoutOf(r.kind);
    // The rest of an unknown request would run as packets.
    if (layout == nullptr) {
        LOG_ERROR(LogClass, "unknown flip request kind {:#x}", r.kind);
        return ErrorSubmitArgs;
    }
    ASSERT_MSG(r.kind != static_cast<u32>(FlipKind::WithLabel) || (r.label_lo & 3) == 0,
               "Invalid flip packet");
    ASSERT_MSG(buffer_index != 0xFFFFFFFF, "Invalid VO buffer index");
    const FlipTarget& target = *g_flip_target.load();
    // Submitted before anything is rewritten, so a refused flip leaves the request as the game
    // wrote it.
    if (const s32 result = target.submit_eop_flip(static_cast<s32>(port_handle), buffer_index,
                                                  flip_mode, flip_arg, nullptr);
        result != 0) {
        LOG_ERROR(LogClass, "Flip request failed");
        return result;
    }
    u64 labels = 0;
    ASSERT_MSG(target.buffer_label_address(static_cast<s32>(port_handle), &labels) ==
                   LabelAddressOk,
               "sceVideoOutGetBufferLabelAddress call failed");
    const u64 busy_label = (labels + u64{buffer_index} * 8) & ~3ull;
    p[0] = WriteDataHeader;
    p[1] = WriteDataToMemory;
    p[2] = static_cast<u32>(busy_label);
    p[3] = static_cast<u32>(busy_label >> 32);
    p[4] = 1;
    p[5] = layout->marker_header;
    p[6] = FlipReadyMarker;
    WriteTail(p, r);
    return 0;
}

} // namespace Libraries::GnmDriver

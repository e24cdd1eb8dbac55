/*
 * Chooses how a colour pass begins: load, clear to zero, or clear to the register colour. Decide
 * records a fast clear first, then asks ForcedClear, and uses the register clear only when nothing
 * is forced. The three address tables are filled through Lookup and persist across frames, so
 * results depend on passes arriving in recording order with a frame number that rises by one.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_render_clears.h"

#include <algorithm>

#include "common/log.h"

namespace Vulkan {

namespace {
constexpr u32 NumberTypeFloat = 7;
constexpr u32 FormatColor8 = 1;

bool FloatTarget(const RenderClears::Target& target) {
    return target.number_type == NumberTypeFloat && target.format != FormatColor8;
}

// Overload resolution picks this one for tables of bare addresses, so Lookup handles them and
// struct entries with the same loop.
u64& AddressOf(u64& entry) {
    return entry;
}
template <typename Entry>
u64& AddressOf(Entry& entry) {
    return entry.address;
}
} // namespace

RenderClears& RenderClears::Process() {
    static RenderClears tables;
    return tables;
}

bool RenderClears::IsSmall(const Target& target) {
    return FloatTarget(target) && target.width <= 960 && target.height <= 400 &&
           !(target.width == 1 && target.height == 1);
}

// A control value of 0x40000101 passes: src 1, comb 0, dst 1 and bit 30 set.
bool RenderClears::IsAccumulation(const Target& target) {
    const u32 control = target.blend_control;
    const u32 src = control & 0x1F;
    const u32 comb = (control >> 5) & 7;
    const u32 dst = (control >> 8) & 0x1F;
    const bool enable = (control >> 30) & 1;
    return !target.blend_bypass && enable && comb == 0 && dst == 1 && (src == 1 || src == 4) &&
           target.width == 1920 && FloatTarget(target);
}

template <typename Entry, std::size_t N>
Entry* RenderClears::Lookup(std::array<Entry, N>& table, u64 address, bool& reported,
                            const char* name) {
    for (Entry& entry : table) {
        u64& slot = AddressOf(entry);
        if (slot == address) {
            return &entry;
        }
        // Entries are never removed, so the first zero slot ends the used part and the address
        // cannot lie further on.
        if (slot == 0) {
            slot = address;
            if constexpr (!std::is_same_v<Entry, u64>) {
                if constexpr (requires { entry.last_frame; }) {
                    // NoFrame differs from real frame numbers, so a new entry never looks already
                    // used in this frame.
                    entry.last_frame = NoFrame;
                } else {
                    entry.frame = NoFrame;
                }
            }
            return &entry;
        }
    }
    if (!reported) {
        reported = true;
        LOG_WARNING("Render.Vulkan",
                    "Render target clear table '{}' is full: new targets are "
                    "loaded, not cleared",
                    name);
    }
    return nullptr;
}

void RenderClears::NoteFastCleared(u64 address) {
    Lookup(cmask_rts, address, cmask_full_reported, "cmask_rts");
}

bool RenderClears::ForcedClear(const Target& target, u64 frame) {
    bool repeat = false;
    const bool fast_cleared =
        std::find(cmask_rts.begin(), cmask_rts.end(), target.address) != cmask_rts.end();
    if (IsAccumulation(target) && !fast_cleared) {
        if (Use* use = Lookup(rt_use, target.address, use_full_reported, "rt_use")) {
            // First seen in frame 10 the count is 1; in frame 11 it becomes 2 and the target
            // repeats. A second pass in frame 11 drops it to 1, which frame 12 raises to 2 again.
            use->count = use->last_frame == frame - 1 ? use->count + 1 : 1;
            use->last_frame = frame;
            repeat = use->count >= 2;
        }
    }
    if (!IsSmall(target) && !repeat) {
        return false;
    }
    Forced* forced = Lookup(forced_clear, target.address, forced_full_reported, "forced_clear");
    if (forced == nullptr) {
        return false;
    }
    // Later passes in the same frame must load, or they would wipe what the first one drew.
    const bool first = forced->frame != frame;
    forced->frame = frame;
    return first;
}

RenderClears::Decision RenderClears::Decide(const Target& target, u64 frame, bool fast_cleared) {
    if (fast_cleared) {
        // Noted before ForcedClear runs, so an accumulation target is already excluded in this
        // very pass; small targets are still forced.
        NoteFastCleared(target.address);
    }
    if (ForcedClear(target, frame)) {
        return {true, false};
    }
    return {fast_cleared, fast_cleared};
}

u32 RenderClears::ExhaustionReports() const {
    return u32(cmask_full_reported) + u32(use_full_reported) + u32(forced_full_reported);
}

} // namespace Vulkan

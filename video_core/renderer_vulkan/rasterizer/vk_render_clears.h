#pragma once
// Which colour passes begin with a clear to zero rather than a load: small
// float targets at their first pass of a frame, and full-width additive
// accumulation targets reused from the previous frame that the guest never
// fast-clears. The tables are fixed-size and only grow; a full table makes
// its decision false, and says so once.

#include <array>
#include <atomic>

#include "common/types.h"

namespace Vulkan {

class RenderClears {
public:
    struct Target {
        u64 address = 0;
        u32 width = 0;
        u32 height = 0;
        u32 number_type = 0; // CB_COLORi_INFO.NUMBER_TYPE
        u32 format = 0;      // CB_COLORi_INFO.FORMAT
        bool blend_bypass = false;
        u32 blend_control = 0; // CB_BLENDi_CONTROL
    };

    // The process-wide tables, used from the draw-recording thread only.
    static RenderClears& Process();

    static bool IsSmall(const Target& target);
    static bool IsAccumulation(const Target& target);

    // A fast clear was seen on the target: it is never force-cleared again.
    void NoteFastCleared(u64 address);
    // True when the pass into the target in frame `frame` clears to zero.
    bool ForcedClear(const Target& target, u64 frame);

    struct Decision {
        bool clear = false;         // the pass begins with a clear
        bool from_register = false; // to the target's register clear colour, else zero
    };
    // The pass into the target in frame `frame`; fast_cleared: the target's
    // CMASK clear bit for the rendered slice was set (and is now consumed).
    Decision Decide(const Target& target, u64 frame, bool fast_cleared);

    // Exhaustion reports issued (one per table at most).
    u32 ExhaustionReports() const;

private:
    struct Use {
        u64 address = 0;
        u64 last_frame = 0;
        u32 count = 0;
    };
    struct Forced {
        u64 address = 0;
        u64 frame = 0;
    };
    static constexpr u64 NoFrame = ~u64{0};
    template <typename Entry, std::size_t N>
    Entry* Lookup(std::array<Entry, N>& table, u64 address, bool& reported, const char* name);

    std::array<u64, 32> cmask_rts{};
    std::array<Use, 64> rt_use{};
    std::array<Forced, 16> forced_clear{};
    bool cmask_full_reported = false;
    bool use_full_reported = false;
    bool forced_full_reported = false;
};

} // namespace Vulkan

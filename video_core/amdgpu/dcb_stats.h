#pragma once
// Command-buffer statistics (TARVEX_DCB_STATS): each graphics task classifies
// its buffer at start; about every 5 seconds a summary is printed for
// submitted and for nested buffers.

#include <array>
#include <chrono>
#include <span>

#include "common/types.h"

namespace AmdGpu {

struct DcbStatsSet {
    u64 buffers = 0;
    u64 buffers_with_draws = 0;
    u64 draws = 0;
    u64 dispatches = 0;
    u64 max_draws = 0;
    u64 indirect_buffers = 0;
    u64 words = 0;
    u64 clear_state_buffers = 0; // buffers with draws that clear state first
    u64 ctx_regs_before_draw = 0;
    u64 sh_regs_before_draw = 0;
    // Draws per buffer: 0, 1-9, 10-99, 100-499, 500-1999, 2000+.
    std::array<u64, 6> histogram{};
};

class DcbStats {
public:
    using Clock = std::chrono::steady_clock;

    explicit DcbStats(Clock::time_point start) : last_print{start} {}

    // Depth 0: submitted buffers; 1 and more: nested ones.
    void Classify(std::span<const u32> dcb, u32 depth);

    // Prints both summary lines to standard output and starts a new period
    // when 5 seconds or more passed since the last print. True when printed.
    bool PrintIfDue(Clock::time_point now);

    const DcbStatsSet& Submitted() const { return sets[0]; }
    const DcbStatsSet& Indirect() const { return sets[1]; }

private:
    std::array<DcbStatsSet, 2> sets{};
    Clock::time_point last_print;
};

// The command processor's hook at the start of a graphics task: nothing
// unless TARVEX_DCB_STATS is on; prints only at the start of a depth-0 task.
void NoteDcbStats(std::span<const u32> dcb, u32 depth);

} // namespace AmdGpu

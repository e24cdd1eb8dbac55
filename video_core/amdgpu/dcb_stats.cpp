/*
 * Measures what graphics command buffers consist of: draws, dispatches, nested buffers and the
 * register setup ahead of the first draw. NoteDcbStats hands a buffer to Classify, which walks the
 * packet headers without executing anything and adds the totals to one of two sets, chosen by
 * depth. After a depth-0 buffer, PrintIfDue prints and clears both sets if the period is over. The
 * counters have no lock, so the calls must stay on one thread.
 */
#include "video_core/amdgpu/dcb_stats.h"

#include <algorithm>
#include <cstdio>

#include "common/emulator_settings.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

namespace {

bool IsDraw(u32 opcode) {
    switch (opcode) {
    case 0x24: // DrawIndirect
    case 0x25: // DrawIndexIndirect
    case 0x27: // DrawIndex2
    case 0x2C: // DrawIndirectMulti
    case 0x2D: // DrawIndexAuto
    case 0x35: // DrawIndexOffset2
    case 0x38: // DrawIndexIndirectMulti
    case 0x9D: // DrawIndexIndirectCountMulti
        return true;
    default:
        return false;
    }
}

// Upper bounds are exclusive: 99 draws land in bucket 2, 100 in bucket 3. The limits must match
// the labels PrintSet prints.
u32 HistogramBucket(u64 draws) {
    if (draws == 0) {
        return 0;
    }
    if (draws < 10) {
        return 1;
    }
    if (draws < 100) {
        return 2;
    }
    if (draws < 500) {
        return 3;
    }
    return draws < 2000 ? 4 : 5;
}

void PrintSet(const char* name, const DcbStatsSet& s, double seconds) {
    // The floor of 1 avoids dividing by zero when no buffer drew. 450 clears in 500 buffers with
    // draws print as 90%.
    const double with_draws = double(std::max<u64>(s.buffers_with_draws, 1));
    std::printf(
        "DCB stats %s: %.0f buffers/s (%.0f with draws), %.0f draws/s, %.0f dispatches/s, "
        "max %llu draws in one buffer, %.0f IBs/s, %.0f kdw/s; draw buffers: %.0f%% start "
        "with ClearState, %.0f ctx + %.0f sh reg writes before first draw; draws/buffer "
        "hist 0:%llu 1-9:%llu 10-99:%llu 100-499:%llu 500-1999:%llu 2000+:%llu\n",
        name, double(s.buffers) / seconds, double(s.buffers_with_draws) / seconds,
        double(s.draws) / seconds, double(s.dispatches) / seconds,
        static_cast<unsigned long long>(s.max_draws), double(s.indirect_buffers) / seconds,
        double(s.words) / seconds / 1000.0, 100.0 * double(s.clear_state_buffers) / with_draws,
        double(s.ctx_regs_before_draw) / with_draws, double(s.sh_regs_before_draw) / with_draws,
        static_cast<unsigned long long>(s.histogram[0]),
        static_cast<unsigned long long>(s.histogram[1]),
        static_cast<unsigned long long>(s.histogram[2]),
        static_cast<unsigned long long>(s.histogram[3]),
        static_cast<unsigned long long>(s.histogram[4]),
        static_cast<unsigned long long>(s.histogram[5]));
}

} // namespace

void DcbStats::Classify(std::span<const u32> dcb, u32 depth) {
    DcbStatsSet& set = sets[depth == 0 ? 0 : 1];
    set.words += dcb.size();

    // Tallied per buffer first, because the maximum, the histogram and the setup averages depend
    // on the buffer's final draw count.
    u64 draws = 0;
    u64 dispatches = 0;
    u64 indirect = 0;
    bool clear_state = false;
    u64 ctx_regs = 0;
    u64 sh_regs = 0;
    while (!dcb.empty()) {
        const PM4Header header{dcb[0]};
        // A type-2 packet is a single filler word without a body.
        if (header.Type() == 2) {
            dcb = dcb.subspan(1);
            continue;
        }
        // Other packet types end the walk; what was counted up to here still goes into the set.
        if (header.Type() != 3) {
            break;
        }
        const u32 opcode = header.type3.opcode;
        const u32 body = header.type3.BodyWords();
        if (IsDraw(opcode)) {
            ++draws;
        } else if (opcode == 0x15 || opcode == 0x16) {
            ++dispatches;
        } else if (opcode == 0x3F) {
            ++indirect;
        } else if (draws == 0) {
            // The first body word is the register offset and the rest are values, so a 4-word body
            // counts as 3 registers.
            const u64 values = body > 0 ? body - 1 : 0;
            if (opcode == 0x12) {
                clear_state = true;
            } else if (opcode == 0x69) {
                ctx_regs += values;
            } else if (opcode == 0x76) {
                sh_regs += values;
            }
        }
        // A packet longer than the rest ends the buffer, as in the walk.
        if (header.type3.NumWords() > dcb.size()) {
            break;
        }
        dcb = dcb.subspan(header.type3.NumWords());
    }

    ++set.buffers;
    set.draws += draws;
    set.dispatches += dispatches;
    set.indirect_buffers += indirect;
    set.max_draws = std::max(set.max_draws, draws);
    if (draws > 0) {
        ++set.buffers_with_draws;
        set.clear_state_buffers += clear_state ? 1 : 0;
        set.ctx_regs_before_draw += ctx_regs;
        set.sh_regs_before_draw += sh_regs;
    }
    ++set.histogram[HistogramBucket(draws)];
}

bool DcbStats::PrintIfDue(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - last_print).count();
    // Returning early keeps the counters growing, and it guarantees PrintSet a divisor of at least
    // 5.
    if (seconds < 5.0) {
        return false;
    }
    PrintSet("submitted", sets[0], seconds);
    PrintSet("indirect", sets[1], seconds);
    sets = {};
    last_print = now;
    return true;
}

namespace {
// Touched only by the command-processor thread.
DcbStats g_dcb_stats{DcbStats::Clock::now()};
} // namespace

void NoteDcbStats(std::span<const u32> dcb, u32 depth) {
    // Read once, at the first call; changing the setting later has no effect.
    static const bool enabled = EmulatorSettingsImpl::Flag("TARVEX_DCB_STATS", false);
    if (!enabled) {
        return;
    }
    g_dcb_stats.Classify(dcb, depth);
    if (depth == 0) {
        g_dcb_stats.PrintIfDue(DcbStats::Clock::now());
    }
}

} // namespace AmdGpu

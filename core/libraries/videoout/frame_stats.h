#pragma once
// Per-flip frame statistics on the present thread: flip intervals, reports
// of single slow frames, an optional per-frame CSV trace and a summary every
// five seconds with pacing percentiles.
#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"

namespace Libraries::VideoOut {

// Every process-wide counter the statistics read, by position in the
// counter table.
enum class Stat : u32 {
    // Reset by each summary (per window).
    Compiles,
    CompileNs,
    CompileWaitNs,
    CaptureNs,
    AsyncNs,
    SnapshotNs,
    GuestWaitNs,
    PendingDraws,
    FallbackDispatches,
    RecorderSyncs,
    TickWaitNs,
    RecorderWaitNs,
    HostCopyWaitNs,
    CopyThreadsWaitNs,
    GpuIdleNs,
    HostCopyWaits,
    WriteFaults,
    IndirectPasses,
    IndirectClamped,
    IndirectAnomalies,
    ReducedDraws,
    SceneDraws,
    // Only read (cumulative).
    TranslateNs,
    SpirvNs,
    DriverNs,
    ReadbackWaitNs,
    GcNs,
    ResidentNs,
    ProtectNs,
    ImageCreateNs,
    RefreshNs,
    StagingNs,
    HostWaitNs,
    ReadFaultNs,
    WriteFaultNs,
    CopyNs,
    CopyCpuNs,
    ReadFaults,
    Draws,
    Dispatches,
    Submissions,
    ImagesRegistered,
    GpuUserUs,
    GpuSysUs,
    GpuInvoluntary,
    GpuVoluntary,
    GpuMinorFaults,
    GpuSignalFaults,
    ProtectCalls,
    ProtectPages,
    RevokeCalls,
    RevokePages,
    ImageUploadBytes,
    BufferUploadBytes,
    CopyBytes,
    CopySysUs,
    CopyMinorFaults,
    Count,
};

constexpr u32 kStatCount = static_cast<u32>(Stat::Count);
// Stats before this one are per window.
constexpr u32 kFirstCumulative = static_cast<u32>(Stat::TranslateNs);

// Where each counter lives; a null entry reads as 0 (its owner is not part
// of this build).
using StatTable = std::array<std::atomic<u64>*, kStatCount>;
using StatValues = std::array<u64, kStatCount>;

// The process-wide table over PortStats and the pipeline counters.
const StatTable& ProcessStats();

struct PacingSummary {
    size_t samples;
    f64 median;
    f64 stddev;
    f64 p95;
    f64 p99;
    u32 over; // intervals strictly above 1.5 x median
};

// Pacing figures of a window; none with 2 or fewer intervals.
std::optional<PacingSummary> SummarizePacing(std::span<const f64> intervals);

constexpr f64 kStallMs = 40.0;
constexpr u32 kMaxStallsPerWindow = 10;
constexpr s64 kWindowNs = 5'000'000'000;

class FrameStats {
public:
    struct Options {
        const StatTable* stats;
        std::FILE* out;         // report lines
        const char* trace_path; // null or empty: no trace
        u32 vblank_hz;
    };

    explicit FrameStats(const Options& options);
    ~FrameStats();
    FrameStats(const FrameStats&) = delete;
    FrameStats& operator=(const FrameStats&) = delete;

    // One performed flip (number flip, counted from 1) at steady time now_ns.
    void OnFlip(u64 flip, s64 now_ns);

    bool TraceOpen() const { return trace != nullptr; }
    u32 StallsShown() const { return stalls_shown; }

private:
    StatValues Read() const;
    void OpenTrace();
    void WriteTrace(u64 flip, f64 interval_ms, const StatValues& now);
    void ReportStall(f64 interval_ms, const StatValues& now, u64 gpu_cpu_100ns);
    void Summarize(s64 now_ns, const StatValues& now);
    void StopTrace(const char* what);
    u64 Delta(const StatValues& now, Stat stat) const;

    Options options;
    std::FILE* trace = nullptr;
    std::vector<char> trace_buffer;
    bool primed = false;
    s64 window_start_ns = 0;
    s64 last_flip_ns = 0;
    std::vector<f64> intervals;
    f64 worst_ms = 0.0;
    u32 frames = 0;
    u32 stalls_shown = 0;
    StatValues flip_base{};
    StatValues window_base{};
    u64 gpu_cpu_base_100ns = 0;
};

// The GPU thread's user plus kernel time in 100 ns units; 0 when it cannot be
// read.
u64 GpuThreadCpu100ns();

} // namespace Libraries::VideoOut

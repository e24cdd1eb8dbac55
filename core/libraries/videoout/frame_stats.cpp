/*
 * Turns the times of performed flips and a table of shared counters into text reports and an
 * optional CSV trace. OnFlip drives it all: it measures the interval since the last flip, reads
 * the counters once, writes the trace row and perhaps a stall report, then moves the per-flip
 * baselines forward. Once a window of five seconds has passed it calls Summarize, which zeroes the
 * per-window counters and compares the cumulative ones with their values at the last summary. The
 * object's own state has no lock, so flips must be reported from one thread at a time; the
 * counters are atomics that other threads may raise meanwhile.
 */
#include "core/libraries/videoout/frame_stats.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <ctime>

#include "common/port_stats.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"
#include "video_core/renderer_vulkan/device/vk_wait_diagnostics.h"

namespace Libraries::VideoOut {

namespace {

// Size of the buffer handed to stdio for the trace, so that most rows cost a memory copy on the
// flip path and not a write to the file.
constexpr size_t kTraceBufferBytes = 64 * 1024;

// Nanoseconds to milliseconds with the fraction kept: 2,500,000 gives 2.5.
constexpr f64 Ms(u64 ns) {
    return static_cast<f64>(ns) / 1'000'000.0;
}

// The enumerator's value is the position in StatTable and StatValues, so reordering Stat moves a
// counter in both.
constexpr u32 Index(Stat stat) {
    return static_cast<u32>(stat);
}

// Most counters kept by the pipeline cache are not part of this build yet;
// their entries stay null and read as 0.
StatTable MakeProcessStats() {
    using namespace PortStats;
    // Value initialisation makes the entries null first, so a stat that gets no set call reads as
    // 0 instead of through a wild pointer.
    StatTable table{};
    // Keeps the counter's address, not its value, so a counter entered here must live as long as
    // the table does.
    const auto set = [&table](Stat stat, std::atomic<u64>& counter) {
        table[Index(stat)] = &counter;
    };
    set(Stat::RecorderSyncs, Vulkan::Scheduler::direct_recordings);
    set(Stat::TickWaitNs, tick_wait_ns);
    set(Stat::RecorderWaitNs, sync_recording_ns);
    set(Stat::HostCopyWaitNs, host_copies_wait_ns);
    set(Stat::CopyThreadsWaitNs, copy_threads_wait_ns);
    set(Stat::GpuIdleNs, gpu_idle_ns);
    set(Stat::HostCopyWaits, host_copy_waits);
    set(Stat::WriteFaults, tracker_faults);
    set(Stat::IndirectPasses, indirect_clamp_passes);
    set(Stat::IndirectClamped, indirect_records_clamped);
    set(Stat::IndirectAnomalies, indirect_anomalies);
    set(Stat::ReducedDraws, reduced_draws);
    set(Stat::SceneDraws, scene_draws);
    set(Stat::ReadbackWaitNs, t_readback_wait);
    set(Stat::GcNs, t_gc);
    set(Stat::ResidentNs, t_resident);
    set(Stat::ProtectNs, t_protect);
    set(Stat::ImageCreateNs, t_image_create);
    set(Stat::RefreshNs, t_refresh);
    set(Stat::StagingNs, t_staging);
    set(Stat::HostWaitNs, t_host_wait);
    set(Stat::ReadFaultNs, t_read_faults);
    set(Stat::WriteFaultNs, t_write_faults);
    set(Stat::CopyNs, t_copy);
    set(Stat::CopyCpuNs, t_copy_cpu);
    set(Stat::ReadFaults, read_faults);
    set(Stat::Draws, draws);
    set(Stat::Dispatches, dispatches);
    set(Stat::Submissions, submissions);
    set(Stat::ImagesRegistered, images_registered);
    set(Stat::GpuUserUs, gpu_user_us);
    set(Stat::GpuSysUs, gpu_sys_us);
    set(Stat::GpuInvoluntary, gpu_invol_switches);
    set(Stat::GpuVoluntary, gpu_vol_switches);
    set(Stat::GpuMinorFaults, gpu_minor_faults);
    set(Stat::GpuSignalFaults, gpu_signal_faults);
    set(Stat::ProtectCalls, protect_calls);
    set(Stat::ProtectPages, protect_pages);
    set(Stat::RevokeCalls, protect_revoke_calls);
    set(Stat::RevokePages, protect_revoke_pages);
    set(Stat::ImageUploadBytes, image_upload_bytes);
    set(Stat::BufferUploadBytes, buffer_upload_bytes);
    set(Stat::CopyBytes, copy_bytes);
    set(Stat::CopySysUs, copy_sys_us);
    set(Stat::CopyMinorFaults, copy_minflt);
    set(Stat::DriverNs, Vulkan::g_port_pipeline_driver_ns);
    set(Stat::Compiles, Vulkan::g_port_compiles);
    set(Stat::CompileNs, Vulkan::g_port_compile_ns);
    set(Stat::TranslateNs, Vulkan::g_port_translate_ns);
    set(Stat::SpirvNs, Vulkan::g_port_emit_ns);
    set(Stat::CompileWaitNs, Vulkan::g_port_compile_wait_ns);
    set(Stat::CaptureNs, Vulkan::g_port_capture_ns);
    set(Stat::AsyncNs, Vulkan::g_port_async_ns);
    set(Stat::SnapshotNs, Vulkan::g_port_snapshot_ns);
    set(Stat::GuestWaitNs, Vulkan::g_port_guest_wait_ns);
    set(Stat::PendingDraws, Vulkan::g_port_pending_draws);
    set(Stat::FallbackDispatches, Vulkan::g_port_fallback_dispatches);
    return table;
}

// The trace's columns after frame and frame_ms, as increases since the
// previous flip.
constexpr std::array kTraceColumns{
    Stat::CompileWaitNs,    Stat::ReadbackWaitNs,    Stat::TickWaitNs, Stat::RecorderWaitNs,
    Stat::HostCopyWaitNs,   Stat::TranslateNs,       Stat::SpirvNs,    Stat::DriverNs,
    Stat::ImageUploadBytes, Stat::BufferUploadBytes,
};

// The names must stay in the order of kTraceColumns, after the flip number and the interval. A new
// column needs a change in three places: the array, this header, and the format with its arguments
// in WriteTrace.
constexpr const char* kTraceHeader =
    "frame,frame_ms,compile_wait_ns,readback_wait_ns,gpu_tick_wait_ns,recorder_wait_ns,"
    "host_copy_wait_ns,translate_ns,spirv_ns,driver_ns,image_upload_bytes,buffer_upload_bytes\n";

} // namespace

const StatTable& ProcessStats() {
    // Built on the first call and kept until exit, so a pointer to it stored in
    // FrameStats::Options stays valid.
    static const StatTable table = MakeProcessStats();
    return table;
}

// Works on a sorted copy, which leaves the caller's intervals in flip order and turns the median
// and percentiles into plain index lookups.
std::optional<PacingSummary> SummarizePacing(std::span<const f64> intervals) {
    const size_t n = intervals.size();
    if (n <= 2) {
        return std::nullopt;
    }
    std::vector<f64> sorted(intervals.begin(), intervals.end());
    std::sort(sorted.begin(), sorted.end());
    PacingSummary s{};
    s.samples = n;
    // With an even number of samples this is the upper of the two middle values, not their
    // average: for 4 samples it is sorted[2].
    s.median = sorted[n / 2];
    // The limit follows the window's own median, so it fits any frame rate: with a median of 16 ms
    // an interval of 25 ms counts, while one of exactly 24 ms does not.
    s.over = static_cast<u32>(
        std::count_if(sorted.begin(), sorted.end(), [&](f64 v) { return v > 1.5 * s.median; }));
    f64 sum = 0.0;
    f64 sum_sq = 0.0;
    for (const f64 v : sorted) {
        sum += v;
        sum_sq += v * v;
    }
    const f64 mean = sum / static_cast<f64>(n);
    // The mean of the squares less the square of the mean. With nearly equal intervals rounding
    // can push that just below zero, and without the max the square root would be NaN.
    s.stddev = std::sqrt(std::max(0.0, sum_sq / static_cast<f64>(n) - mean * mean));
    // Integer division picks the rank: 300 samples give index 297 here and 285 for p95. For a
    // short window it reaches the largest value, as 3 samples give index 2.
    s.p99 = sorted[std::min(n * 99 / 100, n - 1)];
    s.p95 = sorted[std::min(n * 95 / 100, n - 1)];
    return s;
}

u64 GpuThreadCpu100ns() {
    const u32 tid = PortStats::gpu_thread_id.load(std::memory_order_relaxed);
    // Zero stands for no thread recorded. It has to be caught here because the kernel takes a
    // thread id of 0 in such a clock id as the calling thread, whose time would then be returned.
    if (tid == 0) {
        return 0;
    }
    // The kernel's CPU-time clock of one thread of this process, named by its
    // thread id (a per-thread clock of the scheduler's time).
    const clockid_t clock = static_cast<clockid_t>((~static_cast<clockid_t>(tid) << 3) | 6);
    timespec ts{};
    // Fails, for example, when the recorded thread has ended; the caller then sees 0, which can be
    // lower than its previous reading.
    if (clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    // Whole seconds and the remainder are joined before the division: 1.5 s is 1,500,000,000 ns
    // and gives 15,000,000 units.
    return (static_cast<u64>(ts.tv_sec) * 1'000'000'000 + static_cast<u64>(ts.tv_nsec)) / 100;
}

FrameStats::FrameStats(const Options& options_) : options{options_} {
    // Room for a five-second window at up to about 200 flips a second, so that push_back seldom
    // has to allocate during a flip.
    intervals.reserve(1024);
}

FrameStats::~FrameStats() {
    // Closing writes out the rows still buffered, so a full disk may show up only here. It must
    // happen in the destructor's body, while trace_buffer still exists.
    if (trace != nullptr && std::fclose(trace) != 0) {
        std::perror("Frame trace: close failed");
    }
}

// The counters are loaded one after another with relaxed order, so the result is not a picture of
// one instant; related counters can differ by work that finished in between.
StatValues FrameStats::Read() const {
    StatValues values{};
    for (u32 i = 0; i < kStatCount; ++i) {
        const std::atomic<u64>* counter = (*options.stats)[i];
        values[i] = counter != nullptr ? counter->load(std::memory_order_relaxed) : 0;
    }
    return values;
}

// An unsigned difference, right only while the baseline is not above the current value. Summarize
// zeroes the baselines of the counters it resets for this reason.
u64 FrameStats::Delta(const StatValues& now, Stat stat) const {
    return now[Index(stat)] - flip_base[Index(stat)];
}

// Called once, on the first flip. If the file can't be opened, trace stays null, the later flips
// skip the trace and no new attempt is made. An existing file is overwritten.
void FrameStats::OpenTrace() {
    if (options.trace_path == nullptr || options.trace_path[0] == '\0') {
        return;
    }
    trace = std::fopen(options.trace_path, "w");
    if (trace == nullptr) {
        std::perror("Frame trace: cannot open output");
        return;
    }
    trace_buffer.resize(kTraceBufferBytes);
    // setvbuf has to come before the first output on the stream. The stream keeps the pointer, so
    // trace_buffer must not be resized or freed while the file is open.
    std::setvbuf(trace, trace_buffer.data(), _IOFBF, trace_buffer.size());
    if (std::fputs(kTraceHeader, trace) < 0) {
        StopTrace("Frame trace: write failed; capture stopped");
    }
}

// Needs an open trace. The message comes first because fclose can change errno; the null pointer
// then keeps later flips and the destructor away from the closed stream.
void FrameStats::StopTrace(const char* what) {
    std::perror(what);
    std::fclose(trace);
    trace = nullptr;
}

// Measures against flip_base, so it has to run before OnFlip moves that baseline to the current
// values.
void FrameStats::WriteTrace(u64 flip, f64 interval_ms, const StatValues& now) {
    if (trace == nullptr) {
        return;
    }
    std::array<unsigned long long, kTraceColumns.size()> d{};
    for (size_t i = 0; i < kTraceColumns.size(); ++i) {
        d[i] = Delta(now, kTraceColumns[i]);
    }
    // The stream is buffered, so a failure reported here may belong to rows accepted some flips
    // earlier.
    if (std::fprintf(trace, "%llu,%.6f,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu\n",
                     static_cast<unsigned long long>(flip), interval_ms, d[0], d[1], d[2], d[3],
                     d[4], d[5], d[6], d[7], d[8], d[9]) < 0) {
        StopTrace("Frame trace: write failed; capture stopped");
    }
}

// Explains one slow frame by what the counters gained since the previous flip. Like the trace row,
// it depends on the baselines still being those of that flip.
void FrameStats::ReportStall(f64 interval_ms, const StatValues& now, u64 gpu_cpu_100ns) {
    std::FILE* out = options.out;
    const auto d = [&](Stat stat) { return Delta(now, stat); };
    const auto ms = [&](Stat stat) { return Ms(d(stat)); };
    const auto ull = [&](Stat stat) { return static_cast<unsigned long long>(d(stat)); };
    // The reading can be below its baseline, for instance when it failed and came back as 0; the
    // test keeps the unsigned subtraction from wrapping. At 10,000 units of 100 ns to a
    // millisecond, 250,000 units print as 25.0 ms.
    const f64 cpu_ms = gpu_cpu_100ns >= gpu_cpu_base_100ns
                           ? static_cast<f64>(gpu_cpu_100ns - gpu_cpu_base_100ns) / 10'000.0
                           : 0.0;
    std::fprintf(out,
                 "Stall: %.1f ms frame; waits: readback %.1f ms, GPU ticks %.1f ms, recorder "
                 "%.1f ms, host copies %.1f ms; %llu compiles %.1f ms (translate %.1f, SPIR-V "
                 "%.1f, driver %.1f); GC %.1f ms\n",
                 interval_ms, ms(Stat::ReadbackWaitNs), ms(Stat::TickWaitNs),
                 ms(Stat::RecorderWaitNs), ms(Stat::HostCopyWaitNs), ull(Stat::Compiles),
                 ms(Stat::CompileNs), ms(Stat::TranslateNs), ms(Stat::SpirvNs), ms(Stat::DriverNs),
                 ms(Stat::GcNs));
    std::fprintf(out, "       fault handlers: %llu read faults %.1f ms, write faults %.1f ms\n",
                 ull(Stat::ReadFaults), ms(Stat::ReadFaultNs), ms(Stat::WriteFaultNs));
    std::fprintf(out,
                 "       GPU thread on CPU %.1f ms; %llu images registered, %.1f MB image "
                 "uploads, %.1f MB buffer uploads\n",
                 cpu_ms, ull(Stat::ImagesRegistered), d(Stat::ImageUploadBytes) / 1e6,
                 d(Stat::BufferUploadBytes) / 1e6);
    std::fprintf(out,
                 "       %llu draws, %llu dispatches, %llu submissions; GPU thread user %.1f ms, "
                 "kernel %.1f ms, %llu preempted, %llu waits\n",
                 ull(Stat::Draws), ull(Stat::Dispatches), ull(Stat::Submissions),
                 d(Stat::GpuUserUs) / 1000.0, d(Stat::GpuSysUs) / 1000.0, ull(Stat::GpuInvoluntary),
                 ull(Stat::GpuVoluntary));
    std::fprintf(out,
                 "       ms in: resident %.1f, protect %.1f, image create %.1f, image refresh "
                 "%.1f, staging %.1f, waiting for host copies %.1f\n",
                 ms(Stat::ResidentNs), ms(Stat::ProtectNs), ms(Stat::ImageCreateNs),
                 ms(Stat::RefreshNs), ms(Stat::StagingNs), ms(Stat::HostWaitNs));
    std::fprintf(out,
                 "       GPU thread page faults %llu (process %llu), protection faults %llu; "
                 "protect calls %llu (%llu pages), of which write-revoking %llu (%llu pages)\n",
                 ull(Stat::GpuMinorFaults), 0ull, ull(Stat::GpuSignalFaults),
                 ull(Stat::ProtectCalls), ull(Stat::ProtectPages), ull(Stat::RevokeCalls),
                 ull(Stat::RevokePages));
    // The test also protects the division in the last argument. Bytes per nanosecond equal GB per
    // second: 3,000,000 bytes in 1,500,000 ns print as 2.00.
    if (d(Stat::CopyNs) != 0) {
        std::fprintf(out,
                     "       guest copies %.1f MB in %.1f thread-ms, %.1f ms on CPU (kernel %.1f "
                     "ms, %llu page faults in large copies) (%.2f GB/s per thread)\n",
                     d(Stat::CopyBytes) / 1e6, ms(Stat::CopyNs), ms(Stat::CopyCpuNs),
                     d(Stat::CopySysUs) / 1000.0, ull(Stat::CopyMinorFaults),
                     static_cast<f64>(d(Stat::CopyBytes)) / static_cast<f64>(d(Stat::CopyNs)));
    }
}

void FrameStats::OnFlip(u64 flip, s64 now_ns) {
    // The first flip has no predecessor, so it sets the starting points for the window, the
    // counters and the GPU thread's time, and its own interval comes out as 0.
    if (!primed) {
        window_start_ns = now_ns;
        last_flip_ns = now_ns;
        OpenTrace();
        window_base = Read();
        flip_base = window_base;
        gpu_cpu_base_100ns = GpuThreadCpu100ns();
    }
    const f64 interval_ms = static_cast<f64>(now_ns - last_flip_ns) / 1'000'000.0;
    worst_ms = std::max(worst_ms, interval_ms);
    intervals.push_back(interval_ms);
    last_flip_ns = now_ns;

    // Uses primed before it is set below, so the first flip can't count as a stall. The limit is
    // strict, 40.0 ms is not reported, and after ten reports the rest of the window stays quiet.
    const bool stall = primed && stalls_shown < kMaxStallsPerWindow && interval_ms > kStallMs;
    stalls_shown += stall ? 1 : 0;
    primed = true;

    // One reading serves the trace, the stall report and the next baseline, so an increment made
    // while a report is printed goes to the next frame and is not lost between two.
    const StatValues now = Read();
    WriteTrace(flip, interval_ms, now);
    const u64 gpu_cpu = GpuThreadCpu100ns();
    if (stall) {
        ReportStall(interval_ms, now, gpu_cpu);
    }
    // Must follow WriteTrace and ReportStall; moved above them, their differences would all be 0.
    flip_base = now;
    gpu_cpu_base_100ns = gpu_cpu;
    ++frames;

    // Tested only when a flip arrives, so a window lasts at least five seconds and longer when
    // flips are slow. Without flips no summary is printed.
    if (now_ns - window_start_ns >= kWindowNs) {
        Summarize(now_ns, now);
    }
}

// Closes a window: takes its counters, prints the reports and resets the window's state. OnFlip
// must already have stored now as flip_base, because the end of this method corrects that
// baseline.
void FrameStats::Summarize(s64 now_ns, const StatValues& now) {
    // Take the window counters; an increment lands in exactly one window.
    StatValues window{};
    for (u32 i = 0; i < kFirstCumulative; ++i) {
        std::atomic<u64>* counter = (*options.stats)[i];
        window[i] = counter != nullptr ? counter->exchange(0, std::memory_order_relaxed) : 0;
    }
    const auto w = [&](Stat stat) { return window[Index(stat)]; };
    // For counters that are not reset here: the gain since the last summary. It must not be used
    // for a per-window stat, whose stored base does not follow the reset.
    const auto cumulative = [&](Stat stat) {
        return static_cast<f64>(now[Index(stat)] - window_base[Index(stat)]);
    };
    const f64 secs = static_cast<f64>(now_ns - window_start_ns) / 1e9;
    // Dividing nanoseconds by this gives percent of the window. For 5 s it is 50,000,000, so
    // 1,250,000,000 ns of idle time print as 25.0%.
    const f64 pct = secs * 10'000'000.0;
    const f64 fr = static_cast<f64>(frames);
    const f64 draws = cumulative(Stat::Draws);
    const f64 gpu_us = cumulative(Stat::GpuUserUs) + cumulative(Stat::GpuSysUs);
    const auto per_frame = [&](f64 v) { return frames != 0 ? v / fr : 0.0; };
    std::fprintf(
        options.out,
        "Frame stats: %.1f FPS, worst frame %.1f ms (vblank %u Hz); %u shader/pipeline compiles, "
        "%.1f ms; async: capture %.1f ms, workers %.1f ms, sync wait %.1f ms, snapshots %.1f ms, "
        "GPU capture wait %.1f ms, %u pending draws, %u fallback dispatches; %llu recorder "
        "syncs; %.0f read faults/s (%.1f ms), %.0f protect calls/s; %.0f write faults/s; GPU "
        "thread %.2f us/draw, %.0f draws/frame, idle %.1f%%; blocked: recorder %.1f%%, host "
        "copies %.1f%% (%.0f/frame), copy threads %.1f%%, GPU ticks %.1f%%; reduced-size draws "
        "%.0f/frame of %.0f in the scene\n",
        fr / secs, worst_ms, options.vblank_hz, static_cast<u32>(w(Stat::Compiles)),
        Ms(w(Stat::CompileNs)), Ms(w(Stat::CaptureNs)), Ms(w(Stat::AsyncNs)),
        Ms(w(Stat::CompileWaitNs)), Ms(w(Stat::SnapshotNs)), Ms(w(Stat::GuestWaitNs)),
        static_cast<u32>(w(Stat::PendingDraws)), static_cast<u32>(w(Stat::FallbackDispatches)),
        static_cast<unsigned long long>(w(Stat::RecorderSyncs)),
        cumulative(Stat::ReadFaults) / secs, cumulative(Stat::ReadFaultNs) / 1e6,
        cumulative(Stat::ProtectCalls) / secs, static_cast<f64>(w(Stat::WriteFaults)) / secs,
        draws != 0.0 ? gpu_us / draws : 0.0, per_frame(draws), w(Stat::GpuIdleNs) / pct,
        w(Stat::RecorderWaitNs) / pct, w(Stat::HostCopyWaitNs) / pct,
        per_frame(static_cast<f64>(w(Stat::HostCopyWaits))), w(Stat::CopyThreadsWaitNs) / pct,
        w(Stat::TickWaitNs) / pct, per_frame(static_cast<f64>(w(Stat::ReducedDraws))),
        per_frame(static_cast<f64>(w(Stat::SceneDraws))));
    // Printed only when one of the three counters moved, which keeps the line out of windows
    // without such passes.
    if (w(Stat::IndirectPasses) != 0 || w(Stat::IndirectClamped) != 0 ||
        w(Stat::IndirectAnomalies) != 0) {
        std::fprintf(options.out,
                     "Indirect clamp: %llu passes, %llu records clamped, %llu anomalous\n",
                     static_cast<unsigned long long>(w(Stat::IndirectPasses)),
                     static_cast<unsigned long long>(w(Stat::IndirectClamped)),
                     static_cast<unsigned long long>(w(Stat::IndirectAnomalies)));
    }
    // The scheduler's wait sites print their own lines, after ours.
    std::fflush(options.out);
    Vulkan::ReportCompilerStats();
    std::fflush(stdout);
    Vulkan::WaitDiagnostics::Report();
    // Hands the window's rows to the system once per summary, so an abrupt end of the process
    // costs at most the rows since then.
    if (trace != nullptr && std::fflush(trace) != 0) {
        StopTrace("Frame trace: write failed; capture stopped");
    }
    // A window with two flips or fewer has no result, and both pacing lines are left out.
    if (const auto pacing = SummarizePacing(intervals)) {
        std::fprintf(options.out,
                     "Frame pacing: median %.2f ms, stddev %.2f ms, p99 %.2f ms, %u frames over "
                     "1.5x median\n",
                     pacing->median, pacing->stddev, pacing->p99, pacing->over);
        // Scales the count to a minute by the window's real length: 3 long frames in 5 s print as
        // 36.00.
        std::fprintf(options.out,
                     "Frame pacing detail: %zu samples, p95 %.2f ms, %.2f stutters/min (over "
                     "1.5x window median)\n",
                     pacing->samples, pacing->p95, pacing->over * 60.0 / secs);
    }
    std::fflush(options.out);
    intervals.clear();
    window_start_ns = now_ns;
    frames = 0;
    worst_ms = 0.0;
    stalls_shown = 0;
    // The exchange above set these counters back to 0 while flip_base still holds their values
    // from before. Left alone, a base of 7 and a new count of 2 would wrap to a huge number in the
    // next Delta.
    for (u32 i = 0; i < kFirstCumulative; ++i) {
        flip_base[i] = 0;
    }
    window_base = now;
}

} // namespace Libraries::VideoOut

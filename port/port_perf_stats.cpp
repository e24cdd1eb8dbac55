/*
 * A background thread reads the process's CPU time, its memory from /proc/self/status and the
 * renderer's Vulkan figures once per period, and publishes each sample whole under latest_mutex.
 * Latest copies the newest one out and Format turns a sample into overlay text. The sampler does
 * not set the frame rate, frame time or upscaler, so Format prints whatever its caller put there.
 * A negative load or memory figure means not available and is shown as n/a.
 */
#include "port/port_perf_stats.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr double GiB = 1024.0 * 1024.0 * 1024.0;

// The value of "Name:   123 kB" in a status file, in bytes.
bool StatusField(std::string_view status, std::string_view name, u64& bytes) {
    size_t at = 0;
    while (at < status.size()) {
        // A last line without a newline gives npos, which the minimum turns into the end of the
        // text; at then lands past the end and stops the loop.
        const size_t end = std::min(status.find('\n', at), status.size());
        const std::string_view line = status.substr(at, end - at);
        at = end + 1;
        // The length test comes first, as it keeps line[name.size()] in range. The colon must
        // follow at once, so a longer field name with the same beginning does not match.
        if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') {
            continue;
        }
        // strtoull needs terminated text and skips leading white space, newlines included; a copy
        // of just this line keeps it from reading a number out of the next one.
        const std::string value{line.substr(name.size() + 1)};
        char* after = nullptr;
        const unsigned long long kib = std::strtoull(value.c_str(), &after, 10);
        if (after == value.c_str() ||
            std::string_view{after}.find("kB") == std::string_view::npos) {
            return false;
        }
        // "RssAnon:   100 kB" gives 102400. On the failing paths bytes keeps the value it came
        // with.
        bytes = static_cast<u64>(kib) * 1024;
        return true;
    }
    return false;
}

double ToGiB(bool valid, u64 bytes) {
    return valid ? static_cast<double>(bytes) / GiB : -1.0;
}

// CPU time of the process (user and system) in 100-ns units.
u64 ProcessTime100ns() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0;
    }
    const auto micros = [](const timeval& t) {
        return static_cast<u64>(t.tv_sec) * 1'000'000 + static_cast<u64>(t.tv_usec);
    };
    // Microseconds times ten: 1.5 s of CPU time is 1,500,000 us and gives 15,000,000, the same
    // unit as Clock100ns, so CpuUse can divide one by the other.
    return (micros(usage.ru_utime) + micros(usage.ru_stime)) * 10;
}

u64 Clock100ns() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count()) /
           100;
}

std::mutex latest_mutex;
PortPerfStats::Sample latest;

bool LogEnabled() {
    const char* text = std::getenv("TARVEX_PERF_LOG");
    return text != nullptr && std::string_view{text} == "1";
}

double Mib(double gib) {
    // Keeps the mark for a missing figure at -1 instead of scaling it to -1024.
    return gib < 0.0 ? -1.0 : gib * 1024.0;
}

void LogSample(const PortPerfStats::Sample& s) {
    std::printf("Process metrics: CPU %.2f%%; private %.2f MiB; working set %.2f MiB; peak "
                "working set %.2f MiB; Vulkan allocations %.2f MiB; GPU adapter %.2f MiB; "
                "adapter budget %.2f MiB; GPU dedicated process %.2f MiB; GPU shared process "
                "%.2f MiB\n",
                s.cpu_use, Mib(s.ram_private), Mib(s.working_set), Mib(s.peak_working_set),
                s.vulkan_allocations * 1024.0, Mib(s.adapter_usage), Mib(s.adapter_budget),
                Mib(s.gpu_dedicated), Mib(s.gpu_shared));
    // When stdout goes to a file or pipe it is usually buffered, and the line would otherwise show
    // up late.
    std::fflush(stdout);
}

// Wakes the sampler early when it is to stop.
struct StopSignal {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;

    // Waits up to the given time; true when asked to stop.
    bool WaitFor(std::chrono::milliseconds time) {
        std::unique_lock lock{mutex};
        // The predicate is tested before sleeping as well, so a stop that came during the sampling
        // work is seen at once, and a spurious wake-up does not cut the period short.
        return wake.wait_for(lock, time, [this] { return stop; });
    }
};

// The sampler: one cycle per period until it is stopped.
void Run(PortPerfStats::GpuQueries queries, std::chrono::milliseconds period, StopSignal& signal) {
    // hardware_concurrency may return 0 when the count is unknown.
    const u32 processors = std::max(1u, std::thread::hardware_concurrency());
    const bool log = LogEnabled();
    // Set five seconds back so that the first cycle already logs.
    auto last_log = std::chrono::steady_clock::now() - std::chrono::seconds{5};
    u64 last_cpu = 0;
    u64 last_clock = 0;
    bool have_previous = false;
    for (;;) {
        PortPerfStats::Sample sample;
        sample.gpu_name = queries.device_name.substr(0, 256);
        const u64 cpu = ProcessTime100ns();
        const u64 clock = Clock100ns();
        // The first cycle has no earlier reading to subtract, so its load is not available.
        sample.cpu_use = have_previous
                             ? PortPerfStats::CpuUse(cpu - last_cpu, clock - last_clock, processors)
                             : -1.0f;
        last_cpu = cpu;
        last_clock = clock;
        have_previous = true;
        const PortProcessMemory memory = PortProcessMemory::Get();
        sample.ram_private = ToGiB(memory.private_valid, memory.private_bytes);
        sample.working_set = ToGiB(memory.working_set_valid, memory.working_set_bytes);
        sample.peak_working_set = ToGiB(memory.working_set_valid, memory.peak_working_set_bytes);
        sample.vulkan_allocations =
            queries.allocation_bytes ? static_cast<double>(queries.allocation_bytes()) / GiB : 0.0;
        // Usage and budget are shown as a pair, so both queries must be there or both figures
        // become -1.
        const bool budget = queries.memory_usage && queries.memory_budget;
        sample.adapter_usage = budget ? static_cast<double>(queries.memory_usage()) / GiB : -1.0;
        sample.adapter_budget = budget ? static_cast<double>(queries.memory_budget()) / GiB : -1.0;
        // This platform has no per-process GPU engine or GPU memory counters.
        sample.gpu_use = -1.0f;
        sample.gpu_dedicated = -1.0;
        sample.gpu_shared = -1.0;
        const auto now = std::chrono::steady_clock::now();
        // In whole nanoseconds, more than 4,999,999,999 means five seconds or more.
        if (log && now - last_log > std::chrono::nanoseconds{4'999'999'999}) {
            LogSample(sample);
            last_log = now;
        }
        {
            // The sample holds a string, so Latest must not copy it while it is being replaced.
            std::scoped_lock lock{latest_mutex};
            latest = sample;
        }
        // Waiting comes after the work, so the first sample is there soon after Start instead of
        // one period later.
        if (signal.WaitFor(period)) {
            return;
        }
    }
}

// The running sampler, if any. Its queries read the renderer's instance, so
// it is stopped and joined before the instance goes (Stop), and at the
// latest when this object is destroyed at exit: it is made at the first
// Start, after what the queries read, and so goes before it.
class Sampler {
public:
    ~Sampler() { Stop(); }

    void Start(PortPerfStats::GpuQueries queries, std::chrono::milliseconds period) {
        std::scoped_lock lock{control};
        // A Start while the sampler runs changes nothing: its queries and period are dropped.
        if (thread.joinable()) {
            return;
        }
        // An earlier Stop left this set, and the new thread would end after one cycle. No lock is
        // needed, as no sampler thread exists here.
        signal.stop = false;
        thread = std::thread{Run, std::move(queries), period, std::ref(signal)};
    }

    void Stop() {
        std::scoped_lock lock{control};
        if (!thread.joinable()) {
            return;
        }
        {
            // Set under the lock the sampler waits with; otherwise it could test stop, miss the
            // notice and sleep out a whole period.
            std::scoped_lock stop_lock{signal.mutex};
            signal.stop = true;
        }
        signal.wake.notify_all();
        // Joined with control held, so a Start cannot slip in between; Run never takes control and
        // cannot block this. The queries are not called after Stop returns, but none of them may
        // call Stop, as the thread would then join itself.
        thread.join();
    }

private:
    std::mutex control;
    StopSignal signal;
    std::thread thread;
};

Sampler& TheSampler() {
    static Sampler sampler;
    return sampler;
}

// One piece of the overlay text, cut at 160 bytes like every piece.
std::string Piece(const char* format, ...) {
    std::array<char, 160> buffer{};
    va_list args;
    va_start(args, format);
    // The size includes the closing zero, so at most 159 characters remain.
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    return buffer.data();
}

std::string GiBPiece(const char* label, double value) {
    return value < 0.0 ? Piece("%s n/a", label) : Piece("%s %.1f GiB", label, value);
}

std::string AdapterPiece(const PortPerfStats::Sample& s) {
    if (s.adapter_usage < 0.0) {
        return Piece("%s n/a", "GPU adapter");
    }
    if (s.adapter_budget < 0.0) {
        return Piece("%s %.1f GiB", "GPU adapter", s.adapter_usage);
    }
    return Piece("%s %.1f / %.1f GiB", "GPU adapter", s.adapter_usage, s.adapter_budget);
}

} // namespace

PortProcessMemory PortProcessMemory::Parse(std::string_view status) {
    PortProcessMemory memory;
    u64 anon = 0;
    u64 swap = 0;
    if (StatusField(status, "RssAnon", anon)) {
        // Without swap the line is still present (0 kB); a kernel without it
        // has no swap to count.
        StatusField(status, "VmSwap", swap);
        // Private memory is anonymous pages in RAM plus those swapped out: 1000 kB and 24 kB give
        // 1,048,576 bytes.
        memory.private_bytes = anon + swap;
        memory.private_valid = true;
    }
    if (StatusField(status, "VmRSS", memory.working_set_bytes) &&
        StatusField(status, "VmHWM", memory.peak_working_set_bytes)) {
        memory.working_set_valid = true;
    } else {
        // VmRSS may have been stored before VmHWM failed, so both are cleared and an invalid pair
        // holds no half result.
        memory.working_set_bytes = 0;
        memory.peak_working_set_bytes = 0;
    }
    return memory;
}

PortProcessMemory PortProcessMemory::Get() {
    std::ifstream file{"/proc/self/status"};
    if (!file) {
        return {};
    }
    std::ostringstream text;
    text << file.rdbuf();
    return Parse(text.str());
}

namespace PortPerfStats {

float CpuUse(u64 cpu_delta, u64 clock_delta, u32 processors) {
    if (clock_delta == 0) {
        return -1.0f;
    }
    // 30,000,000 units of CPU time over 10,000,000 of clock time on 8 processors is 37.5 percent
    // of the whole machine. A processor count of 0 is taken as 1.
    const double percent = static_cast<double>(cpu_delta) * 100.0 /
                           (static_cast<double>(clock_delta) * std::max(1u, processors));
    // CPU time and clock are read one after the other, so a fully loaded machine can come out
    // slightly above 100.
    return static_cast<float>(std::min(100.0, percent));
}

void Start(GpuQueries queries, u32 period_ms) {
    TheSampler().Start(std::move(queries), std::chrono::milliseconds{period_ms});
}

void Stop() {
    TheSampler().Stop();
}

Sample Latest() {
    std::scoped_lock lock{latest_mutex};
    return latest;
}

std::string Format(const Sample& s, u32 items, bool one_line, bool advanced) {
    // The order of the pieces is fixed by the tests below, not by the caller; with no known bit
    // set the text is empty.
    std::vector<std::string> pieces;
    if (items & Fps) {
        pieces.push_back(Piece("%.0f FPS", s.fps));
    }
    if (items & FrameTime) {
        pieces.push_back(Piece("%.1f ms", s.frame_ms));
    }
    if (items & Upscaler) {
        // Passed as an argument, not as the format, so a percent sign in the name prints as it is.
        pieces.push_back(Piece("%s", s.upscaler.empty() ? "Native" : s.upscaler.c_str()));
    }
    if (items & Gpu) {
        const char* name = s.gpu_name.empty() ? "GPU" : s.gpu_name.c_str();
        pieces.push_back(s.gpu_use < 0.0f ? Piece("%s n/a", name)
                                          : Piece("%s %.0f%%", name, s.gpu_use));
    }
    if (items & Cpu) {
        pieces.push_back(s.cpu_use < 0.0f ? Piece("CPU n/a") : Piece("CPU %.0f%%", s.cpu_use));
    }
    if (items & Ram) {
        pieces.push_back(GiBPiece("RAM private", s.ram_private));
        if (advanced) {
            pieces.push_back(GiBPiece("Working set", s.working_set));
            pieces.push_back(GiBPiece("Peak working set", s.peak_working_set));
        }
    }
    if (items & GpuMemory) {
        pieces.push_back(GiBPiece("GPU dedicated process", s.gpu_dedicated));
        if (advanced) {
            pieces.push_back(GiBPiece("GPU shared process", s.gpu_shared));
            pieces.push_back(GiBPiece("Vulkan allocations", s.vulkan_allocations));
            pieces.push_back(AdapterPiece(s));
        }
    }
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // The separator goes before each piece but the first, so the text never ends in one.
        text += i == 0 ? "" : (one_line ? "   " : "\n");
        text += pieces[i];
    }
    return text;
}

} // namespace PortPerfStats

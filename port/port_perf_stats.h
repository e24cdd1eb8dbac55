#pragma once
// Process metrics for the overlay's performance line: a background sampler
// (CPU, memory, the renderer's allocations and the driver's budget) and the
// text the overlay shows. The process memory figures are also read on their
// own by the texture cache's memory report.
#include <functional>
#include <string>
#include <string_view>

#include "common/types.h"

// The process's memory. On Linux from /proc/self/status: private is the
// anonymous resident memory plus what of it is swapped out (RssAnon +
// VmSwap), the working set is VmRSS and its peak VmHWM.
struct PortProcessMemory {
    u64 private_bytes = 0;
    u64 working_set_bytes = 0;
    u64 peak_working_set_bytes = 0;
    bool private_valid = false;
    bool working_set_valid = false;

    [[nodiscard]] static PortProcessMemory Get();
    // The same from the text of a status file (tests).
    static PortProcessMemory Parse(std::string_view status);
};

namespace PortPerfStats {

// Memory figures in GiB; a negative figure is unavailable.
struct Sample {
    float fps = 0.0f;
    float frame_ms = 0.0f;
    std::string upscaler;
    std::string gpu_name;
    float gpu_use = 0.0f;
    float cpu_use = 0.0f;
    double ram_private = 0.0;
    double working_set = 0.0;
    double peak_working_set = 0.0;
    double vulkan_allocations = 0.0;
    double adapter_usage = 0.0;
    double adapter_budget = 0.0;
    double gpu_dedicated = 0.0;
    double gpu_shared = 0.0;
};

// What the sampler asks of the renderer; taken from the Vulkan instance by
// the overlay. Null budget queries: the device reports no budget.
struct GpuQueries {
    std::string device_name;
    std::function<u64()> allocation_bytes;
    std::function<u64()> memory_usage;
    std::function<u64()> memory_budget;
};

// Starts the sampler thread unless one runs; a running sampler keeps the
// queries and the period (milliseconds between samples) it was started with.
void Start(GpuQueries queries, u32 period_ms = 500);
// Stops the sampler and waits for it to end; called before what its
// queries read goes away. A later Start begins anew.
void Stop();
// A copy of the newest sample (empty before the first).
Sample Latest();

// Bits of the items shown, in this order.
enum Item : u32 {
    Fps = 1u << 0,
    FrameTime = 1u << 1,
    Upscaler = 1u << 2,
    Gpu = 1u << 3,
    Cpu = 1u << 4,
    Ram = 1u << 5,
    GpuMemory = 1u << 6,
};
std::string Format(const Sample& sample, u32 items, bool one_line, bool advanced);

// Percent of all processors used between two readings of the process's CPU
// time and the steady clock (both in 100-ns units); -1 when the clock did
// not move.
float CpuUse(u64 cpu_delta, u64 clock_delta, u32 processors);

} // namespace PortPerfStats

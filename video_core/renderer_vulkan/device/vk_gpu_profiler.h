#pragma once
// What transfers and submissions need of the GPU timestamp profiler: the one
// instance (null while GPU profiling is off), the scheduler it profiles, its
// current label and its label names, and the timestamp write.

#include <string>
#include <unordered_map>

#include "common/types.h"

namespace Vulkan {

class Scheduler;

class GpuProfiler {
public:
    explicit GpuProfiler(Scheduler* scheduler_) : scheduler{scheduler_} {}
    virtual ~GpuProfiler() = default;

    // Appends label to the current frame slot's list, makes it current and
    // records a timestamp write on the profiled scheduler.
    virtual void WriteTimestamp(u64 label) = 0;
    // A frame starts: timestamps from now on go to the next frame's slot.
    virtual void BeginFrame() {}

    static inline GpuProfiler* instance_ptr = nullptr;

    Scheduler* scheduler = nullptr;
    u64 current_label = 0;
    std::unordered_map<u64, std::string> label_names;
};

} // namespace Vulkan

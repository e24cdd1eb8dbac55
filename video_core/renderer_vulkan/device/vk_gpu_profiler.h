#pragma once
// The GPU timestamp profiler: labelled timestamps in the command stream,
// read back four frames later, reported as milliseconds per frame of the 30
// costliest labels. The one instance is null while profiling is off, so
// every call site costs one pointer test then.

#include <string>
#include <unordered_map>

#include "common/types.h"

namespace Vulkan {

class Instance;
class Scheduler;

class GpuProfiler {
public:
    explicit GpuProfiler(Scheduler* scheduler_) : scheduler{scheduler_} {}
    virtual ~GpuProfiler() = default;

    // With TARVEX_GPU_PROFILE beginning with '1', makes the one profiler on
    // the scheduler (once per process; it lives until the process ends).
    static void Init(const Instance& instance, Scheduler& scheduler);

    // Appends label to the current frame slot's list, makes it current and
    // records a timestamp write on the profiled scheduler.
    virtual void WriteTimestamp(u64 label) = 0;
    // A frame starts: timestamps from now on go to the next frame's slot.
    virtual void BeginFrame() {}

    // Names label on its first use only, then writes its timestamp.
    template <typename NameFn>
    void Mark(u64 label, NameFn&& name) {
        if (!label_names.contains(label)) {
            label_names.emplace(label, name());
        }
        WriteTimestamp(label);
    }

    static inline GpuProfiler* instance_ptr = nullptr;

    Scheduler* scheduler = nullptr;
    // The label of the latest timestamp written (0 before the first): nested
    // work writes it again when it ends.
    u64 current_label = 0;
    std::unordered_map<u64, std::string> label_names;
};

// A pass of its own in the profile: the work the scheduler records from
// here on counts to label (named text on its first use) until the next
// label. Profiling off, or on another scheduler: one pointer test.
inline void MarkProfiledPass(const Scheduler& scheduler, u64 label, const char* text) {
    GpuProfiler* const profiler = GpuProfiler::instance_ptr;
    if (profiler != nullptr && profiler->scheduler == &scheduler) {
        profiler->Mark(label, [text] { return std::string{text}; });
    }
}

// A pass nested in another's work: timed under its own label while the
// section lives, after which the enclosing label counts again.
class ProfiledSection {
public:
    ProfiledSection(const Scheduler& scheduler, u64 label, const char* text) {
        GpuProfiler* const active = GpuProfiler::instance_ptr;
        if (active != nullptr && active->scheduler == &scheduler) {
            profiler = active;
            outer = active->current_label;
            active->Mark(label, [text] { return std::string{text}; });
        }
    }
    ~ProfiledSection() {
        if (profiler != nullptr && outer != 0) {
            profiler->WriteTimestamp(outer);
        }
    }
    ProfiledSection(const ProfiledSection&) = delete;
    ProfiledSection& operator=(const ProfiledSection&) = delete;

private:
    GpuProfiler* profiler = nullptr;
    u64 outer = 0;
};

} // namespace Vulkan

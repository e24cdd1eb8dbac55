#pragma once
// A GPU profiler that records each timestamp's label instead of writing it.
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"

namespace TestSupport {

class RecordingProfiler : public Vulkan::GpuProfiler {
public:
    using GpuProfiler::GpuProfiler;
    void WriteTimestamp(u64 label) override {
        written.push_back(label);
        current_label = label;
    }
    std::vector<u64> written;
};

} // namespace TestSupport

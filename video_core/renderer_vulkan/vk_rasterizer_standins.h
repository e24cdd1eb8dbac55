#pragma once
// The rasterizer's neighbours that do not exist yet, each as the smallest
// object of its contract, switched off: no draw pipe and no texture-binding
// helper thread run, the scene-scaling objects are inactive, frame capture
// is idle and GPU profiling is off. Callers see these answers and go the
// plain way.

#include <array>
#include <atomic>
#include <string>

#include "common/types.h"

namespace Vulkan {

class Instance;
class Scheduler;
class PipelineCache;

// The draw-recording thread; none is started.
class DrawPipe {
public:
    static inline thread_local bool on_stage_b = false;
};

// The texture-binding helper; its thread is never started, so it is never
// busy and a join returns at once.
class BindHelper {
public:
    static inline thread_local bool on_helper = false;
    bool active = false;
    bool busy = false;
    u64 posted = 0;
    u64 done = 0;
    u64 wait_cycles = 0;
};

// A stage of a prepared draw; none is ever prepared.
struct PreparedStage;

// Draw preparation ahead of the command processor; it prepares nothing.
class DrawPreparation {
public:
    explicit DrawPreparation(PipelineCache&) {}
    void Count(bool) {}
};

// Scene scaling and temporal upscaling: built, never active.
class SceneTargets {
public:
    SceneTargets(const Instance&, Scheduler&) {}
};
class ObjectMotion {
public:
    ObjectMotion(const Instance&, Scheduler&) {}
};
class CameraMotion {
public:
    CameraMotion(const Instance&, Scheduler&) {}
    ObjectMotion* object_motion = nullptr;
};
class TemporalUpscaler {
public:
    TemporalUpscaler(const Instance&, Scheduler&, CameraMotion*, SceneTargets*) {}
    bool enabled = false;
};

} // namespace Vulkan

// One-frame capture: idle. A namespace, as the image code's flip counter
// lives in it too.
namespace VideoCore {
struct ImageInfo;
}
namespace Vulkan::FrameCapture {
inline void Poll() {
}
// 0 idle, 1 armed, 2 capturing; stays 0 until the capture exists.
inline std::atomic<u32> state{0};
// Where pass descriptions go while a capture runs; none is installed until
// the capture exists (tests install their own).
class PassSink {
public:
    virtual ~PassSink() = default;
    virtual void BeginPass(const std::array<const VideoCore::ImageInfo*, 8>& colors,
                           const std::array<u64, 8>& color_ids, u32 color_count,
                           const VideoCore::ImageInfo* depth, u64 depth_id,
                           const std::string& census) = 0;
    virtual bool IsDisplayBuffer(u64 address) = 0;
};
inline PassSink* pass_sink = nullptr;
inline void BeginPass(const std::array<const VideoCore::ImageInfo*, 8>& colors,
                      const std::array<u64, 8>& color_ids, u32 color_count,
                      const VideoCore::ImageInfo* depth, u64 depth_id, const std::string& census) {
    if (pass_sink != nullptr) {
        pass_sink->BeginPass(colors, color_ids, color_count, depth, depth_id, census);
    }
}
inline bool IsDisplayBuffer(u64 address) {
    return pass_sink != nullptr && pass_sink->IsDisplayBuffer(address);
}
} // namespace Vulkan::FrameCapture

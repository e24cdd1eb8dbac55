#pragma once
// The rasterizer's neighbours that do not exist yet, each as the smallest
// object of its contract, switched off: no draw pipe and no texture-binding
// helper thread run, the scene-scaling objects are inactive, frame capture
// is idle and GPU profiling is off. Callers see these answers and go the
// plain way.

#include "common/types.h"

namespace Vulkan {

class Instance;
class Scheduler;
class PipelineCache;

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
namespace Vulkan::FrameCapture {
inline void Poll() {
}
} // namespace Vulkan::FrameCapture

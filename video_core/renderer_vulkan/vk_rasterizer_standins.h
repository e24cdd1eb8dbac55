#pragma once
// The rasterizer's neighbours that do not exist yet, each as the smallest
// object of its contract, switched off: no draw pipe runs, the
// scene-scaling objects are inactive, frame capture is idle and GPU
// profiling is off. Callers see these answers and go the
// plain way.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_bind_helper.h"

namespace Vulkan {

class Instance;
class Scheduler;
class PipelineCache;

// The draw-recording thread; none is started.
class DrawPipe {
public:
    static inline thread_local bool on_stage_b = false;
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
namespace Vulkan::FrameCapture {
inline void Poll() {
}
} // namespace Vulkan::FrameCapture

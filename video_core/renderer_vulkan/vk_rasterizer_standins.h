#pragma once
// The rasterizer's neighbours that do not exist yet, each as the smallest
// object of its contract, switched off: no draw pipe and no texture-binding
// helper thread run, the scene-scaling objects are inactive, frame capture
// is idle and GPU profiling is off. Callers see these answers and go the
// plain way.

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
class Image;
struct ImageViewInfo;
} // namespace VideoCore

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

// Scene scaling and temporal upscaling: built, never active. The scene
// calls are virtual so that tests can switch them on with a double.
struct SceneSize {
    u32 width = 1920;
    u32 height = 1080;
};
namespace SceneResolution {
// The game's scene size.
inline SceneSize GameSize() {
    return {};
}
} // namespace SceneResolution
class SceneTargets {
public:
    SceneTargets(const Instance&, Scheduler&) {}
    virtual ~SceneTargets() = default;
    // The proxy a reduced pass renders into instead of a scene target.
    struct ProxyAttachment {
        VideoCore::Image* image = nullptr;
        vk::ImageView view{};
        vk::ImageLayout layout{};
        vk::Format format{};
    };
    u8 debug = 0;
    SceneSize raster_size{};
    virtual bool Eligible(const VideoCore::Image&) const { return false; }
    virtual bool EligibleScene(const VideoCore::Image&) const { return false; }
    virtual SceneSize ProxySize(const VideoCore::Image&, u32) const { return raster_size; }
    virtual ProxyAttachment Attachment(Common::SlotId, const VideoCore::ImageViewInfo&) {
        return {};
    }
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
    virtual ~TemporalUpscaler() = default;
    bool enabled = false;
    // A host image of output size that a pass renders into instead; flag
    // marks the UI-composition targets.
    struct Target {
        vk::ImageView view{};
        vk::ImageLayout layout{};
        u32 width = 0;
        u32 height = 0;
        u8 flag = 0;
    };
    bool redirect_active = false;
    bool redirect_color = false;
    bool redirect_depth = false;
    bool raster_scaling_off = false;
    Common::SlotId redirect_color_id = ~0u;
    Common::SlotId redirect_depth_id = ~0u;
    virtual bool RasterScaling() const { return false; }
    virtual bool RedirectColor(Common::SlotId, const VideoCore::ImageViewInfo&, Target&) {
        return false;
    }
    virtual bool RedirectDepth(Common::SlotId, Target&) { return false; }
};

} // namespace Vulkan

// One-frame capture: idle. A namespace, as the image code's flip counter
// lives in it too.
namespace Vulkan::FrameCapture {
inline void Poll() {
}
} // namespace Vulkan::FrameCapture

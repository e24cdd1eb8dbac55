#pragma once
// The rasterizer's neighbours that do not exist yet, each as the smallest
// object of its contract, switched off: the scene-scaling objects are
// inactive, frame capture is idle and GPU profiling is off. Callers see
// these answers and go the plain way.

#include <array>
#include <atomic>
#include <string>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_bind_helper.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/rasterizer/vk_motion_history.h"

namespace VideoCore {
class Image;
struct ImageViewInfo;
} // namespace VideoCore

namespace Vulkan {

struct RenderState;
class Instance;
class Scheduler;
class PipelineCache;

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
    // Written per frame from the scene-debug trigger.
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
    void OnFrameStart() {}
    // Without capture no vertex range is scanned and no record is made.
    Motion::Range IndexRange(const Motion::IndexKey&) { return {}; }
    u32 PrepareDraw(const Motion::Draw&) { return 0; }
    // There is no motion image while capture is off: nothing is attached.
    void Attach(RenderState&, u32, u32) {}
    Motion::History history;
};
class CameraMotion {
public:
    CameraMotion(const Instance&, Scheduler&) {}
    bool Active() const { return debug_overlay != 0 || capture != 0; }
    void OnDisplayPass(u32) {}
    void OnGBufferPass(u32) {}
    ObjectMotion* object_motion = nullptr;
    u8 debug_overlay = 0;
    u8 capture = 0;
    std::array<float, 2> jitter{};
    std::array<float, 2> previous_jitter{};
    std::array<u8, 2> frame_flags{};
    u32 scene_depth = 0xFFFFFFFF;
};
class TemporalUpscaler {
public:
    TemporalUpscaler(const Instance&, Scheduler&, CameraMotion*, SceneTargets*) {}
    virtual ~TemporalUpscaler() = default;
    bool OnFrameStart() { return false; }
    void OnDraw(u64, u32, u32, bool) {}
    void OnDispatch(u64) {}
    void OnColorTarget(u32) {}
    void OnSceneColor(u32) {}
    void OnBlendedSceneDraw() {}
    void OnSceneComposite() {}
    u8 jitter_off = 0;
    std::array<float, 2> jitter{};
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
namespace VideoCore {
struct ImageInfo;
}
namespace Vulkan::FrameCapture {
inline void Poll() {
}
// 0 idle, 1 armed, 2 capturing; stays 0 until the capture exists.
inline std::atomic<u32> state{0};
inline std::atomic<u64> draw_seq{0};
inline std::atomic<u64> dispatch_seq{0};
inline void Note(const char*) {
}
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

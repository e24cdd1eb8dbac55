#pragma once
// The rasterizer's neighbours that do not exist yet, each as the smallest
// object of its contract, switched off: frame capture is idle and GPU
// profiling is off. Callers see these answers and go the plain way.

#include <array>
#include <atomic>
#include <string>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_bind_helper.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_camera_motion.h"
#include "video_core/renderer_vulkan/rasterizer/vk_object_motion.h"

namespace VideoCore {
class Image;
struct ImageViewInfo;
} // namespace VideoCore

namespace Vulkan {

struct RenderState;
class Instance;
class Scheduler;
class PipelineCache;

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
};
inline PassSink* pass_sink = nullptr;
inline void BeginPass(const std::array<const VideoCore::ImageInfo*, 8>& colors,
                      const std::array<u64, 8>& color_ids, u32 color_count,
                      const VideoCore::ImageInfo* depth, u64 depth_id, const std::string& census) {
    if (pass_sink != nullptr) {
        pass_sink->BeginPass(colors, color_ids, color_count, depth, depth_id, census);
    }
}
} // namespace Vulkan::FrameCapture

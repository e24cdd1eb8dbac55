#pragma once
// The rasterizer's diagnostic neighbours (frame capture, motion) and the
// forward declarations its header needs.

#include <array>
#include <atomic>
#include <string>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_bind_helper.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/scaling/vk_object_motion.h"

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

/*
 * Keeps one process-wide, unowned bridge pointer in an atomic, so threads can exchange it.
 */
#include "video_core/renderer_vulkan/upscalers/vk_dlss_hooks.h"

#include <atomic>

namespace Vulkan::Dlss {

namespace {
std::atomic<Bridge*> installed{nullptr};
} // namespace

Bridge* Get() {
    return installed.load();
}

void Install(Bridge* bridge) {
    installed.store(bridge);
}

} // namespace Vulkan::Dlss

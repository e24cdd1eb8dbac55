#include "video_core/renderer_vulkan/device/vk_dlss_hooks.h"

#include <atomic>

#include "video_core/renderer_vulkan/upscalers/vk_dlss.h"

namespace Vulkan {

namespace {
std::atomic<DlssHooks*> stand_in{nullptr};
} // namespace

DlssHooks* DlssHooks::Current() {
    if (DlssHooks* installed = stand_in.load()) {
        return installed;
    }
    return Dlss::Get();
}

void DlssHooks::InstallStandIn(DlssHooks* hooks) {
    stand_in.store(hooks);
}

} // namespace Vulkan

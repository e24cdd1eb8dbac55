#include "video_core/renderer_vulkan/device/vk_dlss_hooks.h"

#include <atomic>

namespace Vulkan {

namespace {
std::atomic<DlssHooks*> dlss_stand_in{nullptr};
std::atomic<DlssHooks::BackEnd> dlss_back_end{nullptr};
} // namespace

DlssHooks* DlssHooks::Current() {
    if (DlssHooks* installed = dlss_stand_in.load()) {
        return installed;
    }
    const BackEnd registered = dlss_back_end.load();
    return registered != nullptr ? registered() : nullptr;
}

void DlssHooks::InstallStandIn(DlssHooks* hooks) {
    dlss_stand_in.store(hooks);
}

void DlssHooks::RegisterBackEnd(BackEnd get) {
    dlss_back_end.store(get);
}

} // namespace Vulkan

#include "video_core/renderer_vulkan/vk_renderer_core.h"

#include <exception>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

RendererCore::RendererCore(AmdGpu::Liverpool& liverpool) {
    instance = std::make_unique<Instance>(EmulatorSettingsImpl::GetGpuId(),
                                          EmulatorSettingsImpl::IsVkValidationEnabled());
    scheduler = std::make_unique<Scheduler>(*instance, true);
    runtime = std::make_unique<Runtime>(*instance, *scheduler);
    rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, &liverpool);
}

RendererCore::~RendererCore() {
    rasterizer.reset();
    runtime.reset();
    scheduler.reset();
    instance.reset();
}

namespace {
std::unique_ptr<RendererCore> g_core;
} // namespace

bool AttachRendererCore(AmdGpu::Liverpool& liverpool) {
    g_core.reset();
    try {
        g_core = std::make_unique<RendererCore>(liverpool);
    } catch (const std::exception& e) {
        LOG_ERROR("Render.Vulkan",
                  "No rasterizer: the Vulkan device could not be set up ({}); "
                  "the command processor runs without one",
                  e.what());
        return false;
    }
    LOG_INFO("Render.Vulkan", "Rasterizer attached to the command processor on {}",
             g_core->GetInstance().GetProperties().deviceName.data());
    return true;
}

void DetachRendererCore() {
    if (g_core) {
        g_core->GetRasterizer().ForgetLiverpool();
    }
    g_core.reset();
}

} // namespace Vulkan

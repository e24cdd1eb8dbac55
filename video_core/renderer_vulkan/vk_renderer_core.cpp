/*
 * Brings the renderer up and down for the command processor, keeping what it builds in file-level
 * globals. AttachRendererCore first drops whatever was attached, then builds either a presenter on
 * the window or a bare core without one. Exceptions thrown during construction are caught here and
 * become a logged false. DetachRendererCore undoes both cases and may be called when nothing is
 * attached.
 */
#include "video_core/renderer_vulkan/vk_renderer_core.h"

#include <atomic>
#include <exception>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "gpu/shim/window.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Vulkan {

// Each object takes references to ones made before it. If a constructor throws, the members
// already built are released in reverse order and the exception reaches AttachRendererCore.
RendererCore::RendererCore(AmdGpu::Liverpool& liverpool) {
    instance = std::make_unique<Instance>(EmulatorSettingsImpl::GetGpuId(),
                                          EmulatorSettingsImpl::IsVkValidationEnabled());
    scheduler = std::make_unique<Scheduler>(*instance, true);
    runtime = std::make_unique<Runtime>(*instance, *scheduler);
    rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, &liverpool);
}

// Defined here, where the member types are complete; the header only declares them, and unique_ptr
// cannot delete an incomplete type.
RendererCore::~RendererCore() {
    rasterizer.reset();
    runtime.reset();
    scheduler.reset();
    instance.reset();
}

namespace {
std::unique_ptr<RendererCore> g_core;
// Non-owning copy of g_presenter's pointer, atomic so that AttachedPresenter can read it without
// touching the unique_ptr. It is set after construction succeeds and cleared before destruction.
std::atomic<Presenter*> g_presenter_view{nullptr};
std::unique_ptr<Presenter> g_presenter;
} // namespace

// Video out's registration; weak so that the renderer also links without
// the video-out library (its own tests), where no driver shows frames.
} // namespace Vulkan
namespace Libraries::VideoOut {
void SetFramePresenter(FramePresenter* presenter) __attribute__((weak));
void DestroyDriver() __attribute__((weak));
} // namespace Libraries::VideoOut
namespace Vulkan {

Presenter* AttachedPresenter() {
    return g_presenter_view.load();
}

bool AttachPresenter(AmdGpu::Liverpool& liverpool) {
    Frontend::WindowSDL* window = Frontend::Window();
    if (window == nullptr) {
        return false;
    }
    try {
        g_presenter = std::make_unique<Presenter>(*window, &liverpool);
    } catch (const std::exception& e) {
        LOG_ERROR("Render.Vulkan",
                  "No presenter: the Vulkan device could not be set up on the window ({}); "
                  "the command processor runs without a rasterizer",
                  e.what());
        return false;
    }
    g_presenter_view = g_presenter.get();
    // A weak function that nothing defines has a null address, so this test tells whether video
    // out is linked in.
    if (Libraries::VideoOut::SetFramePresenter != nullptr) {
        Libraries::VideoOut::SetFramePresenter(g_presenter.get());
    }
    LOG_INFO("Render.Vulkan", "Presenter with {} frames and the rasterizer on {}",
             g_presenter->FrameCount(),
             g_presenter->GetInstance().GetProperties().deviceName.data());
    return true;
}

bool AttachRendererCore(AmdGpu::Liverpool& liverpool) {
    DetachRendererCore();
    if (Frontend::Window() != nullptr) {
        // A failure here is final: the windowless core is not tried as a fallback.
        return AttachPresenter(liverpool);
    }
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
    if (g_presenter) {
        // Video out's driver holds frames of the presenter: it stops first.
        if (Libraries::VideoOut::SetFramePresenter != nullptr) {
            Libraries::VideoOut::SetFramePresenter(nullptr);
        }
        if (Libraries::VideoOut::DestroyDriver != nullptr) {
            Libraries::VideoOut::DestroyDriver();
        }
        // Needs the rasterizer alive, so it comes before the reset that destroys the presenter.
        g_presenter->GetRasterizer().ForgetLiverpool();
        g_presenter_view = nullptr;
        g_presenter.reset();
    }
    if (g_core) {
        g_core->GetRasterizer().ForgetLiverpool();
    }
    // Resetting an empty pointer does nothing, so this also serves the presenter case.
    g_core.reset();
}

} // namespace Vulkan

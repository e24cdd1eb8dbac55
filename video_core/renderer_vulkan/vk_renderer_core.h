#pragma once
// The Vulkan objects behind the command processor: the instance, the main
// scheduler, the transfer runtime and the rasterizer, built in that order
// and destroyed in the reverse one. The graphics driver builds them when it
// registers: owned by the presenter when the program has a window, here
// when it has none.

#include <memory>

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;
class Rasterizer;

class RendererCore {
public:
    explicit RendererCore(AmdGpu::Liverpool& liverpool);
    ~RendererCore();
    RendererCore(const RendererCore&) = delete;
    RendererCore& operator=(const RendererCore&) = delete;

    Instance& GetInstance() { return *instance; }
    Scheduler& GetScheduler() { return *scheduler; }
    Runtime& GetRuntime() { return *runtime; }
    Rasterizer& GetRasterizer() { return *rasterizer; }

private:
    std::unique_ptr<Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Rasterizer> rasterizer;
};

// For the graphics driver: builds the presenter (with a window) or the core
// (without) over its command processor (false, with the reason logged, when
// no Vulkan device can be used: the command processor then runs without a
// rasterizer), and destroys it once the command processor has stopped,
// after video out's driver, which holds the presenter's frames.
bool AttachRendererCore(AmdGpu::Liverpool& liverpool);
void DetachRendererCore();

} // namespace Vulkan

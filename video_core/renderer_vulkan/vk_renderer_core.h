#pragma once
// The Vulkan objects behind the command processor: the instance, the main
// scheduler, the transfer runtime and the rasterizer, built in that order
// and destroyed in the reverse one. The graphics driver builds them when it
// registers, until a presenter owns them.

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

// For the graphics driver: builds the core over its command processor
// (false, with the reason logged, when no Vulkan device can be used: the
// command processor then runs without a rasterizer), and destroys it once
// the command processor has stopped.
bool AttachRendererCore(AmdGpu::Liverpool& liverpool);
void DetachRendererCore();

} // namespace Vulkan

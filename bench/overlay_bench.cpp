// The overlay's frame cost. With the menu open on the Image tab, the CPU
// time of PortOverlay::Render (ImGui's frame plus our recording) against
// ImGui's own NewFrame-to-Render of the same frame; with nothing visible,
// Render against reading the steady clock and the visibility flags, which
// is all such a frame must cost. Medians of interleaved rounds, thread CPU
// time; each timed menu frame follows a drawn frame the device ran (the
// driver's work leaves the caches cold for the next frame either way).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <SDL.h>
#include <time.h>

#include "bench/bench_timing.h"
#include "port/overlay/port_overlay.h"
#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace {

constexpr int Rounds = 11;
constexpr int MenuFrames = 40;
constexpr int HiddenFrames = 200000;
constexpr vk::Extent2D Extent{1280, 720};

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

u32 MemoryType(const Vulkan::Instance& instance, u32 bits, vk::MemoryPropertyFlags flags) {
    const auto& properties = instance.GetMemoryProperties();
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & flags) == flags) {
            return i;
        }
    }
    return 0;
}

struct Target {
    vk::Image image;
    vk::ImageView view;
    vk::CommandPool pool;
    vk::CommandBuffer cmd;
    vk::Fence fence;
};

Target MakeTarget(const Vulkan::Instance& instance) {
    const vk::Device device = instance.GetDevice();
    Target t{};
    vk::ImageCreateInfo info{};
    info.imageType = vk::ImageType::e2D;
    info.format = vk::Format::eR8G8B8A8Unorm;
    info.extent = vk::Extent3D{Extent.width, Extent.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = vk::SampleCountFlagBits::e1;
    info.usage = vk::ImageUsageFlagBits::eColorAttachment;
    t.image = device.createImage(info);
    const auto needs = device.getImageMemoryRequirements(t.image);
    const vk::DeviceMemory memory =
        device.allocateMemory({needs.size, MemoryType(instance, needs.memoryTypeBits,
                                                      vk::MemoryPropertyFlagBits::eDeviceLocal)});
    device.bindImageMemory(t.image, memory, 0);
    vk::ImageViewCreateInfo view{};
    view.image = t.image;
    view.viewType = vk::ImageViewType::e2D;
    view.format = info.format;
    view.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    t.view = device.createImageView(view);
    t.pool = device.createCommandPool({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                       instance.GetGraphicsQueueFamilyIndex()});
    t.cmd = device.allocateCommandBuffers({t.pool, vk::CommandBufferLevel::ePrimary, 1}).front();
    t.fence = device.createFence({});
    return t;
}

// Records one overlay frame, submits it and waits; the CPU time of Render.
double RenderFrame(const Vulkan::Instance& instance, Target& t, bool first) {
    t.cmd.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    vk::ImageMemoryBarrier2 barrier{};
    barrier.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    barrier.dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite;
    barrier.oldLayout =
        first ? vk::ImageLayout::eUndefined : vk::ImageLayout::eColorAttachmentOptimal;
    barrier.newLayout = vk::ImageLayout::eColorAttachmentOptimal;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = t.image;
    barrier.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    vk::DependencyInfo dependency{};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    t.cmd.pipelineBarrier2(dependency);
    const double start = ThreadSeconds();
    PortOverlay::Render(t.cmd, t.view, Extent);
    const double seconds = ThreadSeconds() - start;
    t.cmd.end();
    vk::SubmitInfo submit{};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &t.cmd;
    instance.GetGraphicsQueue().submit(submit, t.fence);
    (void)instance.GetDevice().waitForFences(t.fence, VK_TRUE, UINT64_MAX);
    instance.GetDevice().resetFences(t.fence);
    t.cmd.reset();
    return seconds;
}

// ImGui's part of the same frame alone, timed right after a drawn frame ran
// on the device, as Render is: both start from the caches the device's work
// left behind.
double ImGuiFrame(const Vulkan::Instance& instance, Target& t) {
    RenderFrame(instance, t, false);
    const double start = ThreadSeconds();
    PortOverlay::Testing::BuildFrameOnly(Extent);
    return ThreadSeconds() - start;
}

double HiddenRenders() {
    const double start = ThreadSeconds();
    for (int i = 0; i < HiddenFrames; ++i) {
        PortOverlay::Render({}, {}, Extent);
    }
    return (ThreadSeconds() - start) / HiddenFrames;
}

// What a frame with nothing to draw must do: read the clock and the flags.
double ClockAndFlags() {
    const double start = ThreadSeconds();
    volatile bool sink = false;
    for (int i = 0; i < HiddenFrames; ++i) {
        const auto now = std::chrono::steady_clock::now();
        sink = PortOverlay::Visible() || now.time_since_epoch().count() == 0;
    }
    (void)sink;
    return (ThreadSeconds() - start) / HiddenFrames;
}

SDL_Event InsertKey() {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = SDLK_INSERT;
    event.key.keysym.scancode = SDL_SCANCODE_INSERT;
    return event;
}

} // namespace

int main() {
    const std::string config =
        (std::filesystem::temp_directory_path() / "tarvex_overlay_bench.ini").string();
    ::setenv("TARVEX_CONFIG", config.c_str(), 1);
    const Vulkan::Instance instance(-1, false);
    PortOverlay::Init(instance, vk::Format::eR8G8B8A8Unorm, 3);

    Target target = MakeTarget(instance);
    PortSettings::Values& settings = *PortSettings::Get();
    settings.show_fps = false;
    settings.menu_tab = 0;

    PortOverlay::HandleEvent(InsertKey()); // menu open on the Image tab
    bool first = true;
    for (int i = 0; i < 10; ++i) { // warm: font upload, window sizes
        RenderFrame(instance, target, first);
        first = false;
    }
    std::vector<double> render_s, imgui_s;
    for (int r = 0; r < Rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const bool imgui_only = (k == 0) != (r % 2 == 0);
            double total = 0.0;
            for (int i = 0; i < MenuFrames; ++i) {
                total += imgui_only ? ImGuiFrame(instance, target)
                                    : RenderFrame(instance, target, false);
            }
            (imgui_only ? imgui_s : render_s).push_back(total / MenuFrames);
        }
    }
    PortOverlay::HandleEvent(InsertKey()); // closed: nothing visible
    std::vector<double> hidden_s, flags_s;
    for (int r = 0; r < Rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == (r % 2 == 0)) {
                hidden_s.push_back(HiddenRenders());
            } else {
                flags_s.push_back(ClockAndFlags());
            }
        }
    }
    std::filesystem::remove(config);
    const double render = Bench::Median(render_s);
    const double imgui = Bench::Median(imgui_s);
    const double hidden = Bench::Median(hidden_s);
    const double flags = Bench::Median(flags_s);
    std::printf("device: %s; 1280x720, medians of %d interleaved rounds, thread CPU time\n",
                instance.GetProperties().deviceName.data(), Rounds);
    std::printf("menu open (Image tab): Render %.1f us, ImGui NewFrame-to-Render %.1f us\n",
                render * 1e6, imgui * 1e6);
    std::printf("nothing visible: Render %.1f ns, steady clock + Visible %.1f ns\n", hidden * 1e9,
                flags * 1e9);
    std::printf("menu frame, Render / ImGui alone: %.2fx (aim: at most 2x)\n", render / imgui);
    std::printf("hidden frame, Render / clock and flags: %.2fx (aim: at most 1.5x)\n",
                hidden / flags);
    return 0;
}

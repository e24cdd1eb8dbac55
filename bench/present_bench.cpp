// Frames per second through the presenter (PrepareFrame and Present, vsync
// and RCAS off, 1920 x 1080) beside a bare loop that does the same work on
// the same swapchain with plain Vulkan calls: the frame cleared by an empty
// rendering pass, then the window's image cleared, the frame blitted into
// it and presented, two frames in flight. Rounds alternate; medians. Needs
// a display (xvfb-run -a).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "core/libraries/videoout/buffer.h"
#include "gpu/shim/window.h"
#include "port/port_settings.h"
#include "tests/support/vulkan/image_barrier.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/presenter/vk_swapchain.h"

namespace {

using TestSupport::Transition;

// Used for the window, the display buffer and the bare loop's own image, so that both sides draw
// frames of one size.
constexpr u32 Width = 1920;
constexpr u32 Height = 1080;
constexpr int Rounds = 7;
constexpr int FramesPerRound = 60;
// The first mip level and first layer of the colour aspect, which is all that the frame image has.
// It serves both the frame's view and the clear of the window's image.
constexpr vk::ImageSubresourceRange Color{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// Sorts its own copy and takes the middle element; 7 rounds give index 3. The vector must not be
// empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The same work without the presenter: its own frame image, command
// buffers and fences, on the presenter's swapchain.
class BareLoop {
public:
    // Borrows the instance and swapchain, so both must outlive this object. The device is read
    // through the instance member, which works because instance is declared, and so initialised,
    // before device.
    BareLoop(Vulkan::Instance& instance_, Vulkan::Swapchain& swapchain_)
        : instance{instance_}, swapchain{swapchain_}, device{instance.GetDevice()} {
        vk::ImageCreateInfo info{};
        info.imageType = vk::ImageType::e2D;
        // The frame uses the swapchain's surface format as it is at construction, and the view
        // below must use the same one.
        info.format = swapchain.GetSurfaceFormat().format;
        info.extent = vk::Extent3D{Width, Height, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = vk::SampleCountFlagBits::e1;
        // Colour attachment for the clearing pass, transfer source for the blit; Frame needs both
        // on the same image.
        info.usage =
            vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eColorAttachment;
        Vulkan::AllocationCreateInfo create{};
        (void)instance.GetAllocator().CreateImage(info, create, image, allocation);
        vk::ImageViewCreateInfo view_info{};
        view_info.image = image;
        view_info.viewType = vk::ImageViewType::e2D;
        view_info.format = info.format;
        view_info.subresourceRange = Color;
        (void)device.createImageView(&view_info, nullptr, &view);
        // Each buffer is recorded again every second frame. The reset flag is what allows begin()
        // to reset a single buffer implicitly instead of resetting the whole pool.
        const vk::CommandPoolCreateInfo pool_info{
            vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
            instance.GetGraphicsQueueFamilyIndex()};
        (void)device.createCommandPool(&pool_info, nullptr, &pool);
        const vk::CommandBufferAllocateInfo alloc{pool, vk::CommandBufferLevel::ePrimary, 2};
        (void)device.allocateCommandBuffers(&alloc, buffers.data());
        for (vk::Fence& fence : fences) {
            // Created signalled because Frame waits on its slot's fence before that slot has ever
            // been submitted. An unsignalled fence would block the first two frames forever.
            const vk::FenceCreateInfo signalled{vk::FenceCreateFlagBits::eSignaled};
            (void)device.createFence(&signalled, nullptr, &fence);
        }
    }
    ~BareLoop() {
        // The last submissions may still use the image, command buffers and fences, so nothing is
        // destroyed until the device is idle. The command buffers are freed along with their pool.
        device.waitIdle();
        for (vk::Fence fence : fences) {
            device.destroyFence(fence);
        }
        device.destroyCommandPool(pool);
        device.destroyImageView(view);
        instance.GetAllocator().DestroyImage(image, allocation);
    }

    void Frame() {
        // Slots alternate 0, 1, 0, 1. Waiting on the slot's fence ensures that the GPU has
        // finished with its command buffer before it is recorded again, while the other slot may
        // still be running.
        const u32 slot = next++ % 2;
        (void)device.waitForFences(1, &fences[slot], VK_TRUE, UINT64_MAX);
        // On failure nothing is submitted. The fence is reset only after this check, so it stays
        // signalled here and the next wait on this slot returns at once; resetting it earlier
        // would leave that wait without end.
        if (!swapchain.AcquireNextImage()) {
            swapchain.Recreate(Width, Height);
            return;
        }
        (void)device.resetFences(1, &fences[slot]);
        const vk::CommandBuffer cmd = buffers[slot];
        (void)cmd.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        // The undefined old layout discards the previous frame's pixels, which is fine because the
        // pass below clears the image on load.
        Transition(cmd, image, vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eColorAttachmentOptimal);
        vk::RenderingAttachmentInfo attachment{};
        attachment.imageView = view;
        attachment.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
        attachment.loadOp = vk::AttachmentLoadOp::eClear;
        attachment.storeOp = vk::AttachmentStoreOp::eStore;
        vk::RenderingInfo rendering{};
        rendering.renderArea = vk::Rect2D{{0, 0}, {Width, Height}};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &attachment;
        // No draw is recorded: the load operation does the clear and the store operation keeps the
        // result for the blit.
        cmd.beginRendering(rendering);
        cmd.endRendering();
        Transition(cmd, image, vk::ImageLayout::eColorAttachmentOptimal,
                   vk::ImageLayout::eTransferSrcOptimal);
        const vk::Image target = swapchain.Image();
        // Read every frame, as Recreate can change the swapchain's size. The blit scales from 1920
        // x 1080 to this extent, so the two need not match.
        const vk::Extent2D extent = swapchain.GetExtent();
        Transition(cmd, target, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        cmd.clearColorImage(target, vk::ImageLayout::eTransferDstOptimal,
                            vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 1.0f}}, Color);
        const vk::ImageBlit blit = Vulkan::MakeImageBlitPicture(Width, Height, Vulkan::Crop{},
                                                                extent.width, extent.height);
        cmd.blitImage(image, vk::ImageLayout::eTransferSrcOptimal, target,
                      vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);
        // An image must be in the present layout when it is handed to the presentation engine, so
        // this is the last command recorded.
        Transition(cmd, target, vk::ImageLayout::eTransferDstOptimal,
                   vk::ImageLayout::ePresentSrcKHR);
        (void)cmd.end();
        const vk::Semaphore wait = swapchain.ImageAcquiredSemaphore();
        const vk::Semaphore signal = swapchain.PresentReadySemaphore();
        // The acquire semaphore holds back all stages, so not even the first layout change of the
        // window's image can start before the image is available.
        const vk::PipelineStageFlags stage = vk::PipelineStageFlagBits::eAllCommands;
        const vk::SubmitInfo submit{1, &wait, &stage, 1, &cmd, 1, &signal};
        // Held to the end of the function, so it covers both the submit and the present. Vulkan
        // requires outside synchronisation for access to a queue, and this is the mutex the
        // scheduler exposes for it.
        std::scoped_lock lock{Vulkan::Scheduler::SubmitMutex()};
        (void)instance.GetGraphicsQueue().submit(1, &submit, fences[slot]);
        (void)swapchain.Present();
    }

private:
    Vulkan::Instance& instance;
    Vulkan::Swapchain& swapchain;
    vk::Device device;
    vk::Image image{};
    // Filled in by CreateImage and handed back together with the image in the destructor.
    Vulkan::Allocation* allocation = nullptr;
    vk::ImageView view{};
    vk::CommandPool pool{};
    // One buffer and one fence per frame in flight; the array sizes, the allocation count and the
    // modulo in Frame must change together.
    std::array<vk::CommandBuffer, 2> buffers{};
    std::array<vk::Fence, 2> fences{};
    u32 next = 0;
};

// Times one round of calls to frame. The wait for the idle device falls inside the timed span, so
// queued GPU work counts too, and the other loop then starts without leftovers. A round that takes
// 0.5 s gives 60 / 0.5 = 120 frames per second.
template <typename F>
double FramesPerSecond(F&& frame, vk::Device device) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < FramesPerRound; ++i) {
        frame();
    }
    (void)device.waitIdle();
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    return FramesPerRound / taken.count();
}

} // namespace

int main() {
    // The display buffer has no image in the texture cache yet: its warning
    // per frame is not part of the figure.
    setenv("TARVEX_GPU_LOG", "critical", 0);
    const auto cache = std::filesystem::temp_directory_path() / "tarvex_present_bench";
    std::filesystem::create_directories(cache);
    // The cache path and the settings below are set before the window and presenter are built, so
    // that their construction already sees them.
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache);
    Common::Singleton<Common::ElfInfo>::Instance()->Fill("", "present bench", 0, 0);
    PortSettings::Get()->vsync = false;
    PortSettings::Get()->rcas = false;
    PortSettings::Get()->fsr1 = false;

    // Declared before the presenter, which refers to it, and therefore destroyed after it.
    Frontend::WindowSDL window(static_cast<int>(Width), static_cast<int>(Height), "Present bench");
    Vulkan::Presenter presenter(window, nullptr);
    const vk::Device device = presenter.GetInstance().GetDevice();
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib = {0x80000000u, 1, 0, Width, Height, Width, 0, 0, 0};
    // One whole presenter frame: what PrepareFrame returns goes straight into Present. The same
    // lambda serves for settling and for the timed rounds.
    const auto presented = [&] {
        presenter.Present(presenter.PrepareFrame(group, 0x10000000), false, false);
    };
    // Settles the present mode and the frame size before measuring.
    for (int i = 0; i < 4; ++i) {
        presented();
    }
    // Built after the settling frames, so it picks up the swapchain's format as the presenter left
    // it. Being declared after the presenter, it is destroyed first, while the device and
    // allocator it needs still exist.
    BareLoop bare{presenter.GetInstance(), presenter.GetSwapchain()};

    std::vector<double> presenter_fps;
    std::vector<double> bare_fps;
    // Both loops run in every round, so slow drift, such as a change in clock speed, affects both
    // medians alike.
    for (int round = 0; round < Rounds; ++round) {
        presenter_fps.push_back(FramesPerSecond(presented, device));
        bare_fps.push_back(FramesPerSecond([&] { bare.Frame(); }, device));
    }
    const double ours = Median(presenter_fps);
    const double limit = Median(bare_fps);
    std::printf("device: %s; %ux%u frames, present mode %s; medians of %d rounds of %d frames\n",
                presenter.GetInstance().GetProperties().deviceName.data(), Width, Height,
                Vulkan::SwapchainChoice::PresentModeName(presenter.GetSwapchain().GetPresentMode()),
                Rounds, FramesPerRound);
    std::printf("presenter %.1f frames/s, bare loop %.1f frames/s\n", ours, limit);
    // For example, 400 against 500 frames per second prints 0.80. The aim is only printed: the
    // exit code is 0 whatever the ratio.
    std::printf("presenter / bare loop frame rate: %.2f (aim: at least 0.8)\n", ours / limit);
    return 0;
}

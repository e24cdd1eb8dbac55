/*
 * Owns the window's surface and the swapchain on it, from choosing its properties to acquiring,
 * presenting and rebuilding. The functions in SwapchainChoice decide from plain capability data,
 * which the Swapchain queries through a SwapchainDriver, so the constructor's caller can supply
 * its own driver. Construction settles the format and the present mode, then Create tears down
 * what exists, asks for the surface's current properties and makes swapchain, views and
 * semaphores. A frame is AcquireNextImage, the caller's work, then Present; both share
 * image_index, frame_index and needs_recreation. When either returns false, the swapchain has to
 * be recreated with the current window size.
 */
#include "video_core/renderer_vulkan/presenter/vk_swapchain.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "gpu/shim/window.h"
#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {

namespace {

// The generic error result of an acquire that calls for a rebuild.
constexpr vk::Result ResultUnknown = vk::Result::eErrorUnknown;

// Read afresh at each call, so UpdateVsync can compare the live setting with the one the swapchain
// was built for.
bool VsyncSetting() {
    return PortSettings::Get()->vsync.load();
}

// The window's surface is gone with its display: said as that, not as a
// failed call. An acquire's lost surface is first rebuilt, which ends here.
void StopIfSurfaceLost(vk::Result result) {
    if (result == vk::Result::eErrorSurfaceLostKHR) {
        Frontend::DisplayWentAway();
    }
}

// One driver shared by the swapchains that are given none; being a function-local static, it is
// made at first use.
SwapchainDriver& DefaultDriver() {
    static SwapchainDriver driver;
    return driver;
}

} // namespace

namespace SwapchainChoice {

// Takes the first 8-bit UNORM format in the surface's own order, with the colour space listed
// beside it; nothing when neither channel order is offered.
std::optional<vk::SurfaceFormatKHR> SurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats) {
    // A leading undefined format means that the surface has no preference, so any format may be
    // named.
    if (!formats.empty() && formats.front().format == vk::Format::eUndefined) {
        return vk::SurfaceFormatKHR{vk::Format::eR8G8B8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
    }
    const auto it = std::ranges::find_if(formats, [](const vk::SurfaceFormatKHR& f) {
        return f.format == vk::Format::eB8G8R8A8Unorm || f.format == vk::Format::eR8G8B8A8Unorm;
    });
    if (it == formats.end()) {
        return std::nullopt;
    }
    return *it;
}

// The comparison covers format and colour space together: the same format listed with another
// colour space doesn't count.
bool OffersHdr(std::span<const vk::SurfaceFormatKHR> formats) {
    return std::ranges::find(formats, SURFACE_FORMAT_HDR) != formats.end();
}

// With vsync off, Mailbox comes first because it replaces the waiting picture without tearing;
// Immediate may tear. Fifo needs no lookup, as Vulkan requires every surface to support it. Modes
// {Fifo, Immediate} without vsync give Immediate.
vk::PresentModeKHR PresentMode(std::span<const vk::PresentModeKHR> modes, bool vsync) {
    if (vsync) {
        return vk::PresentModeKHR::eFifo;
    }
    for (const vk::PresentModeKHR wanted :
         {vk::PresentModeKHR::eMailbox, vk::PresentModeKHR::eImmediate}) {
        if (std::ranges::find(modes, wanted) != modes.end()) {
            return wanted;
        }
    }
    return vk::PresentModeKHR::eFifo;
}

const char* PresentModeName(vk::PresentModeKHR mode) {
    switch (mode) {
    case vk::PresentModeKHR::eMailbox:
        return "Mailbox";
    case vk::PresentModeKHR::eImmediate:
        return "Immediate";
    default:
        return "Fifo";
    }
}

// A current width of 0xFFFFFFFF is Vulkan's mark for a surface without a size of its own; any
// other value must be used as it is, and the requested size is then ignored. Otherwise each side
// is clamped: 5000 in a range of 1 to 4096 gives 4096.
vk::Extent2D Extent(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height) {
    if (caps.currentExtent.width != std::numeric_limits<u32>::max()) {
        return caps.currentExtent;
    }
    // The surface leaves the size to the swapchain: maximum first, then
    // minimum, as the driver would.
    const auto clamp = [](u32 value, u32 lo, u32 hi) { return std::max(std::min(value, hi), lo); };
    return {clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width),
            clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height)};
}

// One image above the minimum lets an acquire succeed without waiting for the presentation engine
// to release one; frame generation asks for two more. A maximum of 0 means no limit, hence the
// test. A minimum of 2 with frame generation asks for 5, and a maximum of 4 cuts that to 4.
u32 ImageCount(const vk::SurfaceCapabilitiesKHR& caps, bool frame_generation) {
    u32 count = caps.minImageCount + 1 + (frame_generation ? 2 : 0);
    if (caps.maxImageCount != 0) {
        count = std::min(count, caps.maxImageCount);
    }
    return count;
}

// With identity the presentation engine does any rotation. Without it the current transform is
// passed on, which tells the engine that the picture is already turned.
vk::SurfaceTransformFlagBitsKHR Transform(const vk::SurfaceCapabilitiesKHR& caps) {
    if (caps.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity) {
        return vk::SurfaceTransformFlagBitsKHR::eIdentity;
    }
    return caps.currentTransform;
}

// Opaque comes first, so that the picture's alpha can't let the desktop show through; the others
// are taken only where the surface lacks it. Nothing when no bit is set.
std::optional<vk::CompositeAlphaFlagBitsKHR>
CompositeAlpha(const vk::SurfaceCapabilitiesKHR& caps) {
    for (const vk::CompositeAlphaFlagBitsKHR mode :
         {vk::CompositeAlphaFlagBitsKHR::eOpaque, vk::CompositeAlphaFlagBitsKHR::eInherit,
          vk::CompositeAlphaFlagBitsKHR::ePreMultiplied,
          vk::CompositeAlphaFlagBitsKHR::ePostMultiplied}) {
        if (caps.supportedCompositeAlpha & mode) {
            return mode;
        }
    }
    return std::nullopt;
}

} // namespace SwapchainChoice

vk::Result SwapchainDriver::SurfaceFormats(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                           std::vector<vk::SurfaceFormatKHR>& out) {
    return EnumerateAll(out, [&](u32* count, vk::SurfaceFormatKHR* data) {
        return gpu.getSurfaceFormatsKHR(surface, count, data);
    });
}

vk::Result SwapchainDriver::PresentModes(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                         std::vector<vk::PresentModeKHR>& out) {
    return EnumerateAll(out, [&](u32* count, vk::PresentModeKHR* data) {
        return gpu.getSurfacePresentModesKHR(surface, count, data);
    });
}

vk::Result SwapchainDriver::Capabilities(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                         vk::SurfaceCapabilitiesKHR& out) {
    return gpu.getSurfaceCapabilitiesKHR(surface, &out);
}

vk::Result SwapchainDriver::Acquire(vk::Device device, vk::SwapchainKHR swapchain,
                                    vk::Semaphore semaphore, u32& index) {
    // Waits without a time limit, so a timeout isn't among the results AcquireNextImage has to
    // handle. No fence is passed: the semaphore alone tells when the image may be written.
    return device.acquireNextImageKHR(swapchain, std::numeric_limits<u64>::max(), semaphore, {},
                                      &index);
}

vk::Result SwapchainDriver::Present(vk::Queue queue, const vk::PresentInfoKHR& info) {
    return queue.presentKHR(&info);
}

// The order matters: both queries need the surface, and Create reads the format and mode they
// store.
Swapchain::Swapchain(const Instance& instance_, const Frontend::WindowSDL& window_,
                     SwapchainDriver* driver_, bool frame_generation_)
    : instance{instance_}, window{window_}, driver{driver_ ? driver_ : &DefaultDriver()},
      frame_generation{frame_generation_} {
    surface = CreateSurface(instance.GetInstance(), window);
    FindPresentFormat();
    FindPresentMode();
    Create(static_cast<u32>(window.Width()), static_cast<u32>(window.Height()));
}

// The swapchain must go before the surface it was made on.
Swapchain::~Swapchain() {
    Destroy();
    instance.GetInstance().destroySurfaceKHR(surface);
}

// Called from the constructor only, so the chosen format outlasts every rebuild. surface_format is
// the standard-range choice even where HDR is offered; Create switches between the two by hdr.
void Swapchain::FindPresentFormat() {
    std::vector<vk::SurfaceFormatKHR> formats;
    const vk::Result result =
        driver->SurfaceFormats(instance.GetPhysicalDevice(), surface, formats);
    StopIfSurfaceLost(result);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface formats: {}",
               vk::to_string(result));
    // HDR needs both the surface's offer and the user's setting.
    supports_hdr = SwapchainChoice::OffersHdr(formats) && EmulatorSettingsImpl::IsHdrAllowed();
    const std::optional<vk::SurfaceFormatKHR> chosen = SwapchainChoice::SurfaceFormat(formats);
    if (!chosen) {
        UNREACHABLE_MSG("Unable to find required swapchain format!");
    }
    surface_format = *chosen;
}

void Swapchain::FindPresentMode() {
    std::vector<vk::PresentModeKHR> modes;
    const vk::Result result = driver->PresentModes(instance.GetPhysicalDevice(), surface, modes);
    if (result != vk::Result::eSuccess) {
        // vsync stays as it was, so the next UpdateVsync tries again.
        LOG_ERROR("Render", "Failed to query available present modes, falling back to Fifo as "
                            "guaranteed supported option.");
        present_mode = vk::PresentModeKHR::eFifo;
        return;
    }
    vsync = VsyncSetting();
    present_mode = SwapchainChoice::PresentMode(modes, vsync);
    std::printf("Swapchain: VSync %s (%s)\n", vsync ? "on" : "off",
                SwapchainChoice::PresentModeName(present_mode));
}

// Asked again at every Create, since the surface's size and limits can change with the window.
// Needs width and height to be set already.
void Swapchain::SetSurfaceProperties() {
    vk::SurfaceCapabilitiesKHR caps{};
    const vk::Result result = driver->Capabilities(instance.GetPhysicalDevice(), surface, caps);
    StopIfSurfaceLost(result);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface capabilities: {}",
               vk::to_string(result));
    extent = SwapchainChoice::Extent(caps, width, height);
    // Only a request: the implementation may make more images, and SetupImages then stores the
    // real number.
    image_count = SwapchainChoice::ImageCount(caps, frame_generation);
    transform = SwapchainChoice::Transform(caps);
    const std::optional<vk::CompositeAlphaFlagBitsKHR> alpha =
        SwapchainChoice::CompositeAlpha(caps);
    if (!alpha) {
        UNREACHABLE_MSG("Surface advertises no supported composite-alpha mode (flags={})",
                        vk::to_string(caps.supportedCompositeAlpha));
    }
    composite_alpha = *alpha;
}

// Also serves the first build, where Destroy finds nothing to release. The requested size is kept
// apart from extent, so that later rebuilds for vsync or HDR can ask for it again.
void Swapchain::Create(u32 width_, u32 height_) {
    width = width_;
    height = height_;
    needs_recreation = false;
    // The old swapchain goes first, because a surface can't have two live ones and no old
    // swapchain is handed over below.
    Destroy();
    SetSurfaceProperties();

    const vk::SurfaceFormatKHR format = hdr ? SURFACE_FORMAT_HDR : surface_format;
    const u32 family = instance.GetGraphicsQueueFamilyIndex();
    vk::SwapchainCreateInfoKHR ci{};
    ci.surface = surface;
    ci.minImageCount = image_count;
    ci.imageFormat = format.format;
    ci.imageColorSpace = format.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                    vk::ImageUsageFlagBits::eColorAttachment;
    ci.imageSharingMode = vk::SharingMode::eExclusive;
    ci.queueFamilyIndexCount = 1;
    ci.pQueueFamilyIndices = &family;
    ci.preTransform = transform;
    ci.compositeAlpha = composite_alpha;
    ci.presentMode = present_mode;
    ci.clipped = VK_TRUE;
    const vk::Result result = instance.GetDevice().createSwapchainKHR(&ci, nullptr, &swapchain);
    StopIfSurfaceLost(result);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain: {}",
               vk::to_string(result));
    // The images come first, as the semaphore lists are sized by the count found there.
    SetupImages();
    RefreshSemaphores();
}

void Swapchain::Recreate(u32 width_, u32 height_) {
    LOG_DEBUG(LogClass, "Recreate the swapchain: width={} height={} HDR={}", width_, height_, hdr);
    Create(width_, height_);
}

void Swapchain::WaitIdle(const char* log_class, const char* failure_text) const {
    // The C entry point hands the result back as a plain value, so a failed wait is logged and the
    // caller carries on.
    const vk::Result result{VULKAN_HPP_DEFAULT_DISPATCHER.vkDeviceWaitIdle(instance.GetDevice())};
    if (result != vk::Result::eSuccess) {
        LOG_WARNING(log_class, "{}: {}", failure_text, vk::to_string(result));
    }
}

// Leaves null handles and empty lists, so it can run again or before anything was made. The wait
// comes first because objects that submitted work still uses must not be destroyed.
void Swapchain::Destroy() {
    WaitIdle(LogClass, "Failed to wait for device to become idle");
    const vk::Device device = instance.GetDevice();
    // Only the views are destroyed one by one; the images belong to the swapchain and go with it.
    for (const vk::ImageView view : image_views) {
        device.destroyImageView(view);
    }
    image_views.clear();
    if (swapchain) {
        device.destroySwapchainKHR(swapchain);
        swapchain = vk::SwapchainKHR{};
    }
    for (const vk::Semaphore semaphore : image_acquired) {
        device.destroySemaphore(semaphore);
    }
    for (const vk::Semaphore semaphore : present_ready) {
        device.destroySemaphore(semaphore);
    }
    image_acquired.clear();
    present_ready.clear();
}

void Swapchain::SetupImages() {
    const vk::Device device = instance.GetDevice();
    const vk::Result result = EnumerateAll(images, [&](u32* count, vk::Image* data) {
        return device.getSwapchainImagesKHR(swapchain, count, data);
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain images: {}",
               vk::to_string(result));
    // From here on image_count is the real number, which sizes the views and semaphores and wraps
    // frame_index.
    image_count = static_cast<u32>(images.size());
    image_views.resize(image_count);
    const vk::Format view_format = hdr ? SURFACE_FORMAT_HDR.format : surface_format.format;
    for (u32 i = 0; i < image_count; ++i) {
        vk::ImageViewCreateInfo ci{};
        ci.image = images[i];
        ci.viewType = vk::ImageViewType::e2D;
        ci.format = view_format;
        ci.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        const vk::Result view_result = device.createImageView(&ci, nullptr, &image_views[i]);
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create image view: {}",
                   vk::to_string(view_result));
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, images[i], "Swapchain Image {}", i);
        SetObjectName(device, image_views[i], "Swapchain ImageView {}", i);
    }
}

// Relies on Destroy having emptied both lists: each slot is overwritten with a new semaphore, so
// an old handle left there would leak.
void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    const vk::SemaphoreCreateInfo ci{};
    const auto make = [&](std::vector<vk::Semaphore>& list, const char* what) {
        list.resize(image_count);
        for (vk::Semaphore& semaphore : list) {
            const vk::Result result = device.createSemaphore(&ci, nullptr, &semaphore);
            ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create {} semaphore: {}", what,
                       vk::to_string(result));
        }
    };
    make(image_acquired, "image acquired");
    make(present_ready, "present ready");
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, image_acquired[i], "Swapchain Semaphore: image_acquired {}", i);
        SetObjectName(device, present_ready[i], "Swapchain Semaphore: present_ready {}", i);
    }
    image_index = 0;
    frame_index = 0;
}

// The semaphore is picked by frame_index because the image's index isn't known until the call
// returns. False means that no image was acquired and nothing may be presented; frame_index stays
// where it was.
bool Swapchain::AcquireNextImage() {
    const vk::Result result =
        driver->Acquire(instance.GetDevice(), swapchain, image_acquired[frame_index], image_index);
    switch (result) {
    case vk::Result::eSuccess:
        return true;
    case vk::Result::eSuboptimalKHR:
        // The image is acquired and its semaphore will be signalled: it is
        // presented, and Present asks for the rebuild.
        needs_recreation = true;
        return true;
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    case ResultUnknown:
        needs_recreation = true;
        return false;
    default:
        LOG_CRITICAL(LogClass, "Swapchain acquire returned unknown result {}",
                     vk::to_string(result));
        UNREACHABLE();
    }
}

// Waits on the semaphore of the acquired image, which the frame's last submission must signal. It
// goes by image because a present's semaphore is free for reuse once that same image is acquired
// again.
bool Swapchain::Present() {
    const vk::PresentInfoKHR info{1, &present_ready[image_index], 1, &swapchain, &image_index};
    const vk::Result result = driver->Present(instance.GetPresentQueue(), info);
    switch (result) {
    case vk::Result::eSuccess:
        break;
    case vk::Result::eSuboptimalKHR:
    case vk::Result::eErrorOutOfDateKHR:
        needs_recreation = true;
        break;
    default:
        StopIfSurfaceLost(result);
        ASSERT_MSG(false, "Swapchain presentation failed: {}", vk::to_string(result));
    }
    // Moves on even when a rebuild is due; with 3 images the slots run 0, 1, 2, 0.
    frame_index = (frame_index + 1) % image_count;
    // Also false after a successful present if the acquire had reported a suboptimal swapchain,
    // since the flag is cleared only by Create.
    return !needs_recreation;
}

// Cheap to call often: nothing happens until the setting differs from the one in use.
void Swapchain::UpdateVsync() {
    if (VsyncSetting() == vsync) {
        return;
    }
    WaitIdle(LogClass, "Failed to wait for the device before a VSync change");
    // Must come before the rebuild, as Create takes present_mode from here. If the query fails,
    // the rebuild still runs, with Fifo.
    FindPresentMode();
    Recreate(width, height);
}

void Swapchain::SetHDR(bool enable) {
    if (enable == hdr) {
        return;
    }
    WaitIdle("ImGui", "Failed to wait for Vulkan device idle on mode change");
    // Set before the rebuild: Create picks the swapchain's format by it and SetupImages the
    // views', and the two must agree.
    hdr = enable;
    Recreate(width, height);
}

} // namespace Vulkan

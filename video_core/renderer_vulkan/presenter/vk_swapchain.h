#pragma once
// The window's presentation surface and the swapchain on it: surface format
// (SDR, or HDR10 when offered and allowed), present mode from the vsync
// setting, image count, views and semaphores; acquire and present report
// through needs_recreation when the swapchain no longer fits the surface.
// No lock of its own: one thread at a time uses it, and Present runs under
// Scheduler::SubmitMutex().

#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Frontend {
class WindowSDL;
}

namespace Vulkan {

class Instance;

inline constexpr vk::SurfaceFormatKHR SURFACE_FORMAT_HDR{vk::Format::eA2B10G10R10UnormPack32,
                                                         vk::ColorSpaceKHR::eHdr10St2084EXT};

// The choices, apart from the device so that tests can state surfaces.
namespace SwapchainChoice {
// R8G8B8A8_UNORM/sRGB for a first entry of UNDEFINED, else the first
// B8G8R8A8_UNORM or R8G8B8A8_UNORM entry with its colour space.
std::optional<vk::SurfaceFormatKHR> SurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats);
bool OffersHdr(std::span<const vk::SurfaceFormatKHR> formats);
// FIFO with vsync; without, MAILBOX, else IMMEDIATE, else FIFO.
vk::PresentModeKHR PresentMode(std::span<const vk::PresentModeKHR> modes, bool vsync);
const char* PresentModeName(vk::PresentModeKHR mode);
vk::Extent2D Extent(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height);
u32 ImageCount(const vk::SurfaceCapabilitiesKHR& caps, bool frame_generation);
vk::SurfaceTransformFlagBitsKHR Transform(const vk::SurfaceCapabilitiesKHR& caps);
std::optional<vk::CompositeAlphaFlagBitsKHR> CompositeAlpha(const vk::SurfaceCapabilitiesKHR& caps);
} // namespace SwapchainChoice

// The surface queries, acquire and present a swapchain makes. The default
// calls the driver; tests override single calls to state other surfaces
// and results.
class SwapchainDriver {
public:
    virtual ~SwapchainDriver() = default;
    virtual vk::Result SurfaceFormats(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                      std::vector<vk::SurfaceFormatKHR>& out);
    virtual vk::Result PresentModes(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                    std::vector<vk::PresentModeKHR>& out);
    virtual vk::Result Capabilities(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                    vk::SurfaceCapabilitiesKHR& out);
    virtual vk::Result Acquire(vk::Device device, vk::SwapchainKHR swapchain,
                               vk::Semaphore semaphore, u32& index);
    virtual vk::Result Present(vk::Queue queue, const vk::PresentInfoKHR& info);
};

class Swapchain {
public:
    // driver: null for the driver's own calls; otherwise it outlives this.
    // frame_generation: two more images, for the generated pictures.
    Swapchain(const Instance& instance, const Frontend::WindowSDL& window,
              SwapchainDriver* driver = nullptr, bool frame_generation = false);
    ~Swapchain();
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    void Create(u32 width, u32 height);
    void Recreate(u32 width, u32 height);
    void Destroy();

    void SetHDR(bool enable);
    // Follows the vsync setting; rebuilds only when it changed.
    void UpdateVsync();

    // True: an image was acquired into GetImageIndex() (a suboptimal one
    // too: it is presented and Present then asks for the rebuild). False:
    // nothing acquired, rebuild before acquiring again.
    bool AcquireNextImage();
    // True when the frame went through and the swapchain still fits.
    bool Present();

    vk::Extent2D GetExtent() const { return extent; }
    vk::SurfaceFormatKHR GetSurfaceFormat() const { return surface_format; }
    vk::PresentModeKHR GetPresentMode() const { return present_mode; }
    vk::SurfaceKHR GetSurface() const { return surface; }
    u32 GetImageCount() const { return image_count; }
    u32 GetWidth() const { return width; }
    u32 GetHeight() const { return height; }
    u32 GetImageIndex() const { return image_index; }
    u32 GetFrameIndex() const { return frame_index; }
    vk::Image Image() const { return images[image_index]; }
    vk::ImageView ImageView() const { return image_views[image_index]; }
    std::span<const vk::Image> Images() const { return images; }
    std::span<const vk::ImageView> ImageViews() const { return image_views; }
    vk::Semaphore ImageAcquiredSemaphore() const { return image_acquired[frame_index]; }
    vk::Semaphore PresentReadySemaphore() const { return present_ready[image_index]; }
    bool NeedsRecreation() const { return needs_recreation; }
    bool IsHdr() const { return hdr; }
    bool SupportsHdr() const { return supports_hdr; }

private:
    void FindPresentFormat();
    void FindPresentMode();
    void SetSurfaceProperties();
    void SetupImages();
    void RefreshSemaphores();
    void WaitIdle(const char* log_class, const char* failure_text) const;

    const Instance& instance;
    const Frontend::WindowSDL& window;
    SwapchainDriver* driver;
    bool frame_generation;
    vk::SwapchainKHR swapchain{};
    vk::SurfaceKHR surface{};
    vk::SurfaceFormatKHR surface_format{};
    vk::PresentModeKHR present_mode{};
    bool vsync = true;
    vk::Extent2D extent{};
    vk::SurfaceTransformFlagBitsKHR transform{};
    vk::CompositeAlphaFlagBitsKHR composite_alpha{};
    std::vector<vk::Image> images;
    std::vector<vk::ImageView> image_views;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    u32 width = 0;
    u32 height = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    bool hdr = false;
    bool supports_hdr = false;
};

} // namespace Vulkan

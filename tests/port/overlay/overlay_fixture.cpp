/*
 * Draws overlay frames into an offscreen image and copies them to host memory, so tests can check
 * pixels without a window. The overlay, the image and the clock live for the whole process; each
 * test gets a closed menu and a few reset settings, but the clock runs on. A frame goes through
 * Record, which builds the commands, then Submit, which runs them and waits, and then a copy of
 * the mapped readback buffer. The event builders return zeroed SDL events with just the fields a
 * test sets.
 */
#include "tests/port/overlay/overlay_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace OverlayTest {

namespace {

// Moves only through Advance, so notice durations and frame times in tests are exact however slow
// the machine is. It starts an hour past the clock's epoch, which keeps it distinct from a default
// time point.
Clock::time_point test_now = Clock::time_point{} + std::chrono::hours{1};

// Raw handles without ownership: copying a Target copies the handles, not the image or buffers
// behind them.
struct Target {
    vk::Device device;
    vk::Image image;
    vk::DeviceMemory memory;
    vk::ImageView view;
    vk::Buffer readback;
    vk::DeviceMemory readback_memory;
    vk::CommandPool pool;
};

// Returns the lowest memory type that the resource allows and that has every requested flag. With
// bits 0b110, type 0 is skipped even if its flags match.
u32 FindMemory(const Vulkan::Instance& instance, u32 bits, vk::MemoryPropertyFlags flags) {
    const auto& properties = instance.GetMemoryProperties();
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & flags) == flags) {
            return i;
        }
    }
    return 0;
}

Target MakeTarget(const Vulkan::Instance& instance, u32 width, u32 height) {
    Target t{};
    t.device = instance.GetDevice();
    vk::ImageCreateInfo info{};
    info.imageType = vk::ImageType::e2D;
    info.format = vk::Format::eR8G8B8A8Unorm;
    info.extent = vk::Extent3D{width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = vk::SampleCountFlagBits::e1;
    // Each usage serves one step of Record: transfer destination for the clear, colour attachment
    // for the overlay, transfer source for the copy to the buffer.
    info.usage = vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferSrc |
                 vk::ImageUsageFlagBits::eTransferDst;
    t.image = t.device.createImage(info);
    const auto needs = t.device.getImageMemoryRequirements(t.image);
    t.memory =
        t.device.allocateMemory({needs.size, FindMemory(instance, needs.memoryTypeBits,
                                                        vk::MemoryPropertyFlagBits::eDeviceLocal)});
    t.device.bindImageMemory(t.image, t.memory, 0);
    vk::ImageViewCreateInfo view{};
    view.image = t.image;
    view.viewType = vk::ImageViewType::e2D;
    view.format = info.format;
    view.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    t.view = t.device.createImageView(view);
    vk::BufferCreateInfo buffer{};
    // Widened to 64 bits before multiplying; 1280 x 720 x 4 gives 3,686,400 bytes, the size Frame
    // copies out.
    buffer.size = u64{width} * height * 4;
    buffer.usage = vk::BufferUsageFlagBits::eTransferDst;
    t.readback = t.device.createBuffer(buffer);
    const auto buffer_needs = t.device.getBufferMemoryRequirements(t.readback);
    // Host-coherent memory lets Frame read the mapping without invalidating it first.
    t.readback_memory = t.device.allocateMemory(
        {buffer_needs.size, FindMemory(instance, buffer_needs.memoryTypeBits,
                                       vk::MemoryPropertyFlagBits::eHostVisible |
                                           vk::MemoryPropertyFlagBits::eHostCoherent)});
    t.device.bindBufferMemory(t.readback, t.readback_memory, 0);
    // Command buffers may be submitted only to queues of their pool's family, so this has to be
    // the family of the graphics queue used in Submit.
    t.pool = t.device.createCommandPool({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                         instance.GetGraphicsQueueFamilyIndex()});
    return t;
}

// Built on the first call; later calls return the same target and ignore their argument. The size
// has to equal the fixture's Width and Height, which Record and Frame use for the copy.
Target& SharedTarget(const Vulkan::Instance& instance) {
    static Target target = MakeTarget(instance, 1280, 720);
    return target;
}

// Waits for all earlier commands and blocks all later ones. That is broader than each step needs,
// but one helper then fits every layout change in Record.
void Transition(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from, vk::ImageLayout to) {
    vk::ImageMemoryBarrier2 barrier{};
    barrier.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    barrier.srcAccessMask = vk::AccessFlagBits2::eMemoryWrite;
    barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    barrier.dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    vk::DependencyInfo dependency{};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    cmd.pipelineBarrier2(dependency);
}

} // namespace

void OverlayFixture::SetUp() {
    VulkanInstanceTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the overlay would be initialised without a working instance.
    if (HasFatalFailure()) {
        return;
    }
    // The static initialiser runs once per process, since the overlay outlives single tests.
    // Environment and clock are set before Init, so whatever Init reads is already the test's own.
    static const bool ready = [] {
        // Saves go to a file of the test's own, never the working folder.
        static const std::string config =
            (std::filesystem::temp_directory_path() /
             ("tarvex_overlay_test_" + std::to_string(::getpid()) + ".ini"))
                .string();
        ::setenv("TARVEX_CONFIG", config.c_str(), 1);
        ::setenv("LC_ALL", "C", 1);
        // The lambda reads test_now at every call, so an Advance takes effect at once.
        PortOverlay::Testing::SetClock([] { return test_now; });
        PortOverlay::Init(Shared(), vk::Format::eR8G8B8A8Unorm, 3);
        return true;
    }();
    ASSERT_TRUE(ready);
    // Settings are process-wide too, so values changed by an earlier test are put back here.
    PortSettings::Values& s = *PortSettings::Get();
    s.show_fps = false;
    s.pause_game = true;
    s.menu_tab = 0;
}

void OverlayFixture::TearDown() {
    // Insert toggles, so it is sent only when the menu is open; otherwise it would open the menu
    // for the next test.
    if (PortOverlay::Testing::MenuOpen()) {
        Handle(Key(SDL_KEYDOWN, SDLK_INSERT, SDL_SCANCODE_INSERT));
    }
    std::filesystem::remove(PortSettings::ConfigPath());
    VulkanInstanceTest::TearDown();
}

void OverlayFixture::Advance(std::chrono::milliseconds amount) {
    test_now += amount;
}

// Building the overlay frame and running it are separate, so a test can hold several recorded
// frames back and submit them later.
vk::CommandBuffer OverlayFixture::Record() {
    Target& t = SharedTarget(Shared());
    vk::CommandBufferAllocateInfo allocate{t.pool, vk::CommandBufferLevel::ePrimary, 1};
    const vk::CommandBuffer cmd = t.device.allocateCommandBuffers(allocate).front();
    cmd.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    // An undefined old layout discards the previous contents, so it fits whatever layout the last
    // frame left; the clear then fills every pixel.
    Transition(cmd, t.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
    cmd.clearColorImage(t.image, vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}},
                        vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
    Transition(cmd, t.image, vk::ImageLayout::eTransferDstOptimal,
               vk::ImageLayout::eColorAttachmentOptimal);
    PortOverlay::Render(cmd, t.view, vk::Extent2D{Width, Height});
    Transition(cmd, t.image, vk::ImageLayout::eColorAttachmentOptimal,
               vk::ImageLayout::eTransferSrcOptimal);
    // Row length and image height stay zero, which means tightly packed rows: row y starts at byte
    // y * 1280 * 4.
    vk::BufferImageCopy copy{};
    copy.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    copy.imageExtent = vk::Extent3D{Width, Height, 1};
    cmd.copyImageToBuffer(t.image, vk::ImageLayout::eTransferSrcOptimal, t.readback, copy);
    cmd.end();
    return cmd;
}

void OverlayFixture::Submit(vk::CommandBuffer cmd) {
    Target& t = SharedTarget(Shared());
    vk::SubmitInfo submit{};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    {
        // Vulkan requires queue access to be synchronised by the caller, so this takes the
        // scheduler's own submit mutex. The wait stays under it because waitIdle also counts as
        // queue access.
        std::scoped_lock lock{Vulkan::Scheduler::SubmitMutex()};
        Shared().GetGraphicsQueue().submit(submit);
        Shared().GetGraphicsQueue().waitIdle();
    }
    // Allowed only because the queue is idle: a pending command buffer must not be freed.
    t.device.freeCommandBuffers(t.pool, cmd);
}

std::vector<u8> OverlayFixture::Frame() {
    Submit(Record());
    Target& t = SharedTarget(Shared());
    std::vector<u8> pixels(size_t{Width} * Height * 4);
    void* mapped = t.device.mapMemory(t.readback_memory, 0, VK_WHOLE_SIZE);
    std::memcpy(pixels.data(), mapped, pixels.size());
    t.device.unmapMemory(t.readback_memory);
    return pixels;
}

void OverlayFixture::DrainNotices() {
    // Textures are counted as well as notices, since an icon takes further frames to go after its
    // notice ends. The limit of 64 rounds keeps a stuck notice from hanging the test run.
    for (int i = 0; i < 64 && (PortOverlay::Testing::TrophyShown() ||
                               PortOverlay::Testing::TrophiesWaiting() != 0 ||
                               PortOverlay::Testing::TexturesHeld() != 0);
         ++i) {
        // Longer than the six seconds a notice stays up, so each round ends the one shown.
        Advance(std::chrono::seconds{7});
        Frame();
    }
}

SDL_Event OverlayFixture::Key(u32 type, SDL_Keycode sym, SDL_Scancode code, u8 repeat) {
    SDL_Event event{};
    event.type = type;
    event.key.type = type;
    event.key.repeat = repeat;
    event.key.keysym.sym = sym;
    event.key.keysym.scancode = code;
    return event;
}

// Triggers are axes too in SDL, resting at 0 and reaching 32767 when fully pulled.
SDL_Event OverlayFixture::Axis(u8 axis, s16 value) {
    SDL_Event event{};
    event.type = SDL_CONTROLLERAXISMOTION;
    event.caxis.axis = axis;
    event.caxis.value = value;
    return event;
}

SDL_Event OverlayFixture::Button(u32 type, u8 button) {
    SDL_Event event{};
    event.type = type;
    event.cbutton.type = type;
    event.cbutton.button = button;
    return event;
}

// Sets only the relative movement; the absolute position stays 0.
SDL_Event OverlayFixture::Motion(s32 dx, s32 dy) {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.xrel = dx;
    event.motion.yrel = dy;
    return event;
}

} // namespace OverlayTest

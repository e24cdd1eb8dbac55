/*
 * Turns each flipped guest display buffer into a frame image, then copies that frame to the
 * window's swapchain. A flip's picture is found in the upscaler or the texture cache, fitted to
 * the window, and drawn through FSR 1 and post-processing on draw_scheduler; Present later blits
 * it on present_scheduler. Frames circulate through free_queue under free_mutex. A frame's ready
 * semaphore and tick say when its picture is drawn, and its present_done fence when the blit has
 * finished reading it. Target size, crop and aspect link both sides under geometry_mutex. A
 * prepared frame has to go through Present, which puts it back in the queue.
 */
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "gpu/shim/window.h"
#include "host/switch_rules.h"
#include "port/overlay/port_overlay.h"
#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_image_barrier.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation.h"
#include "video_core/renderer_vulkan/device/vk_raw_dump.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/presenter/vk_swapchain.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"
#include "host/sleep.h"

namespace Vulkan {

namespace {

constexpr vk::ImageSubresourceRange ColorRange = AllColorLayers;
// One mip level and one layer, which is all a frame image has: RecreateFrame makes it with
// mipLevels and arrayLayers of 1. It is also the part of a host display image that ViewHostDisplay
// reads.
constexpr vk::ImageSubresourceRange ColorLayer0{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// The host passes' labels in the GPU profile, so that none of them counts
// to the display pass recorded before them.
struct HostPassLabel {
    u64 id;
    const char* text;
};
// Each label needs an id of its own, and the passes run for a generated frame have separate ones,
// so that the cost of the second FSR and post-processing run is not added to the first.
constexpr HostPassLabel FrameSetupLabel{0x5052'4553'0000'0001, "presenter frame setup"};
constexpr HostPassLabel Fsr1Label{0x5052'4553'0000'0002, "presenter FSR 1 (EASU, RCAS)"};
constexpr HostPassLabel PostProcessLabel{0x5052'4553'0000'0003, "presenter post-processing"};
constexpr HostPassLabel GeneratedFsr1Label{0x5052'4553'0000'0004,
                                           "presenter FSR 1 (EASU, RCAS), generated frame"};
constexpr HostPassLabel GeneratedPostProcessLabel{0x5052'4553'0000'0005,
                                                  "presenter post-processing, generated frame"};
constexpr HostPassLabel FrameDumpLabel{0x5052'4553'0000'0006, "presenter frame dumps"};

void Mark(const Scheduler& scheduler, const HostPassLabel& pass) {
    MarkProfiledPass(scheduler, pass.id, pass.text);
}

// Records all the given transitions as one dependency. The info points straight into the
// initializer list, whose array lives until the end of the caller's full expression, so the list
// has to be written in the call itself or outlive it.
void Barriers(vk::CommandBuffer cmd, std::initializer_list<vk::ImageMemoryBarrier2> barriers) {
    vk::DependencyInfo info{};
    info.dependencyFlags = vk::DependencyFlagBits::eByRegion;
    info.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
    info.pImageMemoryBarriers = barriers.begin();
    cmd.pipelineBarrier2(info);
}

// For ordering two accesses where no image changes layout, as between the clear and the blit in
// RecordPresent, which both write the target in the transfer layout.
void MemoryBarrier(vk::CommandBuffer cmd, vk::PipelineStageFlags2 src_stage,
                   vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                   vk::AccessFlags2 dst_access) {
    const vk::MemoryBarrier2 barrier{src_stage, src_access, dst_stage, dst_access};
    vk::DependencyInfo info{};
    info.dependencyFlags = vk::DependencyFlagBits::eByRegion;
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &barrier;
    cmd.pipelineBarrier2(info);
}

// The texture-cache request for a display buffer: its image, a default
// view, bound as video out, no flags.
VideoCore::TextureCache::ImageDesc
VideoOutRequest(const Libraries::VideoOut::BufferAttributeGroup& attribute, u64 cpu_address) {
    // FindFlipSource and RegisterVideoOutSurface both build their request here, so that
    // registering a buffer and flipping it ask the cache for the same description.
    return VideoCore::TextureCache::ImageDesc{VideoCore::ImageInfo{attribute, cpu_address},
                                              VideoCore::ImageViewInfo{},
                                              VideoCore::TextureCache::BindingType::VideoOut, 0};
}

// Test switch (read once): TARVEX_TEST_FAIL_FRAME_IMAGE=N makes the frame
// image of flip N anew and fails it once for memory, as a frame image that
// does not fit in the heap (0: never).
u64 FailingFlipForTesting() {
    static const int flip = EmulatorSettingsImpl::Number("TARVEX_TEST_FAIL_FRAME_IMAGE");
    // Flips are numbered from the counter's value plus one, so a setting of 0 or below is mapped
    // to the largest u64, a number no flip reaches in practice.
    return flip > 0 ? static_cast<u64>(flip) : ~u64{0};
}

} // namespace

Presenter::Presenter(Frontend::WindowSDL& window_, AmdGpu::Liverpool* liverpool_,
                     SwapchainDriver* swapchain_driver)
    : window{window_}, liverpool{liverpool_} {
    // The instance comes first because everything below is built from it. The schedulers precede
    // the runtime and the rasterizer, which keep working on draw_scheduler, and the swapchain
    // precedes the frames, whose number and format it decides.
    instance = std::make_unique<Instance>(window, EmulatorSettingsImpl::GetGpuId(),
                                          EmulatorSettingsImpl::IsVkValidationEnabled(),
                                          EmulatorSettingsImpl::IsVkCrashDiagnosticEnabled());
    draw_scheduler = std::make_unique<Scheduler>(*instance, true);
    present_scheduler = std::make_unique<Scheduler>(*instance, false);
    last_frame_scheduler = std::make_unique<Scheduler>(*instance, false);
    // Frames for generated pictures only where frame generation can run.
    swapchain = std::make_unique<Swapchain>(*instance, window, swapchain_driver,
                                            FrameGeneration::WillRun(*instance));
    runtime = std::make_unique<Runtime>(*instance, *draw_scheduler);
    rasterizer = std::make_unique<Rasterizer>(*instance, *draw_scheduler, *runtime, liverpool);

    const vk::Device device = instance->GetDevice();
    // One frame per swapchain image. free_queue and last_frame hold pointers into this vector, so
    // it must not be resized again while frames are in use.
    frame_list.resize(swapchain->GetImageCount());
    for (std::size_t i = 0; i < frame_list.size(); ++i) {
        Frame& frame = frame_list[i];
        frame.id = static_cast<u8>(i);
        // MakeCurrent waits for this fence before a frame's first present too. Created
        // unsignalled, it would block that first wait for good. No image is made here:
        // RecreateFrame does that once MakeCurrent finds the frame's size or HDR state out of
        // step.
        const vk::FenceCreateInfo signalled{vk::FenceCreateFlagBits::eSignaled};
        Check<"create present done fence">(
            device.createFence(&signalled, nullptr, &frame.present_done));
        free_queue.push_back(&frame);
    }
    // The frame images, the pipeline that draws into them and the overlay that draws onto the
    // swapchain image are all made for this one format. A change to one of the three has to be
    // carried to the others.
    frame_format = swapchain->GetSurfaceFormat().format;
    const u32 frames = static_cast<u32>(frame_list.size());
    CreateFsrPass(frames);
    pp_pass.Create(device, frame_format);
    PortOverlay::Init(*instance, frame_format, frames);
    WarmUpFramePasses();
    // Comes last because a blocking warm-up presents loading frames, which need the swapchain, the
    // present scheduler and the overlay to be set up already.
    ChooseWarmUpAtStart();
}

void Presenter::CreateFsrPass(u32 frames) {
    const HostPasses::Fsr::PrecisionChoice choice = fsr_pass.CreateForDevice(
        instance->GetDevice(), instance->GetAllocator(), frames, instance->GetDriverID(),
        instance->GetVk12Features().shaderFloat16, instance->GetFeatures().shaderInt16);
    // The precision the pass was built in, so that the line cannot name
    // another.
    const std::string_view name = HostPasses::Fsr::PrecisionName(fsr_pass.BuiltPrecision());
    // A string_view need not end in a null character, so both texts are printed with an explicit
    // length.
    std::printf("Presenter: FSR 1 programs in %.*s (%.*s)\n", static_cast<int>(name.size()),
                name.data(), static_cast<int>(choice.reason.size()), choice.reason.data());
}

Presenter::~Presenter() {
    // Waits for the device rather than submitting what the schedulers still
    // hold: at exit the exiting thread's copy batches, which a submission
    // waits on, are already gone.
    const vk::Device device = instance->GetDevice();
    (void)VULKAN_HPP_DEFAULT_DISPATCHER.vkDeviceWaitIdle(device);
    PortOverlay::Shutdown();
    // The device is idle by now, so no submission still reads these images or will signal these
    // fences. A frame that was never taken, or whose last image could not be made, has null
    // handles, hence the checks.
    for (Frame& frame : frame_list) {
        if (frame.image) {
            instance->GetAllocator().DestroyImage(frame.image, frame.allocation);
        }
        if (frame.image_view) {
            device.destroyImageView(frame.image_view);
        }
        device.destroyFence(frame.present_done);
    }
    // The queue holds pointers into frame_list and is emptied before the frames go. The rest is
    // torn down from user to used: the rasterizer refers to the runtime and draw_scheduler, the
    // runtime to draw_scheduler, and all of them to the instance.
    free_queue.clear();
    frame_list.clear();
    rasterizer.reset();
    runtime.reset();
    swapchain.reset();
    last_frame_scheduler.reset();
    present_scheduler.reset();
    draw_scheduler.reset();
}

void Presenter::ChooseWarmUpAtStart() {
    PipelineCache& cache = rasterizer->GetPipelineCache();
    // Starting the background warm-up is left to the callback handed to ChooseWarmUp, which is why
    // the Background case below has nothing more to do. OnDemand has to be started here, and
    // Blocking goes on to the loading screen.
    warm_up = ChooseWarmUp(ReadWarmUpSwitches(), instance->GetPipelineBinaryKey().keySize,
                           [&cache] { return cache.StartBackgroundWarmUp(); });
    switch (warm_up) {
    case WarmUpChoice::OnDemand:
        cache.StartOnDemand();
        return;
    case WarmUpChoice::Background:
        return;
    case WarmUpChoice::Blocking:
        break;
    }
    PortOverlay::SetLoading(true, 0, 0);
    PresentLoadingFrame();
    auto last_loading = std::chrono::steady_clock::now();
    cache.WarmUp([&](u32 done, u32 total) {
        const auto now = std::chrono::steady_clock::now();
        // A loading frame ends by waiting for the GPU, so drawing one at every progress call would
        // slow the warm-up down. With calls 100, 200 and 300 ms after the last loading frame, the
        // first two return here and the third draws and restarts the interval.
        if (now - last_loading < std::chrono::milliseconds{250}) {
            return;
        }
        last_loading = now;
        PortOverlay::SetLoading(true, done, total);
        PresentLoadingFrame();
    });
    PortOverlay::SetLoading(false, 0, 0);
}

// ---- Frames ----

std::size_t Presenter::FreeFrames() {
    // The count holds for the moment of the call: another thread may take or return a frame as
    // soon as the lock is released.
    std::scoped_lock lock{free_mutex};
    return free_queue.size();
}

// Blocks until a frame is free, then has MakeCurrent fit it to the expected size. With
// GiveWay::Yes the result is not null, because RecreateFrame then either succeeds or stops the
// program. With GiveWay::No it is null when the frame's image does not fit in memory.
Frame* Presenter::GetRenderFrame(GiveWay give_way, bool remake) {
    Frame* frame = nullptr;
    {
        std::unique_lock lock{free_mutex};
        free_cv.wait(lock, [this] { return !free_queue.empty(); });
        LOG_DEBUG(LogClass, "Got render frame, remaining {}", free_queue.size() - 1);
        frame = free_queue.front();
        free_queue.pop_front();
    }
    return MakeCurrent(frame, give_way, remake);
}

// For the presenting thread. Frames come back to the queue through Present, so a wait for a free
// one there could be a wait for itself. It can still block in MakeCurrent, on the fence of a
// present already submitted. Null means that no frame was free or that its image did not fit.
Frame* Presenter::TryGetRenderFrame() {
    Frame* frame = nullptr;
    {
        std::scoped_lock lock{free_mutex};
        if (free_queue.empty()) {
            return nullptr;
        }
        LOG_DEBUG(LogClass, "Got render frame, remaining {}", free_queue.size() - 1);
        frame = free_queue.front();
        free_queue.pop_front();
    }
    return MakeCurrent(frame, GiveWay::No);
}

Frame* Presenter::MakeCurrent(Frame* frame, GiveWay give_way, bool remake) {
    // Has to come before anything else: the GPU may still be copying from this image for its last
    // present, and RecreateFrame destroys the image at once rather than deferring it.
    WaitPresentDone(*frame);
    const vk::Extent2D expected = ExpectedSize();
    if ((remake || frame->width != expected.width || frame->height != expected.height ||
         frame->is_hdr != hdr.load()) &&
        !RecreateFrame(frame, expected.width, expected.height, give_way)) {
        // Made again when it is next taken, with optional memory given up;
        // without an image it cannot be shown again meanwhile.
        {
            std::scoped_lock lock{free_mutex};
            if (last_frame == frame) {
                last_frame = nullptr;
            }
            // Goes to the front so that the next taker tries this frame again first. The caller
            // gets nothing and must not return the frame itself, or it would stand in the queue
            // twice.
            free_queue.push_front(frame);
        }
        free_cv.notify_one();
        return nullptr;
    }
    return frame;
}

// Waits for the frame's last present submission, not for the drawing of its picture, which has its
// own tick. A frame that was skipped, for instance because the window was hidden, still has its
// fence signalled and passes at once. Results other than success repeat the wait, with device loss
// caught by the assert.
void Presenter::WaitPresentDone(Frame& frame) {
    const vk::Device device = instance->GetDevice();
    for (;;) {
        const vk::Result result = device.waitForFences(1, &frame.present_done, VK_TRUE, UINT64_MAX);
        if (result == vk::Result::eSuccess) {
            return;
        }
        ASSERT_MSG(result != vk::Result::eErrorDeviceLost,
                   "Device lost during waiting for a frame");
    }
}

bool Presenter::RecreateFrame(Frame* frame, u32 width, u32 height, GiveWay give_way) {
    const vk::Device device = instance->GetDevice();
    MemoryAllocator& allocator = instance->GetAllocator();
    // The old image goes before the new one is requested, so that both need not fit in memory at
    // the same time. The handles are nulled because the allocation below can fail, and a later
    // call or the destructor would otherwise destroy them again.
    if (frame->image_view) {
        device.destroyImageView(frame->image_view);
        frame->image_view = vk::ImageView{};
    }
    if (frame->image) {
        allocator.DestroyImage(frame->image, frame->allocation);
        frame->image = vk::Image{};
        frame->allocation = nullptr;
    }
    vk::ImageCreateInfo info{};
    info.flags = vk::ImageCreateFlagBits::eMutableFormat;
    info.imageType = vk::ImageType::e2D;
    info.format = frame_format;
    info.extent = vk::Extent3D{width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = vk::SampleCountFlagBits::e1;
    info.tiling = vk::ImageTiling::eOptimal;
    // Colour attachment for the host passes and ClearFrame, transfer source for the blit to the
    // swapchain and for frame dumps.
    info.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment;
    info.sharingMode = vk::SharingMode::eExclusive;
    info.initialLayout = vk::ImageLayout::eUndefined;
    AllocationCreateInfo create{};
    create.usage = MemoryUsage::DeviceLocal;
    create.within_budget = true;
    // The exchange clears the test flag as it reads it, so the simulated failure happens once. The
    // second attempt below calls the allocator directly and is not affected by the flag.
    vk::Result result = fail_next_frame_image.exchange(false)
                            ? vk::Result::eErrorOutOfDeviceMemory
                            : allocator.CreateImage(info, create, frame->image, frame->allocation);
    if (result == vk::Result::eErrorOutOfDeviceMemory) {
        if (give_way == GiveWay::No) {
            // A size of 0x0 does not match an expected size that has any area, so MakeCurrent
            // tries to make the image again when the frame is next taken.
            frame->width = frame->height = 0;
            return false;
        }
        // What shows the game comes first: optional users let their memory
        // go, and the image is tried once more.
        if (instance->GetMemoryBudget().GiveWay() != 0) {
            result = allocator.CreateImage(info, create, frame->image, frame->allocation);
        }
    }
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL(LogClass, "Failed allocating texture with error {}", vk::to_string(result));
        UNREACHABLE();
    }
    SetObjectName(device, frame->image, "Frame image #{}", frame->id);
    vk::ImageViewCreateInfo view{};
    view.image = frame->image;
    view.viewType = vk::ImageViewType::e2D;
    view.format = frame_format;
    view.subresourceRange = ColorLayer0;
    Check<"create frame image view">(device.createImageView(&view, nullptr, &frame->image_view));
    frame->width = width;
    frame->height = height;
    // Remembered with the image so that MakeCurrent notices a later SetHdr and makes the frame
    // anew even though its size still fits.
    frame->is_hdr = hdr.load();
    ++frame_images_made;
    return true;
}

void Presenter::ReturnFrame(Frame* frame) {
    {
        // Both changes are made under one lock, so PrepareLastFrame does not see last_frame set
        // while the frame is still missing from the queue. Of a pair, Present returns the
        // generated frame first and the real one after it, which leaves the real one as the frame
        // to repeat.
        std::scoped_lock lock{free_mutex};
        last_frame = frame;
        free_queue.push_back(frame);
    }
    free_cv.notify_one();
}

// The last frame goes back where it stood, so that showing it again does
// not change which frame is taken next.
void Presenter::ReturnReusedFrame(Frame* frame) {
    {
        std::scoped_lock lock{free_mutex};
        // Other frames may have been taken since PrepareLastFrame noted the position, so it is
        // clamped to the queue's present length. Taken from position 2, with one frame left in the
        // queue now, the frame goes in at min(2, 1) = 1, the end.
        const std::size_t at = std::min(reused_position, free_queue.size());
        free_queue.insert(free_queue.begin() + static_cast<std::ptrdiff_t>(at), frame);
    }
    free_cv.notify_one();
}

// Works from any earlier state, because the undefined old layout discards what the image held. It
// leaves the frame in general layout, as the post-processing pass does, so RecordPresent need not
// know which of the two filled it.
void Presenter::ClearFrame(vk::CommandBuffer cmd, Frame& frame) {
    Barriers(cmd, {ImageBarrier(frame.image, vk::ImageLayout::eUndefined,
                                vk::ImageLayout::eColorAttachmentOptimal,
                                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                vk::AccessFlagBits2::eColorAttachmentRead,
                                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                vk::AccessFlagBits2::eColorAttachmentWrite, ColorLayer0)});
    vk::RenderingAttachmentInfo attachment{};
    attachment.imageView = frame.image_view;
    attachment.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
    attachment.loadOp = vk::AttachmentLoadOp::eClear;
    attachment.storeOp = vk::AttachmentStoreOp::eStore;
    attachment.clearValue = vk::ClearValue{vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}}};
    vk::RenderingInfo rendering{};
    rendering.renderArea = vk::Rect2D{{0, 0}, {frame.width, frame.height}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    // No draw is needed between the two calls: the clear load operation fills the render area,
    // which is the whole image.
    cmd.beginRendering(rendering);
    cmd.endRendering();
    Barriers(cmd, {ImageBarrier(frame.image, vk::ImageLayout::eColorAttachmentOptimal,
                                vk::ImageLayout::eGeneral,
                                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                vk::AccessFlagBits2::eColorAttachmentWrite,
                                vk::PipelineStageFlagBits2::eFragmentShader,
                                vk::AccessFlagBits2::eShaderRead, ColorLayer0)});
}

// ---- Frame preparation ----

void Presenter::SetExpectedGameSize(s32 width, s32 height) {
    // Called from the presenting side with the swapchain's extent. It takes geometry_mutex itself,
    // so a caller must not hold that lock already.
    std::scoped_lock lock{geometry_mutex};
    target_width = width;
    target_height = height;
    RefitExpectedSize();
}

// The caller holds geometry_mutex, since all values used here belong to it. When ExpectedGameSize
// gives no result, the previous size stays in force, so frames keep a size that worked before.
void Presenter::RefitExpectedSize() {
    if (const auto size = ExpectedGameSize(target_width, target_height, display_aspect, crop)) {
        expected_width = size->width;
        expected_height = size->height;
    }
}

// The picture's shape is settled before a frame is taken, so that the frame
// has the size this picture needs, not the one the previous picture had: a
// frame of the old shape would show this picture stretched.
Crop Presenter::FitToSource(u32 width, u32 height) {
    std::scoped_lock lock{geometry_mutex};
    // The crop so far is an input as well as the result, so the outcome can depend on the pictures
    // before this one. Crop, aspect and expected size change under one lock, which keeps a resize
    // on the presenting side from refitting with half of them updated. A flip with nothing to show
    // comes here with 0x0.
    const CropResult result =
        ComputeCrop(width, height, PortSettings::Get()->start_aspect_ratio, crop);
    crop = result.crop;
    display_aspect = result.display_aspect;
    RefitExpectedSize();
    return crop;
}

vk::Extent2D Presenter::ExpectedSize() {
    std::scoped_lock lock{geometry_mutex};
    return {expected_width, expected_height};
}

Crop Presenter::CurrentCrop() {
    std::scoped_lock lock{geometry_mutex};
    return crop;
}

// What a flip shows: the upscaler's host display image when it has one for
// the address, else the texture cache's image of the guest buffer (none
// when the cache has no image for it), and the size of that picture.
struct Presenter::FlipSource {
    bool has_display = false;
    HostDisplay display{};
    Common::SlotId image_id = Common::NullSlotId;
    vk::Extent2D size{};
};

// The view the host passes read (null when there is nothing to show) and
// the size of the picture behind it.
struct Presenter::SourceView {
    vk::ImageView view{};
    vk::Extent2D size{};
};

Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                               u64 cpu_address) {
    // The first flip is number 1, the numbering FailingFlipForTesting compares against. The dump
    // counters below are plain statics without a lock, so this function must not run on two
    // threads at once.
    const u64 flip = PortStats::flips.fetch_add(1) + 1;
    static const char* const frame_dump_trigger = std::getenv("TARVEX_FRAME_DUMP_TRIGGER");
    // Read once: a value not taken as given is named once, not every flip.
    static const s64 frame_dump_interval =
        Host::NumberSwitch("TARVEX_FRAME_DUMP_INTERVAL", std::getenv("TARVEX_FRAME_DUMP_INTERVAL"));
    static s32 frame_dump_counter = 0;
    static s32 frame_dump_index = 0;
    ++frame_dump_counter;
    const bool dump = FrameDumpDue(frame_dump_trigger, frame_dump_interval, frame_dump_counter);

    const FlipSource source = FindFlipSource(attribute, cpu_address);
    const Crop shown = FitToSource(source.size.width, source.size.height);

    // Test switch: the frame of this flip is made anew, and fails once.
    const bool failing_flip = flip == FailingFlipForTesting();
    if (failing_flip) {
        std::printf("GPU: the frame image of flip %llu is made anew and fails once for memory "
                    "(test switch TARVEX_TEST_FAIL_FRAME_IMAGE)\n",
                    static_cast<unsigned long long>(flip));
        std::fflush(stdout);
        FailNextFrameImageForTesting();
    }
    // May block until Present returns a frame, which holds the game back when presentation falls
    // behind. FitToSource has to run before it, because MakeCurrent sizes the frame by what that
    // call left behind.
    Frame* frame = TakeFrame(failing_flip);
    const vk::CommandBuffer cmd = DrainForHostPasses();
    Mark(*draw_scheduler, FrameSetupLabel);
    // Discards the frame's old picture, so one of the two paths below has to fill it: DrawSource,
    // or ClearFrame, which makes its own transition from undefined again.
    ToColorAttachment(cmd, frame->image);
    const u32 pixel_format = attribute.attrib.pixel_format;
    const std::optional<vk::Format> view_format = GetFrameViewFormat(pixel_format);
    if (!view_format) {
        UNREACHABLE_MSG("Unknown format={}", pixel_format);
    }
    // The display is read as it is shown: its channel order is the view's.
    const vk::Image generated = rasterizer->GetTemporalUpscaler().GetFrameGeneration().Generate(
        cmd, source.has_display, source.display.image, source.display.format, *view_format);

    SourceView view{};
    if (source.has_display) {
        view = ViewHostDisplay(cmd, source.display, *view_format);
    } else if (source.image_id == Common::NullSlotId) {
        // Nothing else is done here: the view stays null, and the null view is what sends the flip
        // to ClearFrame below.
        LOG_WARNING(LogClass, "PrepareFrame: null image_id for cpu_address={:#x}", cpu_address);
    } else {
        view = ViewCacheImage(cmd, source, *view_format, dump, frame_dump_index);
    }

    // Read once per flip, before both uses: the status published next and the FSR runs for the
    // real and the generated frame, which therefore share the same settings even if the player
    // changes them meanwhile.
    ReadFsrSettings();
    PublishImageStatus(view.size, *frame, shown);

    HostPasses::FsrPass::Recorded fsr_recorded{};
    if (view.view) {
        fsr_recorded = DrawSource(cmd, view, *frame, generated, *view_format, pixel_format);
    } else {
        // Nothing to show: the frame is cleared, so that it is shown black and
        // is in the layout presentation expects.
        ClearFrame(cmd, *frame);
    }

    if (dump) {
        Mark(*draw_scheduler, FrameDumpLabel);
        // Has to follow the drawing, since the copy expects the frame in general layout, and has
        // to precede SubmitFrame, which closes the command buffer the copies are recorded into.
        DumpFrames(cmd, *frame, fsr_recorded, frame_dump_index);
        ++frame_dump_index;
    }

    SubmitFrame(*frame);
    return frame;
}

bool Presenter::FrameDumpDue(const char* trigger, s64 interval, s32 counter) {
    // The trigger is asked first and consumed when it fires, so a flip for which both conditions
    // hold makes one dump. The counter starts at 1: an interval of 100 dumps at flips 100, 200 and
    // so on, an interval of 1 at every flip, and 0 or less turns the interval off.
    if (trigger != nullptr && ConsumeDumpTrigger(trigger)) {
        return true;
    }
    return interval > 0 && counter % interval == 0;
}

Presenter::FlipSource
Presenter::FindFlipSource(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                          u64 cpu_address) {
    // The recording thread uses the texture cache until the pipe is drained.
    rasterizer->DrainDrawPipe(Rasterizer::DrainRasterizer, __LINE__, "PrepareFrame");
    auto& texture_cache = rasterizer->GetTextureCache();
    // Asked after the drain: a host display buffer is recreated only on the
    // recording thread, and its use here is recorded before the pipe runs on.
    FlipSource source{};
    // The host display wins: when the upscaler has one for this address, the cache is not searched
    // and image_id stays null. That is why PrepareFrame tests has_display before it looks at
    // image_id.
    source.has_display = HostDisplayFor(cpu_address, source.display);
    auto request = VideoOutRequest(attribute, cpu_address);
    // A guest display description is outside input: the cache's lookup
    // stops on what it refuses, so ask first.
    if (!source.has_display && !VideoCore::IsRefusedRequest(request.info)) {
        source.image_id = texture_cache.FindImage(request, false);
        if (source.image_id != Common::NullSlotId) {
            texture_cache.UpdateImage(source.image_id);
        }
    }

    // With neither source the size stays 0x0, and the flip ends as a cleared frame.
    if (source.has_display) {
        source.size = vk::Extent2D{source.display.width, source.display.height};
    } else if (source.image_id != Common::NullSlotId) {
        const VideoCore::Image& image = texture_cache.GetImage(source.image_id);
        source.size = vk::Extent2D{image.info.width, image.info.height};
    }
    return source;
}

Frame* Presenter::TakeFrame(bool remake) {
    // GiveWay::Yes is possible here because the pipe was drained and no host pass is recorded yet,
    // so optional memory can go. It also rules out a null result, which the lines below rely on.
    Frame* frame = GetRenderFrame(GiveWay::Yes, remake);
    // Frames are reused, so the marks of the last use are wiped. A stale dump index would make
    // Present print times for an old dump, and a stale link would show another flip's generated
    // frame.
    frame->generated_frame = nullptr;
    frame->is_generated = false;
    frame->dump_index = -1;
    return frame;
}

vk::CommandBuffer Presenter::DrainForHostPasses() {
    // Drains again because time has passed since FindFlipSource: TakeFrame may have waited for a
    // frame. Open rendering is then ended, since the host passes begin their own and layout
    // transitions do not belong inside one.
    rasterizer->DrainDrawPipe(Rasterizer::DrainRasterizer, __LINE__, "PrepareFrame");
    draw_scheduler->EndRendering();
    return draw_scheduler->CommandBuffer();
}

void Presenter::ToColorAttachment(vk::CommandBuffer cmd, vk::Image image) {
    // The undefined old layout lets the driver drop the previous picture. That is fine because the
    // post-processing triangle covers the whole frame and leaves no old pixel visible.
    Barriers(cmd, {ImageBarrier(image, vk::ImageLayout::eUndefined,
                                vk::ImageLayout::eColorAttachmentOptimal,
                                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                vk::AccessFlagBits2::eColorAttachmentRead,
                                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                vk::AccessFlagBits2::eColorAttachmentWrite)});
}

Presenter::SourceView Presenter::ViewHostDisplay(vk::CommandBuffer cmd, const HostDisplay& display,
                                                 vk::Format view_format) {
    vk::ImageView source{};
    const vk::Device device = instance->GetDevice();
    vk::ImageViewCreateInfo info{};
    info.image = display.image;
    info.viewType = vk::ImageViewType::e2D;
    info.format = view_format;
    // Alpha reads as 1 whatever the image holds, so that the guest's alpha cannot influence the
    // picture. ViewCacheImage does the same through its mapping.
    info.components =
        vk::ComponentMapping{vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eIdentity,
                             vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eOne};
    info.subresourceRange = ColorLayer0;
    Check<"create display image view">(device.createImageView(&info, nullptr, &source));
    // The view is made anew for every flip, and the commands recorded with it have not run yet, so
    // its destruction is handed to the scheduler instead of being done at the end of this
    // function.
    draw_scheduler->DeferOperation([device, source] { device.destroyImageView(source); });
    Barriers(cmd, {ImageBarrier(display.image, vk::ImageLayout::eGeneral,
                                vk::ImageLayout::eShaderReadOnlyOptimal,
                                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                vk::AccessFlagBits2::eColorAttachmentWrite,
                                vk::PipelineStageFlagBits2::eAllCommands,
                                vk::AccessFlagBits2::eShaderRead, ColorLayer0)});
    return {source, {display.width, display.height}};
}

Presenter::SourceView Presenter::ViewCacheImage(vk::CommandBuffer cmd, const FlipSource& source,
                                                vk::Format view_format, bool dump, s32 dump_index) {
    auto& texture_cache = rasterizer->GetTextureCache();
    VideoCore::Image& image = texture_cache.GetImage(source.image_id);
    texture_cache.TouchImage(image);
    // The dump takes the guest's picture before any host pass has touched it. It needs the
    // transfer layout, so it comes before the transition to the shader-read layout that the passes
    // rely on. The barriers are flushed each time so that they stand in the command buffer ahead
    // of the copy or the draw.
    if (dump) {
        runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eAllTransfer,
                         vk::AccessFlagBits2::eTransferRead);
        runtime->FlushBarriers();
        DumpRaw(*instance, *draw_scheduler, cmd, image.Handle(),
                vk::ImageLayout::eTransferSrcOptimal, image.info.width, image.info.height,
                "display", dump_index, image.info.pixel_format);
    }
    VideoCore::ImageViewInfo view_info{};
    view_info.format = view_format;
    view_info.mapping.a = AmdGpu::CompSwizzle::One;
    const vk::ImageView view = *image.FindView(view_info, true).image_view;
    runtime->Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                     vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead);
    runtime->FlushBarriers();
    return {view, {image.info.width, image.info.height}};
}

void Presenter::ReadFsrSettings() {
    const auto* settings = PortSettings::Get();
    fsr_settings.enable = settings->fsr1.load();
    fsr_settings.use_rcas = settings->rcas.load();
    fsr_settings.rcas_attenuation =
        HostPasses::Fsr::RcasAttenuation(static_cast<u32>(settings->rcas_strength.load()));
}

void Presenter::PublishImageStatus(vk::Extent2D source, const Frame& frame, const Crop& shown) {
    auto* settings = PortSettings::Get();
    const u32 w = source.width;
    const u32 h = source.height;
    // Sizes are reported for the part of the picture that is shown. A 1920x1080 source with a crop
    // of w 1.0 and h 0.75 is published as 1920x810, and its 2560x1440 frame as 2560x1080.
    settings->source_width = static_cast<int>(std::round(static_cast<f32>(w) * shown.w));
    settings->source_height = static_cast<int>(std::round(static_cast<f32>(h) * shown.h));
    settings->frame_width = static_cast<int>(std::round(static_cast<f32>(frame.width) * shown.w));
    settings->frame_height = static_cast<int>(std::round(static_cast<f32>(frame.height) * shown.h));
    // Compares the full sizes, not the cropped ones. With sharpening on, 1280x720 into a 2560x1440
    // frame counts as active when FSR is enabled, and 2560x1440 into the same size counts even
    // without it. A source larger than the frame, or larger in just one direction, does not count.
    settings->sharpen_pass_active =
        fsr_settings.use_rcas && ((fsr_settings.enable && w < frame.width && h < frame.height) ||
                                  (w == frame.width && h == frame.height));
}

HostPasses::FsrPass::Recorded Presenter::DrawSource(vk::CommandBuffer cmd, const SourceView& view,
                                                    Frame& frame, vk::Image generated,
                                                    vk::Format view_format, u32 pixel_format) {
    const vk::Extent2D input = view.size;
    HostPasses::PostProcessingPass::Settings pp_settings{};
    pp_settings.gamma = gamma.load();
    pp_settings.hdr = hdr.load() ? 1 : 0;
    pp_settings.srgb_input = pixel_format == 0x88000000u ? 1 : 0;
    Mark(*draw_scheduler, Fsr1Label);
    const vk::ImageView out = fsr_pass.Render(cmd, view.view, input, {frame.width, frame.height},
                                              fsr_settings, frame.is_hdr);
    // Kept now because DrawGenerated runs the same pass again, after which LastRender would
    // describe the generated frame instead of this one.
    const HostPasses::FsrPass::Recorded fsr_recorded = fsr_pass.LastRender();
    Mark(*draw_scheduler, PostProcessLabel);
    pp_pass.Render(cmd, out, input, frame, pp_settings);
    // Half recorded: no optional memory is given up here, and without
    // room for its image the generated frame is not shown.
    if (Frame* companion = generated && out ? GetRenderFrame(GiveWay::No) : nullptr) {
        // The companion is a second frame from the same queue, taken while the first is still
        // held, so the call that got it may have waited for Present to return one. It is drawn
        // into the same command buffer and with the same settings, so that the two pictures differ
        // in content alone.
        DrawGenerated(cmd, input, *companion, view_format, pp_settings);
        // The link is what carries the companion to the screen: SubmitFrame stamps it through this
        // pointer, and Present shows it before this frame and returns it to the queue.
        frame.generated_frame = companion;
    }
    return fsr_recorded;
}

void Presenter::DrawGenerated(vk::CommandBuffer cmd, vk::Extent2D input, Frame& companion,
                              vk::Format view_format,
                              const HostPasses::PostProcessingPass::Settings& pp_settings) {
    ToColorAttachment(cmd, companion.image);
    const vk::ImageView generated_view =
        rasterizer->GetTemporalUpscaler().GetFrameGeneration().GeneratedView(view_format);
    Mark(*draw_scheduler, GeneratedFsr1Label);
    const vk::ImageView scaled =
        fsr_pass.Render(cmd, generated_view, input, {companion.width, companion.height},
                        fsr_settings, companion.is_hdr);
    Mark(*draw_scheduler, GeneratedPostProcessLabel);
    pp_pass.Render(cmd, scaled, input, companion, pp_settings);
    companion.is_generated = true;
    // A companion has no companion of its own. Present calls itself for the generated frame, and
    // the null link is what ends that recursion after one step.
    companion.generated_frame = nullptr;
    companion.dump_index = -1;
}

void Presenter::DumpFrames(vk::CommandBuffer cmd, Frame& frame,
                           const HostPasses::FsrPass::Recorded& fsr_recorded, s32 dump_index) {
    DumpFrameImage(cmd, frame, "output", dump_index);
    // Stays on the frame so that Present, which runs later, can print when this dumped picture
    // went to the screen. TakeFrame resets it when the frame is used again.
    frame.dump_index = dump_index;
    std::printf("Frame dump %d at flip %llu\n", dump_index,
                static_cast<unsigned long long>(PortStats::flips.load()));
    const TemporalUpscaler::UpscaleRun upscale = rasterizer->GetTemporalUpscaler().LastUpscale();
    if (upscale.pass != nullptr) {
        std::printf("Frame dump %d: upscaled by %s %ux%u -> %ux%u\n", dump_index, upscale.pass,
                    upscale.render_width, upscale.render_height, upscale.output_width,
                    upscale.output_height);
    }
    if (fsr_recorded.easu) {
        std::printf("Frame dump %d: FSR EASU%s ran at %ux%u\n", dump_index,
                    fsr_recorded.rcas ? " and RCAS" : "", fsr_recorded.output.width,
                    fsr_recorded.output.height);
    }
    // The generated frame shown before this one, under the same index.
    if (frame.generated_frame != nullptr) {
        DumpFrameImage(cmd, *frame.generated_frame, "generated", dump_index);
        frame.generated_frame->dump_index = dump_index;
        std::printf("Frame dump %d: generated frame to be shown first\n", dump_index);
    }
    std::fflush(stdout);
}

// Copied in the transfer layout (the validation layer flags a copy from the
// general one), then back to general for presentation.
void Presenter::DumpFrameImage(vk::CommandBuffer cmd, const Frame& shown, const char* name,
                               s32 dump_index) {
    // Expects a finished frame in general layout and waits for all earlier writes to it, since
    // either the host passes or ClearFrame may have made them. The layout is restored afterwards
    // because RecordPresent starts from general.
    Barriers(cmd,
             {ImageBarrier(
                 shown.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal,
                 vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                 vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferRead)});
    DumpRaw(*instance, *draw_scheduler, cmd, shown.image, vk::ImageLayout::eTransferSrcOptimal,
            shown.width, shown.height, name, dump_index,
            hdr.load() ? vk::Format::eUndefined : frame_format);
    Barriers(cmd, {ImageBarrier(
                      shown.image, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferRead,
                      vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryRead)});
}

// Stamped with the tick the submission signals, the generated frame with
// the same; then submitted, and held back while too many frames are queued.
void Presenter::SubmitFrame(Frame& frame) {
    frame.ready_semaphore = draw_scheduler->GetMasterSemaphore().Handle();
    // Read before the flush, so that it names the submission about to be made. Both pictures are
    // recorded in that one submission, which is why the generated frame can share the stamp.
    frame.ready_tick = draw_scheduler->CurrentTick();
    if (frame.generated_frame != nullptr) {
        frame.generated_frame->ready_semaphore = frame.ready_semaphore;
        frame.generated_frame->ready_tick = frame.ready_tick;
    }
    draw_scheduler->Flush();
    if (const auto wait = ThrottleTick(queued_ticks, frame.ready_tick,
                                       PortSettings::Get()->frames_queued.load())) {
        draw_scheduler->Wait(*wait);
    }
}

bool Presenter::HostDisplayFor(u64 address, HostDisplay& display) {
    // A hook that is set decides alone: when it answers no, the upscaler is not asked, and the
    // flip falls back to the texture cache.
    if (display_hook) {
        return display_hook(address, display);
    }
    TemporalUpscaler::Display host{};
    if (!rasterizer->GetTemporalUpscaler().DisplayOverride(address, host)) {
        return false;
    }
    display = {host.image, host.format, host.width, host.height};
    return true;
}

void Presenter::RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                                        u64 cpu_address) {
    auto& texture_cache = rasterizer->GetTextureCache();
    auto request = VideoOutRequest(attribute, cpu_address);
    // The same question as in FindFlipSource, asked before the lookup because the lookup stops on
    // a refused description. Returning without a word loses nothing, since every flip looks its
    // buffer up again.
    if (VideoCore::IsRefusedRequest(request.info)) {
        return;
    }
    const auto image_id = texture_cache.FindImage(request, false);
    if (image_id == Common::NullSlotId) {
        return;
    }
    VideoCore::Image& image = texture_cache.GetImage(image_id);
    texture_cache.TouchImage(image);
    image.guest_usage |= 0x10;
}

bool Presenter::HdrAvailable() const {
    return swapchain->SupportsHdr();
}

void Presenter::SetHdr(bool enable) {
    // Frames already prepared keep the state they were made with. The others are made anew one by
    // one, as MakeCurrent finds that their is_hdr no longer agrees with this flag.
    swapchain->SetHDR(enable);
    hdr = enable;
}

void Presenter::SetGamma(f32 value) {
    gamma = value;
}

// ---- Presentation ----

bool Presenter::WindowHidden() const {
    // Callers check this before they use the window's size: a swapchain cannot have an empty
    // extent, and a negative size cast to u32 would become a huge one.
    return window.IsMinimized() || window.Width() <= 0 || window.Height() <= 0;
}

void Presenter::FollowWindow() {
    swapchain->UpdateVsync();
    const u32 w = static_cast<u32>(window.Width());
    const u32 h = static_cast<u32>(window.Height());
    // Done before an image is acquired, because recreating the swapchain afterwards would throw
    // the acquired image away.
    if (swapchain->GetWidth() != w || swapchain->GetHeight() != h) {
        swapchain->Recreate(w, h);
    }
}

Presenter::PacingClock Presenter::SteadyPacingClock() {
    // An absolute deadline on the clock the deadline was read from.
    return {Host::MonotonicNs, [](s64 deadline) { Host::SleepUntilNs(deadline, false); }};
}

void Presenter::Present(Frame* frame, bool is_reusing, bool paced) {
    std::optional<s64> deadline;
    if (!is_reusing && paced) {
        // Read before the generated frame is presented, since that call may block on the swapchain
        // and would push the real frame back by the same time. RealDeadline sees every paced
        // frame, with or without a companion, though the wait below happens just for a pair.
        const s64 now = pacing_clock.now();
        deadline = pacing.RealDeadline(now);
        if (frame->dump_index >= 0 && frame->generated_frame != nullptr) {
            // Where the wait before the real frame is counted from: the
            // generated frame's present may wait for the swapchain first.
            std::printf("Frame dump %d: paced from %lld us\n", frame->dump_index,
                        static_cast<long long>(now / 1000));
        }
    }
    // The exchange cuts the link, so that the real frame does not bring its companion along when
    // PrepareLastFrame shows it again. The nested call returns the companion to the queue and
    // computes no deadline of its own.
    if (Frame* generated = std::exchange(frame->generated_frame, nullptr)) {
        Present(generated, false, false);
        if (deadline) {
            pacing_clock.sleep_until(*deadline);
        }
    }
    // Every way out of this function has to run this exactly once. A frame that is not returned is
    // lost to the queue, and GetRenderFrame would in the end wait for good.
    const auto recycle = [&] {
        if (is_reusing) {
            ReturnReusedFrame(frame);
        } else {
            ReturnFrame(frame);
        }
    };
    if (WindowHidden()) {
        recycle();
        return;
    }
    FollowWindow();
    if (!swapchain->AcquireNextImage()) {
        // A failed acquire is answered by one rebuild at the window's present size and one more
        // try. If that fails too, the frame is skipped and the next one starts over.
        swapchain->Recreate(static_cast<u32>(window.Width()), static_cast<u32>(window.Height()));
        if (!swapchain->AcquireNextImage()) {
            LOG_WARNING(LogClass, "Skipping frame!");
            recycle();
            return;
        }
    }
    // Reset only once an image is acquired and the submission is certain to follow. Reset before
    // one of the early returns above, the fence would have nothing to signal it, and the next
    // WaitPresentDone on this frame would not end.
    const vk::Result reset = instance->GetDevice().resetFences(1, &frame->present_done);
    if (reset != vk::Result::eSuccess) {
        UNREACHABLE_MSG("Unexpected error resetting present done fence: {}", vk::to_string(reset));
    }
    RecordPresent(*frame);

    SubmitInfo info{};
    // The first wait is the swapchain's binary semaphore, for which the tick has no meaning, hence
    // 0. The second holds the blit back until the frame's picture is drawn, on whichever
    // scheduler's timeline the frame was stamped with.
    info.wait_semaphores[0] = swapchain->ImageAcquiredSemaphore();
    info.wait_ticks[0] = 0;
    info.wait_semaphores[1] = frame->ready_semaphore;
    info.wait_ticks[1] = frame->ready_tick;
    info.num_wait = 2;
    info.signal_semaphores[0] = swapchain->PresentReadySemaphore();
    info.signal_ticks[0] = 0;
    info.num_signal = 1;
    info.fence = frame->present_done;
    present_scheduler->Flush(info);
    if (frame->dump_index >= 0 && !is_reusing) {
        // When a dumped picture went to the screen, on the pacing's clock:
        // the frame check holds a generated frame's time between its real
        // frames'.
        std::printf("Frame dump %d: %s presented at %lld us\n", frame->dump_index,
                    frame->is_generated ? "generated frame" : "frame",
                    static_cast<long long>(pacing_clock.now() / 1000));
        std::fflush(stdout);
    }
    {
        // Vulkan wants access to a queue synchronised by the application, and presenting uses the
        // queue just as a submission does, so it takes the lock that the schedulers share.
        std::scoped_lock lock{Scheduler::SubmitMutex()};
        if (!swapchain->Present() && !WindowHidden()) {
            swapchain->Recreate(static_cast<u32>(window.Width()),
                                static_cast<u32>(window.Height()));
            // The next frame is prepared at the new size, not at the one
            // this frame was recorded for.
            const vk::Extent2D extent = swapchain->GetExtent();
            if (extent.width > 0 && extent.height > 0) {
                SetExpectedGameSize(static_cast<s32>(extent.width),
                                    static_cast<s32>(extent.height));
            }
        }
    }
    // The GPU may still be reading the frame at this point. That is allowed, because whoever takes
    // it next waits for present_done before touching its image.
    recycle();
}

void Presenter::RecordPresent(Frame& frame) {
    static const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    const vk::CommandBuffer cmd = present_scheduler->CommandBuffer();
    if (markers) {
        cmd.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{"Present", {0.0f, 0.0f, 0.0f, 0.0f}});
    }
    const vk::Extent2D extent = swapchain->GetExtent();
    if (extent.width > 0 && extent.height > 0) {
        // Repeated at every present, so that the preparing side learns of a new window size by the
        // next flip. The frame at hand keeps its own size and is scaled by the blit.
        SetExpectedGameSize(static_cast<s32>(extent.width), static_cast<s32>(extent.height));
    }
    const vk::Image target = swapchain->Image();
    Barriers(
        cmd,
        {ImageBarrier(target, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                      vk::PipelineStageFlagBits2::eAllCommands, {},
                      vk::PipelineStageFlagBits2::eAllTransfer,
                      vk::AccessFlagBits2::eTransferWrite),
         ImageBarrier(
             frame.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal,
             vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eColorAttachmentWrite,
             vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferRead)});
    // The crop or a different aspect ratio can leave part of the target uncovered by the blit. The
    // acquired image has undefined contents, so without the clear those borders would show
    // whatever was there.
    cmd.clearColorImage(target, vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 1.0f}}, ColorRange);
    // Clear and blit are both transfer writes to the same image, and without this barrier the GPU
    // could let the clear land on top of the picture.
    MemoryBarrier(cmd, vk::PipelineStageFlagBits2::eAllTransfer,
                  vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eAllTransfer,
                  vk::AccessFlagBits2::eTransferWrite);
    const vk::ImageBlit blit =
        MakeImageBlitPicture(frame.width, frame.height, CurrentCrop(), extent.width, extent.height);
    cmd.blitImage(frame.image, vk::ImageLayout::eTransferSrcOptimal, target,
                  vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);
    if (blit_hook) {
        // Runs after the picture is in place and before the overlay is drawn. The target is in
        // transfer-destination layout here and has to be left in it, since the next barrier starts
        // from that layout.
        blit_hook(cmd, target, extent);
    }
    // Asked once and kept, because the barrier below and the branch after it must agree. If the
    // overlay were toggled between two queries, the target could reach presentation in the wrong
    // layout.
    const bool overlay = PortOverlay::Visible();
    Barriers(
        cmd,
        {ImageBarrier(target, vk::ImageLayout::eTransferDstOptimal,
                      overlay ? vk::ImageLayout::eColorAttachmentOptimal
                              : vk::ImageLayout::ePresentSrcKHR,
                      vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
                      vk::PipelineStageFlagBits2::eAllCommands,
                      overlay ? vk::AccessFlagBits2::eColorAttachmentRead |
                                    vk::AccessFlagBits2::eColorAttachmentWrite
                              : vk::AccessFlags2{}),
         ImageBarrier(frame.image, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferRead,
                      vk::PipelineStageFlagBits2::eAllCommands,
                      vk::AccessFlagBits2::eColorAttachmentWrite)});
    if (overlay) {
        PortOverlay::Render(cmd, swapchain->ImageView(), extent);
        Barriers(cmd, {ImageBarrier(target, vk::ImageLayout::eColorAttachmentOptimal,
                                    vk::ImageLayout::ePresentSrcKHR,
                                    vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                    vk::AccessFlagBits2::eColorAttachmentWrite,
                                    vk::PipelineStageFlagBits2::eBottomOfPipe, {})});
    } else {
        // The overlay's Render does not run on this path, so the frame is reported to it
        // separately.
        PortOverlay::CountFrame();
    }
    if (markers) {
        cmd.endDebugUtilsLabelEXT();
    }
}

// ---- Loading, blank and repeated frames ----

void Presenter::PresentLoadingFrame() {
    // Uses no Frame at all: the swapchain image is cleared and the overlay drawn straight onto it.
    // A hidden window or a failed acquire just skips this picture, as a later progress call will
    // try again.
    if (WindowHidden()) {
        return;
    }
    FollowWindow();
    if (!swapchain->AcquireNextImage()) {
        return;
    }
    const vk::CommandBuffer cmd = present_scheduler->CommandBuffer();
    const vk::Image target = swapchain->Image();
    const auto all = vk::PipelineStageFlagBits2::eAllCommands;
    Barriers(cmd, {ImageBarrier(target, vk::ImageLayout::eUndefined,
                                vk::ImageLayout::eTransferDstOptimal, all, {}, all,
                                vk::AccessFlagBits2::eTransferWrite)});
    cmd.clearColorImage(target, vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 1.0f}}, ColorRange);
    Barriers(cmd, {ImageBarrier(target, vk::ImageLayout::eTransferDstOptimal,
                                vk::ImageLayout::eColorAttachmentOptimal, all,
                                vk::AccessFlagBits2::eTransferWrite, all,
                                vk::AccessFlagBits2::eColorAttachmentWrite)});
    PortOverlay::Render(cmd, swapchain->ImageView(), swapchain->GetExtent());
    Barriers(cmd, {ImageBarrier(target, vk::ImageLayout::eColorAttachmentOptimal,
                                vk::ImageLayout::ePresentSrcKHR, all,
                                vk::AccessFlagBits2::eColorAttachmentWrite, all, {})});
    SubmitInfo info{};
    info.wait_semaphores[0] = swapchain->ImageAcquiredSemaphore();
    // The acquired image is the one thing to wait for, as no frame was drawn beforehand. There is
    // no present_done fence either, so Finish below waits for the GPU before the warm-up goes on.
    info.num_wait = 1;
    info.signal_semaphores[0] = swapchain->PresentReadySemaphore();
    info.num_signal = 1;
    present_scheduler->Flush(info);
    {
        std::scoped_lock lock{Scheduler::SubmitMutex()};
        (void)swapchain->Present();
    }
    present_scheduler->Finish();
    ++loading_frames;
}

Frame* Presenter::PrepareBlankFrame(bool from_present_thread) {
    // Drained first: a frame image that does not fit may take optional
    // memory, which the recording must no longer use.
    if (!from_present_thread) {
        // Left out on the presenting thread, which in turn may not take optional memory: it uses
        // TryGetRenderFrame, and that passes GiveWay::No.
        rasterizer->DrainDrawPipe(Rasterizer::DrainRasterizer, __LINE__, "PrepareBlankFrame");
    }
    Frame* frame = from_present_thread ? TryGetRenderFrame() : GetRenderFrame();
    if (frame == nullptr) {
        return nullptr;
    }
    frame->generated_frame = nullptr;
    frame->is_generated = false;
    frame->dump_index = -1;
    // Each thread records into its own scheduler, so that a blank frame made by the presenting
    // thread does not write into the command buffer the drawing side is filling. The ready stamp
    // below comes from the same scheduler, and Present waits on whichever one that was.
    Scheduler& scheduler = from_present_thread ? *present_scheduler : *draw_scheduler;
    scheduler.EndRendering();
    ClearFrame(scheduler.CommandBuffer(), *frame);
    frame->ready_semaphore = scheduler.GetMasterSemaphore().Handle();
    frame->ready_tick = scheduler.CurrentTick();
    scheduler.Flush();
    return frame;
}

Frame* Presenter::PrepareLastFrame() {
    Frame* frame = nullptr;
    {
        std::scoped_lock lock{free_mutex};
        if (last_frame == nullptr) {
            return nullptr;
        }
        // Taken again for a new picture: that one is on its way, and the
        // frame must not be shown while it is recorded into.
        const auto it = std::find(free_queue.begin(), free_queue.end(), last_frame);
        if (it == free_queue.end()) {
            return nullptr;
        }
        // Kept for ReturnReusedFrame, so the frame has to be handed to Present with is_reusing
        // set. Returned the ordinary way, it would go to the back and change the order in which
        // frames are taken.
        reused_position = static_cast<std::size_t>(it - free_queue.begin());
        free_queue.erase(it);
        frame = last_frame;
    }
    // Done after the lock is released, so that other threads can take and return frames during the
    // wait. The frame is out of the queue already and cannot be taken by anyone else.
    WaitPresentDone(*frame);
    last_frame_scheduler->EndRendering();
    const vk::CommandBuffer cmd = last_frame_scheduler->CommandBuffer();
    // General to general keeps the picture, unlike a transition from undefined, which would allow
    // it to be discarded.
    Barriers(cmd, {ImageBarrier(frame->image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                vk::AccessFlagBits2::eColorAttachmentRead,
                                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                vk::AccessFlagBits2::eColorAttachmentWrite)});
    // Replaces the stamp of the first showing, so that Present waits for the submission made here.
    // A separate scheduler keeps this apart from the command buffers that drawing and presenting
    // are filling.
    frame->ready_semaphore = last_frame_scheduler->GetMasterSemaphore().Handle();
    frame->ready_tick = last_frame_scheduler->CurrentTick();
    last_frame_scheduler->Flush();
    return frame;
}

} // namespace Vulkan

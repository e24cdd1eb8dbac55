#pragma once
// The output end of the GPU side: owns the instance, the three schedulers
// (draw, present, last frame), the swapchain, the transfer runtime, the
// rasterizer and the host passes, and a fixed set of frames that circulate
// through a free queue. Video-out flips become frames (PrepareFrame on the
// command-processor thread) and frames reach the window (Present on the
// presentation thread).

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/presenter_hooks.h"
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/device/vk_frame.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_geometry.h"
#include "video_core/renderer_vulkan/presenter/vk_warm_up_choice.h"
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation_policy.h"

namespace AmdGpu {
class Liverpool;
}
namespace Frontend {
class WindowSDL;
}

namespace Vulkan {

class Instance;
class Rasterizer;
class Runtime;
class Scheduler;
class Swapchain;
class SwapchainDriver;
class TextureCacheStandIn;

class Presenter final : public Libraries::VideoOut::FramePresenter {
public:
    // swapchain_driver: null for the driver's own surface calls.
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool,
              SwapchainDriver* swapchain_driver = nullptr);
    ~Presenter() override;
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // ---- Video out ----
    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                        u64 cpu_address) override;
    // From the present thread it takes a frame only when one is free (null
    // otherwise), as frames come back only through that thread.
    Frame* PrepareBlankFrame(bool from_present_thread) override;
    Frame* PrepareLastFrame() override;
    void Present(Frame* frame, bool is_reusing, bool paced) override;
    void RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                                 u64 cpu_address) override;
    bool HdrAvailable() const override;
    void SetHdr(bool hdr) override;
    void SetGamma(f32 gamma) override;

    void PresentLoadingFrame();
    void SetExpectedGameSize(s32 width, s32 height);
    // Runs the passes every flip records once, on a frame that is not shown
    // (vk_presenter_warm_up.cpp), and says so or why not. At start; tests
    // run it again.
    void WarmUpFramePasses();

    // ---- Read access (the video-out statistics, tests) ----
    Instance& GetInstance() { return *instance; }
    Scheduler& GetDrawScheduler() { return *draw_scheduler; }
    Runtime& GetRuntime() { return *runtime; }
    Rasterizer& GetRasterizer() { return *rasterizer; }
    Swapchain& GetSwapchain() { return *swapchain; }
    vk::Extent2D ExpectedSize();
    Crop CurrentCrop();
    std::size_t FrameCount() const { return frame_list.size(); }
    std::size_t FreeFrames();
    WarmUpChoice ChosenWarmUp() const { return warm_up; }
    u32 LoadingFramesShown() const { return loading_frames; }
    // Frame images made so far, those made again included.
    u32 FrameImagesMade() const { return frame_images_made; }
    // A picture the frame passes run ahead post-process, as a first flip
    // could show it.
    struct WarmUpSource {
        vk::Format format;
        vk::Extent2D size;
    };
    // The sources whose post-processing was recorded, in order, by the last
    // run of the frame passes that got as far as recording (tests).
    const std::vector<WarmUpSource>& WarmedSources() const { return warmed_sources; }

    // Tests: runs on the present command buffer after the frame is blitted,
    // with the swapchain image in transfer-destination layout.
    using BlitHook = std::function<void(vk::CommandBuffer, vk::Image, vk::Extent2D)>;
    void SetBlitHook(BlitHook hook) { blit_hook = std::move(hook); }
    // The upscaler's host display buffer shown for a flip; tests stand in
    // for it with a hook.
    struct HostDisplay {
        vk::Image image{};
        vk::Format format = vk::Format::eUndefined; // the one it was drawn through
        u32 width = 0;
        u32 height = 0;
    };
    using DisplayHook = std::function<bool(u64 address, HostDisplay& display)>;
    void SetDisplayHook(DisplayHook hook) { display_hook = std::move(hook); }
    // The steady clock (nanoseconds) of the generated-frame pacing and the
    // sleep until a time of that clock; tests give their own.
    struct PacingClock {
        std::function<s64()> now;
        std::function<void(s64 deadline)> sleep_until;
    };
    void SetPacingClock(PacingClock clock) { pacing_clock = std::move(clock); }
    // The clock a presenter paces by unless a test gives its own.
    static PacingClock SteadyPacingClock();
    // Tests: the next frame image made fails once for memory, as one that
    // does not fit in the heap (the test switch TARVEX_TEST_FAIL_FRAME_IMAGE
    // arms it for the frame of one flip, which is then made anew).
    void FailNextFrameImageForTesting() { fail_next_frame_image = true; }

private:
    // Whether optional device memory may be given up for a frame image
    // that does not fit: only where the rasterizer's recording is drained
    // and no command buffer is half recorded. Without it a frame that does
    // not fit goes back to the queue and null is returned.
    enum class GiveWay : bool { No, Yes };
    // remake: the frame's image is made anew even at the expected size.
    Frame* GetRenderFrame(GiveWay give_way = GiveWay::Yes, bool remake = false);
    Frame* TryGetRenderFrame();
    Frame* MakeCurrent(Frame* frame, GiveWay give_way, bool remake = false);
    void WaitPresentDone(Frame& frame);
    bool RecreateFrame(Frame* frame, u32 width, u32 height, GiveWay give_way);
    void ReturnFrame(Frame* frame);
    void ReturnReusedFrame(Frame* frame);
    void ChooseWarmUpAtStart();
    // Empty when done, else why not.
    std::string_view RunFramePassesOnce();
    void RecordWarmUpPostProcessing(vk::CommandBuffer cmd, Frame& frame, vk::ImageView view,
                                    const WarmUpSource& source);
    void RecordWarmUpBlit(vk::CommandBuffer cmd, const Frame& frame, vk::Image target,
                          vk::Extent2D extent);
    bool WindowHidden() const;
    void FollowWindow();
    // Clears frame to transparent black with an empty rendering pass and
    // leaves it in the general layout.
    void ClearFrame(vk::CommandBuffer cmd, Frame& frame);
    void RecordPresent(Frame& frame);
    // Under geometry_mutex.
    void RefitExpectedSize();
    // The crop and aspect of a source of this size; the expected frame size
    // follows them. Returns the crop.
    Crop FitToSource(u32 width, u32 height);
    // The upscaler's host display buffer for this address, if it has one.
    bool HostDisplayFor(u64 address, HostDisplay& display);
    // The steps of PrepareFrame, in its order.
    struct FlipSource;
    struct SourceView;
    static bool FrameDumpDue(const char* trigger, s64 interval, s32 counter);
    FlipSource FindFlipSource(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                              u64 cpu_address);
    Frame* TakeFrame(bool remake);
    // Drains the recording and closes open rendering: the host passes follow
    // everything recorded for the display buffer in the returned buffer.
    vk::CommandBuffer DrainForHostPasses();
    // Undefined to colour attachment, for an image about to be drawn whole.
    static void ToColorAttachment(vk::CommandBuffer cmd, vk::Image image);
    SourceView ViewHostDisplay(vk::CommandBuffer cmd, const HostDisplay& display,
                               vk::Format view_format);
    SourceView ViewCacheImage(vk::CommandBuffer cmd, const FlipSource& source,
                              vk::Format view_format, bool dump, s32 dump_index);
    // Builds the FSR 1 pass in the precision chosen for the device and
    // prints which one and why.
    void CreateFsrPass(u32 frames);
    void ReadFsrSettings();
    // The sizes and sharpening the menu's image information shows.
    void PublishImageStatus(vk::Extent2D source, const Frame& frame, const Crop& shown);
    // Scales and post-processes the source into frame, and the generated
    // picture into a companion frame shown first when there is one.
    HostPasses::FsrPass::Recorded DrawSource(vk::CommandBuffer cmd, const SourceView& view,
                                             Frame& frame, vk::Image generated,
                                             vk::Format view_format, u32 pixel_format);
    void DrawGenerated(vk::CommandBuffer cmd, vk::Extent2D input, Frame& companion,
                       vk::Format view_format,
                       const HostPasses::PostProcessingPass::Settings& pp_settings);
    void DumpFrames(vk::CommandBuffer cmd, Frame& frame,
                    const HostPasses::FsrPass::Recorded& fsr_recorded, s32 dump_index);
    void DumpFrameImage(vk::CommandBuffer cmd, const Frame& shown, const char* name,
                        s32 dump_index);
    void SubmitFrame(Frame& frame);

    // Written by frame preparation and presentation on their own threads.
    std::mutex geometry_mutex;
    f32 display_aspect = 16.0f / 9.0f;
    Crop crop{};
    u32 expected_width = 1920;
    u32 expected_height = 1080;
    // The area presentation last fitted frames into; 0 until the first present.
    s32 target_width = 0;
    s32 target_height = 0;
    Frontend::WindowSDL& window;
    std::unique_ptr<Instance> instance;
    HostPasses::FsrPass fsr_pass;
    HostPasses::FsrPass::Settings fsr_settings{true, true, 0.25f};
    // Set by video out on its threads, read when a frame is prepared; hdr
    // follows the swapchain's mode, which only the present thread reads.
    std::atomic<f32> gamma{1.0f};
    std::atomic<bool> hdr{false};
    HostPasses::PostProcessingPass pp_pass;
    AmdGpu::Liverpool* liverpool;
    std::unique_ptr<Scheduler> draw_scheduler;
    std::deque<u64> queued_ticks;
    std::unique_ptr<Scheduler> present_scheduler;
    std::unique_ptr<Scheduler> last_frame_scheduler;
    std::unique_ptr<Swapchain> swapchain;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Rasterizer> rasterizer;
    // The swapchain's SDR format, also in HDR mode.
    vk::Format frame_format{};
    std::vector<Frame> frame_list;
    FrameGenerationPolicy::Pacing pacing;
    PacingClock pacing_clock = SteadyPacingClock();
    std::deque<Frame*> free_queue;
    Frame* last_frame = nullptr;
    // Where the last frame stood in free_queue while it is shown again.
    std::size_t reused_position = 0;
    std::mutex free_mutex;
    std::condition_variable free_cv;
    WarmUpChoice warm_up = WarmUpChoice::Blocking;
    u32 loading_frames = 0;
    std::atomic<u32> frame_images_made{0};
    std::vector<WarmUpSource> warmed_sources;
    BlitHook blit_hook;
    DisplayHook display_hook;
    std::atomic<bool> fail_next_frame_image{false};
};

// For the graphics driver at its registration: the presenter on the
// program's window with everything it owns, attached to video out; without
// a window the renderer core alone. False, with the reason logged, when no
// Vulkan device can be used.
bool AttachPresenter(AmdGpu::Liverpool& liverpool);
// The presenter attached by AttachPresenter, or null.
Presenter* AttachedPresenter();

} // namespace Vulkan

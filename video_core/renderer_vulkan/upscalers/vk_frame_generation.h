#pragma once
// Frame generation: a frame halfway between two real frames, shown before
// the second. Each upscaled frame is captured before the UI is drawn over
// it; the frame-generation context interpolates from the previous capture;
// on the present path the HUD is copied onto the generated frame and the
// policy decides whether it is shown. Any failure switches it off for the
// process.

#include <array>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_fg_context.h"
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation_policy.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

class Instance;
class Scheduler;
struct Allocation;

// The status texts shown by another thread: each distinct text is made once
// and never changes or goes away, so a reader holding one is never torn.
const char* PublishFrameGenerationStatus(std::string_view text);

// A frame rate for the status text: below 10 with one decimal, so that the
// rates of a slow device do not all read 0 or 1; whole frames above.
std::string FrameRateText(f64 fps);

// The context's entry points (tests wrap them to see what reaches it).
struct FrameGenerationContextEntries {
    using Context = Ffx::FfxVkFsr3_3_1_6FrameGenerationContext;
    std::function<int(const Ffx::FfxVkFsr3_3_1_6FrameGenerationCreateInfo*, Context**)> create =
        Ffx::ffxVkFsr3_3_1_6FrameGenerationContextCreate;
    std::function<int(Context*, const Ffx::FfxVkFsr3_3_1_6FrameGenerationPrepareInfo*)> prepare =
        Ffx::ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare;
    std::function<int(Context*, const Ffx::FfxVkFsr3_3_1_6FrameGenerationDispatchInfo*)> dispatch =
        Ffx::ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch;
    std::function<int(Context*, u64)> retire =
        Ffx::ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame;
    std::function<void(Context*)> destroy = Ffx::ffxVkFsr3_3_1_6FrameGenerationContextDestroy;
    // out[0]: the bytes of device memory the context holds.
    std::function<int(Context*, u64*)> usage =
        Ffx::ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage;
};

class FrameGeneration {
public:
    // What the device offers that the passes need: each storage format they
    // declare has the format features they use it with.
    struct Capabilities {
        bool storage_formats = false;
    };
    // A storage-image format one of the passes declares (ours and the
    // context's) and the features its use needs.
    struct StorageFormat {
        vk::Format format;
        vk::FormatFeatureFlags2 features;
    };
    static std::vector<StorageFormat> StorageFormats();
    // The optimal-tiling features of a format.
    using FormatFeatures = std::function<vk::FormatFeatureFlags2(vk::Format)>;
    static bool OffersStorageFormats(const FormatFeatures& features);
    static Capabilities CapabilitiesOf(const Instance& instance);
    // On at start-up on a device that can run it: the presenter then keeps
    // frames for the generated pictures.
    static bool WillRun(const Instance& instance);
    // Tests: the features the device check sees (null: the device's own).
    static void SetFormatFeaturesForTesting(FormatFeatures features);

    using ContextEntries = FrameGenerationContextEntries;

    struct CaptureInfo {
        vk::Image image; // the upscaled frame at output size, in GENERAL
        vk::Format format;
        u32 output_width;
        u32 output_height;
        vk::ImageView depth_view;
        vk::Image motion_image; // RG16F at render size, in GENERAL
        vk::ImageView motion_view;
        vk::ImageView mask_view;
        vk::ImageView object_motion_view;
        u32 render_width;
        u32 render_height;
        std::array<float, 2> jitter;
        float frame_time_ms;
        float camera_near;
        float vertical_fov;
        float projection_z;
        bool reset;
    };

    FrameGeneration(const Instance& instance, Scheduler& scheduler);
    // Tests: the device's answers, the steady clock (nanoseconds) and the
    // context's entries.
    FrameGeneration(const Instance& instance, Scheduler& scheduler, Capabilities capabilities,
                    std::function<s64()> now_ns, ContextEntries entries = {});
    ~FrameGeneration();
    FrameGeneration(const FrameGeneration&) = delete;
    FrameGeneration& operator=(const FrameGeneration&) = delete;

    // After the upscale, before the UI is drawn over the frame.
    void Capture(vk::CommandBuffer cmd, const CaptureInfo& info);
    // Once per flip on the present path: the generated image to show first
    // (in SHADER_READ_ONLY_OPTIMAL), or null. `display_format`: the format
    // the display's colours were drawn through (their encoding); `shown_as`:
    // the one the presenter reads it through (undefined: the same), whose
    // channel order is the display's.
    vk::Image Generate(vk::CommandBuffer cmd, bool present_generated, vk::Image display,
                       vk::Format display_format, vk::Format shown_as = vk::Format::eUndefined);
    // A view that shows the generated frame as the display is shown through
    // `format`: the generated frame holds its colours red first, so a BGRA
    // format gets the RGBA view of the same encoding. Valid until the
    // images are made again.
    vk::ImageView GeneratedView(vk::Format shown_as);
    // Updates the status text at most once a second.
    void Report();
    // Each frame, from the upscaler: whether the output is the game's own
    // size, where no upscaled frame is captured (the upscaler runs in the
    // game's frame), so that the status names that.
    void NoteOutputAtGameSize(bool at_game_size) { output_at_game_size = at_game_size; }
    bool OutputAtGameSize() const { return output_at_game_size; }
    // Tests: the context's entries, before the first capture.
    void SetContextEntries(ContextEntries entries_) { entries = std::move(entries_); }

    bool Failed() const { return failed; }
    // The share of output pixels the last read HUD count found changed.
    float Measure() const { return measure; }
    std::size_t GeneratedViewCount() const { return generated_views.size(); }

private:
    // Each pass in two builds of one program: `full` with its rarely taken
    // branch (a character mask, a colour-space conversion), `plain` without
    // it. The software rasteriser runs every branch for every pixel, so the
    // common case takes the plain build.
    struct Pipeline {
        vk::UniqueDescriptorSetLayout set_layout;
        vk::UniquePipelineLayout layout;
        vk::UniquePipeline full;
        vk::UniquePipeline plain;
        vk::Pipeline For(bool needs_full) const { return needs_full ? *full : *plain; }
    };
    struct OwnedImage {
        VideoCore::UniqueImage image;
        vk::UniqueImageView view;
    };
    struct CounterSlot {
        u64 tick = 0;
        bool pending = false;
    };

    bool EnsureContext(u32 render_width, u32 render_height, u32 output_width, u32 output_height);
    void CreatePipelines();
    void CreateCounterBuffer();
    // False when one of them fell back to the 1x1 stand-in.
    bool CreateImages(std::array<u32, 2> render, std::array<u32, 2> output);
    void Destroy();
    void Fail(const char* reason);
    // The images and the context are optional device memory: taken within
    // the device budget, given back by Destroy, and given up for the
    // presenter's frame images (frame generation then stays off).
    bool TakeMemory(u64 bytes, MemoryBudget::Source source);
    void GiveMemory();
    u64 GiveWay();
    bool Enabled() const;

    void CopyScene(vk::CommandBuffer cmd, const CaptureInfo& info);
    void PrepareDepthAndMotion(vk::CommandBuffer cmd, const CaptureInfo& info);
    void TakeCameraValues(const CaptureInfo& info);
    Ffx::FfxVkFsr3_3_1_6FrameGenerationImage SceneCopyRecord() const;
    Ffx::FfxVkFsr3_3_1_6FrameGenerationImage MotionRecord(const CaptureInfo& info) const;
    bool Prepare(vk::CommandBuffer cmd, const CaptureInfo& info);
    bool Interpolate(vk::CommandBuffer cmd);
    void RetireCompleted();
    bool Reached(u64 tick);

    void ReadCounters();
    void ComposeHud(vk::CommandBuffer cmd, vk::Image display, vk::Format display_format,
                    vk::Format shown_as, bool write);

    const Instance& instance;
    Scheduler& scheduler;
    Capabilities capabilities;
    std::function<s64()> now_ns;
    ContextEntries entries;

    ContextEntries::Context* context = nullptr;
    std::array<u32, 2> context_render_size{};
    std::array<u32, 2> context_output_size{};
    OwnedImage scene_copy;
    OwnedImage depth;
    OwnedImage motion;
    OwnedImage generated;

    vk::Buffer counter_buffer;
    Allocation* counter_allocation = nullptr;
    u32* counters = nullptr; // mapped
    std::array<CounterSlot, 4> counter_slots{};
    u32 counter_slot = 0;

    std::vector<std::pair<vk::Format, vk::UniqueImageView>> generated_views;
    Pipeline depth_pass;
    Pipeline hud_pass;

    bool captured = false;
    bool output_at_game_size = false;
    bool reset = false;
    float frame_time_ms = 16.6f;
    float camera_near = 0.1f;
    float vertical_fov = 1.0f;
    u64 frame_id = 0;
    u64 previous_dispatch_id = 0;
    bool upscaled_srgb = false;
    bool failed = false;
    u64 held_images = 0;
    u64 held_context = 0;
    u32 releaser = 0;
    bool previous_pair_complete = false;
    std::deque<std::pair<u64, u64>> in_flight; // frame id, tick; oldest first

    float measure = 0.0f;
    s64 last_report_ns;
    u32 real_frames = 0;
    u32 generated_frames = 0;
    std::array<u32, 6> reasons{};
};

} // namespace Vulkan

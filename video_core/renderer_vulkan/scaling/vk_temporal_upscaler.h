#pragma once
// The temporal upscaler. At each frame boundary it settles the mode, the
// preset, the output and render sizes and the sub-pixel jitter the scene is
// drawn with, and resizes the scene targets; at the game's post-processing
// dispatch it rebuilds the scene colour at output size (FSR 3.1 through the
// portable layer, or our own TAA) and merges it back into the game's image,
// so everything after it runs unchanged.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/scaling/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/scaling/vk_upscaler_backends.h"

struct FfxVkPortableUpscaleContext;

namespace PortSettings {
struct Values;
}

namespace VideoCore {
class Image;
class TextureCache;
struct ImageViewInfo;
} // namespace VideoCore

namespace Vulkan {

class FrameGeneration;

class Instance;
class Scheduler;
class Runtime;
class CameraMotion;

namespace Upscale {

// The `upscaler` setting.
enum Mode : int { Off = 0, Fsr3 = 1, Fsr4 = 2, Fsr411 = 3, Taa = 4, Dlss = 5 };
constexpr bool Upscaling(int mode) {
    return mode >= Fsr3 && mode <= Dlss;
}

// Bits of the disabled-optimisations mask read here.
inline constexpr u64 OffBit = u64{1} << 24;
inline constexpr u64 NoJitterBit = u64{1} << 25;
inline constexpr u64 InvertJitterBit = u64{1} << 26;
inline constexpr u64 NoReactiveBit = u64{1} << 27;
inline constexpr u64 ShowReactiveBit = u64{1} << 28;
inline constexpr u32 TaaVariantShift = 51;

inline constexpr SceneResolution::Size NativeSize{1920, 1080};

// The render size of an output at a preset: each axis even, at least 2.
SceneResolution::Size RenderSize(SceneResolution::Size output, int preset);
// The jitter sequence length for an output over a render width.
u32 JitterLength(u32 output_width, u32 render_width);
// Position i (1-based) of the base-2, base-3 sequence, centred on 0.
std::array<float, 2> Halton(u32 index);

// The first three integers of the preset file: preset, output index, mode.
struct PresetFile {
    int count = 0;
    int preset = 0;
    int output = -1;
    int mode = -1;
};
std::optional<PresetFile> ReadPresetFile(const char* path);
// Each value in range is stored; the others are ignored one by one.
void ApplyPresetFile(const PresetFile& file, PortSettings::Values& settings);

// "WxH" with both non-zero, from the variable `name`; a size beyond the
// device's largest image is refused with a line, and other text is named
// with `instead`, what is used in its place.
std::optional<SceneResolution::Size> ParseSize(const char* name, const char* text, u32 limit,
                                               std::string_view instead);

// The TAA mode word: the diagnostic view from TARVEX_TAA_DIAGNOSTICS (null
// or 0: off; 1..3, a number beyond taking the nearer bound, text off with a
// line) and the variant bits of the disabled-optimisations mask.
u32 TaaDiagnostics(const char* text);
// TARVEX_TAA_DIAGNOSTICS as read once for the process.
u32 TaaDiagnosticsInForce();
u32 TaaModeWord(u32 diag, u64 disabled);
// Sharpening strengths: the TAA pass's own, and the part beyond what the
// back ends accept (nothing when not positive).
float TaaSharpenStrength(float sharpness);
float ExtraSharpenStrength(float sharpness);
// The merge pass's view: 0 plain, 1 reactive mask, 2 motion.
u32 MergeMode(bool reactive_present, int debug_view, u64 disabled);
// Milliseconds handed to the back ends; implausible steps give 16.6.
float FrameMs(std::chrono::nanoseconds delta);
// A GPU-profiler label id for a text.
u64 ProfilerLabel(std::string_view text);

u64 DisabledBits();

// One single-level colour image barrier, queue family 0 to 0.
using Stages = vk::PipelineStageFlags2;
using Accesses = vk::AccessFlags2;
void ImageBarrier(vk::CommandBuffer cmd, vk::Image image, Stages src_stage, Accesses src_access,
                  Stages dst_stage, Accesses dst_access, vk::ImageLayout from, vk::ImageLayout to);

// The UI draws' vertex programs besides the trigger.
inline constexpr std::array<u64, 5> UiVertexShaders{0x09957251, 0x24042a9b, 0x34e8a281, 0x81d336ce,
                                                    0xa400228b};
// A draw of one of them (or, with a fixed render size, any full-viewport
// draw) into an RGBA8 target of the game's frame size may start the UI.
bool UiCandidate(u64 vs_hash, u64 trigger, bool full_viewport, bool fixed_render);
bool UiFrameSize(SceneResolution::Size image, SceneResolution::Size scene, bool fixed_render);
// The aspects a layout change of a depth image of this format covers.
vk::ImageAspectFlags DepthAspects(vk::Format format);

// The TAA pass's push constants.
struct TaaConstants {
    std::array<float, 2> jitter{};
    u32 reset_history = 0;
    u32 mode = 0;
    std::array<float, 4> proj{};
    std::array<float, 4> prev_proj{};
    std::array<float, 4> previous_z{};
};
static_assert(sizeof(TaaConstants) == 64);

// Frames per dump trigger from the count switch name (text null: unset),
// read by the switch's own rule: at least 1, the switch's default when
// unset or no number.
int DumpCount(const char* name, const char* text);
// "<dir>/f<frame, 3 digits>_<name>_<w>x<h>_<format>.raw", nothing when
// longer than the dumps allow.
std::optional<std::string> DumpPath(std::string_view dir, int frame, std::string_view name,
                                    u32 width, u32 height, std::string_view format);

} // namespace Upscale

class TemporalUpscaler {
public:
    // The image in a slot, or null when the slot is free.
    using Lookup = std::function<VideoCore::Image*(Common::SlotId)>;

    // A host image of output size that a pass renders into instead; flag
    // marks the UI-composition targets.
    struct Target {
        vk::ImageView view{};
        vk::ImageLayout layout{};
        u32 width = 0;
        u32 height = 0;
        u8 flag = 0;
    };

    // One input of the upscale: the game's image or its proxy.
    struct Input {
        vk::Image image{};
        vk::ImageView view{};
        vk::Format format{};
        vk::ImageUsageFlags usage{};
    };

    // A view of a host image in another format or mapping.
    struct MirrorView {
        vk::Format format{};
        vk::ComponentMapping components{};
        vk::UniqueImageView view;
    };

    // The host display buffer that stands in for one video-out buffer.
    struct DisplayImage {
        VideoCore::UniqueImage image;
        std::vector<MirrorView> mirrors;
        vk::Format format{};
        // The view this frame's display pass drew through.
        vk::Format drawn{};
        u32 width = 0;
        u32 height = 0;
        // It holds this frame's display pass.
        bool valid = false;
    };

    // What the presenter shows in place of the guest's buffer.
    struct Display {
        vk::Image image{};
        // The format the display pass drew through: how its colours are
        // encoded (a game's sRGB display buffer drawn through a UNORM view
        // holds the frame's values as they are).
        vk::Format format = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;
    };

    // FSR 3.1 dispatches of one context that may be in flight at once.
    static constexpr u32 DispatchesInFlight = 8;

    // An image of the context with its view.
    struct OwnImage {
        VideoCore::UniqueImage image;
        vk::UniqueImageView view;
    };

    TemporalUpscaler(const Instance& instance, Scheduler& scheduler,
                     VideoCore::TextureCache& texture_cache, Runtime& runtime, CameraMotion& camera,
                     SceneTargets& scene_targets);
    TemporalUpscaler(const Instance& instance, Scheduler& scheduler, Lookup lookup,
                     Runtime& runtime, CameraMotion& camera, SceneTargets& scene_targets);
    virtual ~TemporalUpscaler();
    TemporalUpscaler(const TemporalUpscaler&) = delete;
    TemporalUpscaler& operator=(const TemporalUpscaler&) = delete;

    // ---- Frame hooks, in the order a frame calls them ----
    bool OnFrameStart();
    void OnColorTarget(Common::SlotId slot);
    void OnSceneColor(Common::SlotId slot);
    // The reactive mask: the opaque snapshot at the first blended draw, the
    // mask at the full-screen composite.
    void OnBlendedSceneDraw();
    void OnSceneComposite();
    bool RecordReactive(vk::ImageView scene);
    void OnDraw(u64 vs_hash, Common::SlotId color, Common::SlotId depth, bool full_viewport);
    void OnDispatch(u64 cs_hash);

    // ---- Queries ----
    bool Active() const;
    bool Scaled() const;
    bool UseFsr4() const;
    bool UseDlss() const;
    // The name of the pass an upscale of this frame runs.
    const char* PassName(bool taa) const;
    bool ReactiveOn() const;
    // Virtual so that tests can scale with a double.
    virtual bool RasterScaling() const;
    float SceneMipBias() const;
    // ---- Redirection and the display hand-over (scaled output) ----
    virtual bool RedirectColor(Common::SlotId slot, const VideoCore::ImageViewInfo& info,
                               Target& target);
    virtual bool RedirectDepth(Common::SlotId slot, Target& target);
    bool RedirectSampled(Common::SlotId slot, const VideoCore::ImageViewInfo& info,
                         vk::ImageView& view, vk::ImageLayout& layout);
    // The game's finished frame is sampled from the UI image now: texture
    // sets and the binding helper leave this draw alone.
    bool SampledRedirected() const { return present_pending && ui_color != Common::NullSlotId; }
    vk::ImageView Mirror(vk::Image image, std::vector<MirrorView>& list, vk::Format format,
                         vk::ComponentMapping components);
    // Any thread; the presenter asks after it drained the draw pipe.
    bool DisplayOverride(u64 address, Display& display);

    // ---- Scaled output ----
    void RunScaled();
    void RunUiOnly(Common::SlotId color, Common::SlotId depth);
    void EnsureUiResources(u32 width, u32 height, vk::Format color_format, vk::Format depth_format);
    void PrepareUiDepth(Common::SlotId depth);
    vk::Image UiImage() const { return ui_image.Handle(); }
    // The frame generation that captures each upscaled frame before the UI.
    FrameGeneration& GetFrameGeneration() { return *frame_generation; }

    // The upscale the last frame went through (which pass, from which size
    // to which), or none: pass is null when it was not upscaled.
    struct UpscaleRun {
        const char* pass = nullptr;
        u32 render_width = 0, render_height = 0, output_width = 0, output_height = 0;
    };
    UpscaleRun LastUpscale() const { return frame_upscale; }
    vk::Image UiDepthImage() const { return ui_depth_image.Handle(); }

    // ---- Passes and shared resources ----
    void Run();
    bool EnsureResources(u32 render_w, u32 render_h, u32 output_w, u32 output_h, bool hdr);
    vk::ImageView CachedView(const VideoCore::Image& image, vk::Format format,
                             vk::ImageAspectFlags aspect);
    void RecordTaa(vk::CommandBuffer cmd, vk::ImageView color, vk::ImageView depth);
    void ExtraSharpen(vk::CommandBuffer cmd, vk::Image target, bool ldr, u32 width, u32 height);
    // One sharpening dispatch of an RGBA32F storage view into a target view.
    void RecordSharpen(vk::CommandBuffer cmd, vk::ImageView resolved, vk::ImageView target,
                       bool ldr, float strength, u32 width, u32 height);
    // Where an FSR 3.1 dispatch writes: output_image at native output, the
    // UI image (state and create flags of its own) when scaled.
    struct Fsr3Output {
        vk::Image image{};
        vk::Format format{};
        vk::ImageUsageFlags usage{};
        u32 create_flags = 0;
        bool scaled = false;
        // The colour and depth inputs' size; none: the render size.
        SceneResolution::Size input{};
    };
    // The FSR 3.1 dispatch; false when it failed.
    bool DispatchFsr3(vk::CommandBuffer cmd, const Input& color, const Input& depth,
                      SceneResolution::Size render, SceneResolution::Size output, float frame_ms,
                      bool reactive, const Fsr3Output& target);
    // The external back ends into output_image; false when they failed (a
    // fatal FSR 4 problem or any DLSS failure falls back to FSR 3.1).
    bool RecordFsr4(vk::CommandBuffer cmd, Upscale::Fsr4Image color, Upscale::Fsr4Image depth,
                    u32 render_w, u32 render_h, u32 output_w, u32 output_h, float frame_ms);
    bool RecordDlss(vk::CommandBuffer cmd, const Upscale::DlssResource& color,
                    const Upscale::DlssResource& depth, u32 render_w, u32 render_h, u32 output_w,
                    u32 output_h, float frame_ms, bool hdr);
    // The merge of output_image into the game's scene colour (a storage view).
    void RecordMerge(vk::CommandBuffer cmd, vk::ImageView scene, u32 mode, u32 width, u32 height);

    // For tests: the context's images.
    const OwnImage& MotionImage() const { return motion; }
    const OwnImage& OutputImage() const { return output; }
    const OwnImage& ReactiveImage() const { return reactive; }
    const OwnImage& HistoryImage(u32 index) const { return history[index]; }
    FfxVkPortableUpscaleContext* Fsr3Context() const { return fsr3_context; }

    // ---- Configuration, read once ----
    bool enabled = true;
    u64 upscale_before_cs = 0x9a9cf8a9;
    u64 ui_trigger_vs = 0x34e8a281;
    bool fixed_render = false;
    bool depth_blit = false;

    SceneResolution::Size output_size{};
    SceneResolution::Size scene_size{};

    // ---- Back ends ----
    // The FSR 4 front (modes "fsr4" and "fsr411"), replaced on a mode change.
    std::unique_ptr<Upscale::Fsr4Front> fsr4;
    Upscale::DlssBackend* dlss = nullptr;
    bool fsr4_device = false;
    bool fsr411_device = false;
    // The FSR 4 problem text last published.
    std::string last_notice;

    // ---- Mode state ----
    int last_preset = -1;
    int last_mode = -1;
    int last_output_index = -1;
    bool last_active = false;
    bool last_jitter = false;
    bool failed = false;
    bool fsr4_failed = false;
    bool dlss_failed = false;
    u32 preset_polls = 0;

    std::array<float, 2> jitter{};
    u32 jitter_index = 0;

    bool reset_history = true;
    bool upscaled = false;
    // This frame's upscale so far, and the last finished frame's (taken at
    // its display pass).
    UpscaleRun last_upscale{};
    UpscaleRun frame_upscale{};
    u64 frame_index = 0;
    std::chrono::steady_clock::time_point last_time{};

    // ---- Per frame ----
    bool pass_done = false;
    Common::SlotId scene_color = Common::NullSlotId;
    Common::SlotId ldr_target = Common::NullSlotId;
    bool composing = false;
    bool present_pending = false;
    bool ui_sampled = false;
    bool snapshot_taken = false;
    bool snapshot_valid = false;
    bool reactive_built = false;

    // ---- UI composition (scaled output) ----
    Common::SlotId ui_color = Common::NullSlotId;
    Common::SlotId ui_depth = Common::NullSlotId;
    SceneResolution::Size ui_size{};
    vk::Format ui_format = vk::Format::eUndefined;
    vk::Format ui_depth_format = vk::Format::eUndefined;

    // What the render-pass begin signature reads of the redirection:
    // refreshed whenever composing, present_pending or the UI slots change.
    bool redirect_active = false;
    bool redirect_color = false;
    bool redirect_depth = false;
    bool raster_scaling_off = false;
    Common::SlotId redirect_color_id = Common::NullSlotId;
    Common::SlotId redirect_depth_id = Common::NullSlotId;

private:
    struct CachedEntry {
        vk::Image image{};
        u64 identity = 0;
        vk::Format format{};
        vk::ImageAspectFlags aspect{};
        vk::ImageView view{};
        u64 stamp = 0;
    };

    void Configure();
    void PollPresetFile();
    void ApplyOutputIndex(int index, bool& changed);
    void ApplyModeChange(int mode);
    void UpdateRenderSize(int preset);
    void NextJitter(bool jitter_on);
    bool CreateFsr3Context(u32 render_w, u32 render_h, u32 output_w, u32 output_h, bool hdr);
    // Destroys the context and gives its memory back to the device budget.
    void DestroyFsr3Context();
    void CreateImages(u32 render_w, u32 render_h, u32 output_w, u32 output_h, bool taa);
    OwnImage MakeImage(vk::Format format, u32 width, u32 height, vk::ImageUsageFlags usage);
    void CreatePipelines();
    void NoteProfiler() const;
    // The frame's inputs, or nothing when the pass must be skipped.
    struct Inputs {
        VideoCore::Image* color = nullptr;
        VideoCore::Image* depth = nullptr;
        bool proxies = false;
        SceneResolution::Size render{};
        SceneResolution::Size output{};
    };
    std::optional<Inputs> FindInputs();
    void WaitForRingSlot();
    void SyncRedirectState();
    // The scene region the mask covers, and whether it is read from a proxy.
    SceneResolution::Size ReactiveRegion(const VideoCore::Image& image, bool& proxy) const;
    // RunScaled's steps (vk_temporal_upscaler_scaled.cpp).
    SceneResolution::Size ScaledRenderSize(SceneResolution::Size color_size) const;
    SceneResolution::Size ScaledInputs(VideoCore::Image& color_image, VideoCore::Image& depth_image,
                                       SceneResolution::Size render,
                                       SceneResolution::Size color_size, Input& color,
                                       Input& depth);
    void RecordScaledMotion(vk::CommandBuffer cmd, const Input& depth,
                            SceneResolution::Size render);
    void CaptureScaled(vk::CommandBuffer cmd, vk::Format color_format, const Input& depth,
                       SceneResolution::Size render, SceneResolution::Size out, float frame_ms,
                       bool reset);
    // TAA, FSR 4 or DLSS into output_image, then blitted into the UI image.
    bool ScaledOwnOutput(vk::CommandBuffer cmd, bool taa, const Input& color, const Input& depth,
                         SceneResolution::Size render, SceneResolution::Size output,
                         SceneResolution::Size input, float frame_ms);
    // The trigger-file dumps of the scaled upscale and of the shown buffer.
    void DumpScaled(vk::CommandBuffer cmd, bool taa, const Input& color, const Input& depth,
                    SceneResolution::Size render, SceneResolution::Size output,
                    SceneResolution::Size input);
    void DumpPresent(const DisplayImage& image);
    bool ScaledFsr3(vk::CommandBuffer cmd, const Input& color, const Input& depth,
                    SceneResolution::Size render, SceneResolution::Size output,
                    SceneResolution::Size input, float frame_ms);
    void BlitIntoUi(vk::CommandBuffer cmd, vk::Image source, vk::ImageLayout layout,
                    SceneResolution::Size size, vk::Filter filter);
    VideoCore::UniqueImage MakeHostImage(vk::Format format, u32 width, u32 height,
                                         vk::ImageCreateFlags flags, vk::ImageUsageFlags usage);
    bool RedirectDisplay(u64 address, const VideoCore::Image& guest,
                         const VideoCore::ImageViewInfo& info, Target& target);

    const Instance& instance;
    Scheduler& scheduler;
    Lookup lookup;
    std::function<void(VideoCore::Image&)> touch;
    Runtime& runtime;
    CameraMotion& camera;
    SceneTargets& scene_targets;

    // ---- The context ----
    bool context_ready = false;
    SceneResolution::Size context_render{};
    SceneResolution::Size context_output{};
    bool context_hdr = true;
    bool context_external = false;
    bool context_taa = false;
    FfxVkPortableUpscaleContext* fsr3_context = nullptr;
    // What the context holds in the device budget (optional memory).
    u64 fsr3_held = 0;
    // The tick of each of the last dispatches of the context: the module
    // keeps views and sets for at most that many in flight.
    std::array<u64, DispatchesInFlight> dispatch_ticks{};
    bool dispatch_issues_printed = false;

    OwnImage motion;
    std::unique_ptr<FrameGeneration> frame_generation;
    OwnImage output;
    OwnImage opaque;
    OwnImage reactive;
    std::array<OwnImage, 2> history;
    u32 history_index = 0;
    OwnImage sharpen_scratch;
    SceneResolution::Size sharpen_size{0, 0};
    vk::UniqueImageView ldr_view;

    // ---- UI image and host display buffers ----
    VideoCore::UniqueImage ui_image;
    std::vector<MirrorView> ui_mirrors;
    VideoCore::UniqueImage ui_depth_image;
    vk::UniqueImageView ui_depth_view;
    std::mutex display_mutex;
    std::unordered_map<u64, DisplayImage> display_images;
    // Some host display buffer is valid (written on the recording thread).
    bool display_live = false;

    std::array<CachedEntry, 6> view_cache{};
    u64 view_clock = 0;

    // ---- Pipelines, made once ----
    vk::UniqueDescriptorSetLayout merge_set_layout;
    vk::UniquePipelineLayout merge_layout;
    // [0] any mode, [1] mode 0 only.
    std::array<vk::UniquePipeline, 2> merge_pipelines;
    vk::UniqueDescriptorSetLayout reactive_set_layout;
    vk::UniquePipelineLayout reactive_layout;
    vk::UniquePipeline reactive_pipeline;
    vk::UniqueDescriptorSetLayout sharpen_set_layout;
    vk::UniquePipelineLayout sharpen_layout;
    vk::UniquePipeline sharpen_pipeline;
    vk::UniquePipeline sharpen_ldr_pipeline;
    vk::UniqueDescriptorSetLayout taa_set_layout;
    vk::UniquePipelineLayout taa_layout;
    vk::UniqueSampler sampler;
    // [0] any mode word, [1] mode word 0 only, [2] mode word 0 with the
    // sharpening after it (result_img left to the sharpening).
    std::array<vk::UniquePipeline, 3> taa_pipelines;
};

} // namespace Vulkan

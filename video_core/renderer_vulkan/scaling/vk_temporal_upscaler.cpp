// The temporal upscaler's configuration, frame state and queries: what is
// decided at construction and at every frame boundary.

#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "host/switch_rules.h"
#include "port/port_copy.h"
#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace Upscale {

// Half of each axis is rounded and then doubled, so the result is even whatever the scale. At a
// scale of 1.7, 1920 gives 564.7, rounded to 565, so 1130, and 1080 gives 317.6, rounded to 318,
// so 636. The floor of 1 on the half keeps a tiny or zero length at 2.
SceneResolution::Size RenderSize(SceneResolution::Size output, int preset) {
    const double scale = PortSettings::PresetScale(std::clamp(preset, 0, 4));
    const auto axis = [scale](u32 length) {
        const long half = std::max(std::lround(double(length) / scale / 2.0), 1L);
        return u32(2 * half);
    };
    return {axis(output.width), axis(output.height)};
}

// The length grows with the square of the upscale ratio, as each rendered pixel then covers that
// many more output pixels. 1920 over 1280 is 1.5, so 8 * 2.25 = 18 positions, and 3840 over 1920
// gives 32. A ratio below 1 is raised to 8, and the cap of 256 keeps a very small render size from
// making an endless cycle.
u32 JitterLength(u32 output_width, u32 render_width) {
    if (output_width == 0 || render_width == 0) {
        return 8;
    }
    const double r = double(output_width) / double(render_width);
    return u32(std::clamp(std::ceil(8.0 * r * r), 8.0, 256.0));
}

namespace {

// Mirrors the digits of index in the given base around the radix point. For 6 in base 2 the digits
// 0, 1, 1 are weighted 0.5, 0.25, 0.125 and sum to 0.375. Index 0 gives 0, and base must be at
// least 2 or the loop would not end.
float RadicalInverse(u32 index, u32 base) {
    float result = 0.0f;
    float weight = 1.0f / float(base);
    for (; index != 0; index /= base) {
        result += float(index % base) * weight;
        weight /= float(base);
    }
    return result;
}

} // namespace

// Subtracting 0.5 moves both values from [0, 1) to around the pixel centre: index 1 gives {0,
// -0.167}. Index 0 would give the corner {-0.5, -0.5}, which is why NextJitter counts from 1.
std::array<float, 2> Halton(u32 index) {
    return {RadicalInverse(index, 2) - 0.5f, RadicalInverse(index, 3) - 0.5f};
}

// A file that cannot be opened gives nothing, while an empty one gives a result with count 0,
// which ApplyPresetFile then ignores.
std::optional<PresetFile> ReadPresetFile(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return std::nullopt;
    }
    PresetFile read{};
    // Reading stops at the first text that is no integer, so "2 x" gives count 1 and leaves output
    // and mode at their defaults of -1.
    const int count = std::fscanf(file, "%d %d %d", &read.preset, &read.output, &read.mode);
    std::fclose(file);
    // fscanf returns EOF, a negative number, when the file ends before the first value.
    read.count = std::max(count, 0);
    return read;
}

void ApplyPresetFile(const PresetFile& file, PortSettings::Values& settings) {
    // The cast to unsigned turns a negative number into a huge one, so a single comparison rejects
    // both ends of the range. The count test keeps a value that was not read from being stored.
    if (file.count >= 1 && unsigned(file.preset) <= 4) {
        settings.preset = file.preset;
    }
    if (file.count >= 2 && unsigned(file.output) <= 7) {
        settings.output_res = file.output;
    }
    if (file.count == 3 && unsigned(file.mode) <= 5) {
        settings.upscaler = file.mode;
    }
}

namespace {

// A whole decimal number and nothing else (no sign, no blanks).
bool ReadDimension(std::string_view digits, u32& out) {
    const char* last = digits.data() + digits.size();
    // from_chars skips no blanks and takes no sign for an unsigned type, and a number too large
    // for u32 comes back as an error. Comparing end with last rejects trailing text: "1080p" stops
    // at the p. In that case out has already been written, so callers must go by the result alone.
    const auto [end, error] = std::from_chars(digits.data(), last, out);
    return !digits.empty() && error == std::errc{} && end == last;
}

} // namespace

std::optional<SceneResolution::Size> ParseSize(const char* name, const char* text, u32 limit,
                                               std::string_view instead) {
    // An unset variable is no mistake, so it returns without a message.
    if (text == nullptr) {
        return std::nullopt;
    }
    // "WxH" exactly: trailing text or a sign is no size, never a number the
    // user did not type.
    const std::string_view whole{text};
    // The split is at the first lower-case x. A second one ends up in the height text and makes
    // ReadDimension fail.
    const std::size_t x = whole.find('x');
    SceneResolution::Size size{};
    // The missing separator is tested first, since npos + 1 wraps to 0 and the height would
    // otherwise be read from the whole text.
    if (x == std::string_view::npos || !ReadDimension(whole.substr(0, x), size.width) ||
        !ReadDimension(whole.substr(x + 1), size.height) || size.width == 0 || size.height == 0) {
        Host::SayBadValue(name, text, "is not a size WxH", instead);
        return std::nullopt;
    }
    if (size.width > limit || size.height > limit) {
        std::printf("Upscaler: %s %ux%u exceeds the largest image of the device (%u); ignored\n",
                    name, size.width, size.height, limit);
        return std::nullopt;
    }
    return size;
}

u32 TaaDiagnostics(const char* text) {
    return u32(Host::NumberSwitch("TARVEX_TAA_DIAGNOSTICS", text));
}

u32 TaaDiagnosticsInForce() {
    // The static is set on the first call, so a later change of the environment has no effect.
    static const u32 diag = TaaDiagnostics(std::getenv("TARVEX_TAA_DIAGNOSTICS"));
    return diag;
}

u32 TaaModeWord(u32 diag, u64 disabled) {
    // The view takes bits 0 to 7 and the five variant bits, 51 to 55 of the mask, land in bits 8
    // to 12. View 2 with mask bit 51 set gives 0x102.
    return (diag & 0xFF) | u32((disabled >> TaaVariantShift) & 0x1F) << 8;
}

float TaaSharpenStrength(float sharpness) {
    return std::clamp(sharpness, 0.0f, 2.0f);
}

float ExtraSharpenStrength(float sharpness) {
    // Strength up to 1 is left to the back ends, and what exceeds it is returned: 1.5 gives 0.5,
    // and 3 is cut to 2 and gives 1. A setting of 0.6 gives -0.4, which as a non-positive value
    // asks for no extra pass.
    return sharpness < 0.0f ? -1.0f : std::min(sharpness, 2.0f) - 1.0f;
}

u32 MergeMode(bool reactive_present, int debug_view, u64 disabled) {
    // The reactive view wins over the motion view when both are asked for, but only with a mask to
    // show. Without one, debug view 1 falls through to the plain merge.
    if (reactive_present && (debug_view == 1 || (disabled & ShowReactiveBit) != 0)) {
        return 1;
    }
    return debug_view == 2 ? 2 : 0;
}

float FrameMs(std::chrono::nanoseconds delta) {
    const float ms = float(delta.count()) / 1'000'000.0f;
    // A pause or a clock that did not advance would upset the back ends' time-based history, so
    // such steps are replaced. Exactly 200 ms is still passed on.
    return ms > 200.0f || ms <= 0.0f ? 16.6f : ms;
}

u64 ProfilerLabel(std::string_view text) {
    // FNV-1a: stable across runs, which is all a label id needs.
    u64 hash = 0xcbf29ce484222325ull;
    for (const char c : text) {
        // The cast to u8 keeps a negative char from being sign-extended into the upper bits of the
        // hash.
        hash = (hash ^ u8(c)) * 0x100000001b3ull;
    }
    // XOR with a constant maps different hashes to different ids, so it adds no collisions of its
    // own.
    return hash ^ 0xf5a00000ull;
}

u64 DisabledBits() {
    return PortCopy::DisabledOptimizations();
}

void ImageBarrier(vk::CommandBuffer cmd, vk::Image image, Stages src_stage, Accesses src_access,
                  Stages dst_stage, Accesses dst_access, vk::ImageLayout from, vk::ImageLayout to) {
    // Equal queue family indices mean no ownership transfer. Only mip 0 of layer 0 is covered, and
    // passing eUndefined as the old layout lets the driver discard the image's contents.
    const vk::ImageMemoryBarrier2 barrier{src_stage, src_access,
                                          dst_stage, dst_access,
                                          from,      to,
                                          0,         0,
                                          image,     {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

} // namespace Upscale

namespace {

// Looks at the extensions enabled on the device, not at those it merely supports, and compares the
// text because equal names may have different addresses.
bool UpscalerHasExtension(const Instance& instance, const char* name) {
    const std::vector<const char*>& enabled = instance.GetEnabledExtensions();
    return std::ranges::any_of(enabled,
                               [name](const char* e) { return std::strcmp(e, name) == 0; });
}

// The output size of an output index of the settings.
SceneResolution::Size OutputSizeAt(int index) {
    const std::size_t at = std::size_t(std::clamp(index, 0, 7));
    return {PortSettings::OutputWidths[at], PortSettings::OutputHeights[at]};
}

} // namespace

TemporalUpscaler::TemporalUpscaler(const Instance& instance_, Scheduler& scheduler_,
                                   VideoCore::TextureCache& texture_cache, Runtime& runtime_,
                                   CameraMotion& camera_, SceneTargets& scene_targets_)
    : TemporalUpscaler(
          instance_, scheduler_,
          [&texture_cache](Common::SlotId slot) -> VideoCore::Image* {
              // The slot is checked for life before GetImage, so a freed slot becomes null for the
              // callers to test. The lambda holds the cache by reference, so the cache must
              // outlive the upscaler.
              return texture_cache.IsImageLive(VideoCore::ImageId{slot})
                         ? &texture_cache.GetImage(VideoCore::ImageId{slot})
                         : nullptr;
          },
          runtime_, camera_, scene_targets_) {
    // Set after the delegated constructor has finished; until then touch is the empty function
    // given there.
    touch = [&texture_cache](VideoCore::Image& image) { texture_cache.TouchImage(image); };
}

TemporalUpscaler::TemporalUpscaler(const Instance& instance_, Scheduler& scheduler_, Lookup lookup_,
                                   Runtime& runtime_, CameraMotion& camera_,
                                   SceneTargets& scene_targets_)
    : output_size{Upscale::NativeSize}, scene_size{Upscale::NativeSize}, instance{instance_},
      scheduler{scheduler_}, lookup{std::move(lookup_)}, touch{[](VideoCore::Image&) {}},
      runtime{runtime_}, camera{camera_}, scene_targets{scene_targets_} {
    // Configure comes first because it settles fixed_render, which the frame generation status
    // below depends on.
    Configure();
    SyncRedirectState();
    fsr4 = Upscale::MakeFsr4Front(instance, scheduler);
    frame_generation = std::make_unique<FrameGeneration>(instance, scheduler);
    // As the first frame start will find it, so that frame generation's
    // status gives the true reason from its first line, also when flips come
    // before any frame is drawn.
    frame_generation->NoteOutputAtGameSize(
        !fixed_render && OutputSizeAt(PortSettings::Get()->output_res) == Upscale::NativeSize);
}

void TemporalUpscaler::Configure() {
    const vk::PhysicalDeviceVulkan12Features& vk12 = instance.GetVk12Features();
    const vk::PhysicalDeviceFeatures& features = instance.GetFeatures();
    const bool base_fsr4 = vk12.shaderFloat16 && vk12.shaderInt8 && features.shaderInt16 &&
                           instance.GetVk13Features().shaderIntegerDotProduct &&
                           UpscalerHasExtension(instance, "VK_KHR_compute_shader_derivatives") &&
                           features.shaderStorageImageExtendedFormats;
    fsr4_device = base_fsr4;
    // The 4.1.1 mode needs everything the base mode does and one more extension, so fsr411_device
    // implies fsr4_device.
    fsr411_device =
        base_fsr4 && UpscalerHasExtension(instance, "VK_VALVE_shader_mixed_float_dot_product");
    PortSettings::ConfigureUpscalerSupport(fsr4_device, fsr411_device);
    dlss = Upscale::ProcessDlss();
    // The settings keep their own copy of the reason.
    const std::string reason =
        dlss != nullptr ? dlss->Problem() : "port_dlss.dll and nvngx_dlss.dll are not installed";
    PortSettings::ConfigureDlssSupport(dlss != nullptr && dlss->Available(), reason.c_str());

    const char* upscaler = std::getenv("TARVEX_UPSCALER");
    // Only the exact text "none" turns the upscaler off; unset or any other text leaves it on.
    enabled = upscaler == nullptr || std::strcmp(upscaler, "none") != 0;
    if (const char* text = std::getenv("TARVEX_UPSCALE_BEFORE_CS")) {
        // Read as hexadecimal, with or without a 0x prefix. Text without a leading hex digit gives
        // 0, replacing the built-in hash.
        upscale_before_cs = std::strtoull(text, nullptr, 16);
    }
    if (const char* text = std::getenv("TARVEX_UI_TRIGGER_VS")) {
        ui_trigger_vs = std::strtoull(text, nullptr, 16);
    }
    const u32 limit = instance.GetLimits().maxImageDimension2D;
    if (const auto size = Upscale::ParseSize("TARVEX_OUTPUT_RES", std::getenv("TARVEX_OUTPUT_RES"),
                                             limit, "output_res")) {
        output_size = *size;
    }
    const char* render = std::getenv("TARVEX_RENDER_RES");
    // Any non-empty text fixes the render size, even one ParseSize then rejects. In that case
    // scene_size keeps the native size, which is what the message names as the replacement.
    fixed_render = render != nullptr && render[0] != '\0';
    const std::string native = std::to_string(Upscale::NativeSize.width) + "x" +
                               std::to_string(Upscale::NativeSize.height);
    if (const auto size = Upscale::ParseSize("TARVEX_RENDER_RES", render, limit, native)) {
        scene_size = *size;
    }
    const vk::FormatFeatureFlags blit =
        vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    // Comparing with the whole mask demands both blit directions; a test for non-zero would pass
    // with just one.
    depth_blit = (instance.GetPhysicalDevice()
                      .getFormatProperties(vk::Format::eD32SfloatS8Uint)
                      .optimalTilingFeatures &
                  blit) == blit;
    if (!enabled) {
        return;
    }
    if (features.shaderStorageImageWriteWithoutFormat) {
        // The mode the settings chose (an FSR 4 mode this device lacks has
        // fallen back to FSR 3.1 by now); FSR 3.1 is what every mode but
        // TAA and off falls back to.
        std::printf("Upscaler: %s chosen (FSR 3.1 available), on scene color before compute "
                    "shader %016llx\n",
                    PortSettings::UpscalerName(PortSettings::Get()->upscaler.load()),
                    static_cast<unsigned long long>(upscale_before_cs));
    } else {
        std::printf("Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off\n");
        enabled = false;
    }
}

// ---- Frame start ----

void TemporalUpscaler::PollPresetFile() {
    static const char* const path = std::getenv("TARVEX_PRESET_FILE");
    // The counter advances only when a path is set, and the file is read on every 64th frame
    // start, so a change to it can take that many frames to show.
    if (path == nullptr || ++preset_polls % 64 != 0) {
        return;
    }
    if (const std::optional<Upscale::PresetFile> file = Upscale::ReadPresetFile(path)) {
        Upscale::ApplyPresetFile(*file, *PortSettings::Get());
    }
}

void TemporalUpscaler::ApplyOutputIndex(int index, bool& changed) {
    // With a fixed render size the output size from Configure stays in force. Otherwise the index
    // is compared with the last frame's, which OnFrameStart stores only after this call.
    if (fixed_render || index == last_output_index) {
        return;
    }
    output_size = OutputSizeAt(index);
    std::printf("Output resolution: %ux%u (live)\n", output_size.width, output_size.height);
    // The failures belonged to the old size, so the back ends get another try at the new one.
    failed = false;
    fsr4_failed = false;
    changed = true;
}

// What the settings menu shows of DLSS, and the fallback to FSR 3.1 when it
// is chosen but cannot run.
void TemporalUpscaler::ApplyModeChange(int mode) {
    // Earlier commands may still use the old FSR 4 front and the DLSS feature, both of which may
    // be destroyed below, so the scheduler is finished first.
    scheduler.Finish();
    // The old back end goes once the new one exists.
    auto replacement = Upscale::MakeFsr4Front(instance, scheduler);
    fsr4 = std::move(replacement);
    // The FSR 4 front and the DLSS feature come with their back ends; the
    // notice they publish is cleared as the mode says.
    if (mode == Upscale::Fsr4 || mode == Upscale::Fsr411) {
        PortSettings::Get()->upscaler_fallback_message = nullptr;
    }
    if (mode == Upscale::Dlss) {
        dlss_failed = false;
        if (dlss != nullptr) {
            dlss->ReleaseFeature();
        }
    }
    fsr4_failed = false;
}

void TemporalUpscaler::UpdateRenderSize(int preset) {
    if (!fixed_render) {
        scene_targets.SetSize(Upscale::RenderSize(output_size, preset));
        // Read back from the scene targets instead of computed again, so that both hold the same
        // size. With a fixed size neither is touched here.
        scene_size = scene_targets.size;
    }
    const bool reported_targets = !fixed_render && output_size == Upscale::NativeSize;
    const SceneResolution::Size reported = reported_targets ? scene_targets.size : scene_size;
    PortSettings::Values& settings = *PortSettings::Get();
    // SceneMipBias reads this width too, so it must be up to date before the scene's samplers are
    // chosen.
    settings.render_width = int(reported.width);
    settings.render_height = int(reported.height);
}

void TemporalUpscaler::NextJitter(bool jitter_on) {
    if (!jitter_on) {
        jitter = {};
        return;
    }
    const u32 render_width = Scaled() ? scene_size.width : scene_targets.size.width;
    const u32 output_width = Scaled() ? output_size.width : Upscale::NativeSize.width;
    const u32 n = Upscale::JitterLength(output_width, render_width);
    // Cycles through 1 to n: with n = 18, index 18 wraps to 1, and the 0 left by a reset also
    // becomes 1. When n shrinks, the remainder brings an old index back into range.
    jitter_index = jitter_index % n + 1;
    jitter = Upscale::Halton(jitter_index);
}

bool TemporalUpscaler::OnFrameStart() {
    // Polled before the settings are read, so values from the file take effect in this same frame.
    PollPresetFile();
    PortSettings::Values& settings = *PortSettings::Get();
    const int preset = PortSettings::RenderPreset();
    const int mode = settings.upscaler;
    // Cleared before active is worked out, so choosing another preset retries a failed upscaler at
    // once.
    if (preset != last_preset || mode == Upscale::Off) {
        failed = false;
    }
    const u64 disabled = Upscale::DisabledBits();
    // The same conditions as Active(), but on one reading of the mode and the mask, so that all
    // decisions below agree even if the menu changes a setting meanwhile.
    const bool active =
        enabled && !failed && Upscale::Upscaling(mode) && (disabled & Upscale::OffBit) == 0;
    const bool jitter_on =
        active && settings.jitter.load() && (disabled & Upscale::NoJitterBit) == 0;
    if (mode == Upscale::Dlss) {
        // A DLSS failure therefore lasts until the next frame start at most, whereas fsr4_failed
        // holds until the mode or the output size changes.
        dlss_failed = false;
    }
    bool changed = false;
    const int output_index = settings.output_res;
    ApplyOutputIndex(output_index, changed);
    changed |= preset != last_preset || active != last_active || jitter_on != last_jitter ||
               mode != last_mode;
    if (mode != last_mode) {
        ApplyModeChange(mode);
    }
    // Without an active upscaler the user's preset is not applied and preset 0 is used. This
    // follows ApplyOutputIndex because the render size is derived from output_size.
    UpdateRenderSize(active ? preset : 0);
    frame_generation->NoteOutputAtGameSize(!Scaled());
    if (changed) {
        reset_history = true;
        // History of another size, mode or jitter cannot be blended with the new frames, so the
        // accumulation and the jitter sequence start afresh together.
        jitter_index = 0;
    } else if (!upscaled) {
        // The previous frame was not upscaled, so the history is at least one frame old. This test
        // must come before upscaled is cleared below.
        reset_history = true;
    }
    last_preset = preset;
    last_output_index = output_index;
    last_mode = mode;
    last_active = active;
    last_jitter = jitter_on;
    upscaled = false;
    frame_upscale = std::exchange(last_upscale, {});
    // The UI composed last frame is what this frame may still present, so the flag is handed on
    // before composing is cleared.
    present_pending = composing;
    composing = false;
    ui_sampled = false;
    pass_done = false;
    ldr_target = Common::NullSlotId;
    scene_color = Common::NullSlotId;
    snapshot_taken = false;
    snapshot_valid = false;
    reactive_built = false;
    // Must follow the changes to composing and present_pending above, since the redirect state is
    // derived from them.
    SyncRedirectState();
    // Comes last because it needs the new sizes and the jitter index a change has reset.
    NextJitter(jitter_on);
    return changed;
}

// ---- Target hooks ----

void TemporalUpscaler::OnColorTarget(Common::SlotId slot) {
    if (composing || camera.gbuffer_depth == Common::NullSlotId) {
        return;
    }
    const VideoCore::Image* image = lookup(slot);
    const VideoCore::Image* depth = lookup(camera.gbuffer_depth);
    if (image == nullptr || depth == nullptr) {
        return;
    }
    // The G-buffer depth serves as the measure of the scene size, so smaller RGBA8 targets are
    // passed over. A later match replaces an earlier one, and the last before the pass counts.
    if (image->info.pixel_format == vk::Format::eR8G8B8A8Unorm &&
        image->info.width == depth->info.width && image->info.height == depth->info.height) {
        ldr_target = slot;
    }
}

void TemporalUpscaler::OnSceneColor(Common::SlotId slot) {
    scene_color = slot;
}

// ---- Queries ----

bool TemporalUpscaler::Active() const {
    // Reads the settings afresh, so the answer may differ from last_active when the mode changes
    // during a frame.
    const int mode = PortSettings::Get()->upscaler;
    return enabled && !failed && Upscale::Upscaling(mode) &&
           (Upscale::DisabledBits() & Upscale::OffBit) == 0;
}

bool TemporalUpscaler::Scaled() const {
    // A fixed render size counts as scaled even when the output is 1920x1080.
    return fixed_render || output_size != Upscale::NativeSize;
}

// Without its front (no assets, or a device without what its passes need)
// FSR 4 is not usable: its modes run FSR 3.1, as every mode whose back end
// is not usable does.
bool TemporalUpscaler::UseFsr4() const {
    const int mode = PortSettings::Get()->upscaler;
    // Each mode is checked against its own device flag, so a device with only the base features
    // still refuses mode Fsr411.
    const bool supported =
        (mode == Upscale::Fsr4 && fsr4_device) || (mode == Upscale::Fsr411 && fsr411_device);
    return supported && !fsr4_failed && fsr4 != nullptr;
}

bool TemporalUpscaler::UseDlss() const {
    return dlss != nullptr && PortSettings::Get()->upscaler == Upscale::Dlss && dlss->Available() &&
           !dlss_failed;
}

const char* TemporalUpscaler::PassName(bool taa) const {
    // FSR 3.1 is the name left over, which also covers an FSR 4 or DLSS mode whose back end cannot
    // run.
    return taa ? "TAA" : UseFsr4() ? "FSR 4" : UseDlss() ? "DLSS" : "FSR 3.1";
}

bool TemporalUpscaler::ReactiveOn() const {
    const PortSettings::Values& settings = *PortSettings::Get();
    if (!settings.reactive.load() || (Upscale::DisabledBits() & Upscale::NoReactiveBit) != 0) {
        return false;
    }
    const int mode = settings.upscaler;
    if (mode == Upscale::Taa) {
        return false;
    }
    // The mask is dropped only when FSR 4 or DLSS really runs. With mode Dlss and dlss_failed set,
    // FSR 3.1 takes over and the mask is wanted again.
    if ((mode == Upscale::Fsr4 || mode == Upscale::Fsr411) && UseFsr4()) {
        return false;
    }
    return !(mode == Upscale::Dlss && UseDlss());
}

bool TemporalUpscaler::RasterScaling() const {
    // Once pass_done is set the scene is finished, and later draws of the frame go at the game's
    // own size.
    return !fixed_render && scene_targets.size != Upscale::NativeSize && !pass_done;
}

float TemporalUpscaler::SceneMipBias() const {
    if (!Active() || PortSettings::Get()->upscaler == Upscale::Taa) {
        return 0.0f;
    }
    const double r = PortSettings::Get()->render_width.load();
    const double o = Scaled() ? output_size.width : Upscale::NativeSize.width;
    // A render width of 1280 for an output of 1920 gives log2(0.667), about -0.58, which selects
    // sharper mips to suit the output. The tests keep the bias from going positive and log2 from
    // seeing zero.
    return r > 0.0 && o > r ? float(std::log2(r / o)) : 0.0f;
}

} // namespace Vulkan

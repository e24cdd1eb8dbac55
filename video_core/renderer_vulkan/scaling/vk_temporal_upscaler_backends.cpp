// The external back ends of the temporal upscaler: what FSR 4 and DLSS are
// handed, with which jitter sign, and the fall back to FSR 3.1 when one
// fails.

#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"

namespace Vulkan {

namespace Upscale {

namespace {

// Handed to FSR 4 as the far plane for every frame, while the near plane and field of view are
// read from the camera.
constexpr float BackendCameraFar = 3000.0f;

} // namespace

// Holds its upscaler by value, so destroying the front that MakeFsr4Front returned destroys the
// upscaler with it. LoadedDlss below differs: it only borrows its bridge.
class BuiltFsr4 final : public Fsr4Front {
public:
    BuiltFsr4(const Instance& instance, Scheduler& scheduler) : front{instance, scheduler} {}
    bool Record(const Fsr4Frame& frame) override { return front.Record(frame); }
    const char* Problem() const override { return front.Problem(); }
    bool Fatal() const override { return front.Fatal(); }

private:
    Fsr4Upscaler front;
};

std::unique_ptr<Fsr4Front> MakeFsr4Front(const Instance& instance, Scheduler& scheduler) {
    return std::make_unique<BuiltFsr4>(instance, scheduler);
}

// The loaded bridge behind the upscaler's interface.
class LoadedDlss final : public DlssBackend {
public:
    explicit LoadedDlss(Vulkan::Dlss& dlss) : dlss{dlss} {}
    bool Available() const override { return dlss.Available(); }
    std::string Problem() const override { return dlss.Problem(); }
    int QualityForScale(float scale) const override { return Vulkan::Dlss::QualityForScale(scale); }
    bool HasFeature(const DlssFeatureDesc& desc) const override { return dlss.HasFeature(desc); }
    bool CreateFeature(vk::CommandBuffer cmd, const DlssFeatureDesc& desc) override {
        return dlss.CreateFeature(cmd, desc);
    }
    void ReleaseFeature() override { dlss.ReleaseFeature(); }
    bool Evaluate(vk::CommandBuffer cmd, const DlssFrame& frame) override {
        return dlss.Evaluate(cmd, frame);
    }

private:
    // Borrowed from Dlss::Get(), so this wrapper must not outlive the bridge and never frees it.
    Vulkan::Dlss& dlss;
};

// The lambda runs once, on the first call, and its result is kept, null included: a bridge that
// was absent then is not looked up again. The wrapper is never deleted, so callers may hold the
// pointer but must not free it.
DlssBackend* ProcessDlss() {
    static LoadedDlss* const backend = [] {
        Vulkan::Dlss* dlss = Vulkan::Dlss::Get();
        return dlss != nullptr ? new LoadedDlss{*dlss} : nullptr;
    }();
    return backend;
}

// For FSR 4 the two switches are combined with an exclusive or, so they cancel out: one set gives
// -1, both set give +1 again. DLSS follows invert_bit alone.
float JitterSign(Backend backend, bool invert_bit, bool fsr4_invert) {
    const bool flipped = backend == Backend::Fsr4 ? invert_bit != fsr4_invert : invert_bit;
    return flipped ? -1.0f : 1.0f;
}

// Turns a back end's text into a pointer that stays valid after the back end changes or frees its
// own buffer. Equal texts share one stored copy, so the store grows only with distinct messages.
const char* PublishedNotice(const char* problem) {
    if (problem == nullptr) {
        return nullptr;
    }
    static std::mutex mutex;
    // A deque keeps each text where it was stored.
    static std::deque<std::string> texts;
    // Held over both the search and the append, so two threads cannot add the same text twice.
    std::scoped_lock lock{mutex};
    const auto found = std::ranges::find(texts, std::string_view{problem});
    // Both branches are references into the deque, so c_str() points at the stored string and not
    // at a temporary.
    return (found != texts.end() ? *found : texts.emplace_back(problem)).c_str();
}

} // namespace Upscale

// Returns whether the upscale was recorded. A failure that is not fatal returns false but leaves
// FSR 4 selected; only a fatal one switches to FSR 3.1.
bool TemporalUpscaler::RecordFsr4(vk::CommandBuffer cmd, Upscale::Fsr4Image color,
                                  Upscale::Fsr4Image depth, u32 render_w, u32 render_h,
                                  u32 output_w, u32 output_h, float frame_ms) {
    PortSettings::Values& settings = *PortSettings::Get();
    const float sign = Upscale::JitterSign(
        Upscale::Backend::Fsr4, (Upscale::DisabledBits() & Upscale::InvertJitterBit) != 0,
        settings.fsr4_invert_jitter.load());
    Upscale::Fsr4Frame frame{};
    frame.command_buffer = cmd;
    frame.color = color;
    frame.depth = depth;
    // Motion vectors are at render size, the output image at output size.
    frame.motion = {motion.image, *motion.view, render_w, render_h};
    frame.output = {output.image, *output.view, output_w, output_h};
    frame.render_width = render_w;
    frame.render_height = render_h;
    frame.preset = last_preset;
    frame.jitter_x = sign * jitter[0];
    frame.jitter_y = sign * jitter[1];
    frame.frame_time_ms = frame_ms;
    frame.camera_near = camera.Near();
    frame.camera_far = Upscale::BackendCameraFar;
    frame.vertical_fov = camera.VerticalFov();
    // Capped at 1 here. Whether to sharpen at all travels separately in the next field, unlike in
    // RecordDlss.
    frame.sharpness = std::min(1.0f, settings.sharpness.load());
    frame.sharpen = settings.sharpen.load();
    frame.reset = reset_history;
    frame.auto_exposure = settings.fsr4_auto_exposure.load();
    const bool recorded = fsr4->Record(frame);
    // Read after success as well, since a recorded frame can still carry a notice.
    const char* problem = fsr4->Problem();
    if (problem == nullptr) {
        settings.upscaler_fallback_message = nullptr;
    } else if (last_notice != std::string_view{problem}) {
        // Compared by content, so a problem that repeats frame after frame is published once.
        last_notice = problem;
        settings.upscaler_fallback_message = Upscale::PublishedNotice(problem);
    }
    if (!recorded && fsr4->Fatal()) {
        std::printf("Upscaler: falling back to FSR 3.1\n");
        PortSettings::FallBackUpscaler(Upscale::Fsr3);
        fsr4_failed = true;
        reset_history = true;
    }
    return recorded;
}

// Any failure here, in creating the feature or in evaluating it, falls back to FSR 3.1; there is
// no milder case as in RecordFsr4.
bool TemporalUpscaler::RecordDlss(vk::CommandBuffer cmd, const Upscale::DlssResource& color,
                                  const Upscale::DlssResource& depth, u32 render_w, u32 render_h,
                                  u32 output_w, u32 output_h, float frame_ms, bool hdr) {
    const PortSettings::Values& settings = *PortSettings::Get();
    // Quality follows the width ratio alone: 3840 over 1920 asks for scale 2.0. A render width of
    // 0 is divided as 1.
    const Upscale::DlssFeatureDesc desc{
        render_w,
        render_h,
        output_w,
        output_h,
        dlss->QualityForScale(float(output_w) / float(std::max(render_w, 1u))),
        hdr};
    bool ok = true;
    if (!dlss->HasFeature(desc)) {
        // Work already submitted may still use the old feature, so the wait must come before the
        // release.
        scheduler.WaitSubmitted();
        dlss->ReleaseFeature();
        ok = dlss->CreateFeature(cmd, desc);
        // A new feature has no past frames to draw on. This is set before frame.reset is filled,
        // so the evaluation below already sees it.
        reset_history = true;
    }
    if (ok) {
        // The FSR 4 switch is passed only to fill the parameter; JitterSign ignores it for DLSS.
        const float sign = Upscale::JitterSign(
            Upscale::Backend::Dlss, (Upscale::DisabledBits() & Upscale::InvertJitterBit) != 0,
            settings.fsr4_invert_jitter.load());
        Upscale::DlssFrame frame{};
        frame.color = color;
        frame.depth = depth;
        frame.motion = {motion.image, *motion.view, vk::Format::eR16G16Sfloat, 1,
                        render_w,     render_h};
        frame.output = {output.image, *output.view, vk::Format::eR16G16B16A16Sfloat, 1,
                        output_w,     output_h};
        frame.jitter_x = sign * jitter[0];
        frame.jitter_y = sign * jitter[1];
        frame.reset = reset_history;
        frame.frame_time_ms = frame_ms;
        // With sharpening off, the strength itself becomes 0, as no separate switch is filled in.
        frame.sharpness =
            settings.sharpen.load() ? std::min(1.0f, settings.sharpness.load()) : 0.0f;
        ok = dlss->Evaluate(cmd, frame);
    }
    // Also reached when creation failed and the evaluation was skipped.
    if (!ok) {
        std::printf("Upscaler: DLSS failed; falling back to FSR 3.1\n");
        PortSettings::FallBackUpscaler(Upscale::Fsr3);
        dlss_failed = true;
        // Keeps history from before the failure out of the next upscale.
        reset_history = true;
    }
    return ok;
}

} // namespace Vulkan

#include "video_core/renderer_vulkan/upscalers/vk_frame_generation.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "port/port_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

const char* PublishFrameGenerationStatus(std::string_view text) {
    static std::mutex lock;
    static std::set<std::string, std::less<>> texts; // nodes never move
    std::scoped_lock guard{lock};
    auto it = texts.find(text);
    if (it == texts.end()) {
        it = texts.emplace(text).first;
    }
    return it->c_str();
}

namespace {

s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string StatusText(bool failed, u32 real, u32 generated, f64 seconds, bool no_upscaler) {
    if (failed) {
        const char* reason = PortSettings::Get()->frame_generation_failure.load();
        return std::string{"FSR FG off: "} + (reason != nullptr ? reason : "");
    }
    if (generated > 0) {
        const auto real_rate = static_cast<u64>(real / seconds);
        const auto total_rate = static_cast<u64>((real + generated) / seconds);
        return "FSR FG 2x, " + std::to_string(real_rate) + " -> " + std::to_string(total_rate) +
               " fps";
    }
    return std::string{"FSR FG 2x, inactive ("} + (no_upscaler ? "no upscaler" : "skipping") + ")";
}

} // namespace

FrameGeneration::Capabilities FrameGeneration::CapabilitiesOf(const Instance& instance) {
    const vk::PhysicalDeviceFeatures& f = instance.GetFeatures();
    return {f.shaderStorageImageReadWithoutFormat == VK_TRUE,
            f.shaderStorageImageWriteWithoutFormat == VK_TRUE};
}

FrameGeneration::FrameGeneration(const Instance& instance_, Scheduler& scheduler_)
    : FrameGeneration(instance_, scheduler_, CapabilitiesOf(instance_), SteadyNs) {
}

FrameGeneration::FrameGeneration(const Instance& instance_, Scheduler& scheduler_,
                                 Capabilities capabilities_, std::function<s64()> now_ns_)
    : instance{instance_}, scheduler{scheduler_},
      capabilities{capabilities_}, now_ns{std::move(now_ns_)}, last_report_ns{now_ns()} {
}

bool FrameGeneration::Enabled() const {
    return PortSettings::Get()->start_frame_generation != 0;
}

void FrameGeneration::Fail(const char* reason) {
    failed = true;
    std::printf("FG: failed (%s), off\n", reason);
    std::fflush(stdout);
    PortSettings::Get()->frame_generation_failure.store(reason);
}

bool FrameGeneration::EnsureContext(u32, u32, u32, u32) {
    if (!capabilities.storage_read_without_format || !capabilities.storage_write_without_format) {
        Fail("the graphics card cannot read storage images without a format");
        return false;
    }
    Fail("the frame interpolation passes are not built yet");
    return false;
}

void FrameGeneration::Capture(vk::CommandBuffer, const CaptureInfo& info) {
    captured = false;
    if (!Enabled() || failed) {
        return;
    }
    if (info.format != vk::Format::eR8G8B8A8Unorm && info.format != vk::Format::eR8G8B8A8Srgb) {
        Fail("the upscaled frame is not RGBA8");
        return;
    }
    if (!EnsureContext(info.render_width, info.render_height, info.output_width,
                       info.output_height)) {
        return;
    }
}

vk::Image FrameGeneration::Generate(vk::CommandBuffer, bool present_generated, vk::Image display,
                                    vk::Format) {
    if (!Enabled()) {
        PortSettings::Get()->frame_generation_status.store(nullptr);
        return {};
    }
    ++real_frames;
    const bool has_image = captured && present_generated && display;
    previous_pair_complete = has_image;
    FrameGenerationPolicy::Input in;
    in.enabled = 1;
    in.has_image = has_image ? 1 : 0;
    in.reset = reset ? 1 : 0;
    in.measure = measure;
    in.frame_time_ms = frame_time_ms;
    in.failed = failed ? 1 : 0;
    const u32 reason = FrameGenerationPolicy::Decide(in);
    ++reasons[reason];
    captured = false;
    // Nothing is interpolated yet, so no generated frame exists to show.
    Report();
    return {};
}

vk::ImageView FrameGeneration::GeneratedView(vk::Format) {
    return {};
}

void FrameGeneration::Report() {
    const s64 now = now_ns();
    const f64 seconds = static_cast<f64>(now - last_report_ns) / 1e9;
    if (seconds < 1.0) {
        return;
    }
    const std::string text = StatusText(failed, real_frames, generated_frames, seconds,
                                        reasons[FrameGenerationPolicy::NoImage] > 0);
    PortSettings::Get()->frame_generation_status.store(PublishFrameGenerationStatus(text));
    last_report_ns = now;
    real_frames = generated_frames = 0;
    reasons = {};
}

} // namespace Vulkan

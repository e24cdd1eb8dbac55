#include "tools/framecheck/overlay_box.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <vulkan/vulkan_core.h>

#include "port/overlay/overlay_layout.h"
#include "port/port_perf_stats.h"

namespace FrameCheck {
namespace {

// The line's text at its widest: the largest figures each item can print.
// The frame rate is 1000 over a mean of intervals of more than a clock tick
// (1 ns), the frame time under a second; the memory figures are bytes of a
// 64-bit count in GiB.
PortPerfStats::Sample WidestSample(const char* upscaler) {
    PortPerfStats::Sample s;
    s.fps = 1.0e9f;
    s.frame_ms = 999.9f;
    s.upscaler = upscaler;
    s.gpu_name = std::string(VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1, 'W');
    s.gpu_use = 100.0f;
    s.cpu_use = 100.0f;
    constexpr double Most = 17179869184.0; // 2^64 bytes in GiB
    s.ram_private = s.working_set = s.peak_working_set = Most;
    s.vulkan_allocations = s.adapter_usage = s.adapter_budget = Most;
    s.gpu_dedicated = s.gpu_shared = Most;
    return s;
}

} // namespace

std::optional<Box> OverlayBox(const RunSettings& settings, std::uint32_t width,
                              std::uint32_t height) {
    if (!settings.show_fps) {
        return std::nullopt;
    }
    int lines = 0;
    int chars = 0;
    for (const char* name : PortOverlay::UpscalerDisplayNames) {
        const std::string text =
            PortPerfStats::Format(WidestSample(name), unsigned(settings.overlay_items),
                                  settings.overlay_one_line, settings.overlay_advanced);
        if (text.empty()) {
            continue;
        }
        int count = 0;
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            chars = std::max(chars, int(end - start));
            ++count;
            start = end + 1;
        }
        lines = std::max(lines, count);
    }
    if (lines == 0) {
        return std::nullopt;
    }
    const float w = float(width);
    const float h = float(height);
    const PortOverlay::LineBox line = PortOverlay::PerformanceLineBox(
        w, h, settings.overlay_corner, settings.overlay_scale, lines, chars);
    const float margin = PortOverlay::NoticeMargin * PortOverlay::BaseScale(h);
    return Box{std::max(0.0f, line.x0 - margin), std::max(0.0f, line.y0 - margin),
               std::min(w, line.x1 + margin), std::min(h, line.y1 + margin)};
}

} // namespace FrameCheck

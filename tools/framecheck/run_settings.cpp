// What a run's settings ask for, read by the program's own settings reader:
// the keys, their values and ranges and the switches that override them
// are the program's, so the check expects what the program runs with.
#include <algorithm>
#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "port/overlay/overlay_layout.h"
#include "port/port_settings.h"
#include "tools/framecheck/framecheck.h"

namespace FrameCheck {
namespace {

RunSettings FromValues(const PortSettings::Values& values) {
    const std::size_t output = std::size_t(std::clamp(values.output_res.load(), 0, 7));
    RunSettings settings;
    settings.output_width = PortSettings::OutputWidths[output];
    settings.output_height = PortSettings::OutputHeights[output];
    settings.upscaler = values.upscaler;
    settings.preset = values.preset;
    settings.frame_generation = values.frame_generation == 1;
    settings.object_motion = values.object_motion;
    settings.reactive = values.reactive;
    settings.jitter = values.jitter;
    settings.reactive_terms = {values.reactive_scale, values.reactive_threshold,
                               values.reactive_max};
    settings.debug_view = values.debug_view;
    // As the overlay takes them.
    settings.show_fps = values.show_fps;
    settings.overlay_items = int(PortOverlay::LineItems(values.overlay_items));
    settings.overlay_scale = values.overlay_scale;
    settings.overlay_corner = PortOverlay::LineCorner(values.overlay_corner);
    settings.overlay_one_line = values.overlay_layout == 0;
    settings.overlay_advanced = values.overlay_advanced;
    return settings;
}

} // namespace

RunSettings ParseSettings(const std::string& text) {
    PortSettings::Values values;
    PortSettings::ReadText(values, text);
    return FromValues(values);
}

std::vector<std::array<std::uint32_t, 2>> OutputSizes() {
    std::vector<std::array<std::uint32_t, 2>> sizes;
    for (std::size_t i = 0; i < PortSettings::OutputWidths.size(); ++i) {
        sizes.push_back({PortSettings::OutputWidths[i], PortSettings::OutputHeights[i]});
    }
    return sizes;
}

RunSettings ReadRunSettings(const char* settings_file) {
    // The reader says what it makes of a bad value; the run's own output
    // has said it, and the check's verdicts would read as the program's.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) {
        dup2(null, STDOUT_FILENO);
    }
    PortSettings::Values values;
    PortSettings::ReadWithEnvironment(values, settings_file);
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    if (null >= 0) {
        close(null);
    }
    return FromValues(values);
}

} // namespace FrameCheck

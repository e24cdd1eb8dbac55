/*
 * Decides how a pass reconciles differing sample counts and prints a pass's state as one line of
 * text. The two halves meet in State::sample_mode, which holds a SampleMode as a plain number that
 * Format turns back into a name.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_pass_census.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace Vulkan::PassCensus {

namespace {

// Indexed by the numeric value of SampleMode, so the order must follow the enum.
constexpr std::array<std::string_view, 4> ModeNames{"equal", "mixed-amd", "mixed-nv",
                                                    "forced-equal"};

// Gives a decimal digit only for values 0 to 9.
char Digit(u8 value) {
    return static_cast<char>('0' + value);
}

std::string_view ClearName(u8 value) {
    switch (value) {
    case 1:
        return "register";
    case 2:
        return "htile";
    default:
        return "none";
    }
}

} // namespace

SampleMode ChooseSampleMode(const std::vector<u8>& target_samples, bool has_depth, u8 depth_samples,
                            bool amd, bool nv) {
    // Without colour targets there is nothing to differ from the depth count, and front() below
    // needs an element.
    if (target_samples.empty()) {
        return SampleMode::Equal;
    }
    const u8 first = target_samples.front();
    const bool equal = std::ranges::all_of(target_samples, [first](u8 s) { return s == first; });
    const bool differs = has_depth && depth_samples != first;
    const bool any = amd || nv;
    // Colour targets that differ among themselves need the AMD extension: counts 4,1 with only nv
    // are forced equal. Equal colours with another depth count need either one: 4,4 with depth 8
    // is forced only when both are absent.
    if ((!equal && !amd) || (equal && differs && !any)) {
        return SampleMode::ForcedEqual;
    }
    // Colours that differ get here only with amd set, so MixedNv always means equal colours and a
    // different depth count.
    if (!equal || differs) {
        return amd ? SampleMode::MixedAmd : SampleMode::MixedNv;
    }
    return SampleMode::Equal;
}

std::string Format(const State& census) {
    std::string line = "state samples c";
    if (census.target_samples.empty()) {
        line += '0';
    }
    for (std::size_t i = 0; i < census.target_samples.size(); ++i) {
        if (i != 0) {
            line += ',';
        }
        line += std::to_string(census.target_samples[i]);
    }
    line += " d" + std::to_string(census.depth_samples) + " r" +
            std::to_string(census.raster_samples) + " ";
    // The mode is a raw byte, so a value outside the table prints as a question mark.
    line += census.sample_mode < ModeNames.size() ? ModeNames[census.sample_mode] : "?";
    line += " shading ";
    line += Digit(census.sample_shading);
    line += " | stencil t";
    line += Digit(census.stencil_test);
    line += " w";
    line += Digit(census.stencil_write);
    line += " c";
    line += Digit(census.stencil_clear);
    line += " | zclear ";
    line += ClearName(census.depth_clear);
    line += " | ds ";
    line += census.depth_layout.empty() ? "-" : census.depth_layout;
    line += " | fb ";
    line += Digit(census.feedback);
    line +=
        " | area " + std::to_string(census.area_width) + "x" + std::to_string(census.area_height);
    // The depth size is added only when it is known and differs from the render area.
    if (census.depth_width != 0 &&
        (census.depth_width != census.area_width || census.depth_height != census.area_height)) {
        line += " (depth " + std::to_string(census.depth_width) + "x" +
                std::to_string(census.depth_height) + ")";
    }
    return line;
}

} // namespace Vulkan::PassCensus

/*
 * Turns raw switch values into one warm-up choice, testing on demand first, then background, with
 * blocking as the fallback. ReadWarmUpSwitches gathers the values and ChooseWarmUp decides from
 * them without reading the environment itself. FramePassesRefusal is independent of both and
 * answers with a reason as text.
 */
#include "video_core/renderer_vulkan/presenter/vk_warm_up_choice.h"

#include <cstdlib>

#include "common/emulator_settings.h"

namespace Vulkan {

namespace {

// Looks at the first character alone, so "true" and "1" pass while null, an empty string and "on"
// do not.
bool BeginsWithYes(const char* value) {
    return value != nullptr && (value[0] == '1' || value[0] == 't' || value[0] == 'y');
}

} // namespace

WarmUpChoice ChooseWarmUp(const WarmUpSwitches& switches, u64 binary_key_size,
                          const std::function<bool()>& background_started) {
    const bool binaries_off =
        switches.pipeline_binaries != nullptr && !BeginsWithYes(switches.pipeline_binaries);
    const bool cache_on = !binaries_off && switches.pipeline_cache;
    const bool capture_only =
        BeginsWithYes(switches.binary_isolated) && BeginsWithYes(switches.capture_only);
    if (!capture_only && binary_key_size != 0 && cache_on) {
        return WarmUpChoice::OnDemand;
    }
    const bool background_off =
        switches.background_warmup != nullptr && switches.background_warmup[0] == '0';
    // The order of the && matters: with the switch at '0' the callback, which starts the work,
    // must not run. A false answer falls through to Blocking.
    if (!background_off && background_started()) {
        return WarmUpChoice::Background;
    }
    return WarmUpChoice::Blocking;
}

WarmUpSwitches ReadWarmUpSwitches() {
    WarmUpSwitches switches;
    switches.pipeline_binaries = std::getenv("TARVEX_PIPELINE_BINARIES");
    switches.pipeline_cache = EmulatorSettingsImpl::IsPipelineCacheEnabled();
    switches.binary_isolated = std::getenv("TARVEX_PIPELINE_BINARY_ISOLATED");
    switches.capture_only = std::getenv("TARVEX_PIPELINE_CAPTURE_ONLY");
    switches.background_warmup = std::getenv("TARVEX_BACKGROUND_WARMUP");
    return switches;
}

std::string_view FramePassesRefusal(u32 width, u32 height, bool blit_target) {
    if (!blit_target) {
        return "the frame format is no blit target";
    }
    if (width == 0 || height == 0) {
        return "the window has no area";
    }
    return {};
}

} // namespace Vulkan

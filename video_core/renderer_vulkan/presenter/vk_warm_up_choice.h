#pragma once
// The presenter's choice at start between warming the pipelines up on
// demand, in the background or before the first frame, and whether the
// passes every flip records can run once ahead of it, apart from any device.

#include <functional>
#include <string_view>

#include "common/types.h"

namespace Vulkan {

enum class WarmUpChoice : u8 { OnDemand, Background, Blocking };

// The switches that choose the warm-up, as read from the environment (null:
// unset).
struct WarmUpSwitches {
    const char* pipeline_binaries = nullptr;
    bool pipeline_cache = true;
    const char* binary_isolated = nullptr;
    const char* capture_only = nullptr;
    const char* background_warmup = nullptr;
};
// background_started: what starting the background warm-up answered (asked
// only when the on-demand one is not chosen and the switch allows it).
WarmUpChoice ChooseWarmUp(const WarmUpSwitches& switches, u64 binary_key_size,
                          const std::function<bool()>& background_started);
WarmUpSwitches ReadWarmUpSwitches();

// Why the passes every flip records cannot run ahead of the first frame
// into a swapchain of width x height whose frame format is or is not a blit
// target; empty when they can.
std::string_view FramePassesRefusal(u32 width, u32 height, bool blit_target);

} // namespace Vulkan

#pragma once
// The presenter's choice at start between warming the pipelines up on
// demand, in the background or before the first frame, apart from any device.

#include <functional>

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

} // namespace Vulkan

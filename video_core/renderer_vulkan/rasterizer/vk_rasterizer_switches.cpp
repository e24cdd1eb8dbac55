#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_switches.h"

#include <atomic>
#include <cstdlib>

#include "host/switch_rules.h"
#include "host/cpu_count.h"

namespace Vulkan::RasterizerSwitches {

namespace {
constexpr u32 PipeProcessors = 8;
constexpr u64 DefaultSplit = 65536;
// 0: no override.
std::atomic<u32> processor_override{0};
} // namespace

bool DrawPipeWanted(const char* value, u32 processors) {
    if (value != nullptr && value[0] != '\0') {
        return value[0] == '1';
    }
    return processors >= PipeProcessors;
}

bool BindHelperWanted(const char* value) {
    return value != nullptr && value[0] == '1';
}

u64 SplitLimit(const char* value) {
    if (value == nullptr) {
        return DefaultSplit;
    }
    // A negative count splits never, as 0 does; one past the range splits
    // after the most commands the rule holds.
    return u64(Host::NumberSwitch("TARVEX_SPLIT_COMMANDS", value));
}

u32 ProcessorCount() {
    const u32 forced = processor_override.load();
    if (forced != 0) {
        return forced;
    }
    const unsigned count = Host::AffinityCpuCount();
    return count == 0 ? 1 : count;
}

void OverrideProcessorCount(std::optional<u32> count) {
    processor_override.store(count.value_or(0));
}

} // namespace Vulkan::RasterizerSwitches

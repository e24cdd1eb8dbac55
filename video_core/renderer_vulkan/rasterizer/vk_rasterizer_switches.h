#pragma once
// The rasterizer's construction-time decisions from its environment
// switches and the machine, as pure functions (each caller reads its
// variable once).

#include <optional>

#include "common/types.h"

namespace Vulkan::RasterizerSwitches {

// TARVEX_DRAW_PIPE: '1' first on, any other non-empty value off; unset or
// empty on with at least 8 processors.
bool DrawPipeWanted(const char* value, u32 processors);
// TARVEX_TEXTURE_HELPER: on when the first character is '1'.
bool BindHelperWanted(const char* value);
// TARVEX_SPLIT_COMMANDS: a decimal count (default 65536; 0 never splits);
// text that is no number gives the default, as the number reader has it.
u64 SplitLimit(const char* value);

// Processors the process may run on: the affinity mask's count, else the
// hardware threads, at least 1. Tests override it.
u32 ProcessorCount();
void OverrideProcessorCount(std::optional<u32> count);

} // namespace Vulkan::RasterizerSwitches

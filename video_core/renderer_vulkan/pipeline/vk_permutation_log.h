#pragma once
// TARVEX_PERMUTATION_LOG (any value): each new pipeline permutation and
// background compile is logged.

namespace Vulkan {

bool PermutationLog();

} // namespace Vulkan

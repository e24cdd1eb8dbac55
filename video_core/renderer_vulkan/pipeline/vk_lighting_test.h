#pragma once
// Four diagnostic switches, each changing one rendering detail, parsed once
// from TARVEX_LIGHTING_TEST: a list of words separated by blanks or commas.

#include "common/types.h"

namespace Vulkan::LightingTest {

// Sample-rate shading off for every graphics pipeline.
inline constexpr u32 Shading = 0x1;
// The blit helper's colour-to-multisampled-depth passes use the fallback
// fragment shaders.
inline constexpr u32 MsDepth = 0x100;
// One profile flag for shader translation; part of the shader binary version.
inline constexpr u32 Dref = 0x10000;
// Polygon-offset slope factors unscaled.
inline constexpr u32 Bias = 0x1000000;

// "shading", "msdepth", "dref" and "bias" (any case) turn their flag on,
// "1" and "all" every flag; other words are ignored. Null or empty gives 0.
u32 Parse(const char* text);

// Parse(TARVEX_LIGHTING_TEST) on first use, announced once when any flag is
// on; the same value for the rest of the process.
u32 Current();

} // namespace Vulkan::LightingTest

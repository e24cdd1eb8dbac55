#pragma once
// The --vulkan-only mode: device, one recorded fill, readback.

// 0 when the readback is correct, 1 when wrong or no usable device or
// queue; a failing Vulkan call ends the process with 1.
int vulkan_smoke();

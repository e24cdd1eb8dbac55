#pragma once
// The display buffers that video out registered: the rasterizer and the
// temporal upscaler ask, per draw, whether a target is one of them (a draw
// into one closes the frame's scene).

#include "common/types.h"

namespace Vulkan::FrameCapture {

// Adds the guest address once; any thread.
void AddDisplayBuffer(u64 address);
// Takes no lock while at most 16 buffers are registered.
bool IsDisplayBuffer(u64 address);

} // namespace Vulkan::FrameCapture

// Small complete modules built with the builder; the unit tests validate
// them and the GPU tests run them on lavapipe.
#pragma once

#include <cstdint>
#include <vector>

namespace SpvTest {

// Compute, local size 64: buffer[id] = 0 + 1 + ... + (id - 1), through a loop
// whose two phis take their back-edge values from a block emitted after them
// (deferred phis). Storage buffer at set 0, binding 0.
std::vector<std::uint32_t> LoopSumModule();

// Compute, local size 8 x 8: for texel (x, y), i = x + 8 * y; writes
// push.low when i < push.threshold, push.high otherwise (a structured
// selection merged by a phi), into an r32ui storage image at set 0, binding 0.
// Push constants: {u32 threshold, u32 low, u32 high} at offsets 0, 4, 8.
std::vector<std::uint32_t> SelectionImageModule();

// One triangle with corners (-0.5, -0.5), (0.5, -0.5), (0, 0.5) that carries
// the colour (0.25, 0.5, 0.75, 1.0) at location 0; no vertex buffers.
std::vector<std::uint32_t> TriangleVertexModule();
// Writes the interpolated colour at location 0 to colour target 0.
std::vector<std::uint32_t> TriangleFragmentModule();

} // namespace SpvTest

#pragma once
// What draw and dispatch recording tell the scene objects, as plain
// functions: the switches they read, the scene-debug trigger, the pixel
// shaders that receive the scene jitter and the constant hash of the
// object-motion gate.

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/scaling/vk_object_motion.h"

namespace Vulkan::Scene {

// Each switch is read once per process.
const char* SceneDebugPath();    // TARVEX_SCENE_DEBUG, null when unset or empty
bool ObjectMotionAll();          // TARVEX_OBJECT_MOTION_ALL begins with '1'
bool EvsmHtileFill();            // TARVEX_EVSM_HTILE, else WY_EVSM_HTILE: on unless '0'
bool DiagImages();               // TARVEX_DIAG_IMAGES begins with '1'
u64 DiagComputeShader();         // TARVEX_DIAG_CS, hexadecimal, 0 = all
std::span<const u32> JitterPs(); // TARVEX_JITTER_PS, parsed once

// Hexadecimal hashes separated by commas; parsing stops at the first
// character that is no number. Each is truncated to 32 bits.
std::vector<u32> ParseJitterList(std::string_view text);
// A hexadecimal number, 0 when the text has none.
u64 ParseHex(std::string_view text);

// The trigger file is taken (removed) when it is a regular file; a
// symlink, a folder or a missing path leaves the frame's flag off.
bool TakeTrigger(const char* path);

// The running hash over the vertex stage's small constant buffers, or
// nullopt when one of them is too large to hash (the draw then bypasses
// the gate). Only wholly mapped buffers are hashed.
// The reader copies a wholly mapped range and says false for any other.
using GuestReader = std::function<bool(u64 address, u64 size, u8* destination)>;
std::optional<u64> ConstantHash(std::span<const AmdGpu::Buffer> constants, const GuestReader& read);

// Records the draw in this frame's gate map; true when it was drawn last
// frame with other constants (its motion is worth capturing). Every other
// draw counts as still.
bool GateChanged(Motion::History& history, Motion::History::GateKey key, u64 constant_hash);

} // namespace Vulkan::Scene

#pragma once
// Scene scaling of render passes: a pass whose targets are all scene
// targets renders into their reduced proxies when the upscaler scales the
// scene, and a pass the upscaler redirects into a host image of its own is
// accepted only with at most one colour target.

#include <array>
#include <span>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_format_name.h"
#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/scaling/vk_scene_resolution.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

// Disabled-optimisations bit: the reduced-pass decision looks at all eight
// colour slots.
inline constexpr u64 SceneAllSlotsBit = u64{1} << 47;

// Working values of one pass begin.
struct ScenePass {
    bool reduced = false;
    bool proxy_recorded = false;
    vk::Extent2D proxy{0, 0};
    bool color_redirected = false;
    bool depth_redirected = false;
    // Attachment 0 as it was before a colour redirection.
    vk::ImageView saved_view{};
    vk::ImageLayout saved_layout{};
    // The size of the guest image a redirection replaced.
    u32 guest_width = 1;
    u32 guest_height = 1;
    TemporalUpscaler::Target target{};
};

// What the rasterizer keeps of scene scaling across pass begins.
struct SceneState {
    // This frame's scene G-buffer pass was seen.
    u8 frame = 0;
    // The scene-pass diagnostic is printed.
    u8 debug = 0;
    ScenePass pass{};
};

// A render-target slot as the reduced-pass decision sees it.
struct SceneSlot {
    const VideoCore::Image* image = nullptr;
    u32 base_level = 0;
    u32 base_layer = 0;
};

struct ReducedPassInputs {
    bool scene_frame = false;
    bool raster_scaling = false;
    u32 samples = 1;
    u32 color_mask = 0;
    u64 disabled_optimizations = 0;
    u64 vs_hash = 0;
    u64 ps_hash = 0;
    // Fills `diagnostic` with the pass's description.
    bool diag = false;
};

// Sets pass.reduced and the recorded proxy extent.
void DecideReducedPass(const ReducedPassInputs& inputs, std::span<const SceneSlot, 8> colors,
                       const SceneSlot& depth, const SceneTargets& targets, ScenePass& pass,
                       std::string* diagnostic);

// scene_size of the push constants: the raster size in the game's
// 1920 x 1080 coordinates, width in bits 0-15, height in bits 16-31.
u32 SceneSizeWord(SceneResolution::Size game, SceneResolution::Size raster);

// The draw covers a 1920 x 1080 viewport, or skips viewport scaling for a
// clip-free or rectangle draw.
bool FullScreenDraw(const AmdGpu::Regs& regs);

// A redirected pass is kept only for at most one colour target, which must
// be the redirected one, and a depth target only when it is redirected too.
bool RedirectionAccepted(bool color_redirected, bool depth_redirected, u32 color_views,
                         bool has_depth_image);

// The raster scale of an accepted redirection.
std::array<float, 2> RedirectionScale(const TemporalUpscaler::Target& target, bool full_screen,
                                      u32 guest_width, u32 guest_height);

// The raster scale of a reduced pass.
std::array<float, 2> ReducedScale(SceneResolution::Size raster);

// The upscaler's redirect state packed for the begin signature.
u64 PackRedirectState(const TemporalUpscaler& upscaler);

} // namespace Vulkan

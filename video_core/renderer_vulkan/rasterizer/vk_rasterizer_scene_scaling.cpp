// Scene scaling of render passes: the reduced-pass decision, scene_size and
// the raster scale, proxy attachments, and the check of upscaler
// redirections.

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_scene_scaling.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "common/port_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

using namespace RegisterIndices;

namespace {

constexpr u32 RectList = 17;
constexpr float SceneWidth = 1920.0f;
constexpr float SceneHeight = 1080.0f;
// Refused redirections reported per run.
constexpr u32 MaxRedirectWarnings = 8;

u32 redirect_warnings = 0;

const char* YesNo(bool value) {
    return value ? "yes" : "no";
}

// Records the first proxy size and refuses a differing later one.
void TakeProxySize(ScenePass& pass, vk::Extent2D size) {
    if (!pass.proxy_recorded) {
        pass.proxy = size;
        pass.proxy_recorded = true;
    } else if (size.width != pass.proxy.width || size.height != pass.proxy.height) {
        pass.reduced = false;
    }
}

} // namespace

// Starts from the conditions that hold for the whole pass, after which an attachment can only take
// the reduction away. All attachments must also agree on one proxy size, since they are rendered
// with a single area. The loop does not stop at the first refusal, so the diagnostic text covers
// every slot examined.
void DecideReducedPass(const ReducedPassInputs& inputs, std::span<const SceneSlot, 8> colors,
                       const SceneSlot& depth, const SceneTargets& targets, ScenePass& pass,
                       std::string* diagnostic) {
    pass.reduced = inputs.scene_frame && inputs.raster_scaling && inputs.samples == 1;
    pass.proxy_recorded = false;
    pass.proxy = vk::Extent2D{0, 0};
    const bool diag = inputs.diag && diagnostic != nullptr;
    if (diag) {
        *diagnostic = fmt::format(
            "pass vs {:08x} ps {:08x} mrt {:#x} samples {} raster_scaling {}:", inputs.vs_hash,
            inputs.color_mask != 0 ? inputs.ps_hash : 0, inputs.color_mask, inputs.samples,
            inputs.raster_scaling);
    }
    // The width of the mask is used and not its bit count, so slots below the highest enabled one
    // are examined too. Mask 0b101 gives 3 slots, and an image in slot 1 can still refuse the
    // pass.
    const u32 slots = (inputs.disabled_optimizations & SceneAllSlotsBit) != 0
                          ? 8u
                          : u32(std::bit_width(inputs.color_mask));
    for (u32 i = 0; i < slots; ++i) {
        const SceneSlot& slot = colors[i];
        if (slot.image == nullptr) {
            continue;
        }
        const VideoCore::Image& image = *slot.image;
        const bool eligible = targets.Eligible(image);
        const bool bound = Bit(image.binding_state, 0);
        const bool rebind = Bit(image.binding_state, 2);
        // Besides eligibility, a color image must have neither of the two binding bits set and
        // must be used from layer 0.
        if (!eligible || bound || rebind || slot.base_layer != 0) {
            pass.reduced = false;
        } else {
            TakeProxySize(pass, targets.ProxySize(image, slot.base_level));
        }
        if (diag) {
            *diagnostic += fmt::format(
                " [{} {}x{} eligible {} bound {} rebind {} level {} layer {}]",
                FormatName(image.info.pixel_format), image.info.width, image.info.height, eligible,
                u32(bound), u32(rebind), slot.base_level, slot.base_layer);
        }
    }
    // Depth is judged by eligibility and proxy size alone, always at level 0. In a pass without
    // color targets it is the one that records the size.
    if (depth.image != nullptr) {
        const VideoCore::Image& image = *depth.image;
        const bool eligible = targets.Eligible(image);
        if (!eligible) {
            pass.reduced = false;
        } else {
            TakeProxySize(pass, targets.ProxySize(image, 0));
        }
        if (diag) {
            *diagnostic +=
                fmt::format(" depth [{} {}x{} eligible {}]", FormatName(image.info.pixel_format),
                            image.info.width, image.info.height, eligible);
        }
    }
}

// Packs the width into the low and the height into the high 16 bits, restated for a game size of
// 1920x1080. A game size of 3840x2160 with a raster of 2560x1440 gives 1280 and 720, so the word
// is 0x02D00500.
u32 SceneSizeWord(SceneResolution::Size game, SceneResolution::Size raster) {
    const auto scaled = [](u32 raster_pixels, double scene_pixels, u32 game_pixels) {
        return u32(std::lround(double(raster_pixels) * scene_pixels / double(game_pixels)));
    };
    // Avoids dividing by zero. The 0 returned is also what BeginScenePass stores for a pass that
    // is not reduced.
    if (game.width == 0 || game.height == 0) {
        return 0;
    }
    const u32 width = scaled(raster.width, SceneWidth, game.width);
    const u32 height = scaled(raster.height, SceneHeight, game.height);
    return (width & 0xFFFF) | (height << 16);
}

// There are two ways to qualify: a viewport within half a pixel of 1920x1080, or a draw that
// applies no viewport scale and is either a rectangle list or has bit 16 of the clip control set.
bool FullScreenDraw(const AmdGpu::Regs& regs) {
    const float x = std::bit_cast<float>(regs.reg_array[PaClVportXScale]);
    const float y = std::bit_cast<float>(regs.reg_array[PaClVportYScale]);
    if (std::abs(std::abs(2.0f * x) - SceneWidth) < 0.5f &&
        std::abs(std::abs(2.0f * y) - SceneHeight) < 0.5f) {
        return true;
    }
    const u32 vte = regs.reg_array[PaClVteCntl];
    const bool unscaled = !Bit(vte, 0) && !Bit(vte, 2);
    const bool clip_free_or_rect =
        Bit(regs.reg_array[PaClClipCntl], 16) || regs.reg_array[VgtPrimitiveType] == RectList;
    return clip_free_or_rect && unscaled;
}

// Every attachment present must have been redirected, and there may be at most one color view. A
// depth-only pass with redirected depth is accepted; redirected color next to a depth image that
// was not redirected is refused, as are two color views.
bool RedirectionAccepted(bool color_redirected, bool depth_redirected, u32 color_views,
                         bool has_depth_image) {
    return (color_redirected || color_views == 0) && (!has_depth_image || depth_redirected) &&
           color_views < 2;
}

// Guest coordinates are measured against 1920x1080 for a full-screen draw into a flagged target,
// otherwise against the guest image. A flagged 3840x2160 target gives 2.0 on both axes for a
// full-screen draw, and 4.0 for another draw whose guest image is 960x540.
std::array<float, 2> RedirectionScale(const TemporalUpscaler::Target& target, bool full_screen,
                                      u32 guest_width, u32 guest_height) {
    if (target.flag != 0 && full_screen) {
        return {float(target.width) / SceneWidth, float(target.height) / SceneHeight};
    }
    // The lower bound of 1 keeps an unset guest size from dividing by zero.
    return {float(target.width) / float(std::max(guest_width, 1u)),
            float(target.height) / float(std::max(guest_height, 1u))};
}

// A raster of 1280x720 gives about 0.667 on both axes.
std::array<float, 2> ReducedScale(SceneResolution::Size raster) {
    return {float(raster.width) / SceneWidth, float(raster.height) / SceneHeight};
}

// Packs the redirection state into one comparable word: four flags in bits 0 to 3, the color id in
// bits 4 to 33 and the depth id in bits 34 to 63. With only redirect_active set, color id 5 and
// depth id 0, the result is 0x51.
u64 PackRedirectState(const TemporalUpscaler& upscaler) {
    const u64 flags = u64(upscaler.redirect_active) | u64(upscaler.redirect_color) << 1 |
                      u64(upscaler.redirect_depth) << 2 | u64(upscaler.raster_scaling_off) << 3;
    // Each id is cut to 30 bits so that the color id cannot spill into the depth id, and 4 + 30 +
    // 30 fills the word exactly.
    return flags | u64(upscaler.redirect_color_id & 0x3FFFFFFF) << 4 |
           u64(upscaler.redirect_depth_id & 0x3FFFFFFF) << 34;
}

void Rasterizer::ReplaceSceneObjects(std::unique_ptr<SceneTargets> targets,
                                     std::unique_ptr<TemporalUpscaler> upscaler) {
    temporal_upscaler = std::move(upscaler);
    scene_targets = std::move(targets);
    // What the memo holds was worked out with the old objects and must not be reused with the new
    // ones.
    begin_memo.valid = false;
}

// Sets up scene.pass for the attachment functions that follow: it detects the scene's first
// G-buffer pass, gathers the inputs, lets DecideReducedPass choose, and reserves the proxies. It
// has to run before SceneColorAttachment and SceneDepthAttachment, which read pass.reduced, and it
// clears whatever the last pass left there.
void Rasterizer::BeginScenePass(const GraphicsPipeline* pipeline, u32 color_mask) {
    ScenePass& pass = scene.pass;
    pass = {};
    const RenderTargetSlot& depth_slot = render_targets.depth;
    VideoCore::Image* depth_image =
        depth_slot.id != VideoCore::NullImageId ? &texture_cache.GetImage(depth_slot.id) : nullptr;
    if (depth_image != nullptr) {
        texture_cache.TouchImage(*depth_image);
    }
    // Only the first seven targets are counted. The flag is set before the inputs are filled in,
    // so the pass that starts the scene can itself be reduced.
    if (std::popcount(color_mask & 0x7F) >= 5 && depth_image != nullptr &&
        scene_targets->EligibleScene(*depth_image)) {
        scene.frame = 1;
    }
    const GraphicsPipelineKey& key = pipeline->GetKey();
    const Shader::Info* vs = pipeline->Stage(std::size_t(Shader::SwStage::Vertex));
    const Shader::Info* ps = pipeline->Stage(std::size_t(Shader::SwStage::Fragment));
    ReducedPassInputs inputs{};
    inputs.scene_frame = scene.frame == 1;
    inputs.raster_scaling = temporal_upscaler->RasterScaling();
    inputs.samples = key.max_samples;
    inputs.color_mask = color_mask;
    inputs.disabled_optimizations = DisabledOptimizations();
    inputs.vs_hash = vs != nullptr ? vs->pgm_hash : 0;
    inputs.ps_hash = ps != nullptr ? ps->pgm_hash : 0;
    inputs.diag = scene.debug != 0 && scene.frame == 1;
    std::array<SceneSlot, 8> colors{};
    // All eight slots are gathered whatever the mask says, because DecideReducedPass chooses how
    // many of them to examine.
    for (u32 i = 0; i < 8; ++i) {
        const RenderTargetSlot& slot = render_targets.color[i];
        if (slot.id == VideoCore::NullImageId) {
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(slot.id);
        texture_cache.TouchImage(image);
        colors[i] = {&image, slot.desc.view_info.range.base.level,
                     slot.desc.view_info.range.base.layer};
    }
    std::string text;
    DecideReducedPass(inputs, colors, {depth_image, 0, 0}, *scene_targets, pass,
                      inputs.diag ? &text : nullptr);
    // Proxies are reserved only once the decision has fallen for a reduced pass. This comes before
    // scene_size is written, so the shader's word agrees with the attachments actually used.
    if (pass.reduced && !ReserveSceneProxies(color_mask)) {
        pass.reduced = false;
    }
    if (inputs.diag) {
        std::printf("Scene pass: reduced %d %s\n", pass.reduced ? 1 : 0, text.c_str());
    }
    binding.push_data.scene_size =
        pass.reduced ? SceneSizeWord(SceneResolution::GameSize(), scene_targets->size) : 0;
    if (PortStats::enabled) {
        PortStats::reduced_draws.fetch_add(pass.reduced ? 1 : 0, std::memory_order_relaxed);
        PortStats::scene_draws.fetch_add(scene.frame, std::memory_order_relaxed);
    }
}

// Every proxy the pass will render into exists at its full size: one the
// device could not make keeps the pass native (and its target from then on).
bool Rasterizer::ReserveSceneProxies(u32 color_mask) {
    bool made = true;
    for (u32 i = 0; i < u32(std::bit_width(color_mask)); ++i) {
        const RenderTargetSlot& slot = render_targets.color[i];
        if (slot.id != VideoCore::NullImageId) {
            // The &= does not short-circuit: the remaining targets are still reserved after one
            // has failed.
            made &= scene_targets->Reserve(slot.id, slot.desc.view_info.range.base.level);
        }
    }
    const RenderTargetSlot& depth = render_targets.depth;
    if (depth.id != VideoCore::NullImageId) {
        made &= scene_targets->Reserve(depth.id, depth.desc.view_info.range.base.level);
    }
    return made;
}

// Two replacements are layered here: first the proxy of a reduced pass, then the upscaler's target
// on top of it, for slot 0 only.
void Rasterizer::SceneColorAttachment(u32 slot_index, ColorAttachment& attachment) {
    const RenderTargetSlot& slot = render_targets.color[slot_index];
    ScenePass& pass = scene.pass;
    if (pass.reduced) {
        const SceneTargets::Target proxy = scene_targets->Attachment(slot.id, slot.desc.view_info);
        attachment.color_view = proxy.view;
        attachment.color_layout = proxy.layout;
    }
    if (slot_index != 0 || !temporal_upscaler->redirect_active) {
        return;
    }
    TemporalUpscaler::Target target{};
    pass.color_redirected = temporal_upscaler->RedirectColor(slot.id, slot.desc.view_info, target);
    if (!pass.color_redirected) {
        return;
    }
    const VideoCore::Image& image = texture_cache.GetImage(slot.id);
    // Saved after the proxy step, so if CheckSceneRedirection refuses, the attachment returns to
    // the proxy in a reduced pass and to its former view otherwise.
    pass.saved_view = attachment.color_view;
    pass.saved_layout = attachment.color_layout;
    pass.guest_width = image.info.width;
    pass.guest_height = image.info.height;
    attachment.color_view = target.view;
    attachment.color_layout = target.layout;
    pass.target = target;
}

// Works like the color side, proxy first and redirection second. When color was redirected too,
// pass.target and the guest size are overwritten here, so the area and scale then come from the
// depth target.
void Rasterizer::SceneDepthAttachment(RenderState& state) {
    const RenderTargetSlot& slot = render_targets.depth;
    ScenePass& pass = scene.pass;
    if (pass.reduced) {
        const SceneTargets::Target proxy = scene_targets->Attachment(slot.id, slot.desc.view_info);
        state.depth_view = proxy.view;
        state.depth_layout = proxy.layout;
    }
    if (!temporal_upscaler->redirect_active) {
        return;
    }
    TemporalUpscaler::Target target{};
    pass.depth_redirected = temporal_upscaler->RedirectDepth(slot.id, target);
    if (!pass.depth_redirected) {
        return;
    }
    const VideoCore::Image& image = texture_cache.GetImage(slot.id);
    pass.guest_width = image.info.width;
    pass.guest_height = image.info.height;
    state.depth_view = target.view;
    state.depth_layout = target.layout;
    pass.target = target;
}

std::string Rasterizer::SceneImageText(VideoCore::ImageId id) {
    if (id == VideoCore::NullImageId) {
        return "-";
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    return fmt::format("{:#x} {}x{} {}", image.info.guest_address, image.info.width,
                       image.info.height, FormatName(image.info.pixel_format));
}

// Can judge only once all attachments have been filled in, since it needs both redirection flags
// and the number of color views. Acceptance sets the render area and raster_scale; refusal puts
// back the attachments that were swapped.
void Rasterizer::CheckSceneRedirection(RenderState& state) {
    ScenePass& pass = scene.pass;
    if (!pass.color_redirected && !pass.depth_redirected) {
        return;
    }
    u32 views = 0;
    // Slots without a view are not counted, so num_color may be larger than the number tested.
    for (u32 i = 0; i < state.num_color; ++i) {
        views += state.color_attachments[i].color_view ? 1 : 0;
    }
    const RenderTargetSlot& depth = render_targets.depth;
    const bool has_depth = depth.id != VideoCore::NullImageId;
    if (RedirectionAccepted(pass.color_redirected, pass.depth_redirected, views, has_depth)) {
        state.area_width = u16(pass.target.width);
        state.area_height = u16(pass.target.height);
        raster_scale = RedirectionScale(pass.target, FullScreenDraw(CurrentRegs()),
                                        pass.guest_width, pass.guest_height);
        return;
    }
    if (redirect_warnings < MaxRedirectWarnings) {
        ++redirect_warnings;
        std::printf(
            "Upscaler: pass not redirected (color %s: %s, depth %s: %s, %u targets)\n",
            YesNo(pass.color_redirected), SceneImageText(render_targets.color[0].id).c_str(),
            YesNo(pass.depth_redirected), SceneImageText(depth.id).c_str(), u32(state.num_color));
    }
    if (pass.color_redirected) {
        state.color_attachments[0].color_view = pass.saved_view;
        state.color_attachments[0].color_layout = pass.saved_layout;
    }
    if (pass.depth_redirected) {
        VideoCore::Image& image = texture_cache.GetImage(depth.id);
        texture_cache.TouchImage(image);
        VideoCore::ImageView& view = texture_cache.FindDepthTarget(depth.id, depth.desc);
        state.depth_view = *view.image_view;
        state.depth_layout = runtime.GetBackingLayout(&texture_cache.GetImage(depth.id));
    }
    // With both flags cleared, the rest of the pass is treated as one that was not redirected.
    pass.color_redirected = false;
    pass.depth_redirected = false;
}

// The area follows the proxies, which can differ from the scene's raster size, and falls back to
// that size when no attachment recorded one. The scale always comes from the raster size, because
// guest coordinates are measured against the whole scene.
void Rasterizer::ApplyReducedArea(RenderState& state) {
    const ScenePass& pass = scene.pass;
    if (!pass.reduced) {
        return;
    }
    const SceneResolution::Size raster = scene_targets->size;
    const vk::Extent2D area =
        pass.proxy_recorded ? pass.proxy : vk::Extent2D{raster.width, raster.height};
    state.area_width = u16(area.width);
    state.area_height = u16(area.height);
    raster_scale = ReducedScale(raster);
}

} // namespace Vulkan

// Render pass begin: the draw's colour and depth targets as dynamic
// rendering attachments, their load-or-clear decisions and layouts, and the
// dynamic state translated from the guest registers.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_depth_stencil_state.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/rasterizer/vk_render_clears.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Vulkan {

using namespace RegisterIndices;

namespace {

// Register index for slot 0; slot n lies n * CbColorStride further on.
constexpr u32 CbColor0Info = 0xA318 + 4;

// The colour targets the pipeline writes, one bit per slot.
u32 ColorTargetMask(const GraphicsPipelineKey& key) {
    u32 mask = 0;
    for (u32 i = 0; i < std::min<u32>(key.color_target_count, 8); ++i) {
        // An unused slot leaves a hole: words set for slots 0 and 2 only give 0b101. Callers loop
        // up to the bit width, 3 here, so they have to cope with slot 1 being empty.
        mask |= key.color_targets[i].word != 0 ? 1u << i : 0;
    }
    return mask;
}

constexpr vk::PipelineStageFlags2 ColorStage = vk::PipelineStageFlagBits2::eColorAttachmentOutput;
constexpr vk::AccessFlags2 ColorAccess =
    vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite;
constexpr vk::PipelineStageFlags2 DepthStage = vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                                               vk::PipelineStageFlagBits2::eLateFragmentTests;
constexpr vk::AccessFlags2 DepthAccess = vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                                         vk::AccessFlagBits2::eDepthStencilAttachmentWrite;

// With a stencil aspect the layout has to cover both aspects. Stencil enable only matters while
// the view is not writable: it then picks the layout that keeps depth read-only but still lets
// stencil be written.
vk::ImageLayout DepthLayout(bool stencil_aspect, bool stencil_enable, bool writable) {
    if (!stencil_aspect) {
        return writable ? vk::ImageLayout::eDepthAttachmentOptimal
                        : vk::ImageLayout::eDepthReadOnlyOptimal;
    }
    if (writable) {
        return vk::ImageLayout::eDepthStencilAttachmentOptimal;
    }
    return stencil_enable ? vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal
                          : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
}

std::atomic_flag warned_storage_target;

// TARVEX_HTILE_DRAW_EXPAND, else WY_HTILE_DRAW_EXPAND: unset is on, set is on
// unless it begins with '0'.
bool HtileDrawExpand() {
    // Evaluated at the first call and kept for the life of the process, so changing the
    // environment later has no effect.
    static const bool on = [] {
        const char* text = std::getenv("TARVEX_HTILE_DRAW_EXPAND");
        text = text != nullptr ? text : std::getenv("WY_HTILE_DRAW_EXPAND");
        return text == nullptr || text[0] != '0';
    }();
    return on;
}

} // namespace

// Four bytes for each 8x8 pixel tile, with the tile count of both axes rounded up to a multiple of
// 64. 1920x1080 has 240x135 tiles, rounded to 256x192, which makes 196608 bytes a layer. A layer
// count of 0 is taken as 1.
u64 HtileBytes(u32 width, u32 height, u32 layers) {
    const auto tiles = [](u32 pixels) { return (u64(pixels + 7) / 8 + 63) / 64 * 64; };
    return 4 * tiles(width) * tiles(height) * std::max(1u, layers);
}

// The mapped part of a guest range, in whole dwords (fills go by dwords),
// filled with a word through the buffer cache; the bytes filled, 0 for none.
u64 Rasterizer::FillGuestWords(u64 address, u64 bytes, u32 word) {
    const u64 size = memory->ClampRangeSize(address, bytes) & ~u64{3};
    // The buffer cache is asked with a 32-bit size, so a larger range is given up here rather than
    // truncated by the cast below.
    if (size == 0 || size > 0xFFFFFFFFull) {
        return 0;
    }
    const auto [buffer, offset] =
        buffer_cache.ObtainBuffer(address, u32(size), VideoCore::ObtainBufferFlags::Written);
    if (buffer == nullptr) {
        return 0;
    }
    runtime.FillBuffer(buffer, offset, size, word);
    return size;
}

// The guest HTILE of a written depth target filled with the uncompressed
// tile value, so that the guest's own reads see expanded depth.
void Rasterizer::ExpandHtile(u64 address, const VideoCore::ImageInfo& info) {
    const u64 size = FillGuestWords(address, HtileBytes(info.width, info.height, info.layers), 0xF);
    // The address is remembered only after a successful fill, so a range that could not be filled
    // is tried again by a later pass. The set also limits the message to once per address, while
    // the fill itself happens on each call.
    if (size != 0 && expanded_htiles.insert(address).second) {
        std::printf("HTILE: %#llx marked uncompressed, %llu bytes\n", (unsigned long long)address,
                    (unsigned long long)size);
    }
}

// Finds the image behind each colour slot and the depth slot and leaves the ids in render_targets,
// where BeginRendering picks them up; it therefore has to run first for the draw. Each slot starts
// at the null id, which the later steps read as no attachment.
void Rasterizer::PrepareRenderState(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = CurrentRegs();
    const u32 control = regs.reg_array[CbColorControl];
    if (Bit(control, 3)) {
        LOG_WARNING("Render.Vulkan", "Color buffers require gamma correction");
    }
    const u32 mode = (control >> 4) & 7;
    const u32 target_mask = regs.reg_array[CbTargetMask];
    const u32 mask = ColorTargetMask(pipeline->GetKey());
    for (u32 i = 0; i < 8; ++i) {
        RenderTargetSlot& slot = render_targets.color[i];
        slot.id = VideoCore::NullImageId;
        const AmdGpu::ColorBuffer& buffer = regs.color_buffers[i];
        // The target mask holds four bits per slot, so slot 2 is described by bits 8 to 11. A slot
        // with none of its four bits set is left out just like one without an address or format.
        if (!Bit(mask, i) || mode == 0 || ((target_mask >> (4 * i)) & 0xF) == 0 ||
            buffer.base_address == 0 || buffer.info.format == 0) {
            continue;
        }
        const TargetKey key = ColorTargetKey(buffer, CurrentColorExtent(i));
        // A successful recall skips building the description, so the key has to cover whatever the
        // description is made from: the buffer registers and the current extent.
        if (!RecallTarget(target_memo.color[i], key, slot)) {
            slot.desc = {};
            slot.desc.info = VideoCore::ImageInfo(buffer, CurrentColorExtent(i));
            slot.desc.view_info = VideoCore::ImageViewInfo(buffer);
            slot.desc.binding = VideoCore::TextureCache::BindingType::RenderTarget;
            if (VideoCore::IsRefusedRequest(slot.desc.info)) {
                target_memo.color[i].generation = ~u64{0};
                continue;
            }
            LookUpTarget(target_memo.color[i], key, slot);
        }
        NoteTargetBound(slot.id);
    }
    RenderTargetSlot& depth = render_targets.depth;
    depth.id = VideoCore::NullImageId;
    const u32 zinfo = regs.reg_array[DbZInfo];
    // Depth and stencil are judged separately, each by its own address and format bits, so a
    // target with only one of them still gets a slot. BeginDepthAttachment and MakeBeginSignature
    // repeat the same tests and have to stay in step with these.
    const bool has_depth = regs.reg_array[DbZReadBase] != 0 && (zinfo & 3) != 0;
    const bool has_stencil =
        regs.reg_array[DbStencilReadBase] != 0 && Bit(regs.reg_array[DbStencilInfo], 0);
    // Without a needed attachment the pipeline has none; a bound one would not match it.
    if ((has_depth || has_stencil) && GetEffectiveDepthStencilState(regs).attachment_needed) {
        const TargetKey key = DepthTargetKey(regs, CurrentDepthExtent());
        if (!RecallTarget(target_memo.depth, key, depth)) {
            const u32 depth_control = regs.reg_array[DbDepthControl];
            // Enabled stencil (bit 0) counts as writing the target even when depth writes (bit 2)
            // are off.
            const bool write = Bit(depth_control, 2) || Bit(depth_control, 0);
            depth.desc = {};
            depth.desc.info = VideoCore::ImageInfo(regs.depth_buffer, regs.depth_view.NumSlices(),
                                                   u64(regs.depth_htile_data_base) << 8,
                                                   CurrentDepthExtent(), write);
            depth.desc.view_info =
                VideoCore::ImageViewInfo(regs.depth_buffer, regs.depth_view, regs.depth_control);
            depth.desc.binding = VideoCore::TextureCache::BindingType::DepthTarget;
            if (VideoCore::IsRefusedRequest(depth.desc.info)) {
                target_memo.depth.generation = ~u64{0};
            } else {
                LookUpTarget(target_memo.depth, key, depth);
            }
        }
        NoteTargetBound(depth.id);
    }
    TellSceneObjects(mask);
    // Both draw kinds tell the upscaler right after their targets are known.
    NoteUpscalerDraw(pipeline, mask);
}

// Returns the state for the draw's pass, from the memo when nothing it was built from has changed,
// otherwise from BeginRenderingFull. It relies on the slots filled by PrepareRenderState.
RenderState Rasterizer::BeginRendering(const GraphicsPipeline* pipeline) {
    ReportMemoStats();
    // A frame capture sees every pass begin.
    if ((DisabledOptimizations() & NoBeginMemoBit) != 0 || FrameCapture::state.load() != 0) {
        // Dropped, not just bypassed, so that a state from before the full begin cannot be reused
        // once the memo is allowed again.
        begin_memo.valid = false;
        return BeginRenderingFull(pipeline);
    }
    const BeginSignature signature = MakeBeginSignature(pipeline);
    const AmdGpu::Regs& regs = CurrentRegs();
    // The scheduler must still be inside the very pass the memo describes. A draw with either of
    // the two low render control bits set asks for a depth or stencil clear, which the memo never
    // holds, so it takes the full path. The image check comes last because it also touches the
    // images, which should happen only when everything else matches.
    const bool hit = begin_memo.valid && scheduler.IsRendering() &&
                     scheduler.CurrentRenderState() == begin_memo.state &&
                     (regs.reg_array[DbRenderControl] & 3) == 0 &&
                     signature == begin_memo.signature && MemoImagesStillBound(signature);
    if (hit) {
        ++begin_memo_hits;
        // The full path sets these members besides returning the state. A hit has to restore them,
        // or the draw would use values left by another one; 0 is right for the loop flag because
        // only passes without a feedback loop are remembered.
        feedback_loop = 0;
        binding.push_data.scene_size = begin_memo.scene_size;
        raster_scale = begin_memo.raster_scale;
        return begin_memo.state;
    }
    ++begin_memo_misses;
    begin_memo.valid = false;
    const RenderState state = BeginRenderingFull(pipeline);
    // A state that clears must not be reused: the clear belongs to one pass begin, and handing the
    // state out again would ask for it a second time.
    bool clears = state.clear_depth || state.clear_stencil;
    for (u32 i = 0; i < state.num_color; ++i) {
        clears |= state.color_attachments[i].clear_on_load != 0;
    }
    if (feedback_loop == 0 && !clears) {
        // The signature is made anew, since the full path works on the slots and scene data it is
        // read from and the one taken above may no longer fit.
        begin_memo = {true, MakeBeginSignature(pipeline), state, binding.push_data.scene_size,
                      raster_scale};
    }
    return state;
}

// Stands in for two things a hit skips: the images are touched so the cache sees their use, and an
// image with binding bit 0 (also bound by the draw, which needs the feedback-loop path) or bit 2
// (relocation pending) turns the hit into a miss.
bool Rasterizer::MemoImagesStillBound(const BeginSignature& signature) {
    const auto usable = [this](VideoCore::ImageId id) {
        if (id == VideoCore::NullImageId) {
            return true;
        }
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        return (image.binding_state & 0b101) == 0;
    };
    return std::all_of(signature.color_ids.begin(), signature.color_ids.end(), usable) &&
           usable(signature.depth_id);
}

// Gathers what BeginRenderingFull depends on. Anything new that influences its result has to be
// added here and to the comparison below, or a stale state would be returned.
Rasterizer::BeginSignature Rasterizer::MakeBeginSignature(const GraphicsPipeline* pipeline) const {
    BeginSignature sig{};
    const GraphicsPipelineKey& key = pipeline->GetKey();
    const u32 mask = ColorTargetMask(key);
    for (u32 i = 0; i < u32(std::bit_width(mask)); ++i) {
        sig.color_ids[i] = render_targets.color[i].id;
        // The view of an empty slot stays at its default, so a description left over from an
        // earlier draw cannot make two equal signatures differ.
        if (sig.color_ids[i] != VideoCore::NullImageId) {
            sig.color_views[i] = render_targets.color[i].desc.view_info;
        }
        sig.color_samples[i] = key.target_sample_counts[i];
    }
    sig.depth_id = render_targets.depth.id;
    if (sig.depth_id != VideoCore::NullImageId) {
        sig.depth_view = render_targets.depth.desc.view_info;
    }
    const AmdGpu::Regs& regs = CurrentRegs();
    sig.color_mask = mask;
    sig.samples = key.max_samples;
    sig.object_motion = key.object_motion != 0;
    sig.scene_frame = scene.frame;
    sig.raster_scaling = temporal_upscaler->RasterScaling();
    sig.redirect_state = PackRedirectState(*temporal_upscaler);
    sig.registry_generation = texture_cache.RegistryGeneration();
    sig.depth_control = regs.reg_array[DbDepthControl];
    sig.has_depth = regs.reg_array[DbZReadBase] != 0 && (regs.reg_array[DbZInfo] & 3) != 0;
    sig.has_stencil =
        regs.reg_array[DbStencilReadBase] != 0 && Bit(regs.reg_array[DbStencilInfo], 0);
    return sig;
}

bool Rasterizer::BeginSignature::operator==(const BeginSignature& other) const {
    return color_ids == other.color_ids && depth_id == other.depth_id &&
           color_views == other.color_views && depth_view == other.depth_view &&
           color_mask == other.color_mask && samples == other.samples &&
           color_samples == other.color_samples && object_motion == other.object_motion &&
           scene_frame == other.scene_frame && raster_scaling == other.raster_scaling &&
           redirect_state == other.redirect_state &&
           registry_generation == other.registry_generation &&
           depth_control == other.depth_control && has_depth == other.has_depth &&
           has_stencil == other.has_stencil;
}

// Builds the state by narrowing: area and layer count start at their largest values and each
// attachment takes the minimum with its own. The order matters, as the scene pass is begun before
// the attachments that read scene.pass, and the area is final before object motion attaches to it.
RenderState Rasterizer::BeginRenderingFull(const GraphicsPipeline* pipeline) {
    feedback_loop = 0;
    RenderState state{};
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    // Capped before the cast because the fields have 16 bits; a limit of 65536 would otherwise
    // become 0.
    state.area_width = u16(std::min<u32>(limits.maxFramebufferWidth, 0xFFFF));
    state.area_height = u16(std::min<u32>(limits.maxFramebufferHeight, 0xFFFF));
    state.layer_count = 0xFFFF;
    const u32 mask = ColorTargetMask(pipeline->GetKey());
    BeginScenePass(pipeline, mask);
    // The highest used slot plus one, not the number of used slots: mask 0b101 gives 3, and slot 1
    // keeps its default attachment.
    state.num_color = u16(std::bit_width(mask));
    for (u32 i = 0; i < state.num_color; ++i) {
        BeginColorAttachment(i, state, pipeline->GetKey().target_sample_counts[i]);
    }
    BeginDepthAttachment(state);
    raster_scale = {1.0f, 1.0f};
    CheckSceneRedirection(state);
    // Still at the start value, so no attachment has set it; a pass without attachments gets one
    // layer.
    if (state.layer_count == 0xFFFF) {
        state.layer_count = 1;
    }
    ApplyReducedArea(state);
    if (pipeline->GetKey().object_motion != 0) {
        object_motion->Attach(state, state.area_width, state.area_height);
    }
    DescribePass(pipeline, state);
    return state;
}

// Fills one colour attachment of the state and shrinks the area and layer count to fit it. An
// empty slot returns early and leaves all of these alone.
void Rasterizer::BeginColorAttachment(u32 slot_index, RenderState& state, u32 samples) {
    RenderTargetSlot& slot = render_targets.color[slot_index];
    if (slot.id == VideoCore::NullImageId) {
        return;
    }
    texture_cache.TouchImage(texture_cache.GetImage(slot.id));
    RebindFlaggedTarget(slot_index);
    texture_cache.UpdateImage(slot.id);
    runtime.SetBackingSamples(&texture_cache.GetImage(slot.id), std::max(1u, samples), true);
    VideoCore::ImageView& view = texture_cache.FindRenderTarget(slot.id, slot.desc);
    // Looked up by slot.id only now, after the rebind and the view lookup, so that no reference
    // from before those steps is used. The same holds for the separate lookups above.
    VideoCore::Image& image = texture_cache.GetImage(slot.id);
    const AmdGpu::Regs& regs = CurrentRegs();
    const u32 info = regs.reg_array[CbColor0Info + slot_index * CbColorStride];
    const RenderClears::Target target{regs.color_buffers[slot_index].Address(),
                                      image.info.width,
                                      image.info.height,
                                      (info >> 8) & 7,
                                      (info >> 2) & 0x1F,
                                      Bit(info, 16),
                                      regs.reg_array[CbBlend0Control + slot_index]};
    const u64 cmask = regs.color_buffers[slot_index].CmaskAddress();
    // Asking uses up the clear bit of this layer, so it may be done only once for a pass begin.
    // Without a CMASK address the cache is not asked at all.
    const bool fast_cleared =
        cmask != 0 && texture_cache.ConsumeMetaClearBit(cmask, view.info.range.base.layer);
    const RenderClears::Decision clear =
        RenderClears::Process().Decide(target, PortStats::gpu_frames.load(), fast_cleared);
    // Bit 0 means the draw also binds this image elsewhere, so it is read and rendered to in one
    // pass. The transition covers the whole image here, while the plain case below moves only the
    // range of the view.
    if ((image.binding_state & 1) != 0) {
        // Also bound as storage: no feedback-loop layout covers that, so the
        // general one is used.
        const bool storage = (image.binding_state & 8) != 0;
        if (storage && !warned_storage_target.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING("Render.Vulkan",
                        "Having image both as storage and render target is unsupported");
        }
        runtime.FlushBarriers();
        const vk::ImageLayout layout = !storage && instance.Caps().attachment_feedback_loop
                                           ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                                           : vk::ImageLayout::eGeneral;
        // Or-ed in, so that a barrier reported for an earlier attachment is not forgotten when
        // this image needs none.
        binding.barrier_pending |= runtime.Transit(&image, layout, ColorStage, ColorAccess);
        feedback_loop = 1;
    } else if (!scene.pass.reduced) {
        binding.barrier_pending |= runtime.Transit(&image, vk::ImageLayout::eColorAttachmentOptimal,
                                                   ColorStage, ColorAccess, view.info.range);
    }
    const u32 mip = view.info.range.base.level;
    // Measured at the level rendered to: level 2 of a 1920 wide image allows 480. The area ends up
    // as the smallest of all attachments, and a tiny level still counts as 1.
    state.area_width = u16(std::min<u32>(state.area_width, std::max(1u, image.info.width >> mip)));
    state.area_height =
        u16(std::min<u32>(state.area_height, std::max(1u, image.info.height >> mip)));
    state.layer_count = std::min<u16>(state.layer_count, view.info.range.extent.layers);
    ColorAttachment& attachment = state.color_attachments[slot_index];
    attachment.color_view = *view.image_view;
    // Read after the transition, so the attachment names the layout the image is really in,
    // whichever branch was taken.
    attachment.color_layout = runtime.GetBackingLayout(&image);
    attachment.clear_value =
        clear.from_register
            ? vk::ClearValue{LiverpoolToVK::ColorBufferClearValue(regs.color_buffers[slot_index])}
            : vk::ClearValue{};
    attachment.clear_on_load = clear.clear ? 1 : 0;
    image.guest_usage |= 4;
    SceneColorAttachment(slot_index, attachment);
}

// Fills the depth and stencil part of the state. One image serves both, so the view and layout are
// set once, while the has and clear flags follow the registers of each aspect.
void Rasterizer::BeginDepthAttachment(RenderState& state) {
    RenderTargetSlot& slot = render_targets.depth;
    // Reset before the early return, so a draw without a depth target does not keep the answer of
    // an earlier one.
    depth_clear_from_htile = false;
    if (slot.id == VideoCore::NullImageId) {
        return;
    }
    const AmdGpu::Regs& regs = CurrentRegs();
    VideoCore::ImageView& view = texture_cache.FindDepthTarget(slot.id, slot.desc);
    VideoCore::Image& image = texture_cache.GetImage(slot.id);
    texture_cache.TouchImage(image);
    // One level and no pending relocation, or the depth state is broken.
    ASSERT(view.info.range.extent.levels == 1 && (image.binding_state & 0x4) == 0);
    const u32 control = regs.reg_array[DbDepthControl];
    const u32 render_control = regs.reg_array[DbRenderControl];
    // The register counts in units of 256 bytes. It is widened before the shift because the
    // address can need more than 32 bits: 0x01234567 stands for 0x123456700.
    const u64 htile = u64(regs.depth_htile_data_base) << 8;
    // The HTILE clear bit of the slice is consumed whether or not the
    // registers ask for the clear themselves.
    const bool htile_cleared =
        htile != 0 && texture_cache.ConsumeMetaClearBit(htile, view.info.range.base.layer);
    // A clear asked for by register counts only with depth control bits 1 and 2 both set: control
    // 0b110 clears, 0b010 does not. A consumed HTILE clear bit is enough by itself.
    const bool depth_clear =
        (Bit(render_control, 0) && Bit(control, 1) && Bit(control, 2)) || htile_cleared;
    const bool stencil_aspect = (image.info.properties & VideoCore::ImageInfo::HasStencil) != 0;
    // Done for draws that have both depth bits on, the first time an HTILE address is seen and
    // again at each clear.
    if (htile != 0 && HtileDrawExpand() && Bit(control, 1) && Bit(control, 2) &&
        (depth_clear || !expanded_htiles.contains(htile))) {
        ExpandHtile(htile, image.info);
    }
    const vk::ImageLayout layout =
        DepthLayout(stencil_aspect, Bit(control, 0), view.info.is_written != 0);
    if (!scene.pass.reduced) {
        binding.barrier_pending |=
            runtime.Transit(&image, layout, DepthStage, DepthAccess, view.info.range);
    }
    state.area_width = u16(std::min<u32>(state.area_width, image.info.width));
    state.area_height = u16(std::min<u32>(state.area_height, image.info.height));
    state.layer_count = std::min<u16>(state.layer_count, view.info.range.extent.layers);
    state.depth_view = *view.image_view;
    state.depth_layout = runtime.GetBackingLayout(&image);
    if (regs.reg_array[DbZReadBase] != 0 && (regs.reg_array[DbZInfo] & 3) != 0) {
        // The register holds the bits of a float, so they are reinterpreted and not converted:
        // 0x3F800000 becomes 1.0.
        state.depth_clear_value =
            depth_clear ? std::bit_cast<float>(regs.reg_array[DbDepthClear]) : 0.0f;
        state.has_depth = true;
        state.clear_depth = depth_clear;
        // True as soon as the HTILE bit was set, even if the registers asked for the same clear.
        depth_clear_from_htile = depth_clear && htile_cleared;
    }
    if (stencil_aspect && regs.reg_array[DbStencilReadBase] != 0 &&
        Bit(regs.reg_array[DbStencilInfo], 0)) {
        // Unlike depth, the stencil clear depends on its render control bit alone and does not
        // look at the enable bits.
        const bool stencil_clear = Bit(render_control, 1);
        state.stencil_clear_value = stencil_clear ? regs.reg_array[DbStencilClear] : 0;
        state.has_stencil = true;
        state.clear_stencil = stencil_clear;
    }
    image.guest_usage |= 8;
    SceneDepthAttachment(state);
}

} // namespace Vulkan

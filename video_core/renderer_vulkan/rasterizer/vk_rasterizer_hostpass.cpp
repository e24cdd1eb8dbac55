// The host work that replaces special draws: the colour block's fast-clear
// elimination and MSAA resolve, and the depth block's override copy from
// one depth-stencil surface to another. Each is one transfer command.

#include <fmt/format.h>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

namespace {

using ImageDesc = VideoCore::TextureCache::ImageDesc;
using BindingType = VideoCore::TextureCache::BindingType;

// The extent is passed separately because it is not part of the colour buffer's own registers.
// Fast-clear elimination and resolve both build their requests here, so they look up images under
// the same rules.
ImageDesc ColorTargetDesc(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent extent) {
    ImageDesc desc{};
    desc.info = VideoCore::ImageInfo(buffer, extent);
    desc.view_info = VideoCore::ImageViewInfo(buffer);
    desc.binding = BindingType::RenderTarget;
    return desc;
}

// The same depth registers describe two surfaces: write_buffer selects whether the request is for
// the one being written or the one being read. DepthStencilCopy calls this once with each value.
// The HTILE base register counts units of 256 bytes, so it is widened to 64 bits before the shift.
ImageDesc DepthTargetDesc(const AmdGpu::Regs& regs, AmdGpu::CbDbExtent extent, bool write_buffer) {
    ImageDesc desc{};
    desc.info = VideoCore::ImageInfo(regs.depth_buffer, regs.depth_view.NumSlices(),
                                     u64(regs.depth_htile_data_base) << 8, extent, write_buffer);
    desc.view_info =
        VideoCore::ImageViewInfo(regs.depth_buffer, regs.depth_view, regs.depth_control);
    desc.binding = BindingType::DepthTarget;
    return desc;
}

// A slot counts as bound only with both a base address and a format; a zero in either one makes
// the callers return before any cache lookup.
bool Bound(const AmdGpu::ColorBuffer& buffer) {
    return buffer.base_address != 0 && buffer.info.format != 0;
}

} // namespace

// Works on colour slot 0 only. It issues a clear when the cache still holds a pending clear for
// the first slice of the view; otherwise the image's contents are already real and must not be
// overwritten.
void Rasterizer::EliminateFastClear() {
    const AmdGpu::Regs& regs = CurrentRegs();
    const AmdGpu::ColorBuffer& target = regs.color_buffers[0];
    if (!Bound(target) || target.info.fast_clear == 0) {
        return;
    }
    ImageDesc desc = ColorTargetDesc(target, CurrentColorExtent(0));
    if (VideoCore::IsRefusedRequest(desc.info)) {
        return;
    }
    const VideoCore::ImageId id = texture_cache.FindImage(desc, false);
    VideoCore::ImageView& view = texture_cache.FindRenderTarget(id, desc);
    const u64 cmask = target.CmaskAddress();
    const u32 first = target.view.slice_start;
    const std::optional<u32> mask = texture_cache.MetaClearMask(cmask);
    // The mask has one bit per slice, taken modulo 32: a view starting at slice 33 tests bit 1. No
    // mask at all means that nothing is known about this CMASK address, and the image is left
    // alone.
    if (!mask || ((*mask >> (first % 32)) & 1) == 0) {
        return;
    }
    // The pending bits are consumed for the whole view, slice_max included, because the clear
    // below carries them out. If they stayed set, a later call would clear the image again and
    // lose what was drawn in between.
    for (u32 slice = first; slice <= target.view.slice_max; ++slice) {
        texture_cache.ConsumeMetaClearBit(cmask, slice);
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    vk::ClearValue value{};
    value.color = LiverpoolToVK::ColorBufferClearValue(target);
    ScopeMarkerBegin(fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}", target.Address(), cmask),
                     false);
    runtime.ClearImage(&image, view.info.range, value);
    ScopeMarkerEnd(false);
}

// Slot 0 is the multisampled source and slot 1 the destination. Both must be bound and acceptable
// to the cache before either image is looked up, so that a refused request leaves no half-done
// work.
void Rasterizer::Resolve() {
    const AmdGpu::Regs& regs = CurrentRegs();
    const AmdGpu::ColorBuffer& source_target = regs.color_buffers[0];
    const AmdGpu::ColorBuffer& destination_target = regs.color_buffers[1];
    if (!Bound(source_target) || !Bound(destination_target)) {
        return;
    }
    ImageDesc source_desc = ColorTargetDesc(source_target, CurrentColorExtent(0));
    ImageDesc destination_desc = ColorTargetDesc(destination_target, CurrentColorExtent(1));
    if (VideoCore::IsRefusedRequest(source_desc.info) ||
        VideoCore::IsRefusedRequest(destination_desc.info)) {
        return;
    }
    const VideoCore::ImageId source_id = texture_cache.FindImage(source_desc, true);
    texture_cache.TouchImage(texture_cache.GetImage(source_id));
    const VideoCore::ImageId destination_id = texture_cache.FindImage(destination_desc, true);
    texture_cache.TouchImage(texture_cache.GetImage(destination_id));
    // The source may have been replaced by the second lookup's overlap
    // handling; a freed source has nothing to resolve.
    if (!texture_cache.IsImageLive(source_id) || source_id == destination_id) {
        // Equal ids mean that both slots led to the same image, which leaves no separate
        // destination to resolve into.
        return;
    }
    ScopeMarkerBegin(fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}", source_target.Address(),
                                 destination_target.Address()),
                     false);
    // The images are fetched by id again here instead of being kept from the lookups above, since
    // a lookup can replace or free an image and leave an older reference dangling.
    runtime.ResolveImage(&texture_cache.GetImage(source_id),
                         &texture_cache.GetImage(destination_id), source_desc.view_info.range,
                         destination_desc.view_info.range);
    ScopeMarkerEnd(false);
}

// Source and destination come from the same depth registers and the same extent; they differ in
// the read and write base addresses. When both lookups give one image, the data is already in
// place and no copy is recorded.
void Rasterizer::DepthStencilCopy(bool, bool) {
    const AmdGpu::Regs& regs = CurrentRegs();
    ImageDesc read_desc = DepthTargetDesc(regs, CurrentDepthExtent(), false);
    ImageDesc write_desc = DepthTargetDesc(regs, CurrentDepthExtent(), true);
    if (VideoCore::IsRefusedRequest(read_desc.info) ||
        VideoCore::IsRefusedRequest(write_desc.info)) {
        return;
    }
    const VideoCore::ImageId read_id = texture_cache.FindImage(read_desc, false);
    texture_cache.TouchImage(texture_cache.GetImage(read_id));
    const VideoCore::ImageId write_id = texture_cache.FindImage(write_desc, false);
    texture_cache.TouchImage(texture_cache.GetImage(write_id));
    texture_cache.AssociateStencil(write_id, write_desc.info);
    if (!texture_cache.IsImageLive(read_id) || read_id == write_id) {
        return;
    }
    const u32 first = regs.depth_view.slice_start;
    // A slice_max below slice_start is raised to it, so the range has at least one layer. With
    // slice_start 2 and slice_max 5, the copy covers 5 - 2 + 1 = 4 layers from layer 2.
    const u32 last = std::max(first, u32(regs.depth_view.slice_max));
    VideoCore::SubresourceRange range{};
    range.base.layer = u16(first);
    range.extent.layers = u16(last - first + 1);
    const AmdGpu::DepthBuffer& depth = regs.depth_buffer;
    ScopeMarkerBegin(fmt::format("DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}",
                                 u64(depth.z_read_base) << 8, u64(depth.stencil_read_base) << 8,
                                 u64(depth.z_write_base) << 8, u64(depth.stencil_write_base) << 8),
                     false);
    runtime.CopyDepthStencil(&texture_cache.GetImage(read_id), &texture_cache.GetImage(write_id),
                             range);
    ScopeMarkerEnd(false);
}

} // namespace Vulkan

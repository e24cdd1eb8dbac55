// Settling a cached image that overlaps a lookup's range without matching
// it: reuse, a view of one of its levels, a larger replacement, a
// colour/depth conversion, a copy into the image being built, or a drop.
#include <array>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "port/port_copy.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Decides what becomes of a cached image whose memory overlaps a lookup it does not directly
// match. FindImageLocked calls ResolveOverlap for one candidate after another with image_mutex
// held, passing the result so far as merged. Equal start addresses lead to reuse, a depth
// conversion, growth through ExpandImage, or a drop. A cached image that starts lower may contain
// the request as one of its levels, and one that starts higher may be copied into merged.
// Replacements are filled before the cached image is freed.
constexpr u64 NoPartialHeightViews = 1ull << 61;
// Measured in scheduler ticks since the last lookup: an image last used at tick 100 counts as old
// from tick 133 on.
constexpr u64 OldAge = 33;
// Bits of Image::binding_state. Bound covers either kind of binding, and Relocated marks a bound
// image whose place is being taken by another.
constexpr u32 Bound = 0x1 | 0x2;
constexpr u32 BoundAsAttachment = 0x2;
constexpr u32 Relocated = 0x4;
constexpr u32 Dirty =
    ImageFlagBits::MaybeCpuDirty | ImageFlagBits::CpuDirty | ImageFlagBits::GpuDirty;

// Integer formats a shorter image may view a cached one in.
constexpr std::array PartialViewFormats{
    vk::Format::eR8Uint,
    vk::Format::eR8Sint,
    vk::Format::eR8G8Uint,
    vk::Format::eR8G8Sint,
    vk::Format::eR8G8B8A8Uint,
    vk::Format::eR8G8B8A8Sint,
    vk::Format::eB8G8R8A8Uint,
    vk::Format::eB8G8R8A8Sint,
    vk::Format::eA2B10G10R10UintPack32,
    vk::Format::eA2B10G10R10SintPack32,
    vk::Format::eR16Uint,
    vk::Format::eR16Sint,
    vk::Format::eR16G16Uint,
    vk::Format::eR16G16Sint,
    vk::Format::eR16G16B16A16Uint,
    vk::Format::eR16G16B16A16Sint,
    vk::Format::eR32Uint,
    vk::Format::eR32Sint,
    vk::Format::eR32G32Uint,
    vk::Format::eR32G32Sint,
    vk::Format::eR32G32B32Uint,
    vk::Format::eR32G32B32Sint,
    vk::Format::eR32G32B32A32Uint,
    vk::Format::eR32G32B32A32Sint,
};

// The environment is read once, at the first call, so later changes have no effect. Partial views
// stay on unless the variable's value starts with 0.
bool PartialViewsEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("TARVEX_PARTIAL_HEIGHT_VIEWS");
        return value == nullptr || value[0] != '0';
    }();
    return enabled;
}

// Bits per element over all samples. One sample of 128 bits equals four samples of 32 bits, so the
// two can count as the same layout.
u64 Footprint(const ImageInfo& info) {
    return u64{info.guest_samples} * info.bits_per_element;
}

// Turns texels into 4x4 blocks for compressed formats: a pitch of 256 becomes 64 blocks, which can
// then be compared with the pitch of an uncompressed image.
u32 BlockShift(const ImageInfo& info) {
    return info.IsBlockCompressed() ? 2 : 0;
}

bool IsVolumeType(const ImageInfo& info) {
    return info.type == AmdGpu::ImageType::Color3D;
}

bool SingleLevelAndLayer(const ImageInfo& info) {
    return info.levels == 1 && info.layers == 1;
}

// True when the new image can be a view of the upper rows of a taller cached one, for example a
// 1920x540 R8G8B8A8Uint request on a 1920x1080 R8G8B8A8Unorm image of equal pitch. Pitch, tile
// mode and footprint must agree, or the rows would not lie at the same offsets.
bool PartialHeightReuse(const ImageInfo& n, const ImageInfo& o) {
    const bool integer = std::find(PartialViewFormats.begin(), PartialViewFormats.end(),
                                   n.pixel_format) != PartialViewFormats.end();
    return n.pixel_format != o.pixel_format && integer && Footprint(n) == Footprint(o) &&
           n.pitch == o.pitch && n.tile_mode == o.tile_mode && n.type == o.type &&
           n.width <= n.pitch && n.height < o.height && n.depth == 1 && o.depth == 1 &&
           SingleLevelAndLayer(n) && SingleLevelAndLayer(o) && !n.IsBlockCompressed() &&
           !o.IsBlockCompressed() && !n.IsDepth() && !o.IsDepth() &&
           IsVulkanFormatCompatible(o.pixel_format, n.pixel_format);
}

// Compares pitch and height in blocks, so a compressed image of 256x256 texels does not clash with
// an uncompressed one of 64x64 if their footprints are equal.
bool LayoutClash(const ImageInfo& n, const ImageInfo& o) {
    return (n.pitch >> BlockShift(n)) != (o.pitch >> BlockShift(o)) ||
           (n.height >> BlockShift(n)) != (o.height >> BlockShift(o)) ||
           Footprint(n) != Footprint(o);
}

bool SameLayout(const ImageInfo& n, const ImageInfo& o) {
    return n.tile_mode == o.tile_mode && n.width == o.width && n.height == o.height &&
           n.depth == o.depth && n.pitch == o.pitch && SingleLevelAndLayer(n) &&
           SingleLevelAndLayer(o) && n.type == o.type;
}

bool SameLayoutButPow2(const ImageInfo& n, const ImageInfo& o) {
    return n.IsPow2Padded() != o.IsPow2Padded() && SameLayout(n, o);
}

// Vulkan copies texel blocks between formats of one block size and shape,
// and only between images that were made as described.
bool CanCopyImage(const Image& source, const Image& destination) {
    const vk::Format from = source.info.pixel_format;
    const vk::Format to = destination.info.pixel_format;
    return HasItsHostImage(source) && HasItsHostImage(destination) &&
           vk::blockSize(from) == vk::blockSize(to) &&
           vk::blockExtent(from) == vk::blockExtent(to) &&
           source.aspect_mask == destination.aspect_mask &&
           source.info.samples == destination.info.samples;
}

void AppendImageLines(std::string& out, const ImageInfo& info) {
    fmt::format_to(std::back_inserter(out),
                   "  Address:        {:#x}\n  Size:           {:#x} bytes\n  Format:         {}\n"
                   "  Type:           {}\n  Width:          {}\n  Height:         {}\n"
                   "  Depth:          {}\n  Pitch:          {}\n  Mip levels:     {}\n"
                   "  Array layers:   {}\n  Samples:        {}\n  Tile mode:      {:#x}\n"
                   "  Block size:     {} bits\n  Is block-comp:  {}\n  Guest size:     {:#x}\n",
                   info.guest_address, info.guest_size, vk::to_string(info.pixel_format),
                   static_cast<u32>(static_cast<u64>(info.type)), info.width, info.height,
                   info.depth, info.pitch, info.levels, info.layers, info.samples,
                   static_cast<u32>(info.tile_mode), info.bits_per_element,
                   info.IsBlockCompressed(), info.guest_size);
}

} // namespace

// Made as described, and of a type the copies know (a T# may carry any).
bool HasItsHostImage(const Image& image) {
    const u32 type = static_cast<u32>(image.info.type);
    return image.backing != nullptr && !image.backing->image.IsFallback() &&
           type >= static_cast<u32>(AmdGpu::ImageType::Color1D) &&
           type <= static_cast<u32>(AmdGpu::ImageType::Color2DMsaa);
}

bool TextureCache::IsOld(const Image& image) const {
    return scheduler.CurrentTick() - image.last_gpu_tick >= OldAge;
}

void TextureCache::DropIfOld(ImageId id) {
    if (IsOld(images[id])) {
        FreeImage(id);
    }
}

// Logs both descriptions in full for an overlap that no rule covers. The counter is shared by all
// calls, so just the first four reports are written.
void TextureCache::ReportUnresolvable(const ImageInfo& n, ImageId cache_id, ImageId merged,
                                      BindingType binding) {
    if (unresolvable_logged.fetch_add(1, std::memory_order_relaxed) >= 4) {
        return;
    }
    const Image& image = images[cache_id];
    const ImageInfo& o = image.info;
    const u64 tick = scheduler.CurrentTick();
    // A plain estimate from the visible dimensions, without pitch padding, levels, layers or
    // samples: 32 bits at 1920x1080x1 gives 8,294,400 bytes. A large difference from guest_size
    // points at one of those.
    const double expected =
        static_cast<double>((u64{n.bits_per_element} * n.width * n.height * n.depth) >> 3);
    // Dividing by zero would put infinities or NaN in the report, so a zero divisor yields 0.
    const auto ratio = [](double a, double b) { return b != 0 ? a / b : 0.0; };
    std::string text = "Unresolvable image overlap with equal memory address:\n"
                       "=== OLD IMAGE (cached) ===\n";
    AppendImageLines(text, o);
    fmt::format_to(std::back_inserter(text),
                   "  Last accessed:  tick {}\n  Safe to delete: {}\n  isPow2:         {}\n"
                   "  Alt tile:       {}\n\n=== NEW IMAGE (requested) ===\n",
                   image.last_gpu_tick, IsOld(image), o.IsPow2Padded(), o.alt_tile != 0);
    AppendImageLines(text, n);
    // Levels decide, and layers count only when the levels are equal.
    const bool old_fewer = o.levels == n.levels ? o.layers <= n.layers : o.levels <= n.levels;
    fmt::format_to(
        std::back_inserter(text),
        "  isPow2:         {}\n  Alt tile:       {}\n\n=== COMPARISON ===\n"
        "  Same format:           {}\n  Same type:             {}\n"
        "  Same tile mode:        {}\n  Same block size:       {}\n"
        "  Same BlockDim:         {}\n  Same pitch:            {}\n"
        "  Same pow2:             {}\n  Same alt tile:         {}\n"
        "  Old resources <= new:  {} (old: {}, new: {})\n  Old size <= new size:  {}\n"
        "  Expected size (calc):  {} bytes\n  Size ratio (new/expected): {:.2f}x\n"
        "  Size ratio (new/old):  {:.2f}x\n  Old vs expected diff:  {} bytes ({:+.2f}%)\n"
        "  New vs expected diff:  {} bytes ({:+.2f}%)\n  Merged image ID:       {}\n"
        "  Binding type:          {}\n  Current tick:          {}\n"
        "  Age (ticks since last access): {}",
        n.IsPow2Padded(), n.alt_tile != 0, o.pixel_format == n.pixel_format, o.type == n.type,
        o.tile_mode == n.tile_mode, o.bits_per_element == n.bits_per_element,
        (o.pitch >> BlockShift(o)) == (n.pitch >> BlockShift(n)) &&
            (o.height >> BlockShift(o)) == (n.height >> BlockShift(n)),
        o.pitch == n.pitch, o.IsPow2Padded() == n.IsPow2Padded(), o.alt_tile == n.alt_tile,
        old_fewer, o.levels, n.levels, o.guest_size <= n.guest_size, static_cast<u64>(expected),
        ratio(n.guest_size, expected), ratio(n.guest_size, o.guest_size),
        static_cast<s64>(o.guest_size) - static_cast<s64>(expected),
        (ratio(o.guest_size, expected) - 1) * 100,
        static_cast<s64>(n.guest_size) - static_cast<s64>(expected),
        (ratio(n.guest_size, expected) - 1) * 100, merged, static_cast<u32>(binding), tick,
        tick - image.last_gpu_tick);
    LOG_ERROR("Render.Vulkan", "{}", text);
}

// Returns the image to go on with and, if the request is one level of it, the level and slice for
// the view. Returning merged means this candidate adds nothing to the result. A null image leaves
// the caller's result alone. The rules for equal addresses run in order, so each may rely on the
// earlier ones having failed.
TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& n, BindingType binding,
                                                         ImageId cache_id, ImageId merged,
                                                         bool allow_partial_view) {
    const ImageInfo& o = images[cache_id].info;
    const OverlapResult none{};
    const OverlapResult keep_merged{merged, -1, -1};
    if (n.guest_address == o.guest_address) {
        // Tested ahead of the layout rules, because the heights differ and LayoutClash would
        // otherwise reject the pair.
        if (PartialViewsEnabled() &&
            (binding == BindingType::Texture || binding == BindingType::Storage) &&
            allow_partial_view && (PortCopy::DisabledOptimizations() & NoPartialHeightViews) == 0 &&
            PartialHeightReuse(n, o)) {
            return {cache_id, -1, -1};
        }
        // Memory laid out differently cannot be reinterpreted. The cached image is freed only if
        // it is old, so one still in use survives next to the new image.
        if (LayoutClash(n, o)) {
            DropIfOld(cache_id);
            return keep_merged;
        }
        // A null result means either that neither image is depth or that the conversion failed; in
        // both cases the rules below still apply to the cached image.
        if (const ImageId converted = ResolveDepthOverlap(n, binding, cache_id);
            converted != NullImageId) {
            return {converted, -1, -1};
        }
        if ((n.IsBlockCompressed() && !o.IsBlockCompressed()) ||
            (n.guest_size == o.guest_size && (IsVolumeType(n) || IsVolumeType(o)))) {
            return {ExpandImage(n, cache_id), -1, -1};
        }
        if (n.guest_size <= o.guest_size || n.pixel_format != o.pixel_format || SameLayout(n, o) ||
            SameLayoutButPow2(n, o)) {
            // A result from an earlier candidate is preferred over this one. If its format cannot
            // be viewed in the requested one, no image is returned.
            const ImageId target = merged != NullImageId ? merged : cache_id;
            return IsVulkanFormatCompatible(images[target].info.pixel_format, n.pixel_format)
                       ? OverlapResult{target, -1, -1}
                       : none;
        }
        // The cached image is the same kind but lacks levels or layers, so it is replaced by a
        // larger one that takes over its contents.
        if (n.type == o.type && (o.levels < n.levels || o.layers < n.layers)) {
            return {ExpandImage(n, cache_id), -1, -1};
        }
        if (n.tile_mode != o.tile_mode) {
            DropIfOld(cache_id);
            return keep_merged;
        }
        ReportUnresolvable(n, cache_id, merged, binding);
        DropIfOld(cache_id);
        return keep_merged;
    }
    if (o.guest_address < n.guest_address) {
        // The cached image starts lower, so the request may lie inside it. A request at the start
        // of its level 2 in the first slice gives overrides 2 and 0, and CompleteLookup then moves
        // the view's base level to 2.
        const s32 mip = n.MipOf(o);
        const s32 slice = mip >= 0 ? n.SliceOf(o, mip) : -1;
        if (slice < 0) {
            DropIfOld(cache_id);
            return none;
        }
        return {cache_id, mip, slice};
    }
    // The cached image starts higher, so the roles are swapped: it may be one level and slice of
    // the requested image. If it is not, it is left alone.
    const s32 mip = o.MipOf(n);
    if (mip < 0 || o.SliceOf(n, mip) < 0) {
        return keep_merged;
    }
    const s32 slice = o.SliceOf(n, mip);
    Image& cached = images[cache_id];
    // An image bound as an attachment is marked as relocated before it is freed, and the
    // attachment bit passes to the merged image, which is touched to count as used. This path
    // returns before the copy below.
    if (cached.binding_state & BoundAsAttachment) {
        cached.binding_state |= Relocated;
        if (merged != NullImageId) {
            TouchImage(images[merged]);
            images[merged].binding_state |= BoundAsAttachment;
        }
        FreeImage(cache_id);
        return keep_merged;
    }
    // There is no image yet to copy this level into, so the cached one is kept.
    if (merged == NullImageId) {
        return none;
    }
    if (CanCopyImage(cached, images[merged])) {
        runtime.CopyMip(&cached, &images[merged], static_cast<u32>(mip), static_cast<u32>(slice));
    }
    FreeImage(cache_id);
    return keep_merged;
}

// Replaces a cached image with a new one made from the requested description. Guest memory is
// loaded first and the cached contents are copied over it, so levels and layers that the old image
// lacked hold guest data while the rest keep what the GPU drew.
ImageId TextureCache::ExpandImage(const ImageInfo& n, ImageId cache_id) {
    const ImageId id = CreateImage(n);
    Image& grown = images[id];
    Image& cached = images[cache_id];
    RefreshImage(grown);
    // A pair Vulkan cannot copy keeps what guest memory holds.
    if (CanCopyImage(cached, grown)) {
        runtime.CopyImage(&cached, &grown);
    }
    if (cached.binding_state & Bound) {
        cached.binding_state |= Relocated;
    }
    TrackImage(id);
    // The contents were just settled, so the dirty bits must go; otherwise the next update could
    // load guest memory over the copy. GpuModified is then taken from the old image, which has to
    // happen before that image is freed.
    FlagsOf(grown).fetch_and(~(Dirty | ImageFlagBits::GpuModified));
    FlagsOf(grown).fetch_or(cached.flags & ImageFlagBits::GpuModified);
    FreeImage(cache_id);
    return id;
}

// Settles overlaps in which at least one side is a depth format. Depending on the binding it
// reuses the cached image or converts it into a new one, and it returns NullImageId when neither
// side is depth or the copy is not possible.
ImageId TextureCache::ResolveDepthOverlap(const ImageInfo& n, BindingType binding,
                                          ImageId cache_id) {
    const ImageInfo& o = images[cache_id].info;
    if (!n.IsDepth() && !o.IsDepth()) {
        return NullImageId;
    }
    // Too few levels or layers rules out reuse for every binding.
    const bool bigger = n.levels > o.levels || n.layers > o.layers;
    bool reuse = false;
    switch (binding) {
    case BindingType::Texture:
        // Sampling a cached depth image through a colour description is fine as it stands; a depth
        // request on a colour image needs a conversion.
        reuse = !bigger && !(n.IsDepth() && !o.IsDepth());
        break;
    case BindingType::Storage:
        reuse = !o.IsDepth() && !bigger;
        break;
    case BindingType::RenderTarget:
        ASSERT(!n.IsDepth());
        reuse = !o.IsDepth() && !bigger;
        break;
    case BindingType::DepthTarget:
        // Depth attachments must also agree on the stencil plane and the element size.
        reuse = o.IsDepth() && !bigger && n.HasStencilPlane() == o.HasStencilPlane() &&
                n.bits_per_element == o.bits_per_element;
        break;
    default:
        reuse = !bigger;
        break;
    }
    if (reuse) {
        return cache_id;
    }
    ImageInfo info = n;
    // The new image covers both: a request of 1 level and 6 layers against a cached 4 levels and 1
    // layer gives 4 levels and 6 layers. UpdateSize must follow, as the size was computed for the
    // old counts.
    info.levels = std::max(n.levels, o.levels);
    info.layers = std::max(n.layers, o.layers);
    info.UpdateSize();
    const ImageId id = CreateImage(info);
    Image& converted = images[id];
    Image& cached = images[cache_id];
    converted.guest_usage = cached.guest_usage;
    // Parts the cached image does not have cannot come from the copy, so guest memory fills them
    // beforehand. Multisampled images skip this.
    if (converted.info.samples == 1 &&
        (converted.info.layers > o.layers || converted.info.levels > o.levels)) {
        RefreshImage(converted);
    }
    FlagsOf(converted).fetch_and(~Dirty);
    // FindDepthTarget copies this mask into the HTILE record it registers, so the converted image
    // starts with no clear bits set.
    converted.info.htile_clear_mask = 0;
    if (HasItsHostImage(cached) && HasItsHostImage(converted) &&
        runtime.CopyColorAndDepth(&cached, &converted)) {
        FreeImage(cache_id);
        return id;
    }
    // The new image is discarded and the cached one stays untouched, so ResolveOverlap can go on
    // with its remaining rules.
    FreeImage(id);
    return NullImageId;
}

} // namespace VideoCore

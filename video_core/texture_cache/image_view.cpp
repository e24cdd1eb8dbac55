/*
 * Translates guest image descriptors and render target registers into an ImageViewInfo, then
 * builds a Vulkan view from that and an image. The descriptor constructor clamps mip levels and
 * layers to what the descriptor can hold, while the two target constructors share TargetRange. The
 * ImageView constructor then settles usage, minimum LOD, format, aspect and view type in turn,
 * because the image may differ from what the info asks for. The settled values stay in the view's
 * fields beside the handle.
 */
#include "video_core/texture_cache/image_view.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

using AmdGpu::ImageType;

namespace {

constexpr u32 IdentityMapping = 0x07060504;

bool IsMsaa(ImageType type) {
    return type == ImageType::Color2DMsaa || type == ImageType::Color2DMsaaArray;
}

// Cube is left out on purpose of the layer logic: a cube keeps its faces as layers even when the
// shader does not declare an array.
bool IsArrayType(ImageType type) {
    return type == ImageType::Color1DArray || type == ImageType::Color2DArray ||
           type == ImageType::Color2DMsaaArray;
}

ImageType WithoutArray(ImageType type) {
    switch (type) {
    case ImageType::Color1DArray:
        return ImageType::Color1D;
    case ImageType::Color2DArray:
        return ImageType::Color2D;
    case ImageType::Color2DMsaaArray:
        return ImageType::Color2DMsaa;
    default:
        return type;
    }
}

// Slice range of a colour or depth target's view register.
void TargetRange(ImageViewInfo& view, u32 base, u32 slice_max) {
    view.range.base.layer = static_cast<u16>(base);
    // Signed, so that a slice_max below base gives one layer instead of a huge count. Base 2 with
    // slice_max 5 gives 4 layers and a 2D array; base 3 with slice_max 1 gives -1, raised to 1,
    // and a plain 2D view.
    const s32 count = static_cast<s32>(slice_max) - static_cast<s32>(base) + 1;
    view.range.extent.layers = static_cast<u16>(std::max(count, 1));
    view.type = view.range.extent.layers >= 2 ? ImageType::Color2DArray : ImageType::Color2D;
}

struct FormatRepair {
    vk::Format from;
    vk::Format to;
};
// Replacements for written views. The formats on each row share their bit layout and differ in the
// sRGB encoding alone.
constexpr std::array<FormatRepair, 5> SrgbToUnorm{{
    {vk::Format::eR8Srgb, vk::Format::eR8Unorm},
    {vk::Format::eR8G8Srgb, vk::Format::eR8G8Unorm},
    {vk::Format::eR8G8B8A8Srgb, vk::Format::eR8G8B8A8Unorm},
    {vk::Format::eB8G8R8A8Srgb, vk::Format::eB8G8R8A8Unorm},
    {vk::Format::eA8B8G8R8SrgbPack32, vk::Format::eA8B8G8R8UnormPack32},
}};
// View formats that mean a read of the depth part when the image has a depth aspect. The ImageView
// constructor swaps them for the image's own format, as Vulkan does not let a depth image be
// viewed through a colour format.
constexpr std::array<vk::Format, 5> DepthReads{vk::Format::eR16Unorm, vk::Format::eR32Uint,
                                               vk::Format::eR32Sfloat, vk::Format::eD16Unorm,
                                               vk::Format::eD32Sfloat};
constexpr std::array<vk::Format, 3> StencilReads{vk::Format::eR8Unorm, vk::Format::eR8Uint,
                                                 vk::Format::eS8Uint};

template <std::size_t N>
bool Contains(const std::array<vk::Format, N>& list, vk::Format format) {
    return std::find(list.begin(), list.end(), format) != list.end();
}

} // namespace

// One-dimensional types map to 2D views and cubes to 2D arrays. Color2DMsaaArray has no case here,
// so it must be turned into Color2DArray first, as the descriptor constructor does.
vk::ImageViewType ConvertImageViewType(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
    case ImageType::Color2D:
    case ImageType::Color2DMsaa:
        return vk::ImageViewType::e2D;
    case ImageType::Color3D:
        return vk::ImageViewType::e3D;
    case ImageType::Cube:
    case ImageType::Color1DArray:
    case ImageType::Color2DArray:
        return vk::ImageViewType::e2DArray;
    default:
        UNREACHABLE();
    }
}

// A 3D view needs a 3D image, while the other listed views accept 1D, 2D and 3D images. False is
// not fatal: the ImageView constructor then picks a view type from the image and the layer count.
bool IsViewTypeCompatible(ImageType view, ImageType image) {
    switch (view) {
    case ImageType::Color3D:
        return image == ImageType::Color3D;
    case ImageType::Color1D:
    case ImageType::Color2D:
    case ImageType::Cube:
    case ImageType::Color1DArray:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return image == ImageType::Color1D || image == ImageType::Color2D ||
               image == ImageType::Color3D;
    default:
        UNREACHABLE();
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::Image& tsharp, const Shader::ImageResource& desc) {
    is_written = desc.is_written ? 1 : 0;
    AmdGpu::NumberFormat number = tsharp.GetRawNumberFmt();
    // Storage writes do no sRGB encoding, so a written view uses the Unorm format of the same data
    // layout.
    if (number == AmdGpu::NumberFormat::Srgb && is_written) {
        number = AmdGpu::NumberFormat::Unorm;
    }
    format = SurfaceFormatOf(tsharp.GetDataFmt(), number);
    if (desc.is_depth) {
        format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(format);
    }

    // Both types are needed below: raw_type says what the descriptor holds and decides the mip
    // rules, while t is the type after multisampling has been switched off and decides the layers.
    const auto raw_type = static_cast<ImageType>(tsharp.type);
    ImageType t = raw_type;
    if (AmdGpu::no_msaa && raw_type == ImageType::Color2DMsaa) {
        t = ImageType::Color2D;
    } else if (AmdGpu::no_msaa && raw_type == ImageType::Color2DMsaaArray) {
        t = ImageType::Color2DArray;
    }

    u32 levels_in = 1;
    if (!IsMsaa(raw_type)) {
        u32 largest = std::max(tsharp.Width(), tsharp.Height());
        if (raw_type == ImageType::Color3D) {
            largest = std::max(largest, tsharp.Depth());
        }
        // The bit width of the largest dimension is the length of a full mip chain. A 256x64 image
        // has at most 9 levels, so a last_level of 12 gives min(13, 9) = 9.
        levels_in = std::min<u32>(tsharp.last_level + 1, std::bit_width(largest));
    }
    // Clamped to the last level so that the range starts inside the chain: with 9 levels, a base
    // of 3 leaves 6, and a base of 11 becomes 8 and leaves 1.
    const u32 base_level = IsMsaa(raw_type) ? 0 : std::min<u32>(tsharp.base_level, levels_in - 1);
    range.base.level = static_cast<u16>(base_level);
    range.extent.levels =
        IsMsaa(t) ? 1
                  : static_cast<u16>(std::max<s32>(static_cast<s32>(levels_in - base_level), 1));

    const bool single_layer = t == ImageType::Color1D || t == ImageType::Color2D ||
                              t == ImageType::Color3D || t == ImageType::Color2DMsaa;
    u32 layers_in = 1;
    if (!single_layer) {
        // Depth counts whole cubes for a cube type and layers for the array types. Two cubes make
        // 12 layers, which pow2pad rounds up to 16.
        layers_in = tsharp.Depth() * (t == ImageType::Cube ? 6 : 1);
        if (tsharp.pow2pad && layers_in >= 2) {
            layers_in = std::bit_ceil(layers_in);
        }
    }
    // Single-layer types have layers_in at 1, so their base layer comes out as 0 whatever
    // base_array says.
    const u32 base_layer = std::min<u32>(layers_in - 1, tsharp.base_array);
    range.base.layer = static_cast<u16>(base_layer);
    // last_array is inclusive. With 16 layers, base_array 2 and last_array 5, this gives 6 - 2 = 4
    // layers; a last_array below the base is raised to one layer on the next line.
    const s32 count = static_cast<s32>(std::min<u32>(tsharp.last_array + 1, layers_in)) -
                      static_cast<s32>(base_layer);
    range.extent.layers = static_cast<u16>(std::max(count, 1));
    // An array that the shader reads as a plain image shows the single layer at base_array. This
    // has to agree with WithoutArray below, which drops the array from the type under the same
    // condition.
    if (single_layer || (IsArrayType(t) && !desc.is_array)) {
        range.extent.layers = 1;
    }

    // With multisampling on, a multisampled array read as an array keeps its
    // type, which has no Vulkan view type of its own: it is viewed as a 2D
    // array (its samples are the backing's business).
    type = desc.is_array ? t : WithoutArray(t);
    if (type == ImageType::Color2DMsaaArray) {
        type = ImageType::Color2DArray;
    }
    min_lod = static_cast<u32>(tsharp.min_lod);
    // Vulkan requires identity swizzles on storage views, so a written view keeps the default
    // mapping and the descriptor's selection is ignored.
    if (!is_written) {
        mapping = tsharp.DstSelect();
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::ColorBuffer& buffer) {
    // A linear general buffer starts at layer 0, whatever its slice_start. is_written stays 0 for
    // colour targets, so the ImageView constructor leaves an sRGB target format in place.
    const u32 base = buffer.info.linear_general ? 0 : buffer.view.slice_start;
    TargetRange(*this, base, buffer.view.slice_max);
    format = SurfaceFormatOf(buffer.GetDataFmt(), buffer.GetRawNumberFmt());
}

ImageViewInfo::ImageViewInfo(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                             AmdGpu::DepthControl control) {
    format = Vulkan::LiverpoolToVK::DepthFormat(buffer.GetZFormat(), buffer.GetStencilFormat());
    TargetRange(*this, view.slice_start, view.slice_max);
    // Part of the equality test, so the same depth buffer with and without depth writes makes two
    // different infos.
    is_written = control.depth_write_enable ? 1 : 0;
}

ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_,
                     const Image& image)
    : info{info_} {
    usage = image.vk_usage;
    // A read-only view may have a format that does not support storage, such as an sRGB one, so it
    // must not inherit that usage from the image.
    if (!info.is_written) {
        usage &= ~vk::ImageUsageFlagBits::eStorage;
    }
    vk::ImageViewUsageCreateInfo usage_ci{usage};
    const u32 last_level = info.range.base.level + info.range.extent.levels - 1;
    // Declared outside the branch because usage_ci points to it, and it has to live until
    // createImageView has run.
    vk::ImageViewMinLodCreateInfoEXT min_lod_ci{};
    if (info.min_lod != 0 && instance.Caps().image_view_min_lod) {
        // The fixed-point value has 8 fraction bits, so 384 becomes 1.5. Vulkan does not allow a
        // minimum LOD past the view's last level, hence the clamp: base level 2 with 5 levels caps
        // it at 6.
        min_lod =
            std::min(static_cast<float>(last_level), static_cast<float>(info.min_lod) / 256.0f);
        min_lod_ci.minLod = min_lod;
        usage_ci.pNext = &min_lod_ci;
    }

    view_format = info.format;
    aspect = image.aspect_mask;
    // Depth is tried before stencil, and a match narrows aspect to depth, so the stencil test
    // below then fails. An eR32Sfloat read of an eD32SfloatS8Uint image ends with the image's
    // format and the depth aspect. A format in neither list keeps the image's full aspect mask.
    if ((aspect & vk::ImageAspectFlagBits::eDepth) && Contains(DepthReads, view_format)) {
        view_format = image.info.pixel_format;
        aspect = vk::ImageAspectFlagBits::eDepth;
    }
    if ((aspect & vk::ImageAspectFlagBits::eStencil) && Contains(StencilReads, view_format)) {
        view_format = image.info.pixel_format;
        aspect = vk::ImageAspectFlagBits::eStencil;
    }
    // The descriptor constructor has already done this for its own infos; here it holds for an
    // info filled in any other way.
    if (info.is_written) {
        for (const FormatRepair& repair : SrgbToUnorm) {
            if (repair.from == view_format) {
                view_format = repair.to;
            }
        }
    }

    // A default ComponentMapping is Vulkan's identity swizzle, which storage and attachment views
    // must have.
    const vk::ComponentMapping components =
        info.mapping.Packed() == IdentityMapping
            ? vk::ComponentMapping{}
            : Vulkan::LiverpoolToVK::ComponentMapping(info.mapping);

    const u32 layers = info.range.extent.layers;
    // On a mismatch the requested type is dropped: a Color3D view of a Color2D image becomes e2D
    // with one layer and e2DArray with two or more.
    if (!IsViewTypeCompatible(info.type, image.info.type)) {
        LOG_WARNING("Render.Vulkan",
                    "image view type {} is incompatible with image type {}, adjusting view type",
                    AmdGpu::NameOf(info.type), AmdGpu::NameOf(image.info.type));
        view_type = image.info.type == ImageType::Color3D ? vk::ImageViewType::e3D
                    : layers >= 2                         ? vk::ImageViewType::e2DArray
                                                          : vk::ImageViewType::e2D;
    } else {
        view_type = ConvertImageViewType(info.type);
    }

    // Runs after the repairs above, so that support is checked for the format the view will really
    // use. view_format then records the result.
    view_format = instance.GetSupportedFormat(view_format, image.format_features);
    vk::ImageViewCreateInfo ci{};
    ci.pNext = &usage_ci;
    ci.image = image.Handle();
    ci.viewType = view_type;
    ci.format = view_format;
    ci.components = components;
    ci.subresourceRange = {aspect, info.range.base.level, info.range.extent.levels,
                           info.range.base.layer, layers};
    vk::ImageView handle;
    // The pointer form returns a Result instead of throwing, which lets the assertion report the
    // reason.
    const vk::Result result = instance.GetDevice().createImageView(&ci, nullptr, &handle);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    // Takes ownership of the handle and destroys it through this device, so the view must be gone
    // before the device is.
    image_view = vk::UniqueImageView{handle, instance.GetDevice()};
    const char* aspect_name = (aspect & vk::ImageAspectFlagBits::eDepth)     ? "Depth"
                              : (aspect & vk::ImageAspectFlagBits::eStencil) ? "Stencil"
                                                                             : "Color";
    // Levels and layers are printed as inclusive pairs: base layer 2 with 4 layers reads 2:5. An
    // image with both depth and stencil aspects is labelled Depth.
    Vulkan::SetObjectName(instance.GetDevice(), handle,
                          "ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})", image.info.width,
                          image.info.height, image.info.depth, image.info.guest_address,
                          image.info.guest_size, info.range.base.level, last_level,
                          info.range.base.layer, info.range.base.layer + layers - 1, aspect_name);
}

// Destroys the Vulkan view at once through image_view, so the GPU must have finished all work that
// uses it.
ImageView::~ImageView() = default;

} // namespace VideoCore

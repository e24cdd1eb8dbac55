#pragma once
// How a draw or dispatch wants to see an image (ImageViewInfo, the key under
// which an image keeps its views), and the Vulkan view made from it with the
// repairs Vulkan needs.

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Shader {
struct ImageResource;
}
namespace Vulkan {
class Instance;
}

namespace VideoCore {

struct SubresourceRange {
    struct {
        u16 level = 0;
        u16 layer = 0;
    } base;
    struct {
        u16 levels = 1;
        u16 layers = 1;
    } extent;

    bool operator==(const SubresourceRange& other) const {
        return base.level == other.base.level && base.layer == other.base.layer &&
               extent.levels == other.extent.levels && extent.layers == other.extent.layers;
    }
};

struct ImageViewInfo {
    ImageViewInfo() = default;
    ImageViewInfo(const AmdGpu::Image& tsharp, const Shader::ImageResource& desc);
    explicit ImageViewInfo(const AmdGpu::ColorBuffer& buffer);
    ImageViewInfo(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                  AmdGpu::DepthControl control);

    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    SubresourceRange range{};
    AmdGpu::CompMapping mapping{AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                                AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
    u32 min_lod = 0; // unsigned 4.8 fixed point
    u8 is_written = 0;

    bool operator==(const ImageViewInfo& other) const {
        return type == other.type && format == other.format && range == other.range &&
               mapping.Packed() == other.mapping.Packed() && min_lod == other.min_lod &&
               is_written == other.is_written;
    }
};

class Image;

struct ImageView {
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);
    ~ImageView();
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    ImageViewInfo info;
    vk::UniqueImageView image_view;
    // What the view was made with after its repairs (for callers and tests).
    vk::ImageViewType view_type{};
    vk::Format view_format{};
    vk::ImageAspectFlags aspect{};
    vk::ImageUsageFlags usage{};
    float min_lod = 0.0f; // 0 when no minimum-LOD record was chained
};

vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type);
bool IsViewTypeCompatible(AmdGpu::ImageType view, AmdGpu::ImageType image);

} // namespace VideoCore

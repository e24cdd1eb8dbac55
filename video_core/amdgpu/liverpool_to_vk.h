#pragma once
// Translation of guest register encodings and surface formats to Vulkan
// enumerations.

#include <array>
#include <span>

#include <vulkan/vulkan.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"

namespace Vulkan::LiverpoolToVK {

vk::StencilOp StencilOp(AmdGpu::StencilFunc op);
vk::CompareOp CompareOp(AmdGpu::CompareFunc func);
vk::CompareOp DepthCompare(AmdGpu::DepthCompare func);
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type);
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type);
vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode);
vk::CullModeFlagBits CullMode(AmdGpu::CullMode mode);
vk::FrontFace FrontFace(AmdGpu::FrontFace face);
vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor);
bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor);
vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func);
// Min/max blends whose factors only select or zero the operands become an
// additive blend, for targets that cannot hold negative values.
void NormalizeMinMaxBlend(vk::BlendOp& op, vk::BlendFactor& src, vk::BlendFactor& dst,
                          AmdGpu::NumberFormat format);
vk::SamplerReductionMode FilterMode(AmdGpu::FilterMode mode);
vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp op);
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode);
vk::Filter Filter(AmdGpu::Filter filter);
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter);
vk::BorderColor BorderColor(AmdGpu::BorderColor color);
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping mapping);
vk::SampleCountFlagBits RawNumSamples(u32 count);
// The largest supported count not above count (1 always).
vk::SampleCountFlagBits NumSamples(u32 count, vk::SampleCountFlags supported);
vk::ClearColorValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer);

// Feature sets required of the host format of a guest format.
constexpr vk::FormatFeatureFlags2 SampledCopyFeatures = vk::FormatFeatureFlagBits2::eSampledImage |
                                                        vk::FormatFeatureFlagBits2::eTransferSrc |
                                                        vk::FormatFeatureFlagBits2::eTransferDst;
constexpr vk::FormatFeatureFlags2 SampledVertexFeatures =
    SampledCopyFeatures | vk::FormatFeatureFlagBits2::eVertexBuffer;
constexpr vk::FormatFeatureFlags2 SampledRenderFeatures =
    SampledCopyFeatures | vk::FormatFeatureFlagBits2::eColorAttachment;
constexpr vk::FormatFeatureFlags2 PackedColorFeatures =
    SampledRenderFeatures | vk::FormatFeatureFlagBits2::eStorageImage |
    vk::FormatFeatureFlagBits2::eStorageReadWithoutFormat |
    vk::FormatFeatureFlagBits2::eStorageWriteWithoutFormat;
constexpr vk::FormatFeatureFlags2 FullColorFeatures =
    PackedColorFeatures | vk::FormatFeatureFlagBits2::eVertexBuffer;
constexpr vk::FormatFeatureFlags2 DepthStencilFeatures =
    vk::FormatFeatureFlagBits2::eDepthStencilAttachment;

struct SurfaceFormatEntry {
    AmdGpu::DataFormat data_format;
    AmdGpu::NumberFormat number_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 required_features;
};

struct DepthFormatEntry {
    AmdGpu::DepthBuffer::ZFormat z_format;
    AmdGpu::DepthBuffer::StencilFormat stencil_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 required_features;
};

// The 80 guest surface formats, sorted by data and number format.
extern const std::array<SurfaceFormatEntry, 80> formats;

// [data format][number format], equal to the list until instance creation
// may remap one cell.
extern std::array<std::array<vk::Format, 16>, 64> surface_format_table;

std::span<const SurfaceFormatEntry> SurfaceFormats();
std::span<const DepthFormatEntry> DepthFormats();

// Undefined (with an error, except for FormatInvalid) for a pair without a
// format; pairs outside the table have none.
inline vk::Format SurfaceFormat(AmdGpu::DataFormat data_format,
                                AmdGpu::NumberFormat number_format) {
    const auto data = static_cast<u32>(data_format);
    const auto number = static_cast<u32>(number_format);
    const vk::Format format =
        data < 64 && number < 16 ? surface_format_table[data][number] : vk::Format::eUndefined;
    if (format == vk::Format::eUndefined && data_format != AmdGpu::DataFormat::FormatInvalid) {
        LOG_ERROR("Render.Vulkan",
                  "Unknown data_format={} and num_format={}, falling back to eUndefined", data,
                  number);
    }
    return format;
}

vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format);

inline vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    default:
        UNREACHABLE_MSG("Unexpected depth format {}", vk::to_string(format));
    }
}

} // namespace Vulkan::LiverpoolToVK

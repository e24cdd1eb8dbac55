#pragma once
// The host's description of one guest image: where it lies, how many bytes
// it covers, how it is tiled and which host image it needs.

#include <vulkan/vulkan.hpp>

#include "common/types.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/texture_cache/tile.h"

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}
namespace Shader {
struct ImageResource;
}

namespace VideoCore {

struct ImageInfo {
    // properties bits.
    static constexpr u32 Volume = 0x01;
    static constexpr u32 Tiled = 0x02;
    static constexpr u32 Pow2Padded = 0x04;
    static constexpr u32 BlockCompressed = 0x08;
    static constexpr u32 IsDepthProperty = 0x10;
    static constexpr u32 HasStencil = 0x20;

    ImageInfo() : mips_layout{} {}
    ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, u64 address);
    ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent extent);
    ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, u64 htile_address,
              AmdGpu::CbDbExtent extent, bool write_buffer);
    ImageInfo(const AmdGpu::Image& tsharp, const Shader::ImageResource& desc);

    // Lays out the levels again from the other fields.
    void UpdateSize();

    bool IsCompatible(const ImageInfo& other) const;
    // Level of other at which this image lies, or -1.
    s32 MipOf(const ImageInfo& other) const;
    // Slice of other's level mip that this image is, or -1.
    s32 SliceOf(const ImageInfo& other, s32 mip) const;

    bool IsVolume() const { return properties & Volume; }
    bool IsTiled() const { return properties & Tiled; }
    bool IsPow2Padded() const { return properties & Pow2Padded; }
    bool IsBlockCompressed() const { return properties & BlockCompressed; }
    bool IsDepth() const { return properties & IsDepthProperty; }
    bool HasStencilPlane() const { return properties & HasStencil; }
    // False for a description whose sizes do not fit its 32- and 16-bit
    // fields or whose element size is unknown: it must not become an image.
    bool IsValid() const { return valid != 0; }

    u64 cmask_address = 0;
    u64 fmask_address = 0;
    u64 htile_address = 0;
    u32 htile_clear_mask = ~0u;
    u32 properties = 0;
    vk::Format pixel_format = vk::Format::eUndefined;
    AmdGpu::ImageType type = AmdGpu::ImageType::Invalid;
    u16 levels = 1;
    u16 layers = 1;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u32 bits_per_element = 0;
    u32 samples = 1;
    u32 guest_samples = 1;
    u32 pitch = 0;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    AmdGpu::ArrayMode array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    // Written whole by every constructor (the T# one leaves it to UpdateSize,
    // which keeps construction to one pass over the table).
    MipLayout mips_layout;
    u32 micro_tiled_levels = 0;
    u64 guest_address = 0;
    u32 guest_size = 0;
    u8 bank_swizzle = 0;
    u8 alt_tile = 0;
    u8 valid = 1;
    u64 stencil_address = 0;
    u32 stencil_size = 0;

private:
    // Marks the description invalid, with a warning naming what did not fit.
    void Refuse(const char* what, u64 value);
};

// The surface format lookup of colour targets and T#s.
vk::Format SurfaceFormatOf(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat number_format);

} // namespace VideoCore

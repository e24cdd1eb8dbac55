/*
 * Turns guest state (a video out buffer, a colour target, a depth target or a T#) into one host
 * description of an image, and relates two such descriptions by address. The video out and T#
 * constructors fill the shape fields and leave sizes to UpdateSize, while the colour and depth
 * ones derive a single level straight from the slice registers. Sizes are worked out in 64 bits
 * and checked before they are narrowed, and a value that does not fit goes to Refuse, which marks
 * the description invalid. MipOf and SliceOf read the finished level layout, so they are of use
 * only after one of these paths has filled it.
 */
#include "video_core/texture_cache/image_info.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/videoout/buffer.h"
#include "gpu/shim/kernel_shims.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/texture_cache/host_compatibility.h"

namespace VideoCore {

using AmdGpu::ArrayMode;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;

namespace {

// Without a popcount instruction std::has_single_bit becomes a library call.
constexpr bool IsPowerOfTwo(u32 value) {
    // Subtracting 1 flips the lowest set bit and those below it, so the AND is 0 only when a
    // single bit was set: 8 & 7 is 0, but 12 & 11 is 8. Zero would pass that test and is excluded
    // first.
    return value != 0 && (value & (value - 1)) == 0;
}

// guest_size and stencil_size are u32, so 64-bit products are held against this limit before the
// cast.
constexpr u64 MaxGuestSize = std::numeric_limits<u32>::max();
constexpr u64 MaxLayoutField = std::numeric_limits<u16>::max();
// Kept apart from real sizes so that a format without one can be refused before anything divides
// by it or multiplies with it.
constexpr u32 NoBits = 0xFFFFFFFFu;

// Formats whose components are stored reversed read as their twins.
DataFormat FoldDataFormat(DataFormat format) {
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    case DataFormat::Format5_5_5_1:
        return DataFormat::Format1_5_5_5;
    default:
        return format;
    }
}

// Only the two linear display modes count as untiled; any other value, known or not, is treated as
// tiled.
bool IsTiledMode(TileMode mode) {
    return mode != TileMode::DisplayLinearAligned && mode != TileMode::DisplayLinearGeneral;
}

bool IsBcFormat(DataFormat format) {
    const auto d = static_cast<u32>(format);
    return d >= 35 && d <= 41;
}

// Bits per element or block; NoBits for a format without a size.
u32 BitsOf(DataFormat format) {
    const u32 bits = AmdGpu::NumBitsPerBlock(format);
    return bits == 0 ? NoBits : bits;
}

// An extent packs the width in the low and the height in the high 16 bits: 0x04380780 is
// 1920x1080. Callers treat a whole value of 0 as no extent given.
u32 ExtentWidth(AmdGpu::CbDbExtent extent) {
    return extent & 0xFFFF;
}
u32 ExtentHeight(AmdGpu::CbDbExtent extent) {
    return extent >> 16;
}

// The function static asks the kernel once, on the first call; later calls reuse that answer.
bool NeoMode() {
    static const bool neo = Libraries::Kernel::sceKernelIsNeoMode() != 0;
    return neo;
}

// Linear layout of colour targets: pitch and slice alignment in elements.
u64 LinearSliceBytes(u64 pitch, u64 height, u32 samples, u32 bits) {
    // The pitch is rounded up, then grown step by step until the whole slice meets the slice
    // alignment. For 32 bits the alignments are 16 and 64 elements: pitch 100 with height 1
    // becomes 112, 112 % 64 is not 0, so it grows to 128 and the slice takes 512 bytes. bits must
    // be a real element size, as bytes is a divisor here.
    const u64 bytes = (bits + 7) / 8;
    const u64 pitch_align = std::max<u64>(64 / bytes, 8);
    const u64 slice_align = std::max<u64>(256 / bytes, 64);
    u64 p = (pitch + pitch_align - 1) / pitch_align * pitch_align;
    while ((p * height * samples) % slice_align != 0) {
        p += pitch_align;
    }
    return (p * height * samples * bits + 7) / 8;
}

} // namespace

vk::Format SurfaceFormatOf(DataFormat data_format, NumberFormat number_format) {
    const DataFormat folded = FoldDataFormat(data_format);
    // The number format is remapped with the unfolded data format, while the table row below uses
    // the folded one; swapping them would change which remapping applies.
    const NumberFormat number = AmdGpu::RemapNumberFormat(number_format, data_format);
    const auto data = static_cast<u32>(folded);
    const auto num = static_cast<u32>(number);
    // The bounds test comes before the table access because both indices come from raw guest
    // fields.
    const vk::Format format = data < 64 && num < 16
                                  ? Vulkan::LiverpoolToVK::surface_format_table[data][num]
                                  : vk::Format::eUndefined;
    // Callers never see eUndefined: an unknown pair becomes a four-component float format. An
    // unknown element size must therefore be detected through BitsOf, not through this result.
    return format == vk::Format::eUndefined ? vk::Format::eR32G32B32A32Sfloat : format;
}

// The warning prints the fields as filled so far, so those a constructor sets later still show
// their defaults. The sizes and the level table are cleared so that no partly computed layout
// outlives the refusal; format and addresses stay as they are.
void ImageInfo::Refuse(const char* what, u64 value) {
    LOG_WARNING("Render.Vulkan",
                "Invalid image at {:#x}: {} {} does not fit its layout ({}x{}x{}, {} layers, {} "
                "samples, {} bits)",
                guest_address, what, value, width, height, depth, layers, guest_samples,
                bits_per_element);
    valid = 0;
    guest_size = 0;
    micro_tiled_levels = 0;
    mips_layout = {};
}

ImageInfo::ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, u64 address)
    : mips_layout{} {
    const auto& attrib = group.attrib;
    const bool linear = attrib.tiling_mode != 0;
    if (linear) {
        properties = 0;
        tile_mode = TileMode::DisplayLinearAligned;
        array_mode = ArrayMode::ArrayLinearAligned;
    } else {
        properties = Tiled;
        tile_mode = TileMode::Display2DThin;
        array_mode = ArrayMode::Array2DTiledThin1;
    }
    switch (static_cast<u32>(attrib.pixel_format)) {
    case 0x80000000:
    case 0x80002200:
        pixel_format = vk::Format::eR8G8B8A8Srgb;
        break;
    case 0x88000000:
    case 0x88060000:
    case 0x88740000:
        pixel_format = vk::Format::eA2B10G10R10UnormPack32;
        break;
    default:
        UNREACHABLE_MSG("Unknown format={}", static_cast<u32>(attrib.pixel_format));
    }
    type = ImageType::Color2D;
    bits_per_element = 32;
    width = attrib.width;
    height = attrib.height;
    guest_address = address;
    // Mode 1 takes the width as its pitch; other modes round up to a multiple of 128, so 1366
    // becomes 1408. Widening first keeps the addition from wrapping for a huge width.
    const u64 padded_pitch = attrib.tiling_mode == 1 ? width : (u64(width) + 127) / 128 * 128;
    if (padded_pitch > MaxLayoutField) {
        Refuse("pitch", padded_pitch);
        return;
    }
    pitch = static_cast<u32>(padded_pitch);
    // Levels, layers, depth and samples keep their defaults of 1, so this lays out a single
    // surface.
    UpdateSize();
}

ImageInfo::ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent extent) : mips_layout{} {
    tile_mode = buffer.GetTileMode();
    array_mode = AmdGpu::ArrayModeForTileMode(tile_mode);
    properties = IsTiledMode(tile_mode) ? Tiled : 0;
    const DataFormat data_format = buffer.GetDataFmt();
    pixel_format = SurfaceFormatOf(data_format, buffer.GetRawNumberFmt());
    guest_samples = 1u << buffer.attrib.num_fragments_log2;
    // samples is what the host image gets and can be forced to 1; guest_samples keeps the guest's
    // count, because the memory still holds every sample and the sizes below depend on it.
    samples = AmdGpu::no_msaa ? 1 : guest_samples;
    bits_per_element = BitsOf(FoldDataFormat(data_format));
    type = ImageType::Color2D;
    depth = 1;

    const u32 register_pitch = buffer.Pitch();
    // The register holds the number of 64-element tiles less one. With tile_max 32399 the slice
    // has 2073600 elements, which at a pitch of 1920 gives a height of 1080.
    const u64 slice_elements = u64(buffer.slice.tile_max + 1) * 64;
    // A given extent replaces only the visible width and height; the pitch still comes from the
    // registers.
    if (extent != 0) {
        width = ExtentWidth(extent);
        height = ExtentHeight(extent);
    } else {
        width = register_pitch;
        height = static_cast<u32>(slice_elements / register_pitch);
    }
    pitch = register_pitch;
    layers = static_cast<u16>(buffer.NumSlices());
    // A metadata address of 0 means that the feature is off for this target, whatever its address
    // register holds.
    cmask_address = buffer.info.fast_clear ? buffer.CmaskAddress() : 0;
    fmask_address = buffer.info.compression ? buffer.FmaskAddress() : 0;
    guest_address = buffer.Address();
    const bool alt_bit = (std::bit_cast<u32>(buffer.info) >> 31) & 1;
    alt_tile = alt_bit && NeoMode() ? 1 : 0;

    // This has to precede the size computation: adding 7 to NoBits wraps to 6, so LinearSliceBytes
    // would get 0 bytes per element and divide by it.
    if (bits_per_element == NoBits) {
        Refuse("element size", static_cast<u32>(data_format));
        return;
    }
    u64 size = 0;
    u64 level_height = 0;
    if (!IsTiled()) {
        size = layers * LinearSliceBytes(pitch, height, guest_samples, bits_per_element);
        level_height = height;
    } else {
        const u64 unfolded_bits = AmdGpu::NumBitsPerBlock(data_format);
        // A tiled target covers the full slice from the register, even when the extent is smaller;
        // a linear one is sized from its height instead.
        size = u64(layers) * guest_samples * slice_elements * (unfolded_bits / 8);
        level_height = slice_elements / register_pitch;
    }
    if (size > MaxGuestSize) {
        Refuse("guest size", size);
        return;
    }
    if (level_height > MaxLayoutField) {
        Refuse("height", level_height);
        return;
    }
    // Both values passed their limits above. valid keeps its default of 1, since this path does
    // not go through UpdateSize.
    guest_size = static_cast<u32>(size);
    mips_layout[0] = {guest_size, static_cast<u16>(register_pitch), static_cast<u16>(level_height),
                      0};
}

ImageInfo::ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, u64 htile,
                     AmdGpu::CbDbExtent extent, bool write_buffer)
    : mips_layout{} {
    using ZFormat = AmdGpu::DepthBuffer::ZFormat;
    tile_mode = static_cast<TileMode>(buffer.z_info.tile_mode_index);
    array_mode = AmdGpu::ArrayModeForTileMode(tile_mode);
    const ZFormat z_format = buffer.GetZFormat();
    const auto stencil_format = buffer.GetStencilFormat();
    pixel_format = Vulkan::LiverpoolToVK::DepthFormat(z_format, stencil_format);
    type = ImageType::Color2D;
    const bool has_stencil = stencil_format != AmdGpu::DepthBuffer::StencilFormat::Invalid;
    properties = Tiled | IsDepthProperty | (has_stencil ? HasStencil : 0);
    guest_samples = 1u << buffer.z_info.num_samples;
    samples = AmdGpu::no_msaa ? 1 : guest_samples;
    // The 0 for a missing depth plane is temporary: the stencil-only branch below replaces it with
    // 8.
    bits_per_element = z_format == ZFormat::Z32Float ? 32 : z_format == ZFormat::Z16 ? 16 : 0;

    const u32 register_height = buffer.Height();
    if (extent != 0) {
        width = ExtentWidth(extent);
        height = ExtentHeight(extent);
    } else {
        width = buffer.Pitch();
        height = register_height;
    }
    depth = 1;
    pitch = buffer.Pitch();
    htile_address = buffer.z_info.tile_surface_enable ? htile : 0;
    // The base registers count units of 256 bytes. Widening before the shift keeps the upper
    // address bits, which a 32-bit shift would drop.
    stencil_address = u64(write_buffer ? buffer.stencil_write_base : buffer.stencil_read_base) << 8;
    // Tested before the cast, since a larger count would be cut to 16 bits and give a plausible
    // but wrong size.
    if (num_slices > MaxLayoutField) {
        Refuse("layer count", num_slices);
        return;
    }
    layers = static_cast<u16>(num_slices);

    const u64 slice_elements = u64(buffer.depth_slice.tile_max + 1) * 64;
    const u64 samples_of_slices = u64(layers) * slice_elements * guest_samples;
    // Stencil takes one byte per sample, so the sample count is also the plane's size in bytes.
    if (has_stencil) {
        if (samples_of_slices > MaxGuestSize) {
            Refuse("stencil size", samples_of_slices);
            return;
        }
        stencil_size = static_cast<u32>(samples_of_slices);
    }
    u64 size = 0;
    if (z_format != ZFormat::Invalid) {
        guest_address = u64(write_buffer ? buffer.z_write_base : buffer.z_read_base) << 8;
        size = samples_of_slices * (z_format == ZFormat::Z32Float ? 4 : 2);
    } else {
        // Without a depth plane the stencil plane becomes the image itself, so address, size and
        // element size all switch to it together.
        guest_address = stencil_address;
        size = stencil_size;
        bits_per_element = 8;
    }
    if (size > MaxGuestSize) {
        Refuse("guest size", size);
        return;
    }
    guest_size = static_cast<u32>(size);
    mips_layout[0] = {guest_size, static_cast<u16>(pitch), static_cast<u16>(register_height), 0};
}

ImageInfo::ImageInfo(const AmdGpu::Image& tsharp, const Shader::ImageResource& desc) {
    tile_mode = tsharp.GetTileMode();
    array_mode = AmdGpu::ArrayModeForTileMode(tile_mode);
    const DataFormat data_format = tsharp.GetDataFmt();
    pixel_format = SurfaceFormatOf(data_format, tsharp.GetRawNumberFmt());
    if (desc.is_depth) {
        pixel_format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(pixel_format);
    }

    // Both types are needed: the raw one tells how the descriptor's fields are to be read, the
    // folded one which host image and how many layers result.
    const auto raw_type = static_cast<ImageType>(tsharp.type);
    const ImageType sharp_type = tsharp.GetType(); // no_msaa folds multisampled types
    switch (sharp_type) {
    // Cubes, arrays and multisampled images all become plain 2D here; what set them apart lives on
    // in layers and samples.
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        type = ImageType::Color2D;
        break;
    case ImageType::Color1DArray:
        type = ImageType::Color1D;
        break;
    default:
        type = sharp_type;
        break;
    }
    const DataFormat folded = FoldDataFormat(data_format);
    properties = (type == ImageType::Color3D ? Volume : 0) | (IsTiledMode(tile_mode) ? Tiled : 0) |
                 (tsharp.pow2pad ? Pow2Padded : 0) | (IsBcFormat(folded) ? BlockCompressed : 0) |
                 (desc.is_depth ? IsDepthProperty : 0);

    width = tsharp.Width();
    height = tsharp.Height();
    const bool is_3d = raw_type == ImageType::Color3D;
    // The field stores depth less one; the clamp caps the result at 2048.
    depth = is_3d ? std::min<u32>(tsharp.depth, 2047) + 1 : 1;
    pitch = tsharp.Pitch();

    const bool msaa_type =
        raw_type == ImageType::Color2DMsaa || raw_type == ImageType::Color2DMsaaArray;
    // Multisampled descriptors reuse last_level for the log2 of the sample count, read further
    // down, so it must not be taken as a level count.
    if (msaa_type) {
        levels = 1;
    } else {
        u32 largest = std::max(width, height);
        if (is_3d) {
            largest = std::max(largest, tsharp.Depth());
        }
        // The chain is cut where it reaches 1x1: a largest side of 256 allows 9 levels, so a
        // last_level of 12 yields 9 rather than 13.
        levels = static_cast<u16>(
            std::min<u32>(tsharp.last_level + 1, static_cast<u32>(std::bit_width(largest))));
    }
    switch (sharp_type) {
    case ImageType::Color1D:
    case ImageType::Color2D:
    case ImageType::Color3D:
    case ImageType::Color2DMsaa:
        layers = 1;
        break;
    default: {
        // A cube has six faces per element. With power-of-two padding the count grows to what
        // memory holds, so 6 faces become 8, and the cap of 2048 keeps it within 16 bits.
        u32 n = tsharp.Depth() * (sharp_type == ImageType::Cube ? 6 : 1);
        if (IsPow2Padded() && n >= 2) {
            n = std::bit_ceil(n);
        }
        layers = static_cast<u16>(std::min<u32>(n, 2048));
        break;
    }
    }
    guest_samples = msaa_type ? 1u << tsharp.last_level : 1;
    samples = AmdGpu::no_msaa ? 1 : guest_samples;
    bits_per_element = BitsOf(folded);
    guest_address = tsharp.Address();
    // The swizzle's macro tile mode is only defined for a known element size
    // and at most 16 samples; other descriptors keep 0 (an unknown size is
    // refused below anyway).
    if (tsharp.alt_tile_mode && bits_per_element != NoBits && guest_samples <= 16) {
        bank_swizzle = tsharp.GetBankSwizzle();
        alt_tile = NeoMode() ? 1 : 0;
    }
    // mips_layout has no value in this constructor until this call, so no return may be added
    // before it.
    UpdateSize();
}

void ImageInfo::UpdateSize() {
    if (bits_per_element == 0 || bits_per_element == NoBits) {
        Refuse("element size", bits_per_element);
        return;
    }
    // Square, fully mipped, padded block compressed textures take their layout from a table
    // instead of a computation. Each condition pins an input the table has no index for; only the
    // pitch and the two block sizes vary.
    const bool fast_path = IsPowerOfTwo(pitch) && pitch < 4096 && height == pitch && depth == 1 &&
                           layers == 1 && levels == static_cast<u32>(std::bit_width(pitch)) &&
                           guest_samples == 1 && IsPow2Padded() && IsBlockCompressed() &&
                           alt_tile == 0 && tile_mode == TileMode::Thin1DThin &&
                           (bits_per_element == 128 || bits_per_element == 64);
    if (fast_path) {
        const auto& table = bits_per_element == 128 ? Pow2Bcn128ImageTable : Pow2Bcn64ImageTable;
        // The table is indexed by the log2 of the pitch: 256 selects entry 8 and needs exactly 9
        // levels. The limit below 4096 keeps the index at 11 or less.
        const Pow2BcImage& entry = table[std::countr_zero(pitch)];
        mips_layout = entry.mips;
        guest_size = entry.guest_size;
        micro_tiled_levels = 0;
        valid = 1;
        return;
    }
    if (!ComputeImageSize(pitch, height, depth, levels, layers, bits_per_element, guest_samples,
                          IsBlockCompressed(), IsPow2Padded(), alt_tile != 0, tile_mode, array_mode,
                          &guest_size, &micro_tiled_levels, mips_layout.data())) {
        // Refuse also wipes whatever the failed computation had already written to the level
        // table.
        Refuse("layout of pitch", pitch);
        return;
    }
    // Set explicitly so that a description refused earlier becomes usable again once its fields
    // fit.
    valid = 1;
}

bool ImageInfo::IsCompatible(const ImageInfo& other) const {
    // The format test is asked in both directions, so the result does not depend on which image is
    // the caller even if the helper is one-way.
    return (IsVulkanFormatCompatible(pixel_format, other.pixel_format) ||
            IsVulkanFormatCompatible(other.pixel_format, pixel_format)) &&
           samples == other.samples && bits_per_element == other.bits_per_element;
}

namespace {

// Compressed blocks are 4x4 texels, so a shift by 2 turns texels into blocks and lets a compressed
// image be compared with an uncompressed one of the same element size.
u32 BlockShift(const ImageInfo& info) {
    return info.IsBlockCompressed() ? 2 : 0;
}

u32 Shifted(u32 value, u32 shift) {
    // Shifting a 32-bit value by 32 or more is undefined, hence the guard. The floor of 1 matches
    // small levels: 5 >> 3 is 0 but counts as 1.
    return std::max(shift < 32 ? value >> shift : 0u, 1u);
}

} // namespace

// Looks for the level whose bytes contain this image's address, then checks the shape. A mismatch
// in address, layer start or pitch moves on to the next level, while a mismatch in size or type
// ends the search with -1.
s32 ImageInfo::MipOf(const ImageInfo& other) const {
    if (!IsCompatible(other) || array_mode != other.array_mode || levels != 1 || other.levels < 1) {
        return -1;
    }
    const u32 own_shift = BlockShift(*this);
    const u32 other_shift = BlockShift(other);
    const u32 count = std::min<u32>(other.levels, MaxMipLevels);
    for (u32 m = 0; m < count; ++m) {
        const MipInfo& mip = other.mips_layout[m];
        const u64 start = other.guest_address + mip.offset;
        if (guest_address < start || guest_address >= start + mip.size) {
            continue;
        }
        const u32 layer_bytes = other.layers == 0 ? 0 : mip.size / other.layers;
        // The image must start on a layer boundary: in a level of 0x60000 bytes with 6 layers,
        // offset 0x20000 passes and 0x18000 does not.
        if (layer_bytes == 0 || (guest_address - start) % layer_bytes != 0) {
            continue;
        }
        if ((pitch >> own_shift) != (u32(mip.pitch) >> other_shift)) {
            continue;
        }
        // Sizes are compared in elements at level m: an uncompressed 1024 wide image at level 2
        // matches a width of 256, and a compressed 256 wide one at level 0 matches an uncompressed
        // width of 64.
        if (Shifted(other.width, other_shift + m) != Shifted(width, own_shift) ||
            Shifted(other.height, other_shift + m) != Shifted(height, own_shift)) {
            return -1;
        }
        // A 2D image matches a volume's level only if its layers equal all the slices left there:
        // depth 32 at level 2 needs 8 layers.
        if (other.type == ImageType::Color3D && type == ImageType::Color2D) {
            return Shifted(other.depth, m) == layers ? static_cast<s32>(m) : -1;
        }
        return other.type == type ? static_cast<s32>(m) : -1;
    }
    return -1;
}

s32 ImageInfo::SliceOf(const ImageInfo& other, s32 mip) const {
    // A mip of -1, as MipOf returns for no match, is accepted and gives -1 again. The range test
    // must come before mip indexes the level table.
    if (mip < 0 || mip >= static_cast<s32>(MaxMipLevels) || !IsCompatible(other) ||
        type != other.type) {
        return -1;
    }
    const u32 own_shift = BlockShift(*this);
    const u32 other_shift = BlockShift(other);
    const u32 m = static_cast<u32>(mip);
    const MipInfo& level = other.mips_layout[m];
    // Width and height are reduced by the level, but level.pitch already belongs to that level and
    // is only converted to blocks.
    if (Shifted(other.width, other_shift + m) != Shifted(width, own_shift) ||
        Shifted(other.height, other_shift + m) != Shifted(height, own_shift) ||
        Shifted(level.pitch, other_shift) != Shifted(pitch, own_shift)) {
        return -1;
    }
    const u32 layer_bytes = other.layers == 0 ? 0 : level.size / other.layers;
    // Both sizes are later divisors or would make the division meaningless, so zero is refused
    // along with a size that is not a whole number of layers.
    if (layer_bytes == 0 || guest_size == 0 || guest_size % layer_bytes != 0) {
        return -1;
    }
    const u64 start = other.guest_address + level.offset;
    if (guest_address < start || (guest_address - start) % guest_size != 0) {
        return -1;
    }
    // The distance is counted in units of this image's own size: for a single layer of 0x10000
    // bytes lying 0x30000 past the level's start, the slice is 3.
    const u64 slice = (guest_address - start) / guest_size;
    return slice <= static_cast<u64>(std::numeric_limits<s32>::max()) ? static_cast<s32>(slice)
                                                                      : -1;
}

} // namespace VideoCore

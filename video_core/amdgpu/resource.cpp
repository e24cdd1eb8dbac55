/*
 * Turns the raw bit fields of image, buffer and sampler descriptors into effective values. Buffer
 * and image number formats both go through RefineNumberFormat, but images settle Srgb and Ubnorm
 * first. GetType and NumSamples follow the global no_msaa, while GetBankSwizzle describes the
 * guest's memory layout and ignores it.
 */
#include "video_core/amdgpu/resource.h"

#include "common/assert.h"

namespace AmdGpu {

namespace {

bool Is32BitChannels(DataFormat format) {
    return format == DataFormat::Format32 || format == DataFormat::Format32_32 ||
           format == DataFormat::Format32_32_32 || format == DataFormat::Format32_32_32_32;
}

bool IsMsaaType(u32 type) {
    return type == static_cast<u32>(ImageType::Color2DMsaa) ||
           type == static_cast<u32>(ImageType::Color2DMsaaArray);
}

} // namespace

NumberFormat RefineNumberFormat(NumberFormat stored, DataFormat data_fmt) {
    switch (stored) {
    case NumberFormat::Unorm:
        // A unorm Format32_32 becomes Uint, while a unorm Format8 stays Unorm.
        return Is32BitChannels(data_fmt) ? NumberFormat::Uint : NumberFormat::Unorm;
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        return data_fmt == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    // Formats without a rule, such as Uint or Sint, come back unchanged.
    default:
        return stored;
    }
}

NumberFormat Buffer::GetNumberFmt() const {
    return RefineNumberFormat(GetRawNumberFmt(), GetDataFmt());
}

ImageType Image::GetType() const {
    // Only the two multisampled types are rewritten; the others keep their stored value even with
    // no_msaa set.
    if (no_msaa) {
        if (type == static_cast<u32>(ImageType::Color2DMsaa)) {
            return ImageType::Color2D;
        }
        if (type == static_cast<u32>(ImageType::Color2DMsaaArray)) {
            return ImageType::Color2DArray;
        }
    }
    return static_cast<ImageType>(type);
}

u32 Image::NumSamples() const {
    // For multisampled types last_level is the base-2 logarithm of the sample count, not a mip
    // level: 3 means 8 samples.
    return IsMsaaType(u32(type)) && !no_msaa ? 1u << last_level : 1u;
}

NumberFormat Image::GetNumberFmt() const {
    const NumberFormat stored = GetRawNumberFmt();
    const DataFormat data_fmt = GetDataFmt();
    switch (stored) {
    case NumberFormat::Srgb:
        switch (data_fmt) {
        // These block formats have no sRGB variant, so they are read as plain Unorm.
        case DataFormat::FormatBc4:
        case DataFormat::FormatBc5:
        case DataFormat::FormatBc6:
            return NumberFormat::Unorm;
        default:
            return NumberFormat::Srgb;
        }
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return RefineNumberFormat(stored, data_fmt);
    }
}

CompMapping Image::DstSelect() const {
    const CompMapping stored{CompSwizzle(dst_sel_x), CompSwizzle(dst_sel_y), CompSwizzle(dst_sel_z),
                             CompSwizzle(dst_sel_w)};
    // Unlike a buffer's selectors, which are returned as stored, an image's are also remapped for
    // its data format.
    return RemapSwizzle(GetDataFmt(), stored);
}

u8 Image::GetBankSwizzle() const {
    const TileMode tile_mode = GetTileMode();
    const ArrayMode array_mode = ArrayModeForTileMode(tile_mode);
    DataFormat format = GetDataFmt();
    // Same-size twins share the tiling of the format they stand for.
    switch (format) {
    case DataFormat::Format11_11_10:
        format = DataFormat::Format10_11_11;
        break;
    case DataFormat::Format5_5_5_1:
        format = DataFormat::Format1_5_5_5;
        break;
    case DataFormat::Format10_10_10_2:
        format = DataFormat::Format2_10_10_10;
        break;
    default:
        break;
    }
    // This exit must come before CalculateMacrotileMode, which asserts that the tile mode is macro
    // tiled.
    if (format == DataFormat::FormatInvalid || !alt_tile_mode || !IsMacroTiled(array_mode)) {
        return 0;
    }
    // The stored sample count, not the host's: it shapes the guest layout.
    const u32 num_samples = IsMsaaType(u32(type)) ? 1u << last_level : 1u;
    const MacroTileMode macro_mode =
        CalculateMacrotileMode(tile_mode, NumBitsPerElement(format), num_samples);
    const u32 banks = GetAltNumBanks(macro_mode);
    // base_address counts 256-byte units, so its bit 4 is bit 12 of the byte address. The mask
    // needs a power-of-two bank count: with 8 banks, 0xB5 gives 0xB & 7 = 3.
    const u32 dword0 = static_cast<u32>(base_address);
    return static_cast<u8>((dword0 >> 4) & (banks - 1));
}

float Sampler::MaxAniso() const {
    switch (max_aniso) {
    case 0:
        return 1.0f;
    case 1:
        return 2.0f;
    case 2:
        return 4.0f;
    case 3:
        return 8.0f;
    case 4:
        return 16.0f;
    default:
        UNREACHABLE();
    }
}

} // namespace AmdGpu

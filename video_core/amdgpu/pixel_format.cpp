/*
 * Answers questions about guest pixel formats and decodes single packed components to float. Table
 * lookups give component counts and sizes per data format, while two name helpers feed both the
 * fatal NameOf calls and the tolerant fmt formatters at the end. RemapNumberFormat and
 * MapNumberConversion work as a pair: the first picks the number format a surface is read with,
 * the second the conversion that brings back the guest's meaning, so a change to one usually needs
 * a matching change in the other. There is no mutable state.
 */
#include "video_core/amdgpu/pixel_format.h"

#include <bit>
#include <utility>

#include "common/assert.h"

namespace AmdGpu {

namespace {
// Size of a format value that has no name. FormatInvalid has size 0 instead, so a caller that
// rejects bad formats must test for both.
constexpr u32 NA = 0xFFFFFFFF;
} // namespace

// clang-format off
const std::array<u32, 42> NUM_COMPONENTS = {
    0, 1, 1, 2, 1, 2, 3, 3, 4, 4, 4, 2, 4, 3, 4, // 0..14
    0,                                           // 15
    3, 4, 4, 4, 2, 2, 2,                         // 16..22
    0, 0, 0, 0, 0, 0, 0, 0, 0,                   // 23..31
    3, 3, 4,                                     // 32..34
    4, 4, 4, 1, 2, 3, 4,                         // 35..41
};
const std::array<u32, 42> BITS_PER_BLOCK = {
    0, 8, 16, 16, 32, 32, 32, 32, 32, 32, 32, 64, 64, 96, 128,
    NA,
    16, 16, 16, 16, 32, 32, 64,
    NA, NA, NA, NA, NA, NA, NA, NA, NA,
    16, 16, 32,
    64, 128, 128, 64, 128, 128, 128,
};
// Equal to BITS_PER_BLOCK up to index 34. From 35 on a block covers 4x4 texels, so the entry is
// the block size divided by 16: 64 bits give 4, 128 bits give 8.
const std::array<u32, 42> BITS_PER_ELEMENT = {
    0, 8, 16, 16, 32, 32, 32, 32, 32, 32, 32, 64, 64, 96, 128,
    NA,
    16, 16, 16, 16, 32, 32, 64,
    NA, NA, NA, NA, NA, NA, NA, NA, NA,
    16, 16, 32,
    4, 8, 8, 4, 8, 8, 8,
};
// clang-format on

u32 NumComponents(DataFormat format) {
    const auto index = static_cast<u32>(format);
    return index < NUM_COMPONENTS.size() ? NUM_COMPONENTS[index] : 0;
}

u32 NumBitsPerBlock(DataFormat format) {
    const auto index = static_cast<u32>(format);
    // Values from 42 up yield the same NA that the table holds in its gaps, such as index 15, so
    // one test covers both.
    return index < BITS_PER_BLOCK.size() ? BITS_PER_BLOCK[index] : NA;
}

u32 NumBitsPerElement(DataFormat format) {
    const auto index = static_cast<u32>(format);
    return index < BITS_PER_ELEMENT.size() ? BITS_PER_ELEMENT[index] : NA;
}

namespace {

// Returns an empty view for a value without a case and leaves the reaction to the caller: NameOf
// stops, the fmt formatter prints the number. The views point at string literals, so they stay
// valid. A new enumerator needs its NAME entry here, or NameOf treats it as unreachable.
std::string_view DataFormatName(DataFormat format) {
    switch (format) {
// clang-format off
#define NAME(x)                                                                                    \
    case DataFormat::x:                                                                            \
        return #x;
        NAME(FormatInvalid) NAME(Format8) NAME(Format16) NAME(Format8_8) NAME(Format32)
        NAME(Format16_16) NAME(Format10_11_11) NAME(Format11_11_10) NAME(Format10_10_10_2)
        NAME(Format2_10_10_10) NAME(Format8_8_8_8) NAME(Format32_32) NAME(Format16_16_16_16)
        NAME(Format32_32_32) NAME(Format32_32_32_32) NAME(Format5_6_5) NAME(Format1_5_5_5)
        NAME(Format5_5_5_1) NAME(Format4_4_4_4) NAME(Format8_24) NAME(Format24_8)
        NAME(FormatX24_8_32) NAME(FormatGB_GR) NAME(FormatBG_RG) NAME(Format5_9_9_9)
        NAME(FormatBc1) NAME(FormatBc2) NAME(FormatBc3) NAME(FormatBc4) NAME(FormatBc5)
        NAME(FormatBc6) NAME(FormatBc7)
#undef NAME
        // clang-format on
    }
    return {};
}

// Works like DataFormatName. Value 8 lies between Float and Srgb without an enumerator, so it
// comes back empty, as do values above 13.
std::string_view NumberFormatName(NumberFormat format) {
    switch (format) {
// clang-format off
#define NAME(x)                                                                                    \
    case NumberFormat::x:                                                                          \
        return #x;
        NAME(Unorm) NAME(Snorm) NAME(Uscaled) NAME(Sscaled) NAME(Uint) NAME(Sint) NAME(SnormNz)
        NAME(Float) NAME(Srgb) NAME(Ubnorm) NAME(UbnormNz) NAME(Ubint) NAME(Unscaled)
#undef NAME
        // clang-format on
    }
    return {};
}

} // namespace

std::string_view NameOf(DataFormat format) {
    const auto name = DataFormatName(format);
    if (name.empty()) {
        UNREACHABLE();
    }
    return name;
}

std::string_view NameOf(NumberFormat format) {
    const auto name = NumberFormatName(format);
    if (name.empty()) {
        UNREACHABLE();
    }
    return name;
}

std::string_view NameOf(ImageType type) {
    switch (type) {
    case ImageType::Invalid:
        return "Invalid";
    case ImageType::Color1D:
        return "Color1D";
    case ImageType::Color2D:
        return "Color2D";
    case ImageType::Color3D:
        return "Color3D";
    case ImageType::Cube:
        return "Cube";
    case ImageType::Color1DArray:
        return "Color1DArray";
    case ImageType::Color2DArray:
        return "Color2DArray";
    case ImageType::Color2DMsaa:
        return "Color2DMsaa";
    case ImageType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    }
    return "Unknown";
}

// Expects the guest's own number format, not the result of RemapNumberFormat: Uscaled gives
// UintToUscaled, but once remapped to Uint it would give None and the conversion would be lost.
NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt) {
    switch (num_fmt) {
    case NumberFormat::Unorm:
        switch (data_fmt) {
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            // RemapNumberFormat has these channels read as Uint, so scaling them to the unorm
            // range is left to the conversion.
            return NumberConversion::Uint32ToUnorm;
        default:
            return NumberConversion::None;
        }
    case NumberFormat::Uscaled:
        return NumberConversion::UintToUscaled;
    case NumberFormat::Sscaled:
        return NumberConversion::SintToSscaled;
    // These surfaces are read as Sint, and the scale depends on the channel width, hence one
    // conversion for 8 bits and one for 16. Another data format is fatal here, though
    // RemapNumberFormat accepts it.
    case NumberFormat::SnormNz:
        switch (data_fmt) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
            return NumberConversion::Sint8ToSnormNz;
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            return NumberConversion::Sint16ToSnormNz;
        default:
            UNREACHABLE_MSG("data_fmt = {}", data_fmt);
        }
    case NumberFormat::Srgb:
        // BC6 is read as Unorm in this case, so the gamma decoding that an sRGB read would include
        // has to come from the conversion.
        return data_fmt == DataFormat::FormatBc6 ? NumberConversion::GammaToLinear
                                                 : NumberConversion::None;
    case NumberFormat::Ubnorm:
        return NumberConversion::UnormToUbnorm;
    default:
        return NumberConversion::None;
    }
}

NumberFormat RemapNumberFormat(NumberFormat nf, DataFormat df) {
    switch (nf) {
    case NumberFormat::Unorm:
        return df == DataFormat::Format32 || df == DataFormat::Format32_32 ||
                       df == DataFormat::Format32_32_32 || df == DataFormat::Format32_32_32_32
                   ? NumberFormat::Uint
                   : NumberFormat::Unorm;
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        // MapNumberConversion returns None for Float, so an 8-bit float channel arrives as its raw
        // integer, 0 to 255.
        return df == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    case NumberFormat::Srgb:
        return df == DataFormat::FormatBc4 || df == DataFormat::FormatBc5 ||
                       df == DataFormat::FormatBc6
                   ? NumberFormat::Unorm
                   : NumberFormat::Srgb;
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return nf;
    }
}

// Works on its own copy of the mapping and should be applied once: a second pass over a
// Format11_11_10 mapping would swap red and blue back.
CompMapping RemapSwizzle(DataFormat format, CompMapping m) {
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // With a single stored component there is no alpha channel to select, so Alpha is
        // redirected to the one that exists. The other selectors stay as they are.
        for (CompSwizzle* s : {&m.r, &m.g, &m.b, &m.a}) {
            if (*s == CompSwizzle::Alpha) {
                *s = CompSwizzle::Red;
            }
        }
        return m;
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        // Exchanges the selectors of two outputs: (Red, Green, Blue, One) becomes (Blue, Green,
        // Red, One).
        std::swap(m.r, m.b);
        return m;
    case DataFormat::Format10_10_10_2:
        // Reverses the order: (Red, Green, Blue, Alpha) becomes (Alpha, Blue, Green, Red).
        return {m.a, m.b, m.g, m.r};
    case DataFormat::Format4_4_4_4:
        // Rotates by one place: (Red, Green, Blue, Alpha) becomes (Green, Blue, Alpha, Red).
        return {m.g, m.b, m.a, m.r};
    default:
        return m;
    }
}

// Zero and One ignore the data. The values 2 and 3 have no enumerator and end at the UNREACHABLE.
float CompMapping::ApplySingle(const std::array<float, 4>& data, CompSwizzle swizzle) {
    switch (swizzle) {
    case CompSwizzle::Zero:
        return 0.0f;
    case CompSwizzle::One:
        return 1.0f;
    case CompSwizzle::Red:
        return data[0];
    case CompSwizzle::Green:
        return data[1];
    case CompSwizzle::Blue:
        return data[2];
    case CompSwizzle::Alpha:
        return data[3];
    }
    UNREACHABLE();
}

} // namespace AmdGpu

namespace NumberUtils {

namespace {

// Small unsigned float with a 5-bit exponent and an m-bit mantissa.
float SmallUnsignedFloat(u32 value, u32 mantissa_bits) {
    // Bits above the exponent are ignored. With 6 mantissa bits, 0x3E0 splits into mantissa 32 and
    // exponent 15, which gives (1 + 32/64) * 1 = 1.5.
    const u32 mantissa = value & ((1u << mantissa_bits) - 1);
    const u32 exponent = (value >> mantissa_bits) & 0x1F;
    const float one = float(1u << mantissa_bits);
    // A zero mantissa gives infinity. Any other mantissa sets low bits under an all-ones binary32
    // exponent, which is a NaN.
    if (exponent == 31) {
        return std::bit_cast<float>(0x7F800000u + mantissa);
    }
    if (exponent == 0) {
        // Denormal: m / 2^bits * 2^-14.
        return mantissa == 0 ? 0.0f : float(mantissa) / one * (1.0f / 16384.0f);
    }
    // Computes 2^(exponent - 15) in two branches because the unsigned difference would wrap below
    // 15. Exponent 14 gives 1 / (32768 >> 14) = 0.5, and exponent 30 gives 1 << 15 = 32768.
    const float scale =
        exponent <= 14 ? 1.0f / float(32768u >> exponent) : float(1u << (exponent - 15));
    return (1.0f + float(mantissa) / one) * scale;
}

} // namespace

float Uf11ToF32(u16 value) {
    return SmallUnsignedFloat(value, 6);
}

float Uf10ToF32(u16 value) {
    return SmallUnsignedFloat(value, 5);
}

// Despite the name, bit 15 is honoured as a sign: 0xC000 decodes to -2.0.
float Uf16ToF32(u16 value) {
    const u32 sign = u32(value & 0x8000) << 16;
    const u32 exponent = (value >> 10) & 0x1F;
    const u32 mantissa = value & 0x3FF;
    if (exponent == 0x1F) {
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    }
    if (exponent == 0) {
        // Denormals (and zero) are exact as m * 2^-24 in binary32.
        const float magnitude = float(mantissa) * (1.0f / 16777216.0f);
        // Testing the sign bit rather than the magnitude keeps negative zero: 0x8000 gives -0.0.
        return sign ? -magnitude : magnitude;
    }
    // Adding 112 changes the exponent bias from 15 to 127, and the shift by 13 widens the mantissa
    // from 10 to 23 bits. 0x3C00 has exponent 15, which becomes 127, so the result is 1.0.
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// The unorm decoders divide by the largest code of their width, 2^n - 1, and do not mask. The
// caller must have extracted the field already: 2 gives about 0.667, but a stray 4 would give
// about 1.333.
float U2ToUnorm(u8 value) {
    return float(value) * (1.0f / 3.0f);
}
float U4ToUnorm(u8 value) {
    return float(value) * (1.0f / 15.0f);
}
float U5ToUnorm(u8 value) {
    return float(value) * (1.0f / 31.0f);
}
float U6ToUnorm(u8 value) {
    return float(value) * (1.0f / 63.0f);
}
float U8ToUnorm(u8 value) {
    return float(value) * (1.0f / 255.0f);
}
float U10ToUnorm(u16 value) {
    return float(value) * (1.0f / 1023.0f);
}
float U16ToUnorm(u16 value) {
    return float(value) * (1.0f / 65535.0f);
}
// The snorm divisor is 2^(n-1) - 1, which is 1 for two bits, so the cast is enough.
float S2ToSnorm(s8 value) {
    return float(value);
}
// The snorm decoders need a sign-extended argument: the 4-bit code 0xF must arrive as -1, giving
// about -0.143, and not as 15.
float S4ToSnorm(s8 value) {
    return float(value) * (1.0f / 7.0f);
}
float S5ToSnorm(s8 value) {
    return float(value) * (1.0f / 15.0f);
}
float S6ToSnorm(s8 value) {
    return float(value) * (1.0f / 31.0f);
}
float S8ToSnorm(s8 value) {
    return float(value) * (1.0f / 127.0f);
}
float S10ToSnorm(s16 value) {
    return float(value) * (1.0f / 511.0f);
}
float S16ToSnorm(s16 value) {
    return float(value) * (1.0f / 32767.0f);
}

} // namespace NumberUtils

namespace {

// The cast to u32 matters: formatting the enum itself would call its formatter again, which would
// come back here without end. Data format 15 prints as "Unknown(15)".
template <typename T>
std::string UnknownName(T value) {
    return fmt::format("Unknown({})", static_cast<u32>(value));
}

} // namespace

// Asks DataFormatName instead of NameOf, which would stop on an unnamed value. MapNumberConversion
// relies on this when it prints a data format in its own fatal message.
fmt::format_context::iterator
fmt::formatter<AmdGpu::DataFormat>::format(AmdGpu::DataFormat value,
                                           fmt::format_context& ctx) const {
    const auto name = AmdGpu::DataFormatName(value);
    if (name.empty()) {
        return fmt::formatter<std::string_view>::format(UnknownName(value), ctx);
    }
    return fmt::formatter<std::string_view>::format(name, ctx);
}

fmt::format_context::iterator
fmt::formatter<AmdGpu::NumberFormat>::format(AmdGpu::NumberFormat value,
                                             fmt::format_context& ctx) const {
    const auto name = AmdGpu::NumberFormatName(value);
    if (name.empty()) {
        return fmt::formatter<std::string_view>::format(UnknownName(value), ctx);
    }
    return fmt::formatter<std::string_view>::format(name, ctx);
}

// No fallback is needed, since this NameOf overload returns "Unknown" itself; the number is not
// printed.
fmt::format_context::iterator
fmt::formatter<AmdGpu::ImageType>::format(AmdGpu::ImageType value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
}

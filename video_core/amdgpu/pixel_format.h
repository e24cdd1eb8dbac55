#pragma once
// Data and number formats of guest surfaces, component selectors, image
// types and the scalar decoders for packed guest values.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace AmdGpu {

enum class DataFormat : u32 {
    FormatInvalid = 0,
    Format8 = 1,
    Format16 = 2,
    Format8_8 = 3,
    Format32 = 4,
    Format16_16 = 5,
    Format10_11_11 = 6,
    Format11_11_10 = 7,
    Format10_10_10_2 = 8,
    Format2_10_10_10 = 9,
    Format8_8_8_8 = 10,
    Format32_32 = 11,
    Format16_16_16_16 = 12,
    Format32_32_32 = 13,
    Format32_32_32_32 = 14,
    Format5_6_5 = 16,
    Format1_5_5_5 = 17,
    Format5_5_5_1 = 18,
    Format4_4_4_4 = 19,
    Format8_24 = 20,
    Format24_8 = 21,
    FormatX24_8_32 = 22,
    FormatGB_GR = 32,
    FormatBG_RG = 33,
    Format5_9_9_9 = 34,
    FormatBc1 = 35,
    FormatBc2 = 36,
    FormatBc3 = 37,
    FormatBc4 = 38,
    FormatBc5 = 39,
    FormatBc6 = 40,
    FormatBc7 = 41,
};

enum class NumberFormat : u32 {
    Unorm = 0,
    Snorm = 1,
    Uscaled = 2,
    Sscaled = 3,
    Uint = 4,
    Sint = 5,
    SnormNz = 6,
    Float = 7,
    Srgb = 9,
    Ubnorm = 10,
    UbnormNz = 11,
    Ubint = 12,
    Unscaled = 13,
};

enum class NumberConversion : u32 {
    None = 0,
    UintToUscaled = 1,
    SintToSscaled = 2,
    UnormToUbnorm = 3,
    Sint8ToSnormNz = 4,
    Sint16ToSnormNz = 5,
    Uint32ToUnorm = 6,
    GammaToLinear = 7,
};

enum class CompSwizzle : u8 {
    Zero = 0,
    One = 1,
    Red = 4,
    Green = 5,
    Blue = 6,
    Alpha = 7,
};

struct CompMapping {
    CompSwizzle r;
    CompSwizzle g;
    CompSwizzle b;
    CompSwizzle a;

    // Selector 0..3 of four values: 0.0, 1.0 or data[0..3].
    static float ApplySingle(const std::array<float, 4>& data, CompSwizzle swizzle);

    // r in bits 0-7 ... a in bits 24-31.
    u32 Packed() const { return u32(r) | (u32(g) << 8) | (u32(b) << 16) | (u32(a) << 24); }
    bool operator==(const CompMapping&) const = default;
};

enum class ImageType : u32 {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

// Indexed by data format 0..41. Unnamed values have 0 components and
// 0xFFFFFFFF sizes.
extern const std::array<u32, 42> NUM_COMPONENTS;
extern const std::array<u32, 42> BITS_PER_BLOCK;
extern const std::array<u32, 42> BITS_PER_ELEMENT;

// Bounded lookups: a data format from a 6-bit field (42..63) reads like an
// unnamed one instead of indexing past the tables.
u32 NumComponents(DataFormat format);
u32 NumBitsPerBlock(DataFormat format);
u32 NumBitsPerElement(DataFormat format);

// Names; a value without a name is fatal.
std::string_view NameOf(DataFormat format);
std::string_view NameOf(NumberFormat format);
// "Unknown" for values without a name.
std::string_view NameOf(ImageType type);

NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt);

// Mapping adjusted for data formats whose components are stored in another
// order (shared by colour targets and image descriptors).
CompMapping RemapSwizzle(DataFormat format, CompMapping mapping);
// The number format an image is read with: 32-bit unorm channels as uint,
// scaled as integers, 8-bit float as uint, sRGB block-compressed formats
// without an sRGB form as unorm, ubnorm as unorm.
NumberFormat RemapNumberFormat(NumberFormat nf, DataFormat df);

} // namespace AmdGpu

namespace NumberUtils {

float Uf11ToF32(u16 value);
float Uf10ToF32(u16 value);
float Uf16ToF32(u16 value);

float U2ToUnorm(u8 value);
float U4ToUnorm(u8 value);
float U5ToUnorm(u8 value);
float U6ToUnorm(u8 value);
float U8ToUnorm(u8 value);
float U10ToUnorm(u16 value);
float U16ToUnorm(u16 value);

float S2ToSnorm(s8 value);
float S4ToSnorm(s8 value);
float S5ToSnorm(s8 value);
float S6ToSnorm(s8 value);
float S8ToSnorm(s8 value);
float S10ToSnorm(s16 value);
float S16ToSnorm(s16 value);

} // namespace NumberUtils

// Formats print their names. Unnamed values print "Unknown(n)" so that a
// warning about a bad guest value never ends the process.
template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(AmdGpu::DataFormat value, fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(AmdGpu::NumberFormat value,
                                         fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<AmdGpu::ImageType> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(AmdGpu::ImageType value, fmt::format_context& ctx) const;
};

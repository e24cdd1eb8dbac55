/*
 * Decides from a table of format classes whether data in one host format can be read as another,
 * and from there whether one guest image can be copied onto another at the same guest address. A
 * constant list of enumerator runs is expanded once, during static initialisation, into a hash
 * map, so the format test costs two lookups and a mask. The alias test first demands matching
 * memory layouts and only then looks at formats and sizes. Apart from that map, nothing is kept
 * between calls.
 */
#include "video_core/texture_cache/host_compatibility.h"

#include <algorithm>
#include <array>

#include "video_core/texture_cache/image_info.h"

namespace VideoCore {

namespace {

namespace Class {
// Has no bits, so an undefined lhs covers none of the classes below.
constexpr CompatibilityClass None = 0;
constexpr CompatibilityClass Bits128 = 0x1;
constexpr CompatibilityClass Bits16 = 0x2;
constexpr CompatibilityClass Bits192 = 0x4;
constexpr CompatibilityClass Bits24 = 0x8;
constexpr CompatibilityClass Bits256 = 0x10;
constexpr CompatibilityClass Bits32 = 0x20;
constexpr CompatibilityClass Bits48 = 0x40;
constexpr CompatibilityClass Bits64 = 0x80;
constexpr CompatibilityClass Bits8 = 0x100;
constexpr CompatibilityClass Bits96 = 0x200;
// The extra bit keeps block formats of equal size apart: Bc1Rgb is 0x480 and Bc1Rgba is 0x880,
// which share only 0x80, so neither covers the other.
constexpr CompatibilityClass Bc1Rgb = 0x400 | Bits64;
constexpr CompatibilityClass Bc1Rgba = 0x800 | Bits64;
constexpr CompatibilityClass Bc2 = 0x1000 | Bits128;
constexpr CompatibilityClass Bc3 = 0x2000 | Bits128;
constexpr CompatibilityClass Bc4 = 0x4000 | Bits64;
constexpr CompatibilityClass Bc5 = 0x8000 | Bits128;
constexpr CompatibilityClass Bc6h = 0x10000 | Bits128;
constexpr CompatibilityClass Bc7 = 0x20000 | Bits128;
// Depth and stencil classes carry no size bit, so D32 does not match the 32-bit colour formats in
// spite of its equal size.
constexpr CompatibilityClass D16 = 0x40000;
constexpr CompatibilityClass D16S8 = 0x80000;
constexpr CompatibilityClass D24 = 0x100000;
constexpr CompatibilityClass D24S8 = 0x200000;
constexpr CompatibilityClass D32 = 0x400000;
constexpr CompatibilityClass D32S8 = 0x800000;
constexpr CompatibilityClass S8 = 0x1000000;
} // namespace Class

using F = vk::Format;

// Runs of consecutive enumerators sharing one class.
struct FormatRun {
    // Both ends are inclusive; a single format has first equal to last.
    F first;
    F last;
    CompatibilityClass compat;
};

// Relies on the numeric order of the Vulkan enumerators: no format of another class may lie
// between first and last. The count is spelled out, so a new row needs it raised or the
// initialiser stops compiling.
constexpr std::array<FormatRun, 41> FormatRuns{{
    {F::eUndefined, F::eUndefined, Class::None},
    {F::eR4G4UnormPack8, F::eR4G4UnormPack8, Class::Bits8},
    {F::eR4G4B4A4UnormPack16, F::eA1R5G5B5UnormPack16, Class::Bits16},
    {F::eR8Unorm, F::eR8Srgb, Class::Bits8},
    {F::eR8G8Unorm, F::eR8G8Srgb, Class::Bits16},
    {F::eR8G8B8Unorm, F::eB8G8R8Srgb, Class::Bits24},
    {F::eR8G8B8A8Unorm, F::eA2B10G10R10SintPack32, Class::Bits32},
    {F::eR16Unorm, F::eR16Sfloat, Class::Bits16},
    {F::eR16G16Unorm, F::eR16G16Sfloat, Class::Bits32},
    {F::eR16G16B16Unorm, F::eR16G16B16Sfloat, Class::Bits48},
    {F::eR16G16B16A16Unorm, F::eR16G16B16A16Sfloat, Class::Bits64},
    {F::eR32Uint, F::eR32Sfloat, Class::Bits32},
    {F::eR32G32Uint, F::eR32G32Sfloat, Class::Bits64},
    {F::eR32G32B32Uint, F::eR32G32B32Sfloat, Class::Bits96},
    {F::eR32G32B32A32Uint, F::eR32G32B32A32Sfloat, Class::Bits128},
    {F::eR64Uint, F::eR64Sfloat, Class::Bits64},
    {F::eR64G64Uint, F::eR64G64Sfloat, Class::Bits128},
    {F::eR64G64B64Uint, F::eR64G64B64Sfloat, Class::Bits192},
    {F::eR64G64B64A64Uint, F::eR64G64B64A64Sfloat, Class::Bits256},
    {F::eB10G11R11UfloatPack32, F::eE5B9G9R9UfloatPack32, Class::Bits32},
    {F::eD16Unorm, F::eD16Unorm, Class::D16},
    {F::eX8D24UnormPack32, F::eX8D24UnormPack32, Class::D24},
    {F::eD32Sfloat, F::eD32Sfloat, Class::D32},
    {F::eS8Uint, F::eS8Uint, Class::S8},
    {F::eD16UnormS8Uint, F::eD16UnormS8Uint, Class::D16S8},
    {F::eD24UnormS8Uint, F::eD24UnormS8Uint, Class::D24S8},
    {F::eD32SfloatS8Uint, F::eD32SfloatS8Uint, Class::D32S8},
    {F::eBc1RgbUnormBlock, F::eBc1RgbSrgbBlock, Class::Bc1Rgb},
    {F::eBc1RgbaUnormBlock, F::eBc1RgbaSrgbBlock, Class::Bc1Rgba},
    {F::eBc2UnormBlock, F::eBc2SrgbBlock, Class::Bc2},
    {F::eBc3UnormBlock, F::eBc3SrgbBlock, Class::Bc3},
    {F::eBc4UnormBlock, F::eBc4SnormBlock, Class::Bc4},
    {F::eBc5UnormBlock, F::eBc5SnormBlock, Class::Bc5},
    {F::eBc6HUfloatBlock, F::eBc6HSfloatBlock, Class::Bc6h},
    {F::eBc7UnormBlock, F::eBc7SrgbBlock, Class::Bc7},
    {F::eA4R4G4B4UnormPack16, F::eA4R4G4B4UnormPack16, Class::Bits16},
    {F::eA4B4G4R4UnormPack16, F::eA4B4G4R4UnormPack16, Class::Bits16},
    {F::eR10X6UnormPack16, F::eR10X6UnormPack16, Class::Bits16},
    {F::eR12X4UnormPack16, F::eR12X4UnormPack16, Class::Bits16},
    {F::eR10X6G10X6Unorm2Pack16, F::eR10X6G10X6Unorm2Pack16, Class::Bits32},
    {F::eR12X4G12X4Unorm2Pack16, F::eR12X4G12X4Unorm2Pack16, Class::Bits32},
}};

std::unordered_map<vk::Format, CompatibilityClass> BuildFormatTable() {
    std::unordered_map<vk::Format, CompatibilityClass> table;
    for (const FormatRun& run : FormatRuns) {
        // Steps through raw enumerator values: the run from eR32Uint (98) to eR32Sfloat (100)
        // yields three entries.
        for (u32 f = static_cast<u32>(run.first); f <= static_cast<u32>(run.last); ++f) {
            // emplace keeps an existing entry, so if two runs overlapped, the earlier row would
            // win.
            table.emplace(static_cast<vk::Format>(f), run.compat);
        }
    }
    return table;
}

} // namespace

// Filled by dynamic initialisation, so static initialisers in other translation units must not
// depend on it.
const std::unordered_map<vk::Format, CompatibilityClass> FORMAT_TABLE = BuildFormatTable();

bool IsVulkanFormatCompatible(vk::Format lhs, vk::Format rhs) {
    // Tested before the lookup so that a format outside the table still matches itself.
    if (lhs == rhs) {
        return true;
    }
    const auto left = FORMAT_TABLE.find(lhs);
    const auto right = FORMAT_TABLE.find(rhs);
    if (left == FORMAT_TABLE.end() || right == FORMAT_TABLE.end()) {
        return false;
    }
    // Argument order matters. Bc1Rgb read as a 64-bit format gives 0x480 & 0x80 = 0x80, a match;
    // the other way round 0x80 & 0x480 is 0x80, not 0x480, and fails.
    return (left->second & right->second) == right->second;
}

std::optional<vk::Extent3D> GetAliasCopyExtent(const ImageInfo& src, const ImageInfo& dst) {
    // Only these two property bits take part in the comparison; images may differ in their other
    // properties and still alias.
    constexpr u32 LayoutProps = ImageInfo::Pow2Padded | ImageInfo::BlockCompressed;
    // Extents, levels, layers and pixel format are left out here because the two cases below each
    // treat them differently. A depth image on either side rules the copy out.
    const bool same_layout = src.guest_address == dst.guest_address &&
                             src.bits_per_element == dst.bits_per_element &&
                             src.samples == dst.samples && !src.IsDepth() && !dst.IsDepth() &&
                             (src.properties & LayoutProps) == (dst.properties & LayoutProps) &&
                             src.type == dst.type && src.pitch == dst.pitch &&
                             src.tile_mode == dst.tile_mode && src.array_mode == dst.array_mode &&
                             src.bank_swizzle == dst.bank_swizzle && src.alt_tile == dst.alt_tile;
    if (!same_layout) {
        return std::nullopt;
    }
    // With equal formats src must be at least as large as dst in every dimension, so the copy
    // fills dst completely. Several layers are allowed, but the returned extent does not carry
    // their number.
    if (src.pixel_format == dst.pixel_format && src.levels == 1 && dst.levels == 1 &&
        src.layers >= dst.layers && src.width >= dst.width && src.height >= dst.height &&
        src.depth >= dst.depth) {
        return vk::Extent3D{dst.width, dst.height, dst.depth};
    }
    const bool single = src.levels == 1 && dst.levels == 1 && src.layers == 1 && dst.layers == 1 &&
                        src.depth == 1 && dst.depth == 1;
    // src is passed as lhs, so its class must cover that of dst.
    if (!src.IsBlockCompressed() && single &&
        IsVulkanFormatCompatible(src.pixel_format, dst.pixel_format)) {
        // Only the overlap is copied: 1920x1080 into 1280x1088 gives 1280x1080, and the last 8
        // rows of dst are not covered.
        return vk::Extent3D{std::min(src.width, dst.width), std::min(src.height, dst.height), 1};
    }
    return std::nullopt;
}

} // namespace VideoCore

#pragma once
// Which host formats may stand in for each other, and when two guest image
// descriptions alias so that one can be copied into the other.

#include <optional>
#include <unordered_map>

#include <vulkan/vulkan.hpp>

#include "common/types.h"

namespace VideoCore {

struct ImageInfo;

// One bit per compatibility class; block-compressed classes also carry the
// bit of the uncompressed class of their block size.
using CompatibilityClass = u32;

// Every core format up to BC7_SRGB_BLOCK and six extension formats.
extern const std::unordered_map<vk::Format, CompatibilityClass> FORMAT_TABLE;

// Data of lhs may be read as rhs: every class bit of rhs is set in lhs. Two
// different formats of which one is not in the table are not compatible.
bool IsVulkanFormatCompatible(vk::Format lhs, vk::Format rhs);

// The extent a copy from src into dst covers, or nothing when the two do not
// alias.
std::optional<vk::Extent3D> GetAliasCopyExtent(const ImageInfo& src, const ImageInfo& dst);

} // namespace VideoCore

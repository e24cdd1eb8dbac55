// The portable layer's pure checks: the two validators and the issue names.
// They read a record only after its structSize says it is complete.

#include <array>
#include <bit>
#include <cmath>

#include "video_core/renderer_vulkan/upscalers/vk_fsr3_portable.h"

namespace {

// Checks upscale create and dispatch records without calling Vulkan or changing any state, and
// returns every problem found as a set of issue bits, zero meaning none. The dispatch check starts
// from the create check's bits, then tests sizes against the create limits, runs each image
// through a table of rules and finally tests the scalar values. A record that is null or too short
// ends the checks that would have to read it. A separate lookup turns a single issue bit into
// text.
constexpr std::uint32_t kCreateInfoSize = sizeof(FfxVkPortableUpscaleCreateInfo);
constexpr std::uint32_t kDispatchInfoSize = sizeof(FfxVkPortableUpscaleDispatchInfo);
constexpr std::uint32_t kImageSize = sizeof(FfxVkPortableImage);
// States run from 0 to 8, so 8 passes and 9 is rejected.
constexpr std::uint32_t kStateCount = 9;
// Same bit as the infinite far plane create flag; it lifts the near/far ordering test in
// CheckValues.
constexpr std::uint32_t kInfiniteFar = 0x10;
// Exclusive upper bound for the vertical field of view, which is in radians.
constexpr float kPi = std::bit_cast<float>(0x40490FDBu);

enum class ImageClass { Required, Optional };

// One row per image of a dispatch. The member pointer lets a single loop reach each image field,
// so a new image needs only a new row.
struct ImageRule {
    const FfxVkPortableImage FfxVkPortableUpscaleDispatchInfo::*member;
    ImageClass kind;
    bool compare_render; // else output size, or nothing for exposure
    bool compare_output;
    VkImageUsageFlags usage;
};

// Exposure sets neither comparison flag, so its size must merely be non-zero. Output is the one
// row that needs storage usage, since the upscaler writes it.
constexpr std::array kImageRules{
    ImageRule{&FfxVkPortableUpscaleDispatchInfo::color, ImageClass::Required, true, false,
              VK_IMAGE_USAGE_SAMPLED_BIT},
    ImageRule{&FfxVkPortableUpscaleDispatchInfo::depth, ImageClass::Required, true, false,
              VK_IMAGE_USAGE_SAMPLED_BIT},
    ImageRule{&FfxVkPortableUpscaleDispatchInfo::motionVectors, ImageClass::Required, true, false,
              VK_IMAGE_USAGE_SAMPLED_BIT},
    ImageRule{&FfxVkPortableUpscaleDispatchInfo::exposure, ImageClass::Optional, false, false,
              VK_IMAGE_USAGE_SAMPLED_BIT},
    ImageRule{&FfxVkPortableUpscaleDispatchInfo::reactive, ImageClass::Optional, true, false,
              VK_IMAGE_USAGE_SAMPLED_BIT},
    ImageRule{&FfxVkPortableUpscaleDispatchInfo::transparencyAndComposition, ImageClass::Optional,
              true, false, VK_IMAGE_USAGE_SAMPLED_BIT},
    ImageRule{&FfxVkPortableUpscaleDispatchInfo::output, ImageClass::Required, false, true,
              VK_IMAGE_USAGE_STORAGE_BIT},
};

// One side over its limit is enough: 1280x1100 exceeds 1920x1080 by height alone. Equal sizes
// pass.
bool Exceeds(const FfxVkPortableExtent2D& size, std::uint32_t max_w, std::uint32_t max_h) {
    return size.width > max_w || size.height > max_h;
}

std::uint64_t CheckImage(const FfxVkPortableImage& image, const ImageRule& rule,
                         const FfxVkPortableExtent2D& render, const FfxVkPortableExtent2D& output) {
    // The remaining fields can't be relied on in a short record, so this bit is returned alone,
    // even for an optional image.
    if (image.structSize < kImageSize) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    std::uint64_t issues = 0;
    if (image.image == VK_NULL_HANDLE) {
        // An absent optional image is valid whatever its other fields hold. A required one carries
        // on, so its other problems are reported in the same call.
        if (rule.kind == ImageClass::Optional) {
            return 0;
        }
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    if (image.format == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_ISSUE_FORMAT_UNDEFINED;
    }
    // A zero side is too small even when the rule compares with nothing, and even if the render or
    // output size is itself zero.
    bool too_small = image.width == 0 || image.height == 0;
    if (rule.compare_render) {
        too_small |= image.width < render.width || image.height < render.height;
    }
    if (rule.compare_output) {
        too_small |= image.width < output.width || image.height < output.height;
    }
    if (too_small) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL;
    }
    // Exactly one array layer is accepted, while any non-zero number of mip levels will do.
    const bool shape = image.mipLevels != 0 && image.arrayLayers == 1 && image.aspectMask != 0 &&
                       image.state < kStateCount;
    if (!(image.usage & rule.usage) || !shape) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE;
    }
    return issues;
}

// Tests the numbers of a dispatch and gathers all issues instead of stopping at the first.
// Comparisons with NaN are false, so a NaN shows up as non-finite alone, while a sharpness of
// positive infinity sets both the non-finite and the sharpness bit.
std::uint64_t CheckValues(const FfxVkPortableUpscaleDispatchInfo& d, std::uint32_t create_flags) {
    std::uint64_t issues = 0;
    const float values[] = {d.jitterOffset[0],
                            d.jitterOffset[1],
                            d.motionVectorScale[0],
                            d.motionVectorScale[1],
                            d.frameTimeDelta,
                            d.preExposure,
                            d.sharpness,
                            d.cameraNear,
                            d.cameraFar,
                            d.cameraFovAngleVertical,
                            d.viewSpaceToMetersFactor};
    for (float v : values) {
        if (!std::isfinite(v)) {
            issues |= FFX_VK_PORTABLE_ISSUE_NON_FINITE;
        }
    }
    // Zero is refused as well as negative time.
    if (d.frameTimeDelta <= 0.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_FRAME_TIME;
    }
    if (d.preExposure <= 0.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE;
    }
    if (d.sharpness < 0.0f || d.sharpness > 1.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_SHARPNESS;
    }
    const bool bad_fov = d.cameraFovAngleVertical <= 0.0f || d.cameraFovAngleVertical >= kPi;
    const bool bad_near = d.cameraNear <= 0.0f;
    const bool bad_scale = d.viewSpaceToMetersFactor <= 0.0f;
    // With the infinite far flag the far value may be below the near one, but it must still be
    // finite because of the loop above. Without it, near 0.1 and far 0.1 fails, as equality is not
    // enough.
    const bool bad_far = !(create_flags & kInfiniteFar) && d.cameraNear >= d.cameraFar;
    if (bad_fov || bad_near || bad_scale || bad_far) {
        issues |= FFX_VK_PORTABLE_ISSUE_CAMERA;
    }
    return issues;
}

// Indexed by bit position, so the order must follow the issue constants: 0x20 is bit 5 and gives
// "resource too small".
constexpr std::array<const char*, 15> kIssueNames{
    "struct size",
    "null handle",
    "zero extent",
    "render size exceeds maximum",
    "output size exceeds maximum",
    "resource too small",
    "resource format undefined",
    "resource usage",
    "non-finite value",
    "frame time",
    "pre-exposure",
    "sharpness",
    "camera",
    "interpolation rectangle",
    "luminance range",
};

} // namespace

extern "C" {

std::uint64_t ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* info) {
    if (!info || info->structSize < kCreateInfoSize) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    std::uint64_t issues = 0;
    if (info->maxRenderWidth == 0 || info->maxRenderHeight == 0 || info->maxOutputWidth == 0 ||
        info->maxOutputHeight == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    // A maximum render size above the maximum output size is reported as an output size issue:
    // render 1920x1080 with output 1280x720 sets that bit.
    if (info->maxRenderWidth > info->maxOutputWidth ||
        info->maxRenderHeight > info->maxOutputHeight) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    return issues;
}

std::uint64_t
ffxVkPortableValidateUpscaleDispatchInfo(const FfxVkPortableUpscaleCreateInfo* createInfo,
                                         const FfxVkPortableUpscaleDispatchInfo* dispatchInfo) {
    // Handles a null or short createInfo itself, so its bits are kept whatever happens to the
    // dispatch record below.
    std::uint64_t issues = ffxVkPortableValidateUpscaleCreateInfo(createInfo);
    if (!dispatchInfo || dispatchInfo->structSize < kDispatchInfoSize) {
        return issues | FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    // The struct size bit is already in issues here. Without the limits and flags of the create
    // record, none of the dispatch fields are checked.
    if (!createInfo || createInfo->structSize < kCreateInfoSize) {
        return issues;
    }
    const FfxVkPortableUpscaleCreateInfo& c = *createInfo;
    const FfxVkPortableUpscaleDispatchInfo& d = *dispatchInfo;
    if (d.commandBuffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    if (d.renderSize.width == 0 || d.renderSize.height == 0 || d.outputSize.width == 0 ||
        d.outputSize.height == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    if (Exceeds(d.renderSize, c.maxRenderWidth, c.maxRenderHeight)) {
        issues |= FFX_VK_PORTABLE_ISSUE_RENDER_SIZE;
    }
    if (Exceeds(d.outputSize, c.maxOutputWidth, c.maxOutputHeight)) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    for (const ImageRule& rule : kImageRules) {
        issues |= CheckImage(d.*rule.member, rule, d.renderSize, d.outputSize);
    }
    return issues | CheckValues(d, c.flags);
}

const char* ffxVkPortableValidationIssueName(std::uint64_t bit) {
    if (bit == 0) {
        return "none";
    }
    // A combination such as 0x3 has no name of its own; callers must split a result into single
    // bits first.
    if (!std::has_single_bit(bit)) {
        return "unknown";
    }
    const auto index = static_cast<std::size_t>(std::countr_zero(bit));
    return index < kIssueNames.size() ? kIssueNames[index] : "unknown";
}

} // extern "C"

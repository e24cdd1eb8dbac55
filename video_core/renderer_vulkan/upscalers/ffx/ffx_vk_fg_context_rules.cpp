/*
 * Checks the inputs of frame generation at creation, prepare and dispatch, maps the effect's error
 * codes to the FG_ codes, and tracks which imported resources each frame still holds. The checks
 * are pure functions: the create info gives the sizes and the format that the later calls are
 * measured against, and a dispatch is also compared with the frame prepared before it. FgFrameBook
 * holds at most one prepared frame; Dispatched moves its imports to a retained list, and Retire
 * gives them to release_ once their frame id has completed.
 */
#include <cmath>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_fg_context.h"

namespace Ffx {
namespace {

using Image = FfxVkFsr3_3_1_6FrameGenerationImage;
using CreateInfo = FfxVkFsr3_3_1_6FrameGenerationCreateInfo;

// Above zero and not infinite; subnormals count.
bool Positive(float v) {
    return std::isfinite(v) && v > 0.0f;
}

bool Finite(std::span<const float> values) {
    for (const float v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// Zero (either sign) or above, finite, and not above the finite maximum.
bool LuminanceValid(float min, float max) {
    // The range may be empty: a minimum and maximum of 0 both pass. A NaN in either value fails
    // its isfinite test.
    return std::isfinite(min) && !(min < 0.0f) && std::isfinite(max) && min <= max;
}

// The far plane must be finite and strictly beyond the near one, so an infinite far plane or a
// swapped pair is refused.
bool CameraValid(float near, float far, float meters, float fov) {
    return Positive(near) && Positive(far) && near < far && Positive(meters) && Positive(fov);
}

bool TransferFunctionValid(std::uint32_t f) {
    return f <= 2;
}

// The format must match exactly, but the size is a lower bound and extra usage bits do no harm: a
// 1920x1080 image passes where 1280x720 is asked for. All the bits in usage must be present, not
// just one of them.
bool ImageValid(const Image& image, VkFormat format, std::uint32_t width, std::uint32_t height,
                VkImageUsageFlags usage) {
    return image.image != VK_NULL_HANDLE && image.format == format && image.width >= width &&
           image.height >= height && (image.usage & usage) == usage;
}

// FgPrepareInfoValid hands the motion image's own format to ImageValid, which then matches
// trivially, so this test is what restricts the format.
bool MotionFormat(VkFormat format) {
    return format == VK_FORMAT_R16G16B16A16_SFLOAT || format == VK_FORMAT_R16G16_SFLOAT;
}

// All zero covers the display; otherwise a non-empty rectangle inside it.
bool RectValid(const std::uint32_t (&rect)[4], std::uint32_t width, std::uint32_t height) {
    const auto [left, top, w, h] = rect;
    if (left == 0 && top == 0 && w == 0 && h == 0) {
        return true;
    }
    // The sums are made in 64 bits because they could wrap in 32: left 1 with w 0xFFFFFFFF would
    // come to 0 and seem to fit.
    return w != 0 && h != 0 && left < width && top < height && std::uint64_t{left} + w <= width &&
           std::uint64_t{top} + h <= height;
}

} // namespace

// Codes not named here, whatever they are, come out as FG_FAILED.
int FgMapEffectError(FfxErrorCode code) {
    if (code == FFX_OK) {
        return FG_OK;
    }
    if (code == FFX_ERROR_INVALID_POINTER || code == FFX_ERROR_INVALID_ARGUMENT) {
        return FG_INVALID;
    }
    if (code == FFX_ERROR_OUT_OF_MEMORY) {
        return FG_NO_MEMORY;
    }
    return FG_FAILED;
}

bool FgCreateInfoValid(const CreateInfo& info) {
    // The format accepted here is the one later demanded of the colour, present and output images.
    const bool format_ok = info.backBufferFormat == VK_FORMAT_R8G8B8A8_UNORM ||
                           info.backBufferFormat == VK_FORMAT_R16G16B16A16_SFLOAT;
    return info.physicalDevice != VK_NULL_HANDLE && info.device != VK_NULL_HANDLE &&
           info.maxRenderWidth != 0 && info.maxRenderHeight != 0 && info.displayWidth != 0 &&
           info.displayHeight != 0 && format_ok;
}

bool FgPrepareInfoValid(const CreateInfo& context,
                        const FfxVkFsr3_3_1_6FrameGenerationPrepareInfo& info) {
    const std::uint32_t rw = info.renderWidth;
    const std::uint32_t rh = info.renderHeight;
    if (info.commandBuffer == VK_NULL_HANDLE || rw == 0 || rh == 0 || rw > context.maxRenderWidth ||
        rh > context.maxRenderHeight) {
        return false;
    }
    // The colour image must cover the display size, while depth and motion vectors need only cover
    // this frame's render size, which may be below the context's maximum.
    const bool images =
        ImageValid(info.color, context.backBufferFormat, context.displayWidth,
                   context.displayHeight, VK_IMAGE_USAGE_SAMPLED_BIT) &&
        ImageValid(info.depth, VK_FORMAT_R32_SFLOAT, rw, rh, VK_IMAGE_USAGE_SAMPLED_BIT) &&
        MotionFormat(info.motionVectors.format) &&
        ImageValid(info.motionVectors, info.motionVectors.format, rw, rh,
                   VK_IMAGE_USAGE_SAMPLED_BIT);
    // These need only be finite; zero and negative values are legitimate for offsets, scales and
    // directions.
    const float vectors[] = {
        info.jitterOffset[0],      info.jitterOffset[1],   info.motionVectorScale[0],
        info.motionVectorScale[1], info.cameraPosition[0], info.cameraPosition[1],
        info.cameraPosition[2],    info.cameraUp[0],       info.cameraUp[1],
        info.cameraUp[2],          info.cameraRight[0],    info.cameraRight[1],
        info.cameraRight[2],       info.cameraForward[0],  info.cameraForward[1],
        info.cameraForward[2]};
    return images && Finite(vectors) && Positive(info.frameTimeDelta) &&
           LuminanceValid(info.minLuminance, info.maxLuminance) &&
           TransferFunctionValid(info.backBufferTransferFunction) &&
           CameraValid(info.cameraNear, info.cameraFar, info.viewSpaceToMetersFactor,
                       info.cameraFovAngleVertical) &&
           info.reserved == 0;
}

// The sizes must equal the context's display size exactly, and the frame id must be that of the
// prepared frame.
bool FgDispatchInfoValid(const CreateInfo& context, const FgPreparedFrame& prepared,
                         const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo& info) {
    const std::uint32_t dw = context.displayWidth;
    const std::uint32_t dh = context.displayHeight;
    if (info.commandBuffer == VK_NULL_HANDLE || info.frameId != prepared.frameId ||
        info.displayWidth != dw || info.displayHeight != dh) {
        return false;
    }
    const VkFormat format = context.backBufferFormat;
    const bool images = ImageValid(info.presentColor, format, dw, dh, VK_IMAGE_USAGE_SAMPLED_BIT) &&
                        ImageValid(info.output, format, dw, dh,
                                   VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
    const Image& distortion = info.distortionField;
    // The distortion field is optional. When present it may have any size from 1x1 up, but it must
    // not be the image being written.
    const bool distortion_ok =
        distortion.image == VK_NULL_HANDLE ||
        (ImageValid(distortion, VK_FORMAT_R16G16_SFLOAT, 1, 1, VK_IMAGE_USAGE_SAMPLED_BIT) &&
         distortion.image != info.output.image);
    // The output must not be any image the interpolation reads.
    const VkImage out = info.output.image;
    // The present image needs no test of its own here, since it is required below to be the
    // prepared colour image.
    const bool distinct_output =
        out != prepared.color && out != prepared.depth && out != prepared.motionVectors;
    return images && distortion_ok && distinct_output &&
           info.presentColor.image == prepared.color && RectValid(info.interpolationRect, dw, dh) &&
           Positive(info.frameTimeDelta) && LuminanceValid(info.minLuminance, info.maxLuminance) &&
           TransferFunctionValid(info.backBufferTransferFunction) &&
           CameraValid(info.cameraNear, info.cameraFar, info.viewSpaceToMetersFactor,
                       info.cameraFovAngleVertical) &&
           info.reserved == 0;
}

// Refuses a second frame while one is pending; the refused imports are then neither kept nor
// released by the book.
bool FgFrameBook::Prepare(const FgPreparedFrame& frame, std::vector<BridgeResource*> imports) {
    if (prepared_) {
        return false;
    }
    prepared_ = true;
    frame_ = frame;
    current_ = std::move(imports);
    return true;
}

void FgFrameBook::AddImports(std::span<BridgeResource* const> imports) {
    current_.insert(current_.end(), imports.begin(), imports.end());
}

// The id is read before frame_ is reset. A moved-from vector has no specified contents, so clear()
// makes it empty for the next Prepare.
void FgFrameBook::Dispatched() {
    retained_.push_back({frame_.frameId, std::move(current_)});
    current_.clear();
    prepared_ = false;
    frame_ = {};
}

// Emptying the list keeps a later call from releasing the same resources twice.
void FgFrameBook::ReleaseAll(std::vector<BridgeResource*>& resources) {
    for (BridgeResource* resource : resources) {
        release_(resource);
    }
    resources.clear();
}

// The completed id is inclusive: with completed 5, frames 3 and 5 are released and frame 6 stays.
void FgFrameBook::Retire(std::uint64_t completed) {
    // A prepare that was never dispatched is dropped once its frame is done.
    if (prepared_ && completed >= frame_.frameId) {
        ReleaseAll(current_);
        prepared_ = false;
        frame_ = {};
    }
    // The predicate runs once per frame, in sequence; the rest keep theirs.
    std::erase_if(retained_, [&](RetainedFrame& frame) {
        if (frame.frameId > completed) {
            return false;
        }
        ReleaseAll(frame.resources);
        return true;
    });
}

// Unlike Retire this looks at no frame id: pending and retained imports are released at once.
void FgFrameBook::Clear() {
    ReleaseAll(current_);
    for (RetainedFrame& frame : retained_) {
        ReleaseAll(frame.resources);
    }
    retained_.clear();
    prepared_ = false;
    frame_ = {};
}

} // namespace Ffx

#pragma once
// The frame-generation context's records and the parts of it that need no
// device: the rules its create, prepare and dispatch records must meet, the
// mapping of effect errors to its results, and the book of the images
// imported per frame (prepared, then kept until the GPU has finished the
// frame). The caller makes every call for one context from one thread.
//
// Conventions of the generated frame:
// - `motionVectors` x `motionVectorScale` is in render pixels and points
//   from a pixel's position in the new frame to its position in the
//   previous one (current + motion = previous), as for the temporal
//   upscaler; the jitter is not in it. A motion of exactly zero counts as
//   missing where the game gives no motion around it: optical flow stands
//   in there.
// - Depth is not inverted: the smaller value is nearer. The background
//   moves a display pixel only where no nearer surface lies among its
//   render pixel and the four diagonal to it, so it does not carry the
//   blended edge of an upscaled object along.
// - The generated frame lies halfway between the frame dispatched last and
//   the prepared one. When there is no such pair (first frame, a reset in
//   the prepare or the dispatch, an abandoned frame between), or the flow
//   finds a scene change, it is the prepared frame.
// - Only the pixels inside `interpolationRect` are written.
// - The device must offer each storage format the passes declare with the
//   features they use it with (FgStorageFormats): the output is written
//   without a format (it is either back-buffer format), the scene-change
//   count is added to atomically.
// - The camera, luminance and transfer-function fields are checked but not
//   used, and a distortion field is imported with the frame but not
//   applied.
// - The prepared colour needs transfer-source usage: the dispatch copies it
//   into the context's own history, the next frame's previous one.
// - Of the five shared images the passes use the flow vectors and the
//   scene-change count (texel 0: unmatched 16x16 blocks); the dilated depth,
//   dilated motion and reconstructed previous depth are made but unused.
//   Besides them the context owns its history: both frames' colour side by side (twice the display width),
//   the half-size luma of the last two frames, and each 8x8 block's
//   candidate motions. All are sized from the create fields and counted in
//   the memory usage.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <vulkan/vulkan.h>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_types.h"

namespace Ffx {

struct BridgeResource;

// Results of the context's entries.
inline constexpr int FG_OK = 0;
inline constexpr int FG_INVALID = -1;   // bad argument or call out of sequence
inline constexpr int FG_NO_MEMORY = -2; // also a failed image import
inline constexpr int FG_FAILED = -3;    // any other effect error

struct FfxVkFsr3_3_1_6FrameGenerationCreateInfo {
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    std::uint32_t maxRenderWidth;
    std::uint32_t maxRenderHeight;
    std::uint32_t displayWidth;
    std::uint32_t displayHeight;
    VkFormat backBufferFormat; // R8G8B8A8 unorm or R16G16B16A16 float
    std::uint32_t reserved;
};
static_assert(sizeof(FfxVkFsr3_3_1_6FrameGenerationCreateInfo) == 40);

struct FfxVkFsr3_3_1_6FrameGenerationImage {
    VkImage image;
    VkFormat format;
    std::uint32_t width;
    std::uint32_t height;
    VkImageLayout layout; // when the recorded work runs
    VkImageUsageFlags usage;
    std::uint32_t reserved;
};
static_assert(sizeof(FfxVkFsr3_3_1_6FrameGenerationImage) == 32);

struct FfxVkFsr3_3_1_6FrameGenerationPrepareInfo {
    VkCommandBuffer commandBuffer;
    FfxVkFsr3_3_1_6FrameGenerationImage color;
    FfxVkFsr3_3_1_6FrameGenerationImage depth;
    FfxVkFsr3_3_1_6FrameGenerationImage motionVectors;
    std::uint32_t renderWidth;
    std::uint32_t renderHeight;
    float jitterOffset[2];
    float motionVectorScale[2];
    float frameTimeDelta;
    float minLuminance;
    float maxLuminance;
    std::uint32_t backBufferTransferFunction; // 0 sRGB, 1 PQ, 2 scRGB
    float cameraNear;
    float cameraFar;
    float viewSpaceToMetersFactor;
    float cameraFovAngleVertical;
    float cameraPosition[3];
    float cameraUp[3];
    float cameraRight[3];
    float cameraForward[3];
    std::uint64_t frameId;
    std::uint32_t reset;
    std::uint32_t reserved;
};
static_assert(sizeof(FfxVkFsr3_3_1_6FrameGenerationPrepareInfo) == 224);
static_assert(offsetof(FfxVkFsr3_3_1_6FrameGenerationPrepareInfo, frameId) == 208);

struct FfxVkFsr3_3_1_6FrameGenerationDispatchInfo {
    VkCommandBuffer commandBuffer;
    FfxVkFsr3_3_1_6FrameGenerationImage presentColor;
    FfxVkFsr3_3_1_6FrameGenerationImage output;
    FfxVkFsr3_3_1_6FrameGenerationImage distortionField; // optional: null image
    std::uint32_t displayWidth;
    std::uint32_t displayHeight;
    std::uint32_t interpolationRect[4]; // left, top, width, height; zero: all
    float frameTimeDelta;
    float cameraNear;
    float cameraFar;
    float viewSpaceToMetersFactor;
    float cameraFovAngleVertical;
    float minLuminance;
    float maxLuminance;
    std::uint32_t backBufferTransferFunction;
    std::uint64_t frameId;
    std::uint32_t reset;
    std::uint32_t reserved;
};
static_assert(sizeof(FfxVkFsr3_3_1_6FrameGenerationDispatchInfo) == 176);
static_assert(offsetof(FfxVkFsr3_3_1_6FrameGenerationDispatchInfo, frameId) == 160);

// Effect errors as the context reports them.
// The flow pass's constants, as its shader lays them out.
struct FgFlowConstants {
    std::int32_t lumaSize[2];
    std::int32_t blocks[2];
    std::int32_t renderSize[2];
    float displayToRender[2];
    std::uint32_t valid;
    float unmatched;
    std::int32_t displaySize[2];
    std::int32_t counter;
    std::uint32_t padding;
};
static_assert(sizeof(FgFlowConstants) == 56);

int FgMapEffectError(FfxErrorCode code);

bool FgCreateInfoValid(const FfxVkFsr3_3_1_6FrameGenerationCreateInfo& info);

// What the context knows when it checks a record: its create fields and,
// for a dispatch, the prepared frame.
struct FgPreparedFrame {
    std::uint64_t frameId = 0;
    VkImage color = VK_NULL_HANDLE;
    VkImage depth = VK_NULL_HANDLE;
    VkImage motionVectors = VK_NULL_HANDLE;
};

bool FgPrepareInfoValid(const FfxVkFsr3_3_1_6FrameGenerationCreateInfo& context,
                        const FfxVkFsr3_3_1_6FrameGenerationPrepareInfo& info);
bool FgDispatchInfoValid(const FfxVkFsr3_3_1_6FrameGenerationCreateInfo& context,
                         const FgPreparedFrame& prepared,
                         const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo& info);

// The images imported for each frame: those of the frame being prepared,
// then of each dispatched frame until the GPU has finished it.
class FgFrameBook {
public:
    using Release = std::function<void(BridgeResource*)>;
    explicit FgFrameBook(Release release) : release_(std::move(release)) {}

    bool Prepared() const { return prepared_; }
    const FgPreparedFrame& PreparedFrame() const { return frame_; }
    // A second prepare before the dispatch is refused.
    bool Prepare(const FgPreparedFrame& frame, std::vector<BridgeResource*> imports);
    // Imports the dispatch adds to the prepared frame (the output first).
    void AddImports(std::span<BridgeResource* const> imports);
    // The prepared frame was dispatched: keep its imports until it retires.
    void Dispatched();
    // Releases the imports of every frame up to and including `completed`,
    // a prepared frame that was never dispatched included.
    void Retire(std::uint64_t completed);
    // Releases everything.
    void Clear();

    std::size_t RetainedFrames() const { return retained_.size(); }

private:
    struct RetainedFrame {
        std::uint64_t frameId;
        std::vector<BridgeResource*> resources;
    };
    void ReleaseAll(std::vector<BridgeResource*>& resources);

    Release release_;
    bool prepared_ = false;
    FgPreparedFrame frame_;
    std::vector<BridgeResource*> current_;
    std::vector<RetainedFrame> retained_;
};

} // namespace Ffx

namespace Ffx {

struct FfxVkFsr3_3_1_6FrameGenerationContext;

int ffxVkFsr3_3_1_6FrameGenerationContextCreate(
    const FfxVkFsr3_3_1_6FrameGenerationCreateInfo* info,
    FfxVkFsr3_3_1_6FrameGenerationContext** out);
int ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(
    FfxVkFsr3_3_1_6FrameGenerationContext* context,
    const FfxVkFsr3_3_1_6FrameGenerationPrepareInfo* info);
int ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(
    FfxVkFsr3_3_1_6FrameGenerationContext* context,
    const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo* info);
// Releases what the frames up to `completedFrameId` held; their GPU work
// must have finished.
int ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(FfxVkFsr3_3_1_6FrameGenerationContext* context,
                                                     std::uint64_t completedFrameId);
// out[0] total bytes, out[1] aliasable bytes.
int ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(
    FfxVkFsr3_3_1_6FrameGenerationContext* context, std::uint64_t out[2]);
// The caller must have finished all GPU work that uses the context.
void ffxVkFsr3_3_1_6FrameGenerationContextDestroy(FfxVkFsr3_3_1_6FrameGenerationContext* context);

// Imports and per-frame bridge objects still held, for tests.
struct FgContextHoldings {
    std::size_t retainedFrames;
    std::uint64_t bridgeFrameObjects;
};
FgContextHoldings
ffxVkFsr3_3_1_6FrameGenerationContextHoldings(FfxVkFsr3_3_1_6FrameGenerationContext* context);

// The stages of a creation, in sequence, as a failure prints them.
std::span<const char* const> FgCreationStages();

// A storage-image format the passes declare and the optimal-tiling
// features their use of it needs. VK_FORMAT_UNDEFINED stands for the
// back-buffer format.
struct FgStorageFormat {
    VkFormat format;
    VkFormatFeatureFlags2 features;
};
std::span<const FgStorageFormat> FgStorageFormats();

namespace Testing {
// Makes the creation stage of this text fail as if the device refused it
// (null: none), for the tests of the failure paths.
void FgFailCreationAt(const char* stage);
} // namespace Testing

} // namespace Ffx

/*
 * Declares both ends of the upscaler: the descriptions a caller fills in, and the entry points
 * that create, dispatch and destroy a context behind an opaque pointer. Each description begins
 * with a header whose type value says which structure follows, so a single pointer type serves
 * creation and dispatch. Beside the context calls stand builders that take plain sizes or settings
 * and return dispatch grids, asset names or constant blocks, with no context among their
 * parameters. The constant blocks have their sizes pinned at compile time.
 */
#pragma once
// The INT8 FSR 4 model "v07": sixteen compute jobs per frame over the FSR 4
// provider. Upper side: FidelityFX API-shaped creation and dispatch
// descriptions chained by structure type (results 0 ok, 1 failure, 6 bad
// parameter). Lower side: the FfxInterface callbacks. Also the asset names,
// the dispatch grids and the three constant blocks.

#include <cstdint>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_interface.h"

namespace Ffx {

inline constexpr std::uint64_t FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE = 0x00010000;
inline constexpr std::uint64_t FFX_API_DISPATCH_DESC_TYPE_UPSCALE = 0x00010001;
inline constexpr std::uint32_t FFX_API_RETURN_OK = 0;
inline constexpr std::uint32_t FFX_API_RETURN_ERROR = 1;
inline constexpr std::uint32_t FFX_API_RETURN_ERROR_PARAMETER = 6;

// The type value identifies the structure that the header opens, and pNext links to a further
// header. Code holding such a pointer must read type before it casts to a larger structure.
struct FfxApiHeader {
    std::uint64_t type;
    FfxApiHeader* pNext;
};
struct FfxApiDimensions2D {
    std::uint32_t width;
    std::uint32_t height;
};
struct FfxApiFloatCoords2D {
    float x;
    float y;
};
using FfxApiResourceDescription = FfxResourceDescription;
using FfxApiResource = FfxResource;

// The header has to stay the first member: a pointer to it is then also a pointer to the whole
// description.
struct FfxApiCreateContextDescUpscale {
    FfxApiHeader header;
    std::uint32_t flags;
    FfxApiDimensions2D maxRenderSize;
    FfxApiDimensions2D maxUpscaleSize;
    void* fpMessage;
};

struct FfxApiDispatchDescUpscale {
    FfxApiHeader header;
    void* commandList; // VkCommandBuffer
    FfxApiResource color;
    FfxApiResource depth;
    FfxApiResource motionVectors;
    FfxApiResource exposure;
    FfxApiResource reactive;
    FfxApiResource transparencyAndComposition;
    FfxApiResource output;
    FfxApiFloatCoords2D jitterOffset;
    FfxApiFloatCoords2D motionVectorScale;
    FfxApiDimensions2D renderSize;
    FfxApiDimensions2D upscaleSize;
    bool enableSharpening;
    bool enableAutoExposure; // in the padding before the next float
    float sharpness;
    float frameTimeDelta;
    float preExposure;
    bool reset;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    std::uint32_t flags;
};

inline constexpr std::uint32_t kFsr4AssetFiles = 18;
inline constexpr std::uint32_t kFsr4AssetNameSize = 96;

struct FfxFsr4AssetSet {
    std::uint32_t preset;
    char tier[5];
    // Each name has 96 bytes including its terminator, so the table takes 18 times 96, or 1728
    // bytes, inside the structure and needs no release.
    char names[kFsr4AssetFiles][kFsr4AssetNameSize];
};

// Grids per shader kind: 0 pre-pass, 1..12 network passes, 13 post-pass,
// 14 sharpening (z is 1 everywhere).
struct FfxFsr4Dot4Schedule {
    std::uint32_t width8;
    std::uint32_t height8;
    std::uint32_t grid_x[15];
    std::uint32_t grid_y[15];
};

struct FfxFsr4SpdSchedule {
    std::uint32_t grid_x;
    std::uint32_t grid_y;
    std::uint32_t work_groups;
    std::uint32_t mip_count;
};

struct FfxFsr4MainConstants {
    float inv_upscale[2];
    float upscale_over_render[2];
    float render_over_upscale[2];
    float jitter[2];
    float motion_scale[2];
    float max_upscale[2];
    float max_render[2];
    std::uint32_t zero0[2];
    std::uint32_t upscale8[2];
    std::uint32_t reset;
    std::uint32_t render[2];
    float pre_exposure;
    float previous_pre_exposure;
    std::uint32_t sharpening;
    float sharpness;
    std::uint32_t zero1;
};
// Fourteen floats take 56 bytes and the twelve words after them 48, which gives 104 with no
// padding. Reordering members keeps this check quiet, so the order needs care of its own.
static_assert(sizeof(FfxFsr4MainConstants) == 104);

struct FfxFsr4AutoExposureConstants {
    std::uint32_t mip_count;
    std::uint32_t work_groups;
    std::uint32_t zero0[2];
    float inv_render[2];
    float pre_exposure;
    std::uint32_t zero1;
};
// Eight four-byte members, 32 bytes in all, with the zero members counted in.
static_assert(sizeof(FfxFsr4AutoExposureConstants) == 32);

struct FfxFsr4SharpenConstants {
    float attenuation;
    std::uint32_t attenuation_half2;
    std::uint32_t zero0[2];
    float pre_exposure;
    std::uint32_t zero1[3];
};
// One float, one word, two zeros, one float and three zeros also come to 32 bytes.
static_assert(sizeof(FfxFsr4SharpenConstants) == 32);

// Truncating float-to-half conversion of the sharpening block.
std::uint16_t ffxFsr4HalfFromFloatTruncating(float value);
FfxFsr4SharpenConstants ffxFsr4BuildSharpenConstants(float sharpness, float pre_exposure);
FfxFsr4MainConstants
ffxFsr4BuildMainConstants(const FfxApiDispatchDescUpscale& d, FfxApiDimensions2D render,
                          FfxApiDimensions2D upscale, FfxApiDimensions2D max_render,
                          FfxApiDimensions2D max_upscale, float previous_pre_exposure);

} // namespace Ffx

extern "C" {
// The backend arrives through its own call because the creation call below has no parameter for
// it.
void ffxFsr4V07SetBackendInterface(const Ffx::FfxInterface* backend);
std::uint32_t ffxFsr4V07CreateContext(void** context, Ffx::FfxApiHeader* desc);
std::uint32_t ffxFsr4V07DestroyContext(void** context);
std::uint32_t ffxFsr4V07Dispatch(void** context, const Ffx::FfxApiHeader* desc);
bool ffxFsr4V07BuildAssetSet(std::uint32_t preset, std::uint32_t width, std::uint32_t height,
                             Ffx::FfxFsr4AssetSet* out);
const char* ffxFsr4ModelPresetName(std::uint32_t preset);
bool ffxFsr4BuildDot4Schedule(std::uint32_t width, std::uint32_t height,
                              Ffx::FfxFsr4Dot4Schedule* out);
bool ffxFsr4BuildSpdSchedule(std::uint32_t width, std::uint32_t height,
                             Ffx::FfxFsr4SpdSchedule* out);
std::uint64_t ffxFsr4GetDot4ScratchSize(std::uint32_t width, std::uint32_t height);
}

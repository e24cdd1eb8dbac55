// The INT8 FSR 4 model "v07": internal resources, constant blocks, grids and
// the per-frame job list over the FSR 4 provider's callbacks.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_fsr4_v07.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_fsr4_vk.h"

namespace Ffx {
namespace {

// Runs an upscaler as a fixed chain of GPU compute jobs issued through a backend callback table.
// Creating a context allocates the internal resources and schedules their initial clears. Each
// dispatch then registers the caller's images, stages constants, schedules the jobs in dependency
// order, executes them and unregisters the images. The context carries state between frames: two
// history images that swap roles, the last pre-exposure and whether auto exposure ran. The backend
// table must be set before a context is created. Pure helper functions derive dispatch grids,
// constant blocks, buffer sizes and asset names from the image dimensions.
constexpr std::uint32_t kMaxWidth = 7680;
constexpr std::uint32_t kMaxHeight = 4320;
// RecordFrame requires the backend's weight blob to be exactly this long, because this many bytes
// are staged as the pre-pass's second constant buffer.
constexpr std::uint64_t kPrePassWeightsSize = 1024;
constexpr std::uint32_t kScratchStorageId = 11;

// The internal resources, in creation sequence.
enum Internal : std::uint32_t {
    kScratch,
    kWeights,
    kColourHistory,
    kHistoryA,
    kHistoryB,
    kIntermediate,
    kSharpenSource,
    kExposure,
    kReductionCounter,
    kLuminance,
    kInternalCount,
};

// Allocated with calloc and released with free, so no constructor or destructor runs. Keep the
// members plain data that is valid when zeroed.
struct Context {
    // A copy of the global table taken at creation, so a later ffxFsr4V07SetBackendInterface call
    // does not replace the callbacks of a live context.
    FfxInterface backend;
    std::uint32_t effect_id;
    FfxApiDimensions2D max_render;
    FfxApiDimensions2D max_upscale;
    std::uint32_t flags;
    bool backend_ready;
    std::uint32_t resources[kInternalCount];
    // Either 0 or 1: which history image is read this frame, the other being written. It flips
    // only after a successful dispatch.
    std::uint32_t history_index;
    float previous_pre_exposure;
    // Tells the next frame that the exposure image holds a computed value, which must be cleared
    // back to 1 if auto exposure has since been switched off.
    bool previous_auto_exposure;
    // Set as the last step of creation, and required by Dispatch along with backend_ready.
    bool ready;
};

FfxInterface g_backend{};
bool g_backend_set = false;

// What a job binds: the frame's resources are resolved per dispatch.
enum class Slot : std::uint8_t {
    Colour,
    Depth,
    Motion,
    Output,
    ColourHistory,
    HistoryRead,  // history image read this frame
    HistoryWrite, // the other one
    Intermediate,
    SharpenSource,
    PostTarget, // sharpen source when sharpening, else the output
    Exposure,
    ReductionCounter,
    Luminance,
};

struct Binding {
    std::uint8_t index; // read texture n, or storage texture n (binding 21 + n)
    Slot slot;
};

// Static description of one job. read_count and storage_count are the texture counts declared to
// the pipeline, while read_n and storage_n say how many entries of the binding lists are filled.
// The declared counts can be larger: the pre-pass declares 7 read textures but binds indices 0 to
// 4 and 6, leaving index 5 at -1.
struct JobRow {
    std::uint32_t kind;
    std::uint32_t read_count, storage_count, storage_buffers, constant_buffers;
    Binding reads[6];
    std::uint32_t read_n;
    Binding storage[3];
    std::uint32_t storage_n;
};

// Writes the exposure image that the pre, post and sharpen passes read, so it has to be scheduled
// ahead of them.
constexpr JobRow kAutoExposure{
    15, 1,
    3,  0,
    1,  {{0, Slot::Colour}},
    1,  {{0, Slot::ReductionCounter}, {1, Slot::Luminance}, {2, Slot::Exposure}},
    3};
// Reads last frame's colour history and history image, and fills the intermediate image that the
// post pass reads. Its two constant buffers are the main constants and the weights, in that order.
constexpr JobRow kPrePass{0,
                          7,
                          4,
                          1,
                          2,
                          {{0, Slot::ColourHistory},
                           {1, Slot::Motion},
                           {2, Slot::Depth},
                           {3, Slot::Colour},
                           {4, Slot::HistoryRead},
                           {6, Slot::Exposure}},
                          6,
                          {{3, Slot::Intermediate}},
                          1};
// Overwrites the single colour history image in place, which is why it must come after the
// pre-pass has read it. The history images avoid that constraint by using a separate write target.
constexpr JobRow kPostPass{
    13, 10,
    7,  1,
    1,  {{3, Slot::Colour}, {6, Slot::Exposure}, {9, Slot::Intermediate}},
    3,  {{1, Slot::ColourHistory}, {2, Slot::PostTarget}, {6, Slot::HistoryWrite}},
    3};
constexpr JobRow kSharpen{
    14, 19, 12, 0, 1, {{6, Slot::Exposure}, {18, Slot::SharpenSource}}, 2, {{11, Slot::Output}}, 1};

struct Frame {
    std::int32_t colour, depth, motion, output;
    bool sharpening;
};

// Maps a slot to a backend resource index for this frame. With history_index 0, HistoryRead gives
// kHistoryA and HistoryWrite gives kHistoryB; with 1 they swap. PostTarget sends the post pass
// straight to the output when no sharpening job follows.
std::int32_t Resolve(const Context& c, const Frame& f, Slot slot) {
    switch (slot) {
    case Slot::Colour:
        return f.colour;
    case Slot::Depth:
        return f.depth;
    case Slot::Motion:
        return f.motion;
    case Slot::Output:
        return f.output;
    case Slot::ColourHistory:
        return c.resources[kColourHistory];
    case Slot::HistoryRead:
        return c.resources[kHistoryA + c.history_index];
    case Slot::HistoryWrite:
        return c.resources[kHistoryA + (1 - c.history_index)];
    case Slot::Intermediate:
        return c.resources[kIntermediate];
    case Slot::SharpenSource:
        return c.resources[kSharpenSource];
    case Slot::PostTarget:
        return f.sharpening ? c.resources[kSharpenSource] : f.output;
    case Slot::Exposure:
        return c.resources[kExposure];
    case Slot::ReductionCounter:
        return c.resources[kReductionCounter];
    case Slot::Luminance:
        return c.resources[kLuminance];
    }
    return -1;
}

// Builds the common part of a compute job. Pipeline ids are the job kind plus one, so kind 0 uses
// pipeline 1 and kind 15 uses pipeline 16.
FfxGpuJobDescription ComputeJob(std::uint32_t kind, std::uint32_t x, std::uint32_t y) {
    FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_COMPUTE;
    auto& cj = job.computeJobDescriptor;
    cj.pipeline.pipeline = kind + 1;
    cj.dimensions[0] = x;
    cj.dimensions[1] = y;
    cj.dimensions[2] = 1;
    // A zeroed index would name resource 0, so binding entries start at -1 and the callers
    // overwrite just those they use.
    for (auto& r : cj.readTextures) {
        r.internalIndex = -1;
    }
    for (auto& r : cj.storageTextures) {
        r.internalIndex = -1;
    }
    for (auto& r : cj.readBuffers) {
        r.internalIndex = -1;
    }
    for (auto& r : cj.storageBuffers) {
        r.internalIndex = -1;
    }
    return job;
}

// Expands a JobRow into a job. cbs must point to at least row.constant_buffers staged entries; the
// post pass is handed the pre-pass's two-element array and takes only the first.
FfxGpuJobDescription FullJob(const Context& c, const Frame& f, const JobRow& row, std::uint32_t x,
                             std::uint32_t y, const FfxConstantBuffer* cbs) {
    FfxGpuJobDescription job = ComputeJob(row.kind, x, y);
    auto& cj = job.computeJobDescriptor;
    cj.pipeline.readTextureCount = row.read_count;
    cj.pipeline.storageTextureCount = row.storage_count;
    cj.pipeline.storageBufferCount = row.storage_buffers;
    cj.pipeline.constantBufferCount = row.constant_buffers;
    for (std::uint32_t i = 0; i < row.read_n; ++i) {
        cj.readTextures[row.reads[i].index].internalIndex = Resolve(c, f, row.reads[i].slot);
    }
    for (std::uint32_t i = 0; i < row.storage_n; ++i) {
        cj.storageTextures[row.storage[i].index].internalIndex = Resolve(c, f, row.storage[i].slot);
    }
    // Among the rows above, the pre and post passes set this. It gives them the same scratch
    // buffer as the network jobs, so data can pass between the image stages and the network
    // stages.
    if (row.storage_buffers == 1) {
        cj.pipeline.storageBufferIdentifiers[0] = kScratchStorageId;
        cj.storageBuffers[0].internalIndex = static_cast<std::int32_t>(c.resources[kScratch]);
    }
    for (std::uint32_t i = 0; i < row.constant_buffers; ++i) {
        cj.constantBuffers[i] = cbs[i];
    }
    return job;
}

// Network passes bind no textures or constant buffers. They read scratch and weights and write
// scratch, so results travel from pass to pass inside one buffer and the scheduling order matters.
FfxGpuJobDescription NetworkJob(const Context& c, std::uint32_t kind, std::uint32_t x,
                                std::uint32_t y) {
    FfxGpuJobDescription job = ComputeJob(kind, x, y);
    auto& cj = job.computeJobDescriptor;
    cj.pipeline.readBufferCount = 2;
    cj.pipeline.storageBufferCount = 2;
    const auto scratch = static_cast<std::int32_t>(c.resources[kScratch]);
    cj.readBuffers[0].internalIndex = scratch;
    cj.readBuffers[1].internalIndex = static_cast<std::int32_t>(c.resources[kWeights]);
    cj.storageBuffers[0].internalIndex = scratch;
    cj.storageBuffers[1].internalIndex = scratch;
    return job;
}

// Sets the first channel to value; the other channels stay zero from the value-initialised job.
FfxGpuJobDescription ClearJob(std::uint32_t target, float value) {
    FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
    job.clearJobDescriptor.color[0] = value;
    job.clearJobDescriptor.target.internalIndex = static_cast<std::int32_t>(target);
    return job;
}

// Returns the first header of the wanted type, starting with desc itself, or null. The limit of 64
// links makes the search end even if the chain loops back on itself.
const FfxApiHeader* FindInChain(const FfxApiHeader* desc, std::uint64_t type) {
    for (int depth = 0; desc != nullptr && depth < 64; desc = desc->pNext, ++depth) {
        if (desc->type == type) {
            return desc;
        }
    }
    return nullptr;
}

// Writes *index only on success, so a failed creation leaves the caller's entry unchanged.
FfxErrorCode CreateResource(Context& c, const FfxCreateResourceDescription& d,
                            std::uint32_t* index) {
    FfxResourceInternal out{-1};
    const FfxErrorCode e = c.backend.fpCreateResource(&c.backend, &d, c.effect_id, &out);
    if (e == FFX_OK) {
        *index = static_cast<std::uint32_t>(out.internalIndex);
    }
    return e;
}

// Creates the resources at the maximum upscale size, so dispatches with smaller sizes reuse them.
// On failure it returns at once without undoing earlier creations; the caller then destroys the
// backend context.
bool CreateInternalResources(Context& c) {
    const std::uint32_t w = c.max_upscale.width;
    const std::uint32_t h = c.max_upscale.height;
    std::uint64_t init_size = 0;
    const void* init = ffxFsr4VkGetModelInitializer(&c.backend, &init_size);
    const std::uint64_t scratch = ffxFsr4GetDot4ScratchSize(w, h);
    // The initializer size must fit in 32 bits, and a scratch size of 0 means the dimensions are
    // outside the supported range.
    if (init == nullptr || init_size == 0 || init_size >= (1ull << 32) || scratch == 0) {
        return false;
    }
    constexpr std::uint32_t kBuf = FFX_RESOURCE_TYPE_BUFFER;
    constexpr std::uint32_t kTex = FFX_RESOURCE_TYPE_TEXTURE2D;
    // Entries follow the order of Internal, because the loop below stores result i in
    // resources[i]. The luminance image has one texel per 16x16 block, rounded up: 3840x2160 gives
    // 240x135.
    const FfxCreateResourceDescription descs[kInternalCount] = {
        {kBuf, 0, 0, 0, nullptr, scratch},
        {kBuf, 0, 0, 0, init, init_size},
        {kTex, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, w, h, nullptr, 0},
        {kTex, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, w, h, nullptr, 0},
        {kTex, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, w, h, nullptr, 0},
        {kTex, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, w, h, nullptr, 0},
        {kTex, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, w, h, nullptr, 0},
        {kTex, FFX_SURFACE_FORMAT_R32_FLOAT, 2, 1, nullptr, 0},
        {kTex, FFX_SURFACE_FORMAT_R32_UINT, 1, 1, nullptr, 0},
        {kTex, FFX_SURFACE_FORMAT_R32_FLOAT, (w + 15) / 16, (h + 15) / 16, nullptr, 0},
    };
    for (std::uint32_t i = 0; i < kInternalCount; ++i) {
        if (CreateResource(c, descs[i], &c.resources[i]) != FFX_OK) {
            return false;
        }
    }
    // The first frame reads the colour history and a history image before any pass has written
    // them, so they need defined contents. These clears are scheduled here, while the execute call
    // is made in RecordFrame.
    for (const Internal r :
         {kColourHistory, kHistoryA, kHistoryB, kIntermediate, kSharpenSource, kReductionCounter}) {
        const FfxGpuJobDescription job = ClearJob(c.resources[r], 0.0f);
        if (c.backend.fpScheduleGpuJob(&c.backend, &job) != FFX_OK) {
            return false;
        }
    }
    // Exposure starts at 1 instead of 0, because with auto exposure off no job writes it and the
    // passes still read it.
    const FfxGpuJobDescription exposure = ClearJob(c.resources[kExposure], 1.0f);
    return c.backend.fpScheduleGpuJob(&c.backend, &exposure) == FFX_OK;
}

// Registers a caller-owned image for the current frame. A null resource is refused before the
// backend is called.
FfxErrorCode Register(Context& c, const FfxApiResource& r, std::int32_t* index) {
    if (r.resource == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    FfxResourceInternal out{-1};
    const FfxErrorCode e = c.backend.fpRegisterResource(&c.backend, &r, c.effect_id, &out);
    *index = out.internalIndex;
    return e;
}

FfxErrorCode Stage(Context& c, const void* data, std::uint32_t size, FfxConstantBuffer* out) {
    return c.backend.fpStageConstantBufferData(&c.backend, data, size, out);
}

FfxErrorCode Schedule(Context& c, const FfxGpuJobDescription& job) {
    return c.backend.fpScheduleGpuJob(&c.backend, &job);
}

// Records and executes one frame. It returns at the first error without cleaning up, and Dispatch
// then unregisters the images. It reads the context's previous-frame values but does not change
// them, so Dispatch can update them after success.
FfxErrorCode RecordFrame(Context& c, const FfxApiDispatchDescUpscale& d, FfxApiDimensions2D render,
                         FfxApiDimensions2D upscale, const FfxFsr4Dot4Schedule& grid) {
    Frame f{-1, -1, -1, -1, d.enableSharpening};
    for (auto [res, index] :
         {std::pair{&d.color, &f.colour}, std::pair{&d.depth, &f.depth},
          std::pair{&d.motionVectors, &f.motion}, std::pair{&d.output, &f.output}}) {
        if (const FfxErrorCode e = Register(c, *res, index); e != FFX_OK) {
            return e;
        }
    }
    // Zero, negative and NaN values all fail the comparison and become 1.
    // ffxFsr4BuildMainConstants and Dispatch apply the same rule, and the three must agree.
    const float pre_exposure = d.preExposure > 0.0f ? d.preExposure : 1.0f;
    const FfxFsr4MainConstants main = ffxFsr4BuildMainConstants(
        d, render, upscale, c.max_render, c.max_upscale, c.previous_pre_exposure);
    std::uint64_t weights_size = 0;
    const void* weights = ffxFsr4VkGetPrePassWeights(&c.backend, &weights_size);
    if (weights == nullptr || weights_size != kPrePassWeightsSize) {
        return FFX_ERROR_INVALID_SIZE;
    }
    FfxConstantBuffer pre_cbs[2];
    if (const FfxErrorCode e = Stage(c, &main, sizeof(main), &pre_cbs[0]); e != FFX_OK) {
        return e;
    }
    if (const FfxErrorCode e = Stage(c, weights, kPrePassWeightsSize, &pre_cbs[1]); e != FFX_OK) {
        return e;
    }
    if (d.enableAutoExposure) {
        FfxFsr4SpdSchedule spd;
        if (!ffxFsr4BuildSpdSchedule(render.width, render.height, &spd)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        const FfxFsr4AutoExposureConstants ae{
            spd.mip_count, spd.work_groups,
            {0, 0},        {1.0f / float(render.width), 1.0f / float(render.height)},
            pre_exposure,  0};
        FfxConstantBuffer cb;
        if (const FfxErrorCode e = Stage(c, &ae, sizeof(ae), &cb); e != FFX_OK) {
            return e;
        }
        if (const FfxErrorCode e =
                Schedule(c, FullJob(c, f, kAutoExposure, spd.grid_x, spd.grid_y, &cb));
            e != FFX_OK) {
            return e;
        }
    } else if (c.previous_auto_exposure) {
        if (const FfxErrorCode e = Schedule(c, ClearJob(c.resources[kExposure], 1.0f));
            e != FFX_OK) {
            return e;
        }
    }
    if (const FfxErrorCode e =
            Schedule(c, FullJob(c, f, kPrePass, grid.grid_x[0], grid.grid_y[0], pre_cbs));
        e != FFX_OK) {
        return e;
    }
    // Kinds 1 to 12 must be scheduled in ascending order between the pre and post passes, as they
    // all work in the shared scratch buffer.
    for (std::uint32_t kind = 1; kind <= 12; ++kind) {
        if (const FfxErrorCode e =
                Schedule(c, NetworkJob(c, kind, grid.grid_x[kind], grid.grid_y[kind]));
            e != FFX_OK) {
            return e;
        }
    }
    if (const FfxErrorCode e =
            Schedule(c, FullJob(c, f, kPostPass, grid.grid_x[13], grid.grid_y[13], pre_cbs));
        e != FFX_OK) {
        return e;
    }
    // Must use the same flag as Frame::sharpening. That flag made the post pass write to the
    // sharpen source, and this job is what then fills the output.
    if (d.enableSharpening) {
        const FfxFsr4SharpenConstants sharpen =
            ffxFsr4BuildSharpenConstants(d.sharpness, pre_exposure);
        FfxConstantBuffer cb;
        if (const FfxErrorCode e = Stage(c, &sharpen, sizeof(sharpen), &cb); e != FFX_OK) {
            return e;
        }
        if (const FfxErrorCode e =
                Schedule(c, FullJob(c, f, kSharpen, grid.grid_x[14], grid.grid_y[14], &cb));
            e != FFX_OK) {
            return e;
        }
    }
    if (const FfxErrorCode e = c.backend.fpExecuteGpuJobs(&c.backend, d.commandList, c.effect_id);
        e != FFX_OK) {
        return e;
    }
    // The registrations last for one frame, so the caller's images are released once the jobs have
    // been executed.
    return c.backend.fpUnregisterResources(&c.backend, d.commandList, c.effect_id);
}

// Division rounded up. The sum cannot wrap for the values used here, which are at most 7680 plus
// 511.
std::uint32_t Ceil(std::uint32_t a, std::uint32_t b) {
    return (a + b - 1) / b;
}

bool InRange(std::uint32_t w, std::uint32_t h) {
    return w >= 1 && w <= kMaxWidth && h >= 1 && h <= kMaxHeight;
}

constexpr const char* kPresetNames[6] = {"native",      "quality",   "balanced",
                                         "performance", "ultraperf", "drs"};

} // namespace

// Converts a float to half-precision bits by dropping the extra mantissa bits instead of rounding.
// For example, 0.25 has exponent -2, so the result is 13 << 10, or 0x3400.
std::uint16_t ffxFsr4HalfFromFloatTruncating(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const std::uint32_t exponent = (bits >> 23) & 0xff;
    const std::uint32_t mantissa = bits & 0x7fffff;
    if (exponent == 0xff) {
        // NaN keeps a non-zero (quiet) payload; infinity stays infinity.
        return static_cast<std::uint16_t>(sign | 0x7c00u |
                                          (mantissa != 0 ? 0x200u | (mantissa >> 13) : 0u));
    }
    const int e = static_cast<int>(exponent) - 127;
    // Values of 65536 and above become infinity. Anything just below has exponent 15 and truncates
    // to at most 0x7bff, which is 65504.
    if (e > 15) {
        return static_cast<std::uint16_t>(sign | 0x7c00u);
    }
    if (e >= -14) {
        return sign | static_cast<std::uint16_t>(((e + 15) << 10) | (mantissa >> 13));
    }
    // Results below 2^-14 are half subnormals, counted in units of 2^-24. The implicit leading one
    // is restored and shifted into place: 2^-15 gives shift 14, and 0x800000 >> 14 is 512.
    const int shift = -(e + 1);
    // Input too small for a half collapses to signed zero. Returning here also keeps the shift
    // below the 32-bit width, past which it would be undefined.
    if (exponent == 0 || shift > 24) {
        return sign;
    }
    return sign | static_cast<std::uint16_t>((0x800000u | mantissa) >> shift);
}

// Maps sharpness 0..1 to an attenuation of 2^-(2 - 2s): 0 gives 0.25, 0.5 gives 0.5 and 1 gives 1.
// The second field holds the half-precision form in both 16-bit halves, so 1 packs as 0x3c003c00.
FfxFsr4SharpenConstants ffxFsr4BuildSharpenConstants(float sharpness, float pre_exposure) {
    // NaN is replaced first because std::clamp would pass it through, its comparisons all being
    // false.
    const float s = std::clamp(std::isnan(sharpness) ? 0.0f : sharpness, 0.0f, 1.0f);
    const float attenuation = std::exp2(-(2.0f - 2.0f * s));
    const std::uint32_t half = ffxFsr4HalfFromFloatTruncating(attenuation);
    return {attenuation, half | (half << 16), {0, 0}, pre_exposure, {0, 0, 0}};
}

// Both r and u must be non-zero, since they are used as divisors; Dispatch checks this before
// recording. The raw sharpness is copied here, while ffxFsr4BuildSharpenConstants clamps its own.
FfxFsr4MainConstants ffxFsr4BuildMainConstants(const FfxApiDispatchDescUpscale& d,
                                               FfxApiDimensions2D r, FfxApiDimensions2D u,
                                               FfxApiDimensions2D max_render,
                                               FfxApiDimensions2D max_upscale,
                                               float previous_pre_exposure) {
    const auto f = [](std::uint32_t v) { return static_cast<float>(v); };
    FfxFsr4MainConstants m{};
    m.inv_upscale[0] = 1.0f / f(u.width);
    m.inv_upscale[1] = 1.0f / f(u.height);
    m.upscale_over_render[0] = f(u.width) / f(r.width);
    m.upscale_over_render[1] = f(u.height) / f(r.height);
    m.render_over_upscale[0] = f(r.width) / f(u.width);
    m.render_over_upscale[1] = f(r.height) / f(u.height);
    m.jitter[0] = d.jitterOffset.x;
    m.jitter[1] = d.jitterOffset.y;
    // Scaled by the render size, so a motionVectorScale equal to the render width becomes 1.
    m.motion_scale[0] = d.motionVectorScale.x / f(r.width);
    m.motion_scale[1] = d.motionVectorScale.y / f(r.height);
    m.max_upscale[0] = f(max_upscale.width);
    m.max_upscale[1] = f(max_upscale.height);
    m.max_render[0] = f(max_render.width);
    m.max_render[1] = f(max_render.height);
    // Rounds up to a multiple of 8 as ffxFsr4BuildDot4Schedule does, so the constants and the
    // grids describe the same padded area: 1366 becomes 1368.
    m.upscale8[0] = (u.width + 7) & ~7u;
    m.upscale8[1] = (u.height + 7) & ~7u;
    m.reset = d.reset ? 1 : 0;
    m.render[0] = r.width;
    m.render[1] = r.height;
    m.pre_exposure = d.preExposure > 0.0f ? d.preExposure : 1.0f;
    m.previous_pre_exposure = previous_pre_exposure;
    m.sharpening = d.enableSharpening ? 1 : 0;
    m.sharpness = d.sharpness;
    return m;
}

} // namespace Ffx

using namespace Ffx;

// Passing null clears the stored table, after which context creation fails until a new one is set.
void ffxFsr4V07SetBackendInterface(const FfxInterface* backend) {
    g_backend_set = backend != nullptr;
    g_backend = backend ? *backend : FfxInterface{};
}

// Builds a context and hands it out through *handle, which is written only on success. Each
// failure path releases what was acquired up to that point.
std::uint32_t ffxFsr4V07CreateContext(void** handle, FfxApiHeader* desc) {
    if (handle == nullptr || desc == nullptr) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    if (!g_backend_set) {
        return FFX_API_RETURN_ERROR;
    }
    const auto* create = reinterpret_cast<const FfxApiCreateContextDescUpscale*>(
        FindInChain(desc, FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE));
    // The upscale size is range-checked because it drives the internal allocations. The render
    // size need only be non-zero here and serves as the upper limit for later dispatches.
    if (create == nullptr || create->maxRenderSize.width == 0 ||
        create->maxRenderSize.height == 0 ||
        !InRange(create->maxUpscaleSize.width, create->maxUpscaleSize.height)) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    auto* c = static_cast<Context*>(std::calloc(1, sizeof(Context)));
    if (c == nullptr) {
        return FFX_API_RETURN_ERROR;
    }
    c->backend = g_backend;
    c->max_render = create->maxRenderSize;
    c->max_upscale = create->maxUpscaleSize;
    c->flags = create->flags;
    c->backend_ready = true;
    if (c->backend.fpCreateBackendContext(&c->backend, kFsr4EffectId, nullptr, &c->effect_id) !=
        FFX_OK) {
        std::free(c);
        return FFX_API_RETURN_ERROR;
    }
    if (!CreateInternalResources(*c)) {
        // Resources created before the failure are not released one by one; destroying the backend
        // context is the only cleanup call made for them.
        c->backend.fpDestroyBackendContext(&c->backend, c->effect_id);
        std::free(c);
        return FFX_API_RETURN_ERROR;
    }
    c->history_index = 0;
    c->previous_pre_exposure = 1.0f;
    c->previous_auto_exposure = false;
    c->ready = true;
    *handle = c;
    return FFX_API_RETURN_OK;
}

// Clears *handle after freeing, so a second call through the same pointer returns a parameter
// error instead of freeing twice.
std::uint32_t ffxFsr4V07DestroyContext(void** handle) {
    if (handle == nullptr || *handle == nullptr) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    auto* c = static_cast<Context*>(*handle);
    if (c->backend_ready) {
        c->backend.fpDestroyBackendContext(&c->backend, c->effect_id);
    }
    std::free(c);
    *handle = nullptr;
    return FFX_API_RETURN_OK;
}

// Validates the request, records the frame and then advances the per-frame state. A failed frame
// leaves that state as it was, so the next one reads the same history image again.
std::uint32_t ffxFsr4V07Dispatch(void** handle, const FfxApiHeader* desc) {
    if (handle == nullptr || *handle == nullptr || desc == nullptr) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    auto& c = *static_cast<Context*>(*handle);
    if (!c.backend_ready || !c.ready) {
        return FFX_API_RETURN_ERROR;
    }
    const auto* d = reinterpret_cast<const FfxApiDispatchDescUpscale*>(
        FindInChain(desc, FFX_API_DISPATCH_DESC_TYPE_UPSCALE));
    if (d == nullptr || d->commandList == nullptr) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    // Width and height fall back to the context maximum independently, so a zero in one does not
    // discard the other.
    const FfxApiDimensions2D upscale{
        d->upscaleSize.width ? d->upscaleSize.width : c.max_upscale.width,
        d->upscaleSize.height ? d->upscaleSize.height : c.max_upscale.height};
    const FfxApiDimensions2D render = d->renderSize;
    FfxFsr4Dot4Schedule grid;
    if (render.width == 0 || render.height == 0 || render.width > c.max_render.width ||
        render.height > c.max_render.height || upscale.width > c.max_upscale.width ||
        upscale.height > c.max_upscale.height ||
        !ffxFsr4BuildDot4Schedule(upscale.width, upscale.height, &grid)) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    if (RecordFrame(c, *d, render, upscale, grid) != FFX_OK) {
        // RecordFrame may have stopped after registering some or all of the caller's images, so
        // they are released here.
        c.backend.fpUnregisterResources(&c.backend, d->commandList, c.effect_id);
        return FFX_API_RETURN_ERROR;
    }
    // These updates must follow RecordFrame, which still needs the previous frame's values for its
    // constants, exposure reset and history selection.
    c.previous_pre_exposure = d->preExposure > 0.0f ? d->preExposure : 1.0f;
    c.previous_auto_exposure = d->enableAutoExposure;
    c.history_index = 1 - c.history_index;
    return FFX_API_RETURN_OK;
}

// Fills names in a fixed order: 0 pre, 1 to 12 network passes, 13 post, 14 initializers, 15
// pre-pass weights, 16 and 17 the shared shaders. Entries 14 and 15 are therefore not job kinds 14
// and 15. Rejected arguments leave *out untouched, while a name that does not fit clears it.
bool ffxFsr4V07BuildAssetSet(std::uint32_t preset, std::uint32_t width, std::uint32_t height,
                             FfxFsr4AssetSet* out) {
    if (preset >= 6 || out == nullptr || !InRange(width, height) ||
        std::strcmp(ffxFsr4ModelPresetName(preset), "unknown") == 0) {
        return false;
    }
    *out = {};
    out->preset = preset;
    // Exceeding either limit moves to the next tier, so 2560x1440 selects "2160" and exactly
    // 1920x1080 stays at "1080".
    const char* tier = width > 3840 || height > 2160   ? "4320"
                       : width > 1920 || height > 1080 ? "2160"
                                                       : "1080";
    // Copies the four digits and the terminating zero.
    std::memcpy(out->tier, tier, 5);
    const char* name = ffxFsr4ModelPresetName(preset);
    const auto put = [](std::uint32_t, int written) {
        // snprintf returns the length the full name needs, so a result equal to or above the
        // buffer size means it was cut short.
        return written >= 0 && written < static_cast<int>(kFsr4AssetNameSize);
    };
    bool ok = put(0, std::snprintf(out->names[0], kFsr4AssetNameSize,
                                   "fsr4_model_v07_i8_%s_%s_pre.spv", name, tier));
    for (std::uint32_t pass = 1; pass <= 12; ++pass) {
        ok = ok && put(pass, std::snprintf(out->names[pass], kFsr4AssetNameSize,
                                           "fsr4_model_v07_i8_%s_%s_pass%u.spv", name, tier, pass));
    }
    ok = ok && put(13, std::snprintf(out->names[13], kFsr4AssetNameSize,
                                     "fsr4_model_v07_i8_%s_%s_post.spv", name, tier));
    // The initializers and pre-pass weights depend on the preset but not on the resolution tier,
    // so their names leave the tier out.
    ok = ok && put(14, std::snprintf(out->names[14], kFsr4AssetNameSize,
                                     "fsr4_model_v07_i8_%s_initializers.bin", name));
    ok = ok && put(15, std::snprintf(out->names[15], kFsr4AssetNameSize,
                                     "fsr4_model_v07_i8_%s_pre_weights.bin", name));
    ok = ok && put(16, std::snprintf(out->names[16], kFsr4AssetNameSize, "rcas.spv"));
    ok = ok && put(17, std::snprintf(out->names[17], kFsr4AssetNameSize, "spd_auto_exposure.spv"));
    if (!ok) {
        *out = {};
    }
    return ok;
}

const char* ffxFsr4ModelPresetName(std::uint32_t preset) {
    return preset < 6 ? kPresetNames[preset] : "unknown";
}

// Fills the thread-group grid for kinds 0 to 14; kind 15 gets its grid from
// ffxFsr4BuildSpdSchedule. For 1920x1080, kind 0 gets 120x68, kind 1 gets 15x540 and kind 6 gets
// 4x135.
bool ffxFsr4BuildDot4Schedule(std::uint32_t width, std::uint32_t height, FfxFsr4Dot4Schedule* out) {
    if (out == nullptr || !InRange(width, height)) {
        return false;
    }
    const std::uint32_t w8 = (width + 7) & ~7u;
    const std::uint32_t h8 = (height + 7) & ~7u;
    // (kind range, x divisor, y: 0 = ceil(h8 / 64), else h8 / value)
    struct Row {
        std::uint32_t first, last, x_div, y_div;
    };
    // The ranges must cover 0 to 14 without gaps, as nothing else initialises the grid entries.
    // Kinds 1 to 12 form a near-symmetric sequence, with row divisors rising to 8 and falling back
    // to 2.
    constexpr Row kRows[] = {{0, 0, 16, 16}, {1, 2, 128, 2},   {3, 5, 256, 4},   {6, 8, 512, 8},
                             {9, 9, 64, 64}, {10, 11, 256, 4}, {12, 12, 128, 2}, {13, 14, 16, 16}};
    out->width8 = w8;
    out->height8 = h8;
    for (const Row& row : kRows) {
        for (std::uint32_t k = row.first; k <= row.last; ++k) {
            out->grid_x[k] = Ceil(w8, row.x_div);
            // The square-tiled passes round up; the row-strip passes divide exactly (h8 % 8 == 0).
            out->grid_y[k] = row.y_div >= 16 ? Ceil(h8, row.y_div) : h8 / row.y_div;
        }
    }
    return true;
}

// Sizes the auto-exposure job from the render size, with one group per 64x64 tile. A 1920x1080
// input gives 30x17, or 510 groups, and 10 mips.
bool ffxFsr4BuildSpdSchedule(std::uint32_t width, std::uint32_t height, FfxFsr4SpdSchedule* out) {
    if (out == nullptr || width == 0 || height == 0) {
        return false;
    }
    // Widened to 64 bits so that neither the rounding nor the product below can wrap for very
    // large inputs.
    const std::uint64_t gx = (std::uint64_t{width} + 63) / 64;
    const std::uint64_t gy = (std::uint64_t{height} + 63) / 64;
    if (gx * gy > UINT32_MAX) {
        return false;
    }
    const std::uint32_t larger = std::max(width, height);
    out->grid_x = static_cast<std::uint32_t>(gx);
    out->grid_y = static_cast<std::uint32_t>(gy);
    out->work_groups = static_cast<std::uint32_t>(gx * gy);
    // This is the floor of log2 of the larger side, capped at 12: 1920 has a bit width of 11 and
    // gives 10. A 1x1 image gives 0.
    out->mip_count = larger < 2 ? 0 : std::min<std::uint32_t>(std::bit_width(larger) - 1, 12);
    return true;
}

// Returns a fixed size per resolution tier, using the same limits as ffxFsr4V07BuildAssetSet; the
// two must be changed together. A result of 0 marks unsupported dimensions and makes context
// creation fail.
std::uint64_t ffxFsr4GetDot4ScratchSize(std::uint32_t width, std::uint32_t height) {
    if (!InRange(width, height)) {
        return 0;
    }
    if (width <= 1920 && height <= 1080) {
        return 20'880'256;
    }
    if (width <= 3840 && height <= 2160) {
        return 83'232'256;
    }
    return 332'352'256;
}

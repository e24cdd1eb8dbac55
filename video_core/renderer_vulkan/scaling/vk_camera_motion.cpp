/*
 * Keeps the camera of the current and the previous frame and records the compute dispatch that
 * turns depth into motion vectors. OnConstants takes the first block of a frame that passes its
 * tests and moves the camera held so far into the prev_ fields. OnDisplayPass ends the frame: it
 * may draw the debug overlay, then clears constants_seen so that the next camera can be taken.
 * RecordMotion and the query methods read this state without testing valid or prev_valid, so that
 * is left to their caller.
 */
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "scaling/camera_motion_comp.h"
#include "host/switch_rules.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/scaling/vk_object_motion.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Float indices in the camera block.
constexpr u32 ReciprocalAt = 1;
constexpr u32 WidthAt = 4;
constexpr u32 HeightAt = 5;
constexpr u32 ViewAt = 8;
constexpr u32 InverseViewAt = 180;
// Counted from 52 in rows of four, these are entries (0,0), (1,1), (2,2) and (2,3), as 63 is 52 +
// 11. They fill proj[0] to proj[3] in this order, which VerticalFov and Near depend on.
constexpr std::array<u32, 4> ProjectionAt{52, 57, 62, 63};
constexpr float ReciprocalTolerance = 0.001f;
constexpr u32 GroupSize = 8;

bool DebugSwitch() {
    return Host::SwitchOn(std::getenv("TARVEX_DEBUG_MOTION"), Host::SwitchRule::BeginsWithOne);
}

// Camera motion is wanted unless the upscaler is switched off by name.
bool ActiveSwitch() {
    const char* upscaler = std::getenv("TARVEX_UPSCALER");
    return upscaler == nullptr || std::strcmp(upscaler, "none") != 0;
}

CameraMotion::Rows ReadRows(std::span<const float, CameraMotion::BlockFloats> block, u32 at) {
    CameraMotion::Rows rows{};
    for (u32 r = 0; r < 3; ++r) {
        std::copy_n(block.begin() + at + 4 * r, 4, rows[r].begin());
    }
    return rows;
}

// A render size in pixels: finite, at least the minimum, clamped to what
// a u32 holds before the conversion.
std::optional<u32> RenderExtent(float value) {
    if (!std::isfinite(value) || !(value >= CameraMotion::MinRenderSize)) {
        return std::nullopt;
    }
    // The minimum is taken in double because a float cannot hold 4294967295: it would round up to
    // 4294967296, one too large for a u32. The fraction is dropped, so 1919.5 gives 1919.
    return u32(std::min(double(value), 4294967295.0));
}

// A projection scale that can divide: finite and non-zero.
bool UsableScale(float value) {
    return std::isfinite(value) && value != 0.0f;
}

// Every term the motion pass reads: the view, its inverse and the four
// projection terms.
bool TermsFinite(std::span<const float, CameraMotion::BlockFloats> block) {
    const auto finite = [&](u32 at, u32 count) {
        return std::all_of(block.begin() + at, block.begin() + at + count,
                           [](float v) { return std::isfinite(v); });
    };
    return finite(ViewAt, 12) && finite(InverseViewAt, 12) &&
           std::all_of(ProjectionAt.begin(), ProjectionAt.end(),
                       [&](u32 at) { return std::isfinite(block[at]); });
}

} // namespace

CameraMotion::CameraMotion(const Instance& instance_, Scheduler& scheduler_)
    : CameraMotion(instance_, scheduler_, ImageLookup{}, nullptr) {
}

// Liveness is asked before the image is fetched, so a stale slot gives null. Both lambdas hold the
// texture cache by reference, so it must outlive this object.
CameraMotion::CameraMotion(const Instance& instance_, Scheduler& scheduler_,
                           VideoCore::TextureCache& texture_cache, Runtime& runtime_)
    : CameraMotion(
          instance_, scheduler_,
          [&texture_cache](Common::SlotId slot) -> VideoCore::Image* {
              return texture_cache.IsImageLive(VideoCore::ImageId{slot})
                         ? &texture_cache.GetImage(VideoCore::ImageId{slot})
                         : nullptr;
          },
          &runtime_) {
    touch = [&texture_cache](VideoCore::Image& image) { texture_cache.TouchImage(image); };
}

CameraMotion::CameraMotion(const Instance& instance_, Scheduler& scheduler_, ImageLookup lookup_,
                           Runtime& runtime_)
    : CameraMotion(instance_, scheduler_, std::move(lookup_), &runtime_) {
}

// touch starts as a function that does nothing, because Overlay calls it without a test and an
// empty std::function would throw.
CameraMotion::CameraMotion(const Instance& instance_, Scheduler& scheduler_, ImageLookup lookup_,
                           Runtime* runtime_)
    : gbuffer_depth{Common::NullSlotId}, instance{instance_}, scheduler{scheduler_},
      lookup{std::move(lookup_)}, touch{[](VideoCore::Image&) {}}, runtime{runtime_} {
    debug = DebugSwitch();
    active = ActiveSwitch();
    if (active) {
        CreateMotionPass();
    }
    if (debug && lookup && runtime != nullptr) {
        CreateOverlay();
    }
}

// Defaulted here and not in the header, where VideoCore::Buffer is only forward-declared and the
// history pointers could not delete it.
CameraMotion::~CameraMotion() = default;

void CameraMotion::CreateMotionPass() {
    const vk::Device device = instance.GetDevice();
    const vk::ShaderStageFlags compute = vk::ShaderStageFlagBits::eCompute;
    const std::array<vk::DescriptorSetLayoutBinding, 3> bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1, compute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1, compute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eSampledImage, 1, compute}};
    // Push descriptors go straight into the command buffer, so there is no pool or set to keep
    // alive. The binding numbers must match the writes in RecordMotion: 0 depth, 1 motion output,
    // 2 object motion.
    set_layout = device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
    const vk::PushConstantRange range{compute, 0, sizeof(Constants)};
    pipeline_layout = device.createPipelineLayoutUnique({{}, *set_layout, range});
    const vk::ShaderModule module = CompileSPV(CAMERA_MOTION_COMP, device);
    const vk::ComputePipelineCreateInfo info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *pipeline_layout};
    pipeline = Check<"camera-motion pipeline">(device.createComputePipelineUnique({}, info));
    device.destroyShaderModule(module);
}

void CameraMotion::OnConstants(std::span<const float, BlockFloats> block) {
    // Once a block is taken, later ones are ignored until OnDisplayPass clears constants_seen.
    // Rejection comes before any change of state, so a buffer that is not a camera does not push
    // the real one out of the history.
    if (block[0] != Marker || constants_seen) {
        return;
    }
    const std::optional<u32> width = RenderExtent(block[WidthAt]);
    const std::optional<u32> height = RenderExtent(block[HeightAt]);
    // Float 1 must be the reciprocal of the marker: 1/3000 gives 1 and passes, 1/2990 gives about
    // 1.0033 and fails. The negated comparison also turns away a NaN.
    if (!width || !height ||
        !(std::abs(block[ReciprocalAt] * Marker - 1.0f) <= ReciprocalTolerance)) {
        return;
    }
    // The shift comes before the new terms are judged, so a bad block still ages the history: it
    // makes valid false, and the next block copies that into prev_valid. The inverse view has no
    // previous copy because Reproject uses the current one alone.
    prev_valid = valid;
    prev_proj = proj;
    prev_view = view;
    if (!TermsFinite(block)) {
        // The frame's camera, but none to move pixels by: this frame and
        // the next get no camera motion, and nothing infinite is kept.
        valid = false;
        if (!not_finite_said) {
            not_finite_said = true;
            std::printf("Camera motion: a camera block with terms that are not finite; such "
                        "frames are drawn without camera motion\n");
        }
    } else {
        view = ReadRows(block, ViewAt);
        inverse_view = ReadRows(block, InverseViewAt);
        for (u32 i = 0; i < 4; ++i) {
            proj[i] = block[ProjectionAt[i]];
        }
        valid = UsableScale(proj[0]) && UsableScale(proj[1]);
    }
    const std::array<u32, 2> size{*width, *height};
    if (size != render_size) {
        std::printf("Camera motion: scene render size %ux%u\n", size[0], size[1]);
        render_size = size;
    }
    constants_seen = true;
}

void CameraMotion::OnGBufferPass(Common::SlotId depth) {
    gbuffer_depth = depth;
}

void CameraMotion::OnDisplayPass(Common::SlotId display) {
    if (overlay_pipeline && display != Common::NullSlotId && gbuffer_depth != Common::NullSlotId &&
        valid && prev_valid) {
        Overlay(display);
    }
    // A frame without a camera breaks the pairing: with both flags down, the next camera gets
    // prev_valid false, and motion resumes with the one after it.
    if (!constants_seen) {
        valid = false;
        prev_valid = false;
    }
    constants_seen = false;
    gbuffer_depth = Common::NullSlotId;
}

CameraMotion::Rows CameraMotion::Reproject() const {
    Rows rows{};
    for (u32 i = 0; i < 3; ++i) {
        for (u32 c = 0; c < 4; ++c) {
            rows[i][c] = prev_view[i][0] * inverse_view[0][c] +
                         prev_view[i][1] * inverse_view[1][c] +
                         prev_view[i][2] * inverse_view[2][c];
        }
        // The implied last row of the inverse view adds the previous translation to the fourth
        // column alone. With prev_view[0] = (1, 0, 0, 5) and an inverse view whose x translation
        // is -7, rows[0][3] is -7 + 5 = -2.
        rows[i][3] += prev_view[i][3];
    }
    return rows;
}

CameraMotion::Constants CameraMotion::MakeConstants(u32 width, u32 height, u32 mode) const {
    Constants constants{};
    constants.reproject = Reproject();
    constants.proj = proj;
    constants.prev_proj = prev_proj;
    constants.size = {float(width), float(height)};
    constants.jitter = jitter;
    constants.previous_jitter = previous_jitter;
    constants.mode = mode;
    return constants;
}

void CameraMotion::RecordMotion(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion,
                                u32 width, u32 height) {
    if (!pipeline) {
        return; // inactive: nothing was built
    }
    const ProfiledSection profiled{scheduler, 0xf5b00001, "upscaler motion vectors"};
    // Binding 2 needs a view even without object motion, so depth fills it and mode stays 0. Mode
    // becomes 1 only when PrepareRead reports valid object motion.
    vk::ImageView object = depth;
    u32 mode = 0;
    if (object_motion != nullptr && object_motion->enabled) {
        bool object_valid = false;
        object = object_motion->PrepareRead(cmd, width, height, object_valid);
        mode = object_valid ? 1 : 0;
    }
    const Constants constants = MakeConstants(width, height, mode);
    // No barrier for depth or motion is recorded in this method, so both must already be in the
    // general layout when the dispatch runs.
    const std::array<vk::DescriptorImageInfo, 3> images{
        vk::DescriptorImageInfo{{}, depth, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{{}, motion, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{{}, object, vk::ImageLayout::eGeneral}};
    const std::array<vk::WriteDescriptorSet, 3> writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &images[0]},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &images[1]},
        vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eSampledImage, &images[2]}};
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
    cmd.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants),
                      &constants);
    // Rounds up so that a partial group covers the edge: 1080 rows give 1087 / 8 = 135 groups,
    // 1081 give 136.
    cmd.dispatch((width + GroupSize - 1) / GroupSize, (height + GroupSize - 1) / GroupSize, 1);
}

// In radians. proj[1] is the cotangent of half the angle, so 1.0 gives 2 * atan(1), or 90 degrees;
// a true valid means it is not zero.
float CameraMotion::VerticalFov() const {
    return 2.0f * std::atan(1.0f / proj[1]);
}

float CameraMotion::Near() const {
    return -proj[3] / proj[2];
}

// Row 2 of the reprojection is enough for depth: its dot product with (x, y, z, 1) in current view
// space is the point's z in the previous view.
std::array<CameraMotion::Row, 3> CameraMotion::TaaDepthParameters() const {
    return {proj, prev_proj, Reproject()[2]};
}

vk::ImageView CameraMotion::ObjectMotionView() const {
    return object_motion != nullptr && object_motion->enabled ? object_motion->view
                                                              : vk::ImageView{};
}

vk::Image CameraMotion::ObjectMotionImage(u32 width, u32 height) const {
    if (object_motion == nullptr || !object_motion->enabled || object_motion->width != width ||
        object_motion->height != height || !object_motion->written) {
        return {};
    }
    return object_motion->image.Handle();
}

} // namespace Vulkan

#pragma once
// Camera motion: the game's camera, recognised among the constant buffers
// of its G-buffer pass, kept for this frame and the previous one, and the
// compute pass that turns depth into per-pixel motion for the temporal
// upscalers (object motion replaces it where that is valid).

#include <array>
#include <span>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;
class ObjectMotion;

class CameraMotion {
public:
    // The camera block: 216 little-endian floats.
    static constexpr u32 BlockFloats = 216;
    static constexpr u64 BlockBytes = BlockFloats * 4;
    static constexpr float Marker = 3000.0f;
    static constexpr float MinRenderSize = 64.0f;

    using Row = std::array<float, 4>;
    using Rows = std::array<Row, 3>;

    // The motion pass's push constants.
    struct Constants {
        Rows reproject{};
        Row proj{};
        Row prev_proj{};
        std::array<float, 2> size{};
        std::array<float, 2> jitter{};
        std::array<float, 2> previous_jitter{};
        u32 mode = 0;
    };
    static_assert(sizeof(Constants) == 108);

    CameraMotion(const Instance& instance, Scheduler& scheduler);
    ~CameraMotion();
    CameraMotion(const CameraMotion&) = delete;
    CameraMotion& operator=(const CameraMotion&) = delete;

    // Either switch on: the Rasterizer feeds this object.
    bool Active() const { return debug || active; }

    // One candidate constant buffer: a copy of the whole block.
    void OnConstants(std::span<const float, BlockFloats> block);
    void OnGBufferPass(Common::SlotId depth);
    void OnDisplayPass(Common::SlotId display);
    void RecordMotion(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion, u32 width,
                      u32 height);

    float VerticalFov() const;
    float Near() const;
    std::array<Row, 3> TaaDepthParameters() const;
    vk::ImageView ObjectMotionView() const;
    vk::Image ObjectMotionImage(u32 width, u32 height) const;

    // The previous view times the current inverse view, with (0, 0, 0, 1)
    // completing the latter.
    Rows Reproject() const;
    // The push constants for a target of width x height.
    Constants MakeConstants(u32 width, u32 height, u32 mode) const;

    bool debug = false;
    bool active = false;
    ObjectMotion* object_motion = nullptr;

    Rows view{};
    Rows inverse_view{};
    Row proj{};
    bool valid = false;
    Rows prev_view{};
    Row prev_proj{};
    bool prev_valid = false;
    bool constants_seen = false;
    std::array<float, 2> jitter{};
    std::array<float, 2> previous_jitter{};
    std::array<u32, 2> render_size{};
    Common::SlotId gbuffer_depth{};

private:
    void CreateMotionPass();

    const Instance& instance;
    Scheduler& scheduler;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline pipeline;
};

} // namespace Vulkan

#pragma once
// Camera motion: the game's camera, recognised among the constant buffers
// of its G-buffer pass, kept for this frame and the previous one, and the
// compute pass that turns depth into per-pixel motion for the temporal
// upscalers (object motion replaces it where that is valid).

#include <array>
#include <functional>
#include <memory>
#include <span>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace VideoCore {
class Buffer;
class Image;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;
class ObjectMotion;
class Runtime;

// Bits 20 to 23 of the disabled-optimisations mask choose what the debug
// overlay shows; the lowest set one wins.
inline constexpr u32 OverlayModeFirstBit = 20;
inline constexpr u32 OverlayModeBits = 4;
// 0 camera motion tint, 1 raw depth, 2 linear view depth, 3 previous frame
// reprojected, 4 reprojection error.
u32 OverlayMode(u64 disabled_optimizations);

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

    // The texture-cache image in a slot, or null.
    using ImageLookup = std::function<VideoCore::Image*(Common::SlotId)>;

    // The debug overlay's history: one packed RGBA8 value per display pixel.
    static constexpr u32 HistoryMaxWidth = 3840;
    static constexpr u32 HistoryMaxHeight = 2160;
    static constexpr u64 HistoryBytes = u64{HistoryMaxWidth} * HistoryMaxHeight * 4;

    // Without images to look up there is no debug overlay.
    CameraMotion(const Instance& instance, Scheduler& scheduler);
    CameraMotion(const Instance& instance, Scheduler& scheduler,
                 VideoCore::TextureCache& texture_cache, Runtime& runtime);
    CameraMotion(const Instance& instance, Scheduler& scheduler, ImageLookup lookup,
                 Runtime& runtime);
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
    CameraMotion(const Instance& instance, Scheduler& scheduler, ImageLookup lookup,
                 Runtime* runtime);
    void CreateMotionPass();
    void CreateOverlay();
    void Overlay(Common::SlotId display);
    void RecordOverlay(const Constants& constants, vk::ImageView depth, vk::ImageView display,
                       u32 width, u32 height);

    const Instance& instance;
    Scheduler& scheduler;
    ImageLookup lookup;
    std::function<void(VideoCore::Image&)> touch;
    Runtime* runtime = nullptr;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline pipeline;

    // The debug overlay, made only with `debug` and images to draw on.
    vk::UniqueDescriptorSetLayout overlay_set_layout;
    vk::UniquePipelineLayout overlay_pipeline_layout;
    vk::UniquePipeline overlay_pipeline;
    std::array<std::unique_ptr<VideoCore::Buffer>, 2> history;
    u32 history_written_next = 0;
    // A camera block with terms that are not finite is said once.
    bool not_finite_said = false;
};

} // namespace Vulkan

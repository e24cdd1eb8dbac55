#pragma once
// Frame generation: a frame between two real frames, shown before the
// second. This is its capture and present-path front: the start-up switch,
// the device check, failures that switch it off for the process, the
// per-flip decision and the once-a-second status line. The interpolation
// passes are not built yet, so a device that passes the check stops at its
// first capture with a reason saying so.

#include <array>
#include <functional>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscalers/vk_frame_generation_policy.h"

namespace Vulkan {

class Instance;
class Scheduler;

// The status texts shown by another thread: each distinct text is made once
// and never changes or goes away, so a reader holding one is never torn.
const char* PublishFrameGenerationStatus(std::string_view text);

class FrameGeneration {
public:
    // What the device offers that the passes need.
    struct Capabilities {
        bool storage_read_without_format = false;
        bool storage_write_without_format = false;
    };
    static Capabilities CapabilitiesOf(const Instance& instance);

    struct CaptureInfo {
        vk::Image image; // the upscaled frame at output size, in GENERAL
        vk::Format format;
        u32 output_width;
        u32 output_height;
        vk::ImageView depth_view;
        vk::Image motion_image;
        vk::ImageView motion_view;
        vk::ImageView mask_view;
        vk::ImageView object_motion_view;
        u32 render_width;
        u32 render_height;
        std::array<float, 2> jitter;
        float frame_time_ms;
        float camera_near;
        float vertical_fov;
        float projection_z;
        bool reset;
    };

    FrameGeneration(const Instance& instance, Scheduler& scheduler);
    // Tests: the device's answers and the steady clock (nanoseconds).
    FrameGeneration(const Instance& instance, Scheduler& scheduler, Capabilities capabilities,
                    std::function<s64()> now_ns);

    // After the upscale, before the UI is drawn over the frame.
    void Capture(vk::CommandBuffer cmd, const CaptureInfo& info);
    // Once per flip on the present path: the generated image to show first,
    // or null.
    vk::Image Generate(vk::CommandBuffer cmd, bool present_generated, vk::Image display,
                       vk::Format display_format);
    vk::ImageView GeneratedView(vk::Format format);
    // Updates the status text at most once a second.
    void Report();

    bool Failed() const { return failed; }

private:
    bool EnsureContext(u32 render_width, u32 render_height, u32 output_width, u32 output_height);
    void Fail(const char* reason);
    bool Enabled() const;

    const Instance& instance;
    Scheduler& scheduler;
    Capabilities capabilities;
    std::function<s64()> now_ns;

    bool captured = false;
    bool reset = false;
    bool failed = false;
    bool previous_pair_complete = false;
    float measure = 0.0f;
    float frame_time_ms = 16.6f;

    s64 last_report_ns;
    u32 real_frames = 0;
    u32 generated_frames = 0;
    std::array<u32, 6> reasons{};
};

} // namespace Vulkan

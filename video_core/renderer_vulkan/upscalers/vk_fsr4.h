#pragma once
// The FSR 4 back end of the temporal upscaler. Per frame it drives either the
// INT8 model "v07" over the FSR 4 provider (setting "fsr4") or the FSR 4.1.1
// replay (setting "fsr411"), both fed from asset folders at run time. It
// never throws: a failure leaves a problem text and, when permanent, a sticky
// fatal flag, on which the temporal upscaler falls back to FSR 3.1. Frames in
// flight are tracked by the scheduler's ticks. Recording thread only.

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

class Fsr4Upscaler {
public:
    struct Image {
        vk::Image image{};
        vk::ImageView view{};
        u32 width = 0;
        u32 height = 0;
    };

    struct Frame {
        vk::CommandBuffer command_buffer{};
        Image color;  // render size, RGBA16F, readable by compute shaders
        Image depth;  // render size, R32F
        Image motion; // render size, RG16F
        Image output; // output size, RGBA16F storage
        u32 render_width = 0;
        u32 render_height = 0;
        s32 preset = 0; // clamped to 0..4
        f32 jitter_x = 0.0f;
        f32 jitter_y = 0.0f;
        f32 frame_time_ms = 0.0f;
        f32 camera_near = 0.0f;
        f32 camera_far = 0.0f;
        f32 vertical_fov = 0.0f;
        f32 sharpness = 0.0f;
        bool sharpen = false;
        bool reset = false;
        bool auto_exposure = false;
    };

    Fsr4Upscaler(const Instance& instance, Scheduler& scheduler);
    ~Fsr4Upscaler();
    Fsr4Upscaler(const Fsr4Upscaler&) = delete;
    Fsr4Upscaler& operator=(const Fsr4Upscaler&) = delete;

    // True when the upscale was recorded into frame.command_buffer.
    bool Record(const Frame& frame);
    // The latest failure, or null after a success; valid until the next Record.
    const char* Problem() const;
    bool Fatal() const;

    // What the device offers, for the v07 model and for the 4.1.1 replay.
    struct DeviceSupport {
        bool v07 = false;
        bool replay = false;
    };
    using DeviceCheck = DeviceSupport (*)(const Instance&);
    // Tests replace the check (lavapipe lacks compute derivatives); null
    // restores the instance's own flags.
    static void SetDeviceCheckForTesting(DeviceCheck check);

    struct Impl;
    // Tests reach the record to corrupt it on purpose, and count destructions.
    Impl*& ImplPointerForTesting() { return impl; }
    static u64 DestroyedImplsForTesting();

private:
    Impl* impl = nullptr;
    Impl* created = nullptr; // read only by the destructor
};

} // namespace Vulkan

#pragma once
// FSR 1 on the way to the screen: EASU scales the finished picture to the
// output size, RCAS optionally sharpens it. Runs on the frame-preparation
// thread only.

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
class MemoryAllocator;
}

namespace Vulkan::HostPasses {

// The 80-byte push-constant block of both shaders: Const0..Const3, Sample.
using FsrConstants = std::array<u32, 20>;

// Pure parts of the pass, apart for tests and the presenter's decisions.
namespace Fsr {
// 2 x (1 - strength / 100); a strength above 100 counts as 75.
f32 RcasAttenuation(u32 rcas_strength);
// Half-float bits of f with a truncating, table-driven rounding.
u16 FloatToHalf(f32 value);
bool ShouldRun(vk::Extent2D input, vk::Extent2D output, bool enable, bool use_rcas);
// Workgroups of 16x16 pixels, rounded up.
vk::Extent2D WorkgroupCount(vk::Extent2D output);
FsrConstants EasuConstants(vk::Extent2D input, vk::Extent2D output, bool square);
FsrConstants RcasConstants(f32 attenuation, bool square);

// The arithmetic of both programs. 16-bit float is the pass's own; 32-bit
// float stays within 1/255 of the exact filters (the 16-bit build strays
// further at a few pixels) and serves devices whose 16-bit arithmetic is
// slower or missing.
enum class Precision { Half, Full };
struct PrecisionChoice {
    Precision precision;
    std::string_view reason;
};
// The one place the precision is chosen, from the device's driver and its
// 16-bit float and integer arithmetic features.
PrecisionChoice ChoosePrecision(vk::DriverId driver, bool float16, bool int16);
std::string_view PrecisionName(Precision precision);
} // namespace Fsr

class FsrPass {
public:
    struct Settings {
        bool enable = false;
        bool use_rcas = true;
        f32 rcas_attenuation = 0.5f;
    };

    struct Img {
        u8 id = 0;
        bool dirty = true;
        VideoCore::UniqueImage intermediary_image;
        vk::UniqueImageView intermediary_image_view;
        VideoCore::UniqueImage output_image;
        vk::UniqueImageView output_image_view;
        // How often this set got images; for tests.
        u32 generation = 0;
    };

    // What the last Render recorded: EASU, RCAS and the output size.
    struct Recorded {
        bool easu = false;
        bool rcas = false;
        vk::Extent2D output{};
    };

    FsrPass() = default;
    FsrPass(const FsrPass&) = delete;
    FsrPass& operator=(const FsrPass&) = delete;

    // The SPIR-V of both compute programs.
    struct Programs {
        std::span<const u32> easu;
        std::span<const u32> rcas;
    };
    // The programs built with the pass in the given precision.
    static Programs ProgramsOf(Fsr::Precision precision);

    // No default precision: a pass built in one other than the device's
    // choice would run at several times the cost while the log names the
    // choice.
    void Create(vk::Device device, MemoryAllocator& allocator, u32 num_images,
                Fsr::Precision precision);
    // Builds the pass in the precision ChoosePrecision gives for the device
    // and returns that choice.
    Fsr::PrecisionChoice CreateForDevice(vk::Device device, MemoryAllocator& allocator,
                                         u32 num_images, vk::DriverId driver, bool float16,
                                         bool int16);

    // Records the pass and returns the view to read next: the pass's output
    // in shader-read-only layout, or input when the pass does not run.
    vk::ImageView Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                         vk::Extent2D output_size, Settings settings, bool hdr);

    const Img& ImageSet(u32 index) const { return available_imgs[index]; }
    u32 NumImages() const { return num_images; }
    const Recorded& LastRender() const { return last_render; }
    // The precision of the programs the pipelines were built from.
    Fsr::Precision BuiltPrecision() const { return precision; }

private:
    void CreateImages(Img& img) const;

    vk::Device device;
    MemoryAllocator* allocator = nullptr;
    u32 num_images = 0;
    Fsr::Precision precision = Fsr::Precision::Full;
    vk::UniqueDescriptorSetLayout descriptor_set_layout;
    vk::UniqueSampler sampler;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline easu_pipeline;
    vk::UniquePipeline rcas_pipeline;
    vk::Extent2D cur_size{};
    u32 cur_image = 0;
    std::vector<Img> available_imgs;
    Recorded last_render{};
};

} // namespace Vulkan::HostPasses

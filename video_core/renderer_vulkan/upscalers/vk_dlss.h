#pragma once
// NVIDIA DLSS as an upscaler, with no NVIDIA code linked in: a bridge library
// shipped beside the executable (port_dlss.dll, which needs the vendor runtime
// nvngx_dlss.dll there too) does all NGX work through the table of
// vk_dlss_bridge.h. Without the two files DLSS is not offered. Whenever DLSS
// becomes unavailable a short reason is kept for the settings menu; that is
// final for the process.
//
// Instance and device creation negotiate the extensions and initialise NGX
// (through DlssHooks); the temporal upscaler then creates the feature and
// records evaluations into its command buffers.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_dlss_hooks.h"

namespace Vulkan {

class Dlss final : public DlssHooks {
public:
    struct FeatureDesc {
        u32 render_width = 0;
        u32 render_height = 0;
        u32 output_width = 0;
        u32 output_height = 0;
        s32 quality = 0; // QualityForScale
        // High dynamic range colour (the native-output path); passed through.
        bool hdr = false;
        bool operator==(const FeatureDesc&) const = default;
    };

    // One image handed to DLSS.
    struct Resource {
        vk::Image image;
        vk::ImageView view;
        vk::Format format = vk::Format::eUndefined;
        u32 aspect = 0; // Vulkan aspect bits: 1 colour, 2 depth
        u32 width = 0;
        u32 height = 0;
    };

    // One evaluation, filled by the temporal upscaler.
    struct Frame {
        Resource color;
        Resource depth;
        Resource motion;     // R16G16 float at render size
        Resource output;     // R16G16B16A16 float at output size
        f32 jitter_x = 0.0f; // render pixels, signed as the bridge expects
        f32 jitter_y = 0.0f;
        bool reset = false;
        f32 frame_time_ms = 0.0f;
        f32 sharpness = 0.0f; // 0 when sharpening is off
    };

    // The process-wide object, made on the first call from the executable's
    // folder, or null (silently) when TARVEX_DLSS begins with '0' or either
    // file is not a regular file there. Never destroyed; NGX is shut down at
    // exit.
    static Dlss* Get();
    // Tests put a fake bridge in a folder of their own; only a call before the
    // first Get has an effect.
    static void SetExecutableFolderForTests(const std::filesystem::path& folder);

    // Loads the bridge from the folder and configures it (no file checks).
    explicit Dlss(const std::filesystem::path& executable_folder);
    ~Dlss() override;
    Dlss(const Dlss&) = delete;
    Dlss& operator=(const Dlss&) = delete;

    void AppendInstanceExtensions(std::vector<const char*>& names) override;
    void AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical_device,
                                std::vector<const char*>& names) override;
    void Disable(std::string_view reason) override;
    // At most one attempt per process, once the device extensions were found.
    void Initialize(vk::Instance instance, vk::PhysicalDevice physical_device,
                    vk::Device device) override;

    bool Available() const;
    // Why DLSS is unavailable; empty while nothing failed.
    std::string Problem() const;

    // The preset index for scale = output width / render width.
    static int QualityForScale(float scale);

    bool HasFeature(const FeatureDesc& desc) const;
    // Records the feature creation; false unless available.
    bool CreateFeature(vk::CommandBuffer cmd, const FeatureDesc& desc);
    // Records one evaluation; false unless available with a feature.
    bool Evaluate(vk::CommandBuffer cmd, const Frame& frame);
    void ReleaseFeature();
    void Shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan

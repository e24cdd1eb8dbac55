#pragma once
// The FSR 4.1.1 replay engine: 29 compute passes read from an asset folder
// ("<folder>/<variant>/<pass>.spv" and "initializer.bin"), reflected by name,
// bound through push descriptors to the engine's own images and buffers and
// the caller's four images, and recorded once per frame. Single-threaded; the
// caller keeps at most eight recorded frames unfinished on the GPU and makes
// the GPU idle before the engine re-creates its resources or is destroyed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace Fsr411 {

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The caller's four images are in the general layout and visible to compute
// shaders when Record is called.
struct Frame {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    Image color;
    Image depth;
    Image motion;
    Image output;
    std::uint32_t render_width = 0;
    std::uint32_t render_height = 0;
    bool ultra = false;
    float jitter_x = 0.0f;
    float jitter_y = 0.0f;
    float mv_scale_x = 1.0f;
    float mv_scale_y = 1.0f;
    float pre_exposure = 1.0f;
    float sharpness = 0.0f;
    bool sharpen = false;
    bool reset = false;
    bool auto_exposure = false;
};

// The whole file: opened binary, sized from its end and read at once; an
// empty file reads as zero bytes.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes);

class Upscaler {
public:
    Upscaler(VkPhysicalDevice physical_device, VkDevice device, std::string folder);
    ~Upscaler();
    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;

    // False with Error() set when nothing (or only part) was recorded.
    bool Record(const Frame& frame);
    const std::string& Error() const;
    // True when Record would (re-)create the pipelines and resources for this
    // frame, freeing those of earlier frames at once.
    bool NeedsCreate(const Frame& frame) const;
    // "<variant> output <W>x<H>".
    std::string Describe() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Fsr411

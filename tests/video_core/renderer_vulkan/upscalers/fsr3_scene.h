// GPU images, one-shot command buffers and a generated moving scene for the
// portable FSR 3.1 layer's tests and benchmark. Images are uploaded and read
// back through host-visible buffers; every frame is one submission.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "video_core/renderer_vulkan/upscalers/vk_fsr3_portable.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Fsr3Testing {

// Picks the lowest memory type index that is allowed by bits, where bit i stands for type i, and
// that has every property in want. With bits 0b0110, types 1 and 2 are tested in that order and
// type 0 is never considered. Index 0 is also the result when nothing matches.
inline u32 MemoryType(const Vulkan::Instance& instance, u32 bits, vk::MemoryPropertyFlags want) {
    const auto& props = instance.GetMemoryProperties();
    for (u32 i = 0; i < props.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want) {
            return i;
        }
    }
    return 0;
}

// A buffer that can be either end of a transfer and stays mapped for its whole life. Code on the
// CPU side reads and writes it through mapped without map calls around each frame.
struct HostBuffer {
    HostBuffer(const Vulkan::Instance& instance, vk::DeviceSize size_) : size{size_} {
        const vk::Device device = instance.GetDevice();
        buffer = device.createBufferUnique(
            {{},
             size,
             vk::BufferUsageFlagBits::eTransferDst | vk::BufferUsageFlagBits::eTransferSrc});
        const auto req = device.getBufferMemoryRequirements(*buffer);
        // Host-coherent memory lets the CPU write and read without flush or invalidate calls.
        // Barriers and the fence wait are still needed to order those accesses against the GPU.
        memory = device.allocateMemoryUnique(
            {req.size, MemoryType(instance, req.memoryTypeBits,
                                  vk::MemoryPropertyFlagBits::eHostVisible |
                                      vk::MemoryPropertyFlagBits::eHostCoherent)});
        device.bindBufferMemory(*buffer, *memory, 0);
        // Maps the requested size, not req.size, which the driver may have rounded up.
        mapped = device.mapMemory(*memory, 0, size);
    }
    vk::DeviceSize size;
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    void* mapped = nullptr;
};

// A single-level, single-layer 2D image in device-local memory, paired with a staging buffer that
// holds exactly one tightly packed copy of its texels. The object does not track the image's
// layout; callers pass it to Barrier, Upload and Download.
struct GpuImage {
    // texel_size is the byte size of one texel and must agree with format_, since it alone sizes
    // the staging buffer: 16 for RGBA32F, 8 for RG32F, 4 for D32 or R32F. The product is formed in
    // 64 bits.
    GpuImage(const Vulkan::Instance& instance, vk::Format format_, u32 width_, u32 height_,
             vk::ImageUsageFlags usage_, u32 texel_size)
        : format{format_}, width{width_}, height{height_}, usage{usage_},
          staging{instance, vk::DeviceSize{width_} * height_ * texel_size} {
        const vk::Device device = instance.GetDevice();
        // No initial layout is given, so the image starts as undefined and its first transition
        // must come from that layout.
        image = device.createImageUnique({{},
                                          vk::ImageType::e2D,
                                          format,
                                          {width, height, 1},
                                          1,
                                          1,
                                          vk::SampleCountFlagBits::e1,
                                          vk::ImageTiling::eOptimal,
                                          usage});
        const auto req = device.getImageMemoryRequirements(*image);
        memory = device.allocateMemoryUnique(
            {req.size,
             MemoryType(instance, req.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal)});
        device.bindImageMemory(*image, *memory, 0);
    }
    bool IsDepth() const { return format == vk::Format::eD32Sfloat; }
    // A 2D view of the first level as colour, in the image's format.
    vk::UniqueImageView ColorView(vk::Device device) const {
        // The empty component mapping is the identity swizzle. The aspect is fixed to colour, so
        // this does not suit the depth image.
        return device.createImageViewUnique({{},
                                             *image,
                                             vk::ImageViewType::e2D,
                                             format,
                                             {},
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    }
    vk::ImageAspectFlags Aspect() const {
        return IsDepth() ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor;
    }
    // The layer's record of this image in state.
    FfxVkPortableImage Record(u32 state) const {
        // Zero-initialised first, so any field not set below reaches the layer as zero. The record
        // holds only the raw handle, so this object must outlive its use.
        FfxVkPortableImage r{};
        r.structSize = sizeof(r);
        r.image = *image;
        r.format = static_cast<VkFormat>(format);
        r.width = width;
        r.height = height;
        r.mipLevels = 1;
        r.arrayLayers = 1;
        r.usage = static_cast<VkImageUsageFlags>(usage);
        r.aspectMask = static_cast<VkImageAspectFlags>(Aspect());
        // state is the layer's own numbering, not a vk::ImageLayout. It has to describe the layout
        // the image will be in when the dispatch is recorded, which may differ from its layout
        // when this is called.
        r.state = state;
        return r;
    }
    template <typename T>
    std::span<T> Texels() const {
        // The count is in elements of T, not pixels: a 4x4 RGBA32F image has 256 staging bytes,
        // giving 64 floats. The span is a live view of the staging memory, so touch it only
        // between submissions, and read it only after a Download has run.
        return {static_cast<T*>(staging.mapped),
                static_cast<std::size_t>(staging.size / sizeof(T))};
    }

    vk::Format format;
    u32 width;
    u32 height;
    vk::ImageUsageFlags usage;
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    HostBuffer staging;
};

inline void Barrier(vk::CommandBuffer cmd, const GpuImage& image, vk::ImageLayout from,
                    vk::ImageLayout to) {
    // The widest access masks and stages let one helper serve every use in these tests, whatever
    // came before or follows. It costs parallelism, not correctness. When from is undefined the
    // old contents may be discarded, so use that only if they are about to be replaced.
    const vk::ImageMemoryBarrier barrier{
        vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite,
        vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite,
        from,
        to,
        VK_QUEUE_FAMILY_IGNORED,
        VK_QUEUE_FAMILY_IGNORED,
        *image.image,
        {image.Aspect(), 0, 1, 0, 1}};
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                        vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, barrier);
}

// Staging buffer to image, leaving the image in layout `to`.
inline void Upload(vk::CommandBuffer cmd, const GpuImage& image, vk::ImageLayout from,
                   vk::ImageLayout to) {
    Barrier(cmd, image, from, vk::ImageLayout::eTransferDstOptimal);
    // A row length and image height of 0 mean the buffer rows are tightly packed, which matches
    // how the staging buffer is sized.
    const vk::BufferImageCopy copy{
        0, 0, 0, {image.Aspect(), 0, 0, 1}, {0, 0, 0}, {image.width, image.height, 1}};
    cmd.copyBufferToImage(*image.staging.buffer, *image.image, vk::ImageLayout::eTransferDstOptimal,
                          copy);
    Barrier(cmd, image, vk::ImageLayout::eTransferDstOptimal, to);
}

// Image to staging buffer and back into `layout`.
inline void Download(vk::CommandBuffer cmd, const GpuImage& image, vk::ImageLayout layout) {
    Barrier(cmd, image, layout, vk::ImageLayout::eTransferSrcOptimal);
    const vk::BufferImageCopy copy{
        0, 0, 0, {image.Aspect(), 0, 0, 1}, {0, 0, 0}, {image.width, image.height, 1}};
    cmd.copyImageToBuffer(*image.image, vk::ImageLayout::eTransferSrcOptimal, *image.staging.buffer,
                          copy);
    // Restoring the caller's layout keeps later records and barriers true without extra
    // bookkeeping.
    Barrier(cmd, image, vk::ImageLayout::eTransferSrcOptimal, layout);
    // Waiting on a fence does not by itself make the copied bytes visible to the CPU. This barrier
    // passes the transfer writes on to host reads, so Texels shows the new data once the
    // submission has finished.
    const vk::MemoryBarrier host{vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead};
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {},
                        host, {}, {});
}

// One command buffer recorded and run to completion per call.
class Submitter {
public:
    // Keeps a reference to the instance, which must outlive this object.
    explicit Submitter(const Vulkan::Instance& instance_) : instance{instance_} {
        const vk::Device device = instance.GetDevice();
        // The pool flag is what permits the single command buffer to be reset on its own in each
        // Run.
        pool = device.createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                               instance.GetGraphicsQueueFamilyIndex()});
        cmd = std::move(
            device.allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1})[0]);
        fence = device.createFenceUnique({});
    }
    // Calls body at once while recording, then submits and blocks until the GPU is done, so body
    // may capture locals by reference. When this returns, staging memory can be read or refilled
    // and nothing used by the commands is still in flight.
    template <typename Body>
    void Run(Body&& body) {
        cmd->reset();
        cmd->begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        body(*cmd);
        cmd->end();
        // SubmitInfo stores a pointer to the handle, so it needs a named variable that lives until
        // submit returns.
        const vk::CommandBuffer buffer = *cmd;
        instance.GetGraphicsQueue().submit(vk::SubmitInfo{{}, {}, buffer}, *fence);
        (void)instance.GetDevice().waitForFences(*fence, VK_TRUE, UINT64_MAX);
        // A fence must be unsignalled when it is submitted, so it is reset here for the next call.
        instance.GetDevice().resetFences(*fence);
    }
    // The same handle is used by every Run, so a dispatch record can name it before recording
    // begins.
    vk::CommandBuffer Buffer() const { return *cmd; }

private:
    const Vulkan::Instance& instance;
    vk::UniqueCommandPool pool;
    // Declared after the pool so that it is destroyed first: freeing the command buffer needs the
    // pool to exist.
    vk::UniqueCommandBuffer cmd;
    vk::UniqueFence fence;
};

// The device record the temporal upscaler would pass.
inline FfxVkPortableDeviceInfo DeviceInfo(const Vulkan::Instance& instance) {
    FfxVkPortableDeviceInfo info{};
    info.structSize = sizeof(info);
    info.instance = instance.GetInstance();
    info.physicalDevice = instance.GetPhysicalDevice();
    info.device = instance.GetDevice();
    // Comes from the global dispatcher, which must already be initialised. Upscale can replace it
    // with another loader function.
    info.getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    info.queue = instance.GetGraphicsQueue();
    info.queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex();
    info.synchronization2 = 1;
    info.upscaleEnable = 1;
    return info;
}

// The initialiser is positional: flags sits second in the struct although it is the last parameter
// here.
inline FfxVkPortableUpscaleCreateInfo CreateInfo(u32 rw, u32 rh, u32 ow, u32 oh, u32 flags = 0) {
    return {sizeof(FfxVkPortableUpscaleCreateInfo), flags, rw, rh, ow, oh};
}

// A dispatch record with sane values and no images.
inline FfxVkPortableUpscaleDispatchInfo BaseDispatch(u32 rw, u32 rh, u32 ow, u32 oh) {
    FfxVkPortableUpscaleDispatchInfo d{};
    d.structSize = sizeof(d);
    // Each image record gets its size even if no image is ever assigned, so the optional ones stay
    // well-formed with a null handle.
    for (FfxVkPortableImage* image : {&d.color, &d.depth, &d.motionVectors, &d.exposure,
                                      &d.reactive, &d.transparencyAndComposition, &d.output}) {
        image->structSize = sizeof(FfxVkPortableImage);
    }
    // A scale of 1 fits Scene::Motion, which already writes vectors in render pixels.
    d.motionVectorScale[0] = d.motionVectorScale[1] = 1.0f;
    d.renderSize = {rw, rh};
    d.outputSize = {ow, oh};
    d.frameTimeDelta = 16.6f;
    d.preExposure = 1.0f;
    d.cameraNear = 0.1f;
    d.cameraFar = 1000.0f;
    d.cameraFovAngleVertical = 1.0f;
    d.viewSpaceToMetersFactor = 1.0f;
    d.sharpness = 0.0f;
    return d;
}

// Mirrors the digits of index in the given base around the point, giving a value from 0 up to but
// not including 1. Index 6 in base 2 is 110, so the digits 0, 1, 1 add 0, 0.25 and 0.125 for
// 0.375. Index 0 skips the loop and gives 0.
inline float Halton(u32 index, u32 base) {
    float f = 1.0f;
    float r = 0.0f;
    while (index > 0) {
        f /= static_cast<float>(base);
        r += f * static_cast<float>(index % base);
        index /= base;
    }
    return r;
}

// Jitter of frame i in render pixels, in -0.5 to 0.5.
inline std::array<float, 2> Jitter(u32 frame) {
    // Starts at index 1, because index 0 would put both axes at -0.5. The sequence repeats every
    // 32 frames: frame 0 and frame 32 both use index 1, giving an offset of 0 and about -0.167.
    const u32 n = frame % 32 + 1;
    return {Halton(n, 2) - 0.5f, Halton(n, 3) - 0.5f};
}

// A pattern of hard edges at output-pixel scale: a checkerboard in red, a
// diagonal stripe in green, their mix in blue. Positions in output pixels.
inline std::array<float, 3> Pattern(float x, float y) {
    // floor rather than a plain cast keeps the cells equally wide across zero, which matters once
    // motion makes positions negative.
    const int cx = static_cast<int>(std::floor(x / 3.3f));
    const int cy = static_cast<int>(std::floor(y / 2.7f));
    const float r = ((cx + cy) & 1) ? 0.9f : 0.1f;
    // The weights 0.8 and 0.6 form a unit vector, so s is a distance in output pixels: bright for
    // 2.2 of every 5.1. At (4, 1) the cell is (1, 0), so red is 0.9; s is 3.8, so green is 0.15
    // and blue 0.525.
    const float s = std::fmod(std::fabs(x * 0.8f + y * 0.6f), 5.1f);
    const float g = s < 2.2f ? 0.85f : 0.15f;
    return {r, g, 0.5f * r + 0.5f * g};
}

// The scene moves by velocity output pixels per frame.
struct Scene {
    float vx = 0.0f;
    float vy = 0.0f;
    u32 scale = 2; // output / render

    // Computes a frame directly from its number instead of stepping a state, so frames can be
    // sampled in any order and repeated exactly.
    std::array<float, 3> At(float x, float y, u32 frame) const {
        return Pattern(x - vx * static_cast<float>(frame), y - vy * static_cast<float>(frame));
    }
    // Point samples of frame at render size with the frame's jitter (RGBA).
    void Render(u32 frame, u32 rw, u32 rh, std::span<float> rgba) const {
        const auto j = Jitter(frame);
        for (u32 y = 0; y < rh; ++y) {
            for (u32 x = 0; x < rw; ++x) {
                // Maps a render pixel centre, shifted by minus the jitter, to output pixels. With
                // scale 2 and frame 0, pixel (0, 0) samples x at 1.0 and y at about 1.33. Bilinear
                // adds the jitter back, so the two signs must change together.
                const float sx = (static_cast<float>(x) + 0.5f - j[0]) * static_cast<float>(scale);
                const float sy = (static_cast<float>(y) + 0.5f - j[1]) * static_cast<float>(scale);
                const auto c = At(sx, sy, frame);
                float* out = &rgba[(y * rw + x) * 4];
                out[0] = c[0];
                out[1] = c[1];
                out[2] = c[2];
                out[3] = 1.0f;
            }
        }
    }
    // Motion from current to previous position, in render pixels (RG).
    void Motion(u32 rw, u32 rh, std::span<float> rg) const {
        for (u32 i = 0; i < rw * rh; ++i) {
            // Content moves by plus velocity, so the way back to its previous position is
            // negative. With vx 4 and scale 2 every pixel gets -2. Jitter is not included in the
            // vectors.
            rg[i * 2] = -vx / static_cast<float>(scale);
            rg[i * 2 + 1] = -vy / static_cast<float>(scale);
        }
    }
    // 4x4 supersampled reference of frame at output size (RGB).
    std::vector<float> Reference(u32 frame, u32 ow, u32 oh) const {
        std::vector<float> rgb(std::size_t{ow} * oh * 3);
        for (u32 y = 0; y < oh; ++y) {
            for (u32 x = 0; x < ow; ++x) {
                std::array<float, 3> sum{};
                for (u32 k = 0; k < 16; ++k) {
                    // k % 4 picks the column and the integer division k / 4 the row, placing
                    // samples at 0.125, 0.375, 0.625 and 0.875 within the pixel. No jitter is
                    // applied, so the reference is centred on the output grid.
                    const float px = static_cast<float>(x) + (static_cast<float>(k % 4) + 0.5f) / 4;
                    const float py = static_cast<float>(y) + (static_cast<float>(k / 4) + 0.5f) / 4;
                    const auto c = At(px, py, frame);
                    for (int i = 0; i < 3; ++i) {
                        sum[i] += c[i] / 16.0f;
                    }
                }
                std::copy(sum.begin(), sum.end(), &rgb[(y * ow + x) * 3]);
            }
        }
        return rgb;
    }
};

// Bilinear upscale of a jittered render-size frame (RGBA) to output size (RGB).
inline std::vector<float> Bilinear(std::span<const float> rgba, u32 rw, u32 rh, u32 ow, u32 oh,
                                   std::array<float, 2> jitter) {
    std::vector<float> rgb(std::size_t{ow} * oh * 3);
    const auto texel = [&](int x, int y, int c) {
        // Clamping repeats the border texels, since x0 can be -1 and x0 + 1 can equal the width at
        // the edges.
        x = std::clamp(x, 0, static_cast<int>(rw) - 1);
        y = std::clamp(y, 0, static_cast<int>(rh) - 1);
        return rgba[(static_cast<u32>(y) * rw + static_cast<u32>(x)) * 4 + c];
    };
    for (u32 y = 0; y < oh; ++y) {
        for (u32 x = 0; x < ow; ++x) {
            // Converts an output pixel centre to a texel index in the jittered frame, undoing the
            // shift made by Scene::Render. Going from 2 to 4 pixels without jitter, x = 1 gives
            // 1.5 * 2 / 4 - 0.5 = 0.25, so texel 0 weighs 0.75 and texel 1 weighs 0.25.
            const float u = (static_cast<float>(x) + 0.5f) * rw / ow - 0.5f + jitter[0];
            const float v = (static_cast<float>(y) + 0.5f) * rh / oh - 0.5f + jitter[1];
            const int x0 = static_cast<int>(std::floor(u));
            const int y0 = static_cast<int>(std::floor(v));
            const float fx = u - x0;
            const float fy = v - y0;
            for (int c = 0; c < 3; ++c) {
                const float top = texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx;
                const float bottom =
                    texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx;
                rgb[(y * ow + x) * 3 + c] = top * (1 - fy) + bottom * fy;
            }
        }
    }
    return rgb;
}

// RGB of an RGBA read-back.
inline std::vector<float> Rgb(std::span<const float> rgba, std::size_t pixels) {
    std::vector<float> rgb(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        std::copy_n(&rgba[i * 4], 3, &rgb[i * 3]);
    }
    return rgb;
}

// Peak signal-to-noise ratio in decibels for a peak value of 1.0; a constant error of 0.1 gives
// 20. b needs at least as many elements as a, and a must not be empty.
inline double Psnr(std::span<const float> a, std::span<const float> b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    // Identical inputs would give infinity, so they report a finite 200 instead.
    return mse == 0.0 ? 200.0 : 10.0 * std::log10(1.0 / mse);
}

// Mean error per channel value, in the units of the inputs. The same size rules as for Psnr apply.
inline double MeanAbsDiff(std::span<const float> a, std::span<const float> b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sum += std::fabs(static_cast<double>(a[i]) - b[i]);
    }
    return sum / static_cast<double>(a.size());
}

// The layer's context with the images of one upscale: colour RGBA32F and
// motion RG32F uploaded every frame, depth D32 cleared to 0.5 (or uploaded
// every frame with upload_depth), output RGBA32F, and once set a reactive
// mask R32F, uploaded every frame too. The device functions come through
// get_proc, the dispatcher's own when null.
struct Upscale {
    // Transfer destination is needed by Upload and by the depth clear; sampled is for the layer's
    // reads.
    static constexpr vk::ImageUsageFlags kInput =
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst;

    Upscale(const Vulkan::Instance& instance, u32 rw_, u32 rh_, u32 ow_, u32 oh_, u32 flags = 0,
            PFN_vkGetDeviceProcAddr get_proc = nullptr)
        : rw{rw_}, rh{rh_}, ow{ow_}, oh{oh_}, submitter{instance},
          color{instance, vk::Format::eR32G32B32A32Sfloat, rw, rh, kInput, 16},
          motion{instance, vk::Format::eR32G32Sfloat, rw, rh, kInput, 8},
          depth{instance,
                vk::Format::eD32Sfloat,
                rw,
                rh,
                kInput | vk::ImageUsageFlagBits::eDepthStencilAttachment,
                4},
          output{instance,
                 vk::Format::eR32G32B32A32Sfloat,
                 ow,
                 oh,
                 vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc,
                 16} {
        FfxVkPortableDeviceInfo device = DeviceInfo(instance);
        if (get_proc) {
            device.getDeviceProcAddr = get_proc;
        }
        const FfxVkPortableUpscaleCreateInfo create = CreateInfo(rw, rh, ow, oh, flags);
        // A failure does not throw: the code is kept in status, which the caller should check
        // before using the context.
        status = ffxVkPortableUpscaleContextCreate(&device, &create, &context);
    }
    // Runs before the members are destroyed, so the context goes while its images still exist.
    // Submitter::Run has already waited for the GPU by then.
    ~Upscale() { ffxVkPortableUpscaleContextDestroy(context); }

    // Every render pixel's reactivity is value from the next frame on.
    void SetReactive(const Vulkan::Instance& instance, float value) {
        // The mask is created on first use and only refilled later. Call this before Dispatch,
        // which adds the mask to the record only if it exists; the next Run uploads the new
        // values.
        if (!reactive) {
            reactive.emplace(instance, vk::Format::eR32Sfloat, rw, rh, kInput, 4);
        }
        std::ranges::fill(reactive->Texels<float>(), value);
    }

    // Builds the record for one frame without touching the GPU. Input states are those that Run's
    // uploads will leave behind, not the present ones. Call it anew for each frame after the
    // previous Run, because the output state depends on first.
    FfxVkPortableUpscaleDispatchInfo Dispatch(u32 frame) const {
        FfxVkPortableUpscaleDispatchInfo d = BaseDispatch(rw, rh, ow, oh);
        d.commandBuffer = submitter.Buffer();
        d.color = color.Record(2);               // compute read
        d.motionVectors = motion.Record(2);      // compute read
        d.depth = depth.Record(7);               // depth attachment
        d.output = output.Record(first ? 0 : 3); // undefined, then storage
        if (reactive) {
            d.reactive = reactive->Record(2); // compute read
        }
        const auto j = Jitter(frame);
        d.jitterOffset[0] = j[0];
        d.jitterOffset[1] = j[1];
        return d;
    }

    // Uploads the staged inputs, records one upscale and reads the output
    // back; returns the layer's code.
    int Run(const FfxVkPortableUpscaleDispatchInfo& d) {
        int code = 0;
        submitter.Run([&](vk::CommandBuffer cmd) {
            const auto read = vk::ImageLayout::eShaderReadOnlyOptimal;
            // Before the first successful frame the old layout is given as undefined, which is
            // valid whatever layout the image is really in. That also covers a retry after a
            // refused first frame, whose uploads were still submitted.
            const auto was = first ? vk::ImageLayout::eUndefined : read;
            Upload(cmd, color, was, read);
            Upload(cmd, motion, was, read);
            if (reactive) {
                // The mask needs its own flag because it may be created many frames after first
                // has become false.
                Upload(cmd, *reactive, reactive_uploaded ? read : vk::ImageLayout::eUndefined,
                       read);
                reactive_uploaded = true;
            }
            const auto attachment = vk::ImageLayout::eDepthStencilAttachmentOptimal;
            if (upload_depth) {
                Upload(cmd, depth, first ? vk::ImageLayout::eUndefined : attachment, attachment);
            } else if (first) {
                Barrier(cmd, depth, vk::ImageLayout::eUndefined,
                        vk::ImageLayout::eTransferDstOptimal);
                cmd.clearDepthStencilImage(
                    *depth.image, vk::ImageLayout::eTransferDstOptimal,
                    vk::ClearDepthStencilValue{0.5f, 0},
                    vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1});
                Barrier(cmd, depth, vk::ImageLayout::eTransferDstOptimal, attachment);
            }
            code = ffxVkPortableUpscaleContextRecordDispatch(context, &d);
            // After a refusal the copy is not recorded and the staging buffer keeps its earlier
            // contents. The command buffer is still submitted with the uploads.
            if (code == 0) {
                Download(cmd, output, vk::ImageLayout::eGeneral);
            }
        });
        // Cleared only on success, because only then has the output gone through its transition to
        // the general layout that the next Dispatch will declare.
        if (code == 0) {
            first = false;
        }
        return code;
    }

    // Copies the colour channels of the last successful Run out of staging, so the result stays
    // valid after later frames.
    std::vector<float> OutputRgb() const {
        return Rgb(output.Texels<float>(), std::size_t{ow} * oh);
    }

    u32 rw, rh, ow, oh;
    // Members are initialised in declaration order, so the sizes must stay above the images that
    // are built from them.
    Submitter submitter;
    GpuImage color, motion, depth, output;
    std::optional<GpuImage> reactive;
    bool reactive_uploaded = false;
    // Set this before Run, after filling depth.Texels, to supply real depth values in place of the
    // constant clear.
    bool upload_depth = false;
    FfxVkPortableUpscaleContext* context = nullptr;
    int status = 0;
    bool first = true;
};

} // namespace Fsr3Testing

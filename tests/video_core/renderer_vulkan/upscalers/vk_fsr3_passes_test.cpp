// The FSR 3.1 upscaler's passes pixel by pixel against plain C++ references:
// the dilate pass (nearest depth of each 3x3, its motion, the scatter to the
// previous position) on small images with edges, odd sizes and a depth image
// larger than the render size; the hidden-surface test's texel (the one the
// previous position falls in); and the accumulate pass's way chosen by size,
// over a table of size pairs.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/upscalers/fsr3_scene.h"
#include "video_core/renderer_vulkan/upscalers/fsr3_upscaler/ffx_fsr3_upscaler_vk.h"
#include "video_core/renderer_vulkan/upscalers/fsr3_upscaler/fsr3_upscaler_internal.h"

namespace {

using namespace Fsr3Testing;

float HalfToFloat(std::uint16_t h) {
    const std::uint32_t sign = (h >> 15) & 1u, exponent = (h >> 10) & 0x1Fu, mantissa = h & 0x3FFu;
    float value = exponent == 0 ? std::ldexp(float(mantissa), -24)
                                : std::ldexp(float(mantissa | 0x400u), int(exponent) - 25);
    return sign ? -value : value;
}

// What the dilate pass gives at each render pixel.
struct Dilated {
    std::vector<float> depth;
    std::vector<float> motion; // x, y
    std::vector<std::uint32_t> prev_nearest;
};

// The plain reference: the nearest depth of the 3x3 around each render
// pixel (the centre first, then rows top to bottom, each left to right;
// a texel replaces the best only when strictly nearer), reading the depth
// image clamped to the render area (what lies past it in a larger image is
// not the frame's); the motion of the texel it came from; and the nearest
// depth scattered to the pixel the motion takes its centre to, the far
// plane where nothing lands.
Dilated DilateReference(std::span<const float> depth, u32 depth_width, std::span<const float> rg,
                        u32 rw, u32 rh, bool inverted) {
    const auto at = [&](int x, int y, u32 width) {
        return std::size_t(std::clamp(y, 0, int(rh) - 1)) * width +
               std::size_t(std::clamp(x, 0, int(rw) - 1));
    };
    const auto nearer = [&](float a, float b) { return inverted ? a > b : a < b; };
    Dilated d;
    d.depth.resize(std::size_t{rw} * rh);
    d.motion.resize(std::size_t{rw} * rh * 2);
    d.prev_nearest.assign(std::size_t{rw} * rh, inverted ? 0u : 0xFFFFFFFFu);
    for (int y = 0; y < int(rh); ++y) {
        for (int x = 0; x < int(rw); ++x) {
            float best = depth[at(x, y, depth_width)];
            std::size_t best_at = at(x, y, rw);
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const float v = depth[at(x + dx, y + dy, depth_width)];
                    if ((dx != 0 || dy != 0) && nearer(v, best)) {
                        best = v;
                        best_at = at(x + dx, y + dy, rw);
                    }
                }
            }
            const std::size_t i = std::size_t(y) * rw + std::size_t(x);
            d.depth[i] = best;
            d.motion[i * 2] = rg[best_at * 2];
            d.motion[i * 2 + 1] = rg[best_at * 2 + 1];
            const int px = int(std::floor(float(x) + 0.5f + rg[best_at * 2]));
            const int py = int(std::floor(float(y) + 0.5f + rg[best_at * 2 + 1]));
            if (px >= 0 && py >= 0 && px < int(rw) && py < int(rh)) {
                std::uint32_t& slot = d.prev_nearest[std::size_t(py) * rw + std::size_t(px)];
                const std::uint32_t bits = std::bit_cast<std::uint32_t>(std::max(best, 0.0f));
                slot = inverted ? std::max(slot, bits) : std::min(slot, bits);
            }
        }
    }
    return d;
}

// The upscaler driven directly (not through the portable layer), so that the
// test owns the dilate pass's images and reads them back.
class DirectUpscale {
public:
    static constexpr vk::ImageUsageFlags kInput =
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst;
    static constexpr vk::ImageUsageFlags kStorage = vk::ImageUsageFlagBits::eStorage |
                                                    vk::ImageUsageFlagBits::eTransferSrc |
                                                    vk::ImageUsageFlagBits::eTransferDst;

    // Inputs of max_w x max_h (the depth image's size too), the output at
    // the same size.
    DirectUpscale(const Vulkan::Instance& instance, u32 max_w, u32 max_h, bool inverted)
        : submitter{instance}, color{instance, vk::Format::eR32G32B32A32Sfloat,
                                     max_w,    max_h,
                                     kInput,   16},
          motion{instance, vk::Format::eR32G32Sfloat, max_w, max_h, kInput, 8},
          depth{instance,
                vk::Format::eD32Sfloat,
                max_w,
                max_h,
                kInput | vk::ImageUsageFlagBits::eDepthStencilAttachment,
                4},
          dilated_depth{instance, vk::Format::eR32Sfloat, max_w, max_h, kStorage, 4},
          dilated_motion{instance, vk::Format::eR16G16Sfloat, max_w, max_h, kStorage, 4},
          prev_nearest{instance, vk::Format::eR32Uint, max_w, max_h, kStorage, 4},
          output{instance, vk::Format::eR32G32B32A32Sfloat, max_w, max_h, kStorage, 16} {
        const std::size_t size = ffxGetScratchMemorySizeVK(instance.GetPhysicalDevice(), 1);
        scratch.resize(size + 32);
        const auto address = reinterpret_cast<std::uintptr_t>(scratch.data());
        void* aligned = reinterpret_cast<void*>((address + 31) & ~std::uintptr_t{31});
        device_context.vkDevice = instance.GetDevice();
        device_context.vkPhysicalDevice = instance.GetPhysicalDevice();
        device_context.vkDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
        device_context.synchronization2 = 1;
        FfxFsr3UpscalerContextDescription desc{};
        desc.flags = inverted ? FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED : 0;
        desc.maxRenderSize = {max_w, max_h};
        desc.maxUpscaleSize = {max_w, max_h};
        status = ffxGetInterfaceVK(&desc.backendInterface, ffxGetDeviceVK(&device_context), aligned,
                                   size, 1);
        if (status == FFX_OK) {
            status = ffxFsr3UpscalerContextCreate(context.get(), &desc);
            created = status == FFX_OK;
        }
    }
    ~DirectUpscale() {
        if (created) {
            ffxFsr3UpscalerContextDestroy(context.get());
        }
    }

    // Uploads the staged inputs, runs the passes for render_w x render_h and
    // reads the dilate pass's images back.
    FfxErrorCode Run(u32 render_w, u32 render_h) {
        FfxErrorCode code = FFX_OK;
        submitter.Run([&](vk::CommandBuffer cmd) {
            const auto read = vk::ImageLayout::eShaderReadOnlyOptimal;
            const auto was = first ? vk::ImageLayout::eUndefined : read;
            for (const GpuImage* image : {&color, &motion, &depth}) {
                Upload(cmd, *image, was, read);
            }
            FfxFsr3UpscalerDispatchDescription d{};
            d.commandList = ffxGetCommandListVK(cmd);
            d.color = Resource(color, FFX_RESOURCE_STATE_COMPUTE_READ, false);
            d.depth = Resource(depth, FFX_RESOURCE_STATE_COMPUTE_READ, false);
            d.motionVectors = Resource(motion, FFX_RESOURCE_STATE_COMPUTE_READ, false);
            d.dilatedDepth = Resource(dilated_depth, FFX_RESOURCE_STATE_UNORDERED_ACCESS, first);
            d.dilatedMotionVectors =
                Resource(dilated_motion, FFX_RESOURCE_STATE_UNORDERED_ACCESS, first);
            d.reconstructedPrevNearestDepth =
                Resource(prev_nearest, FFX_RESOURCE_STATE_UNORDERED_ACCESS, first);
            d.output = Resource(output, FFX_RESOURCE_STATE_UNORDERED_ACCESS, first);
            d.motionVectorScale = {1.0f, 1.0f};
            d.renderSize = {render_w, render_h};
            d.upscaleSize = {render_w, render_h};
            d.frameTimeDelta = 16.6f;
            d.preExposure = 1.0f;
            d.reset = true;
            d.cameraNear = 0.1f;
            d.cameraFar = 1000.0f;
            d.cameraFovAngleVertical = 1.0f;
            d.viewSpaceToMetersFactor = 1.0f;
            code = ffxFsr3UpscalerContextDispatch(context.get(), &d);
            if (code == FFX_OK) {
                for (const GpuImage* image : {&dilated_depth, &dilated_motion, &prev_nearest}) {
                    Download(cmd, *image, vk::ImageLayout::eGeneral);
                }
            }
        });
        first = first && code != FFX_OK;
        return code;
    }

    // The dilate pass's images over the render area.
    Dilated Read(u32 render_w, u32 render_h) const {
        Dilated d;
        const auto depths = dilated_depth.Texels<float>();
        const auto motions = dilated_motion.Texels<std::uint16_t>();
        const auto nearest = prev_nearest.Texels<std::uint32_t>();
        for (u32 y = 0; y < render_h; ++y) {
            for (u32 x = 0; x < render_w; ++x) {
                const std::size_t i = std::size_t{y} * dilated_depth.width + x;
                d.depth.push_back(depths[i]);
                d.motion.push_back(HalfToFloat(motions[i * 2]));
                d.motion.push_back(HalfToFloat(motions[i * 2 + 1]));
                d.prev_nearest.push_back(nearest[i]);
            }
        }
        return d;
    }

    FfxErrorCode status = FFX_OK;
    Submitter submitter;
    GpuImage color, motion, depth, dilated_depth, dilated_motion, prev_nearest, output;

private:
    static FfxResource Resource(const GpuImage& image, FfxUInt32 state, bool undefined) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = static_cast<VkFormat>(image.format);
        info.extent = {image.width, image.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = static_cast<VkImageUsageFlags>(image.usage);
        FfxResourceDescription desc = ffxGetImageResourceDescriptionVK(*image.image, info, 0);
        if (undefined) {
            desc.flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
        }
        return ffxGetResourceVK(*image.image, desc, L"test image", state);
    }

    std::vector<std::byte> scratch;
    VkDeviceContext device_context{};
    std::unique_ptr<FfxFsr3UpscalerContext> context = std::make_unique<FfxFsr3UpscalerContext>();
    bool created = false;
    bool first = true;
};

class Fsr3Passes : public TestSupport::VulkanInstanceTest {
protected:
    const Vulkan::Instance& Gpu() { return Shared(); }
};

struct DilateCase {
    const char* what;
    u32 rw, rh;           // render size
    u32 depth_w, depth_h; // the depth image's size
    bool inverted;
};

// Odd sizes put the last render column and row at every place in a 4x4
// block's 6x6 neighbourhood across the table; past the render size a larger
// depth image holds depths nearer than any of the frame's, which no pixel
// may take.
constexpr DilateCase kDilateCases[] = {
    {"37x23, the depth image of the render size", 37, 23, 37, 23, false},
    {"37x23 in a 48x40 depth image", 37, 23, 48, 40, false},
    {"23x37 in a 40x48 depth image", 23, 37, 40, 48, false},
    {"38x21 in a 48x40 depth image, depth inverted", 38, 21, 48, 40, true},
};

// How near a texel is, 0 (far) to 1, turned into the case's depth sense.
float DepthOf(float nearness, bool inverted) {
    return inverted ? nearness : 1.0f - nearness;
}

void StageDilateInputs(DirectUpscale& up, const DilateCase& c) {
    const std::span<float> depth = up.depth.Texels<float>();
    const std::span<float> rg = up.motion.Texels<float>();
    for (u32 y = 0; y < c.depth_h; ++y) {
        for (u32 x = 0; x < c.depth_w; ++x) {
            // Distinct depths everywhere, a near block against the right
            // edge, and past the render area the nearest of all.
            float nearness = 0.1f + 0.5f * float((x * 37u + y * 101u) % 97u) / 97.0f;
            if (x + 6 >= c.rw && y >= 4 && y < 12) {
                nearness = 0.8f;
            }
            if (x >= c.rw || y >= c.rh) {
                nearness = 0.99f;
            }
            depth[std::size_t{y} * c.depth_w + x] = DepthOf(nearness, c.inverted);
            // Quarter pixels, exact in half precision; some carry the
            // centre past the render area's edges.
            const std::size_t i = std::size_t{y} * c.depth_w + x;
            rg[i * 2] = float(int((x * 7u + y * 3u) % 25u) - 12) / 4.0f;
            rg[i * 2 + 1] = float(int((x * 5u + y * 11u) % 21u) - 10) / 4.0f;
        }
    }
}

TEST_F(Fsr3Passes, TheDilatePassMatchesThePlainReferencePixelByPixel) {
    for (const DilateCase& c : kDilateCases) {
        DirectUpscale up{Gpu(), c.depth_w, c.depth_h, c.inverted};
        ASSERT_EQ(up.status, FFX_OK) << c.what;
        StageDilateInputs(up, c);
        // The motion as the shader reads it: rows of the image's width.
        std::vector<float> rg(std::size_t{c.rw} * c.rh * 2);
        const auto staged = up.motion.Texels<float>();
        for (u32 y = 0; y < c.rh; ++y) {
            std::copy_n(&staged[std::size_t{y} * c.depth_w * 2], c.rw * 2,
                        &rg[std::size_t{y} * c.rw * 2]);
        }
        ASSERT_EQ(up.Run(c.rw, c.rh), FFX_OK) << c.what;
        const Dilated want =
            DilateReference(up.depth.Texels<float>(), c.depth_w, rg, c.rw, c.rh, c.inverted);
        const Dilated got = up.Read(c.rw, c.rh);
        unsigned depth_wrong = 0, motion_wrong = 0, nearest_wrong = 0;
        std::string first;
        for (std::size_t i = 0; i < want.depth.size(); ++i) {
            const bool depth_ok = got.depth[i] == want.depth[i];
            const bool motion_ok = got.motion[i * 2] == want.motion[i * 2] &&
                                   got.motion[i * 2 + 1] == want.motion[i * 2 + 1];
            const bool nearest_ok = got.prev_nearest[i] == want.prev_nearest[i];
            depth_wrong += !depth_ok;
            motion_wrong += !motion_ok;
            nearest_wrong += !nearest_ok;
            if (first.empty() && !(depth_ok && motion_ok && nearest_ok)) {
                char text[240];
                std::snprintf(text, sizeof(text),
                              "first at (%zu, %zu): depth %.9g (want %.9g), motion %.2f %.2f "
                              "(want %.2f %.2f), previous nearest depth %.9g (want %.9g)",
                              i % c.rw, i / c.rw, got.depth[i], want.depth[i], got.motion[i * 2],
                              got.motion[i * 2 + 1], want.motion[i * 2], want.motion[i * 2 + 1],
                              std::bit_cast<float>(got.prev_nearest[i]),
                              std::bit_cast<float>(want.prev_nearest[i]));
                first = text;
            }
        }
        EXPECT_EQ(depth_wrong, 0u) << c.what << ": dilated depth; " << first;
        EXPECT_EQ(motion_wrong, 0u) << c.what << ": dilated motion; " << first;
        EXPECT_EQ(nearest_wrong, 0u) << c.what << ": previous nearest depth; " << first;
    }
}

// The hidden-surface test reads the previous nearest depth at the texel the
// pixel's previous position falls in (floor), not the one it is nearest to.
// A far still background and a near part on the right that came two render
// pixels from the left: each output pixel keeps its history (its output
// differs from the history-free one) unless that texel holds a surface
// nearer than the pixel's own nearest depth, as the plain dilate reference
// gives both. At the render size each still pixel's centre lies halfway to
// the next texel; at twice it, every second pixel's three quarters of the
// way. The first and last render rows and columns are left out: at the
// corners the clamped neighbourhood is one colour, which the history is
// clamped to.
TEST_F(Fsr3Passes, TheHiddenSurfaceTestReadsTheTexelThePreviousPositionFallsIn) {
    constexpr u32 kRw = 24, kRh = 8, kEdge = 13;
    for (const u32 scale : {1u, 2u}) {
        const u32 ow = kRw * scale, oh = kRh * scale;
        Upscale running{Gpu(), kRw, kRh, ow, oh};
        Upscale fresh{Gpu(), kRw, kRh, ow, oh};
        ASSERT_EQ(running.status, 0);
        ASSERT_EQ(fresh.status, 0);
        running.upload_depth = fresh.upload_depth = true;
        std::vector<float> depth(std::size_t{kRw} * kRh);
        std::vector<float> motion(std::size_t{kRw} * kRh * 2, 0.0f);
        for (u32 i = 0; i < kRw * kRh; ++i) {
            const bool near = i % kRw >= kEdge;
            depth[i] = near ? 0.2f : 0.9f;
            motion[i * 2] = near ? -2.0f : 0.0f;
        }
        for (Upscale* up : {&running, &fresh}) {
            std::ranges::copy(depth, up->depth.Texels<float>().begin());
            std::ranges::copy(motion, up->motion.Texels<float>().begin());
        }
        // Grey first, a checkerboard of render pixels next: the history
        // lies inside each pixel's neighbourhood and differs from its
        // current colour.
        const auto paint = [&](Upscale& up, bool checker) {
            const std::span<float> rgba = up.color.Texels<float>();
            for (u32 i = 0; i < kRw * kRh; ++i) {
                const float v = checker ? (((i % kRw + i / kRw) & 1) ? 0.8f : 0.2f) : 0.5f;
                const float texel[4]{v, v, v, 1.0f};
                std::copy_n(texel, 4, &rgba[i * 4]);
            }
        };
        const auto still_dispatch = [](const Upscale& up, u32 frame) {
            FfxVkPortableUpscaleDispatchInfo d = up.Dispatch(frame);
            d.jitterOffset[0] = d.jitterOffset[1] = 0.0f;
            d.enableSharpening = 0;
            return d;
        };
        paint(running, false);
        ASSERT_EQ(running.Run(still_dispatch(running, 0)), 0);
        paint(running, true);
        paint(fresh, true);
        ASSERT_EQ(running.Run(still_dispatch(running, 1)), 0);
        FfxVkPortableUpscaleDispatchInfo history_free = still_dispatch(fresh, 1);
        history_free.reset = 1;
        ASSERT_EQ(fresh.Run(history_free), 0);

        const Dilated ref = DilateReference(depth, kRw, motion, kRw, kRh, false);
        const std::vector<float> kept = running.OutputRgb();
        const std::vector<float> history_free_rgb = fresh.OutputRgb();
        unsigned wrong = 0, hidden = 0;
        std::string first;
        for (u32 y = scale; y < (kRh - 1) * scale; ++y) {
            for (u32 x = scale; x < (kRw - 1) * scale; ++x) {
                const float rx = (float(x) + 0.5f) / float(scale);
                const float ry = (float(y) + 0.5f) / float(scale);
                const std::size_t own = std::size_t(ry) * kRw + std::size_t(rx);
                const int qx = int(std::floor(rx + ref.motion[own * 2]));
                const int qy = int(std::floor(ry + ref.motion[own * 2 + 1]));
                const bool inside = qx >= 0 && qy >= 0 && qx < int(kRw) && qy < int(kRh);
                const float previous =
                    inside ? std::bit_cast<float>(
                                 ref.prev_nearest[std::size_t(qy) * kRw + std::size_t(qx)])
                           : 1.0f;
                const bool was_hidden = ref.depth[own] - previous > 0.1f;
                const std::size_t i = (std::size_t{y} * ow + x) * 3;
                const float change = std::fabs(kept[i] - history_free_rgb[i]);
                const bool ok = was_hidden ? change <= 1e-5f : change >= 0.02f;
                hidden += was_hidden;
                wrong += !ok;
                if (!ok && first.empty()) {
                    first = "output pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                            (was_hidden ? ") was hidden but kept its history"
                                        : ") was seen but lost its history");
                }
            }
        }
        EXPECT_GT(hidden, 0u) << "scale " << scale;
        EXPECT_EQ(wrong, 0u) << "scale " << scale << ": " << first;
    }
}

// The plain reconstruction of a history-free frame: at each output pixel the
// 2x2 render texels around its jittered sample, weighted by a kernel of
// about one output pixel (clamped to the render area).
std::vector<float> ReconstructReference(std::span<const float> rgba, u32 rw, u32 rh, u32 ow, u32 oh,
                                        float jx, float jy) {
    std::vector<float> rgb(std::size_t{ow} * oh * 3);
    const float to_render[2]{float(rw) / float(ow), float(rh) / float(oh)};
    for (u32 y = 0; y < oh; ++y) {
        for (u32 x = 0; x < ow; ++x) {
            const float sx = (float(x) + 0.5f) * to_render[0] - 0.5f + jx;
            const float sy = (float(y) + 0.5f) * to_render[1] - 0.5f + jy;
            const int bx = int(std::floor(sx)), by = int(std::floor(sy));
            float sum[3]{}, weights = 0.0f;
            for (int k = 0; k < 4; ++k) {
                const int ix = bx + (k & 1), iy = by + (k >> 1);
                const float dx = (float(ix) - sx) / to_render[0];
                const float dy = (float(iy) - sy) / to_render[1];
                const float t = std::max(1.0f - (dx * dx + dy * dy) / 2.25f, 0.0f);
                const float w = t * t * t + 1e-4f;
                const std::size_t at = std::size_t(std::clamp(iy, 0, int(rh) - 1)) * rw +
                                       std::size_t(std::clamp(ix, 0, int(rw) - 1));
                for (int c = 0; c < 3; ++c) {
                    sum[c] += rgba[at * 4 + c] * w;
                }
                weights += w;
            }
            for (int c = 0; c < 3; ++c) {
                rgb[(std::size_t{y} * ow + x) * 3 + c] = sum[c] / weights;
            }
        }
    }
    return rgb;
}

// The top left ow x oh of the output image (RGB).
std::vector<float> OutputArea(const Upscale& up, u32 ow, u32 oh) {
    const std::span<const float> rgba = up.output.Texels<float>();
    std::vector<float> rgb;
    for (u32 y = 0; y < oh; ++y) {
        for (u32 x = 0; x < ow; ++x) {
            const std::size_t at = (std::size_t{y} * up.ow + x) * 4;
            rgb.insert(rgb.end(), &rgba[at], &rgba[at] + 3);
        }
    }
    return rgb;
}

struct SizePair {
    u32 rw, rh, ow, oh;
};

// Pairs at which one axis alone is twice the render size or below it take
// the general way (or the way of an output below the render size); only an
// output twice the render size in both axes takes the twice-size way.
constexpr SizePair kSizePairs[] = {
    {32, 18, 64, 27}, {32, 18, 48, 36}, {32, 18, 64, 36}, {33, 17, 66, 34},
    {64, 36, 48, 54}, {64, 36, 96, 30}, {64, 36, 48, 30}, {40, 24, 40, 24},
};

// Each pair's first frame against the plain reconstruction, and its frames
// with a motion that differs from render row to row and column to column
// against the general way's (the twice-size way switched off): a pair given
// the wrong way reads other texels or shares a history its pixels do not.
TEST_F(Fsr3Passes, TheWayChosenBySizeGivesThePlainPictureAtEverySizePair) {
    struct Restore {
        ~Restore() { Fsr3Upscaler::UseHalfRenderWayForTesting(true); }
    } restore;
    for (const SizePair& s : kSizePairs) {
        const std::string what = std::to_string(s.rw) + "x" + std::to_string(s.rh) + " to " +
                                 std::to_string(s.ow) + "x" + std::to_string(s.oh);
        // A context's output is at least its render size: a smaller
        // output is a dispatch's, into the top left of the output image.
        const u32 image_w = std::max(s.rw, s.ow), image_h = std::max(s.rh, s.oh);
        Upscale chosen{Gpu(), s.rw, s.rh, image_w, image_h};
        Upscale general{Gpu(), s.rw, s.rh, image_w, image_h};
        ASSERT_EQ(chosen.status, 0) << what;
        ASSERT_EQ(general.status, 0) << what;
        const Scene scene{0.37f, 0.23f};
        for (Upscale* up : {&chosen, &general}) {
            const std::span<float> rg = up->motion.Texels<float>();
            for (u32 i = 0; i < s.rw * s.rh; ++i) {
                rg[i * 2] = -0.3f + 0.25f * float(i / s.rw % 3);
                rg[i * 2 + 1] = 0.2f - 0.25f * float(i % s.rw % 2);
            }
        }
        for (u32 frame = 0; frame < 6; ++frame) {
            scene.Render(frame, s.rw, s.rh, chosen.color.Texels<float>());
            scene.Render(frame, s.rw, s.rh, general.color.Texels<float>());
            FfxVkPortableUpscaleDispatchInfo d = chosen.Dispatch(frame);
            d.outputSize = {s.ow, s.oh};
            d.enableSharpening = 0;
            Fsr3Upscaler::UseHalfRenderWayForTesting(true);
            ASSERT_EQ(chosen.Run(d), 0) << what;
            FfxVkPortableUpscaleDispatchInfo g = general.Dispatch(frame);
            g.outputSize = {s.ow, s.oh};
            g.enableSharpening = 0;
            Fsr3Upscaler::UseHalfRenderWayForTesting(false);
            ASSERT_EQ(general.Run(g), 0) << what;
            const std::vector<float> got = OutputArea(chosen, s.ow, s.oh);
            if (frame == 0) {
                const std::vector<float> want =
                    ReconstructReference(chosen.color.Texels<float>(), s.rw, s.rh, s.ow, s.oh,
                                         d.jitterOffset[0], d.jitterOffset[1]);
                unsigned wrong = 0;
                for (std::size_t i = 0; i < want.size(); ++i) {
                    wrong += std::fabs(got[i] - want[i]) > 1e-4f;
                }
                EXPECT_EQ(wrong, 0u) << what << ": the first frame";
            }
            const std::vector<float> other = OutputArea(general, s.ow, s.oh);
            float worst = 0.0f;
            for (std::size_t i = 0; i < got.size(); ++i) {
                worst = std::max(worst, std::fabs(got[i] - other[i]));
            }
            EXPECT_LE(worst, 1e-3f) << what << ": frame " << frame << " against the general way";
        }
    }
}

} // namespace

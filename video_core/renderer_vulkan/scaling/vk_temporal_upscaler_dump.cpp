// Raw dumps of the upscaler's inputs and outputs and of the host display
// buffer the presenter shows, started by trigger files: deleting the file
// starts a burst, so a script creates it again for the next one. Nothing is
// allocated or written while no trigger file exists.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "host/switch_rules.h"
#include "video_core/renderer_vulkan/device/vk_raw_dump.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/scaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/scaling/vk_temporal_upscaler.h"

namespace Vulkan {

namespace {

// The trigger is polled with a file deletion only at every this many
// upscales.
constexpr u32 UpscalerTriggerPollPeriod = 30;

struct UpscalerDumpImage {
    vk::Image image;
    u32 width;
    u32 height;
    u32 texel_bytes;
    const char* name;
    const char* format;
    // The aspect copied, and the aspects a layout change covers.
    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
    vk::ImageAspectFlags layout_aspects = vk::ImageAspectFlagBits::eColor;
};

// The frame number this scaled upscale dumps, or -1.
int UpscalerDumpFrame() {
    static const char* const trigger = std::getenv("TARVEX_DUMP_TRIGGER");
    static int remaining = 0;
    static int index = 0;
    static u32 polls = 0;
    if (trigger == nullptr) {
        return -1;
    }
    if (remaining > 0) {
        --remaining;
        return index++;
    }
    if (++polls % UpscalerTriggerPollPeriod != 0 || !ConsumeDumpTrigger(trigger)) {
        return -1;
    }
    static const int burst =
        Upscale::DumpCount("TARVEX_DUMP_FRAMES", std::getenv("TARVEX_DUMP_FRAMES"));
    remaining = burst - 1;
    index = 1;
    return 0;
}

// Every image between the general layout and the transfer-source one (the
// validation layer asks for it in copies), in one barrier.
void UpscalerDumpLayouts(vk::CommandBuffer cmd, std::initializer_list<UpscalerDumpImage> images,
                         bool to_transfer) {
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    using Layout = vk::ImageLayout;
    std::vector<vk::ImageMemoryBarrier2> barriers;
    for (const UpscalerDumpImage& image : images) {
        vk::ImageMemoryBarrier2& barrier = barriers.emplace_back();
        barrier.srcStageMask = to_transfer ? Stage::eAllCommands : Stage::eAllTransfer;
        barrier.srcAccessMask = to_transfer ? Access::eMemoryWrite : Access::eNone;
        barrier.dstStageMask = to_transfer ? Stage::eAllTransfer : Stage::eAllCommands;
        barrier.dstAccessMask =
            to_transfer ? Access::eTransferRead : Access::eMemoryRead | Access::eMemoryWrite;
        barrier.oldLayout = to_transfer ? Layout::eGeneral : Layout::eTransferSrcOptimal;
        barrier.newLayout = to_transfer ? Layout::eTransferSrcOptimal : Layout::eGeneral;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image.image;
        barrier.subresourceRange = {image.layout_aspects, 0, 1, 0, 1};
    }
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barriers});
}

// Copies each image (in the general layout, left there) out; the files are
// written once the GPU has run cmd's submission.
void UpscalerDumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
                        int frame, std::initializer_list<UpscalerDumpImage> images) {
    UpscalerDumpLayouts(cmd, images, true);
    const std::string& dir = RawDumpFolder();
    for (const UpscalerDumpImage& image : images) {
        std::optional<std::string> path =
            Upscale::DumpPath(dir, frame, image.name, image.width, image.height, image.format);
        if (!path) {
            std::printf("Dump: path too long for %s\n", image.name);
            continue;
        }
        const RawImage raw{image.image,  vk::ImageLayout::eTransferSrcOptimal,
                           image.aspect, image.width,
                           image.height, image.texel_bytes};
        if (!DumpRawImage(instance, scheduler, cmd, raw, std::move(*path))) {
            std::printf("Dump: no host memory for %s\n", image.name);
        }
    }
    UpscalerDumpLayouts(cmd, images, false);
    std::printf("Dump: frame %d -> %s\n", frame, dir.c_str());
    std::fflush(stdout);
}

} // namespace

namespace Upscale {

int DumpCount(const char* name, const char* text) {
    return int(Host::NumberSwitch(name, text));
}

std::optional<std::string> DumpPath(std::string_view dir, int frame, std::string_view name,
                                    u32 width, u32 height, std::string_view format) {
    std::string path =
        fmt::format("{}/f{:03d}_{}_{}x{}_{}.raw", dir, frame, name, width, height, format);
    if (path.size() > RawDumpMaxPath) {
        return std::nullopt;
    }
    return path;
}

} // namespace Upscale

void TemporalUpscaler::DumpScaled(vk::CommandBuffer cmd, bool taa, const Input& color,
                                  const Input& depth, SceneResolution::Size render,
                                  SceneResolution::Size out, SceneResolution::Size input) {
    const int frame = UpscalerDumpFrame();
    if (frame < 0) {
        return;
    }
    const vk::ImageAspectFlags depth_aspect = vk::ImageAspectFlagBits::eDepth;
    UpscalerDumpImages(instance, scheduler, cmd, frame,
                       {{color.image, input.width, input.height, 4, "input", "rgba"},
                        {motion.image, render.width, render.height, 4, "motion", "rg16f"},
                        {output.image, out.width, out.height, 8, "output", "rgba16f"}});
    UpscalerDumpImages(instance, scheduler, cmd, frame,
                       {{depth.image, input.width, input.height, 4, "depth", "f32", depth_aspect,
                         Upscale::DepthAspects(depth.format)}});
    if (taa && Upscale::TaaDiagnosticsInForce() != 0) {
        // RecordTaa flipped the index: the history it read is the next one
        // written.
        UpscalerDumpImages(instance, scheduler, cmd, frame,
                           {{history[history_index].image, out.width, out.height, 16,
                             "previous_history", "rgba32f"},
                            {opaque.image, out.width, out.height, 8, "history_sample", "rgba16f"}});
    }
    const vk::Image objects = camera.ObjectMotionImage(render.width, render.height);
    if (objects) {
        UpscalerDumpImages(instance, scheduler, cmd, frame,
                           {{objects, render.width, render.height, 16, "objects", "rgba32f"}});
    }
}

// Under display_mutex; the presenter drained the draw pipe before asking, so
// nothing else records into the scheduler meanwhile.
void TemporalUpscaler::DumpPresent(const DisplayImage& image) {
    static const char* const trigger = std::getenv("TARVEX_PRESENT_DUMP_TRIGGER");
    static const int count =
        Upscale::DumpCount("TARVEX_PRESENT_DUMP_COUNT", std::getenv("TARVEX_PRESENT_DUMP_COUNT"));
    static int remaining = 0;
    static int index = 0;
    if (trigger != nullptr && remaining == 0 && ConsumeDumpTrigger(trigger)) {
        remaining = count;
    }
    if (remaining == 0) {
        return;
    }
    --remaining;
    const bool bgra =
        image.format == vk::Format::eB8G8R8A8Unorm || image.format == vk::Format::eB8G8R8A8Srgb;
    scheduler.EndRendering();
    UpscalerDumpImages(
        instance, scheduler, scheduler.CommandBuffer(), index++,
        {{image.image.Handle(), image.width, image.height, 4, "present", bgra ? "bgra" : "rgba"}});
}

} // namespace Vulkan

// Image-to-image copies of the transfer runtime on the machine's Vulkan
// device (lavapipe here), each recorded and run to Finish:
// 1. CopyImageWithBuffer of a 1920x1080 R32Sfloat image into a D32Sfloat one
//    against a bare vkCmdCopyImageToBuffer, barrier and vkCmdCopyBufferToImage
//    of the same bytes.
// 2. CopyImage of a 3-level 1024x1024 RGBA8 array of 4 layers against a bare
//    vkCmdCopyImage of the same regions.
// Rounds alternate; medians are compared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/slot_vector.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

using Clock = std::chrono::steady_clock;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

namespace {

// An odd count, so the median is a measured round: index 4 of the 9 sorted times.
constexpr int Rounds = 9;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Describes an image for the benchmark; more than one layer makes it an array type.
VideoCore::ImageInfo Info(vk::Format format, u32 width, u32 height, u16 levels, u16 layers,
                          u32 properties = 0) {
    VideoCore::ImageInfo info{};
    info.pixel_format = format;
    info.type = layers > 1 ? AmdGpu::ImageType::Color2DArray : AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.layers = layers;
    info.properties = properties;
    info.guest_address = 0x100000;
    // Four bytes per texel holds for the three formats used here. The size covers level 0 of every
    // layer: 1024 x 1024 x 4 x 4 = 16,777,216 bytes for the array images.
    info.guest_size = width * height * 4 * layers;
    return info;
}

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    // Declared ahead of the images that are built on it, so it is destroyed after them.
    Common::SlotVector<VideoCore::ImageView> views{4};

    VideoCore::Image colour(instance, runtime, views,
                            Info(vk::Format::eR32Sfloat, 1920, 1080, 1, 1));
    VideoCore::Image depth(
        instance, runtime, views,
        Info(vk::Format::eD32Sfloat, 1920, 1080, 1, 1, VideoCore::ImageInfo::IsDepthProperty));
    // 8,294,400 bytes, exactly one image, as both R32Sfloat and D32Sfloat take four bytes per
    // texel.
    const u64 bytes = 1920ull * 1080 * 4;
    VideoCore::Buffer middle(instance, 0, bytes, VideoCore::MemoryType::DeviceLocal);

    // The time runs from recording until Finish returns, so it includes CPU recording, submission
    // and GPU execution. The other three lambdas measure the same span, which keeps the ratios
    // fair.
    auto with_buffer = [&] {
        const auto start = Clock::now();
        runtime.CopyImageWithBuffer(&colour, &depth, &middle, 0);
        scheduler.Finish();
        return Seconds(start);
    };
    // Zero row length and image height mean tightly packed rows. The buffer holds plain 32-bit
    // values, which lets texels read from the colour aspect be written to the depth aspect with
    // the second region.
    const vk::BufferImageCopy read{
        0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {1920, 1080, 1}};
    const vk::BufferImageCopy write{
        0, 0, 0, {vk::ImageAspectFlagBits::eDepth, 0, 0, 1}, {}, {1920, 1080, 1}};
    auto bare_buffer = [&] {
        const auto start = Clock::now();
        // The transitions belong to the timed part, because each call finds the images in whatever
        // state the previous copy left them.
        runtime.Transit(&colour, vk::ImageLayout::eTransferSrcOptimal, Stage::eCopy,
                        Access::eTransferRead);
        runtime.Transit(&depth, vk::ImageLayout::eTransferDstOptimal, Stage::eCopy,
                        Access::eTransferWrite);
        // Must come before Record, so that the layout changes precede the copies that name those
        // layouts.
        runtime.FlushBarriers();
        // Handles and regions are captured by value, so the recorded closure does not depend on
        // this lambda's locals.
        scheduler.Record([src = colour.Handle(), dst = depth.Handle(), buf = middle.Handle(), read,
                          write](vk::CommandBuffer cmd) {
            cmd.copyImageToBuffer(src, vk::ImageLayout::eTransferSrcOptimal, buf, read);
            // Makes the first copy's writes to the buffer visible to the second copy's reads.
            // Without it the two may overlap and the depth image could receive old bytes.
            const vk::MemoryBarrier2 barrier{Stage::eCopy, Access::eTransferWrite, Stage::eCopy,
                                             Access::eTransferRead};
            cmd.pipelineBarrier2(
                vk::DependencyInfo{vk::DependencyFlagBits::eByRegion, 1, &barrier});
            cmd.copyBufferToImage(buf, dst, vk::ImageLayout::eTransferDstOptimal, write);
        });
        scheduler.Finish();
        return Seconds(start);
    };

    // Source and destination share one description, so levels, layers and extents match and every
    // region is valid for both.
    const auto array_info = Info(vk::Format::eR8G8B8A8Unorm, 1024, 1024, 3, 4);
    VideoCore::Image array_src(instance, runtime, views, array_info);
    VideoCore::Image array_dst(instance, runtime, views, array_info);
    auto copy_image = [&] {
        const auto start = Clock::now();
        runtime.CopyImage(&array_src, &array_dst);
        scheduler.Finish();
        return Seconds(start);
    };
    // Worked out once, outside the timed part, so the bare copy pays only for transitions,
    // recording and the copy itself.
    const auto regions = Vulkan::ImageCopyRegions(array_info, vk::ImageAspectFlagBits::eColor,
                                                  array_info, vk::ImageAspectFlagBits::eColor);
    auto bare_copy = [&] {
        const auto start = Clock::now();
        runtime.Transit(&array_src, vk::ImageLayout::eTransferSrcOptimal, Stage::eCopy,
                        Access::eTransferRead);
        runtime.Transit(&array_dst, vk::ImageLayout::eTransferDstOptimal, Stage::eCopy,
                        Access::eTransferWrite);
        runtime.FlushBarriers();
        // The regions are captured by reference: they are a local of main and Finish runs before
        // this lambda returns, so they outlive the closure's use.
        scheduler.Record(
            [src = array_src.Handle(), dst = array_dst.Handle(), &regions](vk::CommandBuffer cmd) {
                cmd.copyImage(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                              vk::ImageLayout::eTransferDstOptimal, regions);
            });
        scheduler.Finish();
        return Seconds(start);
    };
    // These four results are thrown away, which keeps one-time costs of first use out of the
    // medians.
    with_buffer(); // warm
    bare_buffer();
    copy_image();
    bare_copy();

    std::vector<double> buffered, bare_buffered, copies, bare_copies;
    // Each runtime copy is followed directly by its bare counterpart, so both sides of a ratio are
    // taken under similar machine load.
    for (int r = 0; r < Rounds; ++r) {
        buffered.push_back(with_buffer());
        bare_buffered.push_back(bare_buffer());
        copies.push_back(copy_image());
        bare_copies.push_back(bare_copy());
    }
    // Medians are in seconds and become milliseconds here.
    const double wb = Median(buffered) * 1e3;
    const double wb_limit = Median(bare_buffered) * 1e3;
    const double ci = Median(copies) * 1e3;
    const double ci_limit = Median(bare_copies) * 1e3;
    std::printf("device: %s; medians of %d interleaved rounds\n",
                instance.GetProperties().deviceName.data(), Rounds);
    std::printf("CopyImageWithBuffer R32Sfloat->D32Sfloat 1920x1080: %8.3f ms\n", wb);
    std::printf("  bare image->buffer, barrier, buffer->image (limit): %8.3f ms\n", wb_limit);
    std::printf("CopyImage RGBA8 1024x1024, 3 levels, 4 layers:      %8.3f ms\n", ci);
    std::printf("  bare vkCmdCopyImage (limit):                        %8.3f ms\n", ci_limit);
    // Times are divided directly, so above 1 means the runtime is slower: 2.6 ms against 2.0 ms
    // gives 1.30x, just at the aim.
    std::printf("CopyImageWithBuffer / bare buffer copy (aim <= 1.30): %.2fx\n", wb / wb_limit);
    std::printf("CopyImage / bare vkCmdCopyImage (aim <= 1.20): %.2fx\n", ci / ci_limit);
    return 0;
}

// The passes every flip records, run once at start on a frame that is not
// shown: a driver that builds a pass's shader code when it first runs it
// (llvmpipe does, on its queue thread) does that before the game's first
// frame instead of inside it, where it held up the first flips. Nothing is
// presented; a frame image made here is the one the first flip would make.
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_image_barrier.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/presenter/vk_swapchain.h"

namespace Vulkan {

namespace {

// The video-out format most games flip; its sampled view is what the
// post-processing pass reads.
constexpr u32 CommonPixelFormat = 0x80000000u;

// The pictures a first flip of that format shows, as the texture cache
// holds them: the display buffer's own image or the game's colour target,
// with sides that are powers of two or not. llvmpipe specializes a pass's
// sampling code by each; other sources still meet theirs at their first
// frame. All smaller than a frame, as most flipped pictures are: the FSR 1
// passes are left out, as their images would be kept.
using Source = Presenter::WarmUpSource;
constexpr std::array Sources{
    Source{vk::Format::eR8G8B8A8Srgb, {64, 64}},
    Source{vk::Format::eR8G8B8A8Srgb, {96, 54}},
    Source{vk::Format::eR8G8B8A8Unorm, {64, 64}},
    Source{vk::Format::eR8G8B8A8Unorm, {96, 54}},
};

constexpr vk::ImageSubresourceRange ColorLayer0{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
constexpr auto AllCommands = vk::PipelineStageFlagBits2::eAllCommands;

void Barrier(vk::CommandBuffer cmd, const vk::ImageMemoryBarrier2& barrier) {
    vk::DependencyInfo info{};
    info.imageMemoryBarrierCount = 1;
    info.pImageMemoryBarriers = &barrier;
    cmd.pipelineBarrier2(info);
}

// An image that lives for the warm-up only.
class ScratchImage {
public:
    ScratchImage(MemoryAllocator& allocator_, vk::Format format, vk::Extent2D extent,
                 vk::ImageUsageFlags usage)
        : allocator{allocator_} {
        vk::ImageCreateInfo info{};
        // Sources are viewed in the display format, as the cache's images are.
        info.flags = vk::ImageCreateFlagBits::eMutableFormat;
        info.imageType = vk::ImageType::e2D;
        info.format = format;
        info.extent = vk::Extent3D{extent.width, extent.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = vk::SampleCountFlagBits::e1;
        info.tiling = vk::ImageTiling::eOptimal;
        info.usage = usage;
        AllocationCreateInfo create{};
        create.within_budget = true;
        if (allocator.CreateImage(info, create, image, allocation) != vk::Result::eSuccess) {
            image = vk::Image{};
        }
    }
    ~ScratchImage() {
        if (image) {
            allocator.DestroyImage(image, allocation);
        }
    }
    ScratchImage(const ScratchImage&) = delete;
    ScratchImage& operator=(const ScratchImage&) = delete;

    MemoryAllocator& allocator;
    vk::Image image{};
    Allocation* allocation = nullptr;
};

// A source picture: its image and the view post-processing reads, made as
// ViewCacheImage makes a flipped display buffer's.
struct SourceImage {
    SourceImage(MemoryAllocator& allocator, const Source& source)
        : scratch{allocator, source.format, source.size,
                  vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst} {}
    ScratchImage scratch;
    vk::UniqueImageView view;
};

std::unique_ptr<SourceImage> MakeSource(Instance& instance, const Source& source) {
    auto made = std::make_unique<SourceImage>(instance.GetAllocator(), source);
    if (!made->scratch.image) {
        return nullptr;
    }
    const vk::Device device = instance.GetDevice();
    vk::ImageViewCreateInfo info{};
    info.image = made->scratch.image;
    info.viewType = vk::ImageViewType::e2D;
    info.format = *GetFrameViewFormat(CommonPixelFormat);
    info.components =
        vk::ComponentMapping{vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eIdentity,
                             vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eOne};
    info.subresourceRange = ColorLayer0;
    vk::ImageView view{};
    Check<"create warm-up source view">(device.createImageView(&info, nullptr, &view));
    made->view = vk::UniqueImageView{view, device};
    return made;
}

// Cleared, then readable by a shader.
void FillSource(vk::CommandBuffer cmd, vk::Image source) {
    Barrier(cmd,
            ImageBarrier(source, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                         AllCommands, {}, AllCommands, vk::AccessFlagBits2::eTransferWrite));
    cmd.clearColorImage(source, vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 1.0f}}, AllColorLayers);
    Barrier(cmd, ImageBarrier(source, vk::ImageLayout::eTransferDstOptimal,
                              vk::ImageLayout::eShaderReadOnlyOptimal, AllCommands,
                              vk::AccessFlagBits2::eTransferWrite, AllCommands,
                              vk::AccessFlagBits2::eShaderRead));
}

} // namespace

void Presenter::WarmUpFramePasses() {
    const auto start = std::chrono::steady_clock::now();
    const std::string_view failed = RunFramePassesOnce();
    if (!failed.empty()) {
        std::printf("Presenter: frame passes not run ahead (%.*s); the first frames run them "
                    "first\n",
                    static_cast<int>(failed.size()), failed.data());
        return;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("Presenter: frame passes run once ahead of the first frame (post-processing of "
                "%zu sources, present blit to %s) in %.0f ms\n",
                Sources.size(), vk::to_string(frame_format).c_str(), ms);
}

std::string_view Presenter::RunFramePassesOnce() {
    const vk::Extent2D extent = swapchain->GetExtent();
    const vk::FormatProperties properties =
        instance->GetPhysicalDevice().getFormatProperties(frame_format);
    const std::string_view refusal = FramePassesRefusal(
        extent.width, extent.height,
        static_cast<bool>(properties.optimalTilingFeatures & vk::FormatFeatureFlagBits::eBlitDst));
    if (!refusal.empty()) {
        return refusal;
    }
    // Its own images first: when they do not fit, the first flip's frame is
    // left to that flip, which may have optional memory give way for it.
    MemoryAllocator& allocator = instance->GetAllocator();
    const ScratchImage target{allocator, frame_format, extent,
                              vk::ImageUsageFlagBits::eTransferDst};
    if (!target.image) {
        return "no memory for its images";
    }
    std::vector<std::unique_ptr<SourceImage>> sources;
    for (const Source& source : Sources) {
        sources.push_back(MakeSource(*instance, source));
        if (!sources.back()) {
            return "no memory for its images";
        }
    }
    // The frame the first flip takes, made at the size that flip would make
    // it; the others are made when first taken, so that frames a run never
    // takes cost no memory.
    Frame& frame = *free_queue.front();
    const vk::Extent2D size = ExpectedSize();
    if (!RecreateFrame(&frame, size.width, size.height, GiveWay::No)) {
        return "no memory for a frame image";
    }
    const vk::CommandBuffer cmd = present_scheduler->CommandBuffer();
    warmed_sources.clear();
    for (std::size_t i = 0; i < Sources.size(); ++i) {
        FillSource(cmd, sources[i]->scratch.image);
        RecordWarmUpPostProcessing(cmd, frame, *sources[i]->view, Sources[i]);
    }
    RecordWarmUpBlit(cmd, frame, target.image, extent);
    present_scheduler->Finish();
    return {};
}

void Presenter::RecordWarmUpPostProcessing(vk::CommandBuffer cmd, Frame& frame, vk::ImageView view,
                                           const WarmUpSource& source) {
    ToColorAttachment(cmd, frame.image);
    HostPasses::PostProcessingPass::Settings settings{};
    settings.gamma = gamma.load();
    settings.hdr = frame.is_hdr ? 1 : 0;
    pp_pass.Render(cmd, view, source.size, frame, settings);
    warmed_sources.push_back(source);
}

// What RecordPresent records, into an image of the swapchain's format and
// size; the frame is left in the general layout, as after a present.
void Presenter::RecordWarmUpBlit(vk::CommandBuffer cmd, const Frame& frame, vk::Image target,
                                 vk::Extent2D extent) {
    Barrier(cmd,
            ImageBarrier(target, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                         AllCommands, {}, AllCommands, vk::AccessFlagBits2::eTransferWrite));
    Barrier(cmd, ImageBarrier(frame.image, vk::ImageLayout::eGeneral,
                              vk::ImageLayout::eTransferSrcOptimal, AllCommands,
                              vk::AccessFlagBits2::eColorAttachmentWrite, AllCommands,
                              vk::AccessFlagBits2::eTransferRead));
    cmd.clearColorImage(target, vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 1.0f}}, AllColorLayers);
    const vk::MemoryBarrier2 cleared{
        vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
        vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite};
    vk::DependencyInfo info{};
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &cleared;
    cmd.pipelineBarrier2(info);
    const vk::ImageBlit blit =
        MakeImageBlitPicture(frame.width, frame.height, CurrentCrop(), extent.width, extent.height);
    cmd.blitImage(frame.image, vk::ImageLayout::eTransferSrcOptimal, target,
                  vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);
    Barrier(cmd,
            ImageBarrier(frame.image, vk::ImageLayout::eTransferSrcOptimal,
                         vk::ImageLayout::eGeneral, AllCommands, vk::AccessFlagBits2::eTransferRead,
                         AllCommands, vk::AccessFlagBits2::eColorAttachmentWrite));
}

} // namespace Vulkan

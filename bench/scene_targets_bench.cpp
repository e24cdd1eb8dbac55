// Scene proxy targets on the machine's Vulkan device (lavapipe here):
// 1. A resolve and a fill of a 1920x1080 RGBA8 target proxied at 1280x720
//    through SceneTargets (a transfer write resolves the dirty proxy, the
//    next attachment fills it again), run to Finish, against the same two
//    nearest blits recorded directly with the layout moves they need, the
//    proxy left in attachment layout as Attachment leaves it (the limit).
// 2. Runtime::Transit of an image without proxies into the layout it is
//    settled in, with the scene-target hook set, against a runtime without
//    the hook (the limit).
// Rounds alternate; medians are compared.

#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_timing.h"
#include "common/slot_vector.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/scaling/vk_scene_resolution.h"
#include "video_core/texture_cache/image.h"

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

namespace {

constexpr int Rounds = 15;
// A single settled transit is far too short to time by itself, so the loop's total is divided by
// this count: 0.1 s over 20 million calls is 5 ns each.
constexpr u32 Transits = 20'000'000;

// The target, plain and settled images are all made from this description, so both sides of the
// first comparison work on the same format and size. The guest size is 1920 * 1080 * 4 = 8294400
// bytes.
VideoCore::ImageInfo TargetInfo() {
    VideoCore::ImageInfo info{};
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = 1920;
    info.height = 1080;
    info.guest_address = 0x100000;
    info.guest_size = 1920 * 1080 * 4;
    return info;
}

// The source half waits for all earlier commands and their accesses, so the caller need not say
// what last touched the image. Only mip 0 and layer 0 change layout.
vk::ImageMemoryBarrier2 Move(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                             vk::AccessFlags2 access) {
    return {Stage::eAllCommands,
            Access::eMemoryRead | Access::eMemoryWrite,
            Stage::eTransfer,
            access,
            from,
            to,
            VK_QUEUE_FAMILY_IGNORED,
            VK_QUEUE_FAMILY_IGNORED,
            image,
            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
}

// Only the far corners are set; the near ones stay 0 from the value initialization. The sizes
// differ between source and destination, so the blit scales: by 1.5 from 1280x720 to 1920x1080,
// and by 2/3 on the way back.
vk::ImageBlit Blit(vk::Extent2D from, vk::Extent2D to) {
    vk::ImageBlit region{};
    region.srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.srcOffsets[1] = vk::Offset3D{s32(from.width), s32(from.height), 1};
    region.dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.dstOffsets[1] = vk::Offset3D{s32(to.width), s32(to.height), 1};
    return region;
}

} // namespace

int main() {
    const Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    // SceneTargets below is given only the other runtime, which leaves this one without the hook.
    // Both record through the same scheduler.
    Vulkan::Runtime bare_runtime(instance, scheduler);
    Common::SlotVector<VideoCore::ImageView> views{4};
    VideoCore::Image target(instance, runtime, views, TargetInfo());
    // Serves as the native image of the direct path. Having its own image keeps the direct blits
    // from changing the layout or contents of the one SceneTargets works on.
    VideoCore::Image plain(instance, runtime, views, TargetInfo());
    // Only slot 0 resolves to an image, the one through_targets passes to Attachment. The lambda
    // refers to target, which therefore has to outlive targets.
    Vulkan::SceneTargets targets(instance, scheduler, runtime,
                                 [&](Common::SlotId slot, u64) -> VideoCore::Image* {
                                     return slot == 0 ? &target : nullptr;
                                 });
    targets.SetSize({1280, 720});
    VideoCore::ImageViewInfo view{};
    view.range.extent.levels = 1;
    view.range.extent.layers = 1;

    // 1. A resolve and a fill.
    auto through_targets = [&] {
        const double start = Bench::Now();
        // The order makes the step repeatable: this write resolves the proxy left dirty by the
        // previous call, and the Attachment after it fills the proxy and leaves it dirty for the
        // next call. Without the Attachment, later rounds would have nothing to resolve.
        runtime.Transit(&target, vk::ImageLayout::eTransferDstOptimal, Stage::eTransfer,
                        Access::eTransferWrite);
        targets.Attachment(0, view);
        // Barriers still pending are recorded before Finish, so their cost counts in this round
        // and does not slip into the next measurement.
        runtime.FlushBarriers();
        scheduler.Finish();
        return Bench::Now() - start;
    };
    // Copies the creation settings of the real target's image and changes only the extent, so the
    // hand-made proxy has the same format and usage.
    vk::ImageCreateInfo proxy_ci = target.backing->image.CreateInfo();
    proxy_ci.extent = vk::Extent3D{1280, 720, 1};
    VideoCore::UniqueImage proxy{instance.GetDevice(), instance.GetAllocator()};
    proxy.Create(proxy_ci);
    // Both layouts live outside the lambda and carry over between calls. The first call starts
    // from eUndefined; later ones start from where the previous call left the images.
    vk::ImageLayout proxy_layout = vk::ImageLayout::eUndefined;
    vk::ImageLayout native_layout = vk::ImageLayout::eUndefined;
    const vk::Image native_image = plain.Handle();
    const vk::Image proxy_image = proxy.Handle();
    auto direct = [&] {
        const double start = Bench::Now();
        using L = vk::ImageLayout;
        // Proxy to native: the small image becomes the source and the full-size one the
        // destination, starting from the remembered layouts.
        const std::array resolve_barriers{
            Move(proxy_image, proxy_layout, L::eTransferSrcOptimal, Access::eTransferRead),
            Move(native_image, native_layout, L::eTransferDstOptimal, Access::eTransferWrite)};
        // Native to proxy: the roles swap. These barriers also make the first blit's writes
        // visible to the second, which reads the image just written.
        const std::array fill_barriers{Move(native_image, L::eTransferDstOptimal,
                                            L::eTransferSrcOptimal, Access::eTransferRead),
                                       Move(proxy_image, L::eTransferSrcOptimal,
                                            L::eTransferDstOptimal, Access::eTransferWrite)};
        // The proxy ends where a pass renders into it, as Attachment leaves it.
        const vk::ImageMemoryBarrier2 attach =
            Move(proxy_image, L::eTransferDstOptimal, L::eColorAttachmentOptimal,
                 Access::eColorAttachmentWrite);
        // Captures by copy, so the barrier arrays and handles stay valid even if the commands are
        // recorded after this scope has ended.
        scheduler.Record([=](vk::CommandBuffer cmd) {
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, resolve_barriers});
            cmd.blitImage(proxy_image, L::eTransferSrcOptimal, native_image, L::eTransferDstOptimal,
                          Blit({1280, 720}, {1920, 1080}), vk::Filter::eNearest);
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, fill_barriers});
            cmd.blitImage(native_image, L::eTransferSrcOptimal, proxy_image, L::eTransferDstOptimal,
                          Blit({1920, 1080}, {1280, 720}), vk::Filter::eNearest);
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, attach});
        });
        // Must match the last barrier of each image above, as the next call uses these as its old
        // layouts. A wrong value here would make that barrier invalid.
        proxy_layout = L::eColorAttachmentOptimal;
        native_layout = L::eTransferSrcOptimal;
        scheduler.Finish();
        return Bench::Now() - start;
    };

    // 2. Settled transits of an image without proxies.
    VideoCore::Image settled(instance, runtime, views, TargetInfo());
    const auto settle = [&](Vulkan::Runtime& through) {
        through.Transit(&settled, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                        Access::eShaderRead);
        through.FlushBarriers();
    };
    // Settling once is enough for both runtimes: the timed loops ask for exactly the same layout,
    // stage and access on the same image, so no call should have a barrier to record.
    settle(runtime);
    auto transits = [&](Vulkan::Runtime& through) {
        const double start = Bench::Now();
        // Sums what Transit returns. Any nonzero total means a call did more than the settled
        // check, and the timing is then not that of the settled case; the run reports it and goes
        // on.
        u32 moved = 0;
        for (u32 i = 0; i < Transits; ++i) {
            moved += through.Transit(&settled, vk::ImageLayout::eShaderReadOnlyOptimal,
                                     Stage::eFragmentShader, Access::eShaderRead);
        }
        const double seconds = Bench::Now() - start;
        if (moved != 0) {
            std::printf("unexpected: %u transits recorded a barrier\n", moved);
        }
        return seconds;
    };

    through_targets(); // warm: the proxy and its first fill
    // The untimed call also takes the images out of eUndefined, so each timed round starts from
    // the same pair of layouts.
    direct();
    transits(runtime);
    transits(bare_runtime);
    std::vector<double> ours, limit, hooked, bare;
    for (int r = 0; r < Rounds; ++r) {
        ours.push_back(through_targets());
        limit.push_back(direct());
        hooked.push_back(transits(runtime));
        bare.push_back(transits(bare_runtime));
    }
    // Bench::Now differences are in seconds: 0.004 s prints as 4.000 ms.
    const double fill_resolve = Bench::Median(ours) * 1e3;
    const double blits = Bench::Median(limit) * 1e3;
    const double with_hook = Bench::Median(hooked) * 1e9 / Transits;
    const double without_hook = Bench::Median(bare) * 1e9 / Transits;
    std::printf("device: %s; medians of %d interleaved rounds\n",
                instance.GetProperties().deviceName.data(), Rounds);
    std::printf("resolve + fill through SceneTargets, 1920x1080 at 1280x720: %8.3f ms\n",
                fill_resolve);
    std::printf("  the same two blits and barriers recorded directly (limit):  %8.3f ms\n", blits);
    std::printf("settled Transit with the scene-target hook, no proxies:   %8.2f ns\n", with_hook);
    std::printf("  the same without the hook (limit):                     %8.2f ns\n",
                without_hook);
    // Both ratios put the measured path over its limit, so 1.00x means no added cost. Missing an
    // aim does not change the exit code.
    std::printf("fill + resolve / direct blits (aim <= 1.20): %.2fx\n", fill_resolve / blits);
    std::printf("Transit with hook / without (aim <= 1.05): %.2fx\n", with_hook / without_hook);
    return 0;
}

// The images a draw binds as targets: noted so that the draw's end touches
// and unflags them, found again when texture binding relocated them, and
// the begin memo's statistics.

#include <cstdio>

#include <fmt/format.h>

#include "common/log.h"
#include "common/port_stats.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

namespace {
// Binding flags of an image (bit 1: bound as an attachment of this draw,
// bit 2: relocated, to be looked up again).
constexpr u32 BoundAsAttachment = 0x2;
constexpr u32 NeedsRebind = 0x4;

std::atomic_flag warned_bound_images;
} // namespace

void Rasterizer::NoteTargetBound(VideoCore::ImageId id) {
    if (id == VideoCore::NullImageId) {
        return;
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    image.binding_state |= BoundAsAttachment;
    if (binding.bound_images.size() == binding.bound_images.capacity()) {
        // A draw's targets alone never fill the table; textures that did
        // leave this target unflagged at the draw's end.
        if (!warned_bound_images.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING("Render.Vulkan", "More than {} images bound by one draw",
                        BindingState::MaxBoundImages);
        }
        binding.refused = true;
        return;
    }
    binding.bound_images.push_back(id);
}

void Rasterizer::RebindFlaggedTarget(u32 slot_index) {
    RenderTargetSlot& slot = render_targets.color[slot_index];
    if ((texture_cache.GetImage(slot.id).binding_state & NeedsRebind) == 0) {
        return;
    }
    slot.id = texture_cache.FindImage(slot.desc);
    NoteTargetBound(slot.id);
}

std::string Rasterizer::FormatMemoStats(const MemoStats& stats, u64 hits, u64 misses) {
    return fmt::format("Render state memo: {} hits, {} misses; texture sets: {} hits, {} misses\n"
                       "  texture set misses: other key {}, generation {}, image check {}, other "
                       "{}\n"
                       "  scene proxies sampled directly: {} bindings\n",
                       hits, misses, stats.texture_set_hits, stats.texture_set_misses,
                       stats.miss_other_key, stats.miss_generation, stats.miss_image_check,
                       stats.miss_other, stats.scene_proxy_direct);
}

void Rasterizer::ReportMemoStats() {
    if (!PortStats::enabled || !MemoStatsDue(begin_memo_hits, begin_memo_misses)) {
        return;
    }
    std::fputs(FormatMemoStats(memo_stats, begin_memo_hits, begin_memo_misses).c_str(), stdout);
    std::fflush(stdout);
    begin_memo_hits = 0;
    begin_memo_misses = 0;
    memo_stats = {};
}

} // namespace Vulkan

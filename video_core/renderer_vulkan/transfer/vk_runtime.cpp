/*
 * Records copies, fills, clears, resolves and sample-count changes of buffers and images through
 * the scheduler, and works out the barriers they need. Buffer accesses are collected as ranges per
 * buffer and image transitions as queued barriers, all under one mutex, until a conflict makes
 * FlushBarriers emit them together and forget the ranges. An operation therefore ends rendering,
 * tests for conflicts and transitions its images, flushes if needed, records its command, and
 * notes buffer accesses last, because a flush would erase them. Commands run later than the calls,
 * so their lambdas capture handles by value and keep region lists in the scheduler's record data.
 * Copies between colour and depth choose among an image copy, a trip through a staging buffer and
 * a draw by the blit helper.
 */
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "port/port_copy.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
namespace {

// Records the regions as commands of at most max_regions each, the regions
// kept in the scheduler's record data.
template <typename Region, typename Copy>
void RecordInPieces(Scheduler& scheduler, std::span<const Region> regions, std::size_t max_regions,
                    Copy copy) {
    // The last piece takes what is left: 2500 regions with a limit of 1024 become commands of
    // 1024, 1024 and 452. An empty list records nothing.
    for (std::size_t at = 0; at < regions.size(); at += max_regions) {
        const auto piece =
            scheduler.RecordData(regions.subspan(at, std::min(max_regions, regions.size() - at)));
        scheduler.Record([copy, piece](vk::CommandBuffer cmdbuf) {
            copy(cmdbuf, static_cast<u32>(piece.size()), piece.data());
        });
    }
}

constexpr u64 PageSize = 4096;
// From this many regions on, CopyBuffer tracks one enclosing range per buffer instead of one range
// per region.
constexpr std::size_t SpanRegions = 5;

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Needs a list sorted by address with disjoint half-open ranges, as it finds the first range
// ending after begin by binary search and tests just that one. For the ranges 0-16 and 32-48, a
// query of 16-32 touches neither, while 16-33 meets the second.
bool Overlaps(const VideoCore::IntervalList<VideoCore::Interval>& list, u64 begin, u64 end) {
    const auto it = std::partition_point(
        list.begin(), list.end(), [&](const VideoCore::Interval& r) { return r.end <= begin; });
    return it != list.end() && it->begin < end;
}

// The smallest range that encloses what was added. It starts inverted so that the first Add sets
// both ends: 64+16 and then 256+32 give 64 to 288. Without an Add the ends are meaningless, so it
// must not be used empty.
struct Span {
    u64 begin = UINT64_MAX;
    u64 end = 0;
    void Add(u64 offset, u64 size) {
        begin = std::min(begin, offset);
        end = std::max(end, offset + size);
    }
};

} // namespace

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_},
      blit_helper{std::make_unique<VideoCore::BlitHelper>(instance_, scheduler_)}, staging_pool{
                                                                                       instance_,
                                                                                       scheduler_} {
    // The destination half of the pending barrier is set once and kept. FlushBarriers resets the
    // source half, and an empty source stage mask is what marks that no memory barrier is pending.
    memory_barrier.dstStageMask = Stage::eAllCommands;
    memory_barrier.dstAccessMask = Access::eMemoryRead | Access::eMemoryWrite;
}

Runtime::~Runtime() = default;

// Finds or appends the record of a buffer, trying the one used last before searching the list. The
// caller must hold the mutex and use the reference under the same lock. A mere query through
// IsBufferAccessed also leaves an empty record behind.
Runtime::BufferBarriers& Runtime::MakeCurrent(const VideoCore::Buffer* buffer) {
    if (current_record < buffer_records.size() && buffer_records[current_record].buffer == buffer) {
        return buffer_records[current_record];
    }
    const auto it = std::find_if(buffer_records.begin(), buffer_records.end(),
                                 [&](const BufferBarriers& r) { return r.buffer == buffer; });
    if (it != buffer_records.end()) {
        current_record = static_cast<std::size_t>(it - buffer_records.begin());
    } else {
        buffer_records.push_back({buffer, {}, {}});
        current_record = buffer_records.size() - 1;
    }
    return buffer_records[current_record];
}

// Notes an access that has just been recorded, for later conflict tests and for the source half of
// the next barrier. It must follow the flush for its own command, or that flush would wipe it out.
void Runtime::AccessBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                           vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    std::scoped_lock lock{mutex};
    BufferBarriers& record = MakeCurrent(buffer);
    const u64 bits = static_cast<u64>(access);
    u64 begin = offset;
    u64 end = offset + size;
    // Written ranges are kept exact. An access that both reads and writes enters both lists with
    // the same unwidened range.
    if ((bits & WriteAccessMask) != 0) {
        record.written_ranges.Add({begin, end});
    } else if ((PortCopy::DisabledOptimizations() & ExactReadRangesBit) == 0) {
        // Pure reads are widened to whole pages, so nearby reads merge into fewer ranges: 100
        // bytes at 5000 become 4096 to 8192. The price is that a later write elsewhere in that
        // page counts as a conflict and causes a flush, which costs time but not correctness.
        begin = begin / PageSize * PageSize;
        end = (end + PageSize - 1) / PageSize * PageSize;
    }
    if ((bits & ReadAccessMask) != 0) {
        record.read_ranges.Add({begin, end});
    }
    // The stage is added for reads too, since a write after a read must wait for the reader to
    // finish. The access mask takes write bits alone, because only writes have data to make
    // available.
    memory_barrier.srcStageMask |= stage;
    memory_barrier.srcAccessMask |= vk::AccessFlags2{bits & WriteAccessMask};
}

// Tells whether a new access to the range would conflict with one noted since the last flush.
// Writes are tested in either case; check_reads is for callers about to write, as two reads do not
// conflict.
bool Runtime::IsBufferAccessed(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                               bool check_reads) {
    std::scoped_lock lock{mutex};
    const BufferBarriers& record = MakeCurrent(buffer);
    const u64 end = offset + size;
    // Catches an empty range and one whose end wrapped around; neither is reported as a conflict.
    if (end <= offset) {
        return false;
    }
    return Overlaps(record.written_ranges, offset, end) ||
           (check_reads && Overlaps(record.read_ranges, offset, end));
}

// Emits the pending memory barrier and image barriers as one command and starts tracking afresh.
// With nothing pending it returns before EndRendering, so an open render pass is not broken up
// needlessly.
void Runtime::FlushBarriers() {
    // Runs before the lock is taken, so barriers queued from the hook would still go out with this
    // flush.
    CallPreBarrierHook();
    std::scoped_lock lock{mutex};
    // Entries whose image handle is null are dropped first, as Vulkan does not accept a barrier
    // without an image. The emptiness test below then sees the true count.
    image_barriers.erase(
        std::remove_if(image_barriers.begin(), image_barriers.end(),
                       [](const vk::ImageMemoryBarrier2& barrier) { return !barrier.image; }),
        image_barriers.end());
    if (!memory_barrier.srcStageMask && image_barriers.empty()) {
        return;
    }
    scheduler.EndRendering();
    const auto images = scheduler.RecordData(
        std::span<const vk::ImageMemoryBarrier2>{image_barriers.data(), image_barriers.size()});
    // The lambda runs after the members below have been reset, so it carries its own copy of the
    // barrier and points Vulkan at that copy.
    const vk::MemoryBarrier2 memory = memory_barrier;
    const bool with_memory = bool(memory.srcStageMask);
    scheduler.Record([memory, with_memory, images](vk::CommandBuffer cmdbuf) {
        vk::DependencyInfo info{};
        info.memoryBarrierCount = with_memory ? 1 : 0;
        info.pMemoryBarriers = with_memory ? &memory : nullptr;
        info.imageMemoryBarrierCount = static_cast<u32>(images.size());
        info.pImageMemoryBarriers = images.data();
        cmdbuf.pipelineBarrier2(info);
    });
    image_barriers.clear();
    // The memory barrier names no buffer and so covers all of them. That is why the records of
    // every buffer can be dropped here and not just those of the buffer that conflicted.
    memory_barrier.srcStageMask = {};
    memory_barrier.srcAccessMask = {};
    buffer_records.clear();
    current_record = SIZE_MAX;
}

void Runtime::RecordCopies(vk::Buffer source, vk::Buffer destination,
                           std::span<const vk::BufferCopy> regions) {
    RecordInPieces(
        scheduler, regions, MaxCopyRegions,
        [source, destination](vk::CommandBuffer cmdbuf, u32 count, const vk::BufferCopy* data) {
            cmdbuf.copyBuffer(source, destination, count, data);
        });
}

// Copies the regions with at most one flush: the conflict tests for the whole list run before the
// first command. Regions of one call are thus not tested against each other, and overlaps between
// a source and a destination region are for the caller to avoid.
void Runtime::CopyBuffer(const VideoCore::Buffer* source, const VideoCore::Buffer* destination,
                         std::span<const vk::BufferCopy> regions) {
    scheduler.EndRendering();
    for (const vk::BufferCopy& region : regions) {
        // The last two comparisons catch sums that wrapped around 64 bits, which would otherwise
        // pass the tests against the buffer size.
        ASSERT_MSG(region.srcOffset + region.size <= source->SizeBytes() &&
                       region.dstOffset + region.size <= destination->SizeBytes() &&
                       region.srcOffset + region.size >= region.srcOffset &&
                       region.dstOffset + region.size >= region.dstOffset,
                   "Buffer copy {:#x}+{:#x} -> {:#x} passes a buffer's end", region.srcOffset,
                   region.size, region.dstOffset);
    }
    // With many regions one test and one note per buffer replace a test and a note per region.
    // Gaps between regions then count as accessed, which may cause extra flushes but misses no
    // conflict.
    const bool spans = regions.size() >= SpanRegions;
    Span src_span;
    Span dst_span;
    bool hazard = false;
    if (spans) {
        for (const vk::BufferCopy& region : regions) {
            src_span.Add(region.srcOffset, region.size);
            dst_span.Add(region.dstOffset, region.size);
        }
        // The source is tested against earlier writes alone, the destination against earlier reads
        // as well, since it is about to be overwritten.
        hazard = IsBufferAccessed(source, src_span.begin, src_span.end - src_span.begin, false) ||
                 IsBufferAccessed(destination, dst_span.begin, dst_span.end - dst_span.begin, true);
    } else {
        for (const vk::BufferCopy& region : regions) {
            hazard |= IsBufferAccessed(source, region.srcOffset, region.size, false);
            hazard |= IsBufferAccessed(destination, region.dstOffset, region.size, true);
        }
    }
    if (hazard) {
        FlushBarriers();
    }
    RecordCopies(source->Handle(), destination->Handle(), regions);
    // Noted in the same form as tested above, and after the flush, which clears the records.
    if (spans) {
        AccessBuffer(source, src_span.begin, src_span.end - src_span.begin, Stage::eCopy,
                     Access::eTransferRead);
        AccessBuffer(destination, dst_span.begin, dst_span.end - dst_span.begin, Stage::eCopy,
                     Access::eTransferWrite);
        return;
    }
    for (const vk::BufferCopy& region : regions) {
        AccessBuffer(source, region.srcOffset, region.size, Stage::eCopy, Access::eTransferRead);
        AccessBuffer(destination, region.dstOffset, region.size, Stage::eCopy,
                     Access::eTransferWrite);
    }
}

void Runtime::FillBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    // Vulkan fills whole 32-bit words, so the rest of the buffer is rounded down to a multiple of
    // four: 1030 bytes from offset 4 leave 1026, and 1024 are filled. An offset past the end skips
    // this, and the sum in the assertion below then wraps and fails it.
    if (size == VK_WHOLE_SIZE && offset <= buffer->SizeBytes()) {
        size = (buffer->SizeBytes() - offset) & ~u64{3};
    }
    ASSERT_MSG(offset + size <= buffer->SizeBytes() && offset + size >= offset,
               "Buffer fill {:#x}+{:#x} passes the end of {:#x} bytes", offset, size,
               buffer->SizeBytes());
    if (IsBufferAccessed(buffer, offset, size, true)) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, size, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(handle, offset, size, value);
    });
    AccessBuffer(buffer, offset, size, Stage::eClear, Access::eTransferWrite);
}

// Writes one 32-bit value as part of the command stream, without a staging buffer. Vulkan requires
// the offset to be a multiple of four, which is left to the caller.
void Runtime::InlineData(VideoCore::Buffer* buffer, u64 offset, u32 value) {
    scheduler.EndRendering();
    ASSERT_MSG(offset + 4 <= buffer->SizeBytes(),
               "Inline write at {:#x} passes the end of {:#x} bytes", offset, buffer->SizeBytes());
    if (IsBufferAccessed(buffer, offset, 4, true)) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, value](vk::CommandBuffer cmdbuf) {
        // Vulkan copies the data while the command is being recorded, so pointing at the captured
        // value is enough.
        cmdbuf.updateBuffer(handle, offset, sizeof(value), &value);
    });
    AccessBuffer(buffer, offset, 4, Stage::eCopy, Access::eTransferWrite);
}

// A settled layout is answered without the lock. Otherwise the state of the active backing is read
// under the mutex, and an image without a backing reports the undefined layout.
vk::ImageLayout Runtime::GetBackingLayout(const VideoCore::Image* image) {
    if (const auto layout = image->SettledLayout()) {
        return *layout;
    }
    std::scoped_lock lock{mutex};
    return image->backing ? image->backing->state.layout : vk::ImageLayout::eUndefined;
}

namespace {

// Rounds up to whole KiB: 1 gives 1024, 1024 stays 1024 and 0 stays 0.
constexpr u64 RoundKiB(u64 bytes) {
    return (bytes + 1023) / 1024 * 1024;
}

// Sums the memory of all backings, whichever is active, and rounds the sum once. SetBackingSamples
// adds the difference between two such totals to the image's counter, so the counter moves in
// whole KiB.
u64 BackingBytes(const VideoCore::Image& image) {
    u64 total = 0;
    for (const auto& backing : image.backing_images) {
        total += backing.image.MemorySize();
    }
    return RoundKiB(total);
}

// Turns a sample flag into a number. Values other than 1, 2, 4, 8 and 16 count as one sample.
u32 CountOf(vk::SampleCountFlagBits samples) {
    const u32 value = static_cast<u32>(samples);
    return value == 1 || value == 2 || value == 4 || value == 8 || value == 16 ? value : 1;
}

// Builds the barrier for an image about to be written afresh. The undefined old layout lets the
// driver discard the contents, so it must not be used on an image whose pixels are still needed.
// It covers mip level 0 and the given number of layers from layer 0.
vk::ImageMemoryBarrier2 FirstUse(vk::Image image, vk::ImageAspectFlags aspect,
                                 vk::PipelineStageFlags2 stage, vk::AccessFlags2 access,
                                 vk::ImageLayout layout, u32 layers) {
    vk::ImageMemoryBarrier2 barrier{};
    barrier.srcStageMask = Stage::eAllCommands;
    barrier.srcAccessMask = Access::eMemoryRead | Access::eMemoryWrite;
    barrier.dstStageMask = stage;
    barrier.dstAccessMask = access;
    barrier.oldLayout = vk::ImageLayout::eUndefined;
    barrier.newLayout = layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, 1, 0, layers};
    return barrier;
}

} // namespace

// Makes the backing with the given sample count the active one, creating it on first need.
// Backings stay in the list, so switching back later finds the old one again. Without carry its
// pixels are whatever it last held, so that is for callers about to overwrite the image.
void Runtime::SetBackingSamples(VideoCore::Image* image, u32 samples, bool carry) {
    using Backing = VideoCore::Image::BackingImage;
    CallPreBarrierHook();
    if (!image->backing || image->backing->samples == samples) {
        return;
    }
    ASSERT_MSG(!image->info.IsDepth(), "Swapping samples is only valid for color images");
    Backing* target = nullptr;
    for (Backing& candidate : image->backing_images) {
        if (candidate.samples == samples) {
            target = &candidate;
            break;
        }
    }
    if (!target) {
        const u64 old_bytes = BackingBytes(*image);
        vk::ImageCreateInfo ci = image->backing->image.CreateInfo();
        // The requested count is stored in samples, while the create info holds what NumSamples
        // made of it and of the supported counts. The two may differ: the search above goes by the
        // request, and code choosing between a copy and a resolve must read the create info.
        ci.samples = LiverpoolToVK::NumSamples(samples, image->supported_samples);
        target = &image->backing_images.emplace_back();
        target->samples = samples;
        target->image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        target->image.Create(ci);
        if (image->memory_counter) {
            image->memory_counter->fetch_add(BackingBytes(*image) - old_bytes);
        }
        const VideoCore::ImageInfo& info = image->info;
        SetObjectName(instance.GetDevice(), target->image.Handle(),
                      "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)", info.width,
                      info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                      vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                      info.layers, info.levels, samples);
    }
    if (carry) {
        scheduler.EndRendering();
        // CarryBacking handles a single level, and a single layer on its copy path, so larger
        // images may not be carried.
        ASSERT(image->info.levels == 1 && image->info.layers == 1);
        CarryBacking(image, target->image);
        std::scoped_lock lock{mutex};
        Backing& active = *image->backing;
        // Records the state in which CarryBacking left the target: its copy path ends in the
        // transfer layout, its drawing path in the attachment layout. If the two got out of step,
        // the next transition would start from a wrong layout.
        if (active.image.CreateInfo().samples == target->image.CreateInfo().samples) {
            target->state = {Stage::eCopy, Access::eTransferWrite,
                             vk::ImageLayout::eTransferDstOptimal};
        } else {
            target->state = {Stage::eColorAttachmentOutput,
                             Access::eColorAttachmentRead | Access::eColorAttachmentWrite,
                             vk::ImageLayout::eColorAttachmentOptimal};
        }
        VideoCore::Image::PublishState(*target);
    }
    // Switched last, because CarryBacking and the transition inside it still take the old backing
    // through this pointer.
    image->backing = target;
    VideoCore::NoteImageStateChange();
}

// Moves the pixels of the active backing into the target. Equal sample counts allow an image copy;
// different counts go through a draw by the blit helper, as an image copy cannot change the count.
void Runtime::CarryBacking(VideoCore::Image* image, const VideoCore::UniqueImage& target_image) {
    const VideoCore::Image::BackingImage& active = *image->backing;
    const VideoCore::ImageInfo& info = image->info;
    const vk::Image target = target_image.Handle();
    const u32 target_samples = CountOf(target_image.CreateInfo().samples);
    // A backing that fell back to 1x1 bounds what can be carried.
    const u32 width =
        std::min(active.image.CreateInfo().extent.width, target_image.CreateInfo().extent.width);
    const u32 height =
        std::min(active.image.CreateInfo().extent.height, target_image.CreateInfo().extent.height);
    const vk::ImageAspectFlags aspect = image->aspect_mask;
    const u32 active_samples = CountOf(active.image.CreateInfo().samples);
    if (active_samples == target_samples) {
        // Transit acts on the image's active backing, which is the source here. The target is not
        // active yet, so its barrier is queued by hand.
        Transit(image, vk::ImageLayout::eTransferSrcOptimal, Stage::eCopy, Access::eTransferRead);
        {
            // The lock is held just for the push, since FlushBarriers takes the same mutex.
            std::scoped_lock lock{mutex};
            image_barriers.push_back(FirstUse(target, aspect, Stage::eCopy, Access::eTransferWrite,
                                              vk::ImageLayout::eTransferDstOptimal, 1));
        }
        FlushBarriers();
        const vk::Image source = active.image.Handle();
        const vk::ImageCopy region{
            {aspect, 0, 0, 1}, {}, {aspect, 0, 0, 1}, {}, {width, height, 1}};
        scheduler.Record([source, target, region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImage(source, vk::ImageLayout::eTransferSrcOptimal, target,
                             vk::ImageLayout::eTransferDstOptimal, region);
        });
        return;
    }
    // The blit helper reads the source in a fragment shader and writes the target as a colour
    // attachment, hence these layouts and stages.
    Transit(image, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
            Access::eShaderRead);
    {
        std::scoped_lock lock{mutex};
        image_barriers.push_back(
            FirstUse(target, aspect, Stage::eColorAttachmentOutput,
                     Access::eColorAttachmentRead | Access::eColorAttachmentWrite,
                     vk::ImageLayout::eColorAttachmentOptimal, info.layers));
    }
    FlushBarriers();
    blit_helper->CopyBetweenMsImages(width, height, target_samples,
                                     active.image.CreateInfo().format, active_samples != 1,
                                     active.image.Handle(), target, false);
}

// Counts the records since the last flush that reset them, including those of buffers that were
// merely queried.
std::size_t Runtime::PendingBufferRecords() {
    std::scoped_lock lock{mutex};
    return buffer_records.size();
}

vk::PipelineStageFlags2 Runtime::PendingSourceStages() {
    std::scoped_lock lock{mutex};
    return memory_barrier.srcStageMask;
}

vk::AccessFlags2 Runtime::PendingSourceAccess() {
    std::scoped_lock lock{mutex};
    return memory_barrier.srcAccessMask;
}

// Bytes from the start of the region to the end of its last row, leaving out the padding after
// that row. A 100x50 region of a 4-byte format with a row length of 128 takes 4 * (100 + 128 * 49)
// = 25488 bytes, not 25600. Zero row length or image height means tightly packed, as in Vulkan.
// Compressed formats are counted in blocks.
u32 BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format) {
    const u32 bs = vk::blockSize(format);
    const auto extent = vk::blockExtent(format);
    const u32 bw = std::max<u32>(extent[0], 1);
    const u32 bh = std::max<u32>(extent[1], 1);
    const vk::Extent3D& e = region.imageExtent;
    const u32 row = region.bufferRowLength ? region.bufferRowLength : e.width;
    const u32 height = region.bufferImageHeight ? region.bufferImageHeight : e.height;
    const u32 wb = (e.width + bw - 1) / bw;
    const u32 hb = (e.height + bh - 1) / bh;
    const u32 rp = row / bw;
    const u32 sp = height / bh;
    const u32 n = region.imageSubresource.layerCount * e.depth;
    return bs * (wb + rp * (hb - 1 + sp * (n - 1)));
}

namespace {
constexpr char UploadName[] = "image upload";
constexpr char DownloadName[] = "image download";
constexpr char AliasName[] = "image alias copy";

// Stable per-name identities (string addresses may differ between units).
u64 NameIdentity(const char* name) {
    constexpr std::array<const char*, 3> names{UploadName, DownloadName, AliasName};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (std::string_view{name} == names[i]) {
            return i + 1;
        }
    }
    // Setting this bit keeps the result at 16 or more, so a hashed name cannot collide with 1 to 3
    // above.
    return std::hash<std::string_view>{}(name) | 0x10;
}

// The two ways of a whole-image transfer, upload first: what each is
// called, the image's layout and access, and the buffer's access.
struct ImageTransferWay {
    const char* what;
    const char* mark;
    vk::ImageLayout layout;
    vk::AccessFlagBits2 image_access;
    vk::AccessFlagBits2 buffer_access;
};
// Indexed by the download flag, so the order of the two rows matters.
constexpr std::array<ImageTransferWay, 2> ImageTransferWays{{
    {"upload", UploadName, vk::ImageLayout::eTransferDstOptimal,
     vk::AccessFlagBits2::eTransferWrite, vk::AccessFlagBits2::eTransferRead},
    {"download", DownloadName, vk::ImageLayout::eTransferSrcOptimal,
     vk::AccessFlagBits2::eTransferRead, vk::AccessFlagBits2::eTransferWrite},
}};

// Returns true, after logging, when the image must be refused. TransferImage asks before changing
// any state, so a refused call leaves the image untouched.
bool RefuseMultisampled(const VideoCore::Image& image, const char* what) {
    if (image.info.samples <= 1) {
        return false;
    }
    LOG_ERROR(LogClass,
              "Image {} of a {}-sample {} {}x{} image refused: no buffer copy of a "
              "multisampled image",
              what, image.info.samples, vk::to_string(image.info.pixel_format), image.info.width,
              image.info.height);
    return true;
}
} // namespace

// Mixes name, format and size into a lookup key. The fields can overlap: a width of 16 already
// reaches bit 20, where the name begins. The key therefore identifies a label but cannot be taken
// apart again.
u64 Runtime::TransferMark::LabelId(const char* name, vk::Format format, u32 width, u32 height) {
    return ((NameIdentity(name) << 20) | 0x7A5F) ^ (u64(static_cast<u32>(format)) << 40) ^
           (u64(width) << 16) ^ u64(height);
}

std::string Runtime::TransferMark::LabelText(const char* name, vk::Format format, u32 width,
                                             u32 height) {
    return fmt::format("{} {} {}x{}", name, vk::to_string(format), width, height);
}

// Switches the profiler to a label for this transfer and remembers the label it replaces. With no
// profiler, or one that belongs to another scheduler, it returns early, and End relies on the
// profiler pointer being null then.
Runtime::TransferMark::TransferMark(Runtime& runtime, const char* name,
                                    const VideoCore::Image& image) {
    GpuProfiler* active = GpuProfiler::instance_ptr;
    if (!active || active->scheduler != &runtime.scheduler) {
        return;
    }
    profiler = active;
    // Read before the timestamp below, so that End can return to the enclosing label.
    previous_label = active->current_label;
    const VideoCore::ImageInfo& info = image.info;
    const u64 id = LabelId(name, info.pixel_format, info.width, info.height);
    // The text is formatted once per key; later transfers of the same kind, format and size reuse
    // the stored name.
    if (!active->label_names.contains(id)) {
        active->label_names.emplace(id,
                                    LabelText(name, info.pixel_format, info.width, info.height));
    }
    active->WriteTimestamp(id);
}

// Goes back to the enclosing label, if there was one. Clearing the pointer makes a second call
// harmless.
void Runtime::TransferMark::End() {
    if (profiler && previous_label != 0) {
        profiler->WriteTimestamp(previous_label);
    }
    profiler = nullptr;
}

bool Runtime::AnyRegionAccessed(const VideoCore::Buffer* buffer,
                                std::span<const vk::BufferImageCopy> regions, vk::Format format,
                                bool check_reads) {
    bool any = false;
    for (const vk::BufferImageCopy& region : regions) {
        any |= IsBufferAccessed(buffer, region.bufferOffset, BufferImageCopySize(region, format),
                                check_reads);
    }
    return any;
}

// Uses the same size formula as AnyRegionAccessed, so what is noted after a copy matches what a
// later transfer tests.
void Runtime::NoteRegions(const VideoCore::Buffer* buffer,
                          std::span<const vk::BufferImageCopy> regions, vk::Format format,
                          vk::AccessFlags2 access) {
    for (const vk::BufferImageCopy& region : regions) {
        AccessBuffer(buffer, region.bufferOffset, BufferImageCopySize(region, format), Stage::eCopy,
                     access);
    }
}

bool Runtime::UploadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                          std::span<const vk::BufferImageCopy> regions) {
    return TransferImage(image, buffer, regions, false);
}

bool Runtime::DownloadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                            std::span<const vk::BufferImageCopy> regions) {
    return TransferImage(image, buffer, regions, true);
}

// Shared body of upload and download; the flag selects the layouts, accesses and copy direction.
// It returns false, with nothing recorded, for a multisampled image.
bool Runtime::TransferImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                            std::span<const vk::BufferImageCopy> regions, bool download) {
    const ImageTransferWay& way = ImageTransferWays[download ? 1 : 0];
    if (RefuseMultisampled(*image, way.what)) {
        return false;
    }
    // A download is about to read the pixels, so they are carried over if the backing has to
    // change. An upload does not ask for that.
    SetBackingSamples(image, image->info.samples, download);
    scheduler.EndRendering();
    TransferMark mark{*this, way.mark, *image};
    const vk::Format format = image->info.pixel_format;
    const bool transited = Transit(image, way.layout, Stage::eCopy, way.image_access);
    // A download writes the buffer and must also respect earlier reads of it; an upload reads the
    // buffer and has earlier writes alone to fear.
    const bool accessed = AnyRegionAccessed(buffer, regions, format, download);
    if (transited || accessed) {
        FlushBarriers();
    }
    // The handles are taken after SetBackingSamples, which may have changed the active backing.
    const vk::Buffer buffer_handle = buffer->Handle();
    const vk::Image image_handle = image->Handle();
    if (download) {
        RecordInPieces(scheduler, regions, MaxImageCopyRegions,
                       [image_handle, buffer_handle](vk::CommandBuffer cmdbuf, u32 count,
                                                     const vk::BufferImageCopy* data) {
                           cmdbuf.copyImageToBuffer(image_handle,
                                                    vk::ImageLayout::eTransferSrcOptimal,
                                                    buffer_handle, count, data);
                       });
    } else {
        RecordInPieces(scheduler, regions, MaxImageCopyRegions,
                       [image_handle, buffer_handle](vk::CommandBuffer cmdbuf, u32 count,
                                                     const vk::BufferImageCopy* data) {
                           cmdbuf.copyBufferToImage(buffer_handle, image_handle,
                                                    vk::ImageLayout::eTransferDstOptimal, count,
                                                    data);
                       });
    }
    NoteRegions(buffer, regions, format, way.buffer_access);
    // After an upload the image holds the buffer's data, so its dirty marks are cleared. A
    // download changes nothing in the image and leaves the flags alone.
    if (!download) {
        image->flags &= ~(VideoCore::ImageFlagBits::MaybeCpuDirty |
                          VideoCore::ImageFlagBits::CpuDirty | VideoCore::ImageFlagBits::GpuDirty);
    }
    mark.End();
    return true;
}

// Copies level 0 of the layers both images have. The extent is used as given, so it must fit both
// images. The contents of both are carried on a backing change, and the image flags are left as
// they are.
void Runtime::CopyAliasImage(VideoCore::Image* source, VideoCore::Image* destination,
                             const vk::Extent3D& extent) {
    const bool barriers = PrepareImagePairForCopy(source, destination, CopyBackings::BothCarried);
    TransferMark mark{*this, AliasName, *destination};
    if (barriers) {
        FlushBarriers();
    }
    const u32 layers = std::min<u32>(source->info.layers, destination->info.layers);
    const vk::ImageCopy region{{vk::ImageAspectFlagBits::eColor, 0, 0, layers},
                               {},
                               {vk::ImageAspectFlagBits::eColor, 0, 0, layers},
                               {},
                               extent};
    scheduler.Record(
        [src = source->Handle(), dst = destination->Handle(), region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImage(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                             vk::ImageLayout::eTransferDstOptimal, region);
        });
    mark.End();
}

// One-dimensional images and cubes are treated as 2D, so the copy code has just two cases to tell
// apart, 2D and 3D.
vk::ImageType ConvertImageType(AmdGpu::ImageType type) {
    using T = AmdGpu::ImageType;
    switch (type) {
    case T::Color3D:
        return vk::ImageType::e3D;
    case T::Color1D:
    case T::Color2D:
    case T::Cube:
    case T::Color1DArray:
    case T::Color2DArray:
    case T::Color2DMsaa:
        return vk::ImageType::e2D;
    default:
        UNREACHABLE_MSG("Unexpected image type {}", static_cast<u32>(type));
    }
}

// Returns the source and destination layer counts for a copy. A 3D image counts as one layer, and
// in a mixed pair the 2D side gets as many layers as the copy is deep. That may exceed what the
// image has: a 3D source of depth 8 into 6 layers returns 1 and 8, so callers must clamp to the
// real layers.
std::pair<u32, u32> SanitizeCopyLayers(const VideoCore::ImageInfo& source,
                                       const VideoCore::ImageInfo& destination, u32 depth) {
    u32 s = source.layers;
    u32 d = destination.layers;
    const vk::ImageType ts = ConvertImageType(source.type);
    const vk::ImageType td = ConvertImageType(destination.type);
    if (ts == vk::ImageType::e3D && s != 1) {
        LOG_WARNING("Render.Vulkan", "Coercing copy 3D source layers {} to 1.", s);
        s = 1;
    }
    if (td == vk::ImageType::e3D && d != 1) {
        LOG_WARNING("Render.Vulkan", "Coercing copy 3D destination layers {} to 1.", d);
        d = 1;
    }
    if (ts == td) {
        if (s != d) {
            LOG_WARNING("Render.Vulkan",
                        "Coercing copy source layers {} and destination layers {} to minimum.", s,
                        d);
        }
        return {std::min(s, d), std::min(s, d)};
    }
    if (ts == vk::ImageType::e2D) {
        if (s != depth) {
            LOG_WARNING("Render.Vulkan",
                        "Coercing copy 2D source layers {} to 3D destination depth {}", s, depth);
        }
        return {depth, d};
    }
    if (d != depth) {
        LOG_WARNING("Render.Vulkan", "Coercing copy 2D destination layers {} to 3D source depth {}",
                    d, depth);
        d = depth;
    }
    return {s, d};
}

namespace {

// The mask clears bit 2, Vulkan's stencil aspect: depth with stencil, 0x6, becomes depth alone,
// 0x2.
constexpr vk::ImageAspectFlags WithoutStencil(vk::ImageAspectFlags aspect) {
    return aspect & vk::ImageAspectFlags{0x7FBu};
}

// Halves once per level and stops at one: a size of 5 gives 5, 2, 1 and 1 for levels 0 to 3.
u32 LevelSize(u32 size, u32 level) {
    return std::max(1u, size >> level);
}

// For results produced on the GPU: the image is no longer behind any CPU data, and its contents
// exist on the GPU first.
void MarkWritten(VideoCore::Image& image) {
    using Bits = VideoCore::ImageFlagBits;
    image.flags &= ~(Bits::MaybeCpuDirty | Bits::CpuDirty | Bits::GpuDirty);
    image.flags |= Bits::GpuModified;
}

// Count of items from base on that fit below limit (0 when base is past it).
u32 Fit(u32 base, u32 count, u32 limit) {
    // Base 4, count 8 and limit 6 give 2. Testing base first keeps limit - base from wrapping
    // below zero.
    return base >= limit ? 0 : std::min(count, limit - base);
}

// Like MarkWritten, except that GpuModified is taken over from the source. A destination that
// already has the mark keeps it.
void PassOnFlags(const VideoCore::Image& source, VideoCore::Image& destination) {
    using Bits = VideoCore::ImageFlagBits;
    destination.flags &= ~(Bits::MaybeCpuDirty | Bits::CpuDirty | Bits::GpuDirty);
    destination.flags |= source.flags & Bits::GpuModified;
}

} // namespace

// Builds one region per level the two images share. Between a 2D and a 3D image, layers on the 2D
// side stand for depth slices on the 3D side, and Vulkan wants the extent's depth to equal that
// layer count.
std::vector<vk::ImageCopy> ImageCopyRegions(const VideoCore::ImageInfo& source,
                                            vk::ImageAspectFlags source_aspect,
                                            const VideoCore::ImageInfo& destination,
                                            vk::ImageAspectFlags destination_aspect) {
    const vk::ImageType ts = ConvertImageType(source.type);
    const vk::ImageType td = ConvertImageType(destination.type);
    const bool src3d = ts == vk::ImageType::e3D;
    const bool dst3d = td == vk::ImageType::e3D;
    // The depth comes from whichever image is 3D, the destination being asked first.
    const u32 depth =
        destination.type == AmdGpu::ImageType::Color3D ? destination.depth : source.depth;
    std::vector<vk::ImageCopy> regions;
    const u32 levels = std::min<u32>(source.levels, destination.levels);
    for (u32 i = 0; i < levels; ++i) {
        // Clamped to both images: a smaller destination never gets written past its end.
        const u32 w = std::min(LevelSize(source.width, i), LevelSize(destination.width, i));
        const u32 h = std::min(LevelSize(source.height, i), LevelSize(destination.height, i));
        const u32 z = LevelSize(depth, i);
        const auto [ls, ld] = SanitizeCopyLayers(source, destination, z);
        u32 src_layers = 1;
        u32 dst_layers = 1;
        u32 extent_depth = 1;
        if (!src3d && !dst3d) {
            src_layers = dst_layers = std::min(ls, ld);
        } else if (src3d && dst3d) {
            extent_depth = std::min(z, LevelSize(source.depth, i));
        } else if (!src3d) {
            // Six source layers into a volume of depth 8 copy six slices at level 0. At level 1
            // the volume is 4 deep, so four layers are copied.
            src_layers = std::min<u32>(ls, source.layers);
            extent_depth = src_layers;
        } else {
            // Bounded by the layers the destination has and by the source's depth at this level,
            // since the sanitized count may exceed both.
            dst_layers = std::min({ld, u32{destination.layers}, LevelSize(source.depth, i)});
            extent_depth = dst_layers;
        }
        regions.push_back({{WithoutStencil(source_aspect), i, 0, src_layers},
                           {},
                           {WithoutStencil(destination_aspect), i, 0, dst_layers},
                           {},
                           {w, h, extent_depth}});
    }
    return regions;
}

// Lays the shared levels out one after another in a buffer, with tightly packed rows. On return
// total is the number of bytes from offset to the end of the last level, padding included, and it
// is 0 when no level is shared.
std::vector<vk::BufferImageCopy> PackedCopyRegions(const VideoCore::ImageInfo& source,
                                                   vk::ImageAspectFlags source_aspect,
                                                   const VideoCore::ImageInfo& destination,
                                                   u64 offset, u64& total) {
    std::vector<vk::BufferImageCopy> regions;
    const u32 layers = std::min<u32>(source.layers, destination.layers);
    const u32 levels = std::min<u32>(source.levels, destination.levels);
    total = 0;
    for (u32 i = 0; i < levels; ++i) {
        // Level 0 sits exactly at offset, so its alignment is the caller's duty; later levels
        // start at multiples of 16. With offset 8 and 100 bytes for level 0, level 1 starts at
        // (108 + 15) & ~15 = 112.
        const u64 at = i == 0 ? offset : (offset + total + 15) & ~u64{15};
        const vk::BufferImageCopy region{
            at,
            0,
            0,
            {WithoutStencil(source_aspect), i, 0, layers},
            {},
            {std::min(LevelSize(source.width, i), LevelSize(destination.width, i)),
             std::min(LevelSize(source.height, i), LevelSize(destination.height, i)),
             std::min(LevelSize(source.depth, i), LevelSize(destination.depth, i))}};
        regions.push_back(region);
        // The destination reads the level in its own format: room for the larger of the two.
        const u64 size = std::max(BufferImageCopySize(region, source.pixel_format),
                                  BufferImageCopySize(region, destination.pixel_format));
        total = at + size - offset;
    }
    return regions;
}

// Brings both images into the transfer layouts and tells whether the caller must flush before
// copying. The backings argument decides whether they are first switched to the sample counts of
// their infos, and whether the destination's old pixels survive that switch; the source's are
// carried whenever it is switched.
bool Runtime::PrepareImagePairForCopy(VideoCore::Image* source, VideoCore::Image* destination,
                                      CopyBackings backings) {
    if (backings != CopyBackings::AsTheyAre) {
        SetBackingSamples(destination, destination->info.samples,
                          backings == CopyBackings::BothCarried);
        SetBackingSamples(source, source->info.samples, true);
    }
    scheduler.EndRendering();
    // Both results are stored before being combined, because a short-circuit would skip the
    // destination's transition.
    const bool src_barriers =
        Transit(source, vk::ImageLayout::eTransferSrcOptimal, Stage::eCopy, Access::eTransferRead);
    const bool dst_barriers = Transit(destination, vk::ImageLayout::eTransferDstOptimal,
                                      Stage::eCopy, Access::eTransferWrite);
    return src_barriers || dst_barriers;
}

void Runtime::CopyImage(VideoCore::Image* source, VideoCore::Image* destination) {
    if (source->info.pixel_format != destination->info.pixel_format) {
        LOG_DEBUG("Render.Vulkan",
                  "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(source->info.pixel_format),
                  vk::to_string(destination->info.pixel_format));
    }
    const auto regions = ImageCopyRegions(source->info, source->aspect_mask, destination->info,
                                          destination->aspect_mask);
    // The destination's old pixels are not carried. The handles below are read after this call, as
    // it may change which backing is active.
    if (PrepareImagePairForCopy(source, destination, CopyBackings::SourceCarried)) {
        FlushBarriers();
    }
    const auto piece = scheduler.RecordData(std::span<const vk::ImageCopy>{regions});
    scheduler.Record(
        [src = source->Handle(), dst = destination->Handle(), piece](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImage(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                             vk::ImageLayout::eTransferDstOptimal, static_cast<u32>(piece.size()),
                             piece.data());
        });
    PassOnFlags(*source, *destination);
}

// Copies through a buffer by writing the source's texels out and reading the same bytes back in
// the destination's format. This serves pairs whose aspects an image copy cannot match, such as
// colour and depth.
bool Runtime::CopyImageWithBuffer(VideoCore::Image* source, VideoCore::Image* destination,
                                  const VideoCore::Buffer* buffer, u64 offset) {
    u64 total = 0;
    const auto reads =
        PackedCopyRegions(source->info, source->aspect_mask, destination->info, offset, total);
    // Checked before any image changes state, so a refusal has no side effects. The total is
    // compared with the space left rather than added to the offset, so a large offset cannot wrap
    // the test.
    if (!buffer->Handle() || offset > buffer->SizeBytes() || total > buffer->SizeBytes() - offset) {
        LOG_ERROR("Render.Vulkan",
                  "Copy through a buffer refused: {} bytes needed at offset {} of {}", total,
                  offset, buffer->SizeBytes());
        return false;
    }
    const bool barriers = PrepareImagePairForCopy(source, destination, CopyBackings::SourceCarried);
    const bool accessed = IsBufferAccessed(buffer, offset, total, false);
    if (barriers || accessed) {
        FlushBarriers();
    }
    // Offsets and extents stay the same for the way back; just the aspect is switched to the
    // destination's.
    std::vector<vk::BufferImageCopy> writes = reads;
    for (vk::BufferImageCopy& region : writes) {
        region.imageSubresource.aspectMask = WithoutStencil(destination->aspect_mask);
    }
    scheduler.ReserveRecordData(reads.size() * 2 * sizeof(vk::BufferImageCopy) + 16);
    const auto read_piece = scheduler.RecordData(std::span<const vk::BufferImageCopy>{reads});
    const auto write_piece = scheduler.RecordData(std::span<const vk::BufferImageCopy>{writes});
    scheduler.Record([src = source->Handle(), dst = destination->Handle(), buf = buffer->Handle(),
                      read_piece, write_piece](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImageToBuffer(src, vk::ImageLayout::eTransferSrcOptimal, buf,
                                 static_cast<u32>(read_piece.size()), read_piece.data());
        // The buffer is written and read within one recorded command, where the tracked barriers
        // cannot step in, so the dependency between the two copies is stated here.
        const vk::MemoryBarrier2 barrier{Stage::eCopy, Access::eTransferWrite, Stage::eCopy,
                                         Access::eTransferRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{vk::DependencyFlagBits::eByRegion, 1, &barrier});
        cmdbuf.copyBufferToImage(buf, dst, vk::ImageLayout::eTransferDstOptimal,
                                 static_cast<u32>(write_piece.size()), write_piece.data());
    });
    PassOnFlags(*source, *destination);
    return true;
}

// Copies level 0 of the source into one level of the destination, starting at the given slice.
void Runtime::CopyMip(VideoCore::Image* source, VideoCore::Image* destination, u32 level,
                      u32 slice) {
    const VideoCore::ImageInfo& src = source->info;
    const VideoCore::ImageInfo& dst = destination->info;
    // A level or slice the destination lacks: nothing to write.
    if (level >= std::min<u32>(dst.levels, VideoCore::MaxMipLevels) || slice >= dst.layers) {
        LOG_ERROR("Render.Vulkan", "Level copy refused: level {} slice {} of {}x{}", level, slice,
                  u32{dst.levels}, u32{dst.layers});
        return;
    }
    // Compressed formats hold 4x4 texel blocks, so two extra shifts turn texels into blocks. A
    // 256-wide compressed destination at level 1 has 256 >> 3 = 32 blocks, which matches an
    // uncompressed source 32 texels wide. The assertions hold width, height and pitch to this.
    const u32 bs = src.IsBlockCompressed() ? 2 : 0;
    const u32 bd = dst.IsBlockCompressed() ? 2 : 0;
    ASSERT(LevelSize(dst.width, level + bd) == LevelSize(src.width, bs));
    ASSERT(LevelSize(dst.height, level + bd) == LevelSize(src.height, bs));
    ASSERT(LevelSize(dst.mips_layout[level].pitch, bd) == LevelSize(src.pitch, bs));
    auto [ls, ld] = SanitizeCopyLayers(src, dst, src.depth);
    // Layers past the destination's end are dropped.
    ld = std::min<u32>(ld, dst.layers - slice);
    // Both sides get the smaller count. With slice 2 of a 6-layer destination at most four layers
    // remain.
    ls = std::min(ls, ld);
    ld = ls;
    if (PrepareImagePairForCopy(source, destination, CopyBackings::BothCarried)) {
        FlushBarriers();
    }
    // The extent is given in source texels, which is how Vulkan measures a copy between compressed
    // and uncompressed images.
    const vk::ImageCopy region{{source->aspect_mask, 0, 0, ls},
                               {},
                               {source->aspect_mask, level, slice, ld},
                               {},
                               {src.width, src.height, src.depth}};
    scheduler.Record([src_image = source->Handle(), dst_image = destination->Handle(),
                      region](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
    });
    PassOnFlags(*source, *destination);
}

} // namespace Vulkan

namespace VideoCore {

namespace {

bool HasStencil(const ImageInfo& info) {
    return info.HasStencilPlane();
}

bool MsCompatibleType(AmdGpu::ImageType type) {
    return type == AmdGpu::ImageType::Color2D || type == AmdGpu::ImageType::Color2DArray ||
           type == AmdGpu::ImageType::Color2DMsaa;
}

// The single-sample colour format that holds `samples` depth samples side by side.
vk::Format PackedColourFormat(u32 samples) {
    switch (samples) {
    case 2:
        return vk::Format::eR32G32Sfloat;
    case 4:
        return vk::Format::eR32G32B32A32Sfloat;
    // No real image has this format, so the comparisons in PlanDepthAliasCopy fail for unsupported
    // sample counts.
    default:
        return vk::Format::eUndefined;
    }
}

} // namespace

// Picks a route for two images over the same memory, or 0 when there is none. 1 is a pair of equal
// format and samples, 2 a single-sample R32 and D32 pair, 3 packed colour into multisampled depth,
// and 4 multisampled depth into packed colour. Size, pitch, levels and layers must agree in every
// case, and stencil rules a pair out.
u32 PlanDepthAliasCopy(const ImageInfo& src, const ImageInfo& dst) {
    if (src.width != dst.width || src.height != dst.height || src.depth != dst.depth ||
        src.pitch != dst.pitch || src.levels != dst.levels || src.layers != dst.layers) {
        return 0;
    }
    if (src.samples == dst.samples && src.pixel_format == dst.pixel_format && !HasStencil(src) &&
        !HasStencil(dst)) {
        return 1;
    }
    constexpr vk::Format R32 = vk::Format::eR32Sfloat;
    constexpr vk::Format D32 = vk::Format::eD32Sfloat;
    if (src.samples == 1 && dst.samples == 1) {
        // The depth image has one sample here but stands for a multisampled one in the guest, so a
        // one-to-one texel copy would not fit.
        if (dst.IsDepth() && dst.guest_samples > 1) {
            return 0;
        }
        const bool pair = (src.pixel_format == R32 && dst.pixel_format == D32) ||
                          (src.pixel_format == D32 && dst.pixel_format == R32);
        return pair && src.layers == 1 && src.levels == 1 && !HasStencil(src) && !HasStencil(dst)
                   ? 2
                   : 0;
    }
    // Both images must spend the same number of bits per pixel: one sample of 64-bit R32G32 equals
    // two samples of 32-bit depth. Two multisampled images with different counts pass this test
    // but fail the last one below.
    if (src.levels != 1 || src.layers != 1 || src.depth != 1 || !MsCompatibleType(src.type) ||
        !MsCompatibleType(dst.type) || HasStencil(src) || HasStencil(dst) ||
        src.samples * src.bits_per_element != dst.samples * dst.bits_per_element) {
        return 0;
    }
    if (src.samples == 1) {
        return dst.IsDepth() && dst.samples >= 2 && dst.pixel_format == D32 &&
                       src.pixel_format == PackedColourFormat(dst.samples)
                   ? 3
                   : 0;
    }
    return dst.samples == 1 && src.IsDepth() && src.pixel_format == D32 &&
                   dst.pixel_format == PackedColourFormat(src.samples)
               ? 4
               : 0;
}

} // namespace VideoCore

namespace Vulkan {

// On unless the variable starts with '0'. The second name is consulted when the first is not set
// at all.
bool DepthAliasFixOn() {
    const char* value = std::getenv("TARVEX_DEPTH_ALIAS_FIX");
    if (!value) {
        value = std::getenv("WY_DEPTH_ALIAS_FIX");
    }
    return !value || value[0] != '0';
}

namespace {

constexpr u32 AliasTraceLines = 48;
std::atomic<u32> alias_traced{0};

void TraceAliasCopy(u32 route, const VideoCore::ImageInfo& src, const VideoCore::ImageInfo& dst) {
    // The count is shared between threads but orders no other data, so relaxed increments are
    // enough to cap the output at 48 lines.
    if (alias_traced.fetch_add(1, std::memory_order_relaxed) >= AliasTraceLines) {
        return;
    }
    std::printf("Depth alias copy: route=%u src=0x%llx fmt=%u samples=%u %ux%u dst=0x%llx fmt=%u "
                "samples=%u %ux%u\n",
                route, static_cast<unsigned long long>(src.guest_address),
                static_cast<u32>(src.pixel_format), src.samples, src.width, src.height,
                static_cast<unsigned long long>(dst.guest_address),
                static_cast<u32>(dst.pixel_format), dst.samples, dst.width, dst.height);
}

} // namespace

// Copies between overlapping colour and depth images and returns false when the pair cannot be
// carried. Routes 3 and 4 are drawn by the blit helper, single-sample pairs are copied directly or
// through a staging buffer, and remaining colour into multisampled depth is drawn too. Routes 1
// and 2 get no branch of their own and fall through to the later cases.
bool Runtime::CopyColorAndDepth(VideoCore::Image* source, VideoCore::Image* destination) {
    // The environment is read on the first call and the answer kept, so later changes to it have
    // no effect.
    static const bool fix = DepthAliasFixOn();
    const VideoCore::ImageInfo& src = source->info;
    const VideoCore::ImageInfo& dst = destination->info;
    const bool guest_ms_depth = dst.IsDepth() && dst.guest_samples >= 2;
    const u32 route = fix && !guest_ms_depth ? VideoCore::PlanDepthAliasCopy(src, dst) : 0;
    if (route == 3 || route == 4) {
        TraceAliasCopy(route, src, dst);
        // The source is about to be read and keeps its pixels; the destination is overwritten, so
        // its old ones are not carried.
        SetBackingSamples(source, src.samples, true);
        SetBackingSamples(destination, dst.samples, false);
        scheduler.EndRendering();
        const bool src_barriers = Transit(source, vk::ImageLayout::eShaderReadOnlyOptimal,
                                          Stage::eFragmentShader, Access::eShaderRead);
        // The helper writes by drawing, so the destination becomes a depth attachment on route 3
        // and a colour attachment on route 4.
        const bool dst_barriers =
            route == 3 ? Transit(destination, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                                 Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                                 Access::eDepthStencilAttachmentWrite)
                       : Transit(destination, vk::ImageLayout::eColorAttachmentOptimal,
                                 Stage::eColorAttachmentOutput, Access::eColorAttachmentWrite);
        if (src_barriers || dst_barriers) {
            FlushBarriers();
        }
        if (route == 3) {
            blit_helper->ReinterpretColorAsMsDepth(
                dst.width, dst.height,
                static_cast<u32>(destination->backing->image.CreateInfo().samples),
                src.samples >= 2, src.pixel_format, dst.pixel_format, source->Handle(),
                destination->Handle());
        } else {
            blit_helper->CopyBetweenMsImages(dst.width, dst.height, 1, dst.pixel_format, true,
                                             source->Handle(), destination->Handle(), true);
        }
        PassOnFlags(*source, *destination);
        return true;
    }
    const u32 ss = src.samples;
    const u32 ds = dst.samples;
    if (ss == 1 && ds == 1 && !guest_ms_depth) {
        // A direct image copy is used when the aspects match exactly. Different aspects go through
        // a buffer, as does a depth and non-depth pair on a device without maintenance8.
        const bool through_buffer =
            source->aspect_mask != destination->aspect_mask ||
            (!instance.Caps().maintenance8 && src.IsDepth() != dst.IsDepth());
        if (!through_buffer) {
            CopyImage(source, destination);
            return true;
        }
        // Sized to what is copied: a fixed staging size would overrun for large targets.
        u64 total = 0;
        // Called for the total alone; the regions are built again in CopyImageWithBuffer once the
        // staging offset is known.
        PackedCopyRegions(src, source->aspect_mask, dst, 0, total);
        const StagingBufferRef staging =
            staging_pool.Request(total, VideoCore::MemoryType::DeviceLocal, 0, false, false);
        // A buffer whose allocation failed has no handle: the pair is not carried.
        return staging.buffer && staging.buffer->Handle() &&
               CopyImageWithBuffer(source, destination, staging.buffer, staging.offset);
    }
    // A single-sample source may fill a depth image that is multisampled on the host or in the
    // guest; otherwise the sample counts must be equal. So 1 to 4 and 4 to 4 are drawn, while 4 to
    // 2 is refused below.
    const bool colour_as_depth =
        ss == 1 ? dst.IsDepth() && (ds >= 2 || dst.guest_samples >= 2) : dst.IsDepth() && ds == ss;
    if (!colour_as_depth) {
        LOG_WARNING("Render.Vulkan",
                    "Unimplemented depth overlap copy (samples {} -> {}, depth {} -> {}, guest "
                    "samples {})",
                    ss, ds, src.IsDepth(), dst.IsDepth(), dst.guest_samples);
        return false;
    }
    const bool src_barriers = Transit(source, vk::ImageLayout::eShaderReadOnlyOptimal,
                                      Stage::eFragmentShader, Access::eShaderRead);
    const bool dst_barriers = Transit(destination, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                                      Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                                      Access::eDepthStencilAttachmentWrite);
    if (src_barriers || dst_barriers) {
        FlushBarriers();
    }
    // The sample count comes from the backing's create info, because the image's own count may
    // differ from what was really created.
    blit_helper->ReinterpretColorAsMsDepth(
        dst.width, dst.height, static_cast<u32>(destination->backing->image.CreateInfo().samples),
        ss >= 2, src.pixel_format, dst.pixel_format, source->Handle(), destination->Handle());
    return true;
}

// Copies level 0 of the aspects both images have, with the same layer numbers on both sides. The
// backings are used as they are, so their sample counts must already match.
void Runtime::CopyDepthStencil(VideoCore::Image* source, VideoCore::Image* destination,
                               const VideoCore::SubresourceRange& range) {
    const vk::ImageAspectFlags aspect = source->aspect_mask & destination->aspect_mask;
    const u32 base = range.base.layer;
    // Clamped to the image with fewer layers: base 2 with four layers, where the smaller image has
    // five, copies three. A result of zero is refused, since Vulkan does not allow an empty
    // region.
    const u32 layers = Fit(base, range.extent.layers,
                           std::min<u32>(source->info.layers, destination->info.layers));
    if (!aspect || layers == 0) {
        LOG_ERROR("Render.Vulkan", "Depth copy refused: layers {}+{} of {} and {}", base,
                  u32{range.extent.layers}, u32{source->info.layers},
                  u32{destination->info.layers});
        return;
    }
    if (PrepareImagePairForCopy(source, destination, CopyBackings::AsTheyAre)) {
        FlushBarriers();
    }
    const vk::ImageSubresourceLayers subresource{aspect, 0, base, layers};
    const vk::ImageCopy region{subresource,
                               {},
                               subresource,
                               {},
                               {std::min(source->info.width, destination->info.width),
                                std::min(source->info.height, destination->info.height), 1}};
    scheduler.Record(
        [src = source->Handle(), dst = destination->Handle(), region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImage(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                             vk::ImageLayout::eTransferDstOptimal, region);
        });
    MarkWritten(*destination);
}

// Reduces the source to a single-sample destination at level 0, or copies it if its backing has
// one sample already. The source and destination may start at different layers.
void Runtime::ResolveImage(VideoCore::Image* source, VideoCore::Image* destination,
                           const VideoCore::SubresourceRange& source_range,
                           const VideoCore::SubresourceRange& destination_range) {
    SetBackingSamples(destination, 1, false);
    auto [ls, ld] = SanitizeCopyLayers(source->info, destination->info, 1);
    const u32 src_base = source_range.base.layer;
    const u32 dst_base = destination_range.base.layer;
    // Each side is limited by its own base and layer count, and the smaller result serves both, as
    // the two halves of a region must have equal layer counts.
    const u32 layers = std::min(Fit(src_base, ls, source->info.layers),
                                Fit(dst_base, ld, destination->info.layers));
    if (layers == 0) {
        LOG_ERROR("Render.Vulkan", "Resolve refused: layer {} of {} into layer {} of {}", src_base,
                  u32{source->info.layers}, dst_base, u32{destination->info.layers});
        return;
    }
    scheduler.EndRendering();
    // What the backing really has: a resolve of a one-sample image is invalid.
    const bool single = source->backing->image.CreateInfo().samples == vk::SampleCountFlagBits::e1;
    // The stage must fit the command chosen further down, or the barriers would guard the wrong
    // work.
    const vk::PipelineStageFlags2 stage = single ? Stage::eCopy : Stage::eResolve;
    const bool src_barriers =
        Transit(source, vk::ImageLayout::eTransferSrcOptimal, stage, Access::eTransferRead);
    const bool dst_barriers =
        Transit(destination, vk::ImageLayout::eTransferDstOptimal, stage, Access::eTransferWrite);
    if (src_barriers || dst_barriers) {
        FlushBarriers();
    }
    const vk::ImageSubresourceLayers src_layers{vk::ImageAspectFlagBits::eColor, 0, src_base,
                                                layers};
    const vk::ImageSubresourceLayers dst_layers{vk::ImageAspectFlagBits::eColor, 0, dst_base,
                                                layers};
    const vk::Extent3D extent{std::min(source->info.width, destination->info.width),
                              std::min(source->info.height, destination->info.height), 1};
    const vk::Image src = source->Handle();
    const vk::Image dst = destination->Handle();
    if (single) {
        const vk::ImageCopy region{src_layers, {}, dst_layers, {}, extent};
        scheduler.Record([src, dst, region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImage(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                             vk::ImageLayout::eTransferDstOptimal, region);
        });
    } else {
        const vk::ImageResolve region{src_layers, {}, dst_layers, {}, extent};
        scheduler.Record([src, dst, region](vk::CommandBuffer cmdbuf) {
            cmdbuf.resolveImage(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                                vk::ImageLayout::eTransferDstOptimal, region);
        });
    }
    MarkWritten(*destination);
}

// Clears the part of the range that lies inside the image and refuses a range wholly outside it.
// It reads the colour member of the value and clears the colour aspect, so depth images are not
// for this method.
void Runtime::ClearImage(VideoCore::Image* image, const VideoCore::SubresourceRange& range,
                         const vk::ClearValue& value) {
    VideoCore::SubresourceRange clamped = range;
    clamped.extent.levels =
        static_cast<u16>(Fit(range.base.level, range.extent.levels, image->Levels()));
    clamped.extent.layers =
        static_cast<u16>(Fit(range.base.layer, range.extent.layers, image->Layers()));
    if (clamped.extent.levels == 0 || clamped.extent.layers == 0) {
        LOG_ERROR("Render.Vulkan", "Clear refused: levels {}+{} layers {}+{} of {}x{}",
                  u32{range.base.level}, u32{range.extent.levels}, u32{range.base.layer},
                  u32{range.extent.layers}, image->Levels(), image->Layers());
        return;
    }
    scheduler.EndRendering();
    // Just the clamped part is passed for transition, so levels and layers outside it are not
    // asked to change layout.
    if (Transit(image, vk::ImageLayout::eTransferDstOptimal, Stage::eClear, Access::eTransferWrite,
                std::optional<VideoCore::SubresourceRange>{clamped})) {
        FlushBarriers();
    }
    const vk::ImageSubresourceRange vk_range{vk::ImageAspectFlagBits::eColor, clamped.base.level,
                                             clamped.extent.levels, clamped.base.layer,
                                             clamped.extent.layers};
    scheduler.Record(
        [handle = image->Handle(), colour = value.color, vk_range](vk::CommandBuffer cmdbuf) {
            cmdbuf.clearColorImage(handle, vk::ImageLayout::eTransferDstOptimal, colour, vk_range);
        });
    MarkWritten(*image);
}

} // namespace Vulkan

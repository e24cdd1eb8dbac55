#pragma once
// The transfer engine of the renderer, buffer side: copies, fills and
// inline writes on the main scheduler, per-buffer ranges read or written
// since the last barrier, and one batched barrier for all of them together
// with the pending image layout transitions.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/interval_list.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace VideoCore {
class BlitHelper;
class Image;
class UniqueImage;
} // namespace VideoCore

namespace Vulkan {

class GpuProfiler;
class Instance;
class Scheduler;

// Bytes of the buffer one buffer-image copy region spans, from its first byte
// to one past its last (32-bit arithmetic, wrapping).
u32 BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format);

// Regions per recorded buffer-image copy command: 65,520 bytes of region data.
inline constexpr std::size_t MaxImageCopyRegions = 1170;

// Accesses that record a written range, and those that record a read one.
inline constexpr u64 WriteAccessMask = 0x2011540;
inline constexpr u64 ReadAccessMask = 0x8AAE;
// Read ranges are kept exact instead of whole pages.
inline constexpr u64 ExactReadRangesBit = u64{1} << 11;
// Regions per recorded copy command: 65,520 bytes of region data.
inline constexpr std::size_t MaxCopyRegions = 2730;

class Runtime {
public:
    using ImageBarriers = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;
    using PreBarrierHook = void (*)(void*);

    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void TickFrame() { staging_pool.TickFrame(); }
    StagingBufferPool& GetStagingPool() { return staging_pool; }
    Scheduler& GetScheduler() { return scheduler; }

    void CopyBuffer(const VideoCore::Buffer* source, const VideoCore::Buffer* destination,
                    std::span<const vk::BufferCopy> regions);
    void FillBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, u32 value);
    void InlineData(VideoCore::Buffer* buffer, u64 offset, u32 value);

    void AccessBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                      vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);
    bool IsBufferAccessed(const VideoCore::Buffer* buffer, u64 offset, u64 size, bool check_reads);
    void FlushBarriers();

    // A scoped label of the GPU profiler around one image transfer; inactive
    // while profiling is off or profiles another scheduler.
    class TransferMark {
    public:
        TransferMark(Runtime& runtime, const char* name, const VideoCore::Image& image);
        ~TransferMark() { End(); }
        TransferMark(const TransferMark&) = delete;
        TransferMark& operator=(const TransferMark&) = delete;
        void End();

        static u64 LabelId(const char* name, vk::Format format, u32 width, u32 height);
        static std::string LabelText(const char* name, vk::Format format, u32 width, u32 height);

    private:
        GpuProfiler* profiler = nullptr;
        u64 previous_label = 0;
    };

    // Whole-image transfers through the image's own-sample backing. False
    // (nothing recorded) for a multisampled image: Vulkan copies none to or
    // from a buffer.
    bool UploadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                     std::span<const vk::BufferImageCopy> regions);
    bool DownloadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                       std::span<const vk::BufferImageCopy> regions);
    void CopyAliasImage(VideoCore::Image* source, VideoCore::Image* destination,
                        const vk::Extent3D& extent);

    // Image layout transitions: the image appends the barriers that move it
    // to the new state (GetBarriers); they go out with the next flush.
    template <typename Image, typename... Range>
    bool Transit(Image* image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                 vk::AccessFlags2 access, const Range&... range) {
        CallPreBarrierHook();
        std::scoped_lock lock{mutex};
        const std::size_t before = image_barriers.size();
        image->GetBarriers(image_barriers, layout, access, stage, range...);
        return image_barriers.size() != before;
    }

    // The layout of the image's active backing.
    vk::ImageLayout GetBackingLayout(const VideoCore::Image* image);

    // Makes the backing for samples active, creating it on first use; with
    // carry, the active backing's contents are copied into it first.
    void SetBackingSamples(VideoCore::Image* image, u32 samples, bool carry = true);

    VideoCore::BlitHelper& GetBlitHelper() { return *blit_helper; }

    void SetPreBarrierHook(PreBarrierHook hook, void* arg) {
        pre_barrier_hook = hook;
        pre_barrier_arg = arg;
    }

    // For tests: what is pending.
    std::size_t PendingBufferRecords();
    vk::PipelineStageFlags2 PendingSourceStages();
    vk::AccessFlags2 PendingSourceAccess();

private:
    struct BufferBarriers {
        const VideoCore::Buffer* buffer = nullptr;
        VideoCore::IntervalList<VideoCore::Interval> read_ranges;
        VideoCore::IntervalList<VideoCore::Interval> written_ranges;
    };

    // The buffer's record, found or appended; the caller holds the mutex.
    BufferBarriers& MakeCurrent(const VideoCore::Buffer* buffer);
    void CallPreBarrierHook() {
        if (pre_barrier_hook) {
            pre_barrier_hook(pre_barrier_arg);
        }
    }
    // Notes every region's buffer range; true when any was accessed before.
    bool AnyRegionAccessed(const VideoCore::Buffer* buffer,
                           std::span<const vk::BufferImageCopy> regions, vk::Format format,
                           bool check_reads);
    void NoteRegions(const VideoCore::Buffer* buffer, std::span<const vk::BufferImageCopy> regions,
                     vk::Format format, vk::AccessFlags2 access);
    void RecordCopies(vk::Buffer source, vk::Buffer destination,
                      std::span<const vk::BufferCopy> regions);

    PreBarrierHook pre_barrier_hook = nullptr;
    void* pre_barrier_arg = nullptr;
    void CarryBacking(VideoCore::Image* image, const VideoCore::UniqueImage& target);

    const Instance& instance;
    Scheduler& scheduler;
    std::unique_ptr<VideoCore::BlitHelper> blit_helper;
    StagingBufferPool staging_pool;
    // One-entry cache of the last record looked up, as an index since the
    // list may move its records when it grows.
    std::size_t current_record = SIZE_MAX;
    std::vector<BufferBarriers> buffer_records;
    ImageBarriers image_barriers;
    std::mutex mutex;
    vk::MemoryBarrier2 memory_barrier;
};

} // namespace Vulkan

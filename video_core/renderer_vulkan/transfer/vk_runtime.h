#pragma once
// The transfer engine of the renderer, buffer side: copies, fills and
// inline writes on the main scheduler, per-buffer ranges read or written
// since the last barrier, and one batched barrier for all of them together
// with the pending image layout transitions.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/interval_list.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

#include "video_core/amdgpu/pixel_format.h"

namespace VideoCore {
class BlitHelper;
class Image;
class UniqueImage;
struct ImageInfo;
struct SubresourceRange;

// How a colour/depth alias pair is carried: 0 no special route, 1 same
// samples and format without stencil, 2 single-sample R32Sfloat and
// D32Sfloat, 3 packed single-sample colour into multisampled D32Sfloat,
// 4 the reverse of 3.
u32 PlanDepthAliasCopy(const ImageInfo& source, const ImageInfo& destination);
} // namespace VideoCore

namespace Vulkan {

class GpuProfiler;
class Instance;
class Scheduler;

// Bytes of the buffer one buffer-image copy region spans, from its first byte
// to one past its last (32-bit arithmetic, wrapping).
u32 BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format);

// The host image type an image of this guest type is made as; Color1D is made
// 2D. Any other value stops the process.
vk::ImageType ConvertImageType(AmdGpu::ImageType type);

// Layer counts (source, destination) of one image-to-image copy level, depth
// being the copy's depth at that level; mismatches are coerced with a warning.
std::pair<u32, u32> SanitizeCopyLayers(const VideoCore::ImageInfo& source,
                                       const VideoCore::ImageInfo& destination, u32 depth);

// The regions CopyImage records: every level both images have, extents and
// layer counts clamped to both images. Stencil is never copied.
std::vector<vk::ImageCopy> ImageCopyRegions(const VideoCore::ImageInfo& source,
                                            vk::ImageAspectFlags source_aspect,
                                            const VideoCore::ImageInfo& destination,
                                            vk::ImageAspectFlags destination_aspect);

// The source-side regions CopyImageWithBuffer packs into the buffer from
// offset (levels at 16-byte aligned offsets), and their total byte span; a
// level spans what the larger of the two formats needs of it.
std::vector<vk::BufferImageCopy> PackedCopyRegions(const VideoCore::ImageInfo& source,
                                                   vk::ImageAspectFlags source_aspect,
                                                   const VideoCore::ImageInfo& destination,
                                                   u64 offset, u64& total);

// The depth-alias switch from the environment: TARVEX_DEPTH_ALIAS_FIX, or
// WY_DEPTH_ALIAS_FIX when that is unset; on unless the value begins with '0'.
// CopyColorAndDepth reads it once.
bool DepthAliasFixOn();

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
    // Called with the image and the access of every transition of an image
    // that has scene proxies.
    using SceneTargetHook = void (*)(void*, VideoCore::Image&, vk::AccessFlags2);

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

    // Image-to-image copies on the GPU, none of which waits. Each clears the
    // destination's dirty bits and passes on the source's GPU-modified bit.
    void CopyImage(VideoCore::Image* source, VideoCore::Image* destination);
    // Through the buffer, so that the destination receives the source's raw
    // bits even where the formats forbid an image copy (colour and depth).
    // False, with nothing recorded, when the buffer is shorter than the
    // packed levels from offset on.
    bool CopyImageWithBuffer(VideoCore::Image* source, VideoCore::Image* destination,
                             const VideoCore::Buffer* buffer, u64 offset);
    // The whole single-level source into one level and layer range of the
    // destination; layers past the destination's end are not written.
    void CopyMip(VideoCore::Image* source, VideoCore::Image* destination, u32 level, u32 slice);

    // Carries an image's contents into a colour/depth alias over the same
    // guest memory; false, with nothing recorded, for a pair it cannot carry.
    bool CopyColorAndDepth(VideoCore::Image* source, VideoCore::Image* destination);

    // Single-command transfers of the guest's depth copies, resolves and
    // clears. Each marks the written image GPU-modified; ranges are clamped
    // to the images, and an empty one records nothing.
    // Level 0 of the range's layers, the aspects both images have.
    void CopyDepthStencil(VideoCore::Image* source, VideoCore::Image* destination,
                          const VideoCore::SubresourceRange& range);
    // Into the destination's single-sample backing; a source backing of one
    // sample is copied instead.
    void ResolveImage(VideoCore::Image* source, VideoCore::Image* destination,
                      const VideoCore::SubresourceRange& source_range,
                      const VideoCore::SubresourceRange& destination_range);
    // Colour only; only the range's subresources change layout.
    void ClearImage(VideoCore::Image* image, const VideoCore::SubresourceRange& range,
                    const vk::ClearValue& value);

    // Image layout transitions: the image appends the barriers that move it
    // to the new state (GetBarriers); they go out with the next flush.
    template <typename Image, typename... Range>
    bool Transit(Image* image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                 vk::AccessFlags2 access, const Range&... range) {
        CallPreBarrierHook();
        // A proxy newer than the image is resolved into it first, also when
        // the image is already in the layout asked for.
        if constexpr (requires { image->has_scene_proxy; }) {
            // Only the hook's object marks images: one test on the common path.
            if (image->has_scene_proxy != 0) [[unlikely]] {
                CallSceneTargetHook(*image, access);
            }
        }
        // Already there: nothing to record, so no lock.
        if constexpr (requires { image->IsSettledIn(layout, access, range...); }) {
            if (image->IsSettledIn(layout, access, range...)) {
                return false;
            }
        }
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
    void SetSceneTargetHook(SceneTargetHook hook, void* arg) {
        scene_target_hook = hook;
        scene_target_arg = arg;
    }
    // Withdrawn only by the object that set it: a replacement may have set
    // its own since.
    void ClearSceneTargetHook(const void* arg) {
        if (scene_target_arg == arg) {
            scene_target_hook = nullptr;
            scene_target_arg = nullptr;
        }
    }
    // For callers about to use images outside a barrier of their own.
    void RunPreBarrierHook() { CallPreBarrierHook(); }

    // For tests: what is pending.
    std::size_t PendingBufferRecords();
    vk::PipelineStageFlags2 PendingSourceStages();
    vk::AccessFlags2 PendingSourceAccess();

private:
    // What a copy does with its images' sample backings before it.
    enum class CopyBackings {
        AsTheyAre,     // depth images, which keep their one backing
        SourceCarried, // the destination switched without its contents
        BothCarried,
    };
    // Both images on the backings asked for, out of any render pass and in
    // transfer layouts; true when barriers wait to be flushed.
    bool PrepareImagePairForCopy(VideoCore::Image* source, VideoCore::Image* destination,
                                 CopyBackings backings);
    struct BufferBarriers {
        const VideoCore::Buffer* buffer = nullptr;
        VideoCore::IntervalList<VideoCore::Interval> read_ranges;
        VideoCore::IntervalList<VideoCore::Interval> written_ranges;
    };

    // The buffer's record, found or appended; the caller holds the mutex.
    BufferBarriers& MakeCurrent(const VideoCore::Buffer* buffer);
    void CallSceneTargetHook(VideoCore::Image& image, vk::AccessFlags2 access) {
        if (scene_target_hook != nullptr) {
            scene_target_hook(scene_target_arg, image, access);
        }
    }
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
    // The one body of UploadImage and DownloadImage.
    bool TransferImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                       std::span<const vk::BufferImageCopy> regions, bool download);
    void RecordCopies(vk::Buffer source, vk::Buffer destination,
                      std::span<const vk::BufferCopy> regions);

    PreBarrierHook pre_barrier_hook = nullptr;
    void* pre_barrier_arg = nullptr;
    SceneTargetHook scene_target_hook = nullptr;
    void* scene_target_arg = nullptr;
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

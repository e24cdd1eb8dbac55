#pragma once
// Converts guest surface data between the console's tiled layouts and a
// linear layout on the GPU, with the tiling compute programs. Callers must
// not overlap calls: the pipeline map is unprotected.

#include <span>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/tiling_programs.h"

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class Buffer;
class Image;
class StreamBuffer;
struct ImageInfo;

// Largest guest size the compute path takes, and the size above which the
// layout is not believed at all.
inline constexpr u64 MaxTilingGuestSize = 256ull << 20;
inline constexpr u64 MaxTrustedGuestSize = 512ull << 20;

TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips);

// One dispatch of a batched tiling pass.
struct TilingBatch {
    u32 base_texel;
    u32 groups;
    bool operator==(const TilingBatch&) const = default;
};
using TilingBatches = boost::container::small_vector<TilingBatch, 4>;
TilingBatches SplitTilingGroups(u32 num_groups, u32 limit);

class TileManager {
public:
    struct TilingKey {
        u32 tile_mode;
        u32 bits_per_element;
        u32 samples;
        u32 is_tiler;
        bool operator==(const TilingKey&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const TilingKey& key) const noexcept;
    };
    // Where the caller uploads from; linear is false when the bytes there are
    // still in the guest's tiled layout (nothing was detiled).
    struct DetileResult {
        const Buffer* buffer;
        u64 offset;
        bool linear;
    };

    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, StreamBuffer& stream_buffer);
    ~TileManager();
    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    vk::Pipeline GetTilingPipeline(const ImageInfo& info, bool is_tiler);
    void RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                              const vk::DescriptorBufferInfo& linear,
                              const vk::DescriptorBufferInfo& params, u32 num_groups,
                              const ImageInfo& info, bool is_tiler);
    DetileResult DetileImage(const Buffer* in_buffer, u64 in_offset, const ImageInfo& info);
    // True when the image's contents were written to dst_buffer in the
    // guest's layout; false when nothing was written there.
    bool TileImage(Image& image, std::span<vk::BufferImageCopy> copies, const Buffer* dst_buffer,
                   u64 dst_offset);

    std::size_t PipelineCount() const { return pipelines.size(); }
    // Dispatches past the device's group limit (tests).
    u32 BatchedPasses() const { return batched_passes; }

private:
    u32 GroupLimit() const;
    // The parameter block's range in the stream buffer.
    vk::DescriptorBufferInfo UploadParams(const ImageInfo& info, u32 num_mips);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    StreamBuffer& stream_buffer;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipelineLayout pipeline_layout;
    std::unordered_map<TilingKey, vk::UniquePipeline, KeyHash> pipelines;
    u32 batched_passes = 0;
};

} // namespace VideoCore

#pragma once
// The host object behind one cached guest image: its Vulkan images (one
// backing per sample count asked for), the layout and access state barriers
// are built from, the views made on it and the state words through which the
// texture cache keeps it coherent with guest memory.

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_frame_capture.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
class Instance;
class Runtime;
struct Allocation;
class MemoryAllocator;
} // namespace Vulkan

namespace VideoCore {

// Advanced after every change that can leave a texture bound earlier stale
// or in another layout: contents marked dirty, page watch narrowed, backing
// writes queued, a backing switched, a layout published, the collection tick
// moved. A texture set that saw it unchanged since its images last passed
// every check skips those checks. Starts at 1: 0 never matches.
inline std::atomic<u64> image_state_epoch{1};
inline void NoteImageStateChange() {
    image_state_epoch.fetch_add(1, std::memory_order_acq_rel);
}
inline u64 ImageStateEpoch() {
    return image_state_epoch.load(std::memory_order_acquire);
}

struct ImageFlagBits {
    static constexpr u32 MaybeCpuDirty = 0x1;
    static constexpr u32 CpuDirty = 0x2;
    static constexpr u32 GpuDirty = 0x4;
    static constexpr u32 GpuModified = 0x8;
    static constexpr u32 MaybeGpuDirty = 0x10;
    static constexpr u32 Registered = 0x40;
    static constexpr u32 Aliased = 0x100;
};

// One Vulkan image with its memory. A failed allocation (or a description
// Vulkan forbids) leaves a 1x1x1 image of the same format instead.
class UniqueImage {
public:
    UniqueImage() = default;
    UniqueImage(vk::Device device, Vulkan::MemoryAllocator& allocator);
    ~UniqueImage();
    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;

    // limits: the device's image limits, to refuse sizes it forbids before
    // the create call; null skips that test.
    void Create(const vk::ImageCreateInfo& ci, const vk::ImageFormatProperties* limits = nullptr);
    // The 1x1 stand-in alone, as a failed allocation leaves it: for a user
    // that may not take the memory (IsFallback is then true).
    void CreateStandIn(const vk::ImageCreateInfo& ci);
    void Destroy();

    vk::Image Handle() const { return image; }
    operator vk::Image() const { return image; }
    const vk::ImageCreateInfo& CreateInfo() const { return image_ci; }
    u64 MemorySize() const { return memory_size; }
    // True when the image is the 1x1 stand-in of a failed allocation.
    bool IsFallback() const { return fallback; }

    vk::Device device;
    Vulkan::MemoryAllocator* allocator = nullptr;
    Vulkan::Allocation* allocation = nullptr;
    vk::Image image;
    vk::ImageCreateInfo image_ci;
    u64 memory_size = 0;
    bool fallback = false;
};

class Image {
public:
    struct State {
        vk::PipelineStageFlags2 stage = vk::PipelineStageFlagBits2::eAllCommands;
        vk::AccessFlags2 access{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    };
    using ViewInfos = boost::container::small_vector<ImageViewInfo, 4>;
    using ViewIds = boost::container::small_vector<Common::SlotId, 4>;
    struct BackingImage {
        UniqueImage image;
        State state;
        std::vector<State> subresource_states;
        ViewInfos image_view_infos;
        ViewIds image_view_ids;
        u32 last_view = 0;
        u32 samples = 1;
        // SettledWord of the state, published under the runtime's lock so a
        // move that would record nothing is seen without taking it.
        alignas(std::atomic_ref<u64>::required_alignment) u64 settled = 0;
    };
    using Barriers = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;

    Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime,
          Common::SlotVector<ImageView>& view_slots, const ImageInfo& info);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Answered in line: the remembered view first, then the stored ones; only
    // a sample switch or a new view leaves this header.
    ImageView& FindView(const ImageViewInfo& view_info, bool ensure_samples = false) {
        if (ensure_samples && ((backing->samples >= 2) != (info.samples >= 2))) [[unlikely]] {
            SwitchToOwnSamples();
        }
        BackingImage& current = *backing;
        const auto& infos = current.image_view_infos;
        const u32 count = static_cast<u32>(infos.size());
        if (current.last_view < count && infos[current.last_view] == view_info) [[likely]] {
            return (*view_slots)[current.image_view_ids[current.last_view]];
        }
        for (u32 i = 0; i < count; ++i) {
            if (infos[i] == view_info) {
                current.last_view = i;
                return (*view_slots)[current.image_view_ids[i]];
            }
        }
        return CreateView(view_info);
    }

    void GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_access,
                     vk::PipelineStageFlags2 dst_stage,
                     std::optional<SubresourceRange> range = std::nullopt);

    static constexpr vk::AccessFlags2 WriteAccesses = vk::AccessFlagBits2::eShaderWrite |
                                                      vk::AccessFlagBits2::eTransferWrite |
                                                      vk::AccessFlagBits2::eMemoryWrite;
    // A whole backing's layout and access in one word; 0 for a state a move
    // to itself would not leave alone (a write access) or that does not fit.
    static constexpr u64 SettledWord(vk::ImageLayout layout, vk::AccessFlags2 access) {
        const u64 bits = static_cast<vk::AccessFlags2::MaskType>(access);
        if ((access & WriteAccesses) || (bits >> 32) != 0) {
            return 0;
        }
        return u64{1} << 63 | u64{static_cast<u32>(layout)} << 32 | bits;
    }
    // Called with the runtime's lock held after the backing's state changed.
    static void PublishState(BackingImage& backing) {
        const u64 word = backing.subresource_states.empty()
                             ? SettledWord(backing.state.layout, backing.state.access)
                             : 0;
        std::atomic_ref<u64>{backing.settled}.store(word, std::memory_order_release);
        NoteImageStateChange();
    }
    // The word the active backing holds while a move to the layout and
    // access over the whole image (or the range, if it covers it) would
    // record nothing; 0 when no word answers that (a write access, no
    // backing, a range short of the whole image). Fixed for a backing: its
    // levels and layers never change.
    u64 SettledWordOver(vk::ImageLayout layout, vk::AccessFlags2 access,
                        std::optional<SubresourceRange> range = std::nullopt) const {
        const u64 wanted = SettledWord(layout, access);
        if (wanted == 0 || backing == nullptr ||
            (range && (range->base.level != 0 || range->base.layer != 0 ||
                       range->extent.levels != Levels() || range->extent.layers != Layers()))) {
            return 0;
        }
        return wanted;
    }
    // Without the lock: the backing's published word.
    static u64 PublishedSettledWord(const BackingImage& of) {
        return std::atomic_ref<const u64>{of.settled}.load(std::memory_order_acquire);
    }
    // The active backing's (0: none).
    u64 PublishedSettledWord() const { return backing ? PublishedSettledWord(*backing) : 0; }
    // Without the lock: true when GetBarriers for the whole image (or the
    // range, if it covers it) would record nothing and change nothing.
    bool IsSettledIn(vk::ImageLayout layout, vk::AccessFlags2 access,
                     std::optional<SubresourceRange> range = std::nullopt) const {
        const u64 wanted = SettledWordOver(layout, access, range);
        return wanted != 0 && PublishedSettledWord() == wanted;
    }
    // Without the lock: the active backing's layout while it is settled.
    std::optional<vk::ImageLayout> SettledLayout() const {
        const u64 word = PublishedSettledWord();
        if (word == 0) {
            return std::nullopt;
        }
        return static_cast<vk::ImageLayout>((word >> 32) & 0x7FFF'FFFF);
    }

    vk::Image Handle() const { return backing ? backing->image.Handle() : vk::Image{}; }
    // The levels and layers the host image really has: the 1x1 stand-in of
    // a failed creation has one of each, whatever the description says.
    u32 Levels() const { return backing ? backing->image.CreateInfo().mipLevels : info.levels; }
    u32 Layers() const { return backing ? backing->image.CreateInfo().arrayLayers : info.layers; }
    const Vulkan::Instance& GetInstance() const { return *instance; }

    static inline std::atomic<u64> global_image_uid{0};

    Image* lru_prev = nullptr;
    Image* lru_next = nullptr;
    u64 lru_tick = 0;
    u8 in_lru = 0;
    u32 flags = ImageFlagBits::MaybeCpuDirty | ImageFlagBits::CpuDirty | ImageFlagBits::GpuDirty;
    u32 binding_state = 0;
    u32 guest_usage = 0;
    u8 has_scene_proxy = 0;
    u64 track_address = 0;
    u64 track_address_end = 0;
    u64 cpu_address = 0;
    u64 cpu_address_end = 0;
    BackingImage* backing = nullptr;
    u64 last_use_tick = ~u64{0};
    u64 last_gpu_tick = 0;
    u32 forward_id = ~u32{0};
    u64 forward_uid = 0;
    u64 cache_word0 = 0;
    u64 uid = 0;
    u64 stable_id = 0;
    u64 created_flip = 0;
    u64 alias_write_seq = 0;
    ImageInfo info;
    Vulkan::Runtime* runtime = nullptr;
    Common::SlotVector<ImageView>* view_slots = nullptr;
    std::mutex track_mutex;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags vk_usage{};
    vk::FormatFeatureFlags2 format_features{};
    std::deque<BackingImage> backing_images;
    std::array<u64, 16> level_hashes{};
    u64 cache_word1 = 0;
    std::atomic<u64>* memory_counter = nullptr;
    u64 cache_word2 = 0;
    u64 guest_hash = 0;
    u64 cache_word3 = 0;

private:
    void SwitchToOwnSamples();
    ImageView& CreateView(const ImageViewInfo& view_info);
    void ChooseUsage(const Vulkan::Instance& instance, vk::ImageCreateFlags create_flags);
    void Barrier(Barriers& barriers, const State& old_state, const State& new_state, u32 level,
                 u32 levels, u32 layer, u32 layers) const;

    const Vulkan::Instance* instance = nullptr;
};

// An image's flags, changed by several threads at once.
inline std::atomic_ref<u32> FlagsOf(Image& image) {
    return std::atomic_ref<u32>{image.flags};
}

} // namespace VideoCore

/*
 * Creates the host image behind a guest surface and tracks its layout and access state for
 * barriers. Construction derives usage and flags from the guest description, asks the device for
 * its limits and hands the result to an owning wrapper, which substitutes a 1x1 image when
 * creation fails. Later, barrier requests compare the wanted state with the tracked one, append
 * what is needed to the caller's list and store the new state at once. The caller therefore has to
 * record those barriers in the order it requested them, or tracked and real state drift apart.
 */
#include "video_core/texture_cache/image.h"

#include <chrono>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace VideoCore {

namespace {

using Usage = vk::ImageUsageFlagBits;
using Feature = vk::FormatFeatureFlagBits2;
using Access = vk::AccessFlagBits2;

// fetch_add returns the old value, so the first image gets 1.
std::atomic<u64> g_next_image_stable_id{1};

struct UsageFeature {
    Usage usage;
    vk::FormatFeatureFlags2 features;
};
// Storage and feedback-loop usage have no row and so add nothing to the feature mask; the
// constructor deals with missing storage support on its own.
constexpr std::array<UsageFeature, 5> UsageFeatures{{
    {Usage::eSampled, Feature::eSampledImage},
    {Usage::eColorAttachment, Feature::eColorAttachment},
    {Usage::eDepthStencilAttachment, Feature::eDepthStencilAttachment},
    {Usage::eTransferSrc, Feature::eTransferSrc},
    {Usage::eTransferDst, Feature::eTransferDst},
}};

vk::FormatFeatureFlags2 FeaturesOf(vk::ImageUsageFlags usage) {
    vk::FormatFeatureFlags2 features{};
    for (const UsageFeature& row : UsageFeatures) {
        if (usage & row.usage) {
            features |= row.features;
        }
    }
    return features;
}

// Whatever is neither 1D nor 2D is reported as 3D.
const char* TypeName(vk::ImageType type) {
    return type == vk::ImageType::e1D ? "1D" : type == vk::ImageType::e2D ? "2D" : "3D";
}

// Bytes of the first level over all layers and samples.
u64 FirstLevelBytes(const vk::ImageCreateInfo& ci) {
    // blockSize gives 0 for a format it does not know; at least 1 keeps the product from
    // collapsing to zero.
    const u64 block_bytes = std::max<u64>(vk::blockSize(ci.format), 1);
    const auto block = vk::blockExtent(ci.format);
    // Rounds up to whole blocks: a width of 10 with 4-wide blocks is (10 + 3) / 4 = 3 blocks. A
    // 10x10 BC7 layer thus takes 3 * 3 * 16 = 144 bytes.
    const u64 wide = (u64{ci.extent.width} + block[0] - 1) / block[0];
    const u64 high = (u64{ci.extent.height} + block[1] - 1) / block[1];
    // Calculated in 64 bits, as large arrays overflow 32. Smaller levels are not counted, so the
    // result is a lower bound on the image's size.
    return wide * high * ci.extent.depth * ci.arrayLayers * static_cast<u64>(ci.samples) *
           block_bytes;
}

// Sizes Vulkan forbids never reach a create call.
bool WithinLimits(const vk::ImageCreateInfo& ci, const vk::ImageFormatProperties& limits) {
    const vk::Extent3D& e = ci.extent;
    // A maxResourceSize of 0 means the limit is unknown and skips the byte check. The last term
    // caps the levels at a full chain: for 1920x1080, bit_width(1920) = 11.
    return (limits.maxResourceSize == 0 || FirstLevelBytes(ci) <= limits.maxResourceSize) &&
           e.width != 0 && e.height != 0 && e.depth != 0 && ci.mipLevels != 0 &&
           ci.arrayLayers != 0 && e.width <= limits.maxExtent.width &&
           e.height <= limits.maxExtent.height && e.depth <= limits.maxExtent.depth &&
           ci.mipLevels <= limits.maxMipLevels && ci.arrayLayers <= limits.maxArrayLayers &&
           ci.mipLevels <= static_cast<u32>(std::bit_width(std::max({e.width, e.height, e.depth})));
}

} // namespace

// Allocates nothing; the handle stays null until Create is called.
UniqueImage::UniqueImage(vk::Device device_, Vulkan::MemoryAllocator& allocator_)
    : device{device_}, allocator{&allocator_} {
}

UniqueImage::~UniqueImage() {
    Destroy();
}

// The handle starts out null, so the Destroy inside the assignment finds nothing to release.
UniqueImage::UniqueImage(UniqueImage&& other) noexcept {
    *this = std::move(other);
}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        // Must come before the members are overwritten: it needs the old handle together with the
        // allocator that made it.
        Destroy();
        device = other.device;
        allocator = other.allocator;
        // Clearing the source's allocation and handle keeps ownership single, so its destructor
        // releases nothing. The remaining fields are merely copied.
        allocation = std::exchange(other.allocation, nullptr);
        image = std::exchange(other.image, vk::Image{});
        image_ci = other.image_ci;
        memory_size = other.memory_size;
        fallback = other.fallback;
    }
    return *this;
}

void UniqueImage::Create(const vk::ImageCreateInfo& ci, const vk::ImageFormatProperties* limits) {
    image_ci = ci;
    ASSERT_MSG(!image, "Image already created");
    Vulkan::AllocationCreateInfo create{};
    create.within_budget = true;
    vk::Result result = vk::Result::eErrorOutOfDeviceMemory;
    if (!limits || WithinLimits(ci, *limits)) {
        result = allocator->CreateImage(ci, create, image, allocation);
        // Only running out of device memory earns a second try, this time allowed to exceed the
        // budget. Other errors would not change with the budget.
        if (result == vk::Result::eErrorOutOfDeviceMemory) {
            create.within_budget = false;
            result = allocator->CreateImage(ci, create, image, allocation);
        }
    }
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL("Render.Vulkan",
                     "Failed allocating image extent={}x{}x{} mips={} layers={} with error {}, "
                     "falling back to 1x1 dummy",
                     ci.extent.width, ci.extent.height, ci.extent.depth, ci.mipLevels,
                     ci.arrayLayers, vk::to_string(result));
        // Sets image_ci and memory_size itself, hence the early return.
        CreateStandIn(ci);
        return;
    }
    memory_size = allocation->size;
}

// Keeps format, usage, flags and sample count of the request and shrinks only extent, levels and
// layers.
void UniqueImage::CreateStandIn(const vk::ImageCreateInfo& ci) {
    ASSERT_MSG(!image, "Image already created");
    vk::ImageCreateInfo small = ci;
    small.extent = vk::Extent3D{1, 1, 1};
    small.mipLevels = 1;
    small.arrayLayers = 1;
    Vulkan::AllocationCreateInfo create{};
    vk::Result result = allocator->CreateImage(small, create, image, allocation);
    if (result != vk::Result::eSuccess) {
        // The second attempt prefers host memory, since even a tiny image can fail when device
        // memory is exhausted. If that fails too, the assertion fires.
        create.prefer_host = true;
        result = allocator->CreateImage(small, create, image, allocation);
    }
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating fallback image with error {}",
               vk::to_string(result));
    // Describes what really exists, so image_ci now says 1x1 with one level and one layer instead
    // of the requested size.
    image_ci = small;
    fallback = true;
    memory_size = allocation->size;
}

// Can be called repeatedly, as the handle is nulled after release. It does not wait for the GPU,
// so pending work must be considered by whoever drops the image.
void UniqueImage::Destroy() {
    if (!image) {
        return;
    }
    allocator->DestroyImage(image, allocation);
    image = vk::Image{};
    allocation = nullptr;
}

Image::Image(const Vulkan::Instance& instance_, Vulkan::Runtime& runtime_,
             Common::SlotVector<ImageView>& view_slots_, const ImageInfo& info_)
    : cpu_address{info_.guest_address}, cpu_address_end{info_.guest_address + info_.guest_size},
      info{info_}, runtime{&runtime_}, view_slots{&view_slots_}, instance{&instance_} {
    const bool timed = PortStats::enabled;
    const auto start = std::chrono::steady_clock::now();
    // The destructor adds the elapsed nanoseconds on every way out of the constructor, the early
    // return below included.
    struct Timer {
        bool on;
        std::chrono::steady_clock::time_point start;
        ~Timer() {
            if (on) {
                PortStats::t_image_create.fetch_add(
                    static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
            }
        }
    } timer{timed, start};
    // Such an image gets no backing, no uid and no stable id.
    if (info.pixel_format == vk::Format::eUndefined) {
        return;
    }
    uid = ++global_image_uid;

    // Mutable format lets views use another compatible format; extended usage allows usages that
    // only a view's format supports, not the image's own.
    vk::ImageCreateFlags create_flags =
        vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    if (info.IsVolume()) {
        // Lets slices of a 3D image be viewed as 2D or 2D array, for instance as render targets.
        create_flags |= vk::ImageCreateFlagBits::e2DArrayCompatible;
        if (instance->Caps().image_2d_view_of_3d) {
            create_flags |= vk::ImageCreateFlagBits::e2DViewCompatibleEXT;
        }
    }
    // Only a compressed host format may carry the flag; a block-compressed
    // guest surface can be held in a plain format.
    if (info.IsBlockCompressed() && vk::blockExtent(info.pixel_format)[0] > 1 &&
        instance->IsBlockTexelViewSupported()) {
        create_flags |= vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
    }
    // Has to run before the format is picked and the limits are queried, since it fills vk_usage
    // and format_features, which both steps read.
    ChooseUsage(*instance, create_flags);

    const vk::Format format = instance->GetSupportedFormat(info.pixel_format, format_features);
    const vk::ImageType image_type = Vulkan::ConvertImageType(info.type);
    const vk::PhysicalDevice physical = instance->GetPhysicalDevice();
    vk::ImageFormatProperties limits{};
    vk::Result result = physical.getImageFormatProperties(
        format, image_type, vk::ImageTiling::eOptimal, vk_usage, create_flags, &limits);
    // Storage is the one usage given up when the combination is refused. The reduced set is
    // adopted only if the second query succeeds; otherwise vk_usage stays as it was.
    if (result == vk::Result::eErrorFormatNotSupported && (vk_usage & Usage::eStorage)) {
        const vk::ImageUsageFlags reduced = vk_usage & ~vk::ImageUsageFlags{Usage::eStorage};
        result = physical.getImageFormatProperties(format, image_type, vk::ImageTiling::eOptimal,
                                                   reduced, create_flags, &limits);
        if (result == vk::Result::eSuccess) {
            vk_usage = reduced;
            format_features = FeaturesOf(vk_usage);
        }
    }
    const bool known_limits = result == vk::Result::eSuccess;
    if (known_limits) {
        // Must be set before NumSamples below, which takes the supported counts as input.
        supported_samples = limits.sampleCounts;
    } else if (result == vk::Result::eErrorFormatNotSupported) {
        LOG_ERROR("Render.Vulkan", "image format {} type {} is not supported (flags {}, usage {})",
                  vk::to_string(format), TypeName(image_type), vk::to_string(create_flags),
                  vk::to_string(vk_usage));
    }

    vk::ImageCreateInfo ci{};
    ci.flags = create_flags;
    ci.imageType = image_type;
    ci.format = format;
    ci.extent = vk::Extent3D{info.width, info.height, info.depth};
    ci.mipLevels = info.levels;
    ci.arrayLayers = info.layers;
    ci.samples = Vulkan::LiverpoolToVK::NumSamples(info.samples, supported_samples);
    ci.tiling = vk::ImageTiling::eOptimal;
    ci.usage = vk_usage;
    ci.sharingMode = vk::SharingMode::eExclusive;
    ci.initialLayout = vk::ImageLayout::eUndefined;

    BackingImage& first = backing_images.emplace_back();
    // Records the guest's sample count, which need not equal the ci.samples derived from it and
    // the supported counts.
    first.samples = info.samples;
    backing = &first;
    first.image = UniqueImage{instance->GetDevice(), instance->GetAllocator()};
    // An unknown format leaves only the fixed bounds of every device.
    vk::ImageFormatProperties bounds = limits;
    if (!known_limits) {
        // 15 levels are a full chain for 16384 (2^14, so bit_width is 15). The final 0 turns off
        // the byte check in WithinLimits.
        bounds = vk::ImageFormatProperties{{16384, 16384, 2048}, 15, 2048, {}, 0};
    }
    // After a failure the backing is 1x1 while info keeps the guest's dimensions, so the two can
    // disagree.
    first.image.Create(ci, &bounds);

    stable_id = g_next_image_stable_id.fetch_add(1);
    created_flip = Vulkan::FrameCapture::flips.load(std::memory_order_relaxed);
    Vulkan::SetObjectName(instance->GetDevice(), first.image.Handle(),
                          "#{} f{} Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}", stable_id,
                          created_flip, info.width, info.height, info.depth,
                          AmdGpu::NameOf(info.tile_mode), vk::to_string(info.pixel_format),
                          info.guest_address, info.guest_size, info.layers, info.levels,
                          info.samples);
}

Image::~Image() = default;

// Sorts the image into block-compressed, depth or colour and sets vk_usage, aspect_mask and
// format_features together. The block-compressed test comes first, so such an image never gets
// attachment usage, even when it is depth.
void Image::ChooseUsage(const Vulkan::Instance& device, vk::ImageCreateFlags) {
    const vk::ImageUsageFlags transfers = Usage::eTransferSrc | Usage::eTransferDst;
    if (info.IsBlockCompressed()) {
        vk_usage = transfers | Usage::eSampled | Usage::eStorage;
        if (info.IsDepth()) {
            aspect_mask = vk::ImageAspectFlagBits::eDepth;
        }
    } else if (info.IsDepth()) {
        vk_usage = transfers | Usage::eSampled | Usage::eDepthStencilAttachment;
        aspect_mask = vk::ImageAspectFlagBits::eDepth;
    } else {
        vk_usage = transfers | Usage::eSampled | Usage::eColorAttachment;
        // Vulkan allows storage usage on multisampled images only with this device feature.
        if (info.samples == 1 || device.GetFeatures().shaderStorageImageMultisample) {
            vk_usage |= Usage::eStorage;
        }
        if (device.Caps().attachment_feedback_loop) {
            vk_usage |= Usage::eAttachmentFeedbackLoopEXT;
        }
    }
    // Added to the depth bit set above, so the barriers built from aspect_mask cover both planes.
    if (info.IsDepth() && info.HasStencilPlane()) {
        aspect_mask |= vk::ImageAspectFlagBits::eStencil;
    }
    // Derived last, once vk_usage is complete.
    format_features = FeaturesOf(vk_usage);
}

void Image::SwitchToOwnSamples() {
    runtime->SetBackingSamples(this, info.samples, true);
}

// Adds a view to the current backing without looking for an equal one, so calling it twice with
// the same info makes two views.
ImageView& Image::CreateView(const ImageViewInfo& view_info) {
    BackingImage& current = *backing;
    const Common::SlotId id = view_slots->Insert(*instance, view_info, *this);
    // Infos and ids are appended in step: the same index in both lists means the same view, and
    // neither may be changed alone.
    current.image_view_infos.push_back(view_info);
    current.image_view_ids.push_back(id);
    return (*view_slots)[id];
}

// Appends one barrier for the given subresources and leaves the tracked state alone; updating that
// is up to GetBarriers.
void Image::Barrier(Barriers& barriers, const State& old_state, const State& new_state, u32 level,
                    u32 levels, u32 layer, u32 layers) const {
    vk::PipelineStageFlags2 src_stage = old_state.stage;
    // Depth writes happen in the early and late fragment tests. Both stages are added to the
    // source so that the barrier waits for those writes even if the tracked stage names something
    // else.
    if (info.IsDepth() && (old_state.access & Access::eDepthStencilAttachmentWrite) &&
        (old_state.layout == vk::ImageLayout::eDepthAttachmentOptimal ||
         old_state.layout == vk::ImageLayout::eDepthStencilAttachmentOptimal)) {
        src_stage |= vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                     vk::PipelineStageFlagBits2::eLateFragmentTests;
    }
    vk::ImageMemoryBarrier2 barrier{};
    barrier.srcStageMask = src_stage;
    barrier.srcAccessMask = old_state.access;
    barrier.dstStageMask = new_state.stage;
    barrier.dstAccessMask = new_state.access;
    barrier.oldLayout = old_state.layout;
    barrier.newLayout = new_state.layout;
    // Ignored on both sides: the barrier transfers no queue family ownership.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = Handle();
    barrier.subresourceRange = {aspect_mask, level, levels, layer, layers};
    barriers.push_back(barrier);
}

// Appends the barriers that bring the range, or the whole image without one, into the wanted
// state. A backing has either one shared state or, after a partial transition, a list with one
// state per level and layer.
void Image::GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_access,
                        vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> range) {
    BackingImage& current = *backing;
    const State target{dst_stage, dst_access, dst_layout};
    // Repeated reads in the same layout need no barrier, but a write followed by the same write
    // does, to order the two and make the first one's result visible.
    const auto unchanged = [&](const State& old) {
        return old.layout == dst_layout && old.access == dst_access &&
               !(old.access & WriteAccesses);
    };
    const u32 levels = Levels();
    const u32 layers = Layers();
    const bool whole = !range || (range->base.level == 0 && range->base.layer == 0 &&
                                  range->extent.levels == levels && range->extent.layers == layers);
    // While all subresources share a state, a single barrier over the remaining levels and layers
    // is enough.
    if (whole && current.subresource_states.empty()) {
        if (unchanged(current.state)) {
            return;
        }
        Barrier(barriers, current.state, target, 0, VK_REMAINING_MIP_LEVELS, 0,
                VK_REMAINING_ARRAY_LAYERS);
        current.state = target;
        PublishState(current);
        return;
    }
    auto& states = current.subresource_states;
    if (states.empty()) {
        // First partial transition: each subresource inherits the shared state. An image with 3
        // levels and 2 layers gets 6 entries.
        states.assign(std::size_t{levels} * layers, current.state);
    }
    // Without a range this point is reached only when a list already exists; the full extent then
    // walks all its entries.
    const SubresourceRange r = range.value_or(
        SubresourceRange{{0, 0}, {static_cast<u16>(levels), static_cast<u16>(layers)}});
    // Clamped to the image: base level 2 with 5 levels on a 4-level image ends at 4, so only
    // levels 2 and 3 are visited.
    const u32 level_end = std::min<u32>(r.base.level + r.extent.levels, levels);
    const u32 layer_end = std::min<u32>(r.base.layer + r.extent.layers, layers);
    for (u32 level = r.base.level; level < level_end; ++level) {
        for (u32 layer = r.base.layer; layer < layer_end; ++layer) {
            // Layers of one level lie next to each other: with 6 layers, level 2 layer 1 is at 2 *
            // 6 + 1 = 13.
            const std::size_t index = std::size_t{level} * layers + layer;
            ASSERT_MSG(index < states.size(), "Subresource {} out of range", index);
            State& state = states[index];
            if (unchanged(state)) {
                continue;
            }
            Barrier(barriers, state, target, level, 1, layer, 1);
            state = target;
        }
    }
    if (whole) {
        // All entries now agree on layout and access, so the list collapses and the next whole
        // transition is back to one barrier.
        states.clear();
    }
    // Valid for the whole image only when the list is empty. After a partial transition it holds
    // just the latest target, and the list is what later barriers start from.
    current.state = target;
    PublishState(current);
}

} // namespace VideoCore

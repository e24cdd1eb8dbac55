// The bridge's resources, constant staging, jobs and frames. One mutex
// guards the containers and the frame stamp; it is never held across a
// Vulkan call, and removed objects are destroyed after unlocking.

#include <array>
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge.h"

namespace Ffx {

using namespace Fsr3;

// Implements an effect backend on Vulkan. Images and buffers live in a table of slots: effects
// name them by 1-based id, while importers hold the object's address as a handle. Scheduled jobs
// are only stored; executing them swaps the list out and records each into the given command
// buffer in order, moving the tracked image layouts along. Each compute job binds the pipeline's
// bindings to the job's resources through a new descriptor set. Sets and staged constants carry
// the frame number current when they joined the bridge, so the begin-frame call must come first
// and retiring a completed frame frees them.
struct BridgeResource {
    FfxResourceDescription description{};
    VkImage image = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Taken from the Vulkan memory requirements, so it can exceed the byte size in the
    // description; the memory usage callback sums it.
    std::uint64_t memorySize = 0;
    // Covers the full mip chain and all layers; sampled bindings use it.
    VkImageView view = VK_NULL_HANDLE;
    // One view per mip level, made only for resources with the UAV usage bit. An empty list makes
    // WriteStorage refuse the resource.
    std::vector<VkImageView> mipViews;
    // The properties of the memory type that was picked, which can be more than were asked for.
    // WriteMapped reads them to decide whether a flush is needed.
    VkMemoryPropertyFlags memoryFlags = 0;
    std::uint32_t state = 0;
    // The layout the image will have once the commands recorded so far have run, not what the GPU
    // has reached. It becomes the old layout of the next transition, so a layout change made
    // elsewhere without updating it would produce a wrong barrier.
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Fixed at import: unregistering puts the image back into this layout. The state beside it is
    // replaced by each registration.
    VkImageLayout restoreLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    std::uint32_t restoreState = 0;
    // Non-zero for resources the bridge created. For imports it stays 0, so DestroyObjects removes
    // the bridge's views but leaves the caller's image alone.
    std::uint8_t owned = 0;
    std::uint8_t imported = 0;
};

// One staged block of constants in its own buffer and allocation. Effects get its address inside
// their constant-buffer record, so the object must stay put until its frame is retired.
struct BridgeConstantBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint32_t size = 0;
    // The bridge's current frame at staging time. A value of 0 exempts the buffer from retirement,
    // so it then lives until the bridge is destroyed.
    std::uint64_t frame = 0;
};

// The state shared by all callbacks of one interface table. The device and the allocation
// callbacks are borrowed and must outlive it.
struct FfxVkFsr3_3_1_5Bridge {
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    const VkAllocationCallbacks* allocator = nullptr;
    // The device's storage-buffer offset alignment: a job's buffer range
    // must start on it.
    std::uint64_t storageOffsetAlignment = 1;
    // Not recursive. At, IdOf, ReadHeld, Insert and FreeSlot take it themselves, so calling one of
    // them with it held would deadlock.
    std::mutex lock;
    // The slot index plus one is the id. Freed slots stay as null entries so that other ids do not
    // shift, and the objects sit behind pointers so that handles survive growth of the vector.
    std::vector<std::unique_ptr<BridgeResource>> resources;
    std::vector<std::unique_ptr<BridgeConstantBuffer>> constantBuffers;
    std::vector<std::unique_ptr<BridgeDescriptorSet>> descriptorSets;
    // Jobs wait here between scheduling and execution, in the order they are to be recorded.
    std::vector<FfxGpuJobDescription> jobs;
    // Ids of imported images to put back at the next unregister call, each listed once. FreeSlot
    // removes an id when its slot is emptied.
    std::vector<std::int32_t> registered;
    std::uint64_t currentFrame = 0;
};

namespace {

using Bridge = FfxVkFsr3_3_1_5Bridge;

// Ties a surface format code to a Vulkan format and the bytes of one texel, which the size
// calculations and upload checks rely on.
struct FormatRow {
    std::uint32_t surface;
    VkFormat vk;
    bool imported; // the surface format an import of `vk` maps to
    std::uint32_t texelBytes;
};

// Several surface codes may share a Vulkan format, but exactly one row per Vulkan format is marked
// as imported; that keeps the reverse lookup unambiguous. For example, codes 9, 10 and 12 all
// create VK_FORMAT_R8G8B8A8_UNORM, while an import of that format becomes 10. A new row must keep
// this rule and must not use code 0, which the lookups return for "none".
constexpr FormatRow kFormats[] = {
    {1, VK_FORMAT_R32G32B32A32_SFLOAT, false, 16},
    {3, VK_FORMAT_R32G32B32A32_SFLOAT, true, 16},
    {2, VK_FORMAT_R32G32B32A32_UINT, true, 16},
    {4, VK_FORMAT_R16G16B16A16_SFLOAT, true, 8},
    {30, VK_FORMAT_R16G16B16A16_SFLOAT, false, 8},
    {6, VK_FORMAT_R32G32_SFLOAT, true, 8},
    {31, VK_FORMAT_R32G32_SFLOAT, false, 8},
    {7, VK_FORMAT_R8_UINT, true, 1},
    {8, VK_FORMAT_R32_UINT, true, 4},
    {9, VK_FORMAT_R8G8B8A8_UNORM, false, 4},
    {10, VK_FORMAT_R8G8B8A8_UNORM, true, 4},
    {12, VK_FORMAT_R8G8B8A8_UNORM, false, 4},
    {18, VK_FORMAT_R16G16_SFLOAT, true, 4},
    {33, VK_FORMAT_R16G16_SFLOAT, false, 4},
    {19, VK_FORMAT_R16G16_UINT, true, 4},
    {20, VK_FORMAT_R16G16_SINT, true, 4},
    {21, VK_FORMAT_R16_SFLOAT, true, 2},
    {34, VK_FORMAT_R16_SFLOAT, false, 2},
    {22, VK_FORMAT_R16_UINT, true, 2},
    {23, VK_FORMAT_R16_UNORM, true, 2},
    {24, VK_FORMAT_R16_SNORM, true, 2},
    {25, VK_FORMAT_R8_UNORM, true, 1},
    {35, VK_FORMAT_R8_UNORM, false, 1},
    {26, VK_FORMAT_R8G8_UNORM, true, 2},
    {36, VK_FORMAT_R8G8_UNORM, false, 2},
    {27, VK_FORMAT_R8G8_UINT, true, 2},
    {28, VK_FORMAT_R32_SFLOAT, true, 4},
    {37, VK_FORMAT_R32_SFLOAT, false, 4},
    {38, VK_FORMAT_R32G32_UINT, true, 8},
    {39, VK_FORMAT_R8_SNORM, true, 1},
};

// Ignores the imported mark, so any listed code can be created. An unlisted code gives
// VK_FORMAT_UNDEFINED, which ValidCreation and MakeView treat as unsupported.
VkFormat ToVulkan(std::uint32_t surface) {
    for (const FormatRow& row : kFormats) {
        if (row.surface == surface) {
            return row.vk;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

// Only rows marked as imported count. The result 0 means the format cannot be imported.
std::uint32_t ToSurface(VkFormat format) {
    for (const FormatRow& row : kFormats) {
        if (row.vk == format && row.imported) {
            return row.surface;
        }
    }
    return 0;
}

// Returns 0 for an unlisted code, which the size query takes as failure.
std::uint32_t TexelBytes(std::uint32_t surface) {
    for (const FormatRow& row : kFormats) {
        if (row.surface == surface) {
            return row.texelBytes;
        }
    }
    return 0;
}

// The table's scratch pointer is the bridge itself, as stored by the fill function, not a memory
// block that contains it. A table filled with a null bridge therefore yields null here, and the
// callbacks report an invalid pointer.
Bridge* Of(FfxInterface* iface) {
    return iface == nullptr ? nullptr : static_cast<Bridge*>(iface->scratchBuffer);
}

// The description's depth serves as the array layer count; 0 counts as one layer.
std::uint32_t Layers(const BridgeResource& r) {
    return std::max(r.description.depth, 1u);
}

// Slot lookup by 1-based id; null for none. Resource objects stay put while
// their slot lives, so the pointer outlives the lock.
BridgeResource* At(Bridge& b, std::int32_t id) {
    std::scoped_lock guard{b.lock};
    // The test for id <= 0 must come first: cast to an unsigned type, a negative id would turn
    // into a huge one. With three slots, ids 1 to 3 pass and read entries 0 to 2. A freed slot
    // passes too and yields its null entry.
    if (id <= 0 || static_cast<std::size_t>(id) > b.resources.size()) {
        return nullptr;
    }
    return b.resources[id - 1].get();
}

// Compares addresses and never reads through the handle, so a handle whose object is gone can be
// looked up. Returns 0 when there is no match.
std::int32_t IdOf(Bridge& b, const BridgeResource* handle) {
    std::scoped_lock guard{b.lock};
    for (std::size_t i = 0; i < b.resources.size(); ++i) {
        // Freed slots hold null, so without the null test a null handle would match the first free
        // slot.
        if (handle != nullptr && b.resources[i].get() == handle) {
            return static_cast<std::int32_t>(i + 1);
        }
    }
    return 0;
}

// `read(handle)` under the lock when the handle is in the table, else
// `fallback`: one lookup, so a concurrent release cannot free it between.
template <typename T, typename Read>
T ReadHeld(Bridge& b, const BridgeResource* handle, T fallback, Read&& read) {
    std::scoped_lock guard{b.lock};
    // The null test matters here as well: a null handle would otherwise equal a freed slot and
    // then be dereferenced.
    const bool held =
        handle != nullptr && std::any_of(b.resources.begin(), b.resources.end(),
                                         [&](const auto& r) { return r.get() == handle; });
    return held ? read(*handle) : fallback;
}

// Fills the first freed slot before growing the table, so ids are reused: with slots 1 to 3 and
// slot 2 freed, the next resource gets id 2. An id kept after its resource was destroyed can thus
// name another resource.
std::int32_t Insert(Bridge& b, std::unique_ptr<BridgeResource> r) {
    std::scoped_lock guard{b.lock};
    const auto free_slot = std::find(b.resources.begin(), b.resources.end(), nullptr);
    if (free_slot != b.resources.end()) {
        *free_slot = std::move(r);
        return static_cast<std::int32_t>(free_slot - b.resources.begin() + 1);
    }
    b.resources.push_back(std::move(r));
    return static_cast<std::int32_t>(b.resources.size());
}

// Also cleans up half-built resources, since Vulkan's destroy and free calls ignore null handles.
// Views go before their image and the memory goes last. The GPU must have finished with the
// resource, and the lock must not be held.
void DestroyObjects(Bridge& b, BridgeResource& r) {
    for (VkImageView v : r.mipViews) {
        vkDestroyImageView(b.device, v, b.allocator);
    }
    r.mipViews.clear();
    vkDestroyImageView(b.device, r.view, b.allocator);
    r.view = VK_NULL_HANDLE;
    if (r.owned) {
        vkDestroyImage(b.device, r.image, b.allocator);
        vkDestroyBuffer(b.device, r.buffer, b.allocator);
        vkFreeMemory(b.device, r.memory, b.allocator);
    }
}

// Empties a slot under the lock but destroys the Vulkan objects after leaving it. Ids out of range
// and slots already empty are ignored, so freeing twice does nothing unless the slot was filled
// again in between.
void FreeSlot(Bridge& b, std::int32_t id) {
    std::unique_ptr<BridgeResource> taken;
    {
        std::scoped_lock guard{b.lock};
        if (id <= 0 || static_cast<std::size_t>(id) > b.resources.size()) {
            return;
        }
        taken = std::move(b.resources[id - 1]);
        // Needed because ids are reused: a leftover entry would make the next unregister call act
        // on whatever resource took the slot.
        std::erase(b.registered, id);
    }
    if (taken) {
        DestroyObjects(b, *taken);
    }
}

// Builds a view of `count` mips from `base` over all layers. Returns null when the format has no
// Vulkan counterpart or creation fails.
VkImageView MakeView(Bridge& b, const BridgeResource& r, std::uint32_t base, std::uint32_t count) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = r.image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = ToVulkan(r.description.format);
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, base, count, 0, Layers(r)};
    // More than one layer needs the array view type; a plain 2D view covers a single layer.
    if (Layers(r) > 1) {
        info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    }
    VkImageView view = VK_NULL_HANDLE;
    if (info.format == VK_FORMAT_UNDEFINED ||
        vkCreateImageView(b.device, &info, b.allocator, &view) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return view;
}

// Makes the full view and, for UAV usage, one view per mip. On failure the views made so far stay
// in the resource, so the caller has to run DestroyObjects on it.
bool CreateImageViews(Bridge& b, BridgeResource& r) {
    r.view = MakeView(b, r, 0, r.description.mipCount);
    if (r.view == VK_NULL_HANDLE) {
        return false;
    }
    // A storage binding addresses a single mip level, so each level gets its own view;
    // WriteStorage picks one by the job's mip number.
    if (r.description.usage & FFX_RESOURCE_USAGE_UAV) {
        for (std::uint32_t mip = 0; mip < r.description.mipCount; ++mip) {
            const VkImageView v = MakeView(b, r, mip, 1);
            if (v == VK_NULL_HANDLE) {
                return false;
            }
            r.mipViews.push_back(v);
        }
    }
    return true;
}

// The stage and access pair describing one side of a layout transition.
struct LayoutAccess {
    VkPipelineStageFlags stage;
    VkAccessFlags access;
};

// Derives what a transition has to wait for from the layout being left, because the bridge does
// not record the last access itself.
LayoutAccess SourceOf(VkImageLayout layout) {
    switch (layout) {
    // Nothing has been written that must be kept, so there is nothing to wait for; the old
    // contents may be discarded.
    case VK_IMAGE_LAYOUT_UNDEFINED:
        return {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    // Covers GENERAL, the read-only layout and any other layout an import came in. They are
    // treated as last used by a compute shader that may have read and written.
    default:
        return {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
    }
}

// The counterpart for the layout being entered. It differs in its default: GENERAL needs read and
// write access, while the remaining layouts are only read by shaders.
LayoutAccess DestinationOf(VkImageLayout layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_GENERAL:
        return {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    default:
        return {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT};
    }
}

VkImageSubresourceRange WholeImage(const BridgeResource& r) {
    return {VK_IMAGE_ASPECT_COLOR_BIT, 0, r.description.mipCount, 0, Layers(r)};
}

// The layout transitions of one step, recorded as one barrier command: each
// command costs a fixed amount on a software device, whatever it holds.
class TransitionBatch {
public:
    explicit TransitionBatch(VkCommandBuffer cmd_) : cmd{cmd_} {}
    TransitionBatch(const TransitionBatch&) = delete;
    TransitionBatch& operator=(const TransitionBatch&) = delete;
    // Queueing a barrier already advances the resource's tracked layout. Flushing here gets the
    // barriers recorded even when a caller returns early on an error; otherwise the tracked
    // layouts would no longer match the command buffer.
    ~TransitionBatch() { Flush(); }
    void Add(VkPipelineStageFlags src, VkPipelineStageFlags dst,
             const VkImageMemoryBarrier& barrier) {
        // A full batch is recorded early and the batch starts again, so the fixed array is never
        // overrun.
        if (count == barriers.size()) {
            Flush();
        }
        // The one command waits on the union of all stages, while each barrier keeps its own
        // access masks. Mixing compute and transfer sources therefore only widens the wait.
        srcStages |= src;
        dstStages |= dst;
        barriers[count++] = barrier;
    }
    void Flush() {
        // An empty batch records nothing; that also avoids a barrier command with empty stage
        // masks.
        if (count != 0) {
            vkCmdPipelineBarrier(cmd, srcStages, dstStages, 0, 0, nullptr, 0, nullptr, count,
                                 barriers.data());
        }
        // Resetting lets the batch be used again, and makes the destructor's flush do nothing
        // after an explicit one.
        count = 0;
        srcStages = dstStages = 0;
    }

private:
    VkCommandBuffer cmd;
    std::array<VkImageMemoryBarrier, kBridgeMaxBindings> barriers{};
    std::uint32_t count = 0;
    VkPipelineStageFlags srcStages = 0;
    VkPipelineStageFlags dstStages = 0;
};

// Queues a transition from the tracked layout to `to`, if they differ. Returns false only for a
// resource without an image, that is, a buffer.
bool EnsureImageLayout(TransitionBatch& batch, BridgeResource& r, VkImageLayout to) {
    if (r.image == VK_NULL_HANDLE) {
        return false;
    }
    // No barrier is recorded when the layout already matches, so this gives no ordering between,
    // say, two dispatches that both use GENERAL. Barrier jobs supply that.
    if (r.layout == to) {
        return true;
    }
    const LayoutAccess src = SourceOf(r.layout);
    const LayoutAccess dst = DestinationOf(to);
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = src.access;
    barrier.dstAccessMask = dst.access;
    barrier.oldLayout = r.layout;
    barrier.newLayout = to;
    // Both family indices are ignored because the image stays with the same queue family.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = r.image;
    // One layout is tracked for the whole image, so all mips and layers must move together.
    barrier.subresourceRange = WholeImage(r);
    batch.Add(src.stage, dst.stage, barrier);
    // Updated when the barrier is queued, not when it is recorded, so a second request in the same
    // batch sees the new layout.
    r.layout = to;
    return true;
}

// For a single transition: the local batch flushes as it goes out of scope, so the barrier is in
// the command buffer before the caller records its next command.
bool EnsureImageLayout(VkCommandBuffer cmd, BridgeResource& r, VkImageLayout to) {
    TransitionBatch batch{cmd};
    return EnsureImageLayout(batch, r, to);
}

// Several state bits may be set, but an image has one layout, so the order of the tests decides.
// State 0x6, unordered access plus compute read, gives GENERAL, since the read-only layout would
// not permit the writes. Without any of the three tested bits the image is taken as shader-read.
VkImageLayout LayoutOfState(std::uint32_t state) {
    if (state & FFX_RESOURCE_STATE_UNORDERED_ACCESS) {
        return VK_IMAGE_LAYOUT_GENERAL;
    }
    if (state & FFX_RESOURCE_STATE_COPY_DEST) {
        return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    }
    if (state & FFX_RESOURCE_STATE_COPY_SRC) {
        return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    }
    return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// The first memory type allowed by `bits` with all of `wanted`.
bool PickMemory(Bridge& b, std::uint32_t bits, VkMemoryPropertyFlags wanted, std::uint32_t* index,
                VkMemoryPropertyFlags* flags) {
    VkPhysicalDeviceMemoryProperties props{};
    vkGetPhysicalDeviceMemoryProperties(b.physicalDevice, &props);
    for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        // Bit i of `bits` permits memory type i: with bits 0b0110, types 1 and 2 are candidates
        // and the lower one wins if both have the wanted properties. The full comparison demands
        // all wanted flags, not just one of them.
        if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & wanted) == wanted) {
            *index = i;
            *flags = props.memoryTypes[i].propertyFlags;
            return true;
        }
    }
    return false;
}

// Reports a lack of device memory when no memory type fits, so callers handle that like a failed
// allocation. `flags` receives all properties of the chosen type.
VkResult Allocate(Bridge& b, const VkMemoryRequirements& req, VkMemoryPropertyFlags wanted,
                  VkDeviceMemory* memory, VkMemoryPropertyFlags* flags) {
    std::uint32_t type = 0;
    if (!PickMemory(b, req.memoryTypeBits, wanted, &type, flags)) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = req.size;
    info.memoryTypeIndex = type;
    return vkAllocateMemory(b.device, &info, b.allocator, memory);
}

// Fills `size` bytes of host-visible memory through `fill`, flushing when
// the memory is not coherent.
template <typename Fill>
bool WriteMapped(Bridge& b, VkDeviceMemory memory, VkMemoryPropertyFlags flags, std::uint64_t size,
                 Fill&& fill) {
    void* mapped = nullptr;
    if (vkMapMemory(b.device, memory, 0, size, 0, &mapped) != VK_SUCCESS) {
        return false;
    }
    fill(mapped);
    bool ok = true;
    if (!(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, 0,
                                        VK_WHOLE_SIZE};
        // Without coherence the host's writes reach the device only through a flush, which has to
        // happen while the memory is mapped. A failed flush is remembered so that the unmap below
        // still runs.
        ok = vkFlushMappedMemoryRanges(b.device, 1, &range) == VK_SUCCESS;
    }
    vkUnmapMemory(b.device, memory);
    return ok;
}

// The number of levels down to 1x1. For 1920x1080 the larger side is 1920, which needs 11 bits, so
// the chain has 11 levels.
std::uint32_t FullChain(std::uint32_t width, std::uint32_t height) {
    return std::bit_width(std::max(width, height));
}

// Writes a buffer's initial data: `size` bytes copied or of one value.
bool WriteInitialData(Bridge& b, const BridgeResource& r, const FfxResourceInitData& init) {
    return WriteMapped(b, r.memory, r.memoryFlags, init.size, [&](void* mapped) {
        if (init.type == FFX_RESOURCE_INIT_DATA_TYPE_BUFFER) {
            std::memcpy(mapped, init.buffer, init.size);
        } else {
            std::memset(mapped, init.value, init.size);
        }
    });
}

// Other init types carry no data, so creation then neither writes nor schedules a copy.
bool HasData(const FfxResourceInitData& init) {
    return init.type == FFX_RESOURCE_INIT_DATA_TYPE_BUFFER ||
           init.type == FFX_RESOURCE_INIT_DATA_TYPE_VALUE;
}

// Creates the Vulkan objects of an owned resource in the memory of its heap:
// host-visible for the upload and readback heaps, device-local otherwise.
FfxErrorCode CreateObjects(Bridge& b, BridgeResource& r, const FfxCreateResourceDescription& d) {
    // Any failure below returns at once and leaves what was already made in `r`; the caller must
    // pass it to DestroyObjects.
    VkMemoryRequirements req{};
    if (r.description.type == FFX_RESOURCE_TYPE_BUFFER) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        // For a buffer the description's width is its size in bytes.
        info.size = r.description.width;
        // In Vulkan's usage bits this is transfer source (0x1), transfer destination (0x2),
        // uniform buffer (0x10) and storage buffer (0x20), so one buffer can serve copies as well
        // as shader bindings.
        info.usage = 0x33;
        if (vkCreateBuffer(b.device, &info, b.allocator, &r.buffer) != VK_SUCCESS) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        vkGetBufferMemoryRequirements(b.device, r.buffer, &req);
    } else {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = ToVulkan(r.description.format);
        info.extent = {r.description.width, r.description.height, 1};
        info.mipLevels = r.description.mipCount;
        info.arrayLayers = Layers(r);
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // 0x7 combines transfer source (0x1), transfer destination (0x2) and sampled (0x4), which
        // the copy, clear and sampling paths need. Storage (0x8) is added only for UAV usage, the
        // same condition under which the per-mip views are made.
        info.usage = 0x7 | ((r.description.usage & FFX_RESOURCE_USAGE_UAV) ? 0x8 : 0);
        if (vkCreateImage(b.device, &info, b.allocator, &r.image) != VK_SUCCESS) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        vkGetImageMemoryRequirements(b.device, r.image, &req);
    }
    const VkMemoryPropertyFlags wanted =
        d.heapType == FFX_HEAP_TYPE_UPLOAD || d.heapType == FFX_HEAP_TYPE_READBACK
            ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT
            : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (Allocate(b, req, wanted, &r.memory, &r.memoryFlags) != VK_SUCCESS) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    r.memorySize = req.size;
    // Exactly one of buffer and image exists here, so the buffer handle tells which to bind.
    const bool bound = r.buffer != VK_NULL_HANDLE
                           ? vkBindBufferMemory(b.device, r.buffer, r.memory, 0) == VK_SUCCESS
                           : vkBindImageMemory(b.device, r.image, r.memory, 0) == VK_SUCCESS;
    // Views come only after a successful bind, because Vulkan requires an image to have memory
    // before a view of it is made.
    if (!bound || (r.image != VK_NULL_HANDLE && !CreateImageViews(b, r))) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // Only buffers are filled through a mapping. An image has optimal tiling, whose memory
    // arrangement is opaque to the host, so its data goes through a staging buffer instead.
    if (r.buffer != VK_NULL_HANDLE && HasData(d.initData) && !WriteInitialData(b, r, d.initData)) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    return FFX_OK;
}

} // namespace

// Returns null for a null device or when memory runs out. A null physical device is accepted:
// images can then still be imported, but creating resources and staging constants fail, because
// memory types cannot be looked up. The result has to be released with the matching destroy
// function.
FfxVkFsr3_3_1_5Bridge*
ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(VkPhysicalDevice physical_device, VkDevice device,
                                              const VkAllocationCallbacks* allocator) {
    if (device == VK_NULL_HANDLE) {
        return nullptr;
    }
    auto* bridge = new (std::nothrow) Bridge{};
    if (bridge != nullptr) {
        bridge->physicalDevice = physical_device;
        bridge->device = device;
        bridge->allocator = allocator;
        if (physical_device != VK_NULL_HANDLE) {
            VkPhysicalDeviceProperties props{};
            vkGetPhysicalDeviceProperties(physical_device, &props);
            bridge->storageOffsetAlignment =
                std::max<std::uint64_t>(props.limits.minStorageBufferOffsetAlignment, 1);
        }
    }
    return bridge;
}

namespace {

// Also serves a half-built buffer, as null handles are ignored. The buffer goes before the memory
// it is bound to.
void DestroyConstantBuffer(Bridge& b, BridgeConstantBuffer& cb) {
    vkDestroyBuffer(b.device, cb.buffer, b.allocator);
    vkFreeMemory(b.device, cb.memory, b.allocator);
}

} // namespace

// Takes no lock, so no other call on the bridge may be running or follow, and the GPU must be done
// with everything the bridge holds. Imported images lose only their views. Pipelines are not
// tracked here: each belongs to the state it was returned in and must be destroyed through its own
// callback, while the device still exists.
void ffxVkFsr3_3_1_5DestroyBridge(FfxVkFsr3_3_1_5Bridge* bridge) {
    if (bridge == nullptr) {
        return;
    }
    for (auto& r : bridge->resources) {
        if (r) {
            DestroyObjects(*bridge, *r);
        }
    }
    for (auto& cb : bridge->constantBuffers) {
        DestroyConstantBuffer(*bridge, *cb);
    }
    for (auto& set : bridge->descriptorSets) {
        ffxVkFsr3_3_1_5DestroyDescriptorSet(set.get());
    }
    delete bridge;
}

// Wraps a caller's image without taking ownership and returns a handle, or null on any failure.
// The image must stay alive until the handle is released or the bridge is destroyed.
BridgeResource* ffxVkFsr3_3_1_5BridgeImportImage(FfxVkFsr3_3_1_5Bridge* bridge,
                                                 const FfxVkFsr3_3_1_5ImageImport* import) {
    // Sampled usage is required because the views are meant for shader reads. An undefined layout
    // is refused because the image must later be put back into its import layout, and Vulkan
    // allows no transition to undefined.
    if (bridge == nullptr || import == nullptr || import->image == VK_NULL_HANDLE ||
        import->width == 0 || import->height == 0 || import->mipLevels == 0 ||
        import->arrayLayers == 0 || import->layout == VK_IMAGE_LAYOUT_UNDEFINED ||
        !(import->usage & VK_IMAGE_USAGE_SAMPLED_BIT) || ToSurface(import->format) == 0) {
        return nullptr;
    }
    auto r = std::unique_ptr<BridgeResource>{new (std::nothrow) BridgeResource{}};
    if (!r) {
        return nullptr;
    }
    const bool storage = import->usage & VK_IMAGE_USAGE_STORAGE_BIT;
    // The depth field takes the layer count and the UAV bit follows the storage usage, so the
    // per-mip views are made only where Vulkan permits storage access.
    r->description = {FFX_RESOURCE_TYPE_TEXTURE2D,
                      ToSurface(import->format),
                      import->width,
                      import->height,
                      import->arrayLayers,
                      import->mipLevels,
                      0,
                      storage ? FFX_RESOURCE_USAGE_UAV : 0u};
    r->image = import->image;
    r->state = r->restoreState = import->state;
    // The caller's layout must be the image's real one at that point of the command stream: the
    // first transition uses it as the old layout and unregistering returns to it.
    r->layout = r->restoreLayout = import->layout;
    r->imported = 1;
    if (!CreateImageViews(*bridge, *r)) {
        DestroyObjects(*bridge, *r);
        return nullptr;
    }
    // Taken before the move, which leaves `r` empty. The address stays valid because the table
    // stores the pointer, not the object.
    BridgeResource* handle = r.get();
    Insert(*bridge, std::move(r));
    return handle;
}

// A null or unknown handle resolves to id 0, which FreeSlot ignores. The views are destroyed at
// once, so commands that use them must have completed.
void ffxVkFsr3_3_1_5BridgeReleaseImportedImage(FfxVkFsr3_3_1_5Bridge* bridge,
                                               BridgeResource* handle) {
    if (bridge != nullptr) {
        FreeSlot(*bridge, IdOf(*bridge, handle));
    }
}

// Turns a handle into the record effects expect, with the current description and state. A handle
// not in the table gives an empty record.
FfxVkFsr3_3_1_5ResolvedResource ffxVkFsr3_3_1_5BridgeResolveResource(FfxVkFsr3_3_1_5Bridge* bridge,
                                                                     BridgeResource* handle) {
    if (bridge == nullptr) {
        return {};
    }
    return ReadHeld(*bridge, handle, FfxVkFsr3_3_1_5ResolvedResource{},
                    [&](const BridgeResource& r) {
                        return FfxVkFsr3_3_1_5ResolvedResource{handle, r.description, r.state};
                    });
}

// Returns null for an unknown handle, and also for a buffer, which has no image.
VkImage ffxVkFsr3_3_1_5BridgeGetNativeImage(FfxVkFsr3_3_1_5Bridge* bridge, BridgeResource* handle) {
    if (bridge == nullptr) {
        return VK_NULL_HANDLE;
    }
    return ReadHeld(*bridge, handle, VkImage{VK_NULL_HANDLE},
                    [](const BridgeResource& r) { return r.image; });
}

// Reports the tracked layout, which already includes transitions that are recorded but may not
// have run yet.
VkImageLayout ffxVkFsr3_3_1_5BridgeGetImageLayout(FfxVkFsr3_3_1_5Bridge* bridge,
                                                  BridgeResource* handle) {
    if (bridge == nullptr) {
        return VK_IMAGE_LAYOUT_UNDEFINED;
    }
    return ReadHeld(*bridge, handle, VK_IMAGE_LAYOUT_UNDEFINED,
                    [](const BridgeResource& r) { return r.layout; });
}

// Sets the stamp given to constants staged and descriptor sets made from now on. Pass non-zero
// numbers that do not decrease: an object stamped 0 is passed over by retirement, and one stamped
// too low would be freed too early.
void ffxVkFsr3_3_1_5BridgeBeginFrame(FfxVkFsr3_3_1_5Bridge* bridge, std::uint64_t frame) {
    if (bridge != nullptr) {
        std::scoped_lock guard{bridge->lock};
        bridge->currentFrame = frame;
    }
}

// Frees the constant buffers and descriptor sets of all frames up to and including the completed
// one. The caller must know that the GPU has finished that frame; nothing is waited for here.
// Frame 0 does nothing.
void ffxVkFsr3_3_1_5BridgeRetireFrame(FfxVkFsr3_3_1_5Bridge* bridge,
                                      std::uint64_t completed_frame) {
    if (bridge == nullptr || completed_frame == 0) {
        return;
    }
    // With frame 6 completed, objects stamped 5 and 6 go, while those stamped 7 stay. Stamp 0
    // stays as well.
    const auto keep = [completed_frame](const auto& object) {
        return object->frame == 0 || object->frame > completed_frame;
    };
    // These take over the retired objects, so that the Vulkan destroy calls run after the lock is
    // released.
    std::vector<std::unique_ptr<BridgeDescriptorSet>> sets;
    std::vector<std::unique_ptr<BridgeConstantBuffer>> buffers;
    {
        std::scoped_lock guard{bridge->lock};
        // Moves the objects to keep to the front in their old order; everything from the returned
        // position on is retired.
        const auto split_sets = std::stable_partition(bridge->descriptorSets.begin(),
                                                      bridge->descriptorSets.end(), keep);
        // Moves ownership out first, so the erase that follows only drops empty pointers.
        sets.assign(std::make_move_iterator(split_sets),
                    std::make_move_iterator(bridge->descriptorSets.end()));
        bridge->descriptorSets.erase(split_sets, bridge->descriptorSets.end());
        const auto split_buffers = std::stable_partition(bridge->constantBuffers.begin(),
                                                         bridge->constantBuffers.end(), keep);
        buffers.assign(std::make_move_iterator(split_buffers),
                       std::make_move_iterator(bridge->constantBuffers.end()));
        bridge->constantBuffers.erase(split_buffers, bridge->constantBuffers.end());
    }
    for (auto& set : sets) {
        ffxVkFsr3_3_1_5DestroyDescriptorSet(set.get());
    }
    for (auto& cb : buffers) {
        DestroyConstantBuffer(*bridge, *cb);
    }
}

// Counts constant buffers and descriptor sets not yet retired, whatever their stamp.
std::uint64_t ffxVkFsr3_3_1_5BridgeLiveFrameObjects(FfxVkFsr3_3_1_5Bridge* bridge) {
    if (bridge == nullptr) {
        return 0;
    }
    std::scoped_lock guard{bridge->lock};
    return bridge->descriptorSets.size() + bridge->constantBuffers.size();
}

// Computes a tightly packed size without asking Vulkan, so it can differ from the memory a real
// image takes. Returns false for a null `size` or an unlisted texture format; the alignment output
// is optional.
bool ffxVkFsr3_3_1_5GetResourceSizeFromDescription(const FfxResourceDescription& d,
                                                   std::uint64_t* size, std::uint64_t* alignment) {
    if (size == nullptr) {
        return false;
    }
    if (alignment != nullptr) {
        *alignment = 1;
    }
    if (d.type == FFX_RESOURCE_TYPE_BUFFER) {
        *size = d.width;
        return true;
    }
    const std::uint32_t texel = TexelBytes(d.format);
    if (texel == 0) {
        return false;
    }
    // A mip count of 0 stands for the full chain, as it does when a resource is created.
    const std::uint32_t mips = d.mipCount != 0 ? d.mipCount : FullChain(d.width, d.height);
    std::uint64_t total = 0;
    std::uint64_t w = d.width, h = d.height, depth = std::max(d.depth, 1u);
    for (std::uint32_t i = 0; i < mips; ++i) {
        // A 256x256 image with 4-byte texels, depth 1 and two mips adds 4 * 256 * 256 = 262144 and
        // then 4 * 128 * 128 = 65536, together 327680 bytes.
        total += texel * w * h * depth;
        // A side never drops below one texel, so a narrow image still adds bytes for its remaining
        // levels.
        w = std::max<std::uint64_t>(w / 2, 1);
        h = std::max<std::uint64_t>(h / 2, 1);
        depth = std::max<std::uint64_t>(depth / 2, 1);
    }
    *size = total;
    return true;
}

// ---- Interface callbacks ----

std::uint32_t ffxVkFsr3_3_1_5BridgeGetSDKVersion(FfxInterface*) {
    // In the major << 22 | minor << 12 | patch encoding this is 2, 3, 0: 2 << 22 is 0x800000 and 3
    // << 12 is 0x3000.
    return 0x803000;
}

// Sums the allocations of resources the bridge created. Imported images and staged constants are
// left out, and the aliasable amount stays 0.
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage(FfxInterface* iface, std::uint32_t,
                                                          FfxEffectMemoryUsage* out) {
    Bridge* b = Of(iface);
    if (b == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    std::scoped_lock guard{b->lock};
    *out = {};
    for (const auto& r : b->resources) {
        if (r && r->owned) {
            out->totalUsageInBytes += r->memorySize;
        }
    }
    return FFX_OK;
}

// Hands out the fixed id 1 each time: the bridge keeps no state per context, and the other
// callbacks do not tell contexts apart.
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateBackendContext(FfxInterface* iface, std::uint32_t,
                                                       const void*, std::uint32_t* id) {
    if (Of(iface) == nullptr || id == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *id = 1;
    return FFX_OK;
}

// Gives fixed answers instead of asking the device; fields not set here stay zero, which reports
// their features as absent.
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities(FfxInterface* iface,
                                                        FfxDeviceCapabilities* caps) {
    if (Of(iface) == nullptr || caps == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *caps = {};
    caps->maximumSupportedShaderModel = 3;
    caps->waveLaneCountMin = 32;
    caps->waveLaneCountMax = 32;
    return FFX_OK;
}

// Frees nothing. Resources remain until they are destroyed one by one or with the bridge.
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyBackendContext(FfxInterface* iface, std::uint32_t) {
    return Of(iface) == nullptr ? FFX_ERROR_INVALID_POINTER : FFX_OK;
}

namespace {

// The description rules, and the data a texture's upload or a buffer's
// initial write reads: present and within what the resource holds.
bool ValidCreation(const Bridge& b, const FfxCreateResourceDescription& d) {
    const FfxResourceDescription& r = d.resourceDescription;
    const FfxResourceInitData& init = d.initData;
    const bool texture = r.type == FFX_RESOURCE_TYPE_TEXTURE2D;
    // Creation needs the physical device to find a memory type. Only buffers and 2D textures are
    // accepted, and a width of 0 is refused for both.
    if (b.physicalDevice == VK_NULL_HANDLE || init.type == FFX_RESOURCE_INIT_DATA_TYPE_INVALID ||
        init.type > FFX_RESOURCE_INIT_DATA_TYPE_VALUE || r.width == 0 ||
        (r.type != FFX_RESOURCE_TYPE_BUFFER && !texture)) {
        return false;
    }
    // A mip count of 0 passes and later becomes the full chain; more levels than that chain has
    // are refused.
    if (texture && (r.height == 0 || ToVulkan(r.format) == VK_FORMAT_UNDEFINED ||
                    r.mipCount > FullChain(r.width, r.height))) {
        return false;
    }
    if (!HasData(init)) {
        return true;
    }
    // The limit exists because a texture's staging buffer takes this size as its 32-bit width.
    if (init.size == 0 || init.size > UINT32_MAX ||
        (init.type == FFX_RESOURCE_INIT_DATA_TYPE_BUFFER && init.buffer == nullptr)) {
        return false;
    }
    // The upload copies all layers of a tightly packed mip 0.
    const std::uint64_t texels = std::uint64_t{r.width} * r.height * std::max(r.depth, 1u);
    // The two kinds are checked in opposite directions. A texture needs at least its whole mip 0,
    // so a 64x64 image with 4-byte texels needs 16384 bytes, while a buffer's data may be shorter
    // than the buffer but not longer.
    return texture ? init.size >= texels * TexelBytes(r.format) : init.size <= r.width;
}

} // namespace

// Creates the objects, puts them in the table and, for a texture with data, prepares its upload.
// The pixels reach the image only when the scheduled jobs are executed, but the caller's data is
// copied before this returns and need not outlive the call.
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateResource(FfxInterface* iface,
                                                 const FfxCreateResourceDescription* d,
                                                 std::uint32_t context, FfxResourceInternal* out) {
    Bridge* b = Of(iface);
    if (b == nullptr || d == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Id 0 means no resource, so every failure path leaves the caller with a value the lookups
    // refuse.
    out->internalIndex = 0;
    if (!ValidCreation(*b, *d)) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    auto r = std::unique_ptr<BridgeResource>{new (std::nothrow) BridgeResource{}};
    if (!r) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    const bool texture = d->resourceDescription.type == FFX_RESOURCE_TYPE_TEXTURE2D;
    r->description = d->resourceDescription;
    // The stored description must hold the real level count, because view creation and barrier
    // ranges read it directly.
    if (texture && r->description.mipCount == 0) {
        r->description.mipCount = FullChain(r->description.width, r->description.height);
    }
    r->state = d->initialState;
    // Set before any object is made, so that DestroyObjects also frees the image, buffer and
    // memory of a failed attempt.
    r->owned = 1;
    const FfxErrorCode made = CreateObjects(*b, *r, *d);
    if (made != FFX_OK) {
        DestroyObjects(*b, *r);
        return made;
    }
    const std::int32_t id = Insert(*b, std::move(r));
    // Buffers were already filled during creation, so only textures with data go on to the staging
    // path.
    out->internalIndex = id;
    if (!texture || !HasData(d->initData)) {
        return FFX_OK;
    }
    // A texture's data goes through a staging buffer and a copy job.
    const auto bytes = static_cast<std::uint32_t>(d->initData.size);
    // The staging buffer is made by this same function; the recursion stops there because a buffer
    // returns before this point. It keeps its slot after the call, since the copy job that names
    // it is recorded later.
    const FfxCreateResourceDescription staging{FFX_HEAP_TYPE_UPLOAD,
                                               {FFX_RESOURCE_TYPE_BUFFER, 0, bytes},
                                               FFX_RESOURCE_STATE_COPY_SRC,
                                               d->initData};
    FfxResourceInternal staged{};
    // The texture is already in the table here, so a failure has to free its slot and clear the
    // returned id again.
    if (ffxVkFsr3_3_1_5BridgeCreateResource(iface, &staging, context, &staged) != FFX_OK) {
        FreeSlot(*b, id);
        out->internalIndex = 0;
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    FfxGpuJobDescription copy{};
    copy.jobType = FFX_GPU_JOB_COPY;
    // Copies all bytes from offset 0 of the staging buffer into the new texture, which is named by
    // its id.
    copy.copyJobDescriptor = {staged, 0, {id}, 0, bytes};
    if (ffxVkFsr3_3_1_5BridgeScheduleGpuJob(iface, &copy) != FFX_OK) {
        FreeSlot(*b, staged.internalIndex);
        FreeSlot(*b, id);
        out->internalIndex = 0;
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    return FFX_OK;
}

// Exchanges a handle for the id that jobs use. The resource must already be in the table; its
// passed description is not read. Imported images are also listed for restoring, while created
// ones just get their id.
FfxErrorCode ffxVkFsr3_3_1_5BridgeRegisterResource(FfxInterface* iface, const FfxResource* res,
                                                   std::uint32_t, FfxResourceInternal* out) {
    Bridge* b = Of(iface);
    if (b == nullptr || res == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const std::int32_t id = IdOf(*b, static_cast<const BridgeResource*>(res->resource));
    if (id == 0) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock guard{b->lock};
    BridgeResource& r = *b->resources[id - 1];
    if (r.imported) {
        // The passed state is what the resource reports again after unregistering. The layout to
        // return to is not changed by it.
        r.restoreState = res->state;
        // An image registered twice is listed once, with the state of the last registration.
        if (std::find(b->registered.begin(), b->registered.end(), id) == b->registered.end()) {
            b->registered.push_back(id);
        }
    }
    out->internalIndex = id;
    return FFX_OK;
}

// The inverse of registering: turns an id back into a record whose resource pointer is the handle.
// An unknown id gives an empty record.
FfxResource ffxVkFsr3_3_1_5BridgeGetResource(FfxInterface* iface, FfxResourceInternal index) {
    Bridge* b = Of(iface);
    BridgeResource* r = b == nullptr ? nullptr : At(*b, index.internalIndex);
    if (r == nullptr) {
        return {};
    }
    std::scoped_lock guard{b->lock};
    return {r, r->description, r->state};
}

// Records the transitions that return the registered images to their import layout, then resets
// their state. It has to follow the execution of the jobs that use them, in the same stream of
// commands.
FfxErrorCode ffxVkFsr3_3_1_5BridgeUnregisterResources(FfxInterface* iface, FfxCommandList list,
                                                      std::uint32_t) {
    Bridge* b = Of(iface);
    if (b == nullptr || list == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    std::vector<std::int32_t> ids;
    {
        std::scoped_lock guard{b->lock};
        // Emptying the list here means each registration is restored once. It also releases the
        // lock before the loop, in which At takes it again.
        ids.swap(b->registered);
    }
    // Gathers the transitions into one command, recorded when the batch goes out of scope, on the
    // error return too.
    TransitionBatch batch{static_cast<VkCommandBuffer>(list)};
    for (const std::int32_t id : ids) {
        BridgeResource* r = At(*b, id);
        if (r == nullptr || !r->imported || !EnsureImageLayout(batch, *r, r->restoreLayout)) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        r->state = r->restoreState;
    }
    return FFX_OK;
}

// An unknown id gives an all-zero description instead of an error.
FfxResourceDescription ffxVkFsr3_3_1_5BridgeGetResourceDescription(FfxInterface* iface,
                                                                   FfxResourceInternal index) {
    Bridge* b = Of(iface);
    BridgeResource* r = b == nullptr ? nullptr : At(*b, index.internalIndex);
    return r == nullptr ? FfxResourceDescription{} : r->description;
}

// Takes effect at once, so recorded commands that use the resource must have completed. An unknown
// id still counts as success, because FreeSlot ignores it.
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyResource(FfxInterface* iface, FfxResourceInternal index,
                                                  std::uint32_t) {
    Bridge* b = Of(iface);
    if (b == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    FreeSlot(*b, index.internalIndex);
    return FFX_OK;
}

// Copies the constants into a new uniform buffer and returns a record that refers to it. The
// caller's data can be reused straight away; the record is good until the current frame is
// retired.
FfxErrorCode ffxVkFsr3_3_1_5BridgeStageConstantBufferData(FfxInterface* iface, const void* data,
                                                          std::uint32_t size,
                                                          FfxConstantBuffer* out) {
    Bridge* b = Of(iface);
    if (b == nullptr || data == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The record counts in 32-bit words, so the size must be a multiple of four.
    if (size == 0 || size % 4 != 0 || b->physicalDevice == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    auto cb = std::unique_ptr<BridgeConstantBuffer>{new (std::nothrow) BridgeConstantBuffer{}};
    if (!cb) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (vkCreateBuffer(b->device, &info, b->allocator, &cb->buffer) != VK_SUCCESS) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(b->device, cb->buffer, &req);
    VkMemoryPropertyFlags flags = 0;
    FfxErrorCode result = FFX_OK;
    // The steps depend on each other: memory, then the bind, then the write. The first failure
    // sets the result and skips the rest, leaving one cleanup path below.
    if (Allocate(*b, req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, &cb->memory, &flags) != VK_SUCCESS) {
        result = FFX_ERROR_OUT_OF_MEMORY;
    } else if (vkBindBufferMemory(b->device, cb->buffer, cb->memory, 0) != VK_SUCCESS ||
               !WriteMapped(*b, cb->memory, flags, size,
                            [&](void* mapped) { std::memcpy(mapped, data, size); })) {
        result = FFX_ERROR_BACKEND_API_ERROR;
    }
    if (result != FFX_OK) {
        DestroyConstantBuffer(*b, *cb);
        return result;
    }
    cb->size = size;
    *out = {};
    out->num32BitEntries = size / 4;
    const BridgeConstantBuffer* staged = cb.get();
    // The record's data area receives the address of the staged buffer, not the constants.
    // StagedBuffer reads it back in the same way, so both have to change together.
    std::memcpy(out->data, &staged, sizeof(staged));
    // The lock is taken only after the Vulkan calls. Stamping and inserting under one lock keeps
    // the frame number consistent with a concurrent begin-frame call.
    std::scoped_lock guard{b->lock};
    cb->frame = b->currentFrame;
    b->constantBuffers.push_back(std::move(cb));
    return FFX_OK;
}

namespace {

// Result of the pipeline C functions as the effects' error values.
FfxErrorCode FromBridgeResult(int result) {
    switch (result) {
    case BRIDGE_OK:
        return FFX_OK;
    case BRIDGE_NULL:
        return FFX_ERROR_INVALID_POINTER;
    case BRIDGE_STRUCT_SIZE:
    case BRIDGE_INVALID:
    case BRIDGE_UNSUPPORTED:
        return FFX_ERROR_INVALID_ARGUMENT;
    case BRIDGE_NO_MEMORY:
        return FFX_ERROR_OUT_OF_MEMORY;
    default:
        return FFX_ERROR_BACKEND_API_ERROR;
    }
}

} // namespace

namespace {

// Checks the size and the SPIR-V magic number in the host's byte order. A blob that fails is not
// an error: pipeline creation then looks up an embedded module by name.
bool IsSpirv(const FfxShaderBlob& blob) {
    std::uint32_t magic = 0;
    if (blob.data == nullptr || blob.size < 4 || blob.size % 4 != 0) {
        return false;
    }
    // Copied instead of read through a cast pointer, since the blob may start at any address.
    std::memcpy(&magic, blob.data, sizeof(magic));
    return magic == 0x07230203;
}

// Copies a binding name into the pipeline state; false for a byte outside
// ASCII, which does not widen character by character.
bool Widen(const char* name, std::span<wchar_t> out) {
    std::size_t i = 0;
    // Stops one short of the end to leave room for the terminator, so a long name is cut: "depth"
    // into four characters becomes "dep". The test looks only at the characters that are copied.
    for (; name[i] != '\0' && i + 1 < out.size(); ++i) {
        if (static_cast<unsigned char>(name[i]) >= 0x80) {
            return false;
        }
        out[i] = static_cast<wchar_t>(name[i]);
    }
    out[i] = L'\0';
    return true;
}

// Lists each binding in the state's list of its class; samplers are not
// listed. False when a list is full or a name does not widen.
bool FillPipelineState(const BridgePipeline& p, FfxPipelineState& state) {
    struct List {
        FfxResourceBinding* entries;
        std::uint32_t* count;
        std::uint32_t capacity;
    };
    // Indexed by binding class, so the order must match the class values. The row without a list
    // must never be reached; samplers, which have none, are skipped before the lookup.
    const List lists[] = {
        {state.sampledTextures, &state.sampledTextureCount, FFX_MAX_RESOURCE_BINDINGS},
        {state.storageTextures, &state.storageTextureCount, FFX_MAX_RESOURCE_BINDINGS},
        {state.readBuffers, &state.readBufferCount, FFX_MAX_RESOURCE_BINDINGS},
        {state.readWriteBuffers, &state.readWriteBufferCount, FFX_MAX_RESOURCE_BINDINGS},
        {nullptr, nullptr, 0},
        {state.constantBuffers, &state.constantBufferCount, FFX_MAX_CONSTANT_BUFFER_BINDINGS},
    };
    for (std::uint32_t i = 0; i < p.bindingCount; ++i) {
        const BridgeBinding& binding = p.bindings[i];
        if (binding.bindingClass == BRIDGE_SAMPLER) {
            continue;
        }
        const List& list = lists[binding.bindingClass];
        if (*list.count >= list.capacity) {
            return false;
        }
        // Entries are appended in the pipeline's binding order. RecordCompute hands out a job's
        // resources in that same order, so effects must fill their job lists to match these.
        FfxResourceBinding& entry = list.entries[(*list.count)++];
        entry.slotIndex = binding.binding;
        if (!Widen(binding.name, entry.name)) {
            return false;
        }
    }
    return Widen("FSR3.1.5 Vulkan", state.name);
}

} // namespace

// Builds a pipeline from the blob when it is SPIR-V, otherwise from an embedded module chosen by
// the description's name, and lists its bindings for the effect. On failure the state is left
// empty.
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreatePipeline(FfxInterface* iface, const FfxShaderBlob* blob,
                                                 const FfxPipelineDescription* desc, std::uint32_t,
                                                 FfxPipelineState* state) {
    Bridge* b = Of(iface);
    if (b == nullptr || blob == nullptr || desc == nullptr || state == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *state = {};
    const std::uint32_t* words = nullptr;
    std::uint64_t word_count = 0;
    // Declared outside the branch because `words` may point into it until the pipeline has been
    // created.
    std::vector<std::uint32_t> aligned;
    if (IsSpirv(*blob)) {
        // Blob bytes need not sit on a word boundary.
        aligned.resize(blob->size / 4);
        std::memcpy(aligned.data(), blob->data, blob->size);
        words = aligned.data();
        word_count = aligned.size();
    } else {
        // A name that matches no pass gives a negative number, tested below before it is cast to
        // unsigned.
        const int pass = ffxVkFsr3_3_1_5PassFromName(desc->name);
        const std::uint32_t options = pass == 7 ? 39 : 7;
        if (pass < 0 || ffxVkFsr3_3_1_5GetEmbeddedModule(static_cast<std::uint32_t>(pass), options,
                                                         &words, &word_count) != BRIDGE_OK) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    auto p = std::unique_ptr<BridgePipeline>{new (std::nothrow) BridgePipeline{}};
    if (!p) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    const BridgePipelineCreateInfo info{sizeof(BridgePipelineCreateInfo), b->device, b->allocator,
                                        words, word_count};
    const int made = ffxVkFsr3_3_1_5CreatePipeline(&info, p.get());
    if (made != BRIDGE_OK) {
        return FromBridgeResult(made);
    }
    // The pipeline exists by now, so a failure must destroy it and also clear the partly filled
    // state.
    if (!FillPipelineState(*p, *state)) {
        ffxVkFsr3_3_1_5DestroyPipeline(p.get());
        *state = {};
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // Ownership passes to the state, and only the destroy callback gives it back.
    state->pipeline = p.release();
    return FFX_OK;
}

// Clears the state afterwards, so a second call on it finds no pipeline and does nothing. Commands
// that use the pipeline must have completed.
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyPipeline(FfxInterface* iface, FfxPipelineState* state,
                                                  std::uint32_t) {
    if (Of(iface) == nullptr || state == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    auto* p = static_cast<BridgePipeline*>(state->pipeline);
    if (p != nullptr) {
        ffxVkFsr3_3_1_5DestroyPipeline(p);
        delete p;
    }
    *state = {};
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeScheduleGpuJob(FfxInterface* iface,
                                                 const FfxGpuJobDescription* job) {
    Bridge* b = Of(iface);
    if (b == nullptr || job == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The unsigned comparison accepts exactly the job kinds 0 to 4; their contents are checked
    // only when they are recorded.
    if (job->jobType > FFX_GPU_JOB_DISCARD) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock guard{b->lock};
    // The copy is shallow: a compute job still points to the effect's pipeline state, which must
    // stay valid until the jobs are executed.
    b->jobs.push_back(*job);
    return FFX_OK;
}

namespace {

// Clears all mips and layers to one colour; buffers and unknown ids are refused.
FfxErrorCode RecordClear(Bridge& b, VkCommandBuffer cmd, const FfxClearFloatJobDescription& job) {
    BridgeResource* r = At(b, job.target.internalIndex);
    if (r == nullptr || r->image == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    EnsureImageLayout(cmd, *r, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue color{};
    std::memcpy(color.float32, job.color, sizeof(color.float32));
    const VkImageSubresourceRange range = WholeImage(*r);
    vkCmdClearColorImage(cmd, r->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
    // Keeps the state in step with the layout just entered, since later copies derive the layout
    // to return to from the state.
    r->state = FFX_RESOURCE_STATE_COPY_DEST;
    return FFX_OK;
}

// Fills mip 0 of an image from a buffer or from another image; the destination must be an image.
// Afterwards the images go to the layout that matches their recorded state, which the copy does
// not change.
FfxErrorCode RecordCopy(Bridge& b, VkCommandBuffer cmd, const FfxCopyJobDescription& job) {
    BridgeResource* src = At(b, job.src.internalIndex);
    BridgeResource* dst = At(b, job.dst.internalIndex);
    if (src == nullptr || dst == nullptr || dst->image == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (src->buffer != VK_NULL_HANDLE) {
        // The copy reads all layers of a tightly packed mip 0: the job's
        // range must hold them and lie inside the buffer.
        const std::uint64_t needed = std::uint64_t{TexelBytes(dst->description.format)} *
                                     dst->description.width * dst->description.height *
                                     Layers(*dst);
        // The offset is tested before it is subtracted, so the difference cannot wrap. In a
        // 16384-byte buffer with offset 4096, at most 12288 bytes remain for the job.
        if (job.size == 0 || job.size < needed || job.srcOffset >= src->description.width ||
            job.size > src->description.width - job.srcOffset) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        // Makes bytes the host wrote through a mapping visible to the copy that reads them.
        VkBufferMemoryBarrier host{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
        host.srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
        host.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        host.buffer = src->buffer;
        host.offset = job.srcOffset;
        host.size = job.size;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                             nullptr, 1, &host, 0, nullptr);
        EnsureImageLayout(cmd, *dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        // Row length and image height stay 0, which tells Vulkan that the buffer is tightly
        // packed, as the size check above assumes.
        VkBufferImageCopy region{};
        region.bufferOffset = job.srcOffset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, Layers(*dst)};
        region.imageExtent = {dst->description.width, dst->description.height, 1};
        vkCmdCopyBufferToImage(cmd, src->buffer, dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               1, &region);
        EnsureImageLayout(cmd, *dst, LayoutOfState(dst->state));
        return FFX_OK;
    }
    if (src->image == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    EnsureImageLayout(cmd, *src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    EnsureImageLayout(cmd, *dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Images may differ in size and layer count, so only the part both have is copied: 1920x1080
    // into 1280x1440 copies 1280x1080. Nothing is scaled.
    const std::uint32_t layers = std::min(Layers(*src), Layers(*dst));
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    region.dstSubresource = region.srcSubresource;
    region.extent = {std::min(src->description.width, dst->description.width),
                     std::min(src->description.height, dst->description.height), 1};
    vkCmdCopyImage(cmd, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    EnsureImageLayout(cmd, *src, LayoutOfState(src->state));
    EnsureImageLayout(cmd, *dst, LayoutOfState(dst->state));
    return FFX_OK;
}

// Orders compute work against earlier compute work, either for all memory or for one resource, and
// records the new state of that resource.
FfxErrorCode RecordBarrier(Bridge& b, VkCommandBuffer cmd, const FfxBarrierDescription& job) {
    constexpr VkAccessFlags kReadWrite = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    constexpr VkPipelineStageFlags kCompute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    if (job.kind != 0) {
        const VkMemoryBarrier global{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, kReadWrite,
                                     kReadWrite};
        vkCmdPipelineBarrier(cmd, kCompute, kCompute, 0, 1, &global, 0, nullptr, 0, nullptr);
        return FFX_OK;
    }
    BridgeResource* r = At(b, job.resource.internalIndex);
    if (r == nullptr) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (r->image != VK_NULL_HANDLE) {
        // Records something only when the layout changes. The barrier below is there for the other
        // case, such as a dispatch reading in GENERAL what an earlier one wrote in GENERAL.
        EnsureImageLayout(cmd, *r, LayoutOfState(job.newState));
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = kReadWrite;
        barrier.dstAccessMask = kReadWrite;
        // Old and new are equal because the call above has already moved the tracked layout; this
        // barrier only orders memory access.
        barrier.oldLayout = r->layout;
        barrier.newLayout = r->layout;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = r->image;
        barrier.subresourceRange = WholeImage(*r);
        vkCmdPipelineBarrier(cmd, kCompute, kCompute, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    }
    r->state = job.newState;
    return FFX_OK;
}

// The staged buffer a constant-buffer record carries in place of its data.
const BridgeConstantBuffer* StagedBuffer(const FfxConstantBuffer& record) {
    const BridgeConstantBuffer* staged = nullptr;
    // Must mirror how staging stored the address. The result is unchecked and must not be
    // dereferenced before WriteConstants has found it in the bridge's list.
    std::memcpy(&staged, record.data, sizeof(staged));
    return staged;
}

// Moves the image to the read-only layout and describes its full view. Fails for unknown ids and
// for buffers.
bool WriteSampled(Bridge& b, TransitionBatch& batch, const FfxTextureBinding& t,
                  BridgeDescriptorWrite& w) {
    BridgeResource* r = At(b, t.resource.internalIndex);
    if (r == nullptr || !EnsureImageLayout(batch, *r, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)) {
        return false;
    }
    w.imageView = r->view;
    w.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    return true;
}

// Needs the per-mip views, so a resource without UAV usage is refused before any transition is
// queued.
bool WriteStorage(Bridge& b, TransitionBatch& batch, const FfxStorageTextureBinding& t,
                  BridgeDescriptorWrite& w) {
    BridgeResource* r = At(b, t.resource.internalIndex);
    if (r == nullptr || r->mipViews.empty() ||
        !EnsureImageLayout(batch, *r, VK_IMAGE_LAYOUT_GENERAL)) {
        return false;
    }
    // A mip past the end is clamped to the last level: mip 9 of a 5-level image binds level 4. The
    // empty test above keeps the subtraction from wrapping.
    w.imageView = r->mipViews[std::min<std::size_t>(t.mip, r->mipViews.size() - 1)];
    w.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    return true;
}

// A buffer range that starts inside the buffer, on the device's offset
// alignment, and does not run past it.
bool WriteBuffer(Bridge& b, const FfxBufferBinding& buf, BridgeDescriptorWrite& w) {
    BridgeResource* r = At(b, buf.resource.internalIndex);
    if (r == nullptr || r->buffer == VK_NULL_HANDLE) {
        return false;
    }
    const std::uint32_t width = r->description.width;
    // The first test keeps the subtraction from wrapping. In a 1024-byte buffer with offset 256,
    // sizes up to 768 pass.
    if (buf.offset >= width || buf.size > width - buf.offset ||
        buf.offset % b.storageOffsetAlignment != 0) {
        return false;
    }
    w.buffer = r->buffer;
    w.offset = buf.offset;
    // Size 0 means the rest of the buffer: 768 bytes for width 1024 and offset 256.
    w.range = buf.size != 0 ? buf.size : width - buf.offset;
    return true;
}

// Compares the record's address with the live staged buffers before reading through it, so a
// record that was never staged or whose frame was retired is refused. The lock stays held while
// the fields are read, so a concurrent retirement cannot take the buffer away.
bool WriteConstants(Bridge& b, const FfxConstantBuffer& record, BridgeDescriptorWrite& w) {
    const BridgeConstantBuffer* cb = StagedBuffer(record);
    std::scoped_lock guard{b.lock};
    const bool known = std::any_of(b.constantBuffers.begin(), b.constantBuffers.end(),
                                   [&](const auto& own) { return own.get() == cb; });
    if (!known) {
        return false;
    }
    w.buffer = cb->buffer;
    w.range = cb->size;
    return true;
}

// One binding's write from the job's next resource of its class.
bool WriteFor(Bridge& b, TransitionBatch& batch, const FfxComputeJobDescription& job,
              const BridgeBinding& binding, std::uint32_t index, BridgeDescriptorWrite& w) {
    // Resets the whole entry, so fields that a binding class does not use stay zero.
    w = {binding.name};
    switch (binding.bindingClass) {
    case BRIDGE_SAMPLED_TEXTURE:
        return WriteSampled(b, batch, job.sampledTextures[index], w);
    case BRIDGE_STORAGE_TEXTURE:
        return WriteStorage(b, batch, job.storageTextures[index], w);
    case BRIDGE_READ_BUFFER:
        return WriteBuffer(b, job.readBuffers[index], w);
    case BRIDGE_READ_WRITE_BUFFER:
        return WriteBuffer(b, job.readWriteBuffers[index], w);
    case BRIDGE_CONSTANT_BUFFER:
        return WriteConstants(b, job.constantBuffers[index], w);
    default:
        return true; // samplers are immutable
    }
}

// Matches the pipeline's bindings to the job's resources, records the needed transitions and
// dispatches. Any mismatch fails the job before the dispatch, though transitions already queued
// are still recorded.
FfxErrorCode RecordCompute(Bridge& b, VkCommandBuffer cmd, const FfxComputeJobDescription& job) {
    const auto* p = job.pipeline == nullptr
                        ? nullptr
                        : static_cast<const BridgePipeline*>(job.pipeline->pipeline);
    if (p == nullptr || p->pipeline == VK_NULL_HANDLE) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // Per class: how many the job supplies, how many its lists hold, and how
    // many the pipeline took.
    const std::uint32_t supplied[6] = {job.sampledTextureCount,
                                       job.storageTextureCount,
                                       job.readBufferCount,
                                       job.readWriteBufferCount,
                                       0,
                                       job.constantBufferCount};
    constexpr std::uint32_t kCapacity[6] = {FFX_MAX_JOB_RESOURCES,
                                            FFX_MAX_JOB_RESOURCES,
                                            FFX_MAX_JOB_RESOURCES,
                                            FFX_MAX_JOB_RESOURCES,
                                            0,
                                            FFX_MAX_CONSTANT_BUFFER_BINDINGS};
    std::uint32_t taken[6] = {};
    BridgeDescriptorWrite writes[kBridgeMaxBindings]; // filled up to write_count
    std::uint32_t write_count = 0;
    // The job's transitions go out before its dispatch, in one command.
    TransitionBatch batch{cmd};
    for (std::uint32_t i = 0; i < p->bindingCount; ++i) {
        const BridgeBinding& binding = p->bindings[i];
        if (binding.bindingClass == BRIDGE_SAMPLER) {
            continue;
        }
        const std::uint32_t cls = binding.bindingClass;
        // The nth binding of a class takes the nth resource of that class: if bindings 0 and 3 are
        // the sampled textures, they take entries 0 and 1 of the job's sampled list.
        const std::uint32_t index = taken[cls]++;
        // Bounds the index by the job's own count and by the array's size, so a count larger than
        // the array cannot cause a read past its end.
        if (index >= supplied[cls] || index >= kCapacity[cls] ||
            !WriteFor(b, batch, job, binding, index, writes[write_count])) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        ++write_count;
    }
    // The counts must agree exactly. A job with four sampled textures for a pipeline that takes
    // three fails here, since its lists were probably filled for other bindings.
    if (!std::equal(std::begin(taken), std::end(taken), std::begin(supplied))) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    auto set = std::unique_ptr<BridgeDescriptorSet>{new (std::nothrow) BridgeDescriptorSet{}};
    if (!set ||
        ffxVkFsr3_3_1_5CreateDescriptorSet(p, writes, write_count, set.get()) != BRIDGE_OK) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // Must be explicit: the batch's destructor runs only at the end of the function, which would
    // put the transitions after the dispatch.
    batch.Flush();
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p->pipelineLayout, 0, 1, &set->set,
                            0, nullptr);
    vkCmdDispatch(cmd, job.dimensions[0], job.dimensions[1], job.dimensions[2]);
    // The command buffer refers to the set until the GPU has finished, so the bridge keeps it,
    // stamped with the current frame, until that frame is retired.
    std::scoped_lock guard{b.lock};
    set->frame = b.currentFrame;
    b.descriptorSets.push_back(std::move(set));
    return FFX_OK;
}

// Picks the union member that belongs to the job type; reading another one would misread the job.
FfxErrorCode RecordJob(Bridge& b, VkCommandBuffer cmd, const FfxGpuJobDescription& job) {
    switch (job.jobType) {
    case FFX_GPU_JOB_CLEAR_FLOAT:
        return RecordClear(b, cmd, job.clearJobDescriptor);
    case FFX_GPU_JOB_COPY:
        return RecordCopy(b, cmd, job.copyJobDescriptor);
    case FFX_GPU_JOB_COMPUTE:
        return RecordCompute(b, cmd, job.computeJobDescriptor);
    case FFX_GPU_JOB_BARRIER:
        return RecordBarrier(b, cmd, job.barrierDescriptor);
    // Accepted without recording anything, so the resource keeps its contents and its tracked
    // layout.
    case FFX_GPU_JOB_DISCARD:
        return FFX_OK;
    default:
        return FFX_ERROR_INVALID_ARGUMENT;
    }
}

} // namespace

// Records the waiting jobs into the caller's command buffer, which must be in the recording state;
// submitting it is left to the caller. Image layouts are tracked in recording order, so command
// buffers have to be submitted in the order they were recorded.
FfxErrorCode ffxVkFsr3_3_1_5BridgeExecuteGpuJobs(FfxInterface* iface, FfxCommandList list,
                                                 std::uint32_t) {
    Bridge* b = Of(iface);
    if (b == nullptr || list == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    std::vector<FfxGpuJobDescription> jobs;
    {
        std::scoped_lock guard{b->lock};
        // Taking the whole list frees the lock, which the recording functions need for their
        // lookups. Jobs scheduled meanwhile wait for the next call.
        jobs.swap(b->jobs);
    }
    const auto cmd = static_cast<VkCommandBuffer>(list);
    for (const FfxGpuJobDescription& job : jobs) {
        const FfxErrorCode result = RecordJob(*b, cmd, job);
        // The first failing job ends the call. Commands recorded before it stay in the command
        // buffer, and the jobs after it are dropped with the local list.
        if (result != FFX_OK) {
            return result;
        }
    }
    return FFX_OK;
}

// Points an interface table at the bridge. The table does not own the bridge, which must outlive
// its use. Callbacks not assigned here stay null, so effects must not call them.
void ffxVkFsr3_3_1_5BridgeFillInterface(FfxVkFsr3_3_1_5Bridge* bridge, FfxInterface* iface) {
    if (iface == nullptr) {
        return;
    }
    *iface = {};
    iface->fpGetSDKVersion = ffxVkFsr3_3_1_5BridgeGetSDKVersion;
    iface->fpGetEffectGpuMemoryUsage = ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage;
    iface->fpCreateBackendContext = ffxVkFsr3_3_1_5BridgeCreateBackendContext;
    iface->fpGetDeviceCapabilities = ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities;
    iface->fpDestroyBackendContext = ffxVkFsr3_3_1_5BridgeDestroyBackendContext;
    iface->fpCreateResource = ffxVkFsr3_3_1_5BridgeCreateResource;
    iface->fpRegisterResource = ffxVkFsr3_3_1_5BridgeRegisterResource;
    iface->fpGetResource = ffxVkFsr3_3_1_5BridgeGetResource;
    iface->fpUnregisterResources = ffxVkFsr3_3_1_5BridgeUnregisterResources;
    iface->fpGetResourceDescription = ffxVkFsr3_3_1_5BridgeGetResourceDescription;
    iface->fpDestroyResource = ffxVkFsr3_3_1_5BridgeDestroyResource;
    iface->fpStageConstantBufferData = ffxVkFsr3_3_1_5BridgeStageConstantBufferData;
    iface->fpCreatePipeline = ffxVkFsr3_3_1_5BridgeCreatePipeline;
    iface->fpDestroyPipeline = ffxVkFsr3_3_1_5BridgeDestroyPipeline;
    iface->fpScheduleGpuJob = ffxVkFsr3_3_1_5BridgeScheduleGpuJob;
    iface->fpExecuteGpuJobs = ffxVkFsr3_3_1_5BridgeExecuteGpuJobs;
    iface->scratchBuffer = bridge;
    // The size of the pointer, not of the bridge: the scratch member only refers to the bridge and
    // must not be copied or cleared as a block of memory.
    iface->scratchBufferSize = sizeof(void*);
    iface->device = bridge == nullptr ? nullptr : bridge->device;
}

} // namespace Ffx

// The FSR 4 Vulkan provider: context in the caller's scratch block, three
// frame slots over one persistently mapped constant ring, a bounded job
// queue recorded in one go, and explicit image states for the caller's
// images. All tables are fixed-size, so a frame allocates nothing.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "video_core/renderer_vulkan/upscalers/ffx/ffx_fsr4_vk.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_image_barrier.h"

namespace Ffx {
namespace {

constexpr std::uint32_t kFrameSlots = 3;
// Each slot owns 512 KiB of the ring: slot 0 starts at byte 0, slot 1 at 524,288 and slot 2 at
// 1,048,576. The size must stay a multiple of 256, or offsets aligned within a region would no
// longer be aligned within the buffer.
constexpr std::uint64_t kRingRegion = 524'288;
constexpr std::uint64_t kRingSize = kRingRegion * kFrameSlots;
constexpr std::uint32_t kMaxResources = 192;
constexpr std::uint32_t kMaxExternalImages = 8;
constexpr std::uint32_t kPipelineSlots = 32;
constexpr std::uint32_t kMaxJobs = 96;
constexpr std::uint32_t kMaxUploads = 32;
// One opening timestamp plus one for each of up to 32 dispatches makes 33. Change this together
// with kMaxPassStamps, since CollectProfile reads one query more than there are stamps.
constexpr std::uint32_t kQueriesPerSlot = 33;
constexpr std::uint32_t kMaxPassStamps = 32;
// Size of the tables indexed by binding number, so valid bindings are 0 to 43. WriteFullKind uses
// 0 to 20 for sampled images, 21 to 33 for storage images, 32 for a storage buffer instead where
// the shader declares one, and 34 and 43 for constants.
constexpr std::uint32_t kBindings = 44;
constexpr std::uint32_t kSamplerBinding = 35;
// Storage bindings start at 21, so identifier 11 lands on 21 + 11 = 32, the binding WriteFullKind
// gives the storage buffer.
constexpr std::uint32_t kScratchStorageId = 11;
constexpr std::uint32_t kProfileFrames = 300;
constexpr std::string_view kDerivativesExtension = "VK_KHR_compute_shader_derivatives";

// kFree is zero on purpose of the resets: a record assigned {} reads as free, and the checks for a
// buffer or an image then refuse it.
enum ResourceKind : std::uint32_t { kFree = 0, kBuffer = 1, kImage = 2 };

// One entry of the resource table, holding either a buffer or an image. An FfxResourceInternal is
// an index into that table, so entries may not move while a job or an upload still names them.
struct Resource {
    std::uint32_t kind;
    VkBuffer buffer;
    VkDeviceMemory memory;
    std::uint64_t size;
    VkImage image;
    VkImageView view;
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
    // What the driver asked for, which can exceed the requested size. cbGetEffectGpuMemUsage adds
    // these up.
    std::uint64_t memory_size;
    // Set when the handles belong to the caller. ReleaseOwned then forgets the entry without
    // destroying anything, and cbUnregisterRes drops it at the end of the frame.
    std::uint32_t registered;
    std::uint32_t needs_initial_transition;
    std::uint32_t state;
    // Where a registered image is now, kept as layout, stage and access so that the next barrier
    // can name its source side exactly. The final triple below is what cbUnregisterRes returns it
    // to.
    std::uint32_t current_layout, current_stage, current_access;
    std::uint32_t final_layout, final_stage, final_access;
    std::uint32_t transition_in_pending;
    // Raised when the barrier into the general layout is recorded, not at registration. A frame
    // that failed before that point therefore gets no restoring barrier.
    std::uint32_t restore_pending;
};

// A slot is busy from ffxFsr4VkBeginFrame until ffxFsr4VkRetireFrame, longer than it is open. In
// between, the GPU may still read its constants and descriptor sets, so neither may be reused.
struct FrameSlot {
    std::uint64_t frame_index;
    std::uint32_t constant_bytes;
    std::uint32_t busy;
};

// Everything built for one shader kind, stored at the index of that kind. The declared and types
// tables come from reflection and let the descriptor code check a job against what the shader
// really binds.
struct PipelineSlot {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
    bool full_kind;
    bool declared[kBindings];
    VkDescriptorType types[kBindings];
};

// A staging copy waiting to reach its buffer. It lives on after the copy is recorded, until the
// frame in frame_index retires, because the GPU reads the staging memory in that time.
struct Upload {
    VkBuffer staging;
    VkDeviceMemory memory;
    std::uint32_t target;
    std::uint64_t size;
    std::uint64_t memory_size;
    std::uint32_t submitted;
    std::uint64_t frame_index;
};

// The code is a heap copy owned by the context, but entry_point is the caller's pointer. That
// string must stay valid until cbCreateBackendCtx has built the pipelines.
struct ShaderCopy {
    std::uint32_t* code;
    std::uint64_t size;
    const char* entry_point;
};

// The descriptor writes of a whole queue: filled job by job, then handed to
// the driver in one update.
constexpr std::uint32_t kMaxWrites = kMaxJobs * kBindings;
// One index, count, runs through all three arrays, so a write and the image or buffer it points to
// share a position. The writes hold pointers into this same structure, which therefore must not be
// copied or moved between filling and the update.
struct Writes {
    VkWriteDescriptorSet writes[kMaxWrites];
    VkDescriptorImageInfo images[kMaxWrites];
    VkDescriptorBufferInfo buffers[kMaxWrites];
    bool written[kBindings]; // of the job being written
    // Runs on across the jobs of a queue. A job writes a binding at most once, so 96 jobs times 44
    // bindings, 4224 entries, cannot be exceeded.
    std::uint32_t count;

    void Image(VkDescriptorSet set, std::uint32_t binding, VkDescriptorType type,
               VkImageView view) {
        // General is the layout RecordTransitionsIn puts images into and RecordClear returns them
        // to, so it holds for sampled and storage use alike.
        images[count] = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet& w = Add(set, binding, type);
        w.pImageInfo = &images[count];
        ++count;
    }
    void Buffer(VkDescriptorSet set, std::uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                std::uint64_t offset, std::uint64_t range) {
        buffers[count] = {buffer, offset, range};
        VkWriteDescriptorSet& w = Add(set, binding, type);
        w.pBufferInfo = &buffers[count];
        ++count;
    }
    // Fills the common part at the current position and leaves count alone. Image and Buffer
    // advance it afterwards, once they have attached their own pointer.
    VkWriteDescriptorSet& Add(VkDescriptorSet set, std::uint32_t binding, VkDescriptorType type) {
        written[binding] = true;
        VkWriteDescriptorSet& w = writes[count];
        w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = set;
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = type;
        return w;
    }
};

// All provider state, built in place inside the caller's scratch block. It can hold pointers to
// its own members, and FfxInterface::device points to it, so the block must stay where it is until
// the context is destroyed.
struct Context {
    VkDevice device;
    VkPhysicalDevice physical_device;
    const VkAllocationCallbacks* allocator;
    VkDescriptorPool pools[kFrameSlots];
    VkSampler sampler;
    VkBuffer ring;
    VkDeviceMemory ring_memory;
    std::uint8_t* ring_mapped;
    std::uint64_t ring_memory_size;
    FrameSlot slots[kFrameSlots];
    // Index of the slot now taking constants and jobs, or -1 for none. Closing a slot does not
    // free it: busy stays set until the frame retires.
    std::int32_t open_slot;
    Resource resources[kMaxResources];
    std::uint32_t resource_count;
    // Image states declared by the caller, looked up by view when an image is registered. They
    // outlast a frame, unlike the registrations made from them.
    FfxFsr4VkImageState external[kMaxExternalImages];
    std::uint32_t external_count;
    PipelineSlot pipelines[kPipelineSlots];
    FfxGpuJobDescription jobs[kMaxJobs];
    std::uint32_t job_count;
    // Holds one set per compute job, in queue order. Copies and clears take no entry, so whoever
    // walks the queue must count compute jobs separately.
    VkDescriptorSet job_sets[kMaxJobs];
    Writes writes;
    Upload uploads[kMaxUploads];
    std::uint32_t upload_count;
    ShaderCopy shaders[kFsr4ShaderKinds];
    void* initializer;
    std::uint64_t initializer_size;
    void* pre_weights;
    std::uint64_t pre_weights_size;
    FfxFsr4VkFeatures features;
    // Borrowed from the caller and locked around the device idle wait. It must live until the
    // backend context has been destroyed, or be replaced with null first.
    std::mutex* submit_mutex;
    // Profiling.
    VkQueryPool query_pool;
    float timestamp_period;
    std::uint32_t slot_stamps[kFrameSlots];
    std::uint32_t slot_kinds[kFrameSlots][kMaxPassStamps];
    double kind_ms[kMaxPassStamps];
    std::uint64_t kind_samples[kMaxPassStamps];
    std::uint64_t profiled_frames;
};
static_assert(sizeof(Context) <= kFsr4ScratchSize, "the provider context must fit the scratch");

// Shared by all contexts of the process and read while one is being created, so a probe set later
// does not change existing contexts.
FfxFsr4VkFeatureProbe g_feature_probe = nullptr;

// Tests the first character only: "1" and "10" switch on, while "true", an empty value and an
// unset variable leave the switch off.
bool SwitchOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// After ffxFsr4VkDestroyContext the interface is cleared, so this gives null and the callbacks
// answer with an error instead of touching old memory.
Context* Ctx(FfxInterface* iface) {
    return iface == nullptr ? nullptr : static_cast<Context*>(iface->device);
}

struct FormatRow {
    std::uint32_t code;
    VkFormat format;
};
// These are the formats the provider accepts. The 11-11-10 float row pairs names in opposite
// component order because Vulkan lists packed components from the most significant bit down.
constexpr FormatRow kFormats[] = {
    {FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT},
    {FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
    {FFX_SURFACE_FORMAT_R8_UINT, VK_FORMAT_R8_UINT},
    {FFX_SURFACE_FORMAT_R32_UINT, VK_FORMAT_R32_UINT},
    {FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_SURFACE_FORMAT_R11G11B10_FLOAT, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
    {FFX_SURFACE_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT},
    {FFX_SURFACE_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_UINT},
    {FFX_SURFACE_FORMAT_R16_FLOAT, VK_FORMAT_R16_SFLOAT},
    {FFX_SURFACE_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM},
    {FFX_SURFACE_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT},
};

// A code outside the table gives VK_FORMAT_UNDEFINED, which both image creation and registration
// turn into an invalid argument.
VkFormat MapFormat(std::uint32_t code) {
    for (const FormatRow& row : kFormats) {
        if (row.code == code) {
            return row.format;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

// Vulkan reads a clear colour through the union member that matches the format's class, so
// RecordClear asks here which member to fill. A new integer format in the table above must be
// added here too.
bool IsUintFormat(std::uint32_t format) {
    return format == VK_FORMAT_R8_UINT || format == VK_FORMAT_R32_UINT ||
           format == VK_FORMAT_R16G16_UINT;
}

constexpr const char* kKindNames[16] = {"pre",      "model 1", "model 2",  "model 3",
                                        "model 4",  "model 5", "model 6",  "model 7",
                                        "model 8",  "model 9", "model 10", "model 11",
                                        "model 12", "post",    "rcas",     "spd auto exposure"};

// ---------------------------------------------------------------- memory

std::uint32_t FindMemoryType(const Context& c, std::uint32_t bits, VkMemoryPropertyFlags want) {
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(c.physical_device, &props);
    for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want) {
            return i;
        }
    }
    return UINT32_MAX;
}

// Either all three outputs describe a bound buffer, or the buffer is null again and an error is
// returned. A caller passing zeroed handles can therefore clean up by testing them.
VkResult MakeBuffer(const Context& c, std::uint64_t size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags props, VkBuffer* buffer, VkDeviceMemory* memory,
                    std::uint64_t* memory_size) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = vkCreateBuffer(c.device, &info, c.allocator, buffer);
    if (r != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return r;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(c.device, *buffer, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = FindMemoryType(c, req.memoryTypeBits, props);
    // A missing memory type becomes an ordinary allocation failure, so one path below undoes the
    // buffer in both cases.
    r = alloc.memoryTypeIndex == UINT32_MAX
            ? VK_ERROR_OUT_OF_DEVICE_MEMORY
            : vkAllocateMemory(c.device, &alloc, c.allocator, memory);
    if (r == VK_SUCCESS) {
        r = vkBindBufferMemory(c.device, *buffer, *memory, 0);
        // The memory is freed here and not in the shared path below, because this is the one
        // failure in which it has already been allocated.
        if (r != VK_SUCCESS) {
            vkFreeMemory(c.device, *memory, c.allocator);
        }
    }
    if (r != VK_SUCCESS) {
        vkDestroyBuffer(c.device, *buffer, c.allocator);
        *buffer = VK_NULL_HANDLE;
        *memory = VK_NULL_HANDLE;
        return r;
    }
    *memory_size = req.size;
    return VK_SUCCESS;
}

// Destroys immediately, so no pending command may still use the handles. The view goes before its
// image, and the memory goes after the objects bound to it.
void ReleaseOwned(Context& c, Resource& r) {
    if (!r.registered) {
        if (r.view) {
            vkDestroyImageView(c.device, r.view, c.allocator);
        }
        if (r.image) {
            vkDestroyImage(c.device, r.image, c.allocator);
        }
        if (r.buffer) {
            vkDestroyBuffer(c.device, r.buffer, c.allocator);
        }
        if (r.memory) {
            vkFreeMemory(c.device, r.memory, c.allocator);
        }
    }
    // Resetting the entry makes it kFree and keeps its place in the table, so the indices of later
    // entries do not change.
    r = {};
}

void ReleaseUpload(Context& c, Upload& u) {
    if (u.staging) {
        vkDestroyBuffer(c.device, u.staging, c.allocator);
    }
    if (u.memory) {
        vkFreeMemory(c.device, u.memory, c.allocator);
    }
    u = {};
}

// Expects the GPU to be done with the resources and with the staging buffers, because submitted
// uploads are released here as well.
void ReleaseResources(Context& c) {
    for (std::uint32_t i = 0; i < c.resource_count; ++i) {
        ReleaseOwned(c, c.resources[i]);
    }
    c.resource_count = 0;
    for (std::uint32_t i = 0; i < c.upload_count; ++i) {
        ReleaseUpload(c, c.uploads[i]);
    }
    c.upload_count = 0;
}

// Tests each handle by itself, since BuildPipeline may have stopped after the set layout or after
// the pipeline layout.
void DestroyPipelines(Context& c) {
    for (PipelineSlot& p : c.pipelines) {
        if (p.pipeline) {
            vkDestroyPipeline(c.device, p.pipeline, c.allocator);
        }
        if (p.layout) {
            vkDestroyPipelineLayout(c.device, p.layout, c.allocator);
        }
        if (p.set_layout) {
            vkDestroyDescriptorSetLayout(c.device, p.set_layout, c.allocator);
        }
        p = {};
    }
}

// Takes back all descriptor sets and frees all slots without looking at busy, so the device has to
// be idle first.
void ResetPools(Context& c) {
    for (std::uint32_t s = 0; s < kFrameSlots; ++s) {
        if (c.pools[s]) {
            vkResetDescriptorPool(c.device, c.pools[s], 0);
        }
        c.slots[s] = {};
        c.slot_stamps[s] = 0;
    }
    c.open_slot = -1;
}

// ---------------------------------------------------------------- profile

void PrintStatistics(const Context& c, std::uint32_t kind, VkPipeline pipeline,
                     PFN_vkGetPipelineExecutableStatisticsKHR get_stats) {
    VkPipelineExecutableInfoKHR info{VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR};
    info.pipeline = pipeline;
    info.executableIndex = 0;
    VkPipelineExecutableStatisticKHR stats[32];
    for (auto& s : stats) {
        s = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR};
    }
    // Goes in as the capacity and comes back as the number written. VK_INCOMPLETE means the driver
    // had more than 32 values, and the first 32 are still printed.
    std::uint32_t count = 32;
    const VkResult r = get_stats(c.device, &info, &count, stats);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        return;
    }
    std::printf("FSR 4 pass %u:", kind);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Two of the value formats are printed. Signed and floating-point statistics fall through
        // without output.
        if (stats[i].format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR) {
            std::printf(" %s=%u", stats[i].name, static_cast<unsigned>(stats[i].value.b32));
        } else if (stats[i].format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR) {
            std::printf(" %s=%llu", stats[i].name,
                        static_cast<unsigned long long>(stats[i].value.u64));
        }
    }
    std::printf("\n");
}

// Turns the stamps of one retired slot into times per shader kind. Copies and clears have no stamp
// of their own, so their time counts towards the dispatch that follows them.
void CollectProfile(Context& c, std::uint32_t slot) {
    const std::uint32_t n = c.slot_stamps[slot];
    if (!c.query_pool || n == 0) {
        return;
    }
    std::uint64_t stamps[kQueriesPerSlot];
    // Without a wait flag this fails when a result is not ready, and the frame is then left out of
    // the average rather than stalling the caller. For 16 stamps, 17 values are read.
    if (vkGetQueryPoolResults(c.device, c.query_pool, slot * kQueriesPerSlot, n + 1, sizeof(stamps),
                              stamps, sizeof(std::uint64_t),
                              VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return;
    }
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint32_t kind = c.slot_kinds[slot][j];
        // The period is in nanoseconds per tick, so 1e-6 brings the product to milliseconds. With
        // a period of 10, a difference of 150,000 ticks gives 1.5 ms.
        c.kind_ms[kind] += double(stamps[j + 1] - stamps[j]) * c.timestamp_period * 1e-6;
        ++c.kind_samples[kind];
    }
    // Prints on collected frame 300, 600 and so on. The frame count runs on while the sums restart
    // at zero, so each report covers its own 300 frames.
    if (++c.profiled_frames % kProfileFrames != 0) {
        return;
    }
    double total = 0;
    for (double ms : c.kind_ms) {
        total += ms;
    }
    std::printf("FSR 4 profile: %.3f ms/frame over %llu frames\n", total / kProfileFrames,
                static_cast<unsigned long long>(kProfileFrames));
    for (std::uint32_t k = 0; k < kMaxPassStamps; ++k) {
        if (c.kind_samples[k] != 0) {
            std::printf("  %6.3f ms/frame  %s\n", c.kind_ms[k] / kProfileFrames,
                        k < 16 ? kKindNames[k] : "?");
        }
        c.kind_ms[k] = 0;
        c.kind_samples[k] = 0;
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------- callbacks

std::uint32_t cbGetSDKVersion(FfxInterface*) {
    return FfxMakeVersion(2, 0, 0);
}

FfxErrorCode cbGetEffectGpuMemUsage(FfxInterface* iface, std::uint32_t, FfxEffectMemoryUsage* out) {
    Context* c = Ctx(iface);
    if (c == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Counts the ring, the owned resources and the staging buffers not yet released. Registered
    // resources belong to the caller and add nothing.
    std::uint64_t total = c->ring_memory_size;
    for (std::uint32_t i = 0; i < c->resource_count; ++i) {
        total += c->resources[i].registered ? 0 : c->resources[i].memory_size;
    }
    for (std::uint32_t i = 0; i < c->upload_count; ++i) {
        total += c->uploads[i].memory_size;
    }
    *out = {total, 0};
    return FFX_OK;
}

// The last flag needs both 8-bit integers and the integer dot product, so one feature without the
// other reports false.
FfxErrorCode cbGetDeviceCaps(FfxInterface* iface, FfxDeviceCapabilities* out) {
    Context* c = Ctx(iface);
    if (c == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *out = {100, 0, 0, c->features.shader_float16,
            c->features.shader_int8 && c->features.shader_integer_dot_product};
    return FFX_OK;
}

// Builds layout, pipeline layout and pipeline for one kind straight into its slot. On failure the
// objects made so far stay in the slot, and cbCreateBackendCtx removes them through
// DestroyPipelines.
VkResult BuildPipeline(Context& c, std::uint32_t kind, bool stats,
                       PFN_vkGetPipelineExecutableStatisticsKHR get_stats) {
    const ShaderCopy& shader = c.shaders[kind];
    if (shader.size < 4 || shader.size % 4 != 0) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    FfxFsr4VkReflection refl;
    VkResult r = ffxFsr4VkReflect(kind, shader.code, shader.size, &refl);
    if (r != VK_SUCCESS) {
        return r;
    }
    if (refl.binding_count == 0) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    PipelineSlot& slot = c.pipelines[kind];
    // The sampler is baked into the set layout as an immutable one. That is why no job writes
    // binding 35 and why WriteJob leaves it out of its completeness check.
    for (std::uint32_t i = 0; i < refl.binding_count; ++i) {
        if (refl.bindings[i].binding == kSamplerBinding) {
            refl.bindings[i].pImmutableSamplers = &c.sampler;
        }
        slot.types[refl.bindings[i].binding] = refl.bindings[i].descriptorType;
    }
    std::copy(std::begin(refl.declared), std::end(refl.declared), slot.declared);
    // Kinds 0 and 13 upwards bind images and constants through WriteFullKind. Kinds 1 to 12 bind
    // four storage buffers through WriteModelKind.
    slot.full_kind = kind == 0 || kind >= 13;

    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = refl.binding_count;
    set_info.pBindings = refl.bindings;
    r = vkCreateDescriptorSetLayout(c.device, &set_info, c.allocator, &slot.set_layout);
    if (r != VK_SUCCESS) {
        return r;
    }
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &slot.set_layout;
    r = vkCreatePipelineLayout(c.device, &layout_info, c.allocator, &slot.layout);
    if (r != VK_SUCCESS) {
        return r;
    }
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = shader.size;
    module_info.pCode = shader.code;
    VkShaderModule module;
    r = vkCreateShaderModule(c.device, &module_info, c.allocator, &module);
    if (r != VK_SUCCESS) {
        return r;
    }
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    // The driver keeps statistics only for pipelines created with this flag, so it must be set
    // here for PrintStatistics to have anything to read.
    info.flags = stats ? VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR : 0;
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = shader.entry_point ? shader.entry_point : "main";
    info.layout = slot.layout;
    r = vkCreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &info, c.allocator, &slot.pipeline);
    // Vulkan needs the module only during pipeline creation, so it goes on success and failure
    // alike, before the result is looked at.
    vkDestroyShaderModule(c.device, module, c.allocator);
    if (r != VK_SUCCESS) {
        slot.pipeline = VK_NULL_HANDLE;
        return r;
    }
    if (stats) {
        PrintStatistics(c, kind, slot.pipeline, get_stats);
    }
    return VK_SUCCESS;
}

// Builds all pipelines up front, so that cbCreatePipeline later merely hands out a number. The
// output id is 0, as the provider keeps one effect context.
FfxErrorCode cbCreateBackendCtx(FfxInterface* iface, std::uint32_t effect, const void*,
                                std::uint32_t* out_id) {
    Context* c = Ctx(iface);
    if (c == nullptr || out_id == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (effect != kFsr4EffectId) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    c->job_count = 0;
    *out_id = 0;
    // Kinds 0 to 13 must all be present. Kinds above 13 are optional: the build loop skips them
    // when they have no code, and cbCreatePipeline then refuses them.
    for (std::uint32_t kind = 0; kind <= 13; ++kind) {
        if (c->shaders[kind].code == nullptr || c->shaders[kind].size == 0) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    // Statistics capture needs the driver's executable-properties entry points.
    const auto get_stats = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
        vkGetDeviceProcAddr(c->device, "vkGetPipelineExecutableStatisticsKHR"));
    const bool stats = SwitchOn("VELKO_FSR4_STATS") && get_stats != nullptr;
    for (std::uint32_t kind = 0; kind < kFsr4ShaderKinds; ++kind) {
        if (c->shaders[kind].code == nullptr) {
            continue;
        }
        // One failing kind takes down the pipelines already built, so the backend ends up complete
        // or empty.
        if (BuildPipeline(*c, kind, stats, get_stats) != VK_SUCCESS) {
            DestroyPipelines(*c);
            c->job_count = 0;
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }
    return FFX_OK;
}

// Releases pipelines, resources, uploads and frame slots but keeps the shader copies, the ring and
// the sampler, so the backend context can be created again on the same provider.
FfxErrorCode cbDestroyBackendCtx(FfxInterface* iface, std::uint32_t) {
    Context* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    VkResult idle;
    if (c->submit_mutex != nullptr) {
        // Waiting for idle accesses every queue: no submission may race it.
        std::scoped_lock lock{*c->submit_mutex};
        idle = vkDeviceWaitIdle(c->device);
    } else {
        idle = vkDeviceWaitIdle(c->device);
    }
    // Without a confirmed idle device the GPU might still use the objects. The queue is dropped,
    // and everything else is kept.
    if (idle != VK_SUCCESS) {
        c->job_count = 0;
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    DestroyPipelines(*c);
    ReleaseResources(*c);
    c->job_count = 0;
    ResetPools(*c);
    return FFX_OK;
}

// Makes a one-mip, one-layer image with memory and view. One-dimensional textures become
// two-dimensional images of height 1, so a height of 0 is refused for the 2D type alone.
FfxErrorCode CreateImage(Context& c, const FfxCreateResourceDescription& d, Resource& res) {
    const VkFormat format = MapFormat(d.format);
    if (format == VK_FORMAT_UNDEFINED || d.width == 0 ||
        (d.type == FFX_RESOURCE_TYPE_TEXTURE2D && d.height == 0)) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    res.kind = kImage;
    res.format = format;
    res.width = d.width;
    res.height = std::max(d.height, 1u);
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {res.width, res.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Storage and sampled use serve the shaders, and transfer destination is needed by
    // vkCmdClearColorImage in RecordClear.
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    bool ok = vkCreateImage(c.device, &info, c.allocator, &res.image) == VK_SUCCESS;
    if (ok) {
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(c.device, res.image, &req);
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex =
            FindMemoryType(c, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        ok = alloc.memoryTypeIndex != UINT32_MAX &&
             vkAllocateMemory(c.device, &alloc, c.allocator, &res.memory) == VK_SUCCESS &&
             vkBindImageMemory(c.device, res.image, res.memory, 0) == VK_SUCCESS;
        res.memory_size = req.size;
    }
    if (ok) {
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = res.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ok = vkCreateImageView(c.device, &view, c.allocator, &res.view) == VK_SUCCESS;
    }
    if (!ok) {
        ReleaseOwned(c, res);
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // No command buffer is at hand here, so the move out of the undefined layout is left to
    // RecordTransitionsIn in the next executed frame.
    res.needs_initial_transition = 1;
    return FFX_OK;
}

FfxErrorCode CreateBuffer(Context& c, const FfxCreateResourceDescription& d, Resource& res) {
    // Without an explicit size, width counts four-byte elements: a width of 16 gives 64 bytes, and
    // a width of 0 still gives 4.
    const std::uint64_t size = d.size != 0 ? d.size : 4ull * std::max(d.width, 1u);
    // Both checks come before any allocation, so a refusal leaves nothing to undo. The size must
    // be explicit here because the copy below reads that many bytes from initData.
    if (d.initData != nullptr) {
        if (d.size == 0) {
            return FFX_ERROR_INVALID_SIZE;
        }
        if (c.upload_count >= kMaxUploads) {
            return FFX_ERROR_OUT_OF_RANGE;
        }
    }
    res.kind = kBuffer;
    res.size = size;
    if (MakeBuffer(c, size,
                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                       VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &res.buffer, &res.memory,
                   &res.memory_size) != VK_SUCCESS) {
        res = {};
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    if (d.initData == nullptr) {
        return FFX_OK;
    }
    // The buffer is device-local, so its first contents go through a host-visible staging buffer.
    // RecordUploads copies them over when a frame is next executed.
    Upload up{};
    void* mapped = nullptr;
    bool ok = MakeBuffer(c, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                         &up.staging, &up.memory, &up.memory_size) == VK_SUCCESS;
    ok = ok && vkMapMemory(c.device, up.memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS;
    if (!ok) {
        ReleaseUpload(c, up);
        ReleaseOwned(c, res);
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // The memory is host-coherent, so no flush is needed before unmapping. From here on the
    // provider no longer needs the caller's initData.
    std::memcpy(mapped, d.initData, size);
    vkUnmapMemory(c.device, up.memory);
    up.size = size;
    c.uploads[c.upload_count++] = up;
    return FFX_OK;
}

// Works in the first free table entry but counts it in only after success. A failure clears the
// entry again and leaves the output index at -1.
FfxErrorCode cbCreateRes(FfxInterface* iface, const FfxCreateResourceDescription* d, std::uint32_t,
                         FfxResourceInternal* out) {
    Context* c = Ctx(iface);
    if (c == nullptr || d == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    out->internalIndex = -1;
    if (c->resource_count >= kMaxResources) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    const std::uint32_t index = c->resource_count;
    Resource& res = c->resources[index];
    res = {};
    FfxErrorCode code;
    if (d->type == FFX_RESOURCE_TYPE_TEXTURE1D || d->type == FFX_RESOURCE_TYPE_TEXTURE2D) {
        code = CreateImage(*c, *d, res);
    } else if (d->type == FFX_RESOURCE_TYPE_BUFFER) {
        code = CreateBuffer(*c, *d, res);
        if (code == FFX_OK && d->initData != nullptr) {
            // CreateBuffer does not know the table index, so the target is filled in here, on the
            // upload it has just appended.
            c->uploads[c->upload_count - 1].target = index;
        }
    } else {
        code = FFX_ERROR_INVALID_ENUM;
    }
    if (code != FFX_OK) {
        res = {};
        return code;
    }
    ++c->resource_count;
    out->internalIndex = static_cast<std::int32_t>(index);
    return FFX_OK;
}

// Enters a caller's buffer or image for one frame. The entry borrows the handles and lasts until
// cbUnregisterRes.
FfxErrorCode cbRegisterRes(FfxInterface* iface, const FfxResource* in, std::uint32_t,
                           FfxResourceInternal* out) {
    Context* c = Ctx(iface);
    if (c == nullptr || in == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    out->internalIndex = -1;
    // An absent optional resource is not an error: it gets index -1. WriteFullKind skips such an
    // index, and the job fails later only if its shader declares that binding.
    if (in->resource == nullptr) {
        return FFX_OK;
    }
    if (c->resource_count >= kMaxResources) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    Resource res{};
    const FfxResourceDescription& d = in->description;
    if (d.type == FFX_RESOURCE_TYPE_BUFFER) {
        if (d.width == 0) {
            return FFX_ERROR_INVALID_SIZE;
        }
        res.kind = kBuffer;
        res.buffer = static_cast<VkBuffer>(in->resource);
        // For a registered buffer, width is the length in bytes and not an element count, unlike
        // the fallback in CreateBuffer.
        res.size = d.width;
    } else if (d.type == FFX_RESOURCE_TYPE_TEXTURE1D || d.type == FFX_RESOURCE_TYPE_TEXTURE2D) {
        const VkFormat format = MapFormat(d.format);
        if (format == VK_FORMAT_UNDEFINED || d.width == 0 ||
            (d.type == FFX_RESOURCE_TYPE_TEXTURE2D && d.height == 0)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        const auto view = static_cast<VkImageView>(in->resource);
        // The handle passed in is the view. Its image and layouts are known only from
        // ffxFsr4VkSetExternalImageState, so that call has to come before registration.
        const auto* entry = std::find_if(c->external, c->external + c->external_count,
                                         [&](const auto& e) { return e.view == view; });
        if (entry == c->external + c->external_count) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        res.kind = kImage;
        res.view = view;
        res.image = entry->image;
        res.width = d.width;
        res.height = std::max(d.height, 1u);
        res.format = format;
        res.state = in->state;
        // Copies the declared state, and the declaration itself does not follow later barriers. If
        // an image is in another layout in a later frame, the caller must declare it again before
        // registering it.
        res.current_layout = entry->current_layout;
        res.current_stage = entry->current_stage;
        res.current_access = entry->current_access;
        res.final_layout = entry->final_layout;
        res.final_stage = entry->final_stage;
        res.final_access = entry->final_access;
        res.transition_in_pending = 1;
    } else {
        return FFX_ERROR_INVALID_ENUM;
    }
    res.registered = 1;
    c->resources[c->resource_count] = res;
    out->internalIndex = static_cast<std::int32_t>(c->resource_count++);
    return FFX_OK;
}

// Turns an index into an entry, with null for -1, for an index past the table and for a missing
// context. The entry may still be kFree, so callers check its kind.
Resource* At(Context* c, FfxResourceInternal index) {
    if (c == nullptr || index.internalIndex < 0 ||
        static_cast<std::uint32_t>(index.internalIndex) >= c->resource_count) {
        return nullptr;
    }
    return &c->resources[index.internalIndex];
}

// Images are returned as their view, the same kind of handle that cbRegisterRes takes.
FfxResource cbGetRes(FfxInterface* iface, FfxResourceInternal index) {
    FfxResource out{};
    if (const Resource* r = At(Ctx(iface), index)) {
        out.resource =
            r->kind == kBuffer ? static_cast<void*>(r->buffer) : static_cast<void*>(r->view);
    }
    return out;
}

FfxErrorCode cbRegStaticRes(FfxInterface*, const void*, std::uint32_t) {
    return FFX_OK;
}

// An index that does not resolve gives an all-zero description. Buffers report their byte size as
// width, cut to 32 bits.
FfxResourceDescription cbGetResDesc(FfxInterface* iface, FfxResourceInternal index) {
    FfxResourceDescription out{};
    if (const Resource* r = At(Ctx(iface), index)) {
        if (r->kind == kImage) {
            out.type = FFX_RESOURCE_TYPE_TEXTURE2D;
            out.width = r->width;
            out.height = r->height;
        } else {
            out.type = FFX_RESOURCE_TYPE_BUFFER;
            out.width = static_cast<std::uint32_t>(r->size);
            out.height = 1;
        }
        out.depth = 1;
        out.mipCount = 1;
    }
    return out;
}

// Leaves a free entry behind instead of closing the gap, so other indices stay valid. The handles
// are destroyed at once, and the caller must know the GPU has finished with them.
FfxErrorCode cbDestroyRes(FfxInterface* iface, FfxResourceInternal index, std::uint32_t) {
    Context* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    Resource* r = At(c, index);
    if (r == nullptr) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    ReleaseOwned(*c, *r);
    return FFX_OK;
}

FfxErrorCode cbMapRes(FfxInterface* iface, FfxResourceInternal index, void** data) {
    Context* c = Ctx(iface);
    if (c == nullptr || data == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    Resource* r = At(c, index);
    // Registered buffers carry no memory handle in the table, so the last test limits mapping to
    // buffers the provider created.
    if (r == nullptr || r->kind != kBuffer || !r->memory) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    return vkMapMemory(c->device, r->memory, 0, VK_WHOLE_SIZE, 0, data) == VK_SUCCESS
               ? FFX_OK
               : FFX_ERROR_BACKEND_API_ERROR;
}

FfxErrorCode cbUnmapRes(FfxInterface* iface, FfxResourceInternal index) {
    Context* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    Resource* r = At(c, index);
    if (r == nullptr || r->kind != kBuffer || !r->memory) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    vkUnmapMemory(c->device, r->memory);
    return FFX_OK;
}

// Copies a constant block into the open slot's part of the ring and returns its offset from the
// start of the ring buffer, which WriteFullKind puts into the descriptor.
FfxErrorCode cbStageCbuf(FfxInterface* iface, const void* data, std::uint32_t size,
                         FfxConstantBuffer* out) {
    Context* c = Ctx(iface);
    if (c == nullptr || data == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (size == 0 || size > kRingRegion) {
        return FFX_ERROR_INVALID_SIZE;
    }
    // Needs a begun frame that has not been executed yet. cbExecuteJobs closes the slot, so
    // constants must be staged before it.
    if (c->open_slot < 0 || !c->slots[c->open_slot].busy) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    FrameSlot& slot = c->slots[c->open_slot];
    // Rounds up to 256, the largest uniform offset alignment Vulkan lets a device demand. After a
    // first block of 104 bytes, (104 + 255) with the low eight bits cleared puts the second at
    // 256.
    const std::uint64_t offset = (std::uint64_t{slot.constant_bytes} + 255) & ~std::uint64_t{255};
    if (offset + size > kRingRegion) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    // In slot 1 that second block lies at 524,288 + 256 = 524,544.
    const std::uint64_t ring_offset = c->open_slot * kRingRegion + offset;
    std::memcpy(c->ring_mapped + ring_offset, data, size);
    slot.constant_bytes = static_cast<std::uint32_t>(offset + size);
    *out = {ring_offset, 0, size};
    return FFX_OK;
}

// "PRE" 0, "POST" 13, "RCAS" 14, "SPD" 15, else the number ending the name,
// else the description's pass.
std::uint32_t KindFromName(const wchar_t* name, std::uint32_t pass) {
    if (name == nullptr) {
        return pass;
    }
    const std::wstring_view n{name};
    // The tests are case-sensitive and run in this order, so a name that contains both PRE and a
    // later keyword is kind 0.
    if (n.find(L"PRE") != n.npos) {
        return 0;
    }
    if (n.find(L"POST") != n.npos) {
        return 13;
    }
    if (n.find(L"RCAS") != n.npos) {
        return 14;
    }
    if (n.find(L"SPD") != n.npos) {
        return 15;
    }
    std::size_t digits = n.size();
    while (digits > 0 && n[digits - 1] >= L'0' && n[digits - 1] <= L'9') {
        --digits;
    }
    // Six digits stay far below the 32-bit limit. Longer numbers become UINT32_MAX, which
    // cbCreatePipeline refuses, and a name without closing digits falls back to the pass.
    if (digits == n.size() || n.size() - digits > 6) {
        return digits == n.size() ? pass : UINT32_MAX;
    }
    std::uint32_t value = 0;
    for (std::size_t i = digits; i < n.size(); ++i) {
        // For a name ending in 12 the value goes from 0 to 1 and then to 1 * 10 + 2 = 12.
        value = value * 10 + static_cast<std::uint32_t>(n[i] - L'0');
    }
    return value;
}

FfxErrorCode cbCreatePipeline(FfxInterface* iface, const FfxPipelineDescription* d,
                              const wchar_t* name, std::uint32_t, FfxPipelineState* out) {
    Context* c = Ctx(iface);
    if (c == nullptr || d == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *out = {};
    const std::uint32_t kind = KindFromName(name, d->pass);
    if (kind > 15) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (c->shaders[kind].code == nullptr || !c->pipelines[kind].pipeline) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // The handle is the kind plus one, so a zeroed state means no pipeline. Users subtract one to
    // get back to the slot.
    out->pipeline = kind + 1;
    return FFX_OK;
}

FfxErrorCode cbDestroyPipeline(FfxInterface* iface, FfxPipelineState* state, std::uint32_t) {
    if (Ctx(iface) == nullptr || state == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Clears the handle and nothing more. The Vulkan pipeline belongs to the context and goes in
    // cbDestroyBackendCtx, so other states for the same kind keep working.
    state->pipeline = 0;
    return FFX_OK;
}

bool IsBufferIndex(const Context& c, FfxResourceInternal i) {
    return i.internalIndex >= 0 && static_cast<std::uint32_t>(i.internalIndex) < c.resource_count &&
           c.resources[i.internalIndex].kind == kBuffer;
}

// Checks a job and copies it into the queue. Recording happens in cbExecuteJobs, which relies on
// these checks when it uses handles and indices directly.
FfxErrorCode cbScheduleJob(FfxInterface* iface, const FfxGpuJobDescription* job) {
    Context* c = Ctx(iface);
    if (c == nullptr || job == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    switch (job->jobType) {
    case FFX_GPU_JOB_COMPUTE: {
        const auto& cj = job->computeJobDescriptor;
        const std::uint64_t handle = cj.pipeline.pipeline;
        // Handle 0 means no pipeline, so it is refused before the subtraction could wrap. A zero
        // group count in one dimension is refused as well.
        if (handle < 1 || handle > kFsr4ShaderKinds || c->shaders[handle - 1].code == nullptr ||
            !c->pipelines[handle - 1].pipeline || cj.dimensions[0] == 0 || cj.dimensions[1] == 0 ||
            cj.dimensions[2] == 0) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    case FFX_GPU_JOB_COPY: {
        const auto& cp = job->copyJobDescriptor;
        // The offset is compared first, so the subtraction after it cannot wrap. For a buffer of
        // 100 bytes and an offset of 40, a size of 60 passes and 61 fails.
        if (!IsBufferIndex(*c, cp.src) || !IsBufferIndex(*c, cp.dst) || cp.size == 0 ||
            cp.srcOffset > c->resources[cp.src.internalIndex].size ||
            cp.size > c->resources[cp.src.internalIndex].size - cp.srcOffset ||
            cp.dstOffset > c->resources[cp.dst.internalIndex].size ||
            cp.size > c->resources[cp.dst.internalIndex].size - cp.dstOffset) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    case FFX_GPU_JOB_CLEAR_FLOAT: {
        // Buffers and images are both allowed as targets. An entry already destroyed is still in
        // the table as kFree and is refused here.
        const Resource* target = At(c, job->clearJobDescriptor.target);
        if (target == nullptr || target->kind == kFree) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    default:
        return FFX_ERROR_INVALID_ENUM;
    }
    if (c->job_count >= kMaxJobs) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    c->jobs[c->job_count++] = *job;
    return FFX_OK;
}

void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkPipelineStageFlags src,
                  VkAccessFlags src_access, VkImageLayout to, VkPipelineStageFlags dst,
                  VkAccessFlags dst_access) {
    const VkImageMemoryBarrier b = ImageLayoutBarrier(image, from, to, src_access, dst_access);
    vkCmdPipelineBarrier(cmd, src, dst, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Image barriers gathered into one command: the stage masks are the unions
// of the members' stages.
struct BarrierBatch {
    // One place per table entry is enough: an owned image needs at most its first transition, and
    // a registered one a single barrier per batch.
    VkImageMemoryBarrier barriers[kMaxResources];
    std::uint32_t count = 0;
    VkPipelineStageFlags src = 0;
    VkPipelineStageFlags dst = 0;

    void Add(VkImage image, std::uint32_t from, VkPipelineStageFlags src_stage,
             VkAccessFlags src_access, std::uint32_t to, VkPipelineStageFlags dst_stage,
             VkAccessFlags dst_access) {
        barriers[count++] =
            ImageLayoutBarrier(image, static_cast<VkImageLayout>(from),
                               static_cast<VkImageLayout>(to), src_access, dst_access);
        src |= src_stage;
        dst |= dst_stage;
    }
    void Record(VkCommandBuffer cmd) const {
        if (count != 0) {
            // An empty batch is skipped because its stage masks would be zero, which this command
            // does not accept.
            vkCmdPipelineBarrier(cmd, src, dst, 0, 0, nullptr, 0, nullptr, count, barriers);
        }
    }
};

void MemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkAccessFlags src_access,
                   VkPipelineStageFlags dst, VkAccessFlags dst_access) {
    VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    vkCmdPipelineBarrier(cmd, src, dst, 0, 1, &b, 0, nullptr, 0, nullptr);
}

constexpr VkAccessFlags kShaderRW = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
// What the job after a dispatch, copy or buffer clear may be: another
// dispatch, or a copy or clear touching the same memory.
constexpr VkPipelineStageFlags kNextJobStages =
    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr VkAccessFlags kNextJobAccess =
    kShaderRW | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;

// Writes the sets of the kinds that use images and constants. Binding numbers follow from array
// positions, and the shader's declarations decide which positions matter.
FfxErrorCode WriteFullKind(Context& c, const PipelineSlot& p, const FfxComputeJobDescription& j,
                           VkDescriptorSet set, Writes& w) {
    const FfxPipelineState& ps = j.pipeline;
    // The limits keep the numbers inside their ranges: 21 sampled images fill 0 to 20, and 13
    // storage images fill 21 to 33.
    if (ps.readTextureCount > 21 || ps.storageTextureCount > 13 || ps.readBufferCount != 0 ||
        ps.storageBufferCount > 1 || ps.constantBufferCount > 2) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    const auto texture = [&](FfxResourceInternal index, std::uint32_t binding, std::uint32_t state,
                             VkDescriptorType type) -> FfxErrorCode {
        // Skipping is no failure yet. If the shader declares the binding and index -1 left it
        // empty, WriteJob finds the gap.
        if (!p.declared[binding] || index.internalIndex == -1) {
            return FFX_OK;
        }
        // A registered image must have been registered with the state this use needs. Owned images
        // carry no state value and are exempt from that test.
        const Resource* r = At(&c, index);
        if (r == nullptr || r->kind != kImage || !r->view || p.types[binding] != type ||
            (r->registered && (r->state & state) == 0)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        w.Image(set, binding, type, r->view);
        return FFX_OK;
    };
    for (std::uint32_t i = 0; i < ps.readTextureCount; ++i) {
        if (const auto e = texture(j.readTextures[i], i, FFX_RESOURCE_STATE_COMPUTE_READ,
                                   VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
            e != FFX_OK) {
            return e;
        }
    }
    for (std::uint32_t i = 0; i < ps.storageTextureCount; ++i) {
        if (const auto e =
                texture(j.storageTextures[i], 21 + i, FFX_RESOURCE_STATE_UNORDERED_ACCESS,
                        VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
            e != FFX_OK) {
            return e;
        }
    }
    // The buffer shares binding 32 with storage texture 11. The declared type picks one of them,
    // so at most one write reaches that binding.
    if (ps.storageBufferCount == 1) {
        const Resource* r = At(&c, j.storageBuffers[0]);
        if (r == nullptr || r->kind != kBuffer || !r->buffer ||
            ps.storageBufferIdentifiers[0] != kScratchStorageId) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        if (p.declared[32] && p.types[32] == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            w.Buffer(set, 32, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, r->buffer, 0, VK_WHOLE_SIZE);
        }
    }
    // The first constant buffer of a job goes to binding 43 and the second to 34, so the order in
    // the job description matters.
    constexpr std::uint32_t kConstantBindings[2] = {43, 34};
    for (std::uint32_t i = 0; i < ps.constantBufferCount; ++i) {
        const FfxConstantBuffer& cb = j.constantBuffers[i];
        // Testing the offset first keeps the subtraction from wrapping. The limit is the whole
        // ring, because staged offsets count from its start.
        if (cb.offset > kRingSize || cb.size > kRingSize - cb.offset) {
            return FFX_ERROR_INVALID_SIZE;
        }
        if (p.declared[kConstantBindings[i]]) {
            w.Buffer(set, kConstantBindings[i], VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, c.ring,
                     cb.offset, cb.size);
        }
    }
    return FFX_OK;
}

FfxErrorCode WriteModelKind(Context& c, const PipelineSlot& p, const FfxComputeJobDescription& j,
                            VkDescriptorSet set, Writes& w) {
    if (j.pipeline.readBufferCount != 2 || j.pipeline.storageBufferCount != 2) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Bindings 0 and 1 take the two read buffers, 2 and 3 the two storage buffers. Both pairs are
    // bound as storage buffers over their full size.
    const FfxResourceInternal sources[4] = {j.readBuffers[0], j.readBuffers[1], j.storageBuffers[0],
                                            j.storageBuffers[1]};
    for (std::uint32_t binding = 0; binding < 4; ++binding) {
        if (!p.declared[binding]) {
            continue;
        }
        const Resource* r = At(&c, sources[binding]);
        if (r == nullptr || r->kind != kBuffer || !r->buffer) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        w.Buffer(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, r->buffer, 0, VK_WHOLE_SIZE);
    }
    return FFX_OK;
}

// Validates a compute job and adds its descriptor writes to the batch.
FfxErrorCode WriteJob(Context& c, const FfxComputeJobDescription& j, VkDescriptorSet set) {
    const PipelineSlot& p = c.pipelines[j.pipeline.pipeline - 1];
    Writes& w = c.writes;
    const std::uint32_t first = w.count;
    std::fill(std::begin(w.written), std::end(w.written), false);
    const FfxErrorCode e =
        p.full_kind ? WriteFullKind(c, p, j, set, w) : WriteModelKind(c, p, j, set, w);
    if (e != FFX_OK) {
        return e;
    }
    // A declared binding without a descriptor would be read by the shader unset, so the job is
    // refused. The sampler is exempt because it sits in the set layout.
    for (std::uint32_t b = 0; b < kBindings; ++b) {
        if (p.declared[b] && b != kSamplerBinding && !w.written[b]) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    return w.count == first ? FFX_ERROR_INVALID_ARGUMENT : FFX_OK;
}

// One allocation for the sets of all compute jobs, their writes checked and
// made in one update, before anything is recorded.
FfxErrorCode PrepareDescriptors(Context& c, std::uint32_t slot_index) {
    VkDescriptorSetLayout layouts[kMaxJobs];
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < c.job_count; ++i) {
        if (c.jobs[i].jobType != FFX_GPU_JOB_COMPUTE) {
            continue;
        }
        const PipelineSlot& p = c.pipelines[c.jobs[i].computeJobDescriptor.pipeline.pipeline - 1];
        if (!p.pipeline) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        layouts[count++] = p.set_layout;
    }
    if (count == 0) {
        return FFX_OK;
    }
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = c.pools[slot_index];
    alloc.descriptorSetCount = count;
    alloc.pSetLayouts = layouts;
    // The sets come from the slot's own pool and are not freed one by one. Resetting the pool when
    // the frame retires or a new one begins takes them back together.
    if (vkAllocateDescriptorSets(c.device, &alloc, c.job_sets) != VK_SUCCESS) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    c.writes.count = 0;
    // The set index advances for compute jobs alone. RecordJobs repeats the same count, and the
    // two must agree or a dispatch would get another job's set.
    for (std::uint32_t i = 0, set = 0; i < c.job_count; ++i) {
        if (c.jobs[i].jobType != FFX_GPU_JOB_COMPUTE) {
            continue;
        }
        if (const FfxErrorCode e = WriteJob(c, c.jobs[i].computeJobDescriptor, c.job_sets[set++]);
            e != FFX_OK) {
            return e;
        }
    }
    vkUpdateDescriptorSets(c.device, c.writes.count, c.writes.writes, 0, nullptr);
    return FFX_OK;
}

void RecordCompute(Context& c, VkCommandBuffer cmd, std::uint32_t slot_index,
                   const FfxComputeJobDescription& j, VkDescriptorSet set) {
    const auto kind = static_cast<std::uint32_t>(j.pipeline.pipeline - 1);
    const PipelineSlot& p = c.pipelines[kind];
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, j.dimensions[0], j.dimensions[1], j.dimensions[2]);
    std::uint32_t& stamps = c.slot_stamps[slot_index];
    // Dispatches past the 32nd still run but get no stamp, which keeps the query index inside the
    // slot's 33 queries.
    if (c.query_pool && stamps < kMaxPassStamps) {
        c.slot_kinds[slot_index][stamps] = kind;
        // The opening stamp takes the slot's first query, hence the 1: the first dispatch of slot
        // 1 writes query 33 + 1 + 0 = 34.
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, c.query_pool,
                            slot_index * kQueriesPerSlot + 1 + stamps);
        ++stamps;
    }
    // Makes the results visible to whatever the next job is, so jobs need no knowledge of each
    // other. It also follows the last dispatch and so covers work submitted later to the same
    // queue.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                  kNextJobStages, kNextJobAccess);
}

void RecordClear(Context& c, VkCommandBuffer cmd, const FfxClearFloatJobDescription& j) {
    const Resource& r = c.resources[j.target.internalIndex];
    if (r.kind == kBuffer) {
        // A buffer is filled with zeros whatever colour the job carries. The colour is used for
        // images.
        vkCmdFillBuffer(cmd, r.buffer, 0, VK_WHOLE_SIZE, 0);
        MemoryBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                      kNextJobStages, kNextJobAccess);
        return;
    }
    VkClearColorValue value;
    for (int i = 0; i < 4; ++i) {
        if (IsUintFormat(r.format)) {
            // Negative values are raised to 0 before the cast, as converting them to unsigned
            // would be undefined. Fractions are cut off, so 2.7 clears to 2.
            value.uint32[i] = static_cast<std::uint32_t>(std::max(j.color[i], 0.0f));
        } else {
            value.float32[i] = j.color[i];
        }
    }
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Expects the image in the general layout, so RecordTransitionsIn must have run before. The
    // second barrier puts it back, which lets the next job treat it like any other image.
    ImageBarrier(cmd, r.image, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                 kShaderRW, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VK_ACCESS_TRANSFER_WRITE_BIT);
    vkCmdClearColorImage(cmd, r.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    ImageBarrier(cmd, r.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderRW);
}

// Records the copies for uploads not sent so far, with one barrier after the last since they do
// not depend on each other.
FfxErrorCode RecordUploads(Context& c, VkCommandBuffer cmd, std::uint64_t frame) {
    bool any = false;
    for (std::uint32_t i = 0; i < c.upload_count; ++i) {
        Upload& u = c.uploads[i];
        if (u.submitted) {
            continue;
        }
        // The target must still be a buffer at the recorded index. An entry destroyed in the
        // meantime is kFree and ends the execution with an error.
        if (u.target >= c.resource_count || c.resources[u.target].kind != kBuffer) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        const VkBufferCopy region{0, 0, u.size};
        vkCmdCopyBuffer(cmd, u.staging, c.resources[u.target].buffer, 1, &region);
        // Marked at recording, so the command buffer has to be submitted for the data to arrive.
        // The frame number lets ffxFsr4VkRetireFrame know when the staging buffer can go.
        u.submitted = 1;
        u.frame_index = frame;
        any = true;
    }
    if (any) {
        MemoryBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                      kNextJobStages, kNextJobAccess);
    }
    return FFX_OK;
}

// Brings images into the general layout in one barrier command before the first job. Entries that
// are already there add nothing.
void RecordTransitionsIn(Context& c, VkCommandBuffer cmd) {
    BarrierBatch batch;
    for (std::uint32_t i = 0; i < c.resource_count; ++i) {
        Resource& r = c.resources[i];
        if (r.kind != kImage) {
            continue;
        }
        // Coming from the undefined layout discards the contents, so the flag has to drop after
        // the first time. Otherwise each frame would lose what earlier frames wrote.
        if (r.needs_initial_transition) {
            batch.Add(r.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                      VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderRW);
            r.needs_initial_transition = 0;
        }
        if (r.registered && r.transition_in_pending) {
            // An undefined image has no contents worth waiting for, so its source side shrinks to
            // top of pipe with no access, whatever stage the caller declared.
            const bool undefined = r.current_layout == VK_IMAGE_LAYOUT_UNDEFINED;
            batch.Add(r.image, r.current_layout,
                      undefined ? VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT}
                                : r.current_stage,
                      undefined ? 0 : r.current_access, VK_IMAGE_LAYOUT_GENERAL,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderRW);
            // From here the current triple describes the image as the jobs leave it, and
            // cbUnregisterRes uses it as the source of the restoring barrier.
            r.current_layout = VK_IMAGE_LAYOUT_GENERAL;
            r.current_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
            r.current_access = kShaderRW;
            r.transition_in_pending = 0;
            r.restore_pending = 1;
        }
    }
    batch.Record(cmd);
}

// The order matters: descriptors first because they can fail before recording, then uploads so the
// jobs see their data, then image transitions, then the jobs.
FfxErrorCode RecordJobs(Context& c, VkCommandBuffer cmd, std::uint32_t slot) {
    if (const FfxErrorCode e = PrepareDescriptors(c, slot); e != FFX_OK) {
        return e;
    }
    if (const FfxErrorCode e = RecordUploads(c, cmd, c.slots[slot].frame_index); e != FFX_OK) {
        return e;
    }
    RecordTransitionsIn(c, cmd);
    c.slot_stamps[slot] = 0;
    if (c.query_pool) {
        // Queries must be reset before they are written again, and the whole range of the slot is
        // reset because the number of dispatches can differ between frames.
        vkCmdResetQueryPool(cmd, c.query_pool, slot * kQueriesPerSlot, kQueriesPerSlot);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, c.query_pool,
                            slot * kQueriesPerSlot);
    }
    // Jobs are recorded in the order they were scheduled, each followed by its own barrier, so a
    // later job may read what an earlier one wrote.
    for (std::uint32_t i = 0, set = 0; i < c.job_count; ++i) {
        const FfxGpuJobDescription& job = c.jobs[i];
        if (job.jobType == FFX_GPU_JOB_COMPUTE) {
            RecordCompute(c, cmd, slot, job.computeJobDescriptor, c.job_sets[set++]);
        } else if (job.jobType == FFX_GPU_JOB_COPY) {
            const auto& cp = job.copyJobDescriptor;
            const VkBufferCopy region{cp.srcOffset, cp.dstOffset, cp.size};
            vkCmdCopyBuffer(cmd, c.resources[cp.src.internalIndex].buffer,
                            c.resources[cp.dst.internalIndex].buffer, 1, &region);
            MemoryBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          kNextJobStages, kNextJobAccess);
        } else {
            RecordClear(c, cmd, job.clearJobDescriptor);
        }
    }
    return FFX_OK;
}

// Records the queue into the caller's command buffer and does not submit it. Success or failure,
// the queue is emptied and the slot closed, so a frame is executed once.
FfxErrorCode cbExecuteJobs(FfxInterface* iface, FfxCommandList list, std::uint32_t) {
    Context* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Without a command list the queued jobs are dropped, but the slot stays open. Jobs can be
    // scheduled again for the same frame.
    if (list == nullptr) {
        c->job_count = 0;
        return FFX_ERROR_INVALID_POINTER;
    }
    FfxErrorCode e = FFX_ERROR_INVALID_ARGUMENT;
    if (c->open_slot >= 0 && c->slots[c->open_slot].busy) {
        const auto slot = static_cast<std::uint32_t>(c->open_slot);
        e = RecordJobs(*c, static_cast<VkCommandBuffer>(list), slot);
    }
    c->job_count = 0;
    // The slot stays busy, since the GPU is yet to read its constants and sets.
    // ffxFsr4VkRetireFrame frees it.
    c->open_slot = -1;
    return e;
}

// Ends the registrations of a frame: returns images to the caller's final layouts, trims the queue
// and compacts the table. Call it after cbExecuteJobs, with a command list that runs after the
// recorded jobs.
FfxErrorCode cbUnregisterRes(FfxInterface* iface, FfxCommandList list, std::uint32_t) {
    Context* c = Ctx(iface);
    if (c == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const auto cmd = static_cast<VkCommandBuffer>(list);
    BarrierBatch batch;
    for (std::uint32_t i = 0; i < c->resource_count; ++i) {
        Resource& r = c->resources[i];
        if (r.registered && r.kind == kImage && r.restore_pending) {
            // The list is needed only when an image has to be restored. This triggers on the first
            // such image, before any entry has changed, so the call can be repeated with a list.
            if (cmd == nullptr) {
                return FFX_ERROR_INVALID_POINTER;
            }
            batch.Add(r.image, r.current_layout, r.current_stage, r.current_access, r.final_layout,
                      r.final_stage, r.final_access);
            r.current_layout = r.final_layout;
            r.current_stage = r.final_stage;
            r.current_access = r.final_access;
            r.restore_pending = 0;
        }
    }
    batch.Record(cmd);
    // Only the creation clears of owned resources survive; the rest of the
    // queue referred to this frame's registrations.
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < c->job_count; ++i) {
        const FfxGpuJobDescription& job = c->jobs[i];
        const Resource* target =
            job.jobType == FFX_GPU_JOB_CLEAR_FLOAT ? At(c, job.clearJobDescriptor.target) : nullptr;
        if (target != nullptr && !target->registered) {
            c->jobs[kept++] = job;
        }
    }
    c->job_count = kept;
    // Moves owned entries together over the registered ones. An owned index stays the same only if
    // no registered entry lies below it, so owned resources should be created before the frame's
    // registrations. Free entries count as owned here and keep their place.
    std::uint32_t out = 0;
    for (std::uint32_t i = 0; i < c->resource_count; ++i) {
        if (!c->resources[i].registered) {
            c->resources[out++] = c->resources[i];
        }
    }
    // The old positions still hold copies of moved handles. Clearing them leaves one entry per
    // handle.
    for (std::uint32_t i = out; i < c->resource_count; ++i) {
        c->resources[i] = {};
    }
    c->resource_count = out;
    return FFX_OK;
}

FfxErrorCode cbSwapChain(const void*) {
    return FFX_OK;
}

void cbRegCbAlloc(FfxInterface*, void*) {
}

// ---------------------------------------------------------------- creation

FfxFsr4VkFeatures QueryFeatures(VkPhysicalDevice gpu) {
    std::uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, nullptr);
    // Creation, not a frame: the extension list may come from the heap.
    auto* props = new (std::nothrow) VkExtensionProperties[count];
    bool derivatives_ext = false;
    if (props != nullptr) {
        vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, props);
        for (std::uint32_t i = 0; i < count; ++i) {
            derivatives_ext |= std::string_view{props[i].extensionName} == kDerivativesExtension;
        }
        delete[] props;
    }
    // The KHR extension reuses the NV structure and its type value; Debian's
    // headers predate the KHR names.
    VkPhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV};
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    // The structures form one chain, so a single query fills them all. Fields start as zero, so
    // anything the driver does not fill reads as unsupported.
    features.pNext = &v13;
    v13.pNext = &v12;
    v12.pNext = derivatives_ext ? &derivatives : nullptr;
    vkGetPhysicalDeviceFeatures2(gpu, &features);
    // Filled by position: a member added to or moved in FfxFsr4VkFeatures needs the same change
    // here.
    return {v12.shaderFloat16 == VK_TRUE,
            v12.shaderInt8 == VK_TRUE,
            v13.shaderIntegerDotProduct == VK_TRUE,
            derivatives_ext && derivatives.computeDerivativeGroupLinear == VK_TRUE,
            features.features.shaderInt16 == VK_TRUE,
            features.features.shaderStorageImageExtendedFormats == VK_TRUE,
            features.features.shaderStorageImageWriteWithoutFormat == VK_TRUE};
}

// No fallback paths exist in this provider, so one missing feature is enough for Build to give up.
bool AllPresent(const FfxFsr4VkFeatures& f) {
    return f.shader_float16 && f.shader_int8 && f.shader_integer_dot_product &&
           f.compute_derivatives && f.shader_int16 && f.storage_image_extended_formats &&
           f.storage_image_write_without_format;
}

// The shared sampler filters linearly, which a format must support explicitly, so sampling support
// alone is not enough.
VkResult CheckFormats(VkPhysicalDevice gpu) {
    constexpr VkFormatFeatureFlags kNeed =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    for (const VkFormat format :
         {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT}) {
        VkFormatProperties props;
        vkGetPhysicalDeviceFormatProperties(gpu, format, &props);
        if ((props.optimalTilingFeatures & kNeed) != kNeed) {
            return VK_ERROR_FORMAT_NOT_SUPPORTED;
        }
    }
    return VK_SUCCESS;
}

// Makes the context independent of the caller's memory. The copy is released with free in
// DestroyContext, so it has to come from malloc.
VkResult CopyBlob(const void* data, std::uint64_t size, void** out, std::uint64_t* out_size) {
    // Pointer and size must be given together or not at all. With neither, the call succeeds and
    // leaves the outputs as they were, which is null and zero in a new context.
    if ((data == nullptr) != (size == 0)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (data == nullptr) {
        return VK_SUCCESS;
    }
    *out = std::malloc(size);
    if (*out == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    std::memcpy(*out, data, size);
    *out_size = size;
    return VK_SUCCESS;
}

// Copies the code of each kind supplied and checks it at once, so bad code fails at context
// creation instead of at pipeline creation. An absent kind passes here, and cbCreateBackendCtx
// decides whether it was needed.
VkResult CopyShaders(Context& c, const FfxFsr4VkContextDescription& d) {
    for (std::uint32_t kind = 0; kind < kFsr4ShaderKinds; ++kind) {
        const FfxFsr4VkShader& s = d.shaders[kind];
        if (s.code == nullptr) {
            if (s.size != 0) {
                return VK_ERROR_INVALID_SHADER_NV;
            }
            continue;
        }
        if (s.size == 0 || s.size % 4 != 0) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        void* copy = nullptr;
        std::uint64_t size = 0;
        if (const VkResult r = CopyBlob(s.code, s.size, &copy, &size); r != VK_SUCCESS) {
            return r;
        }
        // Stored before the reflection check, so that a failure there still leaves the copy where
        // DestroyContext frees it.
        c.shaders[kind] = {static_cast<std::uint32_t*>(copy), size, s.entry_point};
        if (const VkResult r = ffxFsr4VkReflect(kind, c.shaders[kind].code, size, nullptr);
            r != VK_SUCCESS) {
            return r;
        }
    }
    return VK_SUCCESS;
}

// Creates the sampler, the optional query pool, the ring and the descriptor pools. It returns at
// the first failure and leaves the clean-up to DestroyContext.
VkResult CreateDeviceObjects(Context& c) {
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.maxLod = 1000.0f;
    VkResult r = vkCreateSampler(c.device, &sampler, c.allocator, &c.sampler);
    if (r != VK_SUCCESS) {
        return r;
    }
    if (SwitchOn("VELKO_FSR4_PROFILE")) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(c.physical_device, &props);
        c.timestamp_period = props.limits.timestampPeriod;
        VkQueryPoolCreateInfo query{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        query.queryType = VK_QUERY_TYPE_TIMESTAMP;
        query.queryCount = kQueriesPerSlot * kFrameSlots;
        // Profiling is a convenience, so a failure here just leaves it off. The other code tests
        // query_pool before using it.
        if (vkCreateQueryPool(c.device, &query, c.allocator, &c.query_pool) != VK_SUCCESS) {
            c.query_pool = VK_NULL_HANDLE;
        }
    }
    r = MakeBuffer(c, kRingSize,
                   VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                   &c.ring, &c.ring_memory, &c.ring_memory_size);
    if (r != VK_SUCCESS) {
        return r;
    }
    void* mapped = nullptr;
    // Stays mapped for the life of the context. Coherent memory lets cbStageCbuf write with a
    // plain memcpy and no flush.
    r = vkMapMemory(c.device, c.ring_memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (r != VK_SUCCESS) {
        return r;
    }
    c.ring_mapped = static_cast<std::uint8_t*>(mapped);
    // Counted for 64 sets: 64 times 21 sampled images is 1344 and 64 times 13 storage images is
    // 832, after the limits in WriteFullKind.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024},
                                          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1344},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 832}};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool.maxSets = 64;
    pool.poolSizeCount = static_cast<std::uint32_t>(std::size(sizes));
    pool.pPoolSizes = sizes;
    for (VkDescriptorPool& p : c.pools) {
        if ((r = vkCreateDescriptorPool(c.device, &pool, c.allocator, &p)) != VK_SUCCESS) {
            p = VK_NULL_HANDLE;
            return r;
        }
    }
    return VK_SUCCESS;
}

// Also cleans up after a failed Build, so each handle is tested and then cleared. It does not wait
// for the GPU: after normal use the device must already have finished with these objects.
void DestroyContext(Context& c) {
    c.job_count = 0;
    DestroyPipelines(c);
    for (ShaderCopy& s : c.shaders) {
        std::free(s.code);
        s = {};
    }
    std::free(c.initializer);
    std::free(c.pre_weights);
    c.initializer = c.pre_weights = nullptr;
    ReleaseResources(c);
    if (c.ring_mapped) {
        vkUnmapMemory(c.device, c.ring_memory);
        c.ring_mapped = nullptr;
    }
    if (c.ring) {
        vkDestroyBuffer(c.device, c.ring, c.allocator);
    }
    if (c.ring_memory) {
        vkFreeMemory(c.device, c.ring_memory, c.allocator);
    }
    c.ring = VK_NULL_HANDLE;
    c.ring_memory = VK_NULL_HANDLE;
    for (VkDescriptorPool& p : c.pools) {
        if (p) {
            vkDestroyDescriptorPool(c.device, p, c.allocator);
        }
        p = VK_NULL_HANDLE;
    }
    for (FrameSlot& s : c.slots) {
        s = {};
    }
    c.open_slot = -1;
    if (c.query_pool) {
        vkDestroyQueryPool(c.device, c.query_pool, c.allocator);
    }
    if (c.sampler) {
        vkDestroySampler(c.device, c.sampler, c.allocator);
    }
    c.query_pool = VK_NULL_HANDLE;
    c.sampler = VK_NULL_HANDLE;
}

// Checks features and formats first, so an unsuitable device is turned away before memory is
// copied or objects are made.
VkResult Build(Context& c, const FfxFsr4VkContextDescription& d) {
    c.features =
        g_feature_probe ? g_feature_probe(d.physical_device) : QueryFeatures(d.physical_device);
    if (!AllPresent(c.features)) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    if (const VkResult r = CheckFormats(d.physical_device); r != VK_SUCCESS) {
        return r;
    }
    if (const VkResult r = CopyShaders(c, d); r != VK_SUCCESS) {
        return r;
    }
    if (const VkResult r = CopyBlob(d.model_initializer, d.model_initializer_size, &c.initializer,
                                    &c.initializer_size);
        r != VK_SUCCESS) {
        return r;
    }
    if (const VkResult r = CopyBlob(d.pre_pass_weights, d.pre_pass_weights_size, &c.pre_weights,
                                    &c.pre_weights_size);
        r != VK_SUCCESS) {
        return r;
    }
    return CreateDeviceObjects(c);
}

} // namespace

void ffxFsr4VkSetFeatureProbeForTesting(FfxFsr4VkFeatureProbe probe) {
    g_feature_probe = probe;
}

// Null is allowed and means the idle wait takes no lock. The mutex has to be the one the
// application holds while submitting, or the wait could still race a submission.
void ffxFsr4VkSetSubmitMutex(FfxInterface* iface, std::mutex* mutex) {
    if (Context* c = Ctx(iface)) {
        c->submit_mutex = mutex;
    }
}

} // namespace Ffx

using namespace Ffx;

std::uint64_t ffxFsr4VkGetScratchMemorySize() {
    return kFsr4ScratchSize;
}

// Builds the provider in the scratch block and fills in the callback table. The output is emptied
// before the remaining checks, so after a failure it holds no callbacks that could be called by
// mistake.
VkResult ffxFsr4VkCreateContext(const FfxFsr4VkContextDescription* d, FfxInterface* out) {
    if (d == nullptr || out == nullptr || d->scratch == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *out = {};
    // The context is built in place: the block must also be aligned for it.
    if (d->scratch_size < kFsr4ScratchSize || d->device == VK_NULL_HANDLE ||
        d->physical_device == VK_NULL_HANDLE ||
        reinterpret_cast<std::uintptr_t>(d->scratch) % alignof(Context) != 0) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Zeroed memory makes each handle null and each count zero, which is what DestroyContext
    // depends on when Build stops halfway.
    std::memset(d->scratch, 0, sizeof(Context));
    Context& c = *new (d->scratch) Context{};
    c.device = d->device;
    c.physical_device = d->physical_device;
    c.allocator = d->allocator;
    // Zero would mean that slot 0 is open, so the empty value has to be set by hand before
    // anything can fail.
    c.open_slot = -1;
    if (const VkResult r = Build(c, *d); r != VK_SUCCESS) {
        DestroyContext(c);
        *out = {};
        return r;
    }
    *out = {cbGetSDKVersion,
            cbGetEffectGpuMemUsage,
            cbCreateBackendCtx,
            cbGetDeviceCaps,
            cbDestroyBackendCtx,
            cbCreateRes,
            cbRegisterRes,
            cbGetRes,
            cbUnregisterRes,
            cbRegStaticRes,
            cbGetResDesc,
            cbDestroyRes,
            cbMapRes,
            cbUnmapRes,
            cbStageCbuf,
            cbCreatePipeline,
            cbDestroyPipeline,
            cbScheduleJob,
            cbExecuteJobs,
            cbSwapChain,
            cbRegCbAlloc,
            d->scratch,
            static_cast<std::size_t>(d->scratch_size),
            &c};
    return VK_SUCCESS;
}

// Takes the context apart but leaves the scratch block to the caller, who allocated it. The
// interface is cleared, so a second call finds no context and does nothing.
void ffxFsr4VkDestroyContext(FfxInterface* iface) {
    if (Context* c = Ctx(iface)) {
        DestroyContext(*c);
        c->~Context();
        *iface = {};
    }
}

// Opens the first slot that is not busy for the constants and jobs of one frame. Call it before
// staging constants, with frame numbers that rise, since retiring compares them.
VkResult ffxFsr4VkBeginFrame(FfxInterface* iface, std::uint64_t frame_index) {
    Context* c = Ctx(iface);
    if (c == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // One frame may be open at a time. The earlier one must have been executed or retired first.
    if (c->open_slot >= 0) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (std::uint32_t s = 0; s < 3; ++s) {
        if (c->slots[s].busy) {
            continue;
        }
        if (!c->pools[s] || vkResetDescriptorPool(c->device, c->pools[s], 0) != VK_SUCCESS) {
            return VK_ERROR_DEVICE_LOST;
        }
        // Resets the constant count to zero, so the frame writes its part of the ring from the
        // start, and marks the slot busy.
        c->slots[s] = {frame_index, 0, 1};
        c->slot_stamps[s] = 0;
        c->open_slot = static_cast<std::int32_t>(s);
        return VK_SUCCESS;
    }
    // The value 1 is VK_NOT_READY: all three slots are still in flight. It is no error code, and
    // the caller can retire a finished frame and try again.
    return static_cast<VkResult>(1);
}

// Tells the provider that the GPU has finished all frames up to and including frame_index. Slots,
// descriptor sets and staging buffers of those frames are reused or released on that promise
// alone.
VkResult ffxFsr4VkRetireFrame(FfxInterface* iface, std::uint64_t frame_index) {
    Context* c = Ctx(iface);
    if (c == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (c->open_slot >= 0) {
        // With frame 7 open, retiring frame 6 is refused, so older frames are retired before the
        // next one begins. Retiring 7 itself is allowed and gives up the open frame.
        if (frame_index < c->slots[c->open_slot].frame_index) {
            return VK_ERROR_VALIDATION_FAILED_EXT;
        }
        c->open_slot = -1;
    }
    for (std::uint32_t s = 0; s < 3; ++s) {
        if (!c->slots[s].busy || c->slots[s].frame_index > frame_index) {
            continue;
        }
        // Has to come before the slot is cleared, because it needs the stamp count that is reset a
        // few lines below.
        CollectProfile(*c, s);
        if (!c->pools[s] || vkResetDescriptorPool(c->device, c->pools[s], 0) != VK_SUCCESS) {
            return VK_ERROR_DEVICE_LOST;
        }
        c->slots[s] = {};
        c->slot_stamps[s] = 0;
    }
    // The last upload moves into the gap, so the index stays put after a removal and the moved
    // entry is examined next. Uploads not yet recorded are kept.
    for (std::uint32_t i = 0; i < c->upload_count;) {
        Upload& u = c->uploads[i];
        if (u.submitted && u.frame_index <= frame_index) {
            ReleaseUpload(*c, u);
            u = c->uploads[--c->upload_count];
            c->uploads[c->upload_count] = {};
        } else {
            ++i;
        }
    }
    return VK_SUCCESS;
}

// Declares the layout an image is in when its frame starts and the one it must be left in. The
// state is copied, keyed by view, and used by cbRegisterRes.
VkResult ffxFsr4VkSetExternalImageState(FfxInterface* iface, const FfxFsr4VkImageState* state) {
    Context* c = Ctx(iface);
    if (c == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The size member guards against a caller built with a different structure. Stage masks of
    // zero are not valid in the barriers made from this, and Vulkan forbids a transition into the
    // undefined or preinitialized layout.
    if (state == nullptr || state->size != sizeof(FfxFsr4VkImageState) || !state->image ||
        !state->view || state->current_stage == 0 || state->final_stage == 0 ||
        state->final_layout == VK_IMAGE_LAYOUT_UNDEFINED ||
        state->final_layout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    // A known view replaces its old entry, so declaring the same image in each frame takes no
    // further space. Up to eight different views fit.
    for (std::uint32_t i = 0; i < c->external_count; ++i) {
        if (c->external[i].view == state->view) {
            c->external[i] = *state;
            return VK_SUCCESS;
        }
    }
    if (c->external_count >= kMaxExternalImages) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    c->external[c->external_count++] = *state;
    return VK_SUCCESS;
}

// Returns the context's own copy, which stays valid until the context is destroyed and must not be
// freed by the caller. Without a context, or when no data was supplied, the pointer is null and
// the size 0.
const void* ffxFsr4VkGetModelInitializer(FfxInterface* iface, std::uint64_t* size) {
    const Context* c = Ctx(iface);
    if (size != nullptr) {
        *size = c ? c->initializer_size : 0;
    }
    return c ? c->initializer : nullptr;
}

// Follows the same ownership rule as the model initializer. The size pointer may be null if the
// caller does not want the length.
const void* ffxFsr4VkGetPrePassWeights(FfxInterface* iface, std::uint64_t* size) {
    const Context* c = Ctx(iface);
    if (size != nullptr) {
        *size = c ? c->pre_weights_size : 0;
    }
    return c ? c->pre_weights : nullptr;
}

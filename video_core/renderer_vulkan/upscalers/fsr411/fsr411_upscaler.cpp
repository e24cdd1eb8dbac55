/*
 * Replays a fixed sequence of compute passes, loaded as SPIR-V files from a folder, into the
 * caller's command buffer. Record checks the sizes, rebuilds everything through Create when the
 * output size or variant changed, uploads the initial data once, writes the frame's constants into
 * one slot of a ring of eight, and then binds and dispatches the passes with a barrier after each.
 * Resource names found by reflection decide what a binding gets. Nothing here waits for the GPU,
 * so the caller must make sure that a reused slot, or the old objects on a rebuild, are no longer
 * in use.
 */
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_upscaler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_reflect.h"
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_tables.h"

namespace Fsr411 {
namespace {

constexpr std::uint32_t kSpirvMagic = 0x07230203;
// One timestamp before the first pass and one after each of the 29 passes.
constexpr std::uint32_t kQueriesPerSlot = 30;
constexpr std::uint32_t kProfileFrames = 300;
constexpr std::uint32_t kConstantBlocksPerSlot = 4;

// Where a reflected name is bound; resolved once when a pass is loaded.
enum class Res {
    // The order carries meaning: Scratch to TensorSizes must stay together for IsBufferResource,
    // and Image0 to Image4 must stay in step with the images array, because Describe gets the
    // index by subtraction. Images 6 and 7 have cases of their own, as there is no Image5 and the
    // difference would be one too low.
    Depth,
    Motion,
    Color,
    Output,
    MlsrOutput,
    AutoExposureRead,
    Image0,
    Image1,
    Image2,
    Image3,
    Image4,
    Image6,
    Image7,
    Scratch,
    Initializer,
    MainBlock,
    SpdBlock,
    RcasBlock,
    TensorSizes,
    Unknown,
};
struct NamedResource {
    std::string_view name;
    Res res;
};
// Several names can share an image, so that it can be written under its rw_ name and read under
// its r_ name. A name must match exactly once Reflect has stripped its suffix.
constexpr std::array<NamedResource, 22> kResources{{
    {"r_depth", Res::Depth},
    {"r_velocity", Res::Motion},
    {"r_input_color", Res::Color},
    {"r_recurrent_0", Res::Image0},
    {"rw_recurrent_0", Res::Image0},
    {"r_history_color", Res::Image1},
    {"rw_history_color", Res::Image1},
    {"r_reprojected_color", Res::Image2},
    {"rw_reprojected_color", Res::Image2},
    {"r_auto_exposure_texture", Res::AutoExposureRead},
    {"rw_auto_exposure_texture", Res::Image4},
    {"rw_spd_global_atomic", Res::Image6},
    {"rw_autoexp_mip_5", Res::Image7},
    {"rw_mlsr_output_color", Res::MlsrOutput},
    {"r_rcas_input", Res::Image3},
    {"rw_rcas_output", Res::Output},
    {"ScratchBuffer", Res::Scratch},
    {"InitializerBuffer", Res::Initializer},
    {"MLSR_Optimized_Constants", Res::MainBlock},
    {"AutoExposureSPDConstants", Res::SpdBlock},
    {"cbRCAS", Res::RcasBlock},
    {"CsTensorSizes", Res::TensorSizes},
}};

// An unmatched name isn't an error yet. For a sampler it doesn't matter, as BindPass skips those;
// for another binding, BindPass fails when the pass is first bound.
Res Lookup(std::string_view name) {
    for (const NamedResource& r : kResources) {
        if (r.name == name) {
            return r.res;
        }
    }
    return Res::Unknown;
}

bool IsBufferResource(Res res) {
    return res >= Res::Scratch && res <= Res::TensorSizes;
}
bool IsImageType(std::uint32_t type) {
    return type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE || type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
}
bool IsBufferType(std::uint32_t type) {
    return type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}

struct ImageSpec {
    VkFormat format;
    bool tile16;                 // ceil(W/16) x ceil(H/16)
    std::uint32_t width, height; // fixed size when not zero
};
// Indexed like Impl::images. A size of zero without tile16 means the output size; MakeResources
// works out the extents.
constexpr std::array<ImageSpec, 8> kImages{{
    {VK_FORMAT_R8G8B8A8_UNORM, false, 0, 0},
    {VK_FORMAT_R16G16B16A16_SFLOAT, false, 0, 0},
    {VK_FORMAT_R16G16B16A16_SFLOAT, false, 0, 0},
    {VK_FORMAT_R16G16B16A16_SFLOAT, false, 0, 0},
    {VK_FORMAT_R32_SFLOAT, false, 2, 1},
    {VK_FORMAT_R32_SFLOAT, false, 2, 1},
    {VK_FORMAT_R32_UINT, false, 1, 1},
    {VK_FORMAT_R32_SFLOAT, true, 0, 0},
}};

} // namespace

// Opening at the end makes tellg return the file size. An empty file reads successfully, so
// callers check the size themselves.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        return false;
    }
    const std::streamoff size = file.tellg();
    if (size < 0) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), size);
    return !file.fail();
}

// Owns the Vulkan objects it makes, while the device, the command buffer and the frame's views
// belong to the caller. The handles start out null, so Destroy can clear up after a Create that
// stopped halfway.
struct Upscaler::Impl {
    struct Pass {
        Reflection reflection;
        std::vector<Res> resources; // per binding
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
    };
    struct Img {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    struct Buf {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        std::uint64_t size = 0;
        void* mapped = nullptr;
    };

    Impl(VkPhysicalDevice physical_device_, VkDevice device_, std::string folder_);
    ~Impl();

    bool Create(const std::string& variant, std::uint32_t w, std::uint32_t h, bool large);
    bool LoadPass(std::size_t index);
    bool MakeImage(Img& img, VkFormat format, std::uint32_t w, std::uint32_t h);
    bool MakeBuffer(Buf& buf, std::uint64_t size, VkBufferUsageFlags usage, bool host);
    void Upload(VkCommandBuffer cmd);
    void Destroy();
    bool Record(const Frame& frame);
    void CollectProfile(std::uint32_t slot);
    // The render size plays no part, since no image or buffer here depends on it, so a change of
    // render size alone costs no rebuild. The variant is the tier plus the ultra flag, such as
    // "t1080_m0", and doubles as the folder name.
    bool NeedsCreate(const Frame& frame) const {
        const std::uint32_t w = frame.output.width, h = frame.output.height;
        return !created || w != output_width || h != output_height ||
               variant != std::string(Tier(w, h)) + (frame.ultra ? "_m1" : "_m0");
    }

    bool CreateSampler();
    bool MakeResources(bool large);
    void FillStaging();
    void WriteConstants(std::uint32_t slot, const BlockInput& in);
    bool BindPass(std::size_t index, const Frame& frame, std::uint32_t slot);
    bool Describe(Res res, const Frame& frame, std::uint32_t slot, std::uint32_t type,
                  VkDescriptorImageInfo& image, VkDescriptorBufferInfo& buffer) const;
    std::int32_t MemoryType(std::uint32_t allowed, VkMemoryPropertyFlags want) const;
    // Memory for an image or buffer with these requirements; the error text
    // set when there is none.
    bool Allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags want,
                  VkDeviceMemory& memory);

    VkPhysicalDevice physical_device;
    VkDevice device;
    std::string folder;
    std::string error;
    VkPhysicalDeviceMemoryProperties memory_properties{};
    std::uint64_t constant_alignment = 256;
    PFN_vkCmdPushDescriptorSetKHR push = nullptr;
    std::string variant;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    bool created = false;
    bool uploaded = false;
    std::array<Pass, kPassCount> passes;
    VkSampler sampler = VK_NULL_HANDLE;
    // Numbered as in kImages; 4 takes the computed exposure and 5 holds a constant 1 for frames
    // without it.
    std::array<Img, 8> images;
    // In order: scratch, initializer, staging copy of the initializer, ring of constants, tensor
    // sizes.
    std::array<Buf, 5> buffers;
    std::vector<std::uint8_t> initializer;
    std::uint64_t frame_counter = 0;
    // Back to 0 after a rebuild, so the first frame's block carries 0 as its previous value.
    float previous_pre_exposure = 0.0f;
    VkQueryPool query_pool = VK_NULL_HANDLE;
    double timestamp_period = 1.0;
    // Passes dispatched in the slot's last frame; 0 means there is nothing to collect.
    std::array<std::uint32_t, kFrameSlots> slot_counts{};
    // Pass index behind each timestamp, needed because skipped passes leave no gap in the queries.
    std::array<std::array<std::uint8_t, kPassCount>, kFrameSlots> slot_passes{};
    std::array<double, kPassCount> pass_ms{};
    std::uint64_t profiled_frames = 0;

    // Reused per pass: sized at creation, so frames allocate nothing.
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorImageInfo> image_infos;
    std::vector<VkDescriptorBufferInfo> buffer_infos;
};

Upscaler::Impl::Impl(VkPhysicalDevice physical_device_, VkDevice device_, std::string folder_)
    : physical_device{physical_device_}, device{device_}, folder{std::move(folder_)} {
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory_properties);
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical_device, &props);
    // Vulkan's limit is a power of two, so the larger of the two values is a multiple of both. The
    // largest block has 104 bytes, so each one fits into a step of its own.
    constant_alignment = std::max<std::uint64_t>(256, props.limits.minUniformBufferOffsetAlignment);
    timestamp_period = props.limits.timestampPeriod;
    // Null when the device was made without the extension; Create then refuses.
    push = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
        vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
    // Profiling is asked for by a value that starts with 1, read once per Impl. A query pool that
    // can't be made just turns it off.
    const char* profile = std::getenv("TARVEX_FSR4_PROFILE");
    if (profile != nullptr && profile[0] == '1') {
        VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = kFrameSlots * kQueriesPerSlot;
        if (vkCreateQueryPool(device, &info, nullptr, &query_pool) != VK_SUCCESS) {
            query_pool = VK_NULL_HANDLE;
        }
    }
}

Upscaler::Impl::~Impl() {
    Destroy();
    if (query_pool != VK_NULL_HANDLE) {
        vkDestroyQueryPool(device, query_pool, nullptr);
    }
}

// Bit i of allowed stands for memory type i. The first type that has all the wanted flags wins,
// and -1 means there is none.
std::int32_t Upscaler::Impl::MemoryType(std::uint32_t allowed, VkMemoryPropertyFlags want) const {
    for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) != 0 &&
            (memory_properties.memoryTypes[i].propertyFlags & want) == want) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

bool Upscaler::Impl::CreateSampler() {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.maxLod = 1000.0f;
    if (vkCreateSampler(device, &info, nullptr, &sampler) != VK_SUCCESS) {
        sampler = VK_NULL_HANDLE;
        error = "sampler creation failed";
        return false;
    }
    return true;
}

// The order matters: the variant names the folder that LoadPass reads, the sampler must exist
// before the set layouts take it as immutable, and the output size feeds MakeResources and
// FillStaging. A failure returns with parts already made, which Record hands to Destroy. variant_
// must not refer to the member variant, since the first step clears it.
bool Upscaler::Impl::Create(const std::string& variant_, std::uint32_t w, std::uint32_t h,
                            bool large) {
    Destroy();
    if (push == nullptr) {
        error = "VK_KHR_push_descriptor is required";
        return false;
    }
    variant = variant_;
    output_width = w;
    output_height = h;
    if (!CreateSampler()) {
        return false;
    }
    std::size_t most_bindings = 0;
    for (std::size_t i = 0; i < kPassCount; ++i) {
        if (!LoadPass(i)) {
            return false;
        }
        most_bindings = std::max(most_bindings, passes[i].reflection.bindings.size());
    }
    const std::string path = folder + "/" + variant + "/initializer.bin";
    // The exact size is required because FillStaging and Upload copy kInitializerSize bytes
    // without asking again.
    if (!ReadFile(path, initializer) || initializer.size() != kInitializerSize) {
        error = "missing or wrong " + path;
        return false;
    }
    if (!MakeResources(large)) {
        return false;
    }
    FillStaging();
    // Sized for the pass with the most bindings. The writes point into the two info arrays, which
    // must therefore not grow while a pass is being bound.
    writes.resize(most_bindings);
    image_infos.resize(most_bindings);
    buffer_infos.resize(most_bindings);
    created = true;
    previous_pre_exposure = 0.0f;
    return true;
}

bool Upscaler::Impl::MakeResources(bool large) {
    for (std::size_t i = 0; i < kImages.size(); ++i) {
        const ImageSpec& s = kImages[i];
        // Tile counts are rounded up, so 1080 rows give (1080 + 15) / 16 = 68.
        const std::uint32_t w = s.width != 0 ? s.width
                                : s.tile16   ? (output_width + 15) / 16
                                             : output_width;
        const std::uint32_t h = s.height != 0 ? s.height
                                : s.tile16    ? (output_height + 15) / 16
                                              : output_height;
        if (!MakeImage(images[i], s.format, w, h)) {
            return false;
        }
    }
    constexpr VkBufferUsageFlags storage =
        VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // The chain stops at the first failure. The device-local buffers are filled by commands in
    // Upload, the host-visible ones by the CPU. With 256-byte alignment the ring takes 8 * 4 * 256
    // = 8192 bytes.
    return MakeBuffer(buffers[0], large ? kScratchSize2160 : kScratchSize1080, storage, false) &&
           MakeBuffer(buffers[1], kInitializerSize, storage, false) &&
           MakeBuffer(buffers[2], kInitializerSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true) &&
           MakeBuffer(buffers[3], kFrameSlots * kConstantBlocksPerSlot * constant_alignment,
                      VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true) &&
           MakeBuffer(buffers[4], 512, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
}

// Writes straight into mapped memory, so MakeResources must have succeeded. The initializer
// reaches its device-local buffer later, when Upload records the copy, while shaders read the
// tensor sizes from this buffer directly.
void Upscaler::Impl::FillStaging() {
    std::memcpy(buffers[2].mapped, initializer.data(), kInitializerSize);
    const auto sizes = TensorSizes(output_width, output_height);
    std::memcpy(buffers[4].mapped, sizes.data(), sizes.size());
}

// Turns one SPIR-V file into a pipeline. The names are resolved to Res values here, so that
// binding a pass in each frame needs no string lookups.
bool Upscaler::Impl::LoadPass(std::size_t index) {
    Pass& pass = passes[index];
    const std::string path = folder + "/" + variant + "/" + std::string(kPasses[index]) + ".spv";
    std::vector<std::uint8_t> bytes;
    if (!ReadFile(path, bytes) || bytes.size() % 4 != 0) {
        error = "missing " + path + " (see the README on FSR 4 assets)";
        return false;
    }
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    // A module needs its five-word header, 20 bytes, so 16 or fewer can't be one. The size is
    // tested first because words may be empty.
    if (bytes.size() <= 16 || words[0] != kSpirvMagic) {
        error = path + ": not SPIR-V";
        return false;
    }
    std::string reflect_error;
    if (!Reflect(words, pass.reflection, reflect_error)) {
        error = path + ": " + reflect_error;
        return false;
    }
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    pass.resources.clear();
    for (const Binding& b : pass.reflection.bindings) {
        const auto type = static_cast<VkDescriptorType>(b.type);
        // A sampler is built into the layout as immutable, so no write is ever pushed for it.
        layout_bindings.push_back({b.binding, type, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                   type == VK_DESCRIPTOR_TYPE_SAMPLER ? &sampler : nullptr});
        pass.resources.push_back(Lookup(b.name));
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Push descriptors are recorded into the command buffer itself, so there is no descriptor pool
    // to size or recycle.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = static_cast<std::uint32_t>(layout_bindings.size());
    set_info.pBindings = layout_bindings.data();
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = bytes.size();
    module_info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    bool made =
        vkCreateDescriptorSetLayout(device, &set_info, nullptr, &pass.set_layout) == VK_SUCCESS;
    if (made) {
        VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &pass.set_layout;
        made = vkCreatePipelineLayout(device, &layout_info, nullptr, &pass.layout) == VK_SUCCESS;
    }
    made = made && vkCreateShaderModule(device, &module_info, nullptr, &module) == VK_SUCCESS;
    if (!made) {
        error = path + ": layout or module creation failed";
        return false;
    }
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = pass.reflection.entry.c_str();
    info.layout = pass.layout;
    const VkResult result =
        vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pass.pipeline);
    // The pipeline no longer needs the module once the call has returned, whether it worked or
    // not.
    vkDestroyShaderModule(device, module, nullptr);
    if (result != VK_SUCCESS) {
        pass.pipeline = VK_NULL_HANDLE;
        error = path + ": pipeline creation failed (" + std::to_string(result) + ")";
        return false;
    }
    return true;
}

bool Upscaler::Impl::MakeImage(Img& img, VkFormat format, std::uint32_t w, std::uint32_t h) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {w, h, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &info, nullptr, &img.image) != VK_SUCCESS) {
        img.image = VK_NULL_HANDLE;
        error = "image creation failed";
        return false;
    }
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(device, img.image, &req);
    if (!Allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, img.memory)) {
        return false;
    }
    if (vkBindImageMemory(device, img.image, img.memory, 0) != VK_SUCCESS) {
        return false;
    }
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = img.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(device, &view, nullptr, &img.view) != VK_SUCCESS) {
        img.view = VK_NULL_HANDLE;
        error = "image view creation failed";
        return false;
    }
    return true;
}

bool Upscaler::Impl::Allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags want,
                              VkDeviceMemory& memory) {
    const std::int32_t type = MemoryType(req.memoryTypeBits, want);
    if (type < 0) {
        error = "no memory type";
        return false;
    }
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = static_cast<std::uint32_t>(type);
    if (vkAllocateMemory(device, &alloc, nullptr, &memory) != VK_SUCCESS) {
        memory = VK_NULL_HANDLE;
        error = "out of memory";
        return false;
    }
    return true;
}

bool Upscaler::Impl::MakeBuffer(Buf& buf, std::uint64_t size, VkBufferUsageFlags usage, bool host) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(device, &info, nullptr, &buf.buffer) != VK_SUCCESS) {
        buf.buffer = VK_NULL_HANDLE;
        error = "buffer creation failed";
        return false;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(device, buf.buffer, &req);
    // Host-visible memory is also asked to be coherent, so CPU writes through mapped need no
    // flush. Such a buffer stays mapped until its memory is freed.
    const VkMemoryPropertyFlags want =
        host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
             : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (!Allocate(req, want, buf.memory)) {
        return false;
    }
    if (vkBindBufferMemory(device, buf.buffer, buf.memory, 0) != VK_SUCCESS) {
        return false;
    }
    buf.size = size;
    if (host && vkMapMemory(device, buf.memory, 0, VK_WHOLE_SIZE, 0, &buf.mapped) != VK_SUCCESS) {
        buf.mapped = nullptr;
        error = "map failed";
        return false;
    }
    return true;
}

// Gives the new images and buffers their first contents. UNDEFINED as the old layout drops
// whatever the memory held, and the images then stay in GENERAL, the layout Describe names for
// each view.
void Upscaler::Impl::Upload(VkCommandBuffer cmd) {
    constexpr VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    std::array<VkImageMemoryBarrier, 8> barriers{};
    for (std::size_t i = 0; i < images.size(); ++i) {
        VkImageMemoryBarrier& b = barriers[i];
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = images[i].image;
        b.subresourceRange = range;
    }
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         0, nullptr, 0, nullptr, 8, barriers.data());
    const VkClearColorValue zero{};
    const VkClearColorValue one{{1.0f, 1.0f, 1.0f, 1.0f}};
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Image 5 is the exposure that passes read when auto exposure is off, hence 1 rather than
        // 0.
        vkCmdClearColorImage(cmd, images[i].image, VK_IMAGE_LAYOUT_GENERAL, i == 5 ? &one : &zero,
                             1, &range);
    }
    vkCmdFillBuffer(cmd, buffers[0].buffer, 0, VK_WHOLE_SIZE, 0);
    const VkBufferCopy copy{0, 0, kInitializerSize};
    vkCmdCopyBuffer(cmd, buffers[2].buffer, buffers[1].buffer, 1, &copy);
    // Makes the clears, the fill and the copy visible to the compute passes that follow.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         0, 1, &barrier, 0, nullptr, 0, nullptr);
    // This is set when the commands are recorded, not when they run, so this command buffer must
    // be submitted ahead of the ones recorded later.
    uploaded = true;
}

// Also works on a half-built or empty Impl: passes and sampler are tested, and Vulkan ignores null
// handles in the calls for images, buffers and memory. The GPU must be done with the objects. The
// frame counter, the query pool and the error text are left alone, so Record can still report why
// Create failed.
void Upscaler::Impl::Destroy() {
    for (Pass& pass : passes) {
        if (pass.pipeline != VK_NULL_HANDLE) {
            vkDestroyPipeline(device, pass.pipeline, nullptr);
        }
        if (pass.layout != VK_NULL_HANDLE) {
            vkDestroyPipelineLayout(device, pass.layout, nullptr);
        }
        if (pass.set_layout != VK_NULL_HANDLE) {
            vkDestroyDescriptorSetLayout(device, pass.set_layout, nullptr);
        }
        // A fresh Pass also empties the reflection, which the next Reflect would otherwise add to.
        pass = Pass{};
    }
    // Goes after the set layouts, which hold it as an immutable sampler.
    if (sampler != VK_NULL_HANDLE) {
        vkDestroySampler(device, sampler, nullptr);
        sampler = VK_NULL_HANDLE;
    }
    slot_counts.fill(0);
    for (Img& img : images) {
        vkDestroyImageView(device, img.view, nullptr);
        vkDestroyImage(device, img.image, nullptr);
        vkFreeMemory(device, img.memory, nullptr);
        img = Img{};
    }
    for (Buf& buf : buffers) {
        vkDestroyBuffer(device, buf.buffer, nullptr);
        vkFreeMemory(device, buf.memory, nullptr);
        buf = Buf{};
    }
    created = false;
    uploaded = false;
    variant.clear();
}

// Slot 3 with a 256-byte alignment starts at 3 * 4 * 256 = 3072, with the spd block at 3328 and
// the rcas block at 3584; Describe must use the same offsets. The memory is overwritten in place,
// so the GPU must have finished the frame that used this slot eight frames earlier.
void Upscaler::Impl::WriteConstants(std::uint32_t slot, const BlockInput& in) {
    auto* base = static_cast<std::uint8_t*>(buffers[3].mapped) +
                 std::uint64_t{slot} * kConstantBlocksPerSlot * constant_alignment;
    const auto main = MainBlock(in);
    const auto spd = SpdBlock(in);
    const auto rcas = RcasBlock(in);
    std::memcpy(base, main.data(), main.size());
    std::memcpy(base + constant_alignment, spd.data(), spd.size());
    std::memcpy(base + 2 * constant_alignment, rcas.data(), rcas.size());
}

// Fills image or buffer, depending on res, and BindPass uses the one that fits. The result is
// false for an unknown name or a descriptor type that doesn't suit the resource, which catches a
// shader that declares a known name as the wrong kind.
bool Upscaler::Impl::Describe(Res res, const Frame& f, std::uint32_t slot, std::uint32_t type,
                              VkDescriptorImageInfo& image, VkDescriptorBufferInfo& buffer) const {
    if (IsBufferResource(res) ? !IsBufferType(type) : !IsImageType(type)) {
        return false;
    }
    const std::uint64_t block = std::uint64_t{slot} * kConstantBlocksPerSlot * constant_alignment;
    // The caller's images must be in GENERAL as well, since each view is described with that
    // layout.
    image = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
    switch (res) {
    case Res::Depth:
        image.imageView = f.depth.view;
        break;
    case Res::Motion:
        image.imageView = f.motion.view;
        break;
    case Res::Color:
        image.imageView = f.color.view;
        break;
    case Res::Output:
        image.imageView = f.output.view;
        break;
    case Res::MlsrOutput:
        // With sharpening the result goes to image 3, which is also bound as r_rcas_input; without
        // it the pass writes the output directly.
        image.imageView = f.sharpen ? images[3].view : f.output.view;
        break;
    case Res::AutoExposureRead:
        // Record skips spd when auto exposure is off, so the constant 1 of image 5 is read
        // instead.
        image.imageView = f.auto_exposure ? images[4].view : images[5].view;
        break;
    case Res::Image0:
    case Res::Image1:
    case Res::Image2:
    case Res::Image3:
    case Res::Image4:
        image.imageView = images[static_cast<int>(res) - static_cast<int>(Res::Image0)].view;
        break;
    case Res::Image6:
        image.imageView = images[6].view;
        break;
    case Res::Image7:
        image.imageView = images[7].view;
        break;
    case Res::Scratch:
        buffer = {buffers[0].buffer, 0, buffers[0].size};
        break;
    case Res::Initializer:
        buffer = {buffers[1].buffer, 0, buffers[1].size};
        break;
    case Res::MainBlock:
        buffer = {buffers[3].buffer, block, kMainRange};
        break;
    case Res::SpdBlock:
        buffer = {buffers[3].buffer, block + constant_alignment, kSpdRange};
        break;
    case Res::RcasBlock:
        buffer = {buffers[3].buffer, block + 2 * constant_alignment, kRcasRange};
        break;
    case Res::TensorSizes:
        buffer = {buffers[4].buffer, 0, kTensorSizesRange};
        break;
    case Res::Unknown:
        return false;
    }
    return true;
}

// Writes and infos are packed by count, which falls behind b once a sampler has been skipped. The
// push records the descriptors into the command buffer, so the same arrays can be reused for the
// next pass.
bool Upscaler::Impl::BindPass(std::size_t index, const Frame& f, std::uint32_t slot) {
    const Pass& pass = passes[index];
    std::uint32_t count = 0;
    for (std::size_t b = 0; b < pass.resources.size(); ++b) {
        const Binding& binding = pass.reflection.bindings[b];
        if (binding.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
            continue;
        }
        const Res res = pass.resources[b];
        // A failure here ends Record halfway, with the earlier passes already in the command
        // buffer.
        if (!Describe(res, f, slot, binding.type, image_infos[count], buffer_infos[count])) {
            error = std::string(kPasses[index]) +
                    (res == Res::Unknown ? ": unknown resource " : ": wrong descriptor type for ") +
                    binding.name;
            return false;
        }
        VkWriteDescriptorSet& w = writes[count];
        w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstBinding = binding.binding;
        w.descriptorCount = 1;
        w.descriptorType = static_cast<VkDescriptorType>(binding.type);
        if (IsBufferResource(res)) {
            w.pBufferInfo = &buffer_infos[count];
        } else {
            w.pImageInfo = &image_infos[count];
        }
        ++count;
    }
    vkCmdBindPipeline(f.command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline);
    // Vulkan doesn't allow a push with zero writes.
    if (count != 0) {
        push(f.command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pass.layout, 0, count,
             writes.data());
    }
    return true;
}

bool Upscaler::Impl::Record(const Frame& f) {
    error.clear();
    const std::uint32_t w = f.output.width, h = f.output.height;
    const std::uint32_t rw = f.render_width, rh = f.render_height;
    // The render size may equal but not exceed the output, and the output is limited to 3840x2160,
    // the size PostGrid's larger tier is built on. Zero sizes are refused because the constant
    // blocks divide by them.
    if (rw > w || w == 0 || h == 0 || rw == 0 || rh == 0 || h > 2160 || w > 3840 || rh > h) {
        error = "unsupported size " + std::to_string(rw) + "x" + std::to_string(rh) + " -> " +
                std::to_string(w) + "x" + std::to_string(h);
        return false;
    }
    const std::string_view tier = Tier(w, h);
    if (NeedsCreate(f)) {
        const std::string wanted = std::string(tier) + (f.ultra ? "_m1" : "_m0");
        // Destroy leaves created false, so the next Record tries again from the start.
        if (!Create(wanted, w, h, tier == "t2160")) {
            Destroy();
            return false;
        }
    }
    const VkCommandBuffer cmd = f.command_buffer;
    if (!uploaded) {
        Upload(cmd);
    }
    // The mask works as a modulo because kFrameSlots is a power of two: a counter of 9 takes slot
    // 1.
    const std::uint32_t slot = static_cast<std::uint32_t>(frame_counter++ & (kFrameSlots - 1));
    // Must come before slot_counts and the slot's queries are renewed below, since it reads what
    // the slot's previous frame left.
    CollectProfile(slot);
    const std::uint32_t first_query = slot * kQueriesPerSlot;
    if (query_pool != VK_NULL_HANDLE) {
        vkCmdResetQueryPool(cmd, query_pool, first_query, kQueriesPerSlot);
        // Written at the end of the pipe, the first timestamp waits for earlier work, so that work
        // isn't charged to the first pass.
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query_pool, first_query);
    }
    // Zero, negative and NaN values fail the comparison and become 1.0.
    const float pre_exposure = f.pre_exposure > 0.0f ? f.pre_exposure : 1.0f;
    WriteConstants(slot, {w, h, rw, rh, f.jitter_x, f.jitter_y, f.mv_scale_x, f.mv_scale_y,
                          pre_exposure, previous_pre_exposure, f.sharpness, f.sharpen, f.reset});
    // Updated after WriteConstants, so that the block carries the value of the frame before.
    previous_pre_exposure = pre_exposure;
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    std::uint32_t dispatched = 0;
    for (std::size_t i = 0; i < kPassCount; ++i) {
        // Describe's choices for AutoExposureRead and MlsrOutput follow the same two flags, so the
        // tests must change together.
        if ((kPasses[i] == "spd" && !f.auto_exposure) || (kPasses[i] == "rcas" && !f.sharpen)) {
            continue;
        }
        if (!BindPass(i, f, slot)) {
            return false;
        }
        const Grid grid = DispatchGrid(i, w, h, rw, rh, passes[i].reflection.local_size[0]);
        vkCmdDispatch(cmd, grid.x, grid.y, 1);
        if (query_pool != VK_NULL_HANDLE) {
            // Without spd the first pass dispatched is prepass, so slot_passes maps query 1 to
            // pass index 1. Even with all 29 passes the last query is first_query + 29, still
            // inside the slot.
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, query_pool,
                                first_query + 1 + dispatched);
            slot_passes[slot][dispatched] = static_cast<std::uint8_t>(i);
        }
        ++dispatched;
        // Each pass may read what the one before wrote. The barrier after the last pass also
        // covers the next frame's compute reads of the history on the same queue; readers in other
        // stages need one of their own.
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                             nullptr);
    }
    slot_counts[slot] = dispatched;
    return true;
}

void Upscaler::Impl::CollectProfile(std::uint32_t slot) {
    const std::uint32_t count = slot_counts[slot];
    if (count == 0 || query_pool == VK_NULL_HANDLE) {
        return;
    }
    // Cleared before the query, so results that aren't ready are dropped rather than asked for
    // again.
    slot_counts[slot] = 0;
    std::array<std::uint64_t, kQueriesPerSlot> t{};
    // For count passes there are count + 1 timestamps. No wait flag is given, so the CPU doesn't
    // stall.
    if (vkGetQueryPoolResults(device, query_pool, slot * kQueriesPerSlot, count + 1, sizeof(t),
                              t.data(), sizeof(std::uint64_t),
                              VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // Ticks times nanoseconds per tick, scaled to milliseconds: 25,000 ticks at 10 ns are 0.25
        // ms.
        pass_ms[slot_passes[slot][i]] += double(t[i + 1] - t[i]) * timestamp_period * 1e-6;
    }
    // A report comes once in 300 collected frames, and dropped frames don't count, so dividing by
    // kProfileFrames gives the mean.
    if (++profiled_frames % kProfileFrames != 0) {
        return;
    }
    double total = 0.0;
    for (const double ms : pass_ms) {
        total += ms;
    }
    std::printf("FSR 4.1.1 profile: %.3f ms/frame\n", total / kProfileFrames);
    for (std::size_t i = 0; i < kPassCount; ++i) {
        if (pass_ms[i] > 0.0) {
            std::printf("  %6.3f ms/frame  %s\n", pass_ms[i] / kProfileFrames,
                        std::string(kPasses[i]).c_str());
        }
    }
    pass_ms.fill(0.0);
    std::fflush(stdout);
}

Upscaler::Upscaler(VkPhysicalDevice physical_device, VkDevice device, std::string folder)
    : impl{std::make_unique<Impl>(physical_device, device, std::move(folder))} {
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Upscaler::~Upscaler() = default;

bool Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

bool Upscaler::NeedsCreate(const Frame& frame) const {
    return impl->NeedsCreate(frame);
}

// The reference stays bound to the Impl's own text, which the next Record clears.
const std::string& Upscaler::Error() const {
    return impl->error;
}

// After a failed Create the variant part is empty, because Destroy has cleared it.
std::string Upscaler::Describe() const {
    return impl->variant + " output " + std::to_string(impl->output_width) + "x" +
           std::to_string(impl->output_height);
}

} // namespace Fsr411

// The FidelityFX-shaped bridge: CPU time of ExecuteGpuJobs for a frame of 12
// compute jobs with staged constants, against recording the same 12
// dispatches with a descriptor set allocated and written from one reused
// pool (the limit). The per-job cost of a descriptor pool of its own is
// printed apart. Rounds of the two ways alternate; medians are compared.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bridge_write_spv.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace {

using namespace Ffx;
using namespace Ffx::Fsr3;
using Clock = std::chrono::steady_clock;

// An odd count gives Median a true middle: with 201 samples it returns index 100, with 100 samples
// on each side.
constexpr int kRounds = 201;
constexpr int kJobs = 12;
// Both ways divide this by 8 to get their group counts. The division truncates, so a multiple of 8
// keeps the counts exact: 64 / 8 gives 8 by 8 groups.
constexpr std::uint32_t kSize = 64;

// Takes a copy because nth_element reorders its input. Only the middle element has to land in its
// place, so a full sort is not needed. The vector must not be empty, and an even count yields the
// upper of the two middle values.
double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// The end of the interval is the moment of this call, so it has to follow the measured work
// directly, before any clean-up.
double Micros(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

} // namespace

// Returns 1 without printing figures if the pipeline cannot be created or if a counted call fails
// in any round.
int main() {
    Vulkan::Instance gpu(-1, false);
    const VkDevice device = gpu.GetDevice();
    FfxVkFsr3_3_1_5Bridge* bridge =
        ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(gpu.GetPhysicalDevice(), device, nullptr);
    FfxInterface iface{};
    ffxVkFsr3_3_1_5BridgeFillInterface(bridge, &iface);

    // Every queued job of every round points to this one state, so it must stay valid until the
    // last round has run.
    static FfxPipelineState state{};
    const FfxPipelineDescription desc{};
    FfxShaderBlob blob{};
    blob.data = reinterpret_cast<const std::uint8_t*>(kBridgeWriteSpv);
    // The size is in bytes, which sizeof gives only while kBridgeWriteSpv is visible as an array.
    // With a pointer it would yield the pointer's own size.
    blob.size = sizeof(kBridgeWriteSpv);
    if (iface.fpCreatePipeline(&iface, &blob, &desc, 1, &state) != FFX_OK) {
        std::printf("ffx_bridge_bench: the pipeline could not be created\n");
        return 1;
    }
    // The limit borrows the bridge pipeline's handles and set layout, so both ways record the same
    // shader. They are valid only until BridgeDestroyPipeline at the end.
    const auto* pipeline = static_cast<const BridgePipeline*>(state.pipeline);
    FfxCreateResourceDescription texture{};
    texture.resourceDescription = {
        FFX_RESOURCE_TYPE_TEXTURE2D, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, kSize, kSize, 1, 1, 0,
        FFX_RESOURCE_USAGE_UAV};
    // The contents never matter: the command buffer is recorded and reset but not submitted, so no
    // shader reads these textures.
    texture.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
    FfxResourceInternal input{}, output{};
    iface.fpCreateResource(&iface, &texture, 1, &input);
    iface.fpCreateResource(&iface, &texture, 1, &output);

    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // vkResetCommandBuffer on a single buffer requires this flag, and each round resets the one
    // buffer twice.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = gpu.GetGraphicsQueueFamilyIndex();
    VkCommandPool cmd_pool{};
    vkCreateCommandPool(device, &pool_info, nullptr, &cmd_pool);
    VkCommandBufferAllocateInfo cmd_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
                                         cmd_pool, VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cmd{};
    vkAllocateCommandBuffers(device, &cmd_info, &cmd);
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};

    // The limit's reused pool, sized for one frame.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kJobs},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kJobs},
                                          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kJobs},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, kJobs}};
    VkDescriptorPoolCreateInfo reused_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Room for exactly one round of 12 sets. The next round can allocate again only because it
    // resets the pool first.
    reused_info.maxSets = kJobs;
    reused_info.poolSizeCount = static_cast<std::uint32_t>(std::size(sizes));
    reused_info.pPoolSizes = sizes;
    VkDescriptorPool reused{};
    vkCreateDescriptorPool(device, &reused_info, nullptr, &reused);

    // The limit's own views of the bridge's images and a uniform buffer.
    const auto view_of = [&](FfxResourceInternal id) {
        // The id is resolved to the bridge's own resource handle, from which the native image is
        // taken. The image stays the bridge's, while the view belongs to this benchmark and has to
        // be destroyed before the bridge is.
        auto* handle = static_cast<BridgeResource*>(iface.fpGetResource(&iface, id).resource);
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        info.image = ffxVkFsr3_3_1_5BridgeGetNativeImage(bridge, handle);
        info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view{};
        vkCreateImageView(device, &info, nullptr, &view);
        return view;
    };
    const VkImageView input_view = view_of(input), output_view = view_of(output);
    VkBufferCreateInfo ubo_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // 32 bytes hold eight floats, the same amount that each bridge job stages as constants.
    ubo_info.size = 32;
    ubo_info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    VkBuffer ubo{};
    vkCreateBuffer(device, &ubo_info, nullptr, &ubo);
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(device, ubo, &req);
    // countr_zero picks the lowest memory type the buffer allows: bits 0b1100 give index 2. Any
    // allowed type will do, since the buffer is never mapped. Vulkan guarantees at least one set
    // bit, so the index is valid.
    const VkMemoryAllocateInfo mem_info{
        VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
        static_cast<std::uint32_t>(std::countr_zero(req.memoryTypeBits))};
    VkDeviceMemory ubo_memory{};
    vkAllocateMemory(device, &mem_info, nullptr, &ubo_memory);
    vkBindBufferMemory(device, ubo, ubo_memory, 0);
    const VkDescriptorImageInfo sampled{VK_NULL_HANDLE, input_view,
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorImageInfo storage{VK_NULL_HANDLE, output_view, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorBufferInfo uniform{ubo, 0, 32};
    // Runs parallel to types: entry w of both arrays describes write w. The numbers must match the
    // bindings in the pipeline's set layout, and binding 1 is not written here.
    const std::uint32_t binding[3] = {0, 2, 3};
    const VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                       VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                       VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER};

    // Eight floats are declared and five given, so the last three are zero.
    const float constants[8] = {0.1f, 0.2f, 0.3f, 0.4f, 1.0f};
    std::vector<double> mine, limit, pools;
    // Each comparison adds 0 or 1, so the loop runs on after an error and the total is judged once
    // at the end.
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The bridge: constants staged and jobs queued before the timed call.
        ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, round + 1);
        for (int j = 0; j < kJobs; ++j) {
            // Zeroed for each job, so the fields not set below stay empty.
            FfxGpuJobDescription job{};
            job.jobType = FFX_GPU_JOB_COMPUTE;
            auto& c = job.computeJobDescriptor;
            c.pipeline = &state;
            c.dimensions[0] = c.dimensions[1] = kSize / 8;
            c.dimensions[2] = 1;
            c.sampledTextureCount = c.storageTextureCount = c.constantBufferCount = 1;
            c.sampledTextures[0] = {input};
            c.storageTextures[0] = {output, 0};
            // Staging fills in the job's constant buffer entry, so it must come before the job is
            // scheduled.
            failures += iface.fpStageConstantBufferData(&iface, constants, sizeof(constants),
                                                        &c.constantBuffers[0]) != FFX_OK;
            failures += iface.fpScheduleGpuJob(&iface, &job) != FFX_OK;
        }
        vkBeginCommandBuffer(cmd, &begin);
        // The clock starts after vkBeginCommandBuffer and is read before vkEndCommandBuffer, here
        // and for the limit, so neither figure includes opening or closing the buffer.
        auto start = Clock::now();
        failures += iface.fpExecuteGpuJobs(&iface, cmd, 1) != FFX_OK;
        mine.push_back(Micros(start));
        vkEndCommandBuffer(cmd);
        // Drops the recording so that the limit can use the same buffer. Nothing was submitted, so
        // there is no GPU work to wait for.
        vkResetCommandBuffer(cmd, 0);
        // Uses the id this round began with. It comes after the reset, when the command buffer no
        // longer refers to anything of that frame.
        ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, round + 1);

        // The limit: the same dispatches, sets from one reused pool.
        vkBeginCommandBuffer(cmd, &begin);
        start = Clock::now();
        // Frees all 12 sets of the previous round at once. It sits inside the timed part, so the
        // limit pays for recycling its sets. The command buffer that used those sets has already
        // been reset.
        vkResetDescriptorPool(device, reused, 0);
        for (int j = 0; j < kJobs; ++j) {
            VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                              nullptr, reused, 1, &pipeline->setLayout};
            VkDescriptorSet set{};
            failures += vkAllocateDescriptorSets(device, &alloc, &set) != VK_SUCCESS;
            VkWriteDescriptorSet writes[3]{};
            for (std::uint32_t w = 0; w < 3; ++w) {
                // Each write covers one descriptor, starting at array element 0. The info pointers
                // start out null and are filled in below.
                writes[w] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                             nullptr,
                             set,
                             binding[w],
                             0,
                             1,
                             types[w]};
            }
            // Vulkan reads only the pointer that fits the descriptor type: pImageInfo for the two
            // images, pBufferInfo for the uniform buffer.
            writes[0].pImageInfo = &sampled;
            writes[1].pImageInfo = &storage;
            writes[2].pBufferInfo = &uniform;
            // The set must be written before it is bound. Changing an ordinary set after it has
            // been bound would invalidate the command buffer.
            vkUpdateDescriptorSets(device, 3, writes, 0, nullptr);
            // Bound again for each job although it never changes, so that every one of the 12 jobs
            // carries the cost of a full bind.
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->pipelineLayout,
                                    0, 1, &set, 0, nullptr);
            vkCmdDispatch(cmd, kSize / 8, kSize / 8, 1);
        }
        limit.push_back(Micros(start));
        vkEndCommandBuffer(cmd);
        vkResetCommandBuffer(cmd, 0);

        // A descriptor pool of its own per job, created and destroyed.
        start = Clock::now();
        for (int j = 0; j < kJobs; ++j) {
            // Only maxSets changes. The copied pool sizes still hold 12 descriptors of each type,
            // so the printed cost is for a pool of that capacity.
            VkDescriptorPoolCreateInfo one = reused_info;
            one.maxSets = 1;
            VkDescriptorPool pool{};
            vkCreateDescriptorPool(device, &one, nullptr, &pool);
            vkDestroyDescriptorPool(device, pool, nullptr);
        }
        // Divided by the job count to give a per-job figure: 120 us for the loop becomes 10 us.
        // The other two lists hold whole frames.
        pools.push_back(Micros(start) / kJobs);
        // The id is 2^63 - 1, far above the highest round id of 201. The call lies outside every
        // timed part.
        ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, ~std::uint64_t{0} >> 1);
    }
    if (failures != 0) {
        std::printf("ffx_bridge_bench: %d calls failed\n", failures);
        return 1;
    }
    vkDeviceWaitIdle(device);
    vkDestroyDescriptorPool(device, reused, nullptr);
    // The views refer to images of the bridge, so they go before the bridge does. The pipeline is
    // also destroyed while the interface still has its bridge.
    vkDestroyImageView(device, input_view, nullptr);
    vkDestroyImageView(device, output_view, nullptr);
    vkDestroyBuffer(device, ubo, nullptr);
    vkFreeMemory(device, ubo_memory, nullptr);
    vkDestroyCommandPool(device, cmd_pool, nullptr);
    ffxVkFsr3_3_1_5BridgeDestroyPipeline(&iface, &state, 1);
    ffxVkFsr3_3_1_5DestroyBridge(bridge);

    // The ratio printed below divides one median by the other and is not a median of per-round
    // ratios: 30 us against 20 us gives 1.50x.
    const double m = Median(mine), l = Median(limit);
    std::printf("frame of %d compute jobs, %ux%u; medians of %d interleaved rounds\n", kJobs, kSize,
                kSize, kRounds);
    std::printf("per-job cost of a descriptor pool of its own: %.2f us\n", Median(pools));
    std::printf("CPU: ExecuteGpuJobs %.2f us, reused-pool recording %.2f us\n", m, l);
    std::printf("CPU time ExecuteGpuJobs / reused-pool recording: %.2fx (aim: at most 2x)\n",
                m / l);
    // A ratio above the aim is only printed. The exit code reports failed calls, not slow ones.
    return 0;
}

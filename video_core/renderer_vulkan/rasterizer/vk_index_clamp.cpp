/*
 * Builds and records a compute pass that rewrites indexed indirect draw records into a second
 * buffer before the draws read them. The constructor creates the push-descriptor layout, pipeline
 * layout and pipeline once, and Record only uses them, so one pass can be recorded many times. The
 * source range is binding 0 and the output is binding 1, and the push constants carry the record
 * layout and the index limit. Separately, IndexClampCapacity picks the size of an output buffer.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_index_clamp.h"

#include <array>
#include <bit>

#include "common/assert.h"
#include "rasterizer/indirect_index_clamp_comp.h"

namespace Vulkan {

namespace {
constexpr u64 DefaultCapacity = 0x100000;
constexpr u32 RecordBytes = 20;
} // namespace

// The product is taken in 64 bits, so no u32 count overflows it. 52428 records need 1048560 bytes
// and get the default 1048576, while 52429 need 1048580 and get the next power of two, 2097152.
u64 IndexClampCapacity(u32 count) {
    const u64 need = u64(count) * RecordBytes;
    return need <= DefaultCapacity ? DefaultCapacity : std::bit_ceil(need);
}

IndexClampPass::IndexClampPass(vk::Device device) {
    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute}};
    // Push descriptors are written straight into the command buffer, so there is no pool or set to
    // keep alive until the GPU is done.
    set_layout = device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
    const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0,
                                      sizeof(IndexClampConstants)};
    layout = device.createPipelineLayoutUnique({{}, *set_layout, range});
    // The module is needed only while the pipeline is created, so it may be destroyed when the
    // constructor returns.
    const vk::UniqueShaderModule module = device.createShaderModuleUnique(
        {{}, sizeof(INDIRECT_INDEX_CLAMP_COMP), INDIRECT_INDEX_CLAMP_COMP});
    const vk::ComputePipelineCreateInfo info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"}, *layout};
    auto [result, created] = device.createComputePipelineUnique({}, info);
    ASSERT_MSG(result == vk::Result::eSuccess, "The index clamp pipeline was not created");
    pipeline = std::move(created);
}

void IndexClampPass::Record(vk::CommandBuffer cmd, vk::Buffer src, u64 src_offset, u64 src_size,
                            vk::Buffer dst, u64 dst_offset, u64 dst_size,
                            const IndexClampConstants& constants) const {
    // Earlier indirect draws may still be reading records the dispatch will overwrite. Ordering a
    // write after a read needs only an execution dependency, hence the empty access masks.
    const vk::MemoryBarrier2 before{vk::PipelineStageFlagBits2::eDrawIndirect,
                                    {},
                                    vk::PipelineStageFlagBits2::eComputeShader,
                                    {}};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, before});
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    const std::array<vk::DescriptorBufferInfo, 2> infos{
        vk::DescriptorBufferInfo{src, src_offset, src_size},
        vk::DescriptorBufferInfo{dst, dst_offset, dst_size}};
    const std::array<vk::WriteDescriptorSet, 2> writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[0]},
        vk::WriteDescriptorSet{
            {}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[1]}};
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
    cmd.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants), &constants);
    // One group covers 64 records, rounded up: 64 records give 1 group, 65 give 2, and 0 give
    // none.
    cmd.dispatch((constants.count + 63) / 64, 1, 1);
    // Makes the shader's writes visible to the indirect command read, so draws recorded after this
    // see the new records.
    const vk::MemoryBarrier2 after{
        vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
        vk::PipelineStageFlagBits2::eDrawIndirect, vk::AccessFlagBits2::eIndirectCommandRead};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, after});
}

} // namespace Vulkan

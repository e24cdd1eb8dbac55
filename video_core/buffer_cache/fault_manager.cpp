/*
 * Finds the guest memory blocks that shaders touched without GPU memory behind them and passes
 * them to a sink, normally the buffer cache. Shaders set bits in a device-local fault buffer;
 * ProcessFaultBuffer records a compute pass that turns the bits into a list of addresses in one
 * slot of a host-readable download buffer. Once the pass's tick has completed, Evaluate reads the
 * slot and calls the sink for each interval. Slots are used in rotation, and slot_ticks ties each
 * one to the pass whose results it still holds, with 0 for none.
 */
#include "video_core/buffer_cache/fault_manager.h"

#include <cstdint>
#include <cstring>
#include <span>

#include "common/assert.h"
#include "common/log.h"
#include "fault_buffer_process_comp.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace VideoCore {
namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

constexpr u64 DownloadBytes = FaultManager::SlotCount * FaultManager::SlotBytes;
// The cache sink narrows the size to u32, so a longer interval would be cut short there.
constexpr u64 MaxIntervalBytes = 0xFFFFFFFFull;

// One bit per block, in whole u32 words.
u64 FaultBufferBytes(u64 block_count) {
    // Rounds up to whole words and never returns an empty size: 33 blocks take 8 bytes, 0 blocks
    // take 4.
    return std::max<u64>((block_count + 31) / 32, 1) * 4;
}

void BufferBarrier(vk::CommandBuffer cmdbuf, vk::Buffer buffer, u64 offset, u64 size,
                   vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                   vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    const vk::BufferMemoryBarrier2 barrier{src_stage,
                                           src_access,
                                           dst_stage,
                                           dst_access,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           VK_QUEUE_FAMILY_IGNORED,
                                           buffer,
                                           offset,
                                           size};
    vk::DependencyInfo dependency{};
    dependency.bufferMemoryBarrierCount = 1;
    dependency.pBufferMemoryBarriers = &barrier;
    cmdbuf.pipelineBarrier2(dependency);
}

} // namespace

// The sink holds the cache by reference, so the cache must outlive every evaluation that can still
// call it.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           BufferCache& buffer_cache, u32 block_shift, u64 block_count_)
    : FaultManager(
          instance, scheduler_,
          [&buffer_cache](u64 address, u64 size) {
              // Always the arena: a stream-ring answer would leave the block
              // without GPU memory and it would fault again.
              buffer_cache.ObtainBuffer(address, static_cast<u32>(size),
                                        ObtainBufferFlags::SkipStreamRing);
          },
          block_shift, block_count_) {
}

// Deferred evaluations share ownership of alive, so they can still read the flag after this object
// is gone.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           FaultSink sink_, u32 block_shift, u64 block_count_)
    : scheduler{scheduler_}, sink{std::move(sink_)}, block_size{u64{1} << block_shift},
      block_count{block_count_}, fault_buffer_size{FaultBufferBytes(block_count_)},
      fault_buffer{instance, 0, fault_buffer_size, MemoryType::DeviceLocal, "Fault Buffer"},
      download_buffer{instance, 0, DownloadBytes, MemoryType::HostCached},
      alive{std::make_shared<bool>(true)}, device{instance.GetDevice()} {
    // Later code indexes the mapping by slot with no further bounds checks, so its full size is
    // checked here.
    ASSERT_MSG(fault_buffer.Handle() && download_buffer.Handle() &&
                   download_buffer.Mapped().size() == DownloadBytes,
               "No memory for the fault buffer");

    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
    };
    vk::DescriptorSetLayoutCreateInfo set_ci{};
    // Push descriptors put each pass's slot binding straight into the command buffer, so no
    // descriptor set has to stay unchanged until the GPU is done with it.
    set_ci.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    set_ci.bindingCount = static_cast<u32>(bindings.size());
    set_ci.pBindings = bindings.data();
    Vulkan::Check(device.createDescriptorSetLayout(&set_ci, nullptr, &set_layout));

    const vk::ShaderModule module = Vulkan::CompileSPV(FAULT_BUFFER_PROCESS_COMP, device);
    Vulkan::SetObjectName(device, module, "Fault Buffer Parser");

    vk::PipelineLayoutCreateInfo layout_ci{};
    layout_ci.setLayoutCount = 1;
    layout_ci.pSetLayouts = &set_layout;
    Vulkan::Check(device.createPipelineLayout(&layout_ci, nullptr, &pipeline_layout));

    // Constant 0 is the block shift and constant 1 the entry limit, which gives the shader the
    // same values that Evaluate relies on.
    const std::array<u32, 2> constants{block_shift, MaxPageFaults};
    const std::array entries{vk::SpecializationMapEntry{0, 0, sizeof(u32)},
                             vk::SpecializationMapEntry{1, sizeof(u32), sizeof(u32)}};
    const vk::SpecializationInfo specialization{static_cast<u32>(entries.size()), entries.data(),
                                                sizeof(constants), constants.data()};
    vk::ComputePipelineCreateInfo pipeline_ci{};
    pipeline_ci.stage = {{}, vk::ShaderStageFlagBits::eCompute, module, "main", &specialization};
    pipeline_ci.layout = pipeline_layout;
    Vulkan::Check(device.createComputePipelines({}, 1, &pipeline_ci, nullptr, &pipeline));
    Vulkan::SetObjectName(device, pipeline, "Fault Buffer Parser Pipeline");
    // Vulkan lets a shader module be destroyed once the pipelines made from it exist.
    device.destroyShaderModule(module);
}

FaultManager::~FaultManager() {
    // Evaluations still queued in the scheduler find nothing to do.
    *alive = false;
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(set_layout);
}

Buffer* FaultManager::GetFaultBuffer() {
    // Garbage bits would make random blocks resident: the buffer is cleared
    // before anything uses it, rather than at construction, where the fill
    // (one bit for every block of the guest space) would hold up the first
    // submission even when no shader ever sets a bit.
    if (!cleared) {
        cleared = true;
        // Vulkan doesn't allow a buffer fill inside a render pass, so rendering has to end first.
        // The barrier after the fill keeps later shader and transfer access from overtaking the
        // zeros.
        scheduler.EndRendering();
        scheduler.Record(
            [buffer = fault_buffer.Handle(), size = fault_buffer_size](vk::CommandBuffer cmdbuf) {
                cmdbuf.fillBuffer(buffer, 0, size, 0);
                BufferBarrier(cmdbuf, buffer, 0, size, Stage::eAllTransfer, Access::eTransferWrite,
                              Stage::eAllCommands,
                              Access::eShaderRead | Access::eShaderWrite | Access::eTransferRead |
                                  Access::eTransferWrite);
            });
    }
    return &fault_buffer;
}

// Returns a view of the mapping, not a copy: the next pass that uses this slot overwrites the
// bytes.
std::span<const u8> FaultManager::SlotBytesOf(u32 slot) const {
    return download_buffer.Mapped().subspan(slot * SlotBytes, SlotBytes);
}

void FaultManager::ProcessFaultBuffer() {
    const u32 slot = current_slot;
    // A tick other than 0 means the slot's last results have not reached the sink yet. They must
    // be evaluated before the memset below erases them.
    if (const u64 pending = slot_ticks[slot]; pending != 0) {
        scheduler.Wait(pending);
        scheduler.PopPendingOperations();
        // A call from inside the scheduler's own deferred operations cannot
        // run them again: the slot is evaluated here, and its queued
        // evaluation later finds the slot taken by a newer tick.
        if (slot_ticks[slot] == pending) {
            Evaluate(slot, pending);
        }
    }
    const u64 offset = slot * SlotBytes;
    // A zero count at the start of the slot keeps entries of its previous use from being taken for
    // new faults. The flush makes the zeros visible to the GPU even when the mapping is not
    // coherent.
    std::memset(download_buffer.Mapped().data() + offset, 0, SlotBytes);
    download_buffer.Flush(offset, SlotBytes);

    // The first call records the initial clear, so it has to come before the dispatch that reads
    // the bits.
    const vk::Buffer faults = GetFaultBuffer()->Handle();
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // Fault bits can come from any shader stage, so the pass waits for all earlier commands before
    // it reads them.
    BufferBarrier(cmdbuf, faults, 0, VK_WHOLE_SIZE, Stage::eAllCommands, Access::eShaderWrite,
                  Stage::eComputeShader, Access::eShaderRead);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    const vk::DescriptorBufferInfo input{faults, 0, VK_WHOLE_SIZE};
    const vk::DescriptorBufferInfo output{download_buffer.Handle(), offset, SlotBytes};
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &input},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &output},
    };
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pipeline_layout, 0, writes);
    const u32 words = static_cast<u32>(fault_buffer_size / 4);
    // One workgroup for every 64 words, rounded up: 1000 words give 16 groups.
    cmdbuf.dispatch((words + 63) / 64, 1, 1);
    // Makes fault bits written by later shaders wait until this pass has finished with the buffer.
    BufferBarrier(cmdbuf, faults, 0, VK_WHOLE_SIZE, Stage::eComputeShader, Access::eShaderWrite,
                  Stage::eAllCommands, Access::eShaderWrite);
    // The host reads the slot once the tick has passed.
    BufferBarrier(cmdbuf, download_buffer.Handle(), offset, SlotBytes, Stage::eComputeShader,
                  Access::eShaderWrite, Stage::eHost, Access::eHostRead);

    const u64 tick = scheduler.CurrentTick();
    slot_ticks[slot] = tick;
    // The lambda holds its own copy of the alive pointer and tests it before it touches any member
    // through this.
    scheduler.DeferOperation([this, slot, tick, alive = alive] {
        if (*alive) {
            Evaluate(slot, tick);
        }
    });
    current_slot = (slot + 1) % SlotCount;
}

// Runs either as a deferred operation or directly from ProcessFaultBuffer. The tick check makes
// the second run for the same pass a no-op, so the sink doesn't get its faults twice.
void FaultManager::Evaluate(u32 slot, u64 tick) {
    if (slot_ticks[slot] != tick) {
        return;
    }
    fault_ranges.Clear();
    const u64 offset = slot * SlotBytes;
    // Discards stale cached bytes, so that the reads below see what the GPU wrote.
    download_buffer.Invalidate(offset, SlotBytes);
    const u8* const bytes = download_buffer.Mapped().data() + offset;
    u32 count = 0;
    std::memcpy(&count, bytes, sizeof(count));
    // The count takes the place of entry 0, so at most MaxPageFaults - 1 addresses fit and a
    // larger count is cut to that. The first address is at byte 8, the second at byte 16.
    const u32 reported = std::min(count, MaxPageFaults - 1);
    for (u32 i = 1; i <= reported; ++i) {
        u64 address = 0;
        std::memcpy(&address, bytes + 8 * i, sizeof(address));
        fault_ranges.Add(address, address + block_size);
        LOG_INFO("Render.Vulkan", "Accessed non-GPU cached memory at {:#x}", address);
    }
    fault_ranges.ForEach([&](u64 begin, u64 end) {
        ASSERT_MSG(end - begin <= MaxIntervalBytes, "Buffer size is too large");
        sink(begin, end - begin);
    });
    // Cleared only after the sink has had every interval; the next pass on this slot then has
    // nothing to wait for.
    slot_ticks[slot] = 0;
}

} // namespace VideoCore

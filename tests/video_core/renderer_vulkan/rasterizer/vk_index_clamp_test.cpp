// The indexed-indirect clamp pass on lavapipe: records whose indices run
// past a 300-index buffer come back shortened, as written out by hand from
// the records; and the sizes its output buffer grows by. Validation is on;
// any message fails.
#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "video_core/renderer_vulkan/rasterizer/vk_index_clamp.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace {

using SchedulerTesting::HostVisibleType;
using Vulkan::IndexClampConstants;
using Vulkan::IndexClampPass;

// Runs the clamp pass on the GPU over two hand-written records and compares the packed output
// dword by dword, then checks the count and capacity arithmetic on the CPU. Each Storage is a
// host-mapped storage buffer, so the test writes the input and reads the result through the
// mapping without a staging copy. Both start filled with 0xEE bytes, which tells an output dword
// that was not written from a written zero.
struct Storage {
    Storage(const Vulkan::Instance& instance, vk::DeviceSize size) {
        const vk::Device device = instance.GetDevice();
        buffer = device.createBufferUnique({{}, size, vk::BufferUsageFlagBits::eStorageBuffer});
        const auto req = device.getBufferMemoryRequirements(*buffer);
        memory =
            device.allocateMemoryUnique({req.size, HostVisibleType(instance, req.memoryTypeBits)});
        device.bindBufferMemory(*buffer, *memory, 0);
        words = static_cast<u32*>(device.mapMemory(*memory, 0, size));
        std::memset(words, 0xEE, size);
    }
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    u32* words = nullptr;
};

class IndexClampTest : public TestSupport::VulkanInstanceTest {};

TEST_F(IndexClampTest, RecordsPastTheBoundIndicesAreShortened) {
    const Vulkan::Instance& instance = Shared();
    const vk::Device device = instance.GetDevice();
    const IndexClampPass pass{device};
    // Two records with a stride of 6 dwords behind 4 dwords of padding.
    Storage source{instance, 256};
    Storage output{instance, 256};
    // Each record is index count, instance count, first index, vertex offset and first instance,
    // then a sixth dword that belongs to the stride only. 0xAAAA and 0xBBBB mark it and must not
    // turn up in the packed output.
    const std::array<u32, 12> records{200, 1, 200, 0, 0, 0xAAAA, 50, 1, 300, 7, 9, 0xBBBB};
    std::memcpy(source.words + 4, records.data(), sizeof(records));

    const vk::UniqueCommandPool pool =
        device.createCommandPoolUnique({{}, instance.GetGraphicsQueueFamilyIndex()});
    const vk::CommandBuffer cmd =
        device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1})[0];
    cmd.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    // Two records, starting at dword 4, 6 dwords apart, against 300 indices. The output range is
    // 40 bytes: two packed records of 5 dwords.
    pass.Record(cmd, *source.buffer, 0, 256, *output.buffer, 0, 40,
                IndexClampConstants{2, 4, 6, 300});
    // The fence only tells that the work has finished; this barrier makes the shader's writes
    // visible to the host reads below.
    const vk::MemoryBarrier2 to_host{
        vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
        vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, to_host});
    cmd.end();
    const vk::UniqueFence fence = device.createFenceUnique({});
    instance.GetGraphicsQueue().submit(vk::SubmitInfo{{}, {}, cmd}, *fence);
    ASSERT_EQ(device.waitForFences(*fence, true, UINT64_MAX), vk::Result::eSuccess);

    // 200 indices from 200 of 300 leave 100; from 300 none are left.
    const std::array<u32, 10> expected{100, 1, 200, 0, 0, 0, 1, 300, 7, 9};
    for (u32 i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(output.words[i], expected[i]) << i;
    }
    EXPECT_EQ(output.words[10], 0xEEEEEEEEu) << "nothing past the packed records";
}

TEST(IndexClamp, CountsAndCapacities) {
    EXPECT_EQ(Vulkan::ClampedIndexCount(200, 200, 300), 100u);
    EXPECT_EQ(Vulkan::ClampedIndexCount(50, 300, 300), 0u);
    // A first index past the end must give 0; the unsigned difference 300 - 400 would wrap to a
    // huge count.
    EXPECT_EQ(Vulkan::ClampedIndexCount(50, 400, 300), 0u);
    EXPECT_EQ(Vulkan::ClampedIndexCount(5, 0, 0xFFFFFFFFu), 5u);
    EXPECT_EQ(Vulkan::IndexClampCapacity(1), 0x100000u);
    // Capacities are in bytes at 20 per record: 52428 records take 1048560 and fit in 0x100000
    // (1048576), while 52429 take 1048580 and need the doubled size.
    EXPECT_EQ(Vulkan::IndexClampCapacity(52428), 0x100000u);
    EXPECT_EQ(Vulkan::IndexClampCapacity(52429), 0x200000u);
}

} // namespace

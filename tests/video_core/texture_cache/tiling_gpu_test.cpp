// Each tiling program on lavapipe against the reference: detiling and tiling
// data whose elements hold their own index give the reference's bytes, with
// the validation layer silent. Also the samplers on the device.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/texture_cache/tiling_cases.h"
#include "video_core/texture_cache/sampler.h"

namespace TilingReference {
namespace {

// Picks the first memory type that bits allows (bit i stands for type i) and that is host-visible
// and coherent. Coherence matters because nothing here flushes or invalidates a mapping.
u32 HostVisibleType(const Vulkan::Instance& instance, u32 bits) {
    const auto& props = instance.GetMemoryProperties();
    for (u32 i = 0; i < props.memoryTypeCount; ++i) {
        const auto flags = props.memoryTypes[i].propertyFlags;
        if ((bits & (1u << i)) && (flags & vk::MemoryPropertyFlagBits::eHostVisible) &&
            (flags & vk::MemoryPropertyFlagBits::eHostCoherent)) {
            return i;
        }
    }
    return 0;
}

// A zeroed buffer with its own memory, mapped from construction until the memory is freed with the
// object. The mapping has size bytes, though the driver's req.size may be larger.
struct HostBuffer {
    HostBuffer(const Vulkan::Instance& instance, vk::DeviceSize size_, vk::BufferUsageFlags usage)
        : size{size_} {
        const vk::Device device = instance.GetDevice();
        buffer = device.createBufferUnique({{}, size, usage});
        const auto req = device.getBufferMemoryRequirements(*buffer);
        memory =
            device.allocateMemoryUnique({req.size, HostVisibleType(instance, req.memoryTypeBits)});
        device.bindBufferMemory(*buffer, *memory, 0);
        mapped = static_cast<u8*>(device.mapMemory(*memory, 0, size));
        std::memset(mapped, 0, size);
    }
    vk::DeviceSize size;
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    u8* mapped = nullptr;
};

// Holds what the pipelines of a test share. Run builds its pipeline and command buffer on top of
// these and drops both before it returns.
class TilingGpuTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        const vk::Device device = Instance().GetDevice();
        // The binding numbers must agree with the shaders and with the writes in Run: 0 tiled
        // bytes, 1 linear bytes, 2 the TilingInfo block.
        const std::array<vk::DescriptorSetLayoutBinding, 3> bindings{{
            {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {2, vk::DescriptorType::eUniformBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        }};
        set_layout = device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
        const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, 4};
        pipeline_layout = device.createPipelineLayoutUnique({{}, *set_layout, push});
        pool = device.createCommandPoolUnique({{}, Instance().GetGraphicsQueueFamilyIndex()});
    }

    static Vulkan::Instance& Instance() { return SharedForTests(); }

    // Specialises the shader for one case: ParamsFor turns the tile mode into numbers, and tiler
    // chooses the direction, 1 for linear to tiled and 0 for the reverse.
    vk::UniquePipeline MakePipeline(const Case& c, bool tiler) {
        const vk::Device device = Instance().GetDevice();
        const Params p = ParamsFor(c.mode, c.bits, c.samples);
        // The position in this array is the constant's id, so the order is fixed. A micro program
        // gets a prefix of it, so the values it needs come first.
        const std::array<u32, 12> data{p.num_samples,   p.micro_tile_mode,  p.thickness,
                                       tiler ? 1u : 0u, p.array_mode,       p.pipe_config,
                                       p.bank_width,    p.bank_height,      p.num_banks,
                                       p.num_bank_bits, p.tile_split_bytes, p.macro_tile_aspect};
        std::array<vk::SpecializationMapEntry, 12> entries;
        // Entry i maps id i to the four bytes at offset 4 * i; pipe_config, at index 5, is read
        // from byte 20.
        for (u32 i = 0; i < entries.size(); ++i) {
            entries[i] = vk::SpecializationMapEntry{i, i * 4, 4};
        }
        const u32 count =
            p.macro ? VideoCore::MacroTilingConstants : VideoCore::MicroTilingConstants;
        const vk::SpecializationInfo spec{count, entries.data(), count * 4, data.data()};
        const std::span<const u32> code = VideoCore::TilingProgram(c.bits, p.macro);
        EXPECT_FALSE(code.empty());
        const auto module = device.createShaderModuleUnique({{}, code.size_bytes(), code.data()});
        const vk::ComputePipelineCreateInfo info{
            {}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main", &spec}, *pipeline_layout};
        auto [result, pipeline] = device.createComputePipelineUnique({}, info);
        EXPECT_EQ(result, vk::Result::eSuccess);
        // A structured binding is not moved from implicitly and the unique handle cannot be
        // copied, so the move is written out.
        return std::move(pipeline);
    }

    // One dispatch over every element; waits for the GPU.
    void Run(const Case& c, bool tiler, HostBuffer& tiled, HostBuffer& linear, HostBuffer& uniform,
             u32 elements) {
        const vk::Device device = Instance().GetDevice();
        const vk::UniquePipeline pipeline = MakePipeline(c, tiler);
        auto cmdbufs =
            device.allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1});
        const vk::CommandBuffer cmd = *cmdbufs[0];
        cmd.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        const vk::DescriptorBufferInfo tiled_info{*tiled.buffer, 0, VK_WHOLE_SIZE};
        const vk::DescriptorBufferInfo linear_info{*linear.buffer, 0, VK_WHOLE_SIZE};
        const vk::DescriptorBufferInfo uniform_info{*uniform.buffer, 0, VK_WHOLE_SIZE};
        const std::array<vk::WriteDescriptorSet, 3> writes{{
            {{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &tiled_info},
            {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &linear_info},
            {{}, 2, 0, 1, vk::DescriptorType::eUniformBuffer, nullptr, &uniform_info},
        }};
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
        // Starts at element 0, in groups of 64. For 100 elements, (100 + 63) / 64 gives 2 groups,
        // and the extra one makes 3.
        const u32 base_texel = 0;
        cmd.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &base_texel);
        // One group more than needed: the extra invocations must do nothing.
        cmd.dispatch((elements + 63) / 64 + 1, 1, 1);
        // Neither coherent memory nor the fence makes shader writes visible to the host; this
        // barrier does, so that the comparison after Run reads finished data.
        const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite,
                                        vk::AccessFlagBits::eHostRead};
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                            vk::PipelineStageFlagBits::eHost, {}, barrier, {}, {});
        cmd.end();
        const vk::UniqueFence fence = device.createFenceUnique({});
        const vk::SubmitInfo submit{{}, {}, cmd};
        Instance().GetGraphicsQueue().submit(submit, *fence);
        EXPECT_EQ(device.waitForFences(*fence, VK_TRUE, 60'000'000'000ull), vk::Result::eSuccess);
    }

    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueCommandPool pool;
};

// Runs each case in both directions on the same buffers: detiling a pattern first, then, with the
// tiled buffer cleared and the linear one refilled, tiling.
TEST_F(TilingGpuTest, ProgramsMatchTheReference) {
    constexpr vk::BufferUsageFlags Storage = vk::BufferUsageFlagBits::eStorageBuffer;
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        const Surface s = Describe(c);
        const u32 bpe = c.bits / 8;
        // offsets[g] is the tiled byte offset of linear element g, counted through the levels one
        // after another, so its length also sizes the linear buffer.
        const std::vector<u32> offsets = TiledOffsets(c, s);
        const u32 elements = static_cast<u32>(offsets.size());
        HostBuffer tiled(Instance(), s.guest_size, Storage);
        HostBuffer linear(Instance(), u64(elements) * bpe, Storage);
        HostBuffer uniform(Instance(), sizeof(VideoCore::TilingInfo),
                           vk::BufferUsageFlagBits::eUniformBuffer);
        std::memcpy(uniform.mapped, &s.info, sizeof(s.info));

        // Detile: tiled element k holds k (its low bytes for small elements).
        for (u32 k = 0; k < s.guest_size / bpe; ++k) {
            for (u32 b = 0; b < bpe; ++b) {
                // Byte b takes its bits from k + b * 0x9E, so that the 32-bit words of a wide
                // element differ and a swapped word shows. For k = 0x1234, byte 0 is 0x34, byte 1
                // is 0x12 (from 0x12D2) and byte 4 is 0xAC (from 0x14AC).
                tiled.mapped[k * bpe + b] = static_cast<u8>((k + b * 0x9E) >> (8 * (b % 4)));
            }
        }
        std::vector<u8> expected(linear.size, 0);
        for (u32 g = 0; g < elements; ++g) {
            // Rounds the offset down to an element slot, for example 20 to 16 with 8-byte
            // elements. A slot that does not fit in guest_size is left out and its expected bytes
            // stay zero, like the buffer's.
            if (offsets[g] / bpe * bpe + bpe <= s.guest_size) {
                std::memcpy(&expected[g * bpe], &tiled.mapped[offsets[g] / bpe * bpe], bpe);
            }
        }
        Run(c, false, tiled, linear, uniform, elements);
        EXPECT_EQ(std::memcmp(expected.data(), linear.mapped, linear.size), 0);

        // Tile: linear element g holds g.
        std::memset(tiled.mapped, 0, tiled.size);
        for (u32 g = 0; g < elements; ++g) {
            for (u32 b = 0; b < bpe; ++b) {
                linear.mapped[g * bpe + b] = static_cast<u8>((g + b * 0x9E) >> (8 * (b % 4)));
            }
        }
        std::vector<u8> expected_tiled(tiled.size, 0);
        for (u32 g = 0; g < elements; ++g) {
            if (offsets[g] / bpe * bpe + bpe <= s.guest_size) {
                std::memcpy(&expected_tiled[offsets[g] / bpe * bpe], &linear.mapped[g * bpe], bpe);
            }
        }
        Run(c, true, tiled, linear, uniform, elements);
        // Where elements share a slot, the invocations write it in no fixed order, so the bytes
        // are compared for one-to-one cases alone.
        if (c.one_to_one) {
            EXPECT_EQ(std::memcmp(expected_tiled.data(), tiled.mapped, tiled.size), 0);
        }
    }
}

// Layout values no guest image has (a level table pointing past the bound
// tiled bytes) are skipped by the programs instead of writing outside.
TEST_F(TilingGpuTest, OffsetsPastTheBoundRangeAreSkipped) {
    // The sizes below take 4 bytes per element, so Cases[1] must stay a 32-bit case.
    const Case& c = Cases[1];
    Surface s = Describe(c);
    s.info.mips[0].offset = 0x7FFFFF00u;
    const u32 elements = s.info.mips[0].size / 4;
    HostBuffer tiled(Instance(), 4096, vk::BufferUsageFlagBits::eStorageBuffer);
    HostBuffer linear(Instance(), u64(elements) * 4, vk::BufferUsageFlagBits::eStorageBuffer);
    HostBuffer uniform(Instance(), sizeof(VideoCore::TilingInfo),
                       vk::BufferUsageFlagBits::eUniformBuffer);
    // Must come before the memcpy, which takes the copy the shader reads. With one level, just the
    // one with the changed offset is left.
    s.info.num_mips = 1;
    std::memcpy(uniform.mapped, &s.info, sizeof(s.info));
    // A nonzero source makes a stray write show up in the zeroed tiled buffer.
    std::memset(linear.mapped, 0xAB, linear.size);
    Run(c, true, tiled, linear, uniform, elements);
    for (u32 i = 0; i < tiled.size; ++i) {
        ASSERT_EQ(tiled.mapped[i], 0) << i;
    }
}

TEST_F(TilingGpuTest, SamplersOnTheDevice) {
    AmdGpu::Sampler sharp{};
    sharp.xy_min_filter = AmdGpu::Filter::AnisoLinear;
    sharp.xy_mag_filter = AmdGpu::Filter::AnisoLinear;
    sharp.mip_filter = AmdGpu::MipFilter::Linear;
    sharp.max_aniso = 4;
    sharp.lod_bias = 0x2000;
    sharp.max_lod = 0xFFF;
    VideoCore::Sampler aniso(Instance(), sharp, std::nullopt, false, 0.0f);
    EXPECT_TRUE(aniso.Handle());
    // sharp keeps its earlier fields, so the second sampler combines anisotropic filtering with a
    // custom border colour.
    sharp.border_color_type = AmdGpu::BorderColor::Custom;
    sharp.clamp_x = AmdGpu::ClampMode::ClampBorder;
    VideoCore::Sampler custom(Instance(), sharp, std::array{0.0f, 0.5f, 1.0f, 1.0f}, true, 1.0f);
    EXPECT_TRUE(custom.Handle());
    VideoCore::Sampler moved = std::move(custom);
    EXPECT_TRUE(moved.Handle());
}

} // namespace
} // namespace TilingReference

// Shared memory moved to a storage buffer, run through the SPIR-V back end
// on lavapipe: each workgroup must see only its own slice.

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/support/vulkan/vk_harness.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

constexpr u32 LANES = 64;
constexpr u32 GROUPS = 3;
// One dword for each of the 64 lanes, so a group's writes fill its slice exactly and an access
// past the end would land in a neighbour's slice.
constexpr u32 SLICE = 256; // bytes of shared memory per workgroup

// Each lane writes 1000 * group + lane to its own dword, all lanes then increment dword 0, and
// each lane copies its right neighbour's dword to the output. The thousands tell which group wrote
// a value, so slices that overlapped would show up as a wrong group.
TEST(SharedMemGpu, StorageFallbackKeepsWorkgroupsApart) {
    std::string why;
    const auto harness = TestSupport::VulkanHarness::Create(&why);
    ASSERT_NE(harness, nullptr) << "no Vulkan test device: " << why;
    ProgramBuilder b;
    IR::IREmitter ir{*b.entry};
    using IR::Attribute;
    ir.Prologue();
    const IR::U32 group = ir.GetAttributeU32(Attribute::WorkgroupIndex, 0);
    const IR::U32 lane = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
    const IR::U32 four = ir.Imm32(4u);
    ir.WriteShared(32, ir.IAdd(lane, ir.IMul(group, ir.Imm32(1000u))),
                   IR::U32{ir.IMul(lane, four)});
    // Without this barrier lane 0's store to dword 0 could land after some increments and wipe
    // them out.
    ir.Barrier();
    (void)ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm32(1u), false);
    // Lane 63 reads dword 0 next, so all 64 increments have to be finished and visible first.
    ir.Barrier();
    // The mask wraps the last lane to the first, (63 + 1) & 63 = 0, and works because LANES is a
    // power of two.
    const IR::U32 next{ir.BitwiseAnd(ir.IAdd(lane, ir.Imm32(1u)), ir.Imm32(LANES - 1))};
    const IR::U32 read{ir.LoadShared(32, false, IR::U32{ir.IMul(next, four)})};
    // The output binding is addressed in dwords, as the test buffers are.
    const IR::U32 out{ir.IAdd(ir.IMul(group, ir.Imm32(LANES)), lane)};
    ir.StoreBufferU32(1, ir.Imm32(0u), out, read, {});
    IR::Program& program = b.SingleBlock();

    Info info = ComputeInfo();
    // The output goes in first and takes binding 0, the one StoreBufferU32 names. The pass appends
    // its shared-memory buffer as entry 1, which the second Vulkan binding below has to match.
    info.buffers.push_back(TestBuffer(IR::Type::U32, true));
    RuntimeInfo runtime;
    runtime.hw_stage = HwStage::cs;
    runtime.hw.cs_info.workgroup_size = {LANES, 1, 1};
    runtime.hw.cs_info.shared_memory_size = SLICE;
    Profile profile = TestProfile();
    profile.max_shared_memory_size = SLICE / 2; // too small: storage it is
    // The pass reaches the resource list through program.info, so the pointer is set around the
    // call; the later steps receive info as an argument.
    program.info = &info;
    Optimization::SharedMemoryToStoragePass(program, runtime, profile);
    program.info = nullptr;
    ASSERT_EQ(info.buffers.size(), 2u);
    ASSERT_EQ(info.buffers[1].buffer_kind, BufferKind::SharedMemory);
    // Flags are collected after the pass, so that they describe the rewritten program and not the
    // one with shared-memory accesses.
    CollectFlags(program, info);

    Bindings bindings;
    const std::vector<u32> words = EmitWithInfo(profile, runtime, program, info, bindings);
    ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    auto& output = harness->CreateBuffer(GROUPS * LANES * 4);
    // One slice per group, 3 x 256 = 768 bytes.
    auto& shared = harness->CreateBuffer(GROUPS * SLICE);
    const TestSupport::VkTestBinding binds[] = {{.binding = 0, .buffer = &output},
                                                {.binding = 1, .buffer = &shared}};
    const std::array<std::byte, 80> push{};
    harness->Dispatch(words, binds, push, GROUPS);
    for (u32 g = 0; g < GROUPS; ++g) {
        for (u32 l = 0; l < LANES; ++l) {
            // Lane 63 reads dword 0, which every lane of its group incremented.
            const u32 expected = l == LANES - 1 ? 1000 * g + LANES : 1000 * g + l + 1;
            EXPECT_EQ(output.As<u32>()[g * LANES + l], expected) << "group " << g << " lane " << l;
        }
    }
}

// The driver fills the subgroup structure through the pNext chain, so both sType values must be
// set before the call.
u32 DeviceSubgroupSize(const TestSupport::VulkanHarness& harness) {
    VkPhysicalDeviceSubgroupProperties subgroup{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    VkPhysicalDeviceProperties2 properties{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                           .pNext = &subgroup};
    vkGetPhysicalDeviceProperties2(harness.PhysicalDevice(), &properties);
    return subgroup.subgroupSize;
}

// A 64-lane ReadLane and Ballot lowered for the device's own subgroup size:
// every lane of each guest wave sees the wave's lane 37 and its whole mask.
TEST(SharedMemGpu, Wave64OnTheDeviceSubgroups) {
    std::string why;
    const auto harness = TestSupport::VulkanHarness::Create(&why);
    ASSERT_NE(harness, nullptr) << "no Vulkan test device: " << why;
    const u32 size = DeviceSubgroupSize(*harness);
    // From 64 lanes up a guest wave fits in one subgroup and there is nothing to emulate. Zero and
    // sizes that are not a power of two are skipped as well; for 8, 8 & 7 is 0 and the test runs.
    if (size >= 64 || size == 0 || (size & (size - 1)) != 0) {
        GTEST_SKIP() << "the device's subgroups of " << size << " lanes need no wave64 emulation";
    }
    // Two guest waves in one workgroup, so that a result leaking from one wave into the other can
    // be seen.
    constexpr u32 WORKGROUP = 128;
    ProgramBuilder b;
    IR::IREmitter ir{*b.entry};
    using IR::Attribute;
    ir.Prologue();
    const IR::U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0);
    // The value differs in every invocation, so the result names the lane it came from: lane 37
    // holds 37 * 3 + 1 = 112 in wave 0 and 101 * 3 + 1 = 304 in wave 1.
    const IR::U32 value{ir.IAdd(ir.IMul(index, ir.Imm32(3u)), ir.Imm32(1u))};
    const IR::U32 read = ir.ReadLane(value, ir.Imm32(37u));
    // True where bit 0 is set and bit 2 is clear, that is for lanes 1 and 3 of every eight, so
    // each byte of the mask is 0x0A.
    const IR::U1 pick = ir.IEqual(ir.BitwiseAnd(index, ir.Imm32(5u)), ir.Imm32(1u));
    const IR::Value halves = ir.UnpackUint2x32(ir.Ballot(pick));
    // Three dwords per invocation: the ReadLane result, then the low and the high half of the
    // ballot mask.
    const IR::U32 out{ir.IMul(index, ir.Imm32(3u))};
    ir.StoreBufferU32(1, ir.Imm32(0u), out, read, {});
    ir.StoreBufferU32(1, ir.Imm32(0u), IR::U32{ir.IAdd(out, ir.Imm32(1u))},
                      ir.CompositeExtract(halves, 0), {});
    ir.StoreBufferU32(1, ir.Imm32(0u), IR::U32{ir.IAdd(out, ir.Imm32(2u))},
                      ir.CompositeExtract(halves, 1), {});
    IR::Program& program = b.SingleBlock();

    Info info = ComputeInfo();
    info.buffers.push_back(TestBuffer(IR::Type::U32, true));
    RuntimeInfo runtime;
    runtime.hw_stage = HwStage::cs;
    runtime.hw.cs_info.workgroup_size = {WORKGROUP, 1, 1};
    // The kernel declares no shared memory, so the nonzero extra size checked after the pass can
    // come only from the lowering.
    runtime.hw.cs_info.shared_memory_size = 0;
    Profile profile = TestProfile();
    profile.subgroup_size = size;
    program.info = &info;
    Optimization::LowerWave64BallotPass(program, runtime, profile);
    program.info = nullptr;
    ASSERT_GT(info.extra_shared_memory_size, 0u);
    CollectFlags(program, info);

    Bindings bindings;
    const std::vector<u32> words = EmitWithInfo(profile, runtime, program, info, bindings);
    ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    auto& output = harness->CreateBuffer(WORKGROUP * 3 * 4);
    const TestSupport::VkTestBinding binds[] = {{.binding = 0, .buffer = &output}};
    const std::array<std::byte, 80> push{};
    harness->Dispatch(words, binds, push, 1);
    for (u32 i = 0; i < WORKGROUP; ++i) {
        const u32 wave = i / 64;
        u64 mask = 0;
        for (u32 l = 0; l < 64; ++l) {
            // Bit l stands for lane l of this wave, not for the invocation index, so wave 1 starts
            // again at bit 0.
            mask |= u64(((wave * 64 + l) & 5) == 1) << l;
        }
        EXPECT_EQ(output.As<u32>()[i * 3], (wave * 64 + 37) * 3 + 1) << "invocation " << i;
        EXPECT_EQ(output.As<u32>()[i * 3 + 1], u32(mask)) << "invocation " << i;
        EXPECT_EQ(output.As<u32>()[i * 3 + 2], u32(mask >> 32)) << "invocation " << i;
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

// Atomics and the float min/max fallback on lavapipe: each lane works on its
// own memory word (buffer atomics) or all lanes on one shared word.

#include <bit>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/support/vulkan/harness_suite.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;
using IR::Value;

// The size of the single workgroup and the number of words read back per buffer. The expected
// results of the shared-memory test (36, 21, 0xFF) are worked out for lanes 0 to 7 and change with
// it.
constexpr u32 ATOMIC_LANES = 8;

// Expected values are compared as bits, because a float comparison would take 0.0 and -0.0 as
// equal and would fail on a NaN that came back correctly.
u32 AtomicF(float v) {
    return std::bit_cast<u32>(v);
}
constexpr u32 NAN_BITS = 0x7FC00000;

class SpirvAtomic : public TestSupport::HarnessSuite {
protected:
    // Emits and runs the program over buffers of 8 words each; returns them.
    std::vector<std::vector<u32>> Run(ProgramBuilder& b, Info info,
                                      const std::vector<std::vector<u32>>& initial) {
        // CollectFlags derives what the program uses from its block, so it has to run after the
        // last instruction is added and before emission. Info is taken by value, so the caller's
        // copy stays as it was.
        CollectFlags(b.SingleBlock(), info);
        info.uses_lane_id = true;
        RuntimeInfo runtime;
        runtime.hw.cs_info.workgroup_size = {ATOMIC_LANES, 1, 1};
        runtime.hw.cs_info.shared_memory_size = 64;
        Bindings bindings;
        const std::vector<u32> words =
            EmitWithInfo(TestProfile(), runtime, b.program, info, bindings);
        // An empty string means the module is valid. GoogleTest's ASSERT macros need a function
        // returning void, so this one records the failure with the disassembly and carries on to
        // the dispatch.
        EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
        std::vector<TestSupport::VkTestBuffer*> buffers;
        std::vector<TestSupport::VkTestBinding> binds;
        for (u32 i = 0; i < initial.size(); ++i) {
            auto& buffer = harness->CreateBuffer(ATOMIC_LANES * 8);
            std::copy(initial[i].begin(), initial[i].end(), buffer.As<u32>().begin());
            buffers.push_back(&buffer);
            // The position in the initial list is the binding number, so the list has to follow
            // the order of info.buffers.
            binds.push_back({.binding = i, .buffer = &buffer});
        }
        const std::array<std::byte, 80> push{};
        harness->Dispatch(words, binds, push, 1);
        std::vector<std::vector<u32>> out;
        for (auto* buffer : buffers) {
            const auto data = buffer->As<u32>();
            // Copies the words out, one per lane, so callers can index the result as
            // out[binding][lane].
            out.emplace_back(data.begin(), data.begin() + ATOMIC_LANES);
        }
        return out;
    }

    static Info ThreeBuffers() {
        Info info = ComputeInfo();
        for (int i = 0; i < 3; ++i) {
            // Buffer 0 is the memory the atomics work on, 1 holds each lane's operand and 2
            // receives results. The flag is true for the two that the programs write.
            info.buffers.push_back(TestBuffer(IR::Type::U32, i != 1));
        }
        return info;
    }
};

// Lane i: memory[i] op= value[i]; the old value goes to output[i].
TEST_F(SpirvAtomic, FloatMinMaxFallback) {
    struct Lane {
        u32 memory, value, expected_memory;
    };
    struct Case {
        Opcode op;
        std::vector<Lane> lanes;
    };
    // The rows pin down the cases where a plain comparison is not enough. A NaN on either side
    // loses to the number, and -0.0 counts as smaller than 0.0, so min of 0.0 and -0.0 leaves -0.0
    // and max leaves 0.0.
    const std::vector<Case> cases{
        {Opcode::BufferAtomicFMin32,
         {{AtomicF(0.0f), AtomicF(-0.0f), AtomicF(-0.0f)},
          {AtomicF(-1.0f), AtomicF(2.0f), AtomicF(-1.0f)},
          {NAN_BITS, AtomicF(1.0f), AtomicF(1.0f)},
          {AtomicF(1.0f), NAN_BITS, AtomicF(1.0f)},
          {AtomicF(-2.0f), AtomicF(-5.0f), AtomicF(-5.0f)},
          {AtomicF(3.0f), AtomicF(0.5f), AtomicF(0.5f)}}},
        {Opcode::BufferAtomicFMax32,
         {{AtomicF(-1.0f), AtomicF(-3.0f), AtomicF(-1.0f)},
          {AtomicF(-0.0f), AtomicF(0.0f), AtomicF(0.0f)},
          {AtomicF(1.0f), AtomicF(2.0f), AtomicF(2.0f)},
          {AtomicF(-4.0f), AtomicF(-2.0f), AtomicF(-2.0f)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(IR::NameOf(c.op));
        ProgramBuilder b;
        b.Op(Opcode::Prologue);
        const Value lane = b.Op(Opcode::LaneId);
        // The operand is loaded as an integer and then bit-cast, so that NaN and signed-zero
        // patterns reach the atomic as written in the table.
        const Value value =
            b.Op(Opcode::BitCastF32U32, {b.Op(Opcode::LoadBufferU32, {Value{1u}, lane})});
        const Value old = b.Op(c.op, {Value{0u}, lane, value});
        b.Op(Opcode::StoreBufferU32, {Value{2u}, lane, b.Op(Opcode::BitCastU32F32, {old})});
        // Lanes without a table row still run, on zeros; the checks below stop at the number of
        // rows.
        std::vector<u32> memory(ATOMIC_LANES), values(ATOMIC_LANES);
        for (size_t i = 0; i < c.lanes.size(); ++i) {
            memory[i] = c.lanes[i].memory;
            values[i] = c.lanes[i].value;
        }
        const auto out = Run(b, ThreeBuffers(), {memory, values, std::vector<u32>(ATOMIC_LANES)});
        for (size_t i = 0; i < c.lanes.size(); ++i) {
            EXPECT_EQ(out[0][i], c.lanes[i].expected_memory) << "lane " << i;
            // The atomic hands back what was in memory before it, even where the operation leaves
            // the word unchanged.
            EXPECT_EQ(out[2][i], c.lanes[i].memory) << "old value, lane " << i;
        }
    }
}

TEST_F(SpirvAtomic, FloatCompareSwapComparesBits) {
    ProgramBuilder b;
    b.Op(Opcode::Prologue);
    const Value lane = b.Op(Opcode::LaneId);
    const Value cmp = b.Op(Opcode::BitCastF32U32, {b.Op(Opcode::LoadBufferU32, {Value{1u}, lane})});
    // The new value, 5.0, comes before the value to compare with. A float comparison would decide
    // the first two lanes the other way round: 0.0 equals -0.0, and a NaN never equals itself.
    const Value old = b.Op(Opcode::BufferAtomicFCmpSwap32, {Value{0u}, lane, Value{5.0f}, cmp});
    b.Op(Opcode::StoreBufferU32, {Value{2u}, lane, b.Op(Opcode::BitCastU32F32, {old})});
    // +0 vs -0: no swap; equal NaN bits: swap; 1 vs 1: swap.
    const std::vector<u32> memory{AtomicF(0.0f), NAN_BITS, AtomicF(1.0f), 0, 0, 0, 0, 0};
    // Lanes 3 to 7 compare bit pattern 1 against a memory word of 0 and are not checked.
    const std::vector<u32> compare{AtomicF(-0.0f), NAN_BITS, AtomicF(1.0f), 1, 1, 1, 1, 1};
    const auto out = Run(b, ThreeBuffers(), {memory, compare, std::vector<u32>(ATOMIC_LANES)});
    EXPECT_EQ(out[0][0], AtomicF(0.0f));
    EXPECT_EQ(out[0][1], AtomicF(5.0f));
    EXPECT_EQ(out[0][2], AtomicF(5.0f));
    EXPECT_EQ(out[2][1], NAN_BITS);
}

// Every lane updates shared word 0; after the barrier each stores it.
TEST_F(SpirvAtomic, SharedAtomicsCombineAllLanes) {
    struct Case {
        Opcode op;
        bool is64;
        // Emits the instructions for a lane's operand into the program being built, so it needs
        // that case's own builder. As an argument of the atomic it runs first, and its result is
        // defined before the atomic uses it.
        std::function<Value(ProgramBuilder&, Value lane)> value;
        u32 expected;
    };
    const std::vector<Case> cases{
        {Opcode::SharedAtomicIAdd32, false,
         [](auto& b, Value lane) {
             // Lanes add 1 to 8, which sum to 36.
             return b.Op(Opcode::IAdd32, {lane, Value{1u}});
         },
         36},
        {Opcode::SharedAtomicUMax32, false,
         [](auto& b, Value lane) {
             // The largest operand comes from lane 7: 7 * 3 = 21.
             return b.Op(Opcode::IMul32, {lane, Value{3u}});
         },
         21},
        {Opcode::SharedAtomicOr32, false,
         [](auto& b, Value lane) {
             // Each lane sets its own bit, so a lost update would show as a hole in 0xFF.
             return b.Op(Opcode::ShiftLeftLogical32, {Value{1u}, lane});
         },
         0xFF},
        {Opcode::SharedAtomicIAdd64, true,
         [](auto& b, Value lane) {
             return b.Op(Opcode::ConvertU64U32, {b.Op(Opcode::IAdd32, {lane, Value{1u}})});
         },
         36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(IR::NameOf(c.op));
        ProgramBuilder b;
        b.Op(Opcode::Prologue);
        const Value lane = b.Op(Opcode::LaneId);
        // All lanes clear the shared word, with a zero as wide as the write. The barrier after it
        // keeps a late zero from wiping out another lane's update.
        b.Op(c.is64 ? Opcode::WriteSharedU64 : Opcode::WriteSharedU32,
             {Value{0u}, c.is64 ? Value{u64{0}} : Value{0u}});
        b.Op(Opcode::Barrier);
        (void)b.Op(c.op, {Value{0u}, c.value(b, lane)});
        // Without this barrier a lane could load the word before the others had updated it and
        // store a partial result.
        b.Op(Opcode::Barrier);
        Value result = b.Op(c.is64 ? Opcode::LoadSharedU64 : Opcode::LoadSharedU32, {Value{0u}});
        // The output buffer holds 32-bit words, so only the low half of the 64-bit sum is stored
        // and checked.
        if (c.is64) {
            result = b.Op(Opcode::CompositeExtractU32x2,
                          {b.Op(Opcode::UnpackUint2x32, {result}), Value{0u}});
        }
        b.Op(Opcode::StoreBufferU32, {Value{2u}, lane, result});
        // The program touches just buffer 2, but ThreeBuffers declares three, so each of them gets
        // a binding.
        const auto out = Run(b, ThreeBuffers(),
                             {std::vector<u32>(ATOMIC_LANES), std::vector<u32>(ATOMIC_LANES),
                              std::vector<u32>(ATOMIC_LANES)});
        for (u32 i = 0; i < ATOMIC_LANES; ++i) {
            EXPECT_EQ(out[2][i], c.expected) << "lane " << i;
        }
    }
}

// Image atomics through texel pointers: a 1D view (declared 2D, addressed
// at (x, 0)) and a 2D view, each lane adding to its own texel.
TEST_F(SpirvAtomic, ImageAtomicsOnStorageImages) {
    for (const AmdGpu::ImageType type : {AmdGpu::ImageType::Color1D, AmdGpu::ImageType::Color2D}) {
        SCOPED_TRACE(u32(type));
        ProgramBuilder b;
        b.Op(Opcode::Prologue);
        const Value lane = b.Op(Opcode::LaneId);
        // A 1D image takes the bare x coordinate, a 2D one a pair with y = 0, so both address the
        // same texel in a target one row high.
        const Value coords = type == AmdGpu::ImageType::Color1D
                                 ? lane
                                 : b.Op(Opcode::CompositeConstructU32x2, {lane, Value{0u}});
        const Value value = b.Op(Opcode::IAdd32, {lane, Value{5u}});
        const Value old = b.Op(Opcode::ImageAtomicIAdd32, {Value{0u}, coords, value});
        // Only lane 0 is changed by the max: its texel goes from 5 to 6, while the other lanes
        // already hold l + 5, which is at least 6.
        const Value again = b.Op(Opcode::ImageAtomicUMax32, {Value{0u}, coords, Value{6u}});
        b.Op(Opcode::StoreBufferU32, {Value{0u}, lane, b.Op(Opcode::IAdd32, {old, again})});
        Info info = ComputeInfo();
        info.buffers.push_back(TestBuffer(IR::Type::U32, true));
        ImageResource image{.is_atomic = true, .is_written = true};
        AmdGpu::Image sharp{};
        sharp.base_address = 0x1000; // at 1 MiB
        // The 32-bit unsigned format has to agree with VK_FORMAT_R32_UINT, in which the target is
        // created below.
        sharp.data_format = u64(AmdGpu::DataFormat::Format32);
        sharp.num_format = u64(AmdGpu::NumberFormat::Uint);
        sharp.type = u64(type);
        SetSharp(image, sharp);
        info.images.push_back(image);
        CollectFlags(b.SingleBlock(), info);
        info.uses_lane_id = true;
        RuntimeInfo runtime;
        runtime.hw.cs_info.workgroup_size = {ATOMIC_LANES, 1, 1};
        Bindings bindings;
        const std::vector<u32> words =
            EmitWithInfo(TestProfile(), runtime, b.program, info, bindings);
        // Inside a test body the ASSERT form can be used, so an invalid module stops here and is
        // not dispatched.
        ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
        // Buffers and images draw on one binding counter: the buffer gets 0 and the image 1, as in
        // the bindings passed to the dispatch.
        EXPECT_EQ(bindings.unified, 2u);

        auto& output = harness->CreateBuffer(ATOMIC_LANES * 4);
        auto& target = harness->CreateStorageImage(ATOMIC_LANES, 1, VK_FORMAT_R32_UINT);
        const TestSupport::VkTestBinding binds[] = {
            {.binding = 0, .buffer = &output},
            {.binding = 1, .type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, .image = &target}};
        const std::array<std::byte, 80> push{};
        harness->Dispatch(words, binds, push, 1);
        const std::vector<u8> texels = harness->ReadImage(target);
        for (u32 l = 0; l < ATOMIC_LANES; ++l) {
            u32 texel = 0;
            std::memcpy(&texel, texels.data() + l * 4, 4);
            EXPECT_EQ(texel, std::max(l + 5, 6u)) << "lane " << l;
            // Old values: 0 from the add, then l + 5 from the max.
            EXPECT_EQ(output.As<u32>()[l], l + 5) << "lane " << l;
        }
    }
}

// GCN's wrapping image inc and dec (a compare-exchange loop), each lane on
// its own texel from 0: inc with data l leaves 0 for lane 0 and 1 for the
// others; dec with data 3 takes 0 to 3 and 1 to 0; inc with data 2 takes 3
// to 0 and 0 to 1. The old values come back in that order.
TEST_F(SpirvAtomic, ImageIncDecWrapAtTheirData) {
    ProgramBuilder b;
    b.Op(Opcode::Prologue);
    const Value lane = b.Op(Opcode::LaneId);
    const Value coords = b.Op(Opcode::CompositeConstructU32x2, {lane, Value{0u}});
    // The data is the lane index, so lane 0 wraps at once (0 has already reached 0) and the others
    // step to 1. This gives the later operations two different starting values.
    const Value first = b.Op(Opcode::ImageAtomicInc32, {Value{0u}, coords, lane});
    const Value second = b.Op(Opcode::ImageAtomicDec32, {Value{0u}, coords, Value{3u}});
    const Value third = b.Op(Opcode::ImageAtomicInc32, {Value{0u}, coords, Value{2u}});
    // Packs the three old values into one word as first + 16 * second + 256 * third. None of them
    // exceeds 3, so they cannot run into each other.
    const Value olds =
        b.Op(Opcode::IAdd32,
             {first, b.Op(Opcode::IAdd32, {b.Op(Opcode::IMul32, {second, Value{16u}}),
                                           b.Op(Opcode::IMul32, {third, Value{256u}})})});
    b.Op(Opcode::StoreBufferU32, {Value{0u}, lane, olds});
    Info info = ComputeInfo();
    info.buffers.push_back(TestBuffer(IR::Type::U32, true));
    ImageResource image{.is_atomic = true, .is_written = true};
    AmdGpu::Image sharp{};
    sharp.base_address = 0x1000;
    sharp.data_format = u64(AmdGpu::DataFormat::Format32);
    sharp.num_format = u64(AmdGpu::NumberFormat::Uint);
    sharp.type = u64(AmdGpu::ImageType::Color2D);
    SetSharp(image, sharp);
    info.images.push_back(image);
    CollectFlags(b.SingleBlock(), info);
    info.uses_lane_id = true;
    RuntimeInfo runtime;
    runtime.hw.cs_info.workgroup_size = {ATOMIC_LANES, 1, 1};
    Bindings bindings;
    const std::vector<u32> words = EmitWithInfo(TestProfile(), runtime, b.program, info, bindings);
    ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);

    auto& output = harness->CreateBuffer(ATOMIC_LANES * 4);
    auto& target = harness->CreateStorageImage(ATOMIC_LANES, 1, VK_FORMAT_R32_UINT);
    const TestSupport::VkTestBinding binds[] = {
        {.binding = 0, .buffer = &output},
        {.binding = 1, .type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, .image = &target}};
    const std::array<std::byte, 80> push{};
    harness->Dispatch(words, binds, push, 1);
    const std::vector<u8> texels = harness->ReadImage(target);
    for (u32 l = 0; l < ATOMIC_LANES; ++l) {
        u32 texel = 0;
        std::memcpy(&texel, texels.data() + l * 4, 4);
        EXPECT_EQ(texel, l == 0 ? 0u : 1u) << "lane " << l;
        // Lane 0 saw 0, 0 and 3, which packs to 768; the others saw 0, 1 and 0, which packs to 16.
        EXPECT_EQ(output.As<u32>()[l], l == 0 ? 3u * 256 : 1u * 16) << "lane " << l;
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

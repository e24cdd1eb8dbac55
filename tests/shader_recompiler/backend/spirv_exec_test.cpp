// Emitted compute programs run on lavapipe: each row builds a small IR
// program over three input words, stores one result word per lane, and
// checks it against the value the IR's meaning gives.

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/support/vulkan/harness_suite.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;
using IR::Value;

// The workgroup width, and so the number of results per dispatch. The ReadLane and WriteLane rows
// address lanes 6 and 3, so they need all eight invocations in one subgroup.
constexpr u32 LANES = 8;

// One case of the table. body adds instructions to the program under construction, and expected
// runs on the host to give the word each lane should have stored.
struct Row {
    const char* name;
    std::array<u32, 3> inputs;
    // Builds the result from the three loaded words (and the lane id).
    std::function<Value(ProgramBuilder&, const std::array<Value, 3>&, Value lane)> body;
    // Takes the lane because a result may differ between lanes, as in the WriteLane row.
    std::function<u32(u32 lane)> expected;
};

// Buffers hold plain words and results are compared bit for bit, so floats are written as their
// bit patterns.
u32 F(float value) {
    return std::bit_cast<u32>(value);
}
Value AsF32(ProgramBuilder& b, const Value& v) {
    return b.Op(Opcode::BitCastF32U32, {v});
}
Value AsU32(ProgramBuilder& b, const Value& v) {
    return b.Op(Opcode::BitCastU32F32, {v});
}
// The first word becomes the low half. Words 0 and 1 << 8 therefore make 1 << 40, whose highest
// bit is 32 + 8 = 40. Words 1 and 1 set bits 0 and 32, so the lowest is 0. Words 1 and ~0u have 1
// + 32 = 33 bits set. A value of zero has no highest bit, and the result expected for it is ~0u.
Value U64Of(ProgramBuilder& b, const Value& lo, const Value& hi) {
    return b.Op(Opcode::PackUint2x32, {b.Op(Opcode::CompositeConstructU32x2, {lo, hi})});
}

// The name is shown when a row fails. The inputs are loaded from a buffer at run time, not written
// as immediates, so the operations on them are really carried out by the device.
const Row ROWS[] = {
    {"FPMedTri32 NaN",
     {0x7FC00000u, F(1.0f), F(2.0f)},
     [](auto& b, auto& in, Value) {
         // With a minimum and maximum that ignore NaN, max(min(a, b), min(max(a, b), c)) gives
         // min(NaN, 1) = 1, max(NaN, 1) = 1, min(1, 2) = 1 and finally 1. The expected result is
         // thus the smaller of the two real numbers, not NaN.
         return AsU32(
             b, b.Op(Opcode::FPMedTri32, {AsF32(b, in[0]), AsF32(b, in[1]), AsF32(b, in[2])}));
     },
     [](u32) { return F(1.0f); }},
    {"FPMedTri32",
     {F(3.0f), F(1.0f), F(2.0f)},
     [](auto& b, auto& in, Value) {
         // The ordinary case, with the median in the last place: min(3, 1) = 1, max(3, 1) = 3,
         // min(3, 2) = 2, max(1, 2) = 2.
         return AsU32(
             b, b.Op(Opcode::FPMedTri32, {AsF32(b, in[0]), AsF32(b, in[1]), AsF32(b, in[2])}));
     },
     [](u32) { return F(2.0f); }},
    {"FPSaturate32 NaN",
     {0x7FC00000u, 0, 0},
     [](auto& b, auto& in, Value) {
         // NaN has to become 0, the lower bound, and must not pass through the clamp.
         return AsU32(b, b.Op(Opcode::FPSaturate32, {AsF32(b, in[0])}));
     },
     [](u32) { return F(0.0f); }},
    {"FindUMsb64 of 1<<40",
     {0, 1u << 8, 0},
     [](auto& b, auto& in, Value) { return b.Op(Opcode::FindUMsb64, {U64Of(b, in[0], in[1])}); },
     [](u32) { return 40u; }},
    {"FindILsb64 of bits 0 and 32",
     {1, 1, 0},
     [](auto& b, auto& in, Value) { return b.Op(Opcode::FindILsb64, {U64Of(b, in[0], in[1])}); },
     [](u32) { return 0u; }},
    {"FindUMsb64 of 0",
     {0, 0, 0},
     [](auto& b, auto& in, Value) { return b.Op(Opcode::FindUMsb64, {U64Of(b, in[0], in[1])}); },
     [](u32) { return ~0u; }},
    {"BitCount64",
     {1, ~0u, 0},
     [](auto& b, auto& in, Value) { return b.Op(Opcode::BitCount64, {U64Of(b, in[0], in[1])}); },
     [](u32) { return 33u; }},
    {"SMulHi",
     {~0u, 1, 0},
     [](auto& b, auto& in, Value) {
         // As signed numbers this is -1 * 1 = -1, whose upper 32 bits are all ones. An unsigned
         // product would have an upper word of 0.
         return b.Op(Opcode::SMulHi, {in[0], in[1]});
     },
     [](u32) { return ~0u; }},
    {"UMulHi",
     {~0u, 2, 0},
     [](auto& b, auto& in, Value) {
         // 0xFFFFFFFF * 2 = 0x1FFFFFFFE, so the upper word is 1. Read as signed, the product would
         // be -2 and the upper word all ones.
         return b.Op(Opcode::UMulHi, {in[0], in[1]});
     },
     [](u32) { return 1u; }},
    {"PackUnorm2_10_10_10",
     {F(1.0f), F(0.5f), F(0.0f)},
     [](auto& b, auto& in, Value) {
         // There are only three inputs, so the first one, 1.0, serves as the fourth component too.
         const Value v = b.Op(Opcode::CompositeConstructF32x4,
                              {AsF32(b, in[0]), AsF32(b, in[1]), AsF32(b, in[2]), AsF32(b, in[0])});
         // 1.0 becomes 1023 in the lowest ten bits. 0.5 * 1023 = 511.5 rounds to 512 in the next
         // ten, 0.0 leaves the third field empty, and the two-bit field at the top gets 3.
         return b.Op(Opcode::PackUnorm2_10_10_10, {v});
     },
     [](u32) { return 1023u | (512u << 10) | (3u << 30); }},
    {"uf11 round trip clamps overflow",
     {F(1.0e6f), F(1.0f), F(-2.0f)},
     [](auto& b, auto& in, Value) {
         // One component for each edge: too large, exactly representable and negative.
         const Value v = b.Op(Opcode::CompositeConstructF32x3,
                              {AsF32(b, in[0]), AsF32(b, in[1]), AsF32(b, in[2])});
         // 1.0e6 is beyond the largest finite 11-bit float, 65024, stored as 0x7BF, and is clamped
         // to it instead of becoming infinity. 1.0 has the biased exponent 15 and no mantissa, 15
         // << 6 = 0x3C0. The format has no sign, so -2.0 becomes 0.
         return b.Op(Opcode::PackUfloat10_11_11, {v});
     },
     [](u32) { return 0x7BFu | (0x3C0u << 11) | (0u << 22); }},
    {"Ballot high word in a small subgroup",
     {0, 0, 0},
     [](auto& b, auto&, Value) {
         // Every lane votes true, so the mask has one bit for each active lane. With no more than
         // 32 lanes in the subgroup these all lie in the low word.
         const Value mask = b.Op(Opcode::Ballot, {Value{true}});
         // Component 1 is the high word, which has to read as 0 and not as leftover or repeated
         // bits.
         return b.Op(Opcode::CompositeExtractU32x2,
                     {b.Op(Opcode::UnpackUint2x32, {mask}), Value{1u}});
     },
     [](u32) { return 0u; }},
    {"WriteLane",
     {5, 9, 0},
     [](auto& b, auto& in, Value) {
         // Lane 3 receives the second input, 9, and the other lanes keep the first, 5.
         return b.Op(Opcode::WriteLane, {in[0], in[1], Value{3u}});
     },
     [](u32 lane) { return lane == 3 ? 9u : 5u; }},
    {"ReadLane",
     {0, 0, 0},
     [](auto& b, auto&, Value lane) {
         // Each lane holds ten times its own number, and all of them read the value of lane 6, so
         // 60 is expected everywhere.
         return b.Op(Opcode::ReadLane, {b.Op(Opcode::IMul32, {lane, Value{10u}}), Value{6u}});
     },
     [](u32) { return 60u; }},
};

class SpirvExec : public TestSupport::HarnessSuite {};

// Each row goes the whole way: build the program, emit, validate, dispatch one workgroup, then
// compare the output word by word. Builder, Info and Bindings are new for every row, so nothing
// carries over from the one before.
TEST_F(SpirvExec, RowsOnLavapipe) {
    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.name);
        ProgramBuilder b;
        b.Op(Opcode::Prologue);
        std::array<Value, 3> in;
        for (u32 k = 0; k < 3; ++k) {
            in[k] = b.Op(Opcode::LoadBufferU32, {Value{0u}, Value{k}});
        }
        const Value lane = b.Op(Opcode::LaneId);
        const Value result = row.body(b, in, lane);
        // Each lane writes only its own word, so the invocations do not disturb one another.
        b.Op(Opcode::StoreBufferU32, {Value{1u}, lane, result});
        Info info = ComputeInfo();
        // The order in this list fixes the binding numbers: buffer 0 is the input and buffer 1,
        // the one marked as written, the output. The operands of the loads and stores above use
        // the same indices.
        for (int i = 0; i < 2; ++i) {
            info.buffers.push_back(TestBuffer(IR::Type::U32, i == 1));
        }
        // SingleBlock is called only after all instructions have been added. The same program is
        // then emitted through b.program.
        CollectFlags(b.SingleBlock(), info);
        info.uses_lane_id = true;
        RuntimeInfo runtime;
        runtime.hw.cs_info.workgroup_size = {LANES, 1, 1};
        Bindings bindings;
        const std::vector<u32> words =
            EmitWithInfo(TestProfile(), runtime, b.program, info, bindings);
        // ASSERT and not EXPECT, so an invalid module ends the test before it reaches the driver.
        ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);

        // Sixteen bytes hold the three input words with one to spare.
        auto& input = harness->CreateBuffer(16);
        auto& output = harness->CreateBuffer(LANES * 4);
        std::copy(row.inputs.begin(), row.inputs.end(), input.As<u32>().begin());
        const TestSupport::VkTestBinding binds[] = {{.binding = 0, .buffer = &input},
                                                    {.binding = 1, .buffer = &output}};
        // All zero, which gives both buffers a byte offset of 0.
        const std::array<std::byte, 80> push{};
        harness->Dispatch(words, binds, push, 1);
        for (u32 l = 0; l < LANES; ++l) {
            EXPECT_EQ(output.As<u32>()[l], row.expected(l)) << "lane " << l;
        }
    }
}

// A buffer in offset slot 21 takes its byte offset from push-constant byte
// 16 + 21 (member 5, component 1, bits 8-15); a three-dword load at dword
// address 1 with an offset of 8 bytes reads elements 3, 4 and 5.
TEST_F(SpirvExec, BufferOffsetFromPushConstants) {
    ProgramBuilder b;
    b.Op(Opcode::Prologue);
    const Value lane = b.Op(Opcode::LaneId);
    const Value v = b.Op(Opcode::LoadBufferU32x3, {Value{0u}, Value{1u}});
    for (u32 i = 0; i < 3; ++i) {
        // Three words per lane: lane 2 writes words 6, 7 and 8.
        const Value address =
            b.Op(Opcode::IAdd32, {b.Op(Opcode::IMul32, {lane, Value{3u}}), Value{i}});
        b.Op(Opcode::StoreBufferU32,
             {Value{1u}, address, b.Op(Opcode::CompositeExtractU32x3, {v, Value{i}})});
    }
    Info info = ComputeInfo();
    for (int i = 0; i < 2; ++i) {
        info.buffers.push_back(TestBuffer(IR::Type::U32, i == 1));
    }
    CollectFlags(b.SingleBlock(), info);
    RuntimeInfo runtime;
    runtime.hw.cs_info.workgroup_size = {LANES, 1, 1};
    // Only the slot counter starts at 21. The binding numbers still begin at 0, so the input is
    // binding 0 with slot 21 and the output is binding 1 with slot 22, whose offset byte stays 0.
    Bindings bindings{.unified = 0, .buffer = 21};
    const std::vector<u32> words = EmitWithInfo(TestProfile(), runtime, b.program, info, bindings);
    ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    // The name carries the slot number, which shows that the offset was set up for slot 21.
    EXPECT_NE(TestSupport::DisassembleSpirv(words).find("buf21_dword_off"), std::string::npos);

    auto& input = harness->CreateBuffer(64);
    auto& output = harness->CreateBuffer(LANES * 12);
    for (u32 i = 0; i < 16; ++i) {
        // Each element has its own value, so a result tells which element was read.
        input.As<u32>()[i] = 100 + i;
    }
    std::array<std::byte, 80> push{};
    // 8 bytes are 2 dwords. Added to dword address 1 this gives element 3, and the load of three
    // continues with 4 and 5, so each lane should store 103, 104 and 105.
    push[16 + 21] = std::byte{8};
    const TestSupport::VkTestBinding binds[] = {{.binding = 0, .buffer = &input},
                                                {.binding = 1, .buffer = &output}};
    harness->Dispatch(words, binds, push, 1);
    for (u32 l = 0; l < LANES; ++l) {
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(output.As<u32>()[l * 3 + i], 103 + i) << "lane " << l;
        }
    }
}

// User data and constants come from the flat buffer; a guest constant
// buffer bound at byte offset 6 is read as two 16-bit halves.
TEST_F(SpirvExec, UserDataAndConstants) {
    ProgramBuilder b;
    b.Op(Opcode::Prologue);
    const Value lane = b.Op(Opcode::LaneId);
    // The three reads are expected to land on flat dword 3 for the user data, flat dword 2 for
    // ReadConst, as given by the trailing argument 2, and dword 1 of buffer 1 for the constant
    // buffer.
    const std::array<Value, 3> results{
        b.Op(Opcode::GetUserData, {Value{IR::ScalarReg(3)}}),
        b.Op(Opcode::ReadConst,
             {b.Op(Opcode::CompositeConstructU32x2, {Value{0u}, Value{0u}}), Value{0u}}, 2),
        b.Op(Opcode::ReadConstBuffer, {Value{1u}, Value{1u}}),
    };
    for (u32 i = 0; i < 3; ++i) {
        const Value address =
            b.Op(Opcode::IAdd32, {b.Op(Opcode::IMul32, {lane, Value{3u}}), Value{i}});
        b.Op(Opcode::StoreBufferU32, {Value{2u}, address, results[i]});
    }
    Info info = ComputeInfo();
    // First in the list, so it has binding 0 and offset slot 0. The constant buffer and the output
    // follow with 1 and 2, which are the indices used in the instructions above.
    info.buffers.push_back(TestBuffer(IR::Type::U32, false, 1, BufferKind::Flatbuf));
    info.buffers.push_back(TestBuffer(IR::Type::U32, false, 0)); // element size 0: a u16 view too
    info.buffers.push_back(TestBuffer(IR::Type::U32, true));
    CollectFlags(b.SingleBlock(), info);
    RuntimeInfo runtime;
    runtime.hw.cs_info.workgroup_size = {LANES, 1, 1};
    Bindings bindings;
    const std::vector<u32> words = EmitWithInfo(TestProfile(), runtime, b.program, info, bindings);
    ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);

    auto& flat = harness->CreateBuffer(64);
    auto& constants = harness->CreateBuffer(64);
    auto& output = harness->CreateBuffer(LANES * 12);
    for (u32 i = 0; i < 16; ++i) {
        // Dword i holds 10 + i, so user data register 3 reads 13 and the constant at dword 2 reads
        // 12.
        flat.As<u32>()[i] = 10 + i;
    }
    for (u32 i = 0; i < 64; ++i) {
        // Each byte holds its own address, so the result shows directly which four bytes were
        // read.
        constants.As<u8>()[i] = u8(i);
    }
    std::array<std::byte, 80> push{};
    // 6 is not a multiple of 4, so the dword wanted starts at byte 4 + 6 = 10 and straddles two
    // aligned words. It has to be put together from the halves at bytes 10 and 12.
    push[16 + 1] = std::byte{6}; // slot 1: the constant buffer
    const TestSupport::VkTestBinding binds[] = {{.binding = 0, .buffer = &flat},
                                                {.binding = 1, .buffer = &constants},
                                                {.binding = 2, .buffer = &output}};
    harness->Dispatch(words, binds, push, 1);
    // Dword 1 after 6 bytes: bytes 10 to 13.
    const u32 expected_constant = 10u | (11u << 8) | (12u << 16) | (13u << 24);
    for (u32 l = 0; l < LANES; ++l) {
        EXPECT_EQ(output.As<u32>()[l * 3 + 0], 13u) << "lane " << l;
        EXPECT_EQ(output.As<u32>()[l * 3 + 1], 12u) << "lane " << l;
        EXPECT_EQ(output.As<u32>()[l * 3 + 2], expected_constant) << "lane " << l;
    }
}

// The flattened workgroup index over a 3 x 2 dispatch, with the local id.
TEST_F(SpirvExec, WorkgroupIndexAndLocalId) {
    using IR::Attribute;
    ProgramBuilder b;
    b.Op(Opcode::Prologue);
    const Value index =
        b.Op(Opcode::GetAttributeU32, {Value{Attribute::WorkgroupIndex}, Value{0u}});
    const Value local =
        b.Op(Opcode::GetAttributeU32, {Value{Attribute::LocalInvocationId}, Value{0u}});
    // Each group has its own run of eight words, so group 4 writes words 32 to 39.
    const Value address =
        b.Op(Opcode::IAdd32, {b.Op(Opcode::IMul32, {index, Value{LANES}}), local});
    // The value repeats both numbers in a readable form: local id 5 in group 4 stores 405.
    const Value value = b.Op(Opcode::IAdd32, {b.Op(Opcode::IMul32, {index, Value{100u}}), local});
    b.Op(Opcode::StoreBufferU32, {Value{0u}, address, value});
    Info info = ComputeInfo();
    info.buffers.push_back(TestBuffer(IR::Type::U32, true));
    CollectFlags(b.SingleBlock(), info);
    RuntimeInfo runtime;
    runtime.hw.cs_info.workgroup_size = {LANES, 1, 1};
    Bindings bindings;
    const std::vector<u32> words = EmitWithInfo(TestProfile(), runtime, b.program, info, bindings);
    ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    auto& output = harness->CreateBuffer(6 * LANES * 4);
    const TestSupport::VkTestBinding binds[] = {{.binding = 0, .buffer = &output}};
    const std::array<std::byte, 80> push{};
    // 3 by 2 groups give the indices 0 to 5. Counting x first, the group at x = 1, y = 1 is 1 + 3
    // * 1 = 4.
    harness->Dispatch(words, binds, push, 3, 2);
    for (u32 group = 0; group < 6; ++group) {
        for (u32 l = 0; l < LANES; ++l) {
            EXPECT_EQ(output.As<u32>()[group * LANES + l], group * 100 + l);
        }
    }
}

// A vertex stage making a full-screen triangle from the vertex index and
// writing one parameter, and a fragment stage copying it to its target.
TEST_F(SpirvExec, VertexAndFragmentStagesDraw) {
    using IR::Attribute;
    ProgramBuilder vs;
    const Value vid = vs.Op(Opcode::GetAttributeU32, {Value{Attribute::VertexId}, Value{0u}});
    // Masks one bit of the vertex index, shifts it to 4 and subtracts 1, so a coordinate is -1
    // with the bit clear and 3 with it set. For x that is bit 0 shifted by 2, for y bit 1 shifted
    // by 1. Vertices 0, 1 and 2 land on (-1, -1), (3, -1) and (-1, 3), one triangle that covers
    // the whole clip square.
    const auto coordinate = [&](u32 mask, u32 shift) {
        const Value bits = vs.Op(Opcode::ShiftLeftLogical32,
                                 {vs.Op(Opcode::BitwiseAnd32, {vid, Value{mask}}), Value{shift}});
        return vs.Op(Opcode::FPAdd32, {vs.Op(Opcode::ConvertF32U32, {bits}), Value{-1.0f}});
    };
    const std::array<Value, 4> position{coordinate(1, 2), coordinate(2, 1), Value{0.0f},
                                        Value{1.0f}};
    // Four different values, so swapped channels would show. They are the same at every vertex, so
    // interpolation leaves them unchanged.
    const std::array<float, 4> color{0.25f, 0.5f, 0.75f, 1.0f};
    for (u32 c = 0; c < 4; ++c) {
        vs.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, position[c], Value{c}});
        vs.Op(Opcode::SetAttribute, {Value{Attribute::Param0}, Value{color[c]}, Value{c}});
    }
    ProgramBuilder fs;
    for (u32 c = 0; c < 4; ++c) {
        const Value v =
            fs.Op(Opcode::GetAttribute, {Value{Attribute::Param0}, Value{c}, Value{0u}});
        fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, v, Value{c}});
    }
    Info vs_info = ComputeInfo();
    vs_info.sw_stage = SwStage::Vertex;
    vs_info.hw_stage = HwStage::vs;
    CollectFlags(vs.SingleBlock(), vs_info);
    Info fs_info = ComputeInfo();
    fs_info.sw_stage = SwStage::Fragment;
    fs_info.hw_stage = HwStage::fs;
    CollectFlags(fs.SingleBlock(), fs_info);
    RuntimeInfo runtime;
    // Matches the one parameter that the vertex stage writes and the fragment stage reads.
    runtime.hw.fs_info.num_inputs = 1;
    // Shared by both stages, as they belong to one pipeline.
    Bindings bindings;
    const std::vector<u32> vs_words =
        EmitWithInfo(TestProfile(), runtime, vs.program, vs_info, bindings);
    const std::vector<u32> fs_words =
        EmitWithInfo(TestProfile(), runtime, fs.program, fs_info, bindings);
    ASSERT_EQ(TestSupport::ValidateSpirv(vs_words), "") << TestSupport::DisassembleSpirv(vs_words);
    ASSERT_EQ(TestSupport::ValidateSpirv(fs_words), "") << TestSupport::DisassembleSpirv(fs_words);

    const std::array<std::byte, 80> push{};
    TestSupport::VkTestDraw draw;
    draw.vertex_spirv = vs_words;
    draw.fragment_spirv = fs_words;
    draw.width = 16;
    draw.height = 16;
    draw.push_constants = push;
    const std::vector<u8> texels = harness->DrawOffscreen(draw);
    ASSERT_EQ(texels.size(), 16u * 16u * 4u);
    // The colour times 255: 63.75, 127.5, 191.25 and 255. The tolerance of 1 below allows for
    // either rounding of 127.5.
    const std::array<int, 4> expected{64, 128, 191, 255};
    // Every texel is checked, so a triangle that leaves part of the target uncovered fails. ASSERT
    // stops at the first mismatch instead of reporting up to 1024 of them.
    for (size_t t = 0; t < texels.size(); t += 4) {
        for (int c = 0; c < 4; ++c) {
            ASSERT_NEAR(int(texels[t + c]), expected[c], 1)
                << "texel " << t / 4 << " channel " << c;
        }
    }
}

// FragCoord x and y read in guest pixels: the push block's host raster size
// (0 standing for 1920 x 1080) scales them. A 32 x 16 host raster makes
// pixel centre (x + 0.5, y + 0.5) read as (60 (x + 0.5), 67.5 (y + 0.5)).
TEST_F(SpirvExec, FragCoordReadsInGuestPixels) {
    using IR::Attribute;
    ProgramBuilder vs;
    const Value vid = vs.Op(Opcode::GetAttributeU32, {Value{Attribute::VertexId}, Value{0u}});
    // The same full-screen triangle as in the test before: each coordinate is -1 or 3, depending
    // on one bit of the vertex index.
    const auto coordinate = [&](u32 mask, u32 shift) {
        const Value bits = vs.Op(Opcode::ShiftLeftLogical32,
                                 {vs.Op(Opcode::BitwiseAnd32, {vid, Value{mask}}), Value{shift}});
        return vs.Op(Opcode::FPAdd32, {vs.Op(Opcode::ConvertF32U32, {bits}), Value{-1.0f}});
    };
    const std::array<Value, 4> position{coordinate(1, 2), coordinate(2, 1), Value{0.0f},
                                        Value{1.0f}};
    for (u32 c = 0; c < 4; ++c) {
        vs.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, position[c], Value{c}});
    }
    ProgramBuilder fs;
    for (u32 c = 0; c < 2; ++c) {
        const Value v =
            fs.Op(Opcode::GetAttribute, {Value{Attribute::FragCoord}, Value{c}, Value{0u}});
        // The 8-bit target multiplies by 255 when it stores, so after this division the byte read
        // back is the coordinate itself.
        fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0},
                                     fs.Op(Opcode::FPDiv32, {v, Value{255.0f}}), Value{c}});
    }
    fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, Value{0.0f}, Value{2u}});
    fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, Value{1.0f}, Value{3u}});
    Info vs_info = ComputeInfo();
    vs_info.sw_stage = SwStage::Vertex;
    vs_info.hw_stage = HwStage::vs;
    CollectFlags(vs.SingleBlock(), vs_info);
    Info fs_info = ComputeInfo();
    fs_info.sw_stage = SwStage::Fragment;
    fs_info.hw_stage = HwStage::fs;
    CollectFlags(fs.SingleBlock(), fs_info);
    // The modules are emitted once. The two cases below differ only in their push constants, so
    // the scaling has to be done in the shader at run time.
    Bindings bindings;
    const std::vector<u32> vs_words =
        EmitWithInfo(TestProfile(), RuntimeInfo{}, vs.program, vs_info, bindings);
    const std::vector<u32> fs_words =
        EmitWithInfo(TestProfile(), RuntimeInfo{}, fs.program, fs_info, bindings);
    ASSERT_EQ(TestSupport::ValidateSpirv(fs_words), "") << TestSupport::DisassembleSpirv(fs_words);

    struct Case {
        u32 scene_size;
        float x_scale, y_scale;
    };
    // The width is in the low half of scene_size and the height in the high half: 1920 / 32 = 60
    // and 1080 / 16 = 67.5. With 0 the raster counts as full size and both scales are 1.
    for (const Case& c : {Case{32u | (16u << 16), 60.0f, 67.5f}, Case{0u, 1.0f, 1.0f}}) {
        PushData push_data;
        push_data.scene_size = c.scene_size;
        std::array<std::byte, 80> push{};
        // Copies the 80 bytes that the harness is given, so PushData must not be smaller than
        // that.
        std::memcpy(push.data(), &push_data, push.size());
        TestSupport::VkTestDraw draw;
        draw.vertex_spirv = vs_words;
        draw.fragment_spirv = fs_words;
        // Four pixels each way keep the scaled values within a byte: the last centre reads 3.5 *
        // 60 = 210 and 3.5 * 67.5 = 236.25, while a fifth column would already give 270.
        draw.width = 4;
        draw.height = 4;
        draw.push_constants = push;
        const std::vector<u8> texels = harness->DrawOffscreen(draw);
        ASSERT_EQ(texels.size(), 4u * 4u * 4u);
        for (u32 y = 0; y < 4; ++y) {
            for (u32 x = 0; x < 4; ++x) {
                // Rows follow each other without padding, four bytes to a texel; red carries x and
                // green carries y.
                const u8* texel = &texels[(y * 4 + x) * 4];
                // The tolerance covers the rounding to whole bytes, as the expected values include
                // halves such as 0.5 and 1.5.
                EXPECT_NEAR(int(texel[0]), (x + 0.5f) * c.x_scale, 1.0)
                    << "x " << x << " scene " << c.scene_size;
                EXPECT_NEAR(int(texel[1]), (y + 0.5f) * c.y_scale, 1.0)
                    << "y " << y << " scene " << c.scene_size;
            }
        }
    }
}

// A constant read through a device address whose page is not mapped: the
// read gives 0 and the page is recorded in the fault buffer. The switch for
// direct memory access is read once per process; nothing else here reads it.
TEST_F(SpirvExec, UnmappedDeviceAddressRecordsAFault) {
    // Set before anything is emitted, because a value that has already been read stays in force
    // for the rest of the process.
    setenv("TARVEX_DIRECT_MEMORY_ACCESS", "1", 1);
    ProgramBuilder b;
    // Low word first, so the base address is 0x5000.
    const Value base = b.Op(Opcode::CompositeConstructU32x2, {Value{0x5000u}, Value{0u}});
    // The offset counts dwords: 3 of them are 12 bytes, which gives address 0x500C, still in the
    // same 4 KiB page as the base.
    const Value value = b.Op(Opcode::ReadConst, {base, Value{3u}});
    // Adding 7 makes a read that gave 0 visible as 7, distinct from a word that is simply zero.
    b.Op(Opcode::StoreBufferU32, {Value{0u}, Value{0u}, b.Op(Opcode::IAdd32, {value, Value{7u}})});
    Info info = ComputeInfo();
    // The order gives the bindings used below: output 0, flat buffer 1, page table 2, fault buffer
    // 3.
    info.buffers.push_back(TestBuffer(IR::Type::U32, true));
    info.buffers.push_back(TestBuffer(IR::Type::U32, false, 1, BufferKind::Flatbuf));
    info.buffers.push_back(TestBuffer(IR::Type::U64, false, 1, BufferKind::BdaPagetable));
    info.buffers.push_back(TestBuffer(IR::Type::U32, true, 1, BufferKind::FaultBuffer));
    info.uses_dma = 1;
    info.readconst_types = 3;
    Profile profile = TestProfile();
    // 12 bits make pages of 4096 bytes, so 0x500C >> 12 = 5 is the page looked up.
    profile.buffer_page_bits = 12;
    RuntimeInfo runtime;
    // One invocation is enough, and it alone writes the output word.
    runtime.hw.cs_info.workgroup_size = {1, 1, 1};
    Bindings bindings;
    CollectFlags(b.SingleBlock(), info);
    const std::vector<u32> words = EmitWithInfo(profile, runtime, b.program, info, bindings);
    ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    auto& output = harness->CreateBuffer(16);
    auto& flat = harness->CreateBuffer(64);
    // Sixteen entries of eight bytes, so index 5 lies within the table. No entry is filled in,
    // which is what leaves the page unmapped.
    auto& table = harness->CreateBuffer(16 * 8);
    auto& faults = harness->CreateBuffer(16);
    // A marker: if the constant were taken from the flat buffer instead of the device address, the
    // output would be 0xDEAD + 7.
    flat.As<u32>()[0] = 0xDEAD;
    // Starts with a value the shader cannot produce here, so a dispatch that writes nothing does
    // not pass.
    output.As<u32>()[0] = 0xFFFFFFFF;
    const TestSupport::VkTestBinding binds[] = {{.binding = 0, .buffer = &output},
                                                {.binding = 1, .buffer = &flat},
                                                {.binding = 2, .buffer = &table},
                                                {.binding = 3, .buffer = &faults}};
    const std::array<std::byte, 80> push{};
    harness->Dispatch(words, binds, push, 1);
    EXPECT_EQ(output.As<u32>()[0], 7u);
    // The fault buffer has one bit per page: page 5 is bit 5 of word 0. Comparing the whole word
    // also shows that none of the other pages in it was recorded.
    EXPECT_EQ(faults.As<u32>()[0], 1u << 5); // page 5
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

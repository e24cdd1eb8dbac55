// Image emitters: every sampling form per view type passes the validator, and
// the cube opcodes, size queries and texel reads and writes run on lavapipe.

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/instruction_flags.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/support/vulkan/harness_suite.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using AmdGpu::ImageType;
using IR::Opcode;
using IR::Value;

// Builds small IR programs, emits them as SPIR-V and checks the image instructions. Some tests
// only validate the module or search its text, while the ImageExec tests dispatch it and compare
// the buffers or texels the lanes wrote. An executed test fills a ProgramBuilder, lists its
// resources in an Info, calls Emit and hands the words to Run with matching descriptors. Binding
// numbers count the buffers first, then the images, then the samplers, each in the order pushed
// into Info, so the bind arrays must follow that order. LANES is both the workgroup width and the
// number of lanes whose results are checked.
constexpr u32 LANES = 8;

// The view type lives in the sharp while arrayness is a separate flag on the resource, so the
// caller must pass a pair that fits: Cube goes with array = true, because cubes are declared as 2D
// arrays. The texel is one 32-bit channel in each case, and format only chooses how its bits are
// read.
ImageResource TestImage(ImageType type, AmdGpu::NumberFormat format, bool written, bool array) {
    ImageResource image{.is_array = u8(array), .is_written = u8(written)};
    AmdGpu::Image sharp{};
    sharp.base_address = 0x1000;
    sharp.data_format = u64(AmdGpu::DataFormat::Format32);
    sharp.num_format = u64(format);
    sharp.type = u64(type);
    SetSharp(image, sharp);
    return image;
}

// Starts from the compute setup and switches both the software and the hardware stage, which have
// to agree. Sampling with implicit LOD needs the derivatives of a fragment shader, so programs
// that use it ask for fragment = true.
Info StageInfo(bool fragment) {
    Info info = ComputeInfo();
    if (fragment) {
        info.sw_stage = SwStage::Fragment;
        info.hw_stage = HwStage::fs;
    }
    return info;
}

// Info is taken by value, so the flags collected here stay in the copy and a test can change its
// own Info and emit again.
std::vector<u32> Emit(ProgramBuilder& b, Info info, const Profile& profile = TestProfile()) {
    // Flags are gathered from the finished block, so all instructions must be in the builder
    // before Emit is called, and this must come before the emission that reads info.
    CollectFlags(b.SingleBlock(), info);
    info.uses_lane_id = true;
    RuntimeInfo runtime;
    runtime.hw.cs_info.workgroup_size = {LANES, 1, 1};
    // A fresh Bindings for each call restarts the numbering, so two programs emitted in one test
    // both begin at binding 0.
    Bindings bindings;
    return EmitWithInfo(profile, runtime, b.program, info, bindings);
}

// Float coordinates of the right shape for a view type.
Value Coords(ProgramBuilder& b, ImageType type) {
    // An array layer takes the last component, so a 1D array needs two floats like a plain 2D
    // view. The default covers 3D, cube and 2D array. Its third value suits a cube: 13 = 8 * 1 + 5
    // is face 5 of slice 1.
    switch (type) {
    case ImageType::Color1D:
        return Value{0.3f};
    case ImageType::Color2D:
    case ImageType::Color1DArray:
        return b.Op(Opcode::CompositeConstructF32x2, {Value{0.5f}, Value{0.25f}});
    default:
        return b.Op(Opcode::CompositeConstructF32x3, {Value{1.5f}, Value{1.25f}, Value{13.0f}});
    }
}

// Derivatives: one per dimension, layers excluded (cube faces are 2D).
Value Derivatives(ProgramBuilder& b, ImageType type) {
    switch (type) {
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return Value{0.125f};
    case ImageType::Color3D:
        return b.Op(Opcode::CompositeConstructF32x3, {Value{0.125f}, Value{0.0f}, Value{0.0f}});
    // Cube, 2D and 2D array views share this case: the layer or face id in the coordinates gets no
    // derivative, so three coordinates go with two derivatives.
    default:
        return b.Op(Opcode::CompositeConstructF32x2, {Value{0.125f}, Value{0.0f}});
    }
}

TEST(ImageEmit, EverySamplingFormValidatesPerViewType) {
    const ImageType types[] = {ImageType::Color1D,      ImageType::Color2D,
                               ImageType::Color3D,      ImageType::Cube,
                               ImageType::Color1DArray, ImageType::Color2DArray};
    for (const ImageType type : types) {
        for (const bool integer : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "type " << u32(type) << " integer " << integer);
            // Must agree with the type, since it becomes the is_array flag of the resource; Cube
            // counts as arrayed although its name does not say so.
            const bool arrayed = type == ImageType::Cube || type == ImageType::Color1DArray ||
                                 type == ImageType::Color2DArray;
            // SPIR-V gathers work on 2D, cube and rectangle images, not on 3D ones. The 1D types
            // pass because their views are declared 2D.
            const bool gather_ok = type != ImageType::Color3D;
            ProgramBuilder b;
            b.Op(Opcode::Prologue);
            const Value c = Coords(b, type);
            // The offset has one component per dimension without the layer: three for 3D, one for
            // both 1D types, two for the rest. 0xFFFFFFFF is -1 in two's complement, so a negative
            // offset is covered too. All components are constants, which plain samples need to
            // keep their offset.
            const Value offset =
                type == ImageType::Color3D ? b.Op(Opcode::CompositeConstructU32x3,
                                                  {Value{1u}, Value{0xFFFFFFFFu}, Value{0u}})
                : type == ImageType::Color1D || type == ImageType::Color1DArray
                    ? Value{1u}
                    : b.Op(Opcode::CompositeConstructU32x2, {Value{1u}, Value{0xFFFFFFFFu}});
            const Value sampler_handle{0x10000u};
            std::vector<Value> results{
                b.Op(Opcode::ImageSampleImplicitLod, {sampler_handle, c, Value{0.5f}, offset}),
                b.Op(Opcode::ImageSampleExplicitLod, {sampler_handle, c, Value{1.0f}, offset}),
                b.Op(Opcode::ImageGradient, {sampler_handle, c, Derivatives(b, type),
                                             Derivatives(b, type), offset, Value{0.0f}}),
                b.Op(Opcode::ImageQueryLod, {sampler_handle, c}),
            };
            // Depth compares are not defined on 3D images.
            if (type != ImageType::Color3D) {
                // The last two operands are left empty here, while the explicit form below fills
                // them, so both absent and present optional operands are emitted.
                results.push_back(b.Op(Opcode::ImageSampleDrefImplicitLod,
                                       {sampler_handle, c, Value{0.5f}, Value{}, Value{}}));
                results.push_back(b.Op(Opcode::ImageSampleDrefExplicitLod,
                                       {sampler_handle, c, Value{0.5f}, Value{0.0f}, offset}));
            }
            if (gather_ok) {
                IR::TextureInstInfo flags{};
                // The component to gather travels in the instruction flags and not as an operand,
                // hence the raw value passed to Op.
                flags.gather_comp = 2;
                results.push_back(
                    b.Op(Opcode::ImageGather, {sampler_handle, c, offset}, flags.raw));
                results.push_back(
                    b.Op(Opcode::ImageGatherDref, {sampler_handle, c, Value{}, Value{0.5f}}));
            }
            const Value dims =
                b.Op(Opcode::ImageQueryDimensions, {Value{0u}, Value{0u}, Value{true}});
            b.Op(Opcode::StoreBufferU32,
                 {Value{0u}, Value{0u}, b.Op(Opcode::CompositeExtractU32x4, {dims, Value{0u}})});
            // Each result is read as a float vector even when the image is an integer one, so the
            // integer pass also covers turning integer texels into the F32x4 that the IR expects.
            // The stores give each result a use.
            for (const Value& r : results) {
                b.Op(Opcode::StoreBufferF32,
                     {Value{0u}, Value{1u}, b.Op(Opcode::CompositeExtractF32x4, {r, Value{0u}})});
            }
            // Fragment stage is required because the list above holds implicit-LOD samples and an
            // LOD query, both of which depend on derivatives.
            Info info = StageInfo(true);
            // Both element types are declared since the size query is stored as U32 and the
            // samples as F32 through the same buffer 0.
            info.buffers.push_back(TestBuffer(IR::Type::U32 | IR::Type::F32, true));
            info.images.push_back(
                TestImage(type, integer ? AmdGpu::NumberFormat::Uint : AmdGpu::NumberFormat::Float,
                          false, arrayed));
            info.samplers.push_back(SamplerResource{});
            info.samplers.push_back(SamplerResource{});
            info.has_image_gather = 1;
            info.has_image_query = 1;
            const std::vector<u32> words = Emit(b, info);
            // The validator returns an empty string on success. The disassembly is streamed only
            // when the comparison fails.
            EXPECT_EQ(TestSupport::ValidateSpirv(words), "")
                << TestSupport::DisassembleSpirv(words);
        }
    }
}

class ImageExec : public TestSupport::HarnessSuite {
protected:
    // Validates before dispatching so that a malformed module never reaches the driver. ASSERT_EQ
    // needs a void function and returns from Run alone: after a failure the calling test still
    // goes on to its own readback.
    static void Run(std::span<const u32> words, std::span<const TestSupport::VkTestBinding> binds) {
        ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
        const std::array<std::byte, 80> push{};
        harness->Dispatch(words, binds, push, 1);
    }
};

// Reinterprets the bits without converting the value, for texels that were written as floats into
// an integer image.
float F(u32 bits) {
    return std::bit_cast<float>(bits);
}

// Lane i reads (x, y, z) and writes face index, s, t and major axis.
TEST_F(ImageExec, CubeFaceOpcodesSelectTheMajorAxis) {
    // Each row is one lane's input and expected output. The major value is twice the signed major
    // component. For (-2, 1, 1) x has the largest magnitude and is negative, so the face is 1, s =
    // z = 1, t = -y = -1 and major = 2 * -2 = -4.
    struct Case {
        float x, y, z;
        float face, s, t, major;
    };
    // Needs at least LANES rows because the loops below index it by lane. The -0.0f entries
    // compare equal to 0.0f under EXPECT_EQ, so either sign of zero passes.
    const Case cases[] = {
        {1, 1, 1, 4, 1, -1, 2},          // z wins the three-way tie
        {-2, 1, 1, 1, 1, -1, -4},        // -x
        {1, -2, 1, 3, 1, -1, -4},        // -y
        {1, 2, 2, 4, 1, -2, 4},          // z wins the y-z tie
        {0, 0, -3, 5, -0.0f, -0.0f, -6}, // signed major axis
        {3, 1, 2, 0, -2, -1, 6},         // +x
        {1, 3, -2, 2, 1, -2, 6},         // +y
        {-0.5f, 0.25f, 0.125f, 1, 0.125f, -0.25f, -1},
    };
    ProgramBuilder b;
    b.Op(Opcode::Prologue);
    const Value lane = b.Op(Opcode::LaneId);
    // Buffer indices count elements, not bytes. With three floats per lane, lane 2 loads elements
    // 6, 7 and 8.
    const Value base = b.Op(Opcode::IMul32, {lane, Value{3u}});
    const auto load = [&](u32 i) {
        return b.Op(Opcode::LoadBufferF32, {Value{0u}, b.Op(Opcode::IAdd32, {base, Value{i}})});
    };
    const Value x = load(0), y = load(1), z = load(2);
    // Four results per lane, so lane 2 stores to elements 8 to 11.
    const Value out = b.Op(Opcode::IMul32, {lane, Value{4u}});
    // This order fixes the layout of the output row, and the checks at the end read r[0] to r[3]
    // in the same order.
    const Opcode ops[] = {Opcode::CubeFaceIndex, Opcode::CubeFaceCoordS, Opcode::CubeFaceCoordT,
                          Opcode::CubeFaceMajorAxis};
    for (u32 i = 0; i < 4; ++i) {
        b.Op(Opcode::StoreBufferF32,
             {Value{1u}, b.Op(Opcode::IAdd32, {out, Value{i}}), b.Op(ops[i], {x, y, z})});
    }
    Info info = ComputeInfo();
    info.buffers.push_back(TestBuffer(IR::Type::F32, false));
    info.buffers.push_back(TestBuffer(IR::Type::F32, true));
    const std::vector<u32> words = Emit(b, info);
    // Sizes are in bytes: 8 lanes * 3 floats * 4 = 96 for the input and 8 * 4 * 4 = 128 for the
    // results.
    auto& in = harness->CreateBuffer(LANES * 3 * 4);
    auto& result = harness->CreateBuffer(LANES * 4 * 4);
    for (u32 i = 0; i < LANES; ++i) {
        const Case& c = cases[i];
        // The temporary array lives until the end of the full expression, so its iterator stays
        // valid for the whole copy. Rows are packed without padding to match lane * 3 + i in the
        // shader.
        std::copy_n(std::array{c.x, c.y, c.z}.begin(), 3, in.As<float>().begin() + i * 3);
    }
    const TestSupport::VkTestBinding binds[] = {{.binding = 0, .buffer = &in},
                                                {.binding = 1, .buffer = &result}};
    Run(words, binds);
    for (u32 i = 0; i < LANES; ++i) {
        const Case& c = cases[i];
        const float* r = result.As<float>().data() + i * 4;
        EXPECT_EQ(r[0], c.face) << "lane " << i;
        EXPECT_EQ(r[1], c.s) << "lane " << i;
        EXPECT_EQ(r[2], c.t) << "lane " << i;
        EXPECT_EQ(r[3], c.major) << "lane " << i;
    }
}

// A 1D storage image (declared 2D) of width 256 without mips reports
// (256, 0, 0, 0); texels written as floats to an integer image keep their
// bits and, fetched through a sampled view, read back unconverted.
TEST_F(ImageExec, OneDimensionalStorageImageQueryWriteRead) {
    // Shared by both blocks below: the first writes its texels, the second reads them back, so
    // their order matters.
    auto& target = harness->CreateStorageImage(256, 1, VK_FORMAT_R32_UINT);
    auto& out = harness->CreateBuffer(LANES * 4 * 4);
    const TestSupport::VkTestBinding binds[] = {
        {.binding = 0, .buffer = &out},
        {.binding = 1, .type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, .image = &target}};
    Info info = ComputeInfo();
    info.buffers.push_back(TestBuffer(IR::Type::U32 | IR::Type::F32, true));
    info.images.push_back(TestImage(ImageType::Color1D, AmdGpu::NumberFormat::Uint, true, false));
    info.has_storage_images = 1;
    {
        ProgramBuilder b;
        b.Op(Opcode::Prologue);
        const Value lane = b.Op(Opcode::LaneId);
        // Lanes write texels 100 to 107. An x other than the lane number shows that the coordinate
        // operand is really used.
        const Value x = b.Op(Opcode::IAdd32, {lane, Value{100u}});
        const Value value = b.Op(Opcode::ConvertF32U32, {lane});
        // Lane i writes i + 1.5. The fraction reveals a numeric conversion to the integer format,
        // which could not keep it.
        const Value color =
            b.Op(Opcode::CompositeConstructF32x4, {b.Op(Opcode::FPAdd32, {value, Value{1.5f}}),
                                                   Value{0.0f}, Value{0.0f}, Value{1.0f}});
        // The operands are image, coordinates, level, sample and color; a 1D view takes a scalar
        // coordinate, and the empty values mean no level and no sample.
        b.Op(Opcode::ImageWrite, {Value{0u}, x, Value{}, Value{}, color});
        const Value dims = b.Op(Opcode::ImageQueryDimensions, {Value{0u}, Value{0u}, Value{false}});
        const Value base = b.Op(Opcode::IMul32, {lane, Value{4u}});
        // Each lane stores its own copy of the size vector, lane 3 at elements 12 to 15, so the
        // check covers all lanes.
        b.Op(Opcode::StoreBufferU32x4, {Value{0u}, base, dims});
        Run(Emit(b, info), binds);
        for (u32 i = 0; i < LANES; ++i) {
            EXPECT_EQ(out.As<u32>()[i * 4 + 0], 256u);
            EXPECT_EQ(out.As<u32>()[i * 4 + 1], 0u);
            EXPECT_EQ(out.As<u32>()[i * 4 + 2], 0u);
            EXPECT_EQ(out.As<u32>()[i * 4 + 3], 0u);
        }
        const std::vector<u8> texels = harness->ReadImage(target);
        for (u32 i = 0; i < LANES; ++i) {
            u32 texel = 0;
            // ReadImage returns raw bytes with 4 per texel, so texel 100 starts at byte 400.
            // Copying the bytes avoids alignment and aliasing problems.
            std::memcpy(&texel, texels.data() + (100 + i) * 4, 4);
            EXPECT_EQ(F(texel), float(i) + 1.5f) << "texel " << 100 + i;
        }
    }
    {
        ProgramBuilder b;
        b.Op(Opcode::Prologue);
        const Value lane = b.Op(Opcode::LaneId);
        const Value x = b.Op(Opcode::IAdd32, {lane, Value{100u}});
        const Value texel = b.Op(Opcode::ImageRead, {Value{0u}, x, Value{}, Value{}});
        const Value red = b.Op(Opcode::CompositeExtractF32x4, {texel, Value{0u}});
        b.Op(Opcode::StoreBufferF32, {Value{0u}, lane, red});
        // Same image slot, now not written, which turns it into a sampled view. The storage flag
        // is cleared and the descriptor type at binding 1 changes with it; the three have to
        // agree.
        info.images[0] = TestImage(ImageType::Color1D, AmdGpu::NumberFormat::Uint, false, false);
        info.has_storage_images = 0;
        const TestSupport::VkTestBinding sampled[] = {
            binds[0], {.binding = 1, .type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, .image = &target}};
        Run(Emit(b, info), sampled);
        for (u32 i = 0; i < LANES; ++i) {
            // The second program overwrites the first LANES words of the buffer that held the
            // sizes, now with floats.
            EXPECT_EQ(out.As<float>()[i], float(i) + 1.5f) << "lane " << i;
        }
    }
}

// A cube (declared as a 12-layer 2D array whose layers hold their index)
// sampled at GCN cube coordinates (1.5, 1.25, 8 * slice + face).
TEST_F(ImageExec, CubeCoordinatesAddressTheArrayLayer) {
    // Pairs of face id and expected layer. Ids step by 8 per slice but layers by 6, so layer = 6 *
    // slice + face: 13 is slice 1, face 5 and gives layer 11, while 10 is slice 1, face 2 and
    // gives layer 8. Ids below 6 map to themselves.
    const std::array<std::pair<float, float>, LANES> lanes{
        {{13, 11}, {5, 5}, {8, 6}, {0, 0}, {11, 9}, {1, 1}, {10, 8}, {2, 2}}};
    ProgramBuilder b;
    b.Op(Opcode::Prologue);
    const Value lane = b.Op(Opcode::LaneId);
    const Value f = b.Op(Opcode::LoadBufferF32, {Value{0u}, lane});
    const Value coords = b.Op(Opcode::CompositeConstructF32x3, {Value{1.5f}, Value{1.25f}, f});
    // Compute shaders have no implicit derivatives by default, so the LOD is given explicitly.
    const Value texel =
        b.Op(Opcode::ImageSampleExplicitLod, {Value{0u}, coords, Value{0.0f}, Value{}});
    b.Op(Opcode::StoreBufferF32,
         {Value{1u}, lane, b.Op(Opcode::CompositeExtractF32x4, {texel, Value{0u}})});
    Info info = ComputeInfo();
    info.buffers.push_back(TestBuffer(IR::Type::F32, false));
    info.buffers.push_back(TestBuffer(IR::Type::F32, true));
    info.images.push_back(TestImage(ImageType::Cube, AmdGpu::NumberFormat::Float, false, true));
    info.samplers.push_back(SamplerResource{});
    const std::vector<u32> words = Emit(b, info);

    auto& in = harness->CreateBuffer(LANES * 4);
    auto& out = harness->CreateBuffer(LANES * 4);
    for (u32 i = 0; i < LANES; ++i) {
        in.As<float>()[i] = lanes[i].first;
    }
    // Twelve layers make two whole cubes of six faces, enough for the highest expected layer, 11.
    auto& cube = harness->CreateImage(2, 2, VK_FORMAT_R32_SFLOAT, 12);
    std::vector<float> layers(2 * 2 * 12);
    for (size_t i = 0; i < layers.size(); ++i) {
        // Integer division gives all four texels of a layer its index: elements 44 to 47 hold 11.
        // Being uniform, a layer returns the same value wherever s and t land, so only the choice
        // of layer is tested.
        layers[i] = float(i / 4);
    }
    harness->WriteImage(cube, std::as_bytes(std::span{layers}));
    const TestSupport::VkTestBinding binds[] = {
        {.binding = 0, .buffer = &in},
        {.binding = 1, .buffer = &out},
        {.binding = 2, .type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, .image = &cube},
        {.binding = 3, .type = VK_DESCRIPTOR_TYPE_SAMPLER, .sampler = harness->CreateSampler()}};
    Run(words, binds);
    for (u32 i = 0; i < LANES; ++i) {
        EXPECT_EQ(out.As<float>()[i], lanes[i].second) << "face id " << lanes[i].first;
    }
}

// Samples written one by one through a storage view; then lane l fetches
// sample l of texel (l & 1, 0): the index wraps at the sample count. The
// size query of the MSAA view reports 2 x 1.
TEST_F(ImageExec, MsaaReadTakesTheSampleModuloTheCount) {
    // Two texels with four samples each give eight samples, one for each lane.
    auto& image = harness->CreateImage(2, 1, VK_FORMAT_R32_UINT, 1, 4);
    {
        // Lane l writes 10 * x + sample into sample l >> 1 of texel x = l & 1.
        ProgramBuilder b;
        b.Op(Opcode::Prologue);
        const Value lane = b.Op(Opcode::LaneId);
        // The low bit picks the texel and the remaining bits the sample, so no two lanes write the
        // same place. Lane 5 takes x = 1, sample 2 and writes 12.
        const Value x = b.Op(Opcode::BitwiseAnd32, {lane, Value{1u}});
        const Value sample = b.Op(Opcode::ShiftRightLogical32, {lane, Value{1u}});
        // ImageWrite takes a float vector, so the integer is passed as float bits, which the
        // integer image stores unchanged.
        const Value value =
            b.Op(Opcode::BitCastF32U32,
                 {b.Op(Opcode::IAdd32, {b.Op(Opcode::IMul32, {x, Value{10u}}), sample})});
        const Value color = b.Op(Opcode::CompositeConstructF32x4, {value, value, value, value});
        const Value coords = b.Op(Opcode::CompositeConstructU32x2, {x, Value{0u}});
        b.Op(Opcode::ImageWrite, {Value{0u}, coords, Value{}, sample, color});
        Info info = ComputeInfo();
        info.images.push_back(
            TestImage(ImageType::Color2DMsaa, AmdGpu::NumberFormat::Uint, true, false));
        info.has_storage_images = 1;
        const TestSupport::VkTestBinding binds[] = {
            {.binding = 0, .type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, .image = &image}};
        Run(Emit(b, info), binds);
    }
    ProgramBuilder b;
    b.Op(Opcode::Prologue);
    const Value lane = b.Op(Opcode::LaneId);
    const Value coords = b.Op(Opcode::CompositeConstructU32x2,
                              {b.Op(Opcode::BitwiseAnd32, {lane, Value{1u}}), Value{0u}});
    // The lane number goes in unmasked, so lanes 4 to 7 ask for samples beyond the four that
    // exist. Lane 6 reads texel 0 with 6 % 4 = 2 and gets 2; lane 7 reads texel 1, sample 3 and
    // gets 13.
    const Value texel = b.Op(Opcode::ImageRead, {Value{0u}, coords, Value{}, lane});
    const Value bits =
        b.Op(Opcode::BitCastU32F32, {b.Op(Opcode::CompositeExtractF32x4, {texel, Value{0u}})});
    b.Op(Opcode::StoreBufferU32, {Value{0u}, lane, bits});
    const Value dims = b.Op(Opcode::ImageQueryDimensions, {Value{0u}, Value{0u}, Value{false}});
    const Value base = b.Op(Opcode::IMul32, {lane, Value{4u}});
    // The size vectors follow the LANES texel words, so lane 2 writes elements 16 to 19 and the
    // two regions do not overlap.
    b.Op(Opcode::StoreBufferU32x4, {Value{0u}, b.Op(Opcode::IAdd32, {base, Value{LANES}}), dims});
    Info info = ComputeInfo();
    info.buffers.push_back(TestBuffer(IR::Type::U32, true));
    info.images.push_back(
        TestImage(ImageType::Color2DMsaa, AmdGpu::NumberFormat::Uint, false, false));
    // Room for one texel word and four size words per lane: (8 + 32) * 4 = 160 bytes.
    auto& out = harness->CreateBuffer((LANES + LANES * 4) * 4);
    const TestSupport::VkTestBinding binds[] = {
        {.binding = 0, .buffer = &out},
        {.binding = 1, .type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, .image = &image}};
    Run(Emit(b, info), binds);
    for (u32 l = 0; l < LANES; ++l) {
        EXPECT_EQ(out.As<u32>()[l], 10 * (l & 1) + l % 4) << "lane " << l;
    }
    for (u32 l = 0; l < LANES; ++l) {
        const auto dims_out = out.As<u32>().subspan(LANES + l * 4, 4);
        EXPECT_EQ(dims_out[0], 2u);
        EXPECT_EQ(dims_out[1], 1u);
        EXPECT_EQ(dims_out[2], 0u);
        EXPECT_EQ(dims_out[3], 0u);
    }
}

// Depth compare against a texel of 0.5 with LESS: (r, 0, 0, 0), or
// (r, r, r, r) with the lighting test's dref flag.
TEST_F(ImageExec, DepthCompareFillsOnlyTheFirstComponent) {
    auto& depth = harness->CreateImage(1, 1, VK_FORMAT_D32_SFLOAT);
    const float half = 0.5f;
    harness->WriteImage(depth, std::as_bytes(std::span{&half, 1}));
    // The compare passes when reference < texel, so against 0.5 a reference of 0.25 gives 1 and
    // 0.75 gives 0.
    const VkSampler sampler = harness->CreateSampler(VK_COMPARE_OP_LESS);
    for (const bool dref_flag : {false, true}) {
        SCOPED_TRACE(dref_flag);
        ProgramBuilder b;
        b.Op(Opcode::Prologue);
        const Value lane = b.Op(Opcode::LaneId);
        const Value reference = b.Op(Opcode::LoadBufferF32, {Value{0u}, lane});
        // The centre of a 1 x 1 image, so each lane compares against the single texel.
        const Value coords = b.Op(Opcode::CompositeConstructF32x2, {Value{0.5f}, Value{0.5f}});
        const Value result = b.Op(Opcode::ImageSampleDrefExplicitLod,
                                  {Value{0u}, coords, reference, Value{0.0f}, Value{}});
        b.Op(Opcode::StoreBufferF32x4,
             {Value{1u}, b.Op(Opcode::IMul32, {lane, Value{4u}}), result});
        Info info = ComputeInfo();
        info.buffers.push_back(TestBuffer(IR::Type::F32, false));
        info.buffers.push_back(TestBuffer(IR::Type::F32, true));
        info.images.push_back(
            TestImage(ImageType::Color2D, AmdGpu::NumberFormat::Float, false, false));
        info.samplers.push_back(SamplerResource{});
        Profile profile = TestProfile();
        // The flag reaches the emitter through the profile only, so the same IR is emitted twice
        // and just the filling of the last three components may differ.
        profile.lighting_test_dref = dref_flag;
        auto& in = harness->CreateBuffer(LANES * 4);
        auto& out = harness->CreateBuffer(LANES * 16);
        for (u32 i = 0; i < LANES; ++i) {
            // Even lanes pass the compare and odd lanes fail it, so both outcomes are seen within
            // one dispatch.
            in.As<float>()[i] = i % 2 == 0 ? 0.25f : 0.75f;
        }
        const TestSupport::VkTestBinding binds[] = {
            {.binding = 0, .buffer = &in},
            {.binding = 1, .buffer = &out},
            {.binding = 2, .type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, .image = &depth},
            {.binding = 3, .type = VK_DESCRIPTOR_TYPE_SAMPLER, .sampler = sampler}};
        Run(Emit(b, info, profile), binds);
        for (u32 i = 0; i < LANES; ++i) {
            const float r = i % 2 == 0 ? 1.0f : 0.0f;
            const float rest = dref_flag ? r : 0.0f;
            const float* v = out.As<float>().data() + i * 4;
            EXPECT_EQ(v[0], r) << "lane " << i;
            EXPECT_EQ(v[1], rest) << "lane " << i;
            EXPECT_EQ(v[2], rest) << "lane " << i;
            EXPECT_EQ(v[3], rest) << "lane " << i;
        }
    }
}

// An offset computed at run time is kept on a gather and dropped (with a
// warning) on a plain sample.
TEST(ImageEmit, RuntimeOffsetOnlyOnGathers) {
    // Core Vulkan accepts a run-time Offset operand on gather instructions alone; other samples
    // need a constant one. Emitting it on the plain sample would make the module invalid.
    for (const Opcode op : {Opcode::ImageGather, Opcode::ImageSampleExplicitLod}) {
        ProgramBuilder b;
        b.Op(Opcode::Prologue);
        const Value lane = b.Op(Opcode::LaneId);
        // Built from the lane id, so it cannot be folded into a constant.
        const Value offset = b.Op(Opcode::CompositeConstructU32x2, {lane, Value{0u}});
        const Value c = b.Op(Opcode::CompositeConstructF32x2, {Value{0.5f}, Value{0.5f}});
        // The plain sample has an LOD operand before the offset and the gather has none, so the
        // offset sits at a different position.
        const Value texel = op == Opcode::ImageGather
                                ? b.Op(op, {Value{0u}, c, offset})
                                : b.Op(op, {Value{0u}, c, Value{0.0f}, offset});
        b.Op(Opcode::StoreBufferF32,
             {Value{0u}, lane, b.Op(Opcode::CompositeExtractF32x4, {texel, Value{0u}})});
        Info info = ComputeInfo();
        info.buffers.push_back(TestBuffer(IR::Type::F32, true));
        info.images.push_back(
            TestImage(ImageType::Color2D, AmdGpu::NumberFormat::Float, false, false));
        info.samplers.push_back(SamplerResource{});
        info.has_image_gather = 1;
        const std::vector<u32> words = Emit(b, info);
        EXPECT_EQ(TestSupport::ValidateSpirv(words), "");
        const std::string text = TestSupport::DisassembleSpirv(words);
        // The shorter name is a prefix that also finds OpImageSampleExplicitLod. The first match
        // is used, which is enough as each program holds a single image instruction.
        const size_t at = text.find(op == Opcode::ImageGather ? "OpImageGather" : "OpImageSample");
        ASSERT_NE(at, std::string::npos) << text;
        // The search is limited to this one instruction because buffer blocks carry Offset
        // decorations elsewhere in the text. It would also find ConstOffset, so the plain sample
        // must have neither form.
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_EQ(line.find("Offset") != std::string::npos, op == Opcode::ImageGather) << line;
    }
}

// A sample index on a single-sample image is reported and left out, so the
// module stays valid.
TEST(ImageEmit, SampleIndexOnSingleSampleImagesIsDropped) {
    // Covers both paths that take a sample index: the write through a storage view and the read
    // through a sampled one.
    for (const bool storage : {false, true}) {
        ProgramBuilder b;
        b.Op(Opcode::Prologue);
        const Value coords = b.Op(Opcode::CompositeConstructU32x2, {Value{1u}, Value{0u}});
        if (storage) {
            const Value color = b.Op(Opcode::CompositeConstructF32x4,
                                     {Value{1.0f}, Value{0.0f}, Value{0.0f}, Value{1.0f}});
            b.Op(Opcode::ImageWrite, {Value{0u}, coords, Value{}, Value{2u}, color});
        } else {
            const Value texel = b.Op(Opcode::ImageRead, {Value{0u}, coords, Value{}, Value{2u}});
            b.Op(Opcode::StoreBufferF32,
                 {Value{0u}, Value{0u}, b.Op(Opcode::CompositeExtractF32x4, {texel, Value{0u}})});
        }
        Info info = ComputeInfo();
        info.buffers.push_back(TestBuffer(IR::Type::F32, true));
        info.images.push_back(
            TestImage(ImageType::Color2D, AmdGpu::NumberFormat::Float, storage, false));
        info.has_storage_images = storage;
        const std::vector<u32> words = Emit(b, info);
        EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
        // The trailing space matches the Sample image operand as it is printed before its id, but
        // not longer words that begin with Sample.
        EXPECT_EQ(TestSupport::DisassembleSpirv(words).find("Sample "), std::string::npos);
    }
}

// 1D views are declared 2D: x = 0.3 samples (0.3, 0) and a 1D array at
// (x, layer) samples (x, 0, layer). Texels hold 10 * layer + x.
TEST_F(ImageExec, OneDimensionalViewsSampleTheirRow) {
    auto& plain = harness->CreateImage(4, 1, VK_FORMAT_R32_SFLOAT);
    auto& array = harness->CreateImage(4, 1, VK_FORMAT_R32_SFLOAT, 2);
    const std::array<float, 4> row{0, 1, 2, 3};
    // Each layer has its own tens digit, so a wrong layer and a wrong column give different
    // numbers.
    const std::array<float, 8> rows{0, 1, 2, 3, 10, 11, 12, 13};
    harness->WriteImage(plain, std::as_bytes(std::span{row}));
    harness->WriteImage(array, std::as_bytes(std::span{rows}));
    ProgramBuilder b;
    b.Op(Opcode::Prologue);
    // On a width of 4, x = 0.3 lands at 1.2, which is texel 1 and holds 1. The expected value is
    // exact, so the sampler must pick the nearest texel and not blend neighbours.
    const Value one_d =
        b.Op(Opcode::ImageSampleExplicitLod, {Value{0u}, Value{0.3f}, Value{0.0f}, Value{}});
    // The handle names image 1, the array. Here 0.6 * 4 = 2.4 is texel 2, and layer 1 makes it 10
    // + 2 = 12.
    const Value layered =
        b.Op(Opcode::ImageSampleExplicitLod,
             {Value{1u}, b.Op(Opcode::CompositeConstructF32x2, {Value{0.6f}, Value{1.0f}}),
              Value{0.0f}, Value{}});
    const Value lane = b.Op(Opcode::LaneId);
    const Value base = b.Op(Opcode::IMul32, {lane, Value{2u}});
    b.Op(Opcode::StoreBufferF32,
         {Value{0u}, base, b.Op(Opcode::CompositeExtractF32x4, {one_d, Value{0u}})});
    b.Op(Opcode::StoreBufferF32, {Value{0u}, b.Op(Opcode::IAdd32, {base, Value{1u}}),
                                  b.Op(Opcode::CompositeExtractF32x4, {layered, Value{0u}})});
    Info info = ComputeInfo();
    info.buffers.push_back(TestBuffer(IR::Type::F32, true));
    // The push order gives the plain view index 0 and the array index 1, which the handles in the
    // program and bindings 1 and 2 rely on.
    info.images.push_back(TestImage(ImageType::Color1D, AmdGpu::NumberFormat::Float, false, false));
    info.images.push_back(
        TestImage(ImageType::Color1DArray, AmdGpu::NumberFormat::Float, false, true));
    info.samplers.push_back(SamplerResource{});
    auto& out = harness->CreateBuffer(LANES * 2 * 4);
    const TestSupport::VkTestBinding binds[] = {
        {.binding = 0, .buffer = &out},
        {.binding = 1, .type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, .image = &plain},
        {.binding = 2, .type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, .image = &array},
        {.binding = 3, .type = VK_DESCRIPTOR_TYPE_SAMPLER, .sampler = harness->CreateSampler()}};
    Run(Emit(b, info), binds);
    // All lanes store the same pair, each at lane * 2, so looking at lane 0 is enough.
    EXPECT_EQ(out.As<float>()[0], 1.0f);
    EXPECT_EQ(out.As<float>()[1], 12.0f);
}

// States the resource passes and the device profile rule out stop the
// process (exit 23) with their messages.
TEST(ImageEmitDeathTest, Stops) {
    // GoogleTest runs suites whose name ends in DeathTest before the others, so the child process
    // is started before other tests can have created threads. The message of a row is a regular
    // expression matched against the child's error output.
    struct Row {
        const char* name;
        Opcode op;
        bool storage;
        bool with_level;
        const char* message;
    };
    const Row rows[] = {
        {"raw sample", Opcode::ImageSampleRaw, false, false, "Unreachable instruction"},
        {"storage read with level", Opcode::ImageRead, true, true,
         "Unsupported ImageRead with Lod"},
        {"write with level, one binding", Opcode::ImageWrite, true, true,
         "Assertion Failed!.*one binding per level"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Run as the statement of EXPECT_EXIT, so building and emitting both happen in the child
        // process. If emission returned normally, the row would fail.
        const auto emit = [&] {
            ProgramBuilder b;
            b.Op(Opcode::Prologue);
            const Value coords = b.Op(Opcode::CompositeConstructU32x2, {Value{0u}, Value{0u}});
            const Value level = row.with_level ? Value{1u} : Value{};
            const Value color = b.Op(Opcode::CompositeConstructF32x4,
                                     {Value{0.0f}, Value{0.0f}, Value{0.0f}, Value{0.0f}});
            // Each opcode expects its own operand list: a write adds the color after level and
            // sample, and the raw sample takes six operands.
            switch (row.op) {
            case Opcode::ImageRead:
                b.Op(row.op, {Value{0u}, coords, level, Value{}});
                break;
            case Opcode::ImageWrite:
                b.Op(row.op, {Value{0u}, coords, level, Value{}, color});
                break;
            default:
                b.Op(row.op, {Value{0u}, Value{0u}, Value{}, Value{}, Value{}, Value{}});
                break;
            }
            Info info = ComputeInfo();
            // A single image resource is registered, so a write to level 1 finds just one binding,
            // the condition the last row expects to be refused.
            info.images.push_back(
                TestImage(ImageType::Color2D, AmdGpu::NumberFormat::Float, row.storage, false));
            info.has_storage_images = row.storage;
            (void)Emit(b, info);
        };
        EXPECT_EXIT(emit(), ::testing::ExitedWithCode(23), row.message);
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

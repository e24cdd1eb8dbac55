// Image emitters: every sampling form per view type passes the validator, and
// the cube opcodes, size queries and texel reads and writes run on lavapipe.

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/instruction_flags.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/support/vulkan/vk_harness.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using AmdGpu::ImageType;
using IR::Opcode;
using IR::Value;

constexpr u32 LANES = 8;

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

Info StageInfo(bool fragment) {
    Info info = ComputeInfo();
    if (fragment) {
        info.sw_stage = SwStage::Fragment;
        info.hw_stage = HwStage::fs;
    }
    return info;
}

std::vector<u32> Emit(ProgramBuilder& b, Info info, const Profile& profile = TestProfile()) {
    CollectFlags(b.SingleBlock(), info);
    info.uses_lane_id = true;
    RuntimeInfo runtime;
    runtime.hw.cs_info.workgroup_size = {LANES, 1, 1};
    Bindings bindings;
    return EmitWithInfo(profile, runtime, b.program, info, bindings);
}

// Float coordinates of the right shape for a view type.
Value Coords(ProgramBuilder& b, ImageType type) {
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
            const bool arrayed = type == ImageType::Cube || type == ImageType::Color1DArray ||
                                 type == ImageType::Color2DArray;
            const bool gather_ok = type != ImageType::Color3D;
            ProgramBuilder b;
            b.Op(Opcode::Prologue);
            const Value c = Coords(b, type);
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
                results.push_back(b.Op(Opcode::ImageSampleDrefImplicitLod,
                                       {sampler_handle, c, Value{0.5f}, Value{}, Value{}}));
                results.push_back(b.Op(Opcode::ImageSampleDrefExplicitLod,
                                       {sampler_handle, c, Value{0.5f}, Value{0.0f}, offset}));
            }
            if (gather_ok) {
                IR::TextureInstInfo flags{};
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
            for (const Value& r : results) {
                b.Op(Opcode::StoreBufferF32,
                     {Value{0u}, Value{1u}, b.Op(Opcode::CompositeExtractF32x4, {r, Value{0u}})});
            }
            Info info = StageInfo(true);
            info.buffers.push_back(TestBuffer(IR::Type::U32 | IR::Type::F32, true));
            info.images.push_back(
                TestImage(type, integer ? AmdGpu::NumberFormat::Uint : AmdGpu::NumberFormat::Float,
                          false, arrayed));
            info.samplers.push_back(SamplerResource{});
            info.samplers.push_back(SamplerResource{});
            info.has_image_gather = 1;
            info.has_image_query = 1;
            const std::vector<u32> words = Emit(b, info);
            EXPECT_EQ(TestSupport::ValidateSpirv(words), "")
                << TestSupport::DisassembleSpirv(words);
        }
    }
}

class ImageExec : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        harness = TestSupport::VulkanHarness::Create(&why).release();
        skip_reason = why;
    }
    static void TearDownTestSuite() {
        delete harness;
        harness = nullptr;
    }
    void SetUp() override {
        if (!harness) {
            GTEST_SKIP() << skip_reason;
        }
    }

    static void Run(std::span<const u32> words, std::span<const TestSupport::VkTestBinding> binds) {
        ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
        const std::array<std::byte, 80> push{};
        harness->Dispatch(words, binds, push, 1);
    }

    static inline TestSupport::VulkanHarness* harness = nullptr;
    static inline std::string skip_reason;
};

float F(u32 bits) {
    return std::bit_cast<float>(bits);
}

// Lane i reads (x, y, z) and writes face index, s, t and major axis.
TEST_F(ImageExec, CubeFaceOpcodesSelectTheMajorAxis) {
    struct Case {
        float x, y, z;
        float face, s, t, major;
    };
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
    const Value base = b.Op(Opcode::IMul32, {lane, Value{3u}});
    const auto load = [&](u32 i) {
        return b.Op(Opcode::LoadBufferF32, {Value{0u}, b.Op(Opcode::IAdd32, {base, Value{i}})});
    };
    const Value x = load(0), y = load(1), z = load(2);
    const Value out = b.Op(Opcode::IMul32, {lane, Value{4u}});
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
    auto& in = harness->CreateBuffer(LANES * 3 * 4);
    auto& result = harness->CreateBuffer(LANES * 4 * 4);
    for (u32 i = 0; i < LANES; ++i) {
        const Case& c = cases[i];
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
        const Value x = b.Op(Opcode::IAdd32, {lane, Value{100u}});
        const Value value = b.Op(Opcode::ConvertF32U32, {lane});
        const Value color =
            b.Op(Opcode::CompositeConstructF32x4, {b.Op(Opcode::FPAdd32, {value, Value{1.5f}}),
                                                   Value{0.0f}, Value{0.0f}, Value{1.0f}});
        b.Op(Opcode::ImageWrite, {Value{0u}, x, Value{}, Value{}, color});
        const Value dims = b.Op(Opcode::ImageQueryDimensions, {Value{0u}, Value{0u}, Value{false}});
        const Value base = b.Op(Opcode::IMul32, {lane, Value{4u}});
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
        info.images[0] = TestImage(ImageType::Color1D, AmdGpu::NumberFormat::Uint, false, false);
        info.has_storage_images = 0;
        const TestSupport::VkTestBinding sampled[] = {
            binds[0], {.binding = 1, .type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, .image = &target}};
        Run(Emit(b, info), sampled);
        for (u32 i = 0; i < LANES; ++i) {
            EXPECT_EQ(out.As<float>()[i], float(i) + 1.5f) << "lane " << i;
        }
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

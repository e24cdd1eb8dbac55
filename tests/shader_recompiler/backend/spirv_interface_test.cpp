// Stage interfaces: the inputs and outputs each stage declares from the
// information record, checked on validated, disassembled modules.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/motion_vectors.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Attribute;
using IR::Opcode;
using IR::Value;

// Runs the whole path from program to text: CollectFlags, EmitWithInfo with bindings counted from
// a fresh Bindings, then disassembly. The record is taken by value, so changes made to it here
// stay out of the caller's copy.
std::string Emit(IR::Program& program, Info info, const RuntimeInfo& runtime = {},
                 const Profile& profile = TestProfile()) {
    Bindings bindings;
    CollectFlags(program, info);
    const std::vector<u32> words = EmitWithInfo(profile, runtime, program, info, bindings);
    const std::string text = TestSupport::DisassembleSpirv(words);
    // An empty string from ValidateSpirv means the module passed. EXPECT is needed because ASSERT
    // macros cannot be used in a function that returns a value; after a failure the text is still
    // returned and the caller's own checks run too.
    EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << text;
    return text;
}

// Plain substring search, so a short name also matches a longer one that starts with it. Callers
// add a space, a quote or more of the line where that matters.
bool Has(const std::string& text, std::string_view what) {
    return text.find(what) != std::string::npos;
}

// Starts from the compute record and replaces only the two stage fields; a test sets whatever else
// its stage needs afterwards.
Info StageInfo(SwStage sw, HwStage hw) {
    Info info = ComputeInfo();
    info.sw_stage = sw;
    info.hw_stage = hw;
    return info;
}

// The format is four 32-bit components each time, so between the attributes of a test only the
// number format can change the component type. Fields not set here stay value-initialised.
AmdGpu::Buffer VertexBuffer(AmdGpu::NumberFormat format) {
    AmdGpu::Buffer sharp{};
    sharp.num_records = 16;
    sharp.data_format = u32(AmdGpu::DataFormat::Format32_32_32_32);
    sharp.num_format = u32(format);
    return sharp;
}

// The fetch subroutine's attributes become inputs at their list index; the
// descriptor's number format picks the component type, the index register
// whether the data is per instance.
TEST(SpirvInterface, VertexAttributesFromTheFetchSubroutine) {
    // The three reads are summed into Position0 so that each of them has a use in the program.
    ProgramBuilder b;
    Value sum{0.0f};
    for (u32 k = 0; k < 3; ++k) {
        const Value x =
            b.Op(Opcode::GetAttribute, {Value{Attribute::Param0 + int(k)}, Value{0u}, Value{0u}});
        sum = b.Op(Opcode::FPAdd32, {sum, x});
    }
    b.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, sum, Value{0u}});
    Info info = StageInfo(SwStage::Vertex, HwStage::vs);
    // Must be set before the record is copied into the snapshot below, so that the snapshot and
    // the record given to Emit agree.
    info.has_fetch_shader = 1;
    Gcn::FetchShaderSnapshot snapshot;
    snapshot.info = info;
    // The attribute list lives in an optional that starts out empty, so it has to be created
    // before it is filled through the arrow.
    snapshot.data.emplace();
    // The fifth number is nonzero only in the second entry, and that is the one expected under the
    // per-instance name vs_instance_attr1; the other two keep the vs_in_attr prefix.
    snapshot.data->attributes = {
        {0, 4, 2, 0, 0, 0, 0, 0}, {4, 4, 2, 4, 3, 0, 0, 0}, {8, 2, 2, 8, 0, 0, 0, 0}};
    // Same order as the attribute list: attribute 1 is Uint and must become a u32vec4, attribute 2
    // is Sint and must become an i32vec4.
    snapshot.sharps = {VertexBuffer(AmdGpu::NumberFormat::Float),
                       VertexBuffer(AmdGpu::NumberFormat::Uint),
                       VertexBuffer(AmdGpu::NumberFormat::Sint)};
    // Emit is not handed the snapshot, so this object is what links the two and must be alive
    // during the call. The snapshot is declared before it and therefore outlives it.
    const Gcn::ScopedFetchShaderSnapshot scope(snapshot);
    const std::string text = Emit(b.SingleBlock(), info);
    for (const char* expected :
         {"OpName %vs_in_attr0 \"vs_in_attr0\"", "OpName %vs_instance_attr1 \"vs_instance_attr1\"",
          "OpName %vs_in_attr2 \"vs_in_attr2\"", "OpDecorate %vs_in_attr0 Location 0",
          "OpDecorate %vs_instance_attr1 Location 1", "OpDecorate %vs_in_attr2 Location 2",
          "%vs_instance_attr1 = OpVariable %_ptr_Input_u32vec4_id Input",
          "%vs_in_attr2 = OpVariable %_ptr_Input_i32vec4_id Input"}) {
        EXPECT_TRUE(Has(text, expected)) << expected << "\n" << text;
    }
}

// The counterpart of the test above: no snapshot is in scope and the test does not set
// has_fetch_shader, so no attribute input may be declared.
TEST(SpirvInterface, VertexWithoutFetchSubroutineHasNoAttributes) {
    ProgramBuilder b;
    const std::string text = Emit(b.SingleBlock(), StageInfo(SwStage::Vertex, HwStage::vs));
    EXPECT_FALSE(Has(text, "vs_in_attr")) << text;
}

// A fragment program that reads (attribute, component, vertex) triples and
// writes their sum to render target 0.
struct FragmentReads {
    ProgramBuilder b;
    Info info = StageInfo(SwStage::Fragment, HwStage::fs);
    RuntimeInfo runtime;
    // Running total of the reads. Without a read it is still the constant 0, so Emit has a value
    // for render target 0 either way.
    Value sum{0.0f};

    // The runtime information names the stage separately from the record, so both have to say
    // fragment. The prologue is added here to come before anything a test appends.
    FragmentReads() {
        runtime.sw_stage = SwStage::Fragment;
        runtime.hw_stage = HwStage::fs;
        b.Op(Opcode::Prologue);
    }
    // Appends the read and folds it into the sum at once, so the reads stand in the program in the
    // order of the calls.
    void Read(Attribute attr, u32 comp = 0, u32 vertex = 0) {
        const Value x = b.Op(Opcode::GetAttribute, {Value{attr}, Value{comp}, Value{vertex}});
        sum = b.Op(Opcode::FPAdd32, {sum, x});
    }
    // Interpolant i reads parameter `param` with the given kind and sampling.
    void Input(u32 i, u16 control, u8 kind = 1, u8 sampling = 0) {
        // Grows the count to the highest index seen plus one, so inputs can be set in any order:
        // after Input(3, 0) it is 4, and a later Input(0, 0) leaves it there.
        runtime.hw.fs_info.num_inputs = std::max(runtime.hw.fs_info.num_inputs, i + 1);
        runtime.hw.fs_info.inputs[i] = control;
        // Kinds used by the tests are 1 for smooth, 2 for no perspective, 3 for the vertices' own
        // values and 4 for flat. Sampling 5 is centroid and 6 is per sample.
        info.fs_interpolation[i] = {kind, sampling};
    }
    // Appends the write to target 0 and then closes the block, so reads and extra instructions
    // have to be added before this call, and each object is meant to be emitted once.
    std::string Emit(const Profile& profile = TestProfile()) {
        b.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, sum, Value{0u}});
        // The qualification is required: inside the class the name Emit finds this member and
        // hides the free function.
        return Test::Emit(b.SingleBlock(), info, runtime, profile);
    }
};

Profile WithBarycentrics(bool amd, bool khr) {
    Profile profile = TestProfile();
    profile.support_explicit_vertex_parameter = amd;
    profile.support_fragment_shader_barycentric = khr;
    return profile;
}

// The search resumes one character after each match, so overlapping matches count as well: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(SpirvInterface, BarycentricSources) {
    struct Row {
        bool amd, khr;
        std::vector<Attribute> reads;
        std::vector<const char*> expected;
        std::vector<const char*> absent;
    };
    // With both extensions the AMD built-ins are used and no KHR name may appear. With KHR alone
    // the centroid, sample and pull-model forms have no built-in of their own and are derived,
    // which brings in the InterpolateAt instructions, SampleId and FragCoord. With AMD alone the
    // built-ins are read directly and FragCoord is not needed.
    const std::vector<Row> rows{
        {true,
         true,
         {Attribute::BaryCoordSmooth},
         {"BuiltIn BaryCoordSmoothAMD", "SPV_AMD_shader_explicit_vertex_parameter"},
         {"BaryCoordKHR"}},
        {false,
         true,
         {Attribute::BaryCoordSmooth, Attribute::BaryCoordPullModel,
          Attribute::BaryCoordSmoothCentroid, Attribute::BaryCoordNoPerspSample},
         {"BuiltIn BaryCoordKHR", "BuiltIn BaryCoordNoPerspKHR", "BuiltIn FragCoord",
          "InterpolateAtCentroid", "InterpolateAtSample", "BuiltIn SampleId"},
         {"AMD"}},
        {true,
         false,
         {Attribute::BaryCoordPullModel, Attribute::BaryCoordNoPerspCentroid},
         {"BuiltIn BaryCoordPullModelAMD", "BuiltIn BaryCoordNoPerspCentroidAMD"},
         {"FragCoord"}},
    };
    for (const Row& row : rows) {
        FragmentReads f;
        for (const Attribute attr : row.reads) {
            f.Read(attr, 1);
        }
        const std::string text = f.Emit(WithBarycentrics(row.amd, row.khr));
        for (const char* expected : row.expected) {
            EXPECT_TRUE(Has(text, expected)) << expected << "\n" << text;
        }
        for (const char* absent : row.absent) {
            EXPECT_FALSE(Has(text, absent)) << absent << "\n" << text;
        }
        // This row makes four reads, yet the KHR built-in must be declared only once and shared.
        // The no-perspective built-in has a different name and does not add to the count.
        if (row.khr && !row.amd) {
            EXPECT_EQ(Count(text, "BuiltIn BaryCoordKHR"), 1u) << text;
        }
    }
}

// Neither capability and no fallback stage: the weights are constants and
// the program is reported once on standard output.
TEST(SpirvInterface, NoBarycentricsReportsTheShaderOnce) {
    // Each call builds the same program afresh under the same hash, so the second emission differs
    // from the first only in that the hash has been seen before.
    const auto emit = [] {
        FragmentReads f;
        f.info.pgm_hash = 0xBA7C0001;
        f.Read(Attribute::BaryCoordNoPersp, 0);
        f.Read(Attribute::BaryCoordPullModel, 0);
        return f.Emit(WithBarycentrics(false, false));
    };
    ::testing::internal::CaptureStdout();
    const std::string text = emit();
    // Emitted for its output alone; the capture spans both calls, so a second report would show up
    // in the count below.
    emit();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(Has(text, "BaryCoord")) << text;
    EXPECT_TRUE(Has(text, "BuiltIn FragCoord")) << text;
    // Repeats of the test in one process see the hash already reported.
    EXPECT_LE(Count(out, "Shader 00000000ba7c0001 reads BaryCoordNoPersp itself; this GPU has no "
                         "barycentrics\n"),
              1u)
        << out;
}

TEST(SpirvInterface, FragmentInputLocationsAndQualifiers) {
    FragmentReads f;
    f.runtime.hw.fs_info.flags = 1U << 18; // the last input carries clip distances
    f.Input(0, 0, 4);                      // flat
    f.Input(1, 1, 2, 5);                   // no perspective, centroid
    f.Input(2, 2, 1, 6);                   // smooth, per sample
    // Raises num_inputs to 4, which makes index 3 the last input and so the one that the flag
    // above refers to.
    f.Input(3, 0);                         // the clip-distance input
    for (u32 i = 0; i < 4; ++i) {
        f.Read(Attribute::Param0 + int(i), i);
    }
    const std::string text = f.Emit();
    // The clip-distance input takes location 0 and pushes the others up by one, so input i lands
    // at i + 1: fs_in_attr2 is at location 3.
    for (const char* expected :
         {"OpDecorate %cldist_attr0 Location 0", "OpDecorate %fs_in_attr0 Location 1",
          "OpDecorate %fs_in_attr1 Location 2", "OpDecorate %fs_in_attr2 Location 3",
          "OpDecorate %fs_in_attr0 Flat", "OpDecorate %fs_in_attr1 NoPerspective",
          "OpDecorate %fs_in_attr1 Centroid", "OpDecorate %fs_in_attr2 Sample"}) {
        EXPECT_TRUE(Has(text, expected)) << expected << "\n" << text;
    }
    // Parameter 3 is read by the loop above, but it must be served by cldist_attr0 and not
    // declared a second time as an ordinary input.
    EXPECT_FALSE(Has(text, "fs_in_attr3")) << text;
    EXPECT_FALSE(Has(text, "%fs_in_attr2 NoPerspective")) << text;
}

// Mode 3: the shader reads the vertices' own values.
TEST(SpirvInterface, PerVertexInputs) {
    struct Row {
        bool amd, khr;
        std::vector<const char*> expected;
    };
    // Without either extension the vertex values arrive in a flat input with the suffix _p; with
    // KHR that same input is decorated PerVertexKHR. With AMD the input keeps its ordinary name
    // and each vertex is fetched by an instruction instead.
    const std::vector<Row> rows{
        {false, false, {"\"fs_in_attr1_p\"", "OpDecorate %fs_in_attr1_p Flat"}},
        {false, true, {"OpDecorate %fs_in_attr1_p PerVertexKHR"}},
        {true, false, {"OpDecorate %fs_in_attr1 ExplicitInterpAMD", "InterpolateAtVertexAMD"}},
    };
    for (const Row& row : rows) {
        FragmentReads f;
        f.Input(0, 0);
        f.Input(1, 1, 3);
        // Component 2 of vertex 2, then component 0 of vertex 0, so the reads differ in both the
        // vertex and the component.
        f.Read(Attribute::Param0 + 1, 2, 2);
        f.Read(Attribute::Param0 + 1, 0, 0);
        const std::string text = f.Emit(WithBarycentrics(row.amd, row.khr));
        for (const char* expected : row.expected) {
            EXPECT_TRUE(Has(text, expected)) << expected << "\n" << text;
        }
    }
}

// With the per-vertex fallback stage the inputs take packed locations and
// the perspective pair arrives after them.
TEST(SpirvInterface, PerVertexFallbackLocations) {
    FragmentReads f;
    f.runtime.hw.fs_info.flags = 1U << 21;
    f.runtime.hw.fs_info.ps_input_addr = 1U << 1;
    f.Input(0, 0);
    f.Input(1, 1, 3);
    f.Input(2, 2);
    f.Read(Attribute::Param0, 0);
    f.Read(Attribute::Param0 + 1, 0, 1);
    f.Read(Attribute::Param0 + 2, 0);
    f.Read(Attribute::BaryCoordSmooth, 1);
    const std::string text = f.Emit(WithBarycentrics(false, false));
    // Input 0 takes location 0. Input 1 is per vertex and takes one location for each of three
    // vertices, 1 to 3. Input 2 therefore starts at 4, and the barycentric pair follows at 5.
    for (const char* expected :
         {"OpDecorate %fs_in_attr0 Location 0", "OpDecorate %fs_in_attr1_p Location 1",
          "OpDecorate %fs_in_attr2 Location 4", "OpDecorate %bary_coord_gs Location 5"}) {
        EXPECT_TRUE(Has(text, expected)) << expected << "\n" << text;
    }
}

TEST(SpirvInterface, FragCoordIsScaledToTheGuestRaster) {
    FragmentReads f;
    f.Read(Attribute::FragCoord, 0);
    f.Read(Attribute::FragCoord, 1);
    f.Read(Attribute::FragCoord, 3);
    const std::string text = f.Emit();
    EXPECT_TRUE(Has(text, "BuiltIn FragCoord")) << text;
    // Only x and y are scaled, one division each; the read of component 3 must not add a third.
    EXPECT_EQ(Count(text, "OpFDiv"), 2u) << text;
    EXPECT_TRUE(Has(text, "OpConstant %f32_id 1920")) << text;
    EXPECT_TRUE(Has(text, "OpConstant %f32_id 1080")) << text;
}

TEST(SpirvInterface, FragmentBuiltInsAndOutputs) {
    FragmentReads f;
    const Value front = f.b.Op(Opcode::GetAttributeU1, {Value{Attribute::IsFrontFace}, Value{0u}});
    const Value helper =
        f.b.Op(Opcode::GetAttributeU1, {Value{Attribute::IsHelperInvocation}, Value{0u}});
    // The two flags are joined and drive a select over the three integer reads, so that each of
    // the five built-ins contributes to the sample mask written below.
    const Value both = f.b.Op(Opcode::LogicalAnd, {front, helper});
    const Value mask = f.b.Op(Opcode::GetAttributeU32, {Value{Attribute::SampleMask}, Value{0u}});
    const Value layer =
        f.b.Op(Opcode::GetAttributeU32, {Value{Attribute::RenderTargetIndex}, Value{0u}});
    const Value sample =
        f.b.Op(Opcode::GetAttributeU32, {Value{Attribute::SampleIndex}, Value{0u}});
    const Value bits = f.b.Op(Opcode::IAdd32, {f.b.Op(Opcode::IAdd32, {mask, layer}), sample});
    const Value chosen = f.b.Op(Opcode::SelectU32, {both, bits, Value{0u}});
    f.b.Op(Opcode::SetAttribute,
           {Value{Attribute::SampleMask}, f.b.Op(Opcode::BitCastF32U32, {chosen}), Value{0u}});
    f.b.Op(Opcode::SetAttribute, {Value{Attribute::StencilRef}, Value{1.0f}, Value{0u}});
    Profile profile = TestProfile();
    // Needed for the StencilRef write above to become an output; the second half of the test makes
    // the same write without it.
    profile.support_stencil_export = true;
    const std::string text = f.Emit(profile);
    for (const char* expected :
         {"BuiltIn FrontFacing", "BuiltIn HelperInvocation", "BuiltIn SampleMask", "BuiltIn Layer",
          "BuiltIn SampleId", "BuiltIn FragStencilRefEXT"}) {
        EXPECT_TRUE(Has(text, expected)) << expected << "\n" << text;
    }
    // The mask is both read and written, which takes two variables: one input and one output, each
    // with its own decoration.
    EXPECT_EQ(Count(text, "BuiltIn SampleMask"), 2u) << text;

    // Without stencil export the write has to be dropped quietly: the module must still validate,
    // with no trace of the built-in.
    FragmentReads without;
    without.b.Op(Opcode::SetAttribute, {Value{Attribute::StencilRef}, Value{1.0f}, Value{0u}});
    EXPECT_FALSE(Has(without.Emit(), "FragStencilRef"));
}

TEST(SpirvInterface, DualSourceBlending) {
    FragmentReads f;
    f.runtime.hw.fs_info.flags = 1U << 17;
    // Writes target 1; the helper's Emit adds target 0, which completes the pair.
    f.b.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0 + 1}, Value{1.0f}, Value{0u}});
    const std::string text = f.Emit();
    // Both colours share location 0 and are told apart by Index, where ordinary targets would be
    // separated by location.
    for (const char* expected :
         {"OpDecorate %frag_color0 Location 0", "OpDecorate %frag_color0 Index 0",
          "OpDecorate %frag_color1 Location 0", "OpDecorate %frag_color1 Index 1"}) {
        EXPECT_TRUE(Has(text, expected)) << expected << "\n" << text;
    }
}

// The loop writes targets 1 and 2 and Emit adds target 0, which makes three exports, one more than
// dual source blending allows. Emission must then end the process with code 23, so it runs in a
// child.
TEST(SpirvInterfaceDeathTest, DualSourceWithThreeTargets) {
    EXPECT_EXIT(
        {
            FragmentReads f;
            f.runtime.hw.fs_info.flags = 1U << 17;
            for (int k = 1; k < 3; ++k) {
                f.b.Op(Opcode::SetAttribute,
                       {Value{Attribute::RenderTarget0 + k}, Value{1.0f}, Value{0u}});
            }
            f.Emit();
        },
        ::testing::ExitedWithCode(23),
        "Dual source blending enabled, there must be at most two MRT exports");
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

namespace Shader::Backend::SPIRV::Test {
namespace {

// A compute program reading a constant with the given flag word, with the
// flat buffer, page table and fault buffer the information pass adds for
// device addresses.
std::string EmitReadConst(u32 flags) {
    ProgramBuilder b;
    const Value base = b.Op(Opcode::CompositeConstructU32x2, {Value{0x1000u}, Value{0u}});
    const Value value = b.Op(Opcode::ReadConst, {base, Value{3u}}, flags);
    // Stores the value to buffer 0 so that the constant read has a use.
    b.Op(Opcode::StoreBufferU32, {Value{0u}, Value{0u}, value});
    Info info = ComputeInfo();
    info.buffers.push_back(TestBuffer(IR::Type::U32, true));
    info.buffers.push_back(TestBuffer(IR::Type::U32, false, 1, BufferKind::Flatbuf));
    info.buffers.push_back(TestBuffer(IR::Type::U64, false, 1, BufferKind::BdaPagetable));
    info.buffers.push_back(TestBuffer(IR::Type::U32, true, 1, BufferKind::FaultBuffer));
    info.uses_dma = 1;
    // Both low bits are set, and both reader functions, read_const and read_const_dynamic, are
    // expected in the module.
    info.readconst_types = 3;
    Profile profile = TestProfile();
    profile.buffer_page_bits = 12;
    return Emit(b.SingleBlock(), info, {}, profile);
}

TEST(SpirvInterface, DeviceAddressReaders) {
    // The nonzero flag word marks the constant as flattened. The next test passes 0 for one that
    // is not.
    const std::string text = EmitReadConst(5);
    // The space at the end of "OpName %read_const " keeps it from matching read_const_dynamic, so
    // each reader is checked on its own.
    for (const char* expected :
         {"OpMemoryModel PhysicalStorageBuffer64 GLSL450", "OpName %get_bda_pointer",
          "OpName %read_const ", "OpName %read_const_dynamic", "OpConvertUToPtr", "Aligned 4",
          "PhysicalStorageBufferAddresses"}) {
        EXPECT_TRUE(Has(text, expected)) << expected << "\n" << text;
    }
    // Only the two readers call the page-table walk; a flattened constant is
    // read from the flat buffer in the program itself.
    EXPECT_EQ(Count(text, "OpFunctionCall"), 2u) << text;
    EXPECT_EQ(Count(text, "OpFunctionCall %u64_id %get_bda_pointer"), 2u) << text;
}

// With direct memory access on, an unflattened constant calls the dynamic
// reader. The switch is read once per process, so this runs in a child.
TEST(SpirvInterface, UnflattenedConstantCallsTheDynamicReader) {
    // A failed EXPECT inside the child is not seen by the parent, so HasFailure is folded into the
    // exit code: 0 requires both the call to the dynamic reader and a module that validated. The
    // environment change stays in the child, and the empty pattern accepts any error output.
    EXPECT_EXIT(
        {
            setenv("TARVEX_DIRECT_MEMORY_ACCESS", "1", 1);
            const std::string text = EmitReadConst(0);
            const bool calls = Has(text, "OpFunctionCall %u32_id %read_const_dynamic");
            std::exit(calls && !::testing::Test::HasFailure() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

namespace Shader::Backend::SPIRV::Test {
namespace {

// An image whose level is chosen at run time takes one binding per level it
// can reach: 256 x 200 has 9 levels, capped by last_level 6, from base 2.
TEST(SpirvInterface, MipFallbackImageTakesOneBindingPerLevel) {
    ProgramBuilder b;
    Info info = ComputeInfo();
    AmdGpu::Image sharp{};
    sharp.type = u64(AmdGpu::ImageType::Color2D);
    sharp.base_address = 0x1000;
    sharp.data_format = u64(AmdGpu::DataFormat::Format8_8_8_8);
    // The descriptor stores sizes minus one, so 255 and 199 describe 256 x 200.
    sharp.width = 255;
    sharp.height = 199;
    // Levels 2 to 6 can be reached, which makes 6 - 2 + 1 = 5 bindings.
    sharp.base_level = 2;
    sharp.last_level = 6;
    ImageResource image{};
    SetSharp(image, sharp);
    image.mip_mode = MipMode::Dynamic;
    info.images.push_back(image);
    // Same descriptor without the dynamic mode, so it must take one binding however many levels it
    // has.
    ImageResource single{};
    SetSharp(single, sharp);
    info.images.push_back(single);
    info.samplers.push_back({});
    // Kept by the test instead of going through Emit, because the counter is read after emission.
    Bindings bindings;
    const std::vector<u32> words =
        EmitWithInfo(TestProfile(), RuntimeInfo{}, b.SingleBlock(), info, bindings);
    const std::string text = TestSupport::DisassembleSpirv(words);
    EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << text;
    // Five for the first image, one for the second and one for the sampler. That is why the second
    // image is expected at binding 5 and the sampler at 6.
    EXPECT_EQ(bindings.unified, 5u + 1u + 1u);
    for (const char* expected : {"OpDecorate %cs_img0 Binding 0", "OpDecorate %cs_img1 Binding 5",
                                 "OpDecorate %cs_samp0 Binding 6", "OpTypeArray"}) {
        EXPECT_TRUE(Has(text, expected)) << expected << "\n" << text;
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

namespace Shader::Backend::SPIRV::Test {
namespace {

// Numbered patch constants start at value 6 of the enumeration, after the tessellation factors, so
// constant 5 is value 11.
IR::Patch ComponentPatch(u32 n) {
    return IR::Patch(6 + n);
}

void ExpectAll(const std::string& text, std::initializer_list<const char*> expected) {
    for (const char* line : expected) {
        EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
    }
}

// A pass-through hull: three control points of two vectors each, the
// factors and patch constant 5 (the second patch vector, after the two
// control-point vectors).
TEST(SpirvInterface, TessellationControlInterface) {
    ProgramBuilder b;
    const Value v = b.Op(Opcode::GetTessGenericAttribute, {Value{1u}, Value{1u}, Value{2u}});
    b.Op(Opcode::SetTcsGenericAttribute, {v, Value{0u}, Value{3u}});
    // Reads an output back with the same last two operands as the store above, so out_attrs is
    // both written and read in this stage.
    const Value back =
        b.Op(Opcode::ReadTcsGenericOuputAttribute, {Value{2u}, Value{0u}, Value{3u}});
    b.Op(Opcode::SetPatch, {Value{IR::Patch::TessellationLodLeft}, back});
    b.Op(Opcode::SetPatch, {Value{IR::Patch::TessellationLodInteriorV}, v});
    b.Op(Opcode::SetPatch, {Value{ComponentPatch(5)}, v});
    const Value packed =
        b.Op(Opcode::GetAttributeU32, {Value{Attribute::PackedHullInvocationInfo}, Value{0u}});
    // The packed word is an integer while the other patch stores carry floats, so its bits are
    // cast without conversion.
    b.Op(Opcode::SetPatch, {Value{ComponentPatch(4)}, b.Op(Opcode::BitCastF32U32, {packed})});
    Info info = StageInfo(SwStage::TessellationControl, HwStage::hs);
    // Bit 1 stands for patch vector 1, which holds constants 4 to 7 and so covers both constants
    // stored above.
    info.uses_patches = 1U << 1;
    info.stores_tess_level_outer = 1;
    info.stores_tess_level_inner = 1;
    RuntimeInfo runtime;
    auto& tcs = runtime.sw.tc_info;
    // A stride of 32 bytes is two 16-byte vectors per control point. Patch vectors are placed
    // after them, so vector 1 is expected at location 2 + 1 = 3.
    tcs.input_cp_stride = tcs.output_cp_stride = 32;
    tcs.input_cp_count = 3;
    tcs.output_cp_count = 1;
    const std::string text = Emit(b.SingleBlock(), info, runtime);
    ExpectAll(text, {"OpName %in_attrs \"in_attrs\"", "OpName %out_attrs \"out_attrs\"",
                     "OpDecorate %patch_out1 Location 3", "OpDecorate %patch_out1 Patch",
                     "BuiltIn TessLevelOuter", "BuiltIn TessLevelInner", "BuiltIn InvocationId",
                     "BuiltIn PatchVertices", "OutputVertices 3"});
}

TEST(SpirvInterface, TessellationEvaluationInterface) {
    ProgramBuilder b;
    const Value u = b.Op(Opcode::GetAttribute,
                         {Value{Attribute::TessellationEvaluationPointU}, Value{0u}, Value{0u}});
    const Value p = b.Op(Opcode::GetTessGenericAttribute, {Value{2u}, Value{1u}, Value{0u}});
    // Constant 6 is component 2 of patch vector 1, hence the input patch_in1.
    const Value c = b.Op(Opcode::GetPatch, {Value{ComponentPatch(6)}});
    const Value sum = b.Op(Opcode::FPAdd32, {b.Op(Opcode::FPAdd32, {u, p}), c});
    b.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, sum, Value{0u}});
    b.Op(Opcode::SetAttribute, {Value{Attribute::Param0 + 2}, sum, Value{1u}});
    Info info = StageInfo(SwStage::TessellationEval, HwStage::vs);
    info.uses_patches = 1U << 1;
    RuntimeInfo runtime;
    // Has to agree with the output stride of the control stage: 32 bytes again give two vectors,
    // so patch_in1 lands at location 3, where the control stage puts patch_out1.
    runtime.sw.te_info.output_cp_stride = 32;
    runtime.sw.te_info.tess_type = 1;
    const std::string text = Emit(b.SingleBlock(), info, runtime);
    ExpectAll(text, {"BuiltIn TessCoord", "OpName %in_attrs \"in_attrs\"",
                     "OpDecorate %patch_in1 Location 3", "OpDecorate %out_attr2 Location 2",
                     "BuiltIn Position"});
}

TEST(SpirvInterface, GeometryInterface) {
    ProgramBuilder b;
    const Value y = b.Op(Opcode::GetAttribute, {Value{Attribute::Position0}, Value{1u}, Value{2u}});
    const Value a =
        b.Op(Opcode::GetAttribute, {Value{Attribute::Param0 + 1}, Value{3u}, Value{1u}});
    const Value id = b.Op(Opcode::GetAttributeU32, {Value{Attribute::PrimitiveId}, Value{0u}});
    const Value sum =
        b.Op(Opcode::FPAdd32, {b.Op(Opcode::FPAdd32, {y, a}), b.Op(Opcode::BitCastF32U32, {id})});
    b.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, sum, Value{0u}});
    b.Op(Opcode::SetAttribute, {Value{Attribute::Param0}, sum, Value{0u}});
    // Comes after the two writes because emitting a vertex captures the output values as they
    // stand at that point.
    b.Op(Opcode::EmitVertex);
    Info info = StageInfo(SwStage::Geometry, HwStage::gs);
    RuntimeInfo runtime;
    auto& gs = runtime.hw.gs_info;
    // The input primitive settles how many vertices can be indexed, and the program reads up to
    // vertex 2. A primitive without a vertex count stops emission, as the death test below shows.
    gs.input_primitive = 4;
    gs.out_primitives[0] = 2;
    gs.max_output_vertices = 3;
    gs.num_invocations = 1;
    // This size decides how many inputs are declared, not the reads: gs_in_attr0 is expected
    // although only parameter 1 is read, and gs_in_attr2 must not exist.
    gs.ring_item_size = 12; // two attributes
    const std::string text = Emit(b.SingleBlock(), info, runtime);
    ExpectAll(text, {"OpName %gl_in \"gl_in\"", "OpDecorate %gs_in_attr0 Location 0",
                     "OpDecorate %gs_in_attr1 Location 1", "OpDecorate %out_attr0 Location 0",
                     "BuiltIn PrimitiveId"});
    EXPECT_FALSE(Has(text, "gs_in_attr2")) << text;
}

// A vertex stage that feeds tessellation writes its parameters into one
// array the hull reads by vertex.
TEST(SpirvInterface, LocalVertexStageWritesItsArray) {
    ProgramBuilder b;
    b.Op(Opcode::SetAttribute, {Value{Attribute::Param0 + 1}, Value{2.0f}, Value{2u}});
    Info info = StageInfo(SwStage::Vertex, HwStage::ls);
    RuntimeInfo runtime;
    // A stride of 32 bytes makes room for two vectors, so parameter 1 written above is the last
    // one that fits.
    runtime.hw.ls_info.value = 32;
    const std::string text = Emit(b.SingleBlock(), info, runtime);
    ExpectAll(text, {"OpName %out_attrs \"out_attrs\"", "OpDecorate %out_attrs Location 0"});
    EXPECT_FALSE(Has(text, "out_attr1")) << text;
}

// The program is empty, so the stop has to come from declaring the stage's inputs and not from
// reading one of them.
TEST(SpirvInterfaceDeathTest, GeometryInputWithoutAVertexCount) {
    EXPECT_EXIT(
        {
            ProgramBuilder b;
            Info info = StageInfo(SwStage::Geometry, HwStage::gs);
            RuntimeInfo runtime;
            runtime.hw.gs_info.input_primitive = 5; // triangle fan
            Bindings bindings;
            (void)EmitWithInfo(TestProfile(), runtime, b.SingleBlock(), info, bindings);
        },
        ::testing::ExitedWithCode(23), "Geometry input primitive 5 has no vertex count");
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

namespace Shader::Backend::SPIRV::Test {
namespace {

// On a driver that needs it, clip distances travel in a vector at location 0
// and the parameters move up by one.
TEST(SpirvInterface, EmulatedClipDistances) {
    // The same program is emitted both ways, and each expectation flips with the flag: either the
    // built-in is declared or the vector at location 0, never both. Parameter 1 moves from
    // location 1 to 2.
    for (const bool emulated : {false, true}) {
        ProgramBuilder b;
        b.Op(Opcode::SetAttribute, {Value{Attribute::ClipDistance}, Value{0.5f}, Value{1u}});
        b.Op(Opcode::SetAttribute, {Value{Attribute::Param0}, Value{1.0f}, Value{0u}});
        b.Op(Opcode::SetAttribute, {Value{Attribute::Param0 + 1}, Value{1.0f}, Value{0u}});
        Profile profile = TestProfile();
        profile.nvidia_driver = emulated;
        const std::string text =
            Emit(b.SingleBlock(), StageInfo(SwStage::Vertex, HwStage::vs), {}, profile);
        EXPECT_EQ(Has(text, "BuiltIn ClipDistance"), !emulated) << text;
        EXPECT_EQ(Has(text, "OpDecorate %cldist_attr0 Location 0"), emulated) << text;
        EXPECT_TRUE(Has(text, emulated ? "OpDecorate %out_attr1 Location 2"
                                       : "OpDecorate %out_attr1 Location 1"))
            << text;
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

namespace Shader::Backend::SPIRV::Test {
namespace {

// A draw capturing object motion: the fragment stage turns the interpolated
// positions at locations 30 and 31 into target 7 at the end of the program.
TEST(SpirvInterface, FragmentObjectMotionVector) {
    FragmentReads f;
    f.runtime.hw.fs_info.flags = 1U << 20;
    f.b.Op(Opcode::Epilogue);
    const std::string text = f.Emit();
    ExpectAll(text, {"OpDecorate %motion_vector Location 7", "Location 30", "Location 31",
                     "BuiltIn FragCoord", "OpFOrdGreaterThan"});

    // A shader that writes target 7 itself keeps it, since the motion vector would otherwise claim
    // the same location.
    FragmentReads writes_target7;
    writes_target7.runtime.hw.fs_info.flags = 1U << 20;
    writes_target7.b.Op(Opcode::SetAttribute,
                        {Value{Attribute::RenderTarget0 + 7}, Value{1.0f}, Value{0u}});
    EXPECT_FALSE(Has(writes_target7.Emit(), "motion_vector"));
}

TEST(SpirvInterface, MotionAddressesOnlyInCapturingVertexStages) {
    for (const bool capture : {false, true}) {
        ProgramBuilder b;
        RuntimeInfo runtime;
        // This flag alone decides whether the address member is part of AuxData. The outputs at
        // locations 30 and 31 also depend on MotionVectors::positions_address, which the next test
        // covers.
        runtime.hw.vs_info.object_motion = capture;
        const std::string text =
            Emit(b.SingleBlock(), StageInfo(SwStage::Vertex, HwStage::vs), runtime);
        EXPECT_EQ(Has(text, "OpMemberDecorate %AuxData 11 Offset 88"), capture) << text;
        EXPECT_EQ(Has(text, "\"motion_positions_address\""), capture) << text;
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

namespace Shader::Backend::SPIRV::Test {
namespace {

// While capture runs, a capturing vertex stage hands its current and previous
// clip positions to the fragment stage at locations 30 and 31.
TEST(SpirvInterface, VertexObjectMotionCapture) {
    for (const u64 address : {u64{0}, u64{0x10000}}) {
        // Process-wide state that emission reads, so it must be set before Emit. Address 0 means
        // that capture is not running; object_motion is 1 in both passes, so the address alone
        // makes the difference.
        MotionVectors::positions_address = address;
        ProgramBuilder b;
        b.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, Value{1.0f}, Value{3u}});
        b.Op(Opcode::Epilogue);
        RuntimeInfo runtime;
        runtime.hw.vs_info.object_motion = 1;
        const std::string text =
            Emit(b.SingleBlock(), StageInfo(SwStage::Vertex, HwStage::vs), runtime);
        // Put back to 0 before the checks, so that later tests in this process start with capture
        // off.
        MotionVectors::positions_address = 0;
        const bool capture = address != 0;
        // Locations 30 and 31 must match the ones the fragment stage reads its two positions from;
        // changing them in one stage alone would break the link between the two.
        EXPECT_EQ(Has(text, "OpDecorate %motion_cur Location 30"), capture) << text;
        EXPECT_EQ(Has(text, "OpDecorate %motion_prev Location 31"), capture) << text;
        EXPECT_EQ(Has(text, "OpAtomicExchange"), capture) << text;
        EXPECT_EQ(Has(text, "OpMemoryModel PhysicalStorageBuffer64"), capture) << text;
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

namespace Shader::Backend::SPIRV::Test {
namespace {

// Attributes no stage interface provides stop with their names.
TEST(SpirvInterfaceDeathTest, AttributesWithoutASource) {
    struct Row {
        Opcode op;
        std::vector<Value> args;
        const char* message;
    };
    const std::vector<Row> rows{
        {Opcode::GetAttribute,
         {Value{Attribute::ClipDistance}, Value{0u}, Value{0u}},
         "Read attribute ClipDistance"},
        {Opcode::GetAttributeU32, {Value{Attribute::Depth}, Value{0u}}, "Read U32 attribute Depth"},
        {Opcode::GetAttributeU1,
         {Value{Attribute::SampleIndex}, Value{0u}},
         "Unsupported U1 attribute SampleIndex"},
        {Opcode::SetAttribute,
         {Value{Attribute::FragCoord}, Value{1.0f}, Value{0u}},
         "Write attribute FragCoord"},
    };
    for (const Row& row : rows) {
        const auto emit = [&] {
            ProgramBuilder b;
            // The arguments come from a table as a vector, so the instruction is inserted directly
            // into the block. Inserting before end() appends it.
            b.entry->PrependNewInst(b.entry->end(), row.args, row.op);
            Bindings bindings;
            (void)EmitWithInfo(TestProfile(), RuntimeInfo{}, b.SingleBlock(), ComputeInfo(),
                               bindings);
        };
        // Emission stops the process, so each row needs a child of its own. The message has to
        // name the attribute as well as the kind of access.
        EXPECT_EXIT(emit(), ::testing::ExitedWithCode(23), row.message) << row.message;
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

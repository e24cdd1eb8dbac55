// Stage interfaces: the inputs and outputs each stage declares from the
// information record, checked on validated, disassembled modules.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Attribute;
using IR::Opcode;
using IR::Value;

std::string Emit(IR::Program& program, Info info, const RuntimeInfo& runtime = {},
                 const Profile& profile = TestProfile()) {
    Bindings bindings;
    CollectFlags(program, info);
    const std::vector<u32> words = EmitWithInfo(profile, runtime, program, info, bindings);
    const std::string text = TestSupport::DisassembleSpirv(words);
    EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << text;
    return text;
}

bool Has(const std::string& text, std::string_view what) {
    return text.find(what) != std::string::npos;
}

Info StageInfo(SwStage sw, HwStage hw) {
    Info info = ComputeInfo();
    info.sw_stage = sw;
    info.hw_stage = hw;
    return info;
}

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
    ProgramBuilder b;
    Value sum{0.0f};
    for (u32 k = 0; k < 3; ++k) {
        const Value x =
            b.Op(Opcode::GetAttribute, {Value{Attribute::Param0 + int(k)}, Value{0u}, Value{0u}});
        sum = b.Op(Opcode::FPAdd32, {sum, x});
    }
    b.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, sum, Value{0u}});
    Info info = StageInfo(SwStage::Vertex, HwStage::vs);
    info.has_fetch_shader = 1;
    Gcn::FetchShaderSnapshot snapshot;
    snapshot.info = info;
    snapshot.data.emplace();
    snapshot.data->attributes = {
        {0, 4, 2, 0, 0, 0, 0, 0}, {4, 4, 2, 4, 3, 0, 0, 0}, {8, 2, 2, 8, 0, 0, 0, 0}};
    snapshot.sharps = {VertexBuffer(AmdGpu::NumberFormat::Float),
                       VertexBuffer(AmdGpu::NumberFormat::Uint),
                       VertexBuffer(AmdGpu::NumberFormat::Sint)};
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

TEST(SpirvInterface, VertexWithoutFetchSubroutineHasNoAttributes) {
    ProgramBuilder b;
    const std::string text = Emit(b.SingleBlock(), StageInfo(SwStage::Vertex, HwStage::vs));
    EXPECT_FALSE(Has(text, "vs_in_attr")) << text;
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

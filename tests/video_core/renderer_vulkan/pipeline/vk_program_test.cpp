// A program's permutations: slots, placeholders and the pipeline
// permutation that lets interchangeable permutations share pipelines.

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline/vk_program.h"

namespace Vulkan {
namespace {

Shader::StageSpecialization Spec(const Shader::Info& info, bool storage_image = false) {
    Shader::StageSpecialization spec;
    spec.info = &info;
    spec.runtime_info.sw_stage = info.sw_stage;
    spec.runtime_info.hw_stage = info.hw_stage;
    spec.buffers.push_back({});
    Shader::ImageSpecialization image{};
    image.is_storage = storage_image;
    image.num_bindings = 1;
    spec.images.push_back(image);
    return spec;
}

Shader::Info ComputeInfo() {
    Shader::Info info;
    info.sw_stage = Shader::SwStage::Compute;
    info.hw_stage = Shader::HwStage::cs;
    return info;
}

TEST(Program, PipelinePermutation) {
    Program program{ComputeInfo()};
    const Shader::Info& info = program.info;
    program.AddPermut({}, Spec(info), 0xAA);
    EXPECT_EQ(program.StagePipelinePermutation(0), 0u);
    // Different buffer contents, equal counts and code: compatible.
    Shader::StageSpecialization other_buffer = Spec(info);
    other_buffer.buffers[0].stride = 64;
    program.AddPermut({}, std::move(other_buffer), 0xAA);
    EXPECT_EQ(program.modules[1].compatible_permutation, 0u);
    EXPECT_EQ(program.ComputePipelinePermutation(1), 0u);
    // Equal code but a storage image instead of a sampled one: not.
    program.AddPermut({}, Spec(info, true), 0xAA);
    EXPECT_EQ(program.StagePipelinePermutation(2), 2u);
    EXPECT_FALSE(program.CompatibleStagePermutation(2, 0));
    // Other code: not.
    program.AddPermut({}, Spec(info), 0xBB);
    EXPECT_EQ(program.StagePipelinePermutation(3), 3u);
    // Out of range answers itself.
    EXPECT_EQ(program.StagePipelinePermutation(9), 9u);
    EXPECT_FALSE(program.CompatibleStagePermutation(0, 9));
}

TEST(Program, InsertPermutAndPlaceholders) {
    Program program{ComputeInfo()};
    const Shader::Info& info = program.info;
    program.AddPermut({}, Spec(info), 0xAA);
    program.AddPermut({}, Spec(info), 0xCC);
    program.InsertPermut({}, Spec(info), 5, 0);
    ASSERT_EQ(program.modules.size(), 6u);
    for (u64 i = 2; i < 5; ++i) {
        const Program::Module& slot = program.modules[i];
        EXPECT_FALSE(slot.present || slot.pending || slot.compatible_permutation);
        EXPECT_EQ(slot.spec.info, nullptr);
        EXPECT_EQ(slot.spirv_hash, 0u);
    }
    // A placeholder (hash 0) answers itself and stores no memo.
    EXPECT_EQ(program.StagePipelinePermutation(5), 5u);
    EXPECT_FALSE(program.modules[5].compatible_permutation);
    EXPECT_FALSE(program.modules[5].present);

    // Publishing the placeholder's code memoises again; overwriting slot 1
    // with code equal to slot 0's re-validates its memo.
    program.InsertPermut({}, Spec(info), 5, 0xAA);
    EXPECT_EQ(program.modules[5].compatible_permutation, 0u);
    program.InsertPermut({}, Spec(info), 0, 0xDD);
    EXPECT_EQ(program.StagePipelinePermutation(5), 5u);
    EXPECT_EQ(program.modules[5].compatible_permutation, 5u);
    const Program& read_only = program;
    EXPECT_EQ(read_only.StagePipelinePermutation(1), 1u);
}

TEST(Program, ComputeOnly) {
    Shader::Info vertex;
    vertex.sw_stage = Shader::SwStage::Vertex;
    vertex.hw_stage = Shader::HwStage::vs;
    Program program{vertex};
    program.AddPermut({}, Spec(program.info), 0xAA);
    program.AddPermut({}, Spec(program.info), 0xAA);
    EXPECT_EQ(program.ComputePipelinePermutation(1), 1u);
    EXPECT_EQ(program.StagePipelinePermutation(1), 0u);
}

} // namespace
} // namespace Vulkan

// The developer reports of the shader programs, in a process of their own
// because their switches are read once: why a new permutation was needed
// (TARVEX_PERMUTATION_LOG) and the warning of a draw-preparation worker
// whose table flattening throws, given for the first eight only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/path_util.h"
#include "tests/shader_recompiler/corpus/corpus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace {

// Set before anything reads them (ctest sets the same), so a run by hand
// checks the same.
const bool environment_set = [] {
    setenv("TARVEX_PERMUTATION_LOG", "1", 0);
    setenv("TARVEX_GPU_LOG", "warning", 0);
    return true;
}();

using namespace Vulkan;
using Shader::HwStage;
using Shader::SwStage;

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

void ThrowingWalker(const u32*, u32*) {
    throw std::runtime_error{"walker failed"};
}

class ShaderProgramsLogTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, shader_root.path());
        profile = BuildProfile(Shared(), 16, nullptr);
        programs = std::make_unique<ShaderPrograms>(Shared().GetDevice(), profile);
        selection.runtime_infos[std::size_t(SwStage::Fragment)] = ps.runtime_info;
    }
    void TearDown() override {
        programs.reset();
        VulkanInstanceTest::TearDown();
    }
    StageProgram Get(u64 hash, const void* context = nullptr) {
        selection.prepared_context = context;
        Shader::Backend::Bindings bindings{};
        const ShaderParams params{std::span<const u32>{ps.user_data},
                                  reinterpret_cast<u64>(ps.code.data()), u32(ps.code.size()), hash};
        return programs->GetProgram(selection, HwStage::fs, SwStage::Fragment, params, bindings);
    }

    TestSupport::TempDir shader_root;
    Corpus::Case ps{*Corpus::Find("ps_texture")};
    Shader::Profile profile{};
    std::unique_ptr<ShaderPrograms> programs;
    PipelineSelection selection;
};

TEST_F(ShaderProgramsLogTest, ANewPermutationNamesItsClosestAndWhatDiffers) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Get(0x7001).module);
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(first, "port: shader 0x7001 permutation"), 0u)
        << "no earlier permutation: nothing to report\n"
        << first;

    ps.user_data[4 + 1] |= 4u << 26; // the texture's number format: unsigned integer
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Get(0x7001).module);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(second, "port: shader 0x7001 permutation 1: closest 0 (1 fields): image 0 "
                            "type "),
              1u)
        << second;
    // The changed field, and the live T# with its new number format (4).
    EXPECT_EQ(Count(second, " int false/true storage false/false fmask false/false srgb "
                            "false/false bindings 1/1 (T# 0x"),
              1u)
        << second;
    EXPECT_EQ(Count(second, " fmt 10/4 mips 0-0)"), 1u) << second;
}

TEST_F(ShaderProgramsLogTest, AThrowingWorkerIsReportedEightTimes) {
    ASSERT_TRUE(Get(0x7002).module);
    Program* program = programs->FindProgram(0x7002);
    ASSERT_NE(program, nullptr);
    ASSERT_NE(program->published_info, nullptr);
    program->published_info->srt_info.walker_code = &ThrowingWalker;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) {
        PreparedDrawContext context;
        EXPECT_FALSE(Get(0x7002, &context).module);
        EXPECT_TRUE(context.failed);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Eight in the whole process, also when the test is repeated.
    static std::size_t reported = 0;
    reported += Count(log, "Draw preparation ahead of the GPU thread stopped: walker failed");
    EXPECT_EQ(reported, 8u) << log;
}

} // namespace

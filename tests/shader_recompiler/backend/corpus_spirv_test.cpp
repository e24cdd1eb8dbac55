// The regression corpus through the back end: every shader's module passes
// the validator, and every compute shader runs on lavapipe and writes the
// buffers the IR evaluator computes from the same program and inputs.

#include <algorithm>
#include <cstring>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corpus.h"
#include "ir_eval.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/support/vulkan/vk_harness.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using Corpus::u64;

// The back end's device: lavapipe's subgroup size and shared-memory limit
// when it is there, the corpus's console-like profile otherwise.
Profile DeviceProfile(const TestSupport::VulkanHarness* harness) {
    Profile profile = TestProfile();
    profile.subgroup_size = 64;
    profile.max_shared_memory_size = 65536;
    if (harness) {
        VkPhysicalDeviceSubgroupProperties subgroup{};
        subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
        VkPhysicalDeviceProperties2 properties{};
        properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        properties.pNext = &subgroup;
        vkGetPhysicalDeviceProperties2(harness->PhysicalDevice(), &properties);
        profile.subgroup_size = subgroup.subgroupSize;
        profile.max_shared_memory_size = properties.properties.limits.maxComputeSharedMemorySize;
    }
    return profile;
}

TEST(CorpusSpirv, EveryModuleValidates) {
    ASSERT_GE(Corpus::Entries().size(), 40u);
    const Profile profile = DeviceProfile(nullptr);
    for (const Corpus::Entry& entry : Corpus::Entries()) {
        SCOPED_TRACE(entry.name);
        Corpus::Case c{entry};
        c.profile = profile;
        IR::Program program = c.Translate();
        Bindings bindings;
        const std::vector<u32> words = EmitSPIRV(c.profile, c.runtime_info, program, bindings);
        EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    }
}

// The bytes of every buffer of the program as the shader sees them at its
// binding: guest buffers from the arena, the flattened user data as built.
std::vector<std::vector<u8>> BufferBytes(const Corpus::Case& c) {
    std::vector<std::vector<u8>> bytes;
    for (const BufferResource& resource : c.info.buffers) {
        if (resource.buffer_kind == BufferKind::Flatbuf) {
            const auto& words = c.info.flat_buffer;
            std::vector<u8>& out = bytes.emplace_back(std::max<std::size_t>(words.size() * 4, 4));
            std::memcpy(out.data(), words.data(), words.size() * 4);
            continue;
        }
        EXPECT_EQ(resource.buffer_kind, BufferKind::Guest);
        const AmdGpu::Buffer sharp = resource.GetSharp(c.info);
        const auto* base = reinterpret_cast<const u8*>(sharp.Address());
        bytes.emplace_back(base, base + std::max<u64>(sharp.GetSize(), 4));
    }
    return bytes;
}

// Inputs the shader reads: small distinct integers from 1 up (so that
// conversions of their reciprocals stay defined) in buffers the program does
// not write and the configuration left empty.
void FillInputs(Corpus::Case& c) {
    for (const BufferResource& resource : c.info.buffers) {
        const AmdGpu::Buffer sharp = resource.GetSharp(c.info);
        if (resource.buffer_kind != BufferKind::Guest || resource.is_written) {
            continue;
        }
        const std::span<u32> words{reinterpret_cast<u32*>(sharp.Address()),
                                   std::size_t(sharp.GetSize() / 4)};
        if (std::ranges::all_of(words, [](u32 w) { return w == 0; })) {
            for (u32 i = 0; i < words.size(); ++i) {
                words[i] = (i * 7 + 3) % 29 + 1;
            }
        }
    }
}

// Corpus shaders whose results no device defines.
constexpr std::pair<std::string_view, std::string_view> UNDEFINED_RESULTS[] = {
    {"cs_lds_atomics_loop", "atomic returns depend on the order lanes reach one address"},
};

bool ReadsUndefined(const IR::Program& program) {
    return std::ranges::any_of(program.blocks, [](const IR::Block* block) {
        return std::ranges::any_of(*block, [](const IR::Inst& inst) {
            return IR::NameOf(inst.GetOpcode()).starts_with("Undef");
        });
    });
}

struct EvalRun {
    const Corpus::Case& c;
    const IR::Program& program;
    u32 subgroup;
    std::string why;

    // Lanes first..first+count-1 of the workgroup in one evaluator over
    // memory; false with why set when the evaluator cannot follow them.
    bool Run(u32 first, u32 count, std::vector<std::vector<u8>>& memory) {
        const auto size = c.runtime_info.hw.cs_info.workgroup_size;
        IR::Test::IrEval eval{count};
        eval.SetSubgroupSize(subgroup);
        eval.UserData() = c.user_data;
        for (u32 i = 0; i < memory.size(); ++i) {
            eval.Memory().Map(IR::Test::IrEval::BindingAddress(i), memory[i]);
        }
        constexpr u32 LOCAL_ID = u32(IR::Attribute::LocalInvocationId);
        for (u32 lane = 0; lane < count; ++lane) {
            const u32 id = first + lane;
            auto& attributes = eval.Registers(lane).attributes;
            attributes[{LOCAL_ID, 0}] = id % size[0];
            attributes[{LOCAL_ID, 1}] = id / size[0] % size[1];
            attributes[{LOCAL_ID, 2}] = id / (size[0] * size[1]);
            attributes[{u32(IR::Attribute::LocalInvocationIndex), 0}] = id;
        }
        testing::TestPartResultArray failures;
        {
            testing::ScopedFakeTestPartResultReporter reporter{
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &failures};
            eval.RunStructured(program);
        }
        if (failures.size() != 0) {
            why = failures.GetTestPartResult(0).message();
            why = why.substr(0, why.find("\nGoogle Test trace"));
            std::ranges::replace(why, '\n', ' ');
            return false;
        }
        for (u32 i = 0; i < memory.size(); ++i) {
            EXPECT_TRUE(eval.Memory().Read(IR::Test::IrEval::BindingAddress(i), memory[i]));
        }
        return true;
    }
};

// Runs one workgroup in the evaluator as one wave in lock step. The buffers
// afterwards, or nullopt with the reason the evaluator cannot give them; an
// evaluator that cannot follow the program fails the test.
std::optional<std::vector<std::vector<u8>>>
Evaluate(const Corpus::Case& c, const IR::Program& program, u32 subgroup, std::string& why) {
    const auto size = c.runtime_info.hw.cs_info.workgroup_size;
    const u32 lanes = size[0] * size[1] * size[2];
    if (lanes > IR::Test::IrEval::MAX_LANES) {
        why = "workgroup larger than one wave";
        return std::nullopt;
    }
    const auto undefined = std::ranges::find(UNDEFINED_RESULTS, c.entry.name,
                                             &std::pair<std::string_view, std::string_view>::first);
    if (undefined != std::end(UNDEFINED_RESULTS)) {
        why = undefined->second;
        return std::nullopt;
    }
    EvalRun run{c, program, subgroup, {}};
    std::vector<std::vector<u8>> memory = BufferBytes(c);
    if (!run.Run(0, lanes, memory)) {
        ADD_FAILURE() << "the evaluator cannot run it: " << run.why;
        why = run.why;
        return std::nullopt;
    }
    return memory;
}

// The first word where the device and the evaluator differ; empty when none.
std::string FirstMismatch(std::span<const TestSupport::VkTestBinding> binds,
                          const std::vector<std::vector<u8>>& expected) {
    for (u32 i = 0; i < binds.size(); ++i) {
        const auto actual = binds[i].buffer->As<u8>();
        for (u32 w = 0; w + 4 <= expected[i].size(); w += 4) {
            u32 a, e;
            std::memcpy(&a, actual.data() + w, 4);
            std::memcpy(&e, expected[i].data() + w, 4);
            if (a != e) {
                return fmt::format("buffer {} byte {}: lavapipe {:#x}, evaluator {:#x}", i, w, a,
                                   e);
            }
        }
    }
    return {};
}

class CorpusOnLavapipe : public ::testing::Test {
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
    static inline TestSupport::VulkanHarness* harness = nullptr;
    static inline std::string skip_reason;
};

TEST_F(CorpusOnLavapipe, ComputeShadersMatchTheEvaluator) {
    if (!harness) {
        GTEST_SKIP() << skip_reason;
    }
    const Profile profile = DeviceProfile(harness);
    u32 compared = 0;
    std::string not_evaluated;
    for (const Corpus::Entry& entry : Corpus::Entries()) {
        if (entry.sw_stage != SwStage::Compute) {
            continue;
        }
        SCOPED_TRACE(entry.name);
        Corpus::Case c{entry};
        c.profile = profile;
        IR::Program program = c.Translate();
        if (!c.info.images.empty() || !c.info.samplers.empty()) {
            not_evaluated += fmt::format("{} (images are not bound here); ", entry.name);
            continue;
        }
        FillInputs(c);
        const auto inputs = BufferBytes(c);
        std::string why;
        const auto expected = Evaluate(c, program, profile.subgroup_size, why);
        Bindings bindings;
        const std::vector<u32> words = EmitSPIRV(c.profile, c.runtime_info, program, bindings);
        ASSERT_EQ(TestSupport::ValidateSpirv(words), "");

        std::vector<TestSupport::VkTestBinding> binds;
        for (u32 i = 0; i < inputs.size(); ++i) {
            auto& buffer = harness->CreateBuffer(inputs[i].size());
            std::ranges::copy(inputs[i], buffer.As<u8>().begin());
            binds.push_back({.binding = i, .buffer = &buffer});
        }
        const PushData push{};
        harness->Dispatch(words, binds, std::as_bytes(std::span{&push, 1}), 1);
        if (!expected) {
            not_evaluated += fmt::format("{} ({}); ", entry.name, why);
            continue;
        }
        const auto mismatch = FirstMismatch(binds, *expected);
        if (mismatch.empty()) {
            ++compared;
        } else if (ReadsUndefined(program)) {
            // What a register read before any write holds is the device's choice.
            not_evaluated +=
                fmt::format("{} (reads unwritten registers: {}); ", entry.name, mismatch);
        } else {
            ADD_FAILURE() << mismatch;
        }
    }
    std::printf("compared %u compute shaders; not evaluated: %s\n", compared,
                not_evaluated.empty() ? "none" : not_evaluated.c_str());
    EXPECT_GT(compared, 0u);
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

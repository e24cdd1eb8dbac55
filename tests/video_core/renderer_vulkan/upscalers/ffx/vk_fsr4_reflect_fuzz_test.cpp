// The reflection pass reads asset files from disk: 100,000 mutated modules
// (built under AddressSanitizer, each in an allocation of exactly its size)
// never read outside the module, and every refusal is a Vulkan error code.

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "tests/support/vulkan/spirv_mutation.h"
#include "fsr4_synthetic.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_fsr4_vk.h"

namespace {

TEST(Fsr4ReflectFuzz, MutatedModulesStayInsideAndFailWithVulkanCodes) {
    const auto modules = Fsr4Testing::SyntheticModules();
    std::mt19937 rng{0x5eed4};
    std::size_t accepted = 0;
    for (int round = 0; round < 100'000; ++round) {
        const auto base = modules[rng() % modules.size()];
        std::size_t words = 0;
        const auto module = TestSupport::MutatedModule(base, rng, words, [&](std::uint32_t) {
            return static_cast<std::uint32_t>(rng() % 64);
        });
        if (words > 3 && rng() % 64 == 0) {
            module[3] = rng() % (1u << 21); // id bound, sometimes over the limit
        }
        const std::uint64_t size = words * 4 - (rng() % 8 == 0 && words > 0 ? rng() % 4 : 0);
        const std::uint32_t kind = rng() % 17;
        Ffx::FfxFsr4VkReflection refl;
        const VkResult r = Ffx::ffxFsr4VkReflect(kind, module.get(), size, &refl);
        ASSERT_TRUE(r == VK_SUCCESS || r == VK_ERROR_INVALID_SHADER_NV ||
                    r == VK_ERROR_OUT_OF_HOST_MEMORY)
            << "round " << round << " result " << r;
        if (r == VK_SUCCESS) {
            ++accepted;
            ASSERT_LE(refl.binding_count, 44u);
            for (std::uint32_t i = 0; i < refl.binding_count; ++i) {
                ASSERT_EQ(refl.bindings[i].descriptorType,
                          Ffx::ffxFsr4VkLayoutType(kind, refl.bindings[i].binding));
            }
        }
    }
    // Some mutations hit words reflection ignores: the accepting path is exercised too.
    EXPECT_GT(accepted, 0u);
}

} // namespace

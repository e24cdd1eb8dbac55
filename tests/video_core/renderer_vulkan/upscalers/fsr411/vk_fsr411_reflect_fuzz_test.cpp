// The replay's reflection reads asset files from disk: 100,000 mutated
// modules (built under AddressSanitizer, each in an allocation of exactly its
// size) never read outside the module, and what it accepts stays well-formed.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <vulkan/vulkan.h>

#include "fsr411_synthetic.h"
#include "tests/support/vulkan/spirv_mutation.h"
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_reflect.h"

namespace {

// Takes the raw number that a reflected binding stores. A type outside these seven counts as a
// malformed result.
bool KnownType(std::uint32_t type) {
    switch (type) {
    case VK_DESCRIPTOR_TYPE_SAMPLER:
    case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
    case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
    case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
    case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
    case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
        return true;
    default:
        return false;
    }
}

TEST(Fsr411ReflectFuzz, MutatedModulesStayInsideAndStayWellFormed) {
    const auto passes = Fsr411Testing::SyntheticPasses();
    // The seed is fixed and the base choice, the mutation and the callback draw from this one
    // generator, so a failing round comes back at the same number. An added or removed draw
    // changes the rounds after it.
    std::mt19937 rng{0x5eed411};
    std::size_t accepted = 0, refused = 0;
    for (int round = 0; round < 100'000; ++round) {
        const auto base = passes[rng() % passes.size()];
        std::size_t words = 0;
        // MutatedModule sets words to the length of the new module, which may differ from the
        // base. The callback supplies values from 0 to 63.
        const auto module = TestSupport::MutatedModule(base, rng, words, [&](std::uint32_t) {
            return static_cast<std::uint32_t>(rng() % 64);
        });
        Fsr411::Reflection r;
        std::string error;
        if (!Fsr411::Reflect({module.get(), words}, r, error)) {
            // A refusal must carry exactly this text, so a mutated module may not fail with
            // another message.
            ASSERT_EQ(error, "malformed SPIR-V") << "round " << round;
            ++refused;
            continue;
        }
        ++accepted;
        for (std::size_t i = 0; i < r.bindings.size(); ++i) {
            ASSERT_TRUE(KnownType(r.bindings[i].type)) << "round " << round;
            // Comparing with the earlier entries alone covers each pair once and proves that no
            // binding number is reported twice.
            for (std::size_t j = 0; j < i; ++j) {
                ASSERT_NE(r.bindings[i].binding, r.bindings[j].binding) << "round " << round;
            }
        }
    }
    // Both outcomes are exercised.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

} // namespace

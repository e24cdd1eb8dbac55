// The bridge's reflector reads modules that may come from outside the
// program: 100,000 mutated modules, of the test pass and of an embedded
// frame-generation stand-in in turn (under AddressSanitizer, each in an
// allocation of exactly its size) never read outside the module or the id
// bound, and every refusal is one of the documented results.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <span>

#include "tests/support/vulkan/spirv_mutation.h"
#include "bridge_write_spv.h"
#include "ffx/framegen_6_spv.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge_pipeline.h"

namespace {

using namespace Ffx;

TEST(FfxBridgeReflectFuzz, MutatedModulesStayInside) {
    const std::span<const std::uint32_t> bases[] = {kBridgeWriteSpv, kFramegenSpv6};
    std::mt19937 rng{0xb41d6e};
    std::size_t accepted = 0;
    for (int round = 0; round < 100'000; ++round) {
        std::size_t words = 0;
        const auto module =
            TestSupport::MutatedModule(bases[round % 2], rng, words, [&](std::uint32_t w) {
                return (w & 0xffffff00u) | (rng() & 0xff);
            });
        BridgeBinding out[kBridgeMaxBindings];
        std::uint32_t count = kBridgeMaxBindings;
        const int r = ffxVkFsr3_3_1_5ReflectSpirv(module.get(), words, out, &count);
        ASSERT_TRUE(r == BRIDGE_OK || r == BRIDGE_INVALID || r == BRIDGE_UNSUPPORTED ||
                    r == BRIDGE_NO_MEMORY)
            << r;
        if (r == BRIDGE_OK) {
            ++accepted;
            ASSERT_LE(count, kBridgeMaxBindings);
            for (std::uint32_t i = 0; i < count; ++i) {
                ASSERT_LT(out[i].bindingClass, 6u);
                ASSERT_LT(std::char_traits<char>::length(out[i].name), kBridgeNameBytes);
            }
        }
        char name[kBridgeNameBytes];
        const int e = ffxVkFsr3_3_1_5ReflectComputeEntryPoint(module.get(), words, name);
        ASSERT_TRUE(e == BRIDGE_OK || e == BRIDGE_INVALID || e == BRIDGE_UNSUPPORTED) << e;
        if (e == BRIDGE_OK) {
            ASSERT_LT(std::char_traits<char>::length(name), kBridgeNameBytes);
        }
    }
    EXPECT_GT(accepted, 0u); // the mutations leave some modules intact enough
}

} // namespace

// Decisions made while bringing the device up, as pure functions: GPU
// ranking, driver version text, multisampling policy, video-memory budget
// and the AMD path switches.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace {

using Type = vk::PhysicalDeviceType;
constexpr u32 V12 = VK_API_VERSION_1_2;
constexpr u32 V13 = VK_API_VERSION_1_3;
// The ull suffix keeps the shift and its products in 64 bits: 16 * GiB is 2^34, beyond what a
// 32-bit value holds.
constexpr u64 GiB = 1ull << 30;

// One ranking: a record holds its number, API version, device type and heap size, in that order.
// The rows number their records by position.
struct RankCase {
    const char* name;
    std::vector<Vulkan::RankRecord> records;
    // The number of the record that must win, not the record itself.
    u64 chosen;
};

// The keys apply in turn: version, type, heap size, original order. A 1.2 discrete GPU with 8 GiB
// loses to a 1.3 integrated one with 1 GiB, so version outweighs type; a CPU with 2 GiB loses to
// an integrated GPU with 1 GiB, so type outweighs heap. Full ties go to the earlier record, so the
// choice is stable.
TEST(GpuRankingTest, ChoosesByTheFourKeys) {
    const RankCase cases[] = {
        {"cpu first, integrated second",
         {{0, V13, Type::eCpu, 2 * GiB}, {1, V13, Type::eIntegratedGpu, GiB}},
         1},
        {"discrete 1.2 against integrated 1.3",
         {{0, V12, Type::eDiscreteGpu, 8 * GiB}, {1, V13, Type::eIntegratedGpu, GiB}},
         1},
        {"two discrete: larger heap",
         {{0, V13, Type::eDiscreteGpu, 4 * GiB}, {1, V13, Type::eDiscreteGpu, 8 * GiB}},
         1},
        {"equal heaps keep the order",
         {{0, V13, Type::eDiscreteGpu, 8 * GiB}, {1, V13, Type::eDiscreteGpu, 8 * GiB}},
         0},
        {"integrated and virtual rank alike; heap decides",
         {{0, V13, Type::eVirtualGpu, GiB}, {1, V13, Type::eIntegratedGpu, 2 * GiB}},
         1},
        {"only device is a cpu", {{0, V13, Type::eCpu, 0}}, 0},
        {"equal triple keeps order",
         {{0, V13, Type::eOther, GiB}, {1, V13, Type::eOther, GiB}, {2, V13, Type::eOther, GiB}},
         0},
    };
    for (const RankCase& c : cases) {
        EXPECT_EQ(Vulkan::ChooseByRank(c.records), c.chosen) << c.name;
    }
}

TEST(GpuRankingTest, DeviceTypeNames) {
    EXPECT_EQ(Vulkan::DeviceTypeName(Type::eCpu), "Cpu");
    EXPECT_EQ(Vulkan::DeviceTypeName(Type::eDiscreteGpu), "DiscreteGpu");
    // 7 lies outside the core enumerators, which run from 0 to 4; such a value still has to give
    // printable text that carries the number.
    EXPECT_EQ(Vulkan::DeviceTypeName(static_cast<Type>(7)), "invalid ( 7 )");
}

// The same 32-bit number splits differently per driver, so the driver id has to pick the layout
// before the text is built.
TEST(DriverVersionNameTest, VendorLayouts) {
    // Ten bits of major sit at bit 22 and eight bits of minor at bit 14; the low 14 bits, zero
    // here, give the last two parts. The operands are unsigned because 539 << 22 is 2260729856,
    // past the signed 32-bit range.
    EXPECT_EQ(
        Vulkan::DriverVersionName((539u << 22) | (83u << 14), vk::DriverId::eNvidiaProprietary),
        "539.83.0.0");
    // Here all the low 14 bits are one build number. The standard Vulkan split of the same value
    // would read 0.405.895 instead of 101.4991.
    EXPECT_EQ(
        Vulkan::DriverVersionName((101u << 14) | 4991u, vk::DriverId::eIntelProprietaryWindows),
        "101.4991");
    // A driver without a layout of its own uses the standard split of 10, 10 and 12 bits that
    // VK_MAKE_VERSION packs.
    EXPECT_EQ(Vulkan::DriverVersionName(VK_MAKE_VERSION(2, 2, 21), vk::DriverId::eMesaLlvmpipe),
              "2.2.21");
}

// An explicit "0" or "1" wins over the driver: "0" keeps multisampling on the AMD driver and "1"
// drops it on llvmpipe. With the switch unset the driver decides.
TEST(NoMsaaTest, SwitchThenDriver) {
    struct Case {
        // Text of the switch; null means it is unset.
        const char* value;
        vk::DriverId driver;
        // True means multisampling is off, so the sense is inverted against "0" and "1" read as a
        // plain feature switch only in name: "1" gives true.
        bool off;
    };
    const Case cases[] = {
        {nullptr, vk::DriverId::eAmdProprietary, true},
        {nullptr, vk::DriverId::eIntelProprietaryWindows, true},
        {nullptr, vk::DriverId::eMesaLlvmpipe, false},
        {"0", vk::DriverId::eAmdProprietary, false},
        {"1", vk::DriverId::eMesaLlvmpipe, true},
        {"", vk::DriverId::eAmdProprietary, true},
        {"", vk::DriverId::eMesaRadv, false},
    };
    for (const Case& c : cases) {
        // The value may be null, which must not reach the stream as a C string, hence the
        // substitute word.
        EXPECT_EQ(Vulkan::NoMsaaFor(c.value, c.driver), c.off)
            << (c.value ? c.value : "unset") << " " << vk::to_string(c.driver);
    }
}

// The discrete rows hold back an eighth of the heap: 8192 - 1024 = 7168 MiB and 4096 - 512 = 3584
// MiB. The integrated rows hold back 8 GiB of the sum of their heaps: 12 - 8 = 4 GiB. For 9 GiB
// that would leave only 1 GiB, so the 2 GiB floor applies.
TEST(VramBudgetTest, HeapsToBudget) {
    struct Case {
        const char* name;
        bool integrated;
        std::vector<Vulkan::HeapBudgetInput> heaps;
        u64 budget_mib;
        // Indices of the heaps that enter the sum: just the device-local one on a discrete GPU,
        // but both kinds on an integrated one.
        std::vector<u64> counted;
    };
    const Case cases[] = {
        {"discrete 8 GiB", false, {{8 * GiB, true}, {16 * GiB, false}}, 7168, {0}},
        {"discrete 4 GiB", false, {{4 * GiB, true}}, 3584, {0}},
        {"lavapipe 2 GiB", false, {{2 * GiB, true}}, 1792, {0}},
        {"integrated 12 GiB", true, {{8 * GiB, true}, {4 * GiB, false}}, 4096, {0, 1}},
        {"integrated 9 GiB floor", true, {{9 * GiB, false}}, 2048, {0}},
    };
    for (const Case& c : cases) {
        // The second argument says whether the budget extension is present; without it the heap
        // sizes alone count.
        const Vulkan::VramPlan plan = Vulkan::PlanVram(c.integrated, false, c.heaps);
        EXPECT_EQ(plan.vram_budget >> 20, c.budget_mib) << c.name;
        EXPECT_EQ(plan.device_local_heaps, c.counted) << c.name;
    }
    // With the budget extension the driver's budget and usage count.
    const std::vector<Vulkan::HeapBudgetInput> used{{16 * GiB, true, 14 * GiB, 3 * GiB}};
    // Integrated: the 3 GiB in use come off the 14 GiB budget, and 8 GiB of the remaining 11 are
    // held back, which leaves 3.
    EXPECT_EQ(Vulkan::PlanVram(true, true, used).vram_budget, 3 * GiB);
    // Discrete: the usage is not subtracted, and the reserve is 1 GiB although an eighth of 14 GiB
    // would be 1.75, so 14 - 1 = 13.
    EXPECT_EQ(Vulkan::PlanVram(false, true, used).vram_budget, 13 * GiB);
}

// Four calls of two kinds must print two lines. The child passes its count to the parent as the
// exit code, and 100 marks output in which one of the kinds is not named.
TEST(NoteOverBudgetTest, OncePerKind) {
    // The flags live for the process: count the lines in a child.
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            Vulkan::NoteOverBudget("buffer");
            Vulkan::NoteOverBudget("buffer");
            Vulkan::NoteOverBudget("image");
            Vulkan::NoteOverBudget("image");
            const std::string out = testing::internal::GetCapturedStdout();
            int lines = 0;
            for (std::size_t at = out.find("GPU: video memory full: "); at != std::string::npos;
                 at = out.find("GPU: video memory full: ", at + 1)) {
                ++lines;
            }
            const bool named = out.find(": buffer memory allocated") != std::string::npos &&
                               out.find(": image memory allocated") != std::string::npos;
            std::_Exit(named ? lines : 100);
        },
        testing::ExitedWithCode(2), "");
}

// Names match as whole words in either case, split at commas or spaces, and empty pieces are
// skipped. "all" and "1" select both paths; unknown words such as "mixedx" or "2" select nothing
// and are no error.
TEST(AmdPathsOffTest, Parse) {
    struct Case {
        const char* text;
        // True means the path is switched off, as with the next field.
        bool mixed;
        bool shaderext;
    };
    const Case cases[] = {
        {"Mixed, ShaderExt", true, true},
        {"all", true, true},
        {"1", true, true},
        {"shaderext,,", false, true},
        {"none", false, false},
        {"2", false, false},
        {"mixedx", false, false},
        {nullptr, false, false},
        {"", false, false},
        {" ,mixed", true, false},
        {"SHADEREXT mixed", true, true},
    };
    for (const Case& c : cases) {
        const auto flags = Vulkan::AmdPathsOff::Parse(c.text);
        EXPECT_EQ(flags.mixed, c.mixed) << (c.text ? c.text : "null");
        EXPECT_EQ(flags.shaderext, c.shaderext) << (c.text ? c.text : "null");
    }
}

// The child sets the variable before the first call, and its environment ends with it. The exact
// comparison proves two things: the second call prints nothing, and the names come in a fixed
// order, not in that of the variable.
TEST(AmdPathsOffTest, CurrentPrintsOnceInOrder) {
    EXPECT_EXIT(
        {
            setenv("TARVEX_AMD_PATHS_OFF", "ShaderExt,Mixed", 1);
            testing::internal::CaptureStdout();
            const auto first = Vulkan::AmdPathsOff::Current();
            Vulkan::AmdPathsOff::Current();
            const std::string out = testing::internal::GetCapturedStdout();
            std::_Exit(first.mixed && first.shaderext &&
                               out == "GPU: amd paths off: mixed shaderext\n"
                           ? 0
                           : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// Fake driver entry points for the pipeline-binary key.
u32 fake_key_size = 0;
VkResult fake_key_result = VK_SUCCESS;
// Fills in size and bytes even when the result is an error, so the failed-query row can show that
// the caller discards them.
VkResult VKAPI_PTR FakeGetKey(VkDevice, const void*, Vulkan::Compat::PipelineBinaryKey* key) {
    key->keySize = fake_key_size;
    // The size is reported as set, but the bytes written stop at 32, the largest key the rows use.
    for (u32 i = 0; i < std::min(fake_key_size, 32u); ++i) {
        key->key[i] = static_cast<u8>(0xA0 + i);
    }
    return fake_key_result;
}
// Only its address matters: it makes a lookup succeed. Calling it through another signature would
// be undefined.
void VKAPI_PTR FakeOther() {
}

PFN_vkVoidFunction AllFunctions(const char* name) {
    return std::string_view{name} == "vkGetPipelineKeyKHR"
               ? reinterpret_cast<PFN_vkVoidFunction>(&FakeGetKey)
               : reinterpret_cast<PFN_vkVoidFunction>(&FakeOther);
}

// Withholds a single entry point, to show that one gap is enough to turn the cache off.
PFN_vkVoidFunction NoReleaseFunction(const char* name) {
    return std::string_view{name} == "vkReleaseCapturedPipelineDataKHR" ? nullptr
                                                                        : AllFunctions(name);
}

// The cache needs support, a switch that does not start with 0, the entry points, and a successful
// query with a nonzero size. Lacking support or being switched off is silent; the other failures
// warn.
TEST(PipelineBinaryKeyTest, Branches) {
    struct Case {
        const char* name;
        const char* setting; // TARVEX_PIPELINE_BINARIES, null: unset
        bool supported;
        Vulkan::DeviceFunctionLookup lookup;
        u32 key_size;
        VkResult key_result;
        bool enabled;
        const char* warning; // empty: none
    };
    const Case cases[] = {
        {"key obtained", nullptr, true, AllFunctions, 20, VK_SUCCESS, true, ""},
        {"largest key", nullptr, true, AllFunctions, 32, VK_SUCCESS, true, ""},
        {"empty key", nullptr, true, AllFunctions, 0, VK_SUCCESS, false,
         "Pipeline binary cache key unavailable (result Success, size 0)"},
        {"failed query", nullptr, true, AllFunctions, 4, VK_ERROR_OUT_OF_HOST_MEMORY, false,
         "(result ErrorOutOfHostMemory, size 4)"},
        {"missing function", nullptr, true, NoReleaseFunction, 20, VK_SUCCESS, false,
         "Pipeline binary cache functions unavailable"},
        {"unsupported", nullptr, false, AllFunctions, 20, VK_SUCCESS, false, ""},
        {"off by switch", "0", true, AllFunctions, 20, VK_SUCCESS, false, ""},
        {"only the first character", "0abc", true, AllFunctions, 20, VK_SUCCESS, false, ""},
        {"empty switch", "", true, AllFunctions, 20, VK_SUCCESS, true, ""},
    };
    for (const Case& c : cases) {
        if (c.setting) {
            setenv("TARVEX_PIPELINE_BINARIES", c.setting, 1);
        } else {
            // Clears what an earlier row or the calling shell has set.
            unsetenv("TARVEX_PIPELINE_BINARIES");
        }
        fake_key_size = c.key_size;
        fake_key_result = c.key_result;
        Vulkan::Compat::PipelineBinaryKey key;
        key.keySize = 7; // left over from before: always reset
        testing::internal::CaptureStderr();
        const bool enabled = Vulkan::InitializePipelineBinaryCache({}, c.supported, key, c.lookup);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(enabled, c.enabled) << c.name;
        // A refused cache must leave size 0: neither the 7 from above nor the 4 that the failed
        // query wrote may survive.
        EXPECT_EQ(key.keySize, c.enabled ? c.key_size : 0u) << c.name;
        EXPECT_EQ(key.key[0], c.enabled ? 0xA0 : 0) << c.name;
        if (*c.warning) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
        } else {
            // Quiet rows may log other lines, but no warning.
            EXPECT_EQ(log.find("<Warning>"), std::string::npos) << c.name << ": " << log;
        }
    }
    unsetenv("TARVEX_PIPELINE_BINARIES");
}

} // namespace

namespace {

// The features are checked in a fixed order and the first gap is named: with all three missing the
// answer is robustBufferAccess2. Null means that nothing is missing.
TEST(RequiredFeaturesTest, FirstMissingRobustness2Feature) {
    struct Case {
        bool buffer, image, null_descriptor;
        const char* missing;
    };
    const Case cases[] = {
        {true, true, true, nullptr},
        {false, false, false, "robustBufferAccess2"},
        {true, false, false, "robustImageAccess2"},
        {true, true, false, "nullDescriptor"},
    };
    for (const Case& c : cases) {
        const vk::PhysicalDeviceRobustness2FeaturesEXT reported{c.buffer, c.image,
                                                                c.null_descriptor};
        const char* missing = Vulkan::MissingRobustness2Feature(reported);
        // Null is replaced first, since a std::string cannot be built from it; strings also
        // compare the text rather than the pointers.
        EXPECT_EQ(missing ? std::string(missing) : "", c.missing ? std::string(c.missing) : "");
    }
}

// The order is part of the contract here, as each name is checked at its index.
TEST(RequiredFeaturesTest, RequiredExtensionsInOrder) {
    EXPECT_STREQ(Vulkan::RequiredExtensions[0], "VK_KHR_swapchain");
    EXPECT_STREQ(Vulkan::RequiredExtensions[1], "VK_KHR_push_descriptor");
    EXPECT_STREQ(Vulkan::RequiredExtensions[2], "VK_EXT_vertex_attribute_divisor");
    EXPECT_STREQ(Vulkan::RequiredExtensions[3], "VK_EXT_robustness2");
}

} // namespace

// The FidelityFX-shaped bridge on lavapipe with the validation layer: the
// reflection table, slot rules, constant staging, frame retirement, and a
// chain of clear, compute, copy, barrier and unregister jobs whose pixels are
// checked after every step against a plain C++ model of those steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_Buffers_spv.h"
#include "bridge_Linear_spv.h"
#include "bridge_Point_spv.h"
#include "bridge_write_spv.h"
#include "tests/support/half_float.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_bridge.h"

namespace {

using namespace Ffx;
using namespace Ffx::Fsr3;

// Side of the square test images. 16 is two groups of 8, gives a mip chain of five levels, and
// keeps the ramp value x * 16 at 240 or less, within a byte.
constexpr std::uint32_t kSize = 16;
using Pixels = std::vector<std::array<std::uint8_t, 4>>;

// Returns a fresh copy on each call, so a test can damage the words without touching the embedded
// module.
std::vector<std::uint32_t> Module() {
    return {std::begin(kBridgeWriteSpv), std::end(kBridgeWriteSpv)};
}

// Calls `edit` on every OpDecorate of `decoration` in the module.
template <typename Edit>
void EachDecoration(std::vector<std::uint32_t>& m, std::uint32_t decoration, Edit&& edit) {
    // SPIR-V starts with five header words. Each instruction then holds its word count in the
    // upper half of its first word and its opcode in the lower half, which is how the loop steps
    // from one to the next.
    for (std::size_t at = 5; at < m.size();) {
        const std::uint32_t count = m[at] >> 16;
        // 71 is OpDecorate: word 1 is the target id, word 2 the decoration and word 3 its first
        // argument.
        if ((m[at] & 0xffff) == 71 && m[at + 2] == decoration) {
            edit(std::span{m}.subspan(at, count));
        }
        // The count was read before the edit, so an edit may overwrite the whole instruction,
        // first word included, without losing the place. It must not change the size of the
        // vector, and a count of 0 would never advance.
        at += count;
    }
}

// Appends an instruction with a literal string after `prefix` operands.
void AppendWithString(std::vector<std::uint32_t>& m, std::uint32_t op,
                      std::vector<std::uint32_t> prefix, const std::string& text) {
    // Rounds up with room for the terminating zero byte: 63 characters take 16 words, 64 take 17,
    // and an empty text still takes one.
    std::vector<std::uint32_t> literal((text.size() + 4) / 4, 0);
    std::memcpy(literal.data(), text.data(), text.size());
    const auto count = static_cast<std::uint32_t>(1 + prefix.size() + literal.size());
    m.push_back(count << 16 | op);
    m.insert(m.end(), prefix.begin(), prefix.end());
    m.insert(m.end(), literal.begin(), literal.end());
}

// Builds a module that consists of a header and entry points only, enough for the entry point
// reader.
std::vector<std::uint32_t> EntryModule(std::vector<std::string> names) {
    // Magic, version 1.0, generator, id bound and schema. With a bound of 16 and ids counted from
    // 1, up to 15 names fit.
    std::vector<std::uint32_t> m{0x07230203, 0x00010000, 0, 16, 0};
    std::uint32_t id = 1;
    for (const std::string& name : names) {
        // Opcode 15 is OpEntryPoint and execution model 5 is GLCompute; each name gets an id of
        // its own.
        AppendWithString(m, 15, {5, id++}, name);
    }
    if (names.empty()) {
        // Keeps one instruction behind the header, so the module without names is refused for the
        // missing entry point and not for being a bare header.
        m.push_back(1u << 16); // OpNop
    }
    return m;
}

TEST(FfxBridgeReflection, BindingsOfTheTestPass) {
    const auto m = Module();
    BridgeBinding out[kBridgeMaxBindings];
    // Works both ways: the capacity of the array goes in, the number of bindings found comes out.
    std::uint32_t count = kBridgeMaxBindings;
    ASSERT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(m.data(), m.size(), out, &count), BRIDGE_OK);
    struct Expected {
        std::uint32_t binding;
        std::uint32_t cls;
        const char* name;
    };
    const Expected expected[] = {{0, BRIDGE_SAMPLED_TEXTURE, "r_input"},
                                 {1, BRIDGE_SAMPLER, "s_PointClamp"},
                                 {2, BRIDGE_STORAGE_TEXTURE, "rw_output"},
                                 {3, BRIDGE_CONSTANT_BUFFER, "cb"}};
    ASSERT_EQ(count, std::size(expected));
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(out[i].binding, expected[i].binding);
        EXPECT_EQ(out[i].bindingClass, expected[i].cls);
        EXPECT_STREQ(out[i].name, expected[i].name);
    }
    // Too small a capacity is an error, but the needed number, 4, is still written back, so a
    // caller can allocate and ask again.
    std::uint32_t small = 2;
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(m.data(), m.size(), out, &small), BRIDGE_INVALID);
    EXPECT_EQ(small, 4u);
    std::uint32_t counted = 0;
    // A null array asks for the number alone, and then a capacity of 0 is no error.
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(m.data(), m.size(), nullptr, &counted), BRIDGE_OK);
    EXPECT_EQ(counted, 4u);
    char entry[kBridgeNameBytes];
    ASSERT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(m.data(), m.size(), entry), BRIDGE_OK);
    EXPECT_STREQ(entry, "main");

    // The block made a storage block of the older Uniform + BufferBlock form.
    auto old_form = Module();
    std::uint32_t block = 0;
    // Decoration 2 is Block; the callback keeps the id of the block type it marks.
    EachDecoration(old_form, 2, [&](std::span<std::uint32_t> ins) { block = ins[1]; });
    // A three-word OpDecorate with decoration 3, BufferBlock. It lands behind the function bodies,
    // so the reader has to look at the whole module and not just at its usual decoration section.
    old_form.insert(old_form.end(), {3u << 16 | 71, block, 3});
    count = kBridgeMaxBindings;
    ASSERT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(old_form.data(), old_form.size(), out, &count),
              BRIDGE_OK);
    EXPECT_EQ(out[3].bindingClass, BRIDGE_READ_BUFFER);
}

// Each row damages a fresh copy of the valid module in one place, so the result can be put down to
// that change alone. The entry point reader gets its own table of small built modules.
TEST(FfxBridgeReflection, RefusalTable) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> module;
        int expected;
    };
    std::vector<Case> cases;
    {
        auto m = Module();
        bool once = false;
        // Decoration 34 is DescriptorSet. The flag limits the edit to the first one; the other
        // bindings stay in set 0.
        EachDecoration(m, 34, [&](std::span<std::uint32_t> ins) {
            if (!std::exchange(once, true)) {
                ins[3] = 1;
            }
        });
        cases.push_back({"a binding in set 1", m, BRIDGE_UNSUPPORTED});
    }
    {
        auto m = Module();
        bool once = false;
        EachDecoration(m, 34, [&](std::span<std::uint32_t> ins) {
            if (!std::exchange(once, true)) {
                // Each word becomes a one-word OpNop, so the instruction vanishes while the words
                // after it keep their places and the stream stays readable.
                std::fill(ins.begin(), ins.end(), 1u << 16); // OpNop
            }
        });
        cases.push_back({"a binding without DescriptorSet", m, BRIDGE_UNSUPPORTED});
    }
    {
        auto m = Module();
        // Decoration 33 is Binding and word 3 its number. Moving binding 1 to 0 makes the sampler
        // collide with the input texture.
        EachDecoration(m, 33, [](std::span<std::uint32_t> ins) {
            if (ins[3] == 1) {
                ins[3] = 0;
            }
        });
        cases.push_back({"two variables at binding 0", m, BRIDGE_INVALID});
    }
    {
        auto m = Module();
        std::uint32_t target = 0;
        // Each call overwrites the target, which leaves the variable of the last Binding
        // decoration.
        EachDecoration(m, 33, [&](std::span<std::uint32_t> ins) { target = ins[1]; });
        // Opcode 5 is OpName. 64 characters need 65 bytes with the terminator, one more than the
        // longest accepted entry point name of 63 characters needs.
        AppendWithString(m, 5, {target}, std::string(64, 'n'));
        cases.push_back({"a 64-byte binding name", m, BRIDGE_INVALID});
    }
    {
        auto m = Module();
        m[0] = 0x07230204;
        cases.push_back({"wrong magic", m, BRIDGE_INVALID});
        m = Module();
        m[3] = 0;
        cases.push_back({"id bound 0", m, BRIDGE_INVALID});
        m = Module();
        // A module ends with OpFunctionEnd, a single word. Claiming two words for it points one
        // word past the end of the vector.
        m.back() = (2u << 16) | (m.back() & 0xffff);
        cases.push_back({"an instruction running past the end", m, BRIDGE_INVALID});
    }
    for (const Case& c : cases) {
        BridgeBinding out[kBridgeMaxBindings];
        std::uint32_t count = kBridgeMaxBindings;
        EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(c.module.data(), c.module.size(), out, &count),
                  c.expected)
            << c.what;
    }
    // A missing module is told apart from a malformed one: BRIDGE_NULL instead of BRIDGE_INVALID.
    std::uint32_t count = 0;
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(nullptr, 0, nullptr, &count), BRIDGE_NULL);

    // The first two rows sit on either side of the limit: 63 characters and the terminator fit, 64
    // do not.
    const struct {
        const char* what;
        std::vector<std::string> names;
        int expected;
    } entries[] = {
        {"a 63-byte name", {std::string(63, 'e')}, BRIDGE_OK},
        {"a 64-byte name", {std::string(64, 'e')}, BRIDGE_INVALID},
        {"two compute entry points", {"a", "b"}, BRIDGE_UNSUPPORTED},
        {"no entry point", {}, BRIDGE_INVALID},
    };
    for (const auto& e : entries) {
        const auto m = EntryModule(e.names);
        char name[kBridgeNameBytes];
        EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(m.data(), m.size(), name), e.expected)
            << e.what;
    }
}

TEST(FfxBridgeModules, PassTablesAndPermutationBlobs) {
    BridgeModuleChoice choice{};
    // Valid options depend on the pass: pass 7 refuses 7 and takes 39, while pass 0 takes 7. Pass
    // 11 is refused with options that another pass accepts.
    EXPECT_EQ(ffxVkFsr3_3_1_5GetModule(7, 7, &choice), BRIDGE_UNSUPPORTED);
    ASSERT_EQ(ffxVkFsr3_3_1_5GetModule(7, 39, &choice), BRIDGE_OK);
    EXPECT_STREQ(choice.name, "fsr3_3_1_5_accumulate_sharpen.spv");
    ASSERT_EQ(ffxVkFsr3_3_1_5GetModule(0, 7, &choice), BRIDGE_OK);
    EXPECT_STREQ(choice.name, "fsr3_3_1_5_prepare_inputs.spv");
    EXPECT_EQ(ffxVkFsr3_3_1_5GetModule(11, 7, &choice), BRIDGE_UNSUPPORTED);
    EXPECT_EQ(ffxVkFsr3_3_1_5GetModule(0, 7, nullptr), BRIDGE_NULL);
    const std::uint32_t* words = nullptr;
    std::uint64_t count = 0;
    // Two different refusals: a combination that does not exist is unsupported, while one that
    // exists but has no embedded words is not found.
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 7, &words, &count), BRIDGE_UNSUPPORTED);
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 39, &words, &count), BRIDGE_NOT_FOUND);
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 39, nullptr, &count), BRIDGE_NULL);
    EXPECT_EQ(ffxVkFsr3_3_1_5PassFromName("FSR3-ACCUM_SHARP"), 7);
    EXPECT_EQ(ffxVkFsr3_3_1_5PassFromName("FSR3-NOPE"), -1);

    std::uint32_t entries = 0;
    const BridgeEmbeddedModule* table = ffxVkFsr3_3_1_6FramegenModules(&entries);
    // Eleven interpolation passes fill entries 0 to 10 and seven optical-flow passes entries 11 to
    // 17.
    ASSERT_EQ(entries, 18u);
    EXPECT_STREQ(table[11].name, "fsr3_3_1_6_of_ffx_opticalflow_prepare_luma.spv");
    FfxShaderBlob blob{};
    const struct {
        const char* what;
        FfxErrorCode (*get)(std::uint32_t, std::uint32_t, FfxShaderBlob*);
        std::uint32_t pass;
        std::uint32_t options;
    } refused[] = {
        {"interpolation pass 11", ffxVk316FrameInterpolationGetPermutationBlobByIndex, 11, 1},
        {"interpolation options 0", ffxVk316FrameInterpolationGetPermutationBlobByIndex, 0, 0},
        {"optical flow pass 7", ffxVk316OpticalflowGetPermutationBlobByIndex, 7, 0},
        {"optical flow options 1", ffxVk316OpticalflowGetPermutationBlobByIndex, 0, 1},
    };
    // Pass 11 and pass 7 are the first indices past each range. The option rows show that
    // interpolation does not take 0 and optical flow does not take 1.
    for (const auto& r : refused) {
        EXPECT_EQ(r.get(r.pass, r.options, &blob), FFX_ERROR_INVALID_ARGUMENT) << r.what;
    }
    EXPECT_EQ(ffxVk316OpticalflowGetPermutationBlobByIndex(0, 0, nullptr),
              FFX_ERROR_INVALID_POINTER);
    // The entries that hold a pass of ours are served, optical-flow pass n
    // from entry 11 + n, with the entry point "CS" and the binding tables
    // left zero; the other 14 refuse, as the FSR 3.1 table refuses modules
    // it does not carry, and leave the blob as it was.
    constexpr std::uint32_t kOurPasses[] = {3, 6, 11, 15};
    std::uint32_t served = 0;
    for (std::uint32_t entry = 0; entry < entries; ++entry) {
        // Cleared for each entry, so a null data pointer after a refusal shows that nothing was
        // written during this call.
        blob = {};
        // Filled with ones first, so the zeros checked below must have been written by the call
        // itself.
        std::memset(blob.bindingTables, 0xff, sizeof(blob.bindingTables));
        const FfxErrorCode r =
            entry < 11 ? ffxVk316FrameInterpolationGetPermutationBlobByIndex(entry, 1, &blob)
                       : ffxVk316OpticalflowGetPermutationBlobByIndex(entry - 11, 0, &blob);
        if (std::find(std::begin(kOurPasses), std::end(kOurPasses), entry) ==
            std::end(kOurPasses)) {
            EXPECT_EQ(r, FFX_ERROR_INVALID_ARGUMENT) << entry;
            EXPECT_EQ(blob.data, nullptr) << entry;
            // A refused entry still has its name in the table; only its words are absent.
            EXPECT_EQ(table[entry].words, nullptr) << entry;
            EXPECT_NE(table[entry].name, nullptr) << entry;
            continue;
        }
        ++served;
        ASSERT_EQ(r, FFX_OK) << entry;
        // The blob points into the table instead of holding a copy, and its size counts bytes
        // where the table counts words.
        EXPECT_EQ(blob.data, reinterpret_cast<const std::uint8_t*>(table[entry].words)) << entry;
        EXPECT_EQ(blob.size, table[entry].wordCount * 4) << entry;
        EXPECT_STREQ(blob.entryPoint, "CS");
        EXPECT_TRUE(std::all_of(std::begin(blob.bindingTables), std::end(blob.bindingTables),
                                [](std::uint8_t b) { return b == 0; }));
    }
    // Guards against a loop that skipped an expected entry: 4 served and 14 refused make the 18.
    EXPECT_EQ(served, 4u);
}

// Every module the table carries reflects with the entry point "CS".
TEST(FfxBridgeModules, CarriedModulesReflect) {
    std::uint32_t entries = 0;
    const BridgeEmbeddedModule* table = ffxVkFsr3_3_1_6FramegenModules(&entries);
    std::uint32_t carried = 0;
    for (std::uint32_t entry = 0; entry < entries; ++entry) {
        // Entries with a name but no words have nothing to reflect.
        if (table[entry].words == nullptr) {
            continue;
        }
        ++carried;
        BridgeBinding out[kBridgeMaxBindings];
        std::uint32_t count = kBridgeMaxBindings;
        ASSERT_EQ(
            ffxVkFsr3_3_1_5ReflectSpirv(table[entry].words, table[entry].wordCount, out, &count),
            BRIDGE_OK)
            << entry;
        // A pass without bindings could not read or write anything, so an empty list would mean
        // that the reflector missed them.
        EXPECT_GT(count, 0u) << entry;
        char name[kBridgeNameBytes];
        ASSERT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(table[entry].words,
                                                          table[entry].wordCount, name),
                  BRIDGE_OK);
        EXPECT_STREQ(name, "CS");
    }
    EXPECT_EQ(carried, 4u);
}

// These records are passed across a binary interface, so their sizes are part of the contract: a
// field added, reordered or repacked fails here before it corrupts a call.
TEST(FfxBridgeSizes, RecordSizes) {
    EXPECT_EQ(sizeof(FfxGpuJobDescription), 3040u);
    EXPECT_EQ(sizeof(FfxShaderBlob), 280u);
    EXPECT_EQ(sizeof(FfxResourceDescription), 32u);
    EXPECT_EQ(sizeof(FfxVkFsr3_3_1_5ImageImport), 40u);
    EXPECT_EQ(sizeof(FfxVkFsr3_3_1_5ResolvedResource), 48u);
    // The usage flags are the last four bytes of the 40-byte record.
    EXPECT_EQ(offsetof(FfxVkFsr3_3_1_5ImageImport, usage), 36u);
}

TEST(FfxBridgeSizes, ResourceSizeEstimates) {
    std::uint64_t size = 0, alignment = 0;
    // For a buffer the third field is the size in bytes, and it is returned as it stands, without
    // rounding.
    const FfxResourceDescription buffer{FFX_RESOURCE_TYPE_BUFFER, 0, 100};
    ASSERT_TRUE(ffxVkFsr3_3_1_5GetResourceSizeFromDescription(buffer, &size, &alignment));
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(alignment, 1u);
    // 4x2 RGBA16F, full chain: 4x2, 2x1, 1x1 at 8 bytes.
    const FfxResourceDescription chain{
        FFX_RESOURCE_TYPE_TEXTURE2D, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, 4, 2, 1, 0};
    ASSERT_TRUE(ffxVkFsr3_3_1_5GetResourceSizeFromDescription(chain, &size, nullptr));
    // 8 bytes times 11 texels, 88 in total: the sides are halved per level and do not go below 1.
    EXPECT_EQ(size, 8u * (8 + 2 + 1));
    // RGBA8 counts 4 bytes a texel.
    const FfxResourceDescription rgba8{
        FFX_RESOURCE_TYPE_TEXTURE2D, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 1};
    ASSERT_TRUE(ffxVkFsr3_3_1_5GetResourceSizeFromDescription(rgba8, &size, nullptr));
    EXPECT_EQ(size, 64u);
    // Format 11 is not in the bridge's mapping, so there is no texel size to work with and the
    // call reports failure.
    const FfxResourceDescription unknown{FFX_RESOURCE_TYPE_TEXTURE2D, 11, 4, 4, 1, 1};
    EXPECT_FALSE(ffxVkFsr3_3_1_5GetResourceSizeFromDescription(unknown, &size, nullptr));
}

// IEEE half to float, normal and zero values only (the test's range).
using TestSupport::HalfToFloat;

// Gives each test a bridge of its own on the shared device. The tests call the bridge through the
// interface table as an effect would, queue jobs with it, and let Execute record and run them;
// ReadBytes then fetches an image for comparison with the C++ model.
class FfxBridgeTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        auto& instance = Shared();
        device = instance.GetDevice();
        // A new bridge for each test, so slot numbers start from 1 and no queued job or live
        // object carries over.
        bridge = ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(instance.GetPhysicalDevice(), device,
                                                               nullptr);
        ASSERT_NE(bridge, nullptr);
        ffxVkFsr3_3_1_5BridgeFillInterface(bridge, &iface);
        // The reset flag is needed because Run resets the single command buffer each time instead
        // of allocating a new one.
        pool = device.createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                               instance.GetGraphicsQueueFamilyIndex()});
        cmd = std::move(
            device.allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1})[0]);
        fence = device.createFenceUnique({});
    }
    void TearDown() override {
        // The GPU must be done with the pipeline and the bridge's objects before they are
        // destroyed.
        device.waitIdle();
        // A test that destroyed its pipeline itself left this handle null. The pipeline goes
        // before the bridge, because the call goes through the bridge's interface.
        if (pipeline.pipeline != nullptr) {
            ffxVkFsr3_3_1_5BridgeDestroyPipeline(&iface, &pipeline, 1);
        }
        ffxVkFsr3_3_1_5DestroyBridge(bridge);
        VulkanInstanceTest::TearDown();
    }

    template <typename Body>
    void Run(Body&& body) {
        // Records the body, submits it and waits for the fence, so on return the GPU has finished
        // and the same command buffer and fence can be used again.
        cmd->reset();
        cmd->begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        body(*cmd);
        cmd->end();
        // A named copy, because the submit info stores a pointer to the handle and a temporary
        // would be gone by the submit.
        const vk::CommandBuffer buffer = *cmd;
        Shared().GetGraphicsQueue().submit(vk::SubmitInfo{{}, {}, buffer}, *fence);
        ASSERT_EQ(device.waitForFences(*fence, VK_TRUE, UINT64_MAX), vk::Result::eSuccess);
        // A fence stays signalled until it is reset; without this the next wait would return at
        // once.
        device.resetFences(*fence);
    }
    FfxErrorCode Execute() {
        // Carries the result out of the callback. The command buffer is ended and submitted even
        // if the walk fails, so a failing walk must still leave it in a valid recording state.
        FfxErrorCode result = FFX_OK;
        Run([&](vk::CommandBuffer c) {
            result = iface.fpExecuteGpuJobs(&iface, static_cast<VkCommandBuffer>(c), 1);
        });
        return result;
    }

    static FfxCreateResourceDescription
    TextureDescription(std::uint32_t format = FFX_SURFACE_FORMAT_R8G8B8A8_UNORM,
                       std::uint32_t mips = 1, std::uint32_t usage = FFX_RESOURCE_USAGE_UAV) {
        FfxCreateResourceDescription d{};
        // Type, format, width, height, depth, mip count, flags and usage; a mip count of 0 asks
        // for the full chain.
        d.resourceDescription = {
            FFX_RESOURCE_TYPE_TEXTURE2D, format, kSize, kSize, 1, mips, 0, usage};
        d.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
        return d;
    }
    FfxResourceInternal Create(const FfxCreateResourceDescription& d) {
        FfxResourceInternal id{};
        // A failed creation is reported but does not stop the test; the caller then gets index 0,
        // which stands for no resource.
        EXPECT_EQ(iface.fpCreateResource(&iface, &d, 1, &id), FFX_OK);
        return id;
    }
    FfxResourceInternal Texture(const void* data = nullptr) {
        FfxCreateResourceDescription d = TextureDescription();
        // The data must hold a full image, 16 * 16 * 4 = 1024 bytes. The texels reach the image
        // through a queued job, so they are there only after the next Execute.
        if (data != nullptr) {
            d.initData = {FFX_RESOURCE_INIT_DATA_TYPE_BUFFER, 0, kSize * kSize * 4, data};
        }
        return Create(d);
    }
    FfxResourceInternal Buffer(std::uint32_t bytes, FfxResourceInitData init = {},
                               FfxHeapType heap = FFX_HEAP_TYPE_DEFAULT) {
        FfxCreateResourceDescription d{heap, {FFX_RESOURCE_TYPE_BUFFER, 0, bytes}, 0, init};
        // The default argument has the invalid kind, which creation refuses; here it means a
        // buffer without initial data.
        if (init.type == FFX_RESOURCE_INIT_DATA_TYPE_INVALID) {
            d.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
        }
        return Create(d);
    }
    // Takes the words by value, so a temporary module stays alive throughout the creation call.
    // The result replaces the pipeline member, so an earlier pipeline must be destroyed first.
    void MakePipeline(std::vector<std::uint32_t> m = Module()) {
        FfxShaderBlob blob{};
        blob.data = reinterpret_cast<const std::uint8_t*>(m.data());
        // The blob counts bytes, the module words.
        blob.size = static_cast<std::uint32_t>(m.size() * 4);
        const FfxPipelineDescription desc{};
        ASSERT_EQ(iface.fpCreatePipeline(&iface, &blob, &desc, 1, &pipeline), FFX_OK);
    }
    FfxConstantBuffer Constants(std::array<float, 4> value, float mix) {
        // The vector and the mix factor, padded to 32 bytes because a uniform block is laid out in
        // units of 16.
        float data[8] = {value[0], value[1], value[2], value[3], mix, 0, 0, 0};
        FfxConstantBuffer cb{};
        EXPECT_EQ(iface.fpStageConstantBufferData(&iface, data, sizeof(data), &cb), FFX_OK);
        return cb;
    }
    // out = value + mix * input over the whole of one mip of `output`.
    void ScheduleWrite(FfxResourceInternal input, FfxResourceInternal output,
                       std::array<std::uint8_t, 4> add, std::uint32_t mip = 0, float mix = 1.0f) {
        // Only queues the job; nothing is recorded before Execute. The constants are staged right
        // away, so they belong to the frame that is current at this point.
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_COMPUTE;
        auto& c = job.computeJobDescriptor;
        c.pipeline = &pipeline;
        // Two groups a side, which at 8 texels each cover 16. The count does not shrink with the
        // mip: for mip 2 the groups span more than its 4x4 texels.
        c.dimensions[0] = c.dimensions[1] = kSize / 8;
        c.dimensions[2] = 1;
        c.sampledTextureCount = c.storageTextureCount = c.constantBufferCount = 1;
        c.sampledTextures[0] = {input};
        c.storageTextures[0] = {output, mip};
        // Bytes are divided by 255 to become the normalised values the shader adds, so an 8-bit
        // target gets back exactly the byte.
        c.constantBuffers[0] =
            Constants({add[0] / 255.0f, add[1] / 255.0f, add[2] / 255.0f, add[3] / 255.0f}, mix);
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK);
    }
    // One mip of an image in the table (`texel` bytes a texel), leaving it in
    // the layout the bridge recorded for it.
    std::vector<std::uint8_t> ReadBytes(FfxResourceInternal id, std::uint32_t mip,
                                        std::uint32_t texel) {
        // The table hands the bridge's own handle back as an opaque pointer; the native image and
        // its recorded layout are then looked up with it.
        auto* handle = static_cast<BridgeResource*>(iface.fpGetResource(&iface, id).resource);
        const VkImage image = ffxVkFsr3_3_1_5BridgeGetNativeImage(bridge, handle);
        const auto layout =
            static_cast<vk::ImageLayout>(ffxVkFsr3_3_1_5BridgeGetImageLayout(bridge, handle));
        // Mip 0 is 16 texels wide, mip 2 is 4 and mip 4 is 1.
        const std::uint32_t size = kSize >> mip;
        SchedulerTesting::MappedBuffer out{Shared(), size * size * texel};
        Run([&](vk::CommandBuffer c) {
            // Starts from the recorded layout. All mips are moved, because the bridge keeps one
            // layout for the image. The image must have been used before: Vulkan allows no
            // transition back to the undefined layout.
            SchedulerTesting::Transition(c, image, layout, vk::ImageLayout::eTransferSrcOptimal,
                                         VK_REMAINING_MIP_LEVELS);
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, mip, 0, 1}, {}, {size, size, 1}};
            c.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, *out.buffer, region);
            // The bridge does not learn of this copy, so the layout has to be put back; otherwise
            // its next barrier would start from a wrong one.
            SchedulerTesting::Transition(c, image, vk::ImageLayout::eTransferSrcOptimal, layout,
                                         VK_REMAINING_MIP_LEVELS);
            // Makes the copied bytes visible to the CPU before they are read through the mapping.
            SchedulerTesting::HostBarrier(c);
        });
        std::vector<std::uint8_t> bytes(size * size * texel);
        // Copied out because the mapped buffer goes away at the end of this method.
        std::memcpy(bytes.data(), out.mapped, bytes.size());
        return bytes;
    }
    Pixels Read(FfxResourceInternal id, std::uint32_t mip = 0) {
        // Assumes four bytes a texel; other formats go through ReadBytes with their own size.
        const auto bytes = ReadBytes(id, mip, 4);
        Pixels pixels(bytes.size() / 4);
        std::memcpy(pixels.data(), bytes.data(), bytes.size());
        return pixels;
    }

    vk::Device device;
    FfxVkFsr3_3_1_5Bridge* bridge = nullptr;
    FfxInterface iface{};
    FfxPipelineState pipeline{};
    vk::UniqueCommandPool pool;
    vk::UniqueCommandBuffer cmd;
    vk::UniqueFence fence;
};

// The CPU model of ScheduleWrite with mix 1. Sums stop at 255, as a normalised 8-bit target clamps
// at 1.0: green 240 + 20 gives 255, not 4.
Pixels Add(const Pixels& in, std::array<std::uint8_t, 4> add) {
    Pixels out = in;
    for (auto& p : out) {
        for (int i = 0; i < 4; ++i) {
            p[i] = static_cast<std::uint8_t>(std::min(255, p[i] + add[i]));
        }
    }
    return out;
}

// Walks through what takes a slot, what gives it back and what must leave the table untouched,
// using the slot numbers themselves as evidence.
TEST_F(FfxBridgeTest, ImportRefusalsUseNoSlotAndSlotsAreReused) {
    SchedulerTesting::ColorImage image{Shared(), kSize, kSize};
    FfxVkFsr3_3_1_5ImageImport import{*image.image,
                                      VK_FORMAT_B8G8R8A8_UNORM,
                                      kSize,
                                      kSize,
                                      1,
                                      1,
                                      VK_IMAGE_LAYOUT_GENERAL,
                                      0,
                                      VK_IMAGE_USAGE_SAMPLED_BIT};
    // The usage is fine here, so the format is the ground for refusal; in the next attempt the
    // format is fine and the missing sampled bit is the ground.
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import), nullptr);
    import.format = VK_FORMAT_R8G8B8A8_UNORM;
    import.usage = VK_IMAGE_USAGE_STORAGE_BIT;
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import), nullptr);

    const FfxResourceInternal first = Buffer(64);
    const FfxResourceInternal second = Buffer(64);
    EXPECT_EQ(first.internalIndex, 1); // the refused imports left no slot
    EXPECT_EQ(second.internalIndex, 2);
    FfxEffectMemoryUsage usage{};
    ASSERT_EQ(iface.fpGetEffectGpuMemoryUsage(&iface, 1, &usage), FFX_OK);
    // At least the two buffers of 64 bytes; the total may be higher because allocations are
    // rounded up.
    EXPECT_GE(usage.totalUsageInBytes, 128u);
    EXPECT_EQ(usage.aliasableUsageInBytes, 0u);
    EXPECT_EQ(iface.fpDestroyResource(&iface, {0}, 1), FFX_OK); // no resource: nothing
    EXPECT_EQ(iface.fpDestroyResource(&iface, first, 1), FFX_OK);
    // The description of a freed slot reads as empty instead of keeping the old width of 64.
    EXPECT_EQ(iface.fpGetResourceDescription(&iface, first).width, 0u);

    // Initial data shorter than the texture's mip 0 would be read past its end.
    const std::uint8_t small[16] = {};
    // The data has 16 bytes, while mip 0 of a 16x16 RGBA8 texture needs 1024.
    FfxCreateResourceDescription short_data = TextureDescription();
    short_data.initData = {FFX_RESOURCE_INIT_DATA_TYPE_BUFFER, 0, sizeof(small), small};
    FfxResourceInternal refused{};
    EXPECT_EQ(iface.fpCreateResource(&iface, &short_data, 1, &refused), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(refused.internalIndex, 0);

    import.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    BridgeResource* handle = ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import);
    ASSERT_NE(handle, nullptr);
    FfxResourceInternal id{};
    // An imported image reaches an effect in two steps: the import gives a handle, and registering
    // that handle gives the index that jobs use.
    const FfxResource res{handle, {}, 0};
    ASSERT_EQ(iface.fpRegisterResource(&iface, &res, 1, &id), FFX_OK);
    EXPECT_EQ(id.internalIndex, 1); // the freed slot
    const auto resolved = ffxVkFsr3_3_1_5BridgeResolveResource(bridge, handle);
    EXPECT_EQ(resolved.handle, handle);
    EXPECT_EQ(resolved.description.format, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM);
    // Imported with the sampled bit alone, so the description must not claim storage access.
    EXPECT_EQ(resolved.description.usage, 0u);
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetNativeImage(bridge, handle),
              static_cast<VkImage>(*image.image));
    ffxVkFsr3_3_1_5BridgeReleaseImportedImage(bridge, handle);
    // A released handle can still be asked about; the answer is empty, not the old image.
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeResolveResource(bridge, handle).handle, nullptr);
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetNativeImage(bridge, handle), VK_NULL_HANDLE);
}

TEST_F(FfxBridgeTest, ConstantStagingAndFrameRetirement) {
    const float data[2] = {1.0f, 2.0f};
    FfxConstantBuffer cb{};
    // Sizes must be a multiple of 4 bytes and not 0; 6 fails the first rule.
    EXPECT_EQ(iface.fpStageConstantBufferData(&iface, data, 6, &cb), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(iface.fpStageConstantBufferData(&iface, data, 0, &cb), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(iface.fpStageConstantBufferData(&iface, nullptr, 8, &cb), FFX_ERROR_INVALID_POINTER);
    // None of the three refusals may leave a live object behind.
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 0u);
    // Stages one buffer under each stamp, with a gap between 1 and 5, so that retiring has to go
    // by the stamp and not by how many frames have passed.
    for (const std::uint64_t frame : {0, 1, 5, 6}) {
        ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, frame);
        ASSERT_EQ(iface.fpStageConstantBufferData(&iface, data, sizeof(data), &cb), FFX_OK);
        EXPECT_EQ(cb.num32BitEntries, 2u); // entries, not bytes
    }
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 4u);
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 0); // nothing
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 4u);
    // Retiring covers the given stamp and the ones below it, except 0: from 0, 1, 5 and 6 that
    // leaves 0 and 6.
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 5); // stamps 1 and 5
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 2u);
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 6); // stamp 6; stamp 0 lives on
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 1u);
    // Even the largest possible number spares stamp 0, so such objects stay until the bridge
    // itself is destroyed.
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, ~std::uint64_t{0});
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 1u);
}

// Each step needs an image in a layout that the step before did not leave it in. The model
// comparison catches wrong pixels and the validation layer a wrong or missing barrier.
TEST_F(FfxBridgeTest, LayoutTrackingThroughAChainOfJobs) {
    Pixels input(kSize * kSize);
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            // Each colour channel varies differently over the image, so swapped axes, a shifted
            // row or exchanged channels would all show.
            input[y * kSize + x] = {static_cast<std::uint8_t>(x * 16),
                                    static_cast<std::uint8_t>(y * 16),
                                    static_cast<std::uint8_t>((x + y) * 7), 200};
        }
    }
    MakePipeline();
    // Each binding listed by class with its number and widened name.
    const struct {
        std::uint32_t count;
        const FfxResourceBinding& first;
        std::uint32_t slot;
        std::wstring_view name;
    } lists[] = {{pipeline.sampledTextureCount, pipeline.sampledTextures[0], 0, L"r_input"},
                 {pipeline.storageTextureCount, pipeline.storageTextures[0], 2, L"rw_output"},
                 {pipeline.constantBufferCount, pipeline.constantBuffers[0], 3, L"cb"}};
    // The slot is the binding number from the shader, not the position in the list: the single
    // storage texture has slot 2 and the constant buffer slot 3.
    for (const auto& list : lists) {
        EXPECT_EQ(list.count, 1u);
        EXPECT_EQ(list.first.slotIndex, list.slot);
        EXPECT_EQ(std::wstring_view{list.first.name}, list.name);
    }
    EXPECT_EQ(pipeline.readBufferCount + pipeline.readWriteBufferCount, 0u);
    EXPECT_EQ(std::wstring_view{pipeline.name}, L"FSR3.1.5 Vulkan");
    // The upload of the input is queued by this creation and carried out by the first Execute
    // below, together with anything else queued by then.
    const FfxResourceInternal a = Texture(input.data()); // upload through a copy job
    const FfxResourceInternal b = Texture();
    const FfxResourceInternal c = Texture();
    const FfxResourceInternal d = Texture();
    ASSERT_EQ(Execute(), FFX_OK);
    EXPECT_EQ(Read(a), input);

    FfxGpuJobDescription clear{};
    clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
    // Multiples of 1/255, so the bytes read back are exact and can be compared without tolerance.
    clear.clearJobDescriptor = {{51 / 255.0f, 102 / 255.0f, 204 / 255.0f, 1.0f}, b};
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &clear), FFX_OK);
    ASSERT_EQ(Execute(), FFX_OK);
    EXPECT_EQ(Read(b), Pixels(kSize * kSize, {51, 102, 204, 255}));
    // A clear runs as a transfer, and the recorded state shows that to the job that comes next.
    EXPECT_EQ(iface.fpGetResource(&iface, b).state, FFX_RESOURCE_STATE_COPY_DEST);

    ScheduleWrite(a, b, {10, 20, 30, 0}); // a compute write to a storage texture
    ASSERT_EQ(Execute(), FFX_OK);
    const Pixels b_model = Add(input, {10, 20, 30, 0});
    EXPECT_EQ(Read(b), b_model);

    // The texture written by the last job is now read, so the bridge must wait for the write and
    // move it to a readable layout.
    ScheduleWrite(b, c, {5, 5, 5, 0}); // a pass sampling it
    ASSERT_EQ(Execute(), FFX_OK);
    const Pixels c_model = Add(b_model, {5, 5, 5, 0});
    EXPECT_EQ(Read(c), c_model);

    FfxGpuJobDescription copy{};
    copy.jobType = FFX_GPU_JOB_COPY;
    // Source, source offset, destination, destination offset and size; for two textures the last
    // stays 0.
    copy.copyJobDescriptor = {c, 0, d, 0, 0};
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &copy), FFX_OK);
    ASSERT_EQ(Execute(), FFX_OK);
    EXPECT_EQ(Read(d), c_model);

    // An imported image, in general layout, handed over for storage access.
    const vk::ImageCreateInfo info{
        {},
        vk::ImageType::e2D,
        vk::Format::eR8G8B8A8Unorm,
        {kSize, kSize, 1},
        1,
        1,
        vk::SampleCountFlagBits::e1,
        vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
            vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst};
    vk::UniqueImage image = device.createImageUnique(info);
    const auto req = device.getImageMemoryRequirements(*image);
    vk::UniqueDeviceMemory memory = device.allocateMemoryUnique(
        {req.size, SchedulerTesting::HostVisibleType(Shared(), req.memoryTypeBits)});
    device.bindImageMemory(*image, *memory, 0);
    // The import below only declares a layout. The image has to be in it already, so the
    // transition from undefined is done by hand.
    Run([&](vk::CommandBuffer cb) {
        SchedulerTesting::Transition(cb, *image, vk::ImageLayout::eUndefined,
                                     vk::ImageLayout::eGeneral);
    });
    const FfxVkFsr3_3_1_5ImageImport import{*image,
                                            VK_FORMAT_R8G8B8A8_UNORM,
                                            kSize,
                                            kSize,
                                            1,
                                            1,
                                            VK_IMAGE_LAYOUT_GENERAL,
                                            FFX_RESOURCE_STATE_UNORDERED_ACCESS,
                                            static_cast<VkImageUsageFlags>(info.usage)};
    // The bridge only borrows the image; it and its memory stay owned by this test and must
    // outlive the handle.
    BridgeResource* handle = ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import);
    ASSERT_NE(handle, nullptr);
    FfxResourceInternal e{};
    const FfxResource res{handle, {}, FFX_RESOURCE_STATE_UNORDERED_ACCESS};
    ASSERT_EQ(iface.fpRegisterResource(&iface, &res, 1, &e), FFX_OK);
    // The write and the barrier go into one Execute, so the barrier must act on the state the
    // write leaves within the same command buffer.
    ScheduleWrite(d, e, {1, 1, 1, 0});
    FfxGpuJobDescription barrier{};
    barrier.jobType = FFX_GPU_JOB_BARRIER;
    // Moves the image from storage access to shader reading, which changes the recorded layout
    // from general to read-only.
    barrier.barrierDescriptor = {0, e, FFX_RESOURCE_STATE_UNORDERED_ACCESS,
                                 FFX_RESOURCE_STATE_COMPUTE_READ};
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &barrier), FFX_OK);
    ASSERT_EQ(Execute(), FFX_OK);
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetImageLayout(bridge, handle),
              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(iface.fpGetResource(&iface, e).state, FFX_RESOURCE_STATE_COMPUTE_READ);
    const Pixels e_model = Add(c_model, {1, 1, 1, 0});
    EXPECT_EQ(Read(e), e_model);

    // Unregistering records the transition back to the state given at registration, so it needs a
    // command buffer that is then submitted.
    Run([&](vk::CommandBuffer cb) {
        EXPECT_EQ(iface.fpUnregisterResources(&iface, static_cast<VkCommandBuffer>(cb), 1), FFX_OK);
    });
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetImageLayout(bridge, handle), VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(iface.fpGetResource(&iface, e).state, FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    // The pixels must survive the way back: a transition from undefined would be allowed to
    // discard them.
    EXPECT_EQ(Read(e), e_model);
    // The release drops what the bridge made for this image, so the GPU must no longer be using
    // it.
    device.waitIdle();
    ffxVkFsr3_3_1_5BridgeReleaseImportedImage(bridge, handle);
}

// A sampler named with "Point" filters nearest, any other linear: the pass
// samples a quarter texel right of each centre of a horizontal ramp.
TEST_F(FfxBridgeTest, SamplerFilterFollowsTheName) {
    Pixels ramp(kSize * kSize);
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            ramp[y * kSize + x] = {static_cast<std::uint8_t>(x * 16), 0, 0, 0};
        }
    }
    const struct {
        std::vector<std::uint32_t> module;
        bool linear;
    } cases[] = {{{std::begin(kBridgePointSpv), std::end(kBridgePointSpv)}, false},
                 {{std::begin(kBridgeLinearSpv), std::end(kBridgeLinearSpv)}, true}};
    // One input for both samplers, so the filter is the only thing that differs between the two
    // runs.
    const FfxResourceInternal input = Texture(ramp.data());
    for (const auto& c : cases) {
        MakePipeline(c.module);
        const FfxResourceInternal output = Texture();
        // Adds nothing and mixes with factor 1, so the output is the sampled value itself.
        ScheduleWrite(input, output, {0, 0, 0, 0});
        ASSERT_EQ(Execute(), FFX_OK);
        const Pixels got = Read(output);
        // Stops before the last column, which has no right neighbour to blend with.
        for (std::uint32_t x = 0; x + 1 < kSize; ++x) {
            // Linear: 0.75 of texel x and 0.25 of texel x + 1 (+4 of 255).
            const int expected = x * 16 + (c.linear ? 4 : 0);
            // Reads the first row only, since the ramp is the same in each row. One step of
            // tolerance covers rounding in the filter: for x = 3 the linear result may be 51 to
            // 53.
            EXPECT_NEAR(got[x][0], expected, 1) << (c.linear ? "linear" : "point") << " x " << x;
        }
        // The next round overwrites the pipeline member, so this one has to go first; Execute has
        // already waited for the GPU.
        ffxVkFsr3_3_1_5BridgeDestroyPipeline(&iface, &pipeline, 1);
    }
}

TEST_F(FfxBridgeTest, MissingBindingFailsBeforeDispatch) {
    MakePipeline();
    const FfxResourceInternal a = Texture();
    const FfxResourceInternal b = Texture();
    // Staged before the count is taken, so live includes this buffer and a refused job must bring
    // the count back to exactly this number.
    const FfxConstantBuffer cb = Constants({0, 0, 0, 0}, 0);
    const std::uint64_t live = ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge);
    struct Case {
        const char* what;
        void (*edit)(FfxComputeJobDescription&);
        FfxErrorCode expected;
    };
    const Case cases[] = {
        {"no input texture", [](FfxComputeJobDescription& j) { j.sampledTextureCount = 0; },
         FFX_ERROR_BACKEND_API_ERROR},
        {"an extra input texture", [](FfxComputeJobDescription& j) { j.sampledTextureCount = 2; },
         FFX_ERROR_BACKEND_API_ERROR},
        {"an empty slot",
         [](FfxComputeJobDescription& j) {
             // Slot 7 was never filled: this test creates just two textures.
             j.storageTextures[0] = {{7}, 0};
         },
         FFX_ERROR_BACKEND_API_ERROR},
        {"a constant buffer the bridge did not stage",
         [](FfxComputeJobDescription& j) { j.constantBuffers[0].data[0] ^= 0x1000; },
         FFX_ERROR_BACKEND_API_ERROR},
        {"no pipeline state", [](FfxComputeJobDescription& j) { j.pipeline = nullptr; },
         FFX_ERROR_BACKEND_API_ERROR},
    };
    // Each round starts from a complete, valid job and breaks one thing, so no error can hide
    // behind that of an earlier row.
    for (const Case& c : cases) {
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_COMPUTE;
        auto& j = job.computeJobDescriptor;
        j.pipeline = &pipeline;
        j.dimensions[0] = j.dimensions[1] = j.dimensions[2] = 1;
        j.sampledTextureCount = j.storageTextureCount = j.constantBufferCount = 1;
        j.sampledTextures[0] = {a};
        j.storageTextures[0] = {b, 0};
        j.constantBuffers[0] = cb;
        c.edit(j);
        // Scheduling accepts the incomplete job; the bindings are checked against the pipeline
        // only when the queue is walked.
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK);
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK); // discarded with the first
        EXPECT_EQ(Execute(), c.expected) << c.what;
        // A descriptor set or buffer made before the failure would show here as an extra live
        // object.
        EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), live) << c.what;
    }
    FfxGpuJobDescription unknown{};
    unknown.jobType = static_cast<FfxGpuJobType>(5);
    // An unknown kind is refused on scheduling and never enters the queue.
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &unknown), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Execute(), FFX_OK); // the failed walks left the queue empty
}

TEST_F(FfxBridgeTest, PipelineCallbackBlobsAndNames) {
    // The table carries the pipeline callbacks; the slots the bridge does not
    // serve stay null.
    EXPECT_EQ(iface.fpCreatePipeline, &ffxVkFsr3_3_1_5BridgeCreatePipeline);
    EXPECT_EQ(iface.fpDestroyPipeline, &ffxVkFsr3_3_1_5BridgeDestroyPipeline);
    EXPECT_EQ(iface.fpRegisterStaticResource, nullptr);
    EXPECT_EQ(iface.fpMapResource, nullptr);
    EXPECT_EQ(iface.fpUnmapResource, nullptr);
    EXPECT_EQ(iface.fpSwapChainConfigureFrameGeneration, nullptr);
    EXPECT_EQ(iface.fpRegisterConstantBufferAllocator, nullptr);
    const FfxPipelineDescription unnamed{};
    FfxShaderBlob blob{};
    // A null blob is a pointer error, unlike a blob whose content is bad, which is an argument
    // error below.
    EXPECT_EQ(iface.fpCreatePipeline(&iface, nullptr, &unnamed, 1, &pipeline),
              FFX_ERROR_INVALID_POINTER);
    // Not SPIR-V: the name picks an FSR 3.1 pass, whose modules the program
    // does not carry; an unknown name is refused the same way.
    const std::uint8_t text[8] = {'n', 'o', 't', ' ', 's', 'p', 'v', 0};
    blob.data = text;
    blob.size = sizeof(text);
    for (const wchar_t* name : {L"FSR3-NOPE", L"FSR3-RCAS", static_cast<const wchar_t*>(nullptr)}) {
        const FfxPipelineDescription desc{0, 0, name};
        // A wrong value put in on purpose, so the zero checked afterwards proves that the failing
        // call cleared the state.
        pipeline.sampledTextureCount = 9;
        EXPECT_EQ(iface.fpCreatePipeline(&iface, &blob, &desc, 1, &pipeline),
                  FFX_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(pipeline.sampledTextureCount, 0u); // the state is cleared
    }
    // SPIR-V at an odd address builds; a truncated module does not.
    const auto m = Module();
    // One extra byte, so that the module can start at offset 1. The blob is a byte pointer without
    // any promise of alignment, so the bridge may not rely on it for whole words.
    std::vector<std::uint8_t> bytes(m.size() * 4 + 1);
    std::memcpy(bytes.data() + 1, m.data(), m.size() * 4);
    blob.data = bytes.data() + 1;
    blob.size = static_cast<std::uint32_t>(m.size() * 4);
    ASSERT_EQ(iface.fpCreatePipeline(&iface, &blob, &unnamed, 1, &pipeline), FFX_OK);
    EXPECT_EQ(iface.fpDestroyPipeline(&iface, &pipeline, 1), FFX_OK);
    // Destroying clears the handle, which is what lets TearDown tell whether there is still
    // something to destroy.
    EXPECT_EQ(pipeline.pipeline, nullptr);
    // The size is no longer a multiple of 4, so the last word is cut in half.
    blob.size -= 2;
    EXPECT_EQ(iface.fpCreatePipeline(&iface, &blob, &unnamed, 1, &pipeline),
              FFX_ERROR_INVALID_ARGUMENT);
    // A binding name that does not widen character by character.
    auto latin = Module();
    for (std::uint32_t& word : latin) {
        if (word == 0x6e695f72) { // "r_in"
            // In little-endian order the lowest byte is the first character, so the r becomes a
            // byte above 127, which cannot be carried over as a plain ASCII character.
            word = (word & ~0xffu) | 0xe9;
        }
    }
    blob.data = reinterpret_cast<const std::uint8_t*>(latin.data());
    blob.size = static_cast<std::uint32_t>(latin.size() * 4);
    EXPECT_EQ(iface.fpCreatePipeline(&iface, &blob, &unnamed, 1, &pipeline),
              FFX_ERROR_BACKEND_API_ERROR);
    // The failure comes while the binding names are filled in, and it must not leave a half-built
    // pipeline in the state.
    EXPECT_EQ(pipeline.pipeline, nullptr);
}

TEST_F(FfxBridgeTest, MipRangesUsageAndInitialData) {
    const struct {
        const char* what;
        void (*edit)(FfxCreateResourceDescription&);
    } refused[] = {
        {"no initialisation kind", [](FfxCreateResourceDescription& d) { d.initData.type = {}; }},
        {"more mips than the chain",
         [](FfxCreateResourceDescription& d) { d.resourceDescription.mipCount = 6; }},
        {"a three-dimensional texture",
         [](FfxCreateResourceDescription& d) { d.resourceDescription.type = 3; }},
        {"an unmapped format",
         [](FfxCreateResourceDescription& d) { d.resourceDescription.format = 11; }},
        {"buffer data without a pointer",
         [](FfxCreateResourceDescription& d) {
             // The last field, the pointer, is left out and therefore null, while the size is
             // right.
             d.initData = {FFX_RESOURCE_INIT_DATA_TYPE_BUFFER, 0, kSize * kSize * 4};
         }},
    };
    for (const auto& r : refused) {
        FfxCreateResourceDescription d = TextureDescription();
        r.edit(d);
        // Starts at 5 so that the refusal can be seen to reset the index to 0.
        FfxResourceInternal id{5};
        EXPECT_EQ(iface.fpCreateResource(&iface, &d, 1, &id), FFX_ERROR_INVALID_ARGUMENT) << r.what;
        EXPECT_EQ(id.internalIndex, 0) << r.what;
    }
    const std::uint8_t data[32] = {};
    // 32 bytes of data for a buffer of 16: copying them would write past its end.
    FfxCreateResourceDescription long_data{
        FFX_HEAP_TYPE_UPLOAD,
        {FFX_RESOURCE_TYPE_BUFFER, 0, 16},
        0,
        {FFX_RESOURCE_INIT_DATA_TYPE_BUFFER, 0, sizeof(data), data}};
    FfxResourceInternal id{};
    EXPECT_EQ(iface.fpCreateResource(&iface, &long_data, 1, &id), FFX_ERROR_INVALID_ARGUMENT);

    // Mip count 0 is the full chain, written back: 16x16 has five levels.
    const FfxResourceInternal chain =
        Create(TextureDescription(FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, 0));
    // The description must show the resolved number and not the 0 that was asked for: 16, 8, 4, 2,
    // 1.
    EXPECT_EQ(iface.fpGetResourceDescription(&iface, chain).mipCount, 5u);
    // A value fill reaches a texture through the upload job.
    FfxCreateResourceDescription filled = TextureDescription();
    // The fill value is one byte repeated, so 0x40 gives 64 in each channel. No pointer is needed
    // for this kind.
    filled.initData = {FFX_RESOURCE_INIT_DATA_TYPE_VALUE, 0, kSize * kSize * 4, nullptr, 0x40};
    const FfxResourceInternal source = Create(filled);
    FfxGpuJobDescription clear{};
    clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
    // The clear covers the whole chain, which gives the mips that are not written later a known
    // value of 51.
    clear.clearJobDescriptor = {{51 / 255.0f, 51 / 255.0f, 51 / 255.0f, 51 / 255.0f}, chain};
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &clear), FFX_OK);
    ASSERT_EQ(Execute(), FFX_OK);
    EXPECT_EQ(Read(source), Pixels(kSize * kSize, {64, 64, 64, 64}));

    // Storage writes go to the job's mip; one past the chain to the last.
    MakePipeline();
    // With mix 0 the input does not count, and the target gets the constant alone.
    ScheduleWrite(source, chain, {10, 20, 30, 40}, 2, 0.0f);
    // The last index is 4, so 9 is taken down to the 1x1 level instead of being refused.
    ScheduleWrite(source, chain, {1, 2, 3, 4}, 9, 0.0f);
    ASSERT_EQ(Execute(), FFX_OK);
    // The levels that were not addressed must still hold the clear value; a view on the wrong mip
    // would show here.
    EXPECT_EQ(Read(chain, 0), Pixels(kSize * kSize, {51, 51, 51, 51}));
    EXPECT_EQ(Read(chain, 1), Pixels(8 * 8, {51, 51, 51, 51}));
    EXPECT_EQ(Read(chain, 2), Pixels(4 * 4, {10, 20, 30, 40}));
    EXPECT_EQ(Read(chain, 4), Pixels(1, {1, 2, 3, 4}));

    // A buffer-to-image copy whose range is shorter than mip 0 is refused.
    const FfxResourceInternal staging = Buffer(64);
    FfxGpuJobDescription short_copy{};
    short_copy.jobType = FFX_GPU_JOB_COPY;
    // 64 bytes are offered, but mip 0 needs 1024. The job is accepted by scheduling and refused
    // when it is executed.
    short_copy.copyJobDescriptor = {staging, 0, source, 0, 64};
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &short_copy), FFX_OK);
    EXPECT_EQ(Execute(), FFX_ERROR_INVALID_ARGUMENT);

    // Without the storage usage bit a texture has no storage views.
    const FfxResourceInternal plain =
        Create(TextureDescription(FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, 1, 0));
    // The texture was created with usage 0, so there is nothing to bind as storage. Again the
    // failure appears in Execute and not at creation or scheduling.
    ScheduleWrite(source, plain, {0, 0, 0, 0});
    EXPECT_EQ(Execute(), FFX_ERROR_BACKEND_API_ERROR);
}

TEST_F(FfxBridgeTest, BufferRangesReachTheShader) {
    std::array<std::uint32_t, 16> values{};
    // Each word holds its own index, so a value read back tells which offset the shader really
    // saw.
    for (std::uint32_t i = 0; i < values.size(); ++i) {
        values[i] = i;
    }
    const FfxResourceInternal read = Buffer(
        64, {FFX_RESOURCE_INIT_DATA_TYPE_BUFFER, 0, 64, values.data()}, FFX_HEAP_TYPE_UPLOAD);
    const FfxResourceInternal written =
        Buffer(128, {FFX_RESOURCE_INIT_DATA_TYPE_VALUE, 0, 128, nullptr, 0});
    // Only gives the second dispatch a valid read-write buffer; its content is not checked.
    const FfxResourceInternal spare = Buffer(128, {}, FFX_HEAP_TYPE_READBACK);
    const FfxResourceInternal out = Texture();
    MakePipeline({std::begin(kBridgeBuffersSpv), std::end(kBridgeBuffersSpv)});
    EXPECT_EQ(pipeline.readBufferCount, 1u);
    EXPECT_EQ(pipeline.readWriteBufferCount, 1u);
    EXPECT_EQ(pipeline.readWriteBuffers[0].slotIndex, 1u);
    EXPECT_EQ(std::wstring_view{pipeline.readWriteBuffers[0].name}, L"rw_values");
    // A binding is a buffer, a byte offset and a byte size; size 0 means from the offset to the
    // end.
    const auto schedule = [&](FfxBufferBinding from, FfxBufferBinding to) {
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_COMPUTE;
        auto& c = job.computeJobDescriptor;
        c.pipeline = &pipeline;
        c.dimensions[0] = c.dimensions[1] = kSize / 8;
        c.dimensions[2] = 1;
        c.readBufferCount = c.readWriteBufferCount = c.storageTextureCount = 1;
        c.readBuffers[0] = from;
        c.readWriteBuffers[0] = to;
        c.storageTextures[0] = {out, 0};
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK);
    };
    // What the pass writes per texel: (value x of the read range or 255, the
    // read range's length, the read-write range's length, 255).
    const auto model = [](auto value_at, std::uint8_t read_length, std::uint8_t write_length) {
        Pixels pixels(kSize * kSize);
        for (std::uint32_t i = 0; i < pixels.size(); ++i) {
            const std::uint32_t x = i % kSize;
            // Past the end of the read range the pass uses 255, and larger values are capped at
            // 255 because the result is stored in 8 bits.
            const std::uint32_t value = x < read_length ? std::min(value_at(x), 255u) : 255u;
            pixels[i] = {static_cast<std::uint8_t>(value), read_length, write_length, 255};
        }
        return pixels;
    };
    // Bytes 16 to 47 of the read buffer; the written one from byte 32 on.
    schedule({read, 16, 32}, {written, 32, 0});
    ASSERT_EQ(Execute(), FFX_OK);
    // Offset 16 is word 4 and 32 bytes are 8 words; on the write side, 128 - 32 = 96 bytes are 24
    // words.
    EXPECT_EQ(Read(out), model([&](std::uint32_t x) { return values[4 + x]; }, 8, 24));
    // The first pass left value + 100 from byte 32 of the written buffer on.
    schedule({written, 32, 64}, {spare, 0, 0});
    ASSERT_EQ(Execute(), FFX_OK);
    // The first pass read 4 to 11 for x below 8 and added 100, giving 104 to 111; beyond that it
    // read 255 and stored 355, which shows as 255. The lengths are 64 / 4 = 16 and 128 / 4 = 32.
    EXPECT_EQ(Read(out), model([](std::uint32_t x) { return x < 8 ? 104 + x : 355u; }, 16, 32));

    // A range that starts at the end, runs past it or starts off the device's
    // offset alignment (16 on lavapipe) fails before dispatch.
    const std::uint64_t live = ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge);
    // In order: offset 64 of a 64-byte buffer leaves nothing, 16 + 64 ends at byte 80, and 8 is
    // not a multiple of 16.
    for (const FfxBufferBinding bad :
         {FfxBufferBinding{read, 64, 0}, {read, 16, 64}, {read, 8, 16}}) {
        schedule(bad, {written, 0, 0});
        EXPECT_EQ(Execute(), FFX_ERROR_BACKEND_API_ERROR);
    }
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), live);
}

// An embedded pass of ours (optical-flow pass 0, entry 11: the luma at half
// the display size) through the whole road: blob, pipeline and a dispatch,
// against a plain C++ model of the luma of each 2x2 block.
TEST_F(FfxBridgeTest, EmbeddedLumaPassDispatches) {
    FfxShaderBlob blob{};
    // The blob points at the embedded words, so the pipeline is built straight from the program's
    // own table.
    ASSERT_EQ(ffxVk316OpticalflowGetPermutationBlobByIndex(0, 0, &blob), FFX_OK);
    const FfxPipelineDescription desc{};
    ASSERT_EQ(iface.fpCreatePipeline(&iface, &blob, &desc, 1, &pipeline), FFX_OK);
    // The job below fills exactly one slot of each kind, which would not match a pass with other
    // bindings.
    ASSERT_EQ(pipeline.sampledTextureCount, 1u);
    ASSERT_EQ(pipeline.storageTextureCount, 1u);
    ASSERT_EQ(pipeline.constantBufferCount, 1u);
    Pixels input(kSize * kSize);
    for (std::uint32_t i = 0; i < input.size(); ++i) {
        // There are 256 pixels, so red runs once through 0 to 255 and green back down; blue
        // repeats every 7 pixels, so it does not line up with the rows.
        input[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                    static_cast<std::uint8_t>(17 * (i % 7)), 255};
    }
    const FfxResourceInternal source = Texture(input.data());
    // Full size although the pass fills only the upper left 8x8 texels; the rest is not looked at.
    const FfxResourceInternal target = Create(TextureDescription(FFX_SURFACE_FORMAT_R16_FLOAT));
    const std::int32_t display[2] = {kSize, kSize};
    FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_COMPUTE;
    auto& c = job.computeJobDescriptor;
    c.pipeline = &pipeline;
    // Half of 16 is 8 texels, which is one group of 8.
    c.dimensions[0] = c.dimensions[1] = kSize / 2 / 8;
    c.dimensions[2] = 1;
    c.sampledTextureCount = c.storageTextureCount = c.constantBufferCount = 1;
    c.sampledTextures[0] = {source};
    c.storageTextures[0] = {target, 0};
    ASSERT_EQ(
        iface.fpStageConstantBufferData(&iface, display, sizeof(display), &c.constantBuffers[0]),
        FFX_OK);
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK);
    ASSERT_EQ(Execute(), FFX_OK);
    const auto bytes = ReadBytes(target, 0, 2);
    for (std::uint32_t y = 0; y < kSize / 2; ++y) {
        for (std::uint32_t x = 0; x < kSize / 2; ++x) {
            // The mean of the block's four pixels, weighted to luma, with
            // highlights compressed as 2l / (1 + l).
            double luma = 0.0;
            for (const std::uint32_t at :
                 {2 * y * kSize + 2 * x, 2 * y * kSize + 2 * x + 1, (2 * y + 1) * kSize + 2 * x,
                  (2 * y + 1) * kSize + 2 * x + 1}) {
                // Dividing by 4 takes the mean of the block and dividing by 255 brings bytes into
                // the range 0 to 1.
                luma += (0.299 * input[at][0] + 0.587 * input[at][1] + 0.114 * input[at][2]) /
                        (4.0 * 255.0);
            }
            std::uint16_t half = 0;
            // Rows are kSize texels apart, not kSize / 2, because the whole target was read back;
            // a texel is a two-byte half.
            std::memcpy(&half, bytes.data() + (y * kSize + x) * 2, 2);
            // Within one 8-bit step: lavapipe's filtering rounds.
            EXPECT_NEAR(HalfToFloat(half), 2.0 * luma / (1.0 + luma), 1.0 / 255) << x << " " << y;
        }
    }
}

TEST_F(FfxBridgeTest, LiveObjectsStayBoundedWhenFramesRetire) {
    MakePipeline();
    const FfxResourceInternal a = Texture();
    const FfxResourceInternal b = Texture();
    FfxGpuJobDescription clear{};
    clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
    // Gives the sampled texture defined contents before the first pass reads it.
    clear.clearJobDescriptor = {{0, 0, 0, 0}, a};
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &clear), FFX_OK);
    ASSERT_EQ(Execute(), FFX_OK);
    std::uint64_t most = 0;
    // Without retirement each frame would leave its objects behind, about 2000 after the last one,
    // so a leak of even one object per frame breaks the bound.
    for (std::uint64_t frame = 1; frame <= 1000; ++frame) {
        ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, frame);
        ScheduleWrite(a, b, {1, 2, 3, 4});
        ASSERT_EQ(Execute(), FFX_OK);
        // The frame before last has completed on the GPU by now.
        if (frame > 2) {
            // The condition above matters because the frame number is unsigned: in frame 1 the
            // subtraction would wrap to a huge number and retire objects of the current frame too.
            ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, frame - 2);
        }
        most = std::max(most, ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge));
    }
    EXPECT_LE(most, 6u); // a constant buffer and a descriptor set per frame, three frames
}

} // namespace

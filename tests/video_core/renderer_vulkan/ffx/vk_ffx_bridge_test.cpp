// The FidelityFX-shaped bridge on lavapipe with the validation layer: the
// reflection table, slot rules, constant staging, frame retirement, and a
// chain of clear, compute, copy, barrier and unregister jobs whose pixels are
// checked after every step against a plain C++ model of those steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bridge_Linear_spv.h"
#include "bridge_Point_spv.h"
#include "bridge_write_spv.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "video_core/renderer_vulkan/ffx/ffx_vk_bridge.h"

namespace {

using namespace Ffx;

// Tests a bridge that takes FidelityFX jobs and records them as Vulkan commands. The plain tests
// hand SPIR-V word lists, some patched by the helpers here, and table indices to free functions
// and compare the answers. The fixture tests go through one path: resources and constants are
// created through the function table, jobs are scheduled into a queue, Execute records and submits
// that queue, and Read copies an image back. Resource slots, tracked image layouts and frame
// stamps live in the bridge and carry over from one step to the next, so the order of the steps
// matters.
constexpr std::uint32_t kSize = 16;
using Pixels = std::vector<std::array<std::uint8_t, 4>>;

// Returns a fresh copy each time, so a test can patch words without touching the embedded array or
// another case.
std::vector<std::uint32_t> Module() {
    return {std::begin(kBridgeWriteSpv), std::end(kBridgeWriteSpv)};
}

// Calls `edit` on every OpDecorate of `decoration` in the module.
template <typename Edit>
void EachDecoration(std::vector<std::uint32_t>& m, std::uint32_t decoration, Edit&& edit) {
    // A SPIR-V module has five header words. Each instruction then starts with a word holding its
    // length in the upper 16 bits and its opcode in the lower 16. A length of 0 would keep this
    // loop in place, so the module must be well formed.
    for (std::size_t at = 5; at < m.size();) {
        const std::uint32_t count = m[at] >> 16;
        if ((m[at] & 0xffff) == 71 && m[at + 2] == decoration) {
            // The span points into the module: word 1 is the target id, word 2 the decoration,
            // word 3 its operand. An edit may overwrite words but must not resize the vector. The
            // length was read beforehand, so even overwriting the first word does not upset the
            // walk.
            edit(std::span{m}.subspan(at, count));
        }
        at += count;
    }
}

// Appends an instruction with a literal string after `prefix` operands.
void AppendWithString(std::vector<std::uint32_t>& m, std::uint32_t op,
                      std::vector<std::uint32_t> prefix, const std::string& text) {
    // Adding 4 before dividing leaves room for the terminating zero. Three characters fit one
    // word, \"main\" needs two and a 64-character name needs 17.
    std::vector<std::uint32_t> literal((text.size() + 4) / 4, 0);
    std::memcpy(literal.data(), text.data(), text.size());
    // The length counts the opcode word itself as well as the operands and the string.
    const auto count = static_cast<std::uint32_t>(1 + prefix.size() + literal.size());
    m.push_back(count << 16 | op);
    m.insert(m.end(), prefix.begin(), prefix.end());
    m.insert(m.end(), literal.begin(), literal.end());
}

// Builds just enough of a module for entry point reflection: the header, then one OpEntryPoint of
// the compute model per name, each with its own id. There are no functions behind them, so it is
// not a module a driver could run.
std::vector<std::uint32_t> EntryModule(std::vector<std::string> names) {
    std::vector<std::uint32_t> m{0x07230203, 0x00010000, 0, 16, 0};
    std::uint32_t id = 1;
    for (const std::string& name : names) {
        AppendWithString(m, 15, {5, id++}, name);
    }
    if (names.empty()) {
        // Keeps one harmless instruction in the body, so the refusal comes from the missing entry
        // point and not from a module that ends after its header.
        m.push_back(1u << 16); // OpNop
    }
    return m;
}

TEST(FfxBridgeReflection, BindingsOfTheTestPass) {
    const auto m = Module();
    BridgeBinding out[kBridgeMaxBindings];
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
    std::uint32_t small = 2;
    // Room for 2 of 4 bindings is refused, yet the count comes back as 4, so a caller can size its
    // array and ask again.
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(m.data(), m.size(), out, &small), BRIDGE_INVALID);
    EXPECT_EQ(small, 4u);
    std::uint32_t counted = 0;
    // A null output array turns the call into a pure count query, for which the incoming count of
    // 0 is no error.
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(m.data(), m.size(), nullptr, &counted), BRIDGE_OK);
    EXPECT_EQ(counted, 4u);
    char entry[kBridgeNameBytes];
    ASSERT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(m.data(), m.size(), entry), BRIDGE_OK);
    EXPECT_STREQ(entry, "main");

    // The block made a storage block of the older Uniform + BufferBlock form.
    auto old_form = Module();
    std::uint32_t block = 0;
    // Each match overwrites the id, so the last struct decorated as a block is the one kept.
    EachDecoration(old_form, 2, [&](std::span<std::uint32_t> ins) { block = ins[1]; });
    // A three-word OpDecorate that adds BufferBlock to the same struct. It stands at the very end
    // of the module, so reflection has to look at decorations there too. Binding 3 then changes
    // from a constant buffer to a read buffer.
    old_form.insert(old_form.end(), {3u << 16 | 71, block, 3});
    count = kBridgeMaxBindings;
    ASSERT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(old_form.data(), old_form.size(), out, &count),
              BRIDGE_OK);
    EXPECT_EQ(out[3].bindingClass, BRIDGE_READ_BUFFER);
}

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
        EachDecoration(m, 34, [&](std::span<std::uint32_t> ins) {
            // The exchange returns false only the first time, so one binding is altered and the
            // others stay valid.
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
                // Each word becomes a complete one-word instruction. The decoration disappears
                // while the module keeps its length and the following instructions their
                // positions.
                std::fill(ins.begin(), ins.end(), 1u << 16); // OpNop
            }
        });
        cases.push_back({"a binding without DescriptorSet", m, BRIDGE_UNSUPPORTED});
    }
    {
        auto m = Module();
        EachDecoration(m, 33, [](std::span<std::uint32_t> ins) {
            // Moves the sampler from binding 1 to 0, where r_input already sits.
            if (ins[3] == 1) {
                ins[3] = 0;
            }
        });
        cases.push_back({"two variables at binding 0", m, BRIDGE_INVALID});
    }
    {
        auto m = Module();
        std::uint32_t target = 0;
        EachDecoration(m, 33, [&](std::span<std::uint32_t> ins) { target = ins[1]; });
        // Appends an OpName for the last variable that carries a binding. The entry point table
        // below puts the limit at the same place: 63 bytes pass and 64 do not.
        AppendWithString(m, 5, {target}, std::string(64, 'n'));
        cases.push_back({"a 64-byte binding name", m, BRIDGE_INVALID});
    }
    {
        auto m = Module();
        m[0] = 0x07230204;
        cases.push_back({"wrong magic", m, BRIDGE_INVALID});
        m = Module();
        // Word 3 of the header is the id bound, which must be greater than every id in use, so 0
        // can never be right.
        m[3] = 0;
        cases.push_back({"id bound 0", m, BRIDGE_INVALID});
        m = Module();
        // The final word is a one-word instruction. Keeping its opcode but claiming two words
        // makes it reach one word past the end.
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
    std::uint32_t count = 0;
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(nullptr, 0, nullptr, &count), BRIDGE_NULL);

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
    // Names of 63 and 64 bytes sit on either side of the limit. Two entry points are unsupported
    // rather than invalid, since the module is well formed but the choice is not clear.
    for (const auto& e : entries) {
        const auto m = EntryModule(e.names);
        char name[kBridgeNameBytes];
        EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(m.data(), m.size(), name), e.expected)
            << e.what;
    }
}

TEST(FfxBridgeModules, PassTablesAndPermutationBlobs) {
    BridgeModuleChoice choice{};
    // Which options are accepted depends on the pass: pass 7 refuses 7 and takes 39, while pass 0
    // takes 7.
    EXPECT_EQ(ffxVkFsr3_3_1_5GetModule(7, 7, &choice), BRIDGE_UNSUPPORTED);
    ASSERT_EQ(ffxVkFsr3_3_1_5GetModule(7, 39, &choice), BRIDGE_OK);
    EXPECT_STREQ(choice.name, "fsr3_3_1_5_accumulate_sharpen.spv");
    ASSERT_EQ(ffxVkFsr3_3_1_5GetModule(0, 7, &choice), BRIDGE_OK);
    EXPECT_STREQ(choice.name, "fsr3_3_1_5_prepare_inputs.spv");
    EXPECT_EQ(ffxVkFsr3_3_1_5GetModule(11, 7, &choice), BRIDGE_UNSUPPORTED);
    EXPECT_EQ(ffxVkFsr3_3_1_5GetModule(0, 7, nullptr), BRIDGE_NULL);
    const std::uint32_t* words = nullptr;
    std::uint64_t count = 0;
    // Two different failures: options that select no module are unsupported, while a valid
    // selection whose code is not embedded is not found.
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 7, &words, &count), BRIDGE_UNSUPPORTED);
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 39, &words, &count), BRIDGE_NOT_FOUND);
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 39, nullptr, &count), BRIDGE_NULL);
    EXPECT_EQ(ffxVkFsr3_3_1_5PassFromName("FSR3-ACCUM_SHARP"), 7);
    EXPECT_EQ(ffxVkFsr3_3_1_5PassFromName("FSR3-NOPE"), -1);

    std::uint32_t entries = 0;
    const BridgeEmbeddedModule* table = ffxVkFsr3_3_1_6FramegenModules(&entries);
    // The table holds both groups one after the other: 11 interpolation passes at 0 to 10, then 7
    // optical flow passes at 11 to 17. Entry 11 is therefore the first optical flow module.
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
    for (const auto& r : refused) {
        EXPECT_EQ(r.get(r.pass, r.options, &blob), FFX_ERROR_INVALID_ARGUMENT) << r.what;
    }
    EXPECT_EQ(ffxVk316OpticalflowGetPermutationBlobByIndex(0, 0, nullptr),
              FFX_ERROR_INVALID_POINTER);
    // Accepted indices answer from the table: a module not built into the
    // program is refused, never reported as served.
    for (std::uint32_t pass = 0; pass < 11; ++pass) {
        const FfxErrorCode r = ffxVk316FrameInterpolationGetPermutationBlobByIndex(pass, 1, &blob);
        // Compares success with the presence of code, so the test holds whether or not the modules
        // are built in.
        EXPECT_EQ(r == FFX_OK, table[pass].words != nullptr) << pass;
        if (r == FFX_OK) {
            // The blob counts bytes and the table counts 32-bit words.
            EXPECT_EQ(blob.size, table[pass].wordCount * 4);
            EXPECT_STREQ(blob.entryPoint, "CS");
        }
    }
}

TEST(FfxBridgeSizes, ResourceSizeEstimates) {
    std::uint64_t size = 0, alignment = 0;
    const FfxResourceDescription buffer{FFX_RESOURCE_TYPE_BUFFER, 0, 100};
    // A buffer's width is its size in bytes, so 100 comes back unchanged with no alignment demand.
    ASSERT_TRUE(ffxVkFsr3_3_1_5GetResourceSizeFromDescription(buffer, &size, &alignment));
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(alignment, 1u);
    // 4x2 RGBA16F, full chain: 4x2, 2x1, 1x1 at 8 bytes.
    const FfxResourceDescription chain{
        FFX_RESOURCE_TYPE_TEXTURE2D, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, 4, 2, 1, 0};
    // The last field, 0, asks for the full mip chain: 8 + 2 + 1 = 11 texels of 8 bytes make 88.
    // The alignment output is optional and may be null.
    ASSERT_TRUE(ffxVkFsr3_3_1_5GetResourceSizeFromDescription(chain, &size, nullptr));
    EXPECT_EQ(size, 8u * (8 + 2 + 1));
    // RGBA8 counts 4 bytes a texel.
    const FfxResourceDescription rgba8{
        FFX_RESOURCE_TYPE_TEXTURE2D, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 1};
    ASSERT_TRUE(ffxVkFsr3_3_1_5GetResourceSizeFromDescription(rgba8, &size, nullptr));
    EXPECT_EQ(size, 64u);
    // A format the estimate does not know gives false rather than a guessed size.
    const FfxResourceDescription unknown{FFX_RESOURCE_TYPE_TEXTURE2D, 11, 4, 4, 1, 1};
    EXPECT_FALSE(ffxVkFsr3_3_1_5GetResourceSizeFromDescription(unknown, &size, nullptr));
}

// Owns one bridge, one pipeline and one command buffer, all reused through a test. Scheduling only
// queues a job; nothing reaches the GPU until Execute, and since Run waits for its fence, results
// can be read straight after it.
class FfxBridgeTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        auto& instance = Shared();
        device = instance.GetDevice();
        bridge = ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(instance.GetPhysicalDevice(), device,
                                                               nullptr);
        // Fatal, because the next call fills the function table from this bridge.
        ASSERT_NE(bridge, nullptr);
        ffxVkFsr3_3_1_5BridgeFillInterface(bridge, &iface);
        // The reset flag lets Run reset and record the same command buffer again; without it the
        // pool would not allow resetting a single buffer.
        pool = device.createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                               instance.GetGraphicsQueueFamilyIndex()});
        cmd = std::move(
            device.allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1})[0]);
        fence = device.createFenceUnique({});
    }
    void TearDown() override {
        // Nothing below may be destroyed while the GPU still uses it, even when a test stopped
        // early on a failed check.
        device.waitIdle();
        // The handle stays 0 in tests that never make a pipeline. The pipeline goes before the
        // bridge, because destroying it needs the function table the bridge filled.
        if (pipeline.pipeline != 0) {
            ffxVkFsr3_3_1_5BridgeDestroyPipeline(&iface, &pipeline, 1);
        }
        ffxVkFsr3_3_1_5DestroyBridge(bridge);
        VulkanInstanceTest::TearDown();
    }

    template <typename Body>
    void Run(Body&& body) {
        // Records, submits and waits in one go. That makes it valid to reuse the one command
        // buffer, and the caller sees finished GPU work when this returns.
        cmd->reset();
        cmd->begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        body(*cmd);
        cmd->end();
        const vk::CommandBuffer buffer = *cmd;
        Shared().GetGraphicsQueue().submit(vk::SubmitInfo{{}, {}, buffer}, *fence);
        ASSERT_EQ(device.waitForFences(*fence, VK_TRUE, UINT64_MAX), vk::Result::eSuccess);
        // A fence has to be unsignalled again before the next submission can use it.
        device.resetFences(*fence);
    }
    FfxErrorCode Execute() {
        FfxErrorCode result = FFX_OK;
        Run([&](vk::CommandBuffer c) {
            // The error is kept aside and returned after the submission. Whatever was recorded
            // before a failure is still submitted and waited for, so the next Run starts from an
            // idle command buffer.
            result = iface.fpExecuteGpuJobs(&iface, static_cast<VkCommandBuffer>(c), 1);
        });
        return result;
    }

    // With data, the bridge gets 16 * 16 * 4 = 1024 bytes of initial pixels and queues their
    // upload as a job, so the texture holds them only after the next Execute.
    FfxResourceInternal Texture(const void* data = nullptr) {
        const FfxCreateResourceDescription d{
            FFX_RESOURCE_TYPE_TEXTURE2D, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, kSize, kSize, data,
            data ? kSize * kSize * 4 : 0};
        FfxResourceInternal id{};
        // A non-fatal check, because the fatal kind returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(iface.fpCreateResource(&iface, &d, 1, &id), FFX_OK);
        return id;
    }
    FfxResourceInternal Buffer(std::uint32_t bytes) {
        const FfxCreateResourceDescription d{FFX_RESOURCE_TYPE_BUFFER, 0, 0, 0, nullptr, bytes};
        FfxResourceInternal id{};
        EXPECT_EQ(iface.fpCreateResource(&iface, &d, 1, &id), FFX_OK);
        return id;
    }
    // Overwrites the fixture's only pipeline, so a test that makes a second one has to destroy the
    // first beforehand.
    void MakePipeline(std::vector<std::uint32_t> m = Module()) {
        const FfxPipelineDescription desc{};
        ASSERT_EQ(ffxVkFsr3_3_1_5BridgeCreatePipeline(&iface, &desc, m.data(), m.size(), &pipeline),
                  FFX_OK);
    }
    FfxConstantBuffer Constants(std::array<float, 4> value, float mix) {
        // Eight floats, 32 bytes: the added colour, the factor for the input, and three zeros of
        // padding that fill the second group of four.
        float data[8] = {value[0], value[1], value[2], value[3], mix, 0, 0, 0};
        FfxConstantBuffer cb{};
        EXPECT_EQ(iface.fpStageConstantBufferData(&iface, data, sizeof(data), &cb), FFX_OK);
        return cb;
    }
    // out = value + input on mip 0, over the whole image.
    void ScheduleWrite(FfxResourceInternal input, FfxResourceInternal output,
                       std::array<std::uint8_t, 4> add) {
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_COMPUTE;
        auto& c = job.computeJobDescriptor;
        c.pipeline = pipeline;
        // Two groups on each axis cover the 16 texels, 8 to a group.
        c.dimensions[0] = c.dimensions[1] = kSize / 8;
        c.dimensions[2] = 1;
        c.readTextures[0] = input;
        c.storageTextures[0] = output;
        // Byte values are divided by 255 because the shader works on normalised colour; adding 10
        // / 255 then raises a stored byte by 10. Each call stages a new constant buffer, stamped
        // with the current frame.
        c.constantBuffers[0] =
            Constants({add[0] / 255.0f, add[1] / 255.0f, add[2] / 255.0f, add[3] / 255.0f}, 1.0f);
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK);
    }
    // Mip 0 of an image in the table, leaving it in the layout the bridge
    // recorded for it.
    Pixels Read(FfxResourceInternal id) {
        // Goes from slot to handle to native image, so this works for created and imported
        // resources alike.
        auto* handle = static_cast<BridgeResource*>(iface.fpGetResource(&iface, id).resource);
        const VkImage image = ffxVkFsr3_3_1_5BridgeGetNativeImage(bridge, handle);
        // The layout is asked for before the copy and restored after it. The bridge does not see
        // these transitions, so leaving another layout behind would make its next barrier start
        // from a wrong one.
        const auto layout =
            static_cast<vk::ImageLayout>(ffxVkFsr3_3_1_5BridgeGetImageLayout(bridge, handle));
        SchedulerTesting::MappedBuffer out{Shared(), kSize * kSize * 4};
        Run([&](vk::CommandBuffer c) {
            SchedulerTesting::Transition(c, image, layout, vk::ImageLayout::eTransferSrcOptimal);
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {kSize, kSize, 1}};
            c.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, *out.buffer, region);
            SchedulerTesting::Transition(c, image, vk::ImageLayout::eTransferSrcOptimal, layout);
            SchedulerTesting::HostBarrier(c);
        });
        Pixels pixels(kSize * kSize);
        std::memcpy(pixels.data(), out.mapped, kSize * kSize * 4);
        return pixels;
    }

    vk::Device device;
    FfxVkFsr3_3_1_5Bridge* bridge = nullptr;
    // The bridge's function table, also passed as the first argument of each call made through it.
    FfxInterface iface{};
    FfxPipelineState pipeline{};
    // Declared before the command buffer, so the buffer is freed first when the members are
    // destroyed in reverse order.
    vk::UniqueCommandPool pool;
    vk::UniqueCommandBuffer cmd;
    vk::UniqueFence fence;
};

Pixels Add(const Pixels& in, std::array<std::uint8_t, 4> add) {
    Pixels out = in;
    for (auto& p : out) {
        for (int i = 0; i < 4; ++i) {
            // Clamps the way a store to an 8-bit normalised image does: 240 + 20 = 260 becomes
            // 255. The sum is an int, so it does not wrap before the comparison.
            p[i] = static_cast<std::uint8_t>(std::min(255, p[i] + add[i]));
        }
    }
    return out;
}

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
    // Refused for its format; the second attempt has the right format but lacks sampled usage.
    // Both must fail before a slot is taken, which the indices below show.
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import), nullptr);
    import.format = VK_FORMAT_R8G8B8A8_UNORM;
    import.usage = VK_IMAGE_USAGE_STORAGE_BIT;
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import), nullptr);

    const FfxResourceInternal first = Buffer(64);
    const FfxResourceInternal second = Buffer(64);
    // Index 0 means no resource, so the first real slot is 1.
    EXPECT_EQ(first.internalIndex, 1); // the refused imports left no slot
    EXPECT_EQ(second.internalIndex, 2);
    FfxEffectMemoryUsage usage{};
    ASSERT_EQ(iface.fpGetEffectGpuMemoryUsage(&iface, 1, &usage), FFX_OK);
    // Two 64-byte buffers need at least 128 bytes. Only a lower bound is checked, as memory
    // requirements may round sizes up.
    EXPECT_GE(usage.totalUsageInBytes, 128u);
    EXPECT_EQ(usage.aliasableUsageInBytes, 0u);
    EXPECT_EQ(iface.fpDestroyResource(&iface, {0}, 1), FFX_OK); // no resource: nothing
    EXPECT_EQ(iface.fpDestroyResource(&iface, first, 1), FFX_OK);
    // Asking about a freed slot gives an empty description instead of the old one.
    EXPECT_EQ(iface.fpGetResourceDescription(&iface, first).width, 0u);

    // Initial data shorter than the texture's mip 0 would be read past its end.
    const std::uint8_t small[16] = {};
    // Offers 16 bytes where mip 0 needs 16 * 16 * 4 = 1024.
    const FfxCreateResourceDescription short_data{FFX_RESOURCE_TYPE_TEXTURE2D,
                                                  FFX_SURFACE_FORMAT_R8G8B8A8_UNORM,
                                                  kSize,
                                                  kSize,
                                                  small,
                                                  sizeof(small)};
    FfxResourceInternal refused{};
    EXPECT_EQ(iface.fpCreateResource(&iface, &short_data, 1, &refused), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(refused.internalIndex, 0);

    import.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    BridgeResource* handle = ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import);
    ASSERT_NE(handle, nullptr);
    FfxResourceInternal id{};
    const FfxResource res{handle, {}, 0};
    ASSERT_EQ(iface.fpRegisterResource(&iface, &res, 1, &id), FFX_OK);
    EXPECT_EQ(id.internalIndex, 1); // the freed slot
    const auto resolved = ffxVkFsr3_3_1_5BridgeResolveResource(bridge, handle);
    EXPECT_EQ(resolved.handle, handle);
    EXPECT_EQ(resolved.description.format, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(resolved.description.usage, 0u);
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetNativeImage(bridge, handle),
              static_cast<VkImage>(*image.image));
    ffxVkFsr3_3_1_5BridgeReleaseImportedImage(bridge, handle);
    // After the release the handle serves only as a key to look up. Both queries must answer with
    // null and not with the image it used to name.
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeResolveResource(bridge, handle).handle, nullptr);
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetNativeImage(bridge, handle), VK_NULL_HANDLE);
}

TEST_F(FfxBridgeTest, ConstantStagingAndFrameRetirement) {
    const float data[2] = {1.0f, 2.0f};
    FfxConstantBuffer cb{};
    // Sizes must be whole 32-bit entries, so 6 bytes are refused, and so is 0. The live count of 0
    // below shows that a refused call leaves no buffer behind.
    EXPECT_EQ(iface.fpStageConstantBufferData(&iface, data, 6, &cb), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(iface.fpStageConstantBufferData(&iface, data, 0, &cb), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(iface.fpStageConstantBufferData(&iface, nullptr, 8, &cb), FFX_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 0u);
    // One buffer per frame gives stamps 0, 1, 5 and 6. Retiring a frame releases every stamp from
    // 1 up to it, so the count goes 4, 2, 1.
    for (const std::uint64_t frame : {0, 1, 5, 6}) {
        ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, frame);
        ASSERT_EQ(iface.fpStageConstantBufferData(&iface, data, sizeof(data), &cb), FFX_OK);
        EXPECT_EQ(cb.size, 2u); // entries, not bytes
    }
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 4u);
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 0); // nothing
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 4u);
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 5); // stamps 1 and 5
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 2u);
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 6); // stamp 6; stamp 0 lives on
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 1u);
    // Even the largest frame number leaves the stamp 0 object alive, so retirement never reaches
    // work staged under frame 0.
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, ~std::uint64_t{0});
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), 1u);
}

// Each image is the input of a later step, so a wrong barrier or layout shows up as wrong pixels
// or a validation message further down. The models Add builds follow the same steps.
TEST_F(FfxBridgeTest, LayoutTrackingThroughAChainOfJobs) {
    Pixels input(kSize * kSize);
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            // The channels vary by column, by row and by both, so swapped axes or a shifted copy
            // cannot go unnoticed. The largest values are 240 and 210, which fit a byte.
            input[y * kSize + x] = {static_cast<std::uint8_t>(x * 16),
                                    static_cast<std::uint8_t>(y * 16),
                                    static_cast<std::uint8_t>((x + y) * 7), 200};
        }
    }
    MakePipeline();
    EXPECT_EQ(pipeline.readTextureCount, 1u);
    EXPECT_EQ(pipeline.storageTextureCount, 1u);
    EXPECT_EQ(pipeline.constantBufferCount, 1u);
    const FfxResourceInternal a = Texture(input.data()); // upload through a copy job
    const FfxResourceInternal b = Texture();
    const FfxResourceInternal c = Texture();
    const FfxResourceInternal d = Texture();
    // Runs the queued upload before anything reads the first texture.
    ASSERT_EQ(Execute(), FFX_OK);
    EXPECT_EQ(Read(a), input);

    FfxGpuJobDescription clear{};
    clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
    // Dividing by 255 makes the expected bytes come out as the same numbers.
    clear.clearJobDescriptor = {{51 / 255.0f, 102 / 255.0f, 204 / 255.0f, 1.0f}, b};
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &clear), FFX_OK);
    ASSERT_EQ(Execute(), FFX_OK);
    EXPECT_EQ(Read(b), Pixels(kSize * kSize, {51, 102, 204, 255}));
    // The clear is a transfer command, so the image is left as a copy destination. The compute
    // write that follows has to move it from there to storage access.
    EXPECT_EQ(iface.fpGetResource(&iface, b).state, FFX_RESOURCE_STATE_COPY_DEST);

    ScheduleWrite(a, b, {10, 20, 30, 0}); // a compute write to a storage texture
    ASSERT_EQ(Execute(), FFX_OK);
    // Built from the input and not from the cleared image, because the pass overwrites its output
    // entirely.
    const Pixels b_model = Add(input, {10, 20, 30, 0});
    EXPECT_EQ(Read(b), b_model);

    // The same image goes from being written as storage to being sampled, which needs a barrier
    // between the two passes.
    ScheduleWrite(b, c, {5, 5, 5, 0}); // a pass sampling it
    ASSERT_EQ(Execute(), FFX_OK);
    const Pixels c_model = Add(b_model, {5, 5, 5, 0});
    EXPECT_EQ(Read(c), c_model);

    FfxGpuJobDescription copy{};
    copy.jobType = FFX_GPU_JOB_COPY;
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
    // A new image is in the undefined layout. The import states general layout, so the image has
    // to be brought there first for that statement to be true.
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
    BridgeResource* handle = ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import);
    ASSERT_NE(handle, nullptr);
    FfxResourceInternal e{};
    const FfxResource res{handle, {}, FFX_RESOURCE_STATE_UNORDERED_ACCESS};
    ASSERT_EQ(iface.fpRegisterResource(&iface, &res, 1, &e), FFX_OK);
    // Both jobs are queued before one Execute, so the barrier must be recorded after the write, in
    // the order they were scheduled.
    ScheduleWrite(d, e, {1, 1, 1, 0});
    FfxGpuJobDescription barrier{};
    barrier.jobType = FFX_GPU_JOB_BARRIER;
    barrier.barrierJobDescriptor = {e, 0, FFX_RESOURCE_STATE_COMPUTE_READ};
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &barrier), FFX_OK);
    ASSERT_EQ(Execute(), FFX_OK);
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetImageLayout(bridge, handle),
              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(iface.fpGetResource(&iface, e).state, FFX_RESOURCE_STATE_COMPUTE_READ);
    const Pixels e_model = Add(c_model, {1, 1, 1, 0});
    EXPECT_EQ(Read(e), e_model);

    // Unregistering records barriers, so it needs a command buffer that is being recorded. They
    // return the image from shader read to the general layout and unordered access state it was
    // registered with.
    Run([&](vk::CommandBuffer cb) {
        EXPECT_EQ(iface.fpUnregisterResources(&iface, static_cast<VkCommandBuffer>(cb), 1), FFX_OK);
    });
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetImageLayout(bridge, handle), VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(iface.fpGetResource(&iface, e).state, FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    EXPECT_EQ(Read(e), e_model);
    device.waitIdle();
    // Released by hand after the GPU is idle, because the image itself is destroyed at the end of
    // the test body, before TearDown destroys the bridge.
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
    // The upload is queued once and runs in the first Execute ahead of the first pass; the second
    // case samples the same texture.
    const FfxResourceInternal input = Texture(ramp.data());
    for (const auto& c : cases) {
        MakePipeline(c.module);
        const FfxResourceInternal output = Texture();
        ScheduleWrite(input, output, {0, 0, 0, 0});
        ASSERT_EQ(Execute(), FFX_OK);
        const Pixels got = Read(output);
        // Only the first row is checked, since the rows are equal. The last texel is left out
        // because its right neighbour lies past the edge, where the ramp does not continue.
        for (std::uint32_t x = 0; x + 1 < kSize; ++x) {
            // Linear: 0.75 of texel x and 0.25 of texel x + 1 (+4 of 255).
            const int expected = x * 16 + (c.linear ? 4 : 0);
            // For x = 3 the linear case expects 0.75 * 48 + 0.25 * 64 = 52. One step of tolerance
            // covers filter weights and rounding that differ between devices.
            EXPECT_NEAR(got[x][0], expected, 1) << (c.linear ? "linear" : "point") << " x " << x;
        }
        // The next pass of the loop overwrites the fixture's pipeline, so this one goes first.
        // Execute has already waited for the GPU to finish with it.
        ffxVkFsr3_3_1_5BridgeDestroyPipeline(&iface, &pipeline, 1);
    }
}

// Starts each case from a complete job and breaks one thing. Scheduling accepts it, so the error
// must come from Execute, before a dispatch with missing descriptors is recorded.
TEST_F(FfxBridgeTest, MissingBindingFailsBeforeDispatch) {
    MakePipeline();
    const FfxResourceInternal a = Texture();
    const FfxResourceInternal b = Texture();
    const FfxConstantBuffer cb = Constants({0, 0, 0, 0}, 0);
    // Taken after the constants are staged, so the baseline already includes their buffer and any
    // rise comes from a failed job.
    const std::uint64_t live = ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge);
    struct Case {
        const char* what;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*edit)(FfxComputeJobDescription&);
        FfxErrorCode expected;
    };
    const Case cases[] = {
        {"no input texture", [](FfxComputeJobDescription& j) { j.pipeline.readTextureCount = 0; },
         FFX_ERROR_BACKEND_API_ERROR},
        {"an extra input texture",
         [](FfxComputeJobDescription& j) { j.pipeline.readTextureCount = 2; },
         FFX_ERROR_BACKEND_API_ERROR},
        {"an empty slot", [](FfxComputeJobDescription& j) { j.storageTextures[0] = {7}; },
         FFX_ERROR_BACKEND_API_ERROR},
        {"a constant buffer the bridge did not stage",
         [](FfxComputeJobDescription& j) { j.constantBuffers[0].reserved = 0x1000; },
         FFX_ERROR_BACKEND_API_ERROR},
        {"no pipeline", [](FfxComputeJobDescription& j) { j.pipeline.pipeline = 0; },
         FFX_ERROR_BACKEND_API_ERROR},
    };
    for (const Case& c : cases) {
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_COMPUTE;
        auto& j = job.computeJobDescriptor;
        j.pipeline = pipeline;
        j.dimensions[0] = j.dimensions[1] = j.dimensions[2] = 1;
        j.readTextures[0] = a;
        j.storageTextures[0] = b;
        j.constantBuffers[0] = cb;
        c.edit(j);
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK);
        // If a failure dropped only the job that caused it, this second one would stay queued and
        // make the final Execute fail.
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK); // discarded with the first
        EXPECT_EQ(Execute(), c.expected) << c.what;
        // A job that fails halfway must not leave a descriptor set or other per-frame object
        // behind.
        EXPECT_EQ(ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge), live) << c.what;
    }
    FfxGpuJobDescription unknown{};
    unknown.jobType = static_cast<FfxGpuJobType>(5);
    // An unknown job type is turned away at scheduling, so it never enters the queue and the
    // Execute below has nothing to do.
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &unknown), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Execute(), FFX_OK); // the failed walks left the queue empty
}

TEST_F(FfxBridgeTest, LiveObjectsStayBoundedWhenFramesRetire) {
    MakePipeline();
    const FfxResourceInternal a = Texture();
    const FfxResourceInternal b = Texture();
    FfxGpuJobDescription clear{};
    // Gives the input defined contents and a known layout before the loop samples it.
    clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
    clear.clearJobDescriptor = {{0, 0, 0, 0}, a};
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &clear), FFX_OK);
    ASSERT_EQ(Execute(), FFX_OK);
    std::uint64_t most = 0;
    for (std::uint64_t frame = 1; frame <= 1000; ++frame) {
        ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, frame);
        // Adds a constant buffer and, when executed, a descriptor set under the current frame
        // stamp. Without retirement a thousand frames would pile up about two thousand objects.
        ScheduleWrite(a, b, {1, 2, 3, 4});
        ASSERT_EQ(Execute(), FFX_OK);
        // The frame before last has completed on the GPU by now.
        if (frame > 2) {
            // At frame 3 this releases frame 1, and so on. The first two frames have nothing to
            // retire, and the check also keeps the unsigned subtraction from wrapping at frame 1.
            ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, frame - 2);
        }
        most = std::max(most, ffxVkFsr3_3_1_5BridgeLiveFrameObjects(bridge));
    }
    EXPECT_LE(most, 6u); // a constant buffer and a descriptor set per frame, three frames
}

} // namespace

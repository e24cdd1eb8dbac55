// The FSR 4 provider: creation refusals, the reflection table, frame slots,
// constant staging, external image states, the job queue and backend
// destruction under the submit lock, on lavapipe with the feature seam.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define FSR4_TESTING_PROVIDER
#include "fsr4_synthetic.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/upscalers/fsr3_scene.h"

namespace {

using namespace Fsr4Testing;
using Ffx::FfxInterface;

constexpr Ffx::FfxErrorCode kOk = Ffx::FFX_OK;

// A module with one instruction replaced by no-ops (same length, still a
// well-formed stream).
std::vector<std::uint32_t> WithoutDecoration(std::span<const std::uint32_t> module,
                                             std::uint32_t decoration) {
    std::vector<std::uint32_t> out{module.begin(), module.end()};
    // A SPIR-V module starts with five header words. After that the first word of each instruction
    // holds its length in words in the upper half and its opcode in the lower half. Opcode 71 is
    // OpDecorate, whose third word is the decoration. The walk needs a well-formed module, because
    // a length of 0 would keep it in place.
    for (std::size_t at = 5; at < out.size();) {
        const std::uint32_t count = out[at] >> 16;
        if ((out[at] & 0xffff) == 71 && out[at + 2] == decoration) {
            // Each word becomes a one-word OpNop, so later instructions keep their offsets and the
            // lengths still add up. The function returns after the first match; without a match
            // the copy comes back unchanged.
            for (std::uint32_t i = 0; i < count; ++i) {
                out[at + i] = 0x00010000; // OpNop
            }
            return out;
        }
        at += count;
    }
    return out;
}

TEST(Fsr4Reflection, BindingLayoutTable) {
    const auto modules = SyntheticModules();
    struct Case {
        const char* what;
        std::uint32_t module;
        std::uint32_t kind;
        VkResult expected;
    };
    // Module 0 holds the scratch storage buffer at binding 32.
    const Case cases[] = {
        {"storage buffer 32 in the pre-pass", 0, 0, VK_SUCCESS},
        {"storage buffer 32 in the post-pass", 0, 13, VK_SUCCESS},
        {"storage buffer 32 in auto exposure", 0, 15, VK_SUCCESS},
        {"storage buffer 32 in sharpening", 0, 14, VK_ERROR_INVALID_SHADER_NV},
        {"storage image 32 in sharpening", 14, 14, VK_SUCCESS},
        {"storage image 32 in the pre-pass", 14, 0, VK_ERROR_INVALID_SHADER_NV},
        {"network pass as a network pass", 5, 5, VK_SUCCESS},
        {"network pass as a full kind", 5, 0, VK_ERROR_INVALID_SHADER_NV},
        {"full kind as a network pass", 0, 5, VK_ERROR_INVALID_SHADER_NV},
        {"kind 16", 0, 16, VK_ERROR_INVALID_SHADER_NV},
    };
    for (const Case& c : cases) {
        const auto m = modules[c.module];
        // With a null output the call just validates the module.
        EXPECT_EQ(Ffx::ffxFsr4VkReflect(c.kind, m.data(), m.size_bytes(), nullptr), c.expected)
            << c.what;
    }
    Ffx::FfxFsr4VkReflection refl{};
    ASSERT_EQ(Ffx::ffxFsr4VkReflect(13, modules[13].data(), modules[13].size_bytes(), &refl),
              VK_SUCCESS);
    const std::uint32_t expected_bindings[] = {9, 22, 23, 32, 35, 43};
    // The count is asserted first because the loop below uses it to index the expected list, and a
    // larger count would read past its end.
    ASSERT_EQ(refl.binding_count, std::size(expected_bindings));
    for (std::uint32_t i = 0; i < refl.binding_count; ++i) {
        EXPECT_EQ(refl.bindings[i].binding, expected_bindings[i]);
        // `declared` is indexed by the binding number itself, whereas `bindings` is a dense list
        // in ascending order of those numbers.
        EXPECT_TRUE(refl.declared[expected_bindings[i]]);
        EXPECT_EQ(refl.bindings[i].descriptorType,
                  Ffx::ffxFsr4VkLayoutType(13, expected_bindings[i]));
    }
}

TEST(Fsr4Reflection, RefusesMalformedModules) {
    const auto good = SyntheticModules()[0];
    // Each case changes its own copy of a good module, so a refusal comes from that one change.
    const auto edit = [&](auto change) {
        std::vector<std::uint32_t> m{good.begin(), good.end()};
        change(m);
        return m;
    };
    // Word 0 is the magic number, here with its bytes swapped, and word 3 is the id bound, tried
    // at 0 and one above the limit of 2^20. Word 5 is the first instruction, so its upper half is
    // the length that gets zeroed or set to 65535. Four words are fewer than the header itself
    // needs.
    const std::vector<std::uint32_t> cases[] = {
        WithoutDecoration(good, 34), // no DescriptorSet
        edit([](auto& m) { m[0] = 0x03022307; }),
        edit([](auto& m) { m[3] = 0; }),
        edit([](auto& m) { m[3] = (1u << 20) + 1; }),
        edit([](auto& m) { m[5] &= 0xffff; }),      // word count 0
        edit([](auto& m) { m[5] |= 0xffff0000u; }), // runs past the end
        edit([](auto& m) { m.resize(4); }),
        // A sampler type whose id is the header's bound itself.
        edit([](auto& m) {
            // The inserted instruction is two words long with opcode 26, OpTypeSampler, and its
            // result id is m[3]. Valid ids lie below the bound, so an id equal to it is the first
            // one out of range.
            m.insert(m.begin() + 5, {(2u << 16) | 26u, m[3]});
        }),
    };
    for (const auto& m : cases) {
        EXPECT_EQ(Ffx::ffxFsr4VkReflect(0, m.data(), m.size() * 4, nullptr),
                  VK_ERROR_INVALID_SHADER_NV);
    }
    // Two bytes fewer leave a size that is not a whole number of 32-bit words.
    EXPECT_EQ(Ffx::ffxFsr4VkReflect(0, good.data(), good.size_bytes() - 2, nullptr),
              VK_ERROR_INVALID_SHADER_NV);
    EXPECT_EQ(Ffx::ffxFsr4VkReflect(0, nullptr, 64, nullptr), VK_ERROR_INVALID_SHADER_NV);
}

// The header's id bound limits the ids whatever it claims: the largest
// bound allowed reflects as the module's own, and a bound of 1 (no id
// below it) refuses the module.
TEST(Fsr4Reflection, TheIdBoundLimitsTheIdsWhateverItClaims) {
    const auto good = SyntheticModules()[13];
    std::vector<std::uint32_t> m{good.begin(), good.end()};
    Ffx::FfxFsr4VkReflection own{};
    ASSERT_EQ(Ffx::ffxFsr4VkReflect(13, m.data(), m.size() * 4, &own), VK_SUCCESS);
    // This is the highest bound accepted; the test above refuses the value one greater. The
    // instructions are unchanged, so the bindings must match those found under the module's own
    // bound.
    m[3] = 1u << 20;
    Ffx::FfxFsr4VkReflection wide{};
    ASSERT_EQ(Ffx::ffxFsr4VkReflect(13, m.data(), m.size() * 4, &wide), VK_SUCCESS);
    ASSERT_EQ(wide.binding_count, own.binding_count);
    for (std::uint32_t i = 0; i < own.binding_count; ++i) {
        EXPECT_EQ(wide.bindings[i].binding, own.bindings[i].binding);
        EXPECT_EQ(wide.bindings[i].descriptorType, own.bindings[i].descriptorType);
    }
    m[3] = 1;
    EXPECT_EQ(Ffx::ffxFsr4VkReflect(13, m.data(), m.size() * 4, nullptr),
              VK_ERROR_INVALID_SHADER_NV);
}

// Leaves creation to each test, since some of them check that it is refused. `weights` and
// `scratch` are members because the context description refers to them and the context is built in
// the scratch memory, so they have to last until TearDown.
class Fsr4Provider : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        Ffx::ffxFsr4VkSetFeatureProbeForTesting(AllFeatures);
    }
    void TearDown() override {
        // A refused creation leaves the interface zeroed, so a null device means there is nothing
        // to destroy.
        if (iface.device != nullptr) {
            ffxFsr4VkDestroyContext(&iface);
        }
        Ffx::ffxFsr4VkSetFeatureProbeForTesting(nullptr);
        VulkanInstanceTest::TearDown();
    }
    Ffx::FfxFsr4VkContextDescription Desc(std::uint32_t kinds = 16) {
        const auto& instance = Shared();
        return Description(instance.GetDevice(), instance.GetPhysicalDevice(), weights, scratch,
                           kinds);
    }
    // Takes the two steps the other calls rely on: the Vulkan context, then the backend context on
    // top of it. The id starts at 99 so that the 0 checked afterwards must have been written by
    // the call. With `kinds` at 14 the sharpening and auto exposure shaders are left out.
    void Create(std::uint32_t kinds = 16) {
        const auto d = Desc(kinds);
        ASSERT_EQ(ffxFsr4VkCreateContext(&d, &iface), VK_SUCCESS);
        std::uint32_t id = 99;
        ASSERT_EQ(iface.fpCreateBackendContext(&iface, Ffx::kFsr4EffectId, nullptr, &id), kOk);
        EXPECT_EQ(id, 0u);
    }
    Ffx::FfxGpuJobDescription Compute(std::uint32_t kind) {
        Ffx::FfxGpuJobDescription job{};
        job.jobType = Ffx::FFX_GPU_JOB_COMPUTE;
        // A pipeline handle is the kind plus one, the same numbering fpCreatePipeline returns: the
        // post-pass, kind 13, has handle 14. The three dimensions are 1 because a zero in the grid
        // is refused.
        job.computeJobDescriptor.pipeline.pipeline = kind + 1;
        job.computeJobDescriptor.dimensions[0] = job.computeJobDescriptor.dimensions[1] =
            job.computeJobDescriptor.dimensions[2] = 1;
        return job;
    }

    Weights weights;
    std::vector<std::uint8_t> scratch;
    FfxInterface iface{};
};

TEST_F(Fsr4Provider, CreationRefusals) {
    auto d = Desc();
    EXPECT_EQ(ffxFsr4VkGetScratchMemorySize(), 3'881'728u);
    // One byte below the required size, to pin the limit.
    d.scratch_size = 3'881'727;
    // A junk pointer is planted so that the check below can tell an interface that was zeroed from
    // one that was merely left alone.
    iface.fpGetSDKVersion = reinterpret_cast<Ffx::FfxInterface::FfxGetSDKVersionFunc>(1);
    EXPECT_EQ(ffxFsr4VkCreateContext(&d, &iface), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(iface.fpGetSDKVersion, nullptr) << "the out interface is zeroed";
    d = Desc();
    // Pointer and size move by the same byte, so the end of the described range stays where it
    // was.
    d.scratch = scratch.data() + 1; // misaligned for the context built in it
    d.scratch_size -= 1;
    EXPECT_EQ(ffxFsr4VkCreateContext(&d, &iface), VK_ERROR_INITIALIZATION_FAILED);
    d = Desc();
    d.device = VK_NULL_HANDLE;
    EXPECT_EQ(ffxFsr4VkCreateContext(&d, &iface), VK_ERROR_INITIALIZATION_FAILED);
    d = Desc();
    // The shader's byte size is no longer a multiple of four, which gives the invalid-shader code
    // and not the general initialisation failure.
    d.shaders[3].size -= 2;
    EXPECT_EQ(ffxFsr4VkCreateContext(&d, &iface), VK_ERROR_INVALID_SHADER_NV);
    d = Desc();
    d.shaders[14] = d.shaders[0]; // storage buffer at 32 in sharpening
    EXPECT_EQ(ffxFsr4VkCreateContext(&d, &iface), VK_ERROR_INVALID_SHADER_NV);
    EXPECT_EQ(iface.device, nullptr);
    d = Desc();
    d.pre_pass_weights = nullptr;
    EXPECT_EQ(ffxFsr4VkCreateContext(&d, &iface), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(ffxFsr4VkCreateContext(nullptr, &iface), VK_ERROR_INITIALIZATION_FAILED);
}

TEST_F(Fsr4Provider, LavapipeLacksComputeDerivatives) {
    // Removing the probe makes creation ask the real device, and lavapipe then fails the feature
    // check.
    Ffx::ffxFsr4VkSetFeatureProbeForTesting(nullptr);
    const auto d = Desc();
    EXPECT_EQ(ffxFsr4VkCreateContext(&d, &iface), VK_ERROR_FEATURE_NOT_PRESENT);
    EXPECT_EQ(iface.device, nullptr);
    // Here the probe reports all features but one, which shows that compute derivatives alone
    // decide the refusal. The lambda captures nothing, so it converts to the plain function
    // pointer the seam takes.
    Ffx::ffxFsr4VkSetFeatureProbeForTesting([](VkPhysicalDevice) {
        Ffx::FfxFsr4VkFeatures f = AllFeatures(nullptr);
        f.compute_derivatives = false;
        return f;
    });
    EXPECT_EQ(ffxFsr4VkCreateContext(&d, &iface), VK_ERROR_FEATURE_NOT_PRESENT);
}

TEST_F(Fsr4Provider, FrameSlots) {
    Create();
    EXPECT_EQ(ffxFsr4VkBeginFrame(&iface, 1), VK_SUCCESS);
    // Frame 1 is still open, and a second frame cannot begin until the first has been executed or
    // retired.
    EXPECT_EQ(ffxFsr4VkBeginFrame(&iface, 2), VK_ERROR_VALIDATION_FAILED_EXT);
    EXPECT_EQ(ffxFsr4VkRetireFrame(&iface, 0), VK_ERROR_VALIDATION_FAILED_EXT);
    // Closing without retiring: slots stay busy.
    EXPECT_EQ(iface.fpExecuteGpuJobs(&iface, nullptr, 0), Ffx::FFX_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxFsr4VkBeginFrame(&iface, 2), VK_ERROR_VALIDATION_FAILED_EXT)
        << "a null command list does not close the slot";
    EXPECT_EQ(ffxFsr4VkRetireFrame(&iface, 0), VK_ERROR_VALIDATION_FAILED_EXT);
    // Retiring a frame that was never executed both closes it and frees its slot.
    EXPECT_EQ(ffxFsr4VkRetireFrame(&iface, 1), VK_SUCCESS);
    for (std::uint64_t f = 2; f <= 4; ++f) {
        ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, f), VK_SUCCESS);
        // The command list is a made-up handle. That works because the queue is empty and nothing
        // is recorded into it; the call still closes the frame.
        const auto fake = reinterpret_cast<Ffx::FfxCommandList>(std::uintptr_t{1});
        ASSERT_EQ(iface.fpExecuteGpuJobs(&iface, fake, 0), kOk) << "an empty queue records nothing";
    }
    // Frames 2, 3 and 4 are closed but not retired and hold all three slots. The result 1 is
    // VK_NOT_READY, a request to try again later and not an error. Retiring frame 2 frees a slot,
    // and the same frame 5 then begins.
    EXPECT_EQ(ffxFsr4VkBeginFrame(&iface, 5), static_cast<VkResult>(1));
    EXPECT_EQ(ffxFsr4VkRetireFrame(&iface, 2), VK_SUCCESS);
    EXPECT_EQ(ffxFsr4VkBeginFrame(&iface, 5), VK_SUCCESS);
}

TEST_F(Fsr4Provider, ConstantStaging) {
    Create();
    // 524,288 bytes is the constant space of one frame slot, so this buffer can fill a slot's
    // region completely.
    std::vector<std::uint8_t> data(524'288, 0x5a);
    Ffx::FfxConstantBuffer cb{};
    EXPECT_EQ(iface.fpStageConstantBufferData(&iface, data.data(), 100, &cb),
              Ffx::FFX_ERROR_INVALID_ARGUMENT)
        << "no open frame";
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 1), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, 1), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 2), VK_SUCCESS); // slot 0 again
    ASSERT_EQ(iface.fpStageConstantBufferData(&iface, data.data(), 100, &cb), kOk);
    EXPECT_EQ(cb.offset, 0u);
    ASSERT_EQ(iface.fpStageConstantBufferData(&iface, data.data(), 10, &cb), kOk);
    // The first block took 100 bytes, yet the next one starts at 256: offsets are rounded up to
    // multiples of 256, while the reported size stays the 10 bytes asked for.
    EXPECT_EQ(cb.offset, 256u);
    EXPECT_EQ(cb.size, 10u);
    EXPECT_EQ(iface.fpStageConstantBufferData(&iface, data.data(), 0, &cb),
              Ffx::FFX_ERROR_INVALID_SIZE);
    // One byte more than a whole region can never fit and is an invalid size. Further down a block
    // of legal size that finds the region full gives out of range instead.
    EXPECT_EQ(iface.fpStageConstantBufferData(&iface, data.data(), 524'289, &cb),
              Ffx::FFX_ERROR_INVALID_SIZE);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, 2), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 3), VK_SUCCESS);
    // Frame 3 starts with an empty region, so one block of the full 524,288 bytes fits and leaves
    // no room for the next.
    ASSERT_EQ(iface.fpStageConstantBufferData(&iface, data.data(), 524'288, &cb), kOk);
    EXPECT_EQ(iface.fpStageConstantBufferData(&iface, data.data(), 524'288, &cb),
              Ffx::FFX_ERROR_OUT_OF_RANGE);
    // A frame in slot 1 stages in the second region of the ring.
    const auto fake = reinterpret_cast<Ffx::FfxCommandList>(std::uintptr_t{1});
    // Executing closes frame 3 without retiring it, so slot 0 stays busy and frame 4 gets slot 1.
    // Its first offset is therefore the start of the second region, 524,288.
    ASSERT_EQ(iface.fpExecuteGpuJobs(&iface, fake, 0), kOk);
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 4), VK_SUCCESS);
    ASSERT_EQ(iface.fpStageConstantBufferData(&iface, data.data(), 16, &cb), kOk);
    EXPECT_EQ(cb.offset, 524'288u);
}

TEST_F(Fsr4Provider, ExternalImageTable) {
    Create();
    Ffx::FfxFsr4VkImageState state{};
    state.size = sizeof(state);
    state.current_stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    state.final_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    state.final_layout = VK_IMAGE_LAYOUT_GENERAL;
    // The handles are invented numbers, which is enough because the calls in this test only keep
    // and compare them. Image i is 16 * i and its view 16 * i + 1. Eight entries fill the table.
    for (std::uintptr_t i = 1; i <= 8; ++i) {
        state.image = reinterpret_cast<VkImage>(i * 16);
        state.view = reinterpret_cast<VkImageView>(i * 16 + 1);
        ASSERT_EQ(ffxFsr4VkSetExternalImageState(&iface, &state), VK_SUCCESS);
    }
    // The view is still that of the eighth entry, so the call replaces its state and takes no
    // ninth place. The unknown view that follows is refused because the table is full.
    state.final_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&iface, &state), VK_SUCCESS) << "known view updates";
    state.view = reinterpret_cast<VkImageView>(std::uintptr_t{9999});
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&iface, &state), VK_ERROR_OUT_OF_POOL_MEMORY);
    struct Bad {
        const char* what;
        void (*edit)(Ffx::FfxFsr4VkImageState&);
    };
    const Bad bad[] = {
        {"size", [](auto& s) { s.size = 40; }},
        {"no image", [](auto& s) { s.image = VK_NULL_HANDLE; }},
        {"no current stage", [](auto& s) { s.current_stage = 0; }},
        {"no final stage", [](auto& s) { s.final_stage = 0; }},
        {"final undefined", [](auto& s) { s.final_layout = VK_IMAGE_LAYOUT_UNDEFINED; }},
        {"final preinitialised", [](auto& s) { s.final_layout = VK_IMAGE_LAYOUT_PREINITIALIZED; }},
    };
    // `state` still names the unknown view while the table is full, so a validation error and not
    // the pool error shows that the fields are checked before the table is searched.
    for (const Bad& b : bad) {
        auto s = state;
        b.edit(s);
        EXPECT_EQ(ffxFsr4VkSetExternalImageState(&iface, &s), VK_ERROR_VALIDATION_FAILED_EXT)
            << b.what;
    }
    // A registered image must name a known view.
    Ffx::FfxResource res{};
    // 17 is the view of the first image, 1 * 16 + 1. The value 18 used further down belongs to no
    // registered view.
    res.resource = reinterpret_cast<void*>(std::uintptr_t{17});
    res.description = {
        Ffx::FFX_RESOURCE_TYPE_TEXTURE2D, Ffx::FFX_SURFACE_FORMAT_R32_FLOAT, 4, 4, 1, 1, 0, 0};
    Ffx::FfxResourceInternal index{};
    EXPECT_EQ(iface.fpRegisterResource(&iface, &res, 0, &index), kOk);
    EXPECT_EQ(index.internalIndex, 0);
    res.resource = reinterpret_cast<void*>(std::uintptr_t{18});
    EXPECT_EQ(iface.fpRegisterResource(&iface, &res, 0, &index), Ffx::FFX_ERROR_INVALID_ARGUMENT);
    res.description.format = 5;
    EXPECT_EQ(iface.fpRegisterResource(&iface, &res, 0, &index), Ffx::FFX_ERROR_INVALID_ARGUMENT);
    // A null resource is accepted and yields index -1, even though the unsupported format set for
    // the previous case is still in the description.
    res.resource = nullptr;
    EXPECT_EQ(iface.fpRegisterResource(&iface, &res, 0, &index), kOk);
    EXPECT_EQ(index.internalIndex, -1);
}

TEST_F(Fsr4Provider, JobQueueAndResources) {
    Create(14); // without sharpening and auto exposure
    Ffx::FfxCreateResourceDescription buffer{Ffx::FFX_RESOURCE_TYPE_BUFFER, 0, 16, 0, nullptr, 0};
    Ffx::FfxResourceInternal a{}, b{};
    ASSERT_EQ(iface.fpCreateResource(&iface, &buffer, 0, &a), kOk);
    buffer.size = 256;
    ASSERT_EQ(iface.fpCreateResource(&iface, &buffer, 0, &b), kOk);
    // Resource `a` was created with a size of 0 and a width of 16, and it reports 64 bytes, four
    // for each unit of width. For `b` the explicit size of 256 counts and the width does not.
    EXPECT_EQ(iface.fpGetResourceDescription(&iface, a).width, 64u);
    const std::uint32_t init = 1;
    // Initial data without a size is refused, although the width of 4 would be enough to size a
    // buffer that has no data.
    const Ffx::FfxCreateResourceDescription sizeless{0, 0, 4, 0, &init, 0};
    Ffx::FfxResourceInternal none{};
    EXPECT_EQ(iface.fpCreateResource(&iface, &sizeless, 0, &none), Ffx::FFX_ERROR_INVALID_SIZE);
    const Ffx::FfxCreateResourceDescription bad_format{2, 5, 4, 4, nullptr, 0};
    EXPECT_EQ(iface.fpCreateResource(&iface, &bad_format, 0, &none),
              Ffx::FFX_ERROR_INVALID_ARGUMENT);
    const Ffx::FfxCreateResourceDescription bad_type{3, 4, 4, 4, nullptr, 0};
    EXPECT_EQ(iface.fpCreateResource(&iface, &bad_type, 0, &none), Ffx::FFX_ERROR_INVALID_ENUM);
    // The failed creations must leave the index at -1 and not at some usable resource.
    EXPECT_EQ(none.internalIndex, -1);

    const auto sharpen = Compute(14);
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &sharpen), Ffx::FFX_ERROR_INVALID_ARGUMENT)
        << "no sharpening pipeline";
    auto zero_grid = Compute(3);
    zero_grid.computeJobDescriptor.dimensions[1] = 0;
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &zero_grid), Ffx::FFX_ERROR_INVALID_ARGUMENT);
    Ffx::FfxGpuJobDescription copy{};
    copy.jobType = Ffx::FFX_GPU_JOB_COPY;
    // The fields are source, source offset, destination, destination offset and size. 200 + 64 =
    // 264 runs past the 256 bytes of `b`; with the offset changed to 192 the copy ends exactly at
    // 256 and is accepted.
    copy.copyJobDescriptor = {a, 0, b, 200, 64};
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &copy), Ffx::FFX_ERROR_INVALID_ARGUMENT)
        << "past the destination's end";
    copy.copyJobDescriptor.dstOffset = 192;
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &copy), kOk);
    Ffx::FfxGpuJobDescription odd{};
    odd.jobType = static_cast<Ffx::FfxGpuJobType>(7);
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &odd), Ffx::FFX_ERROR_INVALID_ENUM);
    const auto job = Compute(3);
    // The loop starts at 1 because the accepted copy already holds the first place, and the jobs
    // refused above took none. 95 more fill the queue to its 96 places.
    for (int i = 1; i < 96; ++i) {
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), kOk) << i;
    }
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &job), Ffx::FFX_ERROR_OUT_OF_RANGE) << "97th job";

    Ffx::FfxPipelineState state{};
    // The pass comes from the label where possible: the post-pass gives 14 and "pass 11" gives 12.
    // A label without a number, such as "network", falls back on the 4 in this description and
    // gives 5.
    const Ffx::FfxPipelineDescription pd{0, 4};
    EXPECT_EQ(iface.fpCreatePipeline(&iface, &pd, L"FSR4_POST", 0, &state), kOk);
    EXPECT_EQ(state.pipeline, 14u);
    EXPECT_EQ(iface.fpCreatePipeline(&iface, &pd, L"model pass 11", 0, &state), kOk);
    EXPECT_EQ(state.pipeline, 12u);
    EXPECT_EQ(iface.fpCreatePipeline(&iface, &pd, L"network", 0, &state), kOk);
    EXPECT_EQ(state.pipeline, 5u);
    EXPECT_EQ(iface.fpCreatePipeline(&iface, &pd, L"pass 16", 0, &state),
              Ffx::FFX_ERROR_INVALID_ARGUMENT);
    // The label is recognised, but the context was created without the sharpening shader. That is
    // a backend error, unlike the invalid argument for a pass number that does not exist.
    EXPECT_EQ(iface.fpCreatePipeline(&iface, &pd, L"RCAS", 0, &state),
              Ffx::FFX_ERROR_BACKEND_API_ERROR);
    EXPECT_EQ(iface.fpGetSDKVersion(&iface), 0x800000u);
    Ffx::FfxEffectMemoryUsage usage{};
    ASSERT_EQ(iface.fpGetEffectGpuMemoryUsage(&iface, 0, &usage), kOk);
    // 1,572,864 is three constant regions of 524,288 bytes, one per frame slot, and 64 + 256 are
    // the two buffers. It is a lower bound because allocations may be rounded up.
    EXPECT_GE(usage.totalUsageInBytes, 1'572'864u + 64 + 256);
    EXPECT_EQ(iface.fpDestroyResource(&iface, {7}, 0), Ffx::FFX_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(iface.fpDestroyResource(&iface, a, 0), kOk);
}

// Uploads, copy and clear jobs on the GPU: a buffer created with initial
// data receives it, a copy moves a byte range, a clear zeroes a whole buffer.
TEST_F(Fsr4Provider, UploadCopyAndClearJobs) {
    Create();
    std::vector<std::uint32_t> init(64);
    for (std::uint32_t i = 0; i < 64; ++i) {
        // No word is zero and each differs from the others, so a wrong source offset can be told
        // apart from missing data.
        init[i] = 1000 + i;
    }
    const Ffx::FfxCreateResourceDescription with_data{0, 0, 0, 0, init.data(), 256};
    const Ffx::FfxCreateResourceDescription plain{0, 0, 0, 0, nullptr, 256};
    Ffx::FfxResourceInternal src{}, dst{}, cleared{};
    ASSERT_EQ(iface.fpCreateResource(&iface, &with_data, 0, &src), kOk);
    ASSERT_EQ(iface.fpCreateResource(&iface, &plain, 0, &dst), kOk);
    // This buffer starts with data so that zeros at the end prove the clear ran.
    ASSERT_EQ(iface.fpCreateResource(&iface, &with_data, 0, &cleared), kOk);
    // The copy reads the upload first; the fill then races the copy unless
    // the jobs are ordered (the synchronisation run checks both).
    Ffx::FfxGpuJobDescription copy{};
    copy.jobType = Ffx::FFX_GPU_JOB_COPY;
    copy.copyJobDescriptor = {src, 16, dst, 64, 32};
    Ffx::FfxGpuJobDescription fill{};
    fill.jobType = Ffx::FFX_GPU_JOB_CLEAR_FLOAT;
    fill.clearJobDescriptor.target = dst;
    Ffx::FfxGpuJobDescription clear{};
    clear.jobType = Ffx::FFX_GPU_JOB_CLEAR_FLOAT;
    clear.clearJobDescriptor.target = cleared;
    // The fill wipes the first copy and the second copy puts the range back, so the final contents
    // are right only if the jobs run in this order. They are queued before a frame is open; a
    // frame is begun before they are executed.
    for (const auto* job : {&copy, &fill, &copy, &clear}) {
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, job), kOk);
    }
    Fsr3Testing::HostBuffer readback{Shared(), 3 * 256};
    Fsr3Testing::Submitter submit{Shared()};
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 1), VK_SUCCESS);
    Ffx::FfxErrorCode executed = -1;
    submit.Run([&](vk::CommandBuffer cmd) {
        executed = iface.fpExecuteGpuJobs(&iface, static_cast<VkCommandBuffer>(cmd), 0);
        const vk::MemoryBarrier to_copy{vk::AccessFlagBits::eTransferWrite,
                                        vk::AccessFlagBits::eTransferRead};
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                            vk::PipelineStageFlagBits::eTransfer, {}, to_copy, {}, {});
        vk::DeviceSize offset = 0;
        for (const auto index : {src, dst, cleared}) {
            const auto buffer = static_cast<VkBuffer>(iface.fpGetResource(&iface, index).resource);
            cmd.copyBuffer(buffer, *readback.buffer, vk::BufferCopy{0, offset, 256});
            offset += 256;
        }
        const vk::MemoryBarrier to_host{vk::AccessFlagBits::eTransferWrite,
                                        vk::AccessFlagBits::eHostRead};
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost,
                            {}, to_host, {}, {});
    });
    ASSERT_EQ(executed, kOk);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, 1), VK_SUCCESS);
    const auto* words = static_cast<const std::uint32_t*>(readback.mapped);
    for (std::uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(words[i], 1000 + i) << "uploaded word " << i;
        // The copy moves 32 bytes, eight words, from byte 16 of the source to byte 64 of the
        // destination. Words 16 to 23 therefore hold source words 4 to 11, that is 1004 to 1011,
        // and the rest keeps the zeros of the fill.
        const std::uint32_t copied = i >= 16 && i < 24 ? 1000 + (i - 16 + 4) : 0;
        EXPECT_EQ(words[64 + i], copied) << "copied word " << i;
        EXPECT_EQ(words[128 + i], 0u) << "cleared word " << i;
    }
    Ffx::FfxEffectMemoryUsage usage{};
    ASSERT_EQ(iface.fpGetEffectGpuMemoryUsage(&iface, 0, &usage), kOk);
    // The limit is the constant ring plus 4096 bytes for each of the three 256-byte buffers, which
    // leaves room for allocation rounding. The frame was retired above, and the check depends on
    // that.
    EXPECT_LT(usage.totalUsageInBytes, 1'572'864u + 3 * 4096u) << "staging released at retirement";
}

// Driver statistics need the executable-properties extension, which lavapipe
// lacks: the switch then prints nothing and changes nothing.
TEST_F(Fsr4Provider, StatisticsSilentWithoutTheExtension) {
    setenv("VELKO_FSR4_STATS", "1", 1);
    testing::internal::CaptureStdout();
    // Creation is the step under test, so the variable is set and the capture started before it.
    // The variable is removed afterwards to keep it from reaching other tests in the process.
    Create();
    const std::string printed = testing::internal::GetCapturedStdout();
    unsetenv("VELKO_FSR4_STATS");
    EXPECT_EQ(printed, "");
}

// With the profile switch, every 300 retired frames print the pass times.
TEST_F(Fsr4Provider, TimestampProfileEvery300Frames) {
    setenv("VELKO_FSR4_PROFILE", "1", 1);
    Create();
    // The switch is read while the context is created, so the variable can go at once and
    // profiling stays on for the 300 frames below.
    unsetenv("VELKO_FSR4_PROFILE");
    Ffx::FfxCreateResourceDescription buffer{Ffx::FFX_RESOURCE_TYPE_BUFFER, 0, 0, 0, nullptr, 256};
    Ffx::FfxResourceInternal a{}, b{};
    ASSERT_EQ(iface.fpCreateResource(&iface, &buffer, 0, &a), kOk);
    ASSERT_EQ(iface.fpCreateResource(&iface, &buffer, 0, &b), kOk);
    Fsr3Testing::Submitter submit{Shared()};
    testing::internal::CaptureStdout();
    // Each frame is begun, submitted and retired before the next one starts, so one slot at most
    // is busy. The retirement of frame 300 completes the interval and prints the report.
    for (std::uint64_t frame = 1; frame <= 300; ++frame) {
        ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, frame), VK_SUCCESS);
        auto job = Compute(1);
        auto& cj = job.computeJobDescriptor;
        cj.pipeline.readBufferCount = cj.pipeline.storageBufferCount = 2;
        // The job binds two read and two storage buffers. `a` fills three of these places and `b`
        // the remaining one.
        cj.readBuffers[0] = cj.storageBuffers[0] = cj.storageBuffers[1] = a;
        cj.readBuffers[1] = b;
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), kOk);
        Ffx::FfxErrorCode executed = -1;
        submit.Run([&](vk::CommandBuffer cmd) {
            executed = iface.fpExecuteGpuJobs(&iface, static_cast<VkCommandBuffer>(cmd), 0);
        });
        ASSERT_EQ(executed, kOk);
        ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, frame), VK_SUCCESS);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("FSR 4 profile: "), std::string::npos) << printed;
    EXPECT_NE(printed.find(" ms/frame over 300 frames\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find(" ms/frame  model 1\n"), std::string::npos) << printed;
    // Finding nothing is the expected result here: only kind 1 was dispatched, so the report has a
    // line for "model 1" and none for the pre-pass.
    EXPECT_EQ(printed.find("pre\n"), std::string::npos) << "only passes that ran are listed";
}

// Backend destruction waits for idle under the queue-submission lock: while
// another thread holds it, destruction cannot return. (The pause only gives a
// lock-less wait the chance to show itself; it cannot make a sound one fail.)
TEST_F(Fsr4Provider, DestroyBackendWaitsUnderTheSubmitLock) {
    Create();
    std::mutex submit;
    Ffx::ffxFsr4VkSetSubmitMutex(&iface, &submit);
    // The lock is taken before the thread starts, so destruction cannot get it first.
    std::unique_lock held{submit};
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    std::atomic<bool> released{false};
    // A plain bool is enough: the thread writes it and the test reads it after join, which orders
    // the two. `released` is atomic because both threads touch it while running.
    bool released_at_return = false;
    std::thread destroyer{[&] {
        {
            std::scoped_lock lock{m};
            started = true;
        }
        cv.notify_one();
        EXPECT_EQ(iface.fpDestroyBackendContext(&iface, 0), kOk);
        released_at_return = released.load();
    }};
    {
        std::unique_lock lock{m};
        // The predicate covers a notification sent before this wait begins, and the time limit
        // turns a thread that never starts into a failure instead of a hang. EXPECT is used
        // because an early return would destroy a thread that can still be joined and end the
        // process.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return started; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The flag has to be set before the unlock. The other way round, destruction could finish
    // between the two lines, read false and fail although it had waited correctly.
    released = true;
    held.unlock();
    destroyer.join();
    EXPECT_TRUE(released_at_return) << "the idle wait ran without the submit lock";
}

} // namespace

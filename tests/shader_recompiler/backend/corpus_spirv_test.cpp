// The regression corpus through the back end: every shader's module passes
// the validator, and every compute shader runs on lavapipe and writes the
// buffers the IR evaluator computes from the same program and inputs, or
// those a plain reference from the ISA gives.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <spirv/unified1/spirv.hpp11>

#include "corpus.h"
#include "ir_eval.h"
#include "spirv_test_util.h"
#include "tests/support/vulkan/harness_suite.h"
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

// Random branchy programs: goto elimination at the small size, the dispatch
// loop it falls back to at the large one; both must be valid structured code.
TEST(CorpusSpirv, BranchyProgramsValidate) {
    const Profile profile = DeviceProfile(nullptr);
    for (const u32 blocks : {20u, 150u}) {
        SCOPED_TRACE(fmt::format("{} blocks", blocks));
        Corpus::Case c{*Corpus::Find("cs_branchy_long")};
        c.profile = profile;
        c.code = Corpus::BranchyProgram(blocks, 20261214);
        IR::Program program = c.Translate();
        Bindings bindings;
        const std::vector<u32> words = EmitSPIRV(c.profile, c.runtime_info, program, bindings);
        EXPECT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);
    }
}

// The recompiler keeps working lists per thread from one program to the
// next: a shader gives the same words on a fresh thread, after a large
// branchy program and after itself.
TEST(CorpusSpirv, SameWordsWhateverCameBefore) {
    const Profile profile = DeviceProfile(nullptr);
    const auto words_of = [&](Corpus::Case& c) {
        c.profile = profile;
        IR::Program program = c.Translate();
        Bindings bindings;
        return EmitSPIRV(c.profile, c.runtime_info, program, bindings);
    };
    std::vector<std::vector<u32>> fresh;
    std::thread{[&] {
        for (const Corpus::Entry& entry : Corpus::Entries()) {
            Corpus::Case c{entry};
            fresh.push_back(words_of(c));
        }
    }}.join();
    std::size_t index = 0;
    for (const Corpus::Entry& entry : Corpus::Entries()) {
        SCOPED_TRACE(entry.name);
        Corpus::Case large{*Corpus::Find("cs_branchy_long")};
        large.code = Corpus::BranchyProgram(150, 20261215);
        (void)words_of(large);
        Corpus::Case c{entry};
        EXPECT_EQ(words_of(c), fresh[index]);
        EXPECT_EQ(words_of(c), fresh[index]);
        ++index;
    }
}

// A thread makes the declarations shaders start with once per shape and
// copies them after that: every shader alone on a new thread (made) gives
// the words it gives after the whole corpus went before it (copied).
TEST(CorpusSpirv, CopiedCommonStartGivesTheWordsOfAMadeOne) {
    // Two versions, so a start is never copied into a module of the other.
    std::array<Profile, 2> profiles{DeviceProfile(nullptr), DeviceProfile(nullptr)};
    profiles[1].supported_spirv = 0x10500;
    const auto words_of = [&](const Corpus::Entry& entry, const Profile& profile) {
        Corpus::Case c{entry};
        c.profile = profile;
        IR::Program program = c.Translate();
        Bindings bindings;
        return EmitSPIRV(c.profile, c.runtime_info, program, bindings);
    };
    for (const Corpus::Entry& entry : Corpus::Entries()) {
        for (const Profile& profile : profiles) {
            (void)words_of(entry, profile);
        }
    }
    for (const Corpus::Entry& entry : Corpus::Entries()) {
        SCOPED_TRACE(entry.name);
        for (const Profile& profile : profiles) {
            std::vector<u32> made;
            std::thread{[&] { made = words_of(entry, profile); }}.join();
            EXPECT_EQ(words_of(entry, profile), made);
        }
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

// Device formats of the image formats corpus shaders use.
struct ImageFormat {
    AmdGpu::DataFormat data;
    AmdGpu::NumberFormat number;
    VkFormat format;
    u32 texel_size;
    spv::ImageFormat declared; // the same format as a SPIR-V image format
};
constexpr ImageFormat IMAGE_FORMATS[] = {
    {AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm, VK_FORMAT_R8G8B8A8_UNORM, 4,
     spv::ImageFormat::Rgba8},
};

// An image of the program as its T# describes it: texels in guest memory,
// rows tightly packed.
struct GuestImage {
    const ImageFormat* format = nullptr;
    u32 width = 0;
    u32 height = 0;
    std::span<u8> texels;
};

// Every image of the program, or nullopt with why when one cannot be bound
// here (a format not in the table, or a view with several bindings).
std::optional<std::vector<GuestImage>> GuestImages(const Corpus::Case& c, std::string& why) {
    std::vector<GuestImage> images;
    for (const ImageResource& resource : c.info.images) {
        const AmdGpu::Image sharp = resource.GetSharp(c.info);
        const auto format = std::ranges::find_if(IMAGE_FORMATS, [&](const ImageFormat& f) {
            return f.data == sharp.GetDataFmt() && f.number == sharp.GetNumberFmt();
        });
        if (format == std::end(IMAGE_FORMATS) || resource.NumBindings(c.info) != 1) {
            why = fmt::format("image {} is not bound here: data format {}, number format {}",
                              images.size(), u32(sharp.GetDataFmt()), u32(sharp.GetNumberFmt()));
            return std::nullopt;
        }
        const u32 bytes = sharp.Width() * sharp.Height() * format->texel_size;
        images.push_back({&*format,
                          sharp.Width(),
                          sharp.Height(),
                          {reinterpret_cast<u8*>(sharp.Address()), bytes}});
    }
    return images;
}

// Buffer inputs: small distinct integers from 1 up (so that conversions of
// their reciprocals stay defined), or words over the whole 32-bit range,
// half of them with the top bit set, led by the edges of the range.
enum class InputRange { Small, Whole };

u32 InputWord(InputRange range, u32 i) {
    if (range == InputRange::Small) {
        return (i * 7 + 3) % 29 + 1;
    }
    constexpr u32 EDGES[] = {0x80000000, 0xFFFFFFFF, 0x7FFFFFFF, 0, 0x80000001, 1};
    return i < std::size(EDGES) ? EDGES[i] : i * 0x9E3779B9u;
}

// Inputs the shader reads: words of the range in buffers the program does
// not write and the configuration left empty; a byte pattern in empty images.
void FillInputs(Corpus::Case& c, InputRange range) {
    for (const BufferResource& resource : c.info.buffers) {
        const AmdGpu::Buffer sharp = resource.GetSharp(c.info);
        if (resource.buffer_kind != BufferKind::Guest || resource.is_written) {
            continue;
        }
        const std::span<u32> words{reinterpret_cast<u32*>(sharp.Address()),
                                   std::size_t(sharp.GetSize() / 4)};
        if (std::ranges::all_of(words, [](u32 w) { return w == 0; })) {
            for (u32 i = 0; i < words.size(); ++i) {
                words[i] = InputWord(range, i);
            }
        }
    }
    std::string why;
    for (const GuestImage& image : GuestImages(c, why).value_or(std::vector<GuestImage>{})) {
        if (std::ranges::all_of(image.texels, [](u8 b) { return b == 0; })) {
            for (u32 i = 0; i < image.texels.size(); ++i) {
                image.texels[i] = u8(i * 37 + 11);
            }
        }
    }
}

bool ReadsWithoutFormat(const TestSupport::VulkanHarness& harness, VkFormat format) {
    VkFormatProperties3 properties3{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3};
    VkFormatProperties2 properties{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2, &properties3};
    vkGetPhysicalDeviceFormatProperties2(harness.PhysicalDevice(), format, &properties);
    return properties3.optimalTilingFeatures & VK_FORMAT_FEATURE_2_STORAGE_READ_WITHOUT_FORMAT_BIT;
}

// The module declares storage images without a format, so that any view
// format can be read and written. A device that cannot read some format that
// way (lavapipe reads none) gets the module with the bound image's format
// declared instead, which is what reading without a format amounts to; the
// module keeps passing the validator. False when the written images differ
// in format, as their image types would then be ambiguous.
bool DeclareStorageFormats(const TestSupport::VulkanHarness& harness, const Corpus::Case& c,
                           std::span<const GuestImage> images, std::vector<u32>& words) {
    const ImageFormat* format = nullptr;
    for (u32 i = 0; i < images.size(); ++i) {
        if (!c.info.images[i].is_written || ReadsWithoutFormat(harness, images[i].format->format)) {
            continue;
        }
        if (format && format != images[i].format) {
            return false;
        }
        format = images[i].format;
    }
    if (!format) {
        return true;
    }
    constexpr u32 SAMPLED = 7, FORMAT = 8, STORAGE = 2;
    for (std::size_t at = 5; at < words.size(); at += words[at] >> 16) {
        const bool image_type = (words[at] & 0xFFFF) == u32(spv::Op::OpTypeImage);
        if (image_type && words[at + SAMPLED] == STORAGE &&
            words[at + FORMAT] == u32(spv::ImageFormat::Unknown)) {
            words[at + FORMAT] = u32(format->declared);
        }
        if (words[at] >> 16 == 0) {
            ADD_FAILURE() << "instruction of no words at " << at;
            return false;
        }
    }
    return true;
}

// Buffer and image contents, images in the order of the program's images.
struct Contents {
    std::vector<std::vector<u8>> buffers;
    std::vector<std::vector<u8>> images;
};

Contents Inputs(const Corpus::Case& c, std::span<const GuestImage> images) {
    Contents contents{BufferBytes(c), {}};
    for (const GuestImage& image : images) {
        contents.images.emplace_back(image.texels.begin(), image.texels.end());
    }
    return contents;
}

// cs_image_rw, from its assembly: lane x of the one workgroup reads texel
// (x, s16), s16 being the workgroup id 0, as unorm floats and stores
// 1 - r, 1 - g, 1 - b and the unchanged alpha back to it.
void InvertFirstRow(const Corpus::Case& c, std::span<const GuestImage> images, Contents& out) {
    const GuestImage& image = images[0];
    std::vector<u8>& texels = out.images[0];
    const u32 lanes = c.runtime_info.hw.cs_info.workgroup_size[0];
    for (u32 x = 0; x < std::min(lanes, image.width); ++x) {
        u8* texel = texels.data() + x * image.format->texel_size;
        for (u32 channel = 0; channel < 3; ++channel) {
            const float inverse = 1.0f - float(texel[channel]) / 255.0f;
            texel[channel] = u8(std::lround(std::clamp(inverse, 0.0f, 1.0f) * 255.0f));
        }
    }
}

// The words of the guest buffer whose V# is in user data at sgpr.
std::span<u32> BufferAt(const Corpus::Case& c, Contents& contents, u32 sgpr) {
    const auto slot = std::ranges::find(c.buffers, sgpr, &Corpus::BufferSlot::sgpr);
    EXPECT_NE(slot, c.buffers.end()) << "no buffer at s" << sgpr;
    for (u32 i = 0; slot != c.buffers.end() && i < c.info.buffers.size(); ++i) {
        const BufferResource& resource = c.info.buffers[i];
        if (resource.buffer_kind == BufferKind::Guest &&
            resource.GetSharp(c.info).Address() == c.arena.Address(slot->offset)) {
            return {reinterpret_cast<u32*>(contents.buffers[i].data()),
                    contents.buffers[i].size() / 4};
        }
    }
    ADD_FAILURE() << "the program binds no buffer of s" << sgpr;
    return {};
}

constexpr u32 WAVE = 64;

// The wave's lowest lane for which active holds; lane 0 when none does, as
// V_READFIRSTLANE_B32 reads lane 0 under an empty EXEC.
template <typename Active>
u32 FirstLane(Active active) {
    for (u32 lane = 0; lane < WAVE; ++lane) {
        if (active(lane)) {
            return lane;
        }
    }
    return 0;
}

// cs_first_lane_exec, from its assembly: per workgroup, the word of the
// first lane above 12 whose word is odd, then that of the first lane above
// 40, to every lane.
void FirstLaneUnderExec(const Corpus::Case& c, std::span<const GuestImage>, Contents& out) {
    const std::span<const u32> in = BufferAt(c, out, 0);
    const std::span<u32> result = BufferAt(c, out, 4);
    for (u32 group = 0; group < c.workgroups; ++group) {
        const auto word = [&](u32 lane) { return in[group * WAVE + lane]; };
        const u32 odd = word(FirstLane([&](u32 l) { return l > 12 && (word(l) & 1) != 0; }));
        const u32 above = word(FirstLane([](u32 l) { return l > 40; }));
        for (u32 lane = 0; lane < WAVE; ++lane) {
            result[group * WAVE + lane] = odd;
            result[128 + group * WAVE + lane] = above;
        }
    }
}

// cs_read_lane_loop, from its assembly: per workgroup, the sum of the
// wave's words plus the lane's own.
void SumOfEveryLane(const Corpus::Case& c, std::span<const GuestImage>, Contents& out) {
    const std::span<const u32> in = BufferAt(c, out, 0);
    const std::span<u32> result = BufferAt(c, out, 4);
    for (u32 group = 0; group < c.workgroups; ++group) {
        u32 sum = 0;
        for (u32 lane = 0; lane < WAVE; ++lane) {
            sum += in[group * WAVE + lane];
        }
        for (u32 lane = 0; lane < WAVE; ++lane) {
            result[group * WAVE + lane] = sum + in[group * WAVE + lane];
        }
    }
}

// What some corpus shaders compute, written from their assembly and the
// GCN3 ISA over the inputs: those that use images, which the evaluator
// cannot model, and those whose lane operations the references pin down
// across several workgroups.
struct Reference {
    std::string_view name;
    void (*run)(const Corpus::Case&, std::span<const GuestImage>, Contents&);
};
constexpr Reference REFERENCES[] = {
    {"cs_image_rw", InvertFirstRow},
    {"cs_first_lane_exec", FirstLaneUnderExec},
    {"cs_read_lane_loop", SumOfEveryLane},
};

// Corpus shaders that only take small inputs, and why.
constexpr std::pair<std::string_view, std::string_view> SMALL_INPUTS_ONLY[] = {
    {"cs_loop_nested", "the inner loop runs as many times as the input says"},
};

// Corpus shaders whose results no device defines.
constexpr std::pair<std::string_view, std::string_view> UNDEFINED_RESULTS[] = {
    {"cs_lds_atomics_loop", "atomic returns depend on the order lanes reach one address"},
};

// The first instruction that stands for a register read before any write.
std::string_view FirstUndefined(const IR::Program& program) {
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (IR::NameOf(inst.GetOpcode()).starts_with("Undef")) {
                return IR::NameOf(inst.GetOpcode());
            }
        }
    }
    return {};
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
EvaluateBuffers(const Corpus::Case& c, const IR::Program& program, u32 subgroup, std::string& why) {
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

// What the shader leaves behind: from the reference when it has one, else
// from the evaluator (one workgroup); nullopt with why when neither can say.
std::optional<Contents> Expected(const Corpus::Case& c, const IR::Program& program, u32 subgroup,
                                 std::span<const GuestImage> images, std::string& why) {
    const auto reference = std::ranges::find(REFERENCES, c.entry.name, &Reference::name);
    if (reference != std::end(REFERENCES)) {
        Contents contents = Inputs(c, images);
        reference->run(c, images, contents);
        return contents;
    }
    if (c.workgroups != 1) {
        why = "several workgroups and no reference";
        return std::nullopt;
    }
    auto buffers = EvaluateBuffers(c, program, subgroup, why);
    if (!buffers) {
        return std::nullopt;
    }
    if (!images.empty()) {
        why = "the evaluator has no image model and the shader no reference";
        return std::nullopt;
    }
    return Contents{std::move(*buffers), {}};
}

// The first word where two byte ranges differ; empty when none.
std::string FirstMismatch(std::string_view what, u32 index, std::span<const u8> actual,
                          std::span<const u8> expected) {
    for (u32 w = 0; w + 4 <= expected.size(); w += 4) {
        u32 a, e;
        std::memcpy(&a, actual.data() + w, 4);
        std::memcpy(&e, expected.data() + w, 4);
        if (a != e) {
            return fmt::format("{} {} byte {}: lavapipe {:#x}, expected {:#x}", what, index, w, a,
                               e);
        }
    }
    return {};
}

// The device's resources for one dispatch, at the bindings the back end
// gave them: buffers first, then images.
struct DeviceResources {
    std::vector<TestSupport::VkTestBinding> binds;
    std::vector<const TestSupport::VkTestImage*> images;
};

DeviceResources Upload(TestSupport::VulkanHarness& harness, const Corpus::Case& c,
                       const Contents& inputs, std::span<const GuestImage> images) {
    DeviceResources out;
    for (u32 i = 0; i < inputs.buffers.size(); ++i) {
        auto& buffer = harness.CreateBuffer(inputs.buffers[i].size());
        std::ranges::copy(inputs.buffers[i], buffer.As<u8>().begin());
        out.binds.push_back({.binding = i, .buffer = &buffer});
    }
    for (u32 i = 0; i < images.size(); ++i) {
        auto& image =
            harness.CreateImage(images[i].width, images[i].height, images[i].format->format);
        harness.WriteImage(image, std::as_bytes(std::span{inputs.images[i]}));
        const auto type = c.info.images[i].is_written ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                                      : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        out.binds.push_back({.binding = u32(out.binds.size()), .type = type, .image = &image});
        out.images.push_back(&image);
    }
    return out;
}

// The first word where the device and the expectation differ; empty when none.
std::string FirstMismatch(TestSupport::VulkanHarness& harness, const DeviceResources& device,
                          const Contents& expected) {
    for (u32 i = 0; i < expected.buffers.size(); ++i) {
        const auto mismatch =
            FirstMismatch("buffer", i, device.binds[i].buffer->As<u8>(), expected.buffers[i]);
        if (!mismatch.empty()) {
            return mismatch;
        }
    }
    for (u32 i = 0; i < expected.images.size(); ++i) {
        const auto mismatch =
            FirstMismatch("image", i, harness.ReadImage(*device.images[i]), expected.images[i]);
        if (!mismatch.empty()) {
            return mismatch;
        }
    }
    return {};
}

class CorpusOnLavapipe : public TestSupport::HarnessSuite {};

TEST_F(CorpusOnLavapipe, ComputeShadersMatchTheEvaluator) {
    const Profile profile = DeviceProfile(harness);
    u32 compared = 0;
    std::vector<std::string_view> compared_names;
    std::string not_evaluated;
    std::vector<std::pair<const Corpus::Entry*, InputRange>> runs;
    for (const InputRange range : {InputRange::Small, InputRange::Whole}) {
        for (const Corpus::Entry& entry : Corpus::Entries()) {
            runs.emplace_back(&entry, range);
        }
    }
    for (const auto& [entry_at, range] : runs) {
        const Corpus::Entry& entry = *entry_at;
        if (entry.sw_stage != SwStage::Compute) {
            continue;
        }
        const auto small_only = std::ranges::find(
            SMALL_INPUTS_ONLY, entry.name, &std::pair<std::string_view, std::string_view>::first);
        if (range == InputRange::Whole && small_only != std::end(SMALL_INPUTS_ONLY)) {
            not_evaluated +=
                fmt::format("{} over the whole range ({}); ", entry.name, small_only->second);
            continue;
        }
        SCOPED_TRACE(fmt::format("{} with {} inputs", entry.name,
                                 range == InputRange::Small ? "small" : "whole-range"));
        Corpus::Case c{entry};
        c.profile = profile;
        IR::Program program = c.Translate();
        if (!c.info.samplers.empty()) {
            not_evaluated += fmt::format("{} (samplers are not bound here); ", entry.name);
            continue;
        }
        // What a register read before any write holds is the device's
        // choice, so no compared shader may read one.
        const std::string_view undefined = FirstUndefined(program);
        EXPECT_TRUE(undefined.empty()) << "reads a register before writing it: " << undefined;
        FillInputs(c, range);
        std::string why;
        const auto images = GuestImages(c, why);
        if (!images) {
            not_evaluated += fmt::format("{} ({}); ", entry.name, why);
            continue;
        }
        const Contents inputs = Inputs(c, *images);
        const auto expected = Expected(c, program, profile.subgroup_size, *images, why);
        Bindings bindings;
        std::vector<u32> words = EmitSPIRV(c.profile, c.runtime_info, program, bindings);
        ASSERT_EQ(TestSupport::ValidateSpirv(words), "");
        if (!DeclareStorageFormats(*harness, c, *images, words)) {
            not_evaluated += fmt::format("{} (storage images of several formats); ", entry.name);
            continue;
        }
        ASSERT_EQ(TestSupport::ValidateSpirv(words), "") << TestSupport::DisassembleSpirv(words);

        const DeviceResources device = Upload(*harness, c, inputs, *images);
        ASSERT_EQ(device.binds.size(), bindings.unified);
        const PushData push{};
        harness->Dispatch(words, device.binds, std::as_bytes(std::span{&push, 1}), c.workgroups);
        if (!expected) {
            not_evaluated += fmt::format("{} ({}); ", entry.name, why);
            continue;
        }
        // Corpus shaders write every register before reading it, so each
        // word they leave is defined and any difference is a fault.
        const auto mismatch = FirstMismatch(*harness, device, *expected);
        EXPECT_EQ(mismatch, "") << entry.name;
        ++compared;
        compared_names.push_back(entry.name);
    }
    std::printf("compared %u compute shaders; not evaluated: %s\n", compared,
                not_evaluated.empty() ? "none" : not_evaluated.c_str());
    EXPECT_GT(compared, 0u);
    for (const Reference& reference : REFERENCES) {
        EXPECT_TRUE(std::ranges::find(compared_names, reference.name) != compared_names.end())
            << reference.name << " has a reference but was not compared";
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

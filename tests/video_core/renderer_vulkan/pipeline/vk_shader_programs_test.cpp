// Shader programs on lavapipe: corpus shaders compiled into permutations and
// served again, the binding counters, the dump and patch files, the
// draw-preparation worker path, and the resource binding of a pipeline.
// Validation is on; every dumped module must pass spirv-val.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <array>
#include <bit>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/path_util.h"
#include "tests/shader_recompiler/corpus/corpus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/spirv_check.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/pipeline/pipeline_test_shaders.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_resource_pool.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

namespace fs = std::filesystem;
using namespace Vulkan;
using Shader::HwStage;
using Shader::SwStage;
using Shader::Backend::Bindings;

// One corpus stage as a draw presents it: its code behind a synthetic
// program hash.
struct Stage {
    // The corpus entry is copied, so a test can edit the code or user data here without changing
    // it for later tests. The result of the lookup is dereferenced unchecked, so the name must
    // exist in the corpus.
    explicit Stage(std::string_view name, u64 hash_) : c{*Corpus::Find(name)}, hash{hash_} {}
    // The result points into this stage: a span over its user data and the raw address of its
    // code. The stage must therefore outlive the request, and an edit made between two requests is
    // seen by the second one, because the parameters are built anew on each call.
    ShaderParams Params() const {
        return {std::span<const u32>{c.user_data}, reinterpret_cast<u64>(c.code.data()),
                u32(c.code.size()), hash};
    }
    Corpus::Case c;
    u64 hash;
};

// Every test gets its own program store and its own shader folder, so permutation numbers start at
// 0 and dumps or patches of one test are not visible to the next. The compile counter and the
// environment switch belong to the process and carry over.
class ShaderProgramsTest : public TestSupport::VulkanInstanceTest {
protected:
    // Dumps on, before the switch is first read in this process.
    static void SetUpTestSuite() { setenv("TARVEX_DUMP_SHADERS", "1", 1); }
    // The shader directory is redirected before any program is requested, so that dumps land in,
    // and patches come from, the temporary folder that Dump looks in.
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, shader_root.path());
        profile = BuildProfile(Shared(), 16, nullptr);
        programs = std::make_unique<ShaderPrograms>(Shared().GetDevice(), profile);
    }
    // The programs are released here, while the base fixture is still set up. Left to the
    // destructor, they would go only after the base TearDown had run.
    void TearDown() override {
        programs.reset();
        VulkanInstanceTest::TearDown();
    }

    // Requests one stage the way a draw does. The counters in bindings are both input and output:
    // passing the same object for a pixel and then a vertex stage makes the second start where the
    // first ended. A null context takes the ordinary path, which may compile; a non-null one takes
    // the worker path, which reports failure through that context.
    StageProgram Get(Stage& stage, Bindings& bindings, const void* context = nullptr) {
        const SwStage sw = stage.c.entry.sw_stage;
        selection.runtime_infos[std::size_t(sw)] = stage.c.runtime_info;
        selection.prepared_context = context;
        return programs->GetProgram(selection, stage.c.entry.hw_stage, sw, stage.Params(),
                                    bindings);
    }
    // The path a dump is expected at, where n is the permutation number. Hash 0x12c0b1e5a7 of a
    // vertex program with n = 0 and extension "spv" gives dumps/vs_0x00000012c0b1e5a7_0.spv.
    fs::path Dump(HwStage hw, u64 hash, u64 n, std::string_view ext) const {
        return shader_root.path() / "dumps" /
               fmt::format("{}.{}", ShaderPrograms::GetShaderName(hw, hash, n), ext);
    }
    // Reads whole words: a trailing remainder of one to three bytes is dropped by the division. A
    // missing file makes file_size throw, so the calling test fails instead of comparing an empty
    // list.
    static std::vector<u32> ReadWords(const fs::path& file) {
        std::ifstream in{file, std::ios::binary};
        std::vector<u32> words(fs::file_size(file) / 4);
        in.read(reinterpret_cast<char*>(words.data()), std::streamsize(words.size() * 4));
        return words;
    }
    // An empty message list means the module is valid. The expectation in here prints the
    // validator's messages, while the returned flag lets the caller add which shader it was.
    static bool Validates(const fs::path& spv) {
        const std::string messages = TestSupport::ValidateSpirv(ReadWords(spv));
        EXPECT_EQ(messages, "") << spv;
        return messages.empty();
    }

    TestSupport::TempDir shader_root;
    Shader::Profile profile{};
    std::unique_ptr<ShaderPrograms> programs;
    // Shared by all requests of a test: the runtime information of an earlier stage stays in its
    // slot when another stage is requested, as it would for the stages of one draw.
    PipelineSelection selection;
};

TEST_F(ShaderProgramsTest, FirstRequestCompilesThenTheSameSpecializationIsServed) {
    Stage ps{"ps_texture", 0x2345'6789};
    // The counter is global to the process and other tests advance it too, so the checks compare
    // against this starting value and not against zero or one.
    const u64 compiles = g_port_compiles.load();
    Bindings first{};
    const StageProgram a = Get(ps, first);
    ASSERT_TRUE(a.module);
    EXPECT_EQ(a.stage_key, StageKey(ps.hash, 0));
    EXPECT_EQ(g_port_compiles.load(), compiles + 1);
    EXPECT_TRUE(selection.program_recorded);
    for (const char* ext : {"bin", "spv"}) {
        EXPECT_TRUE(fs::is_regular_file(Dump(HwStage::fs, ps.hash, 0, ext))) << ext;
    }
    EXPECT_TRUE(Validates(Dump(HwStage::fs, ps.hash, 0, "spv")));
    EXPECT_EQ(ReadWords(Dump(HwStage::fs, ps.hash, 0, "bin")), ps.c.code) << "raw GCN";

    Bindings second{};
    const StageProgram b = Get(ps, second);
    EXPECT_EQ(b.module, a.module);
    EXPECT_EQ(b.stage_key, a.stage_key);
    EXPECT_EQ(g_port_compiles.load(), compiles + 1) << "served without compiling";
    EXPECT_EQ(second.unified, first.unified);
    EXPECT_EQ(second.buffer, first.buffer);
    // Without this, the two comparisons above would also hold if neither request had moved the
    // counters at all.
    EXPECT_GT(first.unified, 0u);
}

TEST_F(ShaderProgramsTest, AChangedDescriptorMakesPermutationOne) {
    Stage ps{"ps_texture", 0x3456'789A};
    Bindings bindings{};
    const StageProgram a = Get(ps, bindings);
    ASSERT_TRUE(a.module);
    // The texture's number format becomes an unsigned integer one.
    ps.c.user_data[4 + 1] |= 4u << 26;
    // The counters are reset so that both requests start from the same bindings and the changed
    // descriptor is what sets them apart.
    bindings = {};
    const StageProgram b = Get(ps, bindings);
    ASSERT_TRUE(b.module);
    Program* program = programs->FindProgram(ps.hash);
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->modules.size(), 2u);
    EXPECT_NE(b.module, a.module);
    // The key carries the pipeline permutation, not the raw slot number. Slot 1 would answer 0 if
    // it were interchangeable with slot 0, so the expected value is asked of the program instead
    // of being written as 1.
    EXPECT_EQ(b.stage_key, StageKey(ps.hash, program->StagePipelinePermutation(1)));
    EXPECT_NE(StageKey(ps.hash, 1), StageKey(ps.hash, 0));
    EXPECT_TRUE(fs::is_regular_file(Dump(HwStage::fs, ps.hash, 1, "spv")));
    EXPECT_TRUE(Validates(Dump(HwStage::fs, ps.hash, 1, "spv")));
}

// A vertex and a pixel stage of one pipeline: serving them from existing
// permutations moves the counters exactly as compiling them did.
TEST_F(ShaderProgramsTest, ServingAdvancesTheBindingsAsCompiling) {
    // Each pair runs pixel stage first and vertex stage second on one set of counters, then
    // repeats the sequence from zero. Comparing after each stage, and not just at the end, shows
    // which of the two advanced differently when served.
    for (const auto& [vs_name, ps_name] :
         {std::pair{"vs_passthrough", "ps_texture"}, std::pair{"vs_fetch", "ps_lit_long"},
          std::pair{"vs_fetch_params", "ps_two_targets"}}) {
        Stage ps{ps_name, std::hash<std::string_view>{}(ps_name)};
        Stage vs{vs_name, std::hash<std::string_view>{}(vs_name)};
        Bindings compiled{};
        ASSERT_TRUE(Get(ps, compiled).module) << ps_name;
        // A snapshot taken before the vertex stage moves the same counters on; it is what the
        // served pixel stage has to reach on its own.
        const Bindings after_ps = compiled;
        ASSERT_TRUE(Get(vs, compiled).module) << vs_name;
        Bindings served{};
        ASSERT_TRUE(Get(ps, served).module);
        EXPECT_EQ(served.unified, after_ps.unified) << ps_name;
        EXPECT_EQ(served.buffer, after_ps.buffer) << ps_name;
        ASSERT_TRUE(Get(vs, served).module);
        EXPECT_EQ(served.unified, compiled.unified) << vs_name;
        EXPECT_EQ(served.buffer, compiled.buffer) << vs_name;
        EXPECT_TRUE(Validates(Dump(HwStage::vs, vs.hash, 0, "spv"))) << vs_name;
        EXPECT_TRUE(Validates(Dump(HwStage::fs, ps.hash, 0, "spv"))) << ps_name;
    }
}

// llvm-mc -arch=amdgcn -mcpu=bonaire of a pixel stage that stores into its
// T# (s[4:11]) at a level chosen at run time; lavapipe has no image stores
// with a level, so the image is bound once per level:
//   v_cvt_u32_f32 v2, v0; v_cvt_u32_f32 v3, v1; v_and_b32 v4, 3, v2
//   v_mov_b32 v5, 1.0; v_mov_b32 v6, 0; v_mov_b32 v7, 0; v_mov_b32 v8, 1.0
//   image_store_mip v[5:8], v[2:4], s[4:11] dmask:0xf unorm glc
//   exp mrt0 v5, v6, v7, v8 done vm
constexpr u32 kStoreMipWords[] = {0xbeeb03ff, 0x00003002, 0xbefc0300, 0x7e040f00, 0x7e060f01,
                                  0x36080483, 0x7e0a02f2, 0x7e0c0280, 0x7e0e0280, 0x7e1002f2,
                                  0xf0243f00, 0x00010502, 0xf800180f, 0x08070605, 0xbf810000};

// An image bound once per mip level (four levels) moves the counter by four
// whether the stage is compiled or served, so the vertex stage after it
// starts at the same binding.
TEST_F(ShaderProgramsTest, MipFallbackImageCountsItsLevels) {
    Stage ps{"ps_texture", 0x89AB'CDEF};
    // Only the code is replaced. The user data of the texture shader is kept, because it already
    // holds a T# in words 4 to 11, where the new code expects its image.
    ps.c.code.assign(std::begin(kStoreMipWords), std::end(kStoreMipWords));
    // Word 3 of the T# is word 7 of the user data. With levels 0 to 3 the image needs four
    // bindings, which is the number checked below.
    ps.c.user_data[4 + 3] |= 3u << 16; // last level 3
    Stage vs{"vs_passthrough", 0x9ABC'DEF0};
    Bindings compiled{};
    ASSERT_TRUE(Get(ps, compiled).module);
    const Shader::Info& info = programs->FindProgram(ps.hash)->info;
    ASSERT_EQ(info.images.size(), 1u);
    EXPECT_EQ(info.images[0].mip_mode, Shader::MipMode::Dynamic);
    EXPECT_EQ(info.images[0].NumBindings(info), 4u);
    // The one image contributes 4 here and not 1. If serving counted it once, the vertex stage
    // after it would start three bindings too early and no longer match its compiled module.
    EXPECT_EQ(compiled.unified, info.buffers.size() + 4 + info.samplers.size());
    const Bindings after_ps = compiled;
    ASSERT_TRUE(Get(vs, compiled).module);
    Bindings served{};
    ASSERT_TRUE(Get(ps, served).module);
    EXPECT_EQ(served.unified, after_ps.unified);
    ASSERT_TRUE(Get(vs, served).module);
    EXPECT_EQ(served.unified, compiled.unified);
    EXPECT_EQ(served.buffer, compiled.buffer);
    EXPECT_TRUE(Validates(Dump(HwStage::fs, ps.hash, 0, "spv")));
}

// A patch file is read and never applied: the module still comes from the
// emitted SPIR-V, which the driver accepts.
TEST_F(ShaderProgramsTest, PatchIsReadButNotApplied) {
    Stage vs{"vs_passthrough", 0x4567'89AB};
    const fs::path folder = shader_root.path() / "patch";
    fs::create_directories(folder);
    const std::string name = ShaderPrograms::GetShaderName(HwStage::vs, vs.hash, 0);
    // Both streams are temporaries, closed at the end of their statement, so the contents are on
    // disk before the patches are looked up. The contents are deliberately no SPIR-V: a module
    // made from them could not pass for the emitted one.
    std::ofstream{folder / (name + ".spv"), std::ios::binary} << "garbage!!";
    std::ofstream{folder / (name + ".bin"), std::ios::binary} << "ab";
    const auto patch = ShaderPrograms::GetShaderPatch(vs.hash, HwStage::vs, 0, "spv");
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(patch->size(), 2u) << "nine bytes give two words";
    const auto short_patch = ShaderPrograms::GetShaderPatch(vs.hash, HwStage::vs, 0, "bin");
    // Two bytes hold no whole word, so the patch is present but empty. That is a different answer
    // from a file that does not exist, which the lookup of permutation 1 below gives as no value.
    ASSERT_TRUE(short_patch.has_value());
    EXPECT_TRUE(short_patch->empty());
    EXPECT_FALSE(ShaderPrograms::GetShaderPatch(vs.hash, HwStage::vs, 1, "spv").has_value());
    Bindings bindings{};
    EXPECT_TRUE(Get(vs, bindings).module);
    EXPECT_TRUE(Validates(Dump(HwStage::vs, vs.hash, 0, "spv")));
}

// Three worker requests: for an unknown program, for one compiled beforehand, and for a face
// shader. A refusal shows as a failed context and an empty result, so callers have to check before
// using the module.
TEST_F(ShaderProgramsTest, WorkerServesOnlyWhatExists) {
    Stage ps{"ps_texture", 0x5678'9ABC};
    PreparedDrawContext unknown;
    Bindings bindings{};
    const StageProgram none = Get(ps, bindings, &unknown);
    EXPECT_EQ(none.info, nullptr);
    EXPECT_TRUE(unknown.failed);
    EXPECT_EQ(programs->ProgramCount(), 0u) << "the worker creates no program";

    Bindings compiled{};
    // Requested without a context first, so that the permutation exists by the time the worker
    // asks for it.
    const StageProgram made = Get(ps, compiled);
    PreparedDrawContext context;
    Bindings served{};
    const StageProgram worker = Get(ps, served, &context);
    EXPECT_FALSE(context.failed);
    EXPECT_EQ(worker.module, made.module);
    EXPECT_EQ(worker.stage_key, made.stage_key);
    EXPECT_NE(worker.info, made.info) << "a private copy";
    EXPECT_EQ(context.num_stages, 1u);
    EXPECT_EQ(served.unified, compiled.unified);

    // A face shader is left to the command-processor thread.
    Stage face{"ps_texture", 0x39E98E7C};
    Bindings face_bindings{};
    // The program is compiled first, so the refusal below cannot come from a missing permutation.
    // The code is the same texture shader the worker served above; the hash is what differs.
    ASSERT_TRUE(Get(face, face_bindings).module);
    PreparedDrawContext face_context;
    EXPECT_FALSE(Get(face, face_bindings, &face_context).module);
    EXPECT_TRUE(face_context.failed);
}

// The worker's resource table now lies on an unreadable page: the worker
// reads it as zeros without a fault and without a recovery point. Null
// descriptors match any stored ones (a record count of 0 is not compared),
// so the stage is served with the table's entries empty.
TEST_F(ShaderProgramsTest, WorkerReadsAnUnreadableTableAsZeros) {
    Stage cs{"cs_srt_nested", 0x6789'ABCD};
    Bindings bindings{};
    ASSERT_TRUE(Get(cs, bindings).module);
    // The page is mapped but has no access rights, so the address stays reserved and any plain
    // load from it would fault. An arbitrary number might happen to point at readable memory.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    cs.c.SetPointer(0, reinterpret_cast<u64>(page));
    PreparedDrawContext context;
    Bindings served{};
    const StageProgram result = Get(cs, served, &context);
    // Unmapped before the assertions, since a failing ASSERT returns from the test at once and
    // would leave the page behind.
    munmap(page, 4096);
    ASSERT_FALSE(context.failed);
    EXPECT_TRUE(result.module);
    ASSERT_EQ(context.num_stages, 1u);
    const std::vector<u32>& flat = context.stages[0].flat_user_data;
    // The zero check starts at word 16, past the words in front of the table's entries. all_of is
    // true for an empty range, so the size has to be proved greater than 16 first.
    ASSERT_GT(flat.size(), 16u);
    EXPECT_TRUE(std::all_of(flat.begin() + 16, flat.end(), [](u32 w) { return w == 0; }));
    EXPECT_EQ(served.unified, bindings.unified);
}

// The replacement words are the module's own dump, so they are valid SPIR-V and a success depends
// only on finding the old handle. The program's slot must then hold the new module. A null handle
// matches no slot here and gives back a null module with a false flag.
TEST_F(ShaderProgramsTest, ReplaceShaderSwapsEveryUse) {
    Stage vs{"vs_passthrough", 0x789A'BCDE};
    Bindings bindings{};
    const StageProgram a = Get(vs, bindings);
    ASSERT_TRUE(a.module);
    const std::vector<u32> words = ReadWords(Dump(HwStage::vs, vs.hash, 0, "spv"));
    const auto [module, replaced] = programs->ReplaceShader(a.module, words);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(programs->FindProgram(vs.hash)->modules[0].module, module);
    const auto [none, again] = programs->ReplaceShader(vk::ShaderModule{}, words);
    EXPECT_FALSE(again);
    EXPECT_FALSE(none);
}

// A geometry stage's copy shader, the program at the vertex stage's
// address, is dumped when the stage's runtime information is built: named
// as a vertex program of permutation 0 with the extension "copy.bin".
TEST_F(ShaderProgramsTest, AGeometryStagesCopyShaderIsDumped) {
    // Stands in for the program store: it hands out the same trailer for whatever address is
    // asked, and its GetProgram returns an empty result because this test requests no program.
    struct CopyProgram final : ProgramSource {
        StageProgram GetProgram(PipelineSelection&, HwStage, SwStage, const ShaderParams&,
                                Bindings&) override {
            return {};
        }
        const AmdGpu::ShaderBinaryTrailer* FindBinaryInfo(u64) override { return &trailer; }
        AmdGpu::ShaderBinaryTrailer trailer{};
    };
    // Wider than 32 bits on purpose: the trailer stores it as low word 0xC0B1E5A7 and high word
    // 0x12, so losing either half would show in the hash and in the file name.
    constexpr u64 Hash = 0x0000'0012'C0B1'E5A7ull;
    // Program addresses are 256-byte aligned.
    alignas(256) std::array<u32, 48> code{};
    // Every word is different, so a dump that is shifted, reordered or cut short cannot compare
    // equal.
    for (u32 i = 0; i < code.size(); ++i) {
        code[i] = 0xBF800000u + i;
    }
    CopyProgram source;
    // The length field starts at bit 10: 48 words give 48 << 10 = 0xC000, and the dump read back
    // below must have exactly those 48 words.
    source.trailer.length_word = u32(code.size()) << 10;
    source.trailer.hash_lo = u32(Hash);
    source.trailer.hash_hi = u32(Hash >> 32);
    const auto regs = std::make_unique<AmdGpu::Regs>();
    // The address is split over two registers without its low eight bits, which is why the array
    // needs its alignment. For example, 0x7F1234567800 gives 0x12345678 in the low register and
    // 0x7F in the high one.
    const u64 at = reinterpret_cast<u64>(code.data());
    regs->reg_array[0x2C48] = u32(at >> 8); // SPI_SHADER_PGM_LO_VS
    regs->reg_array[0x2C49] = u32(at >> 40);
    PipelineSelection geometry;
    geometry.regs = regs.get();
    GraphicsKeyBuilder builder{GraphicsKeyDevice{}, source};
    // Building the runtime information is itself what writes the dump; no shader is compiled or
    // requested for it.
    const Shader::RuntimeInfo& info =
        builder.BuildRuntimeInfo(geometry, HwStage::gs, SwStage::Geometry);
    EXPECT_EQ(info.hw.gs_info.copy_shader_hash, Hash);
    const fs::path dump = Dump(HwStage::vs, Hash, 0, "copy.bin");
    ASSERT_TRUE(fs::is_regular_file(dump)) << dump;
    EXPECT_EQ(dump.filename(), "vs_0x00000012c0b1e5a7_0.copy.bin");
    EXPECT_EQ(ReadWords(dump), std::vector<u32>(code.begin(), code.end()));
}

// A storage buffer in host-visible memory.
struct StorageBuffer {
    // The memory stays mapped for the object's whole life, so a test can read value directly, but
    // only after the scheduler has finished the work that writes it. The first word starts at
    // zero, which lets an untouched buffer be told from a written one.
    StorageBuffer(const Instance& instance) {
        const vk::Device device = instance.GetDevice();
        buffer = device.createBufferUnique({{}, 64, vk::BufferUsageFlagBits::eStorageBuffer});
        const auto req = device.getBufferMemoryRequirements(*buffer);
        memory = device.allocateMemoryUnique(
            {req.size, SchedulerTesting::HostVisibleType(instance, req.memoryTypeBits)});
        device.bindBufferMemory(*buffer, *memory, 0);
        value = static_cast<u32*>(device.mapMemory(*memory, 0, 64));
        *value = 0;
    }
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    u32* value = nullptr;
};

// A compute pipeline that stores its first push-constant word into the
// buffer at binding 0.
class StorePipeline : public Pipeline {
public:
    StorePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& heap,
                  const Shader::Profile& profile, bool push_descriptors)
        : Pipeline{instance, scheduler, heap, profile, true, 80} {
        const vk::Device device = instance.GetDevice();
        // This flag and the layout flag below have to agree. Vulkan does not allow a set to be
        // allocated from a pool with a push-descriptor layout, nor descriptors to be pushed into a
        // layout created without the flag.
        uses_push_descriptors = push_descriptors;
        const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                     vk::ShaderStageFlagBits::eCompute};
        vk::DescriptorSetLayoutCreateInfo set_info{{}, binding};
        if (push_descriptors) {
            set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
        }
        desc_set_layout = device.createDescriptorSetLayoutUnique(set_info);
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, 80};
        pipeline_layout = device.createPipelineLayoutUnique({{}, *desc_set_layout, range});
        const vk::ShaderModule module = CompileSPV(PipelineTestShaders::kStoreWords, device);
        vk::ComputePipelineCreateInfo info{};
        info.stage = {{}, vk::ShaderStageFlagBits::eCompute, module, "main"};
        info.layout = *pipeline_layout;
        pipeline = device.createComputePipelineUnique({}, info).value;
        // A shader module is needed only while the pipeline is created, so it can go right after.
        device.destroyShaderModule(module);
        // The base class is given the address of a member, so this object must stay where it was
        // constructed. The hash set below is what the debug string prints for the stage.
        stages[std::size_t(SwStage::Compute)] = &compute_info;
        compute_info.hw_stage = HwStage::cs;
        compute_info.pgm_hash = 0xC0FFEE;
    }
    // Names a vertex and a fragment stage instead of the compute one.
    void UseGraphicsStages(const Shader::Info* vertex, const Shader::Info* fragment) {
        // Clears the compute slot too, so the debug string lists just the two new stages. The
        // pointers are stored as they are, so both infos must outlive their use by the pipeline.
        stages = {};
        stages[std::size_t(SwStage::Vertex)] = vertex;
        stages[std::size_t(SwStage::Fragment)] = fragment;
    }
    Shader::Info compute_info;
};

class BindResources : public SchedulerTesting::SchedulerTest {
protected:
    // The integer's bits are placed in a float field unchanged, because the shader stores the raw
    // word. A numeric conversion of 42 would instead arrive in the buffer as 0x42280000.
    static Shader::PushData Push(u32 value) {
        Shader::PushData push{};
        push.xoffset = std::bit_cast<f32>(value);
        return push;
    }
    // Holds a pointer to the caller's buffer info and leaves the destination set null; on the heap
    // path BindResources fills that set in.
    static vk::WriteDescriptorSet Write(const vk::DescriptorBufferInfo* info) {
        vk::WriteDescriptorSet write{};
        write.dstBinding = 0;
        write.descriptorCount = 1;
        write.descriptorType = vk::DescriptorType::eStorageBuffer;
        write.pBufferInfo = info;
        return write;
    }
    // Records only the pipeline bind; the tests record the dispatch themselves after
    // BindResources. The handle is captured by value because the command may run later than this
    // call.
    void Dispatch(Scheduler& scheduler, const Pipeline& pipeline) {
        scheduler.Record([handle = pipeline.Handle()](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        });
    }
};

TEST_F(BindResources, DeferredCopiesSurviveCallerMutation) {
    auto scheduler = Make(true);
    // The test depends on deferral: in direct mode the commands would already have been recorded
    // before the arrays change, and surviving the change would prove nothing.
    ASSERT_FALSE(scheduler->InDirectMode());
    const Shader::Profile profile = BuildProfile(Shared(), 16, nullptr);
    DescriptorHeap heap{Shared(), &scheduler->GetMasterSemaphore(),
                        std::array{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}},
                        64};
    StorePipeline pipeline{Shared(), *scheduler, heap, profile, true};
    StorageBuffer target{Shared()};
    StorageBuffer other{Shared()};
    vk::DescriptorBufferInfo info{*target.buffer, 0, 64};
    std::vector<vk::WriteDescriptorSet> writes{Write(&info)};

    Dispatch(*scheduler, pipeline);
    pipeline.BindResources(writes, Push(42));
    ASSERT_FALSE(scheduler->InDirectMode()) << "the update was deferred";
    // The caller reuses its arrays at once.
    info.buffer = *other.buffer;
    // If the deferred command still read the caller's arrays, it would now see the other buffer,
    // binding 7 and a count of zero. The value 42 in the first buffer shows that it works from
    // copies of both the writes and the buffer info.
    writes[0].dstBinding = 7;
    writes[0].descriptorCount = 0;
    scheduler->Record([](vk::CommandBuffer cmdbuf) { cmdbuf.dispatch(1, 1, 1); });
    scheduler->Finish();
    EXPECT_EQ(*target.value, 42u);
    EXPECT_EQ(*other.value, 0u);
}

// Through the heap each call takes its own set, updated before its bind.
TEST_F(BindResources, HeapSetsPerCall) {
    auto scheduler = Make(true);
    const Shader::Profile profile = BuildProfile(Shared(), 16, nullptr);
    DescriptorHeap heap{Shared(), &scheduler->GetMasterSemaphore(),
                        std::array{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}},
                        64};
    StorePipeline pipeline{Shared(), *scheduler, heap, profile, false};
    StorageBuffer first{Shared()};
    StorageBuffer second{Shared()};
    // Both dispatches are recorded before the one Finish, and the info and writes of each round
    // are gone by then. Had the two calls shared a set, the second update would have redirected
    // the first dispatch as well, and the first buffer would not hold 7.
    for (const auto& [buffer, value] : {std::pair{&first, 7u}, std::pair{&second, 9u}}) {
        const vk::DescriptorBufferInfo info{*buffer->buffer, 0, 64};
        std::vector<vk::WriteDescriptorSet> writes{Write(&info)};
        Dispatch(*scheduler, pipeline);
        pipeline.BindResources(writes, Push(value));
        EXPECT_TRUE(writes[0].dstSet) << "the set is stored in the writes";
        scheduler->Record([](vk::CommandBuffer cmdbuf) { cmdbuf.dispatch(1, 1, 1); });
    }
    scheduler->Finish();
    EXPECT_EQ(*first.value, 7u);
    EXPECT_EQ(*second.value, 9u);
    EXPECT_EQ(pipeline.GetDebugString(), "cs_0x0000000000c0ffee");
    Shader::Info vs;
    vs.hw_stage = HwStage::vs;
    vs.pgm_hash = 0x418001F4;
    Shader::Info fs;
    fs.hw_stage = HwStage::fs;
    fs.pgm_hash = 0x39E98E7C;
    pipeline.UseGraphicsStages(&vs, &fs);
    EXPECT_EQ(pipeline.GetDebugString(), "fs_0x0000000039e98e7c,vs_0x00000000418001f4")
        << "stage slot sequence: fragment first";
}

} // namespace

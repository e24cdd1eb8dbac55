// Two starts over one store folder on lavapipe (validation on): the first
// translates and stores, later ones load programs from their metas and
// rebuild the stored pipelines (blocking, background, or on first use)
// without translating anything. Also the warm-up pool and inboxes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "port/port_settings.h"
#include "tests/shader_recompiler/corpus/corpus.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/renderer_vulkan/blocking_cache_env.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_warmup.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"

namespace {

using namespace Vulkan;
using Shader::HwStage;

constexpr u32 PrimTriangleList = 4;
constexpr u32 PrimRectList = 0x11;

using ProgramPlacement::PlacedProgram;

class PipelineWarmupTest : public SchedulerTesting::SchedulerTest {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the corpus places programs where the sanitizer's shadow lies";
#endif
        SchedulerTest::SetUp();
        env.Enter("pipeline warm-up test");
        store()->OpenAt(env.Root() / "store");
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        scheduler = Make(false);
        SetUpRegisters();
    }
    void TearDown() override {
        cache.reset();
        scheduler.reset();
        liverpool.reset();
        store()->Close();
        env.Leave();
        SchedulerTest::TearDown();
    }
    // The files the store holds.
    static std::size_t StoredFiles() {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(store()->Folder())) {
            n += entry.is_regular_file() ? 1 : 0;
        }
        return n;
    }
    static Storage::DataBase* store() {
        return Storage::DataBase::Instance();
    }

    // A fresh pipeline cache: a new start over the same store.
    void Start() {
        cache.reset();
        cache = std::make_unique<PipelineCache>(Shared(), *scheduler, liverpool.get(), 16);
        cache->SetProgramSource(&cache->Programs());
    }
    // Ends a start with every queued write on disk.
    void Stop() {
        cache.reset();
        ASSERT_TRUE(store()->Flush(60'000));
    }

    void Set(u32 index, u32 value) {
        liverpool->regs.reg_array[index] = value;
    }
    void Point(HwStage hw, u64 address) {
        const u32 base = 0x2C08 + 0x40 * u32(hw);
        Set(base, u32(address >> 8));
        Set(base + 1, u32(address >> 40));
        Set(base + 2, 7);
        Set(base + 3, 16 << 1);
    }
    // vs_passthrough and ps_interp_export into one RGBA8 target.
    void SetUpRegisters() {
        Point(HwStage::fs, ps.Address());
        Point(HwStage::vs, vs.Address());
        Set(0xA202, 0xCCu << 16 | 1u << 4);
        Set(0xA08E, 0xF);
        Set(0xA08F, 0xF);
        Set(0xA318, 0x100);
        Set(0xA318 + 1, 512 / 8 - 1);
        Set(0xA318 + 2, 512 * 512 / 64 - 1);
        Set(0xA318 + 4, 10u << 2);
        Set(0xA1C5, 9);
        Set(0xA1B3, 1u << 1);
        Set(0xA1B4, 1u << 1);
        Set(0xA1B6, 2);
        Set(0xA191, 0);
        Set(0xA192, 2);
    }
    // A draw of the primitive; its pipeline (null when skipped) and key.
    const GraphicsPipeline* DrawAs(u32 primitive, GraphicsPipelineKey* key = nullptr) {
        Set(0xC242, primitive);
        const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({});
        if (key != nullptr && pipeline != nullptr) {
            *key = pipeline->GetKey();
        }
        return pipeline;
    }
    // The first start: both draws translated, built and stored.
    void FirstRun() {
        Start();
        EXPECT_FALSE(cache->CheckCacheProfile()) << "nothing stored yet";
        ASSERT_NE(DrawAs(PrimTriangleList, &triangle_key), nullptr);
        ASSERT_NE(DrawAs(PrimRectList, &rect_key), nullptr);
        Stop();
        EXPECT_EQ(store()->CountBlobs(Storage::BlobType::PipelineKey), 2u);
        EXPECT_GE(store()->CountBlobs(Storage::BlobType::ShaderMeta), 3u);
    }
    // Time spent translating guest programs: unchanged when none was.
    static u64 Compiles() {
        return g_port_translate_ns.load();
    }

    TestSupport::BlockingCacheEnv env;
    PlacedProgram ps{"ps_interp_export", 0xF5};
    PlacedProgram vs{"vs_passthrough", 0x75};
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineCache> cache;
    GraphicsPipelineKey triangle_key{};
    GraphicsPipelineKey rect_key{};
};

TEST_F(PipelineWarmupTest, BlockingWarmUpRebuildsStoredPipelinesWithoutTranslating) {
    FirstRun();
    Start();
    const u64 compiles = Compiles();
    u32 last_done = 0, last_total = 0;
    cache->WarmUp([&](u32 done, u32 total) {
        last_done = done;
        last_total = total;
    });
    EXPECT_EQ(last_total, 2u);
    EXPECT_EQ(last_done, 2u);
    EXPECT_EQ(Compiles(), compiles) << "programs come from their metas";
    const GraphicsPipeline* warm_triangle = cache->BuiltGraphics(triangle_key);
    const GraphicsPipeline* warm_rect = cache->BuiltGraphics(rect_key);
    ASSERT_NE(warm_triangle, nullptr);
    ASSERT_NE(warm_rect, nullptr);
    // The game's own lookups find the rebuilt pipelines.
    EXPECT_EQ(DrawAs(PrimTriangleList), warm_triangle);
    EXPECT_EQ(DrawAs(PrimRectList), warm_rect);
    EXPECT_EQ(Compiles(), compiles);
}

TEST_F(PipelineWarmupTest, BackgroundWarmUpPublishesThroughThePump) {
    FirstRun();
    Start();
    const u64 compiles = Compiles();
    const u64 translations = g_port_translations.load();
    const u64 stored_modules = g_port_stored_modules.load();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    const bool ended = SchedulerTesting::WaitFor([&] {
        cache->PumpWarmUp();
        return !cache->WarmUpRunning();
    });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << out;
    EXPECT_EQ(cache->WarmUpState()->published.load(), 2u);
    EXPECT_EQ(cache->WarmUpState()->left_to_game.load(), 0u);
    // The final report and its profile lines, with the reader's figures.
    for (const char* line : {"Pipeline warm-up: 2 of 2 pipelines in ",
                             "Pipeline binary cache: 0 hits, ", "Warm-up profile: reader wall ",
                             "Pipeline binary profile: keys ", "Pipeline build time: "}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // Driver time of graphics pipelines only: never more than their total.
    const std::size_t build_line = out.find("Pipeline build time: ");
    ASSERT_NE(build_line, std::string::npos);
    unsigned built = 0;
    double each = 0, driver = 0, rest = -1;
    ASSERT_EQ(std::sscanf(out.c_str() + build_line,
                          "Pipeline build time: %u graphics pipelines, %lf ms each (driver %lf ms, "
                          "the rest %lf ms)",
                          &built, &each, &driver, &rest),
              4)
        << out;
    EXPECT_GE(built, 2u);
    EXPECT_GE(rest, 0.0) << out;
    const BackgroundWarmup& state = *cache->WarmUpState();
    EXPECT_GE(state.modules.load(), 2u) << "a vertex and a pixel module at least";
    EXPECT_GT(state.shader_io_ns.load(), 0u);
    EXPECT_GT(state.modules_ns.load(), 0u);
    EXPECT_GE(state.entries_ns.load(), state.shader_io_ns.load() + state.modules_ns.load());
    EXPECT_GT(state.build_ns.load(), 0u);
    EXPECT_GT(state.pump_ns, 0u);
    EXPECT_GE(state.pump_ns, state.pump_max_ns);
    EXPECT_EQ(g_port_translations.load(), translations);
    EXPECT_GE(g_port_stored_modules.load(), stored_modules + 2);
    const GraphicsPipeline* warm = cache->BuiltGraphics(rect_key);
    ASSERT_NE(warm, nullptr);
    EXPECT_EQ(DrawAs(PrimRectList), warm);
    EXPECT_NE(DrawAs(PrimTriangleList), nullptr);
    EXPECT_EQ(Compiles(), compiles);
}

// Without a warm-up a program is loaded from its metas on first use and
// its module made from the stored SPIR-V.
TEST_F(PipelineWarmupTest, ProgramsLoadFromMetasOnFirstUse) {
    FirstRun();
    Start();
    const u64 compiles = Compiles();
    EXPECT_TRUE(cache->CheckCacheProfile());
    const GraphicsPipeline* rect = DrawAs(PrimRectList);
    ASSERT_NE(rect, nullptr);
    EXPECT_EQ(rect->GetKey(), rect_key);
    ASSERT_NE(DrawAs(PrimTriangleList), nullptr);
    EXPECT_EQ(Compiles(), compiles);
    const Program* pixel = cache->Programs().FindProgram(0xF5);
    ASSERT_NE(pixel, nullptr);
    EXPECT_EQ(pixel->modules.size(), 2u);
}

// Damaged stored SPIR-V never reaches the driver: the permutation is
// translated again, and the stored record of its pipeline is not loaded.
TEST_F(PipelineWarmupTest, DamagedSpirvIsRefusedAndTranslatedAgain) {
    FirstRun();
    for (const auto& entry : std::filesystem::directory_iterator(store()->Folder())) {
        if (entry.path().extension() == ".spv") {
            std::vector<u32> words;
            const std::string name = entry.path().stem().string();
            store()->Load(Storage::BlobType::ShaderSpirv, name, words);
            ASSERT_GT(words.size(), 8u);
            words[6] = 0xFFFF0000u | (words[6] & 0xFFFF); // a word count past the end
            store()->Save(Storage::BlobType::ShaderSpirv, name, std::move(words));
        }
    }
    ASSERT_TRUE(store()->Flush(60'000));
    Start();
    const u64 compiles = Compiles();
    u32 loaded_total = 0;
    cache->WarmUp([&](u32, u32 total) { loaded_total = total; });
    EXPECT_EQ(cache->BuiltGraphics(rect_key), nullptr);
    EXPECT_NE(DrawAs(PrimRectList), nullptr);
    EXPECT_GT(Compiles(), compiles);
}

// One stored SPIR-V file cut in half: the start after that translates the
// permutation again into its own slot (its meta and module replaced, none
// added), and the start after that is fully warm; the store keeps its size
// all along.
TEST_F(PipelineWarmupTest, AHalfSpirvFileIsReplacedInItsOwnSlot) {
    FirstRun();
    const std::size_t stored = StoredFiles();
    const std::filesystem::path spv = store()->Folder() / (SpirvName(0xF5, 0) + ".spv");
    ASSERT_TRUE(std::filesystem::exists(spv));
    std::filesystem::resize_file(spv, std::filesystem::file_size(spv) / 2);
    std::size_t permutations = 0;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the start that repairs" : "the start after it");
        Start();
        const u64 compiles = Compiles();
        u32 loaded = 0;
        cache->WarmUp([&](u32 done, u32) { loaded = done; });
        ASSERT_NE(DrawAs(PrimTriangleList), nullptr);
        ASSERT_NE(DrawAs(PrimRectList), nullptr);
        const Program* pixel = cache->Programs().FindProgram(0xF5);
        ASSERT_NE(pixel, nullptr);
        if (start == 0) {
            EXPECT_GT(Compiles(), compiles);
            permutations = pixel->modules.size();
        } else {
            EXPECT_EQ(loaded, 2u) << "every stored pipeline warmed";
            EXPECT_EQ(Compiles(), compiles) << "nothing translated";
            EXPECT_EQ(pixel->modules.size(), permutations);
        }
        Stop();
        EXPECT_EQ(StoredFiles(), stored);
        EXPECT_GT(std::filesystem::file_size(spv), Storage::BlobFooterBytes);
    }
}

// A meta cut in half, of the program's first or second permutation: it is
// refused, the permutations after it are still read, and the translation
// that replaces it takes its key; the store keeps its size.
TEST_F(PipelineWarmupTest, ARefusedMetaIsMadeAgainUnderItsOwnKey) {
    FirstRun();
    const std::size_t stored = StoredFiles();
    for (const u64 index : {1, 0}) {
        SCOPED_TRACE(index);
        const std::filesystem::path meta =
            store()->Folder() / (MetaName(StageKey(0xF5, index)) + ".meta");
        ASSERT_TRUE(std::filesystem::exists(meta));
        std::filesystem::resize_file(meta, std::filesystem::file_size(meta) / 2);
        Start();
        cache->WarmUp({});
        ASSERT_NE(DrawAs(PrimTriangleList), nullptr);
        ASSERT_NE(DrawAs(PrimRectList), nullptr);
        const Program* pixel = cache->Programs().FindProgram(0xF5);
        ASSERT_NE(pixel, nullptr);
        EXPECT_EQ(pixel->modules.size(), 2u);
        Stop();
        EXPECT_EQ(StoredFiles(), stored);
        EXPECT_GT(std::filesystem::file_size(meta), Storage::BlobFooterBytes);
    }
}

// A store whose device profile is missing or empty counts as another
// device's: it is emptied rather than trusted.
TEST_F(PipelineWarmupTest, AStoreWithoutItsProfileIsRebuilt) {
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty profile" : "missing profile");
        store()->Clear();
        FirstRun();
        const std::filesystem::path profile = store()->Folder() / "profile.bin";
        ASSERT_TRUE(std::filesystem::exists(profile));
        if (empty) {
            std::filesystem::resize_file(profile, 0);
        } else {
            std::filesystem::remove(profile);
        }
        Start();
        EXPECT_FALSE(cache->CheckCacheProfile());
        Stop();
        EXPECT_EQ(store()->CountBlobs(Storage::BlobType::PipelineKey), 0u);
        EXPECT_EQ(store()->CountBlobs(Storage::BlobType::ShaderMeta), 0u);
        EXPECT_GT(std::filesystem::file_size(profile), 0u);
        Start();
        EXPECT_TRUE(cache->CheckCacheProfile());
        Stop();
    }
}

// A meta whose checksum holds but whose content does not read is named by
// its file and its key.
TEST_F(PipelineWarmupTest, ADamagedMetaIsNamedByItsFileAndKey) {
    FirstRun();
    const std::string name = MetaName(StageKey(0xF5, 0));
    std::vector<u8> bytes;
    store()->Load(Storage::BlobType::ShaderMeta, name, bytes);
    ASSERT_GT(bytes.size(), 200u);
    bytes.resize(200); // inside the information head
    store()->Save(Storage::BlobType::ShaderMeta, name, std::move(bytes));
    ASSERT_TRUE(store()->Flush(60'000));
    const u32 reported = DamagedMetaCount();
    Start();
    testing::internal::CaptureStdout();
    cache->WarmUp({});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GT(DamagedMetaCount(), reported);
    if (reported < 8) {
        const std::string file = (store()->Folder() / (name + ".meta")).string();
        EXPECT_NE(out.find("Shader cache: damaged meta " + file + " (key " + name + ") skipped ("),
                  std::string::npos)
            << out;
    }
    EXPECT_NE(DrawAs(PrimRectList), nullptr);
}

// A changed profile empties the store: nothing of another device is used.
TEST_F(PipelineWarmupTest, AnotherProfileEmptiesTheStore) {
    FirstRun();
    std::vector<u8> profile(70, 0);
    store()->Save(Storage::BlobType::ShaderProfile, "profile", std::move(profile));
    ASSERT_TRUE(store()->Flush(60'000));
    Start();
    EXPECT_FALSE(cache->CheckCacheProfile());
    ASSERT_TRUE(store()->Flush(60'000));
    EXPECT_EQ(store()->CountBlobs(Storage::BlobType::PipelineKey), 0u);
    EXPECT_TRUE(cache->CheckCacheProfile()) << "the current profile was saved";
}

// The hot list names the pipelines used; the next start warms them. A folder
// in the list's place is moved aside first.
TEST_F(PipelineWarmupTest, HotListNamesUsedPipelinesAndWarmsThem) {
    FirstRun();
    Start();
    ASSERT_TRUE(cache->CheckCacheProfile());
    std::filesystem::create_directories(store()->Folder() / "hot_pipelines.txt" / "inside");
    cache->StartHotWarmUp();
    EXPECT_TRUE(std::filesystem::is_directory(store()->Folder() / "hot_pipelines.txt.bad"));
    ASSERT_NE(DrawAs(PrimRectList), nullptr);
    Stop();
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        std::ifstream in{store()->Folder() / "hot_pipelines.txt"};
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], GraphicsRecordName(rect_key.Hash()));
    Start();
    const u64 compiles = Compiles();
    cache->StartHotWarmUp();
    ASSERT_TRUE(cache->WarmUpRunning());
    ASSERT_TRUE(SchedulerTesting::WaitFor([&] {
        cache->PumpWarmUp();
        return !cache->WarmUpRunning();
    }));
    EXPECT_EQ(cache->WarmUpState()->published.load(), 1u);
    EXPECT_NE(cache->BuiltGraphics(rect_key), nullptr);
    EXPECT_EQ(Compiles(), compiles);
}

// A warm-up that rebuilt only the rect pipeline made the pixel program with
// that one permutation; the triangle draw's is read from its stored meta
// at the first miss instead of being translated again.
TEST_F(PipelineWarmupTest, AWarmedProgramLoadsItsOtherStoredPermutations) {
    FirstRun();
    {
        std::ofstream list{store()->Folder() / "hot_pipelines.txt"};
        list << GraphicsRecordName(rect_key.Hash()) << "\n";
    }
    Start();
    ASSERT_TRUE(cache->CheckCacheProfile());
    cache->StartHotWarmUp();
    ASSERT_TRUE(SchedulerTesting::WaitFor([&] {
        cache->PumpWarmUp();
        return !cache->WarmUpRunning();
    }));
    ASSERT_EQ(cache->WarmUpState()->published.load(), 1u);
    const Program* pixel = cache->Programs().FindProgram(0xF5);
    ASSERT_NE(pixel, nullptr);
    EXPECT_TRUE(pixel->partial);
    const u64 compiles = Compiles();
    ASSERT_NE(DrawAs(PrimTriangleList), nullptr);
    EXPECT_EQ(Compiles(), compiles) << "the permutation comes from its meta";
    EXPECT_FALSE(pixel->partial);
    EXPECT_EQ(pixel->modules.size(), 2u);
    EXPECT_EQ(DrawAs(PrimRectList), cache->BuiltGraphics(rect_key));
}

// A stored compute pipeline is rebuilt by the warm-up: the next dispatch
// neither translates nor builds.
TEST_F(PipelineWarmupTest, StoredComputePipelinesAreRebuilt) {
    const PlacedProgram cs{"cs_copy", 0xC5};
    // Its buffers' descriptors in user data s[0:7].
    Corpus::Case copy{*Corpus::Find("cs_copy")};
    const auto dispatch = [&] {
        liverpool->current_queue = 0;
        AmdGpu::ComputeProgram& program = liverpool->gpu_queues[0].compute_program;
        program.address_lo = u32(cs.Address() >> 8);
        program.address_hi = u32(cs.Address() >> 40);
        program.num_thread_x = 64;
        program.num_thread_y = program.num_thread_z = 1;
        program.rsrc2.user_sgpr = 8;
        program.rsrc2.tgid_x_en = 1;
        std::memcpy(program.user_data, copy.user_data.data(), sizeof(program.user_data));
        return cache->GetComputePipeline();
    };
    Start();
    EXPECT_FALSE(cache->CheckCacheProfile());
    ASSERT_NE(dispatch(), nullptr);
    const u64 key = cache->CurrentComputeKey();
    Stop();
    ASSERT_TRUE(store()->Exists(Storage::BlobType::PipelineKey, ComputeRecordName(key)));
    Start();
    cache->WarmUp({});
    const u64 translations = Compiles();
    const u64 builds = g_port_compiles.load();
    ASSERT_NE(dispatch(), nullptr);
    EXPECT_EQ(cache->CurrentComputeKey(), key);
    EXPECT_EQ(Compiles(), translations);
    EXPECT_EQ(g_port_compiles.load(), builds) << "the warm-up built it";
}

// On demand: the metas are read ahead and programs load from them.
TEST_F(PipelineWarmupTest, OnDemandPrefetchesMetasForProgramLoading) {
    FirstRun();
    const std::filesystem::path meta = store()->Folder() / (MetaName(StageKey(0xF5, 0)) + ".meta");
    Start();
    const u64 compiles = Compiles();
    cache->StartOnDemand();
    ASSERT_TRUE(SchedulerTesting::WaitFor([&] { return cache->MetaPrefetchFinished(); }));
    // Gone from disk: only the prefetched copy can serve it.
    std::filesystem::remove(meta);
    ASSERT_NE(DrawAs(PrimRectList), nullptr);
    EXPECT_EQ(Compiles(), compiles);
}

// A hot list naming a truncated record, a missing one and a line that is no
// record name: the reader skips them and the warm-up still ends.
TEST_F(PipelineWarmupTest, TheHotReaderSkipsDamagedRecordsAndEnds) {
    FirstRun();
    std::vector<u8> truncated(12, 0);
    const u32 version = Serialization::PipelineKeyVersion;
    std::memcpy(truncated.data(), &version, 4);
    store()->Save(Storage::BlobType::PipelineKey, "g_0x0000000000000001", std::move(truncated));
    ASSERT_TRUE(store()->Flush(60'000));
    {
        std::ofstream list{store()->Folder() / "hot_pipelines.txt"};
        list << GraphicsRecordName(rect_key.Hash()) << "\n"
             << "g_0x0000000000000001\n"
             << "g_0x0000000000000002\n"
             << "g_/../../../../etc/pw\n";
    }
    Start();
    ASSERT_TRUE(cache->CheckCacheProfile());
    cache->StartHotWarmUp();
    ASSERT_TRUE(SchedulerTesting::WaitFor([&] {
        cache->PumpWarmUp();
        return !cache->WarmUpRunning();
    }));
    const BackgroundWarmup& state = *cache->WarmUpState();
    EXPECT_EQ(state.total.load(), 3u) << "the last line is no record name";
    EXPECT_EQ(state.skipped.load(), 2u);
    EXPECT_EQ(state.published.load(), 1u);
    EXPECT_FALSE(state.reading.load());
    EXPECT_NE(cache->BuiltGraphics(rect_key), nullptr);
}

// Stopping mid-way leaves nothing running and publishes nothing more.
TEST_F(PipelineWarmupTest, StoppingEndsTheBackgroundWarmUp) {
    FirstRun();
    Start();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    cache->StopWarmUp();
    EXPECT_FALSE(cache->WarmUpRunning());
    cache->PumpWarmUp();
    EXPECT_NE(DrawAs(PrimRectList), nullptr) << "the game's own lookup still builds it";
}

// --- pool and inboxes (no device needed, kept beside their users) ---

TEST(WarmupPoolTest, WaitOnAnIdlePoolReturnsWithoutTicking) {
    WarmupPool pool{2, false};
    u32 ticks = 0;
    pool.Wait([&] { ++ticks; });
    EXPECT_EQ(ticks, 0u);
    EXPECT_THROW(pool.Wait({}), std::bad_function_call);
}

TEST(WarmupPoolTest, AThrowingJobCountsOnceAndTheWorkerGoesOn) {
    WarmupPool pool{1, true};
    std::atomic<bool> ran{false};
    pool.Submit([]() -> bool { throw std::runtime_error{"job"}; });
    pool.Submit([] { return false; });
    pool.Submit([&] { return ran = true; });
    pool.Wait([] {});
    EXPECT_EQ(pool.failed.load(), 2u);
    EXPECT_EQ(pool.succeeded.load(), 1u);
    EXPECT_TRUE(ran.load());
}

// Without workers, jobs wait until RunQueued runs them on the calling thread,
// oldest first, counted as a worker counts them.
TEST(WarmupPoolTest, WithoutWorkersQueuedJobsRunOnTheCaller) {
    WarmupPool pool{0, false};
    std::vector<int> order;
    const std::thread::id caller = std::this_thread::get_id();
    bool on_caller = true;
    pool.Submit([&] {
        order.push_back(1);
        on_caller &= std::this_thread::get_id() == caller;
        return true;
    });
    pool.Submit([&]() -> bool {
        order.push_back(2);
        throw std::runtime_error{"job"};
    });
    pool.Submit([&] {
        order.push_back(3);
        return false;
    });
    EXPECT_EQ(pool.Queued(), 3u);
    EXPECT_FALSE(pool.Idle());
    EXPECT_TRUE(order.empty());
    u32 ticks = 0;
    pool.RunQueued([&] { ++ticks; });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(on_caller);
    EXPECT_EQ(ticks, 3u);
    EXPECT_EQ(pool.succeeded.load(), 1u);
    EXPECT_EQ(pool.failed.load(), 2u);
    EXPECT_TRUE(pool.Idle());
    pool.Wait([&] { ++ticks; });
    EXPECT_EQ(ticks, 3u);
}

TEST(WarmupPoolTest, DestroyingRunsNoQueuedJobAndFinishesTheRunningOne) {
    std::atomic<bool> started{false}, release{false}, finished{false};
    std::atomic<u32> queued_runs{0};
    {
        WarmupPool pool{1, false};
        pool.Submit([&] {
            started = true;
            while (!release) {
                std::this_thread::yield();
            }
            finished = true;
            return true;
        });
        // The running job is released when the queued ones are dropped
        // unrun: their shared token dies with them.
        auto token = std::shared_ptr<int>(new int{0}, [&](int* p) {
            delete p;
            release = true;
        });
        for (int i = 0; i < 5; ++i) {
            pool.Submit([&, token] { return ++queued_runs != 0; });
        }
        token.reset();
        while (!started) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(queued_runs.load(), 0u);
}

TEST(WarmupInboxTest, TakeMovesAtMostMaxOldestFirst) {
    WarmupInbox<int> inbox;
    EXPECT_TRUE(inbox.Take(64).empty());
    for (int i = 0; i < 70; ++i) {
        inbox.Push(i);
    }
    const std::vector<int> first = inbox.Take(64);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.front(), 0);
    EXPECT_EQ(first.back(), 63);
    EXPECT_EQ(inbox.Take(64).size(), 6u);
    EXPECT_TRUE(inbox.Empty());
}

TEST(WarmupThreadsTest, CountsFollowProcessorsAndSwitch) {
    struct Case {
        u32 processors;
        const char* parallel;
        u32 background;
        u32 blocking;
    };
    constexpr std::array<Case, 6> cases{Case{4, nullptr, 1, 0}, {8, nullptr, 6, 0},
                                        {16, nullptr, 6, 0},    {8, "0", 1, 0},
                                        {3, "1", 1, 1},         {4, "1", 1, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(BackgroundWarmupThreads(c.processors, c.parallel), c.background) << c.processors;
        EXPECT_EQ(BlockingWarmupThreads(c.processors, c.parallel), c.blocking) << c.processors;
    }
    EXPECT_EQ(BlockingWarmupThreads(8, "1"), 6u);
}

} // namespace

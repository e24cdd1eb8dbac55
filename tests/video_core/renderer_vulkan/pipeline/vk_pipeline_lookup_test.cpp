// The draw and dispatch lookups of the pipeline cache on lavapipe, with the
// programs answered by a double that hands out real modules: built keys
// served at once, new keys built now or in the background and published,
// small targets waited for, the synchronous budget, failed and refused
// builds, and the compute skip rules. Validation is on.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/port_stats.h"
#include "port/port_settings.h"
#include "tests/shader_recompiler/corpus/corpus.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/renderer_vulkan/pipeline/pipeline_test_shaders.h"
#include "tests/video_core/renderer_vulkan/scheduler_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

using namespace Vulkan;
using SchedulerTesting::WaitFor;
using Shader::HwStage;
using Shader::SwStage;

// The program registers hold an address shifted right by 8, so these constants and the variants
// the tests derive from them are multiples of 0x100. With a smaller step, two shaders would
// collapse into one address. The double also uses the address as the hash, so a new address means
// a new shader and a new key.
constexpr u64 FsAddress = 0x1000'0000;
constexpr u64 VsAddress = 0x2000'0000;
constexpr u64 CsAddress = 0x3000'0000;

// Programs by address: a trailer whose hash is the address, real modules,
// and Infos without resources.
class ModulePrograms : public ProgramSource {
public:
    // Three modules serve all programs: shaders at different addresses share code and differ in
    // hash and stage key. That is enough for the cache to treat them as separate pipelines.
    explicit ModulePrograms(vk::Device device_) : device{device_} {
        vs_module = CompileSPV(PipelineTestShaders::kVertex, device);
        fs_module = CompileSPV(PipelineTestShaders::kFragment, device);
        cs_module = CompileSPV(PipelineTestShaders::kCompute, device);
    }
    // The modules are handed out without giving up ownership. TearDown therefore destroys the
    // cache, which may still be building from them, before it resets the programs.
    ~ModulePrograms() override {
        for (const vk::ShaderModule m : {vs_module, fs_module, cs_module}) {
            device.destroyShaderModule(m);
        }
    }
    // Fills the record for the hash in place and returns a pointer to it, so asking again for the
    // same shader yields the same Info. The bindings are left as they came, since these Infos
    // carry no resources unless writes_image names the hash.
    StageProgram GetProgram(PipelineSelection&, HwStage hw, SwStage sw, const ShaderParams& params,
                            Shader::Backend::Bindings&) override {
        Shader::Info& info = infos[params.hash];
        info.sw_stage = sw;
        info.hw_stage = hw;
        info.pgm_hash = params.hash;
        info.pgm_base = params.code_address;
        // The override applies to the vertex stage alone, and only when a test has set it. An
        // empty span leaves the user data that the cache read from the registers.
        info.user_data =
            sw == SwStage::Vertex && !vs_user_data.empty() ? vs_user_data : params.user_data;
        if (sw == SwStage::Fragment) {
            // Marks target 0 as written, which matches the single colour target that Draw sets up.
            info.mrt_mask = 1;
        }
        if (writes_image.contains(params.hash)) {
            info.images.count = 1;
            info.images[0].is_written = true;
        }
        StageProgram p;
        p.info = &info;
        if (sw == SwStage::Vertex) {
            p.fetch_shader = fetch;
        }
        p.module = sw == SwStage::Fragment ? fs_module
                   : sw == SwStage::Vertex ? vs_module
                                           : cs_module;
        // Multiplying the hash by 3 leaves room for the stage to be added: address 0x10000000
        // gives 0x30000000 plus the stage number. A set compute_key replaces this value, so a test
        // can file a compute pipeline under the key of another program's permutation.
        p.stage_key =
            sw == SwStage::Compute && compute_key ? *compute_key : params.hash * 3 + u64(sw);
        return p;
    }
    // Answers for whatever address is asked, so no shader code has to exist there. The hash is
    // split into two words: 0x10000000 becomes hash_lo 0x10000000 and hash_hi 0. The returned
    // pointer stays valid because inserting into a std::map does not move its elements.
    const AmdGpu::ShaderBinaryTrailer* FindBinaryInfo(u64 address) override {
        auto& t = trailers[address];
        std::memcpy(t.signature, AmdGpu::ShaderBinaryTrailer::Signature, 7);
        t.length_word = 64u << 10;
        t.hash_lo = u32(address);
        t.hash_hi = u32(address >> 32);
        return &t;
    }

    vk::Device device;
    vk::ShaderModule vs_module{}, fs_module{}, cs_module{};
    // A std::map keeps its elements in place when others are added. Pipelines hold pointers to
    // these Infos and the tests compare them by address, so a container that moves its elements
    // would break both.
    std::map<u64, Shader::Info> infos;
    std::map<u64, AmdGpu::ShaderBinaryTrailer> trailers;
    std::set<u64> writes_image;
    // Borrowed memory: whoever sets it must keep it readable for as long as a lookup may read it.
    std::span<const u32> vs_user_data;
    std::optional<u64> compute_key;
    std::optional<Shader::Gcn::FetchShaderData> fetch;
};

class PipelineLookupTest : public SchedulerTesting::SchedulerTest {
protected:
    // The order matters. The cache directory is redirected before the PipelineCache is
    // constructed, and the program source and budget are in place before the first lookup. The
    // closing Draw makes 512x512 the default target, 262144 pixels and so above the small-target
    // limit, which sends a new key to the background.
    void SetUp() override {
        SchedulerTest::SetUp();
        auto* game = Common::Singleton<Common::ElfInfo>::Instance();
        // The ElfInfo singleton outlives a single test, so a later test in the same process finds
        // it filled and leaves it alone.
        if (!game->IsFilled()) {
            game->Fill("", "pipeline lookup test", 0, 0);
        }
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root.path());
        async_before = PortSettings::Get()->async_shaders.load();
        PortSettings::Get()->async_shaders = true;
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        scheduler = Make(false);
        programs = std::make_unique<ModulePrograms>(Device());
        cache = std::make_unique<PipelineCache>(Shared(), *scheduler, liverpool.get(), 16);
        cache->SetProgramSource(programs.get());
        cache->SetSyncBudget(&budget);
        Draw(FsAddress, VsAddress, 512, 512);
    }
    // Tears down in the reverse order of SetUp: the cache holds pointers to the programs, the
    // scheduler and the liverpool, and its workers may still be using them. The async setting is
    // global to the process, so it is put back for the tests that follow.
    void TearDown() override {
        cache.reset();
        programs.reset();
        scheduler.reset();
        liverpool.reset();
        PortSettings::Get()->async_shaders = async_before;
        SchedulerTest::TearDown();
    }

    // Writes straight into the register array, with no command stream in between.
    void Set(u32 index, u32 value) { liverpool->regs.reg_array[index] = value; }
    // Splits the address over two registers after dropping its low 8 bits: 0x10000000 becomes the
    // word 0x100000 in the low register and 0 in the high one. The register blocks of two hardware
    // stages lie 0x40 apart.
    void SetProgram(HwStage hw, u64 address) {
        const u64 word = address >> 8;
        Set(0x2C08 + 0x40 * u32(hw), u32(word));
        Set(0x2C09 + 0x40 * u32(hw), u32(word >> 32));
    }
    // A triangle-list draw with one RGBA8 target of width x height pixels
    // (none when width is 0).
    void Draw(u64 fs, u64 vs, u32 width, u32 height) {
        SetProgram(HwStage::fs, fs);
        SetProgram(HwStage::vs, vs);
        Set(0xC242, 4);
        Set(0xA202, 1u << 4);
        Set(0xA08E, width != 0 ? 0xF : 0);
        Set(0xA08F, 0xF);
        Set(0xA318, width != 0 ? 0x100 : 0);
        // Pitch and slice are stored as a count of 8x8 tiles minus one. A 512x512 target gives 512
        // / 8 - 1 = 63 and 512 * 512 / 64 - 1 = 4095. The cache can get the pixel count back
        // exactly only if the width is a multiple of 8, as it is in all the tests here.
        Set(0xA318 + 1, width != 0 ? width / 8 - 1 : 0);
        Set(0xA318 + 2, width != 0 ? width * height / 64 - 1 : 0);
        Set(0xA318 + 4, 10u << 2);
    }
    // Selects queue 0 and writes that queue's program, because the compute lookup takes its shader
    // from the current queue and not from the graphics registers. One thread per axis is the
    // smallest valid group.
    void Dispatch(u64 cs) {
        liverpool->current_queue = 0;
        AmdGpu::ComputeProgram& program = liverpool->gpu_queues[0].compute_program;
        const u64 word = cs >> 8;
        program.address_lo = u32(word);
        program.address_hi = u32(word >> 32);
        program.num_thread_x = program.num_thread_y = program.num_thread_z = 1;
    }
    // Publishes until the key's background build has ended.
    bool PublishUntilBuilt(const GraphicsPipelineKey& key) {
        // A finished build stays pending until this thread publishes it, so waiting without
        // publishing would time out. True means that the build ended, not that it worked: a failed
        // build ends the wait too, and callers then check BuiltGraphics or IsGraphicsFailed.
        return WaitFor([&] {
            cache->PublishCompletedWork();
            return !cache->IsGraphicsPending(key);
        });
    }

    TestSupport::TempDir cache_root;
    bool async_before = true;
    // This clock stands still in the fixture's tests, so they all stay within one budget window
    // and time spent is not forgiven.
    s64 now_ns = 0;
    std::atomic<u64> spent_ns{0};
    u64 disabled = 0;
    // Declared after the clock, the spent counter and the disable bits, because members are
    // initialised in order of declaration and the budget is constructed from them.
    SyncBuildBudget budget{[this] { return now_ns; }, spent_ns, [this] { return disabled; }};
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<ModulePrograms> programs;
    std::unique_ptr<PipelineCache> cache;
};

TEST_F(PipelineLookupTest, AsyncOffBuildsInTheSameCallAndServesItAgain) {
    PortSettings::Get()->async_shaders = false;
    // The counter is global to the process, so the test compares it with its value at the start
    // and not with a fixed number.
    const u64 compiles = g_port_compiles.load();
    const GraphicsPipeline* first = cache->GetGraphicsPipeline({});
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->Handle());
    EXPECT_EQ(g_port_compiles.load(), compiles + 1);
    EXPECT_EQ(cache->GetGraphicsPipeline({}), first);
    EXPECT_EQ(g_port_compiles.load(), compiles + 1) << "a built key is not built again";
    // last_key_valid marks a draw that was skipped with its key queued. Nothing was skipped here.
    EXPECT_FALSE(cache->last_key_valid);
}

TEST_F(PipelineLookupTest, AsyncOnSkipsTheFirstDrawAndServesThePublishedPipeline) {
    const u64 pending = g_port_pending_draws.load();
    // The default target has 262144 pixels, too many to build for at once, so the draw is skipped
    // and its key goes to the background.
    EXPECT_EQ(cache->GetGraphicsPipeline({}), nullptr);
    ASSERT_TRUE(cache->last_key_valid);
    const GraphicsPipelineKey key = cache->last_key;
    EXPECT_EQ(key, cache->Selection().key);
    EXPECT_TRUE(cache->IsGraphicsPending(key));
    EXPECT_EQ(g_port_pending_draws.load(), pending + 1);
    ASSERT_TRUE(PublishUntilBuilt(key));
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({});
    ASSERT_NE(pipeline, nullptr);
    EXPECT_TRUE(pipeline->Handle());
    EXPECT_FALSE(cache->last_key_valid);
    EXPECT_EQ(pipeline->Stage(std::size_t(SwStage::Vertex)), &programs->infos[VsAddress])
        << "a published pipeline reads the programs' own records";
}

// Only targets of at most 65536 pixels make a draw build (or wait) at once.
TEST_F(PipelineLookupTest, SmallTargetsBuildInTheSameCall) {
    struct Case {
        u32 width, height;
        bool at_once;
    };
    // The limit is inclusive and counts the area, not the sides: 256x256 and 512x128 are both
    // exactly 65536 and build at once, while 264x256 is 67584 and does not.
    const Case cases[] = {{256, 256, true}, {264, 256, false}, {128, 64, true}, {512, 128, true}};
    u64 fs = FsAddress;
    for (const Case& c : cases) {
        // A new fragment address gives each case a key of its own. The target size is not part of
        // the key, so with a shared shader the pipeline built for the first case would serve the
        // rest whatever their size.
        fs += 0x100;
        Draw(fs, VsAddress, c.width, c.height);
        const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({});
        EXPECT_EQ(pipeline != nullptr, c.at_once) << c.width << "x" << c.height;
        EXPECT_EQ(cache->last_key_valid, !c.at_once) << c.width << "x" << c.height;
    }
}

TEST_F(PipelineLookupTest, APendingKeyIsWaitedForWhenItsTargetIsSmall) {
    ASSERT_EQ(cache->GetGraphicsPipeline({}), nullptr);
    const GraphicsPipelineKey key = cache->last_key;
    ASSERT_TRUE(cache->IsGraphicsPending(key));
    // Shrinking the target keeps the key but changes the decision: the lookup now waits for the
    // queued build and returns its pipeline in the same call. The result is the same if the worker
    // had already finished.
    Draw(FsAddress, VsAddress, 256, 256);
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({});
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(cache->Selection().key, key) << "the target size is not part of the key";
    EXPECT_FALSE(cache->IsGraphicsPending(key));
    EXPECT_EQ(cache->BuiltGraphics(key), pipeline);
    // WaitGraphics answers for pending builds only, so it returns null here although the pipeline
    // exists. BuiltGraphics is the call that finds it.
    EXPECT_EQ(cache->WaitGraphics(key), nullptr) << "no build pending: at once";
}

TEST(SyncBuildBudget, EightMillisecondsPerWindow) {
    s64 now = 1'000'000'000;
    std::atomic<u64> spent{9'000'000}; // spent before the first test
    u64 disabled = 0;
    // The lambdas capture by reference, so each step steers the budget by changing the local
    // variables.
    SyncBuildBudget budget{[&] { return now; }, spent, [&] { return disabled; }};
    struct Step {
        s64 advance_ns;
        u64 add_ns;
        u64 disabled;
        bool left;
    };
    // A window starts at the call that finds the old one expired, not on a fixed 33 ms grid. The
    // second window starts 34 ms in, so the step at 67 ms is exactly 33 ms old and still inside
    // it, while one nanosecond more opens a third. On a grid of 0, 33 and 66 ms the step at 67 ms
    // would already be fresh.
    const Step steps[] = {
        {0, 0, 0, false},                // the first window counts the earlier 9 ms
        {20'000'000, 0, 0, false},       // same window
        {14'000'000, 0, 0, true},        // 34 ms later: a fresh window
        {1'000'000, 7'999'999, 0, true}, // just under 8 ms
        {1'000'000, 1, 0, false},        // 8 ms spent
        {0, 0, u64{1} << 59, true},      // the bit lifts the budget
        {31'000'000, 0, 0, false},       // 33 ms after the window start: still in it
        {1, 0, 0, true},                 // past 33 ms: fresh
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        now += steps[i].advance_ns;
        spent += steps[i].add_ns;
        disabled = steps[i].disabled;
        EXPECT_EQ(budget.Left(), steps[i].left) << "step " << i;
    }
}

// A stored record is restored at once while the budget lasts (where the
// device cannot restore binaries the build simply runs; where it can and
// none is stored, the key goes to the background). Over budget it goes to
// the background directly.
TEST_F(PipelineLookupTest, StoredRecordsAreRestoredOnlyWithinTheBudget) {
    // Claims that a stored record exists for names starting with g_0x, although none was written
    // to the cache directory.
    cache->SetStoredRecordTest([](const std::string& name) { return name.starts_with("g_0x"); });
    const u64 compiles = g_port_compiles.load();
    const GraphicsPipeline* restored = cache->GetGraphicsPipeline({});
    EXPECT_EQ(g_port_compiles.load(), compiles + 1) << "a synchronous restore was tried";
    // Exactly one of the two must hold: either the call returned a pipeline or the key is pending
    // in the background. Which one depends on the device, so the test accepts both but not
    // neither.
    EXPECT_NE(restored != nullptr, cache->IsGraphicsPending(cache->Selection().key));
    EXPECT_EQ(restored == nullptr, cache->last_key_valid);

    // Uses up the whole 8 ms. The fixture's clock does not move, so no fresh window can open
    // before the next lookup.
    spent_ns += 8'000'000;
    // The first key is already built or pending, so a new fragment address is needed to reach the
    // decision about restoring again.
    Draw(FsAddress + 0x100, VsAddress, 512, 512);
    EXPECT_EQ(cache->GetGraphicsPipeline({}), nullptr);
    EXPECT_EQ(g_port_compiles.load(), compiles + 1) << "over budget: nothing built here";
    EXPECT_TRUE(cache->IsGraphicsPending(cache->Selection().key));
}

TEST_F(PipelineLookupTest, AFailedBackgroundBuildIsNeverQueuedAgain) {
    // Atomic because the probe runs on a pool worker while the test reads the count on its own
    // thread.
    std::atomic<u32> builds{0};
    cache->SetBackgroundBuildProbe([&](u64) {
        ++builds;
        throw std::runtime_error{"probe failure"};
    });
    ASSERT_EQ(cache->GetGraphicsPipeline({}), nullptr);
    const GraphicsPipelineKey key = cache->last_key;
    ASSERT_TRUE(PublishUntilBuilt(key));
    EXPECT_TRUE(cache->IsGraphicsFailed(key));
    EXPECT_FALSE(cache->last_key_valid) << "the publication forgets the failed key";
    // The failure is remembered by key, so the lookups neither return a pipeline nor queue a
    // build. The probe's count of 1 confirms that no worker saw the key again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cache->GetGraphicsPipeline({}), nullptr);
        EXPECT_FALSE(cache->IsGraphicsPending(key));
    }
    EXPECT_EQ(builds.load(), 1u);
}

// Blocks the compile pool's workers and, when asked, fills its queue.
class PoolBlocker {
public:
    // A blocked worker cannot take a second job, so one blocking job per worker occupies them all.
    // Waiting until all have started comes before the filling: a worker still free would take jobs
    // off the queue, and the pool would not stay full.
    PoolBlocker(AsyncCompiler& pool, bool fill) {
        for (u32 i = 0; i < pool.Workers(); ++i) {
            pool.Submit([this] { Block(); }, false);
        }
        EXPECT_TRUE(WaitFor([&] { return started.load() == pool.Workers(); }));
        // Submit returns false once the queue is full, which ends the loop.
        while (fill && pool.Submit([] {}, false)) {
        }
    }
    // The blocked workers still wake on this mutex after the release: it
    // lives until the last of them has left.
    ~PoolBlocker() {
        Release();
        EXPECT_TRUE(WaitFor([&] { return left.load() == started.load(); }));
    }
    // May be called more than once: a test releases early to let work run, and the destructor
    // releases again. The flag is set under the mutex so that a worker between its check and its
    // wait cannot miss the wake-up.
    void Release() {
        std::scoped_lock lock{mutex};
        released = true;
        cv.notify_all();
    }

private:
    void Block() {
        ++started;
        {
            std::unique_lock lock{mutex};
            cv.wait(lock, [this] { return released; });
        }
        // Counted after the lock's scope has closed. A worker counted while still holding the
        // mutex could unlock it after the destructor had let it go.
        ++left;
    }
    std::atomic<u32> started{0};
    std::atomic<u32> left{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
};

TEST_F(PipelineLookupTest, AFullPoolRefusesAndTheDrawIsSkippedNotBlocked) {
    PoolBlocker blocker{cache->CompilePool(), true};
    EXPECT_EQ(cache->GetGraphicsPipeline({}), nullptr);
    EXPECT_FALSE(cache->IsGraphicsPending(cache->Selection().key));
    // A refused key is neither pending nor remembered as failed, so a later draw may try again.
    EXPECT_FALSE(cache->last_key_valid);
    blocker.Release();
    // The retry waits for the queue to drain, since a queue that is still full would refuse the
    // key a second time.
    ASSERT_TRUE(WaitFor([&] { return cache->CompilePool().QueueLength() == 0; }));
    EXPECT_EQ(cache->GetGraphicsPipeline({}), nullptr);
    EXPECT_TRUE(cache->last_key_valid) << "the next draw queues it";
}

// Only queueing reads guest memory: the vertex stage's user data lives on a
// page that is unmapped before the build runs.
TEST_F(PipelineLookupTest, QueuedBuildsReadTheirCopiesNotGuestMemory) {
    const std::size_t page = 4096;
    // A whole page of its own, so that it can be unmapped without touching other data. A later
    // read of it would crash the process, which makes a stray access by the build impossible to
    // overlook.
    void* mapping = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    static_cast<u32*>(mapping)[0] = 0x1234;
    programs->vs_user_data = {static_cast<const u32*>(mapping), 16};
    // Holds the workers but leaves the queue open: the build is accepted and cannot start until
    // the page is gone. Without this a fast worker might finish before the munmap, and the test
    // would prove nothing.
    PoolBlocker blocker{cache->CompilePool(), false};
    ASSERT_EQ(cache->GetGraphicsPipeline({}), nullptr);
    const GraphicsPipelineKey key = cache->last_key;
    ASSERT_TRUE(cache->IsGraphicsPending(key));
    ASSERT_EQ(munmap(mapping, page), 0);
    blocker.Release();
    ASSERT_TRUE(PublishUntilBuilt(key));
    EXPECT_NE(cache->BuiltGraphics(key), nullptr);
    EXPECT_FALSE(cache->IsGraphicsFailed(key));
}

TEST_F(PipelineLookupTest, TeardownWithQueuedWorkPublishesEverything) {
    const u32 published = cache->AsyncPublished();
    for (u64 i = 1; i <= 6; ++i) {
        // Shifting by 8 steps the address by 0x100, giving six fragment shaders from 0x10000100 to
        // 0x10000600 and so six separate keys.
        Draw(FsAddress + (i << 8), VsAddress, 512, 512);
        EXPECT_EQ(cache->GetGraphicsPipeline({}), nullptr);
    }
    // Ends with all six results published, without the polling used in other tests, and leaves the
    // pools stopped for good.
    cache->FinishCompilations();
    EXPECT_EQ(cache->AsyncPublished(), published + 6);
    Draw(FsAddress + (7 << 8), VsAddress, 512, 512);
    EXPECT_EQ(cache->GetGraphicsPipeline({}), nullptr) << "stopped pools take no work";
    EXPECT_FALSE(cache->IsGraphicsPending(cache->Selection().key));
    // Destroys the cache inside the test, after its pools have stopped. The reset in TearDown then
    // finds an empty pointer and does nothing.
    cache.reset();
}

// A prepared draw is taken only while the registers, the program code and
// its flattened user data are those it was prepared against.
TEST_F(PipelineLookupTest, APreparedDrawIsUsedOnlyWhileItStillMatches) {
    PortSettings::Get()->async_shaders = false;
    ASSERT_NE(cache->GetGraphicsPipeline({}), nullptr);
    const GraphicsPipeline* built = cache->BuiltGraphics(cache->Selection().key);
    Vulkan::Program fs_program{Shader::Info{}};
    Vulkan::Program vs_program{Shader::Info{}};
    // Matches the live vertex and fragment user data because this test writes none of those
    // registers. The prepared draw holds a plain pointer to it, so it must outlive every case.
    const std::array<u32, 16> flat{};
    // Describes the draw as the registers stand now. The same address fills both the hash and the
    // program address of a stage, because the double's trailers use the address as the hash.
    const auto prepare = [&] {
        PreparedDraw p;
        p.state = PreparedDraw::Ready;
        p.reg_hash = liverpool->reg_hash;
        p.key = cache->Selection().key;
        p.stage_count = 2;
        p.stages[0] = {&fs_program, FsAddress, u32(HwStage::fs), FsAddress, flat.data(), 16};
        p.stages[1] = {&vs_program, VsAddress, u32(HwStage::vs), VsAddress, flat.data(), 16};
        return p;
    };
    struct Case {
        const char* what;
        // Plain function pointers suffice since the lambdas capture nothing. Each one spoils a
        // single field, so a refusal can be traced to that field.
        void (*change)(PreparedDraw&);
        bool used;
    };
    const Case cases[] = {
        {"as prepared", [](PreparedDraw&) {}, true},
        {"not ready", [](PreparedDraw& p) { p.state = PreparedDraw::Refused; }, false},
        {"registers changed since", [](PreparedDraw& p) { p.reg_hash ^= 1; }, false},
        {"other program code", [](PreparedDraw& p) { p.stages[1].hash ^= 1; }, false},
        {"moved program", [](PreparedDraw& p) { p.stages[0].program_address += 0x100; }, false},
        {"other user data", [](PreparedDraw& p) { p.stages[0].flat_user_data_count = 8; }, false},
        {"a compute stage", [](PreparedDraw& p) { p.stages[0].hw_stage = u32(HwStage::cs); },
         false},
        {"an unknown key", [](PreparedDraw& p) { p.key.rop3 ^= 1; }, false},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so one case's change does not carry over into the next.
        PreparedDraw prepared = prepare();
        c.change(prepared);
        EXPECT_EQ(cache->TryPreparedPipeline(prepared) != nullptr, c.used) << c.what;
        // The draw itself always gets its pipeline; only the route differs.
        EXPECT_EQ(cache->GetGraphicsPipeline({}, &prepared), built) << c.what;
        // The returned pipeline is the same by either route, so this pointer is what shows which
        // one was taken.
        EXPECT_EQ(cache->used_prepared_draw == &prepared, c.used) << c.what;
    }
}

// A prepared draw whose vertex buffer descriptors (in a table behind a user
// data pointer, so the flattened user data stays equal) changed since it
// was prepared is counted as stale and takes the normal path.
TEST_F(PipelineLookupTest, APreparedDrawWithChangedVertexBuffersIsStale) {
    PortSettings::Get()->async_shaders = false;
    // Stands for guest memory: the shader's user data holds its address and the descriptor is read
    // through it.
    alignas(16) static std::array<u32, 4> table{};
    const u64 base = 0x12340000;
    // 32_32_32_32 float, selects xyzw, stride 16.
    table = {u32(base), u32(base >> 32) | 16u << 16, 64,
             4 | 5 << 3 | 6 << 6 | 7 << 9 | 7u << 12 | 14u << 15};
    Shader::Gcn::FetchShaderData fetch;
    fetch.size = 4;
    fetch.attributes.push_back({4, 4, 2, 0, 0, 0, 0, 0}); // V# at table[0], pointer in s[2:3]
    // Set before the first lookup, because the pipeline keeps the fetch shader it was built with
    // and the attribute count is checked below.
    programs->fetch = fetch;
    const u64 pointer = reinterpret_cast<u64>(table.data());
    // The vertex stage's user data registers start at 0x2C4C, so the pointer to the table lands in
    // s2 and s3, low half first.
    Set(0x2C4C + 2, u32(pointer));
    Set(0x2C4C + 3, u32(pointer >> 32));
    ASSERT_NE(cache->GetGraphicsPipeline({}), nullptr);
    const GraphicsPipeline* built = cache->BuiltGraphics(cache->Selection().key);
    ASSERT_EQ(built->FetchShader().attributes.size(), 1u);

    Vulkan::Program fs_program{Shader::Info{}};
    Vulkan::Program vs_program{Shader::Info{}};
    std::array<u32, 16> fs_flat{};
    std::array<u32, 16> vs_flat{};
    // Copies the live registers, table pointer included. The comparison of user data therefore
    // passes both before and after the table changes, and the descriptors alone decide.
    std::memcpy(vs_flat.data(), &liverpool->regs.reg_array[0x2C4C], sizeof(vs_flat));
    // A copy of the descriptor as it was at preparation. Pointing at the table itself would
    // compare it with itself, and the change would go unnoticed.
    AmdGpu::Buffer recorded;
    std::memcpy(&recorded, table.data(), sizeof(recorded));
    PreparedDraw prepared;
    prepared.state = PreparedDraw::Ready;
    prepared.reg_hash = liverpool->reg_hash;
    prepared.key = cache->Selection().key;
    prepared.stage_count = 2;
    prepared.stages[0] = {&fs_program, FsAddress, u32(HwStage::fs), FsAddress, fs_flat.data(), 16};
    prepared.stages[1] = {&vs_program, VsAddress, u32(HwStage::vs), VsAddress, vs_flat.data(), 16};
    prepared.vertex_inputs.sharps = &recorded;
    prepared.vertex_inputs.attribute_count = 1;
    prepared.vertex_inputs.valid = true;

    EXPECT_EQ(cache->TryPreparedPipeline(prepared), built);
    const u64 stale = StaleVertexInputCount();
    // Changes memory behind the pointer, which neither the register hash nor the pipeline key nor
    // the flattened user data reflects. Only comparing the descriptor with its recorded copy can
    // catch it.
    table[2] = 128; // more records: another buffer
    EXPECT_EQ(cache->TryPreparedPipeline(prepared), nullptr);
    EXPECT_EQ(StaleVertexInputCount(), stale + 1);
    EXPECT_NE(cache->GetGraphicsPipeline({}, &prepared), nullptr) << "the normal path serves it";
    EXPECT_EQ(cache->used_prepared_draw, nullptr);
}

TEST_F(PipelineLookupTest, PreparationRefusesTessellationAndFailedWorkers) {
    PipelineSelection worker;
    worker.regs = &liverpool->regs;
    EXPECT_TRUE(cache->PrepareGraphicsPipeline(worker));
    // The lambda refreshes the cache's own key from the same registers, so a worker's selection
    // must arrive at exactly the key that the draw will look up.
    EXPECT_EQ(worker.key, [&] {
        cache->RefreshGraphicsKey(cache->Selection());
        return cache->Selection().key;
    }());
    PreparedDrawContext context;
    context.failed = true;
    worker.prepared_context = &context;
    EXPECT_FALSE(cache->PrepareGraphicsPipeline(worker)) << "a stage was not served";
    // Cleared first, so that the next refusal comes from the register and not from the failed
    // context.
    worker.prepared_context = nullptr;
    Set(0xA2D5, liverpool->regs.reg_array[0xA2D5] | 1u << 2);
    EXPECT_FALSE(cache->PrepareGraphicsPipeline(worker)) << "tessellation draws are not prepared";
}

// A replaced module's pipelines are dropped, so the next draw builds again.
TEST_F(PipelineLookupTest, ReplacingAModuleRebuildsItsPipelines) {
    PortSettings::Get()->async_shaders = false;
    ASSERT_NE(cache->GetGraphicsPipeline({}), nullptr);
    const GraphicsPipelineKey key = cache->Selection().key;
    // The module is not one of a known program, so there is nothing to replace and no module comes
    // back. The pipelines built from it are dropped all the same.
    const auto [module, replaced] =
        cache->ReplaceShader(programs->fs_module, PipelineTestShaders::kFragment);
    EXPECT_FALSE(replaced) << "the stand-in's module belongs to no program";
    EXPECT_FALSE(module);
    EXPECT_EQ(cache->BuiltGraphics(key), nullptr);
    // Read after the replacement, so the one extra compile counted below is the rebuild by the
    // draw.
    const u64 compiles = g_port_compiles.load();
    EXPECT_NE(cache->GetGraphicsPipeline({}), nullptr);
    EXPECT_EQ(g_port_compiles.load(), compiles + 1);
}

// Compute.

TEST_F(PipelineLookupTest, ANewComputeShaderIsBuiltAtOnceThenServed) {
    Dispatch(CsAddress);
    // Async building is on, yet this returns a pipeline: a shader with no counted runs is not
    // skippable, and its result may be needed. The second lookup finds the built one.
    const ComputePipeline* first = cache->GetComputePipeline();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->Handle());
    EXPECT_EQ(cache->GetComputePipeline(), first);
}

// Loose rule: a shader is skippable once it ran in more than two flips,
// unless it writes a storage image.
TEST_F(PipelineLookupTest, SkipRuleCountsFlipsAndNeverSkipsImageWriters) {
    programs->writes_image.insert(CsAddress + 0x100);
    Shader::Info reads;
    reads.pgm_hash = CsAddress;
    Shader::Info writes;
    writes.pgm_hash = CsAddress + 0x100;
    writes.images.count = 1;
    writes.images[0].is_written = true;
    // The flip counter is global, so the loop sets it relative to the value found here. Each pass
    // then stands for one new flip.
    const u64 flips = PortStats::flips.load();
    EXPECT_FALSE(cache->SkippableDispatch(reads)) << "never dispatched";
    for (u64 f = 1; f <= 4; ++f) {
        PortStats::flips = flips + f;
        cache->CountComputeRun(reads.pgm_hash);
        // Shows that flips are counted and not runs. After the second flip the shader has run four
        // times in two flips, which is not more than two, so it is still not skippable. The third
        // flip tips it over.
        cache->CountComputeRun(reads.pgm_hash); // twice in one flip counts once
        cache->CountComputeRun(writes.pgm_hash);
        EXPECT_EQ(cache->SkippableDispatch(reads), f > 2) << f;
        EXPECT_FALSE(cache->SkippableDispatch(writes)) << f;
    }
}

TEST_F(PipelineLookupTest, ARecurringComputeShaderBuildsInTheBackground) {
    Dispatch(CsAddress);
    const u64 flips = PortStats::flips.load();
    // Three counted flips are just enough to make the shader skippable, and a skippable shader may
    // be built in the background while its dispatches are dropped.
    for (u64 f = 1; f <= 3; ++f) {
        PortStats::flips = flips + f;
        cache->CountComputeRun(CsAddress);
    }
    EXPECT_EQ(cache->GetComputePipeline(), nullptr) << "skipped while it builds";
    const u64 key = cache->CurrentComputeKey();
    ASSERT_TRUE(cache->IsComputePending(key));
    ASSERT_TRUE(WaitFor([&] {
        cache->PublishCompletedWork();
        return !cache->IsComputePending(key);
    }));
    const ComputePipeline* pipeline = cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    // The pipeline keeps a pointer to the program's own record, as a published graphics pipeline
    // does, and not to a copy made for the worker.
    EXPECT_EQ(pipeline->Stage(std::size_t(SwStage::Compute)), &programs->infos[CsAddress]);
}

TEST_F(PipelineLookupTest, AFailedComputeBuildIsBuiltSynchronouslyNext) {
    // Affects background builds alone: the synchronous build at the end of the test succeeds with
    // the probe still set.
    cache->SetBackgroundBuildProbe([](u64) { throw std::runtime_error{"probe failure"}; });
    Dispatch(CsAddress);
    const u64 flips = PortStats::flips.load();
    for (u64 f = 1; f <= 3; ++f) {
        PortStats::flips = flips + f;
        cache->CountComputeRun(CsAddress);
    }
    EXPECT_EQ(cache->GetComputePipeline(), nullptr);
    const u64 key = cache->CurrentComputeKey();
    ASSERT_TRUE(WaitFor([&] {
        cache->PublishCompletedWork();
        return cache->IsComputeFailed(key);
    }));
    // Differs from graphics, where a failed key stays skipped: a failed compute key is built on
    // the calling thread by the next lookup.
    const ComputePipeline* pipeline = cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_TRUE(pipeline->Handle());
}

// Background shaders: a corpus pixel shader queued as a new program.
class BackgroundShaderTest : public PipelineLookupTest {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        // Skips before the base SetUp, so nothing has been created yet and TearDown just resets
        // empty pointers.
        GTEST_SKIP() << "the corpus places descriptors below 2^44, where the sanitizer's "
                        "shadow lies";
#endif
        PipelineLookupTest::SetUp();
        // Each test works on its own copy, so it can edit the descriptors in the user data without
        // changing the corpus for others.
        corpus_case.emplace(*Corpus::Find("ps_texture"));
    }
    // The hash is the caller's choice and not derived from the code, so the same corpus shader can
    // be queued as many different programs.
    bool Queue(Program& program, u64 hash, u64 permutation, bool new_program) {
        const ShaderParams params{std::span<const u32>{Ps().user_data},
                                  reinterpret_cast<u64>(Ps().code.data()), u32(Ps().code.size()),
                                  hash};
        return cache->QueueShader(program, HwStage::fs, SwStage::Fragment, params,
                                  Ps().runtime_info, {}, permutation, new_program);
    }
    // For Programs that live on a test's stack, whose modules no one else destroys. Slots whose
    // compilation is pending or failed hold no module and are passed over.
    void DestroyModules(Program& program) {
        for (Program::Module& module : program.modules) {
            if (module.module) {
                Device().destroyShaderModule(module.module);
            }
        }
    }
    // The pixel shader, made once the test runs.
    Corpus::Case& Ps() {
        return *corpus_case;
    }
    std::optional<Corpus::Case> corpus_case;
};

TEST_F(BackgroundShaderTest, AQueuedShaderIsPublishedIntoItsSlot) {
    Program program{Shader::Info{}};
    ASSERT_TRUE(Queue(program, 0x5150, 0, true));
    ASSERT_EQ(program.modules.size(), 1u);
    EXPECT_TRUE(program.modules[0].present);
    EXPECT_TRUE(program.modules[0].pending) << "a placeholder while it compiles";
    EXPECT_FALSE(program.modules[0].module);
    EXPECT_NE(program.published_info, nullptr) << "the capture's information is taken at once";
    EXPECT_EQ(program.first_compile, program.compiles.front());

    // With true the call waits for the outstanding compilations, so the results can be checked
    // right after it. With false it takes what is ready and has to be repeated.
    cache->PublishShaders(true);
    EXPECT_TRUE(program.compiles.empty());
    EXPECT_EQ(program.first_compile, nullptr);
    EXPECT_TRUE(program.modules[0].present);
    EXPECT_FALSE(program.modules[0].pending);
    EXPECT_TRUE(program.modules[0].module);
    EXPECT_NE(program.modules[0].spirv_hash, 0u);
    // The specialization must point at the program's own Info, which stays with the program, and
    // not at the worker's copy.
    EXPECT_EQ(program.modules[0].spec.info, &program.info);
    EXPECT_EQ(program.info.pgm_hash, 0x5150u);
    DestroyModules(program);
}

// A failed capture flags a new program and queues nothing; a failed
// compilation clears its placeholder and enters the specialization as failed.
TEST_F(BackgroundShaderTest, FailedCapturesAndCompilationsAreRecorded) {
    cache->SetBackgroundShaderProbe([](u64 hash, bool capture) {
        // Throws when both sides agree. Hash 0x5160 fails in its capture, where true equals true,
        // and 0x5161 fails in its compilation, where false equals false. The capture of 0x5161
        // gives true against false and passes, so it gets as far as the pool.
        if (capture == (hash == 0x5160)) {
            throw std::runtime_error{"shader probe"};
        }
    });
    testing::internal::CaptureStderr();
    Vulkan::Program captured{Shader::Info{}};
    EXPECT_FALSE(Queue(captured, 0x5160, 0, true));
    EXPECT_TRUE(captured.capture_failed);
    EXPECT_TRUE(captured.compiles.empty());

    Vulkan::Program compiled{Shader::Info{}};
    ASSERT_TRUE(Queue(compiled, 0x5161, 0, false));
    ASSERT_TRUE(compiled.modules[0].pending);
    cache->PublishShaders(true);
    // Read after the publication, by which time both failures have been reported.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(compiled.capture_failed);
    EXPECT_FALSE(compiled.modules[0].pending);
    EXPECT_FALSE(compiled.modules[0].module);
    EXPECT_EQ(compiled.modules[0].spec.info, nullptr) << "the placeholder is emptied";
    // The failed specialization is kept here, so a later lookup can recognise it and does not
    // compile it again.
    ASSERT_EQ(compiled.deferred_specs.size(), 1u);
    EXPECT_EQ(compiled.deferred_specs.front().info, &compiled.info);
    EXPECT_TRUE(compiled.compiles.empty());
    EXPECT_NE(log.find("port: shader 0x5160/0 capture failed: shader probe"), std::string::npos)
        << log;
    EXPECT_NE(log.find("port: shader 0x5161/0 compilation failed: shader probe"), std::string::npos)
        << log;
}

TEST_F(BackgroundShaderTest, AFullCompilePoolRefusesWithoutACapture) {
    Program program{Shader::Info{}};
    PoolBlocker blocker{cache->CompilePool(), true};
    const u64 captures = g_port_capture_ns.load();
    EXPECT_FALSE(Queue(program, 0x5151, 0, true));
    // Room in the pool is checked before the capture, so a refusal costs no capture time and
    // leaves no placeholder behind.
    EXPECT_EQ(g_port_capture_ns.load(), captures);
    EXPECT_TRUE(program.modules.empty());
    EXPECT_TRUE(program.compiles.empty());
}

// A selection whose fragment stage is still compiling is remembered and
// queued for building by the publication of that stage.
TEST_F(BackgroundShaderTest, ADeferredSelectionIsQueuedAfterTheNextPublication) {
    Program program{Shader::Info{}};
    ASSERT_TRUE(Queue(program, 0x5152, 0, true));
    std::atomic<u32> builds{0};
    // Builds fail on purpose: the selection has no vertex stage to draw with.
    cache->SetBackgroundBuildProbe([&](u64) {
        ++builds;
        throw std::runtime_error{"not built in this test"};
    });
    PipelineSelection selection;
    selection.regs = &liverpool->regs;
    selection.pending_noted = true;
    const std::size_t fs = std::size_t(SwStage::Fragment);
    selection.infos[fs] = &program.info;
    selection.programs[fs] = &program;
    selection.key.stage_keys[fs] = 1;
    cache->RecordDeferredSelection(selection);
    // The same selection comes again with each draw while the shader compiles, so the second call
    // must not add a second record.
    cache->RecordDeferredSelection(selection);
    ASSERT_EQ(cache->DeferredSelectionCount(), 1u) << "one record per key";

    // Polls without blocking until the fragment shader's compilation is taken over. That same
    // publication empties the list of deferred selections and hands the build to the pool.
    ASSERT_TRUE(WaitFor([&] {
        cache->PublishShaders(false);
        return program.compiles.empty();
    }));
    EXPECT_EQ(cache->DeferredSelectionCount(), 0u);
    ASSERT_TRUE(WaitFor([&] {
        cache->PublishCompletedWork();
        return builds.load() == 1;
    }));
    DestroyModules(program);
}

// The program lookup of the cache itself: a new shader is pending (and the
// draw skipped) until its background compilation is published.
TEST_F(BackgroundShaderTest, ANewShaderIsPendingUntilPublishedThenServed) {
    PipelineSelection selection;
    selection.regs = &liverpool->regs;
    const std::size_t fs = std::size_t(SwStage::Fragment);
    selection.runtime_infos[fs] = Ps().runtime_info;
    const ShaderParams params{std::span<const u32>{Ps().user_data},
                              reinterpret_cast<u64>(Ps().code.data()), u32(Ps().code.size()),
                              0x5153};
    // Hides the fixture's member of the same name: these are the cache's real programs, not the
    // double's.
    ShaderPrograms& programs = cache->Programs();
    Shader::Backend::Bindings first{};
    const u64 compiles = g_port_compiles.load();
    // Returns everything but the module. The information and the stage key are already final,
    // which lets the pipeline key be formed while the shader compiles.
    const StageProgram pending =
        programs.GetProgram(selection, HwStage::fs, SwStage::Fragment, params, first);
    EXPECT_FALSE(pending.module);
    ASSERT_NE(pending.info, nullptr);
    EXPECT_EQ(pending.stage_key, StageKey(params.hash, 0));
    EXPECT_TRUE(selection.program_recorded);
    Vulkan::Program* program = programs.FindProgram(params.hash);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(selection.programs[fs], program);
    EXPECT_EQ(g_port_compiles.load(), compiles) << "nothing compiled on this thread";

    cache->PublishShaders(true);
    Shader::Backend::Bindings second{};
    const StageProgram ready =
        programs.GetProgram(selection, HwStage::fs, SwStage::Fragment, params, second);
    EXPECT_TRUE(ready.module);
    EXPECT_EQ(ready.module, program->modules[0].module);
    EXPECT_EQ(ready.stage_key, pending.stage_key);
    // Stages that follow take their bindings from where this one stopped. If a pending stage
    // advanced them differently from a ready one, the later stages would change when the shader
    // arrived.
    EXPECT_EQ(second.unified, first.unified) << "pending and served stages take the same bindings";
    EXPECT_EQ(second.buffer, first.buffer);
    EXPECT_GT(first.unified, 0u);
    EXPECT_EQ(g_port_compiles.load(), compiles);
}

// A specialization whose background compilation failed is never compiled
// again; the stage stays empty while its bindings still advance.
TEST_F(BackgroundShaderTest, AFailedSpecializationIsNotCompiledAgain) {
    // With async building off, the first lookup compiles in the call itself and gives a served
    // permutation to compare with.
    PortSettings::Get()->async_shaders = false;
    PipelineSelection selection;
    selection.regs = &liverpool->regs;
    const std::size_t fs = std::size_t(SwStage::Fragment);
    selection.runtime_infos[fs] = Ps().runtime_info;
    const u64 hash = 0x5154;
    const auto params = [&] {
        return ShaderParams{std::span<const u32>{Ps().user_data},
                            reinterpret_cast<u64>(Ps().code.data()), u32(Ps().code.size()), hash};
    };
    ShaderPrograms& programs = cache->Programs();
    Shader::Backend::Bindings bindings{};
    ASSERT_TRUE(
        programs.GetProgram(selection, HwStage::fs, SwStage::Fragment, params(), bindings).module);
    const u32 served = bindings.unified;
    // The texture becomes an unsigned-integer one: a new specialization,
    // entered as failed.
    Ps().user_data[4 + 1] |= 4u << 26;
    Vulkan::Program* program = programs.FindProgram(hash);
    Shader::Info info = program->info;
    info.user_data = Ps().user_data;
    // The flattened buffer is derived from the user data, so it has to be rebuilt before the
    // specialization reads the descriptor from it.
    info.RefreshFlatBuf();
    program->deferred_specs.emplace_back(info, Ps().runtime_info, cache->GetProfile(),
                                         Shader::Backend::Bindings{});
    const u64 compiles = g_port_compiles.load();
    // Starts from zero again, as the first lookup did. That matches the bindings the failed
    // specialization was entered with and makes the final count comparable.
    bindings = {};
    const StageProgram refused =
        programs.GetProgram(selection, HwStage::fs, SwStage::Fragment, params(), bindings);
    EXPECT_FALSE(refused.module);
    EXPECT_EQ(g_port_compiles.load(), compiles);
    EXPECT_EQ(program->modules.size(), 1u);
    EXPECT_EQ(bindings.unified, served);
}

// The fallback search lends a dispatch the pipeline of another permutation
// whose images differ only in specialization details the borrowed code can
// live with (here the sRGB flag); storage images and binding counts must
// match. The permutations are the pixel corpus shader's, the pipeline a
// compute one built under the stage key of permutation 0.
TEST_F(BackgroundShaderTest, AFallbackSharesAPipelineWhenOnlyTheSrgbFlagDiffers) {
    PortSettings::Get()->async_shaders = false;
    PipelineSelection selection;
    selection.regs = &liverpool->regs;
    const std::size_t fs = std::size_t(SwStage::Fragment);
    selection.runtime_infos[fs] = Ps().runtime_info;
    const u64 hash = 0x5155;
    // Starts each lookup with fresh bindings, so the two permutations differ in the descriptor
    // alone and not in their starting bindings.
    const auto get = [&] {
        Shader::Backend::Bindings bindings{};
        const ShaderParams params{std::span<const u32>{Ps().user_data},
                                  reinterpret_cast<u64>(Ps().code.data()), u32(Ps().code.size()),
                                  hash};
        return cache->Programs().GetProgram(selection, HwStage::fs, SwStage::Fragment, params,
                                            bindings);
    };
    ASSERT_TRUE(get().module);
    // Clears the four format bits before setting the new value, so that nothing of the old format
    // is mixed in.
    Ps().user_data[4 + 1] = (Ps().user_data[4 + 1] & ~(0xFu << 26)) | 9u << 26; // sRGB
    ASSERT_TRUE(get().module);
    Vulkan::Program* program = cache->Programs().FindProgram(hash);
    ASSERT_EQ(program->modules.size(), 2u);
    ASSERT_FALSE(program->modules[0].spec.images[0].is_srgb);
    ASSERT_TRUE(program->modules[1].spec.images[0].is_srgb);

    // Makes the double report the stage key of permutation 0 for the compute shader. The pipeline
    // built next is filed under that key, which is where the fallback search for this hash looks.
    programs->compute_key = StageKey(hash, 0);
    Dispatch(CsAddress);
    const ComputePipeline* built = cache->GetComputePipeline();
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->FallbackImages()->size(), 0u);

    // A copy, so the cases below can alter it without touching the program's stored
    // specialization.
    const Shader::StageSpecialization srgb = program->modules[1].spec;
    // Permutation 1 has no pipeline of its own, so the search borrows the one of permutation 0.
    // The list of fallback images, empty until now, is filled by this first lending.
    EXPECT_EQ(cache->FallbackComputePipeline(hash, &srgb), built);
    ASSERT_EQ(built->FallbackImages()->size(), 1u);
    EXPECT_FALSE((*built->FallbackImages())[0].is_srgb) << "the lender's own image kinds";

    struct Case {
        const char* what;
        void (*change)(Shader::ImageSpecialization&);
    };
    const Case refused[] = {
        {"a storage image", [](Shader::ImageSpecialization& i) { i.is_storage = true; }},
        {"other binding count", [](Shader::ImageSpecialization& i) { i.num_bindings += 1; }},
        {"an FMask", [](Shader::ImageSpecialization& i) { i.is_fmask = true; }},
    };
    for (const Case& c : refused) {
        // Starts from the sRGB specialization that was just accepted, so each refusal is due to
        // the one field changed.
        Shader::StageSpecialization spec = srgb;
        c.change(spec.images[0]);
        EXPECT_EQ(cache->FallbackComputePipeline(hash, &spec), nullptr) << c.what;
    }
    // The first lending fixed the images; a later one changes nothing.
    Shader::StageSpecialization integer = srgb;
    // A different number kind is accepted as well, unlike the three cases above. The recorded
    // images still equal those of permutation 0, because they describe the lender and not the
    // borrower.
    integer.images[0].is_integer = !integer.images[0].is_integer;
    integer.images[0].is_srgb = false;
    EXPECT_EQ(cache->FallbackComputePipeline(hash, &integer), built);
    EXPECT_EQ((*built->FallbackImages())[0], program->modules[0].spec.images[0]);
}

} // namespace

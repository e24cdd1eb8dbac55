// The pipeline cache on lavapipe: the device profile, the worker counts, the
// driver cache file written and read back, and construction and teardown
// over a temporary user folder. Validation is on; any message fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "host/cpu_count.h"
#include "tests/support/temp_dir.h"
#include "video_core/cache_storage/cache_folder.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/pipeline/pipeline_test_shaders.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/pipeline/vk_driver_cache.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

// The checks read the info-level lines; set before anything reads it (ctest
// sets the same), so a run by hand checks the same.
const bool environment_set = [] {
    // The final 0 means an already exported value is kept, so a caller can still choose another
    // level. This runs during static initialization, ahead of main and therefore ahead of every
    // test body.
    setenv("TARVEX_GPU_LOG", "info", 0);
    return true;
}();

namespace fs = std::filesystem;
using namespace Vulkan;

TEST(WorkerCounts, Table) {
    struct Row {
        u32 processors, capture, compile;
    };
    // The rows pin a quarter of the processors for capture and half for compile, both rounded
    // down: 7 gives 1 and 3, 12 gives 3 and 6. Neither count drops below 1, even for 0 processors,
    // and they stop growing at 4 and 8, so 64 processors get the same pools as 16.
    for (const Row row : {Row{0, 1, 1}, Row{1, 1, 1}, Row{6, 1, 3}, Row{7, 1, 3}, Row{8, 2, 4},
                          Row{12, 3, 6}, Row{16, 4, 8}, Row{64, 4, 8}}) {
        const WorkerCounts counts = WorkerCountsFor(row.processors);
        EXPECT_EQ(counts.capture, row.capture) << row.processors;
        EXPECT_EQ(counts.compile, row.compile) << row.processors;
    }
}

TEST(ProfileBytes, EqualityIgnoresOnlyThePadding) {
    Shader::Profile a{};
    Shader::Profile b{};
    auto* bytes = reinterpret_cast<u8*>(&b);
    // These two bytes lie between the member at offset 65 and the one at 68. Writing different
    // junk into them proves that equality does not depend on what padding happens to hold, while
    // the later change to profile_word proves that a real member still counts.
    bytes[66] = 0x5A;
    bytes[67] = 0xA5;
    EXPECT_EQ(a, b);
    b.profile_word = 5;
    EXPECT_NE(a, b);
    // Bytes 66 and 67 are padding only while these offsets hold. If the struct's layout moves, the
    // build stops here instead of the test silently scribbling over a real member.
    static_assert(offsetof(Shader::Profile, lighting_test_dref) == 65);
    static_assert(offsetof(Shader::Profile, profile_word) == 68);
}

// A compute pipeline of the test shader with an empty layout.
struct ComputeObjects {
    // The device is borrowed and must outlive this object; the module and the layout are owned and
    // destroyed with it. Since info carries both handles, it may be used for creating pipelines
    // only while the object lives.
    vk::Device device;
    vk::ShaderModule module;
    vk::PipelineLayout layout;
    vk::ComputePipelineCreateInfo info{};

    explicit ComputeObjects(vk::Device device_) : device{device_} {
        module = CompileSPV(PipelineTestShaders::kCompute, device);
        // No descriptor sets and no push constants, so the shader must not use any resource, or
        // validation would object when the pipeline is created.
        const vk::PipelineLayoutCreateInfo layout_info{};
        layout = device.createPipelineLayout(layout_info);
        info.stage.stage = vk::ShaderStageFlagBits::eCompute;
        info.stage.module = module;
        info.stage.pName = "main";
        info.layout = layout;
    }
    ~ComputeObjects() {
        device.destroyPipelineLayout(layout);
        device.destroyShaderModule(module);
    }
};

// Threads of this process; a thread exists once its constructor returned.
std::size_t ThreadCount() {
    std::size_t count = 0;
    // Linux lists one directory per live thread here, so counting the entries counts the threads,
    // including those started by the driver or by libraries. Callers therefore compare two counts
    // instead of relying on an absolute one.
    for ([[maybe_unused]] const auto& task : fs::directory_iterator{"/proc/self/task"}) {
        ++count;
    }
    return count;
}

class PipelineCacheTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        // No game: the cache folders take the serial "unknown".
        auto* game = Common::Singleton<Common::ElfInfo>::Instance();
        // The singleton outlives each test, so only the first test in a process fills it.
        if (!game->IsFilled()) {
            game->Fill("", "pipeline cache test", 0, 0);
        }
        // Has to run before a test asks for DriverCache::FilePath or builds a PipelineCache,
        // because the driver cache file is placed under this folder. Otherwise tests would read
        // and write the user's real cache.
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root.path());
    }
    vk::Device Device() { return Shared().GetDevice(); }

    // gtest builds a new fixture object for each test, so each one starts with its own folder and
    // finds no driver cache file from an earlier test.
    TestSupport::TempDir cache_root;
};

TEST_F(PipelineCacheTest, ProfileLavapipeImage) {
    const Shader::Profile profile = BuildProfile(Shared(), 16, nullptr);
    // The SPIR-V version word for 1.6: major version in bits 16 to 23, minor version in bits 8 to
    // 15. This and the values below describe lavapipe, so running on another driver may well
    // change them.
    EXPECT_EQ(profile.supported_spirv, 0x10600u);
    EXPECT_EQ(profile.subgroup_size, 8u);
    EXPECT_EQ(profile.max_viewport_width, 16384u);
    EXPECT_FALSE(profile.support_fragment_shader_barycentric);
    EXPECT_FALSE(profile.nvidia_barycentric);
    EXPECT_EQ(profile.buffer_page_bits, 16u);
    EXPECT_EQ(profile.profile_word, 4u);
    EXPECT_FALSE(profile.interpolated_integer_fix);
    // The third argument is the text of the override, handed in directly so that the result does
    // not depend on the environment. Null and "0" both leave the fix off here; "1" turns it on.
    EXPECT_TRUE(BuildProfile(Shared(), 16, "1").interpolated_integer_fix);
    EXPECT_FALSE(BuildProfile(Shared(), 16, "0").interpolated_integer_fix);
}

TEST_F(PipelineCacheTest, DriverCacheFileRoundTrip) {
    const vk::Device device = Device();
    const auto identity = DriverCache::IdentityOf(Shared().GetProperties());
    const fs::path path = DriverCache::FilePath(identity);
    EXPECT_EQ(path.parent_path(),
              Storage::GameCacheFolder(cache_root.path(), Common::ElfInfo::GameSerial(),
                                       Storage::CacheFolder::DriverCache));
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // name is left open.
    EXPECT_EQ(path.filename().string().rfind("vk_pipeline_cache_", 0), 0u);

    const vk::PipelineCache cache = device.createPipelineCache({});
    ComputeObjects objects{device};
    {
        CachedPipeline created = CreateCachedComputePipeline(device, cache, objects.info, u64{7},
                                                             Shared().GetPipelineBinaryKey(),
                                                             cache_root.path() / "bins");
        ASSERT_EQ(created.result, vk::Result::eSuccess);
        EXPECT_TRUE(created.pipeline);
    }
    DriverCache::Saver saver;
    const vk::PipelineCache caches[] = {cache};
    // A limit of 0 does not refuse the save, although the payload is not empty; the limit of 16
    // further down does. The saver passed here remembers this save, and the later calls with the
    // same saver depend on that.
    ASSERT_TRUE(DriverCache::SaveUnchecked(device, caches, path, &saver, 0));
    // lavapipe keeps no compiled code in its cache: the payload is its header.
    EXPECT_EQ(fs::file_size(path), DriverCache::HeaderBytes + DriverCache::VulkanHeaderBytes);
    const auto read = DriverCache::Read(path, identity, 0);
    ASSERT_EQ(read.verdict, DriverCache::Verdict::Loaded);
    // The payload comes back without the file's own header, so it can go to the driver as it is.
    // Creating a cache from it under validation checks that the bytes are still acceptable Vulkan
    // cache data after the round trip.
    vk::PipelineCacheCreateInfo seeded_info{};
    seeded_info.initialDataSize = read.payload.size();
    seeded_info.pInitialData = read.payload.data();
    device.destroyPipelineCache(device.createPipelineCache(seeded_info));

    // Nothing created since: the disk is not touched.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours{1};
    fs::last_write_time(path, old_time);
    // True here means that nothing went wrong, not that something was written; the timestamp check
    // tells the two apart.
    EXPECT_TRUE(DriverCache::SaveUnchecked(device, caches, path, &saver, 0));
    EXPECT_EQ(fs::last_write_time(path), old_time);
    // A new pipeline whose merged data is unchanged: not rewritten either.
    {
        // The key differs from the first pipeline's, 8 instead of 7, while the shader and layout
        // stay the same.
        CachedPipeline created = CreateCachedComputePipeline(device, cache, objects.info, u64{8},
                                                             Shared().GetPipelineBinaryKey(),
                                                             cache_root.path() / "bins");
        ASSERT_EQ(created.result, vk::Result::eSuccess);
    }
    EXPECT_TRUE(DriverCache::SaveUnchecked(device, caches, path, &saver, 0));
    EXPECT_EQ(fs::last_write_time(path), old_time);

    // Over the limit: one warning, nothing written, no retry without new pipelines.
    DriverCache::Saver limited;
    testing::internal::CaptureStderr();
    // The data is at least the Vulkan header, which is larger than 16 bytes, so the first call
    // fails. The second returns true because no pipeline was created in between. The message gives
    // the limit in whole megabytes, hence 0 MB.
    EXPECT_FALSE(DriverCache::SaveUnchecked(device, caches, path, &limited, 16));
    EXPECT_TRUE(DriverCache::SaveUnchecked(device, caches, path, &limited, 16));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Driver pipeline cache over limit (0 MB)"), std::string::npos) << err;
    EXPECT_TRUE(limited.limit_logged);
    EXPECT_EQ(fs::last_write_time(path), old_time);

    // A file where the cache's folder belongs: nothing written, and why.
    const fs::path blocked = cache_root.path() / "blocked";
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // save tries to make a folder of the same name.
    std::ofstream{blocked} << "a file";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(DriverCache::SaveUnchecked(device, caches, blocked / "cache.vkc", nullptr, 0));
    const std::string why = testing::internal::GetCapturedStderr();
    EXPECT_NE(why.find("Driver pipeline cache not written to " + (blocked / "cache.vkc").string() +
                       ": cannot make the folder " + blocked.string() + ": Not a directory"),
              std::string::npos)
        << why;
    device.destroyPipelineCache(cache);
}

TEST_F(PipelineCacheTest, ConstructCreateDestroyThenLoad) {
    const vk::Device device = Device();
    // Declared outside the scopes below so that it outlives both caches, which are given a
    // reference to it.
    Scheduler scheduler{Shared(), false};
    ComputeObjects objects{device};
    const WorkerCounts counts = WorkerCountsFor(Host::AffinityCpuCount());
    fs::path file;
    testing::internal::CaptureStderr();
    // Taken after the scheduler and the compute objects exist, so any threads started for them are
    // part of the baseline and not of the difference.
    const std::size_t threads_before = ThreadCount();
    {
        PipelineCache cache{Shared(), scheduler, nullptr, 16};
        // Both pools and the saver.
        EXPECT_EQ(ThreadCount() - threads_before, counts.capture + counts.compile + 1);
        file = cache.DriverCacheFile();
        // One driver cache per compile worker, so that workers need not share one while building.
        EXPECT_EQ(cache.WorkerCacheCount(), counts.compile);
        EXPECT_EQ(cache.CompilePool().Workers(), counts.compile);
        EXPECT_EQ(cache.CapturePool().Workers(), counts.capture);
        EXPECT_EQ(cache.CapturePool().Capacity(), 32u);
        EXPECT_EQ(cache.CompilePool().Capacity(), 256u);

        EXPECT_EQ(cache.GetProfile(),
                  BuildProfile(Shared(), 16, std::getenv("TARVEX_INTERP_INT_FIX")));
        // Gives the teardown a pipeline to save for. Being declared after the cache, the result is
        // destroyed before it.
        CachedPipeline created = cache.CreateComputePipeline(objects.info, 0x99);
        ASSERT_EQ(created.result, vk::Result::eSuccess);
    }
    // Read only after the scope has closed, because the line about saving is written while the
    // cache is torn down.
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_NE(first.find("Driver pipeline cache: none saved for this GPU/driver"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find(fmt::format(
                  "port: async graphics compilation ready ({} capture, {} compile workers)",
                  counts.capture, counts.compile)),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("Driver pipeline cache saved (32 bytes)"), std::string::npos) << first;
    EXPECT_TRUE(fs::is_regular_file(file));

    // The second cache resolves to the same path and finds the file left by the first. Loading is
    // part of construction, so an empty body is enough.
    testing::internal::CaptureStderr();
    { PipelineCache cache{Shared(), scheduler, nullptr, 16}; }
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_NE(second.find("Driver pipeline cache loaded (32 bytes)"), std::string::npos) << second;
}

// Run in a fresh process: the switch is read once per process.
void BuildWithTheDriverCacheOff(Scheduler& scheduler, const fs::path& seeded) {
    // Must come before the first PipelineCache of this process. The final 1 replaces any value
    // inherited from the caller.
    setenv("TARVEX_DRIVER_CACHE", "off", 1);
    testing::internal::CaptureStderr();
    const WorkerCounts counts = WorkerCountsFor(Host::AffinityCpuCount());
    const std::size_t threads_before = ThreadCount();
    bool saver = true;
    {
        PipelineCache cache{PipelineCacheTest::SharedForTests(), scheduler, nullptr, 16};
        // Measured while the cache is alive. Any count other than the two pools alone is reported
        // as a saver thread.
        saver = ThreadCount() - threads_before != counts.capture + counts.compile;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // The parent process can match only this process's stderr, so the findings are printed as one
    // line after the capture has ended. "read" is 1 if the lookup left its "none saved" line;
    // "written" needs both the log line and the file itself.
    std::fprintf(stderr, "saver %d read %d written %d\n", saver,
                 log.find("Driver pipeline cache: none saved") != std::string::npos,
                 log.find("Driver pipeline cache saved (32 bytes)") != std::string::npos &&
                     fs::is_regular_file(seeded));
    // Ends the process without static destructors or exit handlers, so teardown cannot alter the
    // exit code of 0 that the parent expects. Nothing is lost, since stderr is unbuffered.
    std::_Exit(0);
}

TEST_F(PipelineCacheTest, DriverCacheOffReadsNothingButStillSaves) {
    Scheduler scheduler{Shared(), false};
    const auto identity = DriverCache::IdentityOf(Shared().GetProperties());
    const fs::path file = DriverCache::FilePath(identity);
    // This style starts the test binary again instead of only forking, which gives the fresh
    // process the switch needs. The child runs this test from the top, so its scheduler, temporary
    // folder and file path are its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(BuildWithTheDriverCacheOff(scheduler, file), testing::ExitedWithCode(0),
                "saver 0 read 0 written 1");
}

// Every merge the driver is asked for while it lives, as destination and
// sources; the calls go on to the driver.
class MergeRecorder {
public:
    struct Merge {
        VkPipelineCache destination;
        std::vector<VkPipelineCache> sources;
    };
    MergeRecorder() {
        // Swaps the entry in the global dispatch table and keeps the driver's function for
        // forwarding. It must happen before the PipelineCache is built, or the seeding is missed.
        // Only one recorder may live at a time: a second would store Record itself as next, and
        // the forwarding call would never end.
        next = std::exchange(VULKAN_HPP_DEFAULT_DISPATCHER.vkMergePipelineCaches, &Record);
    }
    ~MergeRecorder() { VULKAN_HPP_DEFAULT_DISPATCHER.vkMergePipelineCaches = next; }
    MergeRecorder(const MergeRecorder&) = delete;
    MergeRecorder& operator=(const MergeRecorder&) = delete;

    // The merges so far into one of caches, and forgets every merge.
    std::vector<Merge> TakeInto(std::span<const VkPipelineCache> caches) {
        // Merges can arrive from other threads, so the list is touched only under the lock.
        std::scoped_lock lock{mutex};
        std::vector<Merge> into;
        for (Merge& merge : merges) {
            // Merges into other destinations are dropped along with the rest by the clear below,
            // so each call reports only what happened since the previous one.
            if (std::ranges::find(caches, merge.destination) != caches.end()) {
                into.push_back(std::move(merge));
            }
        }
        merges.clear();
        return into;
    }

private:
    static VKAPI_ATTR VkResult VKAPI_CALL Record(VkDevice device, VkPipelineCache destination,
                                                 uint32_t count, const VkPipelineCache* sources) {
        {
            std::scoped_lock lock{mutex};
            // The sources are copied because the caller's array need only be valid during the
            // call.
            merges.push_back({destination, {sources, sources + count}});
        }
        // Forwarded after the lock is released, so recording does not make merges on different
        // threads wait for each other.
        return next(device, destination, count, sources);
    }
    // Vulkan calls Record as a plain function pointer with no room for an object, so everything it
    // uses has to be static.
    static inline std::mutex mutex;
    static inline std::vector<Merge> merges;
    static inline PFN_vkMergePipelineCaches next = nullptr;
};

// The workers' caches start from the main one before a pool can take work
// (merging into a cache a worker builds with would race it), and only then:
// the draw lookups that used to seed them merge nothing more.
TEST_F(PipelineCacheTest, WorkerCachesAreSeededOnceBeforeThePoolsStart) {
    Scheduler scheduler{Shared(), false};
    MergeRecorder recorder;
    {
        PipelineCache cache{Shared(), scheduler, nullptr, 16};
        std::vector<VkPipelineCache> workers;
        for (u32 i = 0; i < cache.WorkerCacheCount(); ++i) {
            // The handles are known only once the cache is built, by which time the seeding is
            // over. That is why the recorder keeps every merge and filters by destination
            // afterwards.
            workers.push_back(static_cast<VkPipelineCache>(cache.WorkerCache(i)));
        }
        ASSERT_FALSE(workers.empty());
        const std::vector<MergeRecorder::Merge> seeds = recorder.TakeInto(workers);
        // Equal counts, together with a match for each worker below, mean one seed per worker and
        // no repeats.
        ASSERT_EQ(seeds.size(), workers.size());
        for (const VkPipelineCache worker : workers) {
            const auto seed = std::ranges::find(seeds, worker, &MergeRecorder::Merge::destination);
            ASSERT_NE(seed, seeds.end());
            EXPECT_EQ(seed->sources, std::vector<VkPipelineCache>{
                                         static_cast<VkPipelineCache>(cache.MainCache())});
        }
        EXPECT_EQ(cache.GetGraphicsPipeline({}), nullptr) << "no registers, no draw";
        EXPECT_EQ(cache.GetGraphicsPipeline({}), nullptr);
        // The earlier TakeInto emptied the list, so this sees only merges made since then,
        // including any from the two lookups above.
        EXPECT_TRUE(recorder.TakeInto(workers).empty());
    }
}

// The device's features reach the key builder; without shader programs no
// draw is described, with them a plain vertex and fragment draw is.
TEST_F(PipelineCacheTest, GraphicsKeyThroughTheCache) {
    const Shader::Profile profile = BuildProfile(Shared(), 16, nullptr);
    const GraphicsKeyDevice device = GraphicsKeyDeviceFor(Shared(), profile);
    EXPECT_EQ(device.tessellation_shader, bool(Shared().GetFeatures().tessellationShader));
    EXPECT_EQ(device.geometry_shader, bool(Shared().GetFeatures().geometryShader));
    EXPECT_EQ(device.vertex_input_dynamic_state, Shared().Caps().vertex_input_dynamic_state);
    EXPECT_FALSE(device.nvidia_driver);

    struct Programs : ProgramSource {
        StageProgram GetProgram(PipelineSelection&, Shader::HwStage, Shader::SwStage sw,
                                const ShaderParams& params, Shader::Backend::Bindings&) override {
            StageProgram p;
            p.info = sw == Shader::SwStage::Fragment ? &fs : &vs;
            // An invented handle that must never reach the driver. Setting the lowest bit keeps it
            // from being null even for a hash of 0.
            p.module = vk::ShaderModule{reinterpret_cast<VkShaderModule>(params.hash | 1)};
            p.stage_key = params.hash;
            return p;
        }
        const AmdGpu::ShaderBinaryTrailer* FindBinaryInfo(u64 address) override {
            // One trailer is reused for every address, so a result holds only until the next call.
            // Using the address as the hash makes the stage key predictable for the check at the
            // end.
            std::memcpy(trailer.signature, AmdGpu::ShaderBinaryTrailer::Signature, 7);
            trailer.hash_lo = u32(address);
            return &trailer;
        }
        Shader::Info fs;
        Shader::Info vs;
        AmdGpu::ShaderBinaryTrailer trailer{};
    } programs;
    // On the heap because the register array is large: the index 0xC242 used below already means
    // almost 50,000 entries.
    auto regs = std::make_unique<AmdGpu::Regs>();
    // Program registers hold the address divided by 256, so 0x1000 stands for address 0x100000.
    regs->reg_array[0x2C08] = 0x1000; // fs program
    regs->reg_array[0x2C48] = 0x2000; // vs program
    regs->reg_array[0xC242] = 4;
    PipelineSelection selection;
    selection.regs = regs.get();

    Scheduler scheduler{Shared(), false};
    testing::internal::CaptureStderr();
    {
        PipelineCache cache{Shared(), scheduler, nullptr, 16};
        // The selection is the same for both calls; only the program source is added between them,
        // so the change from false to true comes from it.
        EXPECT_FALSE(cache.RefreshGraphicsKey(selection));
        cache.SetProgramSource(&programs);
        EXPECT_TRUE(cache.RefreshGraphicsKey(selection));
        // The vertex register's 0x2000 times 256 is 0x200000. FindBinaryInfo turns that address
        // into the hash, and GetProgram returns the hash as the stage key.
        EXPECT_EQ(selection.key.stage_keys[std::size_t(Shader::SwStage::Vertex)], 0x200000u);
    }
    // Ends the capture and discards the text, which only kept the cache's log lines out of the
    // test output.
    testing::internal::GetCapturedStderr();
}

} // namespace

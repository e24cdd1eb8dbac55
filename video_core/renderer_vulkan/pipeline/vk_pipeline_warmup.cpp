// Rebuilding stored pipelines: the profile check, the record loaders, the
// blocking warm-up, the background and hot warm-ups with their worker pool
// and inboxes, and the list of recently used pipelines.
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_warmup.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <shared_mutex>

#include <unistd.h>
#include <xxhash.h>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/thread.h"
#include "video_core/cache_storage/cache_folder.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_face_depth.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "host/regular_file.h"
#include "host/sleep.h"
#include "video_core/renderer_vulkan/pipeline/vk_permutation_log.h"

namespace PortOverlay {

namespace {
// Null until SetHooks runs, and the setters below then do nothing. The hooks are atomic because a
// setter may run on another thread than the one that installs them.
std::atomic<void (*)(bool, u32, u32)> loading_hook{nullptr};
std::atomic<void (*)(u32, u32)> background_hook{nullptr};
} // namespace

// The two hooks are stored one after the other, not as a pair. Passing a null member switches that
// report off again.
void SetHooks(const Hooks& hooks) {
    loading_hook = hooks.set_loading;
    background_hook = hooks.set_background_loading;
}

void SetLoading(bool on, u32 done, u32 total) {
    // One load serves both the test and the call, so a hook cleared in between cannot turn the
    // call into a call through null.
    if (const auto hook = loading_hook.load()) {
        hook(on, done, total);
    }
}

// Counts of 0 and 0 mark the end of a background warm-up: FinishWarmUp and StopWarmUp both send
// them. While one runs, PumpWarmUp sends the handled count and a total no smaller than it.
void SetBackgroundLoading(u32 done, u32 total) {
    if (const auto hook = background_hook.load()) {
        hook(done, total);
    }
}

} // namespace PortOverlay

namespace Vulkan {

namespace {

// The stored profile is the struct's raw image, so a build whose Profile has another size rejects
// the stored one and the cache is rebuilt.
constexpr std::size_t ProfileBytes = sizeof(Shader::Profile);
// Batch sizes for the two inboxes that PumpWarmUp empties. Finished pipelines are taken on each
// pump, while read entries are taken only once 4,000,000 ns (4 ms) have passed since the last
// feeding, which spreads merging and submitting over many pumps.
constexpr u64 PublishBatch = 64;
constexpr u64 FeedBatch = 32;
constexpr u64 FeedIntervalNs = 4'000'000;
// Builds a blocking warm-up without workers runs at a time.
constexpr std::size_t InlineBuildBatch = 64;
constexpr std::string_view HotListFile = "hot_pipelines.txt";

double Milliseconds(u64 ns) {
    return double(ns) / 1e6;
}

double Seconds(u64 ns) {
    return double(ns) / 1e9;
}

// Null and an empty string both give false, so a switch tested with this stays on unless its value
// starts with '0'; "0" and "01" both turn it off.
bool BeginsWithZero(const char* value) {
    return value != nullptr && value[0] == '0';
}

// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the thread
// formulas below on a real number.
u32 Processors() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// Bytes 0-65 and the u32 at 68; 66-67 are padding.
bool SameProfile(std::span<const u8> stored, const Shader::Profile& current) {
    // The current profile is copied into a byte array so that both sides can be compared by
    // offset, leaving out the two padding bytes, whose values are unspecified.
    std::array<u8, ProfileBytes> now{};
    std::memcpy(now.data(), &current, ProfileBytes);
    // The size test has to come first: the comparisons after it read stored up to ProfileBytes
    // without a check of their own.
    return stored.size() == ProfileBytes &&
           std::equal(now.begin(), now.begin() + 66, stored.begin()) &&
           std::equal(now.begin() + 68, now.end(), stored.begin() + 68);
}

// The image CheckCacheProfile saves and SameProfile later compares. A new member in
// Shader::Profile moves the offsets written out here and in SameProfile, so both must be changed
// together.
std::vector<u8> ProfileImage(const Shader::Profile& profile) {
    std::vector<u8> bytes(ProfileBytes);
    std::memcpy(bytes.data(), &profile, ProfileBytes);
    // Padding is not part of the profile.
    bytes[66] = bytes[67] = 0;
    return bytes;
}

std::filesystem::path HotListPath() {
    return Storage::DataBase::Instance()->Folder() / HotListFile;
}

// Far beyond what a game's list of names grows to.
constexpr std::size_t kMostHotListBytes = 64u << 20;

std::vector<std::string> ReadHotLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    // A named pipe in the cache is refused, never waited on.
    std::vector<u8> bytes;
    // The result is not looked at: if bytes stays empty, the loop below finds no line and the
    // caller gets an empty list.
    Host::ReadRegularFile(path.c_str(), bytes, kMostHotListBytes);
    std::istringstream in{std::string{bytes.begin(), bytes.end()}};
    std::string line;
    while (std::getline(in, line)) {
        // getline removes the '\n' but keeps the '\r' of a CRLF file. A line left as a name plus
        // '\r' would not have the exact form a hot-list line needs and would be dropped.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        // The moved-from string can be reused because getline clears it before it fills it.
        lines.push_back(std::move(line));
    }
    return lines;
}

// The binding count a stage's resources take, as its emission numbers them.
u32 BindingCount(const Shader::Info& info) {
    // Counting starts from zeroed bindings, so the unified number after the advance is this
    // stage's own count and not a running total over the pipeline. BindingsNumbered does the
    // summing.
    Shader::Backend::Bindings bindings{};
    AdvanceBindings(info, bindings);
    return bindings.unified;
}

} // namespace

void ReportShaderSources() {
    // Both counters run for the whole process. The stored-module one is also raised by
    // ReadWarmStage on a warm-up thread, hence the atomic loads.
    std::printf("Shader cache: %llu programs translated, %llu modules loaded from stored SPIR-V\n",
                static_cast<unsigned long long>(g_port_translations.load()),
                static_cast<unsigned long long>(g_port_stored_modules.load()));
}

void ReportPipelineBinaryProfile() {
    // Thread-seconds are summed over all threads that did the work, so they can exceed the wall
    // time: four workers busy for 2 s add up to 8.
    std::printf("Pipeline binary profile: keys %.3f thread-s, disk/decode/migration %.3f "
                "thread-s, binary handles %.3f thread-s, driver restore %.3f thread-s, driver "
                "compile %.3f thread-s\n",
                Seconds(binary_key_ns), Seconds(binary_load_ns), Seconds(binary_handles_ns),
                Seconds(binary_restore_ns), Seconds(binary_compile_ns));
    const u32 built = g_port_pipelines_built.load();
    const u32 count = built != 0 ? built : 1;
    const double each = Milliseconds(g_port_pipeline_total_ns) / count;
    // Graphics pipelines only: the driver's compute pipelines are not in the
    // count or the total.
    const double driver = Milliseconds(g_port_graphics_driver_ns) / count;
    std::printf("Pipeline build time: %u graphics pipelines, %.1f ms each (driver %.1f ms, the "
                "rest %.1f ms), %.1f s in all\n",
                count, each, driver, each - driver, Seconds(g_port_pipeline_total_ns));
}

// Worker count of the background pool. With fewer than 5 processors, or a parallel value starting
// with '0', it is 1; otherwise two processors are left free and the count stops at 6. So 4 gives
// 1, 5 gives 3, 8 gives 6 and 16 gives 6. An unset or empty value keeps the parallel default.
u32 BackgroundWarmupThreads(u32 processors, const char* parallel) {
    if (BeginsWithZero(parallel) || processors < 5) {
        return 1;
    }
    return std::min(processors - 2, 6u);
}

// Here the default is the other way round: unset, empty or a leading '0' gives 0 workers, and
// WarmUp then runs the builds on its own thread. Any other value asks for workers.
u32 BlockingWarmupThreads(u32 processors, const char* parallel) {
    if (parallel == nullptr || parallel[0] == '\0' || parallel[0] == '0') {
        return 0;
    }
    // The max comes before the subtraction because the type is unsigned: 1 - 2 would wrap to a
    // huge number and be clamped to 6 workers. As written, 1 to 3 processors give 1, 4 give 2, and
    // 8 or more give 6.
    return std::clamp(std::max(processors, 3u) - 2, 1u, 6u);
}

// Zero workers is a valid pool: jobs then stay queued until someone calls RunQueued. A named pool
// also lowers its workers' priority, as the background warm-ups do.
WarmupPool::WarmupPool(u32 workers, bool named) {
    threads.reserve(workers);
    for (u32 i = 0; i < workers; ++i) {
        threads.emplace_back([this, named] { Run(named); });
    }
}

// Jobs not yet started are dropped, while running ones are finished, since join waits for them.
// Whatever a job refers to must therefore outlive the pool.
WarmupPool::~WarmupPool() {
    {
        std::unique_lock lock{mutex};
        queue.clear();
        // Set under the mutex, so a worker that has just found the predicate false is already
        // waiting when notify_all comes and cannot miss it.
        stop = true;
    }
    work_cv.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The job is queued under the lock and one worker is woken after it is released, so the woken
// thread does not run straight into a held mutex.
void WarmupPool::Submit(Job job) {
    {
        std::scoped_lock lock{mutex};
        queue.push_back(std::move(job));
    }
    work_cv.notify_one();
}

void WarmupPool::Run(bool named) {
    if (named) {
        Common::SetCurrentThreadName("Port:ShaderWarmup");
        Common::SetCurrentThreadPriority(Common::ThreadPriority::Low);
    }
    std::unique_lock lock{mutex};
    while (true) {
        // Stop alone does not end a worker: it leaves only when the queue is empty too. The
        // destructor clears the queue in the same locked step that sets stop, so leftover jobs do
        // not delay it.
        work_cv.wait(lock, [this] { return stop || !queue.empty(); });
        if (queue.empty()) {
            return;
        }
        Job job = std::move(queue.front());
        queue.pop_front();
        // Raised under the same lock as the pop. Otherwise Idle, Wait and Drain could see an empty
        // queue and no active job while this one was in hand.
        ++active;
        // The job runs without the lock, so other workers can take jobs and other threads can
        // submit or ask for the state meanwhile.
        lock.unlock();
        RunJob(job);
        lock.lock();
        --active;
        idle_cv.notify_all();
    }
}

// Runs one job and counts it. A false result and an exception both count as failed, and nothing
// escapes, because an exception leaving a worker thread would terminate the process.
void WarmupPool::RunJob(Job& job) {
    bool ok = false;
    try {
        ok = job();
    } catch (const std::exception& error) {
        LOG_ERROR(LogClass, "port: warm-up pipeline failed: {}", error.what());
    } catch (...) {
        LOG_ERROR(LogClass, "port: warm-up pipeline failed");
    }
    (ok ? succeeded : failed).fetch_add(1, std::memory_order_relaxed);
    // Destroys the job's captures here, outside the mutex and before active drops. Once Drain or
    // Wait returns, no finished job still holds on to shared entries or pipelines.
    job = nullptr;
}

// Jobs waiting to start, without the running ones. WarmUp compares this with InlineBuildBatch when
// it has no workers.
std::size_t WarmupPool::Queued() {
    std::scoped_lock lock{mutex};
    return queue.size();
}

// Lets the calling thread work through the queue until it is empty, next to any workers. The mutex
// is held only for each pop, so job and tick may use the pool. Unlike in Wait, an empty tick is
// allowed.
void WarmupPool::RunQueued(const std::function<void()>& tick) {
    // The caller counts as one running job until the queue is empty (or a
    // tick raises), so waiters are woken once.
    struct Running {
        WarmupPool& pool;
        explicit Running(WarmupPool& p) : pool{p} {
            std::scoped_lock lock{pool.mutex};
            ++pool.active;
        }
        ~Running() {
            {
                std::scoped_lock lock{pool.mutex};
                --pool.active;
            }
            pool.idle_cv.notify_all();
        }
    } const running{*this};
    while (true) {
        Job job;
        {
            std::scoped_lock lock{mutex};
            if (queue.empty()) {
                return;
            }
            job = std::move(queue.front());
            queue.pop_front();
        }
        RunJob(job);
        if (tick) {
            tick();
        }
    }
}

// Blocks until nothing is queued or running, calling tick between waits. The pool needs workers or
// an already emptied queue: with zero workers and jobs left nothing would ever end the loop, which
// is why WarmUp calls RunQueued first.
void WarmupPool::Wait(const std::function<void()>& tick) {
    // Checked up front so that an empty tick raises even when the pool is already idle and the
    // loop would not call it.
    if (!tick) {
        throw std::bad_function_call{};
    }
    std::unique_lock lock{mutex};
    while (!queue.empty() || active != 0) {
        // The 50 ms limit keeps tick running during a long build in which no job ends. Both loop
        // conditions are tested again after each wake-up, so a spurious one does no harm.
        idle_cv.wait_for(lock, std::chrono::milliseconds{50});
        // tick runs unlocked: a slow progress callback would otherwise stop the workers from
        // taking or finishing jobs.
        lock.unlock();
        tick();
        lock.lock();
    }
}

// Drops the jobs not yet started and waits for the running ones, however long they take. A job
// with a long loop needs its own stop flag set first, as StopWarmUp does for the reader.
void WarmupPool::Drain() {
    std::unique_lock lock{mutex};
    queue.clear();
    idle_cv.wait(lock, [this] { return active == 0; });
}

// Both conditions are read under one lock, and a worker pops and raises active in one locked step,
// so true means that no job was queued or running at that moment.
bool WarmupPool::Idle() {
    std::scoped_lock lock{mutex};
    return queue.empty() && active == 0;
}

// The stage owns its shader module until the handover flag is set. Stages that are read but not
// merged, as after StopWarmUp, release it here; destroying one already handed over would pull it
// from under its new owner.
WarmStage::~WarmStage() {
    if (module && !module_handed_over) {
        device.destroyShaderModule(module);
    }
}

// --- profile and record loaders ---

RecordLimits PipelineCache::StoredRecordLimits() const {
    // Only sample counts that colour and depth framebuffers both support are kept: colour 1, 2, 4,
    // 8 and depth 1, 2, 4 leave 1, 2, 4.
    const auto& limits = instance.GetProperties().limits;
    return {limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts,
            instance.GetFeatures().alphaToOne != VK_FALSE};
}

namespace {

bool StoreHoldsBlobs(const Storage::DataBase& store) {
    using Storage::BlobType;
    // The profile blob is not among the types asked, since this is used to find content that lacks
    // one. The search stops at the first type with a blob.
    return std::ranges::any_of(
        std::array{BlobType::ShaderMeta, BlobType::ShaderSpirv, BlobType::PipelineKey},
        [&store](BlobType type) { return store.CountBlobs(type) != 0; });
}

} // namespace

// True only when the stored profile matches this device, that is, when the stored content may be
// used. Every other path returns false: with the cache disabled nothing is touched, otherwise the
// current profile is saved for the next run.
bool PipelineCache::CheckCacheProfile() {
    if (!EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        return false;
    }
    Storage::DataBase* store = Storage::DataBase::Instance();
    if (!store->IsOpened()) {
        store->Open();
    }
    const std::vector<u8> stored = LoadStoredBytes(Storage::BlobType::ShaderProfile, "profile");
    if (!stored.empty() && SameProfile(stored, profile)) {
        return true;
    }
    if (!stored.empty()) {
        // A wrong size only adds a warning. SameProfile has already refused it, and the store is
        // cleared either way.
        if (stored.size() != ProfileBytes) {
            LOG_WARNING("Render", "Pipeline cache profile has unexpected size ({} != {})",
                        stored.size(), ProfileBytes);
        }
        LOG_WARNING("Render", "Pipeline cache isn't compatible with current system: rebuilding it");
        store->Clear();
    } else if (!profile_saved && StoreHoldsBlobs(*store)) {
        // Content without the device it was made for counts as another
        // device's.
        LOG_WARNING("Render", "Pipeline cache has no readable device profile: rebuilding it");
        store->Clear();
    }
    store->FinishPreload();
    store->Save(Storage::BlobType::ShaderProfile, "profile", ProfileImage(profile));
    // Once this cache has saved a profile, a later call that cannot read it back no longer takes
    // the branch above, so content stored since then is not cleared as another device's.
    profile_saved = true;
    // Still false after a successful save: the content was cleared or there was none, so the bulk
    // warm-ups have nothing to read.
    return false;
}

// Empties the selection that the record loaders fill, so that one record's stages do not leak into
// the next. runtime_infos is left alone because the loaders write a slot's runtime together with
// its info.
void PipelineCache::ClearLoadedStages() {
    selection.infos.fill(nullptr);
    selection.modules.fill(vk::ShaderModule{});
    selection.fetch_shader.reset();
}

// Loads one stage into the shared selection. The selection is written only after all checks have
// passed, so a false result leaves it as it was; the caller still has to clear what earlier slots
// put there.
bool PipelineCache::LoadPipelineStage(Serialization::Archive& meta, u64 stage_key, u64 slot) {
    if (slot >= selection.infos.size()) {
        return false;
    }
    StageProgram stage;
    Shader::RuntimeInfo runtime{};
    if (!shader_programs->LoadStage(meta, stage_key, stage, runtime) || stage.info == nullptr) {
        return false;
    }
    // A compute record keeps its stage in slot 0; a graphics stage sits in
    // the slot of its logical stage.
    const bool compute = stage.info->sw_stage == Shader::SwStage::Compute;
    if (compute ? slot != 0 : u32(stage.info->sw_stage) != slot) {
        return false;
    }
    selection.infos[slot] = stage.info;
    selection.modules[slot] = stage.module;
    selection.runtime_infos[slot] = runtime;
    // An absent or zero-sized fetch shader leaves the present one in place, so a later stage
    // without one does not erase what the vertex stage supplied.
    if (stage.fetch_shader && stage.fetch_shader->size != 0) {
        selection.fetch_shader = stage.fetch_shader;
    }
    return true;
}

// Returns true once the pipeline is built or, with a pool, once its build is queued; WarmUp later
// subtracts the queued builds that failed. The key is read here, after the caller has consumed
// version and kind from the same archive.
bool PipelineCache::LoadComputePipeline(Serialization::Archive& record) {
    Serialization::Reader in{record};
    ComputePipelineKey key{};
    in.Read(key.value);
    Serialization::Archive meta{
        LoadStoredBytes(Storage::BlobType::ShaderMeta, MetaName(key.value))};
    // The order matters: infos[0] may be dereferenced only after LoadPipelineStage succeeded,
    // which rules out a null info. The last test refuses a graphics stage stored under a compute
    // record's key.
    if (meta.bytes.empty() || !LoadPipelineStage(meta, key.value, 0) ||
        selection.infos[0]->sw_stage != Shader::SwStage::Compute) {
        ClearLoadedStages();
        return false;
    }
    // The null entry reserves the key. A second record of the same key, or a pipeline already in
    // the map, stops here and is not built twice.
    const auto [entry, inserted] = compute_pipelines.try_emplace(key.value, nullptr);
    if (!inserted) {
        ClearLoadedStages();
        return false;
    }
    // Copied out of the selection because the build may run much later on a worker, when the
    // selection already holds another record's stages.
    const Shader::Info* info = selection.infos[0];
    const vk::ShaderModule module = selection.modules[0];
    ClearLoadedStages();
    const auto build = [this, key, info, module] {
        ComputePipeline::SerializationSupport support;
        return std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile,
                                                 *pipeline_cache, key, *info, module, support,
                                                 true);
    };
    if (warmup_pool != nullptr) {
        // The job does not touch the pipeline map, which the loading thread keeps changing; it
        // hands its result over through warm_compute under warm_mutex. A failed build leaves the
        // null reservation, which WarmUp removes at the end.
        warmup_pool->Submit([this, key, build] {
            auto pipeline = build();
            if (!pipeline->Handle()) {
                return false;
            }
            std::scoped_lock lock{warm_mutex};
            warm_compute.emplace_back(key.value, std::move(pipeline));
            return true;
        });
        return true;
    }
    auto pipeline = build();
    if (!pipeline->Handle()) {
        // With no pool set the build runs right here, and a failed one gives its reserved key back
        // at once.
        compute_pipelines.erase(key.value);
        return false;
    }
    compute_pipelines[key.value] = std::move(pipeline);
    return true;
}

// Reads and checks the whole record, collects its stages into the selection, reserves the key and
// then builds or queues the build. As with compute records, true may only mean that the build is
// queued.
bool PipelineCache::LoadGraphicsPipeline(Serialization::Archive& record) {
    Serialization::Reader in{record};
    GraphicsPipelineKey key{};
    GraphicsPipeline::SerializationSupport support;
    ReadGraphicsRecord(in, key, support);
    if (!GraphicsRecordSound(key, support, StoredRecordLimits())) {
        return false;
    }
    for (u64 slot = 0; slot < key.stage_keys.size(); ++slot) {
        const u64 stage_key = key.stage_keys[slot];
        // A zero key means that the pipeline has no such stage. The compute slot has to be zero in
        // a graphics record; a key there rejects the whole record.
        if (stage_key == 0 || slot == u64(Shader::SwStage::Compute)) {
            if (stage_key != 0) {
                ClearLoadedStages();
                return false;
            }
            continue;
        }
        // Records share stages: each is read once per warm-up.
        if (const auto known = warm_stages.find(stage_key); known != warm_stages.end()) {
            const LoadedStage& stage = known->second;
            selection.infos[slot] = stage.info;
            selection.modules[slot] = stage.module;
            selection.runtime_infos[slot] = stage.runtime;
            if (stage.fetch_shader) {
                selection.fetch_shader = stage.fetch_shader;
            }
            continue;
        }
        Serialization::Archive meta{
            LoadStoredBytes(Storage::BlobType::ShaderMeta, MetaName(stage_key))};
        if (meta.bytes.empty() || !LoadPipelineStage(meta, stage_key, slot)) {
            ClearLoadedStages();
            return false;
        }
        // The selection's fetch shader may come from an earlier slot. Without the slot test a
        // fragment stage read after a vertex stage would be remembered with that vertex stage's
        // fetch shader and carry it into the next pipeline that shares the fragment stage.
        const bool own_fetch = slot == u64(Shader::SwStage::Vertex) && selection.fetch_shader;
        warm_stages.emplace(stage_key,
                            LoadedStage{selection.infos[slot], selection.modules[slot],
                                        selection.runtime_infos[slot],
                                        own_fetch ? selection.fetch_shader : std::nullopt});
    }
    // Reserved only after all stages are loaded, so a record with a missing stage leaves no null
    // entry behind.
    const auto [entry, inserted] = graphics_pipelines.try_emplace(key, nullptr);
    if (!inserted) {
        ClearLoadedStages();
        return false;
    }
    std::array<const Shader::Info*, 6> infos = selection.infos;
    std::array<vk::ShaderModule, 6> modules = selection.modules;
    std::array<Shader::RuntimeInfo, 6> runtimes = selection.runtime_infos;
    std::optional<Shader::Gcn::FetchShaderData> fetch = selection.fetch_shader;
    ClearLoadedStages();
    // Everything the build needs is captured by value, since the selection is cleared just above
    // and reused. The lambda is mutable because the constructor takes infos and support as
    // modifiable arguments.
    auto build = [this, key, infos, modules, runtimes, fetch,
                  support = std::move(support)]() mutable {
        auto pipeline = std::make_unique<GraphicsPipeline>(
            instance, scheduler, desc_heap, profile, key, *pipeline_cache,
            std::span<const Shader::Info*, 6>{infos}, runtimes, fetch ? &*fetch : nullptr, modules,
            support, true);
        if (pipeline->Handle()) {
            pipeline->SetStages(infos);
        }
        return pipeline;
    };
    if (warmup_pool != nullptr) {
        warmup_pool->Submit([this, key, build = std::move(build)]() mutable {
            auto pipeline = build();
            if (!pipeline->Handle()) {
                return false;
            }
            std::scoped_lock lock{warm_mutex};
            // As for compute, the result goes to a list under warm_mutex and not into the map,
            // which the loading thread may be growing at the same time.
            warm_graphics.emplace_back(key, std::move(pipeline));
            return true;
        });
        return true;
    }
    auto pipeline = build();
    if (!pipeline->Handle()) {
        graphics_pipelines.erase(key);
        return false;
    }
    graphics_pipelines[key] = std::move(pipeline);
    return true;
}

// --- blocking warm-up ---

void PipelineCache::WarmUp(const std::function<void(u32 done, u32 total)>& progress) {
    // This also opens the store if needed. False means that there is nothing usable to load, so no
    // pool is created and progress is not called.
    if (!CheckCacheProfile()) {
        return;
    }
    Storage::DataBase* store = Storage::DataBase::Instance();
    // The total comes from the record loop's own listing, before the first
    // record is read: the store is listed once.
    u32 total = 0;
    const u64 start = Host::MonotonicNs();
    const u32 threads = BlockingWarmupThreads(Processors(), std::getenv("TARVEX_PARALLEL_WARMUP"));
    // Without workers the builds still go through a pool and run on this
    // thread a batch at a time, so that the reads of records and stages
    // follow one another instead of each coming after a driver compile.
    auto pool = std::make_unique<WarmupPool>(threads, false);
    warmup_pool = pool.get();
    // Clears the member on every way out, exceptions included. It is declared after pool and
    // therefore destroyed before it, so warmup_pool does not outlive the pool it points to.
    struct PoolDetach {
        WarmupPool*& pool;
        ~PoolDetach() { pool = nullptr; }
    } const detach{warmup_pool};
    u32 visited = 0;
    u32 loaded = 0;
    const auto report = [&] {
        if (progress) {
            // done counts finished builds, successful or not; records rejected before a build was
            // queued are not in it, so done may end below the total. The max covers the time
            // before the listing has set total.
            progress(pool->succeeded.load() + pool->failed.load(), std::max(visited, total));
        }
    };
    const auto visit = [&](std::vector<u8>&& bytes) {
        ++visited;
        report();
        Serialization::Archive archive{std::move(bytes)};
        try {
            Serialization::Reader in{archive};
            u32 version = 0;
            in.Read(version);
            if (version != Serialization::PipelineKeyVersion) {
                // The record stays counted in visited but not in loaded, so it shows up among the
                // stale ones in the final warning.
                return;
            }
            u32 kind = 0;
            in.Read(kind);
            // Any kind other than the graphics one is read as a compute record.
            const bool ok = kind != GraphicsRecordKind ? LoadComputePipeline(archive)
                                                       : LoadGraphicsPipeline(archive);
            loaded += ok ? 1 : 0;
        } catch (const std::exception&) {
            // A damaged record may raise after some slots were filled; clearing them keeps those
            // stages out of the next record. The loop then goes on with the next blob.
            ClearLoadedStages();
        }
        // Without workers, 150 records that each queue a build run as batches of 64 and 64 inside
        // the loop and a last 22 after it.
        if (threads == 0 && pool->Queued() >= InlineBuildBatch) {
            pool->RunQueued(report);
        }
    };
    const auto listed = [&](std::size_t count) {
        total = u32(count);
        // Each record reserves its key: the map, and the list the pool's
        // jobs fill, grow once, not record by record.
        graphics_pipelines.reserve(graphics_pipelines.size() + count);
        std::scoped_lock lock{warm_mutex};
        warm_graphics.reserve(warm_graphics.size() + count);
    };
    store->ForEachBlob(Storage::BlobType::PipelineKey, visit, {}, listed);
    // The rest of the last batch has to run before Wait, which would not return with jobs queued
    // and no worker to take them.
    if (threads == 0) {
        pool->RunQueued(report);
    }
    pool->Wait(report);
    {
        std::scoped_lock lock{warm_mutex};
        for (auto& [key, pipeline] : warm_graphics) {
            // Back on the calling thread with all jobs done, the results replace the null entries
            // reserved by the loaders.
            graphics_pipelines[key] = std::move(pipeline);
        }
        for (auto& [key, pipeline] : warm_compute) {
            compute_pipelines[key] = std::move(pipeline);
        }
        // The reserved room goes too.
        warm_graphics = decltype(warm_graphics){};
        warm_compute.clear();
    }
    // Queued builds were counted as loaded before their outcome was known: 10 queued with 2
    // failures leave 8. The min keeps the unsigned count from wrapping.
    loaded -= std::min(loaded, pool->failed.load());
    warmup_pool = nullptr;
    pool.reset();
    // Keys still null belong to builds that failed or raised. Left in place they would look like
    // existing pipelines to anything that only asks whether the key is present.
    for (auto it = graphics_pipelines.begin(); it != graphics_pipelines.end();) {
        it = it->second ? std::next(it) : graphics_pipelines.erase(it);
    }
    for (auto it = compute_pipelines.begin(); it != compute_pipelines.end();) {
        it = it->second ? std::next(it) : compute_pipelines.erase(it);
    }
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s (%u threads)\n", loaded, visited,
                Seconds(Host::MonotonicNs() - start), threads);
    LOG_INFO("Render", "Preloaded {} pipelines", loaded);
    ReportPipelineBinaryCache();
    if (loaded < visited) {
        LOG_WARNING("Render", "{} stale pipelines were found. Consider re-generating the cache",
                    visited - loaded);
    }
    warm_stages.clear();
    store->FinishPreload();
}

// --- background and hot warm-up ---

void PipelineCache::StartWarmupState(u32 total, bool named) {
    // Callers run StopWarmUp first, since the assignment below replaces any earlier state. A total
    // of 0 stands until the reader has listed the store. The reader takes up one worker of the
    // pool, so with a single thread the builds start only after reading has ended.
    auto state = std::make_unique<BackgroundWarmup>();
    state->start_ns = Host::MonotonicNs();
    state->total = total;
    state->threads = BackgroundWarmupThreads(Processors(), std::getenv("TARVEX_PARALLEL_WARMUP"));
    state->pool = std::make_unique<WarmupPool>(state->threads, named);
    background_warmup = std::move(state);
}

bool PipelineCache::StartBackgroundWarmUp() {
    Storage::DataBase* store = Storage::DataBase::Instance();
    // The profile check runs first and may rebuild the store even if this then returns false.
    // Concurrent reads are required because the reader below runs on a pool thread while other
    // threads may use the store.
    if (!CheckCacheProfile() || !store->ConcurrentReads()) {
        return false;
    }
    StopWarmUp();
    StartWarmupState(0, true);
    BackgroundWarmup& state = *background_warmup;
    // The reader is the new pool's first job. It refers to the state, which stays valid because
    // StopWarmUp joins the workers before it frees the state.
    state.pool->Submit([this, &state, store] {
        const u64 start = Host::MonotonicNs();
        try {
            store->ForEachBlob(
                Storage::BlobType::PipelineKey,
                [&](std::vector<u8>&& bytes) {
                    try {
                        ReadWarmEntry(state, std::move(bytes));
                    } catch (const std::exception&) {
                        // Caught per record, so one damaged blob is counted and the listing goes
                        // on. The outer catch deals with a listing that itself raises; the lines
                        // after it still run, so the warm-up can end.
                        state.skipped.fetch_add(1);
                    }
                },
                [&] { return state.stop.load(); },
                // The total from the reader's own listing: the store is
                // listed once.
                [&](std::size_t count) { state.total = u32(count); });
        } catch (const std::exception&) {
        }
        // Only the reader's lookup table goes. Entries already pushed share ownership of their
        // stages and keep them alive.
        state.stages.clear();
        state.reader_ns = Host::MonotonicNs() - start;
        // Cleared last: PumpWarmUp takes it as the sign that no more entries will come and may
        // then print reader_ns, which therefore has to be written before.
        state.reading = false;
        return true;
    });
    std::printf("Pipeline warm-up: loading in the background (%u threads)\n", state.threads);
    return true;
}

void PipelineCache::StartHotWarmUp() {
    Storage::DataBase* store = Storage::DataBase::Instance();
    if (BeginsWithZero(std::getenv("TARVEX_HOT_WARMUP")) || !store->IsOpened() ||
        !store->ConcurrentReads()) {
        return;
    }
    const std::filesystem::path path = HotListPath();
    // A folder in the list's place would lose the hot warm-up on every run.
    Storage::MoveFolderInTheWay(path);
    // A named pipe or a device there is the user's, and opening it to write
    // would wait for a reader: the hot warm-up is off this run.
    if (const Host::OpenedFile there = Host::OpenRegularFile(path.c_str()); there.fd >= 0) {
        ::close(there.fd);
    } else if (there.kind != nullptr) {
        LOG_WARNING("Render", "Hot warm-up off: {} is {}; it is left as it is", path.string(),
                    there.kind);
        return;
    }
    const std::vector<std::string> names = CompactHotList(ReadHotLines(path));
    {
        // The compacted list replaces the whole file, which keeps it from growing from run to run.
        // The inner scope closes this stream before the file is opened again for appending.
        std::ofstream out{path, std::ios::trunc};
        for (const std::string& name : names) {
            out << name << '\n';
        }
    }
    // Opened before the test for an empty list, so a first run with no names yet still records its
    // pipelines for the next one. If it cannot be opened the pointer stays null and NoteHot writes
    // nothing.
    hot_list.reset(std::fopen(path.c_str(), "a"));
    if (names.empty()) {
        return;
    }
    StopWarmUp();
    StartWarmupState(u32(names.size()), true);
    BackgroundWarmup& state = *background_warmup;
    // names is captured by copy because the job outlives this function.
    state.pool->Submit([this, &state, names] {
        const u64 start = Host::MonotonicNs();
        // Newest first; one record that raises is skipped, never the rest.
        for (auto it = names.rbegin(); it != names.rend() && !state.stop.load(); ++it) {
            std::vector<u8> bytes = LoadStoredBytes(Storage::BlobType::PipelineKey, *it);
            if (bytes.empty()) {
                if (PermutationLog()) {
                    std::printf("Warm-up skipped %s: not in the store\n", it->c_str());
                }
                state.skipped.fetch_add(1);
                continue;
            }
            // Lets ReadWarmEntry report a record whose content hashes to another name than the one
            // it is stored under.
            state.current_name = *it;
            try {
                ReadWarmEntry(state, std::move(bytes));
            } catch (const std::exception&) {
                state.skipped.fetch_add(1);
            }
        }
        state.stages.clear();
        state.reader_ns = Host::MonotonicNs() - start;
        state.reading = false;
        return true;
    });
    std::printf("Pipeline warm-up: %u pipelines recent sessions used, in the background (%u "
                "threads)\n",
                u32(names.size()), state.threads);
}

void PipelineCache::StartOnDemand() {
    // The result is not needed here: a store that was just cleared is filled and read on demand
    // like any other.
    CheckCacheProfile();
    Storage::DataBase* store = Storage::DataBase::Instance();
    store->FinishPreload();
    if (store->IsOpened() && store->ConcurrentReads()) {
        // The old source holds a raw pointer to the prefetch object freed on the next line, so it
        // has to be taken out first. That reset also ends the old thread, since a jthread requests
        // stop and joins when destroyed.
        shader_programs->SetMetaSource({});
        meta_prefetch.reset();
        meta_prefetch = std::make_unique<MetaPrefetch>();
        MetaPrefetch* prefetch = meta_prefetch.get();
        prefetch->thread = std::jthread([prefetch, store](std::stop_token stop) {
            Common::SetCurrentThreadName("port:MetaPrefetch");
            Common::SetCurrentThreadPriority(Common::ThreadPriority::Low);
            const u64 start = Host::MonotonicNs();
            try {
                store->ForEachBlob(
                    Storage::BlobType::ShaderMeta,
                    [prefetch](std::vector<u8>&& bytes) {
                        // The permutation key lies in bytes 8 to 15, so a shorter blob cannot hold
                        // one and is passed over.
                        if (bytes.size() < 16) {
                            return;
                        }
                        u64 key = 0;
                        std::memcpy(&key, bytes.data() + 8, sizeof(key));
                        // The key was copied out before the bytes are moved. If a key appears
                        // twice, the first meta stays.
                        prefetch->metas.try_emplace(key, std::move(bytes));
                    },
                    [&stop] { return stop.stop_requested(); });
            } catch (const std::exception& error) {
                LOG_WARNING("Render", "Shader cache: metas not prefetched: {}", error.what());
                return;
            }
            // A listing cut short may lack metas. finished then stays false, so the source below
            // does not report a key as absent on the strength of half a list.
            if (stop.stop_requested()) {
                return;
            }
            prefetch->finished = true;
            std::printf("Shader cache: %zu permutation metas read in %.1f s\n",
                        prefetch->metas.size(), Seconds(Host::MonotonicNs() - start));
            TrimPipelineBinaries(Storage::GameCacheFolder(Storage::CacheFolder::PipelineBinaries),
                                 0);
            std::mutex idle;
            std::condition_variable_any wake;
            std::unique_lock lock{idle};
            // The predicate is constantly false and nothing notifies this local variable, so the
            // thread sleeps until its stop token is triggered.
            wake.wait(lock, stop, [] { return false; });
        });
        shader_programs->SetMetaSource([prefetch](u64 key) -> std::optional<std::vector<u8>> {
            // Two kinds of no: nullopt while the prefetch has not finished and nothing can be said
            // about the key, and an empty vector when the finished list has no such meta.
            if (!prefetch->finished.load()) {
                return std::nullopt;
            }
            const auto it = prefetch->metas.find(key);
            if (it == prefetch->metas.end()) {
                return std::vector<u8>{};
            }
            // The bytes are handed out once and the entry is erased to free its memory; asking for
            // the same key again gives the empty vector.
            std::vector<u8> bytes = std::move(it->second);
            prefetch->metas.erase(it);
            return bytes;
        });
    }
    std::printf("Pipeline startup: on demand, no bulk warm-up\n");
    StartHotWarmUp();
}

void PipelineCache::NoteHot(const Pipeline& pipeline, char kind, u64 name_hash) {
    // Marked even when the list is not open.
    pipeline.noted_hot = true;
    if (!hot_list) {
        return;
    }
    // The width of 18 includes the "0x", so there are 16 zero-padded digits, as the hot list's
    // line form requires: kind g with hash 0xab gives g_0x00000000000000ab.
    std::fprintf(hot_list.get(), "%c_%#018" PRIx64 "\n", kind, name_hash);
    // Flushed line by line, so names written so far survive a session that does not end normally.
    std::fflush(hot_list.get());
}

// Reads one stage for a background warm-up, away from the pipeline maps and the shared selection.
// The result is not null: a stage that cannot be used comes back with failed set and a reason that
// FeedWarmEntries can print.
std::shared_ptr<WarmStage> PipelineCache::ReadWarmStage(u64 stage_key) {
    auto stage = std::make_shared<WarmStage>();
    stage->device = instance.GetDevice();
    stage->program = std::make_unique<Program>(Shader::Info{});
    std::vector<u8> bytes = LoadStoredBytes(Storage::BlobType::ShaderMeta, MetaName(stage_key));
    if (bytes.empty()) {
        stage->failed = true;
        stage->reason = "no meta";
        return stage;
    }
    Serialization::Archive meta{std::move(bytes)};
    Shader::Info& info = stage->program->info;
    // The key computed from the loaded hash and index has to equal the one asked for; otherwise
    // the blob describes another permutation than its name says.
    if (!LoadShaderMeta(meta, stage_key, info, stage->spec, stage->index, stage->spirv_hash,
                        profile.nvidia_driver_extra) ||
        StageKey(info.pgm_hash, stage->index) != stage_key) {
        stage->failed = true;
        stage->reason = "no matching SPIR-V";
        return stage;
    }
    // The Info lives inside the heap-allocated Program, so this pointer stays good as long as the
    // stage holds that program.
    stage->spec.info = &info;
    stage->runtime = stage->spec.runtime_info;
    if (stage->spec.fetch_shader_data.size != 0) {
        stage->fetch_shader = stage->spec.fetch_shader_data;
    }
    stage->binding_base = stage->spec.start_bindings.unified;
    const std::vector<u32> words =
        LoadStoredWords(Storage::BlobType::ShaderSpirv, SpirvName(info.pgm_hash, stage->index));
    // Hash and structure are both checked before the driver sees the words. Missing words, a wrong
    // hash, unsound structure and a failed module creation all leave module null and end in the
    // same failure below.
    if (!words.empty() &&
        XXH3_64bits(words.data(), words.size() * sizeof(u32)) == stage->spirv_hash &&
        SpirvStructureSound(words)) {
        const u64 module_start = Host::MonotonicNs();
        stage->module = TryCompileSPV(words, stage->device);
        stage->module_ns = Host::MonotonicNs() - module_start;
        g_port_stored_modules.fetch_add(stage->module ? 1 : 0, std::memory_order_relaxed);
        if (stage->module && info.sw_stage == Shader::SwStage::Vertex) {
            WyFaceDepth::Register(stage->module, words, info.pgm_hash);
        }
    }
    if (!stage->module) {
        stage->failed = true;
        stage->reason = "no matching SPIR-V";
    }
    return stage;
}

// Turns one stored record into an entry for FeedWarmEntries. It runs on the reader's thread and
// touches no pipeline map. Unusable records are counted as skipped, and damaged ones raise to the
// caller, which counts them.
void PipelineCache::ReadWarmEntry(BackgroundWarmup& state, std::vector<u8>&& record) {
    const u64 start = Host::MonotonicNs();
    // A guard, so that the time is added on every exit, the early returns and exceptions included.
    struct AddTime {
        std::atomic<u64>& to;
        u64 start;
        ~AddTime() { to.fetch_add(Host::MonotonicNs() - start); }
    } const add_time{state.entries_ns, start};
    Serialization::Archive archive{std::move(record)};
    Serialization::Reader in{archive};
    u32 version = 0;
    in.Read(version);
    if (version != Serialization::PipelineKeyVersion) {
        std::printf("Warm-up skipped an entry of key version %u\n", version);
        state.skipped.fetch_add(1);
        return;
    }
    u32 kind = 0;
    in.Read(kind);
    BackgroundWarmup::Entry entry;
    entry.compute = kind != GraphicsRecordKind;
    std::array<u64, 6> stage_keys{};
    if (entry.compute) {
        in.Read(entry.compute_key.value);
        // A compute pipeline has a single stage whose meta is stored under the pipeline's own key,
        // so this one value serves as stage key and name.
        stage_keys[0] = entry.compute_key.value;
        entry.name_hash = entry.compute_key.value;
    } else {
        ReadGraphicsRecord(in, entry.key, entry.support);
        if (!GraphicsRecordSound(entry.key, entry.support, StoredRecordLimits())) {
            state.skipped.fetch_add(1);
            return;
        }
        entry.name_hash = entry.key.Hash();
        if (PermutationLog() && !state.current_name.empty() &&
            GraphicsRecordName(entry.name_hash) != state.current_name) {
            std::printf("Warm-up: %s holds the key of %s\n", state.current_name.c_str(),
                        GraphicsRecordName(entry.name_hash).c_str());
        }
        stage_keys = entry.key.stage_keys;
    }
    for (std::size_t slot = 0; slot < stage_keys.size(); ++slot) {
        if (stage_keys[slot] == 0) {
            continue;
        }
        // Stages are shared between records by key. Failed ones are cached too, so a missing meta
        // is looked up once and not again for each pipeline that names it.
        std::shared_ptr<WarmStage>& cached = state.stages[stage_keys[slot]];
        if (!cached) {
            const u64 stage_start = Host::MonotonicNs();
            cached = ReadWarmStage(stage_keys[slot]);
            const u64 spent = Host::MonotonicNs() - stage_start;
            // Module creation is timed inside the stage read and is subtracted to leave IO and
            // decoding: 5 ms in all with 3 ms for the module counts as 2 ms. The min guards the
            // unsigned subtraction.
            state.shader_io_ns.fetch_add(spent - std::min(spent, cached->module_ns));
            state.modules_ns.fetch_add(cached->module_ns);
            state.modules.fetch_add(cached->module ? 1 : 0);
        }
        entry.stages[slot] = cached;
    }
    // A point in time, not a duration: FeedWarmEntries subtracts it to learn how long the entry
    // waited in the inbox.
    entry.read_ns = Host::MonotonicNs();
    state.read.fetch_add(1);
    state.entries.Push(std::move(entry));
}

bool PipelineCache::MergeWarmStage(WarmStage& stage) {
    return shader_programs->MergeWarmStage(stage);
}

// Checks that the stages' binding numbers follow one another in slot order. With counts 3, 0 and 2
// the bases must be 0, anything and 3. A stage shared with other pipelines may have been
// translated with another base, and its stored SPIR-V does not fit this pipeline then.
bool PipelineCache::BindingsNumbered(const BackgroundWarmup::Entry& entry) const {
    u32 sum = 0;
    for (const auto& stage : entry.stages) {
        if (!stage) {
            continue;
        }
        // The info is taken from the stage's own program while it still has one, otherwise from
        // the info the merge left.
        const u32 count = BindingCount(stage->program ? stage->program->info : *stage->result_info);
        if (count == 0) {
            continue;
        }
        if (stage->binding_base != sum) {
            return false;
        }
        sum += count;
    }
    return true;
}

// Gathers the merged stages and queues the build. The worker only pushes into the built inbox;
// entering the pipeline in a map is left to PublishWarmBuilds.
void PipelineCache::PostWarmBuild(BackgroundWarmup& state, BackgroundWarmup::Entry&& entry) {
    std::array<const Shader::Info*, 6> infos{};
    std::array<vk::ShaderModule, 6> modules{};
    std::array<Shader::RuntimeInfo, 6> runtimes{};
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    for (std::size_t slot = 0; slot < entry.stages.size(); ++slot) {
        if (const auto& stage = entry.stages[slot]) {
            infos[slot] = stage->result_info;
            modules[slot] = stage->result_module;
            runtimes[slot] = stage->runtime;
            if (stage->fetch_shader) {
                fetch = stage->fetch_shader;
            }
        }
    }
    const u64 queued = Host::MonotonicNs();
    // Raised before the job is queued, so completed cannot be seen ahead of submitted.
    state.submitted.fetch_add(1);
    state.pool->Submit([this, &state, queued, infos, modules, runtimes, fetch,
                        entry = std::make_shared<BackgroundWarmup::Entry>(std::move(entry))] {
        const u64 start = Host::MonotonicNs();
        state.build_queue_ns.fetch_add(start - queued);
        BackgroundWarmup::Built built;
        built.key = entry->key;
        built.compute_key = entry->compute_key;
        bool ok = false;
        if (entry->compute) {
            ComputePipeline::SerializationSupport support;
            built.compute = std::make_unique<ComputePipeline>(
                instance, scheduler, desc_heap, profile, *pipeline_cache, entry->compute_key,
                *infos[0], modules[0], support, true);
            ok = bool(built.compute->Handle());
        } else {
            // The constructor takes the support as a modifiable argument, so it gets a copy and
            // the entry stays as read.
            GraphicsPipeline::SerializationSupport support = entry->support;
            auto stage_infos = infos;
            built.graphics = std::make_unique<GraphicsPipeline>(
                instance, scheduler, desc_heap, profile, entry->key, *pipeline_cache,
                std::span<const Shader::Info*, 6>{stage_infos}, runtimes, fetch ? &*fetch : nullptr,
                modules, support, true);
            ok = bool(built.graphics->Handle());
            if (ok) {
                built.graphics->SetStages(infos);
            }
        }
        if (ok) {
            // Pushed while the job still counts as active. PumpWarmUp depends on this: once the
            // pool is idle, every successful build is already in the inbox.
            state.built.Push(std::move(built));
        }
        state.build_ns.fetch_add(Host::MonotonicNs() - start);
        state.completed.fetch_add(1);
        return ok;
    });
}

// Moves finished builds into the pipeline maps. Each one counts as handled whether it is kept or
// not.
void PipelineCache::PublishWarmBuilds(BackgroundWarmup& state) {
    for (BackgroundWarmup::Built& built : state.built.Take(PublishBatch)) {
        state.handled.fetch_add(1);
        if (built.graphics) {
            // The game may have built this key, or recorded it as failed, while the worker was
            // busy. Its result stands, and the warm-up's copy is released with the batch.
            const bool kept =
                !failed_graphics.contains(built.key) && !graphics_pipelines.contains(built.key);
            if (PermutationLog()) {
                std::printf("Warm-up published g_%#018" PRIx64 " kept %d\n", built.key.Hash(),
                            kept ? 1 : 0);
            }
            if (kept) {
                graphics_pipelines.emplace(built.key, std::move(built.graphics));
                state.published.fetch_add(1);
            }
        } else if (built.compute && !compute_pipelines.contains(built.compute_key.value)) {
            compute_pipelines.emplace(built.compute_key.value, std::move(built.compute));
            state.published.fetch_add(1);
        }
    }
}

// Takes read entries, drops those the game already has, merges their stages and queues the builds
// that are complete.
void PipelineCache::FeedWarmEntries(BackgroundWarmup& state) {
    for (BackgroundWarmup::Entry& entry : state.entries.Take(FeedBatch)) {
        state.read_queue_ns.fetch_add(Host::MonotonicNs() - entry.read_ns);
        const bool present = entry.compute ? compute_pipelines.contains(entry.compute_key.value)
                                           : graphics_pipelines.contains(entry.key) ||
                                                 failed_graphics.contains(entry.key);
        if (present) {
            if (PermutationLog() && !entry.compute) {
                std::printf("Warm-up skipped g_%#018" PRIx64 ": the game has it\n",
                            entry.name_hash);
            }
            state.handled.fetch_add(1);
            continue;
        }
        bool complete = true;
        for (const auto& stage : entry.stages) {
            if (!stage) {
                continue;
            }
            // A stage shared by several entries is merged once; later entries find the flag set. A
            // stage that failed to load is not tried.
            if (!stage->failed && !stage->merged) {
                MergeWarmStage(*stage);
            }
            if (!stage->merged) {
                complete = false;
                break;
            }
        }
        if (complete && !BindingsNumbered(entry)) {
            state.left_to_game.fetch_add(1);
            state.handled.fetch_add(1);
            continue;
        }
        if (complete) {
            // handled is not raised here: a queued build is counted when it is published, or
            // through the pool's failed counter if it does not succeed.
            PostWarmBuild(state, std::move(entry));
            continue;
        }
        state.handled.fetch_add(1);
        if (PermutationLog()) {
            for (std::size_t slot = 0; slot < entry.stages.size(); ++slot) {
                const auto& stage = entry.stages[slot];
                if (stage && !stage->merged) {
                    std::printf("Warm-up skipped %c_%#018" PRIx64 ": stage %zu %#" PRIx64 ": %s\n",
                                entry.compute ? 'c' : 'g', entry.name_hash, slot,
                                entry.compute ? entry.compute_key.value
                                              : entry.key.stage_keys[slot],
                                stage->reason.c_str());
                }
            }
        }
    }
}

void PipelineCache::FinishWarmUp(BackgroundWarmup& state) {
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s in the background (%u threads; %u "
                "left to the game, bindings numbered for another pipeline)\n",
                state.published.load(), state.total.load(),
                Seconds(Host::MonotonicNs() - state.start_ns), state.threads,
                state.left_to_game.load());
    LOG_INFO("Render", "Preloaded {} pipelines in the background", state.published.load());
    ReportPipelineBinaryCache();
    std::printf("Warm-up profile: reader wall %.3f s, entries %.3f s, shader IO/meta %.3f s, "
                "modules %.3f s (%u); GPU pump %.3f s, max %.3f ms, gap max %.3f ms, batches %u; "
                "builds %.3f thread-s, read queue %.3f item-s, build queue %.3f item-s\n",
                Seconds(state.reader_ns), Seconds(state.entries_ns), Seconds(state.shader_io_ns),
                Seconds(state.modules_ns), state.modules.load(), Seconds(state.pump_ns),
                Milliseconds(state.pump_max_ns), Milliseconds(state.gap_max_ns),
                state.batches.load(), Seconds(state.build_ns), Seconds(state.read_queue_ns),
                Seconds(state.build_queue_ns));
    ReportPipelineBinaryProfile();
    // From here PumpWarmUp returns at once. The state and its idle workers stay until StopWarmUp.
    state.finished = true;
    PortOverlay::SetBackgroundLoading(0, 0);
    Storage::DataBase::Instance()->FinishPreload();
}

// Drives the background warm-up in small steps and is meant to be called again and again: it
// publishes finished builds, feeds new entries at intervals and closes the warm-up once nothing is
// left.
void PipelineCache::PumpWarmUp() {
    if (!background_warmup || background_warmup->finished.load()) {
        return;
    }
    BackgroundWarmup& state = *background_warmup;
    const u64 now = Host::MonotonicNs();
    // The first call has no earlier pump to measure from, so it sets no gap.
    if (state.last_pump_ns != 0) {
        state.gap_max_ns = std::max(state.gap_max_ns, now - state.last_pump_ns);
    }
    state.last_pump_ns = now;
    // Its destructor also times the pumps that return early. The last pump's own time is added
    // after FinishWarmUp has printed, so the printed figures leave it out.
    struct PumpTime {
        BackgroundWarmup& state;
        u64 start;
        ~PumpTime() {
            const u64 spent = Host::MonotonicNs() - start;
            state.pump_ns += spent;
            state.pump_max_ns = std::max(state.pump_max_ns, spent);
        }
    } const pump_time{state, now};
    // Comes before the interval test, so finished pipelines become usable on the next pump and do
    // not wait for the next feeding.
    PublishWarmBuilds(state);
    if (now - state.last_batch_ns < FeedIntervalNs) {
        return;
    }
    state.last_batch_ns = now;
    state.batches.fetch_add(1);
    // Failed builds do not reach the built inbox, so they are added from the pool's counter; 90
    // handled and 5 failed show as 95.
    const u32 handled = state.handled.load() + state.pool->failed.load();
    PortOverlay::SetBackgroundLoading(handled, std::max(state.total.load(), handled));
    FeedWarmEntries(state);
    if (now - state.last_print_ns >= 1'000'000'000) {
        state.last_print_ns = now;
        std::printf("Warm-up progress: %.2f s, read %u, submitted %u, completed %u, done %u/%u, "
                    "batches %u, reading %u\n",
                    Seconds(now - state.start_ns), state.read.load(), state.submitted.load(),
                    state.completed.load(), state.handled.load(),
                    std::max(state.total.load(), state.handled.load()), state.batches.load(),
                    u32(state.reading.load()));
    }
    // The order of the tests carries the proof. With reading over no entry can arrive, with no
    // entry left no build is queued, and with the pool idle no result can still be pushed, so an
    // inbox found empty last stays empty.
    if (!state.reading.load() && state.entries.Empty() && state.pool->Idle() &&
        state.built.Empty()) {
        FinishWarmUp(state);
    }
}

// Ends a warm-up early or clears away a finished one, and does nothing without one. The stop flag
// is set first so that the reader's loop ends soon; Drain would otherwise wait for the whole store
// to be read.
void PipelineCache::StopWarmUp() {
    if (!background_warmup) {
        return;
    }
    background_warmup->stop = true;
    background_warmup->pool->Drain();
    // Workers are joined before the state they use goes.
    background_warmup->pool.reset();
    // Built but unpublished pipelines and unmerged stages go with the state, and those stages
    // destroy the modules they still own.
    background_warmup.reset();
    PortOverlay::SetBackgroundLoading(0, 0);
}

} // namespace Vulkan

#pragma once
// The one object through which the rasterizer obtains pipelines: the
// descriptor heap, the device profile every shader is compiled for, the
// driver pipeline caches (the main one seeded from the ".vkc" file, one per
// compile worker), the capture and compile pools, and the saver thread that
// keeps the driver's cache on disk. Pipelines are created through
// CreateCachedGraphicsPipeline and CreateCachedComputePipeline
// (vk_pipeline_binary.h) with the driver table and folders kept here.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_driver_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_lookup_memo.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_warmup.h"
#include "video_core/renderer_vulkan/device/vk_resource_pool.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace AmdGpu {
class Liverpool;
struct Regs;
} // namespace AmdGpu

namespace Shader {
struct Pools;
} // namespace Shader

namespace Vulkan {

struct BackgroundCompile;

// Whether the registers turn on the hull stage.
bool HullStageOn(const AmdGpu::Regs& regs);

class Instance;
class Scheduler;

struct WorkerCounts {
    u32 capture = 1;
    u32 compile = 1;
};
// The pools' sizes for a processor count.
WorkerCounts WorkerCountsFor(u32 processors);

// The device profile; interp_int_fix is TARVEX_INTERP_INT_FIX (or null).
Shader::Profile BuildProfile(const Instance& instance, u32 buffer_page_bits,
                             const char* interp_int_fix);

// The device features and profile flags the graphics key depends on.
GraphicsKeyDevice GraphicsKeyDeviceFor(const Instance& instance, const Shader::Profile& profile);

// At most 8 ms of synchronous builds per 33 ms window. The first window
// starts at the first test with a recorded total of 0, so it also counts
// what was spent before it. Clock and counter are injectable for tests.
class SyncBuildBudget {
public:
    static constexpr s64 WindowNs = 33'000'000;
    static constexpr u64 SpendNs = 7'999'999;
    static constexpr u64 UnlimitedBit = u64{1} << 59;

    SyncBuildBudget(std::function<s64()> now_ns, const std::atomic<u64>& spent_ns,
                    std::function<u64()> disabled_optimizations);
    bool Left();

    // The process-wide budget over g_sync_build_ns and the steady clock.
    static SyncBuildBudget& Process();

private:
    std::function<s64()> now_ns;
    const std::atomic<u64>& spent_ns;
    std::function<u64()> disabled_optimizations;
    bool started = false;
    s64 window_start = 0;
    u64 window_start_ns = 0;
};

// The bits of runtime_disabled_optimizations (0 when the runtime is absent).
u64 DisabledOptimizations();

// One graphics pipeline queued or deferred for a background build.
struct AsyncGraphicsCompilation {
    AsyncJob<bool> job;
    PipelineSelection selection;
    std::array<std::optional<Shader::Info>, 6> info_copies;
    std::array<std::vector<u32>, 6> user_data_copies;
    std::array<Shader::Gcn::FetchShaderSnapshot, 6> snapshots;
    std::array<const Shader::Info*, 6> program_infos{};
    GraphicsPipeline::SerializationSupport serialization;
    std::unique_ptr<GraphicsPipeline> pipeline;
};

// One compute pipeline queued for a background build.
struct AsyncComputeCompilation {
    AsyncJob<bool> job;
    ComputePipelineKey key;
    std::optional<Shader::Info> info;
    std::vector<u32> user_data;
    const Shader::Info* program_info = nullptr;
    vk::ShaderModule module{};
    ComputePipeline::SerializationSupport serialization;
    std::unique_ptr<ComputePipeline> pipeline;
};

// A stored record by name ("g_0x…", "c_0x…"), answered by the blob store
// once it exists; until then nothing is stored.
using StoredRecordTest = std::function<bool(const std::string& name)>;

class PipelineCache : public BackgroundShaders {
public:
    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool,
                  u32 buffer_page_bits);
    ~PipelineCache() override;
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    const Shader::Profile& GetProfile() const { return profile; }
    DescriptorHeap& GetDescriptorHeap() { return desc_heap; }
    const PipelineDriver& Driver() const { return driver; }
    // The main driver cache (the command-processor thread's) and a worker's.
    vk::PipelineCache MainCache() const { return *pipeline_cache; }
    vk::PipelineCache WorkerCache(u32 worker) const { return *worker_caches.at(worker); }
    std::size_t WorkerCacheCount() const { return worker_caches.size(); }
    AsyncCompiler& CompilePool() { return *compile_compiler; }
    AsyncCompiler& CapturePool() { return *capture_compiler; }
    const std::filesystem::path& BinaryFolder() const { return binary_folder; }
    const std::filesystem::path& DriverCacheFile() const { return driver_cache_path; }

    // The creation entry points with this cache's driver table, driver
    // cache (the worker's on a compile worker) and binary folder.
    CachedPipeline CreateGraphicsPipeline(const vk::GraphicsPipelineCreateInfo& info,
                                          std::span<const u8, GraphicsKeyBytes> key);
    CachedPipeline CreateComputePipeline(const vk::ComputePipelineCreateInfo& info, u64 key);

    // The shader programs that answer GetProgram for the key refresh; until
    // one is set no draw can be described. Programs() is this cache's own.
    void SetProgramSource(ProgramSource* source);
    ShaderPrograms& Programs() { return *shader_programs; }
    // The draw's key and stage runtime information from its registers;
    // false when the draw cannot be described, is refused, or a stage is
    // pending.
    bool RefreshGraphicsKey(PipelineSelection& selection);
    bool RefreshGraphicsStages(PipelineSelection& selection);
    const Shader::RuntimeInfo& BuildRuntimeInfo(PipelineSelection& selection, Shader::HwStage hw,
                                                Shader::SwStage sw);

    // The pipeline of a draw, null when the draw is skipped. Command-
    // processor thread only.
    const GraphicsPipeline* GetGraphicsPipeline(DrawIndirectParams params,
                                                const PreparedDraw* prepared = nullptr);
    const GraphicsPipeline* TryPreparedPipeline(const PreparedDraw& prepared);
    // On a draw-preparation worker with its own selection.
    bool PrepareGraphicsPipeline(PipelineSelection& worker_selection);
    // The pipeline of a dispatch, null when the dispatch is skipped.
    const ComputePipeline* GetComputePipeline();
    bool RefreshComputeKey();
    bool SkippableDispatch(const Shader::Info& info) const;
    void CountComputeRun(u64 program_hash);
    const ComputePipeline* FallbackComputePipeline(u64 program_hash,
                                                   const Shader::StageSpecialization* spec);

    // Replaces a module in every permutation by one built from spirv and
    // drops the pipelines built with it, so that their next use builds them
    // again; the last new module and whether a permutation was replaced.
    std::pair<vk::ShaderModule, bool> ReplaceShader(vk::ShaderModule old,
                                                    std::span<const u32> spirv);

    // Background builds.
    bool AsyncCompilation() const;
    bool QueueShader(Program& program, Shader::HwStage hw, Shader::SwStage sw,
                     const ShaderParams& params, Shader::RuntimeInfo runtime,
                     const Shader::Backend::Bindings& bindings, u64 perm_index, bool new_program,
                     std::optional<Shader::StageSpecialization> spec = std::nullopt) override;
    bool AsyncStage(const PipelineSelection& selection) const override;
    bool AsyncCompute(const Shader::Info& program_info) const override;
    void WaitCompiles(Program& program) override;
    void SetComputeFallback(u64 hash, const Shader::StageSpecialization& spec) override;
    void PublishShaders(bool wait);
    void PublishGraphics(bool wait);
    void PublishCompute(bool wait);
    void PublishCompletedWork();
    bool QueueGraphicsBuild(PipelineSelection& selection, bool allow_priority);
    void RecordDeferredSelection(const PipelineSelection& selection);
    void DrainDeferredSelections();
    const GraphicsPipeline* WaitGraphics(const GraphicsPipelineKey& key);
    void FinishCompilations();
    void SeedWorkerCaches();
    void PrintCompilerStats();

    // The memo of the last built graphics lookup (on by default): draws
    // served from it so far, and a switch for comparing with the full path.
    u64 GraphicsMemoHits() const { return graphics_memo.hits; }
    void SetGraphicsMemo(bool on) {
        graphics_memo_on = on;
        graphics_memo.valid = false;
    }

    // The state the rasterizer and tests read after a lookup.
    bool last_key_valid = false;
    GraphicsPipelineKey last_key{};
    const PreparedDraw* used_prepared_draw = nullptr;
    PipelineSelection& Selection() { return selection; }
    bool IsGraphicsPending(const GraphicsPipelineKey& key) const {
        return pending_graphics.contains(key);
    }
    bool IsGraphicsFailed(const GraphicsPipelineKey& key) const {
        return failed_graphics.contains(key);
    }
    bool IsComputePending(u64 key) const { return pending_compute.contains(key); }
    bool IsComputeFailed(u64 key) const { return failed_compute.contains(key); }
    const GraphicsPipeline* BuiltGraphics(const GraphicsPipelineKey& key) const;
    u64 CurrentComputeKey() const { return current_compute_key.value; }
    u32 AsyncPublished() const { return async_published; }
    std::size_t DeferredSelectionCount() const { return deferred_selections.size(); }
    // Where stored pipeline records are looked up.
    void SetStoredRecordTest(StoredRecordTest test) { stored_record = std::move(test); }
    // The budget the lookups test; the process-wide one unless replaced.
    void SetSyncBudget(SyncBuildBudget* budget) { sync_budget = budget; }
    bool SyncBuildBudgetLeft() { return sync_budget->Left(); }
    // Runs first in every background pipeline build with the key's hash;
    // a test makes builds fail by throwing from it.
    void SetBackgroundBuildProbe(std::function<void(u64)> probe) {
        background_build_probe = std::move(probe);
    }
    // The same first in every shader capture (true) and compile job, with
    // the program hash.
    void SetBackgroundShaderProbe(std::function<void(u64, bool)> probe) {
        background_shader_probe = std::move(probe);
    }

    // Stored content (the blob store; see vk_pipeline_records.h). The
    // profile check opens the store and tells whether its content was made
    // for this device and build (a changed one empties it).
    bool CheckCacheProfile();
    bool LoadCachedProgram(u64 hash, Shader::HwStage hw) {
        return shader_programs->LoadCachedProgram(hash, hw);
    }
    vk::ShaderModule LoadDeferredModule(Program& program, u64 permutation) {
        return shader_programs->LoadDeferredModule(program, permutation);
    }
    // Loaders of one stored stage and one stored record (positioned after
    // its version and kind); false when the record cannot be used.
    bool LoadPipelineStage(Serialization::Archive& meta, u64 stage_key, u64 slot);
    bool LoadComputePipeline(Serialization::Archive& record);
    bool LoadGraphicsPipeline(Serialization::Archive& record);

    // Warm-up. WarmUp rebuilds every stored pipeline before returning;
    // StartBackgroundWarmUp reads and builds them on workers while
    // PumpWarmUp (called by each lookup) publishes them; StartHotWarmUp
    // warms the pipelines recent runs used ("hot_pipelines.txt", which
    // NoteHot extends); StartOnDemand only does the latter.
    void WarmUp(const std::function<void(u32 done, u32 total)>& progress);
    bool StartBackgroundWarmUp();
    void StartHotWarmUp();
    void StartOnDemand();
    void PumpWarmUp();
    void StopWarmUp();
    void ReadWarmEntry(BackgroundWarmup& state, std::vector<u8>&& record);
    bool MergeWarmStage(WarmStage& stage);
    void NoteHot(const Pipeline& pipeline, char kind, u64 name_hash);
    // A background or hot warm-up exists and has not finished.
    bool WarmUpRunning() const {
        return background_warmup != nullptr && !background_warmup->finished.load();
    }
    const BackgroundWarmup* WarmUpState() const { return background_warmup.get(); }
    bool MetaPrefetchFinished() const { return meta_prefetch && meta_prefetch->finished.load(); }

    // The driver cache file: true when it is current or was written. The
    // unchecked form lets a standard exception through.
    bool SaveDriverCache();
    bool SaveDriverCacheUnchecked();
    void StartDriverCacheSaver();
    void StopDriverCacheSaver();

    struct ComputeRuns {
        u64 last_flip = 0;
        u32 frames = 0;
    };

private:
    const GraphicsPipeline* LookUpGraphics();
    // The memo's pipeline when the draw reads what the memo's lookup read,
    // with the selection as that lookup left it; else null.
    const GraphicsPipeline* GraphicsFromMemo();
    // Keeps a lookup that found a built pipeline, when every stage can be
    // served again.
    void RememberGraphics(std::size_t hash, const GraphicsPipeline* pipeline);
    const GraphicsPipeline* BuildGraphicsNow(bool restore_only);
    const GraphicsPipeline* UseGraphicsEntry(const GraphicsPipelineKey& key);
    const GraphicsPipeline* QueueForDraw();
    bool ForceSyncDraw() const;
    const ComputePipeline* BackgroundCompute(u64 program_hash);
    const ComputePipeline* BuildComputeNow(bool skippable);
    std::shared_ptr<AsyncGraphicsCompilation> MakeGraphicsRecord(const PipelineSelection& sel);
    bool StartGraphicsJob(const std::shared_ptr<AsyncGraphicsCompilation>& record, bool priority);
    const GraphicsPipeline* PublishGraphicsRecord(const GraphicsPipelineKey& key,
                                                  AsyncGraphicsCompilation& record);
    bool PoolFull(AsyncCompiler& pool) const;
    bool CaptureShader(BackgroundCompile& record);
    bool CompileShader(BackgroundCompile& record);
    void PublishShaderRecord(Program& program, BackgroundCompile& record);
    void FailShaderRecord(Program& program, BackgroundCompile& record, std::string_view what);
    // 0: remove, 1: wait, 2: ready to build.
    int ResolveDeferred(AsyncGraphicsCompilation& record);
    bool StoredGraphics(const GraphicsPipelineKey& key) const;
    bool StoredCompute(u64 key) const;
    void NoteModuleUsers(const GraphicsPipelineKey& key, std::span<const vk::ShaderModule> modules);
    void NoteModuleUser(u64 compute_key, vk::ShaderModule module);
    void SaverLoop();
    // The main cache followed by every worker's.
    std::vector<vk::PipelineCache> AllDriverCaches() const;
    vk::PipelineCache CacheForThisThread() const;

    void ClearLoadedStages();
    std::shared_ptr<WarmStage> ReadWarmStage(u64 stage_key);
    void PublishWarmBuilds(BackgroundWarmup& state);
    void FeedWarmEntries(BackgroundWarmup& state);
    bool BindingsNumbered(const BackgroundWarmup::Entry& entry) const;
    void PostWarmBuild(BackgroundWarmup& state, BackgroundWarmup::Entry&& entry);
    void FinishWarmUp(BackgroundWarmup& state);
    void StartWarmupState(u32 total, bool named);
    RecordLimits StoredRecordLimits() const;

    // "hot_pipelines.txt" open for appending (null until the hot warm-up
    // starts, or when the list is off).
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> hot_list{nullptr, &std::fclose};
    WarmupPool* warmup_pool = nullptr;
    std::mutex warm_mutex;
    std::vector<std::pair<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>>> warm_graphics;
    std::vector<std::pair<u64, std::unique_ptr<ComputePipeline>>> warm_compute;
    std::unique_ptr<BackgroundWarmup> background_warmup;
    std::unique_ptr<MetaPrefetch> meta_prefetch;
    // Stages the blocking warm-up has loaded, by stage key.
    struct LoadedStage {
        const Shader::Info* info = nullptr;
        vk::ShaderModule module{};
        Shader::RuntimeInfo runtime{};
        std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    };
    std::unordered_map<u64, LoadedStage> warm_stages;

    std::unique_ptr<DriverCache::Saver> driver_cache_saver;
    bool force_sync_draw = false;
    PipelineSelection selection;
    GraphicsLookupMemo graphics_memo;
    bool graphics_memo_on = true;
    ProgramSource* program_source = nullptr;
    // Each bucket keeps its key's hash: growing the map and comparing keys
    // need no second hash of the 352 bytes.
    tsl::robin_map<
        GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>, GraphicsPipelineKeyHash,
        std::equal_to<GraphicsPipelineKey>,
        std::allocator<std::pair<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>>>, true>
        graphics_pipelines;
    tsl::robin_map<GraphicsPipelineKey, std::shared_ptr<AsyncGraphicsCompilation>,
                   GraphicsPipelineKeyHash>
        pending_graphics;
    std::unordered_set<GraphicsPipelineKey, GraphicsPipelineKeyHash> failed_graphics;
    tsl::robin_map<u64, std::unique_ptr<ComputePipeline>> compute_pipelines;
    tsl::robin_map<u64, std::shared_ptr<AsyncComputeCompilation>> pending_compute;
    std::unordered_set<u64> failed_compute;
    tsl::robin_map<u64, ComputeRuns> compute_runs;
    u64 fallback_hash = 0;
    std::optional<Shader::StageSpecialization> fallback_spec;
    const Shader::Info* compute_info = nullptr;
    vk::ShaderModule compute_module{};
    ComputePipelineKey current_compute_key{};
    u32 async_published = 0;
    std::vector<Program*> pending_programs;
    std::vector<std::shared_ptr<AsyncGraphicsCompilation>> deferred_selections;
    bool draining_deferred = false;
    StoredRecordTest stored_record;
    SyncBuildBudget* sync_budget = nullptr;
    std::function<void(u64)> background_build_probe;
    std::function<void(u64, bool)> background_shader_probe;
    // The pipelines built with each module; a replaced module's pipelines
    // are retired (kept until teardown: recorded work may still use them).
    struct ModuleUser {
        bool compute = false;
        u64 compute_key = 0;
        GraphicsPipelineKey graphics_key{};
    };
    std::unordered_map<VkShaderModule, std::vector<ModuleUser>> module_users;
    std::vector<std::unique_ptr<Pipeline>> retired_pipelines;
    const Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Liverpool* liverpool;
    DescriptorHeap desc_heap;
    vk::UniquePipelineCache pipeline_cache;
    vk::UniquePipelineLayout pipeline_layout;
    Shader::Profile profile{};
    CompilerPool<Shader::Pools> compiler_pool; // sized in the constructor, where Pools is complete
    std::unique_ptr<AsyncCompiler> compile_compiler;
    std::unique_ptr<AsyncCompiler> capture_compiler;
    std::vector<vk::UniquePipelineCache> worker_caches;
    bool worker_caches_seeded = false;
    // This run saved the device profile (a check after it need not find it).
    bool profile_saved = false;
    // The register file the key code reads (the selection's registers).
    const AmdGpu::Regs* regs = nullptr;
    std::unique_ptr<GraphicsKeyBuilder> key_builder;
    std::unique_ptr<ShaderPrograms> shader_programs;

    PipelineDriver driver;
    DriverCache::DeviceIdentity device_identity;
    std::filesystem::path driver_cache_path;
    std::filesystem::path binary_folder;
};

} // namespace Vulkan

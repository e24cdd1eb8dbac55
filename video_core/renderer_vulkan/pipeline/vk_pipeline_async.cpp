// Background work of the pipeline cache: shader permutations captured on
// the calling thread's behalf and compiled on the compile pool, graphics
// and compute pipelines built there, and the publication of the results on
// the command-processor thread, the only thread that touches the maps.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/port_stats.h"
#include "port/port_settings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/pipeline/vk_face_depth.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_background_compile.h"
#include "video_core/renderer_vulkan/pipeline/vk_particle_srt.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "host/sleep.h"
#include "video_core/renderer_vulkan/pipeline/vk_permutation_log.h"

namespace Vulkan {

namespace {

// Selections beyond this many are not parked by RecordDeferredSelection, which also keeps its
// linear duplicate search short.
constexpr std::size_t MaxDeferredSelections = 64;
constexpr std::size_t VertexStage = std::size_t(Shader::SwStage::Vertex);

// Adds the time since construction to a counter, also when unwinding.
class AddTime {
public:
    explicit AddTime(std::atomic<u64>& counter_) : counter{counter_}, start{Host::MonotonicNs()} {}
    // Relaxed order is enough for a statistic: the counter is a plain sum and guards no other
    // data.
    ~AddTime() { counter.fetch_add(u64(Host::MonotonicNs() - start), std::memory_order_relaxed); }
    AddTime(const AddTime&) = delete;
    AddTime& operator=(const AddTime&) = delete;

private:
    std::atomic<u64>& counter;
    s64 start;
};

// An unset variable counts as on. The test looks at the first character alone, so "0" and "01"
// both switch off while "no" leaves the switch on.
bool OnUnlessZero(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || value[0] != '0';
}

bool MultiPermutationQueue() {
    static const bool on = OnUnlessZero("TARVEX_MULTI_PERMUTATION_QUEUE");
    return on;
}
bool StageContentReuse() {
    static const bool on = OnUnlessZero("TARVEX_STAGE_CONTENT_REUSE");
    return on;
}
bool PrequeueSubmissionPipelines() {
    static const bool on = OnUnlessZero("TARVEX_PREQUEUE_SUBMISSION_PIPELINES");
    return on;
}
bool VisiblePipelinePriority() {
    static const bool on = OnUnlessZero("TARVEX_VISIBLE_PIPELINE_PRIORITY");
    return on;
}
// Unlike the switches above this one is off by default, and its mere presence turns it on, even
// with the value "0".
bool PendingWaitLog() {
    static const bool on = std::getenv("TARVEX_PENDING_WAIT_LOG") != nullptr;
    return on;
}

// A job without a valid future counts as done, so loops that wait on it cannot hang. The zero
// timeout makes this a pure poll.
template <typename T>
bool JobDone(AsyncJob<T>& job) {
    return !job.future.valid() ||
           job.future.wait_for(std::chrono::seconds{0}) == std::future_status::ready;
}

// Waiting does not take the result out of the future; the caller still has to Poll the job to
// learn whether it succeeded or failed.
template <typename T>
void WaitJob(AsyncJob<T>& job) {
    if (job.future.valid()) {
        job.future.wait();
    }
}

} // namespace

// A module is left here only if the record was never published, because PublishShaderRecord clears
// the handle when the program takes it over. The IR was translated with these pools, so it has to
// go before they are recycled for another translation.
BackgroundCompile::~BackgroundCompile() {
    if (module && device) {
        device.destroyShaderModule(module);
    }
    ir_program.reset();
    if (pool_home != nullptr) {
        pool_home->Recycle(std::move(pools));
    }
}

// The setting is read on each call, so it can be switched while the program runs; force_sync_draw
// overrides it.
bool PipelineCache::AsyncCompilation() const {
    return compile_compiler != nullptr && !force_sync_draw &&
           PortSettings::Get()->async_shaders.load();
}

// Missing registers count as "no hull stage", while an active hull stage keeps the whole selection
// synchronous.
bool PipelineCache::AsyncStage(const PipelineSelection& sel) const {
    return AsyncCompilation() && (sel.regs == nullptr || !HullStageOn(*sel.regs));
}

bool PipelineCache::AsyncCompute(const Shader::Info& program_info) const {
    return AsyncCompilation() && SkippableDispatch(program_info);
}

// Blocks until this program's queued compiles have ended, then publishes. The publication walks
// all pending programs, so finished compiles of others are published as well, and deferred
// selections may start building. The timer covers just the wait.
void PipelineCache::WaitCompiles(Program& program) {
    {
        const AddTime time{g_port_compile_wait_ns};
        for (const auto& compile : program.compiles) {
            WaitJob(compile->job);
        }
    }
    PublishShaders(false);
}

void PipelineCache::SetComputeFallback(u64 hash, const Shader::StageSpecialization& spec) {
    fallback_hash = hash;
    fallback_spec = spec;
}

// A pool that is stopping counts as full, so callers need no separate shutdown test.
bool PipelineCache::PoolFull(AsyncCompiler& pool) const {
    return pool.Stopping() || pool.QueueLength() >= pool.Capacity();
}

// Shaders go first: newly published modules can release deferred selections, whose graphics jobs
// are then already in the map that the next step walks.
void PipelineCache::PublishCompletedWork() {
    PublishShaders(false);
    PublishGraphics(false);
    PublishCompute(false);
}

// Shaders.

bool PipelineCache::QueueShader(Program& program, Shader::HwStage hw, Shader::SwStage sw,
                                const ShaderParams& params, Shader::RuntimeInfo runtime,
                                const Shader::Backend::Bindings& bindings, u64 perm_index,
                                bool new_program, std::optional<Shader::StageSpecialization> spec) {
    // The work is split in two: a capture job this thread waits for, and a compile job left
    // running in the background. True means the compile was started and the record joined the
    // program's list; false means no compile is running for it.
    if (!compile_compiler || !capture_compiler || PoolFull(*compile_compiler)) {
        return false;
    }
    // Shared ownership keeps the record alive for the job closures as well as for the program's
    // list, whichever lets go last.
    auto record = std::make_shared<BackgroundCompile>();
    {
        const AddTime time{g_port_snapshot_ns};
        // The compile outlives this call, so code and user data are copied while they are known to
        // be valid.
        const auto* code = reinterpret_cast<const u32*>(params.code_address);
        record->code.assign(code, code + params.length_dwords);
        record->user_data.assign(params.user_data.begin(), params.user_data.end());
        // The info views the record's copy of the user data, so the vector must not be resized
        // from here on.
        record->info = Shader::Info{sw, hw, params.hash, params.code_address, record->user_data};
        record->runtime_info = runtime;
        if (hw == Shader::HwStage::gs) {
            const std::span<const u32> copy = runtime.hw.gs_info.copy_shader_code;
            record->copy_shader_code.assign(copy.begin(), copy.end());
            // The copied runtime info still views the caller's copy shader; point it at the
            // record's own words.
            record->runtime_info.hw.gs_info.copy_shader_code = record->copy_shader_code;
        }
        record->bindings = bindings;
        record->perm_index = perm_index;
        record->new_program = new_program;
        record->spec = std::move(spec);
        record->device = instance.GetDevice();
        record->pool_home = &compiler_pool;
    }
    if (!record->capture.Start(
            *capture_compiler, [this, record] { return CaptureShader(*record); }, false)) {
        return false;
    }
    {
        const AddTime wait{g_port_guest_wait_ns};
        // Blocking here means the caller cannot move on while the capture still reads its state.
        // The compile afterwards works from the record and its fetch shader snapshot.
        WaitJob(record->capture);
    }
    // Poll is what turns a finished future into a result or the failed flag, so it has to run
    // before the flag is read.
    record->capture.Poll();
    if (record->capture.failed) {
        FailShaderRecord(program, *record, "capture");
        return false;
    }
    auto& program_mutex = shader_programs->ProgramMutex();
    // A new program gets its info before the compile starts, so it can be used while the module is
    // still missing. The user data view is cleared because it points into the record, which goes
    // away after publication.
    if (new_program) {
        std::unique_lock lock{program_mutex};
        program.info = record->info;
        program.info.user_data = {};
        program.published_info = std::make_unique<Shader::Info>(program.info);
    }
    if (!record->job.Start(
            *compile_compiler, [this, record] { return CompileShader(*record); }, true)) {
        return false;
    }
    // The placeholder holds slot perm_index with a null module and hash 0 until
    // PublishShaderRecord fills it. Its pending flag tells ResolveDeferred to wait instead of
    // giving up. The spec is copied, not moved, since publication needs the record's own.
    if (MultiPermutationQueue()) {
        std::unique_lock lock{program_mutex};
        Shader::StageSpecialization placeholder = *record->spec;
        program.InsertPermut(vk::ShaderModule{}, std::move(placeholder), perm_index, 0);
        program.modules[perm_index].present = true;
        program.modules[perm_index].pending = true;
    }
    // first_compile tracks the oldest unfinished compile of the program; WaitGraphics waits on it.
    if (!program.first_compile) {
        program.first_compile = record;
    }
    program.compiles.push_back(record);
    // A program is listed once however many compiles it has, because PublishShaders handles its
    // whole list in one visit.
    if (std::ranges::find(pending_programs, &program) == pending_programs.end()) {
        pending_programs.push_back(&program);
    }
    return true;
}

// The capture half: translates the code to IR, fills the flat buffer and derives the
// specialization, leaving in the record what CompileShader needs. The specialization built here
// replaces any that was passed to QueueShader.
bool PipelineCache::CaptureShader(BackgroundCompile& r) {
    const AddTime time{g_port_capture_ns};
    if (background_shader_probe) {
        background_shader_probe(r.info.pgm_hash, true);
    }
    auto [pools, reused] = compiler_pool.Acquire();
    if (reused) {
        g_port_pool_reuses.fetch_add(1, std::memory_order_relaxed);
    }
    // Whatever pools the record held are handed back before the acquired ones take their place.
    compiler_pool.Recycle(std::move(r.pools));
    r.pools = std::move(pools);
    g_port_translations.fetch_add(1, std::memory_order_relaxed);
    r.ir_program.emplace(
        Shader::TranslateProgram(r.code, *r.pools, r.info, r.runtime_info, profile));
    // The order matters: Normalize edits the flat buffer that the refresh fills, and the
    // specialization is built from the result. Built any earlier, it would take in stale
    // descriptors and yield needless permutations.
    r.info.RefreshFlatBuf();
    if (WyParticleSrt::Enabled()) {
        WyParticleSrt::Normalize(r.info);
    }
    r.spec.emplace(r.info, r.runtime_info, profile, r.bindings);
    r.snapshot.Capture(r.info);
    return true;
}

// The background half: emits SPIR-V from the captured IR and creates the module. It touches
// neither the program nor the cache's maps; the results stay in the record until PublishShaders
// collects them.
bool PipelineCache::CompileShader(BackgroundCompile& r) {
    const AddTime time{g_port_async_ns};
    if (background_shader_probe) {
        background_shader_probe(r.info.pgm_hash, false);
    }
    // Stays installed until the function returns, so the emitter sees the fetch shader as it was
    // at capture time.
    const Shader::Gcn::ScopedFetchShaderSnapshot snapshot{r.snapshot};
    // A local copy, so that the record keeps the bindings its specialization was built with.
    Shader::Backend::Bindings bindings = r.bindings;
    std::vector<u32> spirv =
        Shader::Backend::SPIRV::EmitSPIRV(profile, r.runtime_info, *r.ir_program, bindings);
    const u64 hash = r.info.pgm_hash;
    ShaderPrograms::DumpShader(r.code, hash, r.info.hw_stage, r.perm_index, "bin");
    ShaderPrograms::DumpShader(spirv, hash, r.info.hw_stage, r.perm_index, "spv");
    r.module = CompileSPV(spirv, r.device);
    if (r.info.sw_stage == Shader::SwStage::Vertex) {
        WyFaceDepth::Register(r.module, spirv, hash);
    }
    // The words are moved away last, after the dumps, the module creation and the vertex
    // registration have read them.
    r.spirv = std::move(spirv);
    // Releasing IR and pools here, in this order, lets another translation reuse the memory
    // without waiting for publication.
    r.ir_program.reset();
    compiler_pool.Recycle(std::move(r.pools));
    return true;
}

// Cleans up after either job; the text "capture" selects which job's error is reported, anything
// else means the compile. The caller removes the record from the lists itself.
void PipelineCache::FailShaderRecord(Program& program, BackgroundCompile& r,
                                     std::string_view what) {
    AsyncJob<bool>& job = what == "capture" ? r.capture : r.job;
    {
        std::unique_lock lock{shader_programs->ProgramMutex()};
        // For a new program the whole program is marked failed, which makes ResolveDeferred drop
        // selections that use it. For a further permutation just its specialization is set aside
        // in deferred_specs, pointed at the program's info because the record's info is about to
        // disappear.
        if (r.new_program) {
            program.capture_failed = true;
        } else if (r.spec) {
            r.spec->info = &program.info;
            program.deferred_specs.push_back(*r.spec);
        }
        // Withdraws the placeholder from QueueShader. With no module and no pending flag, the slot
        // makes ResolveDeferred return 0 instead of waiting for a compile that has already ended.
        if (what != "capture" && r.perm_index < program.modules.size() &&
            program.modules[r.perm_index].pending) {
            program.modules[r.perm_index].pending = false;
            program.modules[r.perm_index].spec = Shader::StageSpecialization{};
        }
    }
    LOG_ERROR(LogClass, "port: shader {:#x}/{} {} failed: {}", r.info.pgm_hash, r.perm_index,
              what == "capture" ? "capture" : "compilation", job.error);
}

// Moves a finished module from its record into the program: name it, register the binary, then
// fill the permutation slot under the program lock. r.job must have succeeded, and the record is
// of no further use afterwards.
void PipelineCache::PublishShaderRecord(Program& program, BackgroundCompile& r) {
    const u64 hash = r.info.pgm_hash;
    const vk::Device device = instance.GetDevice();
    SetObjectName(device, r.module,
                  ShaderPrograms::GetShaderName(r.info.hw_stage, hash, r.perm_index));
    // Consumes the SPIR-V and yields the content hash that both the metadata and the permutation
    // slot carry.
    const u64 spirv_hash = RegisterShaderBinary(std::move(r.spirv), hash, r.perm_index);
    std::unique_lock lock{shader_programs->ProgramMutex()};
    if (r.new_program && !program.published_info) {
        program.info = r.info;
        program.info.user_data = {};
        program.published_info = std::make_unique<Shader::Info>(program.info);
    }
    Shader::StageSpecialization spec = r.spec ? std::move(*r.spec) : Shader::StageSpecialization{};
    // The specialization was built against the record's info; without this it would point into
    // freed memory once the record is erased.
    spec.info = &program.info;
    RegisterShaderMeta(r.info, std::nullopt, spec, StageKey(hash, r.perm_index), r.perm_index,
                       spirv_hash, profile.nvidia_driver_extra);
    program.InsertPermut(r.module, std::move(spec), r.perm_index, spirv_hash);
    // From here on ResolveDeferred sees a usable module instead of a pending one.
    program.modules[r.perm_index].present = true;
    program.modules[r.perm_index].pending = false;
    // Further permutations keep an info of their own, while the first one is described by
    // program.info.
    if (!r.new_program) {
        program.modules[r.perm_index].info = std::make_shared<Shader::Info>(r.info);
    }
    // The program owns the module now; a handle left here would be destroyed by the record's
    // destructor.
    r.module = vk::ShaderModule{};
}

// Collects finished compiles of all pending programs. With wait set it blocks on each job and
// starts no deferred builds, as replacement and shutdown need; without it, unfinished jobs stay
// listed for a later call.
void PipelineCache::PublishShaders(bool wait) {
    bool published = false;
    for (std::size_t p = 0; p < pending_programs.size();) {
        Program& program = *pending_programs[p];
        auto& compiles = program.compiles;
        for (auto it = compiles.begin(); it != compiles.end();) {
            BackgroundCompile& r = **it;
            if (wait) {
                WaitJob(r.job);
            }
            if (r.job.Poll()) {
                PublishShaderRecord(program, r);
                published = true;
                it = compiles.erase(it);
            } else if (r.job.failed) {
                FailShaderRecord(program, r, "compile");
                it = compiles.erase(it);
            } else {
                ++it;
            }
        }
        // Compiles are appended and erased in order, so the front is the oldest one left. This
        // also replaces a pointer to a record that was just erased.
        program.first_compile = compiles.empty() ? nullptr : compiles.front();
        if (compiles.empty()) {
            // The last program moves into the gap, so p stays where it is to visit that one next.
            pending_programs[p] = pending_programs.back();
            pending_programs.pop_back();
        } else {
            ++p;
        }
    }
    // Deferred selections wait for modules, so a drain is worthwhile only after one was published.
    // The flag keeps a running drain from being entered again.
    if (published && !wait && !draining_deferred) {
        DrainDeferredSelections();
    }
}

// Graphics builds.

std::shared_ptr<AsyncGraphicsCompilation>
PipelineCache::MakeGraphicsRecord(const PipelineSelection& source) {
    // Builds a record that owns what the job will read, so the caller may go on changing its
    // selection, infos and user data. The registers and the prepared context belong to the caller
    // and are dropped.
    auto record = std::make_shared<AsyncGraphicsCompilation>();
    record->selection = source;
    record->selection.regs = nullptr;
    record->selection.prepared_context = nullptr;
    // These original pointers are kept for publication, when the pipeline is switched back from
    // the copies to them.
    record->program_infos = source.infos;
    for (std::size_t i = 0; i < 6; ++i) {
        if (source.infos[i] == nullptr) {
            continue;
        }
        const std::span<const u32> user = source.infos[i]->CurrentUserData();
        record->user_data_copies[i].assign(user.begin(), user.end());
        // The copied info still views the source's user data until the next line redirects it.
        // selection.infos then points into this very record, so the record must stay at one
        // address, which the shared pointer ensures.
        Shader::Info& copy = record->info_copies[i].emplace(*source.infos[i]);
        copy.user_data = record->user_data_copies[i];
        record->selection.infos[i] = &copy;
        // The build installs only the vertex stage's view of its fetch
        // shader; the other stages have nothing to read there.
        if (i == VertexStage) {
            record->snapshots[i].Capture(copy);
        }
    }
    return record;
}

// Builds the pipeline on the compile pool from the record alone and leaves it there; putting it
// into the maps is left to PublishGraphicsRecord. Returns false if the pool did not take the job.
bool PipelineCache::StartGraphicsJob(const std::shared_ptr<AsyncGraphicsCompilation>& record,
                                     bool priority) {
    return record->job.Start(
        *compile_compiler,
        [this, record] {
            const AddTime time{g_port_async_ns};
            if (background_build_probe) {
                background_build_probe(record->selection.key.Hash());
            }
            const Shader::Gcn::ScopedFetchShaderSnapshot snapshot{record->snapshots[VertexStage]};
            // A worker with a cache of its own uses that, so parallel builds need not share one;
            // otherwise the main cache serves. FinishCompilations merges the worker caches back.
            vk::PipelineCache cache = *pipeline_cache;
            if (AsyncCompiler::on_worker && AsyncCompiler::worker_index < worker_caches.size()) {
                cache = *worker_caches[AsyncCompiler::worker_index];
            }
            PipelineSelection& sel = record->selection;
            auto pipeline = std::make_unique<GraphicsPipeline>(
                instance, scheduler, desc_heap, profile, sel.key, cache,
                std::span<const Shader::Info*, 6>{sel.infos}, sel.runtime_infos,
                sel.fetch_shader ? &*sel.fetch_shader : nullptr, sel.modules, record->serialization,
                false);
            record->pipeline = std::move(pipeline);
            return true;
        },
        priority);
}

// Queues one build and enters it in pending_graphics. It returns false, with nothing queued, for a
// key that is already pending, a full or missing pool, or a job that was not accepted.
bool PipelineCache::QueueGraphicsBuild(PipelineSelection& source, bool allow_priority) {
    if (pending_graphics.contains(source.key) || !compile_compiler || PoolFull(*compile_compiler)) {
        return false;
    }
    const AddTime time{g_port_snapshot_ns};
    std::shared_ptr<AsyncGraphicsCompilation> record = MakeGraphicsRecord(source);
    const bool stored = StoredGraphics(source.key);
    // Jumping the queue is reserved for stored pipelines without a fresh permutation, and only
    // where the caller allows it.
    const bool priority = allow_priority && !source.program_recorded && stored;
    if (!StartGraphicsJob(record, priority)) {
        return false;
    }
    if (PermutationLog()) {
        LOG_WARNING(LogClass,
                    "port: graphics pipeline {:#x} built in the background from flip {}: stored "
                    "{}, fresh permutation {}, budget left {}, stages {:#x} {:#x}",
                    source.key.Hash(), PortStats::flips.load(), stored, source.program_recorded,
                    SyncBuildBudgetLeft(), source.key.stage_keys[0], source.key.stage_keys[4]);
    }
    pending_graphics.emplace(source.key, std::move(record));
    return true;
}

// Parks a selection that was held up by pending modules, so that its pipeline can be started as
// soon as they are published instead of when it is next requested. Selections with a prepared
// context, without registers or with a hull stage are not parked.
void PipelineCache::RecordDeferredSelection(const PipelineSelection& source) {
    if (!PrequeueSubmissionPipelines() || !source.pending_noted ||
        source.prepared_context != nullptr || source.regs == nullptr || HullStageOn(*source.regs) ||
        deferred_selections.size() >= MaxDeferredSelections) {
        return;
    }
    bool any = false;
    for (std::size_t i = 0; i < 6; ++i) {
        if (source.infos[i] != nullptr) {
            // A stage that has an info but no program could not be resolved later, so the whole
            // selection is given up.
            if (source.programs[i] == nullptr) {
                return;
            }
            any = true;
        }
    }
    const GraphicsPipelineKey& key = source.key;
    // The key may already be built, pending, failed or parked; a second record would just repeat
    // the work.
    if (!any || graphics_pipelines.contains(key) || pending_graphics.contains(key) ||
        failed_graphics.contains(key) ||
        std::ranges::any_of(deferred_selections,
                            [&key](const auto& r) { return r->selection.key == key; })) {
        return;
    }
    const AddTime time{g_port_snapshot_ns};
    deferred_selections.push_back(MakeGraphicsRecord(source));
}

// Brings a parked selection up to date with its programs. Returns 0 if it can no longer be built,
// 1 if a module is still pending and 2 if modules and key are complete. It may run several times
// on one record, since the stored permutation numbers are left unchanged.
int PipelineCache::ResolveDeferred(AsyncGraphicsCompilation& record) {
    PipelineSelection& sel = record.selection;
    bool wait = false;
    for (std::size_t j = 0; j < 6; ++j) {
        Program* program = sel.programs[j];
        if (program == nullptr) {
            continue;
        }
        u64 n = sel.permutations[j];
        if (program->capture_failed || n >= program->modules.size() ||
            (!program->modules[n].module && !program->modules[n].pending)) {
            return 0;
        }
        // Keeps checking the remaining stages, because a failed one further on must still give 0
        // rather than 1.
        if (program->modules[n].pending) {
            wait = true;
            continue;
        }
        Program::Module& slot = program->modules[n];
        sel.modules[j] = slot.module;
        // Gives stages with compatible content one common key by using the lowest compatible
        // permutation. If slot 5 is compatible with 2 but not with 0 or 1, the key is made for 2
        // while the module stays that of slot 5.
        if (StageContentReuse() && slot.spirv_hash != 0 && slot.spec.info != nullptr) {
            u64 earliest = n;
            // The remembered answer is tested again before use; if it no longer holds, the search
            // runs anew.
            if (slot.compatible_permutation &&
                program->CompatibleStagePermutation(n, *slot.compatible_permutation)) {
                earliest = *slot.compatible_permutation;
            } else {
                for (u64 k = 0; k < n; ++k) {
                    if (program->CompatibleStagePermutation(n, k)) {
                        earliest = k;
                        break;
                    }
                }
                slot.compatible_permutation = earliest;
            }
            n = earliest;
        }
        const u64 h = program->info.pgm_hash;
        sel.key.stage_keys[j] = StageKey(h, n);
        // Marks the selection as using a permutation recorded in this run, which later costs it
        // the priority and the synchronous route.
        sel.program_recorded |= program->modules[n].present;
    }
    return wait ? 1 : 2;
}

// Starts builds for the parked selections whose modules have all arrived. Those still waiting stay
// parked; the others leave the list whether or not a job is started for them.
void PipelineCache::DrainDeferredSelections() {
    if (draining_deferred || deferred_selections.empty() || !compile_compiler ||
        !PortSettings::Get()->async_shaders.load()) {
        return;
    }
    draining_deferred = true;
    for (std::size_t i = 0; i < deferred_selections.size();) {
        const std::shared_ptr<AsyncGraphicsCompilation> record = deferred_selections[i];
        const int state = ResolveDeferred(*record);
        if (state == 1) {
            ++i;
            continue;
        }
        // The last entry fills the gap, so i is not advanced. The local shared pointer keeps the
        // record alive after its removal.
        deferred_selections[i] = deferred_selections.back();
        deferred_selections.pop_back();
        if (state == 0) {
            continue;
        }
        const GraphicsPipelineKey& key = record->selection.key;
        const bool stored = StoredGraphics(key);
        // A stored pipeline with nothing fresh in it can still be built synchronously while the
        // budget lasts, so it is dropped here rather than queued.
        const bool sync_ok = stored && !record->selection.program_recorded && SyncBuildBudgetLeft();
        // Tested again although RecordDeferredSelection did so: ResolveDeferred may have changed
        // the key, and other builds may have been queued or finished since.
        if (failed_graphics.contains(key) || graphics_pipelines.contains(key) ||
            pending_graphics.contains(key) || sync_ok || PoolFull(*compile_compiler)) {
            continue;
        }
        if (StartGraphicsJob(record, stored && !record->selection.program_recorded)) {
            pending_graphics.emplace(key, record);
        }
    }
    draining_deferred = false;
}

// Puts a finished build into the map and returns what UseGraphicsEntry gives for the key. An entry
// that is already there wins, and the record's pipeline is then discarded.
const GraphicsPipeline* PipelineCache::PublishGraphicsRecord(const GraphicsPipelineKey& key,
                                                             AsyncGraphicsCompilation& record) {
    if (!graphics_pipelines.contains(key)) {
        if (record.pipeline && record.pipeline->Handle()) {
            // The pipeline was built from the record's copies of the infos, which end with the
            // record, so it is pointed at the originals before it is stored.
            record.pipeline->SetStages(record.program_infos);
            NoteModuleUsers(key, record.selection.modules);
            RegisterPipelineData(key, key.Hash(), record.serialization);
            graphics_pipelines.emplace(key, std::move(record.pipeline));
            ++async_published;
        } else {
            // A build without a handle is entered as null, so the key is known to have no
            // pipeline.
            graphics_pipelines.emplace(key, nullptr);
        }
    }
    record.pipeline.reset();
    return UseGraphicsEntry(key);
}

void PipelineCache::PublishGraphics(bool wait) {
    for (auto it = pending_graphics.begin(); it != pending_graphics.end();) {
        // Key and record are copied out because the map entry is erased below while both are still
        // in use.
        const GraphicsPipelineKey key = it->first;
        const std::shared_ptr<AsyncGraphicsCompilation> record = it->second;
        if (wait) {
            WaitJob(record->job);
        }
        if (record->job.Poll()) {
            PublishGraphicsRecord(key, *record);
            it = pending_graphics.erase(it);
        } else if (record->job.failed) {
            // The key is marked as failed only when no usable entry exists for it.
            if (UseGraphicsEntry(key) == nullptr) {
                failed_graphics.insert(key);
            }
            LOG_ERROR(LogClass, "port: pipeline {:#x} compilation failed: {}", key.Hash(),
                      record->job.error);
            // Forgets the remembered last key, so the next request for it is looked up afresh
            // instead of repeating the answer from before the failure.
            if (last_key_valid && last_key == key) {
                last_key_valid = false;
            }
            it = pending_graphics.erase(it);
        } else {
            ++it;
        }
    }
}

// Blocks until the pending build of one key has ended and returns its pipeline, or null if none is
// pending or usable. The record is removed from pending_graphics in either outcome.
const GraphicsPipeline* PipelineCache::WaitGraphics(const GraphicsPipelineKey& key) {
    const auto found = pending_graphics.find(key);
    if (found == pending_graphics.end()) {
        return nullptr;
    }
    // Held by value, because PublishShaders below can start deferred builds that insert into the
    // map; found may be invalid after that and is not used again.
    const std::shared_ptr<AsyncGraphicsCompilation> record = found->second;
    const std::size_t entries = pending_graphics.size();
    const std::size_t buckets = pending_graphics.bucket_count();
    {
        const AddTime time{g_port_compile_wait_ns};
        // Moves the job forward in the queue, provided its task still exists; an expired owner
        // means there is nothing left to move.
        if (VisiblePipelinePriority() && !record->job.task_owner.expired()) {
            compile_compiler->Prioritize(record->job.task);
        }
        // Uses the waiting time to publish shaders as they finish, one compile at a time, rather
        // than leaving them until this build is done. It stops once the build has ended or no
        // compile is pending, and the plain wait below covers the rest.
        while (!JobDone(record->job) && !pending_programs.empty() &&
               pending_programs.front()->first_compile) {
            WaitJob(pending_programs.front()->first_compile->job);
            PublishShaders(false);
        }
        WaitJob(record->job);
    }
    if (PendingWaitLog() &&
        (pending_graphics.size() != entries || pending_graphics.bucket_count() != buckets)) {
        LOG_WARNING(LogClass,
                    "port: pending pipelines changed while waiting for {:#x}: {} -> {} entries, "
                    "{} -> {} buckets",
                    key.Hash(), entries, pending_graphics.size(), buckets,
                    pending_graphics.bucket_count());
    }
    if (last_key_valid && last_key == key) {
        last_key_valid = false;
    }
    // Looks the key up again and erases the entry only if it still holds this record, since the
    // map may have changed meanwhile.
    const auto still = [&] {
        const auto it = pending_graphics.find(key);
        if (it != pending_graphics.end() && it->second == record) {
            pending_graphics.erase(it);
        }
    };
    if (record->job.Poll()) {
        const GraphicsPipeline* pipeline = PublishGraphicsRecord(key, *record);
        still();
        return pipeline;
    }
    // Without a result from this build, an entry already in the map can still serve, and then the
    // key is not marked as failed.
    const GraphicsPipeline* usable = UseGraphicsEntry(key);
    if (record->job.failed) {
        if (usable == nullptr) {
            failed_graphics.insert(key);
        }
        LOG_ERROR(LogClass, "port: pipeline {:#x} compilation failed: {}", key.Hash(),
                  record->job.error);
    }
    still();
    return usable;
}

// Compute builds.

void PipelineCache::PublishCompute(bool wait) {
    for (auto it = pending_compute.begin(); it != pending_compute.end();) {
        const u64 key = it->first;
        const std::shared_ptr<AsyncComputeCompilation> record = it->second;
        if (wait) {
            WaitJob(record->job);
        }
        // The flag is tested before Poll, so a failure that Poll itself discovers leaves the entry
        // pending and is reported by the next call.
        if (record->job.failed) {
            LOG_ERROR(LogClass, "port: compute pipeline {:#x} compilation failed: {}", key,
                      record->job.error);
            failed_compute.insert(key);
            it = pending_compute.erase(it);
            continue;
        }
        if (!record->job.Poll()) {
            ++it;
            continue;
        }
        if (!compute_pipelines.contains(key)) {
            if (record->pipeline && record->pipeline->Handle()) {
                // A compute pipeline fills just its own stage slot, with the program's info in
                // place of what the build used.
                std::array<const Shader::Info*, 6> stages{};
                stages[std::size_t(Shader::SwStage::Compute)] = record->program_info;
                record->pipeline->SetStages(stages);
                NoteModuleUser(key, record->module);
                RegisterPipelineData(record->key, record->serialization);
                compute_pipelines.emplace(key, std::move(record->pipeline));
                ++async_published;
            } else {
                compute_pipelines.emplace(key, nullptr);
            }
        }
        record->pipeline.reset();
        it = pending_compute.erase(it);
    }
}

// Module replacement.

void PipelineCache::NoteModuleUsers(const GraphicsPipelineKey& key,
                                    std::span<const vk::ShaderModule> modules) {
    // Builds the reverse index from module to pipelines that ReplaceShader needs. Null modules of
    // unused stages are skipped.
    for (const vk::ShaderModule module : modules) {
        if (module) {
            module_users[VkShaderModule(module)].push_back(
                ModuleUser{.compute = false, .graphics_key = key});
        }
    }
}

void PipelineCache::NoteModuleUser(u64 compute_key, vk::ShaderModule module) {
    if (module) {
        module_users[VkShaderModule(module)].push_back(
            ModuleUser{.compute = true, .compute_key = compute_key});
    }
}

// Swaps a shader module and removes the pipelines built from the old one, so that they are built
// anew when next needed.
std::pair<vk::ShaderModule, bool> PipelineCache::ReplaceShader(vk::ShaderModule old,
                                                               std::span<const u32> spirv) {
    // Running shader and graphics jobs are finished first, so that pipelines they have just
    // produced are in module_users before the lookup below.
    PublishShaders(true);
    PublishGraphics(true);
    const auto result = shader_programs->ReplaceShader(old, spirv);
    const auto users = module_users.find(VkShaderModule(old));
    if (users == module_users.end()) {
        return result;
    }
    for (const ModuleUser& user : users->second) {
        if (user.compute) {
            if (const auto it = compute_pipelines.find(user.compute_key);
                it != compute_pipelines.end()) {
                // The pipeline is moved aside instead of destroyed, since commands already
                // recorded may still refer to it.
                retired_pipelines.push_back(std::move(it.value()));
                compute_pipelines.erase(it);
            }
        } else if (const auto it = graphics_pipelines.find(user.graphics_key);
                   it != graphics_pipelines.end()) {
            retired_pipelines.push_back(std::move(it.value()));
            graphics_pipelines.erase(it);
        }
    }
    module_users.erase(users);
    return result;
}

// Lifetime and statistics.

void PipelineCache::FinishCompilations() {
    // Ends background work in a fixed order: stop both pools, publish what they finished, then
    // merge the worker caches. Publishing with wait set starts no deferred builds, so nothing new
    // reaches a stopped pool.
    if (!compile_compiler) {
        return;
    }
    if (capture_compiler) {
        capture_compiler->Stop();
    }
    compile_compiler->Stop();
    PublishShaders(true);
    PublishGraphics(true);
    PublishCompute(true);
    // A failure that the last poll found is handled here, not at a later
    // publication that never comes.
    PublishCompute(false);
    // Selections still parked cannot be built any more, and dropping them frees their copies.
    deferred_selections.clear();
    std::vector<vk::PipelineCache> sources;
    for (const vk::UniquePipelineCache& cache : worker_caches) {
        sources.push_back(*cache);
    }
    if (sources.empty()) {
        return;
    }
    // The workers have stopped, so none of them writes to its cache during the merge. A failure is
    // logged and leaves the finished pipelines unaffected.
    const vk::Result result = instance.GetDevice().mergePipelineCaches(
        *pipeline_cache, u32(sources.size()), sources.data());
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(LogClass, "port: compiler cache merge failed: {}", vk::to_string(result));
    }
}

// Copies the main cache into the worker caches once, so background builds profit from what it
// already holds. It should run after the main cache has its contents, because later calls do
// nothing.
void PipelineCache::SeedWorkerCaches() {
    if (worker_caches_seeded || worker_caches.empty()) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    const vk::PipelineCache main = *pipeline_cache;
    for (const vk::UniquePipelineCache& cache : worker_caches) {
        ASSERT_MSG(device.mergePipelineCaches(*cache, 1, &main) == vk::Result::eSuccess,
                   "Failed to seed compiler pipeline cache");
    }
    worker_caches_seeded = true;
}

void PipelineCache::PrintCompilerStats() {
    ReportPipelineBinaryCache();
    if (!compile_compiler || !capture_compiler) {
        return;
    }
    const u64 capture_queue = capture_compiler->QueueLength();
    const u64 compile_queue = compile_compiler->QueueLength();
    const u64 capture_wait = capture_compiler->TakeQueueWaitNs();
    const u64 compile_wait = compile_compiler->TakeQueueWaitNs();
    const std::size_t retained = compiler_pool.RetainedCount();
    // Reading the counter also resets it, so each report shows the reuses since the one before.
    const u32 reuses = g_port_pool_reuses.exchange(0);
    std::printf("Compiler stats: capture queue %zu, compile queue %zu; queue waits: capture %.1f "
                "ms, compile %.1f ms; pools retained %zu, reused %u\n",
                std::size_t(capture_queue), std::size_t(compile_queue), double(capture_wait) / 1e6,
                double(compile_wait) / 1e6, retained, reuses);
}

} // namespace Vulkan

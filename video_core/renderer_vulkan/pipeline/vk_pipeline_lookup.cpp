// The per-draw and per-dispatch lookups: a built pipeline at once, a stored
// one restored within the synchronous budget, a new one built now or on the
// compile pool while the draw or dispatch is skipped.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "common/port_stats.h"
#include "port/port_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/regs_shader.h"
#include "video_core/renderer_vulkan/vocabulary/vk_register_indices.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_particle_srt.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"
#include "host/sleep.h"
#include "video_core/renderer_vulkan/pipeline/vk_permutation_log.h"

// Weak, so the program links without a definition; the symbol's address is then null and has to be
// tested before the variable is read.
extern std::atomic<uint64_t> runtime_disabled_optimizations __attribute__((weak));

namespace Vulkan {

namespace {

using namespace RegisterIndices;
// A target of exactly this many pixels, such as 256 by 256, still counts as small; ForceSyncDraw
// rejects only larger ones.
constexpr u64 SmallTargetPixels = 65536;
// Tested in DisabledOptimizations(): when it is set, FallbackComputePipeline offers nothing and a
// waiting dispatch is skipped.
constexpr u64 NoFallbackBit = u64{1} << 60;

// '1' every dispatch may be skipped, '0' none, else the heuristic (-1).
int AsyncComputeSwitch() {
    // The environment is read once, at the first call, so a later change has no effect. Only the
    // first character counts: "10" acts like "1", and "yes" leaves the heuristic in charge.
    static const int value = [] {
        const char* v = std::getenv("TARVEX_ASYNC_COMPUTE");
        return v != nullptr && v[0] == '1' ? 1 : v != nullptr && v[0] == '0' ? 0 : -1;
    }();
    return value;
}

// Chooses which recurrence test SkippableDispatch applies. The loose one is the default; a value
// starting with '0' selects the strict one.
bool LooseRecurrence() {
    static const bool on = [] {
        const char* v = std::getenv("TARVEX_RECURRING_COMPUTE_ASYNC");
        return v == nullptr || v[0] != '0';
    }();
    return on;
}

bool WritesImages(const Shader::Info& info) {
    return std::ranges::any_of(info.images, [](const auto& image) { return image.is_written; });
}

// Adds a synchronous build's time to the counters, also when unwinding.
class SyncBuildTime {
public:
    SyncBuildTime() : start{Host::MonotonicNs()} {}
    ~SyncBuildTime() {
        const u64 ns = u64(Host::MonotonicNs() - start);
        g_port_compile_ns.fetch_add(ns, std::memory_order_relaxed);
        if (!AsyncCompiler::on_worker) {
            g_sync_build_ns.fetch_add(ns, std::memory_order_relaxed);
        }
        g_port_compiles.fetch_add(1, std::memory_order_relaxed);
    }
    SyncBuildTime(const SyncBuildTime&) = delete;
    SyncBuildTime& operator=(const SyncBuildTime&) = delete;

private:
    s64 start;
};

// Sets the thread's restore-only flag for a construction.
class RestoreOnly {
public:
    explicit RestoreOnly(bool on) { g_pipeline_restore_only = on; }
    ~RestoreOnly() { g_pipeline_restore_only = false; }
    RestoreOnly(const RestoreOnly&) = delete;
    RestoreOnly& operator=(const RestoreOnly&) = delete;
};

} // namespace

// The presence of the variable is what counts, so even "0" or an empty value turns the log on.
bool PermutationLog() {
    static const bool on = std::getenv("TARVEX_PERMUTATION_LOG") != nullptr;
    return on;
}

// Tests bit 2 of the stage-enable register. LookUpGraphics builds such draws at once instead of on
// the pool, and PrepareGraphicsPipeline declines them.
bool HullStageOn(const AmdGpu::Regs& regs) {
    return (regs.reg_array[VgtShaderStagesEn] >> 2) & 1;
}

u64 DisabledOptimizations() {
    // The address is what is compared here, not the value: it is null when no definition of the
    // weak symbol was linked.
    return &runtime_disabled_optimizations != nullptr
               ? runtime_disabled_optimizations.load(std::memory_order_relaxed)
               : 0;
}

SyncBuildBudget::SyncBuildBudget(std::function<s64()> now_ns_, const std::atomic<u64>& spent_ns_,
                                 std::function<u64()> disabled_)
    : now_ns{std::move(now_ns_)}, spent_ns{spent_ns_}, disabled_optimizations{
                                                           std::move(disabled_)} {
}

// Windows do not follow a fixed grid: a new one opens at the first test made more than 33 ms after
// the last one opened, and takes the current total as its base. With a base of 20 ms, a total of
// 27.999999 ms still passes and 28 ms does not. The test comes before a build, so one long build
// may overrun the limit, and the following tests then fail until the window ends.
bool SyncBuildBudget::Left() {
    const s64 now = now_ns();
    if (!started) {
        started = true;
        window_start = now;
        window_start_ns = 0;
    } else if (now - window_start > WindowNs) {
        window_start = now;
        window_start_ns = spent_ns.load(std::memory_order_relaxed);
    }
    const u64 spent = spent_ns.load(std::memory_order_relaxed) - window_start_ns;
    // UnlimitedBit lifts the limit, but the window above is still kept up to date, so clearing the
    // bit later resumes from a recent base.
    return (disabled_optimizations() & UnlimitedBit) != 0 || spent <= SpendNs;
}

// Built on first use and kept for the life of the process. It refers to g_sync_build_ns directly,
// so time added by SyncBuildTime shows at the next test.
SyncBuildBudget& SyncBuildBudget::Process() {
    static SyncBuildBudget budget{Host::MonotonicNs, g_sync_build_ns, DisabledOptimizations};
    return budget;
}

// Asks only whether a record of that name exists. The name comes from the key's hash, and nothing
// of the record is read here. A test set through SetStoredRecordTest replaces the blob store
// altogether.
bool PipelineCache::StoredGraphics(const GraphicsPipelineKey& key) const {
    const std::string name = GraphicsRecordName(key.Hash());
    return stored_record
               ? stored_record(name)
               : Storage::DataBase::Instance()->Exists(Storage::BlobType::PipelineKey, name);
}

bool PipelineCache::StoredCompute(u64 key) const {
    const std::string name = ComputeRecordName(key);
    return stored_record
               ? stored_record(name)
               : Storage::DataBase::Instance()->Exists(Storage::BlobType::PipelineKey, name);
}

// True when at least one colour target is bound and none of the bound ones is larger than
// SmallTargetPixels. Such a draw is built or waited for on this thread instead of being skipped. A
// draw without a colour target, depth only for instance, gives false.
bool PipelineCache::ForceSyncDraw() const {
    const auto& a = regs->reg_array;
    const u32 target_mask = a[CbTargetMask];
    bool any = false;
    for (u32 i = 0; i < 8; ++i) {
        const u32 base = CbColor0Base + i * CbColorStride;
        const u32 format = (a[base + 4] >> 2) & 0x1F;
        // A slot counts as bound when it has a base address, a format and at least one of its four
        // write-mask bits; slot 2 uses bits 8 to 11 of the mask.
        if (a[base] == 0 || format == 0 || ((target_mask >> (4 * i)) & 0xF) == 0) {
            continue;
        }
        // Both fields hold a size less one, pitch in units of 8 pixels and slice in units of 64.
        // Fields of 31 and 1023 give a pitch of 256 and a slice of 65536 pixels, which is 256 rows
        // and just within the limit.
        const u64 pitch = u64((a[base + 1] & 0x7FF) + 1) * 8;
        const u64 slice = u64((a[base + 2] & 0x3FFFFF) + 1) * 64;
        // Dividing and multiplying again drops a partial last row, so only whole rows are counted.
        if ((slice / pitch) * pitch > SmallTargetPixels) {
            return false;
        }
        any = true;
    }
    return any;
}

const GraphicsPipeline* PipelineCache::GetGraphicsPipeline(DrawIndirectParams params,
                                                           const PreparedDraw* prepared) {
    // Finished background work is published before the search, so that this draw can already use a
    // pipeline completed since the last lookup.
    SeedWorkerCaches();
    PumpWarmUp();
    PublishShaders(false);
    PublishGraphics(false);
    // Cleared before the first return, so that a skipped draw cannot leave the previous draw's
    // results for the caller to read.
    used_prepared_draw = nullptr;
    last_key_valid = false;
    if (regs == nullptr) {
        return nullptr;
    }
    if (prepared != nullptr) {
        // This path leaves the shared selection as an earlier lookup left it; used_prepared_draw
        // tells the caller that the draw's state is in the prepared record instead.
        if (const GraphicsPipeline* pipeline = TryPreparedPipeline(*prepared)) {
            used_prepared_draw = prepared;
            return pipeline;
        }
    }
    selection.regs = regs;
    selection.draw_params = {params.base_vertex_location, params.start_instance_location,
                             params.flags};
    force_sync_draw = false;
    const GraphicsPipeline* result = nullptr;
    // The flag is a member and describes one draw, so it is cleared when the lookup throws as
    // well; otherwise it would still be set once the lookup is over.
    try {
        result = LookUpGraphics();
    } catch (...) {
        force_sync_draw = false;
        throw;
    }
    force_sync_draw = false;
    return result;
}

// Tries the cheapest answer first: the memo, a built pipeline, then the pending and failed sets, a
// restore from the store, and last a background build. Null means that the draw is skipped.
const GraphicsPipeline* PipelineCache::LookUpGraphics() {
    if (const GraphicsPipeline* pipeline = GraphicsFromMemo()) {
        return pipeline;
    }
    // The full path is about to overwrite the selection. Only a lookup that ends in a built
    // pipeline makes the memo valid again, through RememberGraphics.
    graphics_memo.valid = false;
    // Only the paths after the memo read it.
    force_sync_draw = ForceSyncDraw();
    if (!RefreshGraphicsKey(selection)) {
        // A stage still being compiled leaves no complete key to queue. The selection is recorded
        // instead, so that its pipeline can be built once the stages are there. Other refusals
        // simply skip the draw.
        if (selection.pending_stage) {
            RecordDeferredSelection(selection);
            g_port_pending_draws.fetch_add(1, std::memory_order_relaxed);
        }
        return nullptr;
    }
    const GraphicsPipelineKey& key = selection.key;
    // One hash of the key serves the common case: a built pipeline. (A key
    // whose background build was refused has no entry; one that failed
    // has no usable one.)
    const std::size_t hash = GraphicsPipelineKeyHash{}(key);
    if (const auto built = graphics_pipelines.find(key, hash); built != graphics_pipelines.end()) {
        const GraphicsPipeline* pipeline = built->second.get();
        if (pipeline != nullptr && pipeline->Handle()) {
            RememberGraphics(hash, pipeline);
            return pipeline;
        }
    }
    // A failed build is not tried again: the draw is skipped at each later lookup as long as the
    // key stays in this set. The empty() test avoids hashing the key in the usual case.
    if (!failed_graphics.empty() && failed_graphics.contains(key)) {
        return nullptr;
    }
    const bool pending = !pending_graphics.empty() && pending_graphics.contains(key, hash);
    // A forced draw does not start a second build of a key that a worker already has; it waits for
    // that one.
    if (force_sync_draw) {
        return pending ? WaitGraphics(key) : BuildGraphicsNow(false);
    }
    // Without a pool, with asynchronous shaders switched off, or with the hull stage on, the
    // pipeline is built in full on this thread, whatever the budget says.
    if (!compile_compiler || !PortSettings::Get()->async_shaders.load() || HullStageOn(*regs)) {
        return BuildGraphicsNow(false);
    }
    if (pending) {
        return QueueForDraw();
    }
    // The search above would have returned a usable pipeline, so this entry has none.
    // UseGraphicsEntry gives null for it and the draw is skipped without another build being
    // queued.
    if (graphics_pipelines.contains(key, hash)) {
        return UseGraphicsEntry(key);
    }
    if (selection.program_recorded) {
        return QueueForDraw();
    }
    // The budget is tested first, so an exhausted one also saves the store lookup. A stored
    // pipeline is built in restore-only mode, where BuildGraphicsNow falls back to the queue if no
    // handle results.
    if (SyncBuildBudgetLeft() && StoredGraphics(key)) {
        return BuildGraphicsNow(true);
    }
    return QueueForDraw();
}

// Compares the raw registers and the shader binaries with those of the remembered lookup instead
// of deriving the key again. The selection is written only after the last check has passed, so a
// null result leaves it untouched for the full path.
const GraphicsPipeline* PipelineCache::GraphicsFromMemo() {
    GraphicsLookupMemo& memo = graphics_memo;
    // The memo holds what this cache's own programs served.
    if (!memo.valid || !graphics_memo_on || key_builder == nullptr ||
        program_source != shader_programs.get() || key_builder->MotionPossible() ||
        memo.no_msaa != AmdGpu::no_msaa || memo.draw_params != selection.draw_params) {
        return nullptr;
    }
    const auto& a = regs->reg_array;
    using Memo = GraphicsLookupMemo;
    if (a[Memo::PrimitiveType] != memo.primitive_type) {
        return nullptr;
    }
    // Ranges are half open and counted in registers, hence the factor of 4 for bytes. The memo's
    // copy starts at ContextBase, so its index is the register number less that base.
    for (const Memo::Range& range : Memo::KeyContext) {
        const u32 at = range.first - Memo::ContextBase;
        if (std::memcmp(&a[range.first], &memo.context[at], (range.end - range.first) * 4) != 0) {
            return nullptr;
        }
    }
    // Both stages are compared even if the remembered draw had just one of them; the fragment
    // words are at index 0 and the vertex words at index 1.
    for (const Shader::HwStage hw : {Shader::HwStage::fs, Shader::HwStage::vs}) {
        const u32 lo = Memo::ProgramLoPs + Memo::StageStride * u32(hw);
        const auto& words = memo.program_words[hw == Shader::HwStage::fs ? 0 : 1];
        if (std::memcmp(&a[lo], words.data(), sizeof(words)) != 0) {
            return nullptr;
        }
    }
    // One bindings object goes through the stages in the order RememberGraphics stored them, which
    // is the order of the software stages. Reordering either loop would hand a stage other
    // bindings.
    Shader::Backend::Bindings bindings{};
    for (u32 i = 0; i < memo.stage_count; ++i) {
        const Memo::Stage& stage = memo.stages[i];
        // Each stage has a block of registers: the first two words give the program's address, and
        // the 16 words of user data start at the fifth.
        const u32 lo = Memo::ProgramLoPs + Memo::StageStride * u32(stage.hw);
        // The guest may have put other code at the address.
        const u64 address = AmdGpu::ProgramAddress(a[lo], a[lo + 1]);
        const AmdGpu::ShaderBinaryTrailer* trailer = program_source->FindBinaryInfo(address);
        if (trailer == nullptr || trailer->Hash() != stage.hash ||
            trailer->Length() != stage.length) {
            return nullptr;
        }
        const ShaderParams params{std::span<const u32>{&a[lo + 4], 16}, address, stage.length,
                                  stage.hash};
        // The registers compared above gave the runtime information.
        if (!shader_programs->ServeAgain(stage.served, stage.served.runtime, params, bindings)) {
            return nullptr;
        }
    }
    // The entry may have been dropped or rebuilt since. The pointers are compared before the
    // handle is read, so memo.pipeline is not dereferenced unless the map still owns it.
    const auto built = graphics_pipelines.find(memo.selection.key, memo.hash);
    if (built == graphics_pipelines.end() || built->second.get() != memo.pipeline ||
        !memo.pipeline->Handle()) {
        return nullptr;
    }
    const PipelineSelection& kept = memo.selection;
    selection.key = kept.key;
    // Only the stages the refresh builds runtime information for.
    for (u32 i = 0; i < memo.stage_count; ++i) {
        const std::size_t s = std::size_t(memo.stages[i].sw);
        selection.runtime_infos[s] = kept.runtime_infos[s];
    }
    selection.infos = kept.infos;
    selection.modules = kept.modules;
    selection.programs = kept.programs;
    selection.permutations = kept.permutations;
    // These are the values the remembered lookup had, because RememberGraphics declines a
    // selection with a fetch shader or object motion. Without the resets, values from an earlier
    // draw or dispatch would remain.
    selection.fetch_shader.reset();
    selection.object_motion = false;
    selection.pending_stage = false;
    selection.pending_noted = false;
    selection.program_recorded = kept.program_recorded;
    key_builder->ClearRefusal();
    ++memo.hits;
    return memo.pipeline;
}

// Records what GraphicsFromMemo compares. The memo is marked invalid first and valid in the last
// statement, so any early return leaves none rather than a half-filled one.
void PipelineCache::RememberGraphics(std::size_t hash, const GraphicsPipeline* pipeline) {
    using Memo = GraphicsLookupMemo;
    GraphicsLookupMemo& memo = graphics_memo;
    memo.valid = false;
    const auto& a = regs->reg_array;
    // Whatever the memo does not compare or cannot serve again rules the lookup out here. A new
    // input to the key needs either a refusal in this test or a comparison in GraphicsFromMemo.
    if (!graphics_memo_on || program_source != shader_programs.get() ||
        selection.prepared_context != nullptr || selection.object_motion ||
        selection.fetch_shader || key_builder->MotionPossible() || a[Memo::StagesEnable] != 0) {
        return;
    }
    memo.stage_count = 0;
    for (std::size_t s = 0; s < selection.infos.size(); ++s) {
        const auto sw = Shader::SwStage(s);
        if (selection.infos[s] == nullptr) {
            continue;
        }
        const ServedStage& served = shader_programs->Served(sw);
        // Only vertex and fragment stages whose last result can be served again are kept; a single
        // other stage gives up the whole memo, since a partly checked draw could get the wrong
        // pipeline.
        if ((sw != Shader::SwStage::Fragment && sw != Shader::SwStage::Vertex) || !served.valid) {
            return;
        }
        const Shader::HwStage hw =
            sw == Shader::SwStage::Fragment ? Shader::HwStage::fs : Shader::HwStage::vs;
        const u32 lo = Memo::ProgramLoPs + Memo::StageStride * u32(hw);
        const u64 address = AmdGpu::ProgramAddress(a[lo], a[lo + 1]);
        const AmdGpu::ShaderBinaryTrailer* trailer = program_source->FindBinaryInfo(address);
        if (trailer == nullptr) {
            return;
        }
        Memo::Stage& stage = memo.stages[memo.stage_count++];
        stage.sw = sw;
        stage.hw = hw;
        stage.hash = trailer->Hash();
        stage.length = trailer->Length();
        // The copy keeps this lookup's result even after the shader programs have served the stage
        // to another draw.
        stage.served = served;
    }
    for (const Shader::HwStage hw : {Shader::HwStage::fs, Shader::HwStage::vs}) {
        const u32 lo = Memo::ProgramLoPs + Memo::StageStride * u32(hw);
        auto& words = memo.program_words[hw == Shader::HwStage::fs ? 0 : 1];
        std::copy_n(&a[lo], Memo::StageWords, words.begin());
    }
    for (const Memo::Range& range : Memo::KeyContext) {
        std::copy(&a[range.first], &a[range.end], &memo.context[range.first - Memo::ContextBase]);
    }
    memo.primitive_type = a[Memo::PrimitiveType];
    memo.draw_params = selection.draw_params;
    memo.no_msaa = AmdGpu::no_msaa;
    // Just the members that GraphicsFromMemo copies back are stored. A member added to one list
    // has to be added to the other.
    memo.selection.key = selection.key;
    memo.selection.runtime_infos = selection.runtime_infos;
    memo.selection.infos = selection.infos;
    memo.selection.modules = selection.modules;
    memo.selection.programs = selection.programs;
    memo.selection.permutations = selection.permutations;
    memo.selection.program_recorded = selection.program_recorded;
    memo.hash = hash;
    memo.pipeline = pipeline;
    // A lookup without any stage is not kept.
    memo.valid = memo.stage_count != 0;
}

// Queues the build, counts a pending draw and gives null, so the caller skips the draw. last_key
// is set only if the key really is pending afterwards, since the queue may not have taken it.
const GraphicsPipeline* PipelineCache::QueueForDraw() {
    QueueGraphicsBuild(selection, true);
    g_port_pending_draws.fetch_add(1, std::memory_order_relaxed);
    if (pending_graphics.contains(selection.key)) {
        last_key_valid = true;
        last_key = selection.key;
    }
    return nullptr;
}

// Builds on the calling thread with the main driver cache. With restore_only the construction may
// end without a handle, in which case the pipeline is queued and the draw skipped.
const GraphicsPipeline* PipelineCache::BuildGraphicsNow(bool restore_only) {
    // A copy, so that the erase and the store below use the same key even if a call in between
    // changes the selection.
    const GraphicsPipelineKey key = selection.key;
    // The null placeholder must not outlive a failed build: LookUpGraphics would take it for an
    // existing entry and skip the draw each time. Both failure paths below therefore erase it.
    const auto [it, inserted] = graphics_pipelines.try_emplace(key, nullptr);
    if (!inserted) {
        return UseGraphicsEntry(key);
    }
    std::unique_ptr<GraphicsPipeline> pipeline;
    GraphicsPipeline::SerializationSupport sdata;
    {
        // The inner block ends the timing right after construction, so the bookkeeping that
        // follows is not charged to the budget.
        const SyncBuildTime time;
        LOG_INFO(LogClass, "Compiling graphics pipeline {:#x}", key.Hash());
        try {
            const RestoreOnly restore{restore_only};
            pipeline = std::make_unique<GraphicsPipeline>(
                instance, scheduler, desc_heap, profile, key, *pipeline_cache,
                std::span<const Shader::Info*, 6>{selection.infos}, selection.runtime_infos,
                selection.fetch_shader ? &*selection.fetch_shader : nullptr, selection.modules,
                sdata, false);
        } catch (...) {
            graphics_pipelines.erase(key);
            throw;
        }
    }
    if (!pipeline->Handle()) {
        // Erased before queueing, so that the key counts as not built while the worker has it.
        graphics_pipelines.erase(key);
        QueueGraphicsBuild(selection, false);
        g_port_pending_draws.fetch_add(1, std::memory_order_relaxed);
        if (pending_graphics.contains(key)) {
            last_key_valid = true;
            last_key = key;
        }
        return nullptr;
    }
    // Stored by key because an iterator of tsl::robin_map gives const access through it->second.
    graphics_pipelines[key] = std::move(pipeline);
    // Records which modules the pipeline was built from, so that replacing one of them can find
    // the pipelines to retire.
    NoteModuleUsers(key, selection.modules);
    RegisterPipelineData(key, key.Hash(), sdata);
    ++async_published;
    // The constructor received a pointer into this optional, so it can be cleared only after the
    // build.
    selection.fetch_shader.reset();
    return UseGraphicsEntry(key);
}

// Null for a missing entry, a placeholder or a pipeline without a handle. A usable one is offered
// to the list of hot pipelines as long as it is not marked as noted.
const GraphicsPipeline* PipelineCache::UseGraphicsEntry(const GraphicsPipelineKey& key) {
    const auto it = graphics_pipelines.find(key);
    if (it == graphics_pipelines.end() || !it->second) {
        return nullptr;
    }
    const GraphicsPipeline* pipeline = it->second.get();
    if (!pipeline->Handle()) {
        return nullptr;
    }
    if (!pipeline->noted_hot) {
        NoteHot(*pipeline, 'g', key.Hash());
    }
    return pipeline;
}

// Unlike UseGraphicsEntry this does not test the handle, so the caller has to; it also notes
// nothing as hot.
const GraphicsPipeline* PipelineCache::BuiltGraphics(const GraphicsPipelineKey& key) const {
    const auto it = graphics_pipelines.find(key);
    return it == graphics_pipelines.end() ? nullptr : it->second.get();
}

// Checks that what a worker read for this draw still holds, then takes the pipeline from the map
// by the prepared key. Null sends the caller to the full lookup and does not mean that the draw is
// skipped. The registers must be set, which GetGraphicsPipeline tests beforehand.
const GraphicsPipeline* PipelineCache::TryPreparedPipeline(const PreparedDraw& prepared) {
    // The cheap tests come first; a differing register hash already shows that the worker prepared
    // another register state.
    if (prepared.state != PreparedDraw::Ready || liverpool == nullptr ||
        prepared.reg_hash != liverpool->reg_hash || failed_graphics.contains(prepared.key)) {
        return nullptr;
    }
    const auto& a = regs->reg_array;
    for (u32 s = 0; s < std::min<u32>(prepared.stage_count, 6); ++s) {
        const PreparedStage& stage = prepared.stages[s];
        if (stage.hw_stage > u32(Shader::HwStage::ls) || stage.program == nullptr) {
            return nullptr;
        }
        const u32 lo = SpiShaderPgmLoPs + SpiShaderStageStride * stage.hw_stage;
        const u64 address = AmdGpu::ProgramAddress(a[lo], a[lo + 1]);
        if (address == 0 || program_source == nullptr) {
            return nullptr;
        }
        const AmdGpu::ShaderBinaryTrailer* trailer = program_source->FindBinaryInfo(address);
        // The same address may hold other code by now, so the binary's hash is compared as well.
        if (trailer == nullptr || trailer->Hash() != stage.hash) {
            return nullptr;
        }
        // Changes the program's shared info, not a copy: it now points at the live registers. The
        // address and user data have to be set before the flat buffer is refreshed, and
        // normalizing comes before the comparison with the worker's data.
        Shader::Info& info = const_cast<Program*>(stage.program)->info;
        info.pgm_base = address;
        info.user_data = std::span<const u32>{&a[lo + 4], 16};
        info.RefreshFlatBuf();
        if (WyParticleSrt::Enabled()) {
            WyParticleSrt::Normalize(info);
        }
        if (info.pgm_base != stage.program_address ||
            info.flat_buffer.size() != stage.flat_user_data_count ||
            (stage.flat_user_data_count != 0 &&
             std::memcmp(info.flat_buffer.data(), stage.flat_user_data,
                         stage.flat_user_data_count * sizeof(u32)) != 0)) {
            return nullptr;
        }
    }
    const auto it = graphics_pipelines.find(prepared.key);
    if (it == graphics_pipelines.end() || !it->second || !it->second->Handle()) {
        return nullptr;
    }
    const GraphicsPipeline* pipeline = it->second.get();
    const PreparedVertexInputs& inputs = prepared.vertex_inputs;
    const Shader::Gcn::FetchShaderData& fetch = pipeline->FetchShader();
    const Shader::Info* vs = pipeline->Stage(std::size_t(Shader::SwStage::Vertex));
    // The vertex descriptors may have changed since the worker read them. If they have, the
    // prepared result is dropped and the full lookup reads them again.
    if (inputs.valid && !fetch.attributes.empty() && vs != nullptr &&
        fetch.attributes.size() == inputs.attribute_count &&
        !fetch.SharpsUnchanged(*vs, {inputs.sharps, inputs.attribute_count})) {
        NoteStaleVertexInputs();
        return nullptr;
    }
    return pipeline;
}

// Works on the worker's own selection, not on the cache's shared one. True means that the key and
// stages are complete; the pipeline itself is neither searched for nor built here.
bool PipelineCache::PrepareGraphicsPipeline(PipelineSelection& worker_selection) {
    if (worker_selection.regs == nullptr || HullStageOn(*worker_selection.regs) ||
        !RefreshGraphicsKey(worker_selection)) {
        return false;
    }
    const auto* context =
        static_cast<const PreparedDrawContext*>(worker_selection.prepared_context);
    // Tested after the refresh, since the context can be marked as failed while the stages are
    // being read.
    return context == nullptr || !context->failed;
}

// Compute.

bool PipelineCache::RefreshComputeKey() {
    // Cleared first, so that a failed refresh does not leave the previous dispatch's program
    // behind.
    compute_info = nullptr;
    compute_module = vk::ShaderModule{};
    if (liverpool == nullptr || program_source == nullptr || key_builder == nullptr) {
        return false;
    }
    // A negative queue number is taken as queue 0, which keeps the index below in range.
    const s32 queue = std::max(liverpool->current_queue.load(), 0);
    const AmdGpu::ComputeProgram& cs = liverpool->gpu_queues[queue].compute_program;
    const u64 address = cs.Address();
    const AmdGpu::ShaderBinaryTrailer* trailer =
        address != 0 ? program_source->FindBinaryInfo(address) : nullptr;
    if (trailer == nullptr) {
        static std::atomic<u64> skipped{0};
        // An address of zero is skipped silently; just an address without a shader binary is
        // reported.
        if (address != 0) {
            ProgramGone("Dispatch", Shader::HwStage::cs, address, skipped);
        }
        return false;
    }
    // Dispatches share this selection with draws. The runtime information is built into it before
    // GetProgram, which receives the same selection.
    selection.regs = regs;
    selection.compute_program = &cs;
    const ShaderParams params{std::span<const u32>{cs.user_data}, address, trailer->Length(),
                              trailer->Hash()};
    // Reset before GetProgram, so that a value from an earlier draw or dispatch cannot steer the
    // choice in GetComputePipeline.
    selection.program_recorded = false;
    Shader::Backend::Bindings bindings{};
    key_builder->BuildRuntimeInfo(selection, Shader::HwStage::cs, Shader::SwStage::Compute);
    StageProgram program = program_source->GetProgram(selection, Shader::HwStage::cs,
                                                      Shader::SwStage::Compute, params, bindings);
    compute_info = program.info;
    compute_module = program.module;
    selection.fetch_shader = std::move(program.fetch_shader);
    current_compute_key = ComputePipelineKey{program.stage_key};
    return compute_info != nullptr;
}

// Counts frames, not dispatches: five runs between two flips add one. A new entry starts with
// last_flip 0, so runs made while the flip counter is still 0 add nothing.
void PipelineCache::CountComputeRun(u64 program_hash) {
    const u64 flips = PortStats::flips.load(std::memory_order_relaxed);
    ComputeRuns& runs = compute_runs[program_hash];
    if (runs.last_flip != flips) {
        runs.last_flip = flips;
        ++runs.frames;
    }
}

bool PipelineCache::SkippableDispatch(const Shader::Info& info) const {
    const int forced = AsyncComputeSwitch();
    // A forced setting also overrides the exception for programs that write images.
    if (forced >= 0) {
        return forced == 1;
    }
    const auto it = compute_runs.find(info.pgm_hash);
    if (it == compute_runs.end()) {
        return false;
    }
    const ComputeRuns& runs = it->second;
    const u64 flips = PortStats::flips.load(std::memory_order_relaxed);
    // The loose test needs runs in three frames, however long ago. The strict one needs eight, the
    // latest at most four flips back: last run at flip 100 passes at flip 104 and fails at 105.
    const bool recurring =
        LooseRecurrence() ? runs.frames > 2 : runs.frames >= 8 && runs.last_flip + 4 >= flips;
    return recurring && !WritesImages(info);
}

// Finds or builds the dispatch's pipeline. A dispatch that must not be skipped is built here in
// full; a skippable one is restored from the store or left to a worker, with a related permutation
// standing in if there is one.
const ComputePipeline* PipelineCache::GetComputePipeline() {
    PumpWarmUp();
    PublishShaders(false);
    PublishGraphics(false);
    PublishCompute(false);
    // Cleared before the refresh, so that a fallback found after it belongs to this dispatch and
    // not to an earlier one.
    fallback_hash = 0;
    fallback_spec.reset();
    if (!RefreshComputeKey()) {
        if (fallback_hash == 0 || !fallback_spec) {
            return nullptr;
        }
        const ComputePipeline* fallback = FallbackComputePipeline(fallback_hash, &*fallback_spec);
        CountComputeRun(fallback_hash);
        if (fallback != nullptr) {
            g_port_fallback_dispatches.fetch_add(1, std::memory_order_relaxed);
        }
        return fallback;
    }
    const u64 key = current_compute_key.value;
    const u64 hash = compute_info->pgm_hash;
    if (const auto it = compute_pipelines.find(key); it != compute_pipelines.end()) {
        CountComputeRun(hash);
        const ComputePipeline* pipeline = it->second.get();
        if (pipeline != nullptr && pipeline->Handle() && !pipeline->noted_hot) {
            NoteHot(*pipeline, 'c', key);
        }
        // An entry without a handle skips the dispatch and is not built again.
        return pipeline != nullptr && pipeline->Handle() ? pipeline : nullptr;
    }
    // A key whose background build failed is not skippable, so it gets a full build on this thread
    // instead of going back to the pool.
    const bool skippable =
        SkippableDispatch(*compute_info) && AsyncCompilation() && !failed_compute.contains(key);
    bool stored = false;
    // The store is asked only if budget is left and no worker has the key, which spares the lookup
    // otherwise.
    if (!selection.program_recorded && SyncBuildBudgetLeft() && !pending_compute.contains(key)) {
        stored = StoredCompute(key);
    }
    if (skippable && !(stored && !pending_compute.contains(key))) {
        return BackgroundCompute(hash);
    }
    // A skippable dispatch gets here only with a stored record, so its flag also asks for a
    // restore-only build.
    return BuildComputeNow(skippable);
}

const ComputePipeline* PipelineCache::BuildComputeNow(bool skippable) {
    const u64 key = current_compute_key.value;
    const u64 hash = compute_info->pgm_hash;
    const auto [entry, inserted] = compute_pipelines.try_emplace(key, nullptr);
    // The placeholder follows the same rule as in BuildGraphicsNow: it is erased on an exception
    // and on a missing handle, or the key would look built and its dispatches would be skipped.
    if (inserted) {
        LOG_INFO(LogClass, "Compiling compute pipeline {:#x}", key);
        if (PermutationLog()) {
            const auto runs = compute_runs.find(hash);
            const ComputeRuns seen = runs != compute_runs.end() ? runs->second : ComputeRuns{};
            LOG_WARNING(LogClass,
                        "port: compute pipeline of {:#x} built on the GPU thread: {} frames, "
                        "last {} of {}, writes images {}",
                        hash, seen.frames, seen.last_flip, PortStats::flips.load(),
                        WritesImages(*compute_info));
        }
        std::unique_ptr<ComputePipeline> pipeline;
        ComputePipeline::SerializationSupport sdata;
        {
            const SyncBuildTime time;
            try {
                const RestoreOnly restore{skippable};
                pipeline = std::make_unique<ComputePipeline>(
                    instance, scheduler, desc_heap, profile, *pipeline_cache, current_compute_key,
                    *compute_info, compute_module, sdata, false);
            } catch (...) {
                compute_pipelines.erase(key);
                throw;
            }
        }
        if (!pipeline->Handle()) {
            compute_pipelines.erase(key);
            // No handle came out of the construction, so the build goes to a worker, and
            // BackgroundCompute counts the run in place of the code below.
            return BackgroundCompute(hash);
        }
        compute_pipelines[key] = std::move(pipeline);
        NoteModuleUser(key, compute_module);
        RegisterPipelineData(current_compute_key, sdata);
        ++async_published;
    }
    CountComputeRun(hash);
    const ComputePipeline* pipeline = compute_pipelines[key].get();
    return pipeline != nullptr && pipeline->Handle() ? pipeline : nullptr;
}

// Queues the pipeline unless it is already pending and returns a substitute for this dispatch, or
// null to skip it. With a full pool nothing is recorded as pending, so a later dispatch tries
// again.
const ComputePipeline* PipelineCache::BackgroundCompute(u64 program_hash) {
    const u64 key = current_compute_key.value;
    if (!pending_compute.contains(key)) {
        if (PermutationLog()) {
            LOG_WARNING(LogClass,
                        "port: compute pipeline of {:#x} built in the background from flip {}: "
                        "its dispatches are skipped until it is ready",
                        program_hash, PortStats::flips.load());
        }
        if (compile_compiler && !PoolFull(*compile_compiler)) {
            auto record = std::make_shared<AsyncComputeCompilation>();
            record->key = current_compute_key;
            record->info.emplace(*compute_info);
            const std::span<const u32> user = compute_info->user_data;
            // The info's user data is a view of words that change with later dispatches. The
            // record takes its own copy, and its info is then pointed at that copy; the vector has
            // to be filled first, as filling it can move its storage.
            record->user_data.assign(user.begin(), user.end());
            record->info->user_data = record->user_data;
            record->program_info = compute_info;
            record->module = compute_module;
            const bool started = record->job.Start(
                *compile_compiler,
                [this, r = record] {
                    const s64 start = Host::MonotonicNs();
                    // The destructor adds the time even if the probe or the build throws.
                    struct AddTime {
                        s64 start;
                        ~AddTime() {
                            g_port_async_ns.fetch_add(u64(Host::MonotonicNs() - start),
                                                      std::memory_order_relaxed);
                        }
                    } add{start};
                    if (background_build_probe) {
                        background_build_probe(r->key.value);
                    }
                    // A compile worker uses its own driver cache; the main one serves only if the
                    // thread's index has no worker cache.
                    vk::PipelineCache cache = *pipeline_cache;
                    if (AsyncCompiler::worker_index < worker_caches.size()) {
                        cache = *worker_caches[AsyncCompiler::worker_index];
                    }
                    r->pipeline.reset();
                    r->pipeline = std::make_unique<ComputePipeline>(
                        instance, scheduler, desc_heap, profile, cache, r->key, *r->info, r->module,
                        r->serialization, false);
                    return true;
                },
                false);
            if (started) {
                pending_compute.emplace(key, std::move(record));
            }
        }
    }
    const ComputePipeline* fallback = FallbackComputePipeline(program_hash, nullptr);
    if (fallback != nullptr) {
        g_port_fallback_dispatches.fetch_add(1, std::memory_order_relaxed);
    }
    CountComputeRun(program_hash);
    return fallback;
}

// Finds a built pipeline of the same program that differs from the wanted specialization in
// sampled images alone. With no spec given, the wanted one is that of the permutation owning
// compute_module. Null if nothing fits.
const ComputePipeline*
PipelineCache::FallbackComputePipeline(u64 h, const Shader::StageSpecialization* spec) {
    if ((DisabledOptimizations() & NoFallbackBit) != 0) {
        return nullptr;
    }
    Program* program = shader_programs->FindProgram(h);
    if (program == nullptr) {
        return nullptr;
    }
    std::optional<u64> own;
    if (spec == nullptr) {
        for (u64 i = 0; i < program->modules.size(); ++i) {
            if (program->modules[i].module == compute_module) {
                own = i;
                spec = &program->modules[i].spec;
                break;
            }
        }
        if (spec == nullptr) {
            return nullptr;
        }
    }
    // Keys are h ^ (e + i) for permutation i, so neighbouring permutations differ only in the
    // added index. This has to match how the stage keys in compute_pipelines are formed, or no
    // candidate is found.
    const u64 e = (h << 12) + (h >> 4) + 0x9E3779B9ull;
    const auto built = [this](u64 key) -> ComputePipeline* {
        const auto it = compute_pipelines.find(key);
        return it != compute_pipelines.end() ? it->second.get() : nullptr;
    };
    ComputePipeline* chosen = nullptr;
    u64 chosen_index = 0;
    u32 chosen_patched = ~0u;
    for (u64 i = 0; i < program->modules.size(); ++i) {
        const Program::Module& slot = program->modules[i];
        ComputePipeline* candidate = built(h ^ (e + i));
        // A permutation without a pipeline of its own may be covered by the one it is marked as
        // compatible with.
        if (candidate == nullptr && slot.compatible_permutation) {
            candidate = built(h ^ (e + *slot.compatible_permutation));
        }
        if (candidate == nullptr || slot.spec.images.size() != spec->images.size()) {
            continue;
        }
        // Differing images in a copy of the wanted specialization are replaced by the candidate's.
        // If the copy then equals the candidate, images were the only difference. Wanted A, B, C
        // against A, D, C patches one image and fits, unless a buffer, say, differs too.
        Shader::StageSpecialization patched = *spec;
        u32 count = 0;
        bool fails = false;
        for (std::size_t j = 0; j < patched.images.size() && !fails; ++j) {
            const Shader::ImageSpecialization& mine = patched.images[j];
            const Shader::ImageSpecialization& theirs = slot.spec.images[j];
            if (mine == theirs) {
                continue;
            }
            // Storage images, binding counts and the fmask flag must agree; a difference there
            // rules the candidate out.
            if (mine.is_storage || theirs.is_storage || mine.num_bindings != theirs.num_bindings ||
                mine.is_fmask != theirs.is_fmask) {
                fails = true;
                break;
            }
            patched.images[j] = theirs;
            ++count;
        }
        // A count of 0 is an identical specialization, the wanted permutation itself for example,
        // and is passed over. The fewest patched images win and the earlier index wins a tie:
        // counts of 2, 1 and 1 choose the second.
        if (fails || count == 0 || !(patched == slot.spec) || count >= chosen_patched) {
            continue;
        }
        chosen = candidate;
        chosen_index = i;
        chosen_patched = count;
    }
    if (PermutationLog()) {
        static std::unordered_set<u64> reported;
        // Each compute key is reported once per run, although this function may be reached at
        // every dispatch.
        if (reported.insert(current_compute_key.value).second) {
            u64 with_entry = 0;
            u64 same = 0;
            for (u64 i = 0; i < program->modules.size(); ++i) {
                if (!compute_pipelines.contains(h ^ (e + i))) {
                    continue;
                }
                ++with_entry;
                const Shader::StageSpecialization& other = program->modules[i].spec;
                same += other.images.size() == spec->images.size() &&
                                std::ranges::equal(other.buffers, spec->buffers) &&
                                std::ranges::equal(other.samplers, spec->samplers) &&
                                other.valid_sharps == spec->valid_sharps
                            ? 1
                            : 0;
            }
            // In the message below, a permutation number equal to the number of modules means that
            // the caller passed the specialization and no index is known.
            const std::string found =
                chosen != nullptr ? fmt::format("{} ({} images)", chosen_index, chosen_patched)
                                  : std::string{"none"};
            LOG_WARNING(LogClass,
                        "port: compute {:#x} permutation {}: {} of {} permutations built, {} "
                        "with the same buffers/samplers/bound set, fallback {}",
                        h, own.value_or(program->modules.size()), with_entry,
                        program->modules.size(), same, found);
        }
    }
    if (chosen == nullptr) {
        return nullptr;
    }
    const auto& images = program->modules[chosen_index].spec.images;
    // The pipeline's shader was compiled for the chosen permutation's images, so it is given those
    // specializations and not the ones this dispatch asked for.
    chosen->SetFallbackImages({images.begin(), images.end()});
    return chosen;
}

} // namespace Vulkan

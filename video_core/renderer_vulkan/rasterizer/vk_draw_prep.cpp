/*
 * Runs background threads that compute pipeline keys and resource descriptions for queued draws
 * before the command processor reaches them. Build copies and counts a stream and Enqueue queues
 * it; ScanLoop then turns its register writes into a delta, and WorkLoop rebuilds the start state
 * from the base registers plus earlier deltas and fills one slot per direct draw. The consumer
 * calls BeginSubmission, NextDraw per draw, then EndSubmission, which folds finished deltas into
 * the base. The queue, the base state and the scanned, claimed and prepared flags are guarded by
 * one mutex, while slots are published singly through their atomic state.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xxhash.h>

#include "host/switch_rules.h"
#include "common/thread.h"
#include "gpu/shim/fault_recovery.h"
#include "host/cpu_count.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_programs.h"

namespace Vulkan {

namespace {

constexpr u32 MaxWorkers = 16;
constexpr u32 DefaultMaxWorkers = 8;
// Indices into reg_array of the registers that give the instance divisor for attributes whose
// index_vgpr is 1 or 2.
constexpr u32 StepRate0 = 0xA2A8;
constexpr u32 StepRate1 = 0xA2A9;

// Set once per thread by Idle, for the scanner and the workers alike, and read through
// OnWorkerThread.
thread_local bool on_worker = false;

u32 HardwareThreads() {
    const unsigned count = Host::AffinityCpuCount();
    if (count != 0) {
        return count;
    }
    // hardware_concurrency may return 0 when the count is unknown, so the result is raised to at
    // least 1.
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

// Idle scheduling: these threads only use processor time nobody else wants.
void Idle(const char* name) {
    Common::SetCurrentThreadName(name);
    // SCHED_IDLE takes a static priority of 0, which the zeroed struct supplies. If the policy is
    // refused, the thread falls back to a low ordinary priority.
    sched_param param{};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0) {
        Common::SetCurrentThreadPriority(Common::ThreadPriority::Low);
    }
    on_worker = true;
}

void ApplyDelta(AmdGpu::Regs& regs, const AmdGpu::RegDelta& delta) {
    delta.Apply(regs);
}

constexpr u64 KeyMultiplier = 0xFF51AFD7ED558CCDull;

// Mixes three resource flags and the first four descriptor words into a 64-bit key. The flags take
// separate bits, so a written array image that is not depth gives 1 + 4 = 5 and the same
// descriptor used in another way gets another key.
u64 ImageKey(const Shader::ImageResource& resource, const AmdGpu::Image& image) {
    // The resource carries no "needs native" flag; it counts as clear.
    const u64 flags = u64(resource.is_written != 0) + 2 * u64(resource.is_depth != 0) +
                      4 * u64(resource.is_array != 0);
    std::array<u32, 8> words{};
    std::memcpy(words.data(), &image, sizeof(words));
    u64 h = ((flags * 0x9E3779B97F4A7C15ull) ^ words[0]) * KeyMultiplier;
    for (u32 i = 1; i < 4; ++i) {
        h = ((h ^ (h >> 32)) ^ words[i]) * KeyMultiplier;
    }
    // The last multiply leaves the low bits least mixed, so the high half is folded into them.
    return h ^ (h >> 32);
}

// The lists a worker fills per stage and per draw, reused.
struct StageLists {
    std::vector<AmdGpu::Image> images;
    // Runs parallel to images: entry i is the key of image i.
    std::vector<u64> image_keys;
    std::vector<AmdGpu::Sampler> samplers;
    std::vector<AmdGpu::Buffer> buffers;
};

// Scratch for PrepareVertexInputs. Attributes, bindings and sharps have one entry per fetch
// attribute; ranges holds the unmerged ranges and merged the result.
struct VertexLists {
    std::vector<vk::VertexInputAttributeDescription2EXT> attributes;
    std::vector<vk::VertexInputBindingDescription2EXT> bindings;
    std::vector<AmdGpu::Buffer> sharps;
    std::vector<PreparedVertexInputs::Range> ranges;
    std::vector<PreparedVertexInputs::Range> merged;
    std::vector<u8> range_indices;
};

// One set per thread, so workers fill them without a lock, and clearing them keeps their capacity
// for the next draw.
thread_local StageLists stage_lists;
thread_local VertexLists vertex_lists;

} // namespace

u32 PrepWorkerCount(const char* value, u32 hardware_threads) {
    static_assert(MaxWorkers == 16, "the rule of TARVEX_PREP_WORKERS holds the same bound");
    // Half the hardware threads, held between 1 and 8: 6 threads give 3, 32 give 8, and 0 or 1
    // give 1. This is the default handed to the switch.
    const u32 by_threads =
        std::clamp<u32>(std::max<u32>(hardware_threads, 1) / 2, 1, DefaultMaxWorkers);
    return u32(Host::NumberSwitchOr("TARVEX_PREP_WORKERS", value, by_threads));
}

void MergePreparedRanges(std::span<const AmdGpu::Buffer> sharps,
                         std::vector<PreparedVertexInputs::Range>& scratch,
                         std::vector<PreparedVertexInputs::Range>& merged,
                         std::vector<u8>& range_indices) {
    // A null or empty V# covers no memory; it is left out of the ranges here and gets no index
    // below.
    const auto has_range = [](const AmdGpu::Buffer& sharp) {
        return sharp.Address() != 0 && sharp.GetSize() != 0;
    };
    scratch.clear();
    merged.clear();
    range_indices.clear();
    for (const AmdGpu::Buffer& sharp : sharps) {
        if (has_range(sharp)) {
            // The size in 64 bits, as the draw path computes it.
            scratch.push_back({sharp.Address(), sharp.Address() + sharp.GetSize()});
        }
    }
    // With the ranges ordered by begin, a new one can only touch or overlap the last merged range,
    // so one comparison is enough.
    std::sort(scratch.begin(), scratch.end(),
              [](const auto& x, const auto& y) { return x.begin < y.begin; });
    for (const PreparedVertexInputs::Range& range : scratch) {
        if (!merged.empty() && range.begin <= merged.back().end) {
            // The maximum matters for nested ranges: after [0, 100), the range [10, 20) must leave
            // the end at 100. With [100, 200), [200, 260) and [300, 310), the result is [100, 260)
            // and [300, 310).
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    for (const AmdGpu::Buffer& sharp : sharps) {
        if (!has_range(sharp)) {
            // Skipped V#s add no entry, so range_indices can be shorter than sharps, and a reader
            // must skip the same V#s to stay in step.
            continue;
        }
        for (u32 m = 0; m < merged.size(); ++m) {
            if (merged[m].begin <= sharp.Address() && sharp.Address() < merged[m].end) {
                range_indices.push_back(u8(m));
                break;
            }
        }
    }
}

// ---- Arena ----

u32* FlatArena::Allocate(u64 words) {
    // Rounds up to an even word, which is 8 bytes: position 5 becomes 6. The rounding can pass the
    // end of the chunk, hence the guarded subtraction that follows.
    position = (position + 1) & ~u64{1};
    const u64 remaining = last_size > position ? last_size - position : 0;
    if (chunks.empty() || remaining < words) {
        // A request above the chunk size gets a chunk of its own length: 20000 words allocate
        // 20000. The unused tail of the former chunk is abandoned.
        last_size = std::max<u64>(words, ChunkWords);
        // Growing the vector moves the owning pointers and not the blocks, so arrays handed out
        // earlier stay where they are.
        chunks.emplace_back(new u32[last_size]());
        position = 0;
    }
    u32* out = chunks.back().get() + position;
    position += words;
    return out;
}

// Passes ownership of the blocks to the caller. Pointers into them stay valid for as long as the
// caller keeps the chunks, and the arena starts again empty.
std::vector<std::unique_ptr<u32[]>> FlatArena::TakeChunks() {
    std::vector<std::unique_ptr<u32[]>> taken = std::move(chunks);
    Reset();
    return taken;
}

void FlatArena::Reset() {
    chunks.clear();
    last_size = 0;
    // A position past last_size leaves no room, so the next Allocate opens a chunk.
    position = ChunkWords;
}

// ---- A worker's private state ----

class PrepWorker {
public:
    PrepWorker() : regs{std::make_unique<AmdGpu::Regs>()} {
        std::memset(regs.get(), 0, sizeof(AmdGpu::Regs));
        // The selection works on this worker's own registers and context. ResetSelection leaves
        // both pointers alone, so they are set once here.
        selection.regs = regs.get();
        selection.prepared_context = &context;
    }

    void PrepareSlot(PipelineCache& cache, PreparedDraw& slot, u64 hash);

    std::unique_ptr<AmdGpu::Regs> regs;
    PipelineSelection selection;
    PreparedDrawContext context;
    FlatArena arena;
    // The registers hold the state at the start of this sequence number; empty until the worker
    // takes its first submission.
    std::optional<u64> valid_up_to;

private:
    void ResetSelection();
    u32 Prepare(PipelineCache& cache, PreparedDraw& slot, u64 hash);
    void Fill(PreparedDraw& slot);
    void PrepareResources(const Shader::Info& info, PreparedStage& stage);
    void PrepareVertexInputs(const Shader::Info& info, const Shader::Gcn::FetchShaderData& fetch,
                             PreparedVertexInputs& inputs);
};

// Clears what one draw leaves behind so that it cannot leak into the next. The register and
// context pointers stay, and so does context.infos, which Fill searches by program.
void PrepWorker::ResetSelection() {
    selection.infos = {};
    selection.modules = {};
    selection.programs = {};
    selection.permutations = {};
    selection.fetch_shader.reset();
    selection.key = {};
    selection.object_motion = false;
    selection.pending_stage = false;
    selection.pending_noted = false;
    selection.program_recorded = false;
    selection.draw_params = {};
    selection.compute_program = nullptr;
    context.stages = {};
    context.num_stages = 0;
    context.failed = false;
}

// The slot's guest reads (programs, tables, descriptors) run under a
// recovery point: the fault handler declines faults of these threads, so a
// read of unmapped memory resumes here and the draw is refused.
void PrepWorker::PrepareSlot(PipelineCache& cache, PreparedDraw& slot, u64 hash) {
    ResetSelection();
    u32 state = PreparedDraw::Refused;
    auto prepare = [&] { state = Prepare(cache, slot, hash); };
    if (!Bridge::RunRecoverable(prepare)) {
        // A fault can cut Prepare short at any point, so the slot is refused whatever has been
        // written to it.
        state = PreparedDraw::Refused;
    }
    // Comes after all other writes to the slot. The release order lets a thread that loads Ready
    // with acquire order see the finished contents, even while later draws of the submission are
    // still being prepared.
    std::atomic_ref<u32>(slot.state).store(state, std::memory_order_release);
}

u32 PrepWorker::Prepare(PipelineCache& cache, PreparedDraw& slot, u64 hash) {
    if (!cache.PrepareGraphicsPipeline(selection)) {
        return PreparedDraw::Refused;
    }
    // The hash covers the registers as they stand at this draw packet, so a slot can be matched
    // against live state.
    slot.reg_hash = hash;
    slot.key = selection.key;
    slot.stage_count = context.num_stages;
    Fill(slot);
    return PreparedDraw::Ready;
}

void PrepWorker::Fill(PreparedDraw& slot) {
    const Shader::Info* vertex_info = nullptr;
    for (u32 k = 0; k < context.num_stages; ++k) {
        const PreparedStageRecord& record = context.stages[k];
        PreparedStage& stage = slot.stages[k];
        stage = {};
        stage.program = record.program;
        stage.hash = record.hash;
        stage.hw_stage = u32(record.hw);
        stage.program_address = record.code_address;
        // Copied into the arena because the context is reset for the next draw while the slot
        // lives on.
        stage.flat_user_data = arena.Copy(std::span<const u32>{record.flat_user_data});
        stage.flat_user_data_count = u32(record.flat_user_data.size());
        const auto found = context.infos.find(record.program);
        if (found == context.infos.end() || !found->second) {
            // Without shader info the stage keeps its program and flat user data, but its resource
            // arrays stay as cleared above.
            continue;
        }
        const Shader::Info& info = *found->second;
        PrepareResources(info, stage);
        // Chosen by software stage, because the vertex shader may run in a different hardware
        // stage.
        if (info.sw_stage == Shader::SwStage::Vertex) {
            vertex_info = &info;
        }
    }
    // Cleared first, since PrepareVertexInputs may give up without writing anything.
    slot.vertex_inputs = {};
    if (vertex_info != nullptr && selection.fetch_shader) {
        PrepareVertexInputs(*vertex_info, *selection.fetch_shader, slot.vertex_inputs);
    }
}

// Reads the descriptors of one stage in the order of its info lists, so index i of an array
// belongs to resource i. The lists are gathered first and then copied to the arena, as a single
// allocation must be contiguous.
void PrepWorker::PrepareResources(const Shader::Info& info, PreparedStage& stage) {
    StageLists& l = stage_lists;
    l.images.clear();
    l.image_keys.clear();
    l.samplers.clear();
    l.buffers.clear();
    for (const Shader::ImageResource& resource : info.images) {
        const AmdGpu::Image image = resource.GetSharp(info);
        l.images.push_back(image);
        l.image_keys.push_back(ImageKey(resource, image));
    }
    for (const Shader::SamplerResource& resource : info.samplers) {
        l.samplers.push_back(resource.GetSharp(info, true));
    }
    for (const Shader::BufferResource& resource : info.buffers) {
        if (resource.buffer_kind == Shader::BufferKind::Guest) {
            l.buffers.push_back(resource.GetSharp(info));
        } else {
            // Keeps the indices aligned; the binding never reads it.
            AmdGpu::Buffer placeholder{};
            const std::array<u64, 2> words{1, 0};
            std::memcpy(&placeholder, words.data(), sizeof(words));
            l.buffers.push_back(placeholder);
        }
    }
    // An empty list gives a null pointer, so the counts below decide whether an array may be read.
    stage.images = arena.Copy(std::span<const AmdGpu::Image>{l.images});
    stage.image_keys = arena.Copy(std::span<const u64>{l.image_keys});
    stage.samplers = arena.Copy(std::span<const AmdGpu::Sampler>{l.samplers});
    stage.buffers = arena.Copy(std::span<const AmdGpu::Buffer>{l.buffers});
    stage.image_count = u32(l.images.size());
    stage.sampler_count = u32(l.samplers.size());
    stage.buffer_count = u32(l.buffers.size());
}

void PrepWorker::PrepareVertexInputs(const Shader::Info& info,
                                     const Shader::Gcn::FetchShaderData& fetch,
                                     PreparedVertexInputs& inputs) {
    VertexLists& l = vertex_lists;
    l.attributes.clear();
    l.bindings.clear();
    l.sharps.clear();
    l.ranges.clear();
    l.merged.clear();
    l.range_indices.clear();
    for (u32 k = 0; k < fetch.attributes.size(); ++k) {
        const Shader::Gcn::VertexAttribute& attribute = fetch.attributes[k];
        const AmdGpu::Buffer sharp = attribute.GetSharp(info);
        std::array<u32, 4> words{};
        std::memcpy(words.data(), &sharp, sizeof(words));
        // The direct path's format rule, so that both describe the same input.
        u32 data = (words[3] >> 15) & 0xF;
        data = data == 7 ? 6 : data == 8 ? 9 : data;
        const auto number = AmdGpu::RemapNumberFormat(AmdGpu::NumberFormat((words[3] >> 12) & 7),
                                                      AmdGpu::DataFormat(data));
        const vk::Format format = LiverpoolToVK::SurfaceFormat(AmdGpu::DataFormat(data), number);
        // Data format 0 may map to an undefined format and is kept. An unmapped format of another
        // kind abandons the whole description, and as inputs is written only at the end, it stays
        // cleared.
        if (data != 0 && format == vk::Format::eUndefined) {
            return;
        }
        const u32 step = attribute.index_vgpr;
        // The divisor comes from the registers as they stand at this draw. Step 0 is per vertex, 1
        // and 2 use the step-rate registers, and a higher step is per instance with divisor 1.
        const u32 divisor = step == 1   ? regs->reg_array[StepRate0]
                            : step == 2 ? regs->reg_array[StepRate1]
                                        : 1;
        vk::VertexInputAttributeDescription2EXT a{};
        a.location = k;
        // Each attribute has a binding of its own, so location and binding are the same number and
        // the offset is 0.
        a.binding = k;
        a.format = format;
        a.offset = 0;
        vk::VertexInputBindingDescription2EXT b{};
        b.binding = k;
        // The stride is the 14 bits from bit 16 up: a word of 0x00140000 gives 20 bytes.
        b.stride = (words[1] >> 16) & 0x3FFF;
        b.inputRate = step != 0 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex;
        b.divisor = divisor;
        l.attributes.push_back(a);
        l.bindings.push_back(b);
        l.sharps.push_back(sharp);
    }
    MergePreparedRanges(l.sharps, l.ranges, l.merged, l.range_indices);
    inputs.attributes =
        arena.Copy(std::span<const vk::VertexInputAttributeDescription2EXT>{l.attributes});
    inputs.bindings =
        arena.Copy(std::span<const vk::VertexInputBindingDescription2EXT>{l.bindings});
    inputs.sharps = arena.Copy(std::span<const AmdGpu::Buffer>{l.sharps});
    inputs.range_indices = arena.Copy(std::span<const u8>{l.range_indices});
    inputs.ranges = arena.Copy(std::span<const PreparedVertexInputs::Range>{l.merged});
    inputs.attribute_count = u32(l.attributes.size());
    inputs.range_count = u32(l.merged.size());
    // Hashes the raw V# bytes in attribute order, so the whole set can be compared by one number;
    // 0 stands for no attributes.
    inputs.sharps_hash =
        l.sharps.empty() ? 0 : XXH3_64bits(l.sharps.data(), l.sharps.size() * sizeof(l.sharps[0]));
    // Set last, so the flag is reached only when every attribute could be described.
    inputs.valid = true;
}

// ---- DrawPreparation ----

bool DrawPreparation::OnWorkerThread() {
    return on_worker;
}

DrawPreparation::DrawPreparation(PipelineCache& cache_)
    : DrawPreparation(cache_,
                      PrepWorkerCount(std::getenv("TARVEX_PREP_WORKERS"), HardwareThreads())) {
}

DrawPreparation::DrawPreparation(PipelineCache& cache_, u32 workers_)
    : cache{cache_}, start_regs{std::make_unique<AmdGpu::Regs>()},
      base_regs{std::make_unique<AmdGpu::Regs>()}, worker_count{workers_} {
    std::printf("GPU: draw preparation workers: %u (+1 scanner, %u hardware threads)\n",
                worker_count, HardwareThreads());
    std::fflush(stdout);
    // With no workers there are no threads and the public calls fall through: Build returns null,
    // Enqueue ignores null, and BeginSubmission leaves no current submission, so NextDraw returns
    // null.
    if (worker_count != 0) {
        Start();
    }
}

// Must run after the members are set up, because the new threads use the mutex, queue and register
// copies through this.
void DrawPreparation::Start() {
    scanner = std::jthread{[this](std::stop_token stop) { ScanLoop(stop); }};
    for (u32 i = 0; i < worker_count; ++i) {
        workers.emplace_back([this, i](std::stop_token stop) { WorkLoop(stop, i); });
    }
}

DrawPreparation::~DrawPreparation() {
    // Every thread is told to stop before the first join, so they wind down together. A worker
    // inside PrepareSubmission finishes that submission first, as the request is checked between
    // submissions.
    for (std::jthread& worker : workers) {
        worker.request_stop();
    }
    scanner.request_stop();
    {
        std::scoped_lock lock{mutex};
        cv.notify_all();
    }
    for (std::jthread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    if (scanner.joinable()) {
        scanner.join();
    }
}

// Takes the mutex, so a caller must not already hold it; Count reaches it when it prints.
u64 DrawPreparation::Rebases() const {
    std::scoped_lock lock{mutex};
    return rebases;
}

std::size_t DrawPreparation::Queued() const {
    std::scoped_lock lock{mutex};
    return queue.size();
}

std::shared_ptr<DrawPreparation::Submission> DrawPreparation::Build(std::span<const u32> dcb) {
    if (worker_count == 0) {
        return {};
    }
    auto submission = std::make_shared<Submission>();
    // Owning the words means the scanner and the workers later walk the same stream that is
    // counted here.
    submission->commands.assign(dcb.begin(), dcb.end());
    u32 draws = 0;
    // This count, the numbering in PrepareSubmission and the cursor of NextDraw must all follow
    // the same rule, or slots would be paired with the wrong draws.
    WalkPreparedCommands(submission->commands,
                         [&](const u32* words, u32) { draws += IsDirectDraw(words[0]) ? 1 : 0; });
    submission->draws = std::make_unique<PreparedDraw[]>(draws);
    submission->draw_count = draws;
    return submission;
}

// Sequence numbers must be consecutive, because the queue is indexed by the distance from its
// front. The number is set before the push, while no other thread can see the submission.
void DrawPreparation::Enqueue(u64 sequence, std::shared_ptr<Submission> submission) {
    if (!submission) {
        return;
    }
    submission->sequence = sequence;
    std::scoped_lock lock{mutex};
    queue.push_back(std::move(submission));
    cv.notify_all();
}

void DrawPreparation::BeginSubmission(u64 sequence, const AmdGpu::Regs& regs, u64 reg_hash) {
    // NextDraw uses cursor and current without the mutex, so the Begin, Next and End calls belong
    // on one thread.
    cursor = 0;
    current.reset();
    if (worker_count == 0) {
        return;
    }
    // Lets workers pass over submissions already overtaken. Relaxed order is enough, since a late
    // view costs wasted work and not a wrong result.
    current_sequence.store(sequence, std::memory_order_relaxed);
    std::scoped_lock lock{mutex};
    // The first submission supplies the state from which everything later is replayed. Until then
    // the scanner and workers sleep, and entries queued before this sequence are never scanned.
    if (!started) {
        *start_regs = regs;
        *base_regs = regs;
        start_hash = base_hash = reg_hash;
        origin = base_sequence = sequence;
        started = true;
        cv.notify_all();
    }
    // Catches up when the scanner has fallen far behind: with base 10 and distance 64, sequence 75
    // qualifies and 74 does not. The live registers become the base, older entries are dropped,
    // and the scanner jumps forward when it sees the new base.
    if (!queue.empty() && sequence > base_sequence + RebaseDistance &&
        queue.front()->sequence < sequence && !queue.front()->scanned) {
        *base_regs = regs;
        base_sequence = sequence;
        base_hash = reg_hash;
        while (!queue.empty() && queue.front()->sequence < sequence) {
            queue.pop_front();
        }
        ++rebases;
        cv.notify_all();
    }
    if (!queue.empty() && queue.front()->sequence <= sequence &&
        sequence < queue.front()->sequence + queue.size()) {
        // The test above keeps the index in range: with front 10 and three entries, sequence 11
        // gives index 1, and 13 leaves current empty.
        current = queue[sequence - queue.front()->sequence];
    }
}

// Returns the slots in packet order, so it must be called once for each direct draw. A returned
// slot may still be unprepared or refused, and its state has to be checked first.
const PreparedDraw* DrawPreparation::NextDraw() {
    if (!current || cursor >= current->draw_count) {
        return nullptr;
    }
    // The cursor moves on even when the feature is switched off, so the numbering still fits if it
    // is switched on again mid-submission.
    const u32 at = cursor++;
    if ((DisabledOptimizations() & DisabledBit) != 0) {
        return nullptr;
    }
    return &current->draws[at];
}

void DrawPreparation::EndSubmission() {
    if (current) {
        // The release pairs with the acquire load in Collect, which may then retire the entry.
        current->ended.store(true, std::memory_order_release);
        current.reset();
    }
    if (worker_count != 0) {
        Collect();
    }
}

// Retires finished submissions from the front, folding each delta into the base. It stops at the
// first one not ended or not scanned, since deltas have to be applied in sequence order.
void DrawPreparation::Collect() {
    std::scoped_lock lock{mutex};
    while (started && !queue.empty()) {
        Submission& oldest = *queue.front();
        if (!oldest.ended.load(std::memory_order_acquire)) {
            return;
        }
        // Writes from before the origin are already contained in the starting registers, so such
        // entries are dropped without a delta.
        if (oldest.sequence >= origin) {
            if (!oldest.scanned) {
                return;
            }
            ApplyDelta(*base_regs, oldest.delta);
            // The base describes the state at the start of base_sequence, so registers, number and
            // hash move together: folding 12 makes it 13.
            base_sequence = oldest.sequence + 1;
            base_hash = oldest.end_hash;
        }
        queue.pop_front();
    }
}

void DrawPreparation::Count(bool was_used) {
    (was_used ? used : not_used) += 1;
    static const bool stats = std::getenv("TARVEX_FRAME_STATS") != nullptr;
    // Looks at the clock once per 1024 counts, to keep the per-draw cost low.
    if (!stats || (u32(used + not_used) & 1023) != 0) {
        return;
    }
    static std::optional<std::chrono::steady_clock::time_point> last;
    const auto now = std::chrono::steady_clock::now();
    // The first pass just starts the clock; the five-second test below then returns without
    // printing.
    if (!last) {
        last = now;
    }
    if (now - *last < std::chrono::seconds(5)) {
        return;
    }
    last = now;
    std::printf("Draw preparation: %llu prepared pipelines used, %llu not (%u workers, %llu "
                "scanner rebases)\n",
                static_cast<unsigned long long>(used), static_cast<unsigned long long>(not_used),
                worker_count, static_cast<unsigned long long>(Rebases()));
    std::fflush(stdout);
    // The counters restart after each report, so with statistics on they cover one interval and
    // not the whole run.
    used = 0;
    not_used = 0;
}

bool DrawPreparation::WaitPrepared(std::chrono::milliseconds limit) {
    std::unique_lock lock{mutex};
    return cv.wait_for(lock, limit, [&] {
        const u64 now = current_sequence.load(std::memory_order_relaxed);
        // Overtaken submissions are excluded because workers no longer pick them, and waiting for
        // them could last until the time-out. An empty queue succeeds at once.
        return std::all_of(queue.begin(), queue.end(),
                           [&](const auto& s) { return s->sequence < now || s->prepared; });
    });
}

// Replays submissions strictly in order on a private register copy, so each start state is the end
// state of the one before.
void DrawPreparation::ScanLoop(std::stop_token stop) {
    Idle("port:DrawScan");
    auto regs = std::make_unique<AmdGpu::Regs>();
    u64 hash = 0;
    u64 position = 0;
    {
        std::unique_lock lock{mutex};
        if (!cv.wait(lock, stop, [&] { return started; })) {
            return;
        }
        *regs = *start_regs;
        hash = start_hash;
        position = origin;
    }
    AmdGpu::RegDirty dirty;
    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> submission;
        {
            std::unique_lock lock{mutex};
            const bool ready = cv.wait(lock, stop, [&] {
                return position < base_sequence ||
                       (!queue.empty() && queue.back()->sequence >= position);
            });
            if (!ready) {
                return;
            }
            // The base has passed this thread, so its copy is out of date. It restarts from the
            // base and checks the queue again.
            if (position < base_sequence) {
                *regs = *base_regs;
                hash = base_hash;
                position = base_sequence;
                continue;
            }
            // Keeps the unsigned index below from wrapping when the front is already past this
            // position.
            if (queue.front()->sequence > position) {
                position = queue.front()->sequence;
            }
            submission = queue[position - queue.front()->sequence];
        }
        // Written without the lock: workers and Collect leave these fields alone until they see
        // scanned.
        submission->start_hash = hash;
        dirty.Clear();
        WalkPreparedCommands(submission->commands, [&](const u32* words, u32) {
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(
                *regs, reinterpret_cast<const AmdGpu::PM4Header*>(words), hash, &dirty);
        });
        // Captured after the walk, so it takes the registers as the submission leaves them.
        submission->delta.Capture(*regs, dirty);
        submission->end_hash = hash;
        {
            std::scoped_lock lock{mutex};
            // Setting the flag under the mutex publishes the hashes and the delta to the other
            // threads.
            submission->scanned = true;
            cv.notify_all();
        }
        ++position;
    }
}

void DrawPreparation::WorkLoop(std::stop_token stop, u32 index) {
    const std::string name = "port:DrawPrep" + std::to_string(index);
    Idle(name.c_str());
    PrepWorker worker;
    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> picked;
        // Holds references, so Collect may pop these entries while their deltas are still being
        // applied outside the lock.
        std::vector<std::shared_ptr<Submission>> earlier;
        {
            std::unique_lock lock{mutex};
            const auto pick = [&]() -> std::shared_ptr<Submission> {
                if (!started) {
                    return nullptr;
                }
                const u64 now = current_sequence.load(std::memory_order_relaxed);
                // Takes the oldest eligible entry. One older than base_sequence is refused because
                // its start state can no longer be rebuilt.
                for (const auto& s : queue) {
                    if (s->scanned && !s->claimed && s->sequence >= now &&
                        s->sequence >= base_sequence) {
                        return s;
                    }
                }
                return nullptr;
            };
            if (!cv.wait(lock, stop, [&] { return (picked = pick()) != nullptr; })) {
                return;
            }
            // Marked under the same lock as the pick, so two workers cannot take one submission.
            picked->claimed = true;
            // A worker's registers can move forward by deltas but not back, and deltas below the
            // base may be gone. With base 10, a worker at 8 copies the base; one at 12 that picked
            // 14 keeps its state and applies 12 and 13.
            if (!worker.valid_up_to || *worker.valid_up_to < base_sequence ||
                *worker.valid_up_to > picked->sequence) {
                *worker.regs = *base_regs;
                worker.valid_up_to = base_sequence;
            }
            // The scanner works in order, so the entries before a scanned one, from the base on,
            // have their deltas ready too.
            for (const auto& s : queue) {
                if (s->sequence >= *worker.valid_up_to && s->sequence < picked->sequence) {
                    earlier.push_back(s);
                }
            }
        }
        for (const auto& s : earlier) {
            ApplyDelta(*worker.regs, s->delta);
        }
        earlier.clear();
        PrepareSubmission(worker, *picked);
        {
            std::scoped_lock lock{mutex};
            cv.notify_all();
        }
    }
}

void DrawPreparation::PrepareSubmission(PrepWorker& worker, Submission& submission) {
    u64 hash = submission.start_hash;
    worker.arena.Reset();
    u32 draw = 0;
    WalkPreparedCommands(submission.commands, [&](const u32* words, u32) {
        // Runs for every packet, including those whose slots are skipped, so that the registers
        // end in the state claimed at the bottom. No dirty set is needed, as the scanner has
        // already captured the delta.
        AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(
            *worker.regs, reinterpret_cast<const AmdGpu::PM4Header*>(words), hash, nullptr);
        if (!IsDirectDraw(words[0])) {
            return;
        }
        // Counted before the test, so a skipped draw still uses up its number.
        const u32 i = draw++;
        if (i < submission.draw_count &&
            submission.sequence >= current_sequence.load(std::memory_order_relaxed)) {
            // Once the command processor has moved past this submission, the remaining slots are
            // left untouched.
            worker.PrepareSlot(cache, submission.draws[i], hash);
        }
    });
    std::vector<std::unique_ptr<u32[]>> chunks = worker.arena.TakeChunks();
    {
        std::scoped_lock lock{mutex};
        // The slots point into these chunks, so the submission takes them over and frees them
        // together with the slots. Slots already published stay valid, because the blocks do not
        // move.
        submission.arena = std::move(chunks);
        submission.prepared = true;
    }
    // The registers now hold the state after this submission, which is the start of the next.
    worker.valid_up_to = submission.sequence + 1;
}

} // namespace Vulkan

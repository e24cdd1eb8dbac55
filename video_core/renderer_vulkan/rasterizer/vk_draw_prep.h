#pragma once
// Draw preparation: idle threads that work ahead of the command processor
// on graphics submissions the guest has queued. A scanner replays each
// queued stream's register writes once and publishes compact deltas;
// workers reach each submission's start state from those deltas and, per
// direct draw packet, compute the pipeline key, the stages' flattened user
// data and sharps and the vertex-input description. The draw path uses a
// slot only after checking it still matches the live registers.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"

namespace AmdGpu {

// One queued graphics submission and the slots prepared for its draws.
struct PreparedSubmission {
    u64 sequence = 0;
    std::vector<u32> commands;
    std::unique_ptr<Vulkan::PreparedDraw[]> draws;
    u32 draw_count = 0;
    std::vector<std::unique_ptr<u32[]>> arena;
    u64 start_hash = 0;
    u64 end_hash = 0;
    RegDelta delta;
    bool scanned = false;
    bool claimed = false;
    bool prepared = false; // a worker finished it (tests wait for this)
    std::atomic<bool> ended{false};
};

} // namespace AmdGpu

namespace Vulkan {

class PipelineCache;
struct PipelineSelection;

// Walks a command buffer by the preparation's rule: type-3 packets by their
// length (a packet running past the end stops the walk), type-2 fillers,
// and a stop at type 0 or 1. Calls visit(words, length) per type-3 packet.
template <typename Visit>
void WalkPreparedCommands(std::span<const u32> commands, Visit&& visit) {
    std::size_t at = 0;
    while (at < commands.size()) {
        const u32 header = commands[at];
        const u32 type = header >> 30;
        if (type == 2) {
            ++at;
            continue;
        }
        if (type != 3) {
            return;
        }
        const std::size_t length = ((((header >> 16) + 1) & 0x3FFF)) + 1;
        if (length > commands.size() - at) {
            return;
        }
        visit(&commands[at], u32(length));
        at += length;
    }
}

constexpr bool IsDirectDraw(u32 header) {
    const u32 opcode = (header >> 8) & 0xFF;
    return opcode == 0x27 || opcode == 0x2D || opcode == 0x35;
}

// 8-byte-aligned word arrays handed out of 16384-word chunks; all chunks
// of one submission are released with it.
class FlatArena {
public:
    static constexpr u32 ChunkWords = 16384;
    u32* Allocate(u64 words);
    template <typename T>
    T* Copy(std::span<const T> items) {
        if (items.empty()) {
            return nullptr;
        }
        u32* out = Allocate((items.size_bytes() + 3) / 4);
        std::memcpy(out, items.data(), items.size_bytes());
        return reinterpret_cast<T*>(out);
    }
    std::vector<std::unique_ptr<u32[]>> TakeChunks();
    void Reset();

private:
    std::vector<std::unique_ptr<u32[]>> chunks;
    u64 last_size = 0;
    u64 position = ChunkWords;
};

// The vertex V#s' guest ranges sorted and merged (touching ranges merge),
// and per V# with a range the index of the merged range holding its base.
void MergePreparedRanges(std::span<const AmdGpu::Buffer> sharps,
                         std::vector<PreparedVertexInputs::Range>& scratch,
                         std::vector<PreparedVertexInputs::Range>& merged,
                         std::vector<u8>& range_indices);

// The worker count from TARVEX_PREP_WORKERS (null: unset) and the
// hardware thread count.
u32 PrepWorkerCount(const char* value, u32 hardware_threads);

class DrawPreparation final : public AmdGpu::DrawPreparationInterface {
public:
    using Submission = AmdGpu::PreparedSubmission;
    static constexpr u64 RebaseDistance = 64;
    static constexpr u64 DisabledBit = u64{1} << 13;

    explicit DrawPreparation(PipelineCache& cache);
    // A count of workers chosen by the caller (tests).
    DrawPreparation(PipelineCache& cache, u32 workers);
    ~DrawPreparation() override;
    DrawPreparation(const DrawPreparation&) = delete;
    DrawPreparation& operator=(const DrawPreparation&) = delete;

    std::shared_ptr<Submission> Build(std::span<const u32> dcb) override;
    void Enqueue(u64 sequence, std::shared_ptr<Submission> submission) override;
    void BeginSubmission(u64 sequence, const AmdGpu::Regs& regs, u64 reg_hash) override;
    const PreparedDraw* NextDraw() override;
    void EndSubmission() override;
    void Count(bool used);

    std::shared_ptr<Submission> CurrentSubmission() const { return current; }
    u32 Workers() const { return worker_count; }
    u64 Used() const { return used; }
    u64 NotUsed() const { return not_used; }
    u64 Rebases() const;
    std::size_t Queued() const;
    // Test helper: waits until every queued submission from the current one
    // on is prepared; false on the time-out.
    bool WaitPrepared(std::chrono::milliseconds limit);

    // True on a worker or the scanner (they read guest memory under a
    // recovery point and want their faults declined).
    static bool OnWorkerThread();

private:
    void Start();
    void Collect();
    void ScanLoop(std::stop_token stop);
    void WorkLoop(std::stop_token stop, u32 index);
    void PrepareSubmission(class PrepWorker& worker, Submission& submission);

    PipelineCache& cache;
    std::unique_ptr<AmdGpu::Regs> start_regs;
    u64 start_hash = 0;
    u64 origin = 0;
    std::unique_ptr<AmdGpu::Regs> base_regs;
    u64 base_sequence = 0;
    u64 base_hash = 0;
    u64 rebases = 0;
    bool started = false;
    mutable std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<std::shared_ptr<Submission>> queue;
    std::atomic<u64> current_sequence{0};
    std::shared_ptr<Submission> current;
    u32 cursor = 0;
    u64 used = 0;
    u64 not_used = 0;
    u32 worker_count = 0;
    std::jthread scanner;
    std::vector<std::jthread> workers;
};

} // namespace Vulkan

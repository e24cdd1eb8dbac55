#pragma once
// The machinery the pipeline warm-ups share: a small pool of worker threads
// that runs queued jobs, the mutex-guarded inboxes that carry entries from
// the store reader and built pipelines from the workers to the command-
// processor thread, the stage prepared off that thread, and the state of a
// background warm-up.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"

// The warm-ups' progress on screen: the overlay sets the hooks when it
// starts; until then these show nothing.
namespace PortOverlay {
struct Hooks {
    void (*set_loading)(bool on, u32 done, u32 total) = nullptr;
    void (*set_background_loading)(u32 done, u32 total) = nullptr;
};
void SetHooks(const Hooks& hooks);
void SetLoading(bool on, u32 done, u32 total);
void SetBackgroundLoading(u32 done, u32 total);
} // namespace PortOverlay

namespace Vulkan {

class WarmupPool {
public:
    using Job = std::function<bool()>;

    // Named workers call themselves "Port:ShaderWarmup" and run at low
    // priority. Without workers, jobs wait for RunQueued.
    WarmupPool(u32 workers, bool named);
    // Queued jobs are dropped; running ones finish first.
    ~WarmupPool();
    WarmupPool(const WarmupPool&) = delete;
    WarmupPool& operator=(const WarmupPool&) = delete;

    void Submit(Job job);
    // Returns once nothing is queued or running; calls tick after each
    // finished job or 50 ms without one. An empty tick raises. A pool
    // without workers empties its queue only through RunQueued.
    void Wait(const std::function<void()>& tick);
    // Drops the queued jobs and waits for the running ones.
    void Drain();
    // Nothing queued or running.
    bool Idle();
    // Jobs queued and not yet taken.
    std::size_t Queued();
    // Runs the queued jobs on the calling thread, oldest first, counted as a
    // worker counts them; calls tick after each.
    void RunQueued(const std::function<void()>& tick);
    u32 Workers() const { return u32(threads.size()); }

    std::atomic<u32> succeeded{0};
    std::atomic<u32> failed{0};

private:
    void Run(bool named);
    void RunJob(Job& job);

    std::mutex mutex;
    std::condition_variable work_cv;
    std::condition_variable idle_cv;
    std::deque<Job> queue;
    std::vector<std::thread> threads;
    u32 active = 0;
    bool stop = false;
};

template <typename T>
class WarmupInbox {
public:
    void Push(T value) {
        std::scoped_lock lock{mutex};
        values.push_back(std::move(value));
    }
    // Up to max values, oldest first; never waits for more.
    std::vector<T> Take(u64 max) {
        std::scoped_lock lock{mutex};
        std::vector<T> out;
        while (!values.empty() && out.size() < max) {
            out.push_back(std::move(values.front()));
            values.pop_front();
        }
        return out;
    }
    bool Empty() {
        std::scoped_lock lock{mutex};
        return values.empty();
    }

private:
    std::mutex mutex;
    std::deque<T> values;
};

// One stored permutation made ready on a worker: read, checked and its
// module created; the command-processor thread merges it into the programs.
struct WarmStage {
    vk::Device device{};
    std::unique_ptr<Program> program;
    Shader::StageSpecialization spec;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    Shader::RuntimeInfo runtime{};
    u32 binding_base = 0;
    u64 index = 0;
    u64 spirv_hash = 0;
    vk::ShaderModule module{};
    bool failed = false;
    bool merged = false;
    bool module_handed_over = false;
    // What the merge found or made.
    const Shader::Info* result_info = nullptr;
    vk::ShaderModule result_module{};
    std::string reason = "not read";
    // Time spent creating the module.
    u64 module_ns = 0;

    WarmStage() = default;
    WarmStage(const WarmStage&) = delete;
    WarmStage& operator=(const WarmStage&) = delete;
    ~WarmStage();
};

struct BackgroundWarmup {
    struct Entry {
        u64 read_ns = 0;
        bool compute = false;
        GraphicsPipelineKey key{};
        ComputePipelineKey compute_key{};
        u64 name_hash = 0;
        GraphicsPipeline::SerializationSupport support;
        std::array<std::shared_ptr<WarmStage>, 6> stages{};
    };
    struct Built {
        GraphicsPipelineKey key{};
        ComputePipelineKey compute_key{};
        std::unique_ptr<GraphicsPipeline> graphics;
        std::unique_ptr<ComputePipeline> compute;
    };

    std::unordered_map<u64, std::shared_ptr<WarmStage>> stages;
    WarmupInbox<Entry> entries;
    WarmupInbox<Built> built;
    std::atomic<u32> total{0};
    std::atomic<u32> skipped{0};
    std::atomic<u32> read{0};
    std::atomic<u32> handled{0};
    std::atomic<u32> published{0};
    std::atomic<u32> submitted{0};
    std::atomic<u32> completed{0};
    std::atomic<u32> left_to_game{0};
    std::atomic<u32> batches{0};
    std::atomic<bool> reading{true};
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::string current_name;
    // Statistics of the final report: the reader's wall time, its time in
    // entries, in shader reads and metas, and in module creation (with the
    // count); build thread time; time entries waited in the read queue and
    // builds in the pool's queue.
    std::atomic<u64> reader_ns{0};
    std::atomic<u64> entries_ns{0};
    std::atomic<u64> shader_io_ns{0};
    std::atomic<u64> modules_ns{0};
    std::atomic<u32> modules{0};
    std::atomic<u64> build_ns{0};
    std::atomic<u64> read_queue_ns{0};
    std::atomic<u64> build_queue_ns{0};
    // Time in PumpWarmUp, its longest call and the longest gap between two
    // calls; only the command-processor thread touches these.
    u64 pump_ns = 0;
    u64 pump_max_ns = 0;
    u64 gap_max_ns = 0;
    u64 last_pump_ns = 0;
    u64 start_ns = 0;
    u64 last_batch_ns = 0;
    u64 last_print_ns = 0;
    u32 threads = 0;
    // Last: its workers use the members above until it is gone.
    std::unique_ptr<WarmupPool> pool;
};

// Every stored meta read into memory on its own thread ("port:MetaPrefetch")
// at an on-demand start; program loading takes its metas from here once
// the reading has finished.
struct MetaPrefetch {
    std::atomic<bool> finished{false};
    std::unordered_map<u64, std::vector<u8>> metas;
    std::jthread thread;
};

// "Shader cache: <n> programs translated, <m> modules loaded from stored
// SPIR-V": the process's counts so far; a start that finds every shader in
// the store translates none.
void ReportShaderSources();
// The final background report's last two lines: "Pipeline binary profile:
// ..." (the binary path's thread time by step) and "Pipeline build time:
// ..." (graphics pipelines built in this process, driver and our share).
void ReportPipelineBinaryProfile();

// Workers of a background or hot warm-up: 1 when TARVEX_PARALLEL_WARMUP
// begins with '0' or below 5 processors, else processors - 2, at most 6.
u32 BackgroundWarmupThreads(u32 processors, const char* parallel);
// Workers of a blocking warm-up: none unless TARVEX_PARALLEL_WARMUP is set,
// not empty and not '0'...; then max(processors, 3) - 2, at most 6.
u32 BlockingWarmupThreads(u32 processors, const char* parallel);

} // namespace Vulkan

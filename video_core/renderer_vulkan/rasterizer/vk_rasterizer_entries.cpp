// Draws, dispatches, in-order work, fences and submission boundaries.

#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "common/port_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_switches.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Vulkan {

namespace {
// Holds the points where recorded work is handed on: fences, flushes, submissions and waits.
// Methods that read back or submit first drain the draw pipe, so that draws still queued there are
// recorded before the scheduler or the caches act. The remaining methods pass straight through to
// the scheduler or the pipeline cache.
constexpr u32 SplitMessages = 4;
} // namespace

void Rasterizer::OnFence() {
    DrainDrawPipe(DrainRasterizer, __LINE__, "OnFence");
    buffer_cache.QueueReadbacks();
    texture_cache.ProcessDownloadImages();
}

u64 Rasterizer::FlushWork() {
    DrainDrawPipe(DrainRasterizer, __LINE__, "Flush");
    // Read after the drain and before the flush, so the returned tick is the one current while the
    // drained work was recorded.
    const u64 tick = scheduler.CurrentTick();
    SubmitInfo info{};
    scheduler.Flush(info);
    return tick;
}

void Rasterizer::Finish() {
    DrainDrawPipe(DrainRasterizer, __LINE__, "Finish");
    scheduler.Finish();
}

void Rasterizer::SplitLongSubmission() {
    // Parsed once per process. A limit of 0 turns splitting off.
    static const u64 limit = RasterizerSwitches::SplitLimit(std::getenv("TARVEX_SPLIT_COMMANDS"));
    static u32 messages = 0;
    const u64 recorded = scheduler.RecordedCommands();
    if (limit == 0 || recorded < limit) {
        return;
    }
    // Caps the console output at four messages; splitting itself goes on.
    if (messages < SplitMessages) {
        ++messages;
        std::printf("GPU: long submission split after %llu commands\n",
                    static_cast<unsigned long long>(recorded));
        std::fflush(stdout);
    }
    DrainDrawPipe(DrainRasterizer, __LINE__, "Flush");
    SubmitInfo info{};
    scheduler.Flush(info);
}

// Downloads are processed before the garbage collector runs over the texture cache.
void Rasterizer::OnSubmit() {
    DrainDrawPipe(DrainRasterizer, __LINE__, "OnSubmit");
    buffer_cache.TickFrame();
    buffer_cache.QueueReadbacks();
    texture_cache.ProcessDownloadImages();
    texture_cache.RunGarbageCollector();
    runtime.TickFrame();
}

// Shaders and pipelines built in the background become visible.
void Rasterizer::PublishCompletedWork() {
    pipeline_cache.PublishCompletedWork();
}

void Rasterizer::WaitDeferredSignals() {
    scheduler.WaitDeferredSignals();
}

void Rasterizer::WaitHostCopies() {
    scheduler.WaitHostCopies();
}

void Rasterizer::SignalAfterHostCopies(std::function<void()> signal) {
    scheduler.SignalAfterHostCopies(std::move(signal));
}

} // namespace Vulkan

#pragma once
// Time and counts of shader work, process-wide; the frame statistics print
// them.

#include <atomic>
#include <functional>

#include "common/types.h"

namespace Vulkan {

extern std::atomic<u64> g_port_translate_ns;
extern std::atomic<u64> g_port_emit_ns;
extern std::atomic<u64> g_port_compile_ns; // whole synchronous compilations
extern std::atomic<u64> g_port_compiles;
extern std::atomic<u64> g_sync_build_ns;        // the same, outside compile workers
extern std::atomic<u64> g_port_compile_wait_ns; // waiting for background compilations
extern std::atomic<u64> g_port_snapshot_ns;     // preparing background records
extern std::atomic<u64> g_port_guest_wait_ns;   // waiting for captures
extern std::atomic<u64> g_port_capture_ns;      // capture jobs
extern std::atomic<u64> g_port_async_ns;        // background compile and build jobs
extern std::atomic<u64> g_port_pending_draws;   // draws skipped while a build is pending
extern std::atomic<u64> g_port_fallback_dispatches;
extern std::atomic<u32> g_port_pool_reuses; // captures that reused retained IR pools
// Guest programs translated, and shader modules made from stored SPIR-V
// instead; the pipeline cache prints both when it closes.
extern std::atomic<u64> g_port_translations;
extern std::atomic<u64> g_port_stored_modules;

// The pipeline cache's compiler statistics line; the frame summary calls
// it. Empty while no pipeline cache exists; clearing with another owner than
// the one that set it changes nothing.
void SetCompilerStatsReporter(const void* owner, std::function<void()> reporter);
void ClearCompilerStatsReporter(const void* owner);
void ReportCompilerStats();

} // namespace Vulkan

/*
 * Defines the process-wide counters that shader work adds to, and keeps one callback that prints
 * compiler statistics. The callback and its owner change together under one mutex, and the report
 * runs under it too. So clearing waits for a running report, and the callback must not call these
 * functions itself.
 */
#include "video_core/renderer_vulkan/pipeline/vk_shader_stats.h"

#include <mutex>

namespace Vulkan {

std::atomic<u64> g_port_translate_ns{0};
std::atomic<u64> g_port_emit_ns{0};
std::atomic<u64> g_port_compile_ns{0};
std::atomic<u64> g_port_compiles{0};
std::atomic<u64> g_sync_build_ns{0};
std::atomic<u64> g_port_compile_wait_ns{0};
std::atomic<u64> g_port_snapshot_ns{0};
std::atomic<u64> g_port_guest_wait_ns{0};
std::atomic<u64> g_port_capture_ns{0};
std::atomic<u64> g_port_async_ns{0};
std::atomic<u64> g_port_pending_draws{0};
std::atomic<u64> g_port_fallback_dispatches{0};
std::atomic<u32> g_port_pool_reuses{0};
std::atomic<u64> g_port_translations{0};
std::atomic<u64> g_port_stored_modules{0};

namespace {
std::mutex reporter_mutex;
std::function<void()> compiler_stats_reporter;
const void* compiler_stats_owner = nullptr;
} // namespace

// Replaces an earlier reporter whoever owns it; a late clear by the former owner then no longer
// matches and leaves the new one in place.
void SetCompilerStatsReporter(const void* owner, std::function<void()> reporter) {
    std::scoped_lock lock{reporter_mutex};
    compiler_stats_reporter = std::move(reporter);
    compiler_stats_owner = owner;
}

void ClearCompilerStatsReporter(const void* owner) {
    std::scoped_lock lock{reporter_mutex};
    if (compiler_stats_owner == owner) {
        compiler_stats_reporter = {};
        compiler_stats_owner = nullptr;
    }
}

void ReportCompilerStats() {
    std::scoped_lock lock{reporter_mutex};
    if (compiler_stats_reporter) {
        compiler_stats_reporter();
    }
}

} // namespace Vulkan

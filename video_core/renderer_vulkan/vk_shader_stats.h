#pragma once
// Time and counts of shader work, process-wide; the frame statistics print
// them.

#include <atomic>

#include "common/types.h"

namespace Vulkan {

extern std::atomic<u64> g_port_translate_ns;
extern std::atomic<u64> g_port_emit_ns;
extern std::atomic<u64> g_port_compile_ns; // whole synchronous compilations
extern std::atomic<u64> g_port_compiles;
extern std::atomic<u64> g_sync_build_ns;        // the same, outside compile workers
extern std::atomic<u64> g_port_compile_wait_ns; // waiting for background compilations

} // namespace Vulkan

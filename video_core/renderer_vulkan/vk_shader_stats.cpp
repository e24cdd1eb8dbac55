/*
 * Holds the shader-work counters, constant-initialized to zero, so other static initializers may
 * already use them.
 */
#include "video_core/renderer_vulkan/vk_shader_stats.h"

namespace Vulkan {

std::atomic<u64> g_port_translate_ns{0};
std::atomic<u64> g_port_emit_ns{0};
std::atomic<u64> g_port_compile_ns{0};
std::atomic<u64> g_port_compiles{0};
std::atomic<u64> g_sync_build_ns{0};
std::atomic<u64> g_port_compile_wait_ns{0};

} // namespace Vulkan

// The rule of every number switch: its range, its value when unset and what
// other text gives. Readers look their switch up here, so that each range
// is said once and a table test can hold every switch of the docs to it.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host/switch_rules.h"

namespace Host {
namespace {

constexpr int64_t kInt32Max = INT32_MAX;
constexpr int64_t kUint32Max = UINT32_MAX;
// The most MiB whose bytes a 64-bit count holds (readers multiply by 2^20).
constexpr int64_t kMaxMiB = (int64_t{1} << 44) - 1;

struct NumberSwitchRow {
    std::string_view name;
    NumberRule rule;
};

// WholePart: a number in range that is not whole gives its whole part; the
// others give the fallback. Text that is no number gives the fallback for
// every switch. Off: 0 turns the thing off, which lines say. A switch whose
// numbers name modes (a language, a diagnostic view) takes the fallback out
// of range, never the nearest mode.
constexpr bool WholePart = true;
constexpr bool Off = true;
constexpr std::string_view Number = {};
constexpr Beyond Clamp = Beyond::Clamp;
constexpr Beyond Fallback = Beyond::Fallback;

constexpr NumberSwitchRow number_switches[] = {
    // Window and video output.
    {"TARVEX_GPU_ID", {-1, kInt32Max, -1, Clamp, WholePart}},
    // 0 or less: 480 Hz at the display's rate, which the reader sets.
    {"TARVEX_VBLANK_HZ", {INT32_MIN, 1000, 60, Clamp, WholePart}},
    // -1: no limit of the switch's; the reader falls through to fps_limit
    // (or the display's rate), for a number below 0 as for text.
    {"TARVEX_FPS_LIMIT", {0, kInt32Max, -1, Beyond::ClampAbove, WholePart, "fps_limit", Off}},
    // -1: the game's own rate, which the reader keeps.
    {"TARVEX_FLIP_RATE", {0, kInt32Max, -1, Clamp, WholePart, "the game's rate"}},
    {"TARVEX_INTERNAL_WIDTH", {1, 16384, 1920, Clamp, WholePart}},
    {"TARVEX_INTERNAL_HEIGHT", {1, 16384, 1080, Clamp, WholePart}},
    // Upscaling.
    {"TARVEX_DLSS_PRESET", {0, kUint32Max, 0, Fallback}},
    // Game, processor and memory.
    {"TARVEX_LANGUAGE", {0, kInt32Max, 1, Fallback, WholePart}},
    {"TARVEX_DMEM_MB", {2048, 16384, 5056, Fallback}},
    {"TARVEX_RAM_GUARD_MB", {0, kInt32Max, 700, Clamp, WholePart, Number, Off}},
    {"TARVEX_TASK_IDLE", {0, 2, 2, Fallback}},
    {"TARVEX_TASK_IDLE_SPINS", {0, 1000000, 8, Fallback}},
    {"TARVEX_TASK_IDLE_SLEEP_US", {1, 100000, 200, Fallback}},
    // Unset: by the processor count, which the reader gives (NumberSwitchOr).
    {"TARVEX_COPY_THREADS", {0, 16, 0, Clamp, WholePart}},
    // Caches.
    {"TARVEX_PIPELINE_BINARY_CACHE_MB", {1, kMaxMiB, 4096, Fallback, WholePart}},
    {"TARVEX_DRIVER_CACHE_SAVE_S", {10, 3600, 60, Clamp, WholePart}},
    // 0 or less: no payload at all, which the reader sets.
    {"TARVEX_DRIVER_CACHE_MAX_MB",
     {INT64_MIN, int64_t{1} << 40, 1024, Clamp, WholePart, Number, Off}},
    {"TARVEX_READBACKS", {0, 2, 1, Fallback}},
    {"TARVEX_GC_BUDGET_MB", {0, kMaxMiB, -1, Fallback, false, "the device's budget"}},
    {"TARVEX_GC_IDLE_SECONDS", {1, 63, 10, Clamp, WholePart}},
    {"TARVEX_GC_PRESSURE_IDLE_SECONDS", {0, 63, 5, Clamp, WholePart}},
    {"TARVEX_ARENA_LIMIT_MB", {0, int64_t{1} << 40, 2560, Fallback, false, Number, Off}},
    {"TARVEX_FAULT_WINDOW", {0, 1024, 256, Clamp}},
    {"TARVEX_STAGING_KEEP_MB", {0, int64_t{1} << 30, 128, Fallback}},
    {"TARVEX_STAGING_KEEP_VRAM_MB", {0, int64_t{1} << 30, 32, Fallback}},
    // GPU work.
    // Unset: by the processors, which the readers give (NumberSwitchOr).
    {"TARVEX_PIPE_SPIN_US", {0, kUint32Max, 0, Clamp, WholePart}},
    {"TARVEX_PREP_WORKERS", {0, 16, 0, Clamp, WholePart}},
    {"TARVEX_SPLIT_COMMANDS", {0, kUint32Max, 65536, Clamp, WholePart, Number, Off}},
    {"TARVEX_COPY_MERGE_KB", {0, int64_t{1} << 40, 64, Fallback}},
    // Diagnostics.
    {"TARVEX_TAA_DIAGNOSTICS", {0, 3, 0, Fallback, false, Number, Off}},
    {"TARVEX_SLOW_WAITS", {0, kInt32Max, 0, Fallback, false, Number, Off}},
    {"TARVEX_WRITE_LOG", {0, 2, 0, Fallback, false, Number, Off}},
    {"TARVEX_PIPE_VERIFY", {0, kUint32Max, 0, Clamp, false, Number, Off}},
    {"TARVEX_SAMPLE_START", {0, kInt32Max, 60, Clamp, WholePart}},
    {"TARVEX_SAMPLE_SECS", {0, kInt32Max, 30, Clamp, WholePart}},
    {"TARVEX_FRAME_DUMP_INTERVAL", {0, kInt32Max, 0, Clamp, WholePart, Number, Off}},
    {"TARVEX_DUMP_FRAMES", {1, kInt32Max, 8, Clamp, WholePart}},
    {"TARVEX_PRESENT_DUMP_COUNT", {1, kInt32Max, 1, Clamp, WholePart}},
    // Test switches.
    {"TARVEX_TEST_VRAM_BUDGET_MB", {0, kInt32Max, 0, Clamp, WholePart}},
    {"TARVEX_TEST_FAIL_FRAME_IMAGE", {0, kInt32Max, 0, Clamp, WholePart}},
};

constexpr auto names = [] {
    std::array<std::string_view, std::size(number_switches)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = number_switches[i].name;
    }
    return out;
}();

} // namespace

const NumberRule& NumberSwitchRule(std::string_view name) {
    for (const NumberSwitchRow& row : number_switches) {
        if (row.name == name) {
            return row.rule;
        }
    }
    std::fprintf(stderr, "Settings: %.*s has no number rule\n", int(name.size()), name.data());
    std::abort();
}

std::span<const std::string_view> NumberSwitchNames() {
    return names;
}

} // namespace Host

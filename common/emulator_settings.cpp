#include "common/emulator_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "host/switch_rules.h"

namespace PortStats {
bool ComputeEnabled() {
    static std::once_flag once;
    static bool value = false;
    std::call_once(once, [] { value = EmulatorSettingsImpl::BeginsWithOne("TARVEX_FRAME_STATS"); });
    return value;
}
} // namespace PortStats

namespace {
std::atomic<int> display_refresh_hz{60};

// A number switch by its own rule, as an int (every rule's range fits).
int NumberOf(const char* name) {
    return static_cast<int>(Host::NumberSwitch(name, std::getenv(name)));
}
} // namespace

int PortDisplayRefreshHz() {
    return display_refresh_hz.load(std::memory_order_relaxed);
}

void PortSetDisplayRefreshHz(int hz) {
    display_refresh_hz.store(hz, std::memory_order_relaxed);
}

bool EmulatorSettingsImpl::Flag(const char* name, bool default_value) {
    const char* v = std::getenv(name);
    return v ? Host::SwitchOn(v, Host::SwitchRule::BeginsWithOneTY) : default_value;
}

int EmulatorSettingsImpl::Number(const char* name) {
    return NumberOf(name);
}

const char* EmulatorSettingsImpl::NonEmpty(const char* name) {
    const char* v = std::getenv(name);
    return Host::SwitchOn(v, Host::SwitchRule::NotEmpty) ? v : nullptr;
}

bool EmulatorSettingsImpl::BeginsWithOne(const char* name) {
    return Host::SwitchOn(std::getenv(name), Host::SwitchRule::BeginsWithOne);
}

int EmulatorSettingsImpl::GetVblankFrequency() {
    static const int value = [] {
        const int hz = NumberOf("TARVEX_VBLANK_HZ");
        return hz <= 0 ? 480 : hz;
    }();
    return value;
}

namespace {

// The frame limit when TARVEX_FPS_LIMIT gives none: the display's rate
// while the vblank follows it, else -1 (fps_limit applies).
int FrameLimitWithoutSwitch() {
    // Read quietly, by its rule: the vblank rate's own reader names its value.
    const Host::SwitchReading vblank =
        Host::ReadNumberRule("TARVEX_VBLANK_HZ", std::getenv("TARVEX_VBLANK_HZ"),
                             Host::NumberSwitchRule("TARVEX_VBLANK_HZ"));
    if (vblank.used > 0) {
        return -1;
    }
    const int refresh = PortDisplayRefreshHz();
    const int limit = refresh < 120 ? refresh : 120;
    std::printf("GPU: vblank follows the display refresh rate, %d Hz\n", limit);
    return limit;
}

} // namespace

int EmulatorSettingsImpl::GetFrameLimit() {
    static const int value = [] {
        constexpr const char* name = "TARVEX_FPS_LIMIT";
        const char* v = std::getenv(name);
        Host::NumberRule rule = Host::NumberSwitchRule(name);
        if (const int64_t limit = Host::ReadNumberRule(name, v, rule).used; limit >= 0) {
            return static_cast<int>(Host::ReadNumberSwitch(name, v, rule));
        }
        // Unset, text that is no number and a number below 0 fall through to
        // the limit without the switch, which the line names.
        const int without = FrameLimitWithoutSwitch();
        const std::string said = std::to_string(without);
        if (without >= 0) {
            rule.fallback_said = said;
        }
        Host::ReadNumberSwitch(name, v, rule);
        return without;
    }();
    return value;
}

bool EmulatorSettingsImpl::IsDirectMemoryAccessEnabled() {
    static const bool value = Flag("TARVEX_DIRECT_MEMORY_ACCESS", false);
    return value;
}

#define TARVEX_CACHED_READER(type, function, reader, name, default_value)                          \
    type EmulatorSettingsImpl::function() {                                                        \
        static const type value = reader(name, default_value);                                     \
        return value;                                                                              \
    }

TARVEX_CACHED_READER(bool, IsHdrAllowed, Flag, "TARVEX_HDR", false)
TARVEX_CACHED_READER(bool, IsNullGPU, Flag, "TARVEX_NULL_GPU", false)
TARVEX_CACHED_READER(bool, IsVkGuestMarkersEnabled, Flag, "TARVEX_VK_MARKERS", false)
TARVEX_CACHED_READER(bool, IsVkHostMarkersEnabled, Flag, "TARVEX_VK_MARKERS", false)
TARVEX_CACHED_READER(bool, IsVkValidationEnabled, Flag, "TARVEX_VK_VALIDATION", false)
TARVEX_CACHED_READER(bool, IsVkValidationSyncEnabled, Flag, "TARVEX_VK_VALIDATION_SYNC", false)
TARVEX_CACHED_READER(bool, IsVkCrashDiagnosticEnabled, Flag, "TARVEX_VK_CRASH_DIAGNOSTIC", false)
TARVEX_CACHED_READER(bool, IsDumpShaders, Flag, "TARVEX_DUMP_SHADERS", false)
TARVEX_CACHED_READER(bool, IsPipelineCacheEnabled, Flag, "TARVEX_PIPELINE_CACHE", true)
TARVEX_CACHED_READER(bool, IsReadbackLinearImagesEnabled, Flag, "TARVEX_READBACK_LINEAR", false)
// Only 0, 1 and 2 mean something; any other value keeps the default (the
// trapping of CPU reads of GPU-written pages), named.
int EmulatorSettingsImpl::GetReadbacksMode() {
    static const int value = NumberOf("TARVEX_READBACKS");
    return value;
}
// By its rule in the one table, as scaleprobe reads it (Host::GpuIdSwitch).
int EmulatorSettingsImpl::GetGpuId() {
    static const int value = NumberOf("TARVEX_GPU_ID");
    return value;
}

#undef TARVEX_CACHED_READER

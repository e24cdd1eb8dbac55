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

// strtol-like: leading blanks and sign, stops at the first non-digit, clamps
// to the 32-bit range instead of overflowing. A value that is not a whole
// number is named with the number taken from it.
int ConvertNumber(const char* name, const char* text, bool say = true) {
    const int64_t lead = *Host::SwitchNumber(text, Host::SwitchDigits::Leading);
    const int value = static_cast<int>(std::clamp<int64_t>(lead, INT32_MIN, INT32_MAX));
    if (!say) {
        return value;
    }
    if (!Host::SwitchIsWholeNumber(text)) {
        Host::SayBadValue(name, text, Host::NotANumber, std::to_string(value));
    } else if (value != lead) {
        Host::SayBadValue(name, text, Host::OutOfRange(INT32_MIN, INT32_MAX),
                          std::to_string(value));
    }
    return value;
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

int EmulatorSettingsImpl::Number(const char* name, int default_value) {
    const char* v = std::getenv(name);
    return v ? ConvertNumber(name, v) : default_value;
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
        const char* v = std::getenv("TARVEX_VBLANK_HZ");
        if (!v) {
            return 60;
        }
        const int hz = ConvertNumber("TARVEX_VBLANK_HZ", v);
        return hz <= 0 ? 480 : hz;
    }();
    return value;
}

namespace {

// The frame limit when TARVEX_FPS_LIMIT gives none.
int FrameLimitWithoutSwitch() {
    const char* vblank = std::getenv("TARVEX_VBLANK_HZ");
    if (!vblank || ConvertNumber("TARVEX_VBLANK_HZ", vblank, false) > 0) {
        return 0;
    }
    const int refresh = PortDisplayRefreshHz();
    const int limit = refresh < 120 ? refresh : 120;
    std::printf("GPU: vblank follows the display refresh rate, %d Hz\n", limit);
    return limit;
}

} // namespace

int EmulatorSettingsImpl::GetFrameLimit() {
    static const int value = [] {
        const char* v = std::getenv("TARVEX_FPS_LIMIT");
        if (v == nullptr) {
            return FrameLimitWithoutSwitch();
        }
        const int limit = ConvertNumber("TARVEX_FPS_LIMIT", v, false);
        if (limit >= 0) {
            return ConvertNumber("TARVEX_FPS_LIMIT", v);
        }
        // A negative limit is no limit the user can mean: named, with the
        // limit in force instead.
        const int used = FrameLimitWithoutSwitch();
        Host::SayBadValue("TARVEX_FPS_LIMIT", v,
                          Host::SwitchIsWholeNumber(v) ? Host::OutOfRange(0, INT32_MAX)
                                                       : std::string{Host::NotANumber},
                          std::to_string(used));
        return used;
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
    static const int value = static_cast<int>(
        Host::SwitchInRange("TARVEX_READBACKS", std::getenv("TARVEX_READBACKS"), 0, 2, 1));
    return value;
}
TARVEX_CACHED_READER(int, GetGpuId, Number, "TARVEX_GPU_ID", -1)

#undef TARVEX_CACHED_READER

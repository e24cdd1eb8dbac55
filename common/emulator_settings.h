#pragma once
// Readers of single TARVEX_ switches and numbers from the environment.

namespace PortStats {
bool ComputeEnabled();
// True when TARVEX_FRAME_STATS begins with '1'; fixed during static
// initialisation, the same value in every source file.
inline const bool enabled = ComputeEnabled();
} // namespace PortStats

// The display's refresh rate, published by the window side (60 until then).
int PortDisplayRefreshHz();
void PortSetDisplayRefreshHz(int hz);

class EmulatorSettingsImpl {
public:
    // default_value when unset; otherwise true when the first character is
    // '1', 't' or 'y'.
    static bool Flag(const char* name, bool default_value);
    // A number switch read by its own rule (Host::NumberSwitchRule): its
    // default when unset, a value not taken as given named.
    static int Number(const char* name);
    // The value when set and not empty, otherwise null.
    static const char* NonEmpty(const char* name);
    // True when set and the first character is '1'.
    static bool BeginsWithOne(const char* name);

    // Cached for the process lifetime on the first call.
    static int GetVblankFrequency();
    // TARVEX_FPS_LIMIT's frame limit (0: none), or the display's rate while
    // the vblank follows it; -1 when neither sets one and fps_limit applies
    // (the switch unset, text that is no number, a number below 0).
    static int GetFrameLimit();
    static bool IsDirectMemoryAccessEnabled();

    // Further cached readers (each read once per process).
    static bool IsHdrAllowed();                  // TARVEX_HDR, off
    static bool IsNullGPU();                     // TARVEX_NULL_GPU, off
    static bool IsVkGuestMarkersEnabled();       // TARVEX_VK_MARKERS, off
    static bool IsVkHostMarkersEnabled();        // TARVEX_VK_MARKERS, off
    static bool IsVkValidationEnabled();         // TARVEX_VK_VALIDATION, off
    static bool IsVkValidationSyncEnabled();     // TARVEX_VK_VALIDATION_SYNC, off
    static bool IsVkCrashDiagnosticEnabled();    // TARVEX_VK_CRASH_DIAGNOSTIC, off
    static bool IsDumpShaders();                 // TARVEX_DUMP_SHADERS, off
    static bool IsPipelineCacheEnabled();        // TARVEX_PIPELINE_CACHE, on
    static bool IsReadbackLinearImagesEnabled(); // TARVEX_READBACK_LINEAR, off
    static int GetReadbacksMode();               // TARVEX_READBACKS, 1
    static int GetGpuId();                       // TARVEX_GPU_ID, -1 (automatic)
};

#pragma once
// What the bridge and the window ask of GPU-side components built later:
// the in-game overlay and the pipeline cache's store register themselves
// here. Until one does, its services answer as absent.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "gpu/shim/tarvexgpu.h"
#include "host/stop.h"
#include "port/port_png.h"

union SDL_Event;
struct SDL_Window;

namespace Bridge {

// The in-game overlay. Every member may be null.
struct OverlayHooks {
    // True when the overlay consumed the event.
    bool (*handle_event)(const SDL_Event& event);
    bool (*captures_input)();
    // Lets the overlay start or stop SDL text input while no entry runs.
    void (*update_text_input)(SDL_Window* window);
    void (*set_text_entry)(bool active, const std::string& title, const std::string& text);
    void (*wait_while_paused)(const char* who);
    void (*show_trophy)(int id, const char* name, const char* detail, const u8* icon,
                        size_t icon_size);
    void (*begin_choice)(std::string title, std::vector<std::string> labels,
                         std::vector<PortPng::Image> pictures, int initial);
    // -1 while open, the chosen index after OK, -2 after cancel.
    int (*poll_choice)();
};

void SetOverlayHooks(const OverlayHooks* hooks);

// The overlay's answer to "does the menu pause the game"; false while none
// is registered.
using GamePausedQuery = bool (*)();
void SetGamePausedQuery(GamePausedQuery query);
bool GamePaused();
// Null until an overlay registered.
const OverlayHooks* Overlay();
bool OverlayCapturesInput();

// The pipeline cache's store: waits up to the limit for its queued writes;
// true when they drained. Registered when the store opens.
using StoreFlush = bool (*)(u32 limit_ms);
void SetStoreFlush(StoreFlush flush);

// The exit-once guard of every orderly exit: returns in the first thread
// that passes; any later one sleeps until the process is gone.
void ExitOnce();
// True once a thread passed ExitOnce.
bool Exiting();

// The SDK version the game was built against (stored by tarvexgpu_init).
u32 SdkVersion();

// The runtime's end-of-run report (nothing when the bridge is linked
// without the runtime).
void RuntimeReport();
// The rest of an orderly end, in the thread that passed ExitOnce: the
// report, the caches flushed, and the process ends with code.
[[noreturn]] void FinishRun(Host::ExitCode code);

// The runtime's restart (TARVEX_RESTART_COMMAND, then the process ends);
// without the runtime linked it returns.
void Restart();

// The window size: the configuration's, unless the settings' output_res
// names one of the output sizes.
std::pair<int, int> WindowSizeFor(const TarvexGpuConfig& config);

} // namespace Bridge

namespace Core::Emulator {
// Fills the process-wide game information from the configuration.
void FillElfInfo(const TarvexGpuConfig& config);
} // namespace Core::Emulator

#pragma once
// The bridge: the only entry points through which the runtime reaches the
// GPU side. C linkage, host calling convention, never throw.
#include <cstddef>
#include <cstdint>

extern "C" {

// Filled by the runtime's entry; read during tarvexgpu_init only.
struct TarvexGpuConfig {
    const char* title;    // may be null
    const char* title_id; // may be null
    const char* user_dir; // may be null
    uint32_t sdk_version; // 0 when the game states none
    uint32_t attribute;   // ATTRIBUTE of the game's param.sfo
    int32_t width;
    int32_t height;
};

// Ctrl-C and SIGTERM end the run in order (the report, the caches flushed)
// with "Runtime: stopped by SIGINT" and status 128 + the signal; a second
// one ends it at once. 0 when they cannot be caught (they then end the
// process as by default).
int tarvexgpu_catch_stop_signals();
// Kernel service thread and the event-queue and media-player registrations;
// called before the boot file is mapped.
void tarvexgpu_register_kernel();
// For the check before anything is set up: *path is the settings file that
// tarvexgpu_init reads for this user folder; the result says why it must
// not be read ("a named pipe, not a regular file"), or is null (a missing
// or unreadable file is named when it is read).
const char* tarvexgpu_settings_file_refused(const char* user_dir, const char** path);
// For the check before anything is set up: connects to the display the
// window will use and lets it go; ends the process with status 1 and the
// window's line when none answers.
void tarvexgpu_check_display();
// Starts the GPU side; 0 on success.
int tarvexgpu_init(const TarvexGpuConfig* config);
// 1 once tarvexgpu_init has created the Vulkan presenter on its window,
// else 0 (the window alone is open).
int tarvexgpu_presenter_ready();
// Import name ("NID#library") -> host function of the GPU side, or null.
void* tarvexgpu_resolve(const char* import_name);
// Adds the entries of the graphics driver and video output to the symbol
// table without starting either, for an import check with the GPU side off.
void tarvexgpu_add_symbol_tables();
uint32_t tarvexgpu_symbol_count();
// Flushes the GPU side's caches before an orderly exit.
void tarvexgpu_flush_cache();
// Stops video output's threads before the process exits, so that no frame is
// prepared or presented while exit handlers tear the process down.
void tarvexgpu_stop_output();
// The overlay's "Exit to Desktop": report, cache flush, exit 0.
[[noreturn]] void tarvexgpu_exit_to_desktop();
// An access fault while the GPU side runs: 1 handled, 0 not.
int tarvexgpu_handle_fault(void* context, void* fault_address);
// Field-of-view sites (writable doubles in the game's image).
void tarvexgpu_set_fov_sites(double* const* sites, int count);
// Services for the runtime's audio, trophy, pad and dialog modules.
uint32_t tarvexgpu_audio_volume_percent();
uint32_t tarvexgpu_audio_channels();
void tarvexgpu_wait_while_paused();
void tarvexgpu_trophy_unlocked(int id, const char* name, const char* detail, const uint8_t* icon,
                               size_t icon_size);
int tarvexgpu_overlay_captures_input();
int tarvexgpu_text_input_begin(const char* initial_text, const char* title);
int tarvexgpu_text_input_poll(char* destination, size_t capacity);
int tarvexgpu_choice_begin(const char* title, const char* const* labels,
                           const char* const* picture_paths, int count, int initial_index);
int tarvexgpu_choice_poll();

// Mouse-look motion gathered by the window thread since the last take.
struct TarvexMouseState {
    float dx;
    float dy;
    float sensitivity_x; // filled in the taken copy only
    uint32_t buttons;    // bit n-1 while SDL mouse button n is held
    uint32_t active;     // 1 while mouse look holds the mouse
    float sensitivity_y; // filled in the taken copy only
    uint32_t invert_y;   // filled in the taken copy only
};
// Copies the state, with the settings' sensitivities, and clears the motion.
void tarvexgpu_mouse_take(TarvexMouseState* out);

} // extern "C"

static_assert(sizeof(TarvexMouseState) == 28);

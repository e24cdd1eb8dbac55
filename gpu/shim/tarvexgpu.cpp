#include "gpu/shim/tarvexgpu.h"

#include "port/port_settings.h"

// Placeholder bridge: no window, presenter or graphics libraries yet, so no
// symbol is served; the settings and the field-of-view sites are real.
extern "C" {

void tarvexgpu_register_kernel() {
}

int tarvexgpu_init(const TarvexGpuConfig*) {
    PortSettings::Load();
    return 0;
}

int tarvexgpu_presenter_ready() {
    return 0;
}

void* tarvexgpu_resolve(const char*) {
    return nullptr;
}

uint32_t tarvexgpu_symbol_count() {
    return 0;
}

void tarvexgpu_flush_cache() {
}

int tarvexgpu_handle_fault(void*, void*) {
    return 0;
}

void tarvexgpu_set_fov_sites(double* const* sites, int count) {
    PortSettings::SetFovSites(sites, count);
}

uint32_t tarvexgpu_audio_volume_percent() {
    return 100;
}

uint32_t tarvexgpu_audio_channels() {
    return 2;
}

void tarvexgpu_wait_while_paused() {
}

void tarvexgpu_trophy_unlocked(int, const char*, const char*, const uint8_t*, size_t) {
}

int tarvexgpu_overlay_captures_input() {
    return 0;
}

// Without a window no text entry or choice list can be shown.
int tarvexgpu_text_input_begin(const char*, const char*) {
    return 0;
}

int tarvexgpu_text_input_poll(char* destination, size_t capacity) {
    if (destination != nullptr && capacity != 0) {
        destination[0] = '\0';
    }
    return 2;
}

int tarvexgpu_choice_begin(const char*, const char* const*, const char* const*, int, int) {
    return 0;
}

int tarvexgpu_choice_poll() {
    return -2;
}

} // extern "C"

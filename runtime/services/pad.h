#pragma once
// Gamepad input: the console's pad record for one controller, built from the
// first SDL gamepad, mouse look, the keyboard, the menu's input capture, a
// recording switch, an injection file, a replay and touch-pad emulation.
#include <cstddef>
#include <cstdint>

#include "gpu/shim/tarvexgpu.h"
#include "runtime/loader/resolver.h"

void* runtime_pad_resolve(const char* import_name);
// "Runtime: pad reads=..., gamepad=..." on standard output.
void runtime_pad_report();
// The --gamepad mode: describes the first gamepad; 1 when one was found.
int runtime_pad_describe();

// The guest entries by console function name (also used by tests).
extern const runtime_export runtime_pad_exports[];
extern const std::size_t runtime_pad_export_count;

// Tests only: where the keyboard (SDL_NUM_SCANCODES key states, or null for
// none), the clock (monotonic microseconds) and the mouse-look state come
// from. Null members keep the host's own source; null restores all three.
struct runtime_pad_sources {
    const uint8_t* (*keyboard)();
    uint64_t (*clock_us)();
    void (*mouse)(TarvexMouseState* out);
};
void runtime_pad_set_sources_for_tests(const runtime_pad_sources* sources);
// Tests only: closes the gamepad, files and SDL's gamepad subsystem and
// forgets all state, so that maps and files are read again.
void runtime_pad_reset_for_tests();

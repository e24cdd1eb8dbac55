#pragma once
// Trace hooks for one known build of the game (its sound-engine start-up and
// failure branches), installed only when the image proves to be that build.
#include <cstddef>
#include <cstdint>

extern std::size_t g_diag_stub_offset;

// Verifies the image and installs the hooks; prints the refusal line when the
// build differs (then nothing is installed).
void install_karven_diagnostics();
// 1 when every call, branch and byte string of the known build matches.
int karven_hook_sites_match(const uint8_t* image, uint64_t image_size);

#pragma once
// Changes to the game's image after linking: patch files, the thread-control-
// block load redirection and the field-of-view sites.
#include <cstddef>
#include <cstdint>

struct boot_segment;
struct boot_relocation;

// Applies a "ZRPATCH2" file; every problem ends the process through fail().
void apply_patches(const char* path, const boot_segment* segments, std::size_t segment_count,
                   const boot_relocation* relocations, std::size_t relocation_count);
// Redirects every gs:[0] load in executable segments; returns the count.
uint64_t patch_tcb_loads(const boot_segment* segments, std::size_t segment_count);
// Makes the sites of TARVEX_FOV_SITES writable and hands them to the GPU side.
void set_fov_sites(const boot_segment* segments, std::size_t segment_count);

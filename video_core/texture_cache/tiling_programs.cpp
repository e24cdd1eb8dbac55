/*
 * Maps an element size and a tiling family to one of twelve embedded compute programs. The
 * included headers supply the word arrays, the table holds views of them, and the lookup hands
 * such a view out without copying.
 */
#include "video_core/texture_cache/tiling_programs.h"

#include <cstdint>

namespace VideoCore {

namespace {
#include "host_shaders/tiling_macro_128_comp.h"
#include "host_shaders/tiling_macro_16_comp.h"
#include "host_shaders/tiling_macro_32_comp.h"
#include "host_shaders/tiling_macro_64_comp.h"
#include "host_shaders/tiling_macro_8_comp.h"
#include "host_shaders/tiling_macro_96_comp.h"
#include "host_shaders/tiling_micro_128_comp.h"
#include "host_shaders/tiling_micro_16_comp.h"
#include "host_shaders/tiling_micro_32_comp.h"
#include "host_shaders/tiling_micro_64_comp.h"
#include "host_shaders/tiling_micro_8_comp.h"
#include "host_shaders/tiling_micro_96_comp.h"

struct ProgramRow {
    u32 bits;
    std::span<const u32> macro;
    std::span<const u32> micro;
};

const ProgramRow Programs[] = {
    {8, TILING_MACRO_8_COMP, TILING_MICRO_8_COMP},
    {16, TILING_MACRO_16_COMP, TILING_MICRO_16_COMP},
    {32, TILING_MACRO_32_COMP, TILING_MICRO_32_COMP},
    {64, TILING_MACRO_64_COMP, TILING_MICRO_64_COMP},
    {96, TILING_MACRO_96_COMP, TILING_MICRO_96_COMP},
    {128, TILING_MACRO_128_COMP, TILING_MICRO_128_COMP},
};
} // namespace

// Scans the rows for an exact width match, with no rounding to a neighbour: 96 finds its own row,
// while 48 falls through to an empty span, which GetTilingPipeline treats as unreachable.
std::span<const u32> TilingProgram(u32 bits_per_element, bool macro) {
    for (const ProgramRow& row : Programs) {
        if (row.bits == bits_per_element) {
            return macro ? row.macro : row.micro;
        }
    }
    return {};
}

} // namespace VideoCore

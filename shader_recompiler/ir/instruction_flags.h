/*
 * Packs the options of a memory access into one word, which can be handled whole through raw or
 * bit by bit through the named fields.
 */
#pragma once
// Access descriptions carried in the low 32 bits of buffer and image
// instructions' flag words.

#include "common/types.h"

namespace Shader::IR {

// imm_offset has 12 bits, so it holds 0 to 4095; larger values lose their upper bits.
union BufferInstInfo {
    u32 raw = 0;
    struct {
        u32 has_index : 1;
        u32 has_voffset : 1;
        u32 imm_offset : 12;
        u32 slc : 1;
        u32 glc : 1;
        u32 typed : 1;
        u32 inst_dfmt : 4;
        u32 inst_nfmt : 3;
        u32 reads_sharp : 1;
        u32 addr64 : 1;
        u32 : 6;
    };
};
// The fields fill all 32 bits, so a new flag must take its bits from the unnamed padding.
static_assert(sizeof(BufferInstInfo) == 4);

// The default raw = 0 clears every option. pc keeps only 16 bits.
union TextureInstInfo {
    u32 raw = 0;
    struct {
        u32 has_compare : 1;
        u32 has_bias : 1;
        u32 has_lod_clamp : 1;
        u32 force_lod_zero : 1;
        u32 has_lod : 1;
        u32 has_offset : 1;
        u32 gather_comp : 2;
        u32 has_derivatives : 1;
        u32 is_array : 1;
        u32 is_unnormalized : 1;
        u32 is_gather : 1;
        u32 is_r128 : 1;
        u32 : 3;
        u32 pc : 16;
    };
};
static_assert(sizeof(TextureInstInfo) == 4);

} // namespace Shader::IR

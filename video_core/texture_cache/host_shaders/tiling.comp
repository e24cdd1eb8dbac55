#version 450
// Moves one element per invocation between a guest tiled layout and the
// linear layout (levels one after the other). Built once per element size
// (BITS) and tiling family (MACRO 1: 2D/3D/PRT tiling, 0: 1D tiling).

#extension GL_EXT_scalar_block_layout : require
#if BITS == 8
#extension GL_EXT_shader_8bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#define ELEMENT uint8_t
#elif BITS == 16
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#define ELEMENT uint16_t
#elif BITS == 32
#define ELEMENT uint
#elif BITS == 64
#define ELEMENT uvec2
#elif BITS == 96
#define ELEMENT uvec3
#elif BITS == 128
#define ELEMENT uvec4
#else
#error BITS must be 8, 16, 32, 64, 96 or 128
#endif

const uint BPE = BITS / 8;

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(scalar, set = 0, binding = 0) buffer InputBuf {
    ELEMENT tiled_data[];
};
layout(scalar, set = 0, binding = 1) buffer OutputBuf {
    ELEMENT linear_data[];
};

struct MipInfo {
    uint size;
    uint pitch_height;
    uint offset;
};
struct TilingInfoData {
    uint bank_swizzle;
    uint micro_tiled_mips;
    uint num_mips;
    MipInfo mips[16];
};
layout(scalar, set = 0, binding = 2) uniform TilingInfo {
    TilingInfoData info;
};

layout(push_constant) uniform PushConstants {
    uint base_texel;
};

layout(constant_id = 0) const uint NUM_SAMPLES = 1;
layout(constant_id = 1) const uint MICRO_TILE_MODE = 1;
layout(constant_id = 2) const uint MICRO_TILE_THICKNESS = 1;
layout(constant_id = 3) const uint IS_TILER = 0;
#if MACRO
layout(constant_id = 4) const uint ARRAY_MODE = 4;
layout(constant_id = 5) const uint PIPE_CONFIG = 12;
layout(constant_id = 6) const uint BANK_WIDTH = 1;
layout(constant_id = 7) const uint BANK_HEIGHT = 1;
layout(constant_id = 8) const uint NUM_BANKS = 16;
layout(constant_id = 9) const uint NUM_BANK_BITS = 4;
layout(constant_id = 10) const uint TILE_SPLIT_BYTES = 512;
layout(constant_id = 11) const uint MACRO_TILE_ASPECT = 2;
#endif

uint Bit(uint value, uint bit) {
    return (value >> bit) & 1u;
}

uint ComputePixelIndexWithinMicroTile(uint x, uint y, uint z, uint thickness) {
    const uint x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    const uint y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    const uint z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    if (MICRO_TILE_MODE == 0) {
        return x0 | (x1 << 1) | (x2 << 2) | (y1 << 3) | (y0 << 4) | (y2 << 5);
    }
    if (MICRO_TILE_MODE == 1 || MICRO_TILE_MODE == 2) {
        return x0 | (y0 << 1) | (x1 << 2) | (y1 << 3) | (x2 << 4) | (y2 << 5);
    }
    uint index = x0 | (y0 << 1) | (x1 << 2) | (y1 << 3) | (z0 << 4) | (z1 << 5) | (x2 << 6) |
                 (y2 << 7);
    if (thickness == 8) {
        index |= z2 << 8;
    }
    return index;
}

uint ElementOffset(uint pixel_index) {
    return MICRO_TILE_MODE == 2 ? pixel_index * BITS * NUM_SAMPLES / 8 : pixel_index * BITS / 8;
}

uint ComputeSurfaceAddrFromCoordMicroTiled(uint x, uint y, uint slice, uint pitch, uint height,
                                           uint thickness) {
    const uint micro_tile_bytes = 64 * thickness * BITS * NUM_SAMPLES / 8;
    const uint slice_bytes = (pitch * height * thickness * BITS * NUM_SAMPLES + 7) / 8;
    const uint element_offset =
        ElementOffset(ComputePixelIndexWithinMicroTile(x, y, slice, thickness));
    return (slice / thickness) * slice_bytes + ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes +
           element_offset;
}

#if MACRO
const uint PIPES = PIPE_CONFIG == 0 ? 2 : 8;
const uint PIPE_BITS = PIPE_CONFIG == 0 ? 1 : 3;

bool Is3DTiling() {
    return ARRAY_MODE == 12 || ARRAY_MODE == 13 || ARRAY_MODE == 14;
}

uint ComputePipeFromCoord(uint x, uint y, uint slice) {
    const uint tx = x / 8, ty = y / 8;
    const uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2);
    const uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2);
    uint pipe = 0;
    if (PIPE_CONFIG == 0) {
        pipe = x3 ^ y3;
    } else if (PIPE_CONFIG == 10) {
        pipe = (x4 ^ y3 ^ x5) | ((x3 ^ y4) << 1) | ((x5 ^ y5) << 2);
    } else if (PIPE_CONFIG == 12) {
        pipe = (x3 ^ y3 ^ x4) | ((x4 ^ y4) << 1) | ((x5 ^ y5) << 2);
    }
    if (Is3DTiling()) {
        const uint rotation = max(1u, PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
        pipe ^= rotation & (PIPES - 1);
    }
    return pipe;
}

uint ComputeBankFromCoord(uint x, uint y, uint slice, uint tile_split_slice) {
    const uint tx = (x / 8) / (BANK_WIDTH * PIPES);
    const uint ty = (y / 8) / BANK_HEIGHT;
    const uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    const uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    uint bank = 0;
    if (NUM_BANKS == 16) {
        bank = (x3 ^ y6) | ((x4 ^ y5 ^ y6) << 1) | ((x5 ^ y4) << 2) | ((x6 ^ y3) << 3);
    } else if (NUM_BANKS == 8) {
        bank = (x3 ^ y5) | ((x4 ^ y4 ^ y5) << 1) | ((x5 ^ y3) << 2);
    } else if (NUM_BANKS == 4) {
        bank = (x3 ^ y4) | ((x4 ^ y3) << 1);
    } else if (NUM_BANKS == 2) {
        bank = x3 ^ y3;
    }
    uint rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 7 || ARRAY_MODE == 8) {
        rotation = (NUM_BANKS / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
    } else if (Is3DTiling()) {
        rotation = max(1u, PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS) / PIPES;
    }
    bank ^= info.bank_swizzle + rotation;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 6 || ARRAY_MODE == 11 || ARRAY_MODE == 12) {
        bank ^= (NUM_BANKS / 2 + 1) * tile_split_slice;
    }
    return bank & (NUM_BANKS - 1);
}

bool IsPrt() {
    return ARRAY_MODE == 5 || ARRAY_MODE == 6 || ARRAY_MODE == 9 || ARRAY_MODE == 10 ||
           ARRAY_MODE == 11 || ARRAY_MODE == 15;
}

uint ComputeSurfaceAddrFromCoordMacroTiled(uint x, uint y, uint slice, uint pitch, uint height) {
    const uint thickness = MICRO_TILE_THICKNESS;
    uint micro_tile_bytes = 64 * thickness * BITS * NUM_SAMPLES / 8;
    uint element_offset = ElementOffset(ComputePixelIndexWithinMicroTile(x, y, slice, thickness));
    uint slices_per_tile = 1;
    uint tile_split_slice = 0;
    if (micro_tile_bytes > TILE_SPLIT_BYTES && thickness == 1) {
        slices_per_tile = micro_tile_bytes / TILE_SPLIT_BYTES;
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset %= TILE_SPLIT_BYTES;
        micro_tile_bytes = TILE_SPLIT_BYTES;
    }
    const uint macro_pitch = 8 * BANK_WIDTH * PIPES * MACRO_TILE_ASPECT;
    const uint macro_height = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    const uint macro_tile_bytes =
        micro_tile_bytes * (macro_pitch / 8) * (macro_height / 8) / (PIPES * NUM_BANKS);
    const uint slice_bytes = (pitch / macro_pitch) * (height / macro_height) * macro_tile_bytes;
    const uint total = slice_bytes * (tile_split_slice + slices_per_tile * (slice / thickness)) +
                       ((y / macro_height) * (pitch / macro_pitch) + x / macro_pitch) *
                           macro_tile_bytes +
                       element_offset +
                       (((y / 8) % BANK_HEIGHT) * BANK_WIDTH + ((x / 8) / PIPES) % BANK_WIDTH) *
                           micro_tile_bytes;
    if (IsPrt()) {
        x %= macro_pitch;
        y %= macro_height;
    }
    const uint pipe = ComputePipeFromCoord(x, y, slice);
    const uint bank = ComputeBankFromCoord(x, y, slice, tile_split_slice);
    return (total % 256) | (pipe << 8) | (bank << (8 + PIPE_BITS)) |
           ((total / 256) << (8 + PIPE_BITS + NUM_BANK_BITS));
}
#endif

void main() {
    const uint global_texel = base_texel + gl_GlobalInvocationID.x;
    const uint num_mips = min(info.num_mips, 16u);

    // Elements past the levels and offsets past the bound buffers are
    // skipped: the layout values come from guest descriptors.
    uint total = 0;
    for (uint m = 0; m < num_mips; ++m) {
        total += info.mips[m].size / BPE;
    }
    if (global_texel >= total || global_texel >= linear_data.length()) {
        return;
    }

    uint level = 0;
    uint texel = global_texel;
    while (level < num_mips && texel >= info.mips[level].size / BPE) {
        texel -= info.mips[level].size / BPE;
        ++level;
    }
    const MipInfo mip = info.mips[level];
    const uint pitch = mip.pitch_height & 0xFFFFu;
    const uint height = mip.pitch_height >> 16;
    if (pitch == 0 || height == 0) {
        return;
    }
    const uint x = texel % pitch;
    const uint y = (texel / pitch) % height;
    const uint slice = texel / (pitch * height);

    uint offset = mip.offset;
#if MACRO
    if ((info.micro_tiled_mips & (1u << level)) != 0) {
        offset += ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height,
                                                        min(MICRO_TILE_THICKNESS, 4u));
    } else {
        offset += ComputeSurfaceAddrFromCoordMacroTiled(x, y, slice, pitch, height);
    }
#else
    offset += ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height,
                                                    MICRO_TILE_THICKNESS);
#endif
    const uint tiled_index = offset / BPE;
    if (tiled_index >= tiled_data.length()) {
        return;
    }
    if (IS_TILER == 1) {
        tiled_data[tiled_index] = linear_data[global_texel];
    } else {
        linear_data[global_texel] = tiled_data[tiled_index];
    }
}

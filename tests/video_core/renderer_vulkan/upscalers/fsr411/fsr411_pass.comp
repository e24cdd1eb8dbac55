#version 450
#extension GL_EXT_samplerless_texture_functions : require
// A synthetic FSR 4.1.1 replay pass (PASS is its index; LX, LY its local
// size). Every invocation counts itself into its pass's 64 texels of the
// counter image (bound by the name "r_velocity"); invocation 0 of the
// dispatch notes the group counts, copies the three constant blocks, one
// initializer word and one tensor-size entry, and the scratch word the pass
// before it left. "postpass" writes 0.25 + the exposure texel to the upscaled
// colour, "rcas" adds 1 to it, "spd" writes an exposure of 3.
layout(local_size_x = LX, local_size_y = LY) in;

layout(set = 0, binding = 0, r32ui) uniform coherent uimage2D r_velocity;
layout(set = 0, binding = 1, std140) uniform MainBlock {
    uvec4 words[6];
    uvec2 tail;
} MLSR_Optimized_Constants;
layout(set = 0, binding = 2, std140) uniform SpdBlock { uvec4 words[2]; } AutoExposureSPDConstants;
// Named the way compilers rename a clash: the replay strips the "_1".
layout(set = 0, binding = 3, std140) uniform RcasBlock { uvec4 words[2]; } cbRCAS_1;
layout(set = 0, binding = 4, std430) buffer Scratch { uint words[]; } ScratchBuffer;
layout(set = 0, binding = 5, std430) readonly buffer Init { uint words[]; } InitializerBuffer;
layout(set = 0, binding = 6, std140) uniform Sizes { uvec4 entries[17]; } CsTensorSizes;

#if defined(PREPASS)
layout(set = 0, binding = 7) uniform sampler s_LinearClamp;
layout(set = 0, binding = 8) uniform texture2D r_input_color;
#elif defined(POSTPASS)
layout(set = 0, binding = 7, rgba16f) uniform writeonly image2D rw_mlsr_output_color;
layout(set = 0, binding = 8) uniform texture2D r_auto_exposure_texture;
#elif defined(RCAS)
layout(set = 0, binding = 7, rgba16f) uniform readonly image2D r_rcas_input;
layout(set = 0, binding = 8, rgba16f) uniform writeonly image2D rw_rcas_output;
#elif defined(SPD)
layout(set = 0, binding = 7, r32f) uniform writeonly image2D rw_auto_exposure_texture;
#endif

const uint kBase = PASS * 64u;

void Note(uint index, uint value) {
    const uint at = kBase + index;
    const int width = imageSize(r_velocity).x;
    imageStore(r_velocity, ivec2(int(at) % width, int(at) / width), uvec4(value));
}

void main() {
    const int width = imageSize(r_velocity).x;
    imageAtomicAdd(r_velocity, ivec2(int(kBase) % width, int(kBase) / width), 1u);
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
#if defined(POSTPASS)
    if (all(lessThan(p, imageSize(rw_mlsr_output_color)))) {
        const float exposure = texelFetch(r_auto_exposure_texture, ivec2(0), 0).x;
        imageStore(rw_mlsr_output_color, p, vec4(0.25 + exposure));
    }
#elif defined(RCAS)
    if (all(lessThan(p, imageSize(rw_rcas_output)))) {
        imageStore(rw_rcas_output, p, imageLoad(r_rcas_input, p) + vec4(1.0));
    }
#elif defined(SPD)
    if (p == ivec2(0)) {
        imageStore(rw_auto_exposure_texture, ivec2(0), vec4(3.0));
        imageStore(rw_auto_exposure_texture, ivec2(1, 0), vec4(3.0));
    }
#endif
    if (gl_GlobalInvocationID != uvec3(0)) {
        return;
    }
    Note(1u, gl_NumWorkGroups.x);
    Note(2u, gl_NumWorkGroups.y);
    for (uint i = 0u; i < 24u; ++i) {
        Note(3u + i, MLSR_Optimized_Constants.words[i / 4u][i % 4u]);
    }
    Note(27u, MLSR_Optimized_Constants.tail.x);
    Note(28u, MLSR_Optimized_Constants.tail.y);
    for (uint i = 0u; i < 8u; ++i) {
        Note(29u + i, AutoExposureSPDConstants.words[i / 4u][i % 4u]);
        Note(37u + i, cbRCAS_1.words[i / 4u][i % 4u]);
    }
    Note(45u, InitializerBuffer.words[32767u]);
    Note(46u, CsTensorSizes.entries[PASS % 17u].x);
    Note(47u, CsTensorSizes.entries[PASS % 17u].y);
    Note(48u, PASS == 0u ? 0u : ScratchBuffer.words[max(PASS, 1u) - 1u]);
    ScratchBuffer.words[PASS] = PASS + 1u;
#if defined(PREPASS)
    Note(49u, floatBitsToUint(textureLod(sampler2D(r_input_color, s_LinearClamp), vec2(0.5), 0.0).x));
#endif
}

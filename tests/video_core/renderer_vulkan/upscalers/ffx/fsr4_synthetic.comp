#version 450
// A synthetic FSR 4 pass for the provider's tests: each shader kind computes
// a small known function of its bindings (KIND is set at compile time).
// Network passes: scratch[k] = scratch[k - 1] + weights[k] + k, and each pass
// notes its grid at scratch[32 + k]. Pre-pass: intermediate = colour (nearest
// from render to upscale size) x exposure, scratch[0] = pre-pass weight 0,
// main constants copied to scratch[64..89]. Post-pass: target += intermediate
// + scratch[12] / 64. Sharpening: output = sharpen source + attenuation.
// Auto exposure: exposure = 1 + mip count / 4.

#if KIND >= 1 && KIND <= 12
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std430) readonly buffer ScratchIn { uint scratch_in[]; };
layout(set = 0, binding = 1, std430) readonly buffer Weights { uint weights[]; };
layout(set = 0, binding = 2, std430) buffer ScratchOut { uint scratch_out[]; };
layout(set = 0, binding = 3, std430) buffer ScratchGrid { uint scratch_grid[]; };
void main() {
    if (gl_GlobalInvocationID != uvec3(0)) {
        return;
    }
    scratch_out[KIND] = scratch_in[KIND - 1] + weights[KIND] + KIND;
    scratch_grid[32 + KIND] = gl_NumWorkGroups.x * 1000u + gl_NumWorkGroups.y;
}
#else
layout(set = 0, binding = 35) uniform sampler point_sampler;
#if KIND == 0 || KIND == 13
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 32, std430) buffer Scratch { uint scratch[]; };
layout(set = 0, binding = 43, std140) uniform Main {
    uvec4 words[6];
    uvec2 tail;
} main_block;
uint MainWord(uint i) {
    return i < 24u ? main_block.words[i / 4u][i % 4u] : main_block.tail[i - 24u];
}
uvec2 UpscaleSize() {
    return uvec2(round(1.0 / uintBitsToFloat(MainWord(0u))), round(1.0 / uintBitsToFloat(MainWord(1u))));
}
#endif
#if KIND == 0
layout(set = 0, binding = 3) uniform texture2D colour;
layout(set = 0, binding = 6) uniform texture2D exposure;
layout(set = 0, binding = 24, rgba16f) uniform writeonly image2D intermediate;
layout(set = 0, binding = 34, std140) uniform PreWeights { uvec4 pre_weights[64]; };
void main() {
    const uvec2 p = gl_GlobalInvocationID.xy;
    const uvec2 up = UpscaleSize();
    const uvec2 render = uvec2(MainWord(19u), MainWord(20u));
    if (p == uvec2(0)) {
        scratch[0] = pre_weights[0].x;
        scratch[32] = gl_NumWorkGroups.x * 1000u + gl_NumWorkGroups.y;
        for (uint i = 0u; i < 26u; ++i) {
            scratch[64u + i] = MainWord(i);
        }
    }
    if (p.x >= up.x || p.y >= up.y) {
        return;
    }
    const ivec2 src = ivec2(p * render / up);
    const float e = texelFetch(sampler2D(exposure, point_sampler), ivec2(0), 0).x;
    imageStore(intermediate, ivec2(p), texelFetch(sampler2D(colour, point_sampler), src, 0) * e);
}
#elif KIND == 13
layout(set = 0, binding = 9) uniform texture2D intermediate;
layout(set = 0, binding = 22, rgba16f) uniform writeonly image2D colour_history;
layout(set = 0, binding = 23, rgba16f) uniform image2D target;
void main() {
    const uvec2 p = gl_GlobalInvocationID.xy;
    const uvec2 up = UpscaleSize();
    if (p == uvec2(0)) {
        scratch[45] = gl_NumWorkGroups.x * 1000u + gl_NumWorkGroups.y;
    }
    if (p.x >= up.x || p.y >= up.y) {
        return;
    }
    const vec4 value = texelFetch(sampler2D(intermediate, point_sampler), ivec2(p), 0) +
                       vec4(float(scratch[12]) / 64.0);
    imageStore(colour_history, ivec2(p), value);
    imageStore(target, ivec2(p), imageLoad(target, ivec2(p)) + value);
}
#elif KIND == 14
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 18) uniform texture2D sharpen_source;
layout(set = 0, binding = 32, rgba16f) uniform writeonly image2D sharpened;
layout(set = 0, binding = 43, std140) uniform Sharpen { uvec4 sharpen[2]; };
void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(sharpened)))) {
        return;
    }
    imageStore(sharpened, p, texelFetch(sampler2D(sharpen_source, point_sampler), p, 0) +
                                 vec4(uintBitsToFloat(sharpen[0].x)));
}
#elif KIND == 15
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2D colour;
layout(set = 0, binding = 23, r32f) uniform writeonly image2D exposure;
layout(set = 0, binding = 43, std140) uniform AutoExposure { uvec4 ae[2]; };
void main() {
    if (gl_GlobalInvocationID != uvec3(0)) {
        return;
    }
    const float unused = texelFetch(sampler2D(colour, point_sampler), ivec2(0), 0).x * 0.0;
    imageStore(exposure, ivec2(0), vec4(1.0 + float(ae[0].x) / 4.0 + unused));
}
#endif
#endif

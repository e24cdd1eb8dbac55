#version 450
// A bridge test pass: out = constant + mix * input, per texel.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D r_input;
#ifndef SAMPLER_NAME
#define SAMPLER_NAME s_PointClamp
#endif
layout(set = 0, binding = 1) uniform sampler SAMPLER_NAME;
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D rw_output;
layout(set = 0, binding = 3) uniform Constants {
    vec4 value;
    float mixInput;
} cb;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(rw_output)))) {
        return;
    }
#ifdef FILTERED
    // A quarter texel right of the centre: nearest and linear filtering differ.
    const vec2 at = (vec2(p) + vec2(0.75, 0.5)) / vec2(imageSize(rw_output));
    const vec4 src = textureLod(sampler2D(r_input, SAMPLER_NAME), at, 0.0);
#else
    const vec4 src = texelFetch(sampler2D(r_input, SAMPLER_NAME), p, 0);
#endif
    imageStore(rw_output, p, cb.value + cb.mixInput * src);
}

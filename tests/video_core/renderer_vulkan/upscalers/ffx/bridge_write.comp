#version 450
// A bridge test pass: out = constant + mix * input, per texel. With BUFFERS:
// each texel records what the pass saw of its two buffer ranges.
layout(local_size_x = 8, local_size_y = 8) in;
#ifdef BUFFERS
layout(set = 0, binding = 0, std430) readonly buffer Values {
    uint v[];
} r_values;
layout(set = 0, binding = 1, std430) buffer Results {
    uint v[];
} rw_values;
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D rw_output;

// Texel x: (value x of the read range or 255 past it, the read range's
// length, the read-write range's length, 255); the read-write range gets
// value + 100 at x.
void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(rw_output)))) {
        return;
    }
    const uint x = uint(p.x);
    const uint n = uint(r_values.v.length());
    const uint m = uint(rw_values.v.length());
    const uint value = x < n ? r_values.v[x] : 255u;
    if (p.y == 0 && x < m) {
        rw_values.v[x] = value + 100u;
    }
    imageStore(rw_output, p, vec4(min(value, 255u), n, m, 255u) / 255.0);
}
#else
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
#endif

#version 450
// A bridge test pass: out = constant + mix * input, per texel.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D r_input;
layout(set = 0, binding = 1) uniform sampler s_PointClamp;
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
    const vec4 src = texelFetch(sampler2D(r_input, s_PointClamp), p, 0);
    imageStore(rw_output, p, cb.value + cb.mixInput * src);
}

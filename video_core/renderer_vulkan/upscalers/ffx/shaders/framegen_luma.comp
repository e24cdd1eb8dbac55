#version 450
// Luma of the new real frame at half the display size, for the block
// matching: one bilinear read at the shared corner of 2x2 display pixels
// averages them. Highlights are compressed so that HDR frames match too.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D r_color;
layout(set = 0, binding = 1) uniform sampler s_LinearClamp;
layout(set = 0, binding = 2, r16f) uniform writeonly image2D rw_luma;
layout(set = 0, binding = 3) uniform Constants {
    ivec2 displaySize;
} cb;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(rw_luma)))) {
        return;
    }
    // Clamped into the display: the colour image may be larger.
    const vec2 corner = min(vec2(2 * p + 1), vec2(cb.displaySize) - 0.5);
    const vec3 rgb = textureLod(sampler2D(r_color, s_LinearClamp),
                                corner / vec2(textureSize(r_color, 0)), 0.0).rgb;
    const float l = max(dot(rgb, vec3(0.299, 0.587, 0.114)), 0.0);
    imageStore(rw_luma, p, vec4(2.0 * l / (1.0 + l)));
}

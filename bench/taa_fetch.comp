#version 450
// The limit of the TAA benchmark: the texels one TAA invocation fetches
// (3x3 colour and depth, motion, 2x2 history), summed and written.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D color_tex;
layout(binding = 1) uniform sampler2D depth_tex;
layout(binding = 2) uniform sampler2D motion_tex;
layout(binding = 3) uniform sampler2D history_tex;
layout(binding = 4, rgba16f) uniform writeonly image2D result_img;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(result_img);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    vec4 sum = vec4(0.0);
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const ivec2 q = clamp(p + ivec2(dx, dy), ivec2(0), size - 1);
            sum += texelFetch(color_tex, q, 0);
            sum.a += texelFetch(depth_tex, q, 0).r;
        }
    }
    const vec2 mv = texelFetch(motion_tex, p, 0).xy;
    const ivec2 base = clamp(p + ivec2(floor(mv)), ivec2(0), size - 2);
    for (int i = 0; i < 4; ++i) {
        sum += texelFetch(history_tex, base + ivec2(i & 1, i >> 1), 0);
    }
    imageStore(result_img, p, sum + vec4(mv, 0.0, 0.0));
}

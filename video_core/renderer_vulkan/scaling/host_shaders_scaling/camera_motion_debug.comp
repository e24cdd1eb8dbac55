#version 450
// The camera motion painted onto the finished frame: a motion tint, raw or
// linear depth, the previous frame reprojected onto this one, or the error
// between the two. Each call saves the frame it found for the next one.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform texture2D depth_tex;
layout(binding = 1, rgba8) uniform image2D color_img;
layout(std430, binding = 2) readonly buffer PrevFrame {
    uint prev_frame[];
};
layout(std430, binding = 3) writeonly buffer NextFrame {
    uint next_frame[];
};

#include "camera_reproject.glsl"

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (OutsideTarget(p)) {
        return;
    }
    const float depth = texelFetch(depth_tex, p, 0).r;
    const Reprojection r = Reproject(p, depth);
    const int row = int(pc.size.x);
    const vec4 current = imageLoad(color_img, p);
    next_frame[p.y * row + p.x] = packUnorm4x8(current);
    vec4 shown;
    if (pc.mode == 3u || pc.mode == 4u) {
        const ivec2 q = ivec2(floor(r.uv * pc.size + r.motion + pc.previous_jitter - pc.jitter));
        vec4 prev = vec4(0.0, 0.0, 0.0, 1.0);
        if (q.x >= 0 && q.y >= 0 && q.x < int(pc.size.x) && q.y < int(pc.size.y)) {
            prev = unpackUnorm4x8(prev_frame[q.y * row + q.x]);
        }
        const vec3 rgb = pc.mode == 3u ? prev.rgb : abs(prev.rgb - current.rgb) * 4.0;
        shown = vec4(rgb, current.a);
    } else if (pc.mode == 1u) {
        shown = vec4(fract(depth * 4.0), depth, depth < 0.0 ? 1.0 : 0.0, 1.0);
    } else if (pc.mode == 2u) {
        const float v = r.z / 50.0;
        shown = vec4(fract(v * 4.0), v, v < 0.0 ? 1.0 : 0.0, 1.0);
    } else {
        const vec3 tint =
            r.sky ? vec3(0.0, 0.0, 0.3) : vec3(0.5 + r.motion / 128.0, 0.5);
        shown = vec4(current.rgb * 0.25 + tint * 0.75, current.a);
    }
    imageStore(color_img, p, shown);
}

#version 450
// Per-pixel motion from depth and the camera of this frame and the last:
// each pixel's view-space position is rebuilt from depth, moved into the
// previous frame's view, projected, and the offset to where it was is
// written in render pixels. Object motion replaces it where it is valid.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform texture2D depth_tex;
layout(binding = 1, rg16f) uniform writeonly image2D motion_img;
layout(binding = 2) uniform texture2D object_tex;

layout(push_constant) uniform Constants {
    vec4 reproject[3];
    vec4 proj;      // P00, P11, P22, P23
    vec4 prev_proj;
    vec2 size;
    vec2 jitter;
    vec2 previous_jitter;
    uint mode;      // 1: the object-motion image is valid for this size
} pc;

bool Finite(float value) {
    return !isnan(value) && !isinf(value);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.size.x) || p.y >= int(pc.size.y)) {
        return;
    }
    const float depth = texelFetch(depth_tex, p, 0).r;
    const vec2 uv = (vec2(p) + 0.5) / pc.size;
    const vec2 scene_uv = uv - pc.jitter / pc.size;
    const vec2 ndc = vec2(scene_uv.x * 2.0 - 1.0, 1.0 - scene_uv.y * 2.0);
    const bool sky = depth >= 1.0;
    const float z = sky ? 1.0 : pc.proj.w / min(depth - pc.proj.z, -1e-8);
    // With w = 0 the sky turns with the camera but does not move with it.
    const vec4 position =
        vec4(ndc.x * z / pc.proj.x, ndc.y * z / pc.proj.y, z, sky ? 0.0 : 1.0);
    const vec3 prev_view = vec3(dot(pc.reproject[0], position), dot(pc.reproject[1], position),
                                dot(pc.reproject[2], position));
    const vec2 prev_ndc =
        vec2(prev_view.x * pc.prev_proj.x, prev_view.y * pc.prev_proj.y) / max(prev_view.z, 1e-4);
    const vec2 prev_uv = vec2(prev_ndc.x * 0.5 + 0.5, 0.5 - prev_ndc.y * 0.5);
    vec2 motion = (prev_uv - scene_uv) * pc.size;
    if (pc.mode == 1u) {
        const vec4 o = texelFetch(object_tex, p, 0);
        const float threshold = max(2e-7, (pc.proj.z - depth) * 0.01);
        if (o.z > 0.99 && abs(o.w - depth) < threshold && Finite(o.x) && Finite(o.y)) {
            motion = o.xy;
        }
    }
    imageStore(motion_img, p, vec4(motion, 0.0, 0.0));
}

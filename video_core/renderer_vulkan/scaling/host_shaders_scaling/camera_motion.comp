#version 450
// Per-pixel motion from depth and the camera of this frame and the last.
// Object motion replaces it where it is valid (mode 1: the object-motion
// image is valid for this size).
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform texture2D depth_tex;
layout(binding = 1, rg16f) uniform writeonly image2D motion_img;
layout(binding = 2) uniform texture2D object_tex;

#include "camera_reproject.glsl"

bool Finite(float value) {
    return !isnan(value) && !isinf(value);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (OutsideTarget(p)) {
        return;
    }
    const float depth = texelFetch(depth_tex, p, 0).r;
    vec2 motion = Reproject(p, depth).motion;
    if (pc.mode == 1u) {
        const vec4 o = texelFetch(object_tex, p, 0);
        const float threshold = max(2e-7, (pc.proj.z - depth) * 0.01);
        if (o.z > 0.99 && abs(o.w - depth) < threshold && Finite(o.x) && Finite(o.y)) {
            motion = o.xy;
        }
    }
    imageStore(motion_img, p, vec4(motion, 0.0, 0.0));
}

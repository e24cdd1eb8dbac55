#version 450
// The frame halfway between the previous real frame and the new one, by
// gathering: for each output pixel q, each of its block's two candidate
// motions v (foreground, background) names the new frame's pixel
// x = q - v/2 that would be at q at the midpoint. A candidate holds when the
// motion at x agrees with v; of two that hold the nearer depth wins. The
// new frame is read at q - m/2 and the previous one at q + m/2 (m the motion
// at x) and the two are averaged when they agree; when not, the previous
// frame's sample was covered there and the new frame's is kept. A pixel no
// candidate holds for was covered in the new frame: it comes from the
// previous frame along the background motion. A reset, a missing history
// or a scene change gives the new frame.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D r_current;
layout(set = 0, binding = 1) uniform texture2D r_previous;
layout(set = 0, binding = 2) uniform texture2D r_depth;
layout(set = 0, binding = 3) uniform texture2D r_motion;
layout(set = 0, binding = 4) uniform texture2D r_flow;
layout(set = 0, binding = 5) uniform texture2D r_blockMotion;
layout(set = 0, binding = 6) uniform utexture2D r_sceneChange;
layout(set = 0, binding = 7) uniform sampler s_LinearClamp;
layout(set = 0, binding = 8) uniform writeonly image2D rw_output;
layout(set = 0, binding = 9) uniform Constants {
    ivec4 rect; // left, top, width, height
    ivec2 displaySize;
    ivec2 renderSize;
    vec2 motionToDisplay;
    vec2 displayToRender;
    uint newFrameOnly;
    uint sceneChangeBlocks; // unmatched blocks from which the scene changed
} cb;

#include "framegen_motion.glsl"

vec4 Sample(texture2D image, vec2 at) {
    const vec2 inside = clamp(at, vec2(0.5), vec2(cb.displaySize) - 0.5);
    return textureLod(sampler2D(image, s_LinearClamp), inside / vec2(textureSize(image, 0)), 0.0);
}

// Whether the new frame's pixel under candidate v moves with v; its
// motion in `m`.
bool Holds(vec2 q, vec2 v, out vec2 m) {
    m = MotionAt(q - 0.5 * v);
    return length(m - v) <= 1.0 + 0.125 * length(v);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, cb.rect.zw))) {
        return;
    }
    const ivec2 pixel = cb.rect.xy + p;
    const vec2 q = vec2(pixel) + 0.5;
    if (cb.newFrameOnly != 0u || texelFetch(r_sceneChange, ivec2(0), 0).r >= cb.sceneChangeBlocks) {
        imageStore(rw_output, pixel, texelFetch(r_current, pixel, 0));
        return;
    }
    const vec4 candidates = texelFetch(r_blockMotion, pixel / 8, 0);
    vec2 m = vec2(0.0);
    bool found = Holds(q, candidates.xy, m);
    if (distance(candidates.xy, candidates.zw) > 0.5) {
        vec2 other;
        if (Holds(q, candidates.zw, other) &&
            (!found || DepthAt(q - 0.5 * other) < DepthAt(q - 0.5 * m))) {
            m = other;
            found = true;
        }
    }
    vec4 color;
    if (found) {
        const vec4 current = Sample(r_current, q - 0.5 * m);
        const vec4 previous = Sample(r_previous, q + 0.5 * m);
        const vec4 diff = abs(current - previous);
        const bool agree = max(max(diff.r, diff.g), diff.b) < 0.125;
        color = agree ? 0.5 * (current + previous) : current;
    } else {
        color = Sample(r_previous, q + 0.5 * candidates.zw);
    }
    imageStore(rw_output, pixel, color);
}

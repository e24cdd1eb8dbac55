#version 450
// The frame halfway between the previous real frame and the new one, by
// gathering, one invocation per 2x2 pixels: for the pixels' centre q, each
// of its block's two candidate
// motions v (foreground, background) names the new frame's pixel
// x = q - v/2 that would be at q at the midpoint. A candidate holds when the
// motion at x agrees with v; the foreground wins when both hold (the block's
// depth ordered them). The new frame is read at q - m/2 and the previous
// one at q + m/2 (m the motion at x), to the nearest pixel, and the two are
// averaged when they agree; when not, the previous frame's sample was
// covered there and the new frame's is kept. A pixel no candidate holds
// for was covered in the new frame: it comes from the previous frame along
// the background motion. A reset, a missing history or a scene change (the
// motion field marks it) gives the new frame.
//
// The software rasteriser runs every branch of a shader for all pixels, so
// the pass reads the same few texels whatever the case, and the choice of
// motion is made once for 2x2 pixels.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D r_current;
layout(set = 0, binding = 1) uniform texture2D r_previous;
layout(set = 0, binding = 2) uniform texture2D r_motion;
layout(set = 0, binding = 3) uniform texture2D r_flow;
layout(set = 0, binding = 4) uniform texture2D r_blockMotion;
layout(set = 0, binding = 5) uniform writeonly image2D rw_output;
layout(set = 0, binding = 6) uniform Constants {
    ivec4 rect; // left, top, width, height
    ivec2 displaySize;
    ivec2 renderSize;
    vec2 motionToDisplay;
    vec2 displayToRender;
    uint newFrameOnly;
} cb;

#include "framegen_motion.glsl"

vec4 Read(texture2D image, vec2 at) {
    return texelFetch(image, clamp(ivec2(floor(at)), ivec2(0), cb.displaySize - 1), 0);
}

// Whether the new frame's pixel under candidate v moves with v; its
// motion in `m`.
bool Holds(vec2 q, vec2 v, out vec2 m) {
    m = MotionAt(q - 0.5 * v);
    return length(m - v) <= 1.0 + 0.125 * length(v);
}

void main() {
    const ivec2 quad = ivec2(gl_GlobalInvocationID.xy) * 2;
    if (any(greaterThanEqual(quad, cb.rect.zw))) {
        return;
    }
    const ivec2 origin = cb.rect.xy + quad;
    const vec2 centre = vec2(origin) + 1.0;
    const vec4 candidates = texelFetch(r_blockMotion, origin / 8, 0);
    vec2 near, far;
    const bool holdsNear = Holds(centre, candidates.xy, near);
    const bool holdsFar = Holds(centre, candidates.zw, far);
    const bool newFrame = cb.newFrameOnly != 0u || candidates.x >= kSceneChangeMark;
    const bool covered = !holdsNear && !holdsFar;
    const vec2 m = newFrame ? vec2(0.0) : holdsNear ? near : holdsFar ? far : candidates.zw;
    for (int i = 0; i < 4; ++i) {
        const ivec2 pixel = origin + ivec2(i & 1, i >> 1);
        const vec2 q = vec2(pixel) + 0.5;
        const vec4 current = Read(r_current, q - 0.5 * m);
        const vec4 previous = Read(r_previous, q + 0.5 * m);
        const vec4 diff = abs(current - previous);
        const bool agree = max(max(diff.r, diff.g), diff.b) < 0.125;
        const vec4 color = newFrame ? current
                           : covered ? previous
                           : agree   ? 0.5 * (current + previous)
                                     : current;
        if (all(lessThan(pixel - cb.rect.xy, cb.rect.zw))) {
            imageStore(rw_output, pixel, color);
        }
    }
}

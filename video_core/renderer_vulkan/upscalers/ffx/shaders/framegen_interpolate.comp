#version 450
// The frame halfway between the previous real frame and the new one, by
// gathering, one invocation per 4x4 pixels. For the centre q of each 2x2, each
// of its block's two candidate motions v (foreground, background) names the
// new frame's pixel x = q - v/2 that would be at q at the midpoint. A
// candidate holds when the motion at x (for the background's, the nearest
// surface's around x) agrees with v; the foreground wins
// when both hold (the block's depth ordered them). The pixels take the new
// frame at q - m/2 (m the motion at x), to the nearest pixel. Pixels no
// candidate holds for were covered in the new frame: they take the previous
// frame at q + b/2, b the background's motion. A reset, a missing history
// or a scene change (the motion field marks it) gives the new frame.
//
// The software rasteriser runs every branch of a shader for all pixels, so
// the pass reads one texel a pixel whatever the case (both frames sit in
// one image), the choice of motion is made once for 2x2 pixels, and the
// flow (16-pixel blocks) is looked up once for 4x4.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D r_frames; // the two frames side by side
layout(set = 0, binding = 1) uniform texture2D r_motion;
layout(set = 0, binding = 2) uniform texture2D r_flow;
layout(set = 0, binding = 3) uniform texture2D r_blockMotion;
layout(set = 0, binding = 4) uniform writeonly image2D rw_output;
layout(set = 0, binding = 6) uniform texture2D r_depth; // the new frame's, at render size
layout(set = 0, binding = 5) uniform Constants {
    ivec4 rect; // left, top, width, height
    ivec2 displaySize;
    ivec2 renderSize;
    vec2 motionToDisplay;
    vec2 displayToRender;
    int currentOffset; // x of the new frame in r_frames
    int previousOffset;
    uint newFrameOnly;
} cb;

#include "framegen_motion.glsl"

vec4 Read(int offset, vec2 at) {
    const ivec2 texel = clamp(ivec2(floor(at)), ivec2(0), cb.displaySize - 1);
    return texelFetch(r_frames, texel + ivec2(offset, 0), 0);
}

// Whether the new frame's pixel under candidate v moves with v (its game
// motion, or the flow `flow` where it has none); its motion in `m`. The
// background's candidate takes the nearest surface's motion around the
// pixel, so that it does not carry a blended foreground edge along.
bool Holds(vec2 q, vec2 v, vec2 flow, bool background, out vec2 m) {
    const vec2 at = q - 0.5 * v;
    const vec2 game = background ? GameMotionAt(at) : GameMotionOf(RenderPixel(at));
    m = game != vec2(0.0) ? game : flow;
    return length(m - v) <= 1.0 + 0.125 * length(v);
}

void main() {
    // 4x4 pixels: one block's candidates and the flow they point at, then
    // a choice for each 2x2 of them.
    const ivec2 group = ivec2(gl_GlobalInvocationID.xy) * 4;
    if (any(greaterThanEqual(group, cb.rect.zw))) {
        return;
    }
    const ivec2 groupOrigin = cb.rect.xy + group;
    const vec2 groupCentre = vec2(groupOrigin) + 2.0;
    const vec4 candidates = texelFetch(r_blockMotion, ivec2(groupCentre) / 8, 0);
    const vec2 nearFlow = FlowAt(groupCentre - 0.5 * candidates.xy);
    const vec2 farFlow = FlowAt(groupCentre - 0.5 * candidates.zw);
    const bool newFrame = cb.newFrameOnly != 0u || candidates.x >= kSceneChangeMark;
    for (int k = 0; k < 4; ++k) {
        const ivec2 origin = groupOrigin + 2 * ivec2(k & 1, k >> 1);
        const vec2 centre = vec2(origin) + 1.0;
        vec2 near, far;
        const bool holdsNear = Holds(centre, candidates.xy, nearFlow, false, near);
        const bool holdsFar = Holds(centre, candidates.zw, farFlow, true, far);
        const bool covered = !newFrame && !holdsNear && !holdsFar;
        // The new frame moved back by half its motion, or where it covers
        // the pixel the previous frame moved on by half the background's.
        const vec2 m = newFrame ? vec2(0.0) : holdsNear ? near : holdsFar ? far : candidates.zw;
        const int offset = covered ? cb.previousOffset : cb.currentOffset;
        const float toward = covered ? 0.5 : -0.5;
        for (int i = 0; i < 4; ++i) {
            const ivec2 pixel = origin + ivec2(i & 1, i >> 1);
            const vec4 color = Read(offset, vec2(pixel) + 0.5 + toward * m);
            if (all(lessThan(pixel - cb.rect.xy, cb.rect.zw))) {
                imageStore(rw_output, pixel, color);
            }
        }
    }
}

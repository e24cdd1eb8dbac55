#version 450
// The frame halfway between the previous real frame and the new one, by
// gathering, one invocation per 4x4 pixels. For the centre q of each 2x2, each
// of its block's two candidate motions v (foreground, background) names the
// new frame's pixel x = q - v/2 that would be at q at the midpoint. A
// candidate holds when the motion at x agrees with v (for the background's,
// the nearest surface's around the x of the 4x4 pixels); the foreground
// wins when both hold (the block's depth ordered them). The pixels take the new
// frame at q - m/2 (m the motion at x), to the nearest pixel. Pixels no
// candidate holds for were covered in the new frame: they take the previous
// frame at q + b/2, b the background's motion. A reset, a missing history
// or a scene change (the motion field marks it) gives the new frame.
//
// The software rasteriser runs every branch of a shader for all pixels, so
// the pass reads one texel a pixel whatever the case (both frames sit in
// one image), the choice of motion is made once for 2x2 pixels, and the
// flow (16-pixel blocks) and the background's surface are looked up once
// for 4x4.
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

// The frame at `offset` at pixel + shift, clamped into the display.
vec4 Read(int offset, ivec2 pixel, ivec2 shift) {
    const ivec2 texel = clamp(pixel + shift, ivec2(0), cb.displaySize - 1);
    return texelFetch(r_frames, texel + ivec2(offset, 0), 0);
}

// Whether candidate v holds: the new frame's pixel under it moves with it,
// `game` being that pixel's game motion, the flow `flow` standing in where
// it has none; the motion taken in `m`.
bool Holds(vec2 v, vec2 game, vec2 flow, out vec2 m) {
    m = game != vec2(0.0) ? game : flow;
    return length(m - v) <= 1.0 + 0.125 * length(v);
}

// The game's motion of the nearest surface under the background
// candidate's pixels of the 4x4 (`at`: that of the first 2x2), among the
// render pixels at the nine corners 1 and 3 pixels around: an upscaled edge
// blends the foreground into display pixels whose own render pixel (up to
// a pixel and the jitter away) holds the background, and those must not
// move with the background, or the foreground's colour is carried along
// with it. Any surface two pixels across within the 4x4 and a pixel around
// it covers one of the corners: 9 reads for the four 2x2 instead of 20.
vec2 BackgroundMotionAround(vec2 at) {
    ivec2 nearest = RenderPixel(at - 1.0);
    float nearestDepth = texelFetch(r_depth, nearest, 0).r;
    for (int i = 1; i < 9; ++i) {
        const ivec2 r = RenderPixel(at + vec2(2 * (i % 3) - 1, 2 * (i / 3) - 1));
        const float depth = texelFetch(r_depth, r, 0).r;
        if (depth < nearestDepth) {
            nearestDepth = depth;
            nearest = r;
        }
    }
    return GameMotionOf(nearest);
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
    vec2 far;
    const bool holdsFar = Holds(candidates.zw,
                                BackgroundMotionAround(vec2(groupOrigin) + 1.0 - 0.5 * candidates.zw),
                                farFlow, far);
    for (int k = 0; k < 4; ++k) {
        const ivec2 origin = groupOrigin + 2 * ivec2(k & 1, k >> 1);
        const vec2 centre = vec2(origin) + 1.0;
        const vec2 nearGame = GameMotionOf(RenderPixel(centre - 0.5 * candidates.xy));
        vec2 near;
        const bool holdsNear = Holds(candidates.xy, nearGame, nearFlow, near);
        const bool covered = !newFrame && !holdsNear && !holdsFar;
        // The new frame moved back by half its motion, or where it covers
        // the pixel the previous frame moved on by half the background's.
        const vec2 m = newFrame ? vec2(0.0) : holdsNear ? near : holdsFar ? far : candidates.zw;
        const int offset = covered ? cb.previousOffset : cb.currentOffset;
        // Each pixel's centre moved by that, to the nearest pixel.
        const ivec2 shift = ivec2(floor(0.5 + (covered ? 0.5 : -0.5) * m));
        for (int i = 0; i < 4; ++i) {
            const ivec2 pixel = origin + ivec2(i & 1, i >> 1);
            const vec4 color = Read(offset, pixel, shift);
            if (all(lessThan(pixel - cb.rect.xy, cb.rect.zw))) {
                imageStore(rw_output, pixel, color);
            }
        }
    }
}

#version 450
// Per render pixel: the nearest depth of its 3x3 neighbourhood and the motion
// of that texel, so that edges of near objects carry their own motion; the
// nearest depth is also scattered to the pixel's previous position.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 32, local_size_y = 8) in;
#include "params.glsl"

layout(set = 0, binding = 0) uniform sampler2D depthTex;
layout(set = 0, binding = 1) uniform sampler2D motionTex;
layout(set = 0, binding = 2, r32f) uniform writeonly image2D dilatedDepth;
layout(set = 0, binding = 3, rg16f) uniform writeonly image2D dilatedMotion;
layout(set = 0, binding = 4, r32ui) uniform uimage2D prevNearestDepth;

// Fixed per context: a branch on a push constant would cost both atomics on
// a device that runs both sides.
layout(constant_id = 0) const bool kInverted = false;

bool Nearer(float a, float b, bool inverted) {
    return inverted ? a > b : a < b;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, pc.renderSize))) {
        return;
    }
    const bool inverted = kInverted;
    // The centre first, so that it wins ties.
    float best = texelFetch(depthTex, p, 0).r;
    ivec2 bestAt = p;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            if (x == 0 && y == 0) {
                continue;
            }
            const ivec2 q = clamp(p + ivec2(x, y), ivec2(0), pc.renderSize - 1);
            const float d = texelFetch(depthTex, q, 0).r;
            if (Nearer(d, best, inverted)) {
                best = d;
                bestAt = q;
            }
        }
    }
    const vec2 motion = texelFetch(motionTex, bestAt, 0).rg * pc.mvScale + pc.mvBias;
    imageStore(dilatedDepth, p, vec4(best));
    imageStore(dilatedMotion, p, vec4(motion, 0.0, 0.0));
    const ivec2 prev = ivec2(floor(vec2(p) + 0.5 + motion));
    if (all(greaterThanEqual(prev, ivec2(0))) && all(lessThan(prev, pc.renderSize))) {
        const uint bits = floatBitsToUint(max(best, 0.0));
        if (inverted) {
            imageAtomicMax(prevNearestDepth, prev, bits);
        } else {
            imageAtomicMin(prevNearestDepth, prev, bits);
        }
    }
}

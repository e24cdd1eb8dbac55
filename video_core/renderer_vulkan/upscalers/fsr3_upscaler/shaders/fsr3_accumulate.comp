#version 450
// Per output pixel: reconstructs the jittered current frame at output size,
// reprojects the previous result by the dilated motion, drops it where the
// pixel was hidden behind a nearer surface in the previous frame, clamps it
// to the current neighbourhood and accumulates. Alpha of the history keeps
// the accumulated sample weight.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 32, local_size_y = 8) in;
#include "params.glsl"

layout(set = 0, binding = 0) uniform sampler2D colorTex;
layout(set = 0, binding = 1) uniform sampler2D reactiveTex;
layout(set = 0, binding = 2, rg16f) uniform readonly image2D dilatedMotion;
layout(set = 0, binding = 3) uniform sampler2D historyTex; // bilinear, clamped
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D historyOut;
layout(set = 0, binding = 5) uniform writeonly image2D outputImg;
layout(set = 0, binding = 6, r32f) uniform readonly image2D dilatedDepth;
layout(set = 0, binding = 7) uniform usampler2D prevNearestDepth; // gathered

// Fixed per pipeline: a reactive mask is read, the output is written here
// (no sharpening follows).
layout(constant_id = 0) const bool kReactivePresent = false;
layout(constant_id = 1) const bool kOutputHere = true;

// A nearer surface must stand clear of the pixel by a share of its distance
// (the nearest depth of a 3x3 differs a little from texel to texel on a
// slope) and by the distance a device depth step of 2^-18 spans there, which
// grows as the depth's precision falls; that part is capped at half the
// distance, so that what lies at the far plane can still be uncovered.
const float kSeparation = 0.03;
const float kDepthStep = 1.0 / 262144.0;

// Distance from the camera: the view distance where the camera planes are
// known, otherwise the device depth counted from the near plane.
float Distance(float depth) {
    if (pc.invDistance == vec2(0.0)) {
        return (pc.flags & kDepthInverted) != 0u ? 1.0 - depth : depth;
    }
    return 1.0 / max(pc.invDistance.x + pc.invDistance.y * depth, 1e-30);
}

// True where every texel of the previous position's bilinear footprint in
// the reconstructed previous nearest depth holds a surface nearer than this
// pixel's nearest depth: the pixel was hidden there, and its history belongs
// to that surface. A texel nothing landed on counts as the far plane.
bool WasHidden(vec2 prevRender, float depth) {
    const bool inverted = (pc.flags & kDepthInverted) != 0u;
    const float here = Distance(depth);
    const float step = inverted ? kDepthStep : -kDepthStep;
    const float stepSpan = min(abs(here - Distance(depth + step)), 0.5 * here);
    const float tolerance = kSeparation * here + stepSpan;
    const uint nothing = inverted ? 0u : 0xFFFFFFFFu;
    const vec2 at = prevRender - 0.5;
    const ivec2 base = ivec2(floor(at));
    const vec2 f = at - vec2(base);
    // One gather reads the footprint: texels base + (0, 1), (1, 1), (1, 0),
    // (0, 0) in its four components. Texels it clamps lie outside and are
    // left out below.
    const vec2 size = vec2(textureSize(prevNearestDepth, 0));
    const uvec4 texels = textureGather(prevNearestDepth, (vec2(base) + 1.0) / size, 0);
    bool any_texel = false;
    bool seen = false;
    for (int y = 0; y <= 1; ++y) {
        for (int x = 0; x <= 1; ++x) {
            const ivec2 q = base + ivec2(x, y);
            const float w = (x == 0 ? 1.0 - f.x : f.x) * (y == 0 ? 1.0 - f.y : f.y);
            const bool outside =
                any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, pc.renderSize));
            const uint bits = y == 0 ? (x == 0 ? texels.w : texels.z)
                                     : (x == 0 ? texels.x : texels.y);
            const bool counted = w > 0.0 && !outside;
            seen = seen || (counted && (bits == nothing ||
                                        here - Distance(uintBitsToFloat(bits)) <= tolerance));
            any_texel = any_texel || counted;
        }
    }
    return any_texel && !seen;
}

// Catmull-Rom over 4x4 texels in five bilinear taps: the middle pairs merged
// and the four corners, whose weights are small, left out (renormalised).
vec4 SampleCatmullRom(vec2 pos, vec2 texSize) {
    const vec2 centre = floor(pos - 0.5) + 0.5;
    const vec2 f = pos - centre;
    const vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    const vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    const vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    const vec2 w3 = f * f * (-0.5 + 0.5 * f);
    const vec2 w12 = w1 + w2;
    const vec2 t0 = (centre - 1.0) / texSize;
    const vec2 t3 = (centre + 2.0) / texSize;
    const vec2 t12 = (centre + w2 / w12) / texSize;
    const float wc = w12.x * w12.y;
    const float wl = w0.x * w12.y;
    const float wr = w3.x * w12.y;
    const float wt = w12.x * w0.y;
    const float wb = w12.x * w3.y;
    vec4 sum = textureLod(historyTex, t12, 0.0) * wc;
    sum += textureLod(historyTex, vec2(t0.x, t12.y), 0.0) * wl;
    sum += textureLod(historyTex, vec2(t3.x, t12.y), 0.0) * wr;
    sum += textureLod(historyTex, vec2(t12.x, t0.y), 0.0) * wt;
    sum += textureLod(historyTex, vec2(t12.x, t3.y), 0.0) * wb;
    return sum / (wc + wl + wr + wt + wb);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, pc.outputSize))) {
        return;
    }
    const vec2 toRender = vec2(pc.renderSize) / vec2(pc.outputSize);
    const vec2 renderPos = (vec2(p) + 0.5) * toRender;
    // Render sample i shows the scene at i + 0.5 - jitter.
    const vec2 samplePos = renderPos - 0.5 + pc.jitter;
    // The 2x2 samples around the pixel; farther ones would get no weight.
    const ivec2 base = ivec2(floor(samplePos));
    const float invExposure = 1.0 / pc.preExposure;

    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    vec3 low = vec3(1e30);
    vec3 high = vec3(-1e30);
    for (int y = 0; y <= 1; ++y) {
        for (int x = 0; x <= 1; ++x) {
            const ivec2 i = base + ivec2(x, y);
            const ivec2 at = clamp(i, ivec2(0), pc.renderSize - 1);
            const vec3 c = texelFetch(colorTex, at, 0).rgb * invExposure;
            // Distance in output pixels; the kernel spans about one of them.
            const vec2 d = (vec2(i) - samplePos) / toRender;
            // About exp(-2 d^2) near the centre, zero from 1.5 output pixels.
            const float t = max(1.0 - dot(d, d) * (1.0 / 2.25), 0.0);
            const float w = t * t * t + 1e-4;
            sum += c * w;
            weightSum += w;
            low = min(low, c);
            high = max(high, c);
        }
    }
    const vec3 current = sum / max(weightSum, 1e-6);
    const float confidence = min(weightSum, 1.0);

    float historyWeight = 0.0;
    vec3 history = vec3(0.0);
    if ((pc.flags & kDropHistory) == 0u) {
        const ivec2 renderPixel = clamp(ivec2(renderPos), ivec2(0), pc.renderSize - 1);
        const vec2 motion = imageLoad(dilatedMotion, renderPixel).xy;
        const vec2 prevPos = vec2(p) + 0.5 + motion / toRender;
        const float depth = imageLoad(dilatedDepth, renderPixel).r;
        if (all(greaterThanEqual(prevPos, vec2(0.0))) &&
            all(lessThanEqual(prevPos, vec2(pc.outputSize))) &&
            !WasHidden(renderPos + motion, depth)) {
            const vec2 texSize = vec2(textureSize(historyTex, 0));
            const vec4 previous = max(SampleCatmullRom(prevPos, texSize), vec4(0.0));
            history = previous.rgb;
            historyWeight = previous.a;
            history = clamp(history, low, high);
            if (kReactivePresent) {
                const float reactive = texelFetch(reactiveTex, renderPixel, 0).r;
                historyWeight *= 1.0 - clamp(reactive, 0.0, 1.0);
            }
        }
    }
    historyWeight = min(historyWeight, pc.maxWeight);
    const float total = historyWeight + confidence;
    const vec3 result = (history * historyWeight + current * confidence) / total;
    imageStore(historyOut, p, vec4(result, total));
    if (kOutputHere) {
        imageStore(outputImg, p, vec4(result * pc.preExposure, 1.0));
    }
}

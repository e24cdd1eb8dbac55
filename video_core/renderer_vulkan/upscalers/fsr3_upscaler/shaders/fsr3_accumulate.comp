#version 450
// Per output pixel: reconstructs the jittered current frame at output size,
// reprojects the previous result by the dilated motion, drops it where the
// pixel was hidden behind a nearer surface in the previous frame, clamps it
// to the current neighbourhood and accumulates. Alpha of the history keeps
// the accumulated sample weight.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 32, local_size_y = 8) in; // 64x16 pixels
#include "params.glsl"

layout(set = 0, binding = 0) uniform sampler2D colorTex;
layout(set = 0, binding = 1) uniform sampler2D reactiveTex;
layout(set = 0, binding = 2, rg16f) uniform readonly image2D dilatedMotion;
layout(set = 0, binding = 3, rgba16f) uniform readonly image2D historyIn;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D historyOut;
layout(set = 0, binding = 5) uniform writeonly image2D outputImg;
layout(set = 0, binding = 6, r32f) uniform readonly image2D dilatedDepth;
layout(set = 0, binding = 7, r32ui) uniform readonly uimage2D prevNearestDepth;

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

// True where the texel nearest the previous position in the reconstructed
// previous nearest depth holds a surface nearer than this pixel's nearest
// depth: the pixel was hidden there, and its history belongs to that
// surface. A texel nothing landed on counts as the far plane.
bool WasHidden(vec2 prevRender, float depth) {
    const bool inverted = (pc.flags & kDepthInverted) != 0u;
    const float here = Distance(depth);
    const float step = inverted ? kDepthStep : -kDepthStep;
    const float stepSpan = min(abs(here - Distance(depth + step)), 0.5 * here);
    const float tolerance = kSeparation * here + stepSpan;
    const uint nothing = inverted ? 0u : 0xFFFFFFFFu;
    const ivec2 q = ivec2(floor(prevRender));
    const bool inside = all(greaterThanEqual(q, ivec2(0))) && all(lessThan(q, pc.renderSize));
    const uint bits = imageLoad(prevNearestDepth, clamp(q, ivec2(0), pc.renderSize - 1)).r;
    const bool seen = bits == nothing || here - Distance(uintBitsToFloat(bits)) <= tolerance;
    return inside && !seen;
}

vec4 History(ivec2 at) {
    return imageLoad(historyIn, at);
}

// Catmull-Rom over 4x4 texels, the corners left out (renormalised): their
// weights are small. Of each side pair, whose weight is small too, the texel
// in the nearer row (column) stands for both. Texels past the edges repeat
// the edge's.
vec4 SampleCatmullRom(vec2 pos) {
    const vec2 corner = floor(pos - 0.5);
    const vec2 f = pos - (corner + 0.5);
    const vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    const vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    const vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    const vec2 w3 = f * f * (-0.5 + 0.5 * f);
    // Floored, not truncated: within half a texel of the top or left edge
    // the filter's first texel is at -1.
    const ivec2 c = ivec2(corner);
    const ivec2 last = imageSize(historyIn) - 1;
    const ivec2 t0 = clamp(c - 1, ivec2(0), last);
    const ivec2 t1 = clamp(c, ivec2(0), last);
    const ivec2 t2 = clamp(c + 1, ivec2(0), last);
    const ivec2 t3 = clamp(c + 2, ivec2(0), last);
    const ivec2 near = mix(t1, t2, greaterThan(f, vec2(0.5)));
    const vec2 w12 = w1 + w2;
    const vec4 middle = (History(t1) * w1.x + History(ivec2(t2.x, t1.y)) * w2.x) * w1.y +
                        (History(ivec2(t1.x, t2.y)) * w1.x + History(t2) * w2.x) * w2.y;
    const vec4 leftRight =
        History(ivec2(t0.x, near.y)) * w0.x + History(ivec2(t3.x, near.y)) * w3.x;
    const vec4 topBottom =
        History(ivec2(near.x, t0.y)) * w0.y + History(ivec2(near.x, t3.y)) * w3.y;
    const float total = w12.x * w12.y + (w0.x + w3.x) * w12.y + (w0.y + w3.y) * w12.x;
    return (middle + leftRight * w12.y + topBottom * w12.x) / total;
}

// One output pixel from the colour's 2x2 samples around it (c00, c10 in
// its first row) and the history at its previous position.
void Resolve(ivec2 p, vec2 toRender, ivec2 base, vec2 samplePos, vec3 c00, vec3 c10, vec3 c01,
             vec3 c11) {
    const vec3 c[4] = vec3[4](c00, c10, c01, c11);
    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    for (int k = 0; k < 4; ++k) {
        const ivec2 i = base + ivec2(k & 1, k >> 1);
        // Distance in output pixels; the kernel spans about one of them.
        const vec2 d = (vec2(i) - samplePos) / toRender;
        // About exp(-2 d^2) near the centre, zero from 1.5 output pixels.
        const float t = max(1.0 - dot(d, d) * (1.0 / 2.25), 0.0);
        const float w = t * t * t + 1e-4;
        sum += c[k] * w;
        weightSum += w;
    }
    const vec3 low = min(min(c00, c10), min(c01, c11));
    const vec3 high = max(max(c00, c10), max(c01, c11));
    const vec3 current = sum / max(weightSum, 1e-6);
    const float confidence = min(weightSum, 1.0);
    const vec2 renderPos = (vec2(p) + 0.5) * toRender;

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
            const vec4 previous = max(SampleCatmullRom(prevPos), vec4(0.0));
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
    if (all(lessThan(p, pc.outputSize))) {
        imageStore(historyOut, p, vec4(result, total));
        if (kOutputHere) {
            imageStore(outputImg, p, vec4(result * pc.preExposure, 1.0));
        }
    }
}

// The colour's 3x3 texels from the block's first sample, x + 3 y, scaled
// by the exposure.
vec3 colour[9];

// Texel (x, y) of a pixel's 2x2, whose first texel is one column (row) on
// from the block's where shift.x (shift.y) holds.
vec3 Texel(int x, int y, bvec3 shiftX, bvec3 shiftY) {
    const vec3 top = mix(colour[y * 3 + x], colour[y * 3 + x + 1], shiftX);
    const vec3 bottom = mix(colour[y * 3 + x + 3], colour[y * 3 + x + 4], shiftX);
    return mix(top, bottom, shiftY);
}

void ResolveAt(ivec2 p, ivec2 base, vec2 samplePos, vec2 toRender, bvec3 shiftX, bvec3 shiftY) {
    Resolve(p, toRender, base, samplePos, Texel(0, 0, shiftX, shiftY),
            Texel(1, 0, shiftX, shiftY), Texel(0, 1, shiftX, shiftY),
            Texel(1, 1, shiftX, shiftY));
}

vec3 Colour(ivec2 at, float invExposure) {
    return texelFetch(colorTex, clamp(at, ivec2(0), pc.renderSize - 1), 0).rgb * invExposure;
}

// One output pixel from its own 2x2 colour texels.
void ResolveAlone(ivec2 p, vec2 toRender, float invExposure) {
    const vec2 samplePos = (vec2(p) + 0.5) * toRender - 0.5 + pc.jitter;
    const ivec2 base = ivec2(floor(samplePos));
    Resolve(p, toRender, base, samplePos, Colour(base, invExposure),
            Colour(base + ivec2(1, 0), invExposure), Colour(base + ivec2(0, 1), invExposure),
            Colour(base + ivec2(1, 1), invExposure));
}

// Each invocation resolves a 2x2 block of output pixels. With the output at
// least the render size the samples of the block's second column (row) lie
// at most one texel on from its first's, so 3x3 colour texels serve all four
// pixels, where each alone takes 2x2.
void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy) * 2;
    if (any(greaterThanEqual(p, pc.outputSize))) {
        return;
    }
    const vec2 toRender = vec2(pc.renderSize) / vec2(pc.outputSize);
    const float invExposure = 1.0 / pc.preExposure;
    // An output smaller than the render size: the samples lie farther
    // apart, and each pixel reads its own texels (the same for the whole
    // dispatch, so a device that skips an untaken branch pays nothing).
    if (any(greaterThan(pc.renderSize, pc.outputSize))) {
        for (int k = 0; k < 4; ++k) {
            ResolveAlone(p + ivec2(k & 1, k >> 1), toRender, invExposure);
        }
        return;
    }
    // Render sample i shows the scene at i + 0.5 - jitter.
    const vec2 first = (vec2(p) + 0.5) * toRender - 0.5 + pc.jitter;
    const vec2 second = (vec2(p) + 1.5) * toRender - 0.5 + pc.jitter;
    const ivec2 base0 = ivec2(floor(first));
    const ivec2 base1 = ivec2(floor(second));
    for (int k = 0; k < 9; ++k) {
        colour[k] = Colour(base0 + ivec2(k % 3, k / 3), invExposure);
    }
    const bvec3 shiftX = bvec3(base1.x > base0.x);
    const bvec3 shiftY = bvec3(base1.y > base0.y);
    const bvec3 no = bvec3(false);
    ResolveAt(p, base0, first, toRender, no, no);
    ResolveAt(p + ivec2(1, 0), ivec2(base1.x, base0.y), vec2(second.x, first.y), toRender, shiftX,
              no);
    ResolveAt(p + ivec2(0, 1), ivec2(base0.x, base1.y), vec2(first.x, second.y), toRender, no,
              shiftY);
    ResolveAt(p + ivec2(1, 1), base1, second, toRender, shiftX, shiftY);
}

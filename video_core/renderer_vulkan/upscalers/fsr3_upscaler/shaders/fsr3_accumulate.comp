#version 450
// Per output pixel: reconstructs the jittered current frame at output size,
// reprojects the previous result by the dilated motion, drops it where the
// pixel was hidden behind a nearer surface in the previous frame, clamps it
// to the current neighbourhood and accumulates. Alpha of the history keeps
// the accumulated sample weight.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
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
// (no sharpening follows), the output is smaller than the render size in
// either axis.
layout(constant_id = 0) const bool kReactivePresent = false;
layout(constant_id = 1) const bool kOutputHere = true;
layout(constant_id = 2) const bool kOutputBelowRender = false;
// The output is twice the render size in both axes: each 2x2 block of
// output pixels lies in one render pixel.
layout(constant_id = 3) const bool kHalfRender = false;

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

// The nearest depth a pixel's history must not lie behind: this pixel's
// distance, and how far a nearer surface must stand clear of it.
struct Nearest {
    float here;
    float tolerance;
};

Nearest NearestOf(float depth) {
    const bool inverted = (pc.flags & kDepthInverted) != 0u;
    const float here = Distance(depth);
    const float step = inverted ? kDepthStep : -kDepthStep;
    const float stepSpan = min(abs(here - Distance(depth + step)), 0.5 * here);
    return Nearest(here, kSeparation * here + stepSpan);
}

// True where the texel nearest the previous position in the reconstructed
// previous nearest depth holds a surface nearer than this pixel's nearest
// depth: the pixel was hidden there, and its history belongs to that
// surface. A texel nothing landed on counts as the far plane.
bool WasHidden(vec2 prevRender, Nearest n) {
    const uint nothing = (pc.flags & kDepthInverted) != 0u ? 0u : 0xFFFFFFFFu;
    const ivec2 q = ivec2(floor(prevRender));
    const bool inside = all(greaterThanEqual(q, ivec2(0))) && all(lessThan(q, pc.renderSize));
    const uint bits = imageLoad(prevNearestDepth, clamp(q, ivec2(0), pc.renderSize - 1)).r;
    const bool seen = bits == nothing || n.here - Distance(uintBitsToFloat(bits)) <= n.tolerance;
    return inside && !seen;
}

vec4 History(ivec2 at) {
    return imageLoad(historyIn, at);
}

// Catmull-Rom over 4x4 texels, the corners left out (renormalised): their
// weights are small. Of each side pair, whose weight is small too, the texel
// in the nearer row (column) stands for both. Texels past the edges repeat
// the edge's.
struct CatmullRom {
    vec2 w0, w1, w2, w3;
    ivec2 corner; // the texel of weight w1
    bvec2 far;    // the side pairs' nearer texel is the one of weight w2
};

CatmullRom CatmullRomAt(vec2 pos) {
    const vec2 corner = floor(pos - 0.5);
    const vec2 f = pos - (corner + 0.5);
    // Floored, not truncated: within half a texel of the top or left edge
    // the filter's first texel is at -1.
    return CatmullRom(f * (-0.5 + f * (1.0 - 0.5 * f)), 1.0 + f * f * (-2.5 + 1.5 * f),
                      f * (0.5 + f * (2.0 - 1.5 * f)), f * f * (-0.5 + 0.5 * f), ivec2(corner),
                      greaterThan(f, vec2(0.5)));
}

// The filter from the middle 2x2 texels (m10 one column on from m00) and the
// side pairs' nearer texels.
vec4 CatmullRomSum(CatmullRom k, vec4 m00, vec4 m10, vec4 m01, vec4 m11, vec4 left, vec4 right,
                   vec4 top, vec4 bottom) {
    const vec2 w12 = k.w1 + k.w2;
    const vec4 middle =
        (m00 * k.w1.x + m10 * k.w2.x) * k.w1.y + (m01 * k.w1.x + m11 * k.w2.x) * k.w2.y;
    const vec4 leftRight = left * k.w0.x + right * k.w3.x;
    const vec4 topBottom = top * k.w0.y + bottom * k.w3.y;
    const float total = w12.x * w12.y + (k.w0.x + k.w3.x) * w12.y + (k.w0.y + k.w3.y) * w12.x;
    return (middle + leftRight * w12.y + topBottom * w12.x) * (1.0 / total);
}

// History is written only within this dispatch's output, which may be
// smaller than the context's history image: texels past it hold nothing.
ivec2 ClampToHistory(ivec2 at) {
    return clamp(at, ivec2(0), min(imageSize(historyIn), pc.outputSize) - 1);
}

vec4 SampleCatmullRom(vec2 pos) {
    const CatmullRom k = CatmullRomAt(pos);
    const ivec2 t0 = ClampToHistory(k.corner - 1);
    const ivec2 t1 = ClampToHistory(k.corner);
    const ivec2 t2 = ClampToHistory(k.corner + 1);
    const ivec2 t3 = ClampToHistory(k.corner + 2);
    const ivec2 near = mix(t1, t2, k.far);
    return CatmullRomSum(k, History(t1), History(ivec2(t2.x, t1.y)), History(ivec2(t1.x, t2.y)),
                         History(t2), History(ivec2(t0.x, near.y)), History(ivec2(t3.x, near.y)),
                         History(ivec2(near.x, t0.y)), History(ivec2(near.x, t3.y)));
}

// Render pixels per output pixel and its inverse, the same for the whole
// dispatch: set once, so that no pixel divides by them.
vec2 toRender;
vec2 toOutput;

// The current frame at one output pixel, from the colour's 2x2 samples
// around it, and the range of those samples.
struct Current {
    vec3 colour;
    vec3 low;
    vec3 high;
    float confidence;
};

Current Reconstruct(ivec2 base, vec2 samplePos, vec3 c00, vec3 c10, vec3 c01, vec3 c11) {
    const vec3 c[4] = vec3[4](c00, c10, c01, c11);
    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    for (int k = 0; k < 4; ++k) {
        const ivec2 i = base + ivec2(k & 1, k >> 1);
        // Distance in output pixels; the kernel spans about one of them.
        const vec2 d = (vec2(i) - samplePos) * toOutput;
        // About exp(-2 d^2) near the centre, zero from 1.5 output pixels.
        const float t = max(1.0 - dot(d, d) * (1.0 / 2.25), 0.0);
        const float w = t * t * t + 1e-4;
        sum += c[k] * w;
        weightSum += w;
    }
    return Current(sum * (1.0 / max(weightSum, 1e-6)), min(min(c00, c10), min(c01, c11)),
                   max(max(c00, c10), max(c01, c11)), min(weightSum, 1.0));
}

// The history's weight left by the reactive mask at a render pixel.
float Unreactive(ivec2 renderPixel) {
    return kReactivePresent ? 1.0 - clamp(texelFetch(reactiveTex, renderPixel, 0).r, 0.0, 1.0)
                            : 1.0;
}

// Blends the previous result (alpha: its weight, 0 where there is none)
// into the current frame at p and stores the result.
void Accumulate(ivec2 p, Current current, vec4 previous) {
    const vec3 history = clamp(previous.rgb, current.low, current.high);
    const float historyWeight = min(previous.a, pc.maxWeight);
    const float total = historyWeight + current.confidence;
    const vec3 result =
        (history * historyWeight + current.colour * current.confidence) * (1.0 / total);
    if (all(lessThan(p, pc.outputSize))) {
        imageStore(historyOut, p, vec4(result, total));
        if (kOutputHere) {
            imageStore(outputImg, p, vec4(result * pc.preExposure, 1.0));
        }
    }
}

bool InsideOutput(vec2 pos) {
    return all(greaterThanEqual(pos, vec2(0.0))) && all(lessThanEqual(pos, vec2(pc.outputSize)));
}

// The history at output pixel p's previous position (alpha: its weight; 0
// where there is none).
vec4 HistoryOfPixel(ivec2 p) {
    if ((pc.flags & kDropHistory) != 0u) {
        return vec4(0.0);
    }
    const vec2 renderPos = (vec2(p) + 0.5) * toRender;
    const ivec2 renderPixel = clamp(ivec2(renderPos), ivec2(0), pc.renderSize - 1);
    const vec2 motion = imageLoad(dilatedMotion, renderPixel).xy;
    const vec2 prevPos = vec2(p) + 0.5 + motion * toOutput;
    const Nearest nearest = NearestOf(imageLoad(dilatedDepth, renderPixel).r);
    if (!InsideOutput(prevPos) || WasHidden(renderPos + motion, nearest)) {
        return vec4(0.0);
    }
    return max(SampleCatmullRom(prevPos), vec4(0.0)) * vec4(1.0, 1.0, 1.0, Unreactive(renderPixel));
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

// together: the pixel's history where the block's were read together.
void ResolveAt(ivec2 p, ivec2 base, vec2 samplePos, bvec3 shiftX, bvec3 shiftY, vec4 together) {
    Accumulate(p,
               Reconstruct(base, samplePos, Texel(0, 0, shiftX, shiftY),
                           Texel(1, 0, shiftX, shiftY), Texel(0, 1, shiftX, shiftY),
                           Texel(1, 1, shiftX, shiftY)),
               kHalfRender ? together : HistoryOfPixel(p));
}

vec3 Colour(ivec2 at, float invExposure) {
    return texelFetch(colorTex, clamp(at, ivec2(0), pc.renderSize - 1), 0).rgb * invExposure;
}

// One output pixel from its own 2x2 colour texels.
void ResolveAlone(ivec2 p, float invExposure) {
    const vec2 samplePos = (vec2(p) + 0.5) * toRender - 0.5 + pc.jitter;
    const ivec2 base = ivec2(floor(samplePos));
    Accumulate(p,
               Reconstruct(base, samplePos, Colour(base, invExposure),
                           Colour(base + ivec2(1, 0), invExposure),
                           Colour(base + ivec2(0, 1), invExposure),
                           Colour(base + ivec2(1, 1), invExposure)),
               HistoryOfPixel(p));
}

// The history of the 2x2 output pixels from p that share a render pixel:
// their previous positions lie one texel apart, so the 5x5 texels around
// them without the corners' serve all four filters (17 reads, where each
// alone takes 8).
void HistoryOfBlock(ivec2 p, ivec2 renderPixel, out vec4 previous[4]) {
    previous = vec4[4](vec4(0.0), vec4(0.0), vec4(0.0), vec4(0.0));
    if ((pc.flags & kDropHistory) != 0u) {
        return;
    }
    const vec2 motion = imageLoad(dilatedMotion, renderPixel).xy;
    const Nearest nearest = NearestOf(imageLoad(dilatedDepth, renderPixel).r);
    const CatmullRom k = CatmullRomAt(vec2(p) + 0.5 + motion * toOutput);
    // Middle texels (x, y) at [y * 3 + x] from the corner; the side pairs'
    // nearer texels of the two rows (columns) the block spans.
    vec4 m[9];
    for (int i = 0; i < 9; ++i) {
        m[i] = History(ClampToHistory(k.corner + ivec2(i % 3, i / 3)));
    }
    const ivec2 near = k.corner + ivec2(k.far);
    vec4 left[2], right[2], top[2], bottom[2];
    for (int i = 0; i < 2; ++i) {
        left[i] = History(ClampToHistory(ivec2(k.corner.x - 1, near.y + i)));
        right[i] = History(ClampToHistory(ivec2(k.corner.x + 3, near.y + i)));
        top[i] = History(ClampToHistory(ivec2(near.x + i, k.corner.y - 1)));
        bottom[i] = History(ClampToHistory(ivec2(near.x + i, k.corner.y + 3)));
    }
    const float unreactive = Unreactive(renderPixel);
    [[unroll]] for (int i = 0; i < 4; ++i) {
        const ivec2 o = ivec2(i & 1, i >> 1);
        const int at = o.y * 3 + o.x;
        // A pixel's side texels inside the middle 3x3 (its left one where
        // o.x is 1, its right one where o.x is 0, and so on), in its
        // nearer row (column).
        const vec4 midLeft = k.far.y ? m[o.y * 3 + 3] : m[o.y * 3];
        const vec4 midRight = k.far.y ? m[o.y * 3 + 5] : m[o.y * 3 + 2];
        const vec4 midTop = k.far.x ? m[o.x + 1] : m[o.x];
        const vec4 midBottom = k.far.x ? m[o.x + 7] : m[o.x + 6];
        const vec4 sum = CatmullRomSum(k, m[at], m[at + 1], m[at + 3], m[at + 4],
                                       o.x == 0 ? left[o.y] : midLeft,
                                       o.x == 0 ? midRight : right[o.y],
                                       o.y == 0 ? top[o.x] : midTop,
                                       o.y == 0 ? midBottom : bottom[o.x]);
        const vec2 renderPos = (vec2(p + o) + 0.5) * toRender;
        const bool seen = InsideOutput(vec2(p + o) + 0.5 + motion * toOutput) &&
                          !WasHidden(renderPos + motion, nearest);
        previous[i] = seen ? max(sum, vec4(0.0)) * vec4(1.0, 1.0, 1.0, unreactive) : vec4(0.0);
    }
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
    toRender = vec2(pc.renderSize) / vec2(pc.outputSize);
    toOutput = vec2(pc.outputSize) / vec2(pc.renderSize);
    const float invExposure = 1.0 / pc.preExposure;
    // An output smaller than the render size: the samples lie farther
    // apart, and each pixel reads its own texels.
    if (kOutputBelowRender) {
        for (int k = 0; k < 4; ++k) {
            ResolveAlone(p + ivec2(k & 1, k >> 1), invExposure);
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
    // At twice the render size the block's histories are read together;
    // otherwise each pixel's as it is resolved (fewer values live at once).
    vec4 together[4];
    if (kHalfRender) {
        HistoryOfBlock(p, clamp(p / 2, ivec2(0), pc.renderSize - 1), together);
    }
    ResolveAt(p, base0, first, no, no, together[0]);
    ResolveAt(p + ivec2(1, 0), ivec2(base1.x, base0.y), vec2(second.x, first.y), shiftX, no,
              together[1]);
    ResolveAt(p + ivec2(0, 1), ivec2(base0.x, base1.y), vec2(first.x, second.y), no, shiftY,
              together[2]);
    ResolveAt(p + ivec2(1, 1), base1, second, shiftX, shiftY, together[3]);
}

#version 450
// Per output pixel: reconstructs the jittered current frame at output size,
// reprojects the previous result by the dilated motion, clamps it to the
// current neighbourhood and accumulates. Alpha of the history keeps the
// accumulated sample weight.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "params.glsl"

layout(set = 0, binding = 0) uniform sampler2D colorTex;
layout(set = 0, binding = 1) uniform sampler2D reactiveTex;
layout(set = 0, binding = 2, rg16f) uniform readonly image2D dilatedMotion;
layout(set = 0, binding = 3) uniform sampler2D historyTex; // bilinear, clamped
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D historyOut;
layout(set = 0, binding = 5) uniform writeonly image2D outputImg;

// Catmull-Rom over 4x4 texels in nine bilinear taps (the middle pairs merged).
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
    vec4 sum = vec4(0.0);
    sum += texture(historyTex, vec2(t0.x, t0.y)) * w0.x * w0.y;
    sum += texture(historyTex, vec2(t12.x, t0.y)) * w12.x * w0.y;
    sum += texture(historyTex, vec2(t3.x, t0.y)) * w3.x * w0.y;
    sum += texture(historyTex, vec2(t0.x, t12.y)) * w0.x * w12.y;
    sum += texture(historyTex, vec2(t12.x, t12.y)) * w12.x * w12.y;
    sum += texture(historyTex, vec2(t3.x, t12.y)) * w3.x * w12.y;
    sum += texture(historyTex, vec2(t0.x, t3.y)) * w0.x * w3.y;
    sum += texture(historyTex, vec2(t12.x, t3.y)) * w12.x * w3.y;
    sum += texture(historyTex, vec2(t3.x, t3.y)) * w3.x * w3.y;
    return sum;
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
    const ivec2 nearest = ivec2(floor(samplePos + 0.5));
    const float invExposure = 1.0 / pc.preExposure;

    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    vec3 low = vec3(1e30);
    vec3 high = vec3(-1e30);
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 i = nearest + ivec2(x, y);
            const ivec2 at = clamp(i, ivec2(0), pc.renderSize - 1);
            const vec3 c = texelFetch(colorTex, at, 0).rgb * invExposure;
            // Distance in output pixels; the kernel spans about one of them.
            const vec2 d = (vec2(i) - samplePos) / toRender;
            const float w = exp(-2.0 * dot(d, d));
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
        if (all(greaterThanEqual(prevPos, vec2(0.0))) &&
            all(lessThanEqual(prevPos, vec2(pc.outputSize)))) {
            const vec2 texSize = vec2(textureSize(historyTex, 0));
            history = max(SampleCatmullRom(prevPos, texSize).rgb, vec3(0.0));
            historyWeight = texture(historyTex, prevPos / texSize).a;
            history = clamp(history, low, high);
            if ((pc.flags & kHasReactive) != 0u) {
                const float reactive = texelFetch(reactiveTex, renderPixel, 0).r;
                historyWeight *= 1.0 - clamp(reactive, 0.0, 1.0);
            }
        }
    }
    historyWeight = min(historyWeight, pc.maxWeight);
    const float total = historyWeight + confidence;
    const vec3 result = (history * historyWeight + current * confidence) / total;
    imageStore(historyOut, p, vec4(result, total));
    if ((pc.flags & kWriteOutput) != 0u) {
        imageStore(outputImg, p, vec4(result * pc.preExposure, 1.0));
    }
}

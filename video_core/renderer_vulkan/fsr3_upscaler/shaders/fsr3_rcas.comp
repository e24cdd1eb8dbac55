#version 450
// Robust contrast-adaptive sharpening of the accumulated result into the
// output: the centre gets a negative lobe of its four neighbours, limited so
// that it cannot leave their range. Colours above 1 are scaled into 0..1 first.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "params.glsl"

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D resolved;
layout(set = 0, binding = 1) uniform writeonly image2D outputImg;

const float kLobeLimit = 0.25 - 1.0 / 16.0;

vec3 At(ivec2 p) {
    return imageLoad(resolved, clamp(p, ivec2(0), pc.outputSize - 1)).rgb;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, pc.outputSize))) {
        return;
    }
    vec3 e = At(p);
    vec3 b = At(p + ivec2(0, -1));
    vec3 d = At(p + ivec2(-1, 0));
    vec3 f = At(p + ivec2(1, 0));
    vec3 h = At(p + ivec2(0, 1));
    const vec3 peak = max(max(max(b, d), max(f, h)), e);
    const float scale = max(1.0, max(peak.r, max(peak.g, peak.b)));
    e /= scale;
    b /= scale;
    d /= scale;
    f /= scale;
    h /= scale;
    const vec3 mn4 = min(min(b, d), min(f, h));
    const vec3 mx4 = max(max(b, d), max(f, h));
    const vec3 hitMin = min(mn4, e) / max(4.0 * mx4, vec3(1e-6));
    const vec3 hitMax = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, vec3(-1e-6));
    const vec3 lobeRGB = max(-hitMin, hitMax);
    const float lobe =
        max(-kLobeLimit, min(max(lobeRGB.r, max(lobeRGB.g, lobeRGB.b)), 0.0)) * pc.sharpness;
    const vec3 c = (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
    imageStore(outputImg, p, vec4(c * scale * pc.preExposure, 1.0));
}

#version 450
// Robust contrast-adaptive sharpening of the accumulated result into the
// output, FSR 1's filter (rcas.glsl). Colours above 1 are scaled into 0..1
// first.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "params.glsl"
#include "video_core/renderer_vulkan/host_shaders_shared/rcas.glsl"

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D resolved;
layout(set = 0, binding = 1) uniform writeonly image2D outputImg;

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
    const vec3 c = RcasFilter(b, d, e, f, h, pc.sharpness);
    imageStore(outputImg, p, vec4(c * scale * pc.preExposure, 1.0));
}

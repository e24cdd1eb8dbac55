#version 450
// Robust contrast-adaptive sharpening of the accumulated result into the
// output, FSR 1's filter (rcas.glsl). Colours above 1 are scaled into 0..1
// first.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 32, local_size_y = 8) in; // 64x16 pixels
#include "params.glsl"
#include "video_core/renderer_vulkan/host_shaders_shared/rcas.glsl"

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D resolved;
layout(set = 0, binding = 1) uniform writeonly image2D outputImg;

vec3 At(ivec2 p) {
    return imageLoad(resolved, clamp(p, ivec2(0), pc.outputSize - 1)).rgb;
}

void Sharpen(ivec2 p, vec3 b, vec3 d, vec3 e, vec3 f, vec3 h) {
    if (any(greaterThanEqual(p, pc.outputSize))) {
        return;
    }
    const vec3 peak = max(max(max(b, d), max(f, h)), e);
    const float scale = max(1.0, max(peak.r, max(peak.g, peak.b)));
    const float inv = 1.0 / scale;
    const vec3 c = RcasFilter(b * inv, d * inv, e * inv, f * inv, h * inv, pc.sharpness);
    imageStore(outputImg, p, vec4(c * scale * pc.preExposure, 1.0));
}

// Each invocation sharpens a 2x2 block: its twelve taps serve all four
// pixels, where one pixel alone takes five.
void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy) * 2;
    if (any(greaterThanEqual(p, pc.outputSize))) {
        return;
    }
    const vec3 t0 = At(p + ivec2(0, -1));
    const vec3 t1 = At(p + ivec2(1, -1));
    const vec3 l0 = At(p + ivec2(-1, 0));
    const vec3 c00 = At(p);
    const vec3 c10 = At(p + ivec2(1, 0));
    const vec3 r0 = At(p + ivec2(2, 0));
    const vec3 l1 = At(p + ivec2(-1, 1));
    const vec3 c01 = At(p + ivec2(0, 1));
    const vec3 c11 = At(p + ivec2(1, 1));
    const vec3 r1 = At(p + ivec2(2, 1));
    const vec3 b0 = At(p + ivec2(0, 2));
    const vec3 b1 = At(p + ivec2(1, 2));
    Sharpen(p, t0, l0, c00, c10, c01);
    Sharpen(p + ivec2(1, 0), t1, c00, c10, r0, c11);
    Sharpen(p + ivec2(0, 1), c00, l1, c01, c11, b0);
    Sharpen(p + ivec2(1, 1), c10, c01, c11, r1, b1);
}

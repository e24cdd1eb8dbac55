#version 450
// Sharpening of a resolved image with FSR 1's RCAS (rcas.glsl): amounts up
// to 1 raise the RCAS strength, amounts above 1 push its result further
// from the centre. LDR writes an RGBA8 target, otherwise RGBA16F.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "video_core/renderer_vulkan/host_shaders_shared/rcas.glsl"

layout(binding = 0, rgba32f) uniform readonly image2D resolved_img;
#if LDR
layout(binding = 1, rgba8) uniform writeonly image2D result_img;
#else
layout(binding = 1, rgba16f) uniform writeonly image2D result_img;
#endif

layout(push_constant) uniform Constants {
    float strength;
} pc;

vec3 At(ivec2 p, ivec2 size) {
    return imageLoad(resolved_img, clamp(p, ivec2(0), size - 1)).rgb;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(result_img);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    const float amount = clamp(pc.strength, 0.0, 2.0);
    const vec3 e = At(p, size);
    const vec3 b = At(p + ivec2(0, -1), size);
    const vec3 d = At(p + ivec2(-1, 0), size);
    const vec3 f = At(p + ivec2(1, 0), size);
    const vec3 h = At(p + ivec2(0, 1), size);
    const vec3 peak = max(max(max(b, d), max(f, h)), e);
    const vec3 low = min(min(min(b, d), min(f, h)), e);
    const float scale = max(1.0, max(peak.r, max(peak.g, peak.b)));
    // Amount 0 and a flat neighbourhood keep the centre. One store: a
    // software device runs every branch and its stores.
    vec3 colour = e;
    if (amount != 0.0 && !all(lessThanEqual(peak - low, vec3(1e-6 * scale)))) {
        const float sharpness = exp2(-2.0 * (1.0 - min(amount, 1.0)));
        const float unit = 1.0 / scale;
        const vec3 sharpened =
            RcasFilter(b * unit, d * unit, e * unit, f * unit, h * unit, sharpness) * scale;
        colour = clamp(mix(e, sharpened, amount), vec3(0.0), vec3(scale));
    }
    imageStore(result_img, p, vec4(colour, 1.0));
}

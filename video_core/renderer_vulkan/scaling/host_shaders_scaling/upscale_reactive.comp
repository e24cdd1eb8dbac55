#version 450
// The reactive mask: where the composited scene differs from its opaque
// snapshot, the history should count less.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0, rgba16f) uniform readonly image2D opaque;
layout(binding = 1, rgba16f) uniform readonly image2D scene;
layout(binding = 2) uniform writeonly image2D reactive;

layout(push_constant) uniform Constants {
    float scale;
    float max_value;
    float threshold;
} pc;

float Largest(vec3 v) {
    return max(v.r, max(v.g, v.b));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(scene)))) {
        return;
    }
    const vec3 before = max(imageLoad(opaque, p).rgb, vec3(0.0));
    const vec3 after = max(imageLoad(scene, p).rgb, vec3(0.0));
    const float change =
        Largest(abs(after - before)) / max(max(Largest(before), Largest(after)), 0.001);
    const float value = change * pc.scale;
    const float mask = value < pc.threshold ? 0.0 : min(value, pc.max_value);
    imageStore(reactive, p, vec4(mask));
}

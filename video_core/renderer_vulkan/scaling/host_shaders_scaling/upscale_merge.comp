#version 450
// The upscaled colour written back into the game's scene colour, keeping
// the scene's alpha. Mode 1 shows the reactive mask over a darkened frame,
// mode 2 the motion vectors (blue where object motion holds).
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

// The pipeline: 0 for any mode, 1 for mode 0 only. A software device runs
// both sides of a branch even when all invocations agree, so the views
// would cost every frame.
layout(constant_id = 0) const uint kPipeline = 0u;

layout(binding = 0, rgba16f) uniform readonly image2D upscaled;
layout(binding = 1, rgba16f) uniform image2D scene;
layout(binding = 2, r8) uniform readonly image2D reactive;
layout(binding = 3) uniform texture2D motion;
layout(binding = 4) uniform texture2D objects;

layout(push_constant) uniform Constants {
    uint mode;
} pc;

// The texel of a smaller image under pixel p of the scene.
ivec2 Under(ivec2 p, ivec2 size, ivec2 scene_size) {
    return min(p * size / scene_size, size - 1);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 scene_size = imageSize(scene);
    if (any(greaterThanEqual(p, scene_size))) {
        return;
    }
    const vec4 before = imageLoad(scene, p);
    vec3 colour = imageLoad(upscaled, p).rgb;
    const uint mode = kPipeline == 0u ? pc.mode : 0u;
    if (mode == 1u) {
        const ivec2 size = imageSize(reactive);
        const float m = imageLoad(reactive, Under(p, size, scene_size)).r;
        colour = mix(colour * 0.25, vec3(4.0, 0.0, 0.0), m);
    } else if (mode == 2u) {
        const ivec2 size = textureSize(motion, 0);
        const ivec2 q = Under(p, size, scene_size);
        const vec2 mv = texelFetch(motion, q, 0).xy;
        const bool object = textureSize(objects, 0) == size && texelFetch(objects, q, 0).z > 0.99;
        const float luma = dot(min(colour, vec3(1.0)), vec3(0.3, 0.6, 0.1));
        colour = vec3(luma * 0.3) + vec3(clamp(abs(mv.x) / 8.0, 0.0, 1.0),
                                         clamp(abs(mv.y) / 8.0, 0.0, 1.0), object ? 0.6 : 0.0);
    }
    imageStore(scene, p, vec4(colour, before.a));
}

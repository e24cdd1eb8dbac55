#version 450
// Frame generation's depth and motion at render size: depth copied, motion
// kept unless a character mask marks the pixel and the object motion does
// not confirm it. Without a mask the motion is not copied: the context reads
// the game's own.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform texture2D depth_tex;
layout(binding = 1, r32f) uniform writeonly image2D depth_out;
layout(binding = 2) uniform texture2D motion_tex;
layout(binding = 3) uniform texture2D character_mask;
layout(binding = 4, rg16f) uniform writeonly image2D motion_out;
layout(binding = 5) uniform texture2D object_tex;

// Off: built for frames without a character mask, whose motion is not
// copied.
layout(constant_id = 0) const bool kMaskBranch = true;

layout(push_constant) uniform Params {
    uint use_mask;
    uint use_objects;
    float projection_z;
} params;

bool Finite(vec2 v) {
    return !any(isnan(v)) && !any(isinf(v));
}

// The object motion holds this pixel at this depth, with a usable vector.
bool ObjectConfirms(ivec2 p, float depth, vec2 motion) {
    const vec4 o = texelFetch(object_tex, p, 0);
    const float threshold = max(2e-7, (params.projection_z - depth) * 0.01);
    return o.z > 0.99 && abs(o.w - depth) < threshold && Finite(o.xy) && Finite(motion);
}

// One pixel of the pass.
void Pixel(ivec2 p) {
    const float depth = texelFetch(depth_tex, p, 0).r;
    imageStore(depth_out, p, vec4(depth));
    if (!kMaskBranch) {
        return;
    }
    vec2 motion = texelFetch(motion_tex, p, 0).xy;
    if (params.use_mask != 0u && texelFetch(character_mask, p, 0).r > 0.5) {
        if (params.use_objects == 0u || !ObjectConfirms(p, depth, motion)) {
            motion = vec2(0.0);
        }
    }
    imageStore(motion_out, p, vec4(motion, 0.0, 0.0));
}

// 2x2 pixels an invocation: the software rasteriser's cost per invocation
// is then shared by four.
void main() {
    const ivec2 origin = ivec2(gl_GlobalInvocationID.xy) * 2;
    const ivec2 size = imageSize(depth_out);
    for (int i = 0; i < 4; ++i) {
        const ivec2 p = origin + ivec2(i & 1, i >> 1);
        if (all(lessThan(p, size))) {
            Pixel(p);
        }
    }
}

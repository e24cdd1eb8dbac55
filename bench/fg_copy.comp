#version 450
// The limit of the frame-generation benchmark: one full-screen copy of an
// RGBA8 frame by a compute pass.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform texture2D source;
layout(binding = 1, rgba8) uniform writeonly image2D target;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(target)))) {
        return;
    }
    imageStore(target, p, texelFetch(source, p, 0));
}

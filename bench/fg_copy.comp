#version 450
// The frame-generation benchmark's unit: one full-screen copy.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D colorTex;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D outputImg;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(outputImg)))) {
        return;
    }
    imageStore(outputImg, p, texelFetch(colorTex, p, 0));
}

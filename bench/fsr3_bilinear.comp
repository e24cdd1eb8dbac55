#version 450
// The benchmark's limit: one bilinear upscale of the colour into the output.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D colorTex;
layout(set = 0, binding = 1) uniform writeonly image2D outputImg;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(outputImg);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    imageStore(outputImg, p, textureLod(colorTex, (vec2(p) + 0.5) / vec2(size), 0.0));
}

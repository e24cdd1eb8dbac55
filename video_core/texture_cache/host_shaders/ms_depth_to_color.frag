#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The first four depth samples of a pixel packed into its colour channels.

layout(set = 0, binding = 0) uniform texture2DMS in_tex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;

void main() {
    const ivec2 coord = ivec2(gl_FragCoord.xy);
    const int n = min(textureSamples(in_tex), 4);
    vec4 result = vec4(0.0);
    for (int s = 0; s < n; ++s) {
        result[s] = texelFetch(in_tex, coord, s).x;
    }
    out_color = result;
}

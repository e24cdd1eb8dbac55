#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Depth sample s from channel s of a packed colour texel. MSAA: the source
// is multisampled and sample s is read. FALLBACK: a channel that is exactly
// 0.0 for a sample other than 0 gives channel 0 instead.

#if MSAA
layout(set = 0, binding = 0) uniform texture2DMS color;
#else
layout(set = 0, binding = 0) uniform texture2D color;
#endif
layout(location = 0) in vec2 uv;

void main() {
    const int s = gl_SampleID;
#if MSAA
    const ivec2 coord = ivec2(uv * vec2(textureSize(color)));
    const vec4 val = texelFetch(color, coord, s);
#else
    const ivec2 coord = ivec2(uv * vec2(textureSize(color, 0)));
    const vec4 val = texelFetch(color, coord, 0);
#endif
    // Four channels: a sample past the third takes the last one.
    const float channel = val[min(s, 3)];
#if FALLBACK
    gl_FragDepth = (s == 0 || !(channel == 0.0)) ? channel : val[0];
#else
    gl_FragDepth = channel;
#endif
}

#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The source texel at the destination pixel's own coordinates; MSAA: sample
// s of a multisampled source for destination sample s. KIND: 0 float,
// 1 unsigned, 2 signed integer.

#if KIND == 1
#define OUT uvec4
#define TEX_2D utexture2D
#define TEX_2D_MS utexture2DMS
#elif KIND == 2
#define OUT ivec4
#define TEX_2D itexture2D
#define TEX_2D_MS itexture2DMS
#else
#define OUT vec4
#define TEX_2D texture2D
#define TEX_2D_MS texture2DMS
#endif

#if MSAA
layout(set = 0, binding = 0) uniform TEX_2D_MS in_tex;
#else
layout(set = 0, binding = 0) uniform TEX_2D in_tex;
#endif
layout(location = 0) in vec2 uv;
layout(location = 0) out OUT out_color;

void main() {
    const ivec2 coord = ivec2(gl_FragCoord.xy);
#if MSAA
    out_color = texelFetch(in_tex, coord, gl_SampleID);
#else
    out_color = texelFetch(in_tex, coord, 0);
#endif
}

#version 450
// Writes the nearest source depth texel as the fragment's depth. STENCIL
// also exports the source stencil as the stencil reference; BITS instead
// keeps only the fragments whose source stencil has the pushed bit, for a
// pass that writes that one stencil bit (bit 0: depth alone).
#extension GL_EXT_samplerless_texture_functions : require
#if STENCIL
#extension GL_ARB_shader_stencil_export : require
#endif
#if BITS
#extension GL_EXT_demote_to_helper_invocation : require
#endif

layout(location = 0) in vec2 uv;
layout(set = 0, binding = 0) uniform texture2D src_depth;
#if STENCIL || BITS
layout(set = 0, binding = 1) uniform utexture2D src_stencil;
#endif
#if BITS
layout(push_constant) uniform StencilBit {
    uint bit;
};
#endif

void main() {
    const ivec2 size = textureSize(src_depth, 0);
    const ivec2 coord = min(ivec2(uv * vec2(size)), size - 1);
#if BITS
    if (bit != 0u && (texelFetch(src_stencil, coord, 0).r & bit) == 0u) {
        demote;
    }
#endif
    gl_FragDepth = texelFetch(src_depth, coord, 0).r;
#if STENCIL
    gl_FragStencilRefARB = int(texelFetch(src_stencil, coord, 0).r);
#endif
}

#version 450
// The HUD onto the generated frame: pixels of the final frame that differ
// from the captured scene are the HUD; they are counted, and copied when the
// generated frame is shown. The others stay interpolated, converted to the
// display's encoding.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform texture2D final_tex;
layout(binding = 1) uniform texture2D scene_tex;
layout(binding = 2, rgba8) uniform image2D generated;
layout(binding = 3, std430) buffer Counts {
    uint changed[];
};

// Off: built for a scene and a display in one encoding, whatever
// color_spaces says.
layout(constant_id = 0) const bool kConversions = true;

layout(push_constant) uniform Params {
    float threshold;
    uint slot;
    uint write;
    uint color_spaces; // bit 0: the scene is sRGB-encoded; bit 1: the display is
} params;

vec3 Decode(vec3 c) {
    return mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, lessThanEqual(c, vec3(0.04045)));
}

vec3 Encode(vec3 c) {
    return mix(1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, 12.92 * c,
               lessThanEqual(c, vec3(0.0031308)));
}

vec3 DisplayColor(vec3 c) {
    const uint spaces = kConversions ? params.color_spaces & 3u : 0u;
    return spaces == 1u ? Decode(c) : spaces == 2u ? Encode(c) : c;
}

// Whether the pixel is HUD; it is composed as the pass's comment says.
bool Pixel(ivec2 p) {
    const vec4 final_color = texelFetch(final_tex, p, 0);
    const vec3 difference = abs(final_color.rgb - DisplayColor(texelFetch(scene_tex, p, 0).rgb));
    const float delta = max(difference.r, max(difference.g, difference.b));
    if (delta <= params.threshold) {
        const uint spaces = params.color_spaces & 3u;
        if (kConversions && params.write != 0u && (spaces == 1u || spaces == 2u)) {
            const vec4 g = imageLoad(generated, p);
            imageStore(generated, p, vec4(DisplayColor(g.rgb), g.a));
        }
        return false;
    }
    if (params.write != 0u) {
        imageStore(generated, p, final_color);
    }
    return true;
}

// 2x2 pixels an invocation, counted with one atomic: the software
// rasteriser's cost per invocation is then shared by four.
void main() {
    const ivec2 origin = ivec2(gl_GlobalInvocationID.xy) * 2;
    // The generated frame's size, which is the display's: a size query of a
    // sampled image costs the software rasteriser as much as the pass.
    const ivec2 size = imageSize(generated);
    uint hud = 0u;
    for (int i = 0; i < 4; ++i) {
        const ivec2 p = origin + ivec2(i & 1, i >> 1);
        if (all(lessThan(p, size)) && Pixel(p)) {
            ++hud;
        }
    }
    if (hud != 0u) {
        atomicAdd(changed[params.slot], hud);
    }
}

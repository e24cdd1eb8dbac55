#version 450
// The last step before the screen: the output transfer curve with the
// game's gamma, sRGB decoding of input the sampler does not decode, or the
// colour unchanged while HDR10 output is in force.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform sampler2D texSampler;

layout(push_constant) uniform settings {
    float gamma;
    uint hdr;
    uint srgb_input;
} pp;

// The decode threshold is the float of 0.0031308 x 12.92, a hair below the
// standard's 0.04045, so that decoding mirrors the encoding exactly.
float Decode(float x) {
    return x < 0.0031308 * 12.92 ? x / 12.92 : pow(max(x + 0.055, 0.0) / 1.055, 2.4);
}

float Encode(float x) {
    return x < 0.0031308 ? x * 12.92 / pp.gamma : 1.055 * pow(x, 1.0 / (3.4 - pp.gamma)) - 0.055;
}

void main() {
    const vec4 color_linear = texture(texSampler, uv);
    if (pp.hdr != 0) {
        color = color_linear;
        return;
    }
    vec3 rgb = color_linear.rgb;
    if (pp.srgb_input != 0) {
        rgb = vec3(Decode(rgb.r), Decode(rgb.g), Decode(rgb.b));
    }
    color = vec4(Encode(rgb.r), Encode(rgb.g), Encode(rgb.b), color_linear.a);
}

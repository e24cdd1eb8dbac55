#version 450
// FSR 1 in half precision: EASU (edge-adaptive upsampling, -DEASU=1) or RCAS
// (robust contrast-adaptive sharpening, -DEASU=0). Each invocation filters
// four pixels of a 16x16 tile. Taps are fetched by texel and clamped to the
// edge, like the pass's sampler. -DHALF=0 gives the same filters in 32-bit
// float, for devices whose 16-bit arithmetic is slower than their 32-bit
// (Fsr::ChoosePrecision decides).
#extension GL_GOOGLE_include_directive : require
#ifndef HALF
#define HALF 1
#endif
#if HALF
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#define hf float16_t
#define hf2 f16vec2
#define hf3 f16vec3
#else
#define hf float
#define hf2 vec2
#define hf3 vec3
#endif

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform const_buffer {
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

// Smallest normal half: keeps reciprocals of flat neighbourhoods finite.
const hf kTiny = hf(6.103515625e-05);

// Last texel of the input, set once per invocation.
ivec2 last;

hf3 Fetch(ivec2 p) {
    return hf3(texelFetch(sampler2D(InputTexture, InputSampler), clamp(p, ivec2(0), last), 0).rgb);
}

// Luma times two, as both filters weigh it.
hf Luma(hf3 c) {
    return c.b * hf(0.5) + (c.r * hf(0.5) + c.g);
}

#if EASU

// Adds one bilinear quadrant's share of the edge direction and length, from
// the plus-shaped neighbourhood a (up), b (left), c (centre), d (right),
// e (down).
void EdgeShare(inout hf2 dir, inout hf len, hf w, hf a, hf b,
               hf c, hf d, hf e) {
    const hf dirX = d - b;
    hf lenX = max(abs(d - c), abs(c - b));
    lenX = clamp(abs(dirX) / max(lenX, kTiny), hf(0.0), hf(1.0));
    dir.x += dirX * w;
    len += lenX * lenX * w;

    const hf dirY = e - a;
    hf lenY = max(abs(e - c), abs(c - a));
    lenY = clamp(abs(dirY) / max(lenY, kTiny), hf(0.0), hf(1.0));
    dir.y += dirY * w;
    len += lenY * lenY * w;
}

// One tap of the rotated, stretched Lanczos-2 approximation.
void Tap(inout hf3 aC, inout hf aW, hf2 off, hf2 dir, hf2 len2,
         hf lob, hf clp, hf3 c) {
    hf2 v = hf2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x);
    v *= len2;
    const hf d2 = min(v.x * v.x + v.y * v.y, clp);
    hf wB = hf(0.4) * d2 - hf(1.0);
    hf wA = lob * d2 - hf(1.0);
    wB *= wB;
    wA *= wA;
    wB = hf(25.0 / 16.0) * wB - hf(25.0 / 16.0 - 1.0);
    const hf w = wB * wA;
    aC += c * w;
    aW += w;
}

hf3 Filter(ivec2 ip) {
    // Position in input texels relative to texel centres; the 12 taps are
    //    b c
    //  e f g h
    //  i j k l
    //    n o
    const vec2 pp32 = vec2(ip) * uintBitsToFloat(Const0.xy) + uintBitsToFloat(Const0.zw);
    const vec2 fp32 = floor(pp32);
    const ivec2 f0 = ivec2(fp32);
    const hf2 pp = hf2(pp32 - fp32);

    const hf3 b = Fetch(f0 + ivec2(0, -1)), c = Fetch(f0 + ivec2(1, -1));
    const hf3 e = Fetch(f0 + ivec2(-1, 0)), f = Fetch(f0), g = Fetch(f0 + ivec2(1, 0)),
                  h = Fetch(f0 + ivec2(2, 0));
    const hf3 i = Fetch(f0 + ivec2(-1, 1)), j = Fetch(f0 + ivec2(0, 1)),
                  k = Fetch(f0 + ivec2(1, 1)), l = Fetch(f0 + ivec2(2, 1));
    const hf3 n = Fetch(f0 + ivec2(0, 2)), o = Fetch(f0 + ivec2(1, 2));

    const hf bL = Luma(b), cL = Luma(c), eL = Luma(e), fL = Luma(f), gL = Luma(g),
                    hL = Luma(h), iL = Luma(i), jL = Luma(j), kL = Luma(k), lL = Luma(l),
                    nL = Luma(n), oL = Luma(o);

    hf2 dir = hf2(0.0);
    hf len = hf(0.0);
    const hf one = hf(1.0);
    EdgeShare(dir, len, (one - pp.x) * (one - pp.y), bL, eL, fL, gL, jL);
    EdgeShare(dir, len, pp.x * (one - pp.y), cL, fL, gL, hL, kL);
    EdgeShare(dir, len, (one - pp.x) * pp.y, fL, iL, jL, kL, nL);
    EdgeShare(dir, len, pp.x * pp.y, gL, jL, kL, lL, oL);

    // Normalise the direction; no direction at all means horizontal.
    const hf dirR2 = dir.x * dir.x + dir.y * dir.y;
    const bool zro = dirR2 < hf(1.0 / 32768.0);
    dir = zro ? hf2(1.0, 0.0) : dir * inversesqrt(dirR2);

    len = len * hf(0.5);
    len *= len;
    const hf stretch = (dir.x * dir.x + dir.y * dir.y) / max(abs(dir.x), abs(dir.y));
    const hf2 len2 = hf2(one + (stretch - one) * len, one - hf(0.5) * len);
    const hf lob = hf(0.5) + hf((1.0 / 4.0 - 0.04) - 0.5) * len;
    const hf clp = one / lob;

    hf3 aC = hf3(0.0);
    hf aW = hf(0.0);
    Tap(aC, aW, hf2(0.0, -1.0) - pp, dir, len2, lob, clp, b);
    Tap(aC, aW, hf2(1.0, -1.0) - pp, dir, len2, lob, clp, c);
    Tap(aC, aW, hf2(-1.0, 1.0) - pp, dir, len2, lob, clp, i);
    Tap(aC, aW, hf2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
    Tap(aC, aW, hf2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
    Tap(aC, aW, hf2(-1.0, 0.0) - pp, dir, len2, lob, clp, e);
    Tap(aC, aW, hf2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
    Tap(aC, aW, hf2(2.0, 1.0) - pp, dir, len2, lob, clp, l);
    Tap(aC, aW, hf2(2.0, 0.0) - pp, dir, len2, lob, clp, h);
    Tap(aC, aW, hf2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
    Tap(aC, aW, hf2(1.0, 2.0) - pp, dir, len2, lob, clp, o);
    Tap(aC, aW, hf2(0.0, 2.0) - pp, dir, len2, lob, clp, n);

    // Anti-ringing: stay inside the 2x2 neighbourhood.
    const hf3 mn = min(min(f, g), min(j, k));
    const hf3 mx = max(max(f, g), max(j, k));
    return min(mx, max(mn, aC / aW));
}

#else

#define RCAS_F hf
#define RCAS_F3 hf3
#include "video_core/renderer_vulkan/host_shaders_shared/rcas.glsl"

hf3 Filter(ivec2 ip) {
    //    b
    //  d e f
    //    h
    const hf3 b = Fetch(ip + ivec2(0, -1)), d = Fetch(ip + ivec2(-1, 0)), e = Fetch(ip),
                  f = Fetch(ip + ivec2(1, 0)), h = Fetch(ip + ivec2(0, 1));
#if HALF
    const hf sharpness = unpackFloat2x16(Const0.y).x;
#else
    const hf sharpness = uintBitsToFloat(Const0.x);
#endif
    return RcasFilter(b, d, e, f, h, sharpness);
}

#endif

void Store(ivec2 p) {
    if (any(greaterThanEqual(p, imageSize(OutputTexture)))) {
        return;
    }
    hf3 c = Filter(p);
    if (Sample.x == 1u) {
        c *= c;
    }
    imageStore(OutputTexture, p, vec4(vec3(c), 1.0));
}

void main() {
    last = textureSize(sampler2D(InputTexture, InputSampler), 0) - 1;
    // 8x8 remap of the 64 invocations: x from bits 1..3, y from bits 3..5
    // with bit 0 taken from the index.
#if HALF
    const uint16_t a = uint16_t(gl_LocalInvocationID.x);
    const u16vec2 rmp =
        u16vec2(bitfieldExtract(uint(a), 1, 3), bitfieldInsert(bitfieldExtract(uint(a), 3, 3), uint(a), 0, 1));
#else
    const uint a = gl_LocalInvocationID.x;
    const uvec2 rmp = uvec2(bitfieldExtract(a, 1, 3), bitfieldInsert(bitfieldExtract(a, 3, 3), a, 0, 1));
#endif
    ivec2 gxy = ivec2(rmp) + ivec2(gl_WorkGroupID.xy << 4u);
    Store(gxy);
    gxy.x += 8;
    Store(gxy);
    gxy.y += 8;
    Store(gxy);
    gxy.x -= 8;
    Store(gxy);
}

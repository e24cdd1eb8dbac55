#version 450
// FSR 1 in half precision: EASU (edge-adaptive upsampling, -DEASU=1) or RCAS
// (robust contrast-adaptive sharpening, -DEASU=0). Each invocation filters
// four pixels of a 16x16 tile. Taps are fetched by texel and clamped to the
// edge, like the pass's sampler.
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require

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
const float16_t kTiny = float16_t(6.103515625e-05);

// Last texel of the input, set once per invocation.
ivec2 last;

f16vec3 Fetch(ivec2 p) {
    return f16vec3(texelFetch(sampler2D(InputTexture, InputSampler), clamp(p, ivec2(0), last), 0).rgb);
}

// Luma times two, as both filters weigh it.
float16_t Luma(f16vec3 c) {
    return c.b * float16_t(0.5) + (c.r * float16_t(0.5) + c.g);
}

#if EASU

// Adds one bilinear quadrant's share of the edge direction and length, from
// the plus-shaped neighbourhood a (up), b (left), c (centre), d (right),
// e (down).
void EdgeShare(inout f16vec2 dir, inout float16_t len, float16_t w, float16_t a, float16_t b,
               float16_t c, float16_t d, float16_t e) {
    const float16_t dirX = d - b;
    float16_t lenX = max(abs(d - c), abs(c - b));
    lenX = clamp(abs(dirX) / max(lenX, kTiny), float16_t(0.0), float16_t(1.0));
    dir.x += dirX * w;
    len += lenX * lenX * w;

    const float16_t dirY = e - a;
    float16_t lenY = max(abs(e - c), abs(c - a));
    lenY = clamp(abs(dirY) / max(lenY, kTiny), float16_t(0.0), float16_t(1.0));
    dir.y += dirY * w;
    len += lenY * lenY * w;
}

// One tap of the rotated, stretched Lanczos-2 approximation.
void Tap(inout f16vec3 aC, inout float16_t aW, f16vec2 off, f16vec2 dir, f16vec2 len2,
         float16_t lob, float16_t clp, f16vec3 c) {
    f16vec2 v = f16vec2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x);
    v *= len2;
    const float16_t d2 = min(v.x * v.x + v.y * v.y, clp);
    float16_t wB = float16_t(0.4) * d2 - float16_t(1.0);
    float16_t wA = lob * d2 - float16_t(1.0);
    wB *= wB;
    wA *= wA;
    wB = float16_t(25.0 / 16.0) * wB - float16_t(25.0 / 16.0 - 1.0);
    const float16_t w = wB * wA;
    aC += c * w;
    aW += w;
}

f16vec3 Filter(ivec2 ip) {
    // Position in input texels relative to texel centres; the 12 taps are
    //    b c
    //  e f g h
    //  i j k l
    //    n o
    const vec2 pp32 = vec2(ip) * uintBitsToFloat(Const0.xy) + uintBitsToFloat(Const0.zw);
    const vec2 fp32 = floor(pp32);
    const ivec2 f0 = ivec2(fp32);
    const f16vec2 pp = f16vec2(pp32 - fp32);

    const f16vec3 b = Fetch(f0 + ivec2(0, -1)), c = Fetch(f0 + ivec2(1, -1));
    const f16vec3 e = Fetch(f0 + ivec2(-1, 0)), f = Fetch(f0), g = Fetch(f0 + ivec2(1, 0)),
                  h = Fetch(f0 + ivec2(2, 0));
    const f16vec3 i = Fetch(f0 + ivec2(-1, 1)), j = Fetch(f0 + ivec2(0, 1)),
                  k = Fetch(f0 + ivec2(1, 1)), l = Fetch(f0 + ivec2(2, 1));
    const f16vec3 n = Fetch(f0 + ivec2(0, 2)), o = Fetch(f0 + ivec2(1, 2));

    const float16_t bL = Luma(b), cL = Luma(c), eL = Luma(e), fL = Luma(f), gL = Luma(g),
                    hL = Luma(h), iL = Luma(i), jL = Luma(j), kL = Luma(k), lL = Luma(l),
                    nL = Luma(n), oL = Luma(o);

    f16vec2 dir = f16vec2(0.0);
    float16_t len = float16_t(0.0);
    const float16_t one = float16_t(1.0);
    EdgeShare(dir, len, (one - pp.x) * (one - pp.y), bL, eL, fL, gL, jL);
    EdgeShare(dir, len, pp.x * (one - pp.y), cL, fL, gL, hL, kL);
    EdgeShare(dir, len, (one - pp.x) * pp.y, fL, iL, jL, kL, nL);
    EdgeShare(dir, len, pp.x * pp.y, gL, jL, kL, lL, oL);

    // Normalise the direction; no direction at all means horizontal.
    const float16_t dirR2 = dir.x * dir.x + dir.y * dir.y;
    const bool zro = dirR2 < float16_t(1.0 / 32768.0);
    dir = zro ? f16vec2(1.0, 0.0) : dir * inversesqrt(dirR2);

    len = len * float16_t(0.5);
    len *= len;
    const float16_t stretch = (dir.x * dir.x + dir.y * dir.y) / max(abs(dir.x), abs(dir.y));
    const f16vec2 len2 = f16vec2(one + (stretch - one) * len, one - float16_t(0.5) * len);
    const float16_t lob = float16_t(0.5) + float16_t((1.0 / 4.0 - 0.04) - 0.5) * len;
    const float16_t clp = one / lob;

    f16vec3 aC = f16vec3(0.0);
    float16_t aW = float16_t(0.0);
    Tap(aC, aW, f16vec2(0.0, -1.0) - pp, dir, len2, lob, clp, b);
    Tap(aC, aW, f16vec2(1.0, -1.0) - pp, dir, len2, lob, clp, c);
    Tap(aC, aW, f16vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, i);
    Tap(aC, aW, f16vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
    Tap(aC, aW, f16vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
    Tap(aC, aW, f16vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, e);
    Tap(aC, aW, f16vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
    Tap(aC, aW, f16vec2(2.0, 1.0) - pp, dir, len2, lob, clp, l);
    Tap(aC, aW, f16vec2(2.0, 0.0) - pp, dir, len2, lob, clp, h);
    Tap(aC, aW, f16vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
    Tap(aC, aW, f16vec2(1.0, 2.0) - pp, dir, len2, lob, clp, o);
    Tap(aC, aW, f16vec2(0.0, 2.0) - pp, dir, len2, lob, clp, n);

    // Anti-ringing: stay inside the 2x2 neighbourhood.
    const f16vec3 mn = min(min(f, g), min(j, k));
    const f16vec3 mx = max(max(f, g), max(j, k));
    return min(mx, max(mn, aC / aW));
}

#else

const float16_t kRcasLimit = float16_t(0.25 - 1.0 / 16.0);

f16vec3 Filter(ivec2 ip) {
    //    b
    //  d e f
    //    h
    const f16vec3 b = Fetch(ip + ivec2(0, -1)), d = Fetch(ip + ivec2(-1, 0)), e = Fetch(ip),
                  f = Fetch(ip + ivec2(1, 0)), h = Fetch(ip + ivec2(0, 1));
    const f16vec3 mn4 = min(min(b, d), min(f, h));
    const f16vec3 mx4 = max(max(b, d), max(f, h));
    // The lobe that keeps the ring from clipping below 0 or above 1.
    const f16vec3 hitMin = mn4 / max(float16_t(4.0) * mx4, f16vec3(kTiny));
    const f16vec3 hitMax =
        (f16vec3(1.0) - mx4) / min(float16_t(4.0) * mn4 - float16_t(4.0), f16vec3(-kTiny));
    const f16vec3 lobeRGB = max(-hitMin, hitMax);
    const float16_t sharpness = unpackFloat2x16(Const0.y).x;
    const float16_t lobe =
        max(-kRcasLimit, min(max(lobeRGB.r, max(lobeRGB.g, lobeRGB.b)), float16_t(0.0))) *
        sharpness;
    const float16_t rcpL = float16_t(1.0) / (float16_t(4.0) * lobe + float16_t(1.0));
    return (lobe * b + lobe * d + lobe * h + lobe * f + e) * rcpL;
}

#endif

void Store(ivec2 p) {
    if (any(greaterThanEqual(p, imageSize(OutputTexture)))) {
        return;
    }
    f16vec3 c = Filter(p);
    if (Sample.x == 1u) {
        c *= c;
    }
    imageStore(OutputTexture, p, vec4(vec3(c), 1.0));
}

void main() {
    last = textureSize(sampler2D(InputTexture, InputSampler), 0) - 1;
    // 8x8 remap of the 64 invocations: x from bits 1..3, y from bits 3..5
    // with bit 0 taken from the index.
    const uint16_t a = uint16_t(gl_LocalInvocationID.x);
    const u16vec2 rmp =
        u16vec2(bitfieldExtract(uint(a), 1, 3), bitfieldInsert(bitfieldExtract(uint(a), 3, 3), uint(a), 0, 1));
    ivec2 gxy = ivec2(rmp) + ivec2(gl_WorkGroupID.xy << 4u);
    Store(gxy);
    gxy.x += 8;
    Store(gxy);
    gxy.y += 8;
    Store(gxy);
    gxy.x -= 8;
    Store(gxy);
}

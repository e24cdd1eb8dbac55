#version 450
// Per render pixel: the nearest depth of its 3x3 neighbourhood and the motion
// of that texel, so that edges of near objects carry their own motion; the
// nearest depth is also scattered to the pixel's previous position.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
layout(local_size_x = 32, local_size_y = 8) in; // 128x32 pixels
#include "params.glsl"

layout(set = 0, binding = 0) uniform sampler2D depthTex; // gathered
layout(set = 0, binding = 1) uniform sampler2D motionTex;
layout(set = 0, binding = 2, r32f) uniform writeonly image2D dilatedDepth;
layout(set = 0, binding = 3, rg16f) uniform writeonly image2D dilatedMotion;
layout(set = 0, binding = 4, r32ui) uniform uimage2D prevNearestDepth;

// Fixed per context: a branch on a push constant would cost both atomics on
// a device that runs both sides.
layout(constant_id = 0) const bool kInverted = false;

bool Nearer(float a, float b, bool inverted) {
    return inverted ? a > b : a < b;
}

// The depths of the block's 6x6 neighbourhood, texel (x, y) at [y * 6 + x]
// from block - 1; texels past the render size hold the last one's, as
// clamped fetches would.
float depths[36];

void GatherDepths(ivec2 block) {
    const vec2 size = vec2(textureSize(depthTex, 0));
    [[unroll]] for (int q = 0; q < 9; ++q) {
        // A gather at the corner between four texels reads them: (0, 1),
        // (1, 1), (1, 0), (0, 0) in its four components. The sampler clamps
        // at the image's left and top edges, where the render area starts.
        const ivec2 corner = 2 * ivec2(q % 3, q / 3);
        const vec4 g = textureGather(depthTex, (vec2(block - 1 + corner) + 1.0) / size, 0);
        const int i = corner.y * 6 + corner.x;
        depths[i] = g.w;
        depths[i + 1] = g.z;
        depths[i + 6] = g.x;
        depths[i + 7] = g.y;
    }
    // Columns and rows from 2 on can lie past the render size.
    const ivec2 last = pc.renderSize - 1;
    [[unroll]] for (int k = 2; k < 6; ++k) {
        const bool past = block.x - 1 + k > last.x;
        [[unroll]] for (int j = 0; j < 6; ++j) {
            depths[j * 6 + k] = past ? depths[j * 6 + k - 1] : depths[j * 6 + k];
        }
    }
    [[unroll]] for (int k = 2; k < 6; ++k) {
        const bool past = block.y - 1 + k > last.y;
        [[unroll]] for (int j = 0; j < 6; ++j) {
            depths[k * 6 + j] = past ? depths[(k - 1) * 6 + j] : depths[k * 6 + j];
        }
    }
}

// Pixel block + offset, at offset + 1 in the 6x6.
void Dilate(ivec2 block, ivec2 offset, bool inverted) {
    const ivec2 p = block + offset;
    if (any(greaterThanEqual(p, pc.renderSize))) {
        return;
    }
    const ivec2 o = offset + 1;
    // The centre first, so that it wins ties.
    float best = depths[o.y * 6 + o.x];
    ivec2 bestAt = p;
    [[unroll]] for (int y = -1; y <= 1; ++y) {
        [[unroll]] for (int x = -1; x <= 1; ++x) {
            if (x == 0 && y == 0) {
                continue;
            }
            const float d = depths[(o.y + y) * 6 + o.x + x];
            if (Nearer(d, best, inverted)) {
                best = d;
                bestAt = clamp(p + ivec2(x, y), ivec2(0), pc.renderSize - 1);
            }
        }
    }
    const vec2 motion = texelFetch(motionTex, bestAt, 0).rg * pc.mvScale + pc.mvBias;
    imageStore(dilatedDepth, p, vec4(best));
    imageStore(dilatedMotion, p, vec4(motion, 0.0, 0.0));
    const ivec2 prev = ivec2(floor(vec2(p) + 0.5 + motion));
    if (all(greaterThanEqual(prev, ivec2(0))) && all(lessThan(prev, pc.renderSize))) {
        const uint bits = floatBitsToUint(max(best, 0.0));
        if (inverted) {
            imageAtomicMax(prevNearestDepth, prev, bits);
        } else {
            imageAtomicMin(prevNearestDepth, prev, bits);
        }
    }
}

// Each invocation dilates a 4x4 block: nine gathers read the 6x6 depths
// that serve all sixteen pixels, where one pixel alone takes nine fetches.
void main() {
    const ivec2 block = ivec2(gl_GlobalInvocationID.xy) * 4;
    if (any(greaterThanEqual(block, pc.renderSize))) {
        return;
    }
    GatherDepths(block);
    [[unroll]] for (int k = 0; k < 16; ++k) {
        Dilate(block, ivec2(k % 4, k / 4), kInverted);
    }
}

#version 450
// Block-matching optical flow between the previous and the new real frame's
// half-size luma. One invocation per 8x8 display block (4x4 luma texels):
// the offset within +-kRadius luma texels whose block in the previous luma
// differs least (mean absolute difference, a slight bias to short vectors),
// refined below a texel by a parabola through the neighbouring costs. The
// flow is in display pixels and points, like the game's motion, from a
// pixel of the new frame to where it was in the previous one. Blocks that
// match nothing well (a difference above half their own contrast) get no
// flow and are counted in texel 0 of the scene-change image. Where the game
// gives motion around a block, its zero motion is taken as standing still,
// so the block's flow is zero too: the flow only stands in for motion the
// game does not give.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D r_lumaPrevious;
layout(set = 0, binding = 1) uniform texture2D r_lumaCurrent;
layout(set = 0, binding = 2) uniform texture2D r_motion;
layout(set = 0, binding = 3, rg16f) uniform writeonly image2D rw_flow;
layout(set = 0, binding = 4, r32ui) uniform coherent uimage2D rw_sceneChange;
layout(set = 0, binding = 5) uniform Constants {
    ivec2 lumaSize;
    ivec2 blocks;
    ivec2 renderSize;
    vec2 displayToRender;
    uint valid;      // the previous luma belongs to the previous frame
    float unmatched; // least difference that leaves a block unmatched
} cb;

const int kRadius = 5;
const int kTile = 8 * 4 + 2 * kRadius;
shared float previous[kTile * kTile];

float Cost(const float block[16], ivec2 origin, ivec2 d) {
    float sum = 0.0;
    for (int y = 0; y < 4; ++y) {
        const int row = (origin.y + d.y + y) * kTile + origin.x + d.x;
        for (int x = 0; x < 4; ++x) {
            sum += abs(block[y * 4 + x] - previous[row + x]);
        }
    }
    return sum * (1.0 / 16.0);
}

float Parabola(float before, float at, float after) {
    const float curve = before - 2.0 * at + after;
    return curve > 1e-6 ? clamp(0.5 * (before - after) / curve, -0.5, 0.5) : 0.0;
}

// Whether the game gives motion at any of 3x3 points over the block and
// half of its neighbours.
bool GameMotionAround(ivec2 b) {
    const vec2 centre = vec2(b * 8 + 4);
    for (int i = 0; i < 9; ++i) {
        const vec2 at = centre + 7.0 * vec2(i % 3 - 1, i / 3 - 1);
        const ivec2 r = clamp(ivec2(at * cb.displayToRender), ivec2(0), cb.renderSize - 1);
        if (texelFetch(r_motion, r, 0).xy != vec2(0.0)) {
            return true;
        }
    }
    return false;
}

void main() {
    const ivec2 tileOrigin = ivec2(gl_WorkGroupID.xy) * 32 - kRadius;
    for (uint i = gl_LocalInvocationIndex; i < kTile * kTile; i += 64u) {
        const ivec2 t = tileOrigin + ivec2(int(i) % kTile, int(i) / kTile);
        previous[i] = texelFetch(r_lumaPrevious, clamp(t, ivec2(0), cb.lumaSize - 1), 0).r;
    }
    memoryBarrierShared();
    barrier();
    const ivec2 b = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(b, cb.blocks))) {
        return;
    }
    if (cb.valid == 0u) {
        imageStore(rw_flow, b, vec4(0.0));
        return;
    }
    float block[16];
    float mean = 0.0;
    for (int i = 0; i < 16; ++i) {
        const ivec2 t = min(b * 4 + ivec2(i & 3, i >> 2), cb.lumaSize - 1);
        block[i] = texelFetch(r_lumaCurrent, t, 0).r;
        mean += block[i] * (1.0 / 16.0);
    }
    float contrast = 0.0;
    for (int i = 0; i < 16; ++i) {
        contrast += abs(block[i] - mean) * (1.0 / 16.0);
    }
    const ivec2 origin = ivec2(gl_LocalInvocationID.xy) * 4 + kRadius;
    float best = Cost(block, origin, ivec2(0));
    float bestBiased = best;
    ivec2 bestD = ivec2(0);
    for (int dy = -kRadius; dy <= kRadius; ++dy) {
        for (int dx = -kRadius; dx <= kRadius; ++dx) {
            const float cost = Cost(block, origin, ivec2(dx, dy));
            const float biased = cost + 0.002 * float(abs(dx) + abs(dy));
            if (biased < bestBiased) {
                best = cost;
                bestBiased = biased;
                bestD = ivec2(dx, dy);
            }
        }
    }
    vec2 d = vec2(bestD);
    if (abs(bestD.x) < kRadius) {
        d.x += Parabola(Cost(block, origin, bestD - ivec2(1, 0)), best,
                        Cost(block, origin, bestD + ivec2(1, 0)));
    }
    if (abs(bestD.y) < kRadius) {
        d.y += Parabola(Cost(block, origin, bestD - ivec2(0, 1)), best,
                        Cost(block, origin, bestD + ivec2(0, 1)));
    }
    // An unmatched block (uncovered, or a new scene) has no flow to trust.
    const bool matched = best <= max(cb.unmatched, 0.5 * contrast);
    const bool flow = matched && !GameMotionAround(b);
    imageStore(rw_flow, b, vec4(flow ? 2.0 * d : vec2(0.0), 0.0, 0.0));
    if (!matched) {
        imageAtomicAdd(rw_sceneChange, ivec2(0), 1u);
    }
}

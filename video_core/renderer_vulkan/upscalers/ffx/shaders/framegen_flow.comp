#version 450
// Block-matching optical flow between the previous and the new real frame's
// half-size luma, whose new one it makes first, each invocation that of its
// own block (one bilinear read at the shared corner of 2x2 display pixels
// averages them; highlights are compressed so that HDR frames match too),
// kept for the next frame's match; the 16 texels it compares are read again
// rather than kept in shared memory. One invocation per 16x16 display block
// (8x8 luma texels, of which a staggered set of 16 is compared): a search over even offsets
// within +-kRadius luma texels on half of those 16, refined on all of them
// to the best of its neighbours and below a texel by a parabola through the
// neighbouring costs. The cost is the mean absolute difference with a slight bias to
// short vectors. The flow, in display pixels, goes to the 2x2 texels of the
// block in the flow image and points, like the game's motion, from a pixel
// of the new frame to where it was in the previous one. Blocks that match
// nothing well (a difference above half their own contrast) get no flow and
// are counted in the scene-change texel of the frame (0 or 1 by turns: the
// other is cleared for the next frame here, with no clear command between
// the frames). A block that the new frame matches exactly where it stands
// takes no search: nothing can beat it. Where the game gives
// motion around a block, its zero motion is taken as standing still, so the
// block's flow is zero too: the flow only stands in for motion the game
// does not give.
#extension GL_EXT_samplerless_texture_functions : require
// Few large blocks: small workgroups spread them over more threads.
const int kGroupX = 8;
const int kGroupY = 4;
layout(local_size_x = kGroupX, local_size_y = kGroupY) in;
layout(set = 0, binding = 0) uniform texture2D r_lumaPrevious;
layout(set = 0, binding = 1) uniform texture2D r_color;
layout(set = 0, binding = 2) uniform texture2D r_motion;
layout(set = 0, binding = 3) uniform sampler s_PointClamp;
layout(set = 0, binding = 4, rg16f) uniform writeonly image2D rw_flow;
layout(set = 0, binding = 5, r32ui) uniform coherent uimage2D rw_sceneChange;
layout(set = 0, binding = 6) uniform Constants {
    ivec2 lumaSize;
    ivec2 blocks; // of 16x16 display pixels
    ivec2 renderSize;
    vec2 displayToRender;
    uint valid;      // the previous luma belongs to the previous frame
    float unmatched; // least difference that leaves a block unmatched
    ivec2 displaySize;
    int counter; // the scene-change texel of this frame; the other is the next frame's
} cb;
layout(set = 0, binding = 7) uniform sampler s_LinearClamp;
layout(set = 0, binding = 8, r16f) uniform writeonly image2D rw_luma;

const int kRadius = 6;
const int kApron = kRadius + 2; // the refinement and the parabola reach past it
const int kTileX = kGroupX * 8 + 2 * kApron;
const int kTileY = kGroupY * 8 + 2 * kApron;
shared float previous[kTileX * kTileY];

// The compared texels of a block: a staggered half-density pattern.
ivec2 SampleAt(int i) {
    const int row = i >> 2;
    return ivec2(2 * (i & 3) + (row & 1), 2 * row + ((i >> 1) & 1));
}

// The mean absolute difference over every `step`-th compared texel.
float Cost(const float block[16], ivec2 origin, ivec2 d, int step) {
    float sum = 0.0;
    for (int i = 0; i < 16; i += step) {
        const int k = i + ((i >> 2) & (step - 1)); // staggered rows when halved
        const ivec2 t = origin + d + SampleAt(k);
        sum += abs(block[k] - previous[t.y * kTileX + t.x]);
    }
    return sum * float(step) * (1.0 / 16.0);
}

float Biased(float cost, ivec2 d) {
    return cost + 0.002 * float(abs(d.x) + abs(d.y));
}

float Parabola(float before, float at, float after) {
    const float curve = before - 2.0 * at + after;
    return curve > 1e-6 ? clamp(0.5 * (before - after) / curve, -0.5, 0.5) : 0.0;
}

// Whether the game gives motion at any of 3x3 points over the block and a
// quarter of its neighbours.
bool GameMotionAround(ivec2 b) {
    const vec2 centre = vec2(b * 16 + 8);
    for (int i = 0; i < 9; ++i) {
        const vec2 at = centre + 12.0 * vec2(i % 3 - 1, i / 3 - 1);
        const ivec2 r = clamp(ivec2(at * cb.displayToRender), ivec2(0), cb.renderSize - 1);
        if (texelFetch(r_motion, r, 0).xy != vec2(0.0)) {
            return true;
        }
    }
    return false;
}

void Store(ivec2 b, vec2 flow) {
    const ivec2 size = imageSize(rw_flow);
    for (int i = 0; i < 4; ++i) {
        const ivec2 t = b * 2 + ivec2(i & 1, i >> 1);
        if (all(lessThan(t, size))) {
            imageStore(rw_flow, t, vec4(flow, 0.0, 0.0));
        }
    }
}

// The new frame's luma at a luma texel.
float Luma(ivec2 t) {
    // Clamped into the display: the colour image may be larger.
    const vec2 corner = min(vec2(2 * t + 1), vec2(cb.displaySize) - 0.5);
    const vec3 rgb = textureLod(sampler2D(r_color, s_LinearClamp),
                                corner / vec2(textureSize(r_color, 0)), 0.0).rgb;
    const float l = max(dot(rgb, vec3(0.299, 0.587, 0.114)), 0.0);
    return 2.0 * l / (1.0 + l);
}

void main() {
    // The new luma of the block, stored and kept in half precision.
    const ivec2 b = ivec2(gl_GlobalInvocationID.xy);
    for (int i = 0; i < 64; ++i) {
        const ivec2 t = b * 8 + ivec2(i & 7, i >> 3);
        if (all(lessThan(t, cb.lumaSize))) {
            imageStore(rw_luma, t, vec4(Luma(t)));
        }
    }
    // The previous luma's tile, 2x2 texels a read (clamped at the edges).
    const ivec2 tileOrigin = ivec2(gl_WorkGroupID.xy) * ivec2(kGroupX, kGroupY) * 8 - kApron;
    const vec2 texel = 1.0 / vec2(cb.lumaSize);
    for (int i = int(gl_LocalInvocationIndex); i < kTileX * kTileY / 4; i += kGroupX * kGroupY) {
        const ivec2 pair = ivec2(i % (kTileX / 2), i / (kTileX / 2)) * 2;
        const vec4 g = textureGather(sampler2D(r_lumaPrevious, s_PointClamp),
                                     vec2(tileOrigin + pair + 1) * texel);
        const int at = pair.y * kTileX + pair.x;
        previous[at] = g.w;
        previous[at + 1] = g.z;
        previous[at + kTileX] = g.x;
        previous[at + kTileX + 1] = g.y;
    }
    memoryBarrierShared();
    barrier();
    if (b == ivec2(0)) {
        imageStore(rw_sceneChange, ivec2(1 - cb.counter, 0), uvec4(0u));
    }
    if (any(greaterThanEqual(b, cb.blocks))) {
        return;
    }
    if (cb.valid == 0u) {
        Store(b, vec2(0.0));
        return;
    }
    float block[16];
    float mean = 0.0;
    for (int i = 0; i < 16; ++i) {
        // As the luma image holds it (half precision).
        const float l = Luma(min(b * 8 + SampleAt(i), cb.lumaSize - 1));
        block[i] = unpackHalf2x16(packHalf2x16(vec2(l, 0.0))).x;
        mean += block[i] * (1.0 / 16.0);
    }
    float contrast = 0.0;
    for (int i = 0; i < 16; ++i) {
        contrast += abs(block[i] - mean) * (1.0 / 16.0);
    }
    const ivec2 origin = ivec2(gl_LocalInvocationID.xy) * 8 + kApron;
    const float unmatched = max(cb.unmatched, 0.5 * contrast);
    const bool gameMotion = GameMotionAround(b);
    // No offset costs less than an exact match where the block stands, and
    // the first one met wins a tie, so the search ends where it began. Where
    // the game gives motion the flow is not kept: a match where the block
    // stands is enough to count it matched. The search's loops end at once
    // then: a software device runs both sides of a branch, but leaves a
    // loop as soon as none of its invocations is still in it.
    const float still = Cost(block, origin, ivec2(0), 1);
    const bool settled = still == 0.0 || (gameMotion && still <= unmatched);
    const int reach = settled ? -kRadius - 2 : kRadius;
    // The coarse search compares half of the texels.
    ivec2 coarse = ivec2(0);
    float coarseBiased = Cost(block, origin, coarse, 2);
    for (int dy = -kRadius; dy <= reach; dy += 2) {
        for (int dx = -kRadius; dx <= kRadius; dx += 2) {
            const ivec2 d = ivec2(dx, dy);
            const float biased = Biased(Cost(block, origin, d, 2), d);
            if (biased < coarseBiased) {
                coarseBiased = biased;
                coarse = d;
            }
        }
    }
    ivec2 bestD = coarse;
    float best = coarse == ivec2(0) ? still : Cost(block, origin, coarse, 1);
    float bestBiased = Biased(best, coarse);
    for (int i = 0; i < (settled ? 0 : 9); ++i) {
        const ivec2 d = coarse + ivec2(i % 3 - 1, i / 3 - 1);
        if (i == 4) {
            continue;
        }
        const float cost = Cost(block, origin, d, 1);
        if (Biased(cost, d) < bestBiased) {
            best = cost;
            bestBiased = Biased(cost, d);
            bestD = d;
        }
    }
    const vec2 d = vec2(bestD) +
                   vec2(Parabola(Cost(block, origin, bestD - ivec2(1, 0), 1), best,
                                 Cost(block, origin, bestD + ivec2(1, 0), 1)),
                        Parabola(Cost(block, origin, bestD - ivec2(0, 1), 1), best,
                                 Cost(block, origin, bestD + ivec2(0, 1), 1)));
    // An unmatched block (uncovered, or a new scene) has no flow to trust.
    const bool matched = best <= unmatched;
    Store(b, matched && !gameMotion ? 2.0 * d : vec2(0.0));
    if (!matched) {
        imageAtomicAdd(rw_sceneChange, ivec2(cb.counter, 0), 1u);
    }
}

#version 450
// Per 8x8 display block, the two motions its pixels may take at the
// midpoint: that of the nearest and of the farthest surface among 29
// samples, its centre, 8 pixels along the axes and 16, 32 and 64 along the
// axes and the diagonals. A surface reaches the block at the midpoint from
// half its motion away, in any direction, so the samples reach past the
// neighbours and along the diagonals too: a moving object's trailing edge
// lies up to half its motion behind where the new frame has it (64 pixels:
// an object crossing a 5120-pixel-wide display in 40 frames). The
// interpolation tries both and checks each against the motion it names.
// Smaller depth is nearer; on equal depth the longer motion counts as the
// foreground. A scene change found by the flow marks every block.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Large workgroups: fewer of the apron's samples are taken twice.
const int kGroup = 16;
layout(local_size_x = kGroup, local_size_y = kGroup) in;
layout(set = 0, binding = 0) uniform texture2D r_depth;
layout(set = 0, binding = 1) uniform texture2D r_motion;
layout(set = 0, binding = 2) uniform texture2D r_flow;
layout(set = 0, binding = 3) uniform utexture2D r_sceneChange;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D rw_blockMotion;
layout(set = 0, binding = 5) uniform Constants {
    ivec2 displaySize;
    ivec2 renderSize;
    vec2 motionToDisplay;
    vec2 displayToRender;
    uint sceneChangeBlocks; // unmatched flow blocks from which the scene changed
    int counter; // the scene-change texel of this frame
} cb;

#include "framegen_motion.glsl"

// The first 21 samples fall on the centres of blocks up to 4 away: the workgroup takes
// those of its blocks and a 4-block apron once, into shared memory, so
// that neighbouring blocks do not read them again. A sample past the
// display is clamped into it, as the block's own would be.
const int kApron = 4;
const int kTile = kGroup + 2 * kApron;
shared vec3 centres[kTile * kTile]; // motion, depth

vec3 SampleAt(vec2 at) {
    const vec2 m = MotionAt(at);
    const ivec2 r = clamp(ivec2(at * cb.displayToRender), ivec2(0), cb.renderSize - 1);
    return vec3(m, texelFetch(r_depth, r, 0).r);
}

// The motions of the nearest and the farthest sample so far. Smaller depth
// is nearer; on equal depth the longer motion counts as the foreground.
vec2 near = vec2(0.0);
vec2 far = vec2(0.0);
vec2 nearKey = vec2(1e30, 0.0); // depth, squared length
vec2 farKey = vec2(-1e30, 0.0);

void Consider(vec3 s) {
    const vec2 m = s.xy;
    const float depth = s.z;
    const float len = dot(m, m);
    if (depth < nearKey.x || (depth == nearKey.x && len > nearKey.y)) {
        nearKey = vec2(depth, len);
        near = m;
    }
    if (depth > farKey.x || (depth == farKey.x && len < farKey.y)) {
        farKey = vec2(depth, len);
        far = m;
    }
}

vec2 Clamped(vec2 at) {
    return clamp(at, vec2(0.5), vec2(cb.displaySize) - 0.5);
}

void main() {
    const ivec2 tileOrigin = ivec2(gl_WorkGroupID.xy) * kGroup - kApron;
    for (int i = int(gl_LocalInvocationIndex); i < kTile * kTile; i += kGroup * kGroup) {
        const ivec2 block = tileOrigin + ivec2(i % kTile, i / kTile);
        centres[i] = SampleAt(Clamped(vec2(block * 8 + 4)));
    }
    memoryBarrierShared();
    barrier();
    const ivec2 b = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(b, imageSize(rw_blockMotion)))) {
        return;
    }
    const ivec2 own = ivec2(gl_LocalInvocationID.xy) + kApron;
    const ivec2 directions[8] = ivec2[](ivec2(1, 0), ivec2(-1, 0), ivec2(0, 1), ivec2(0, -1),
                                        ivec2(1, 1), ivec2(-1, -1), ivec2(1, -1), ivec2(-1, 1));
    // In this sequence, which settles ties: the centre, 8 pixels along the
    // axes (the neighbouring blocks), 16 and 32 along the axes and the
    // diagonals (2 and 4 blocks away).
    Consider(centres[own.y * kTile + own.x]);
    for (int i = 0; i < 4; ++i) {
        const ivec2 t = own + directions[i];
        Consider(centres[t.y * kTile + t.x]);
    }
    for (int i = 0; i < 16; ++i) {
        const ivec2 t = own + (i < 8 ? 2 : 4) * directions[i % 8];
        Consider(centres[t.y * kTile + t.x]);
    }
    // Past the apron: read where they fall, once a block.
    for (int i = 0; i < 8; ++i) {
        Consider(SampleAt(Clamped(vec2((b + 8 * directions[i]) * 8 + 4))));
    }
    const bool sceneChange = texelFetch(r_sceneChange, ivec2(cb.counter, 0), 0).r >= cb.sceneChangeBlocks;
    imageStore(rw_blockMotion, b, sceneChange ? vec4(kSceneChangeMark) : vec4(near, far));
}

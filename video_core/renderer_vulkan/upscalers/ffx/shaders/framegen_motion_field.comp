#version 450
// Per 8x8 display block, the two motions its pixels may take at the
// midpoint: that of the nearest and of the farthest surface among 21
// samples, its centre, 7 pixels along the axes and 16 and 32 along the
// axes and the diagonals. A surface reaches the block at the midpoint from
// half its motion away, in any direction, so the samples reach past the
// neighbours and along the diagonals too: a moving object's trailing edge
// lies up to half its motion behind where the new frame has it. The
// interpolation tries both and checks each against the motion it names.
// Smaller depth is nearer; on equal depth the longer motion counts as the
// foreground. A scene change found by the flow marks every block.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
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
} cb;

#include "framegen_motion.glsl"

void main() {
    const ivec2 b = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(b, imageSize(rw_blockMotion)))) {
        return;
    }
    const vec2 centre = vec2(b * 8 + 4);
    vec2 near = vec2(0.0);
    vec2 far = vec2(0.0);
    vec2 nearKey = vec2(1e30, 0.0); // depth, squared length
    vec2 farKey = vec2(-1e30, 0.0);
    const vec2 directions[8] = vec2[](vec2(1.0, 0.0), vec2(-1.0, 0.0), vec2(0.0, 1.0),
                                      vec2(0.0, -1.0), vec2(1.0, 1.0), vec2(-1.0, -1.0),
                                      vec2(1.0, -1.0), vec2(-1.0, 1.0));
    for (int i = 0; i < 21; ++i) {
        // The centre, 7 pixels along the axes, 16 and 32 along the axes and
        // the diagonals.
        const float reach = i < 5 ? 7.0 : i < 13 ? 16.0 : 32.0;
        const vec2 offset = i == 0 ? vec2(0.0) : reach * directions[i < 5 ? i - 1 : (i - 5) % 8];
        const vec2 at = clamp(centre + offset, vec2(0.5), vec2(cb.displaySize) - 0.5);
        const vec2 m = MotionAt(at);
        const ivec2 r = clamp(ivec2(at * cb.displayToRender), ivec2(0), cb.renderSize - 1);
        const float depth = texelFetch(r_depth, r, 0).r;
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
    const bool sceneChange = texelFetch(r_sceneChange, ivec2(0), 0).r >= cb.sceneChangeBlocks;
    imageStore(rw_blockMotion, b, sceneChange ? vec4(kSceneChangeMark) : vec4(near, far));
}

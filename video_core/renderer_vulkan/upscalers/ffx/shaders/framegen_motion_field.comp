#version 450
// Per 8x8 display block, the two motions its pixels may take at the
// midpoint: that of the nearest and of the farthest surface among 3x3
// samples spread over the block and half of its neighbours. The
// interpolation tries both. Smaller depth is nearer; on equal depth the
// longer motion counts as the foreground.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D r_depth;
layout(set = 0, binding = 1) uniform texture2D r_motion;
layout(set = 0, binding = 2) uniform texture2D r_flow;
layout(set = 0, binding = 3, rgba16f) uniform writeonly image2D rw_blockMotion;
layout(set = 0, binding = 4) uniform Constants {
    ivec2 displaySize;
    ivec2 renderSize;
    vec2 motionToDisplay;
    vec2 displayToRender;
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
    for (int i = 0; i < 9; ++i) {
        const vec2 at = clamp(centre + 7.0 * vec2(i % 3 - 1, i / 3 - 1), vec2(0.5),
                              vec2(cb.displaySize) - 0.5);
        const vec2 m = MotionAt(at);
        const float depth = DepthAt(at);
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
    imageStore(rw_blockMotion, b, vec4(near, far));
}

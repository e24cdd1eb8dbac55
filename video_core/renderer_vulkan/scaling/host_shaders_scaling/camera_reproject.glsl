// The camera reprojection shared by the motion pass and its debug overlay:
// each pixel's view-space position is rebuilt from depth, moved into the
// previous frame's view and projected; the offset to where it was is in
// render pixels.

layout(push_constant) uniform Constants {
    vec4 reproject[3];
    vec4 proj;      // P00, P11, P22, P23
    vec4 prev_proj;
    vec2 size;
    vec2 jitter;
    vec2 previous_jitter;
    uint mode;
} pc;

struct Reprojection {
    vec2 uv;
    bool sky;
    float z;
    vec2 motion;
};

Reprojection Reproject(ivec2 p, float depth) {
    Reprojection r;
    r.uv = (vec2(p) + 0.5) / pc.size;
    const vec2 scene_uv = r.uv - pc.jitter / pc.size;
    const vec2 ndc = vec2(scene_uv.x * 2.0 - 1.0, 1.0 - scene_uv.y * 2.0);
    r.sky = depth >= 1.0;
    r.z = r.sky ? 1.0 : pc.proj.w / min(depth - pc.proj.z, -1e-8);
    // With w = 0 the sky turns with the camera but does not move with it.
    const vec4 position =
        vec4(ndc.x * r.z / pc.proj.x, ndc.y * r.z / pc.proj.y, r.z, r.sky ? 0.0 : 1.0);
    const vec3 prev_view = vec3(dot(pc.reproject[0], position), dot(pc.reproject[1], position),
                                dot(pc.reproject[2], position));
    const vec2 prev_ndc =
        vec2(prev_view.x * pc.prev_proj.x, prev_view.y * pc.prev_proj.y) / max(prev_view.z, 1e-4);
    const vec2 prev_uv = vec2(prev_ndc.x * 0.5 + 0.5, 0.5 - prev_ndc.y * 0.5);
    r.motion = (prev_uv - scene_uv) * pc.size;
    return r;
}

bool OutsideTarget(ivec2 p) {
    return p.x >= int(pc.size.x) || p.y >= int(pc.size.y);
}

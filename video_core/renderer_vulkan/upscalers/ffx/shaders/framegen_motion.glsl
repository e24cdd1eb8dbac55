// The game's motion (render size) of a render pixel, in display pixels,
// pointing from the new frame to the previous one. Needs r_motion and
// cb.renderSize, cb.motionToDisplay, cb.displayToRender.
ivec2 RenderPixel(vec2 display) {
    return clamp(ivec2(display * cb.displayToRender), ivec2(0), cb.renderSize - 1);
}

vec2 GameMotionOf(ivec2 r) {
    return texelFetch(r_motion, r, 0).xy * cb.motionToDisplay;
}

// The game's motion at a display position, that of the nearest surface
// among its render pixel and the four diagonal to it (needs r_depth too):
// an upscaled edge blends the foreground into display pixels whose own
// render pixel (up to a pixel and the jitter away) holds the background,
// and those must not move with the background, or the foreground's colour
// is carried along with it. A surface two render pixels across that
// touches any of the eight around touches a diagonal one, for half the
// reads.
vec2 GameMotionAt(vec2 display) {
    const ivec2 r = RenderPixel(display);
    ivec2 nearest = r;
    float nearestDepth = texelFetch(r_depth, r, 0).r;
    for (int i = 0; i < 4; ++i) {
        const ivec2 n = clamp(r + ivec2(2 * (i & 1) - 1, (i & 2) - 1), ivec2(0), cb.renderSize - 1);
        const float depth = texelFetch(r_depth, n, 0).r;
        if (depth < nearestDepth) {
            nearestDepth = depth;
            nearest = n;
        }
    }
    return GameMotionOf(nearest);
}

// The flow of the block a display position falls in.
vec2 FlowAt(vec2 display) {
    const ivec2 block = clamp(ivec2(display) / 8, ivec2(0), textureSize(r_flow, 0) - 1);
    return texelFetch(r_flow, block, 0).xy;
}

// A display position's own motion: the game's where it gave one (not
// zero), else the optical flow's. Needs r_flow too.
vec2 MotionAt(vec2 display) {
    const vec2 game = GameMotionOf(RenderPixel(display));
    return game != vec2(0.0) ? game : FlowAt(display);
}

// A block's candidates from this value up mark a scene change: no motion
// of a frame is that long.
const float kSceneChangeMark = 32768.0;

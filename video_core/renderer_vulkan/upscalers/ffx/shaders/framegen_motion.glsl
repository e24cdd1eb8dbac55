// The game's motion (render size) of a render pixel, in display pixels,
// pointing from the new frame to the previous one. Needs r_motion and
// cb.renderSize, cb.motionToDisplay, cb.displayToRender.
ivec2 RenderPixel(vec2 display) {
    return clamp(ivec2(display * cb.displayToRender), ivec2(0), cb.renderSize - 1);
}

vec2 GameMotionOf(ivec2 r) {
    return texelFetch(r_motion, r, 0).xy * cb.motionToDisplay;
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

// The motion of a display position: the game's motion (render size, scaled
// to display pixels) and, where the game gave none (zero), the optical flow
// of its block. Both point from the new frame to the previous one. Needs
// r_motion, r_flow and cb.renderSize, cb.motionToDisplay, cb.displayToRender.
vec2 GameMotionAt(vec2 display) {
    const ivec2 r = clamp(ivec2(display * cb.displayToRender), ivec2(0), cb.renderSize - 1);
    return texelFetch(r_motion, r, 0).xy * cb.motionToDisplay;
}

// The flow of the block a display position falls in.
vec2 FlowAt(vec2 display) {
    const ivec2 block = clamp(ivec2(display) / 8, ivec2(0), textureSize(r_flow, 0) - 1);
    return texelFetch(r_flow, block, 0).xy;
}

vec2 MotionAt(vec2 display) {
    const vec2 game = GameMotionAt(display);
    return game != vec2(0.0) ? game : FlowAt(display);
}

// A block's candidates from this value up mark a scene change: no motion
// of a frame is that long.
const float kSceneChangeMark = 32768.0;

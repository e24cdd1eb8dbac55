/* The demo's G-buffer scene: besides the triangle (triangle.h) and the
 * textured rectangle (textured_rectangle.h), a square object that moves by a
 * known offset from frame to frame, drawn from a vertex and an index buffer
 * with a constant buffer of its own (the offset, its depth and its colour),
 * and the camera block among the pass's constant buffers, whose projection
 * scale shrinks each frame: the camera draws back, so the static triangle
 * and rectangle, whose vertex programs scale their corners by the same
 * projection, move towards the target's centre by several pixels a frame
 * (the triangle's lower edge 4.6 target pixels). The object's vertex shader
 * (demo/vs_object.s) places a corner at clip
 *   ((x + offset x) P00, (y + offset y) P11)
 * so with the offset in clip units of the corner's pixels the object's top
 * left lands, in target pixels, at
 *   960 + (demo_object_x(frame) / 960 - 1) P00 x 960, and likewise for y.
 * The frame check (tools/framecheck) computes the object's place in every
 * frame from these same values. */
#ifndef DEMO_SCENE_H
#define DEMO_SCENE_H

/* Frames the demo draws from its command buffer. */
#define DEMO_SCENE_FRAMES 8
/* The object: a square of this many target pixels, its colour (RGBA). */
#define DEMO_OBJECT_SIZE 64
static const unsigned char demo_object_rgba[4] = {255, 200, 0, 255};
/* Its top left in target pixels in frame 0 (below the triangle, on the
 * background) and the step it moves right by each frame. */
#define DEMO_OBJECT_X0 200
#define DEMO_OBJECT_Y 996
#define DEMO_OBJECT_STEP 24

/* Bad input the run must survive: in this frame the camera block holds an
 * infinite view translation (present, not finite), and the object's draw (a
 * strip of eight indices: the square's two triangles, then degenerate
 * ones) asks for more indices than its index buffer holds (the ones past
 * it are zero: degenerate triangles too, so the picture stays the same). The frame is drawn
 * without motion. Both fall in one frame: object motion needs the object's
 * positions from two frames in a row after it, and frame generation a pair
 * of such frames after its history restarts, so the frames after the bad
 * one (the next starts both again) give frame generation a pair with the
 * object's motion, as a game's steady run does. */
#define DEMO_BAD_CAMERA_FRAME 4
#define DEMO_LONG_INDEX_FRAME DEMO_BAD_CAMERA_FRAME
#define DEMO_OBJECT_INDICES 8
#define DEMO_LONG_INDEX_COUNT 10
/* The triangle's list: its corners, then two degenerate triangles. Like a
 * game's meshes, every scene draw has more than six indices. */
#define DEMO_TRIANGLE_INDICES 9

static inline float demo_object_x(int frame) {
    return (float)(DEMO_OBJECT_X0 + DEMO_OBJECT_STEP * frame);
}

/* The projection's x and y scale in a frame: 1 - frame / 96. */
static inline float demo_projection_scale(int frame) {
    return 1.0f - (float)frame / 96.0f;
}

/* Where a target pixel coordinate (x across a target of width w) lands
 * under the projection scale p: the scale works about the target's
 * centre. */
static inline float demo_projected(float x, float w, float p) {
    return w / 2.0f + (x / (w / 2.0f) - 1.0f) * p * (w / 2.0f);
}

/* The camera block's fixed terms: depth d lies at view distance
 * P23 / (d - P22), so depth 0 is at distance 1. The marker and its
 * reciprocal are how a block is recognised. */
#define DEMO_CAMERA_MARKER 3000.0f
#define DEMO_CAMERA_P22 2.0f
#define DEMO_CAMERA_P23 (-2.0f)

/* The veil: a translucent strip the lighting pass blends over the lit
 * scene after its opaque work (as a game draws smoke or glass), on the flat
 * background above the triangle: corners in target pixels (left top, then
 * right bottom) and its colour, alpha the share it covers. Drawn as an
 * eight-vertex strip (three quads stacked, a third of the height each), as
 * the reactive mask is built from a blended draw of more than six vertices
 * into the scene colour; blended as colour x alpha + what is there x (1 -
 * alpha), the scene's alpha kept. */
static const float demo_veil_xy[2][2] = {{600.0f, 24.0f}, {1320.0f, 72.0f}};
static const unsigned char demo_veil_rgba[4] = {255, 255, 255, 128};
#define DEMO_VEIL_VERTICES 8
/* The veil fades in over the frames, as smoke thickens: its alpha grows by
 * DEMO_VEIL_FADE a frame up to demo_veil_rgba's in the last frame, so that
 * what it changes in the scene changes from frame to frame. */
#define DEMO_VEIL_FADE 12
static inline unsigned demo_veil_alpha(int frame) {
    const int before_last = frame < DEMO_SCENE_FRAMES ? DEMO_SCENE_FRAMES - 1 - frame : 0;
    return (unsigned)(demo_veil_rgba[3] - DEMO_VEIL_FADE * before_last);
}

/* The HUD's gauge: a dark track right of the UI's textured rectangle and,
 * over it, a bar from the track's left whose length follows the frame
 * (DEMO_HUD_BAR_STEP target pixels a frame from one step in frame 0; the
 * frames after the last keep the last one's), so that the HUD changes from
 * frame to frame as a game's counters and gauges do. Flat colours, drawn by
 * the UI after its textured rectangle; the camera does not move them. The
 * frame check (tools/framecheck/hud.cpp) rasterises the gauge from these
 * same values. Corners in target pixels (left top, then right bottom). */
static const float demo_hud_track_xy[2][2] = {{1536.0f, 368.0f}, {1792.0f, 384.0f}};
static const unsigned char demo_hud_track_rgba[4] = {48, 48, 48, 255};
static const unsigned char demo_hud_bar_rgba[4] = {64, 224, 96, 255};
#define DEMO_HUD_BAR_STEP 28
static inline float demo_hud_bar_right(int frame) {
    const int shown = frame < DEMO_SCENE_FRAMES ? frame : DEMO_SCENE_FRAMES - 1;
    return demo_hud_track_xy[0][0] + (float)(DEMO_HUD_BAR_STEP * (shown + 1));
}

/* Clip depths: the object in front of the triangle and the rectangle (at
 * 0), the background far behind. */
#define DEMO_OBJECT_Z (-0.5f)
#define DEMO_BACKGROUND_Z 0.998f

#endif

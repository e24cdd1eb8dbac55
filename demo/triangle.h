/* The demo's triangle: drawn into a display buffer of DEMO_TRIANGLE_WIDTH x
 * DEMO_TRIANGLE_HEIGHT pixels (format 0x80000000, the size of the
 * presenter's default frame, so the frame's sharpening pass runs on it) over
 * a background colour, corners in target pixels, one colour per corner,
 * blended across the triangle. The frame check (tools/framecheck) computes
 * the expected picture from these same values. */
#ifndef DEMO_TRIANGLE_H
#define DEMO_TRIANGLE_H

#define DEMO_TRIANGLE_WIDTH 1920
#define DEMO_TRIANGLE_HEIGHT 1080

/* Where demo/vs_triangle.s puts the corners under a viewport of the whole
 * target: x = 960 + 780 (blue - green), y = 540 + 438.75 (1 - 2 red). */
static const float demo_triangle_xy[3][2] = {
    {960.0f, 101.25f}, {180.0f, 978.75f}, {1740.0f, 978.75f}};
static const unsigned char demo_triangle_rgba[3][4] = {
    {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
static const unsigned char demo_triangle_background[4] = {16, 32, 64, 255};

#endif

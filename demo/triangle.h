/* The demo's triangle: drawn into a display buffer of DEMO_TRIANGLE_SIDE
 * pixels square (format 0x80000000) over a background colour, corners in
 * target pixels, one colour per corner, blended across the triangle. The
 * frame check (tools/framecheck) computes the expected picture from these
 * same values. */
#ifndef DEMO_TRIANGLE_H
#define DEMO_TRIANGLE_H

#define DEMO_TRIANGLE_SIDE 64

static const float demo_triangle_xy[3][2] = {{32.0f, 6.0f}, {6.0f, 58.0f}, {58.0f, 58.0f}};
static const unsigned char demo_triangle_rgba[3][4] = {
    {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
static const unsigned char demo_triangle_background[4] = {16, 32, 64, 255};

#endif

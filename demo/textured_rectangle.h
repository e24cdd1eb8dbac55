/* The demo's textured rectangle: drawn beside the triangle of triangle.h, in
 * the same display buffer and frame, by demo/vs_rectangle.s and
 * demo/ps_rectangle.s, which sample a DEMO_TEXTURE_SIZE x DEMO_TEXTURE_SIZE
 * texture with point filtering, so that each texel covers one square block
 * of the rectangle in its own colour. Corners in target pixels (left top,
 * then right bottom); texels row by row from the top, RGBA, all distinct and
 * opaque. The frame check (tools/framecheck) checks each block against these
 * same colours. */
#ifndef DEMO_TEXTURED_RECTANGLE_H
#define DEMO_TEXTURED_RECTANGLE_H

#define DEMO_TEXTURE_SIZE 4

/* Left of the triangle's upper half: blocks of 64 x 64 target pixels. */
static const float demo_rectangle_xy[2][2] = {{96.0f, 96.0f}, {352.0f, 352.0f}};
/* The frame's UI: the same texture drawn right of the triangle's upper half
 * by the UI vertex shader (demo/vs_ui.s), after the scene. At another output
 * size the upscaler draws it at that size, outside the scaled scene. */
static const float demo_ui_xy[2][2] = {{1536.0f, 96.0f}, {1792.0f, 352.0f}};
static const unsigned char demo_texture_rgba[DEMO_TEXTURE_SIZE * DEMO_TEXTURE_SIZE][4] = {
    {255, 255, 255, 255}, {255, 0, 0, 255},   {0, 255, 0, 255},   {0, 0, 255, 255},
    {255, 255, 0, 255},   {0, 255, 255, 255}, {255, 0, 255, 255}, {0, 0, 0, 255},
    {128, 128, 128, 255}, {128, 0, 0, 255},   {0, 128, 0, 255},   {0, 0, 128, 255},
    {255, 128, 0, 255},   {128, 0, 255, 255}, {0, 128, 128, 255}, {192, 192, 64, 255}};

#endif

// The demo's vertex shader: the corners of demo/triangle.h from the vertex
// index i (0, 1, 2), with f = float(i) and no branches:
//   red = (1-f)(2-f)/2, green = f(2-f), blue = f(f-1)/2 (one of them is 1),
//   clip x = 0.8125 (blue - green), clip y = 0.8125 (1 - 2 red),
// which under a viewport of the 1920 x 1080 target (scale and offset 960
// across, 540 down) puts the corners at (960, 101.25), (180, 978.75) and
// (1740, 978.75) pixels in the first frame. The camera block's projection
// (V# in s[0:3]: P00 at float 52, P11 at float 57) scales clip x and y, so
// the static scene moves with the camera. Parameter 0 is the corner's colour.
s_buffer_load_dword s16, s[0:3], 0x34
s_buffer_load_dword s17, s[0:3], 0x39
v_cvt_f32_u32 v1, v0
v_sub_f32 v2, 2.0, v1
v_sub_f32 v3, 1.0, v1
v_mul_f32 v4, v1, v2
v_add_f32 v5, -1.0, v1
v_mul_f32 v5, v1, v5
v_mul_f32 v5, 0.5, v5
v_mul_f32 v6, v3, v2
v_mul_f32 v6, 0.5, v6
v_sub_f32 v7, v5, v4
v_mul_f32 v7, 0x3f500000, v7
v_mad_f32 v8, v6, -2.0, 1.0
v_mul_f32 v8, 0x3f500000, v8
s_waitcnt lgkmcnt(0)
v_mul_f32 v7, s16, v7
v_mul_f32 v8, s17, v8
v_mov_b32 v9, 0
v_mov_b32 v10, 1.0
exp pos0 v7, v8, v9, v10 done
exp param0 v6, v4, v5, v10
s_endpgm

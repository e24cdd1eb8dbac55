// The demo's UI vertex shader: the rectangle vertex shader's corners and
// texture coordinate (demo/vs_rectangle.s), as a program of its own, so
// that its hash marks the frame's UI draw (TARVEX_UI_TRIGGER_VS). The
// trailing s_nop only makes the code, and so the hash, differ.
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mov_b32 v3, s0
v_sub_f32 v3, s2, v3
v_mad_f32 v3, v1, v3, s0
v_mov_b32 v4, s1
v_sub_f32 v4, s3, v4
v_mad_f32 v4, v2, v4, s1
v_mov_b32 v5, 0
v_mov_b32 v6, 1.0
exp pos0 v3, v4, v5, v6 done
exp param0 v1, v2, v5, v6
s_nop 0
s_endpgm

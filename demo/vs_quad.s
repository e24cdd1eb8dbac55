// The demo's G-buffer background: the rectangle vertex shader's corners
// (demo/vs_rectangle.s; clip-space left, top, right, bottom in s0..s3) at
// the clip depth in s4, with the flat colour in s[8:11] as parameter 0.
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
v_mov_b32 v5, s4
v_mov_b32 v6, 1.0
exp pos0 v3, v4, v5, v6 done
v_mov_b32 v7, s8
v_mov_b32 v8, s9
v_mov_b32 v9, s10
v_mov_b32 v10, s11
exp param0 v7, v8, v9, v10
s_endpgm

// The scene's textured rectangle's vertex shader: corner i (0..3) of a
// triangle strip over the rectangle whose clip-space left, top, right and
// bottom come in user data s0..s3, as demo/vs_rectangle.s places it, then
// scaled by the camera block's projection (V# in s[4:7]: P00 at float 52,
// P11 at float 57), so the static scene moves with the camera while the
// full-frame passes and the UI stay put. Parameter 0 is (u, v, 0, 1).
s_buffer_load_dword s16, s[4:7], 0x34
s_buffer_load_dword s17, s[4:7], 0x39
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
s_waitcnt lgkmcnt(0)
v_mul_f32 v3, s16, v3
v_mul_f32 v4, s17, v4
v_mov_b32 v5, 0
v_mov_b32 v6, 1.0
exp pos0 v3, v4, v5, v6 done
exp param0 v1, v2, v5, v6
s_endpgm

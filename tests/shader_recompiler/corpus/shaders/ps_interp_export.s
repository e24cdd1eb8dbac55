// Pixel stage: interpolates two parameters, modulates one by the other and
// exports a colour.
s_mov_b32 vcc_hi, 0x3001
s_mov_b32 m0, s0
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
v_interp_p1_f32 v4, v0, attr1.x
v_interp_p2_f32 v4, v1, attr1.x
v_interp_mov_f32 v5, p0, attr1.w
v_mul_f32 v2, v2, v4
v_mul_f32 v3, v3, v4
v_max_f32 v5, 0, v5
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm

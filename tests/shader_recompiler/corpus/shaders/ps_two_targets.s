// Pixel stage writing two colour targets from three parameters, one of them
// read flat.
s_mov_b32 vcc_hi, 0x3005
s_mov_b32 m0, s0
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr1.x
v_interp_p2_f32 v3, v1, attr1.x
v_interp_mov_f32 v4, p0, attr2.x
v_add_f32 v5, v2, v3
v_mad_f32 v6, v2, v4, v3
exp mrt0 v2, v3, v5, v6
exp mrt1 v6, v5, v4, v3 done vm
s_endpgm

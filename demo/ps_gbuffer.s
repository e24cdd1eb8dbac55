// The demo's G-buffer pixel shader: the interpolated colour (parameter 0,
// opaque) into all five targets of the pass, as a game writes albedo,
// normals and material terms.
s_mov_b32 m0, s0
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
v_interp_p1_f32 v4, v0, attr0.z
v_interp_p2_f32 v4, v1, attr0.z
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5
exp mrt1 v2, v3, v4, v5
exp mrt2 v2, v3, v4, v5
exp mrt3 v2, v3, v4, v5
exp mrt4 v2, v3, v4, v5 done vm
s_endpgm

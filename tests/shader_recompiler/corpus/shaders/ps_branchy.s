// Pixel stage choosing between two shading paths per pixel.
s_mov_b32 vcc_hi, 0x3006
s_mov_b32 m0, s0
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr1.y
v_interp_p2_f32 v3, v1, attr1.y
s_mov_b64 s[20:21], exec
v_cmp_lt_f32 vcc, 0.5, v2
s_and_b64 exec, exec, vcc
s_cbranch_execz other
v_mul_f32 v4, v2, v3
v_sqrt_f32 v4, v4
other:
s_andn2_b64 exec, s[20:21], vcc
s_cbranch_execz join
v_mad_f32 v4, v3, 0.5, v2
join:
s_mov_b64 exec, s[20:21]
exp mrt0 v4, v4, v4, v2 done vm
s_endpgm

// Pixel stage: samples a texture (T# in s[4:11], S# in s[12:15]) at the
// interpolated coordinate and tints it.
s_mov_b32 vcc_hi, 0x3002
s_mov_b32 m0, s0
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
image_sample v[4:7], v[2:3], s[4:11], s[12:15] dmask:0xf
s_waitcnt vmcnt(0)
v_interp_p1_f32 v8, v0, attr1.x
v_interp_p2_f32 v8, v1, attr1.x
v_mul_f32 v4, v4, v8
v_mul_f32 v5, v5, v8
exp mrt0 v4, v5, v6, v7 done vm
s_endpgm

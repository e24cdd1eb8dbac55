// Pixel stage shaped like a lit material: two texture reads and a long
// unrolled run of lighting arithmetic.
s_mov_b32 vcc_hi, 0x3003
s_mov_b32 m0, s0
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
image_sample v[4:7], v[2:3], s[4:11], s[12:15] dmask:0xf
v_mul_f32 v2, 0.5, v2
image_sample v[8:11], v[2:3], s[4:11], s[12:15] dmask:0xf
s_waitcnt vmcnt(0)
v_mov_b32 v12, 0
.rept 60
v_mul_f32 v13, v4, v8
v_mac_f32 v13, v5, v9
v_mac_f32 v13, v6, v10
v_max_f32 v13, 0, v13
v_log_f32 v14, v13
v_mul_f32 v14, 0x41000000, v14
v_exp_f32 v14, v14
v_mac_f32 v12, v14, v7
v_sub_f32 v4, v4, v12
.endr
v_cvt_pkrtz_f16_f32 v15, v12, v4
v_cvt_pkrtz_f16_f32 v16, v5, v6
exp mrt0 v15, v16, off, off done compr vm
s_endpgm

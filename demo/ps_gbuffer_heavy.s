// The G-buffer background's heavy pixel shader (guest argument "heavy",
// for bench/scaled_frame_bench): the flat colour of demo/ps_gbuffer.s lit
// by a chain of 768 point-light steps from the pixel's interpolated colour
// (a device without barycentrics has no per-pixel I and J to start from),
// about as costly per pixel as a game's lighting (6172 instructions). Each
// step's place depends on the sum so far, so no step can be folded. The
// light adds at most 1/2048 (an eighth of an 8-bit unit), so the picture is
// the plain shader's.
s_mov_b32 m0, s0
s_mov_b32 s20, 0.5        // the light's place
s_mov_b32 s21, 0.25
s_mov_b32 s22, 0x3c23d70a // 0.01: no distance is zero
s_mov_b32 s23, 0x3c23d70a // 0.01: each light's weight
s_mov_b32 s24, 0x3a83126f // 0.001: how far the sum moves the next light
s_mov_b32 s25, 0x3a000000 // 1/2048
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
v_interp_p1_f32 v4, v0, attr0.z
v_interp_p2_f32 v4, v1, attr0.z
v_mov_b32 v6, 0
v_mov_b32 v9, v2
v_mov_b32 v10, v3
.rept 768
v_sub_f32 v7, s20, v9
v_sub_f32 v8, s21, v10
v_mul_f32 v7, v7, v7
v_mac_f32 v7, v8, v8
v_add_f32 v7, s22, v7
v_rcp_f32 v7, v7
v_mac_f32 v6, s23, v7
v_mac_f32 v9, s24, v6
.endr
// The sum, scaled into [0, 1], then to at most 1/2048.
v_mul_f32_e64 v6, s25, v6 clamp
v_mul_f32 v6, s25, v6
v_add_f32 v2, v2, v6
v_add_f32 v3, v3, v6
v_add_f32 v4, v4, v6
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5
exp mrt1 v2, v3, v4, v5
exp mrt2 v2, v3, v4, v5
exp mrt3 v2, v3, v4, v5
exp mrt4 v2, v3, v4, v5 done vm
s_endpgm

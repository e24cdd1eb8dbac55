// Pixel stage with alpha test: kills pixels whose interpolated alpha is
// under a threshold, writes depth and colour.
s_mov_b32 vcc_hi, 0x3004
s_mov_b32 m0, s0
v_interp_p1_f32 v2, v0, attr0.w
v_interp_p2_f32 v2, v1, attr0.w
v_cmpx_le_f32 vcc, 0.5, v2
s_cbranch_execnz keep
exp null off, off, off, off done vm
s_endpgm
keep:
v_interp_p1_f32 v3, v0, attr0.z
v_interp_p2_f32 v3, v1, attr0.z
exp mrtz v3, off, off, off
exp mrt0 v2, v2, v2, v2 done vm
s_endpgm

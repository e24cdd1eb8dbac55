// Vertex stage of vs_passthrough's full-screen triangle with its parameters
// at 16, 17 and 18 and an extra one at 0 that no fragment input reads.
s_mov_b32 vcc_hi, 0x2002
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mad_f32 v3, v1, 4.0, -1.0
v_mad_f32 v4, v2, 4.0, -1.0
v_mov_b32 v5, 0
v_mov_b32 v6, 1.0
exp pos0 v3, v4, v5, v6 done
exp param0 v5, v5, v5, v5
exp param16 v1, v2, v5, v6
exp param17 v2, v1, v5, v6
exp param18 v6, v6, v6, v6
s_endpgm

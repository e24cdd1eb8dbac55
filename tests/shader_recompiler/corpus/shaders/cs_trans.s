// Transcendental and rounding instructions.
s_mov_b32 vcc_hi, 0x1104
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_cvt_f32_u32 v2, v2
v_sqrt_f32 v3, v2
v_rsq_f32 v4, v2
v_rcp_f32 v5, v3
v_exp_f32 v6, v4
v_log_f32 v7, v5
v_sin_f32 v8, v6
v_cos_f32 v9, v7
v_fract_f32 v10, v8
v_floor_f32 v11, v9
v_ceil_f32 v12, v10
v_rndne_f32 v13, v11
v_trunc_f32 v14, v12
v_add_f32 v2, v13, v14
v_cvt_u32_f32 v2, v2
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm

// About two thousand instructions of mixed arithmetic.
s_mov_b32 vcc_hi, 0x1103
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mov_b32 v3, 0
.rept 400
v_mad_f32 v3, v2, v2, v3
v_cvt_u32_f32 v4, v3
v_and_b32 v4, 0xff, v4
v_cvt_f32_u32 v5, v4
v_sub_f32 v2, v5, v3
.endr
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm

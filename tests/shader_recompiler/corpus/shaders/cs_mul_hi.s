// Wide integer multiplies and 24-bit multiply-adds.
s_mov_b32 vcc_hi, 0x110f
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mov_b32 v9, 0x9e3779b9
v_mul_hi_u32 v3, v2, v9
v_mul_u32_u24 v4, v2, v3
v_mad_u32_u24 v5, v2, v3, v4
v_mul_hi_i32 v6, v5, -7
v_mad_i32_i24 v7, v6, v5, v4
v_add_i32 v2, vcc, v7, v2
v_sad_u32 v2, v2, v3, v4
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm

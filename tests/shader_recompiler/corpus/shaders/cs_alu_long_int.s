// A long run of integer and bit arithmetic, like a hash.
s_mov_b32 vcc_hi, 0x1102
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mov_b32 v3, 0x9e3779b9
.rept 120
v_xor_b32 v2, v2, v3
v_lshlrev_b32 v4, 5, v2
v_add_i32 v2, vcc, v4, v2
v_bfe_u32 v5, v2, 3, 7
v_mul_lo_u32 v3, v3, v5
.endr
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm

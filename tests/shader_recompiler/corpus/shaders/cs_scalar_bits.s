// Scalar bit operations and 64-bit scalar arithmetic.
s_mov_b32 vcc_hi, 0x110e
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
s_mov_b32 s20, 0x12345678
s_brev_b32 s21, s20
s_ff1_i32_b32 s22, s20
s_flbit_i32_b32 s23, s20
s_bfe_u32 s24, s20, 0x80004
s_add_u32 s26, s20, s21
s_addc_u32 s27, s22, s23
s_lshl_b64 s[28:29], s[26:27], 3
s_not_b32 s30, s28
s_and_b32 s30, s30, s29
v_add_i32 v2, vcc, s30, v2
v_add_i32 v2, vcc, s24, v2
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
